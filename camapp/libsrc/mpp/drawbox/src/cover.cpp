/*
 * Turns the fractional privacy rectangles of the video settings into cover regions on the encoder
 * channels. Init creates and attaches one region per rectangle, a settings change only rewrites
 * the attributes of the attached regions, and deinit destroys them, so init has to come first. The
 * calls share nothing but the fixed handle numbers, and the second stream is touched only while
 * its encoding is switched on.
 */
#include "cover.h"

#include <algorithm>

#include "Cfg_Video.h"
#include "app_log.h"
#include "mi_rgn.h"

namespace {

// Handle of each stream's first cover; rectangle n takes the base plus n, so five rectangles use
// 94 to 98 and 102 to 106 and the ranges do not meet.
constexpr int kFirstHandle[2] = {94, 102};

bool StreamOn(const VideoCfg *video, int stream) { return stream == 0 || video->SecondStream.EncodeVideo != 0; }

MDP_CHN_S Chn(int stream) { return {EI_ID_VENC, 0, stream}; }

// A fraction of the picture from the settings (any float a client sent):
// NaN and values outside [0, limit] are brought inside.
float Fraction(float f, float limit) { return f > 0 ? std::min(f, limit) : 0; }

// Cover n of a stream from ShelterInfo: the fractions times the stream's
// size (truncated), kept inside the picture; hidden when covers are off or
// it comes out empty.
RGN_CHN_ATTR_S CoverAttr(const VideoCfg *video, int stream, int n)
{
    const VideoStreamInfo &s = stream == 0 ? video->MainStream : video->SecondStream;
    const ShelterRect &r = video->ShelterInfo.Rect[n];
    float w = float(s.Width), h = float(s.Height);
    // The corner is limited first because the size may then take only what is left beside it: x
    // 0.75 and w 0.5 on a 1920 wide stream give left 1440 and width 480, not 960.
    const float x = Fraction(r.x, 1), y = Fraction(r.y, 1);
    RGN_CHN_ATTR_S a{};
    a.enType = COVER_RGN;
    a.unChnAttr.stCoverChn = {
        {EI_S32(w * x), EI_S32(h * y), EI_U32(w * Fraction(r.w, 1 - x)), EI_U32(h * Fraction(r.h, 1 - y))}, r.c};
    const RECT_S &rect = a.unChnAttr.stCoverChn.stRect;
    // A side of less than one pixel truncates to zero and hides the cover: 0.0001 of 1920 is
    // 0.192, so 0.
    a.bShow = video->ShelterInfo.Enable != 0 && rect.u32Width != 0 && rect.u32Height != 0 ? EI_TRUE : EI_FALSE;
    return a;
}

int cover_create(VideoCfg *video, int stream)
{
    APP_LOG_DEBUG("[%s %d] *****len:%d\n", __func__, __LINE__, SHELTER_RECT_NUM);
    int ret = 0;
    for (int n = 0; n < SHELTER_RECT_NUM; n++) {
        RGN_ATTR_S attr{};
        attr.enType = COVER_RGN;
        RGN_HANDLE h = kFirstHandle[stream] + n;
        ret = EI_MI_RGN_Create(h, &attr);
        if (ret != EI_SUCCESS) {
            APP_LOG_ERROR("cover %d of stream %d: EI_MI_RGN_Create failed with %#x\n", n, stream, ret);
            // Without a region there is nothing to attach; the remaining rectangles are still
            // tried.
            continue;
        }
        MDP_CHN_S chn = Chn(stream);
        RGN_CHN_ATTR_S a = CoverAttr(video, stream, n);
        ret = EI_MI_RGN_AddToChn(h, &chn, &a);
        if (ret != EI_SUCCESS)
            APP_LOG_ERROR("cover %d of stream %d: EI_MI_RGN_AddToChn failed with %#x\n", n, stream, ret);
    }
    return ret;
}

} // namespace

int cover_init(VideoCfg *video)
{
    if (video == nullptr)
        return -1;
    int ret = cover_create(video, 0);
    if (StreamOn(video, 1))
        ret = cover_create(video, 1);
    return ret;
}

int cover_set_attr(VideoCfg *video)
{
    if (video == nullptr)
        return -1;
    int ret = 0;
    for (int s = 0; s < 2 && StreamOn(video, s); s++)
        for (int n = 0; n < SHELTER_RECT_NUM; n++) {
            MDP_CHN_S chn = Chn(s);
            RGN_CHN_ATTR_S a = CoverAttr(video, s, n);
            ret = EI_MI_RGN_SetChnAttr(kFirstHandle[s] + n, &chn, &a);
        }
    return ret;
}

int cover_deinit(VideoCfg *video)
{
    if (video == nullptr)
        return -1;
    int ret = 0;
    for (int s = 0; s < 2 && StreamOn(video, s); s++)
        for (int n = 0; n < SHELTER_RECT_NUM; n++)
            if (EI_S32 err = EI_MI_RGN_Destroy(kFirstHandle[s] + n))
                ret = err;
    return ret;
}
