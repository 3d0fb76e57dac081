// Sensor input (VISS), sensor drivers and the ISP, whose run loop paces the
// sensor and feeds the scaler devices.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "internal.h"
#include "mi_isp.h"
#include "mi_viss.h"
#include "root_path.h"
#include "sensor_slots.h"

using namespace hostmedia;

namespace {

// One sensor input. Setup goes RegisterSensor and SetDevAttr, then InitSns, then EnableDev; from
// there VissTakeFrame works with source, pool, slots and truth until DisableDev. The fields are
// read and written under g_mutex.
struct VissDev {
    const SNS_OBJ_S *sns = nullptr;
    EI_S32 snsCode = 0;
    const VISS_EXT_DEV_OBJ_S *ext = nullptr;
    bool extInit = false;
    VISS_EXT_DEV_ATTR_S extAttr{};
    bool clock = false, reset = false, attrSet = false, snsInit = false, enabled = false;
    EI_U32 mclk = 0;
    VISS_DEV_ATTR_S attr{};
    PictureSize picture{}; // what the sensor makes of attr's size (HostPictureSize)
    std::unique_ptr<VideoSource> source;
    // Holds at most 8 frames, all of the size in picture; a frame that only the pool refers to is
    // free for reuse.
    std::vector<FramePtr> pool; // recycled sensor frames
    // Runs on across a disable and a new enable, so frame numbers do not start again at 0.
    uint32_t seq = 0;
    SensorSlots slots;              // the frames' times; a new grid at each enable
    HOST_SCENE_TRUTH_S truth[64]{}; // by frame number modulo 64
    bool truthKnown = false;
};

// One ISP. The sensor flag opens MemInit; mem, pubSet, ae and awb together open Init; init opens
// Run. API calls change the settings while the run loop copies them once per frame under g_mutex.
struct IspDev {
    bool sensor = false, ae = false, awb = false, mem = false, pubSet = false, init = false;
    // Atomic because the run loop polls exit without g_mutex; running also keeps a second
    // EI_MI_ISP_Run off the same device.
    std::atomic<bool> running{false}, exit{false};
    ISP_PUB_ATTR_S pub{};
    ISP_EFFECT_ATTR_S effect{128, 128, 0, 0};
    ISP_AE_ATTR_S ae_attr{};
    ISP_IRD_ATTR_S ird{};
    bool baw = false;
    ISP_FRAME_INFO_S info{};
};

// Platform state lives for the whole process (never destroyed while threads run).
std::mutex &g_mutex = *new std::mutex;
VissDev *const g_viss = new VissDev[VISS_MAX_DEV_NUM];
IspDev *const g_isp = new IspDev[ISP_MAX_DEV_NUM];

#define VISS_CHECK(dev)                                                                                          \
    if ((dev) < 0 || (dev) >= VISS_MAX_DEV_NUM)                                                                 \
        return HM_ERR(EI_ID_VISS, EN_ERR_INVALID_DEVID);
#define ISP_CHECK(dev)                                                                                           \
    if ((dev) < 0 || (dev) >= ISP_MAX_DEV_NUM)                                                                  \
        return HM_ERR(EI_ID_ISP, EN_ERR_INVALID_DEVID);

// Where the helpers below find a kind of device.
template <class Dev> struct Devices;
template <> struct Devices<VissDev> {
    static constexpr MOD_ID_E kMod = EI_ID_VISS;
    static constexpr int kCount = VISS_MAX_DEV_NUM;
    static VissDev *Table() { return g_viss; }
};
template <> struct Devices<IspDev> {
    static constexpr MOD_ID_E kMod = EI_ID_ISP;
    static constexpr int kCount = ISP_MAX_DEV_NUM;
    static IspDev *Table() { return g_isp; }
};

// Calls that raise or clear one flag of a device; `ready` (when given) says
// whether the device is set up for it, `notReady` the error when it is not.
template <class Dev>
EI_S32 SetFlag(int dev, bool Dev::*flag, bool on, bool (*ready)(const Dev &) = nullptr,
               EN_ERR_CODE_E notReady = EN_ERR_NOT_CONFIG)
{
    using D = Devices<Dev>;
    if (dev < 0 || dev >= D::kCount)
        return HM_ERR(D::kMod, EN_ERR_INVALID_DEVID);
    // The mutex is not recursive, so a caller of SetFlag must not hold g_mutex already.
    std::lock_guard lock(g_mutex);
    Dev &d = D::Table()[dev];
    if (ready != nullptr && !ready(d))
        return HM_ERR(D::kMod, notReady);
    d.*flag = on;
    return EI_SUCCESS;
}

// Calls that read one record of a device.
template <class Dev, class T> EI_S32 GetRecord(int dev, T Dev::*record, T *out)
{
    using D = Devices<Dev>;
    if (dev < 0 || dev >= D::kCount)
        return HM_ERR(D::kMod, EN_ERR_INVALID_DEVID);
    if (out == nullptr)
        return HM_ERR(D::kMod, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    *out = D::Table()[dev].*record;
    return EI_SUCCESS;
}

// AE and AWB libraries: registering one needs the library.
EI_S32 Register3A(ISP_DEV dev, const ISP_3A_LIB_S *lib, bool IspDev::*flag, bool on)
{
    ISP_CHECK(dev);
    // Only registering needs the pointer, which is tested but not kept; unregistering accepts
    // null.
    if (on && lib == nullptr)
        return HM_ERR(EI_ID_ISP, EN_ERR_NULL_PTR);
    return SetFlag(dev, flag, on);
}

// Sensor drivers: each knows its native picture; the host sensors all run at 25 fps.
struct SensorMode {
    const char *name;
    uint32_t width, height;
    BAYER_FORMAT_E bayer;
};
constexpr SensorMode kSensors[] = {
    {"AR0230", 1920, 1080, BAYER_GRBG},     {"OV5640_DVP", 1280, 720, BAYER_BGGR},
    {"TP9930_DVP", 1920, 1080, BAYER_RGGB}, {"GC2145", 1600, 1200, BAYER_RGGB},
    {"OV5640_MIPI", 1920, 1080, BAYER_BGGR}, {"IMX307", 1920, 1080, BAYER_RGGB},
    {"IMX327", 1920, 1080, BAYER_RGGB},     {"SC2335", 1920, 1080, BAYER_BGGR},
    {"OV8858", 3264, 2448, BAYER_BGGR},     {"SC4210", 2560, 1440, BAYER_BGGR},
    {"IMX415", 3840, 2160, BAYER_GBRG},     {"TP2815", 1920, 1080, BAYER_RGGB},
    {"SC200AI", 1920, 1080, BAYER_BGGR},    {"GC4663", 2560, 1440, BAYER_GRBG},
    {"GC5603", 2880, 1620, BAYER_RGGB},     {"GC8613", 3840, 2160, BAYER_RGGB},
    {"CLB", 1920, 1080, BAYER_RGGB},
};

template <int I> struct SensorDriver {
    static SNS_OBJ_S *Self();
    static EI_S32 RegViss(VISS_DEV dev, EI_S32 code) { return EI_MI_VISS_RegisterSensor(dev, Self(), code); }
    static EI_S32 UnRegViss(VISS_DEV dev)
    {
        VISS_CHECK(dev);
        std::lock_guard lock(g_mutex);
        g_viss[dev].sns = nullptr;
        return EI_SUCCESS;
    }
    static EI_S32 RegIsp(ISP_DEV dev, const ISP_3A_LIB_S *, const ISP_3A_LIB_S *)
    {
        return SetFlag(dev, &IspDev::sensor, true);
    }
    static EI_S32 UnRegIsp(ISP_DEV dev) { return SetFlag(dev, &IspDev::sensor, false); }
    // Clears the record and fills it from the driver's row. SensorDriver<1>, for instance, gives
    // 1280x720 at 25 fps with BAYER_BGGR.
    static EI_S32 DevAttr(EI_S32 code, VISS_DEV_ATTR_S *attr)
    {
        if (attr == nullptr)
            return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
        *attr = {};
        attr->stSize = {kSensors[I].width, kSensors[I].height};
        attr->u32Fps = 25;
        attr->enBayer = kSensors[I].bayer;
        attr->enWorkMode = WDR_MODE_NONE;
        attr->u32Mclk = 27000000;
        return EI_SUCCESS;
    }
    static constexpr SNS_OBJ_S Make()
    {
        return {kSensors[I].name, RegViss, UnRegViss, RegIsp, UnRegIsp, DevAttr};
    }
};

// The IR-cut driver: the filter's position is left in a file for tests and
// demos ("day": filter in, "night": filter out).
EI_S32 IrCutSetAttr(VISS_DEV dev, const VISS_EXT_DEV_ATTR_S *attr)
{
    VISS_CHECK(dev);
    if (attr == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    {
        // The lock ends before the file is written, so slow file access does not hold up the run
        // loop, which needs g_mutex for every frame.
        std::lock_guard lock(g_mutex);
        g_viss[dev].extAttr = *attr;
    }
    std::ofstream(RootPath(HOST_MEDIA_IRCUT_FILE), std::ios::trunc) << (attr->u32Value ? "night\n" : "day\n");
    return EI_SUCCESS;
}

// The IR detector's reading: night when the day/night file says so.
EI_S8 IrDetectorState()
{
    std::ifstream in(RootPath(HOST_MEDIA_DAYNIGHT_FILE));
    std::string word;
    // A missing or empty file fails the read and counts as day; only the exact first word "night"
    // gives 1.
    return in >> word && word == "night" ? 1 : 0;
}

// The ISP's colour effects on an I420 picture: contrast about the middle grey
// and brightness on luma, saturation and hue as a scaling and rotation of the
// chroma vector. The middle of each setting (contrast and saturation 127 or
// 128, brightness -1 or 0, hue 0) is neutral and leaves the picture untouched;
// without a hue turn each plane goes through a table.
class ColourPass {
public:
    // Changes the picture in place. Luma and chroma are decided separately, so planes with neutral
    // settings are not touched, and with both neutral no table is built.
    void Apply(const ISP_EFFECT_ATTR_S &e, Frame &f)
    {
        int contrast = Middle(e.u8Contrast), saturation = Middle(e.u8Saturation);
        int brightness = e.s8Brightness == -1 ? 0 : e.s8Brightness;
        bool lumaOn = contrast != 128 || brightness != 0, chromaOn = saturation != 128 || e.s8Hue != 0;
        if (!lumaOn && !chromaOn)
            return;
        Prepare(contrast, brightness, saturation, e.s8Hue);
        if (lumaOn)
            Map(f.Y(), size_t(f.w) * f.h, luma_);
        if (!chromaOn)
            return;
        uint8_t *u = f.U(), *v = f.V();
        size_t n = size_t(f.w / 2) * (f.h / 2);
        // Without a hue turn kuv_ is 0 and each output depends on one input, so the table gives
        // the same result as the loop below.
        if (e.s8Hue == 0) {
            Map(u, n, chroma_);
            Map(v, n, chroma_);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            // Both old values are read before either is written, since each output mixes the two.
            // At saturation 128 and hue 90, kuu_ is 0 and kuv_ is 4096, so u = 148 and v = 118
            // become 118 and 108.
            int cu = u[i] - 128, cv = v[i] - 128;
            u[i] = Clip(128 + ((cu * kuu_ + cv * kuv_) >> 12));
            v[i] = Clip(128 + ((cv * kuu_ - cu * kuv_) >> 12));
        }
    }

private:
    static int Middle(int v) { return v == 127 ? 128 : v; }
    static uint8_t Clip(int x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : x); }
    static void Map(uint8_t *p, size_t n, const uint8_t *table)
    {
        for (size_t i = 0; i < n; i++)
            p[i] = table[p[i]];
    }
    void Prepare(int contrast, int brightness, int saturation, int hue)
    {
        int key[4] = {contrast, brightness, saturation, hue};
        if (memcmp(key, key_, sizeof key) == 0)
            return;
        memcpy(key_, key, sizeof key);
        // The factors are fixed point with 12 fraction bits: 4096 stands for 1.0, and the >> 12
        // takes it out again. Saturation 192 at hue 0 gives a gain of 1.5 and kuu_ = 6144, so a
        // chroma value of 148 becomes 128 + (20 * 6144 >> 12) = 158.
        double gain = saturation / 128.0, angle = hue * M_PI / 180.0;
        kuu_ = int(std::lround(4096 * gain * std::cos(angle)));
        kuv_ = int(std::lround(4096 * gain * std::sin(angle)));
        for (int i = 0; i < 256; i++) {
            // Contrast scales the distance from 128 before brightness is added. With contrast 192
            // and brightness 10, luma 100 becomes 128 - 42 + 10 = 96.
            luma_[i] = Clip(128 + (i - 128) * contrast / 128 + brightness);
            chroma_[i] = Clip(128 + (((i - 128) * kuu_) >> 12));
        }
    }
    uint8_t luma_[256], chroma_[256];
    int kuu_ = 4096, kuv_ = 0;
    // Apply turns a brightness of -1 into 0, so no settings can equal this start key, and the
    // first call to Prepare fills the tables, which begin uninitialised.
    int key_[4] = {-1, -1, -1, -1};
};

} // namespace

SNS_OBJ_S stSnsAr0230Obj = SensorDriver<0>::Make(), stSnsOv5640DvpObj = SensorDriver<1>::Make(),
          stSnsTp9930DvpObj = SensorDriver<2>::Make(), stSnsGc2145Obj = SensorDriver<3>::Make(),
          stSnsOv5640MipiObj = SensorDriver<4>::Make(), stSnsImx307Obj = SensorDriver<5>::Make(),
          stSnsImx327Obj = SensorDriver<6>::Make(), stSnsSc2335Obj = SensorDriver<7>::Make(),
          stSnsOv8858Obj = SensorDriver<8>::Make(), stSnsSc4210Obj = SensorDriver<9>::Make(),
          stSnsImx415Obj = SensorDriver<10>::Make(), stSnsTp2815Obj = SensorDriver<11>::Make(),
          stSnsSc200aiObj = SensorDriver<12>::Make(), stSnsGc4663Obj = SensorDriver<13>::Make(),
          stSnsGc5603Obj = SensorDriver<14>::Make(), stSnsGc8613Obj = SensorDriver<15>::Make(),
          stSnsClbObj = SensorDriver<16>::Make();
VISS_EXT_DEV_OBJ_S stExtDevIrCutObj = {"ircut", IrCutSetAttr};

namespace {
SNS_OBJ_S *const kSensorObjs[] = {&stSnsAr0230Obj, &stSnsOv5640DvpObj, &stSnsTp9930DvpObj, &stSnsGc2145Obj,
                                  &stSnsOv5640MipiObj, &stSnsImx307Obj, &stSnsImx327Obj, &stSnsSc2335Obj,
                                  &stSnsOv8858Obj, &stSnsSc4210Obj, &stSnsImx415Obj, &stSnsTp2815Obj,
                                  &stSnsSc200aiObj, &stSnsGc4663Obj, &stSnsGc5603Obj, &stSnsGc8613Obj,
                                  &stSnsClbObj};
} // namespace
// Defined after the objects because it needs their addresses, while the objects need the driver's
// functions; declaring Self in the class and defining it here breaks that circle.
template <int I> SNS_OBJ_S *SensorDriver<I>::Self() { return kSensorObjs[I]; }

namespace hostmedia {

// Picks a free buffer, stamps it with time and number, lets the source fill it and files the scene
// truth. On false no number is used up and fps and nextUs stay as they were, so the caller must
// choose its own wait.
bool VissTakeFrame(int vissDev, FramePtr &out, uint32_t *fps, uint64_t *nextUs)
{
    std::lock_guard lock(g_mutex);
    if (vissDev < 0 || vissDev >= VISS_MAX_DEV_NUM || !g_viss[vissDev].enabled)
        return false;
    VissDev &d = g_viss[vissDev];
    // Drops the caller's previous frame first, so its buffer can count as free in the search
    // below.
    out.reset();
    // A count of 1 means that only the pool refers to the frame, and nobody else can pick it up
    // from there while the lock is held.
    for (auto &f : d.pool)
        if (f.use_count() == 1) {
            out = f;
            break;
        }
    if (!out && d.pool.size() < 8) {
        out = std::make_shared<Frame>(d.picture.w, d.picture.h);
        d.pool.push_back(out);
    }
    if (!out)
        return false; // every buffer still in use downstream: drop this frame
    *fps = d.attr.u32Fps ? d.attr.u32Fps : 25;
    out->pts = d.slots.Take(NowUs(), *fps);
    *nextUs = d.slots.Next();
    // Taken only once a buffer is secured, so a dropped frame leaves no gap in the numbers.
    out->seq = d.seq++;
    HOST_SCENE_TRUTH_S truth{};
    d.truthKnown = d.source->Next(*out, &truth);
    if (d.truthKnown) {
        truth.u32FrameSeq = out->seq;
        truth.u64PTS = out->pts;
        truth.u32SensorWidth = out->w;
        truth.u32SensorHeight = out->h;
        // The table reaches back at most 64 frames: frame 100 goes to entry 100 % 64 = 36 and
        // replaces frame 36.
        d.truth[out->seq % 64] = truth;
    }
    return true;
}

} // namespace hostmedia

extern "C" {

EI_S32 HOST_MEDIA_GetSceneTruth(EI_U32 u32FrameSeq, HOST_SCENE_TRUTH_S *pstTruth)
{
    if (pstTruth == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    for (int dev = 0; dev < VISS_MAX_DEV_NUM; dev++) {
        const VissDev &d = g_viss[dev];
        if (!d.enabled)
            continue;
        if (!d.truthKnown)
            return HM_ERR(EI_ID_VISS, EN_ERR_NOT_SUPPORT);
        if (d.seq == 0)
            return HM_ERR(EI_ID_VISS, EN_ERR_UNEXIST);
        EI_U32 seq = u32FrameSeq == HOST_SCENE_NEWEST ? d.seq - 1 : u32FrameSeq;
        const HOST_SCENE_TRUTH_S &t = d.truth[seq % 64];
        // The entry may hold another frame with the same remainder: after frame 100, a request for
        // frame 36 finds number 100 here and fails. An entry never written is all zeros and would
        // pass for frame 0 without the width test.
        if (t.u32FrameSeq != seq || t.u32SensorWidth == 0)
            return HM_ERR(EI_ID_VISS, EN_ERR_UNEXIST);
        *pstTruth = t;
        return EI_SUCCESS;
    }
    return HM_ERR(EI_ID_VISS, EN_ERR_SYS_NOTREADY);
}

EI_S32 EI_MI_VISS_RegisterSensor(VISS_DEV dev, const SNS_OBJ_S *pstSns, EI_S32 s32SnsCode)
{
    VISS_CHECK(dev);
    if (pstSns == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    g_viss[dev].sns = pstSns;
    g_viss[dev].snsCode = s32SnsCode;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_RegisterExtDev(VISS_DEV dev, const VISS_EXT_DEV_OBJ_S *pstExt)
{
    VISS_CHECK(dev);
    if (pstExt == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    g_viss[dev].ext = pstExt;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_ExtDevInit(VISS_DEV dev)
{
    // Needs a registered object, so ext is set by the time ExtDevSetAttr calls through it. VissDev
    // is spelled out because a lambda cannot take part in deducing it.
    return SetFlag<VissDev>(dev, &VissDev::extInit, true, [](const VissDev &d) { return d.ext != nullptr; });
}

EI_S32 EI_MI_VISS_ExtDevExit(VISS_DEV dev)
{
    return SetFlag(dev, &VissDev::extInit, false);
}

EI_S32 EI_MI_VISS_ExtDevSetAttr(VISS_DEV dev, const VISS_EXT_DEV_ATTR_S *pstAttr)
{
    VISS_CHECK(dev);
    const VISS_EXT_DEV_OBJ_S *ext;
    {
        // Only the pointer is fetched under the lock. IrCutSetAttr takes g_mutex itself, so
        // calling the driver with the lock held would deadlock.
        std::lock_guard lock(g_mutex);
        if (!g_viss[dev].extInit)
            return HM_ERR(EI_ID_VISS, EN_ERR_NOT_PERM);
        ext = g_viss[dev].ext;
    }
    return ext->pfnSetAttr(dev, pstAttr);
}

EI_S32 EI_MI_VISS_ExtDevGetAttr(VISS_DEV dev, VISS_EXT_DEV_ATTR_S *pstAttr)
{
    return GetRecord(dev, &VissDev::extAttr, pstAttr);
}

EI_S32 EI_MI_VISS_EnDevClk(VISS_DEV dev)
{
    return SetFlag(dev, &VissDev::clock, true);
}

EI_S32 EI_MI_VISS_ResetDev(VISS_DEV dev)
{
    return SetFlag<VissDev>(
        dev, &VissDev::reset, true, [](const VissDev &d) { return d.clock; }, EN_ERR_SYS_NOTREADY);
}

EI_S32 EI_MI_VISS_SetDevAttr(VISS_DEV dev, const VISS_DEV_ATTR_S *pstAttr)
{
    VISS_CHECK(dev);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    // Both sides must be even because the chroma planes halve them, so 1280x719 is refused. A rate
    // of 0 passes, and VissTakeFrame reads it as 25.
    if (pstAttr->stSize.u32Width < 16 || pstAttr->stSize.u32Height < 16 || pstAttr->stSize.u32Width % 2 ||
        pstAttr->stSize.u32Height % 2 || pstAttr->u32Fps > 120)
        return HM_ERR(EI_ID_VISS, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    // The source and the picture size are fixed at enable, so the attributes may not change until
    // DisableDev.
    if (g_viss[dev].enabled)
        return HM_ERR(EI_ID_VISS, EN_ERR_NOT_PERM);
    g_viss[dev].attr = *pstAttr;
    g_viss[dev].attrSet = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_GetDevAttr(VISS_DEV dev, VISS_DEV_ATTR_S *pstAttr)
{
    VISS_CHECK(dev);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_VISS, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (!g_viss[dev].attrSet)
        return HM_ERR(EI_ID_VISS, EN_ERR_NOT_CONFIG);
    *pstAttr = g_viss[dev].attr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_EnableSnsMclk(VISS_DEV dev, EI_U32 u32Mclk)
{
    VISS_CHECK(dev);
    std::lock_guard lock(g_mutex);
    g_viss[dev].mclk = u32Mclk;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_InitSns(VISS_DEV dev)
{
    return SetFlag<VissDev>(dev, &VissDev::snsInit, true,
                            [](const VissDev &d) { return d.sns != nullptr && d.attrSet; });
}

EI_S32 EI_MI_VISS_EnableDev(VISS_DEV dev)
{
    VISS_CHECK(dev);
    std::lock_guard lock(g_mutex);
    VissDev &d = g_viss[dev];
    if (!d.snsInit)
        return HM_ERR(EI_ID_VISS, EN_ERR_NOT_CONFIG);
    // Enabling twice succeeds without effect, so a running source and its time grid are not
    // disturbed.
    if (!d.enabled) {
        d.picture = HostPictureSize(d.attr.stSize.u32Width, d.attr.stSize.u32Height);
        d.source = MakeVideoSource(d.picture.w, d.picture.h, d.attr.u32Fps);
        d.slots = SensorSlots{};
        d.enabled = true;
    }
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_DisableDev(VISS_DEV dev)
{
    VISS_CHECK(dev);
    std::lock_guard lock(g_mutex);
    // snsInit and attr stay, so the device can be enabled again directly. Clearing the pool drops
    // only its own references: frames held downstream live on until released, and the next enable
    // starts with buffers of its own size.
    g_viss[dev].enabled = false;
    g_viss[dev].source.reset();
    g_viss[dev].pool.clear();
    return EI_SUCCESS;
}

EI_S32 EI_MI_VISS_ExitSns(VISS_DEV dev)
{
    return SetFlag(dev, &VissDev::snsInit, false);
}

EI_S32 EI_MI_AE_Register(ISP_DEV dev, const ISP_3A_LIB_S *pstLib)
{
    return Register3A(dev, pstLib, &IspDev::ae, true);
}

EI_S32 EI_MI_AE_UnRegister(ISP_DEV dev, const ISP_3A_LIB_S *pstLib)
{
    return Register3A(dev, pstLib, &IspDev::ae, false);
}

EI_S32 EI_MI_AWB_Register(ISP_DEV dev, const ISP_3A_LIB_S *pstLib)
{
    return Register3A(dev, pstLib, &IspDev::awb, true);
}

EI_S32 EI_MI_AWB_UnRegister(ISP_DEV dev, const ISP_3A_LIB_S *pstLib)
{
    return Register3A(dev, pstLib, &IspDev::awb, false);
}

EI_S32 EI_MI_ISP_MemInit(ISP_DEV dev)
{
    return SetFlag<IspDev>(dev, &IspDev::mem, true, [](const IspDev &d) { return d.sensor; });
}

EI_S32 EI_MI_ISP_MemExit(ISP_DEV dev)
{
    return SetFlag(dev, &IspDev::mem, false);
}

EI_S32 EI_MI_ISP_SetPubAttr(ISP_DEV dev, const ISP_PUB_ATTR_S *pstAttr)
{
    ISP_CHECK(dev);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_ISP, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    g_isp[dev].pub = *pstAttr;
    g_isp[dev].pubSet = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_ISP_GetPubAttr(ISP_DEV dev, ISP_PUB_ATTR_S *pstAttr)
{
    return GetRecord(dev, &IspDev::pub, pstAttr);
}

EI_S32 EI_MI_ISP_Init(ISP_DEV dev)
{
    ISP_CHECK(dev);
    std::lock_guard lock(g_mutex);
    IspDev &d = g_isp[dev];
    // These steps may come in any order, but all must be done; the sensor is covered through mem,
    // which asks for it.
    if (!d.mem || !d.pubSet || !d.ae || !d.awb)
        return HM_ERR(EI_ID_ISP, EN_ERR_NOT_CONFIG);
    d.init = true;
    // Clears the request left by an earlier EI_MI_ISP_Exit; otherwise the next run loop would end
    // at once.
    d.exit = false;
    return EI_SUCCESS;
}

// Runs the frame loop on the calling thread and, once started, returns only after EI_MI_ISP_Exit,
// so it needs a thread of its own. g_mutex is taken in short stretches, since VissTakeFrame locks
// it too.
EI_S32 EI_MI_ISP_Run(ISP_DEV dev)
{
    ISP_CHECK(dev);
    IspDev &d = g_isp[dev];
    {
        std::lock_guard lock(g_mutex);
        if (!d.init)
            return HM_ERR(EI_ID_ISP, EN_ERR_NOT_CONFIG);
        if (d.running.exchange(true))
            return HM_ERR(EI_ID_ISP, EN_ERR_BUSY);
    }
    ColourPass colour;
    bool night = false;
    while (!d.exit) {
        int ippuDev, vissDev;
        FramePtr frame;
        uint32_t fps = 25;
        uint64_t next = 0;
        // Covers an ISP without a device pair, a sensor that is not enabled and a frame dropped
        // for lack of buffers. Trying again every 20 ms lets the loop start before the sensor
        // does.
        if (!IppuDevOfIsp(dev, &ippuDev, &vissDev) || !VissTakeFrame(vissDev, frame, &fps, &next)) {
            SleepUntilUs(NowUs() + 20000);
            continue;
        }
        ISP_EFFECT_ATTR_S effect;
        bool baw;
        {
            // Copies the settings so that the pixel work runs without the lock and a frame uses
            // one consistent set; a change shows from the next frame on.
            std::lock_guard lock(g_mutex);
            effect = d.effect;
            baw = d.baw;
        }
        colour.Apply(effect, *frame);
        // 128 means no colour in I420. The chroma planes follow luma in one buffer, so filling
        // from U() to the end covers both.
        if (baw)
            memset(frame->U(), 128, frame->data.size() - size_t(frame->w) * frame->h);
        // Between checks night keeps its last value: at 25 fps the file is read at frames 0, 25
        // and 50. fps cannot be 0 here, as VissTakeFrame replaces 0 by 25.
        if (frame->seq % fps == 0) // the detector's file is looked at once a second
            night = IrDetectorState() != 0;
        {
            std::lock_guard lock(g_mutex);
            d.info.u64PTS = frame->pts;
            d.info.s32BV = night ? 100 : 3000;
        }
        IppuDeliver(ippuDev, frame);
        // Gives up the loop's reference before the sleep, so the buffer is free as soon as the
        // receivers let go of it.
        frame.reset();
        // On to the sensor's next frame; when this one took longer than its
        // slot, the frame of the slot begun last (the sensor dropped those
        // before it).
        SleepUntilUs(next);
    }
    d.running = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_ISP_Exit(ISP_DEV dev)
{
    ISP_CHECK(dev);
    // Only asks the loop to end: it sees exit at the top of its next turn, after any sleep under
    // way. With init cleared, a new run needs EI_MI_ISP_Init first.
    std::lock_guard lock(g_mutex);
    g_isp[dev].exit = true;
    g_isp[dev].init = false;
    return EI_SUCCESS;
}

// Makes the getter and setter for one field of IspDev: EffectAttr, for example, gives
// EI_MI_ISP_GetEffectAttr and EI_MI_ISP_SetEffectAttr.
#define ISP_ATTR_ACCESSORS(Name, field, Type)                                                                    \
    EI_S32 EI_MI_ISP_Get##Name(ISP_DEV dev, Type *pstAttr) { return GetRecord(dev, &IspDev::field, pstAttr); } \
    EI_S32 EI_MI_ISP_Set##Name(ISP_DEV dev, const Type *pstAttr)                                                 \
    {                                                                                                            \
        ISP_CHECK(dev);                                                                                          \
        if (pstAttr == nullptr)                                                                                  \
            return HM_ERR(EI_ID_ISP, EN_ERR_NULL_PTR);                                                           \
        std::lock_guard lock(g_mutex);                                                                           \
        g_isp[dev].field = *pstAttr;                                                                             \
        return EI_SUCCESS;                                                                                       \
    }
ISP_ATTR_ACCESSORS(EffectAttr, effect, ISP_EFFECT_ATTR_S)
ISP_ATTR_ACCESSORS(AeAttr, ae_attr, ISP_AE_ATTR_S)
EI_S32 EI_MI_ISP_GetIrdAttr(ISP_DEV dev, ISP_IRD_ATTR_S *pstAttr)
{
    // The state comes from the file at each call and replaces whatever a setter stored. Testing
    // ret first keeps a null pstAttr from being written through.
    EI_S32 ret = GetRecord(dev, &IspDev::ird, pstAttr);
    if (ret == EI_SUCCESS)
        pstAttr->s8State = IrDetectorState();
    return ret;
}

EI_S32 EI_MI_ISP_SetIrdAttr(ISP_DEV dev, const ISP_IRD_ATTR_S *pstAttr)
{
    ISP_CHECK(dev);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_ISP, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    g_isp[dev].ird = *pstAttr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_ISP_SetBawMode(ISP_DEV dev, EI_BOOL bEnable)
{
    return SetFlag(dev, &IspDev::baw, bEnable != 0);
}

EI_S32 EI_MI_ISP_GetFrameInfo(ISP_DEV dev, ISP_FRAME_INFO_S *pstInfo)
{
    ISP_CHECK(dev);
    if (pstInfo == nullptr)
        return HM_ERR(EI_ID_ISP, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (!g_isp[dev].running)
        return HM_ERR(EI_ID_ISP, EN_ERR_SYS_NOTREADY);
    *pstInfo = g_isp[dev].info;
    return EI_SUCCESS;
}

} // extern "C"
