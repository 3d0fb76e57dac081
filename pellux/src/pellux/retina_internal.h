// Pieces of the detectors shared by the retina, Mask R-CNN and pose modules
// (not exported).
#pragma once

#include "pellux/retina.h"

#include <algorithm>
#include <vector>

extern int g_retina_debug;

// Prior of anchor a at cell (u, v) of a level, in the scale of the region.
struct anchor_prior_t {
    double cx, cy, w, h;
};

// Reads one int8 value of a decoder tensor (throws std::out_of_range on a
// missing tensor through the callers' at()).
inline int8_t tensor_i8(const ax_tensor_t &t, size_t i) { return static_cast<const int8_t *>(t.data)[i]; }

struct dbox_t {
    double x0, y0, x1, y1;
};
// Box of anchor a from the four values at channel 4a of the cell (element
// index of the cell's first value); the clip form caps the size exponents.
dbox_t decode_anchor_box(const ax_tensor_t &box, size_t cell, int a, const anchor_prior_t &p, const float *var);
dbox_t decode_anchor_box_clip(const ax_tensor_t &box, size_t cell, int a, const anchor_prior_t &p, const float *var);
// Side distances of a distribution-coded box: four groups of 16 values from
// element cell on; p_j = E(value_j) / sum.
template <typename E>
void dfl_sides(E e, double *d) {
    for (int g = 0; g < 4; g++) {
        double sum = 0, acc = 0;
        for (int j = 0; j < 16; j++) {
            double v = e(g * 16 + j);
            sum += v;
            acc += j * v;
        }
        d[g] = sum > 0 ? acc / sum : 0;
    }
}

// Face head with npts (4 or 5) landmarks: per level k, class, box and point
// tensors at outputs[first_output + 3k ...]; a face scores the softmax of its
// two class values and is kept above thr[0]; its box is the anchor decode and
// its points the anchor centre moved by the scaled offsets, clamped into the
// region. The NMS result is appended to out.
void apply_detect_face(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                       float iou, float min, std::vector<face_box_t> &out, int npts);

// The anchor-free pose head's decoders, each for int8 and int16 tensors
// (value x scale is the quantity), at cell (u, w) of a level of step
// f.step, scaled to the region by (sx, sy) and placed at its origin.
// dfl_box_decode: the box from the 64 values at v, four groups of 16 whose
// softmax expectations are the left, top, right and bottom sides in cells.
template <typename T>
void dfl_box_decode(const T *v, double scale, int u, int w, const retina_feature_t &f, double sx, double sy,
                    ax_rect_t roi, ax_human_box_pts_t &h);
// pose_kpt_decode: the 17 keypoint triples (x, y, confidence logit) at k;
// x = (2 kx + u) x step x sx and likewise y. A point is written only when its
// confidence, as float, is at least kpt_thr (0.36 for points 9 and 10);
// the others are left as they are.
template <typename T>
void pose_kpt_decode(const T *k, double scale, int u, int w, const retina_feature_t &f, double sx, double sy,
                     ax_rect_t roi, float kpt_thr, ax_human_box_pts_t &h);

bool compare_detect_box_score(const ax_detect_box_t &a, const ax_detect_box_t &b);
bool compare_face_box_score(const face_box_t &a, const face_box_t &b);
bool compare_human_box_score(const ax_human_box_pts_t &a, const ax_human_box_pts_t &b);

// Non-maximum suppression over boxes with x0, y0, x1, y1, score (and class_id
// when class_aware). Sorts in by score; kept boxes replace in when out is in,
// else they are appended to out.
template <typename B>
void nms_boxes(std::vector<B> &in, std::vector<B> &out, float iou, float min, bool class_aware);

void detect_box_nms(std::vector<ax_detect_box_t> &in, std::vector<ax_detect_box_t> &out, float iou, float min);
void human_box_nms(std::vector<ax_human_box_pts_t> &in, std::vector<ax_human_box_pts_t> &out, float iou, float min);

// Builds the tables, class map and thresholds of a prior. class_map_len is
// the required length of a non-empty class list. False for a bad class list.
bool retina_prior_init(prior_box_t *p, const retina_anchor_cfg_t *cfg, int type, const std::vector<int> &exp_layers,
                       const std::vector<int> &sig_layers, const std::vector<int> &classes, int class_map_len,
                       const std::vector<float> &layer_scales);

// Calls hit(u, v, a, c, q, cell) for every score value q of one level of a
// sigmoid head at or above its class's integer threshold (cell: the cell's
// index in the level's grid).
template <typename F>
void for_each_sigmoid_hit(const prior_box_t &p, const ax_tensor_t &sc, const retina_feature_t &f, F hit) {
    const int nc = p.cfg->class_num, D1 = sc.dims[1], D2 = sc.dims[2];
    for (int u = 0; u < D1; u++)
        for (int v = 0; v < D2; v++) {
            size_t cell = size_t(u) * D2 + v;
            for (int a = 0; a < f.anchor_num; a++)
                for (int c = 0; c < nc; c++) {
                    int q = tensor_i8(sc, cell * sc.dims[3] + size_t(a) * nc + c);
                    if (q >= p.score_thr_q.data[c]) hit(u, v, a, c, q, cell);
                }
        }
}

// Requantises per-class thresholds into the prior's int8 logits.
void quantise_thresholds(prior_box_t *p, const float *thr, float scale);

// Runs the classifier of the handle on one region; the region's tensors.
std::vector<ax_tensor_t> retina_run(retina_t *r, const ax_yuv_t &img, ax_rect_t roi, classify_out_t &out);

template <typename B>
void clip_to_roi(B &b, ax_rect_t roi) {
    b.x0 = std::max(b.x0, roi.x);
    b.y0 = std::max(b.y0, roi.y);
    b.x1 = std::min(b.x1, roi.x + roi.width - 1);
    b.y1 = std::min(b.y1, roi.y + roi.height - 1);
}
