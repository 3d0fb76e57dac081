// Base library, frame-buffer pools and module links.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal.h"

namespace hostmedia {

// Supplies the host build's frame memory layout, monotonic clock, picture-size bound, logging and
// the table of links between module channels. Frames are single process-memory buffers whose plane
// pointers go out through the vendor-style frame record, so mapping a frame needs no real
// translation. Links are source and destination pairs which the extern "C" calls edit and
// LinkedFrom and LinkedTo read, under one mutex that also guards the buffer-configured flag. The
// module Init calls only report success, so nothing here depends on them having run.
Frame::Frame(uint32_t width, uint32_t height) : w(width), h(height), data(size_t(width) * height * 3 / 2) {}

void Frame::Describe(VIDEO_FRAME_S *out)
{
    *out = {};
    out->u32Width = w;
    out->u32Height = h;
    out->enPixelFormat = PIX_FMT_YUV_PLANAR_420;
    out->u32PlaneNum = 3;
    uint8_t *planes[3] = {Y(), U(), V()};
    // For even sides the three sizes fill the buffer exactly: 1920x1080 gives 2073600 + 518400 +
    // 518400 = 3110400 bytes, which is w * h * 3 / 2.
    uint32_t sizes[3] = {w * h, (w / 2) * (h / 2), (w / 2) * (h / 2)};
    uint32_t strides[3] = {w, w / 2, w / 2};
    for (int i = 0; i < 3; i++) {
        // The "physical" address is the process pointer itself; EI_MI_VBUF_FrameMmap relies on
        // this when it copies it back to the virtual one.
        out->u64PlanePhyAddr[i] = reinterpret_cast<uintptr_t>(planes[i]);
        out->ulPlaneVirAddr[i] = reinterpret_cast<EI_UL>(planes[i]);
        out->u32PlaneSize[i] = sizes[i];
        out->u32PlaneStride[i] = strides[i];
    }
    out->u64PTS = pts;
    out->u32FrameSeq = seq;
}

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void SleepUntilUs(uint64_t deadline)
{
    timespec ts{time_t(deadline / 1000000u), long(deadline % 1000000u) * 1000};
    // The deadline is absolute, so a retry after a signal does not lengthen the wait, and a
    // deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

PictureSize HostPictureSize(uint32_t w, uint32_t h)
{
    const char *env = getenv("CAMAPP_HOST_PICTURE");
    unsigned bw = 0, bh = 0;
    char end = 0;
    if (env == nullptr || *env == 0)
        return {w, h};
    // The extra %c catches trailing text: "640x360" converts two fields and passes, "640x360p"
    // converts three and is refused.
    if (sscanf(env, "%ux%u%c", &bw, &bh, &end) != 2 || bw < 16 || bh < 16) {
        HM_LOG("CAMAPP_HOST_PICTURE=%s is not <width>x<height> (16 or more each): pictures at full size", env);
        return {w, h};
    }
    // Pictures are only ever shrunk to the bound, not enlarged to it.
    if (w <= bw && h <= bh)
        return {w, h};
    // The side that meets the bound first sets the scale.
    uint64_t nw = bw, nh = bh;
    // Compares bw / w with bh / h by cross-multiplying, so no fraction is lost. For 1920x1080
    // bounded by 640x480, 691200 <= 921600, so width decides and the height becomes 1080 * 640 /
    // 1920 = 360.
    if (uint64_t(bw) * h <= uint64_t(bh) * w)
        nh = uint64_t(h) * bw / w;
    else
        nw = uint64_t(w) * bh / h;
    // Sides are rounded down to even because chroma planes are half size; the floor of 16 can bend
    // the aspect ratio of very long, thin pictures.
    return {std::max<uint32_t>(uint32_t(nw) & ~1u, 16), std::max<uint32_t>(uint32_t(nh) & ~1u, 16)};
}

namespace {
// Lives for the whole process (never destroyed while threads run).
std::mutex &g_linkMutex = *new std::mutex;
std::vector<std::pair<MDP_CHN_S, MDP_CHN_S>> &g_links = *new std::vector<std::pair<MDP_CHN_S, MDP_CHN_S>>;
bool g_vbufConfigured = false;

bool Same(const MDP_CHN_S &a, const MDP_CHN_S &b)
{
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}
} // namespace

// Returns a copy, so callers walk the result without the lock. The mutex is not recursive: don't
// call this while holding it.
std::vector<MDP_CHN_S> LinkedFrom(MOD_ID_E mod, int dev, int chn)
{
    std::lock_guard lock(g_linkMutex);
    std::vector<MDP_CHN_S> out;
    MDP_CHN_S src{mod, dev, chn};
    for (auto &l : g_links)
        if (Same(l.first, src))
            out.push_back(l.second);
    return out;
}

bool LinkedTo(MOD_ID_E srcMod, int srcDev, int srcChn, MOD_ID_E dstMod, int dstDev, int dstChn)
{
    for (auto &d : LinkedFrom(srcMod, srcDev, srcChn))
        if (Same(d, MDP_CHN_S{dstMod, dstDev, dstChn}))
            return true;
    return false;
}

} // namespace hostmedia

using namespace hostmedia;

extern "C" {

EI_S32 EI_MI_MBASE_Init(EI_VOID) { return EI_SUCCESS; }
EI_S32 EI_MI_MBASE_Exit(EI_VOID) { return EI_SUCCESS; }

EI_S32 EI_MI_MBASE_GetCurPTS(EI_U64 *pu64CurPts)
{
    if (pu64CurPts == nullptr)
        return HM_ERR(EI_ID_MBASE, EN_ERR_NULL_PTR);
    *pu64CurPts = NowUs();
    return EI_SUCCESS;
}

EI_VOID EI_MI_MBASE_LOG(EI_S32 level, const EI_CHAR *fmt, ...)
{
    // Read once, on the first call; later changes to the environment have no effect. Text that is
    // not a number counts as 0.
    static const int threshold = [] {
        const char *env = getenv("CAMAPP_MEDIA_LOG_LEVEL");
        return env ? atoi(env) : EI_LOG_WARN;
    }();
    if (level > threshold)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

EI_S32 EI_MI_VBUF_Init(EI_VOID) { return EI_SUCCESS; }
EI_S32 EI_MI_VBUF_Exit(EI_VOID) { return EI_SUCCESS; }

EI_S32 EI_MI_VBUF_InitVbufConfig(const VBUF_CONFIG_S *pstConfig)
{
    if (pstConfig == nullptr)
        return HM_ERR(EI_ID_VBUF, EN_ERR_NULL_PTR);
    if (pstConfig->u32PoolCnt == 0 || pstConfig->u32PoolCnt > VBUF_MAX_COMM_POOLS)
        return HM_ERR(EI_ID_VBUF, EN_ERR_ILLEGAL_PARAM);
    // Every pool is checked before the flag is touched, so a refused configuration leaves the
    // state as it was.
    for (EI_U32 i = 0; i < pstConfig->u32PoolCnt; i++) {
        const VBUF_POOL_CONFIG_S &p = pstConfig->astCommPool[i];
        if (p.u32BufCnt == 0 || p.enFormat != PIX_FMT_YUV_PLANAR_420)
            return HM_ERR(EI_ID_VBUF, EN_ERR_ILLEGAL_PARAM);
    }
    std::lock_guard lock(g_linkMutex);
    // A second configuration is refused until EI_MI_VBUF_ExitVbufConfig clears the flag.
    if (g_vbufConfigured)
        return HM_ERR(EI_ID_VBUF, EN_ERR_EXIST);
    g_vbufConfigured = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VBUF_ExitVbufConfig(EI_VOID)
{
    std::lock_guard lock(g_linkMutex);
    g_vbufConfigured = false;
    return EI_SUCCESS;
}

// Frames live in process memory already: mapping only checks the record.
EI_S32 EI_MI_VBUF_FrameMmap(VIDEO_FRAME_INFO_S *pstFrame, EI_U32)
{
    if (pstFrame == nullptr)
        return HM_ERR(EI_ID_VBUF, EN_ERR_NULL_PTR);
    for (EI_U32 i = 0; i < pstFrame->stVFrame.u32PlaneNum && i < 3; i++)
        pstFrame->stVFrame.ulPlaneVirAddr[i] = EI_UL(pstFrame->stVFrame.u64PlanePhyAddr[i]);
    return EI_SUCCESS;
}

EI_S32 EI_MI_VBUF_FrameMunmap(VIDEO_FRAME_INFO_S *pstFrame, EI_U32)
{
    return pstFrame ? EI_SUCCESS : HM_ERR(EI_ID_VBUF, EN_ERR_NULL_PTR);
}

EI_S32 EI_MI_MLINK_Init(EI_VOID) { return EI_SUCCESS; }

EI_S32 EI_MI_MLINK_Exit(EI_VOID)
{
    std::lock_guard lock(g_linkMutex);
    g_links.clear();
    return EI_SUCCESS;
}

EI_S32 EI_MI_MLINK_Link(const MDP_CHN_S *pstSrc, const MDP_CHN_S *pstDst)
{
    if (pstSrc == nullptr || pstDst == nullptr)
        return HM_ERR(EI_ID_MLINK, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_linkMutex);
    // Only the exact pair counts as a duplicate: one source may feed several destinations.
    for (auto &l : g_links)
        if (Same(l.first, *pstSrc) && Same(l.second, *pstDst))
            return HM_ERR(EI_ID_MLINK, EN_ERR_EXIST);
    g_links.emplace_back(*pstSrc, *pstDst);
    return EI_SUCCESS;
}

EI_S32 EI_MI_MLINK_UnLink(const MDP_CHN_S *pstSrc, const MDP_CHN_S *pstDst)
{
    if (pstSrc == nullptr || pstDst == nullptr)
        return HM_ERR(EI_ID_MLINK, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_linkMutex);
    for (auto it = g_links.begin(); it != g_links.end(); ++it)
        if (Same(it->first, *pstSrc) && Same(it->second, *pstDst)) {
            // Erasing invalidates the iterator, so the loop must end here; Link refuses
            // duplicates, so no second match can remain.
            g_links.erase(it);
            return EI_SUCCESS;
        }
    return HM_ERR(EI_ID_MLINK, EN_ERR_UNEXIST);
}

} // extern "C"
