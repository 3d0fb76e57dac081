// Host stand-ins for the SoC's four detector libraries: human/face detection
// (nna_humface_det_*), human tracking (nna_plptrack_*), person/vehicle
// detection (nn_pnv_*) and background-subtraction motion (nna_mbgs_md_*),
// with the records the program passes and reads.
//
// Two modes, chosen when a library handle is opened, by the environment:
//   CAMAPP_DETECTORS  "scripted" (default): answers from the synthetic
//                     scene's ground truth (HOST_MEDIA_GetSceneTruth) for the
//                     frame whose plane-0 address the input carries, in that
//                     frame's pixels (through the scaler's mirror and flip);
//                     exact and deterministic, for tests.
//                     "opencv": real video; MOG2 motion, HOG people and Haar
//                     faces (opencv-data). No vehicle or cycle model is
//                     packaged: those lists stay empty.
//   CAMAPP_DETECTOR_ROLES (scripted mode) what the scene's moving objects are,
//                     "walker=person,box=off,disc=off" by default; roles:
//                     person, vehicle, cycle, face, off (seen by no detector).
//                     A moving object that is not "off" is also motion.
// The tracker is an IOU association of the boxes it is
// given with the targets it holds (stable ids while boxes overlap).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *NNA_HANDLE; // 0: open failed

// One result or input item. Words 0-3 the box (left, top, right, bottom);
// the rest by library: human/face 4 class (1 human, 2 face with landmarks,
// 3 face without), 5 score, 6 and 7 opaque, side[1] -> 10 landmark words;
// tracker 5 opaque, 6 target id, 7 opaque, side[1] -> nna_visual_track_t or
// null; motion 7 blob size; motion regions 4 class, 6 id, side[1] -> float
// motion ratio. side[0] and side[1] point at buffers the caller owns.
typedef struct {
    int32_t box[4];
    int32_t cls;
    union {
        float score;
        int32_t word5;
    };
    int32_t word6;
    int32_t word7;
    int32_t word8;
    void *side[2];
} nna_item_t;

typedef struct {
    int32_t flag;
    int32_t box[4];
} nna_visual_track_t;

typedef struct {
    nna_item_t *items; // capacity: the caller's preallocated array
    int32_t count;     // set to 0 by the caller, filled by the library
    int32_t capacity;
} nna_result_t;

// Input of the human/face, tracker and motion libraries.
typedef struct {
    uintptr_t vir_addr[2]; // planes 0 (luma) and 1
    uint64_t phy_addr[2];
    int32_t format; // 2
    int32_t width;
    int32_t height;
    int32_t mode; // 3; 2 for motion region processing
    int32_t stride;
    int32_t roi[4];    // human/face and motion
    nna_item_t *boxes; // tracker: boxes to track; motion regions: regions to measure
    int32_t box_count;
} nna_input_t;

// ---- human/face ----
typedef struct {
    int32_t width;
    int32_t height;
    const char *model_root;
    int32_t model_type;
    NNA_HANDLE handle;
    int32_t state;
    float conf_thresh;
    float iou_thresh;
    float face_conf_thresh;
    float face_iou_thresh;
    float hum_conf_thresh;
    float hum_iou_thresh;
} nna_humface_det_cfg_t;

enum { NNA_HFD_CMD_SET_FREQ = 4, NNA_HFD_CMD_GET_FREQ = 5, NNA_HFD_CMD_SET_THRESH = 6 };

NNA_HANDLE nna_humface_det_open(nna_humface_det_cfg_t *cfg);
int nna_humface_det_cmd(NNA_HANDLE h, int code, void *arg);
int nna_humface_det_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, float conf, float iou);
void nna_humface_det_close(NNA_HANDLE h);

// ---- human tracker ----
typedef struct {
    int32_t color_fmt;
    int32_t visual_track_thresh;
    int32_t max_track_objs;
    int32_t max_track_frames;
    int32_t use_fast_track;
    float new_target_thresh;
    float match_thresh;
    int32_t max_lost_hold_num;
    float lost_hold_rematch_thresh;
    int32_t save_last_buffer;
    int32_t max_visual_tk_run_num;
    int32_t visual_tk_base_size;
} nna_plptrack_cfg_t;

NNA_HANDLE nna_plptrack_open(nna_plptrack_cfg_t *cfg);
int nna_plptrack_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, int reserved);
void nna_plptrack_close(NNA_HANDLE h);

// ---- person/vehicle ----
typedef struct {
    int32_t box[4];
    float score;
    int32_t spare5[4];
    int32_t id;
    int32_t spare10;
    int32_t visual_track;
    int32_t spare12[4];
    int32_t color;
    int32_t type;
} nn_pnv_car_t; // 72 bytes
typedef struct {
    int32_t box[4];
    int32_t spare4[4];
    int32_t id;
    int32_t spare9;
    int32_t visual_track;
    float score;
    int32_t spare12[4];
} nn_pnv_person_t; // 64 bytes
typedef struct {
    int32_t box[4];
    int32_t spare4[4];
    int32_t id;
    int32_t spare9;
    int32_t visual_track;
    float score;
    int32_t spare12[2];
} nn_pnv_cycle_t; // 56 bytes

enum { NN_PNV_MAX_OBJS = 64 };
typedef struct {
    const void *input; // the nn_pnv_input_t the frame was submitted with
    int32_t car_num;
    nn_pnv_car_t cars[NN_PNV_MAX_OBJS];
    int32_t person_num;
    nn_pnv_person_t persons[NN_PNV_MAX_OBJS];
    int32_t cycle_num;
    nn_pnv_cycle_t cycles[NN_PNV_MAX_OBJS];
} nn_pnv_result_t;

typedef struct {
    int32_t width;
    int32_t height;
    uintptr_t vir_addr[2];
    uint64_t phy_addr[2];
    int32_t format; // 2
    int32_t spare[2];
    const void *self; // the record's own address, by which the callback finds its channel
} nn_pnv_input_t;

typedef void (*nn_pnv_callback)(void *ctx, const nn_pnv_result_t *result);

typedef struct {
    int32_t img_width;
    int32_t img_height;
    int32_t interest_box[4];
    int32_t format;
    const char *model_basedir;
    nn_pnv_callback cb_func;
    int32_t max_track_count;
    int32_t car_det_en;
    int32_t car_classification_en;
    int32_t trk_en;
    int32_t keep_model_memory;
    int32_t resolution;
    int32_t model_version;
    int32_t car_det_size_range[2];
    int32_t cycle_det_size_range[2];
    int32_t person_det_size_range[2];
    float confidence_threshold[5];
    // vehicle then person tracking: visual threshold, visual tracker count, lost
    // hold, lost re-match threshold, save last buffer, visual track if lost,
    // match distance, new target threshold, confirm count.
    float car_visual_tk_thresh;
    int32_t car_visual_tk_max_tknum;
    int32_t car_max_lost_hold_num;
    float car_lost_hold_rematch_thresh;
    int32_t car_save_last_buffer;
    int32_t car_use_visual_tk_if_loss;
    float car_match_dist_thresh;
    float car_new_target_thresh;
    int32_t car_confirm_count;
    float person_visual_tk_thresh;
    int32_t person_visual_tk_max_tknum;
    int32_t person_max_lost_hold_num;
    float person_lost_hold_rematch_thresh;
    int32_t person_save_last_buffer;
    int32_t person_use_visual_tk_if_loss;
    float person_match_dist_thresh;
    float person_new_target_thresh;
    int32_t person_confirm_count;
} nn_pnv_cfg_t;

enum { NN_PNV_CMD_PROCESS = 0 };

NNA_HANDLE nn_pnv_open(nn_pnv_cfg_t *cfg);
// NN_PNV_CMD_PROCESS with an nn_pnv_input_t: the result comes through the
// callback (here before the call returns).
int nn_pnv_cmd(NNA_HANDLE h, int code, void *arg);
void nn_pnv_close(NNA_HANDLE h);

// ---- background-subtraction motion ----
typedef struct {
    int32_t fmt_in;
    int32_t iw;
    int32_t ih;
    int32_t fg_thr;
    int32_t dilate_times;
    int32_t msk_filter_strength;
    int32_t enable_share_mem;
} nna_mbgs_md_cfg_t;

typedef struct {
    int32_t input_width;
    int32_t input_height;
    int32_t pool_width;
    int32_t pool_height;
    int32_t threshold_enable;
    int32_t threshold;
    int32_t alpha;
    int32_t reset_flag;
    int32_t mask_threshold;
} ezax_mbg_param;

// Clock commands take/return {device, MHz}.
enum {
    NNA_MD_CMD_SET_PARAM = 6,
    NNA_MD_CMD_SET_FREQ = 8,
    NNA_MD_CMD_GET_FREQ = 9,
    NNA_MD_CMD_BASE_SIZE = 10,
    NNA_MD_CMD_GET_PARAM = 11,
};

NNA_HANDLE nna_mbgs_md_open(nna_mbgs_md_cfg_t *cfg);
int nna_mbgs_md_cmd(NNA_HANDLE h, int code, void *arg);
int nna_mbgs_md_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out);
int nna_mbgs_md_rois_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, int reserved);
void nna_mbgs_md_close(NNA_HANDLE h);

#ifdef __cplusplus
}
#endif
