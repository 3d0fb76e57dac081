/*
 * Links the camera's frames and the remote commands to the RTSP pusher, and separately reports the
 * device to the shadow service. A start records who asked and arms a one-time answer; the next
 * frame through Alex_Push_OneFrame sends that answer, and the frame then goes to the push as video
 * or audio. When the pusher reports its connection dead, the status falls back to 0 so that a
 * later command can start again. The streaming state lives in separate atomics, so the order in
 * which a start writes them matters.
 */
#include "Alexa_Push.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "app_log.h"
#include "cfg_common.h"
#include "cloud_http.h"
#include "ez_video.h"
#include "hi_buf.h"
#include "root_path.h"
#include "url_allow.h"
#include "wall_clock.h"

namespace {

// g_AlexaStatus: status, requester (-1: none), reported, streams, last frame.
std::atomic<int> g_status{0};
std::atomic<int> g_requester{-1};
// Begins at 1, meaning nothing is owed: no answer goes out until a start sets it to 0.
std::atomic<int> g_reported{1};
std::atomic<int> g_streams{0};
std::atomic<int64_t> g_lastFrameMs{0};
std::atomic<int (*)(int, const uint8_t *)> g_dataReadyFn{nullptr};

int64_t NowMs()
{
    // The monotonic clock does not jump when the wall clock is set.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The push reads the third stream; the first two get key frames as well.
void RequestKeyFrames()
{
    for (int stream : {VS_STREAM_MAIN, VS_STREAM_SECOND, VS_STREAM_THIRD})
        MID_MPP_Venc_RequestIDR(stream, 1);
}

char RandomTokenChar(std::mt19937 &gen)
{
    static const char kPunct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"; // 32
    // The kind is drawn first, so letters, digits and punctuation each come up about a quarter of
    // the time despite their different set sizes.
    switch (gen() % 4) {
    case 0: return static_cast<char>('A' + gen() % 26);
    case 1: return static_cast<char>('a' + gen() % 26);
    case 2: return static_cast<char>('0' + gen() % 10);
    default: return kPunct[gen() % 32];
    }
}

std::string QueryEscape(const std::string &s)
{
    // The escaped text belongs to libcurl and is copied before curl_free. If escaping fails, the
    // parameter is sent empty.
    char *e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
}

} // namespace

int Alexa_Init(int *params)
{
    if (params == nullptr) {
        APP_LOG_ERROR("Alexa_Init Error!");
        return 0;
    }
    g_status = params[0];
    g_reported = params[2];
    g_streams = 4;
    APP_LOG_DEBUG("Alexa_Init st=%d, report=%d.", params[0], params[2]);
    return 1;
}

void Alexa_SetDataReadyFn(int (*fn)(int, const uint8_t *)) { g_dataReadyFn = fn; }

int Alex_Push_OneFrame(const void *data, int len, unsigned type, uint64_t ptsMs)
{
    // Test and set in one step, so one start gives at most one answer even if frames come from
    // several threads. A cloud start uses up the flag as well, but its requester of -1 sends
    // nothing.
    if (g_reported.exchange(1) == 0) {
        const int requester = g_requester;
        int (*fn)(int, const uint8_t *) = g_dataReadyFn;
        const uint8_t ready = 1;
        if (requester >= 0 && fn != nullptr)
            fn(requester, &ready);
    }
    g_lastFrameMs = NowMs();
    // RTP times follow the frames' own capture times.
    const int timeMs = static_cast<int>(static_cast<uint32_t>(ptsMs));
    int dead = 0;
    if (type == VS_FRAME_I || type == VS_FRAME_P)
        dead = rtsp_push_data(data, len, timeMs, RTSP_PUSH_VIDEO);
    else if (type == VS_FRAME_AUDIO)
        dead = rtsp_push_data(data, len, timeMs, RTSP_PUSH_AUDIO);
    // By now rtsp_push_data has already torn down the dead session. Clearing the status matters
    // because Orv_IotAlexaSetting starts a push only while it is 0.
    if (dead == 1) {
        rtsp_push_stop();
        g_status = 0;
        APP_LOG_ERROR(type == VS_FRAME_AUDIO ? "aud no socket, exit echoshow. !!!!.."
                                             : "vid no socket, exit echoshow !!!!..");
    }
    return 0;
}

int Kite_GetAlexaStatus() { return g_status; }

int Kite_SetAlexaStatus(int status)
{
    g_status = status;
    return status;
}

int Orv_IPCStartAlexa(int avIndex)
{
    APP_LOG_INFO("IPCStartAlexa avidx=%x.", avIndex);
    g_streams = 4;
    // Stored before g_reported is cleared: a frame that sees the 0 must find the new requester,
    // not the previous one.
    g_requester = avIndex;
    g_reported = 0;
    RequestKeyFrames();
    return 0;
}

int Orv_IotStartAlexa()
{
    APP_LOG_INFO("Orv_IotStartAlexa .");
    g_streams = 4;
    // Forgets an earlier app channel, which would otherwise get the answer to a start it did not
    // ask for.
    g_requester = -1;
    g_reported = 0;
    RequestKeyFrames();
    return 0;
}

int Orv_IotAlexaSetting(const char *url, int enable)
{
    APP_LOG_INFO("\n togle=%d, alexa_url = %s, cmd = %d ", Kite_GetAlexaStatus(), UrlForLog(url).c_str(), enable);
    if (enable == 1 && g_status != 0) {
        APP_LOG_INFO("\n ---Alexa status online, restart now!");
    } else if (enable == 1) {
        // Connects and runs the whole RTSP exchange before it returns, so this call can block for
        // seconds. After a failure the status stays 0 and the next command tries again.
        if (rtsp_push_start(url) == 1) {
            Orv_IotStartAlexa();
            g_status = 1;
        }
    } else {
        rtsp_push_stop();
        g_status = 0;
    }
    APP_LOG_INFO("\n ---Alexa status = %d--. ", Kite_GetAlexaStatus());
    return 1;
}

int Orv_GetAwsCloudEnable()
{
    // Written by the remote commands' thread.
    return std::atomic_ref<int>(runSystemCfg.CloudAlexa.CloudEnable).load(std::memory_order_relaxed);
}

int Orv_StopCloudRecord(int arg)
{
    runSystemCfg.CloudAlexa.CloudEnable = 0;
    APP_LOG_INFO("cloud clip recording stopped");
    return arg;
}

std::string Orv_ShadowToken(const char *uid)
{
    std::mt19937 gen(std::random_device{}());
    // With a full 20 characters this gives 28, the four random ones make 32, and the outer base64
    // makes 44. A shorter UID is used whole; uid must not be null.
    const std::string inner = Base64Encode(std::string(uid).substr(0, 20));
    std::string padded;
    padded += RandomTokenChar(gen);
    padded += RandomTokenChar(gen);
    padded += inner;
    padded += RandomTokenChar(gen);
    padded += RandomTokenChar(gen);
    return Base64Encode(padded);
}

int ORV_DeviceShade_Update(int isReset)
{
    const SysDeviceInfo &dev = runSystemCfg.DeviceInfo;
    const std::string ver = dev.SoftwareVer;
    // The version text holds two parts around a separator at index 6: "V1.2.3.ABCDEFGHIJKL" gives
    // version "V1.2.3" and ucode "ABCDEFGHIJK". The size test keeps substr from throwing on a
    // short text.
    const std::string ucode = ver.size() > 7 ? ver.substr(7, 11) : "";
    char pwd[32] = {};
    CfgGetDefByName(DeviceInfoMap, "LoginPwd", pwd);
    // During a factory reset push is reported as off, whatever the setting still says.
    const int pushStatus = runAlarmCfg.alarmInfo.Enable == 1 && isReset != 1 ? 1 : 0;
    char query[768];
    snprintf(query, sizeof query,
             "/deviceShadow/update?etk=%s&is_reset=%d&ucode=%s&version=%s&is_human=%d&is_custom=1&double_wifi=0"
             "&p2p_region=CN&cloud_vod=1&push_status=%d&is_alexa=1&tz=+8&video_code=1&channel=1&pwd=%s"
             "&resetTime=%ld&is_ai=1&isSupportFourPoint=%d&AiType=2031&",
             QueryEscape(Orv_ShadowToken(dev.UID)).c_str(), isReset == 1 ? 1 : 0, QueryEscape(ucode).c_str(),
             QueryEscape(ver.substr(0, 6)).c_str(), 1, pushStatus, QueryEscape(pwd).c_str(),
             static_cast<long>(UtcNow()), 1);
    CloudHttpRequest req;
    req.url = std::string(runSystemCfg.CloudAlexa.CloudShadowUrl) + query;
    req.caFile = RootPath(runSystemCfg.CloudAlexa.CloudCaFile);
    req.timeoutS = 10;
    // The request carries a password: neither it nor the address is logged.
    const CloudHttpResult r = CloudHttpPerform(req);
    // Counts as a failed transfer only when no HTTP status arrived; once there is one, it alone
    // decides the result.
    if (r.curlCode != 0 && r.httpStatus == 0) {
        APP_LOG_ERROR("device shade request failed: %s", CloudHttpError(r.curlCode));
        return r.curlCode == CURLE_COULDNT_RESOLVE_HOST ? -1 : r.curlCode == CURLE_COULDNT_CONNECT ? -2 : -3;
    }
    if (r.httpStatus != 200) {
        APP_LOG_ERROR("push err: %ld", r.httpStatus);
        return -5;
    }
    APP_LOG_INFO("device shade response ok wlen=%zu.", r.reply.size());
    return 0;
}
