// Tracker state behind one handle: the double-buffered target lists, the
// pools of correlation trackers and Kalman box filters that targets borrow by
// index, the lost-target list, numbering, the overlap measure and the
// association cost matrix, the steps every frame begins and ends with, and
// the three tracking algorithms (0 greedy IOU, 1 Kalman filters with
// correlation assistance, 2 correlation trackers with Hungarian matching).
#pragma once

#include "KCF.h"
#include "detect_based_tracker.h"
#include "fft_tool.h"
#include "kalman.h"

#include <list>
#include <vector>

// ---- Hungarian assignment ------------------------------------------------------

struct Hungarian {
    DtBuf<int> cost, row_cover, col_cover, mark, path;
    int path_row, path_col;
};

// Pairs rows with columns of an integer cost matrix (size.rows x size.cols,
// row-major) so that the sum of paired costs is smallest. assignment gets
// rows + cols entries: the column of each row, then the row of each column,
// -1 where unpaired. When the work arrays cannot be had or the step bound
// is reached, every entry is -1 (after a log line).
void linear_assignment(Hungarian *h, const int *cost, SIZEC size, int *assignment);
void hungarian_release(Hungarian *h);

// ---- targets and state ---------------------------------------------------------

struct DetBox {
    int x, y, w, h;
    float score;
};

struct IOUTrackerTarget {
    int id;
    IRECTC box;
    IRECTC pred_box;
    float score;
    int kcf_idx;
    int boxtk_idx;
    int hits;
    int det_index;
    int kcf_assisted;
    DetBox last_det;
    int lost_age;
    double out_time;
};

struct IOUTrackerTargetMem {
    IOUTrackerTarget *p;
    int count;
    int capacity;
};

struct BoxFilterEntry {
    box_tracker *bt;
    int used;
};

// One delivered target of a frame, before clipping.
struct TrackOut {
    IRECTC box;
    IRECTC pred_box;
    int id;
    int hits;
    int det_index;
};

// The handle words the tracker reads, copied at every update and match.
struct TrackerParams {
    float kcf_peak_thr;
    int kcf_max_frames;
    int kcf_max_per_frame;
    int kcf_template_size;
    float kcf_padding;
    int snap_to_detection;
    int max_targets;
    float new_target_min_score;
    int prev_image_mode;
    int kcf_assist;
    int cost_type;
    float iou_gate;
    float distance_gate;
    float reserved;
    float kcf_train_min_score;
    int lost_max_age;
    float reid_gate;
    float nms_overlap;
};

struct IOUTracker {
    IOUTrackerTargetMem lists[2];
    int cur;
    int last_id;
    int slot_count;
    kcf_slot *slots;
    int slot_capacity;
    std::vector<BoxFilterEntry> *box_pool;
    DtBuf<int> cost_matrix_mem;
    DtBuf<int> assignment_mem;
    UCHAR2DMEMC last_img;
    int last_img_capacity;
    unsigned char *last_img_copy;
    Hungarian hungarian;
    std::list<IOUTrackerTarget> *lost_list;
    kcf_workspace *kcf_ws;
    TrackerParams prm;
    // fixed settings
    int kcf_period;
    float kcf_keep_peak;
    int kcf_lost_limit;
    int feature_type;
    float iou_match_gate;
    float det_score_gate;
    float out_score_gate;
    int out_hits_gate;
    // results handed to the caller
    dtbased_tk_out out;
    dtbased_tk_match_out match_out;
};

IOUTracker *ioutracker_create();
void ioutracker_release(IOUTracker *t);

IOUTrackerTargetMem &cur_list(IOUTracker *t);

// Overlap with the one-less rule: two identical 10 x 10 boxes give 81 / 119.
float box_iou(const IRECTC &a, const IRECTC &b);
// Corner-distance ratio (d1 + d2) / (g1 + g2) of two boxes.
float corner_distance_ratio(const IRECTC &a, const IRECTC &b);

int getKCFTracker(IOUTracker *t);
int getBoxTracker(IOUTracker *t);
void init_box_tracker(IOUTracker *t, int idx, const IRECTC &box);
void release_target_slots(IOUTracker *t, IOUTrackerTarget *target);
IOUTrackerTarget *find_target(IOUTracker *t, int id);
void delete_target_id(IOUTracker *t, int id);
int change_target_id(IOUTracker *t, int old_id, int new_id);
void change_target_ids(IOUTracker *t, const int *old_ids, int *new_ids, int n);

// Cost matrix of rows (predicted boxes) against columns (detections) by a
// cost type (0 overlap x -1000, other corner-distance ratio x 1000), solved,
// and every pair costing more than limit undone; the result is in
// assignment_mem. Returns false when the work arrays could not be had.
bool assign_boxes(IOUTracker *t, const std::vector<IRECTC> &rows, const std::vector<IRECTC> &cols, int cost_type,
                  int limit);
// The same with the handle's cost type and gates.
bool cost_and_assign(IOUTracker *t, const std::vector<IRECTC> &rows, const std::vector<IRECTC> &cols);

// Frame steps shared by the algorithms. frame_prologue returns false when a
// list or the slot pool could not be grown.
bool frame_prologue(IOUTracker *t, int n_boxes, const UCHAR2DMEMC *prev_view);
void remember_frame(IOUTracker *t, const UCHAR2DMEMC *frame);
void end_of_frame(IOUTracker *t);
// Keeps the flagged-free targets of ta_this in the other list (which becomes
// current); flagged ones release their slots.
bool compact_into_last(IOUTracker *t, const std::vector<char> &flags, bool update_filters);
// Flags the smaller of two targets whose intersection exceeds limit of the
// smaller area (on equal areas the later one).
std::vector<char> merge_flags(const IOUTrackerTargetMem &list, float limit);
// Visibility test of algorithm 2 for a box in a W x H frame.
bool box_visible(const IRECTC &b, int W, int H);

void track_iou(IOUTracker *t, const UCHAR2DMEMC *frame, const UCHAR2DMEMC *prev_view, const std::vector<DetBox> &boxes,
               std::vector<TrackOut> &out);
void track_kcf(IOUTracker *t, const UCHAR2DMEMC *frame, const std::vector<DetBox> &boxes, std::vector<TrackOut> &out);
void track_kalman(IOUTracker *t, const UCHAR2DMEMC *frame, const UCHAR2DMEMC *prev_view,
                  const std::vector<DetBox> &boxes, std::vector<TrackOut> &out);
// Predictions and assignment without any change of state: one record per
// current target (box, prediction, id, hits, assigned box or -1).
void match_step(IOUTracker *t, const std::vector<DetBox> &boxes, std::vector<TrackOut> &out);
