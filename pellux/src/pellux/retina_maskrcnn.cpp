// Mask R-CNN on a retina handle: region proposals, per-level RoiAlign
// classification and keypoint heatmaps.
#include "pellux/buffer_pool.h"
#include "pellux/retina.h"
#include "px_internal.h"
#include "px_log.h"
#include "retina_internal.h"

#include <cmath>
#include <cstring>
#include <map>
#include <new>

namespace {

// Turns one image region into boxes with 17 keypoints in two stages. retina_process_maskrcnn runs
// the backbone, apply_detect_maskrcnn_rpn turns its outputs into proposals, Classify scores each
// proposal, and Keypoints reads a heatmap for each detection. Both later stages sort boxes onto
// pyramid levels and run that level's RoiAlign network on the backbone's feature tensor, so the
// backbone has to run first. Boxes stay in network pixels until Keypoints scales them into the
// region. The results live in a buffer of the keypoint model.
const char *const kTag = "RETINA";
const char *const kSrc = "src/pellux/retina";
#define CHECK(st) PX_CHECK(kTag, kSrc, st)

typedef std::map<int, std::vector<ax_detect_box_t>> level_map_t;

// Logs a failing status and returns true, so a caller can log and leave in one condition.
bool Failed(vx_status st, int line) {
    if (st == VX_SUCCESS) return false;
    PX_LOG(kTag, "ERROR: failed with status = (%d) at %s#%d\n", st, kSrc, line);
    return true;
}

// Undoes the placement new of roialign_cls_kpt_model_create: what the members hold is released
// first, then the destructor runs, then the raw block is freed. The graph may still be null when
// creation stopped early.
void Destroy(maskrcnn_roialign_cls_kpt_t *m) {
    retina_prior_release(&m->prior);
    if (m->graph) vxReleaseGraph(&m->graph);
    m->~maskrcnn_roialign_cls_kpt_t();
    AX_FREE_RECORD(m);
}

// Moves the outputs of a level network into one region of tensors.
void Transform_outTensors_to_axtensor(classify_out_t &out, maskrcnn_roialign_cls_kpt_t *net) {
    out.tensors.resize(1);
    out.tensors[0].clear();
    // The tensors follow the order of net->layers, which is the order of output_layers at
    // creation; first_output indexes into this list. The data address is queried again after each
    // run.
    for (auto &l : net->layers) {
        CHECK(vxQueryTensor(net->out_tensors[size_t(l.index)], VX_TENSOR_VIRT_ADDR, &l.data, sizeof l.data));
        px_layer_to_tensor(l, l.tensor);
        out.tensors[0].push_back(l.tensor);
    }
}

void group_boxes_by_level(const std::vector<ax_detect_box_t> &boxes, level_map_t &map, int L,
                          const retina_feature_t *levels) {
    // The steps must rise with the level and double each time, because k - kmin is used directly
    // as the level index. Steps 4 to 32 give kmin = 2 and kmax = 5.
    int kmin = static_cast<int>(std::log2(static_cast<double>(levels[0].step)));
    int kmax = static_cast<int>(std::log2(static_cast<double>(levels[L - 1].step)));
    for (const ax_detect_box_t &b : boxes) {
        float area = static_cast<float>(b.y1 - b.y0) * static_cast<float>(b.x1 - b.x0);
        // A 224 x 224 box gets k = 4, and halving or doubling its side moves it one level down or
        // up. The tiny addend keeps log2 away from zero: an empty box gives about -48, which the
        // clamp lifts to kmin.
        int k = static_cast<int>(std::floor(std::log2(std::sqrt(std::max(area, 0.0f)) / 224 + 2.220446049250313e-16) + 4));
        k = std::clamp(k, kmin, kmax);
        map[k - kmin].push_back(b);
    }
}

// Reorders from in place and appends to to, so repeated calls collect the best of several lists. A
// negative n copies nothing.
void copy_top_boxes(std::vector<ax_detect_box_t> &from, std::vector<ax_detect_box_t> &to, int n) {
    std::sort(from.begin(), from.end(), compare_detect_box_score);
    size_t k = std::min(static_cast<size_t>(std::max(n, 0)), from.size());
    to.insert(to.end(), from.begin(), from.begin() + static_cast<long>(k));
}

void ClampTo(ax_detect_box_t &b, int w, int h) {
    b.x0 = std::max(b.x0, 0);
    b.y0 = std::max(b.y0, 0);
    b.x1 = std::min(b.x1, w - 1);
    b.y1 = std::min(b.y1, h - 1);
}

// The address and the parameters that all boxes of a level share; RunRoiAlign copies base and
// fills in the rest per box.
struct FeatureMap {
    void *virt = nullptr;
    RoiAlignParam_S base{};
};

bool Feature(retina_t *r, int index, FeatureMap &f) {
    // at() throws std::out_of_range when the backbone has no such output.
    vx_tensor t = r->model->out_tensors.at(size_t(index));
    vx_size d[4] = {0, 0, 0, 0};
    vx_int32 fl = 0;
    vx_enum type = 0;
    if (Failed(vxQueryTensor(t, VX_TENSOR_DIMS, d, sizeof d), __LINE__)) return false;
    if (Failed(vxQueryTensor(t, VX_TENSOR_VIRT_ADDR, &f.virt, sizeof f.virt), __LINE__)) return false;
    if (Failed(vxQueryTensor(t, VX_TENSOR_FIXED_POINT_POS, &fl, sizeof fl), __LINE__)) return false;
    if (Failed(vxQueryTensor(t, VX_TENSOR_DATA_TYPE, &type, sizeof type), __LINE__)) return false;
    for (int i = 0; i < 4; i++) f.base.dims[i] = static_cast<int>(d[i]);
    f.base.fl = fl;
    f.base.bits = type == VX_TYPE_INT16 ? 16 : 8;
    return true;
}

bool RunRoiAlign(const FeatureMap &f, const ax_detect_box_t &b, int step, const maskrcnn_det_kpt_model_t *m,
                 maskrcnn_roialign_cls_kpt_t *net) {
    RoiAlignParam_S p = f.base;
    p.x0 = static_cast<float>(b.x0), p.y0 = static_cast<float>(b.y0);
    p.x1 = static_cast<float>(b.x1), p.y1 = static_cast<float>(b.y1);
    p.spatial_scale = 1.0f / static_cast<float>(step);
    // Sampling points per pooled cell, rounded up and kept at 1 or more. A box 300 wide at step 16
    // with pooled_w = 7 gives 300 / 16 / 7 = 2.68, so 3 points per cell and grid_w = 21.
    int gw = static_cast<int>(std::ceil(static_cast<float>(b.x1 - b.x0) / step / m->pooled_w));
    int gh = static_cast<int>(std::ceil(static_cast<float>(b.y1 - b.y0) / step / m->pooled_h));
    p.grid_w = std::max(gw, 1) * m->pooled_w;
    p.grid_h = std::max(gh, 1) * m->pooled_h;
    p.pooled_w = m->pooled_w, p.pooled_h = m->pooled_h;
    p.w0 = m->param0, p.w1 = m->param1;
    return !Failed(ProcessRoiAlignGraph(f.virt, &p, net->graph), __LINE__);
}

anchor_prior_t ProposalPrior(const ax_detect_box_t &b) {
    // Halving in double keeps the half pixel: x0 = 10 and x1 = 31 give a centre of 20.5 and a
    // width of 21.
    return anchor_prior_t{b.x0 + (b.x1 - b.x0) / 2.0, b.y0 + (b.y1 - b.y0) / 2.0, double(b.x1 - b.x0), double(b.y1 - b.y0)};
}

// Second stage: one RoiAlign classification per proposal.
bool Classify(retina_t *r, maskrcnn_det_kpt_model_t *cls, maskrcnn_in_t *in, std::vector<ax_detect_box_t> &props,
              std::vector<ax_detect_box_t> &dets) {
    const retina_anchor_cfg_t *cfg = r->prior.cfg;
    const int L = cfg->feature_num;
    level_map_t map;
    group_boxes_by_level(props, map, L, cfg->feature);
    std::vector<ax_detect_box_t> found;
    for (int i = 0; i < L; i++) {
        auto it = map.find(i);
        if (it == map.end()) continue;
        FeatureMap f;
        // The backbone's first L outputs hold the feature maps in the reverse order of
        // cfg->feature, hence L - 1 - i. Levels without boxes are skipped before this query.
        if (!Feature(r, L - 1 - i, f)) return false;
        maskrcnn_roialign_cls_kpt_t *net = cls->levels->at(size_t(i));
        const prior_box_t &np = net->prior;
        // A level network without its own variances uses those of the backbone.
        const float *var = np.cfg->var ? np.cfg->var : cfg->var;
        for (const ax_detect_box_t &b : it->second) {
            double t = get_time_ms();
            if (!RunRoiAlign(f, b, cfg->feature[i].step, cls, net)) return false;
            if (g_retina_debug & 4) PX_LOG(kTag, "det roialign and cls net consume time:%.4f", get_time_ms() - t);
            t = get_time_ms();
            classify_out_t co;
            Transform_outTensors_to_axtensor(co, net);
            if (g_retina_debug & 4) PX_LOG(kTag, "cls tensor transform consume time:%.4f", get_time_ms() - t);
            t = get_time_ms();
            if (np.cfg->sigmoid_head == 1) continue;  // a sigmoid level network accepts nothing
            const ax_tensor_t &ct = co.tensors[0].at(size_t(np.first_output));
            const ax_tensor_t &bt = co.tensors[0].at(size_t(np.first_output + 1));
            const int nc = np.cfg->class_num;
            // A proposal whose tensors have the wrong type or too few values is passed over; the
            // others still count.
            if (ct.dtype != AX_DTYPE_INT8 || bt.dtype != AX_DTYPE_INT8 || ct.numel() < nc || bt.numel() < 4) continue;
            double e[100], sum = 0;
            // Softmax by table: an int8 value of -128 reads entry 0 and 127 reads entry 255. e has
            // 100 slots, so class_num must not exceed that.
            for (int c = 0; c < nc; c++) sum += e[c] = np.exp_table.data[tensor_i8(ct, size_t(c)) + 128];
            // Channel 0 is the background: a proposal is reported by its foreground classes.
            for (int c = 1; c < nc; c++) {
                double prob = e[c] / sum;
                // Written as a negated test so that a NaN probability is rejected too. Foreground
                // class c uses threshold c - 1 after first_threshold, capped at the last of 100.
                if (!(prob > in->cls_thr[std::min(np.first_threshold + c - 1, 99)])) continue;
                // The box values do not depend on c, so a proposal that passes for several classes
                // yields the same box under each.
                dbox_t d = decode_anchor_box_clip(bt, 0, 0, ProposalPrior(b), var);
                ax_detect_box_t o{static_cast<int>(d.x0), static_cast<int>(d.y0), static_cast<int>(d.x1),
                                  static_cast<int>(d.y1), np.class_map.data[c - 1], c - 1, static_cast<float>(prob)};
                found.push_back(o);
            }
            if (g_retina_debug & 4) PX_LOG(kTag, "classify_postprocess consume time:%.4f", get_time_ms() - t);
        }
    }
    for (auto &b : found) ClampTo(b, r->input_width, r->input_height);
    // NMS runs once over the boxes of all levels. dets is written here and nowhere earlier, so a
    // failed level leaves it untouched.
    detect_box_nms(found, dets, in->cls_nms_iou, in->nms_min);
    return true;
}

// Appends one record per detection, grouped by level and not by score. Returns false as soon as a
// feature query or a network run fails.
bool Keypoints(retina_t *r, maskrcnn_det_kpt_model_t *kpt, maskrcnn_in_t *in, std::vector<ax_detect_box_t> &dets,
               std::vector<ax_detect_box_kpt_t> &res) {
    const retina_anchor_cfg_t *cfg = r->prior.cfg;
    const int L = cfg->feature_num;
    // Scale from network pixels to region pixels: a region 640 wide on a 320 input gives 2, so x0
    // = 50 with roi.x = 100 lands on 200.
    const double sx = static_cast<double>(in->roi.width) / r->input_width;
    const double sy = static_cast<double>(in->roi.height) / r->input_height;
    level_map_t map;
    group_boxes_by_level(dets, map, L, cfg->feature);
    for (int i = 0; i < L; i++) {
        auto it = map.find(i);
        if (it == map.end()) continue;
        FeatureMap f;
        if (!Feature(r, L - 1 - i, f)) return false;
        maskrcnn_roialign_cls_kpt_t *net = kpt->levels->at(size_t(i));
        for (const ax_detect_box_t &b : it->second) {
            double t = get_time_ms();
            if (!RunRoiAlign(f, b, cfg->feature[i].step, kpt, net)) return false;
            if (g_retina_debug & 4) PX_LOG(kTag, "kpt roialign and kpt net consume time:%.4f", get_time_ms() - t);
            classify_out_t co;
            Transform_outTensors_to_axtensor(co, net);
            const ax_tensor_t &hm = co.tensors[0].at(0);
            ax_detect_box_kpt_t rec{};
            rec.x0 = static_cast<int>(static_cast<float>(sx) * b.x0 + in->roi.x);
            rec.y0 = static_cast<int>(static_cast<float>(sy) * b.y0 + in->roi.y);
            rec.x1 = static_cast<int>(static_cast<float>(sx) * b.x1 + in->roi.x);
            rec.y1 = static_cast<int>(static_cast<float>(sy) * b.y1 + in->roi.y);
            rec.class_id = b.class_id, rec.label = b.label, rec.score = b.score;
            const int D1 = hm.dims[1], D2 = hm.dims[2], C = hm.dims[3];
            // With an unsuitable heatmap the record is still pushed, with its box and with all
            // points and scores at zero.
            if (hm.dtype == AX_DTYPE_INT8 && C >= 17 && net->prior.exp_table.count >= 256) {
                const double *E = net->prior.exp_table.data;
                for (int j = 0; j < 17; j++) {
                    float best = -99999.0f, sum = 0;
                    int bu = 0, bv = 0;
                    for (int u = 0; u < D1; u++)
                        for (int v = 0; v < D2; v++) {
                            float e = static_cast<float>(E[tensor_i8(hm, (size_t(u) * D2 + v) * C + j) + 128]);
                            sum += e;
                            // The strict comparison keeps the first of several equal peaks.
                            if (e > best) best = e, bu = u, bv = v;
                        }
                    // The peak's share of the softmax over the whole grid, so a flat heatmap
                    // scores low even where its values are large.
                    float score = best / sum;
                    // Points 13 to 16 use a fixed 0.1 in place of the caller's threshold.
                    float need = j >= 13 ? 0.1f : in->kpt_thr;
                    if (!(score >= need)) continue;
                    // u runs along x and v along y. The half addresses the cell's centre: a box at
                    // x0 = 100, 56 wide, on a 56-cell grid with bu = 10 gives 110.5. A box without
                    // width counts as one pixel wide.
                    double x = b.x0 + (bu + 0.5) * std::max(b.x1 - b.x0, 1) / D1;
                    double y = b.y0 + (bv + 0.5) * std::max(b.y1 - b.y0, 1) / D2;
                    rec.pts[j][0] = static_cast<int>(in->roi.x + x * sx);
                    rec.pts[j][1] = static_cast<int>(in->roi.y + y * sy);
                    rec.pts_score[j] = score;
                }
            }
            res.push_back(rec);
        }
    }
    return true;
}

}  // namespace

// Builds one level's network from a model and weight pair plus an optional second pair. Returns
// null on failure with everything released; otherwise the caller owns the result and frees it with
// roialign_cls_kpt_model_release.
maskrcnn_roialign_cls_kpt_t *roialign_cls_kpt_model_create(vx_context ctx, const char *net, const char *weight,
                                                           const char *net2, const char *weight2,
                                                           maskrcnn_roialign_cls_kpt_model_info_t *info) {
    if (!info || !net || !weight) return nullptr;
    void *blk = AX_MALLOC_RECORD(sizeof(maskrcnn_roialign_cls_kpt_t));
    if (!blk) return nullptr;
    auto *m = new (blk) maskrcnn_roialign_cls_kpt_t();
    void *models[4] = {nullptr, nullptr, nullptr, nullptr};
    const char *paths[4] = {net, weight, net2, weight2};
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) {
        // An absent or empty path of the second pair is left out, and its null pointer goes on to
        // CreateRoiAlignNetGraph.
        if (i >= 2 && (!paths[i] || !*paths[i])) continue;
        ok = !Failed(LoadNetModel(ctx, paths[i], 1, &models[i]), __LINE__);
    }
    if (ok) {
        m->graph = CreateRoiAlignNetGraph(ctx, models[0], models[1], models[2], models[3], -1, -1);
        // A null graph is turned into an error status so that it takes the same logging path as a
        // failed verification.
        ok = !Failed(m->graph ? vxVerifyGraph(m->graph) : VX_ERROR_INVALID_GRAPH, __LINE__);
    }
    // Runs after verification, on success and failure alike, so the loaded models are released on
    // either path.
    for (void *p : models)
        if (p) UnLoadNetModel(p);
    if (ok) ok = !Failed(GetNetOutputBlob(m->graph, m->out_names, m->out_tensors), __LINE__);
    const int count = static_cast<int>(m->out_tensors.size());
    std::vector<float> scales;
    for (size_t i = 0; ok && i < info->output_layers.size(); i++) {
        // Negative indices count from the end: with 3 outputs, -1 means output 2.
        int idx = info->output_layers[i], real = idx < 0 ? idx + count : idx;
        if (real < 0 || real >= count) {
            Failed(VX_ERROR_INVALID_PARAMETERS, __LINE__);
            ok = false;
            break;
        }
        ax_output_layer_t l{};
        ok = !Failed(px_describe_layer(m->out_tensors[size_t(real)], real, l), __LINE__);
        m->layers.push_back(l);
        scales.push_back(l.scale);
    }
    if (ok) {
        try {
            ok = retina_prior_init(&m->prior, info->cfg, 0, info->exp_layers, info->sigmoid_layers,
                                   info->class_project_table, info->cfg ? info->cfg->class_num : 0, scales);
        } catch (...) {
            // An exception would skip the cleanup below, so m is destroyed here before it is
            // passed on.
            Destroy(m);
            throw;
        }
    }
    if (!ok) {
        Destroy(m);
        return nullptr;
    }
    return m;
}

void roialign_cls_kpt_model_release(maskrcnn_roialign_cls_kpt_t *m) {
    if (m) Destroy(m);
}

void apply_detect_maskrcnn_rpn(retina_t *r, std::vector<ax_tensor_t> &outputs, maskrcnn_in_t *in,
                               std::vector<ax_detect_box_t> &out) {
    // Handles just a single prior with a sigmoid head; for others out stays as it was.
    if (!r || r->priors || !r->prior.cfg || r->prior.cfg->sigmoid_head != 1) return;
    prior_box_t &p = r->prior;
    const retina_anchor_cfg_t *cfg = p.cfg;
    const int nc = cfg->class_num;
    std::vector<ax_detect_box_t> props;
    for (int k = 0; k < cfg->feature_num; k++) {
        // Outputs come in threes per level: scores, boxes and a third tensor this function does
        // not read.
        const ax_tensor_t &sc = outputs.at(size_t(p.first_output + 3 * k));
        const ax_tensor_t &bx = outputs.at(size_t(p.first_output + 3 * k + 1));
        if (sc.dtype != AX_DTYPE_INT8 || bx.dtype != AX_DTYPE_INT8) continue;
        // Each level's scores have their own scale, so the integer thresholds must be rebuilt
        // before for_each_sigmoid_hit compares against them. The offset is capped so that nc
        // thresholds still fit in 100.
        quantise_thresholds(&p, in->rpn_thr + std::min(p.first_threshold, 100 - nc), static_cast<float>(sc.fix_scale));
        const retina_feature_t &f = cfg->feature[k];
        // The sigmoid table holds 256 entries per level, indexed by the int8 score + 128.
        const double *S = p.sigmoid_table.data + 256 * k;
        std::vector<ax_detect_box_t> level;
        for_each_sigmoid_hit(p, sc, f, [&](int u, int v, int a, int c, int q, size_t cell) {
            // The prior in network pixels, without the region's scale.
            anchor_prior_t pr{(u + 0.5) * f.step, (v + 0.5) * f.step, f.anchor[2 * a], f.anchor[2 * a + 1]};
            dbox_t d = decode_anchor_box_clip(bx, cell * bx.dims[3], a, pr, cfg->var);
            ax_detect_box_t b{static_cast<int>(d.x0), static_cast<int>(d.y0), static_cast<int>(d.x1),
                              static_cast<int>(d.y1), p.class_map.data[c], c, static_cast<float>(S[q + 128])};
            // Truncation to int can leave a box with no width or height; such boxes are dropped
            // before they take up a top-n place.
            if (b.x1 - b.x0 > 0 && b.y1 - b.y0 > 0) level.push_back(b);
        });
        // pre_nms_top_n limits each level separately, so props can hold up to feature_num times as
        // many.
        copy_top_boxes(level, props, in->pre_nms_top_n);
    }
    for (auto &b : props) ClampTo(b, r->input_width, r->input_height);
    std::vector<ax_detect_box_t> kept;
    detect_box_nms(props, kept, in->rpn_nms_iou, in->nms_min);
    copy_top_boxes(kept, out, in->post_nms_top_n);
}

void retina_process_maskrcnn(retina_t *r, maskrcnn_det_kpt_model_t *cls, maskrcnn_det_kpt_model_t *kpt,
                             maskrcnn_in_t *in, maskrcnn_out_t *out) {
    if (!r || !cls || !kpt || !in || !out) return;
    double t0 = get_time_ms();
    classify_out_t co;
    std::vector<ax_tensor_t> outputs = retina_run(r, in->img, in->roi, co);
    if (g_retina_debug & 4) PX_LOG(kTag, "maskrcnn backbone consume time:%.4f", get_time_ms() - t0);
    if (r->priors || r->type != RETINA_ANCHOR_DFL) return;
    // Stage one reads its tensors and thresholds from the start, whatever offsets the prior held
    // before.
    r->prior.first_output = 0;
    r->prior.first_threshold = 0;
    double t = get_time_ms();
    std::vector<ax_detect_box_t> props, dets;
    apply_detect_maskrcnn_rpn(r, outputs, in, props);
    if (g_retina_debug & 4) PX_LOG(kTag, "maskrcnn_rpn_postprocess consume time:%.4f", get_time_ms() - t);
    t = get_time_ms();
    std::vector<ax_detect_box_kpt_t> res;
    // Leaving here or after Keypoints does not touch out->results, so the caller must not take an
    // old pointer there for a new result.
    if (!Classify(r, cls, in, props, dets)) return;
    if (g_retina_debug & 4) PX_LOG(kTag, "maskrcnn_classify_process consume time:%.4f", get_time_ms() - t);
    t = get_time_ms();
    if (!Keypoints(r, kpt, in, dets, res)) return;
    if (g_retina_debug & 4) PX_LOG(kTag, "maskrcnn_keypoints_process consume time:%.4f", get_time_ms() - t);
    const ax_rect_t roi = in->roi;
    for (auto &rec : res) {
        // The last valid pixel is roi.x + roi.width - 1, so the region must be at least one pixel
        // in each direction for std::clamp.
        rec.x0 = std::clamp(rec.x0, roi.x, roi.x + roi.width - 1);
        rec.x1 = std::clamp(rec.x1, roi.x, roi.x + roi.width - 1);
        rec.y0 = std::clamp(rec.y0, roi.y, roi.y + roi.height - 1);
        rec.y1 = std::clamp(rec.y1, roi.y, roi.y + roi.height - 1);
        for (int j = 0; j < 17; j++) {
            if (rec.pts_score[j] <= 0) continue;  // a rejected point stays (0, 0)
            rec.pts[j][0] = std::clamp(rec.pts[j][0], roi.x, roi.x + roi.width - 1);
            rec.pts[j][1] = std::clamp(rec.pts[j][1], roi.y, roi.y + roi.height - 1);
        }
    }
    // The results go into a buffer kept in the kpt handle. out borrows it, so the next call with
    // the same handle overwrites it, and callers must copy what they want to keep.
    AX_MALLOC_INC_TEMP(&kpt->results, static_cast<int>(res.size()));
    if (kpt->results.count) std::memcpy(kpt->results.data, res.data(), res.size() * sizeof(ax_detect_box_kpt_t));
    out->results = &kpt->results;
    if (g_retina_debug & 4) PX_LOG(kTag, "1 sw %.4f, %d\n", get_time_ms() - t0, kpt->results.count);
}
