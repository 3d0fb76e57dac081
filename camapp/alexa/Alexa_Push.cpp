#include "Alexa_Push.h"

#include <atomic>

#include "Cfg_System.h"
#include "app_log.h"

namespace {
std::atomic<int> g_status{0};
std::atomic<int> g_reported{0};
std::atomic<int> g_streams{0};
std::atomic<int> g_alexaStatus{0};
std::atomic<int> g_alexaChannel{-1};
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
    APP_LOG_INFO("Alexa_Init st=%d, report=%d.", params[0], params[2]);
    return 1;
}

// No push client in this build yet: frames are dropped, the caller keeps them.
int Alex_Push_OneFrame(const void *data, int len, unsigned type)
{
    return 0;
}

int ORV_DeviceShade_Update(int flag)
{
    APP_LOG_ERROR("device shadow update (flag %d): no cloud client in this build", flag);
    return -1;
}

int Kite_GetAlexaStatus() { return g_alexaStatus; }

void Kite_SetAlexaStatus(int status) { g_alexaStatus = status; }

int Orv_IPCStartAlexa(int avIndex)
{
    g_alexaChannel = avIndex;
    return 0;
}

int Orv_StopCloudRecord()
{
    runSystemCfg.CloudAlexa.CloudEnable = 0;
    APP_LOG_INFO("cloud clip recording stopped");
    return 0;
}

int rtsp_push_start(const char *url)
{
    APP_LOG_ERROR("RTSP push to the voice assistant: no push client in this build");
    return 0;
}

int rtsp_push_stop() { return 0; }

// No push client in this build yet: the request is only logged.
int Orv_IotAlexaSetting(const char *url, int enable)
{
    APP_LOG_ERROR("voice-assistant push to %s (enable %d): no push client in this build", url, enable);
    return -1;
}
