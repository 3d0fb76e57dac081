/*
 * Changes picture settings, mostly by reading an ISP or scaler attribute, altering a few fields
 * and writing it back, and fetches JPEGs from the encoder and raw frames from the scaler. Colour
 * values come in through Orv_SetIPCColor or Orv_InitColor, pass through Ez_Isp_SetlmgParam to
 * Ez_Img_SetCSC, and are kept in runVideoCfg. The snapshot functions share TakeSnapFrame, which
 * holds the encoder frame and lends its parts to a callback that copies or writes them. A
 * triggered snapshot first takes a SnapTurn, which keeps trigger and take paired across threads.
 */
#include "ez_image.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <mutex>

#include "Cfg_Video.h"
#include "app_log.h"
#include "ez_video.h"
#include "mi_ippu.h"
#include "mi_isp.h"
#include "mi_vbuf.h"
#include "mi_venc.h"
#include "mi_viss.h"
#include "root_path.h"
#include "sleep.h"

namespace {

constexpr int kIspDev = 0;
constexpr int kScalerDev = 0;
// The trigger goes to this scaler channel and the picture is taken from kSnapVencChn, so the two
// constants must be changed together.
constexpr int kSnapVencChn = 3;
constexpr int kSnapScalerChn = 1;

// The snapshot encoder hands out its JPEGs in the order they were triggered,
// to whoever takes next: a trigger and its take belong together, one caller
// at a time, or one caller gets the picture another one triggered and the
// other is left without. Callers take turns in the order they came, so a
// flood of requests from one side (ONVIF clients) cannot starve the other
// (alarm snapshots).
class SnapTurn {
public:
    // Draws a number and blocks until it is served. The first caller draws 0 and passes at once
    // because serving_ is 0; a second one draws 1 and sleeps until the first one's destructor
    // raises serving_ to 1. A thread that already holds a turn must not ask for another: it would
    // wait for itself.
    SnapTurn()
    {
        std::unique_lock<std::mutex> lock(m_);
        uint64_t mine = next_++;
        cv_.wait(lock, [mine] { return serving_ == mine; });
    }
    ~SnapTurn()
    {
        {
            // The number is raised under the mutex so that a waiter cannot test the old value and
            // then fall asleep after the notification has gone by.
            std::lock_guard<std::mutex> lock(m_);
            serving_++;
        }
        // All waiters share one condition variable but each waits for its own number. Waking just
        // one could pick a thread that is not due, which would sleep again and leave the due one
        // asleep.
        cv_.notify_all();
    }
    // A copy would raise serving_ a second time on destruction and skip a waiting caller's number
    // for good.
    SnapTurn(const SnapTurn &) = delete;
    SnapTurn &operator=(const SnapTurn &) = delete;

private:
    // Static, so every SnapTurn in the process queues in the same line, whichever function creates
    // it.
    static inline std::mutex m_;
    static inline std::condition_variable cv_;
    static inline uint64_t next_ = 0, serving_ = 0;
};

// The one field of the effect attribute a colour command changes.
bool SetEffectField(ISP_EFFECT_ATTR_S &attr, unsigned cmd, int value)
{
    // Maps 0..100 onto 0..255 in whole numbers: 50 gives 12750 / 100 = 127, 100 gives 255. The
    // multiplication comes first, as value / 100 would be 0 for everything below 100.
    int scaled = value * 255 / 100;
    switch (cmd) {
    // Moves 0..255 into the signed byte's range: value 0 gives -128, 50 gives -1, 100 gives 127.
    case IMAGE_PARAM_BRIGHTNESS: attr.s8Brightness = static_cast<EI_S8>(scaled - 128); return true;
    // Hue has its own scale of -90..90: 0 gives -90, 50 gives 0, 100 gives 90.
    case IMAGE_PARAM_HUE: attr.s8Hue = static_cast<EI_S8>(value * 180 / 100 - 90); return true;
    case IMAGE_PARAM_SATURATION: attr.u8Saturation = static_cast<EI_U8>(scaled); return true;
    case IMAGE_PARAM_CONTRAST: attr.u8Contrast = static_cast<EI_U8>(scaled); return true;
    default: return false;
    }
}

int SetSaturationByte(EI_U8 saturation)
{
    ISP_EFFECT_ATTR_S attr{};
    // The whole attribute is read first, so that writing it back leaves brightness, hue and
    // contrast as they were.
    int ret = EI_MI_ISP_GetEffectAttr(kIspDev, &attr);
    if (ret == EI_SUCCESS) {
        attr.u8Saturation = saturation;
        ret = EI_MI_ISP_SetEffectAttr(kIspDev, &attr);
    }
    return ret;
}

// Takes the channel's next encoded frame (1 s at most) and hands its parts to
// use(first, firstLen, second, secondLen); the frame is released afterwards.
// 0, or -1 when no frame came or use refused it.
template <typename Use>
int TakeSnapFrame(int vencChannel, Use use)
{
    // Asked for the return code alone: a channel that cannot be queried is given up here, without
    // the wait of up to a second below.
    VENC_CHN_STATUS_S status{};
    int ret = EI_MI_VENC_QueryStatus(vencChannel, &status);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[u][Func]:%s [Line]:%d [Info]:query status chn-%d error : %d", __func__, __LINE__, vencChannel,
                      ret);
        return -1;
    }
    VENC_STREAM_S stream{};
    ret = EI_MI_VENC_GetStream(vencChannel, &stream, 1000);
    if (ret != EI_SUCCESS) {
        // A busy encoder can leave the snapshot channel without a frame for
        // a second: the caller goes without this picture, nothing failed.
        APP_LOG_INFO_LIMITED("[%s %d] warning: snapshot channel %d gave no frame within 1 s (%#x)", __func__, __LINE__,
                             vencChannel, ret);
        return -1;
    }
    // From here on the frame is held, so failures go into result instead of returning early; every
    // path must reach the release below.
    int result = 0;
    if (stream.u32PartNum == 0 || stream.pu8Addr[0] == nullptr || stream.u32Len[0] == 0) {
        APP_LOG_ERROR("[u][Func]:%s [Line]:%d [Info]:save stream failed!", __func__, __LINE__);
        result = -1;
    } else {
        // A frame can come in two pieces. With no usable second piece, use gets a null pointer and
        // length 0, so it must test the length before it touches the pointer.
        bool two = stream.u32PartNum > 1 && stream.pu8Addr[1] != nullptr;
        result = use(stream.pu8Addr[0], size_t(stream.u32Len[0]), two ? stream.pu8Addr[1] : nullptr,
                     two ? size_t(stream.u32Len[1]) : 0);
    }
    // Releasing comes after use has finished, which means use must copy or write the bytes and
    // keep no pointer to them. A failed release gives -1 even if use succeeded.
    ret = EI_MI_VENC_ReleaseStream(vencChannel, &stream);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[u][Func]:%s [Line]:%d [Info]:EI_MI_VENC_ReleaseStream chn-%d error : %d", __func__, __LINE__,
                      vencChannel, ret);
        return -1;
    }
    return result;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: if 600 of 1000
// bytes are taken, p moves by 600 and 400 remain. A length of 0 succeeds without a write.
bool WriteAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        // A signal that interrupts the call before any byte is written is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // 0 counts as failure too, since a write that makes no progress would keep the loop
        // running forever.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int Ez_Img_SetCSC(int dev, unsigned cmd, int value)
{
    APP_LOG_DEBUG("[%s %d] cmd:%d val:%d\n", __func__, __LINE__, cmd, value);
    ISP_EFFECT_ATTR_S attr{};
    // SetEffectField changes one field of what is read here, so the other colour settings survive
    // the write. If the read fails, nothing is written, as attr would still be all zeros.
    int ret = EI_MI_ISP_GetEffectAttr(dev, &attr);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d] GetCSCAttr failed with %x!\n", __func__, __LINE__, ret);
        return -1;
    }
    SetEffectField(attr, cmd, value);
    ret = EI_MI_ISP_SetEffectAttr(dev, &attr);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d] EI_MI_ISP_SetEffectAttr failed with 0x%x!\n", __func__, __LINE__, ret);
        return -1;
    }
    return 0;
}

int ORV_IMG_ISP_SetMirror(int scalerChannel, int, int mirror)
{
    IPPU_CHN_ATTR_S attr{};
    int ret = EI_MI_IPPU_GetChnAttr(kScalerDev, scalerChannel, &attr);
    if (ret == EI_SUCCESS) {
        if (mirror >= 0 && mirror <= 3) {
            // Mirror and flip are set separately: 0 passes both tests, 1 the first, 2 the second,
            // and 3 neither, which clears both flags.
            attr.bMirror = mirror == 0 || mirror == 1 ? EI_TRUE : EI_FALSE;
            attr.bFlip = mirror == 0 || mirror == 2 ? EI_TRUE : EI_FALSE;
        }
        ret = EI_MI_IPPU_SetChnAttr(kScalerDev, scalerChannel, &attr);
    }
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[u][Func]:%s [Line]:%d [Info]:EI_MI_IPPU_SetChnAttr failed with %#x\n", __func__, __LINE__, ret);
        return -1;
    }
    return 0;
}

// Neither argument is used, so each scene mode writes the same two fields. A failed read returns
// before the write, so a zeroed exposure attribute is not sent to the ISP.
int ORV_ISP_SetSceneMode(int, int)
{
    ISP_AE_ATTR_S attr{};
    int ret = EI_MI_ISP_GetAeAttr(kIspDev, &attr);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d HI_MPI_ISP_GetExposureAttr failed with %#x!\n\n", __FILE__, __func__,
                      __LINE__, ret);
        return ret;
    }
    attr.enOpType = 2;
    attr.bAntiFlickerEnable = 1;
    ret = EI_MI_ISP_SetAeAttr(kIspDev, &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d HI_MPI_ISP_SetAntiFlickerAttr failed with %#x!\n\n", __FILE__, __func__,
                      __LINE__, ret);
    return ret;
}

int ORV_ISP_SetAeAttr(int level)
{
    ISP_AE_ATTR_S attr{};
    int ret = EI_MI_ISP_GetAeAttr(kIspDev, &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d EI_MI_ISP_GetAeAttr failed with %#x!\n\n", __FILE__, __func__, __LINE__,
                      ret);
    // Clamped first, then divided in whole numbers: 100 gives 10, 55 gives 5, and 1 to 9 give 0. A
    // level of 0 or below counts as 1, one above 100 as 100.
    attr.u32ExpLevel = static_cast<EI_U32>(std::clamp(level, 1, 100) / 10);
    ret = EI_MI_ISP_SetAeAttr(kIspDev, &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("File:%s,Func:%s, Line:%d EI_MI_ISP_SetAeAttr failed with %#x!\n\n", __FILE__, __func__, __LINE__,
                      ret);
    return ret;
}

int Ez_IMG_ISP_SetBaw(int on)
{
    int ret;
    if (on) {
        APP_LOG_INFO("[%s %d] Ez_IMG_ISP_SetBaw isDay 1.\n", __func__, __LINE__);
        // Colour is taken out before the mode goes on, and the other branch undoes the two steps
        // in reverse order. In both, a failed first step skips the second and its error is
        // returned.
        ret = SetSaturationByte(0);
        if (ret == EI_SUCCESS)
            ret = EI_MI_ISP_SetBawMode(kIspDev, EI_TRUE);
    } else {
        APP_LOG_INFO("[%s %d] Ez_IMG_ISP_SetBaw isDay 0.\n", __func__, __LINE__);
        ret = EI_MI_ISP_SetBawMode(kIspDev, EI_FALSE);
        if (ret == EI_SUCCESS)
            ret = SetSaturationByte(128);
    }
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("[%s %d] EI_MI_ISP_GetEffectAttr error.\n", __func__, __LINE__);
    return ret;
}

int Ez_Isp_SetlmgParam(int dev, unsigned cmd, int value)
{
    APP_LOG_DEBUG("[%s %d] Set Image Cmd:%d,Val:%d\n", __func__, __LINE__, cmd, value);
    switch (cmd) {
    case IMAGE_PARAM_BRIGHTNESS:
    case IMAGE_PARAM_HUE:
    case IMAGE_PARAM_SATURATION:
    case IMAGE_PARAM_CONTRAST: return Ez_Img_SetCSC(dev, cmd, value);
    case IMAGE_PARAM_SCENE: return ORV_ISP_SetSceneMode(dev, value);
    case IMAGE_PARAM_MIRROR: {
        // The loop does not stop at a failing channel, so the remaining streams still get the new
        // orientation.
        int ret = 0;
        for (int chn = 0; chn < 3; chn++)
            ret = ORV_IMG_ISP_SetMirror(chn, 0, value);
        return ret;
    }
    case IMAGE_PARAM_BAW: Ez_IMG_ISP_SetBaw(value); return 0;
    default: return 0;
    }
}

int Orv_InitColor(void)
{
    // Reads runVideoCfg, so the configuration must be loaded before this call. Nothing is stored
    // or saved here, and a colour the ISP refuses does not hold back the others.
    const VideoImageInfo &info = runVideoCfg.VideoInfo;
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_BRIGHTNESS, info.Brightness);
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_CONTRAST, info.Contrast);
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_HUE, info.Hue);
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_SATURATION, info.Staturation);
    return 0;
}

int Orv_SetIPCColor(int cmd, const ColorParam *color)
{
    if (cmd != 1 || color == nullptr)
        return 0;
    APP_LOG_INFO("Brightness:%d,Contrast:%d,Staturation:%d,Hue:%d================\n", color->nBrightness,
                 color->nContrast, color->nSaturation, color->nHue);
    VideoImageInfo &info = runVideoCfg.VideoInfo;
    // stored is a reference to the byte in runVideoCfg, so assigning to it in the loop updates the
    // running configuration directly.
    struct Step {
        unsigned code;
        uint32_t value;
        uint8_t &stored;
    } steps[] = {{IMAGE_PARAM_BRIGHTNESS, color->nBrightness, info.Brightness},
                 {IMAGE_PARAM_CONTRAST, color->nContrast, info.Contrast},
                 {IMAGE_PARAM_HUE, color->nHue, info.Hue},
                 {IMAGE_PARAM_SATURATION, color->nSaturation, info.Staturation}};
    bool changed = false;
    for (Step &s : steps) {
        // An unchanged value costs neither an ISP call nor a save.
        if (s.value == s.stored)
            continue;
        // The file only ever holds a value the ISP took.
        if (Ez_Isp_SetlmgParam(kIspDev, s.code, static_cast<int>(s.value)) >= 0) {
            // Reached when the ISP accepted the value. A refused one leaves the stored byte alone,
            // so it still differs and is tried again on the next call with the same colour.
            s.stored = static_cast<uint8_t>(s.value);
            changed = true;
        }
    }
    // One save covers all the changes: moving brightness from 50 to 60 and hue from 40 to 45 makes
    // two ISP writes but a single VideoCfgSave.
    return changed ? VideoCfgSave() : 0;
}

int Ez_Set_Ir_cut(int day)
{
    APP_LOG_INFO("[%s %d] Ez_Set_Ir_cut:%d\n", __func__, __LINE__, day);
    // The second field is the inverse of the argument: any non-zero day gives 0, night gives 1.
    VISS_EXT_DEV_ATTR_S attr{1, day ? 0u : 1u};
    int ret = EI_MI_VISS_ExtDevSetAttr(Ez_Get_Viss_Dev(), &attr);
    if (ret != EI_SUCCESS)
        APP_LOG_ERROR("[%s %d] EI_MI_VISS_ExtDevSetAttr fail,s32Ret:%x\n", __func__, __LINE__, ret);
    return ret;
}

int Ez_Set_Isp_IdrAttr(void)
{
    ISP_IRD_ATTR_S attr{};
    if (EI_MI_ISP_GetIrdAttr(kIspDev, &attr) != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_ISP_GetIrdAttr failed!\n");
        return -1;
    }
    // Just these three fields are replaced in the attribute read above; the rest goes back as it
    // came.
    attr.s32Auto = 1;
    attr.s32LowThr = -150;
    attr.s32HighThr = 200;
    return EI_MI_ISP_SetIrdAttr(kIspDev, &attr) == EI_SUCCESS ? 0 : -1;
}

int Ez_Get_Isp_IdrAttr(int8_t *state)
{
    ISP_IRD_ATTR_S attr{};
    // The null test stands first, so a null pointer skips the ISP call, though it logs the same
    // message. On either failure *state is left untouched.
    if (state == nullptr || EI_MI_ISP_GetIrdAttr(kIspDev, &attr) != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_ISP_GetIrdAttr failed!\n");
        return -1;
    }
    *state = attr.s8State;
    return 0;
}

int Ez_Get_Isp_Cds(void)
{
    int8_t state = 1;
    // Turns the state round: 0 becomes 1, any other state 0. A failed read also gives 0, so
    // callers cannot tell it from darkness.
    return Ez_Get_Isp_IdrAttr(&state) == 0 && state == 0 ? 1 : 0;
}

int Ez_Get_Isp_BrightValue(int *bv)
{
    if (bv == nullptr)
        return -1;
    ISP_FRAME_INFO_S info{};
    // On failure the platform's code is passed on and *bv keeps its old value.
    int ret = EI_MI_ISP_GetFrameInfo(kIspDev, &info);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d] EI_MI_IPPU_GetChnFrame error.\n", __func__, __LINE__);
        return ret;
    }
    *bv = info.s32BV;
    return ret;
}

int Ez_SaveSnapPic(int vencChannel, void *dst, int *len)
{
    if (dst == nullptr || len == nullptr)
        return -1;
    // The copy runs inside TakeSnapFrame while the frame is still held. This function takes no
    // SnapTurn itself, so a caller that triggers a picture first must already hold one.
    return TakeSnapFrame(vencChannel, [&](const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
        // Checked before the first copy, so an oversized frame leaves dst and *len untouched.
        // Parts of 150000 and 60000 bytes make 210000 and are refused; exactly 204800 still fits.
        if (alen + blen > size_t(SNAP_PIC_SLOT_SIZE)) {
            APP_LOG_ERROR("[%s %d] snapshot of %zu bytes does not fit the %d-byte slot\n", __func__, __LINE__,
                          alen + blen, SNAP_PIC_SLOT_SIZE);
            return -1;
        }
        memcpy(dst, a, alen);
        if (blen > 0)
            memcpy(static_cast<uint8_t *>(dst) + alen, b, blen);
        *len = static_cast<int>(alen + blen);
        return 0;
    });
}

int Ez_TakeSnapPic(void *dst, int *len)
{
    if (dst == nullptr || len == nullptr)
        return -1;
    // Held until the function returns, on the failure path too, so it spans the draining, the
    // trigger and the take. Bad arguments are turned away before it and do not queue.
    SnapTurn turn;
    // A picture left over from a take that gave up before it came is not
    // this request's.
    VENC_STREAM_S stale{};
    // A timeout of 0 does not wait, so the loop ends as soon as the channel has nothing queued.
    // Each picture found is released at once; draining after the trigger could throw away the new
    // one.
    while (EI_MI_VENC_GetStream(kSnapVencChn, &stale, 0) == EI_SUCCESS)
        EI_MI_VENC_ReleaseStream(kSnapVencChn, &stale);
    int ret = EI_MI_IPPU_TriggerSnapFrame(kScalerDev, kSnapScalerChn, 1);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("[%s %d] snapshot trigger failed: %#x\n", __func__, __LINE__, ret);
        return -1;
    }
    return Ez_SaveSnapPic(kSnapVencChn, dst, len);
}

int Ez_SaveSnapPic_s(int vencChannel, int n)
{
    char name[64];
    snprintf(name, sizeof name, "/data/stream_chn0_frame%d.jpeg", n);
    FILE *f = fopen(RootPath(name).c_str(), "wb");
    if (f == nullptr)
        return -1;
    int ret = TakeSnapFrame(vencChannel, [&](const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
        // The second part is written only when it has bytes, as its pointer is null otherwise.
        bool ok = fwrite(a, 1, alen, f) == alen && (blen == 0 || fwrite(b, 1, blen, f) == blen);
        return ok ? 0 : -1;
    });
    // fwrite may leave data in the stream's buffer, so a full disk can first show when fclose
    // flushes it; that turns a success into -1.
    if (fclose(f) != 0)
        ret = -1;
    return ret;
}

void *Ez_VideoSencondSnapThread(void *)
{
    pthread_setname_np(pthread_self(), "Vodeo second snap");
    for (int count = 1;; count++) {
        MsSleep(1000);
        // count goes up once a second and also names the file, so the pictures are numbered 10,
        // 20, 30 and so on.
        if (count % 10 != 0)
            continue;
        // Lives for one pass of the loop and is given up before the next sleep, so Ez_TakeSnapPic
        // callers wait for one picture at most from this thread.
        SnapTurn turn;
        EI_MI_IPPU_TriggerSnapFrame(kScalerDev, kSnapScalerChn, 1);
        Ez_SaveSnapPic_s(kSnapVencChn, count);
    }
    return nullptr;
}

int EZ_MID_MPP_CAP_YUV_Frame(int scalerChannel, const char *path)
{
    // The grab's path is a fixed name in a shared folder: whatever sits there
    // (a file or a planted link) is removed, and the new file is created
    // exclusively, owner-only, without following links.
    std::string full = RootPath(path);
    // unlink removes a link itself and not its target. Should something appear at the path again
    // before the open, O_EXCL makes that fail instead of reusing it.
    unlink(full.c_str());
    int fd = open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        APP_LOG_ERROR("open file failed:%s!\n", strerror(errno));
        return -4;
    }
    VIDEO_FRAME_INFO_S frame{};
    int ret = EI_MI_IPPU_GetChnFrame(kScalerDev, scalerChannel, &frame, 2000);
    if (ret != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_IPPU_GetChnFrame ext chn(%d) fail,Error(%#x)\n", scalerChannel, ret);
        close(fd);
        return -3;
    }
    // The planes are read through virtual addresses below, so the frame has to be mapped before
    // the loop.
    EI_MI_VBUF_FrameMmap(&frame, 0);
    APP_LOG_INFO("%s,%d, Get frame from ISP%d ch%d success, BV: %d, PTS: %lld!\n", __func__, __LINE__, kIspDev,
                 scalerChannel, 0, static_cast<long long>(frame.stVFrame.u64PTS));
    // Once a plane fails, ok skips the writes of the remaining ones, but the loop falls through so
    // that the frame is still unmapped and released.
    bool ok = true;
    for (EI_U32 i = 0; i < frame.stVFrame.u32PlaneNum && i < 3; i++)
        ok = ok && WriteAll(fd, reinterpret_cast<const void *>(frame.stVFrame.ulPlaneVirAddr[i]),
                            frame.stVFrame.u32PlaneSize[i]);
    // Undone in reverse order: the mapping goes first, then the frame returns to the scaler, after
    // which its addresses must not be used.
    EI_MI_VBUF_FrameMunmap(&frame, 0);
    EI_MI_IPPU_ReleaseChnFrame(kScalerDev, scalerChannel, &frame);
    close(fd);
    if (!ok) {
        APP_LOG_ERROR("write file failed:%s!\n", path);
        return -4;
    }
    return 0;
}
