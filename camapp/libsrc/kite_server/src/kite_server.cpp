#include "kite_server.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

#include "app_log.h"

namespace {
KiteServerParam g_param{};
KiteCmdFn g_cmd = nullptr;
KiteGetStreamFn g_getStream = nullptr;
KiteDelReaderFn g_delReader = nullptr;
KiteFeedBackFn g_feedBack = nullptr;
pthread_mutex_t g_locks[3];

// The P2P login and session service is not part of this build yet. A device
// without a UID cannot log in, so that start fails as it will for real.
int Kite_Init()
{
    if (g_param.Uid[0] == '\0')
        return -1;
    APP_LOG_INFO("P2P server: not in this build; UID %s accepted, no login made", g_param.Uid);
    return 0;
}
} // namespace

int Kite_SeverInit(const KiteServerParam *param, KiteCmdFn cmd, KiteGetStreamFn getStream, KiteDelReaderFn delReader,
                   KiteFeedBackFn feedBack)
{
    APP_LOG_INFO("KiteServerLibVer:V1.0.0");
    if (cmd == nullptr || getStream == nullptr || delReader == nullptr || feedBack == nullptr) {
        APP_LOG_ERROR("Function address is NULL Error!");
        return 0;
    }
    g_cmd = cmd;
    g_getStream = getStream;
    g_delReader = delReader;
    g_feedBack = feedBack;
    g_param = *param;
    g_param.Uid[sizeof g_param.Uid - 1] = '\0';
    g_param.MaxClientNum = std::min(g_param.MaxClientNum, 15);
    g_param.MaxChannelNum = std::max(g_param.MaxChannelNum, 1);
    if (g_param.Region > 4)
        g_param.Region = 0;
    for (pthread_mutex_t &m : g_locks)
        if (pthread_mutex_init(&m, nullptr) != 0)
            return -1;
    if (Kite_Init() != 0) {
        APP_LOG_ERROR("Kite_Init error !");
        return 0;
    }
    return 1;
}

void Kite_FeedBackInfomation(int event, int value, const char *text)
{
    if (event == 2)
        APP_LOG_INFO("**********longin status:%d************", value);
    else if (event == 5)
        APP_LOG_INFO("RemoteIP:%s", text != nullptr ? text : "");
}

int Check_AuthCallBack(const char *account, const char *password)
{
    if (strncmp(account, g_param.UserName, sizeof g_param.UserName) == 0 &&
        strncmp(password, g_param.Password, sizeof g_param.Password) == 0)
        return 1;
    // The refused account is logged; the password never is.
    APP_LOG_ERROR("auth refused for account %s", account);
    return 0;
}
