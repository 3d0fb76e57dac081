// Retina detector: creation, lookup tables, anchor, YOLO and face decoders, NMS.
#include "pellux/retina.h"

#include "pellux/buffer_pool.h"
#include "px_log.h"
#include "px_path.h"
#include "retina_internal.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

// Bit mask shared by all handles and reloaded by each retina_create: bit 1 logs creation details,
// bit 4 logs timings.
int g_retina_debug = 0;

namespace {

const char *const kTag = "RETINA";

const float kClipExp = 4.135f;

// Corners are inclusive, hence the + 1: x from 10 to 19 is 10 pixels wide. Widening to 64 bits
// first keeps the subtraction and the product from overflowing int.
template <typename B>
long long Area(const B &b) {
    return (static_cast<long long>(b.x1) - b.x0 + 1) * (static_cast<long long>(b.y1) - b.y0 + 1);
}

// Box types without a class_id member all report class 0, so class-aware suppression treats them
// as a single class.
template <typename B>
int ClassOf(const B &b) {
    if constexpr (requires { b.class_id; }) return b.class_id;
    else return 0;
}

// The fraction is cut towards zero before the origin is added: -0.7 with origin 10 gives 10,
// whereas truncating the sum 9.3 would give 9.
int ToImage(double v, int origin) { return static_cast<int>(std::trunc(v)) + origin; }

// The last three fields start at zero; the decoders fill in class_id, label and score afterwards.
ax_detect_box_t ToDetect(const dbox_t &d, ax_rect_t roi) {
    return ax_detect_box_t{ToImage(d.x0, roi.x), ToImage(d.y0, roi.y), ToImage(d.x1, roi.x), ToImage(d.y1, roi.y), 0, 0, 0};
}

// The decoders index 256-entry tables with the raw value + 128, which only works for int8 data. On
// false they skip that feature level and carry on with the next.
bool Int8(const ax_tensor_t &t) {
    if (t.dtype == AX_DTYPE_INT8 && t.data) return true;
    PX_LOG(kTag, "decoder needs int8 output, type %d", t.dtype);
    return false;
}

struct Grid {
    double sx, sy;
};

// Image pixels per model input pixel on each axis: a region 1280 wide fed to a 640 wide input
// gives sx = 2.
Grid Scale(ax_rect_t roi, ax_size_t in) {
    return Grid{static_cast<double>(roi.width) / in.width, static_cast<double>(roi.height) / in.height};
}

// Centres the anchor in the middle of its cell and scales it to image pixels, relative to the
// region's origin. With u = 3, step 8 and sx = 2 the centre is 3.5 * 8 * 2 = 56. u counts along x
// and v along y.
anchor_prior_t Prior(const retina_feature_t &f, int u, int v, int a, Grid g) {
    return anchor_prior_t{(u + 0.5) * f.step * g.sx, (v + 0.5) * f.step * g.sy, f.anchor[2 * a] * g.sx,
                          f.anchor[2 * a + 1] * g.sy};
}

void ApplyYoloImpl(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                   std::vector<ax_detect_box_t> &boxes) {
    // Collects candidates from each level without suppressing overlaps. An anchor owns class_num +
    // 5 consecutive channels: four for the box, one for objectness, then the classes, so 80
    // classes take 85 channels.
    const retina_anchor_cfg_t *cfg = p->cfg;
    Grid g = Scale(roi, input);
    const int nc = cfg->class_num, per = nc + 5;
    for (int k = 0; k < cfg->feature_num; k++) {
        const ax_tensor_t &t = outputs.at(size_t(p->first_output + k));
        if (!Int8(t)) continue;
        const retina_feature_t &f = cfg->feature[k];
        // Each level has its own 256-entry slice because its quantisation scale differs. Entry q +
        // 128 holds the function value for raw value q, which saves an exp call per channel.
        const double *S = p->sigmoid_table.data + 256 * k;
        const double *E = p->type == RETINA_YOLO_EXP ? p->exp_table.data + 256 * k : nullptr;
        const int D1 = t.dims[1], D2 = t.dims[2], C = t.dims[3];
        for (int u = 0; u < D1; u++)
            for (int v = 0; v < D2; v++)
                for (int a = 0; a < f.anchor_num; a++) {
                    // Cells are stored with v running fastest, then channels. With D2 = 40, C =
                    // 255 and per = 85, the cell u = 2, v = 3 and anchor 1 start at 83 * 255 + 85
                    // = 21250.
                    size_t b = (size_t(u) * D2 + v) * C + size_t(a) * per;
                    int best = 0;
                    // Comparing raw values is enough, since the sigmoid rises with them for a
                    // positive scale. On a tie the lower class index wins.
                    for (int c = 1; c < nc; c++)
                        if (tensor_i8(t, b + 5 + c) > tensor_i8(t, b + 5 + best)) best = c;
                    float sc = static_cast<float>(S[tensor_i8(t, b + 5 + best) + 128]);
                    double score = sc * S[tensor_i8(t, b + 4) + 128];
                    // Written as a negated comparison so that a NaN score is dropped too. All
                    // classes share the single threshold thr[0].
                    if (!(score > thr[0])) continue;
                    double sx = S[tensor_i8(t, b) + 128], sy = S[tensor_i8(t, b + 1) + 128];
                    double bw, bh, x0, y0;
                    // The centre may lie from half a cell before the cell to half a cell past it,
                    // and a side can approach 4 times the anchor. Sigmoid values of 0.5 give the
                    // cell middle and exactly the anchor size.
                    if (p->type == RETINA_YOLO_SQ) {
                        double sw = S[tensor_i8(t, b + 2) + 128], sh = S[tensor_i8(t, b + 3) + 128];
                        bw = 4 * sw * sw * f.anchor[2 * a] * g.sx;
                        bh = 4 * sh * sh * f.anchor[2 * a + 1] * g.sy;
                        x0 = (2 * sx - 0.5 + u) * f.step * g.sx - bw / 2;
                        y0 = (2 * sy - 0.5 + v) * f.step * g.sy - bh / 2;
                    } else {
                        // Here the centre stays within its own cell and the size is the anchor
                        // times an exponential. Raw zeros give the cell middle and the plain
                        // anchor size.
                        bw = E[tensor_i8(t, b + 2) + 128] * f.anchor[2 * a] * g.sx;
                        bh = E[tensor_i8(t, b + 3) + 128] * f.anchor[2 * a + 1] * g.sy;
                        x0 = (u + sx) * f.step * g.sx - bw / 2;
                        y0 = (v + sy) * f.step * g.sy - bh / 2;
                    }
                    ax_detect_box_t d = ToDetect(dbox_t{x0, y0, x0 + bw, y0 + bh}, roi);
                    // YOLO heads do not go through class_map: both fields carry the raw class
                    // index.
                    d.class_id = d.label = best;
                    d.score = static_cast<float>(score);
                    boxes.push_back(d);
                }
    }
}

// Number of model outputs a head consumes: score, box and points per level for faces, score and
// box for anchor heads, one combined tensor for YOLO. retina_process adds it up to find where the
// next head begins, so a face head with 3 levels moves it on by 9.
int TensorsOf(int type, int levels) {
    switch (type) {
    case RETINA_FACE5:
    case RETINA_FACE4: return 3 * levels;
    case RETINA_ANCHOR:
    case RETINA_ANCHOR_DFL: return 2 * levels;
    case RETINA_YOLO_EXP: return levels;
    default: return 0;
    }
}

void FreeArrays(retina_t *r) {
    AX_FREE_RECORD(r->faces.data);
    AX_FREE_RECORD(r->boxes.data);
}

// Runs before retina_create checks for failure, so it has to cope with a missing head, var,
// feature or anchor table.
void LogCreate(const retina_model_info_t *info) {
    const retina_anchor_cfg_t *h = info->head;
    if (!h) return;
    PX_LOG(kTag, "feature num %d\n", h->feature_num);
    if (h->var) PX_LOG(kTag, "var %.4f, %.4f\n", h->var[0], h->var[1]);
    for (int i = 0; i < h->feature_num && h->feature; i++) {
        const retina_feature_t &f = h->feature[i];
        PX_LOG(kTag, "idx %d, anchor %p, step %d, anchor %d\n", i, static_cast<const void *>(f.anchor), f.step, f.anchor_num);
        for (int a = 0; a < f.anchor_num && f.anchor; a++) PX_LOG(kTag, "anchor %d, %.4f, %.4f\n", a, f.anchor[2 * a], f.anchor[2 * a + 1]);
    }
}

}  // namespace

// ---- shared pieces

void apply_detect_face(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                       float iou, float min, std::vector<face_box_t> &out, int npts)
{
    // Level k reads three tensors in a fixed order, scores, boxes and landmarks, counted from
    // first_output. If one of them is not int8, the whole level is left out.
    const retina_anchor_cfg_t *cfg = p->cfg;
    Grid g = Scale(roi, input);
    std::vector<face_box_t> faces;
    for (int k = 0; k < cfg->feature_num; k++) {
        const ax_tensor_t &cls = outputs.at(size_t(p->first_output + 3 * k));
        const ax_tensor_t &box = outputs.at(size_t(p->first_output + 3 * k + 1));
        const ax_tensor_t &pts = outputs.at(size_t(p->first_output + 3 * k + 2));
        if (!Int8(cls) || !Int8(box) || !Int8(pts))
            continue;
        const retina_feature_t &f = cfg->feature[k];
        const double *E = p->exp_table.data + 256 * k;
        const int D1 = cls.dims[1], D2 = cls.dims[2];
        for (int u = 0; u < D1; u++)
            for (int v = 0; v < D2; v++)
                for (int a = 0; a < f.anchor_num; a++) {
                    size_t cell = size_t(u) * D2 + v;
                    // Softmax over two channels per anchor, background first and face second.
                    // Table values of 1 and 3 give 3 / (3 + 1) = 0.75. The exp table needs one
                    // slice per level for this.
                    double eb = E[tensor_i8(cls, cell * cls.dims[3] + 2 * a) + 128];
                    double ef = E[tensor_i8(cls, cell * cls.dims[3] + 2 * a + 1) + 128];
                    double score = ef / (ef + eb);
                    if (!(score > thr[0]))
                        continue;
                    anchor_prior_t pr = Prior(f, u, v, a, g);
                    dbox_t d = decode_anchor_box(box, cell * box.dims[3], a, pr, cfg->var);
                    face_box_t fb{};
                    fb.x0 = ToImage(d.x0, roi.x), fb.y0 = ToImage(d.y0, roi.y);
                    fb.x1 = ToImage(d.x1, roi.x), fb.y1 = ToImage(d.y1, roi.y);
                    fb.score = static_cast<float>(score);
                    // Each anchor has an x, y pair per landmark, so with 5 points anchor 1 starts
                    // 10 channels into the cell.
                    size_t base = cell * pts.dims[3] + size_t(2 * npts * a);
                    for (int j = 0; j < npts; j++) {
                        // Landmarks are linear offsets from the anchor centre, in units of var[0]
                        // times the anchor size. The anchor is already in image pixels, so no
                        // further scaling is applied.
                        double x = pr.cx + cfg->var[0] * tensor_i8(pts, base + 2 * j) * pts.fix_scale * pr.w;
                        double y = pr.cy + cfg->var[0] * tensor_i8(pts, base + 2 * j + 1) * pts.fix_scale * pr.h;
                        // Unlike box corners, the region origin is added before truncating, and
                        // the point is held inside the region. std::clamp requires its low bound
                        // not to exceed the high one, so the region must be at least one pixel
                        // wide and high.
                        fb.pts[j][0] =
                            std::clamp(static_cast<int>(std::trunc(roi.x + x)), roi.x, roi.x + roi.width - 1);
                        fb.pts[j][1] =
                            std::clamp(static_cast<int>(std::trunc(roi.y + y)), roi.y, roi.y + roi.height - 1);
                    }
                    faces.push_back(fb);
                }
    }
    nms_boxes(faces, out, iou, min, false);
}

// cell is the offset of the cell's first channel in the tensor, not a cell number. Deltas 0 and 1
// move the centre and 2 and 3 scale the size: with var[0] = 0.1, a delta of 1 moves a 100 pixel
// wide anchor by 10, and a size delta of 0 keeps its width.
dbox_t decode_anchor_box(const ax_tensor_t &box, size_t cell, int a, const anchor_prior_t &p, const float *var) {
    double d[4];
    for (int i = 0; i < 4; i++) d[i] = tensor_i8(box, cell + 4 * a + i) * box.fix_scale;
    double cx = p.cx + var[0] * d[0] * p.w, cy = p.cy + var[0] * d[1] * p.h;
    double w = p.w * std::exp(var[1] * d[2]), h = p.h * std::exp(var[1] * d[3]);
    double x0 = cx - w / 2, y0 = cy - h / 2;
    return dbox_t{x0, y0, x0 + w, y0 + h};
}

dbox_t decode_anchor_box_clip(const ax_tensor_t &box, size_t cell, int a, const anchor_prior_t &p, const float *var) {
    double d[4];
    for (int i = 0; i < 4; i++) d[i] = tensor_i8(box, cell + 4 * a + i) * box.fix_scale;
    double cx = p.cx + var[0] * d[0] * p.w, cy = p.cy + var[0] * d[1] * p.h;
    // Same decoding as decode_anchor_box, but the exponent is capped before exp so that one large
    // delta cannot produce a huge box. Only growth is limited; strongly negative deltas still
    // shrink the box.
    double ew = std::min(var[1] * d[2], static_cast<double>(kClipExp)), eh = std::min(var[1] * d[3], static_cast<double>(kClipExp));
    double w = p.w * std::exp(ew), h = p.h * std::exp(eh);
    double x0 = cx - w / 2, y0 = cy - h / 2;
    return dbox_t{x0, y0, x0 + w, y0 + h};
}

bool compare_detect_box_score(const ax_detect_box_t &a, const ax_detect_box_t &b) { return a.score > b.score; }
bool compare_face_box_score(const face_box_t &a, const face_box_t &b) { return a.score > b.score; }
bool compare_human_box_score(const ax_human_box_pts_t &a, const ax_human_box_pts_t &b) { return a.score > b.score; }

// Greedy suppression from the highest score down. It reorders in as a side effect and appends the
// survivors to out, keeping what out already held, unless both are the same vector, which then
// ends up with just the survivors. Empty input leaves out untouched.
template <typename B>
void nms_boxes(std::vector<B> &in, std::vector<B> &out, float iou, float min, bool class_aware) {
    if (in.empty()) return;
    std::sort(in.begin(), in.end(), [](const B &a, const B &b) { return a.score > b.score; });
    const size_t n = in.size();
    struct Geo {
        int x0, y0, x1, y1, cls;
        float area;
    };
    std::vector<Geo> g(n);
    // Without class awareness every box gets class 0, so the class test in the pair loop passes
    // for each pair.
    for (size_t i = 0; i < n; i++)
        g[i] = Geo{in[i].x0, in[i].y0, in[i].x1, in[i].y1, class_aware ? ClassOf(in[i]) : 0, static_cast<float>(Area(in[i]))};
    std::vector<unsigned char> sup(n, 0);
    const float contain = min + 1e-7f;
    for (size_t i = 0; i + 1 < n; i++) {
        // A box that was itself removed no longer removes others.
        if (sup[i]) continue;
        const Geo a = g[i];
        for (size_t j = i + 1; j < n; j++) {
            if (sup[j]) continue;
            const Geo &b = g[j];
            if (b.cls != a.cls) continue;
            long long w = static_cast<long long>(std::min(a.x1, b.x1)) - std::max(a.x0, b.x0) + 1;
            long long h = static_cast<long long>(std::min(a.y1, b.y1)) - std::max(a.y0, b.y0) + 1;
            if (w <= 0 || h <= 0) continue;
            float inter = static_cast<float>(w) * static_cast<float>(h);
            // A weaker box goes if its IoU is too high, or if it is smaller and mostly covered by
            // the stronger one. A 20x20 box inside a 100x100 one has an IoU of only 0.04 but is
            // covered fully, so the second test catches it. A larger, weaker box around a small
            // strong one is judged by IoU alone.
            if (inter / (a.area + b.area - inter) > iou || (a.area > b.area && inter / b.area > contain)) sup[j] = 1;
        }
    }
    std::vector<B> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; i++)
        if (!sup[i]) kept.push_back(in[i]);
    // Appending to the input itself would leave the suppressed boxes in place, so the contents are
    // swapped instead.
    if (&out == &in) {
        in.swap(kept);
        return;
    }
    if (out.capacity() < n / 2) out.reserve(out.size() + n / 2);
    out.insert(out.end(), kept.begin(), kept.end());
}

// The template body lives in this source file, so a box type used from another translation unit
// needs an instantiation here to link.
template void nms_boxes<ax_detect_box_t>(std::vector<ax_detect_box_t> &, std::vector<ax_detect_box_t> &, float, float, bool);
template void nms_boxes<face_box_t>(std::vector<face_box_t> &, std::vector<face_box_t> &, float, float, bool);
template void nms_boxes<ax_human_box_pts_t>(std::vector<ax_human_box_pts_t> &, std::vector<ax_human_box_pts_t> &, float,
                                            float, bool);

void detect_box_nms(std::vector<ax_detect_box_t> &in, std::vector<ax_detect_box_t> &out, float iou, float min) {
    nms_boxes(in, out, iou, min, true);
}

void human_box_nms(std::vector<ax_human_box_pts_t> &in, std::vector<ax_human_box_pts_t> &out, float iou, float min) {
    nms_boxes(in, out, iou, min, true);
}

bool retina_prior_init(prior_box_t *p, const retina_anchor_cfg_t *cfg, int type, const std::vector<int> &exp_layers,
                       const std::vector<int> &sig_layers, const std::vector<int> &classes, int class_map_len,
                       const std::vector<float> &scales) {
    // Zeroed before any check, so that retina_prior_release finds empty arrays after an early
    // failure.
    std::memset(p, 0, sizeof *p);
    p->cfg = cfg;
    p->type = type;
    // The limit of 100 classes matches the fixed array e[100] in apply_detect_normal; raise both
    // together.
    if (!cfg || cfg->class_num < 1 || cfg->class_num > 100) return false;
    if (!classes.empty() && static_cast<int>(classes.size()) != class_map_len) return false;
    AX_MALLOC_INC_TEMP(&p->exp_table, static_cast<int>(256 * exp_layers.size()));
    for (size_t k = 0; k < exp_layers.size(); k++) {
        // A layer number outside scales throws out_of_range, which retina_create catches in order
        // to release the handle and rethrow.
        double s = scales.at(size_t(exp_layers[k]));
        if (g_retina_debug & 1) PX_LOG(kTag, "exp fl %d, %.4f", int(k), s);
        // Slice k holds exp(scale * q) at index q + 128. With scale 0.1, the raw value 10 is found
        // at index 138 and gives exp(1) = 2.718.
        for (int i = -128; i < 128; i++) p->exp_table.data[256 * k + size_t(i + 128)] = std::exp(s * i);
    }
    AX_MALLOC_INC_TEMP(&p->sigmoid_table, static_cast<int>(256 * sig_layers.size()));
    for (size_t k = 0; k < sig_layers.size(); k++) {
        double s = scales.at(size_t(sig_layers[k]));
        for (int i = -128; i < 128; i++) {
            double e = std::exp(s * i);
            p->sigmoid_table.data[256 * k + size_t(i + 128)] = e / (e + 1);
        }
    }
    AX_MALLOC_INC_TEMP(&p->class_map, cfg->class_num);
    // An empty table means the identity mapping. A softmax head in a multi-head model has one
    // entry fewer than class_num because of its background class, so the index is bounded and the
    // last slot becomes 0.
    for (int i = 0; i < cfg->class_num; i++) p->class_map.data[i] = classes.empty() ? i : (size_t(i) < classes.size() ? classes[size_t(i)] : 0);
    AX_MALLOC_INC_TEMP(&p->score_thr_q, cfg->class_num);
    std::memset(p->score_thr_q.data, 0, size_t(cfg->class_num));
    return true;
}

void retina_prior_release(prior_box_t *p) {
    if (!p) return;
    AX_FREE_RECORD(p->exp_table.data);
    AX_FREE_RECORD(p->sigmoid_table.data);
    AX_FREE_RECORD(p->score_thr_q.data);
    AX_FREE_RECORD(p->class_map.data);
    p->exp_table = {};
    p->sigmoid_table = {};
    p->score_thr_q = {};
    p->class_map = {};
}

// Applies the inverse sigmoid to the thresholds so that scores can be compared as raw int8.
// Threshold 0.9 with scale 0.1 gives 2.197 / 0.1, cut to 21. Threshold 1 ends at 127 and 0 at
// -128; above 1 the logarithm yields NaN, which also becomes 127.
void quantise_thresholds(prior_box_t *p, const float *thr, float scale) {
    for (int c = 0; c < p->cfg->class_num; c++) {
        float t = thr[c];
        float logit = -std::log(1.0f / t - 1.0f);
        float q = std::trunc(logit / scale);
        if (std::isnan(q)) q = 127;
        p->score_thr_q.data[c] = static_cast<int8_t>(std::clamp(q, -128.0f, 127.0f));
    }
}

std::vector<ax_tensor_t> retina_run(retina_t *r, const ax_yuv_t &img, ax_rect_t roi, classify_out_t &out) {
    classify_in_t in;
    in.rois.push_back(roi);
    in.img = img;
    in.crop_mode = 0;
    batch_classify_process(r->model, &in, &out, 1);
    if (g_retina_debug & 4)
        PX_LOG(kTag, "hw %.2f, %.2f, %.2f, %.2f\n", r->model->t_pre, r->model->t_run, r->model->t_wait, r->model->t_out);
    // One region was submitted, so its outputs are entry 0; at() throws if the model run left
    // none.
    return out.tensors.at(0);
}

// ---- exported decoders

void apply_detect_normal(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                         float iou, float min, std::vector<ax_detect_box_t> &out, int mode) {
    // Handles two score layouts. A sigmoid head scores each class independently, while a softmax
    // head reserves channel 0 for the background. Level k uses outputs 2k for scores and 2k + 1
    // for boxes, counted from first_output.
    const retina_anchor_cfg_t *cfg = p->cfg;
    Grid g = Scale(roi, input);
    const int nc = cfg->class_num;
    std::vector<ax_detect_box_t> boxes;
    const bool sig = cfg->sigmoid_head == 1;
    for (int k = 0; k < cfg->feature_num; k++) {
        const ax_tensor_t &sc = outputs.at(size_t(p->first_output + 2 * k));
        const ax_tensor_t &bx = outputs.at(size_t(p->first_output + 2 * k + 1));
        if (!Int8(sc) || !Int8(bx)) continue;
        const retina_feature_t &f = cfg->feature[k];
        const int D1 = sc.dims[1], D2 = sc.dims[2];
        if (sig) {
            // Redone for each level because the scale differs. This rewrites score_thr_q inside p,
            // so two threads must not decode with the same prior at once.
            quantise_thresholds(p, thr, static_cast<float>(sc.fix_scale));
            const double *S = p->sigmoid_table.data + 256 * k;
            const double *E = mode == 5 ? p->exp_table.data + 256 * k : nullptr;
            if (mode != 1 && mode != 5) continue;
            for_each_sigmoid_hit(*p, sc, f, [&](int u, int v, int a, int c, int q, size_t cell) {
                dbox_t d;
                if (mode == 5) {
                    double s[4];
                    size_t base = cell * bx.dims[3];
                    // The four sides are distances in cells from the cell centre: left and top are
                    // subtracted, right and bottom added. With u = 10, a left side of 2, step 8
                    // and sx = 1, x0 is (10.5 - 2) * 8 = 68. The anchor sizes are not used in this
                    // mode.
                    dfl_sides([&](int j) { return E[tensor_i8(bx, base + size_t(j)) + 128]; }, s);
                    d = dbox_t{(u + 0.5 - s[0]) * f.step * g.sx, (v + 0.5 - s[1]) * f.step * g.sy,
                               (u + 0.5 + s[2]) * f.step * g.sx, (v + 0.5 + s[3]) * f.step * g.sy};
                } else {
                    d = decode_anchor_box(bx, cell * bx.dims[3], a, Prior(f, u, v, a, g), cfg->var);
                }
                ax_detect_box_t b = ToDetect(d, roi);
                // class_id is the mapped, caller-facing number, whereas label stays the index
                // within the head.
                b.class_id = p->class_map.data[c];
                b.label = c;
                b.score = static_cast<float>(S[q + 128]);
                boxes.push_back(b);
            });
        } else {
            const double *E = p->exp_table.data + 256 * k;
            for (int u = 0; u < D1; u++)
                for (int v = 0; v < D2; v++) {
                    size_t cell = size_t(u) * D2 + v;
                    for (int a = 0; a < f.anchor_num; a++) {
                        size_t base = cell * sc.dims[3] + size_t(a) * nc;
                        double sum = 0, e[100];
                        for (int c = 0; c < nc; c++) sum += e[c] = E[tensor_i8(sc, base + c) + 128];
                        // Background counts in the sum but yields no box, so thresholds, map and
                        // label are shifted by one: channel 1 uses thr[0]. One anchor can yield
                        // several boxes when several classes pass.
                        for (int c = 1; c < nc; c++) {
                            double prob = e[c] / sum;
                            if (!(prob > thr[c - 1])) continue;
                            ax_detect_box_t b = ToDetect(decode_anchor_box(bx, cell * bx.dims[3], a, Prior(f, u, v, a, g), cfg->var), roi);
                            b.class_id = p->class_map.data[c - 1];
                            b.label = c - 1;
                            b.score = static_cast<float>(prob);
                            boxes.push_back(b);
                        }
                    }
                }
        }
    }
    detect_box_nms(boxes, out, iou, min);
}

void apply_detect_yolo(prior_box_t *p, std::vector<ax_tensor_t> &outputs, ax_rect_t roi, ax_size_t input, float *thr,
                       float iou, float min, std::vector<ax_detect_box_t> &out) {
    std::vector<ax_detect_box_t> boxes;
    ApplyYoloImpl(p, outputs, roi, input, thr, boxes);
    detect_box_nms(boxes, out, iou, min);
}

// ---- handle

retina_t *retina_create(vx_context ctx, ax_size_t img, ImageFormat_E fmt, retina_model_info_t *info, int variant) {
    if (!info) return nullptr;
    auto *r = static_cast<retina_t *>(AX_MALLOC_RECORD(sizeof(retina_t)));
    if (!r) return nullptr;
    std::string dbg = px_path("/data/ax/retina_debug");
    g_retina_debug = dbg.empty() ? 0 : get_debug_level(dbg.c_str());
    size_t pick = 0;
    // A negative variant selects the model whose aspect ratio is nearest to the wanted one. For a
    // 1920x1080 image (1.78), a 640x384 model (1.67) beats a 640x640 one (1.0). The first of
    // equals wins, and a non-negative info->aspect_ratio replaces the image's own.
    if (variant < 0) {
        float target = info->aspect_ratio >= 0 ? info->aspect_ratio : static_cast<float>(img.width) / static_cast<float>(img.height);
        float best = 99.0f;
        for (size_t i = 0; i < info->variants.size(); i++) {
            const retina_variant_t &v = info->variants[i];
            float d = std::fabs(target - static_cast<float>(v.width) / static_cast<float>(v.height));
            if (d < best) best = d, pick = i;
        }
    } else {
        pick = size_t(variant);
    }
    const retina_variant_t *chosen;
    try {
        // Throws for an empty list or a bad index. Nothing hangs off the record yet, so freeing it
        // alone is enough.
        chosen = &info->variants.at(pick);
    } catch (...) {
        AX_FREE_RECORD(r);
        throw;
    }
    r->img_width = img.width;
    r->img_height = img.height;
    batch_classify_config_t c;
    batch_classify_config_init(&c);
    c.context = ctx;
    c.net_file_path = chosen->net_path.c_str();
    c.blob_file_path = chosen->blob_path.c_str();
    c.img_size = img;
    c.input_size = ax_size_t{chosen->width, chosen->height};
    c.img_format = fmt;
    c.output_layers = info->output_layers;
    c.keep_model_memory = info->keep_model_memory;
    c.gray_in = 0;
    c.use_warp_crop = 1;
    c.io_mem_shared = info->io_mem_shared != 0;
    r->model = batch_classify_create(&c);
    bool ok = r->model != nullptr;
    if (ok) {
        // Taken from the created model rather than from the variant, because the decoders scale
        // boxes by the real input size.
        r->input_width = r->model->input_width;
        r->input_height = r->model->input_height;
        std::vector<float> scales;
        for (auto &l : r->model->layers) scales.push_back(l.scale);
        try {
            if (!info->heads.empty()) {
                // A non-null priors is what later sends retina_process down the multi-head path.
                r->priors = new std::vector<prior_box_t>();
                for (const retina_head_t &h : info->heads) {
                    prior_box_t p;
                    // A softmax head maps one class fewer, as its background has no entry:
                    // class_num 3 needs 2.
                    int need = h.cfg && h.cfg->sigmoid_head == 0 ? h.cfg->class_num - 1 : (h.cfg ? h.cfg->class_num : 0);
                    bool good = retina_prior_init(&p, h.cfg, h.type, h.exp_layers, h.sigmoid_layers, h.class_project_table, need, scales);
                    // Stored even when initialisation failed, so that retina_release frees
                    // whatever it had allocated.
                    r->priors->push_back(p);
                    ok = ok && good;
                }
            } else {
                const retina_anchor_cfg_t *h = info->head;
                ok = retina_prior_init(&r->prior, h, info->type, info->exp_layers, info->sigmoid_layers,
                                       info->class_project_table, h ? h->class_num : 0, scales);
                r->type = info->type;
            }
        } catch (...) {
            retina_release(r);
            throw;
        }
    }
    if (g_retina_debug & 1) LogCreate(info);
    if (!ok) {
        retina_release(r);
        return nullptr;
    }
    return r;
}

// The results point at arrays owned by r and are overwritten by the next call, so callers must
// copy what they want to keep. With a single head only the pointer matching its type is set; the
// other keeps its old value.
void retina_process(retina_t *r, retina_in_t *in, retina_out_t *out) {
    if (!r || !in || !out) return;
    double t0 = get_time_ms();
    classify_out_t co;
    std::vector<ax_tensor_t> outputs = retina_run(r, in->img, in->roi, co);
    double t1 = get_time_ms();
    ax_size_t input{r->input_width, r->input_height};
    const ax_rect_t roi = in->roi;
    if (r->priors) {
        // Heads append to these arrays, so the counts must restart at zero for each image.
        r->faces.count = 0;
        r->boxes.count = 0;
        out->faces = &r->faces;
        out->boxes = &r->boxes;
        int oi = 0, ti = 0;
        for (prior_box_t &p : *r->priors) {
            p.first_output = oi;
            p.first_threshold = ti;
            const int nthr = p.cfg->sigmoid_head != 1 ? p.cfg->class_num - 1 : p.cfg->class_num;
            float *thr = in->score_thr + ti;
            // score_thr is shared by all heads, one run of slots after another. With ti = 98 and 3
            // thresholds, 101 exceeds 100 and the loop stops, keeping the results of earlier
            // heads. At least one slot is demanded because the face and YOLO decoders read thr[0].
            if (ti + std::max(nthr, 1) > 100) {
                PX_LOG(kTag, "thresholds of head %d past the 100 slots", p.type);
                break;
            }
            if (p.type == RETINA_FACE5 || p.type == RETINA_FACE4) {
                std::vector<face_box_t> f;
                apply_detect_face(&p, outputs, roi, input, thr, in->nms_iou, in->nms_min, f,
                                  p.type == RETINA_FACE5 ? 5 : 4);
                for (face_box_t &b : f) {
                    // Clipping follows suppression, so overlaps are measured on the unclipped
                    // boxes.
                    clip_to_roi(b, roi);
                    AX_ARRAY_PUSH_BACK(&r->faces, b);
                }
            } else if (p.type == RETINA_ANCHOR || p.type == RETINA_ANCHOR_DFL || p.type == RETINA_YOLO_EXP) {
                std::vector<ax_detect_box_t> b;
                if (p.type == RETINA_YOLO_EXP) apply_detect_yolo(&p, outputs, roi, input, thr, in->nms_iou, in->nms_min, b);
                else apply_detect_normal(&p, outputs, roi, input, thr, in->nms_iou, in->nms_min, b, p.type);
                for (ax_detect_box_t &d : b) {
                    clip_to_roi(d, roi);
                    AX_ARRAY_PUSH_BACK(&r->boxes, d);
                }
            }
            // Both offsets advance for each processed head, even if it found nothing, since the
            // next head's outputs and thresholds follow directly after.
            oi += TensorsOf(p.type, p.cfg->feature_num);
            ti += nthr;
        }
        if (g_retina_debug & 4) PX_LOG(kTag, "0 sw %.4f, %d\n", get_time_ms() - t1, r->boxes.count + r->faces.count);
        return;
    }
    prior_box_t &p = r->prior;
    p.first_output = 0;
    p.first_threshold = 0;
    switch (r->type) {
    case RETINA_FACE5:
    case RETINA_FACE4: {
        std::vector<face_box_t> f;
        apply_detect_face(&p, outputs, roi, input, in->score_thr, in->nms_iou, in->nms_min, f,
                          r->type == RETINA_FACE5 ? 5 : 4);
        for (face_box_t &b : f) clip_to_roi(b, roi);
        // The array is sized to this image's result before the copy. The bytewise memcpy requires
        // the box type to stay trivially copyable.
        AX_MALLOC_INC_TEMP(&r->faces, static_cast<int>(f.size()));
        if (r->faces.count) std::memcpy(r->faces.data, f.data(), f.size() * sizeof(face_box_t));
        out->faces = &r->faces;
        if (g_retina_debug & 4) PX_LOG(kTag, "0 sw %.4f, %d\n", get_time_ms() - t1, r->faces.count);
        break;
    }
    case RETINA_ANCHOR:
    case RETINA_YOLO_SQ:
    case RETINA_YOLO_EXP: {
        std::vector<ax_detect_box_t> b;
        if (r->type == RETINA_ANCHOR) {
            apply_detect_normal(&p, outputs, roi, input, in->score_thr, in->nms_iou, in->nms_min, b, 1);
        } else {
            apply_detect_yolo(&p, outputs, roi, input, in->score_thr, in->nms_iou, in->nms_min, b);
            // The decoder suppressed only within each class; this second pass works in place
            // across classes, so strongly overlapping boxes of different classes leave just the
            // best one.
            if (r->type == RETINA_YOLO_SQ) nms_boxes(b, b, in->nms_iou, in->nms_min, false);
        }
        for (ax_detect_box_t &d : b) clip_to_roi(d, roi);
        AX_MALLOC_INC_TEMP(&r->boxes, static_cast<int>(b.size()));
        if (r->boxes.count) std::memcpy(r->boxes.data, b.data(), b.size() * sizeof(ax_detect_box_t));
        out->boxes = &r->boxes;
        if (g_retina_debug & 4)
            PX_LOG(kTag, r->type == RETINA_ANCHOR ? "1 sw %.4f, %d\n" : "2 sw %.4f, %d\n", get_time_ms() - t1, r->boxes.count);
        break;
    }
    default:
        break;
    }
    (void)t0;
}

// Also used by retina_create to undo a partly built handle. The tables inside each prior are freed
// before the vector holding them, and the record goes last because the model pointer is read from
// it.
void retina_release(retina_t *r) {
    if (!r) return;
    FreeArrays(r);
    retina_prior_release(&r->prior);
    if (r->priors) {
        for (prior_box_t &p : *r->priors) retina_prior_release(&p);
        delete r->priors;
    }
    classify_model_release(r->model);
    AX_FREE_RECORD(r);
}
