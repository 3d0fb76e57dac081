// Scaler devices: every sensor frame is scaled (libswscale), mirrored and
// flipped per channel, kept for EI_MI_IPPU_GetChnFrame and handed to the
// encoders linked to the channel.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

#include "internal.h"
#include "mi_ippu.h"
#include "mi_venc.h"

using namespace hostmedia;

namespace {

// Settings, scaler state and pictures of one channel. The settings, snapCount, recent, handedOut
// and nextIdx are used under g_mutex, while Produce works on sws, scaled, pool and frcCredit
// without it, so that a slow scale doesn't hold up the API calls.
struct Chn {
    bool attrSet = false, enabled = false;
    IPPU_CHN_ATTR_S attr{};
    IPPU_CHN_ATTR_S made{}; // attr with the size of the pictures made (HostPictureSize)
    SwsContext *sws = nullptr;
    std::unique_ptr<Frame> scaled; // scaler output before mirror/flip
    // Frames kept for reuse. One is free again when the pool holds its last reference, so recent,
    // handedOut and the encoders need no explicit give-back.
    std::vector<FramePtr> pool;
    // Frame-rate credit carried from one sensor frame to the next, see Produce.
    int frcCredit = 0;
    // Snapshots still owed; each picture made while this is above zero uses up one.
    EI_U32 snapCount = 0;
    std::deque<FramePtr> recent;
    // Frames the application holds, by the u32BufIdx it was given. The reference here keeps the
    // planes valid and out of PoolFrame's reach until the release.
    std::map<EI_U32, FramePtr> handedOut;
    EI_U32 nextIdx = 1;
};

struct Dev {
    bool created = false, started = false;
    IPPU_DEV_ATTR_S attr{};
    Chn chn[IPPU_MAX_CHN_NUM];
};

// Platform state lives for the whole process (never destroyed while threads run).
std::mutex &g_mutex = *new std::mutex;
// Shared by all channels, so a wake-up doesn't say whose frame arrived and each waiter has to
// check its own channel.
std::condition_variable &g_frameCv = *new std::condition_variable;
Dev *const g_dev = new Dev[IPPU_MAX_DEV_NUM];

// Returns from the calling function when a number is out of range, so it has to come before g_dev
// is indexed. Calls that concern a whole device pass 0 as the channel, which always passes.
#define IPPU_CHECK(dev, chn)                                                                                     \
    if ((dev) < 0 || (dev) >= IPPU_MAX_DEV_NUM)                                                                 \
        return HM_ERR(EI_ID_IPPU, EN_ERR_INVALID_DEVID);                                                        \
    if ((chn) < 0 || (chn) >= IPPU_MAX_CHN_NUM)                                                                 \
        return HM_ERR(EI_ID_IPPU, EN_ERR_INVALID_CHNID);

// Starts or stops a created device.
EI_S32 SetStarted(IPPU_DEV dev, bool on)
{
    IPPU_CHECK(dev, 0);
    std::lock_guard lock(g_mutex);
    if (!g_dev[dev].created)
        return HM_ERR(EI_ID_IPPU, EN_ERR_UNEXIST);
    // Starting a started device or stopping a stopped one succeeds and changes nothing.
    g_dev[dev].started = on;
    return EI_SUCCESS;
}

// d = s with its bytes in reverse order, eight at a time.
void ReverseRow(const uint8_t *s, uint8_t *d, uint32_t w)
{
    // With w = 10, the first round loads s[2..9] and stores them reversed in d[0..7]; the byte
    // loop then sets d[8] = s[1] and d[9] = s[0]. The two rows must not overlap.
    uint32_t c = 0;
    for (; c + 8 <= w; c += 8) {
        uint64_t v;
        // memcpy, because s + w - c - 8 and d + c need not be aligned for a 64-bit access.
        memcpy(&v, s + w - c - 8, 8);
        v = __builtin_bswap64(v);
        memcpy(d + c, &v, 8);
    }
    for (; c < w; c++)
        d[c] = s[w - 1 - c];
}

// Copies one plane, mirrored (columns reversed) and/or flipped (rows reversed).
void CopyPlane(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, bool mirror, bool flip)
{
    for (uint32_t r = 0; r < h; r++) {
        // Rows are packed without padding, so the stride equals w. With flip and h = 4, output row
        // 0 reads source row 3.
        const uint8_t *s = src + size_t(flip ? h - 1 - r : r) * w;
        uint8_t *d = dst + size_t(r) * w;
        if (!mirror) {
            memcpy(d, s, w);
            continue;
        }
        ReverseRow(s, d, w);
    }
}

// Both frames must have the same size, as only src's is looked at. The chroma planes are half as
// wide and high, hence the even sizes SetChnAttr insists on.
void Transform(Frame &src, Frame &dst, bool mirror, bool flip)
{
    CopyPlane(src.Y(), dst.Y(), src.w, src.h, mirror, flip);
    CopyPlane(src.U(), dst.U(), src.w / 2, src.h / 2, mirror, flip);
    CopyPlane(src.V(), dst.V(), src.w / 2, src.h / 2, mirror, flip);
}

// Hands out a pooled frame of this size that nobody else holds, or a new one. Once the pool has 8
// entries a new frame isn't kept and is freed with its last reference. A reused frame still has
// its old pixels, flags, time and number, which the callers overwrite.
FramePtr PoolFrame(Chn &c, uint32_t w, uint32_t h)
{
    for (auto &f : c.pool)
        if (f.use_count() == 1 && f->w == w && f->h == h)
            return f;
    auto f = std::make_shared<Frame>(w, h);
    if (c.pool.size() < 8)
        c.pool.push_back(f);
    return f;
}

// The channel's picture of one sensor frame; null when its frame-rate
// control skips this frame.
FramePtr Produce(Chn &c, const IPPU_CHN_ATTR_S &a, const FramePtr &in)
{
    int src = a.stFrameRate.s32SrcFrameRate, dst = a.stFrameRate.s32DstFrameRate;
    // Each sensor frame earns dst credits and a picture costs src. With 30 to 20 the credit goes
    // 20 (skipped), 40 (made, 10 left), 30 (made, 0 left), so two of three frames pass, evenly
    // spread. Rates of zero or below, or dst not under src, let every frame through.
    if (src > 0 && dst > 0 && dst < src) {
        c.frcCredit += dst;
        if (c.frcCredit < src)
            return nullptr;
        c.frcCredit -= src;
    }
    // With nothing to change, the sensor frame itself is passed on without a copy. It is then
    // shared with other holders, so nothing downstream in this path may write to it.
    bool sameSize = a.u32Width == in->w && a.u32Height == in->h;
    if (sameSize && !a.bMirror && !a.bFlip)
        return in;
    FramePtr out = PoolFrame(c, a.u32Width, a.u32Height);
    Frame *from = in.get();
    if (!sameSize) {
        // Scaling alone writes straight into the output. Together with mirror or flip it goes
        // through c.scaled first, since Transform can't work in place.
        bool direct = !a.bMirror && !a.bFlip;
        if (!direct && (!c.scaled || c.scaled->w != a.u32Width || c.scaled->h != a.u32Height))
            c.scaled = std::make_unique<Frame>(a.u32Width, a.u32Height);
        Frame *target = direct ? out.get() : c.scaled.get();
        // Keeps the context while sizes stay the same and replaces it when they change, so new
        // channel attributes need no extra handling here.
        c.sws = sws_getCachedContext(c.sws, in->w, in->h, AV_PIX_FMT_YUV420P, a.u32Width, a.u32Height,
                                     AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        const uint8_t *sp[3] = {in->Y(), in->U(), in->V()};
        int ss[3] = {int(in->w), int(in->w / 2), int(in->w / 2)};
        uint8_t *dp[3] = {target->Y(), target->U(), target->V()};
        int ds[3] = {int(a.u32Width), int(a.u32Width / 2), int(a.u32Width / 2)};
        sws_scale(c.sws, sp, ss, 0, in->h, dp, ds);
        // A pooled frame may still carry the flags of an earlier use.
        out->mirrored = out->flipped = false;
        if (direct)
            return out;
        from = c.scaled.get();
    }
    Transform(*from, *out, a.bMirror, a.bFlip);
    out->mirrored = a.bMirror, out->flipped = a.bFlip;
    return out;
}

} // namespace

namespace hostmedia {

// Finds the first started device fed by this ISP. The outputs are left untouched when the result
// is false.
bool IppuDevOfIsp(int ispDev, int *ippuDev, int *vissDev)
{
    std::lock_guard lock(g_mutex);
    for (int d = 0; d < IPPU_MAX_DEV_NUM; d++)
        if (g_dev[d].started && g_dev[d].attr.s32IspDev == ispDev) {
            *ippuDev = d;
            *vissDev = g_dev[d].attr.s32VissDev;
            return true;
        }
    return false;
}

// Runs one sensor frame through each enabled channel in turn. The lock is taken twice for short
// spells, around the settings and around the queue, and is free during scaling and the hand-over
// to the encoders.
void IppuDeliver(int ippuDev, const FramePtr &sensorFrame)
{
    for (int n = 0; n < IPPU_MAX_CHN_NUM; n++) {
        Chn &c = g_dev[ippuDev].chn[n];
        IPPU_CHN_ATTR_S attr;
        {
            std::lock_guard lock(g_mutex);
            if (!g_dev[ippuDev].started || !c.enabled)
                continue;
            // A copy, so that a SetChnAttr during scaling takes effect from the next frame rather
            // than in the middle of this one.
            attr = c.made;
        }
        // Only this thread touches the channel's scaler state.
        FramePtr out = Produce(c, attr, sensorFrame);
        // A frame skipped by rate control leaves the queue and the owed snapshots as they were.
        if (!out)
            continue;
        bool snap = false;
        {
            std::lock_guard lock(g_mutex);
            // Scaled frames keep the sensor frame's time and number.
            if (out != sensorFrame)
                out->pts = sensorFrame->pts, out->seq = sensorFrame->seq;
            c.recent.push_back(out);
            // The oldest pictures go first when nobody fetches them. A depth of 0 keeps two, so
            // the third picture pushes out the first.
            while (c.recent.size() > (attr.u32Depth ? attr.u32Depth : 2))
                c.recent.pop_front();
            if (c.snapCount > 0) {
                snap = true;
                c.snapCount--;
            }
        }
        // All waiters are woken, as notify_one could pick one waiting on another channel.
        g_frameCv.notify_all();
        for (const MDP_CHN_S &to : LinkedFrom(EI_ID_IPPU, ippuDev, n))
            if (to.enModId == EI_ID_VENC)
                VencSubmit(to.s32ChnId, out, snap);
    }
}

} // namespace hostmedia

extern "C" {

EI_S32 EI_MI_IPPU_Create(IPPU_DEV dev, const IPPU_DEV_ATTR_S *pstAttr)
{
    IPPU_CHECK(dev, 0);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (g_dev[dev].created)
        return HM_ERR(EI_ID_IPPU, EN_ERR_EXIST);
    g_dev[dev].created = true;
    g_dev[dev].attr = *pstAttr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_Destroy(IPPU_DEV dev)
{
    IPPU_CHECK(dev, 0);
    std::lock_guard lock(g_mutex);
    if (!g_dev[dev].created)
        return HM_ERR(EI_ID_IPPU, EN_ERR_UNEXIST);
    // The device has to be stopped first.
    if (g_dev[dev].started)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NOT_PERM);
    for (Chn &c : g_dev[dev].chn) {
        // The context is a raw pointer that Chn doesn't free itself, so it must go before the
        // reset. Null is fine for a channel that never scaled.
        sws_freeContext(c.sws);
        // Drops settings, pool, queue and handed-out entries, and restarts the buffer numbers at
        // 1. Frames an encoder still references live on until it lets go.
        c = Chn{};
    }
    g_dev[dev].created = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_Start(IPPU_DEV dev) { return SetStarted(dev, true); }

EI_S32 EI_MI_IPPU_Stop(IPPU_DEV dev) { return SetStarted(dev, false); }

EI_S32 EI_MI_IPPU_SetChnAttr(IPPU_DEV dev, IPPU_CHN chn, const IPPU_CHN_ATTR_S *pstAttr)
{
    IPPU_CHECK(dev, chn);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    if (pstAttr->u32Width < 16 || pstAttr->u32Height < 16 || pstAttr->u32Width % 2 || pstAttr->u32Height % 2 ||
        pstAttr->enPixelFormat != PIX_FMT_YUV_PLANAR_420)
        return HM_ERR(EI_ID_IPPU, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    if (!g_dev[dev].created)
        return HM_ERR(EI_ID_IPPU, EN_ERR_UNEXIST);
    Chn &c = g_dev[dev].chn[chn];
    // attr keeps the size asked for, which GetChnAttr reports back; made carries the size
    // IppuDeliver really produces.
    c.attr = c.made = *pstAttr;
    PictureSize made = HostPictureSize(pstAttr->u32Width, pstAttr->u32Height);
    c.made.u32Width = made.w;
    c.made.u32Height = made.h;
    c.attrSet = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_GetChnAttr(IPPU_DEV dev, IPPU_CHN chn, IPPU_CHN_ATTR_S *pstAttr)
{
    IPPU_CHECK(dev, chn);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (!g_dev[dev].chn[chn].attrSet)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NOT_CONFIG);
    *pstAttr = g_dev[dev].chn[chn].attr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_EnableChn(IPPU_DEV dev, IPPU_CHN chn)
{
    IPPU_CHECK(dev, chn);
    std::lock_guard lock(g_mutex);
    // This also covers a device that doesn't exist: attrSet is set only on a created device and
    // cleared by Destroy.
    if (!g_dev[dev].chn[chn].attrSet)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NOT_CONFIG);
    g_dev[dev].chn[chn].enabled = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_DisableChn(IPPU_DEV dev, IPPU_CHN chn)
{
    IPPU_CHECK(dev, chn);
    std::lock_guard lock(g_mutex);
    g_dev[dev].chn[chn].enabled = false;
    // Queued pictures are dropped, but those handed out stay valid and can still be released. The
    // attributes stay too, so the channel can be enabled again as it is.
    g_dev[dev].chn[chn].recent.clear();
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_GetChnFrame(IPPU_DEV dev, IPPU_CHN chn, VIDEO_FRAME_INFO_S *pstFrame, EI_S32 s32MilliSec)
{
    IPPU_CHECK(dev, chn);
    if (pstFrame == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    std::unique_lock lock(g_mutex);
    Chn &c = g_dev[dev].chn[chn];
    if (!c.enabled)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NOT_PERM);
    auto ready = [&] { return !c.recent.empty() || !c.enabled; };
    // Negative waits without limit; 0 checks once and reports a timeout if no picture is queued.
    if (s32MilliSec < 0)
        g_frameCv.wait(lock, ready);
    else if (!g_frameCv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), ready))
        return HM_ERR(EI_ID_IPPU, EN_ERR_TIMEOUT);
    // The wait also ends when the channel is disabled, and then there is nothing to take.
    if (c.recent.empty())
        return HM_ERR(EI_ID_IPPU, EN_ERR_BUF_EMPTY);
    // Oldest first, and taken out of the queue, so each picture goes to one caller.
    FramePtr f = c.recent.front();
    c.recent.pop_front();
    *pstFrame = {};
    pstFrame->u32PoolId = EI_U32(chn);
    // This number is the key ReleaseChnFrame looks up, so the caller has to hand it back
    // unchanged.
    pstFrame->u32BufIdx = c.nextIdx++;
    f->Describe(&pstFrame->stVFrame);
    c.handedOut[pstFrame->u32BufIdx] = std::move(f);
    return EI_SUCCESS;
}

EI_S32 EI_MI_IPPU_ReleaseChnFrame(IPPU_DEV dev, IPPU_CHN chn, const VIDEO_FRAME_INFO_S *pstFrame)
{
    IPPU_CHECK(dev, chn);
    if (pstFrame == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    // Nothing is erased for an unknown number or a second release, and both are reported as an
    // illegal parameter.
    if (g_dev[dev].chn[chn].handedOut.erase(pstFrame->u32BufIdx) == 0)
        return HM_ERR(EI_ID_IPPU, EN_ERR_ILLEGAL_PARAM);
    return EI_SUCCESS;
}

EI_S32 HOST_MEDIA_GetFrameOrigin(EI_UL ulPlane0, HOST_FRAME_ORIGIN_S *pstOrigin)
{
    if (pstOrigin == nullptr)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NULL_PTR);
    // Looks the frame up by the address of its Y plane among those handed out, so it has to be
    // asked between GetChnFrame and ReleaseChnFrame.
    std::lock_guard lock(g_mutex);
    for (int d = 0; d < IPPU_MAX_DEV_NUM; d++)
        for (const Chn &c : g_dev[d].chn)
            for (const auto &[idx, f] : c.handedOut)
                if (EI_UL(f->data.data()) == ulPlane0) {
                    pstOrigin->u32FrameSeq = f->seq;
                    pstOrigin->bMirror = f->mirrored ? EI_TRUE : EI_FALSE;
                    pstOrigin->bFlip = f->flipped ? EI_TRUE : EI_FALSE;
                    return EI_SUCCESS;
                }
    return HM_ERR(EI_ID_IPPU, EN_ERR_UNEXIST);
}

EI_S32 EI_MI_IPPU_TriggerSnapFrame(IPPU_DEV dev, IPPU_CHN chn, EI_U32 u32Count)
{
    IPPU_CHECK(dev, chn);
    std::lock_guard lock(g_mutex);
    if (!g_dev[dev].chn[chn].enabled)
        return HM_ERR(EI_ID_IPPU, EN_ERR_NOT_PERM);
    // Requests add up: 2 and then 1 mark the next three pictures made, in IppuDeliver, as
    // snapshots.
    g_dev[dev].chn[chn].snapCount += u32Count;
    return EI_SUCCESS;
}

} // extern "C"
