/*
 * Runs a detached thread that queries time servers whenever the network is up on one of its
 * 10-second passes. It asks the first server once, then tries the servers in turn until the local
 * year shows a set clock, and after that asks one about once a day. The thread's progress is held
 * in its own local variables.
 */
#include "SyncTime.h"

#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

#include "Cfg_System.h"
#include "Ntp.h"
#include "TimeProcess.h"
#include "net_state.h"
#include "sleep.h"

namespace {

constexpr int kPassMs = 10000;
constexpr unsigned kPassesPerDay = 8640; // 24 h of 10-s passes
constexpr int kLastUnsetYear = 2019;     // a clock reading this year or earlier was never set

bool NetworkUp() { return (NetStatus_Get() & (NET_STATUS_WIRED | NET_STATUS_WIFI_READY)) != 0; }

int LocalYear()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

void *sync_time_thread(void *)
{
    prctl(PR_SET_NAME, "sync_time_thread");
    time_param_init();
    const auto &servers = runSystemCfg.Timezone.NtpServer;
    int server = 0;
    bool queried = false, believed = false;
    unsigned passes = 0;
    // The sleep sits in the loop header so that continue, taken while offline, waits too.
    for (;; MsSleep(kPassMs)) {
        if (!NetworkUp())
            continue;
        if (!queried) {
            UpdateTimeNow(servers[0]);
            queried = true;
        }
        if (!believed) {
            // The year decides, not the query's result, so a clock set by other means also counts.
            if (LocalYear() > kLastUnsetYear) {
                printf("--- UpdateTimeNow ok ");
                believed = true;
            } else {
                UpdateTimeNow(servers[server]);
                server = (server + 1) % SYS_NTP_SERVERS;
            }
        } else if (++passes % kPassesPerDay == 0) {
            // Only passes with the network up are counted, so time offline delays the daily query.
            UpdateTimeNow(servers[server]);
            server = (server + 1) % SYS_NTP_SERVERS;
        }
    }
    return nullptr;
}

} // namespace

// Call once: each call starts another endless thread.
int SyncTime_Init()
{
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&tid, &attr, sync_time_thread, nullptr);
    pthread_attr_destroy(&attr);
    return 0;
}
