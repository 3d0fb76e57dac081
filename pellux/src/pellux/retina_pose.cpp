// Pose heads on a retina handle: a YOLO pose head and an anchor-free pose
// head, each box with 17 keypoints.
#include "pellux/buffer_pool.h"
#include "pellux/retina.h"
#include "px_log.h"
#include "retina_internal.h"

#include <cmath>

namespace {

const char *const kTag = "RETINA";

// Value i of an int8 or int16 tensor times its scale; false for other types.
struct Reader {
    // Held by reference, so a Reader must not outlive the outputs it was built from.
    const ax_tensor_t &t;
    bool ok() const { return t.data && (t.dtype == AX_DTYPE_INT8 || t.dtype == AX_DTYPE_INT16); }
    double operator()(size_t i) const {
        double v = t.dtype == AX_DTYPE_INT16 ? static_cast<const int16_t *>(t.data)[i] : static_cast<const int8_t *>(t.data)[i];
        return v * t.fix_scale;
    }
};

// Calls fn with the tensor's elements as int8 or int16 values.
template <typename F>
void with_elements(const ax_tensor_t &t, F fn)
{
    // Any type but int16 is read as int8, so callers check Reader::ok() first.
    if (t.dtype == AX_DTYPE_INT16)
        fn(static_cast<const int16_t *>(t.data));
    else
        fn(static_cast<const int8_t *>(t.data));
}

}  // namespace

template <typename T>
void dfl_box_decode(const T *v, double scale, int u, int w, const retina_feature_t &f, double sx, double sy,
                    ax_rect_t roi, ax_human_box_pts_t &h)
{
    double d[4];
    dfl_sides([&](int j) { return std::exp(v[j] * scale); }, d);
    h.x0 = static_cast<int>(std::trunc((u + 0.5 - d[0]) * f.step * sx)) + roi.x;
    h.y0 = static_cast<int>(std::trunc((w + 0.5 - d[1]) * f.step * sy)) + roi.y;
    h.x1 = static_cast<int>(std::trunc((u + 0.5 + d[2]) * f.step * sx)) + roi.x;
    h.y1 = static_cast<int>(std::trunc((w + 0.5 + d[3]) * f.step * sy)) + roi.y;
}

// Writes only the keypoints that pass their threshold and leaves the rest of h as it was, so the
// caller hands in a zeroed h. Each keypoint takes three values: x, y and a confidence before its
// sigmoid.
template <typename T>
void pose_kpt_decode(const T *k, double scale, int u, int w, const retina_feature_t &f, double sx, double sy,
                     ax_rect_t roi, float kpt_thr, ax_human_box_pts_t &h)
{
    for (int j = 0; j < 17; j++) {
        const T *q = k + 3 * j;
        float conf = static_cast<float>(sigmoid_exp(q[2] * scale));
        // Keypoints 9 and 10 have a fixed bar of 0.36, so kpt_thr does not affect them.
        float need = j == 9 || j == 10 ? 0.36f : kpt_thr;
        if (!(conf >= need))
            continue;
        double x = (2 * (q[0] * scale) + u) * f.step * sx, y = (2 * (q[1] * scale) + w) * f.step * sy;
        // The region's origin is added before truncation, unlike in dfl_box_decode: with roi.x =
        // 100 and x = -3.7 this gives 96, the box way 97.
        h.pts[j][0] = static_cast<int>(std::trunc(roi.x + x));
        h.pts[j][1] = static_cast<int>(std::trunc(y + roi.y));
        h.pts_score[j] = conf;
    }
}

// The templates are defined in this source file, so other sources can link only the element types
// instantiated here.
template void dfl_box_decode<int8_t>(const int8_t *, double, int, int, const retina_feature_t &, double, double,
                                     ax_rect_t, ax_human_box_pts_t &);
template void dfl_box_decode<int16_t>(const int16_t *, double, int, int, const retina_feature_t &, double, double,
                                      ax_rect_t, ax_human_box_pts_t &);
template void pose_kpt_decode<int8_t>(const int8_t *, double, int, int, const retina_feature_t &, double, double,
                                      ax_rect_t, float, ax_human_box_pts_t &);
template void pose_kpt_decode<int16_t>(const int16_t *, double, int, int, const retina_feature_t &, double, double,
                                       ax_rect_t, float, ax_human_box_pts_t &);

// Decodes the anchor-based head, which has one tensor per feature level. Candidates of all levels
// are gathered first, so that the suppression at the end can compare boxes across levels.
void apply_detect_pose_yolo(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input,
                            float *thr, float iou, float min, float *kpt_thr, std::vector<ax_human_box_pts_t> &out) {
    const retina_anchor_cfg_t *cfg = p->cfg;
    // Values per anchor: 4 box, 1 objectness, nc classes and 17 * 3 for keypoints, so 57 with one
    // class.
    const int nc = cfg->class_num, per = nc + 56;
    const double sx = static_cast<double>(roi.width) / input.width, sy = static_cast<double>(roi.height) / input.height;
    std::vector<ax_human_box_pts_t> boxes;
    for (int k = 0; k < cfg->feature_num; k++) {
        Reader r{outputs.at(size_t(k))};
        if (!r.ok()) continue;
        const retina_feature_t &f = cfg->feature[k];
        const int D1 = r.t.dims[1], D2 = r.t.dims[2], C = r.t.dims[3];
        for (int u = 0; u < D1; u++)
            for (int v = 0; v < D2; v++)
                for (int a = 0; a < f.anchor_num; a++) {
                    size_t b = (size_t(u) * D2 + v) * C + size_t(a) * per;
                    int best = 0;
                    // Classes are compared before the sigmoid, which keeps their order, so it is
                    // computed just for the winner. A tie keeps the lower class.
                    for (int c = 1; c < nc; c++)
                        if (r(b + 5 + c) > r(b + 5 + best)) best = c;
                    double score = static_cast<float>(sigmoid_exp(r(b + 5 + best))) * sigmoid_exp(r(b + 4));
                    if (!(score > thr[p->first_threshold])) continue;
                    double sw = sigmoid_exp(r(b + 2)), sh = sigmoid_exp(r(b + 3));
                    // Anchor sizes are in input pixels, so step is not applied. A raw 0 gives
                    // sigmoid 0.5 and 4 * 0.25 = 1 times the anchor; the factor cannot pass 4.
                    double bw = 4 * sw * sw * f.anchor[2 * a] * sx, bh = 4 * sh * sh * f.anchor[2 * a + 1] * sy;
                    // The offset runs from -0.5 to 1.5 cells, so a centre may lie up to half a
                    // cell outside its own; a raw 0 gives 0.5, the middle.
                    double x0 = (2 * sigmoid_exp(r(b)) - 0.5 + u) * f.step * sx - bw / 2;
                    double y0 = (2 * sigmoid_exp(r(b + 1)) - 0.5 + v) * f.step * sy - bh / 2;
                    ax_human_box_pts_t h{};
                    h.x0 = static_cast<int>(std::trunc(x0)) + roi.x, h.y0 = static_cast<int>(std::trunc(y0)) + roi.y;
                    // Truncated from the unrounded sum: x0 = 10.6 and bw = 20.6 give 31, where
                    // adding truncated parts would give 30.
                    h.x1 = static_cast<int>(std::trunc(x0 + bw)) + roi.x, h.y1 = static_cast<int>(std::trunc(y0 + bh)) + roi.y;
                    h.class_id = best;
                    h.score = static_cast<float>(score);
                    for (int j = 0; j < 17; j++) {
                        size_t q = b + 6 + size_t(3 * j);
                        double conf = sigmoid_exp(r(q + 2));
                        if (!(conf > kpt_thr[0])) continue;
                        // No sigmoid here, unlike the box centre, so a keypoint can lie far from
                        // its cell.
                        double x = (2 * r(q) - 0.5 + u) * f.step * sx, y = (2 * r(q + 1) - 0.5 + v) * f.step * sy;
                        h.pts[j][0] = static_cast<int>(std::trunc(roi.x + x));
                        h.pts[j][1] = static_cast<int>(std::trunc(y + roi.y));
                        h.pts_score[j] = static_cast<float>(conf);
                    }
                    boxes.push_back(h);
                }
    }
    human_box_nms(boxes, out, iou, min);
}

void apply_detect_pose_yolov8(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input,
                              float *thr, float iou, float min, float *kpt_thr, std::vector<ax_human_box_pts_t> &out) {
    const retina_anchor_cfg_t *cfg = p->cfg;
    const int nc = cfg->class_num;
    const double sx = static_cast<double>(roi.width) / input.width, sy = static_cast<double>(roi.height) / input.height;
    std::vector<ax_human_box_pts_t> boxes;
    for (int k = 0; k < cfg->feature_num; k++) {
        // Level k has three outputs in a row, classes, boxes and keypoints: level 1 uses 3, 4 and
        // 5 when first_output is 0. at() throws std::out_of_range if there are fewer.
        Reader cl{outputs.at(size_t(p->first_output + 3 * k))};
        Reader bx{outputs.at(size_t(p->first_output + 3 * k + 1))};
        Reader kp{outputs.at(size_t(p->first_output + 3 * k + 2))};
        if (!cl.ok() || !bx.ok() || !kp.ok()) continue;
        const retina_feature_t &f = cfg->feature[k];
        const int D1 = cl.t.dims[1], D2 = cl.t.dims[2];
        for (int u = 0; u < D1; u++)
            for (int v = 0; v < D2; v++)
                for (int a = 0; a < f.anchor_num; a++) {
                    // One cell index serves all three tensors, so their grids must match; each is
                    // then stepped by its own depth.
                    size_t cell = size_t(u) * D2 + v;
                    size_t cb = cell * cl.t.dims[3] + size_t(a) * nc;
                    int best = 0;
                    for (int c = 1; c < nc; c++)
                        if (cl(cb + c) > cl(cb + best)) best = c;
                    double score = sigmoid_exp(cl(cb + best));
                    if (!(score > thr[p->first_threshold])) continue;
                    const size_t bb = cell * bx.t.dims[3] + size_t(a) * 64;
                    const size_t kb = cell * kp.t.dims[3] + size_t(a) * 51;
                    ax_human_box_pts_t h{};
                    with_elements(bx.t,
                                  [&](auto *e) { dfl_box_decode(e + bb, bx.t.fix_scale, u, v, f, sx, sy, roi, h); });
                    h.class_id = best;
                    h.score = static_cast<float>(score);
                    with_elements(kp.t, [&](auto *e) {
                        pose_kpt_decode(e + kb, kp.t.fix_scale, u, v, f, sx, sy, roi, kpt_thr[0], h);
                    });
                    boxes.push_back(h);
                }
    }
    human_box_nms(boxes, out, iou, min);
}

// Runs the model, decodes with the head that fits r->type and appends to out->boxes without
// clearing it, so a reused out keeps its earlier boxes. A null argument or another handle type
// adds nothing.
void retina_process_humanpose(retina_t *r, retina_pose_in_t *in, retina_pose_out_t *out) {
    if (!r || !in || !out) return;
    double t0 = get_time_ms();
    classify_out_t co;
    std::vector<ax_tensor_t> outputs = retina_run(r, in->img, in->roi, co);
    double t1 = get_time_ms();
    if (r->priors || (r->type != RETINA_POSE_YOLO && r->type != RETINA_POSE_DFL)) return;
    ax_size_t input{r->input_width, r->input_height};
    r->prior.first_output = 0;
    r->prior.first_threshold = 0;
    std::vector<ax_human_box_pts_t> found;
    if (r->type == RETINA_POSE_YOLO)
        apply_detect_pose_yolo(&r->prior, outputs, in->roi, input, in->score_thr, in->nms_iou, in->nms_min, &in->kpt_thr, found);
    else
        apply_detect_pose_yolov8(&r->prior, outputs, in->roi, input, in->score_thr, in->nms_iou, in->nms_min, &in->kpt_thr, found);
    for (ax_human_box_pts_t &h : found) {
        clip_to_roi(h, in->roi);
        // Tested against the box after clipping, edges included. A keypoint outside gets the same
        // zeros as one below its threshold.
        for (int j = 0; j < 17; j++)
            if (h.pts[j][0] < h.x0 || h.pts[j][0] > h.x1 || h.pts[j][1] < h.y0 || h.pts[j][1] > h.y1)
                h.pts[j][0] = h.pts[j][1] = 0, h.pts_score[j] = 0;
        out->boxes.push_back(h);
    }
    // The time covers retina_run alone; decoding and suppression come after t1.
    if (g_retina_debug & 4) PX_LOG(kTag, "3 sw %.4f, %d\n", t1 - t0, static_cast<int>(found.size()));
}
