#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "Cfg_Param.h"
#include "app_log.h"
#include "app_main.h"
#include "elog.h"
#include "root_path.h"

// Exit status of a stop while a reboot was recorded (the run script restarts).
constexpr int EXIT_REBOOT = 3;

static void OnStopSignal(int)
{
    Main_Daemon_RequestStop();
}

constexpr const char *kUsage =
    "usage: camapp [--config-only | --help]\n"
    "Runs the camera inside the sandbox root $CAMAPP_ROOT (required, not \"/\"): every device and data\n"
    "path lives under it; the log is <root>/data/ipc.log. Stops on SIGINT or SIGTERM (status 0; 3 after a\n"
    "recorded reboot).\n"
    "  --config-only  load, repair and save the settings files under <root>/data/config/, then exit\n"
    "  --help         print this text and exit\n";

int main(int argc, char **argv)
{
    // The command line first: a question about it starts nothing and writes
    // nothing under the root.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    const bool configOnly = argc > 1 && strcmp(argv[1], "--config-only") == 0;
    const int understood = configOnly ? 2 : 1;
    if (argc > understood) {
        fprintf(stderr, "camapp: unknown argument %s (camapp --help shows the usage)\n", argv[understood]);
        return 2;
    }
    if (RootPrepare() != 0) {
        fprintf(stderr, "camapp: cannot prepare root %s\n", RootDir().c_str());
        return 1;
    }
    // The file log first: the settings' repairs and the start's first lines
    // go to ipc.log too, not only to the console.
    loginit();
    // Loads, repairs and rewrites the settings files, then exits.
    if (configOnly)
        return Cfg_LoadAndSaveAll() == 0 ? 0 : 1;

    if (RootDir() != "/") {
        // The cache drop writes here instead of the host's kernel.
        std::error_code ec;
        std::filesystem::create_directories(RootPath("/proc/sys/vm"), ec);
    }
    if (FILE *f = fopen(RootPath("/tmp/camapp.pid").c_str(), "w")) {
        fprintf(f, "%d\n", getpid());
        fclose(f);
    }
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    APP_LOG_INFO("camapp started, root %s", RootDir().c_str());

    App_StartUp();
    Main_Daemon();

    bool reboot = access(RootPath("/tmp/reboot.request").c_str(), F_OK) == 0;
    APP_LOG_INFO("camapp stopped%s", reboot ? " for a reboot" : "");
    unlink(RootPath("/tmp/camapp.pid").c_str());
    // Module threads run on; leave without tearing down what they use.
    fflush(nullptr);
    _exit(reboot ? EXIT_REBOOT : 0);
}
