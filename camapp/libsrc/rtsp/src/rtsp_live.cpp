// The program's versions of the kit's start, URL, PLAY and timer steps.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_log.h"
#include "rtsp_live.h"
#include "wall_clock.h"

std::atomic<uint8_t> first_connect{0};

namespace {

constexpr int kSessionTimeoutS = 60;
constexpr int kIdleGraceS = 10;

RtspStreamCodecFn g_streamCodec = nullptr;
RtspKeyFrameFn g_keyFrame = nullptr;

// "video12" after "video" -> 12; -1 unless the rest is all digits.
int TrailingNumber(const char *s)
{
    if (*s == '\0' || strlen(s) > 6)
        return -1;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
    }
    return atoi(s);
}

bool StartsWith(const char *s, const char *prefix)
{
    return *prefix != '\0' && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// Listens on ip:port. A port that cannot be bound (taken by another
// program, or privileged and this process may not bind it) gives way to
// RTSP_FALLBACK_PORT. The console says which port serves.
bool Listen(const char *ip, int port)
{
    const char *shown = *ip ? ip : "0.0.0.0";
    int bound = rtsp_kit_listen(ip, port);
    if (bound < 0 && port != 0 && port != RTSP_FALLBACK_PORT) {
        APP_LOG_INFO("rtsp_start: cannot bind %s:%d (%s), using %d\n", shown, port, strerror(errno),
                     RTSP_FALLBACK_PORT);
        port = RTSP_FALLBACK_PORT;
        bound = rtsp_kit_listen(ip, port);
    }
    if (bound < 0) {
        APP_LOG_ERROR("rtsp_start::rtsp_net_listen_init failed!!!\n");
        APP_LOG_ERROR("Bind %s:%d failed\r\n", shown, port);
        return false;
    }
    __android_log_print(
        4, "common",
        "RTSP: serving on %s port %d: rtsp://<camera address>:%d/video1 (main stream), /video2 (sub stream)", shown,
        bound, bound);
    return true;
}

} // namespace

void rtsp_set_collaborators(RtspStreamCodecFn codec, RtspKeyFrameFn keyFrame)
{
    g_streamCodec = codec;
    g_keyFrame = keyFrame;
}

int rtsp_start(const char *cfgFile, int port, int need_auth, const char *videoId, const char *audioId)
{
    RtspConfig cfg;
    const char *path = cfgFile ? cfgFile : "config.xml";
    if (rtsp_config_load(path, &cfg) != 0)
        APP_LOG_ERROR("rtsp_start: %s is not valid XML, using defaults\n", path);
    // The program decides these, whatever the file says.
    cfg.log_enable = 0;
    cfg.serverport = port;
    cfg.need_auth = need_auth;
    snprintf(cfg.video_id, sizeof cfg.video_id, "%s", videoId ? videoId : "video");
    snprintf(cfg.audio_id, sizeof cfg.audio_id, "%s", audioId ? audioId : "audio");
    if (rtsp_kit_init(&cfg, kSessionTimeoutS, rtsp_program_steps()) != 0) {
        APP_LOG_ERROR("rtsp_start::server already running\n");
        return 0;
    }
    rtsp_kit_set_utc_clock(UtcNowUs);
    // Every address of the camera unless the file names addresses: clients
    // reach it on wired, Wi-Fi and its own access point alike.
    int listeners = 0;
    for (int i = 0; i < (cfg.serverip_num > 0 ? cfg.serverip_num : 1); i++) {
        const char *ip = cfg.serverip_num > 0 ? cfg.serverip[i] : "";
        if (Listen(ip, port))
            listeners++;
    }
    if (listeners == 0) {
        rtsp_stop();
        return 0;
    }
    if (rtsp_kit_run() != 0) {
        APP_LOG_ERROR("rtsp_start::rtsp server threads failed!!!\n");
        rtsp_stop();
        return 0;
    }
    return 1;
}

// The kit resolves the path of each DESCRIBE and SETUP here, and anyone who
// reaches the port may send them as fast as it likes: the lines of a path
// served are debug, a refused one's a limited info line (the client's
// mistake, no failure of the camera's).
char *rtsp_get_url_suffix(const char *url)
{
    char host[128], path[256];
    int port = 0;
    if (rtsp_parse_url(url, host, sizeof host, &port, path, sizeof path) != 0) {
        APP_LOG_INFO_LIMITED("%s, rtsp_parse_url failed. %s\r\n", __func__, url ? url : "");
        return nullptr;
    }
    APP_LOG_DEBUG("urlSuffix=%s\n", path);
    first_connect = 1;
    return strdup(path);
}

int rtsp_parse_live_suffix(const char *name, RtspLiveParams *params)
{
    const RtspConfig *cfg = rtsp_kit_config();
    int n;
    if (StartsWith(name, cfg->video_id)) {
        n = TrailingNumber(name + strlen(cfg->video_id));
    } else if (StartsWith(name, cfg->audio_id) || StartsWith(name, "video")) {
        n = strlen(name) >= 5 ? TrailingNumber(name + 5) : -1;
    } else {
        APP_LOG_INFO_LIMITED("%s, check channel failed\r\n", __func__);
        return 0;
    }
    if (n < 1 || n > CLiveVideo::getStreamNums()) {
        APP_LOG_INFO_LIMITED("%s, live index failed\r\n", __func__);
        return 0;
    }
    // The stream's own encoder setting names the codec; the file's first
    // output only stands in for streams the settings do not describe.
    int codec = g_streamCodec ? g_streamCodec(n - 1) : 0;
    if (codec == 0 && cfg->output_num > 0 && cfg->outputs[0].video.codec != 0) {
        APP_LOG_DEBUG("%s, cfg check channel ok\r\n", __func__);
        codec = cfg->outputs[0].video.codec;
    }
    if (codec == 0) {
        APP_LOG_DEBUG("%s, cfg check channel failed\r\n", __func__);
        codec = RTSP_VIDEO_H264;
    }
    params->live = 1;
    params->has_video = 1;
    params->video_codec = codec;
    params->video_index = n - 1;
    params->framerate = 25;
    APP_LOG_DEBUG("%s, live video index:%d\r\n", __func__, params->video_index);
    params->has_audio = 1;
    params->audio_codec = RTSP_AUDIO_G711A;
    params->samplerate = 8000;
    params->channels = 1;
    params->audio_index = n - 1;
    APP_LOG_DEBUG("%s, live audio index:%d\r\n", __func__, params->audio_index);
    return 1;
}

void rtsp_play_req(int)
{
    // Both encoders: a new viewer of either stream starts at a key frame.
    if (g_keyFrame) {
        g_keyFrame(0, 1);
        g_keyFrame(1, 1);
    }
}

void rtsp_key_frame(int channel)
{
    if (g_keyFrame)
        g_keyFrame(channel, 1);
}

void rtsp_timer(uint64_t now_ms)
{
    const uint64_t limitMs = static_cast<uint64_t>(rtsp_kit_session_timeout() + kIdleGraceS) * 1000;
    for (int slot = 0; slot < RTSP_MAX_SESSIONS; slot++) {
        RtspSessionInfo info;
        if (rtsp_kit_session_info(slot, &info) != 0 || !info.in_use)
            continue;
        // A session carried on its own open connection lives as long as it.
        if ((info.flags2 & RTSP_SESS_INTERLEAVED) && (info.flags2 & RTSP_SESS_CONN_OPEN))
            continue;
        if (now_ms <= info.last_active_ms || now_ms - info.last_active_ms <= limitMs)
            continue;
        rtsp_kit_log("%s, session timeout\r\n", __func__);
        APP_LOG_INFO("rtsp_timer ....\n");
        rtsp_kit_session_close(slot);
    }
}

const RtspKitSteps *rtsp_program_steps()
{
    static const RtspKitSteps steps = {
        rtsp_get_url_suffix,
        rtsp_parse_live_suffix,
        rtsp_play_req,
        rtsp_timer,
        rtsp_key_frame,
        [](int channel) { return CLiveVideo::getInstance(channel); },
        [](int channel) { return CLiveAudio::getInstance(channel); },
    };
    return &steps;
}
