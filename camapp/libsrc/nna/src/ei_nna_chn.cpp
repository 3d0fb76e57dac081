// The four detector channel families over the outside detector libraries.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app_log.h"
#include "ei_nna.h"
#include "nna_libs.h"

// Runs four kinds of detector on numbered channels: human and face detection, target tracking,
// person and vehicle detection, and motion detection. Creating a channel resolves its settings
// through a field table, turns them into the library's open record and opens a handle. A process
// call fills an input record with the picture's addresses, runs the library and copies a bounded
// number of results into the caller's lists. The person and vehicle library answers through a
// callback, which the process call waits for. The tracker takes its boxes from a human detection
// result, so detection has to run before it.
#define NNA_LOG(tag, prio, fmt, ...)                                                                                   \
    __android_log_print(prio, tag, "[Func]:%s [Line]:%d [Info]:" fmt, __func__, __LINE__, ##__VA_ARGS__)
// The numbers 6, 4 and 3 are Android's error, info and debug priorities. The format is pasted onto
// a literal prefix, so it has to be a string literal itself, and the function and line printed are
// those of the place that uses the macro.
#define NNA_ERR(tag, fmt, ...) NNA_LOG(tag, 6, fmt, ##__VA_ARGS__)
#define NNA_INFO(tag, fmt, ...) NNA_LOG(tag, 4, fmt, ##__VA_ARGS__)
#define NNA_DEBUG(tag, fmt, ...) NNA_LOG(tag, 3, fmt, ##__VA_ARGS__)

namespace {

// Each name serves both as the log tag and as the configuration section that Resolve looks keys up
// in, so renaming one also changes where its settings are found.
const char *const kHfd = "nna_hfd";
const char *const kHt = "nna_ht";
const char *const kPnv = "nna_pnv";
const char *const kMd = "nna_md";

// ---- configuration fields --------------------------------------------------

enum FieldKind { S32, F32, STR };

// One key of a section: where it lives in the configuration record, its
// built-in default and, where a value would break a detector, the range a
// file or caller value must keep (outside it the default is used).
struct Field {
    const char *key;
    size_t offset;
    // Has to match the member's real type, because Resolve copies the four bytes raw as either
    // int32_t or float.
    FieldKind kind;
    // A double holds every int32_t exactly, so one member can carry the defaults of both number
    // kinds.
    double def;
    double lo = 0, hi = 0; // lo == hi: any value
};
// Resolve compares integer defaults with these two values, so an integer field cannot use -1 or -2
// as a plain default.
constexpr double kWidthMinus1 = -1, kHeightMinus1 = -2; // defaults that follow the resolved size

// The variable part is the default, optionally followed by the lowest and highest accepted value.
// Leaving the range out keeps lo equal to hi, which switches the check off.
#define S32F(T, key, member, ...)                                                                                      \
    Field { key, offsetof(T, member), S32, __VA_ARGS__ }
#define F32F(T, key, member, def)                                                                                      \
    Field { key, offsetof(T, member), F32, def }

// The thresholds are whole percentages, hence the range 0 to 100; HfdPush and HfdDerive divide
// them by 100 before the library sees them.
const Field kHfdFields[] = {
    S32F(EI_NNA_HFD_CONFIG_S, "ModelType", ModelType, 0),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Width", s32Width, 1920, 1, 8192),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Height", s32Height, 1080, 1, 8192),
    S32F(EI_NNA_HFD_CONFIG_S, "s32MaxPix", s32MaxPix, 1024),
    S32F(EI_NNA_HFD_CONFIG_S, "s32MinPix", s32MinPix, 32),
    S32F(EI_NNA_HFD_CONFIG_S, "s32MaxDetCnt", s32MaxDetCnt, 30),
    S32F(EI_NNA_HFD_CONFIG_S, "s32IouThresh", s32IouThresh, 45, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32ConfThresh", s32ConfThresh, 70, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32HumIouThresh", s32HumIouThresh, 45, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32HumConfThresh", s32HumConfThresh, 70, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32FaceIouThresh", s32FaceIouThresh, 45, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32FaceConfThresh", s32FaceConfThresh, 70, 0, 100),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Roi[0]", s32Roi[0], 0),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Roi[1]", s32Roi[1], 0),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Roi[2]", s32Roi[2], 1919),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Roi[3]", s32Roi[3], 1079),
    S32F(EI_NNA_HFD_CONFIG_S, "s32DevId", s32DevId, 0),
    S32F(EI_NNA_HFD_CONFIG_S, "s32Freq", s32Freq, 650),
};

// The upper bound of 128 for s32MaxTrkHum equals the number of items an HtChn has room for, so
// raising one means raising the other.
const Field kHtFields[] = {
    S32F(EI_NNA_HT_CONFIG_S, "s32Width", s32Width, 1920, 1, 8192),
    S32F(EI_NNA_HT_CONFIG_S, "s32Height", s32Height, 1080, 1, 8192),
    S32F(EI_NNA_HT_CONFIG_S, "s32MaxTrkHum", s32MaxTrkHum, 30, 1, 128),
    S32F(EI_NNA_HT_CONFIG_S, "s32TrkMode", s32TrkMode, 1),
    S32F(EI_NNA_HT_CONFIG_S, "s32TrkThresh", s32TrkThresh, 50),
    S32F(EI_NNA_HT_CONFIG_S, "s32MaxTrkFrame", s32MaxTrkFrame, 5),
    F32F(EI_NNA_HT_CONFIG_S, "f32NewTargetThresh", f32NewTargetThresh, 0.7),
    F32F(EI_NNA_HT_CONFIG_S, "f32MatchThresh", f32MatchThresh, 0.7),
    S32F(EI_NNA_HT_CONFIG_S, "s32MaxLostHoldNum", s32MaxLostHoldNum, 10),
    F32F(EI_NNA_HT_CONFIG_S, "f32LostHoldRematchThresh", f32LostHoldRematchThresh, 0.15),
    S32F(EI_NNA_HT_CONFIG_S, "s32SaveLastBuffer", s32SaveLastBuffer, 1),
    S32F(EI_NNA_HT_CONFIG_S, "s32MaxVisualTkRunNum", s32MaxVisualTkRunNum, 3),
    S32F(EI_NNA_HT_CONFIG_S, "s32VisualTkBaseSize", s32VisualTkBaseSize, 60),
};

using PC = EI_NNA_PNV_CONFIG_S;
// The picture size has to stay at the head of the table: the interest box and the size ranges take
// their defaults from the width and height already resolved. With a width of 1280,
// s32InterestBox[2] defaults to 1279.
const Field kPnvFields[] = {
    S32F(PC, "s32ImgWidth", s32ImgWidth, 1920, 1, 8192),
    S32F(PC, "s32ImgHeight", s32ImgHeight, 1080, 1, 8192),
    S32F(PC, "s32InterestBox[0]", s32InterestBox[0], 0),
    S32F(PC, "s32InterestBox[1]", s32InterestBox[1], 0),
    S32F(PC, "s32InterestBox[2]", s32InterestBox[2], kWidthMinus1),
    S32F(PC, "s32InterestBox[3]", s32InterestBox[3], kHeightMinus1),
    S32F(PC, "s32MaxTrackCount", s32MaxTrackCount, 30),
    S32F(PC, "s32CarDetEn", s32CarDetEn, 1),
    S32F(PC, "s32CarClassificationEn", s32CarClassificationEn, 0),
    S32F(PC, "s32TrkEn", s32TrkEn, 0),
    S32F(PC, "s32KeepModelMemory", s32KeepModelMemory, 0),
    S32F(PC, "s32CarDetSizeRange[0]", s32CarDetSizeRange[0], 0),
    S32F(PC, "s32CarDetSizeRange[1]", s32CarDetSizeRange[1], kWidthMinus1),
    S32F(PC, "s32CycleDetSizeRange[0]", s32CycleDetSizeRange[0], 0),
    S32F(PC, "s32CycleDetSizeRange[1]", s32CycleDetSizeRange[1], kWidthMinus1),
    S32F(PC, "s32PersonDetSizeRange[0]", s32PersonDetSizeRange[0], 0),
    S32F(PC, "s32PersonDetSizeRange[1]", s32PersonDetSizeRange[1], kWidthMinus1),
    F32F(PC, "f32ConfidenceThreshold[0]", f32ConfidenceThreshold[0], 0.5),
    F32F(PC, "f32ConfidenceThreshold[1]", f32ConfidenceThreshold[1], 0.5),
    F32F(PC, "f32ConfidenceThreshold[2]", f32ConfidenceThreshold[2], 0.5),
    F32F(PC, "f32ConfidenceThreshold[3]", f32ConfidenceThreshold[3], 0.5),
    F32F(PC, "f32ConfidenceThreshold[4]", f32ConfidenceThreshold[4], 0.5),
    S32F(PC, "s32Resolution", s32Resolution, 1),
    S32F(PC, "s32ModelVersion", s32ModelVersion, 1),
    S32F(PC, "s32MaxDetCnt", s32MaxDetCnt, 30),
    S32F(PC, "s32ImageFormat", s32ImageFormat, 2),
    F32F(PC, "f32PersonVisualTkThresh", f32PersonVisualTkThresh, 0.3),
    S32F(PC, "s32PersonVisualTkMaxTknum", s32PersonVisualTkMaxTknum, 15),
    S32F(PC, "s32PersonMaxLostHoldNum", s32PersonMaxLostHoldNum, 10),
    F32F(PC, "f32PersonLostHoldRematchThresh", f32PersonLostHoldRematchThresh, 0.2),
    S32F(PC, "s32PersonSaveLastBuffer", s32PersonSaveLastBuffer, 0),
    S32F(PC, "s32PersonUseVisualTkIfLoss", s32PersonUseVisualTkIfLoss, 0),
    F32F(PC, "f32PersonMatchDistThresh", f32PersonMatchDistThresh, 0.5),
    F32F(PC, "f32PersonNewTargetThresh", f32PersonNewTargetThresh, 0.5),
    S32F(PC, "s32PersonConfirmCount", s32PersonConfirmCount, 3),
    F32F(PC, "f32CarVisualTkThresh", f32CarVisualTkThresh, 0.3),
    S32F(PC, "s32CarVisualTkMaxTknum", s32CarVisualTkMaxTknum, 15),
    S32F(PC, "s32CarMaxLostHoldNum", s32CarMaxLostHoldNum, 10),
    F32F(PC, "f32CarLostHoldRematchThresh", f32CarLostHoldRematchThresh, 0.2),
    S32F(PC, "s32CarSaveLastBuffer", s32CarSaveLastBuffer, 0),
    S32F(PC, "s32CarUseVisualTkIfLoss", s32CarUseVisualTkIfLoss, 0),
    F32F(PC, "f32CarMatchDistThresh", f32CarMatchDistThresh, 0.5),
    F32F(PC, "f32CarNewTargetThresh", f32CarNewTargetThresh, 0.5),
    S32F(PC, "s32CarConfirmCount", s32CarConfirmCount, 3),
};

using MC = EI_NNA_MD_CONFIG_S;
// The input size defaults of 720 x 608 are not final: MdDerive later cuts them down to the picture
// size when the picture is smaller.
const Field kMdFields[] = {
    S32F(MC, "s32Width", s32Width, 1920, 1, 8192),
    S32F(MC, "s32Height", s32Height, 1080, 1, 8192),
    S32F(MC, "s32MaxObjsNum", s32MaxObjsNum, 256, 1, NNA_MAX_BLOBS),
    S32F(MC, "s32FgThreshold", s32FgThreshold, 20),
    S32F(MC, "s32DilateTimes", s32DilateTimes, 3),
    S32F(MC, "s32MskFilterStrength", s32MskFilterStrength, 1),
    F32F(MC, "f32NewTargetThresh", f32NewTargetThresh, 0.1),
    S32F(MC, "s32EnableShareMem", s32EnableShareMem, 0),
    S32F(MC, "s32DevId", s32DevId, 0),
    S32F(MC, "s32Freq", s32Freq, 650),
    S32F(MC, "s32InputWidth", s32InputWidth, 720, 1, 8192),
    S32F(MC, "s32InputHeight", s32InputHeight, 608, 1, 8192),
    S32F(MC, "s32PoolW", s32PoolW, 3, 1, 64),
    S32F(MC, "s32PoolH", s32PoolH, 3, 1, 64),
    S32F(MC, "s32ThresholdEnable", s32ThresholdEnable, 1),
    S32F(MC, "s32Threshold", s32Threshold, 20),
    S32F(MC, "s32Alpha", s32Alpha, 200),
    S32F(MC, "s32ResetFlag", s32ResetFlag, 0),
    S32F(MC, "s32MaskThreshold", s32MaskThreshold, 1),
};

// Resolves every field of caller into out (same record type), in table
// order, and prints each resolved value.
template <size_t N>
void Resolve(const char *section, const Field (&fields)[N], const void *caller, void *out)
{
    // The fields are reached by byte offset and copied with memcpy, so one loop serves all four
    // record types without knowing their members.
    auto at = [](const void *rec, size_t off) { return static_cast<const char *>(rec) + off; };
    // Hold the first width and height resolved so far. While they are still 0, a default that
    // follows them would come out as -1, which is why the size fields come first in a table that
    // uses such defaults.
    int32_t width = 0, height = 0;
    for (const Field &f : fields) {
        char *dst = static_cast<char *>(out) + f.offset;
        // Float fields end here: they get no range check and no size-dependent default, so a range
        // given for one would have no effect.
        if (f.kind == F32) {
            float c, v;
            memcpy(&c, at(caller, f.offset), sizeof c);
            v = EI_NNA_DEFAULT_F32_CONFIG(section, f.key, c, float(f.def));
            memcpy(dst, &v, sizeof v);
            NNA_DEBUG(section, "%s:%f\n", f.key, v);
            continue;
        }
        int32_t c, def = f.def == kWidthMinus1 ? width - 1 : f.def == kHeightMinus1 ? height - 1 : int32_t(f.def);
        memcpy(&c, at(caller, f.offset), sizeof c);
        int32_t v = EI_NNA_DEFAULT_S32_CONFIG(section, f.key, c, def);
        // Both bounds are accepted. An s32IouThresh of 120 lies outside 0 to 100 and becomes 45,
        // while 100 itself is kept.
        if (f.lo != f.hi && (v < f.lo || v > f.hi)) {
            NNA_ERR(section, "%s:%d out of range [%d, %d], using %d\n", f.key, v, int(f.lo), int(f.hi), def);
            v = def;
        }
        // The first key containing "Width" wins. In the motion table s32Width comes before
        // s32InputWidth and its range starts at 1, so the later key finds width already set and
        // does not replace it.
        if (strstr(f.key, "Width") != nullptr && width == 0)
            width = v;
        if (strstr(f.key, "Height") != nullptr && height == 0)
            height = v;
        memcpy(dst, &v, sizeof v);
        NNA_DEBUG(section, "%s:%d\n", f.key, v);
    }
}

const char *ResolveModelRoot(const char *section, const char *caller)
{
    // The path is resolved apart from the field tables because Resolve handles only numbers. The
    // pointer is passed on as it is, without copying the text, so the text has to outlive its use
    // by the channel.
    const char *root = EI_NNA_DEFAULT_STR_CONFIG(section, "ModelRootPath", caller, "/platform/ax/model");
    NNA_DEBUG(section, "ModelRootPath:%s\n", root);
    return root;
}

// Has to be tested before a channel table is indexed; the callers put it first in their conditions
// so that the short circuit protects the lookup.
bool ValidChn(int chn) { return chn >= 0 && chn < NNA_MAX_CHN; }

// Item arrays whose words 9 and 10 point at side buffers of their own.
struct Items {
    std::vector<nna_item_t> items;
    // One block holds two buffers per item, side by side. With 128 bytes each, side[1] of item 3
    // starts at (3 * 2 + 1) * 128 = 896. The sizes in use, 128, 20 and 40, are multiples of four,
    // which keeps the later int32_t and float reads aligned.
    std::vector<uint8_t> side;
    size_t sideSize;
    Items(size_t n, size_t sideBytes) : items(n), side(n * 2 * sideBytes), sideSize(sideBytes) { Repoint(); }
    // The library may clear the pointers of items it had nothing to put in.
    void Repoint()
    {
        for (size_t i = 0; i < items.size(); i++)
            for (int k = 0; k < 2; k++)
                items[i].side[k] = side.data() + (i * 2 + k) * sideSize;
    }
    // Gives the library an empty result list with its full capacity. The pointers are set again
    // before each use, both because the library may have cleared some and because sorting moves
    // them along with their items. Old item contents are not erased, so only entries below the
    // returned count may be read.
    nna_result_t Result()
    {
        Repoint();
        return {items.data(), 0, int32_t(items.size())};
    }
};

// A box is left, top, right, bottom, so 10, 10, 30, 20 gives 20 * 10 = 200.
int32_t Area(const int32_t *b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// Puts the largest boxes first, so that a list cut short later loses the smallest ones. Equal
// areas keep the library's order. The side pointers travel with their items, so each item still
// reaches its own extra data; calling Repoint between sorting and reading would break that link.
void SortByArea(nna_item_t *items, int n)
{
    std::stable_sort(items, items + n,
                     [](const nna_item_t &a, const nna_item_t &b) { return Area(a.box) > Area(b.box); });
}

// Clears the whole record first, including the box list, so callers that pass boxes have to set
// them after this call. Only addresses are stored and no pixels are copied, so the picture has to
// stay mapped until the library call returns.
void FillInput(nna_input_t &in, const NNA_IMAGE_S &img, int mode)
{
    in = {};
    in.vir_addr[0] = img.ulVirAddr[0];
    in.vir_addr[1] = img.ulVirAddr[1];
    in.phy_addr[0] = img.u64PhyAddr[0];
    in.phy_addr[1] = img.u64PhyAddr[1];
    in.format = 2;
    in.width = img.s32Width;
    in.height = img.s32Height;
    in.mode = mode;
    in.stride = img.s32Stride;
    std::copy(img.s32Roi, img.s32Roi + 4, in.roi);
}

// ---- human/face --------------------------------------------------------------

struct HfdChn {
    // Also holds the library handle, unlike the other channel types, which keep theirs in a
    // separate member. A null handle here means the detector is not open.
    nna_humface_det_cfg_t open{}; // the library's open record leads the channel
    // Held for a whole process call, since input and items are shared by all calls on the channel.
    std::mutex lock;
    nna_input_t input{};
    Items items{256, 128};
    EI_NNA_HFD_CONFIG_S attr{};
};
// A null entry means the channel does not exist. The table has no lock, so the caller has to keep
// creation and destruction of a channel apart from other calls on it.
HfdChn *g_hfd[NNA_MAX_CHN];

// Sends the clock frequency and then the thresholds to the open detector. The first failure ends
// it, and the two codes let EI_NNA_HFD_CreateChn log which step failed. Nothing in the channel is
// changed, so the caller decides whether to keep the new settings.
int HfdPush(HfdChn &c)
{
    int32_t freq[2] = {c.attr.s32DevId, c.attr.s32Freq};
    // The order is face confidence, face overlap, human confidence, human overlap, each as a
    // fraction: 70 becomes 0.7.
    float thr[4] = {c.attr.s32FaceConfThresh / 100.0f, c.attr.s32FaceIouThresh / 100.0f,
                    c.attr.s32HumConfThresh / 100.0f, c.attr.s32HumIouThresh / 100.0f};
    if (nna_humface_det_cmd(c.open.handle, NNA_HFD_CMD_SET_FREQ, freq) != 0) {
        NNA_ERR(kHfd, "%s reset nn freq failed\n", kHfd);
        return -2;
    }
    if (nna_humface_det_cmd(c.open.handle, NNA_HFD_CMD_SET_THRESH, thr) != 0) {
        NNA_ERR(kHfd, "reset nn conf_thr iou_thr failed\n");
        return -3;
    }
    return 0;
}

// Refreshes the open record from attr. This matters after opening too, because every process call
// passes conf_thresh and iou_thresh from this record, so a new threshold pair works from the next
// frame on.
void HfdDerive(HfdChn &c)
{
    c.open.width = c.attr.s32Width;
    c.open.height = c.attr.s32Height;
    c.open.model_root = c.attr.ModelRootPath;
    c.open.model_type = c.attr.ModelType;
    c.open.conf_thresh = c.attr.s32ConfThresh / 100.0f;
    c.open.iou_thresh = c.attr.s32IouThresh / 100.0f;
    c.open.face_conf_thresh = c.attr.s32FaceConfThresh / 100.0f;
    c.open.face_iou_thresh = c.attr.s32FaceIouThresh / 100.0f;
    c.open.hum_conf_thresh = c.attr.s32HumConfThresh / 100.0f;
    c.open.hum_iou_thresh = c.attr.s32HumIouThresh / 100.0f;
}

// ---- tracker -----------------------------------------------------------------

struct HtChn {
    nna_plptrack_cfg_t open{};
    NNA_HANDLE handle = nullptr;
    std::mutex lock;
    nna_input_t input{};
    // Boxes going in and targets coming out use separate arrays, because the library reads the one
    // and fills the other within the same call.
    Items boxes{128, 20};
    Items items{128, 20};
    EI_NNA_HT_CONFIG_S attr{};
};
HtChn *g_ht[NNA_MAX_CHN];

void HtDerive(HtChn &c)
{
    const EI_NNA_HT_CONFIG_S &a = c.attr;
    // The values are matched to the library's members by position alone, so their order has to
    // follow nna_plptrack_cfg_t. Swapping two of the same type would compile without a complaint.
    c.open = {2,
              a.s32TrkThresh,
              a.s32MaxTrkHum,
              a.s32MaxTrkFrame,
              a.s32TrkMode,
              a.f32NewTargetThresh,
              a.f32MatchThresh,
              a.s32MaxLostHoldNum,
              a.f32LostHoldRematchThresh,
              a.s32SaveLastBuffer,
              a.s32MaxVisualTkRunNum,
              a.s32VisualTkBaseSize};
}

// ---- person/vehicle ----------------------------------------------------------

struct PnvChn {
    nn_pnv_cfg_t open{};
    NNA_HANDLE handle = nullptr;
    // Serialises process calls. The callback must not need it: EI_NNA_PNV_Process keeps it while
    // waiting for that callback, so taking it there would block both for good.
    std::mutex lock;
    std::mutex resultLock; // with ready and resultCv: the callback's hand-over
    std::condition_variable resultCv;
    // Set by the callback once lists is filled and cleared by the process call that takes the
    // result. It also covers a callback that arrives before the waiting starts.
    bool ready = false;
    nn_pnv_input_t input{};
    NNA_PNV_RESULT_S lists{};
    EI_NNA_PNV_CONFIG_S attr{};
    std::string modelRoot;
};
PnvChn *g_pnv[NNA_MAX_CHN];

template <typename Obj>
void CopyPnvList(NNA_PNV_LIST_S &dst, const Obj *src, int32_t n, int cap, bool vehicle, bool classify)
{
    // A negative count gives an empty list and a count above cap is cut. With a cap of 30, 42
    // objects become the first 30 in the library's order, as these lists are not sorted.
    dst.s32Num = std::clamp(n, 0, cap);
    for (int i = 0; i < dst.s32Num; i++) {
        NNA_PNV_OBJ_S &o = dst.astObj[i];
        o = {};
        std::copy(src[i].box, src[i].box + 4, o.s32Box);
        o.f32Score = src[i].score;
        o.s32Id = src[i].id;
        o.s32VisualTrack = src[i].visual_track;
        // -1 marks an object without a colour or type; it stays for persons and cycles, and for
        // cars while classification is switched off.
        o.s32Color = -1, o.s32Type = -1;
        // Decided at compile time, so the colour and type members are required only of the car
        // record and the template also works for record types without them.
        if constexpr (std::is_same_v<Obj, nn_pnv_car_t>)
            if (vehicle && classify)
                o.s32Color = src[i].color, o.s32Type = src[i].type;
    }
}

// One function serves all channels. It finds the right one by comparing the input address in the
// result with the address of each channel's own input record, then fills that channel's lists
// under resultLock and sets ready. The lists are copied here, so the waiting call does not touch
// the library's result.
void PnvCallback(void *, const nn_pnv_result_t *r)
{
    if (r == nullptr)
        return;
    for (PnvChn *c : g_pnv) {
        if (c == nullptr)
            continue;
        std::lock_guard lock(c->resultLock);
        if (r->input == &c->input) {
            int cap = std::min(c->attr.s32MaxDetCnt, NNA_MAX_LIST);
            bool classify = c->attr.s32CarClassificationEn != 0;
            CopyPnvList(c->lists.stCar, r->cars, r->car_num, cap, true, classify);
            CopyPnvList(c->lists.stPerson, r->persons, r->person_num, cap, false, false);
            CopyPnvList(c->lists.stCycle, r->cycles, r->cycle_num, cap, false, false);
            c->ready = true;
        }
        // Channels whose result this was not are woken as well; their wait condition finds ready
        // still false and they go back to sleep.
        c->resultCv.notify_all();
    }
}

// Copies the settings member by member into the open record and installs the callback.
// s32MaxDetCnt has no counterpart here: PnvCallback applies it when it copies the lists.
void PnvDerive(PnvChn &c)
{
    const EI_NNA_PNV_CONFIG_S &a = c.attr;
    nn_pnv_cfg_t &o = c.open;
    o.img_width = a.s32ImgWidth;
    o.img_height = a.s32ImgHeight;
    std::copy(a.s32InterestBox, a.s32InterestBox + 4, o.interest_box);
    o.format = a.s32ImageFormat;
    o.model_basedir = a.ModelRootPath;
    o.cb_func = PnvCallback;
    o.max_track_count = a.s32MaxTrackCount;
    o.car_det_en = a.s32CarDetEn;
    o.car_classification_en = a.s32CarClassificationEn;
    o.trk_en = a.s32TrkEn;
    o.keep_model_memory = a.s32KeepModelMemory;
    o.resolution = a.s32Resolution;
    o.model_version = a.s32ModelVersion;
    std::copy(a.s32CarDetSizeRange, a.s32CarDetSizeRange + 2, o.car_det_size_range);
    std::copy(a.s32CycleDetSizeRange, a.s32CycleDetSizeRange + 2, o.cycle_det_size_range);
    std::copy(a.s32PersonDetSizeRange, a.s32PersonDetSizeRange + 2, o.person_det_size_range);
    std::copy(a.f32ConfidenceThreshold, a.f32ConfidenceThreshold + 5, o.confidence_threshold);
    o.car_visual_tk_thresh = a.f32CarVisualTkThresh;
    o.car_visual_tk_max_tknum = a.s32CarVisualTkMaxTknum;
    o.car_max_lost_hold_num = a.s32CarMaxLostHoldNum;
    o.car_lost_hold_rematch_thresh = a.f32CarLostHoldRematchThresh;
    o.car_save_last_buffer = a.s32CarSaveLastBuffer;
    o.car_use_visual_tk_if_loss = a.s32CarUseVisualTkIfLoss;
    o.car_match_dist_thresh = a.f32CarMatchDistThresh;
    o.car_new_target_thresh = a.f32CarNewTargetThresh;
    o.car_confirm_count = a.s32CarConfirmCount;
    o.person_visual_tk_thresh = a.f32PersonVisualTkThresh;
    o.person_visual_tk_max_tknum = a.s32PersonVisualTkMaxTknum;
    o.person_max_lost_hold_num = a.s32PersonMaxLostHoldNum;
    o.person_lost_hold_rematch_thresh = a.f32PersonLostHoldRematchThresh;
    o.person_save_last_buffer = a.s32PersonSaveLastBuffer;
    o.person_use_visual_tk_if_loss = a.s32PersonUseVisualTkIfLoss;
    o.person_match_dist_thresh = a.f32PersonMatchDistThresh;
    o.person_new_target_thresh = a.f32PersonNewTargetThresh;
    o.person_confirm_count = a.s32PersonConfirmCount;
}

// ---- motion ------------------------------------------------------------------

struct MdChn {
    nna_mbgs_md_cfg_t open{};
    NNA_HANDLE handle = nullptr;
    std::mutex lock;
    // Region calls have their own lock, input and item arrays, so they neither wait for a
    // whole-picture call nor overwrite its buffers. Both kinds of call still share the handle and
    // attr.
    std::mutex roiLock;
    nna_input_t input{};
    nna_input_t roiInput{};
    Items items{256, 40};
    Items regions{256, 40};
    Items roiItems{256, 40};
    EI_NNA_MD_CONFIG_S attr{};
};
MdChn *g_md[NNA_MAX_CHN];

void MdDerive(MdChn &c)
{
    EI_NNA_MD_CONFIG_S &a = c.attr;
    // The detector's input may not be larger than the picture: 720 x 608 with a 640 x 360 picture
    // becomes 640 x 360. The change is made in attr itself, so MdDerive has to run before MdPush,
    // which sends these values on.
    a.s32InputWidth = std::min(a.s32InputWidth, a.s32Width);
    a.s32InputHeight = std::min(a.s32InputHeight, a.s32Height);
    c.open = {
        2, a.s32Width, a.s32Height, a.s32FgThreshold, a.s32DilateTimes, a.s32MskFilterStrength, a.s32EnableShareMem};
}

ezax_mbg_param MdParam(const EI_NNA_MD_CONFIG_S &a)
{
    // Filled by position, so the order has to match ezax_mbg_param. EI_NNA_MD_GetChnAttr reads the
    // same nine values back by name, and a new parameter has to be added in both places.
    return {a.s32InputWidth, a.s32InputHeight, a.s32PoolW,     a.s32PoolH,        a.s32ThresholdEnable,
            a.s32Threshold,  a.s32Alpha,       a.s32ResetFlag, a.s32MaskThreshold};
}

int MdPush(MdChn &c)
{
    int32_t freq[2] = {c.attr.s32DevId, c.attr.s32Freq};
    // A refused frequency is only logged and the channel goes on, unlike in HfdPush. Only refused
    // parameters make the call fail.
    if (nna_mbgs_md_cmd(c.handle, NNA_MD_CMD_SET_FREQ, freq) != 0)
        NNA_ERR(kMd, "%s reset nn freq failed\n", kMd);
    ezax_mbg_param p = MdParam(c.attr);
    if (nna_mbgs_md_cmd(c.handle, NNA_MD_CMD_SET_PARAM, &p) != 0) {
        NNA_ERR(kMd, "%s reset ezax_mbg_param failed\n", kMd);
        return -1;
    }
    return 0;
}

int32_t MdBaseSize(MdChn &c)
{
    // Starts at 0 and the command's result is not checked, so a command that writes nothing yields
    // a base size of 0.
    int32_t base = 0;
    nna_mbgs_md_cmd(c.handle, NNA_MD_CMD_BASE_SIZE, &base);
    return base;
}

} // namespace

// ============================================================================
// human/face

int EI_NNA_HFD_Init(void)
{
    NNA_DEBUG(kHfd, "enter\n");
    return 0;
}

int EI_NNA_HFD_Exit(void)
{
    NNA_DEBUG(kHfd, "enter\n");
    return 0;
}

// Refuses a slot that is already taken, so a channel has to be destroyed before it can be created
// with other settings. If the library opens but then refuses the frequency or the thresholds, the
// call returns -1 with the channel and its handle still in place, and EI_NNA_HFD_DestroyChn can
// close them.
int EI_NNA_HFD_CreateChn(int chn, const EI_NNA_HFD_CONFIG_S *cfg)
{
    if (!ValidChn(chn) || cfg == nullptr) {
        NNA_ERR(kHfd, "HfdChn:%d invalid hdl\n", chn);
        return -1;
    }
    if (g_hfd[chn] != nullptr) {
        NNA_ERR(kHfd, "HfdChn: %d maybe has create\n", chn);
        return -1;
    }
    auto *c = new HfdChn;
    Resolve(kHfd, kHfdFields, cfg, &c->attr);
    c->attr.ModelRootPath = ResolveModelRoot(kHfd, cfg->ModelRootPath);
    HfdDerive(*c);
    g_hfd[chn] = c;
    // The handle is written into the same record whose address the library receives, so that
    // record has to stay at one address; it does, because the channel lives on the heap until it
    // is destroyed.
    c->open.handle = nna_humface_det_open(&c->open);
    if (c->open.handle == nullptr) {
        NNA_ERR(kHfd, "%s net failed.\n", kHfd);
        NNA_ERR(kHfd, "HfdChn: %d open error !!!\n", chn);
        return -1;
    }
    int r = HfdPush(*c);
    if (r == -2)
        NNA_ERR(kHfd, "HfdChn: %d set error!!!\n", chn);
    if (r == -3)
        NNA_ERR(kHfd, "HfdChn: %d set thr error!!!\n", chn);
    return r == 0 ? 0 : -1;
}

int EI_NNA_HFD_DestroyChn(int chn)
{
    if (!ValidChn(chn)) {
        NNA_ERR(kHfd, "HfdChn:%d invalid\n", chn);
        return -1;
    }
    HfdChn *c = g_hfd[chn];
    if (c == nullptr || c->open.handle == nullptr) {
        NNA_ERR(kHfd, "HfdChn: %d maybe not create!!!\n", chn);
        return -1;
    }
    // The library is closed before the channel is deleted, because it was opened with a record and
    // works with buffers inside that channel. The channel lock is not taken, so the caller has to
    // have ended all process calls first.
    nna_humface_det_close(c->open.handle);
    g_hfd[chn] = nullptr;
    delete c;
    return 0;
}

// Replaces the whole record, so a caller changing one value should start from
// EI_NNA_HFD_GetChnAttr. The values do not pass through Resolve, so neither its defaults nor its
// ranges apply here.
int EI_NNA_HFD_SetChnAttr(int chn, const EI_NNA_HFD_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_hfd[chn] == nullptr || g_hfd[chn]->open.handle == nullptr) {
        NNA_ERR(kHfd, "HfdChn:%d invalid\n", chn);
        return -1;
    }
    HfdChn &c = *g_hfd[chn];
    // HfdPush reads its values from c.attr, so the new record has to be in place before the push,
    // and this copy restores the old one if the library refuses.
    EI_NNA_HFD_CONFIG_S saved = c.attr;
    c.attr = *attr;
    if (HfdPush(c) != 0) {
        c.attr = saved;
        return -1;
    }
    // Runs only after a successful push, so the thresholds passed with each frame change together
    // with the accepted settings.
    HfdDerive(c);
    NNA_INFO(kHfd, "s32Width:%d s32Height:%d conf_thresh:%f iou_thresh:%f\n", c.attr.s32Width, c.attr.s32Height,
             c.open.conf_thresh, c.open.iou_thresh);
    return 0;
}

int EI_NNA_HFD_GetChnAttr(int chn, EI_NNA_HFD_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_hfd[chn] == nullptr || g_hfd[chn]->open.handle == nullptr) {
        NNA_ERR(kHfd, "HfdChn:%d invalid\n", chn);
        return -1;
    }
    HfdChn &c = *g_hfd[chn];
    int32_t freq[2] = {0, 0};
    // The frequency is the second of the two values, as in HfdPush. If the library does not
    // answer, the stored frequency is reported instead and the call still succeeds.
    if (nna_humface_det_cmd(c.open.handle, NNA_HFD_CMD_GET_FREQ, freq) == 0)
        c.attr.s32Freq = freq[1];
    *attr = c.attr;
    return 0;
}

// Runs one frame and splits the found items by class into a human and a face list, largest first.
// On -1 from the library the result record is left untouched, so the caller has to look at the
// return value before reading the lists.
int EI_NNA_HFD_Process(int chn, const NNA_IMAGE_S *image, NNA_HFD_RESULT_S *result)
{
    if (!ValidChn(chn) || image == nullptr || result == nullptr || g_hfd[chn] == nullptr ||
        g_hfd[chn]->open.handle == nullptr) {
        NNA_ERR(kHfd, "%s init error!!!!!!!!!\n", kHfd);
        return -1;
    }
    HfdChn &c = *g_hfd[chn];
    std::lock_guard lock(c.lock);
    FillInput(c.input, *image, 3);
    nna_result_t out = c.items.Result();
    if (nna_humface_det_process(c.open.handle, &c.input, &out, c.open.conf_thresh, c.open.iou_thresh) != 0)
        return -1;
    // The count comes from the library, so it is bounded by the array's capacity before anything
    // is indexed with it.
    int n = std::clamp(out.count, 0, out.capacity);
    if (n > 1)
        SortByArea(out.items, n);
    result->s32HumNum = result->s32FaceNum = 0;
    // For these two model types the first word of a human's side data is an attribute; for the
    // others s32Attr stays 0.
    bool attrWord = c.attr.ModelType == 2 || c.attr.ModelType == 3;
    for (int i = 0; i < n; i++) {
        const nna_item_t &it = out.items[i];
        // Skips boxes without width or height, which also keeps the division by the height below
        // from dividing by zero.
        if (it.box[2] <= it.box[0] || it.box[3] <= it.box[1])
            continue;
        const auto *landmarks = static_cast<const int32_t *>(it.side[1]);
        if (it.cls == 1 && result->s32HumNum < NNA_MAX_LIST) {
            NNA_HUMAN_S &h = result->astHuman[result->s32HumNum++];
            h = {};
            std::copy(it.box, it.box + 4, h.s32Box);
            h.f32Score = it.score;
            h.s32Word6 = it.word6;
            h.s32Word7 = it.word7;
            if (attrWord && landmarks != nullptr) {
                h.s32Attr = landmarks[0];
                // A human with attribute 0 whose box is more than twice as wide as high gets
                // attribute 1. A box of 300 x 100 has the ratio 3.0 and is changed; 200 x 100 is
                // exactly 2.0 and is not.
                if (h.s32Attr == 0 && double(it.box[2] - it.box[0]) / (it.box[3] - it.box[1]) > 2.0)
                    h.s32Attr = 1;
            }
        } else if ((it.cls == 2 || it.cls == 3) && result->s32FaceNum < NNA_MAX_LIST) {
            NNA_FACE_S &f = result->astFace[result->s32FaceNum++];
            f = {};
            f.s32Word6 = it.word6;
            std::copy(it.box, it.box + 4, f.s32Box);
            f.f32Score = it.score;
            // Classes 2 and 3 both count as faces, but only class 2 brings landmarks: ten numbers
            // from the side buffer. For class 3 they stay 0.
            if (it.cls == 2 && landmarks != nullptr)
                std::copy(landmarks, landmarks + 10, f.s32Landmark);
        }
    }
    // The configured limit applies to each list separately. With a limit of 10, 14 humans and 3
    // faces become 10 and 3, and the humans dropped are the smallest because the items were sorted
    // by area.
    int cap = std::min(c.attr.s32MaxDetCnt, NNA_MAX_LIST);
    result->s32HumNum = std::min(result->s32HumNum, cap);
    result->s32FaceNum = std::min(result->s32FaceNum, cap);
    return 0;
}

// ============================================================================
// tracker

int EI_NNA_HT_Init(void)
{
    NNA_DEBUG(kHt, "enter\n");
    return 0;
}

int EI_NNA_HT_Exit(void)
{
    NNA_DEBUG(kHt, "enter\n");
    return 0;
}

int EI_NNA_HT_CreateChn(int chn, const EI_NNA_HT_CONFIG_S *cfg)
{
    if (!ValidChn(chn) || cfg == nullptr) {
        NNA_ERR(kHt, "%s invalid hdl\n", kHt);
        return -1;
    }
    if (g_ht[chn] != nullptr) {
        NNA_ERR(kHt, "HtChn: %d maybe has create\n", chn);
        return -1;
    }
    auto *c = new HtChn;
    Resolve(kHt, kHtFields, cfg, &c->attr);
    HtDerive(*c);
    g_ht[chn] = c;
    c->handle = nna_plptrack_open(&c->open);
    if (c->handle == nullptr) {
        NNA_ERR(kHt, "%s net failed.\n", kHt);
        NNA_ERR(kHt, "open %s error !!!\n", kHt);
        return -1;
    }
    return 0;
}

int EI_NNA_HT_DestroyChn(int chn)
{
    if (!ValidChn(chn) || g_ht[chn] == nullptr || g_ht[chn]->handle == nullptr) {
        NNA_ERR(kHt, "%s deinit error !!!\n", kHt);
        return -1;
    }
    HtChn *c = g_ht[chn];
    nna_plptrack_close(c->handle);
    g_ht[chn] = nullptr;
    delete c;
    return 0;
}

// Replaces the stored record, which EI_NNA_HT_GetChnAttr then returns. No command is sent to the
// tracker and its open record is not rebuilt.
int EI_NNA_HT_SetChnAttr(int chn, const EI_NNA_HT_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_ht[chn] == nullptr) {
        NNA_ERR(kHt, "%s error !!!\n", kHt);
        return -1;
    }
    g_ht[chn]->attr = *attr;
    NNA_INFO(kHt, "s32Width:%d s32Height:%d s32MaxTrkHum:%d\n", attr->s32Width, attr->s32Height, attr->s32MaxTrkHum);
    return 0;
}

int EI_NNA_HT_GetChnAttr(int chn, EI_NNA_HT_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_ht[chn] == nullptr) {
        NNA_ERR(kHt, "%s error !!!\n", kHt);
        return -1;
    }
    *attr = g_ht[chn]->attr;
    return 0;
}

// Follows the humans of a detection result from frame to frame. The human boxes are copied into
// the channel's own items, the tracker runs over them and the picture, and its targets are copied
// out with their ids. A frame without humans still goes through the tracker, with a box count of
// 0.
int EI_NNA_HT_Process(int chn, const NNA_IMAGE_S *image, const NNA_HFD_RESULT_S *humans, NNA_HT_RESULT_S *targets)
{
    if (!ValidChn(chn) || image == nullptr || humans == nullptr || targets == nullptr || g_ht[chn] == nullptr ||
        g_ht[chn]->handle == nullptr) {
        NNA_ERR(kHt, "%s init error !!!\n", kHt);
        return -1;
    }
    HtChn &c = *g_ht[chn];
    std::lock_guard lock(c.lock);
    nna_result_t in = c.boxes.Result();
    int n = std::clamp(humans->s32HumNum, 0, NNA_MAX_LIST);
    for (int i = 0; i < n; i++) {
        nna_item_t &b = in.items[i];
        const NNA_HUMAN_S &h = humans->astHuman[i];
        std::copy(h.s32Box, h.s32Box + 4, b.box);
        b.score = h.f32Score;
        b.word6 = h.s32Word6;
    }
    FillInput(c.input, *image, 3);
    // Set after FillInput, which has just cleared both members.
    c.input.boxes = in.items;
    c.input.box_count = n;
    nna_result_t out = c.items.Result();
    if (nna_plptrack_process(c.handle, &c.input, &out, 0) != 0)
        return -1;
    // The library may hold up to 128 targets; the list has room for 30.
    targets->s32Num = std::clamp(out.count, 0, NNA_MAX_LIST);
    for (int i = 0; i < targets->s32Num; i++) {
        const nna_item_t &it = out.items[i];
        NNA_TARGET_S &t = targets->astTarget[i];
        t = {};
        std::copy(it.box, it.box + 4, t.s32Box);
        t.s32Word5 = it.word5;
        t.s32Id = it.word6;
        t.s32Word7 = it.word7;
        t.s32Attr = i < n ? humans->astHuman[i].s32Attr : 0;
        // The library may clear this pointer for a target without visual tracking data; its visual
        // box and flag then keep the zeros set above.
        if (const auto *vt = static_cast<const nna_visual_track_t *>(it.side[1])) {
            std::copy(vt->box, vt->box + 4, t.s32VisualBox);
            t.s32VisualFlag = vt->flag;
        }
    }
    return 0;
}

// ============================================================================
// person/vehicle

int EI_NNA_PNV_Init(void)
{
    NNA_DEBUG(kPnv, "enter\n");
    return 0;
}

int EI_NNA_PNV_Exit(void)
{
    NNA_DEBUG(kPnv, "enter\n");
    return 0;
}

int EI_NNA_PNV_CreateChn(int chn, const EI_NNA_PNV_CONFIG_S *cfg)
{
    if (!ValidChn(chn) || cfg == nullptr) {
        NNA_ERR(kPnv, "PnvChn:%d invalid hdl\n", chn);
        return -1;
    }
    if (g_pnv[chn] != nullptr) {
        NNA_ERR(kPnv, "PnvChn: %d maybe has create\n", chn);
        return -1;
    }
    auto *c = new PnvChn;
    Resolve(kPnv, kPnvFields, cfg, &c->attr);
    c->attr.ModelRootPath = ResolveModelRoot(kPnv, cfg->ModelRootPath);
    PnvDerive(*c);
    g_pnv[chn] = c;
    c->handle = nn_pnv_open(&c->open);
    if (c->handle == nullptr) {
        NNA_ERR(kPnv, "%s net failed.\n", kPnv);
        NNA_ERR(kPnv, "PnvChn: %d open error !!!\n", chn);
        return -1;
    }
    return 0;
}

int EI_NNA_PNV_DestroyChn(int chn)
{
    if (!ValidChn(chn)) {
        NNA_ERR(kPnv, "PnvChn:%d invalid\n", chn);
        return -1;
    }
    PnvChn *c = g_pnv[chn];
    if (c == nullptr || c->handle == nullptr) {
        NNA_ERR(kPnv, "PnvChn: %d maybe not create!!!\n", chn);
        return -1;
    }
    // Closed first, because the callback writes into this channel and the open record lies inside
    // it. The caller has to have ended process calls before this point.
    nn_pnv_close(c->handle);
    g_pnv[chn] = nullptr;
    delete c;
    return 0;
}

int EI_NNA_PNV_SetChnAttr(int chn)
{
    if (!ValidChn(chn) || g_pnv[chn] == nullptr) {
        NNA_ERR(kPnv, "PnvChn:%d invalid\n", chn);
        return -1;
    }
    const EI_NNA_PNV_CONFIG_S &a = g_pnv[chn]->attr;
    NNA_INFO(kPnv, "s32ImgWidth:%d s32ImgHeight:%d s32MaxDetCnt:%d\n", a.s32ImgWidth, a.s32ImgHeight, a.s32MaxDetCnt);
    return 0;
}

int EI_NNA_PNV_GetChnAttr(int chn, EI_NNA_PNV_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_pnv[chn] == nullptr) {
        NNA_ERR(kPnv, "PnvChn:%d invalid\n", chn);
        return -1;
    }
    *attr = g_pnv[chn]->attr;
    NNA_INFO(kPnv, "s32ImgWidth:%d s32ImgHeight:%d s32MaxDetCnt:%d\n", attr->s32ImgWidth, attr->s32ImgHeight,
             attr->s32MaxDetCnt);
    return 0;
}

// Starts detection on one frame and blocks until PnvCallback delivers the result, so from outside
// it behaves like the other process calls. Calls on the same channel queue up behind lock, which
// means at most one frame per channel is under way.
int EI_NNA_PNV_Process(int chn, const NNA_IMAGE_S *image, NNA_PNV_RESULT_S *result)
{
    if (!ValidChn(chn) || image == nullptr || result == nullptr || g_pnv[chn] == nullptr ||
        g_pnv[chn]->handle == nullptr) {
        NNA_ERR(kPnv, "%s init error !!!\n", kPnv);
        return -1;
    }
    PnvChn &c = *g_pnv[chn];
    std::lock_guard lock(c.lock);
    // The record has to be the channel's own member rather than a local one, since PnvCallback
    // recognises the channel by this address.
    c.input = {};
    c.input.width = image->s32Width;
    c.input.height = image->s32Height;
    c.input.vir_addr[0] = image->ulVirAddr[0];
    c.input.vir_addr[1] = image->ulVirAddr[1];
    c.input.phy_addr[0] = image->u64PhyAddr[0];
    c.input.phy_addr[1] = image->u64PhyAddr[1];
    c.input.format = 2;
    c.input.self = &c.input;
    // A refused command returns at once instead of waiting, because the wait below has no time
    // limit and ends only when a result arrives.
    if (nn_pnv_cmd(c.handle, NN_PNV_CMD_PROCESS, &c.input) != 0)
        return -1;
    // Taken only after the command has returned: if the library calls back from within the
    // command, the callback can still get this lock. It is then held to the end, so that the lists
    // stay unchanged while they are copied.
    std::unique_lock wait(c.resultLock);
    c.resultCv.wait(wait, [&] { return c.ready; });
    // Cleared under the lock, so the next frame cannot take this frame's lists for its own.
    c.ready = false;
    // Only well-formed boxes reach the caller.
    auto keep = [](const NNA_PNV_LIST_S &src, NNA_PNV_LIST_S &dst, const char *what) {
        // Closes the gaps as it copies: with the second of three boxes empty, the first and third
        // end up at indexes 0 and 1, and the count is 2.
        dst.s32Num = 0;
        for (int i = 0; i < src.s32Num; i++) {
            const NNA_PNV_OBJ_S &o = src.astObj[i];
            if (o.s32Box[2] > o.s32Box[0] && o.s32Box[3] > o.s32Box[1])
                dst.astObj[dst.s32Num++] = o;
        }
        NNA_DEBUG(kPnv, "%sResult.u32Num:%d\n", what, dst.s32Num);
    };
    keep(c.lists.stCar, result->stCar, "Car");
    for (int i = 0; i < result->stCar.s32Num; i++) {
        const NNA_PNV_OBJ_S &o = result->stCar.astObj[i];
        NNA_DEBUG(kPnv,
                  "stPNVsRect[%d].s32Box[0 1 2 3]=[%d %d %d %d] f32Score:%f s32Clolor:%d s32Type:%d s32Id:%d "
                  "s32VisualTrack:%d\n",
                  i, o.s32Box[0], o.s32Box[1], o.s32Box[2], o.s32Box[3], o.f32Score, o.s32Color, o.s32Type, o.s32Id,
                  o.s32VisualTrack);
    }
    keep(c.lists.stPerson, result->stPerson, "Person");
    keep(c.lists.stCycle, result->stCycle, "Cycle");
    return 0;
}

// ============================================================================
// motion

int EI_NNA_MD_Init(void)
{
    NNA_DEBUG(kMd, "enter\n");
    return 0;
}

int EI_NNA_MD_Exit(void)
{
    NNA_DEBUG(kMd, "enter\n");
    return 0;
}

// Like the human and face version, but MdDerive fits the input size to the picture before the
// library is opened, and the result is that of MdPush: 0 even when only the frequency was refused.
int EI_NNA_MD_CreateChn(int chn, const EI_NNA_MD_CONFIG_S *cfg)
{
    if (!ValidChn(chn) || cfg == nullptr) {
        NNA_ERR(kMd, "invalid hdl error !!!\n");
        return -1;
    }
    if (g_md[chn] != nullptr) {
        NNA_ERR(kMd, "MdChn: %d maybe has create\n", chn);
        return -1;
    }
    auto *c = new MdChn;
    Resolve(kMd, kMdFields, cfg, &c->attr);
    MdDerive(*c);
    g_md[chn] = c;
    c->handle = nna_mbgs_md_open(&c->open);
    if (c->handle == nullptr) {
        NNA_ERR(kMd, "%s net failed.\n", kMd);
        NNA_ERR(kMd, "open %s error !!!\n", kMd);
        return -1;
    }
    return MdPush(*c);
}

int EI_NNA_MD_DestroyChn(int chn)
{
    if (!ValidChn(chn)) {
        NNA_ERR(kMd, "invalid hdl error !!!\n");
        return -1;
    }
    MdChn *c = g_md[chn];
    if (c == nullptr || c->handle == nullptr) {
        NNA_ERR(kMd, "%s deinit error !!!\n", kMd);
        return -1;
    }
    nna_mbgs_md_close(c->handle);
    g_md[chn] = nullptr;
    delete c;
    return 0;
}

int EI_NNA_MD_SetChnAttr(int chn, const EI_NNA_MD_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_md[chn] == nullptr || g_md[chn]->handle == nullptr) {
        NNA_ERR(kMd, "invalid hdl error !!!\n");
        return -1;
    }
    MdChn &c = *g_md[chn];
    // Kept for the way back: MdDerive may alter the new record and MdPush reads it, so both work
    // on c.attr itself, and a refusal restores the previous settings.
    EI_NNA_MD_CONFIG_S saved = c.attr;
    c.attr = *attr;
    MdDerive(c);
    if (MdPush(c) != 0) {
        c.attr = saved;
        return -1;
    }
    NNA_INFO(kMd, "s32Width:%d s32Height:%d s32MaxObjsNum:%d\n", c.attr.s32Width, c.attr.s32Height,
             c.attr.s32MaxObjsNum);
    return 0;
}

// Reads the frequency and the nine parameters back from the library and stores them in the
// channel, so the record returned shows what the detector holds. If the parameters cannot be read,
// the call returns -1 and leaves *attr unchanged.
int EI_NNA_MD_GetChnAttr(int chn, EI_NNA_MD_CONFIG_S *attr)
{
    if (!ValidChn(chn) || attr == nullptr || g_md[chn] == nullptr || g_md[chn]->handle == nullptr) {
        NNA_ERR(kMd, "invalid hdl error !!!\n");
        return -1;
    }
    MdChn &c = *g_md[chn];
    int32_t freq[2] = {0, 0};
    if (nna_mbgs_md_cmd(c.handle, NNA_MD_CMD_GET_FREQ, freq) == 0)
        c.attr.s32Freq = freq[1];
    ezax_mbg_param p{};
    if (nna_mbgs_md_cmd(c.handle, NNA_MD_CMD_GET_PARAM, &p) != 0)
        return -1;
    c.attr.s32InputWidth = p.input_width, c.attr.s32InputHeight = p.input_height;
    c.attr.s32PoolW = p.pool_width, c.attr.s32PoolH = p.pool_height;
    c.attr.s32ThresholdEnable = p.threshold_enable, c.attr.s32Threshold = p.threshold;
    c.attr.s32Alpha = p.alpha, c.attr.s32ResetFlag = p.reset_flag, c.attr.s32MaskThreshold = p.mask_threshold;
    *attr = c.attr;
    return 0;
}

// Past "s32MaxObjsNum" blobs, only those above a size limit are kept: the
// limit starts 8 above the library's base size and rises in steps of 8 until
// few enough exceed it. Boxes touching the region's border are pulled 2
// pixels inside it.
int EI_NNA_MD_Process(int chn, const NNA_IMAGE_S *image, NNA_MD_RESULT_S *result)
{
    if (!ValidChn(chn) || image == nullptr || result == nullptr || g_md[chn] == nullptr ||
        g_md[chn]->handle == nullptr) {
        NNA_ERR(kMd, "%s init error !!!\n", kMd);
        return -1;
    }
    MdChn &c = *g_md[chn];
    std::lock_guard lock(c.lock);
    FillInput(c.input, *image, 3);
    nna_result_t out = c.items.Result();
    if (nna_mbgs_md_process(c.handle, &c.input, &out) != 0)
        return -1;
    int n = std::clamp(out.count, 0, out.capacity);
    // Largest boxes first, so that blobs dropped because the result list is full are the smallest
    // by box area.
    SortByArea(out.items, n);
    result->s32BaseSize = MdBaseSize(c);
    // While the limit stays 0, only blobs whose word7 is 0 or less are dropped. With the default
    // s32MaxObjsNum of 256, which is also the item capacity, the limit is not raised at all.
    int32_t limit = 0;
    auto above = [&](int32_t lim) {
        return std::count_if(out.items, out.items + n, [lim](const nna_item_t &it) { return it.word7 > lim; });
    };
    // With a maximum of 3, a base size of 100 and sizes 120, 115, 112, 109 and 105, the limit
    // starts at 108 with four blobs above it. It rises to 116, where only 120 is left, so a step
    // may leave fewer blobs than the maximum.
    if (n > c.attr.s32MaxObjsNum)
        for (limit = result->s32BaseSize + 8; above(limit) > c.attr.s32MaxObjsNum; limit += 8) {
        }
    const int32_t *roi = c.input.roi;
    result->s32Num = 0;
    for (int i = 0; i < n && result->s32Num < NNA_MAX_BLOBS; i++) {
        nna_item_t &it = out.items[i];
        if (it.word7 <= limit)
            continue;
        // Pass 0 handles left and right, pass 1 top and bottom. With a region from 0 to 1919, a
        // left edge at 1 moves to 2 and a right edge at 1918 moves to 1917, while edges already at
        // 2 or 1917 stay.
        for (int k = 0; k < 2; k++) {
            if (it.box[k] <= roi[k] + 1)
                it.box[k] = roi[k] + 2;
            if (it.box[k + 2] >= roi[k + 2] - 1)
                it.box[k + 2] = roi[k + 2] - 2;
        }
        NNA_MD_BLOB_S &b = result->astBlob[result->s32Num++];
        b = {};
        std::copy(it.box, it.box + 4, b.s32Box);
        // The library's own size, the value compared with the limit; it is not recalculated after
        // the box has been pulled in.
        b.s32Size = it.word7;
    }
    return 0;
}

// Measures motion inside given rectangles instead of searching the whole picture, and reports the
// regions whose moving share reaches f32NewTargetThresh. It uses the handle opened by
// EI_NNA_MD_CreateChn together with its own lock and buffers.
int EI_NNA_MD_Rois_Process(int chn, const NNA_IMAGE_S *image, const NNA_RECT_LIST_S *boxes, NNA_MD_ROI_RESULT_S *result)
{
    if (!ValidChn(chn) || image == nullptr || boxes == nullptr || result == nullptr || g_md[chn] == nullptr ||
        g_md[chn]->handle == nullptr) {
        NNA_ERR(kMd, "%s init error !!!\n", kMd);
        return -1;
    }
    MdChn &c = *g_md[chn];
    std::lock_guard lock(c.roiLock);
    nna_result_t regions = c.regions.Result();
    // Only the low 16 bits hold the count: 0x10003 means 3 rectangles. The clamp then keeps it
    // within the list.
    int n = std::clamp(boxes->s32Num & 0xFFFF, 0, NNA_MAX_LIST);
    for (int i = 0; i < n; i++) {
        const NNA_RECT_S &r = boxes->astRect[i];
        nna_item_t &it = regions.items[i];
        // A rectangle is stored as points of x and y; the first and the third point are taken as
        // the left-top and right-bottom corners.
        int32_t box[4] = {r.s32Point[0], r.s32Point[1], r.s32Point[4], r.s32Point[5]};
        std::copy(box, box + 4, it.box);
        it.cls = r.s32Spare;
        it.word6 = r.s32Class;
    }
    FillInput(c.roiInput, *image, 2);
    c.roiInput.boxes = regions.items;
    c.roiInput.box_count = n;
    nna_result_t out = c.roiItems.Result();
    // Emptied before the library runs, so a failed call leaves an empty region list.
    result->s32Num = 0;
    if (nna_mbgs_md_rois_process(c.handle, &c.roiInput, &out, 0) != 0)
        return -1;
    int m = std::clamp(out.count, 0, out.capacity);
    SortByArea(out.items, m);
    result->s32BaseSize = MdBaseSize(c);
    for (int i = 0; i < m; i++) {
        const nna_item_t &it = out.items[i];
        const auto *ratio = static_cast<const float *>(it.side[1]);
        // A region without a ratio is skipped, as is one below the threshold; equal is enough. At
        // the default of 0.1, a ratio of 0.05 is dropped and 0.25 is kept. The threshold is read
        // from attr here and not sent to the library, so a change applies from the next call.
        if (ratio == nullptr || *ratio < c.attr.f32NewTargetThresh)
            continue;
        NNA_MD_REGION_S &r = result->astRegion[result->s32Num++];
        r = {};
        std::copy(it.box, it.box + 4, r.s32Box);
        r.f32Ratio = *ratio;
        r.s32Id = it.word6;
        r.s32Class = it.cls;
        NNA_DEBUG(kMd, "mdresult num = %d md[%d] class[%d] id= %d motion_ration = %f\n", m, i, r.s32Class, r.s32Id,
                  r.f32Ratio);
    }
    return 0;
}
