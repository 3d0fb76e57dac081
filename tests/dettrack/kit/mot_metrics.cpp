/*
 * Scores tracker boxes against truth in two ways. Frame by frame, it keeps earlier pairs that
 * still overlap enough, assigns the remaining boxes at least total cost and counts misses, false
 * boxes and identity switches. Meanwhile it counts, for each pair of identities, the frames in
 * which they overlap; from these counts a second assignment over whole trajectories gives the
 * identity scores.
 */
#include "mot_metrics.h"

#include "assignment.h"

#include <algorithm>
#include <map>
#include <set>

double BoxIou(const MotBox &a, const MotBox &b)
{
    const double iw = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double ih = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    if (iw <= 0 || ih <= 0)
        return 0;
    const double inter = iw * ih;
    // Both overlaps are positive here, so both areas are too and the divisor cannot be zero.
    return inter / (a.w * a.h + b.w * b.h - inter);
}

MotScore ScoreMot(const std::vector<MotBox> &truth, const std::vector<MotBox> &hyp, double thr)
{
    MotScore s;
    std::map<int, std::vector<const MotBox *>> gt_by_frame, hyp_by_frame;
    for (const MotBox &b : truth)
        gt_by_frame[b.frame].push_back(&b);
    for (const MotBox &b : hyp)
        hyp_by_frame[b.frame].push_back(&b);
    // Frames from either side count: a frame with hypotheses alone still adds false positives.
    std::set<int> frames;
    for (auto &kv : gt_by_frame)
        frames.insert(kv.first);
    for (auto &kv : hyp_by_frame)
        frames.insert(kv.first);

    // Entries outlive frames in which the truth object is unmatched or absent, so a new partner
    // after a gap still counts as a switch.
    std::map<int, int> last_match;                 // truth id -> hypothesis id
    std::map<std::pair<int, int>, int> pair_count; // (truth, hyp) -> frames matched at thr
    double iou_sum = 0;
    for (int f : frames) {
        const auto &g = gt_by_frame[f];
        const auto &h = hyp_by_frame[f];
        s.gt += int(g.size());
        s.hyp += int(h.size());
        for (const MotBox *a : g)
            for (const MotBox *b : h)
                if (BoxIou(*a, *b) >= thr)
                    pair_count[{a->id, b->id}]++;

        std::vector<int> g_match(g.size(), -1);
        std::vector<char> h_used(h.size(), 0);
        // Correspondences of the previous frame that still hold are kept.
        for (size_t i = 0; i < g.size(); i++) {
            auto it = last_match.find(g[i]->id);
            if (it == last_match.end())
                continue;
            for (size_t j = 0; j < h.size(); j++) {
                if (!h_used[j] && h[j]->id == it->second && BoxIou(*g[i], *h[j]) >= thr) {
                    g_match[i] = int(j);
                    h_used[j] = 1;
                    break;
                }
            }
        }
        std::vector<size_t> gi, hj;
        for (size_t i = 0; i < g.size(); i++)
            if (g_match[i] < 0)
                gi.push_back(i);
        for (size_t j = 0; j < h.size(); j++)
            if (!h_used[j])
                hj.push_back(j);
        if (!gi.empty() && !hj.empty()) {
            std::vector<std::vector<double>> cost(gi.size(), std::vector<double>(hj.size()));
            for (size_t a = 0; a < gi.size(); a++)
                for (size_t b = 0; b < hj.size(); b++) {
                    const double iou = BoxIou(*g[gi[a]], *h[hj[b]]);
                    // A pair below thr costs 10, above the at most 1 of an allowed pair. The
                    // solver may still have to use it, and the test after the solver then drops
                    // it.
                    cost[a][b] = iou >= thr ? 1 - iou : 10;
                }
            const std::vector<int> asg = MinCostAssign(cost);
            for (size_t a = 0; a < gi.size(); a++) {
                const int b = asg[a];
                if (b < 0 || cost[a][size_t(b)] >= 10)
                    continue;
                const size_t i = gi[a], j = hj[size_t(b)];
                g_match[i] = int(j);
                h_used[j] = 1;
                // A pair kept above has the same hypothesis id by construction, so switches arise
                // only here, before last_match is updated.
                auto it = last_match.find(g[i]->id);
                if (it != last_match.end() && it->second != h[j]->id)
                    s.idsw++;
            }
        }
        for (size_t i = 0; i < g.size(); i++) {
            if (g_match[i] < 0) {
                s.fn++;
                continue;
            }
            s.matches++;
            iou_sum += BoxIou(*g[i], *h[size_t(g_match[i])]);
            last_match[g[i]->id] = h[size_t(g_match[i])]->id;
        }
        for (size_t j = 0; j < h.size(); j++)
            if (!h_used[j])
                s.fp++;
    }
    // Misses, false boxes and switches weigh the same, so the score turns negative when they
    // outnumber the truth boxes.
    s.mota = s.gt ? 1.0 - double(s.fn + s.fp + s.idsw) / double(s.gt) : 0;
    s.motp = s.matches ? iou_sum / s.matches : 0;

    // IDF1: one-to-one pairing of truth and hypothesis trajectories that
    // maximises the frames they share.
    std::map<int, int> gt_index, hyp_index;
    for (const MotBox &b : truth)
        gt_index.emplace(b.id, int(gt_index.size()));
    for (const MotBox &b : hyp)
        hyp_index.emplace(b.id, int(hyp_index.size()));
    if (!gt_index.empty() && !hyp_index.empty()) {
        std::vector<std::vector<double>> cost(gt_index.size(), std::vector<double>(hyp_index.size(), 0));
        // Negated counts make the minimum-cost solver maximise shared frames. The counts include
        // pairs that overlapped but were not matched in the frame.
        for (const auto &kv : pair_count)
            cost[size_t(gt_index[kv.first.first])][size_t(hyp_index[kv.first.second])] = -kv.second;
        const std::vector<int> asg = MinCostAssign(cost);
        for (size_t r = 0; r < asg.size(); r++)
            if (asg[r] >= 0)
                s.idtp += int(-cost[r][size_t(asg[r])]);
    }
    s.idfn = s.gt - s.idtp;
    s.idfp = s.hyp - s.idtp;
    // With 20 truth boxes, 20 hypothesis boxes and 10 shared, this is 20 / 40 = 0.5.
    s.idf1 = (s.gt + s.hyp) ? 2.0 * s.idtp / double(s.gt + s.hyp) : 0;
    return s;
}
