// Correlation-tracker path (algorithm 2): every target owns a correlation
// tracker that looks for it first; the trackers' boxes are then paired with
// the detections on an overlap cost with a fixed gate.
#include "dt_log.h"
#include "ioutrack.h"

#include <algorithm>

namespace {

// target is the index into the last list. It is needed because suppressed targets are left out, so
// positions here and there differ.
struct kcf_tk_info {
    int target;
    float peak;
    IRECTC box;
};

// Overlap limits for three separate steps: trackers that sit on the same object, a tracker that
// has drifted from its detection, and the final merging of targets. kPairGate is the cost gate for
// pairing.
constexpr float kSuppressOverlap = 0.3f;
constexpr int kPairGate = -500;
constexpr float kDriftOverlap = 0.75f;
constexpr float kMergeOverlap = 0.9f;

kcf_tracker &Tracker(IOUTracker *t, int slot) { return t->slots[slot].tk; }

// Trains slot on box in frame; a refused box frees the slot.
bool TrainSlot(IOUTracker *t, int slot, const UCHAR2DMEMC *frame, const IRECTC &box)
{
    if (kcf_init(&Tracker(t, slot), t->kcf_ws, frame, box, 1.0f, t->prm.kcf_padding, t->prm.kcf_template_size,
                 t->feature_type))
        return true;
    DT_LOG("create cf failed!");
    // The model is released and the slot marked free, so after a false result the caller must not
    // keep the slot index.
    kcf_release(&Tracker(t, slot));
    t->slots[slot].used = 0;
    return false;
}

// Runs every tracker first and compares the found boxes afterwards, so suppression sees all peaks.
// Only surviving targets reach out; the others have their slots released and end here.
void sort_kcf_predict(IOUTracker *t, const UCHAR2DMEMC *frame, IOUTrackerTargetMem &last, std::vector<kcf_tk_info> &out)
{
    const int n = last.count;
    std::vector<IRECTC> boxes(static_cast<size_t>(n));
    std::vector<float> peaks(size_t(n), 0);
    std::vector<char> suppressed(size_t(n), 0);
    for (int i = 0; i < n; i++) {
        IOUTrackerTarget &target = last.p[i];
        if (target.kcf_idx < 0) {
            // A target carried over from another algorithm: its tracker
            // starts on its box in this frame.
            const int slot = getKCFTracker(t);
            if (slot < 0 || !TrainSlot(t, slot, frame, target.box)) {
                // The value 2 marks a target without a usable tracker, whose box was never filled
                // in; like 1 it keeps the target out of the comparison below.
                suppressed[size_t(i)] = 2;
                continue;
            }
            target.kcf_idx = slot;
        }
        kcf_tracker &s = Tracker(t, target.kcf_idx);
        kcf_crop(&s, frame, 3);
        // The third argument is set whenever det_count is a multiple of kcf_period, such as 0, 5
        // and 10 for a period of 5. The result is not checked here; track_kcf judges the peak
        // later.
        kcf_detect(&s, &boxes[size_t(i)], s.det_count % t->kcf_period == 0, 1, t->prm.kcf_peak_thr, frame);
        peaks[size_t(i)] = s.peak;
    }
    for (int i = 0; i < n; i++) {
        for (int k = i + 1; k < n && !suppressed[size_t(i)]; k++) {
            if (suppressed[size_t(k)])
                continue;
            // The lower peak loses, and on a tie the earlier target does. With peaks 0.4 and 0.6
            // the first is dropped and its inner loop ends, while the second is still compared
            // with later ones.
            if (box_iou(boxes[size_t(i)], boxes[size_t(k)]) > kSuppressOverlap)
                suppressed[size_t(peaks[size_t(i)] > peaks[size_t(k)] ? k : i)] = 1;
        }
    }
    for (int i = 0; i < n; i++) {
        if (suppressed[size_t(i)]) {
            release_target_slots(t, &last.p[i]);
            continue;
        }
        out.push_back(kcf_tk_info{i, peaks[size_t(i)], boxes[size_t(i)]});
    }
}

} // namespace

void track_kcf(IOUTracker *t, const UCHAR2DMEMC *frame, const std::vector<DetBox> &boxes, std::vector<TrackOut> &out)
{
    const int n = int(boxes.size());
    IOUTrackerTargetMem &last = cur_list(t);
    // Without a prepared frame no tracker runs and out stays as it was.
    if (!frame_prologue(t, n, nullptr)) {
        end_of_frame(t);
        return;
    }
    IOUTrackerTargetMem &cur = cur_list(t);
    const TrackerParams &prm = t->prm;
    const int W = frame->size.cols, H = frame->size.rows;

    std::vector<kcf_tk_info> preds;
    sort_kcf_predict(t, frame, last, preds);
    std::vector<IRECTC> rows, cols;
    for (const kcf_tk_info &p : preds)
        rows.push_back(p.box);
    for (const DetBox &d : boxes)
        cols.push_back(IRECTC{d.x, d.y, d.w, d.h});
    // Tracker boxes come first, then detections. All stay -1 when assign_boxes fails, so each
    // tracker must then stand on its own peak.
    std::vector<int> asg(rows.size() + cols.size(), -1);
    if (assign_boxes(t, rows, cols, 0, kPairGate))
        std::copy(t->assignment_mem.p, t->assignment_mem.p + asg.size(), asg.begin());

    for (size_t i = 0; i < preds.size(); i++) {
        IOUTrackerTarget &old = last.p[preds[i].target];
        if (old.boxtk_idx >= 0) {
            // Box filters belong to algorithm 1; a target carried over gives its up.
            (*t->box_pool)[size_t(old.boxtk_idx)].used = 0;
            old.boxtk_idx = -1;
        }
        kcf_tracker &s = Tracker(t, old.kcf_idx);
        // Built afresh rather than copied: pred_box and last_det are not carried over in this
        // algorithm.
        IOUTrackerTarget nt{};
        nt.id = old.id;
        nt.box = preds[i].box;
        nt.kcf_idx = old.kcf_idx;
        nt.boxtk_idx = -1;
        nt.score = old.score;
        nt.hits = old.hits + 1;
        const int d = asg[i];
        nt.det_index = d;
        if (d >= 0) {
            const IRECTC &db = cols[size_t(d)];
            // Any one reason is enough to retrain on the detection: the model is too old, the box
            // has drifted or the peak is weak. An overlap of 0.7 retrains even with a strong peak;
            // at 0.8 a recent, strong tracker keeps its model and the target its old score.
            if (s.det_count > prm.kcf_max_frames || box_iou(preds[i].box, db) < kDriftOverlap ||
                s.peak < t->kcf_keep_peak) {
                // A detection box the tracker cannot use ends the target with
                // its tracker: retraining failed half-way leaves no model.
                if (!TrainSlot(t, nt.kcf_idx, frame, db))
                    continue;
                nt.score = boxes[size_t(d)].score;
            }
            // Changes only the reported box; the tracker's model is not touched by it.
            if (prm.snap_to_detection)
                nt.box = db;
            cur.p[cur.count++] = nt;
        } else if (s.peak > prm.kcf_peak_thr && s.det_count < prm.kcf_max_frames && box_visible(nt.box, W, H)) {
            // Without a detection a target lives on only while its peak is strong enough, its
            // frame limit is not reached and its box is visible.
            cur.p[cur.count++] = nt;
        } else {
            // The target ends here and is not put on the lost list, so its number is not offered
            // to later detections.
            t->slots[nt.kcf_idx].used = 0;
        }
    }

    const int R = int(preds.size());
    for (int j = 0; j < n; j++) {
        const DetBox &d = boxes[size_t(j)];
        if (asg[size_t(R + j)] != -1 || !(d.score >= prm.new_target_min_score))
            continue;
        int slot = -1;
        for (int k = 0; k < t->slot_capacity; k++) {
            if (!t->slots[k].used) {
                slot = k;
                break;
            }
        }
        // With every slot taken, the detection starts no target in this frame.
        if (slot < 0)
            continue;
        // Marked before training; TrainSlot clears the mark again if the box is refused.
        t->slots[slot].used = 1;
        const IRECTC box{d.x, d.y, d.w, d.h};
        if (!TrainSlot(t, slot, frame, box))
            continue;
        IOUTrackerTarget nt{};
        nt.box = box;
        nt.det_index = j;
        nt.kcf_idx = slot;
        nt.boxtk_idx = -1;
        nt.score = d.score;
        cur.p[cur.count++] = nt;
    }

    compact_into_last(t, merge_flags(cur, kMergeOverlap), false);
    end_of_frame(t);
    // Fetched again because merging has moved the surviving targets since cur was taken.
    const IOUTrackerTargetMem &now = cur_list(t);
    for (int i = 0; i < now.count; i++)
        out.push_back(TrackOut{now.p[i].box, now.p[i].pred_box, now.p[i].id, now.p[i].hits, now.p[i].det_index});
}
