// Tracker state, numbering, the shared frame steps, the association cost and
// the greedy IOU path (algorithm 0).
#include "ioutrack.h"

#include "dt_log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// The reserve helper sets its count to need, but a target list's count means entries filled so
// far. A local copy is therefore passed in and the list's own count is reset to 0 on success and
// failure alike. Old targets are not carried over, so a list may be grown only when its contents
// are no longer needed.
bool GrowList(IOUTrackerTargetMem &l, int need, const char *name)
{
    int count = l.count;
    const bool ok = dt_buf_reserve_bytes(&count, reinterpret_cast<void **>(&l.p), &l.capacity, need,
                                         int(sizeof(IOUTrackerTarget)), false, name);
    l.count = 0;
    return ok;
}

// Makes room for need correlation-tracker slots, keeping the live ones.
bool GrowSlots(IOUTracker *t, int need)
{
    // Growth can move the whole array, which is why targets hold slot indices; a kcf_slot pointer
    // must not be kept across this call. Success leaves slot_count unchanged, so the caller raises
    // it.
    if (t->slot_capacity >= need)
        return true;
    int count = 0;
    if (!dt_buf_reserve_bytes(&count, reinterpret_cast<void **>(&t->slots), &t->slot_capacity, need,
                              int(sizeof(kcf_slot)), true, "incMem_MALLOC_COPEINC1D.p")) {
        t->slot_count = 0;
        return false;
    }
    return true;
}

} // namespace

// The reference is bound to the list that is current at the time of the call. After t->cur flips
// it still names the same list, which has then become the previous one.
IOUTrackerTargetMem &cur_list(IOUTracker *t) { return t->lists[t->cur]; }

// The block arrives zero-filled, so a field not set here starts at 0 or null: both lists are empty
// and the previous-image mode is 0.
IOUTracker *ioutracker_create()
{
    auto *t = static_cast<IOUTracker *>(dt_malloc(int(sizeof(IOUTracker))));
    if (!t)
        return nullptr;
    t->kcf_period = 5;
    t->kcf_keep_peak = 0.33f;
    t->kcf_lost_limit = 0;
    t->feature_type = 8;
    t->iou_match_gate = 0.4f;
    // At -FLT_MAX the score gates let through every ordinary score, because the comparisons are
    // strict greater-than.
    t->det_score_gate = -FLT_MAX;
    t->out_score_gate = -FLT_MAX;
    t->out_hits_gate = 0;
    TrackerParams &p = t->prm;
    p.kcf_template_size = 40;
    p.kcf_padding = 2.5f;
    p.kcf_max_per_frame = 30;
    p.kcf_assist = 1;
    p.iou_gate = 0.35f;
    p.distance_gate = 1.0f;
    p.reserved = 0.6f;
    p.reid_gate = 0.5f;
    p.nms_overlap = 0.9f;
    // The state lives in raw memory where no constructor runs, so the C++ containers are held by
    // pointer and made with new. They are set before the workspace so that a failure there can go
    // through the normal release.
    t->box_pool = new std::vector<BoxFilterEntry>();
    t->lost_list = new std::list<IOUTrackerTarget>();
    hog_init_tables();
    t->kcf_ws = kcf_workspace_create();
    if (!t->kcf_ws) {
        ioutracker_release(t);
        return nullptr;
    }
    return t;
}

// Also frees the result arrays handed to the caller, so those pointers end with the handle.
void ioutracker_release(IOUTracker *t)
{
    if (!t)
        return;
    // Runs over the capacity, not slot_count, and must come before the slot array itself is freed.
    for (int i = 0; i < t->slot_capacity; i++)
        kcf_release(&t->slots[i].tk);
    dt_free(t->slots);
    dt_buf_free(t->cost_matrix_mem);
    dt_buf_free(t->assignment_mem);
    dt_free(t->last_img_copy);
    // The vector holds plain pointers, so each filter has to be destroyed before the pool is
    // deleted.
    if (t->box_pool)
        for (BoxFilterEntry &e : *t->box_pool)
            box_tracker_destroy(e.bt);
    delete t->box_pool;
    delete t->lost_list;
    hungarian_release(&t->hungarian);
    dt_free(t->lists[0].p);
    dt_free(t->lists[1].p);
    kcf_workspace_destroy(t->kcf_ws);
    dt_free(t->out.targets);
    dt_free(t->out.header);
    dt_free(t->match_out.records);
    dt_free(t);
}

// Intersection sides are one less than the pixel count, while the areas use full sides. Two 10 x
// 10 boxes shifted by 5 in x give iw = 4 and ih = 9, so 36 / (200 - 36) = 0.22. A box one pixel
// wide overlaps nothing.
float box_iou(const IRECTC &a, const IRECTC &b)
{
    const int iw = std::max(0, std::min(a.x + a.w - 1, b.x + b.w - 1) - std::max(a.x, b.x));
    const int ih = std::max(0, std::min(a.y + a.h - 1, b.y + b.h - 1) - std::max(a.y, b.y));
    const float inter = float(iw * ih);
    return inter / (float(a.w * a.h + b.w * b.h) - inter);
}

// Adds the distance between the top-left corners to that between the bottom-right corners and
// divides by the sum of both diagonals. Two 30 x 40 boxes offset by (3, 4) give (5 + 5) / (50 +
// 50) = 0.1. Identical boxes give 0, and distant ones can exceed 1.
float corner_distance_ratio(const IRECTC &a, const IRECTC &b)
{
    const float d1 = std::hypot(float(a.x - b.x), float(a.y - b.y));
    const float d2 = std::hypot(float(a.x + a.w - b.x - b.w), float(a.y + a.h - b.y - b.h));
    const float g1 = std::sqrt(float(a.w * a.w + a.h * a.h));
    const float g2 = std::sqrt(float(b.w * b.w + b.h * b.h));
    return (d1 + d2) / (g1 + g2);
}

// Returns the index of a slot already marked used. When all are taken, the pool grows by one and
// the scan runs again to pick up the new slot. Returns -1 when growth is refused, and slot_count
// is then 0.
int getKCFTracker(IOUTracker *t)
{
    for (;;) {
        for (int i = 0; i < t->slot_count; i++) {
            if (!t->slots[i].used) {
                t->slots[i].used = 1;
                return i;
            }
        }
        if (!GrowSlots(t, t->slot_count + 1))
            return -1;
        t->slot_count++;
    }
}

// The entry returned is not yet marked used; init_box_tracker does that. Two calls without it in
// between return the same index.
int getBoxTracker(IOUTracker *t)
{
    std::vector<BoxFilterEntry> &pool = *t->box_pool;
    for (size_t i = 0; i < pool.size(); i++)
        if (!pool[i].used)
            return int(i);
    // The pool is grown before every frame so that a free entry exists;
    // should that fail, a new entry keeps the frame going.
    DT_LOG("get box tracker -1");
    pool.push_back(BoxFilterEntry{box_tracker_create(), 0});
    return int(pool.size()) - 1;
}

void init_box_tracker(IOUTracker *t, int idx, const IRECTC &b)
{
    BoxFilterEntry &e = (*t->box_pool)[size_t(idx)];
    e.used = 1;
    // The filter takes inclusive corners: a box 10 wide at x = 5 runs from 5 to 14.
    box_tracker_start(e.bt, BoxCorners{b.x, b.y, b.x + b.w - 1, b.y + b.h - 1});
}

// Only marks the borrowed entries free; the trackers stay in their pools for reuse. Both indices
// become -1, so a second call on the same target cannot free an entry that another target has
// since borrowed.
void release_target_slots(IOUTracker *t, IOUTrackerTarget *target)
{
    if (target->kcf_idx >= 0 && t->slot_capacity > 0 && target->kcf_idx < t->slot_capacity)
        t->slots[target->kcf_idx].used = 0;
    target->kcf_idx = -1;
    if (target->boxtk_idx >= 0 && size_t(target->boxtk_idx) < t->box_pool->size())
        (*t->box_pool)[size_t(target->boxtk_idx)].used = 0;
    target->boxtk_idx = -1;
}

// The pointer leads into the current list and goes stale once that list is grown, compacted or has
// targets removed.
IOUTrackerTarget *find_target(IOUTracker *t, int id)
{
    IOUTrackerTargetMem &l = cur_list(t);
    for (int i = 0; i < l.count; i++)
        if (l.p[i].id == id)
            return &l.p[i];
    return nullptr;
}

void delete_target_id(IOUTracker *t, int id)
{
    IOUTrackerTargetMem &l = cur_list(t);
    int i = 0;
    while (i < l.count) {
        if (l.p[i].id != id) {
            i++;
            continue;
        }
        release_target_slots(t, &l.p[i]);
        // The next target moves into position i, so i is not advanced here. This way neighbouring
        // targets with the same id are removed too.
        memmove(&l.p[i], &l.p[i + 1], sizeof(IOUTrackerTarget) * size_t(l.count - i - 1));
        l.count--;
    }
}

// Returns the id the target ends up with, which is old_id when no current target has it. Example:
// with targets 3 and 7 and last_id 9, changing 3 to 7 first turns the old 7 into 10, then 3 into
// 7.
int change_target_id(IOUTracker *t, int old_id, int new_id)
{
    if (old_id == new_id)
        return old_id;
    if (new_id == -1)
        new_id = ++t->last_id;
    int result = old_id;
    IOUTrackerTarget *found = find_target(t, old_id);
    if (found) {
        IOUTrackerTargetMem &l = cur_list(t);
        // Must run before found takes new_id, or found itself would be renumbered.
        for (int i = 0; i < l.count; i++)
            if (l.p[i].id == new_id)
                l.p[i].id = ++t->last_id;
        found->id = new_id;
        // Keeps the counter at or above every id given out here, so that later numbers do not
        // repeat a caller's choice.
        t->last_id = std::max(t->last_id, new_id);
        result = new_id;
    }
    // Runs even when no current target was found. Entries under either id go, so the lost list
    // holds no second owner of the number.
    for (auto it = t->lost_list->begin(); it != t->lost_list->end();) {
        if (it->id == old_id) {
            DT_LOG("erase lost id1 %d", old_id);
            it = t->lost_list->erase(it);
        } else if (it->id == new_id) {
            DT_LOG("erase lost id2 %d", new_id);
            it = t->lost_list->erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

// Each target is visited once and takes the first matching pair, so the pairs 1 to 2 and 2 to 1
// swap cleanly. Unlike change_target_id, it leaves other holders of a new id and the lost list
// alone.
void change_target_ids(IOUTracker *t, const int *old_ids, int *new_ids, int n)
{
    DT_LOG("change ids %d ", n);
    for (int j = 0; j < n; j++)
        DT_LOG("origin %d, new %d", old_ids[j], new_ids[j]);
    IOUTrackerTargetMem &l = cur_list(t);
    for (int i = 0; i < l.count; i++) {
        for (int j = 0; j < n; j++) {
            if (old_ids[j] != l.p[i].id)
                continue;
            // The number drawn is written back to the caller's array, so other targets matching
            // this pair receive the same one.
            if (new_ids[j] == -1)
                new_ids[j] = ++t->last_id;
            l.p[i].id = new_ids[j];
            // Restarts at 1 because 0 makes end_of_frame assign a fresh number.
            l.p[i].hits = 1;
            t->last_id = std::max(t->last_id, new_ids[j]);
            break;
        }
    }
}

bool assign_boxes(IOUTracker *t, const std::vector<IRECTC> &rows, const std::vector<IRECTC> &cols, int cost_type,
                  int limit)
{
    const int R = int(rows.size()), C = int(cols.size());
    if (!dt_buf_reserve(t->cost_matrix_mem, R * C, "*cost_matrix_mem.p") ||
        !dt_buf_reserve(t->assignment_mem, R + C, "*assignment_mem.p"))
        return false;
    int *cost = t->cost_matrix_mem.p;
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) {
            int v;
            if (cost_type == 0) {
                // Overlap is negated because the solver minimises. An overlap of 0.22 becomes
                // about -219, as the cast drops the fraction.
                v = int(-1000.0f * box_iou(rows[size_t(r)], cols[size_t(c)]));
            } else {
                v = int(1000.0f * corner_distance_ratio(cols[size_t(c)], rows[size_t(r)]));
                // Distances beyond the gate get one large flat cost. With a gate of 1.0, a ratio
                // of 1.2 gives 1200, above 1000, and becomes 10000.
                if (float(v) > t->prm.distance_gate * 1000.0f)
                    v = 10000;
            }
            cost[r * C + c] = v;
        }
    }
    int *asg = t->assignment_mem.p;
    for (int i = 0; i < R + C; i++)
        asg[i] = -1;
    linear_assignment(&t->hungarian, cost, SIZEC{C, R}, asg);
    // The solver minimises the total and may pair boxes that fit badly, so pairs above limit are
    // undone in both halves of the array: rows first, columns from R on.
    for (int r = 0; r < R; r++) {
        const int c = asg[r];
        if (c >= 0 && cost[r * C + c] > limit) {
            asg[r] = -1;
            asg[R + c] = -1;
        }
    }
    for (int c = 0; c < C; c++) {
        const int r = asg[R + c];
        if (r >= 0 && cost[r * C + c] > limit) {
            asg[R + c] = -1;
            asg[r] = -1;
        }
    }
    return true;
}

// With iou_gate 0.35 the limit is -350, so a pair at -219 is undone and one at -460 stays.
bool cost_and_assign(IOUTracker *t, const std::vector<IRECTC> &rows, const std::vector<IRECTC> &cols)
{
    const int type = t->prm.cost_type;
    const int limit = type == 0 ? int(-t->prm.iou_gate * 1000.0f) : type == 1 ? int(t->prm.distance_gate * 1000.0f) : 0;
    return assign_boxes(t, rows, cols, type, limit);
}

// Flips the lists, so a caller needing the previous targets must take its reference first. The
// flip happens even on failure, and the new current list is then empty.
bool frame_prologue(IOUTracker *t, int n_boxes, const UCHAR2DMEMC *prev_view)
{
    const int last_count = cur_list(t).count;
    t->cur ^= 1;
    // Worst case: every previous target is carried over and every detection starts a new one.
    const int need = n_boxes + last_count;
    const bool ok = GrowList(cur_list(t), need, "*ta_this.p") && GrowSlots(t, need);
    if (ok && t->slot_count < need)
        t->slot_count = need;
    if (t->prm.prev_image_mode == 2 && prev_view)
        t->last_img = *prev_view;
    return ok;
}

// Mode 0 keeps the caller's pointer, so that image must outlive its later use. Mode 1 keeps a
// private copy, or null data when memory is refused. In mode 2 only the size is set here, as
// frame_prologue supplies the data.
void remember_frame(IOUTracker *t, const UCHAR2DMEMC *frame)
{
    t->last_img.size = frame->size;
    if (t->prm.prev_image_mode == 0) {
        t->last_img.data = frame->data;
    } else if (t->prm.prev_image_mode == 1) {
        const int bytes = frame->size.cols * frame->size.rows;
        if (t->last_img_capacity < bytes) {
            dt_free(t->last_img_copy);
            t->last_img_capacity = int(double(bytes) * 1.0001);
            t->last_img_copy = static_cast<unsigned char *>(dt_malloc(t->last_img_capacity));
            if (!t->last_img_copy) {
                DT_LOG("danger:AX  MALLOC *last_img.p fail\n");
                t->last_img_capacity = 0;
            }
        }
        if (t->last_img_copy)
            memcpy(t->last_img_copy, frame->data, size_t(bytes));
        t->last_img.data = t->last_img_copy;
    }
}

// Beyond max_targets the smallest boxes are dropped; a limit of 0 or less keeps none. Numbering
// comes last, so dropped targets use up no ids.
void end_of_frame(IOUTracker *t)
{
    IOUTrackerTargetMem &l = cur_list(t);
    const int keep = std::max(t->prm.max_targets, 0);
    if (l.count > keep) {
        std::stable_sort(l.p, l.p + l.count, [](const IOUTrackerTarget &a, const IOUTrackerTarget &b) {
            return a.box.w * a.box.h > b.box.w * b.box.h;
        });
        for (int i = keep; i < l.count; i++)
            release_target_slots(t, &l.p[i]);
        l.count = keep;
    }
    for (int i = 0; i < l.count; i++)
        if (l.p[i].hits == 0)
            l.p[i].id = ++t->last_id;
}

// Because of the one-less sides, small boxes score lower. With a limit of 0.9, two identical 20 x
// 20 boxes give 361 / 400 = 0.9025 and one is flagged, while identical 10 x 10 boxes give 0.81 and
// both stay.
std::vector<char> merge_flags(const IOUTrackerTargetMem &l, float limit)
{
    std::vector<char> flags(size_t(l.count), 0);
    for (int i = 0; i < l.count; i++) {
        if (flags[size_t(i)])
            continue;
        for (int k = i + 1; k < l.count; k++) {
            if (flags[size_t(k)])
                continue;
            const IRECTC &a = l.p[i].box, &b = l.p[k].box;
            const int iw = std::max(0, std::min(a.x + a.w - 1, b.x + b.w - 1) - std::max(a.x, b.x));
            const int ih = std::max(0, std::min(a.y + a.h - 1, b.y + b.h - 1) - std::max(a.y, b.y));
            const float area_i = float(a.w * a.h), area_k = float(b.w * b.h);
            // The small addend avoids dividing by zero for an empty box.
            const float overlap = float(iw * ih) / (std::min(area_i, area_k) + 0.0001f);
            if (overlap > limit)
                flags[size_t(area_i < area_k ? i : k)] = 1;
        }
    }
    return flags;
}

// Overwrites the other list, so the previous frame's targets must be finished with. flags needs an
// entry for each current target. If the list cannot grow, every target gives up its slots and the
// current list ends up empty.
bool compact_into_last(IOUTracker *t, const std::vector<char> &flags, bool update_filters)
{
    IOUTrackerTargetMem &src = cur_list(t);
    IOUTrackerTargetMem &dst = t->lists[t->cur ^ 1];
    bool ok = true;
    if (dst.capacity < src.count)
        ok = GrowList(dst, src.count, "*ta_last.p");
    dst.count = 0;
    for (int i = 0; i < src.count; i++) {
        IOUTrackerTarget &target = src.p[i];
        if (flags[size_t(i)] || !ok) {
            release_target_slots(t, &target);
            continue;
        }
        dst.p[dst.count++] = target;
        if (update_filters && target.boxtk_idx >= 0) {
            const IRECTC &b = target.box;
            box_tracker_correct((*t->box_pool)[size_t(target.boxtk_idx)].bt,
                                BoxCorners{b.x, b.y, b.x + b.w - 1, b.y + b.h - 1});
        }
    }
    t->cur ^= 1;
    return ok;
}

// A box cut by the frame edge must keep a visible part of roughly square shape. In a 100 x 100
// frame, a 40 x 40 box at (-20, 10) shows 19 x 39, a ratio of 2.05, and fails.
bool box_visible(const IRECTC &b, int W, int H)
{
    const int cw = std::max(0, std::min(b.x + b.w - 1, W - 1) - std::max(b.x, 0));
    const int ch = std::max(0, std::min(b.y + b.h - 1, H - 1) - std::max(b.y, 0));
    const bool inside = b.x >= 0 && b.y >= 0 && b.x + b.w <= W && b.y + b.h <= H;
    if (!inside && cw > 0 && ch > 0) {
        const float aspect = float(ch) / float(cw);
        if (aspect > 1.35f || aspect < 0.65f)
            return false;
    }
    // The one-less sides also count for boxes fully inside: 7 x 7 gives 36 / 49 = 0.73 and passes,
    // 6 x 6 gives 25 / 36 = 0.69 and fails.
    return float(cw * ch) / (float(std::min(b.w * b.h, W * H)) + 0.0001f) >= 0.7f;
}

// Previous targets choose in list order, each taking the free detection it overlaps most. With the
// gate at 0.4, a 10 x 10 box shifted by 2 scores 63 / 137 = 0.46 and keeps its id; shifted by 5 it
// scores 0.22, so the old target ends and the detection starts a new one.
void track_iou(IOUTracker *t, const UCHAR2DMEMC *frame, const UCHAR2DMEMC *prev_view, const std::vector<DetBox> &boxes,
               std::vector<TrackOut> &out)
{
    const int n = int(boxes.size());
    // -1 marks a free detection; otherwise the entry is the index of its target in the new list.
    std::vector<int> marker(size_t(n), -1);
    // Taken before frame_prologue flips the lists, so it goes on naming the previous frame's
    // targets.
    IOUTrackerTargetMem &last = cur_list(t);
    if (frame_prologue(t, n, prev_view)) {
        IOUTrackerTargetMem &cur = cur_list(t);
        for (int i = 0; i < last.count; i++) {
            IOUTrackerTarget &old = last.p[i];
            float best = -FLT_MAX;
            int best_j = -1;
            for (int j = 0; j < n; j++) {
                if (marker[size_t(j)] != -1)
                    continue;
                const DetBox &d = boxes[size_t(j)];
                const float iou = box_iou(old.box, IRECTC{d.x, d.y, d.w, d.h});
                if (iou > best) {
                    best = iou;
                    best_j = j;
                }
            }
            if (best_j >= 0 && best > t->iou_match_gate && boxes[size_t(best_j)].score > t->det_score_gate) {
                const DetBox &d = boxes[size_t(best_j)];
                IOUTrackerTarget nt{};
                nt.id = old.id;
                nt.box = IRECTC{d.x, d.y, d.w, d.h};
                // A continued target keeps the highest score it has had.
                nt.score = std::max(d.score, old.score);
                nt.hits = old.hits + 1;
                nt.det_index = best_j;
                nt.kcf_idx = -1;
                nt.boxtk_idx = -1;
                marker[size_t(best_j)] = cur.count;
                release_target_slots(t, &old);
                cur.p[cur.count++] = nt;
            } else {
                release_target_slots(t, &old);
            }
        }
        for (int j = 0; j < n; j++) {
            if (marker[size_t(j)] != -1)
                continue;
            const DetBox &d = boxes[size_t(j)];
            // Zeroed hits make end_of_frame assign the id, so none is set here.
            IOUTrackerTarget nt{};
            nt.box = IRECTC{d.x, d.y, d.w, d.h};
            nt.score = d.score;
            nt.det_index = j;
            nt.kcf_idx = -1;
            nt.boxtk_idx = -1;
            cur.p[cur.count++] = nt;
        }
    }
    remember_frame(t, frame);
    end_of_frame(t);
    // Read after end_of_frame, which may have sorted and shortened the list. det_index still ties
    // each target to its detection.
    IOUTrackerTargetMem &cur = cur_list(t);
    for (int i = 0; i < cur.count; i++) {
        const IOUTrackerTarget &tg = cur.p[i];
        if (tg.score > t->out_score_gate || tg.hits > t->out_hits_gate)
            out.push_back(TrackOut{tg.box, tg.pred_box, tg.id, tg.hits, tg.det_index});
    }
}
