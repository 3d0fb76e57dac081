#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Cfg_Param.h"
#include "app_log.h"
#include "root_path.h"

static volatile sig_atomic_t g_stop = 0;

static void OnStopSignal(int) { g_stop = 1; }

int main(int argc, char **argv)
{
    if (RootPrepare() != 0) {
        fprintf(stderr, "camapp: cannot prepare root %s\n", RootDir().c_str());
        return 1;
    }
    // Loads, repairs and rewrites the settings files, then exits.
    if (argc > 1 && strcmp(argv[1], "--config-only") == 0)
        return Cfg_LoadAndSaveAll() == 0 ? 0 : 1;
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    APP_LOG_INFO("camapp started, root %s", RootDir().c_str());
    while (!g_stop)
        usleep(500 * 1000);
    APP_LOG_INFO("camapp stopped");
    return 0;
}
