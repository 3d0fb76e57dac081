// The four detector libraries over one picture analysis (internal.h): what
// each library reports of the objects seen, in its own records.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "nna_libs.h"

using namespace hostdet;

namespace {

struct HfdLib {
    std::unique_ptr<Analyzer> analyzer;
    int32_t freq = 650;
    float faceConf = 0.7f, faceIou = 0.45f, humConf = 0.7f, humIou = 0.45f;
};

// Position in the targets vector links a box to its target within one call. Across calls only id
// identifies it, since dropped targets shift the positions.
struct Target {
    int32_t id;
    Box box;
    int lost;
};

struct TrackLib {
    nna_plptrack_cfg_t cfg;
    std::vector<Target> targets;
    int32_t nextId = 1;
};

// The result lives in the handle because the callback receives a pointer to it; its contents stay
// until the next process call or the close.
struct PnvLib {
    nn_pnv_cfg_t cfg;
    std::unique_ptr<Analyzer> analyzer;
    nn_pnv_result_t result;
};

struct MdLib {
    nna_mbgs_md_cfg_t cfg;
    std::unique_ptr<Analyzer> analyzer;
    ezax_mbg_param param{};
    int32_t freq[2] = {0, 650};
};

void PutBox(int32_t *dst, const Box &b) { dst[0] = b.x0, dst[1] = b.y0, dst[2] = b.x1, dst[3] = b.y1; }

Box GetBox(const int32_t *src) { return {src[0], src[1], src[2], src[3]}; }

// Adds one item to a result, unless its array is full.
nna_item_t *Append(nna_result_t *out)
{
    // Items go after the count already in the result, so the caller sets count before the call. On
    // a full array the callers below stop their loop and still return 0.
    if (out->items == nullptr || out->count >= out->capacity)
        return nullptr;
    nna_item_t *it = &out->items[out->count++];
    // The side pointers are the caller's own buffers and must survive the clearing.
    // nna_mbgs_md_rois_process writes its ratio through side[1], so the caller has to set both to
    // a buffer or null beforehand.
    void *side[2] = {it->side[0], it->side[1]};
    *it = {};
    it->side[0] = side[0], it->side[1] = side[1];
    return it;
}

Picture PictureOf(const nna_input_t *in)
{
    return {reinterpret_cast<const uint8_t *>(in->vir_addr[0]), in->width, in->height,
            in->stride > 0 ? in->stride : in->width};
}

} // namespace

extern "C" {

NNA_HANDLE nna_humface_det_open(nna_humface_det_cfg_t *cfg)
{
    if (cfg == nullptr || cfg->width <= 0 || cfg->height <= 0)
        return nullptr;
    auto *lib = new HfdLib;
    lib->analyzer = MakeAnalyzer();
    return lib;
}

int nna_humface_det_cmd(NNA_HANDLE h, int code, void *arg)
{
    auto *lib = static_cast<HfdLib *>(h);
    if (lib == nullptr || arg == nullptr)
        return -1;
    auto *w = static_cast<int32_t *>(arg);
    switch (code) {
    // The argument is two words: the first is ignored here and reported as 0 by the getter, the
    // second is the stored value.
    case NNA_HFD_CMD_SET_FREQ: lib->freq = w[1]; return 0;
    case NNA_HFD_CMD_GET_FREQ: w[0] = 0, w[1] = lib->freq; return 0;
    case NNA_HFD_CMD_SET_THRESH: {
        // Here the argument is four floats, in the order face confidence, face overlap, person
        // confidence, person overlap.
        auto *f = static_cast<float *>(arg);
        lib->faceConf = f[0], lib->faceIou = f[1], lib->humConf = f[2], lib->humIou = f[3];
        return 0;
    }
    default: return -1;
    }
}

int nna_humface_det_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, float conf, float)
{
    auto *lib = static_cast<HfdLib *>(h);
    if (lib == nullptr || in == nullptr || out == nullptr)
        return -1;
    for (const Seen &s : lib->analyzer->Look(PictureOf(in))) {
        // Persons are reported as class 1 and faces as class 3. Class 0 marks the other roles,
        // which are skipped along with scores below conf; a score equal to conf passes.
        int cls = s.role == ROLE_PERSON ? 1 : s.role == ROLE_FACE ? 3 : 0;
        if (cls == 0 || s.score < conf)
            continue;
        nna_item_t *it = Append(out);
        if (it == nullptr)
            break;
        PutBox(it->box, s.box);
        it->cls = cls;
        it->score = s.score;
    }
    return 0;
}

void nna_humface_det_close(NNA_HANDLE h) { delete static_cast<HfdLib *>(h); }

NNA_HANDLE nna_plptrack_open(nna_plptrack_cfg_t *cfg)
{
    if (cfg == nullptr)
        return nullptr;
    return new TrackLib{*cfg, {}, 1};
}

// Each box keeps the id of the held target it overlaps most (greedy by
// overlap, at least 0.3); the others open new targets. Targets unseen for
// more than max_lost_hold_num frames are dropped. Results come in input order.
int nna_plptrack_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, int)
{
    auto *lib = static_cast<TrackLib *>(h);
    if (lib == nullptr || in == nullptr || out == nullptr || (in->box_count > 0 && in->boxes == nullptr))
        return -1;
    // A negative count acts as an empty frame, so the held targets still age.
    int n = std::max(0, in->box_count);
    struct Pair {
        float iou;
        int box, target;
    };
    std::vector<Pair> pairs;
    for (int b = 0; b < n; b++)
        for (size_t t = 0; t < lib->targets.size(); t++) {
            float iou = Iou(GetBox(in->boxes[b].box), lib->targets[t].box);
            if (iou >= 0.3f)
                pairs.push_back({iou, b, int(t)});
        }
    // The best overlaps come first. Equal overlaps keep the order they were built in, lower box
    // and then lower target, which makes the ids repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) { return a.iou > b.iou; });
    std::vector<int> boxTarget(n, -1);
    std::vector<bool> taken(lib->targets.size(), false);
    // Say box 0 overlaps target 0 by 0.8, and box 1 overlaps target 0 by 0.6 and target 1 by 0.4.
    // Box 0 takes target 0, the 0.6 pair is skipped because its target is taken, and box 1 gets
    // target 1.
    for (const Pair &p : pairs)
        if (boxTarget[p.box] < 0 && !taken[p.target]) {
            boxTarget[p.box] = p.target;
            taken[p.target] = true;
        }
    // Ageing comes before new targets are added, because taken has entries only for the targets
    // held at the start of the call.
    for (size_t t = 0; t < lib->targets.size(); t++)
        lib->targets[t].lost = taken[t] ? 0 : lib->targets[t].lost + 1;
    for (int b = 0; b < n; b++) {
        Box box = GetBox(in->boxes[b].box);
        if (boxTarget[b] >= 0) {
            lib->targets[boxTarget[b]].box = box;
        } else {
            // The index is taken before the push, so it is the place the new target is about to
            // fill.
            boxTarget[b] = int(lib->targets.size());
            lib->targets.push_back({lib->nextId++, box, 0});
        }
    }
    // Tracking is already complete here, so a full output array cuts the report short but loses no
    // target.
    for (int b = 0; b < n; b++) {
        nna_item_t *it = Append(out);
        if (it == nullptr)
            break;
        PutBox(it->box, GetBox(in->boxes[b].box));
        it->word5 = in->boxes[b].word5;
        // The id takes word6, so the input's own word6 moves to word7.
        it->word6 = lib->targets[boxTarget[b]].id;
        it->word7 = in->boxes[b].word6;
        it->side[1] = nullptr;
    }
    // Dropping comes last because boxTarget holds positions that an erase would shift. With a hold
    // of 2, a target survives two missed frames and goes at the third, when lost is 3.
    int hold = lib->cfg.max_lost_hold_num;
    std::erase_if(lib->targets, [hold](const Target &t) { return t.lost > hold; });
    return 0;
}

void nna_plptrack_close(NNA_HANDLE h) { delete static_cast<TrackLib *>(h); }

NNA_HANDLE nn_pnv_open(nn_pnv_cfg_t *cfg)
{
    // The callback is required because nn_pnv_cmd calls it without a check.
    if (cfg == nullptr || cfg->cb_func == nullptr || cfg->img_width <= 0 || cfg->img_height <= 0)
        return nullptr;
    auto *lib = new PnvLib;
    lib->cfg = *cfg;
    lib->analyzer = MakeAnalyzer();
    return lib;
}

int nn_pnv_cmd(NNA_HANDLE h, int code, void *arg)
{
    auto *lib = static_cast<PnvLib *>(h);
    if (lib == nullptr || code != NN_PNV_CMD_PROCESS || arg == nullptr)
        return -1;
    auto *in = static_cast<const nn_pnv_input_t *>(arg);
    nn_pnv_result_t &r = lib->result;
    r.input = in->self;
    // Only the counts are reset. Entries beyond them may still hold objects of an earlier picture.
    r.car_num = r.person_num = r.cycle_num = 0;
    const float *thr = lib->cfg.confidence_threshold;
    // Rows are taken as packed: the width serves as the stride.
    Picture pic{reinterpret_cast<const uint8_t *>(in->vir_addr[0]), in->width, in->height, in->width};
    for (const Seen &s : lib->analyzer->Look(pic)) {
        // Thresholds are indexed 0 for vehicles, 1 for persons and 2 for cycles. An object that is
        // below its threshold, or whose array is full, matches no branch and is left out.
        if (s.role == ROLE_VEHICLE && lib->cfg.car_det_en && s.score >= thr[0] && r.car_num < NN_PNV_MAX_OBJS) {
            nn_pnv_car_t &c = r.cars[r.car_num++];
            c = {};
            PutBox(c.box, s.box);
            c.score = s.score;
            // The count was already raised, so ids run from 1 within each kind. They number the
            // objects of this picture and do not follow an object to the next.
            c.id = r.car_num;
            c.color = lib->cfg.car_classification_en ? 0 : -1;
            c.type = lib->cfg.car_classification_en ? 0 : -1;
        } else if (s.role == ROLE_PERSON && s.score >= thr[1] && r.person_num < NN_PNV_MAX_OBJS) {
            nn_pnv_person_t &p = r.persons[r.person_num++];
            p = {};
            PutBox(p.box, s.box);
            p.score = s.score;
            p.id = r.person_num;
        } else if (s.role == ROLE_CYCLE && s.score >= thr[2] && r.cycle_num < NN_PNV_MAX_OBJS) {
            nn_pnv_cycle_t &c = r.cycles[r.cycle_num++];
            c = {};
            PutBox(c.box, s.box);
            c.score = s.score;
            c.id = r.cycle_num;
        }
    }
    // The callback runs on the calling thread before this call returns, and also when nothing was
    // found.
    lib->cfg.cb_func(nullptr, &r);
    return 0;
}

void nn_pnv_close(NNA_HANDLE h) { delete static_cast<PnvLib *>(h); }

NNA_HANDLE nna_mbgs_md_open(nna_mbgs_md_cfg_t *cfg)
{
    if (cfg == nullptr || cfg->iw <= 0 || cfg->ih <= 0)
        return nullptr;
    auto *lib = new MdLib;
    lib->cfg = *cfg;
    lib->analyzer = MakeAnalyzer();
    return lib;
}

int nna_mbgs_md_cmd(NNA_HANDLE h, int code, void *arg)
{
    auto *lib = static_cast<MdLib *>(h);
    if (lib == nullptr || arg == nullptr)
        return -1;
    switch (code) {
    case NNA_MD_CMD_SET_PARAM: lib->param = *static_cast<const ezax_mbg_param *>(arg); return 0;
    case NNA_MD_CMD_GET_PARAM: *static_cast<ezax_mbg_param *>(arg) = lib->param; return 0;
    // Both words are copied as they are, so the argument must hold two 32-bit integers.
    case NNA_MD_CMD_SET_FREQ: memcpy(lib->freq, arg, sizeof lib->freq); return 0;
    case NNA_MD_CMD_GET_FREQ: memcpy(arg, lib->freq, sizeof lib->freq); return 0;
    // Pooling of 4 by 4 gives 16; if either side is 0 the answer is 1, so no zero size is
    // returned.
    case NNA_MD_CMD_BASE_SIZE:
        // Blobs are measured in pooled cells of the model input.
        *static_cast<int32_t *>(arg) = std::max(1, lib->param.pool_width * lib->param.pool_height);
        return 0;
    default: return -1;
    }
}

int nna_mbgs_md_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out)
{
    auto *lib = static_cast<MdLib *>(h);
    if (lib == nullptr || in == nullptr || out == nullptr)
        return -1;
    for (const Box &b : lib->analyzer->Motion(PictureOf(in))) {
        nna_item_t *it = Append(out);
        if (it == nullptr)
            break;
        PutBox(it->box, b);
        // The area is in pixels with inclusive edges: a box from 0,0 to 9,4 gives 10 * 5 = 50.
        it->word7 = b.Area();
    }
    return 0;
}

// The motion ratio of a region: the share of it covered by the last frame's
// moving areas.
int nna_mbgs_md_rois_process(NNA_HANDLE h, const nna_input_t *in, nna_result_t *out, int)
{
    auto *lib = static_cast<MdLib *>(h);
    if (lib == nullptr || in == nullptr || out == nullptr || (in->box_count > 0 && in->boxes == nullptr))
        return -1;
    // Motion runs once for the whole call, so all regions are measured against the same areas.
    // With the OpenCV analyzer each run also updates the background model, so a run per region
    // would feed it the same frame repeatedly.
    std::vector<Box> moving = lib->analyzer->Motion(PictureOf(in));
    for (int i = 0; i < in->box_count; i++) {
        nna_item_t *it = Append(out);
        if (it == nullptr)
            break;
        const nna_item_t &region = in->boxes[i];
        Box r = GetBox(region.box);
        PutBox(it->box, r);
        it->cls = region.cls;
        it->word6 = region.word6;
        // The ratio goes to the caller's float; without one the region is still listed. A 100 by
        // 100 region with a moving area over its left half gives 0.5.
        if (auto *ratio = static_cast<float *>(it->side[1]))
            *ratio = CoveredShare(r, moving);
    }
    return 0;
}

void nna_mbgs_md_close(NNA_HANDLE h) { delete static_cast<MdLib *>(h); }

} // extern "C"
