// Kalman path (algorithm 1): every target owns a box filter that predicts
// it; targets the detector missed are searched for with correlation
// trackers trained lazily on the previous frame; a target found neither way
// is lost, and a close new detection may take over its number. The same
// prediction and pairing without any change is the match step.
#include "dt_log.h"
#include "ioutrack.h"

#include <algorithm>

namespace {

// Start value for the smallest distance ratio; a lost target at or above it is not taken even when
// prm.reid_gate is larger.
constexpr float kReidStart = 1000.0f;

// Corners are inclusive, hence the + 1: x1 = 10 and x2 = 19 give a width of 10.
IRECTC ToRect(const BoxCorners &c) { return IRECTC{c.x1, c.y1, c.x2 - c.x1 + 1, c.y2 - c.y1 + 1}; }

// Null for a target without a box filter, such as one with index -1; callers use this to spot
// targets that came from another algorithm.
box_tracker *Filter(IOUTracker *t, const IOUTrackerTarget &target)
{
    if (target.boxtk_idx < 0 || size_t(target.boxtk_idx) >= t->box_pool->size())
        return nullptr;
    return (*t->box_pool)[size_t(target.boxtk_idx)].bt;
}

// Appends exactly one prediction per target in list order. track_kalman and Assist rely on
// preds[i] belonging to list.p[i].
void sort_kalman_predict(IOUTracker *t, IOUTrackerTargetMem &list, std::vector<IRECTC> &preds)
{
    for (int i = 0; i < list.count; i++) {
        IOUTrackerTarget &target = list.p[i];
        if (!Filter(t, target)) {
            // A target carried over from another algorithm: its filter
            // starts at its box.
            const IRECTC &b = target.box;
            target.boxtk_idx = getBoxTracker(t);
            init_box_tracker(t, target.boxtk_idx, b);
            // Besides updating the filter, this stores the box as the last measured one, which
            // box_tracker_predict falls back on.
            box_tracker_correct(Filter(t, target), BoxCorners{b.x, b.y, b.x + b.w - 1, b.y + b.h - 1});
        }
        preds.push_back(ToRect(box_tracker_predict(Filter(t, target))));
    }
}

int SlotsInUse(const IOUTracker *t)
{
    int used = 0;
    for (int i = 0; i < t->slot_count; i++)
        used += t->slots[i].used ? 1 : 0;
    return used;
}

// Correlation assistance for the unpaired predictions; marks the ones found.
void Assist(IOUTracker *t, const UCHAR2DMEMC *frame, IOUTrackerTargetMem &last, std::vector<IRECTC> &preds,
            std::vector<char> &assisted)
{
    const TrackerParams &prm = t->prm;
    const int *asg = t->assignment_mem.p;
    // Counts searches and failed trainings against prm.kcf_max_per_frame, so targets early in the
    // list are served first.
    int ops = 0;
    for (size_t i = 0; i < preds.size(); i++) {
        if (asg[i] != -1)
            continue;
        if (ops >= prm.kcf_max_per_frame)
            break;
        IOUTrackerTarget &target = last.p[i];
        const int slot = target.kcf_idx >= 0 ? target.kcf_idx : getKCFTracker(t);
        if (slot < 0)
            continue;
        kcf_tracker &s = t->slots[slot].tk;
        // A target carried by its tracker in the last frame already has a model. Its last_det was
        // reset then, so this flag, not the score, lets it go on. A slot kept while the flag is
        // clear is trained again.
        bool usable = target.kcf_assisted != 0;
        if (!usable && target.last_det.score > prm.kcf_train_min_score) {
            // Training uses the previous image because target.box is the target's position there;
            // the search below then runs in the current frame.
            if (t->last_img.data && kcf_init(&s, t->kcf_ws, &t->last_img, target.box, 1.0f, prm.kcf_padding,
                                             prm.kcf_template_size, t->feature_type)) {
                usable = true;
            } else {
                DT_LOG("used %d, num %d", SlotsInUse(t), t->slot_count);
                DT_LOG("create cf failed!");
                ops++;
            }
        }
        if (usable) {
            IRECTC box;
            kcf_crop(&s, frame, 3);
            const int found = kcf_detect(&s, &box, 0, 1, prm.kcf_peak_thr, nullptr);
            ops++;
            if (found > 0) {
                // The slot is recorded in the last list, where track_kalman looks it up, and the
                // found box replaces the prediction so that the second pairing works with it.
                target.kcf_idx = slot;
                preds[i] = box;
                assisted[i] = 1;
                continue;
            }
        }
        // Not found: the slot goes back to the pool (a fresh slot would
        // otherwise stay marked used with no target to free it).
        target.kcf_idx = -1;
        t->slots[slot].used = 0;
    }
}

} // namespace

// Predicts all old targets, pairs them with the detections, lets Assist look for the unpaired ones
// and pairs again. Each old target is then continued or lost, and leftover detections become new
// targets. The last list must be fetched before frame_prologue and the current one after it, as
// they are source and destination of the frame.
void track_kalman(IOUTracker *t, const UCHAR2DMEMC *frame, const UCHAR2DMEMC *prev_view,
                  const std::vector<DetBox> &boxes, std::vector<TrackOut> &out)
{
    const int n = int(boxes.size());
    const TrackerParams &prm = t->prm;
    IOUTrackerTargetMem &last = cur_list(t);
    const bool ok = frame_prologue(t, n, prev_view);
    IOUTrackerTargetMem &cur = cur_list(t);
    if (ok) {
        std::vector<BoxFilterEntry> &pool = *t->box_pool;
        // Enough filters for every old target and every detection to hold one at the same time.
        // Entries may move while the vector grows, but the filters they point to do not.
        while (pool.size() < size_t(n + last.count))
            pool.push_back(BoxFilterEntry{box_tracker_create(), 0});

        std::vector<IRECTC> preds, cols;
        sort_kalman_predict(t, last, preds);
        for (const DetBox &d : boxes)
            cols.push_back(IRECTC{d.x, d.y, d.w, d.h});
        std::vector<char> assisted(preds.size(), 0);
        bool paired = cost_and_assign(t, preds, cols);
        if (paired && prm.kcf_assist) {
            Assist(t, frame, last, preds, assisted);
            // Pairs everything afresh, so a found box can also win a detection that another target
            // had in the first round.
            paired = cost_and_assign(t, preds, cols);
        }
        const int R = int(preds.size());
        // Holds R targets followed by n detections: with R = 3 and n = 2, detection 1 is at index
        // 4. If pairing failed all stay -1, so each old target without assistance is lost.
        std::vector<int> asg(size_t(R + n), -1);
        if (paired)
            std::copy(t->assignment_mem.p, t->assignment_mem.p + R + n, asg.begin());

        for (int i = 0; i < R; i++) {
            IOUTrackerTarget &old = last.p[i];
            // Set before the copy is made, so both the continued target and a lost one carry the
            // prediction.
            old.pred_box = preds[size_t(i)];
            IOUTrackerTarget copy = old;
            copy.kcf_assisted = assisted[size_t(i)];
            const int d = asg[size_t(i)];
            if (d >= 0) {
                const DetBox &db = boxes[size_t(d)];
                copy.box = cols[size_t(d)];
                copy.det_index = d;
                copy.hits++;
                copy.last_det = db;
                cur.p[cur.count++] = copy;
            } else if (assisted[size_t(i)] && t->slots[old.kcf_idx].tk.det_count < prm.kcf_max_frames) {
                // No detection, but the tracker found the target and has not passed its frame
                // limit. It moves to the tracker's box, and last_det is cleared because no
                // detection backs it.
                copy.box = preds[size_t(i)];
                copy.hits++;
                copy.det_index = -1;
                copy.last_det = DetBox{};
                cur.p[cur.count++] = copy;
            } else {
                // The slots go back before the target is stored as lost. Putting it at the front
                // keeps the most recently lost first, and it can already give its number to a new
                // detection of this same frame.
                release_target_slots(t, &old);
                old.lost_age = 1;
                t->lost_list->push_front(old);
            }
        }

        for (int j = 0; j < n; j++) {
            const DetBox &d = boxes[size_t(j)];
            // Only unpaired detections start targets. Written as a negated >=, the test also turns
            // away a NaN score.
            if (asg[size_t(R + j)] != -1 || !(d.score >= prm.new_target_min_score))
                continue;
            IOUTrackerTarget nt{};
            nt.box = nt.pred_box = cols[size_t(j)];
            nt.score = d.score;
            nt.det_index = j;
            nt.kcf_idx = -1;
            nt.last_det = d;
            nt.boxtk_idx = getBoxTracker(t);
            init_box_tracker(t, nt.boxtk_idx, nt.box);
            float best = kReidStart;
            auto cand = t->lost_list->end();
            for (auto it = t->lost_list->begin(); it != t->lost_list->end(); ++it) {
                const float ratio = corner_distance_ratio(nt.box, it->box);
                // The strict comparison keeps the first of equally close candidates, which is the
                // one lost most recently.
                if (ratio < prm.reid_gate && ratio < best) {
                    best = ratio;
                    cand = it;
                }
            }
            if (cand != t->lost_list->end() && cand->id >= 0) {
                nt.id = cand->id;
                nt.hits = cand->hits + 1;
                // The first lost copy with that number leaves the list.
                const int id = cand->id;
                // The number was copied out first because the erased entry may be the one cand
                // points to.
                t->lost_list->erase(std::find_if(t->lost_list->begin(), t->lost_list->end(),
                                                 [id](const IOUTrackerTarget &l) { return l.id == id; }));
            }
            cur.p[cur.count++] = nt;
        }

        // The small addition lifts the limit just above the setting, so an overlap equal to
        // prm.nms_overlap stays below it.
        compact_into_last(t, merge_flags(cur, prm.nms_overlap + 0.00001f), true);
        // Each current target should own one filter and lost ones none; a mismatch is logged and
        // nothing else.
        int in_use = 0;
        for (const BoxFilterEntry &e : pool)
            in_use += e.used ? 1 : 0;
        if (in_use != cur_list(t).count)
            DT_LOG("current boxrk use not equal %d, tk num %d", in_use, cur_list(t).count);
    }
    // From here on the steps also run when frame_prologue failed, so lost targets age in such
    // frames as well.
    end_of_frame(t);
    IOUTrackerTargetMem &now = cur_list(t);
    const double now_ms = double(dt_time_ms());
    for (int i = 0; i < now.count; i++) {
        IOUTrackerTarget &tg = now.p[i];
        tg.out_time = now_ms;
        out.push_back(TrackOut{tg.box, tg.pred_box, tg.id, tg.hits, tg.det_index});
    }
    // With lost_max_age = 3, a target lost now leaves this loop with age 2, then 3 and 4 in the
    // next two frames, and is erased at the end of the third.
    for (auto it = t->lost_list->begin(); it != t->lost_list->end();) {
        if (it->lost_age <= prm.lost_max_age) {
            it->lost_age++;
            ++it;
        } else {
            it = t->lost_list->erase(it);
        }
    }
    // Comes last, since Assist needs the previous image while the targets are being processed.
    remember_frame(t, frame);
}

// Reports every current target with its prediction and paired detection, leaving the target list
// and the filters unchanged; the shared assignment buffer is overwritten.
void match_step(IOUTracker *t, const std::vector<DetBox> &boxes, std::vector<TrackOut> &out)
{
    IOUTrackerTargetMem &list = cur_list(t);
    std::vector<IRECTC> preds, cols;
    // Maps a target to its prediction row, as targets without a filter get none: if the second of
    // three lacks one, the map is 0, -1, 1.
    std::vector<int> row_of(size_t(list.count), -1);
    for (int i = 0; i < list.count; i++) {
        const box_tracker *bt = Filter(t, list.p[i]);
        if (!bt)
            continue; // no filter (another algorithm): reported unpaired at its own box
        row_of[size_t(i)] = int(preds.size());
        preds.push_back(ToRect(box_tracker_predict(bt)));
    }
    for (const DetBox &d : boxes)
        cols.push_back(IRECTC{d.x, d.y, d.w, d.h});
    const bool paired = cost_and_assign(t, preds, cols);
    for (int i = 0; i < list.count; i++) {
        const IOUTrackerTarget &tg = list.p[i];
        const int r = row_of[size_t(i)];
        const IRECTC pred = r >= 0 ? preds[size_t(r)] : tg.box;
        const int det = r >= 0 && paired ? t->assignment_mem.p[r] : -1;
        out.push_back(TrackOut{tg.box, pred, tg.id, tg.hits, det});
    }
}
