// Exported interface: handle presets, input checks, the box filter, output
// clipping and the result buffers around the tracker state.
#include "detect_based_tracker.h"

#include "dt_log.h"
#include "ioutrack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#define DT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_handles_mutex;
int g_handles = 0;

IOUTracker *State(dtbased_tk *tk) { return static_cast<IOUTracker *>(tk->state); }

// Runs its tests to the end even after one has failed, so the log names each bad value of the same
// call.
bool CheckInput(const dtbased_tk_in *in)
{
    bool ok = true;
    if (!in->image) {
        DT_LOG("img ptr illegal, val %p\n", static_cast<const void *>(in->image));
        ok = false;
    }
    // The unsigned subtraction folds both ends into one comparison: sides 1 to 8191 pass, 8192
    // gives 8191 and fails, and 0 or a negative side wraps to a huge value and fails too.
    if (unsigned(in->width) - 1 > 8190 || unsigned(in->height) - 1 > 8190) {
        DT_LOG("img size illegal, width %d height %d\n", in->width, in->height);
        ok = false;
    }
    if (unsigned(in->box_count) > 511) {
        DT_LOG("too many detect result %d\n", in->box_count);
        ok = false;
    }
    if (!ok)
        DT_LOG("some param not illegal...return...\n");
    return ok;
}

// Runs before each update and match step, so a field the caller changes in the handle takes effect
// at the next call, and a value written straight into one of these prm fields is overwritten.
// algorithm is not copied: dtbased_tk_update reads it from the handle.
void CopyParams(dtbased_tk *tk)
{
    TrackerParams &p = State(tk)->prm;
    p.kcf_peak_thr = tk->kcf_peak_thr;
    p.kcf_max_frames = tk->kcf_max_frames;
    p.kcf_max_per_frame = tk->kcf_max_per_frame;
    p.kcf_template_size = tk->kcf_template_size;
    p.kcf_padding = tk->kcf_padding;
    p.snap_to_detection = tk->snap_to_detection;
    p.max_targets = tk->max_targets;
    p.new_target_min_score = tk->new_target_min_score;
    p.prev_image_mode = tk->prev_image_mode;
    p.kcf_assist = tk->kcf_assist;
    p.cost_type = tk->cost_type;
    p.iou_gate = tk->iou_gate;
    p.distance_gate = tk->distance_gate;
    p.reserved = tk->reserved;
    p.kcf_train_min_score = tk->kcf_train_min_score;
    p.lost_max_age = tk->lost_max_age;
    p.reid_gate = tk->reid_gate;
    p.nms_overlap = tk->nms_overlap;
}

// Keeps the boxes that lie wholly inside the frame and have both sides above 4, in input order.
// Dropped boxes leave no gap: if box 1 of 0, 1, 2 is refused, input box 2 sits at place 1 of the
// returned list.
std::vector<DetBox> FilterBoxes(const dtbased_tk_in *in)
{
    std::vector<DetBox> accepted;
    const int W = in->width, H = in->height;
    for (int i = 0; i < in->box_count; i++) {
        const dtbased_tk_box &b = in->boxes[i];
        bool ok = true;
        if (!(b.x >= 0 && b.x < W && b.y >= 0 && b.y < H)) {
            DT_LOG("tf %d, %d\n", b.x, b.y);
            ok = false;
        }
        // Right and bottom are inclusive pixels. With W 100, a box at x 95 of width 5 ends at 99
        // and passes; at x 96 it ends at 100 and is dropped, not trimmed.
        const int r = b.x + b.w - 1, bt = b.y + b.h - 1;
        if (!(r >= 0 && r < W && bt >= 0 && bt < H)) {
            DT_LOG("br %d, %d\n", r, bt);
            ok = false;
        }
        if (!(b.w > 4 && b.h > 4)) {
            DT_LOG("size %d, %d\n", b.w, b.h);
            ok = false;
        }
        if (!ok) {
            DT_LOG("DTBASETK input outbound %d, %d, %d, %d\n", b.x, b.y, b.w, b.h);
            continue;
        }
        accepted.push_back(DetBox{b.x, b.y, b.w, b.h, b.score});
    }
    return accepted;
}

// Clamps the inclusive corners and rebuilds the size from them. With W 100, x 90 and width 20 give
// corners 90 and 99, hence width 10; a box wholly to the right, at x 120, collapses to column 99
// with width 1, not 0.
IRECTC Clip(const IRECTC &b, int W, int H)
{
    const int x = std::clamp(b.x, 0, W - 1), y = std::clamp(b.y, 0, H - 1);
    const int r = std::clamp(b.x + b.w - 1, 0, W - 1), bt = std::clamp(b.y + b.h - 1, 0, H - 1);
    return IRECTC{x, y, r - x + 1, bt - y + 1};
}

// A result array of a guarded block that grows to twice the need.
template <class T>
bool ReserveRecords(T *&p, int count)
{
    if (count == 0)
        return true;
    // The capacity is not stored beside p: dt_block_len reads it in bytes from the block's own
    // header, so p has to come from dt_malloc.
    if (p && dt_block_len(p) >= count * int(sizeof(T)))
        return true;
    // The old records are dropped, not copied, since the callers refill the array from index 0.
    // Three records allocate room for six; a later count of six fits, seven allocates fourteen.
    // After a failure p is null and the callers leave their count at 0.
    dt_free(p);
    p = static_cast<T *>(dt_malloc(2 * count * int(sizeof(T))));
    return p != nullptr;
}

} // namespace

DT_EXPORT dtbased_tk *dtbased_tk_create(void)
{
    DT_LOG_INFO("dtbasedtk ver %s %s", __DATE__, __TIME__);
    auto *tk = static_cast<dtbased_tk *>(dt_malloc(int(sizeof(dtbased_tk))));
    if (!tk)
        return nullptr;
    IOUTracker *t = ioutracker_create();
    if (!t) {
        dt_free(tk);
        return nullptr;
    }
    tk->state = t;
    tk->kcf_peak_thr = 0.25f;
    tk->kcf_max_frames = 500;
    // Presets read from t->prm hand the tracker's own defaults back through CopyParams unchanged;
    // the literal ones replace what prm held at the first update or match.
    tk->kcf_max_per_frame = t->prm.kcf_max_per_frame;
    tk->kcf_template_size = t->prm.kcf_template_size;
    tk->kcf_padding = t->prm.kcf_padding;
    tk->snap_to_detection = 0;
    tk->max_targets = 0;
    tk->algorithm = 2;
    tk->new_target_min_score = 0.0f;
    tk->prev_image_mode = 0;
    tk->kcf_assist = t->prm.kcf_assist;
    tk->cost_type = 0;
    tk->iou_gate = t->prm.iou_gate;
    tk->distance_gate = t->prm.distance_gate;
    tk->reserved = t->prm.reserved;
    tk->kcf_train_min_score = 0.0f;
    tk->lost_max_age = 0;
    tk->reid_gate = t->prm.reid_gate;
    tk->nms_overlap = t->prm.nms_overlap;
    // Counted only once both allocations have succeeded, so a failed create leaves the count
    // unchanged.
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles++;
    return tk;
}

DT_EXPORT void dtbased_tk_update(dtbased_tk *tk, const dtbased_tk_in *in, dtbased_tk_out **out)
{
    IOUTracker *t = State(tk);
    *out = &t->out;
    if (!CheckInput(in))
        return;
    CopyParams(tk);
    const std::vector<DetBox> boxes = FilterBoxes(in);
    const int W = in->width, H = in->height;
    UCHAR2DMEMC frame{SIZEC{W, H}, const_cast<unsigned char *>(in->image)};
    UCHAR2DMEMC prev{SIZEC{W, H}, const_cast<unsigned char *>(in->prev_image)};
    std::vector<TrackOut> result;
    switch (tk->algorithm) {
    case 0: track_iou(t, &frame, &prev, boxes, result); break;
    case 1: track_kalman(t, &frame, &prev, boxes, result); break;
    case 2: track_kcf(t, &frame, boxes, result); break;
    default: DT_LOG("undefined track algorithm"); break;
    }

    const int count = int(result.size());
    // Cleared before the reservation, so a failed one reports no targets instead of a count with
    // no array behind it.
    t->out.count = 0;
    t->out.zero = 0;
    if (ReserveRecords(t->out.targets, count)) {
        for (int i = 0; i < count; i++) {
            const TrackOut &r = result[size_t(i)];
            const IRECTC c = Clip(r.box, W, H);
            dtbased_tk_target &o = t->out.targets[i];
            o = dtbased_tk_target{r.id, c.x, c.y, c.w, c.h, r.hits, r.det_index, o.unused};
            // A small remainder is only logged; it stays in the output, so targets and result keep
            // the same indices.
            if (c.w <= 4 || c.h <= 4) {
                DT_LOG("size %d, %d\n", c.w, c.h);
                DT_LOG("before clip %d, %d, %d, %d, imgsize %d, %d", r.box.x, r.box.y, r.box.w, r.box.h, W, H);
                DT_LOG("DTBASETK output %d, %d, %d, %d", c.x, c.y, c.w, c.h);
            }
        }
        t->out.count = count;
    }
    if (!t->out.header)
        t->out.header = static_cast<dtbased_tk_header *>(dt_malloc(32));
    t->out.header_valid = t->out.header != nullptr;
    if (t->out.header)
        *t->out.header = dtbased_tk_header{in->image, in->user_word, in->width, in->height};
}

DT_EXPORT void dtbased_tk_match(dtbased_tk *tk, const dtbased_tk_in *in, dtbased_tk_match_out **out)
{
    IOUTracker *t = State(tk);
    *out = &t->match_out;
    if (!CheckInput(in)) {
        t->match_out.count = 0;
        return;
    }
    CopyParams(tk);
    const std::vector<DetBox> boxes = FilterBoxes(in);
    std::vector<TrackOut> result;
    match_step(t, boxes, result);
    const int count = int(result.size());
    t->match_out.count = 0;
    if (!ReserveRecords(t->match_out.records, count))
        return;
    for (int i = 0; i < count; i++) {
        const TrackOut &r = result[size_t(i)];
        // Only the current box is clipped; pred_box goes out as the tracker computed it and may
        // reach past the frame.
        const IRECTC c = Clip(r.box, in->width, in->height);
        t->match_out.records[i] = dtbased_tk_match_rec{
            r.id, r.det_index, c.x, c.y, c.w, c.h, r.pred_box.x, r.pred_box.y, r.pred_box.w, r.pred_box.h, r.hits};
    }
    t->match_out.count = count;
}

DT_EXPORT void dtbased_tk_valid(dtbased_tk *tk, const dtbased_tk_valid_in *in, int result[2])
{
    IOUTracker *t = State(tk);
    IOUTrackerTarget *target = find_target(t, in->id);
    // Two equal ids tell the caller that nothing was changed, which is also the answer for an
    // unknown id.
    result[0] = result[1] = in->id;
    if (!target)
        return;
    // A target with more than min_hits hits and a value below the limit gets a fresh id. With id 7
    // and last_id 12, the target and last_id both become 13 and result holds 7 and 13.
    if (target->hits > in->min_hits && in->value < in->limit) {
        result[0] = target->id;
        target->id = ++t->last_id;
        result[1] = target->id;
    }
}

DT_EXPORT void dtbased_tk_delete_id(dtbased_tk *tk, int id) { delete_target_id(State(tk), id); }

DT_EXPORT int dtbased_tk_change_id(dtbased_tk *tk, int old_id, int new_id)
{
    return change_target_id(State(tk), old_id, new_id);
}

DT_EXPORT void dtbased_tk_change_ids(dtbased_tk *tk, int *old_ids, int *new_ids, int n)
{
    change_target_ids(State(tk), old_ids, new_ids, n);
}

DT_EXPORT void dtbased_tk_get_remain_buffers(dtbased_tk *, int remain[3]) { remain[0] = remain[1] = remain[2] = 0; }

DT_EXPORT void dtbased_tk_dump_malloc_info(void) {}

DT_EXPORT void dtbased_tk_global_release(void)
{
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (g_handles > 0) {
        // Live trackers still run on the cached plans.
        DT_LOG("global release refused: %d handles alive", g_handles);
        return;
    }
    fft_global_release();
}

DT_EXPORT void dtbased_tk_release(dtbased_tk *tk)
{
    if (!tk)
        return;
    // The tracker state goes before the count drops, so the shared plans are destroyed only after
    // the last tracker that could run on them is gone.
    ioutracker_release(State(tk));
    dt_free(tk);
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (--g_handles == 0) {
        fft_global_release();
        dtbased_tk_dump_malloc_info();
    }
}
