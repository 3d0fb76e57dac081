// Encoder channels: H.264/H.265 through libavcodec (libx264/libx265, Annex-B,
// parameter sets before every IDR), JPEG/Motion-JPEG through libjpeg-turbo.
// Each channel encodes on its own thread from a short queue of source frames
// that absorbs the odd slow frame (key frames); when it is full the oldest
// waiting frame is dropped, so a slow encoder drops frames at the source
// instead of queueing them without bound. Dropped frames still count toward
// the key-frame interval: key frames keep the source's pace, as on a board
// whose encoder never falls behind.
//
// Each channel's counts (frames encoded, frames dropped at the source) are
// published about once a second in <root>/tmp/host_media/venc<N>.counts as
// "encoded=E dropped=D", so that a test of the program can tell what the
// encoder made from what a consumer lost.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <turbojpeg.h>

#include "host_media.h"
#include "internal.h"
#include "mi_venc.h"
#include "root_path.h"

using namespace hostmedia;

namespace {

// Encoded frames a channel holds before it drops new ones (nobody taking them).
constexpr size_t kMaxQueuedFrames = 1024;
// Source frames waiting for the encoder.
constexpr size_t kMaxPendingPics = 3;

struct Packet {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint32_t seq = 0;
    VENC_FRAME_TYPE_E type = VENC_FRAME_TYPE_P;
};

// Threads an encoder library started, and the CPUs and priority of the
// thread that opened it.
struct EncoderThreads {
    std::set<pid_t> ids;
    cpu_set_t cpus{};
    int nice = 0;
};

struct Channel {
    int index = 0;
    VENC_CHN_ATTR_S attr{};
    PictureSize picture{}; // the size encoded (HostPictureSize of attr's)
    VENC_SUPERFRAME_CFG_S superFrame{};
    VENC_JPEG_PARAM_S jpeg{90};
    VENC_JPEG_ENCODE_MODE_E jpegMode = JPEG_ENCODE_ALL;
    int fd = -1;
    std::mutex m;
    std::condition_variable cv;      // mailbox and output queue changes
    // Source frames waiting, each with its number among the frames taken.
    std::deque<std::pair<FramePtr, uint64_t>> pending;
    uint64_t taken = 0;              // source frames taken, dropped ones included
    EI_S32 recvLeft = 0;             // frames still to take; -1 for ever
    bool receiving = false, stop = false, idr = false;
    int frcCredit = 0;
    std::deque<std::unique_ptr<Packet>> out;
    size_t outBytes = 0;
    uint32_t seq = 0, dropped = 0, encoded = 0, superFrames = 0;
    std::thread worker;
    // Encoder state: touched only by the worker (and creation/destruction).
    AVCodecContext *ctx = nullptr;
    AVFrame *pic = nullptr;
    AVPacket *pkt = nullptr;
    tjhandle tj = nullptr;
    int64_t nextPts = 0;
    std::map<int64_t, uint64_t> ptsOfInput;
    int gop = 0;                     // key-frame interval in source frames
    std::optional<uint64_t> lastKey; // number of the last frame made a key frame
    EncoderThreads threads;
    bool threadsHeld = false; // once the first picture is out
    uint64_t countsAt = 0;    // when the counts were last published
};

// Platform state lives for the whole process (never destroyed while threads run).
std::mutex &g_mutex = *new std::mutex; // the channel table
std::shared_ptr<Channel> *const g_chn = new std::shared_ptr<Channel>[VENC_MAX_CHN_NUM];
HOST_OVERLAY_HOOK g_hook = nullptr;
void *g_hookUser = nullptr;
// Held shared through each call of the hook, so that replacing the hook
// (exclusive) waits for the calls in flight.
std::shared_mutex &g_hookMutex = *new std::shared_mutex;

#define VENC_CHECK(chn)                                                                                          \
    if ((chn) < 0 || (chn) >= VENC_MAX_CHN_NUM)                                                                 \
        return HM_ERR(EI_ID_VENC, EN_ERR_INVALID_CHNID);

std::shared_ptr<Channel> Find(int chn)
{
    std::lock_guard lock(g_mutex);
    return chn >= 0 && chn < VENC_MAX_CHN_NUM ? g_chn[chn] : nullptr;
}

// The channel a call names, or the call's error: number out of range, no such
// channel, or (when `given` is false) the call's record missing.
EI_S32 ChannelFor(VENC_CHN chn, std::shared_ptr<Channel> &c, bool given = true)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        return HM_ERR(EI_ID_VENC, EN_ERR_INVALID_CHNID);
    c = Find(chn);
    if (c == nullptr)
        return HM_ERR(EI_ID_VENC, EN_ERR_UNEXIST);
    if (!given)
        return HM_ERR(EI_ID_VENC, EN_ERR_NULL_PTR);
    return EI_SUCCESS;
}

bool IsJpeg(const VENC_ATTR_S &a) { return a.enType == PT_JPEG || a.enType == PT_MJPEG; }

std::set<pid_t> ProcessThreads()
{
    std::set<pid_t> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(pid_t(atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

// libx265's workers bind themselves to every CPU of the NUMA node and lower
// their own priority: they would leave the CPUs the process was given (and
// size nothing to them) or starve behind the rest of the pipeline. Keep them
// on the opener's CPUs and priority, as on a board that has only those.
void HoldThreads(const EncoderThreads &t)
{
    for (pid_t tid : t.ids) {
        cpu_set_t cpus;
        if (sched_getaffinity(tid, sizeof cpus, &cpus) == 0 && !CPU_EQUAL(&cpus, &t.cpus))
            sched_setaffinity(tid, sizeof t.cpus, &t.cpus);
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, id_t(tid));
        if (errno == 0 && nice != t.nice)
            (void)setpriority(PRIO_PROCESS, id_t(tid), t.nice); // may lack the right to raise it back
    }
}

// Opens libx264/libx265 with the channel's rate control, low-latency presets
// and a fixed key-frame interval made of IDR frames.
int OpenVideoEncoder(Channel &c)
{
    const VENC_ATTR_S &v = c.attr.stVencAttr;
    const VENC_RC_ATTR_S &rc = c.attr.stRcAttr;
    bool hevc = v.enType == PT_H265;
    const AVCodec *codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (codec == nullptr)
        return -1;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    int fps = rc.u32DstFrameRate ? int(rc.u32DstFrameRate) : 25;
    ctx->width = int(c.picture.w);
    ctx->height = int(c.picture.h);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, fps};
    ctx->framerate = {fps, 1};
    ctx->gop_size = rc.u32Gop ? int(rc.u32Gop) : fps;
    ctx->keyint_min = ctx->gop_size;
    c.gop = ctx->gop_size;
    ctx->max_b_frames = 0;
    ctx->bit_rate = int64_t(rc.u32BitRate) * 1024;
    if (rc.u32MaxQp) {
        ctx->qmin = int(rc.u32MinQp);
        ctx->qmax = int(rc.u32MaxQp);
    }
    bool cbr = rc.enRcMode == VENC_RC_MODE_H264CBR || rc.enRcMode == VENC_RC_MODE_H265CBR;
    ctx->rc_max_rate = cbr ? ctx->bit_rate : ctx->bit_rate * 3 / 2;
    ctx->rc_buffer_size = int(ctx->rc_max_rate);
    // Small pictures encode on one thread. A big one uses the CPUs the process
    // may run on: for H.265 two frame threads over a wavefront worker pool of
    // that size (without the pool x265 codes one row after the other on one
    // core) and the largest coding units, so that the default main stream
    // fits a two-core budget. H.265 at any size leaves out the costly tools
    // that a stand-in sensor's picture does not need (psycho-visual rate
    // distortion, the deblocking filter, full analysis of skipped blocks):
    // the encoders are most of a running camera's CPU, and the two H.265
    // streams of a camera at 960x540 take a quarter less without them.
    bool big = uint64_t(c.picture.w) * c.picture.h > 1280u * 720u;
    ctx->thread_count = big ? 2 : 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    sched_getaffinity(0, sizeof c.threads.cpus, &c.threads.cpus);
    errno = 0;
    c.threads.nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        c.threads.nice = 0;
    if (hevc) {
        std::string params = "log-level=error:info=0:scenecut=0:open-gop=0:repeat-headers=1:annexb=1:"
                             "psy-rd=0:no-deblock=1:rskip=1:";
        if (big)
            params += "pools=" + std::to_string(std::max(1, CPU_COUNT(&c.threads.cpus))) +
                      ":frame-threads=2:ctu=64:min-cu-size=32";
        else
            params += "pools=none:frame-threads=1";
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    } else {
        av_opt_set(ctx->priv_data, "x264-params", "log=1:scenecut=0:repeat-headers=1:annexb=1", 0);
    }
    std::set<pid_t> before = ProcessThreads();
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return -1;
    }
    // The library's threads carry the channel's name, so that per-thread CPU
    // figures show whose they are.
    std::string name = "venc" + std::to_string(c.index) + "-lib";
    for (pid_t tid : ProcessThreads())
        if (before.count(tid) == 0) {
            c.threads.ids.insert(tid);
            std::ofstream("/proc/self/task/" + std::to_string(tid) + "/comm") << name;
        }
    HoldThreads(c.threads);
    c.ctx = ctx;
    c.pic = av_frame_alloc();
    c.pkt = av_packet_alloc();
    return 0;
}

void Queue(Channel &c, std::unique_ptr<Packet> p)
{
    std::lock_guard lock(c.m);
    if (c.out.size() >= kMaxQueuedFrames) {
        c.dropped++;
        return;
    }
    p->seq = c.seq++;
    c.outBytes += p->data.size();
    c.out.push_back(std::move(p));
    c.encoded++;
    uint64_t one = 1;
    (void)!write(c.fd, &one, sizeof one);
    c.cv.notify_all();
}

// Super-frame strategy: oversized frames are counted; in discard mode an
// oversized non-key frame is dropped.
bool KeepAfterSuperFrameCheck(Channel &c, const Packet &p)
{
    const VENC_SUPERFRAME_CFG_S &s = c.superFrame;
    if (s.enSuperFrmMode == SUPERFRM_NONE)
        return true;
    uint64_t bits = uint64_t(p.data.size()) * 8;
    uint64_t thr = p.type == VENC_FRAME_TYPE_IDR ? s.u32SuperIFrmBitsThr : s.u32SuperPFrmBitsThr;
    if (thr == 0 || bits <= thr)
        return true;
    c.superFrames++;
    return !(s.enSuperFrmMode == SUPERFRM_DISCARD && p.type != VENC_FRAME_TYPE_IDR);
}

// Hands the picture to libavcodec as a counted reference to the frame (a
// bare picture would be copied into a fresh buffer every time).
bool SendFrame(Channel &c, const FramePtr &frame, bool forceIdr)
{
    Frame &f = *frame;
    auto *hold = new FramePtr(frame);
    AVFrame *pic = c.pic;
    pic->buf[0] = av_buffer_create(
        f.data.data(), f.data.size(), [](void *opaque, uint8_t *) { delete static_cast<FramePtr *>(opaque); }, hold,
        AV_BUFFER_FLAG_READONLY);
    if (pic->buf[0] == nullptr) {
        delete hold;
        return false;
    }
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = int(f.w);
    pic->height = int(f.h);
    pic->data[0] = f.Y();
    pic->data[1] = f.U();
    pic->data[2] = f.V();
    pic->linesize[0] = int(f.w);
    pic->linesize[1] = pic->linesize[2] = int(f.w / 2);
    pic->pts = c.nextPts++;
    pic->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    c.ptsOfInput[pic->pts] = f.pts;
    int sent = avcodec_send_frame(c.ctx, pic);
    if (sent < 0)
        c.ptsOfInput.erase(pic->pts);
    av_frame_unref(pic);
    return sent >= 0;
}

void EncodeVideo(Channel &c, const FramePtr &frame, bool forceIdr)
{
    if (!SendFrame(c, frame, forceIdr))
        return;
    while (avcodec_receive_packet(c.ctx, c.pkt) == 0) {
        auto p = std::make_unique<Packet>();
        p->data.assign(c.pkt->data, c.pkt->data + c.pkt->size);
        auto it = c.ptsOfInput.find(c.pkt->pts);
        p->pts = it != c.ptsOfInput.end() ? it->second : NowUs();
        c.ptsOfInput.erase(c.ptsOfInput.begin(), it == c.ptsOfInput.end() ? it : std::next(it));
        p->type = (c.pkt->flags & AV_PKT_FLAG_KEY) ? VENC_FRAME_TYPE_IDR : VENC_FRAME_TYPE_P;
        av_packet_unref(c.pkt);
        if (!c.threadsHeld) {
            // Workers that started after the open have settled by now.
            HoldThreads(c.threads);
            c.threadsHeld = true;
        }
        if (KeepAfterSuperFrameCheck(c, *p))
            Queue(c, std::move(p));
    }
}

void EncodeJpeg(Channel &c, Frame &f)
{
    if (c.tj == nullptr)
        c.tj = tjInitCompress();
    const unsigned char *planes[3] = {f.Y(), f.U(), f.V()};
    int strides[3] = {int(f.w), int(f.w / 2), int(f.w / 2)};
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    int quality;
    {
        std::lock_guard lock(c.m);
        quality = int(c.jpeg.u32Qfactor);
    }
    if (tjCompressFromYUVPlanes(c.tj, planes, int(f.w), strides, int(f.h), TJSAMP_420, &buf, &size, quality, 0) ==
        0) {
        auto p = std::make_unique<Packet>();
        p->data.assign(buf, buf + size);
        p->pts = f.pts;
        p->type = VENC_FRAME_TYPE_JPEG;
        Queue(c, std::move(p));
    } else {
        HM_LOG("jpeg encode failed: %s", tjGetErrorStr2(c.tj));
    }
    tjFree(buf);
}

// Worker only. Written to a new file and renamed, so a reader never sees half
// a line; only in a sandbox root (never the machine's /tmp).
void PublishCounts(Channel &c)
{
    const uint64_t now = NowUs();
    if (now - c.countsAt < 1000000 || RootDir() == "/")
        return;
    c.countsAt = now;
    uint32_t encoded, dropped;
    {
        std::lock_guard lock(c.m);
        encoded = c.encoded;
        dropped = c.dropped;
    }
    const std::string path = RootPath("/tmp/host_media/venc" + std::to_string(c.index) + ".counts");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path + ".new", std::ios::trunc) << "encoded=" << encoded << " dropped=" << dropped << "\n";
    std::filesystem::rename(path + ".new", path, ec);
}

void Worker(Channel *c)
{
    std::string name = "venc" + std::to_string(c->index);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        FramePtr frame;
        uint64_t number;
        bool idr;
        {
            std::unique_lock lock(c->m);
            c->cv.wait(lock, [&] { return c->stop || !c->pending.empty(); });
            if (c->stop)
                return;
            std::tie(frame, number) = std::move(c->pending.front());
            c->pending.pop_front();
            idr = c->idr;
            c->idr = false;
        }
        // The library counts only the frames it encodes: once frames were
        // dropped, the key frame is due here, before the library's own.
        if (!IsJpeg(c->attr.stVencAttr)) {
            idr = idr || !c->lastKey || number - *c->lastKey >= uint64_t(c->gop);
            if (idr)
                c->lastKey = number;
        }
        std::shared_lock hookLock(g_hookMutex);
        const HOST_OVERLAY_HOOK hook = g_hook;
        void *const user = g_hookUser;
        FramePtr input = frame;
        if (hook != nullptr || RgnAttached(c->index)) {
            // The source frame is shared with other channels: draw on a copy.
            input = std::make_shared<Frame>(*frame);
            RgnCompose(c->index, *input, c->attr.stVencAttr.u32PicWidth, c->attr.stVencAttr.u32PicHeight);
        }
        if (hook != nullptr) {
            VIDEO_FRAME_S vf;
            input->Describe(&vf);
            hook(c->index, &vf, user);
        }
        hookLock.unlock();
        if (IsJpeg(c->attr.stVencAttr))
            EncodeJpeg(*c, *input);
        else
            EncodeVideo(*c, input, idr);
        PublishCounts(*c);
    }
}

} // namespace

namespace hostmedia {

void VencSubmit(int vencChn, const FramePtr &frame, bool snap)
{
    auto c = Find(vencChn);
    if (c == nullptr)
        return;
    std::lock_guard lock(c->m);
    if (!c->receiving || c->recvLeft == 0)
        return;
    if (IsJpeg(c->attr.stVencAttr) && c->jpegMode == JPEG_ENCODE_SNAP && !snap)
        return;
    if (frame->w != c->picture.w || frame->h != c->picture.h)
        return;
    const VENC_RC_ATTR_S &rc = c->attr.stRcAttr;
    if (rc.u32SrcFrameRate > rc.u32DstFrameRate && rc.u32DstFrameRate > 0) {
        c->frcCredit += int(rc.u32DstFrameRate);
        if (c->frcCredit < int(rc.u32SrcFrameRate))
            return;
        c->frcCredit -= int(rc.u32SrcFrameRate);
    }
    if (c->pending.size() >= kMaxPendingPics) {
        c->pending.pop_front(); // the encoder is behind: the oldest waiting frame goes
        c->dropped++;
    }
    c->pending.emplace_back(frame, c->taken++);
    if (c->recvLeft > 0)
        c->recvLeft--;
    c->cv.notify_all();
}

} // namespace hostmedia

extern "C" {

EI_S32 EI_MI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S *pstAttr)
{
    VENC_CHECK(chn);
    if (pstAttr == nullptr)
        return HM_ERR(EI_ID_VENC, EN_ERR_NULL_PTR);
    const VENC_ATTR_S &v = pstAttr->stVencAttr;
    bool known = v.enType == PT_H264 || v.enType == PT_H265 || IsJpeg(v);
    if (!known)
        return HM_ERR(EI_ID_VENC, EN_ERR_NOT_SUPPORT);
    if (v.u32PicWidth < 16 || v.u32PicHeight < 16 || v.u32PicWidth % 2 || v.u32PicHeight % 2 ||
        v.u32PicWidth > 8192 || v.u32PicHeight > 8192 ||
        (!IsJpeg(v) && (pstAttr->stRcAttr.u32BitRate == 0 || pstAttr->stRcAttr.u32DstFrameRate == 0)))
        return HM_ERR(EI_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    {
        std::lock_guard lock(g_mutex);
        if (g_chn[chn])
            return HM_ERR(EI_ID_VENC, EN_ERR_EXIST);
    }
    auto c = std::make_shared<Channel>();
    c->index = chn;
    c->attr = *pstAttr;
    c->picture = HostPictureSize(v.u32PicWidth, v.u32PicHeight);
    if (IsJpeg(v) && pstAttr->stRcAttr.u32Qfactor)
        c->jpeg.u32Qfactor = pstAttr->stRcAttr.u32Qfactor;
    if (!IsJpeg(v) && OpenVideoEncoder(*c) != 0) {
        HM_LOG("cannot open the %s encoder %ux%u", v.enType == PT_H265 ? "H.265" : "H.264", c->picture.w, c->picture.h);
        return HM_ERR(EI_ID_VENC, EN_ERR_NOT_SUPPORT);
    }
    c->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c->worker = std::thread(Worker, c.get());
    std::lock_guard lock(g_mutex);
    g_chn[chn] = std::move(c);
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_DestroyChn(VENC_CHN chn)
{
    VENC_CHECK(chn);
    std::shared_ptr<Channel> c;
    {
        std::lock_guard lock(g_mutex);
        c = std::move(g_chn[chn]);
    }
    if (!c)
        return HM_ERR(EI_ID_VENC, EN_ERR_UNEXIST);
    {
        std::lock_guard lock(c->m);
        c->stop = true;
        c->cv.notify_all();
    }
    c->worker.join();
    avcodec_free_context(&c->ctx);
    av_frame_free(&c->pic);
    av_packet_free(&c->pkt);
    if (c->tj)
        tjDestroy(c->tj);
    close(c->fd);
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S *pstAttr)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstAttr != nullptr))
        return err;
    *pstAttr = c->attr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S *pstParam)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstParam != nullptr))
        return err;
    std::lock_guard lock(c->m);
    c->receiving = true;
    c->recvLeft = pstParam->s32RecvPicNum < 0 ? -1 : pstParam->s32RecvPicNum;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_StopRecvFrame(VENC_CHN chn)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c))
        return err;
    std::lock_guard lock(c->m);
    c->receiving = false;
    c->pending.clear();
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_QueryStatus(VENC_CHN chn, VENC_CHN_STATUS_S *pstStatus)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstStatus != nullptr))
        return err;
    std::lock_guard lock(c->m);
    *pstStatus = {};
    pstStatus->u32LeftPics = EI_U32(c->pending.size());
    pstStatus->u32LeftStreamBytes = EI_U32(c->outBytes);
    pstStatus->u32LeftStreamFrames = EI_U32(c->out.size());
    pstStatus->u32CurPacks = c->out.empty() ? 0 : 1;
    pstStatus->u32DroppedPics = c->dropped;
    pstStatus->u32EncodedFrames = c->encoded;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_GetFd(VENC_CHN chn)
{
    auto c = Find(chn);
    return c ? c->fd : -1;
}

namespace {

// CAMAPP_VENC_STAMP=1 (benchmarks): every H.264/H.265 frame handed to the
// program starts with an SEI (user data, unregistered) carrying the
// CLOCK_MONOTONIC time of the hand-over as 16 hex digits after the text
// "camapp-stamp", so a viewer can time the frame from its entry into the
// program's stream buffers.
void StampFrame(const Channel &c, Packet &p)
{
    static const bool on = [] {
        const char *env = getenv("CAMAPP_VENC_STAMP");
        return env != nullptr && strcmp(env, "1") == 0;
    }();
    if (!on || IsJpeg(c.attr.stVencAttr))
        return;
    char stamp[17];
    snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(NowUs()));
    // uuid (16 bytes) then the stamp: no byte is zero, so no emulation
    // prevention is needed.
    std::string payload = std::string("camapp-stamp") + "\x01\x01\x01\x01" + stamp;
    std::vector<uint8_t> sei = {0, 0, 0, 1};
    if (c.attr.stVencAttr.enType == PT_H265)
        sei.insert(sei.end(), {39 << 1, 1}); // prefix SEI
    else
        sei.push_back(6);
    sei.push_back(5); // user data unregistered
    sei.push_back(uint8_t(payload.size()));
    sei.insert(sei.end(), payload.begin(), payload.end());
    sei.push_back(0x80); // rbsp trailing bits
    p.data.insert(p.data.begin(), sei.begin(), sei.end());
}

} // namespace

EI_S32 EI_MI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S *pstStream, EI_S32 s32MilliSec)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstStream != nullptr))
        return err;
    std::unique_lock lock(c->m);
    auto ready = [&] { return !c->out.empty() || c->stop; };
    if (s32MilliSec < 0)
        c->cv.wait(lock, ready);
    else if (s32MilliSec > 0)
        c->cv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), ready);
    if (c->out.empty())
        return HM_ERR(EI_ID_VENC, EN_ERR_BUF_EMPTY);
    Packet *p = c->out.front().release();
    c->out.pop_front();
    c->outBytes -= p->data.size();
    if (c->out.empty()) {
        uint64_t drain;
        (void)!read(c->fd, &drain, sizeof drain);
    }
    StampFrame(*c, *p);
    *pstStream = {};
    pstStream->pu8Addr[0] = p->data.data();
    pstStream->u32Len[0] = EI_U32(p->data.size());
    pstStream->u32PartNum = 1;
    pstStream->u64PTS = p->pts;
    pstStream->u32Seq = p->seq;
    pstStream->enFrameType = p->type;
    pstStream->pPrivate = p;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S *pstStream)
{
    VENC_CHECK(chn);
    if (pstStream == nullptr || pstStream->pPrivate == nullptr)
        return HM_ERR(EI_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    delete static_cast<Packet *>(pstStream->pPrivate);
    pstStream->pPrivate = nullptr;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_RequestIDR(VENC_CHN chn, EI_BOOL bInstant)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c))
        return err;
    std::lock_guard lock(c->m);
    c->idr = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_SetSuperFrameStrategy(VENC_CHN chn, const VENC_SUPERFRAME_CFG_S *pstCfg)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstCfg != nullptr))
        return err;
    if (pstCfg->enSuperFrmMode > SUPERFRM_REENCODE)
        return HM_ERR(EI_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(c->m);
    c->superFrame = *pstCfg;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_GetSuperFrameStrategy(VENC_CHN chn, VENC_SUPERFRAME_CFG_S *pstCfg)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstCfg != nullptr))
        return err;
    std::lock_guard lock(c->m);
    *pstCfg = c->superFrame;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_SetJpegEncodeMode(VENC_CHN chn, VENC_JPEG_ENCODE_MODE_E enMode)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c))
        return err;
    if (!IsJpeg(c->attr.stVencAttr) || (enMode != JPEG_ENCODE_ALL && enMode != JPEG_ENCODE_SNAP))
        return HM_ERR(EI_ID_VENC, EN_ERR_NOT_SUPPORT);
    std::lock_guard lock(c->m);
    c->jpegMode = enMode;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_GetJpegParam(VENC_CHN chn, VENC_JPEG_PARAM_S *pstParam)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstParam != nullptr))
        return err;
    if (!IsJpeg(c->attr.stVencAttr))
        return HM_ERR(EI_ID_VENC, EN_ERR_NOT_SUPPORT);
    std::lock_guard lock(c->m);
    *pstParam = c->jpeg;
    return EI_SUCCESS;
}

EI_S32 EI_MI_VENC_SetJpegParam(VENC_CHN chn, const VENC_JPEG_PARAM_S *pstParam)
{
    std::shared_ptr<Channel> c;
    if (EI_S32 err = ChannelFor(chn, c, pstParam != nullptr))
        return err;
    if (!IsJpeg(c->attr.stVencAttr))
        return HM_ERR(EI_ID_VENC, EN_ERR_NOT_SUPPORT);
    if (pstParam->u32Qfactor < 1 || pstParam->u32Qfactor > 99)
        return HM_ERR(EI_ID_VENC, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(c->m);
    c->jpeg = *pstParam;
    return EI_SUCCESS;
}

EI_VOID HOST_MEDIA_SetOverlayHook(HOST_OVERLAY_HOOK pfnHook, EI_VOID *pUser)
{
    std::lock_guard lock(g_hookMutex);
    g_hook = pfnHook;
    g_hookUser = pUser;
}

EI_S32 HOST_MEDIA_VencStuffForTest(EI_S32 s32VencChn, EI_U32 u32Count)
{
    auto c = Find(s32VencChn);
    if (c == nullptr)
        return HM_ERR(EI_ID_VENC, EN_ERR_UNEXIST);
    std::unique_ptr<Packet> last;
    {
        std::lock_guard lock(c->m);
        last = std::make_unique<Packet>(c->out.empty() ? Packet{} : *c->out.back());
    }
    for (EI_U32 i = 0; i < u32Count; i++)
        Queue(*c, std::make_unique<Packet>(*last));
    return EI_SUCCESS;
}

} // extern "C"
