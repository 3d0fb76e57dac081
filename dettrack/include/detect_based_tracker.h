// dettrack: links the boxes a detector finds in successive frames into
// numbered targets that keep their numbers from frame to frame.
//
// Create a handle, set its tuning words (at least max_targets, whose preset 0
// drops every target at the end of each frame), then call dtbased_tk_update
// once per frame with the grey frame and the detector's boxes. Results live
// in the handle until its next update or match, or its release. One handle
// is used by one thread at a time; different handles may run on different
// threads.
//
// Records hold native pointers (8 bytes on 64-bit systems); every other
// field is 32 bits wide.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dtbased_tk {
    float kcf_peak_thr;         // 0.25: smallest correlation peak that carries a target alone
    int kcf_max_frames;         // 500: detections a correlation tracker may run untrained by a box
    int kcf_max_per_frame;      // 30: correlation operations algorithm 1 spends per frame
    int kcf_template_size;      // 40: longest template side
    float kcf_padding;          // 2.5: search window over template size
    int snap_to_detection;      // 0: algorithm 2, paired targets take the detection's box
    int max_targets;            // 0: targets kept per frame, largest first (callers set it)
    int algorithm;              // 2: 0 greedy IOU, 1 Kalman + correlation assistance, 2 correlation
    float new_target_min_score; // 0.0: smallest score that starts a target (algorithms 1, 2)
    int prev_image_mode;        // 0: previous frame kept by pointer, 1 copied, 2 given in prev_image
    int kcf_assist;             // 1: algorithm 1 searches unmatched targets with correlation trackers
    int cost_type;              // 0: 0 overlap, 1 corner distance, other corner distance gated at 0
    float iou_gate;             // 0.35: smallest overlap of a pairing (cost type 0)
    float distance_gate;        // 1.0: largest corner-distance ratio of a pairing (cost type 1)
    float reserved;             // 0.6: not read
    float kcf_train_min_score;  // 0.0: algorithm 1 trains only above this detection score
    int lost_max_age;           // 0: algorithm 1, frames a lost target stays re-identifiable
    float reid_gate;            // 0.5: algorithm 1, largest ratio that takes over a lost number
    float nms_overlap;          // 0.9: algorithm 1, nesting fraction that merges two targets
    void *state;                // tracker state, owned by the handle
} dtbased_tk;

typedef struct dtbased_tk_box {
    int x, y, w, h;
    float score;
} dtbased_tk_box;

typedef struct dtbased_tk_in {
    const unsigned char *image;      // grey frame, width x height bytes, rows of width bytes
    int user_word;                   // returned unchanged in the result header
    int width, height;               // 1..8191
    const unsigned char *prev_image; // previous frame, read with prev_image_mode 2
    int unused[3];
    const dtbased_tk_box *boxes;
    int box_count; // 0..511
} dtbased_tk_in;

// The first four fields of the frame's input.
typedef struct dtbased_tk_header {
    const unsigned char *image;
    int user_word;
    int width, height;
} dtbased_tk_header;

typedef struct dtbased_tk_target {
    int id;
    int x, y, w, h; // clipped to the frame
    int hits;       // frames carried since the target appeared
    int det_index;  // accepted box matched this frame, or -1
    int unused;
} dtbased_tk_target;

typedef struct dtbased_tk_out {
    dtbased_tk_target *targets;
    int count;
    int zero;
    dtbased_tk_header *header;
    int header_valid;
} dtbased_tk_out;

typedef struct dtbased_tk_match_rec {
    int id;
    int det_index;
    int x, y, w, h;     // box of the last update, clipped to this frame
    int px, py, pw, ph; // predicted box, not clipped
    int hits;
} dtbased_tk_match_rec;

typedef struct dtbased_tk_match_out {
    dtbased_tk_match_rec *records;
    int count;
} dtbased_tk_match_out;

typedef struct dtbased_tk_valid_in {
    float value;
    int id;
    int min_hits;
    float limit;
} dtbased_tk_valid_in;

// A new handle with the presets, or null when memory is short.
dtbased_tk *dtbased_tk_create(void);
// Tracks one frame. *out points at the handle's result (left as the last
// valid call made it when the input fails its checks).
void dtbased_tk_update(dtbased_tk *tk, const dtbased_tk_in *in, dtbased_tk_out **out);
// Pairs the boxes with the current targets' predictions without changing any
// target (algorithm 1 targets; others report -1 and their own box).
void dtbased_tk_match(dtbased_tk *tk, const dtbased_tk_in *in, dtbased_tk_match_out **out);
// Gives target `id` a fresh number when its hits exceed min_hits and value is
// below limit: result[0] old number, result[1] new (both the id otherwise).
void dtbased_tk_valid(dtbased_tk *tk, const dtbased_tk_valid_in *in, int result[2]);
void dtbased_tk_delete_id(dtbased_tk *tk, int id);
// Renumbers one target; returns its number afterwards (old_id when none has it).
int dtbased_tk_change_id(dtbased_tk *tk, int old_id, int new_id);
// Renumbers several; a -1 in new_ids is replaced by the number given.
void dtbased_tk_change_ids(dtbased_tk *tk, int *old_ids, int *new_ids, int n);
void dtbased_tk_get_remain_buffers(dtbased_tk *tk, int remain[3]);
void dtbased_tk_dump_malloc_info(void);
// Drops the FFT plan cache; refused while handles exist.
void dtbased_tk_global_release(void);
void dtbased_tk_release(dtbased_tk *tk);

#ifdef __cplusplus
}
#endif
