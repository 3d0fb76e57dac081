#include "RtspServer.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "Alexa_Push.h"
#include "Cfg_Video.h"
#include "app_log.h"
#include "ez_video.h"
#include "hi_buf.h"
#include "rtsp_live.h"
#include "sleep.h"

std::atomic<int> bLiveThreadExit{0};

namespace {

int g_rtspPort = 554;
std::atomic<bool> g_feedersStarted{false}; // RtspServer_Init started them
// Feeders not yet ended: a resume waits for none, so no two feed one source.
std::atomic<int> g_feedersAlive{0};

// Kit codec of an encoder stream, from its settings.
int StreamCodec(int stream)
{
    const VideoStreamInfo *info[] = {&runVideoCfg.MainStream, &runVideoCfg.SecondStream, &runVideoCfg.ThirdStream};
    if (stream < 0 || stream > 2)
        return 0;
    return info[stream]->CompressionType == 265 ? RTSP_VIDEO_H265 : RTSP_VIDEO_H264;
}

const volatile uint8_t *EnableOf(int stream)
{
    switch (stream) {
    case 0: return &runVideoCfg.MainStream.EncodeVideo;
    case 1: return &runVideoCfg.SecondStream.EncodeVideo;
    default: return &runVideoCfg.ThirdStream.EncodeVideo;
    }
}

// Waits while the stream is switched off; false once the feeders must end.
bool WaitEnabled(int stream)
{
    while (*EnableOf(stream) == 0) {
        if (bLiveThreadExit)
            return false;
        MsSleep(500);
    }
    return !bLiveThreadExit;
}

// Reads every frame of a stream ring while the stream is on and hands a copy
// of it to deliver: the sessions' sends (a TCP client's may wait) would
// otherwise read the ring while the writer comes round to the frame. False
// when the stream's reader cannot be added.
template <typename Deliver>
bool ForEachFrame(int stream, Deliver deliver)
{
    void *reader = nullptr;
    int ret = MID_STREAM_Add_Reader(stream, &reader);
    if (ret != 0) {
        APP_LOG_ERROR("FeedLive %d: MID_STREAM_Add_Reader failed with %#x!\n", stream, ret);
        return false;
    }
    while (WaitEnabled(stream)) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int type = 0;
        uint64_t pts = 0;
        ret = MID_STREAM_Copy_OneFrame(reader, POSITION_POLICY_CURRENT, 0, &data, &len, &type, &pts);
        if (ret != 0) {
            if (stream == 0)
                APP_LOG_ERROR("%s: MID_STREAM_Get_OneFrame failed with %#x!", __func__, ret);
            else
                APP_LOG_ERROR("%s: MID_STREAM_Get_OneFrame 2 failed with %#x!", __func__, ret);
            MsSleep(50);
            continue;
        }
        deliver(data, len, type, pts);
    }
    // A resume adds a reader of its own.
    MID_STREAM_Del_Reader(reader);
    return true;
}

// Main and sub stream: every frame to the live sources of the same channel.
void FeedLive(int stream, const char *threadName)
{
    APP_LOG_DEBUG("Enter rtsp thread\n");
    prctl(PR_SET_NAME, threadName);
    // References held for the feeder's life keep the channel's sources
    // (and the sessions' call-backs on them) across server restarts.
    CLiveVideo *video = CLiveVideo::getInstance(stream);
    CLiveAudio *audio = CLiveAudio::getInstance(stream);
    ForEachFrame(stream, [stream](uint8_t *data, uint32_t len, int type, uint64_t ptsMs) {
        if (len == 0)
            return;
        // The sessions stamp their RTP times with the encoder's own time.
        rtsp_kit_frame_time(static_cast<int64_t>(ptsMs));
        if (type == VS_FRAME_AUDIO)
            SetRtspAudio(stream, reinterpret_cast<char *>(data), static_cast<int>(len), 0);
        else
            SetRtspVideo(stream, reinterpret_cast<char *>(data), static_cast<int>(len));
    });
    video->freeInstance(stream);
    audio->freeInstance(stream);
    APP_LOG_INFO("Exit rtsp thread\n");
    g_feedersAlive--;
}

void *app_thread_live_rtsp_mainsteam(void *)
{
    FeedLive(0, "rtsp_server_main_thread");
    return nullptr;
}

void *app_thread_live_rtsp_substeam(void *)
{
    FeedLive(1, "rtsp_server_sub_thread");
    return nullptr;
}

// Third stream: every frame to the voice-assistant push.
void *app_thread_live_rtsp_alexa(void *)
{
    APP_LOG_DEBUG("Enter rtsp alexa thread\n");
    prctl(PR_SET_NAME, "rtsp_alexa_thread");
    signal(SIGPIPE, SIG_IGN);
    ForEachFrame(2, [](uint8_t *data, uint32_t len, int type, uint64_t ptsMs) {
        Alex_Push_OneFrame(data, static_cast<int>(len), static_cast<unsigned>(type), ptsMs);
    });
    APP_LOG_INFO("Exit rtsp alexa thread\n");
    g_feedersAlive--;
    return nullptr;
}

// Starts the three detached feeders; the last detach (or failed create) result.
int StartFeeders()
{
    void *(*entries[3])(void *) = {app_thread_live_rtsp_mainsteam, app_thread_live_rtsp_substeam,
                                   app_thread_live_rtsp_alexa};
    int ret = 0;
    for (int i = 0; i < 3; i++) {
        pthread_t feeder;
        g_feedersAlive++;
        ret = pthread_create(&feeder, nullptr, entries[i], nullptr);
        if (ret != 0) {
            g_feedersAlive--;
            APP_LOG_ERROR("rtsp feeder %d not started: %d\n", i, ret);
            continue;
        }
        ret = pthread_detach(feeder);
    }
    g_feedersStarted = true;
    return ret;
}

} // namespace

int RtspServer_Init()
{
    rtsp_set_collaborators(StreamCodec, MID_MPP_Venc_RequestIDR);
    RtspStart("config.xml", RtspGetPort(), 0, "video", "audio");
    printf("===================app rtsp server init =======================\n");
    return StartFeeders();
}

int RtspStart(const char *configFile, int port, int needAuth, const char *videoId, const char *audioId)
{
    signal(SIGPIPE, SIG_IGN);
    return rtsp_start(configFile, port, needAuth, videoId, audioId);
}

int RtspStop(const char *)
{
    return rtsp_stop();
}

int RtspGetPort()
{
    // The port clients reach: the fallback one when the configured port
    // could not be bound. A restart starts again from the configured one.
    int serving = rtsp_kit_port();
    return serving > 0 ? serving : g_rtspPort;
}

int RtspSetPort(int port)
{
    g_rtspPort = port;
    return 0;
}

int Stop_Rtsp_Server(int value)
{
    bLiveThreadExit = 1;
    return value;
}

int Resume_Rtsp_Server()
{
    // A feeder ends at its next frame or, with its stream off, its next
    // half-second look at the switch.
    for (int i = 0; i < 300 && g_feedersAlive > 0; i++)
        MsSleep(10);
    if (g_feedersAlive > 0) {
        APP_LOG_ERROR("rtsp feeders still running: not started again\n");
        return -1;
    }
    bLiveThreadExit = 0;
    if (!g_feedersStarted)
        return 0;
    StartFeeders();
    APP_LOG_INFO("rtsp feeders started again\n");
    return 1;
}

int SetRtspVideo(int channel, char *data, int len)
{
    return CLiveVideo::SetRtspVideo(channel, data, len);
}

int SetRtspAudio(int channel, char *data, int len, int extra)
{
    return CLiveAudio::SetRtspAudio(channel, data, len, extra);
}
