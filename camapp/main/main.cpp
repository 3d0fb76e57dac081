#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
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

// The pid file: it names the camapp that runs on the root, which holds it
// locked, so that a second camapp there (another `make run`) refuses to
// start instead of taking the first one's recordings, settings and pid file.
// Only its writer removes it.
constexpr const char *kPidFile = "/tmp/camapp.pid";

// What the pid file names, "" when it names nothing yet (its holder has only
// just taken it) or cannot be read.
static std::string PidNamed()
{
    char text[32] = {};
    FILE *f = fopen(RootPath(kPidFile).c_str(), "re");
    if (f == nullptr)
        return "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

// Takes the root for this process and writes its pid into the pid file.
// False, said in one line, when another camapp holds the root or the file
// cannot be taken.
static bool TakeRoot()
{
    const int fd = RootLockHold(RootPath(kPidFile));
    if (fd < 0) {
        if (errno != EWOULDBLOCK) {
            fprintf(stderr, "camapp: cannot take %s: %s\n", RootPath(kPidFile).c_str(), strerror(errno));
            return false;
        }
        // Its holder writes its pid right after taking it.
        std::string pid = PidNamed();
        for (int i = 0; i < 100 && pid.empty(); i++) {
            usleep(10000);
            pid = PidNamed();
        }
        fprintf(stderr, "camapp: another camapp (pid %s) runs on %s: not started\n",
                pid.empty() ? "unknown" : pid.c_str(), RootDir().c_str());
        return false;
    }
    // Held until the process ends: the descriptor stays open.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        fprintf(stderr, "camapp: cannot write %s: %s\n", RootPath(kPidFile).c_str(), strerror(errno));
    return true;
}

constexpr const char *kUsage =
    "usage: camapp [--config-only | --help]\n"
    "Runs the camera inside the sandbox root $CAMAPP_ROOT (required, not \"/\"): every device and data\n"
    "path lives under it; the log is <root>/data/ipc.log. Stops on SIGINT or SIGTERM (status 0; 3 after a\n"
    "recorded reboot). One camapp to a root: a second one started there, --config-only too, names the one\n"
    "that runs and exits with status 1.\n"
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
    // Before anything of the root's is touched (its log, settings,
    // recordings) or a port is taken.
    if (!TakeRoot())
        return 1;
    // The file log first: the settings' repairs and the start's first lines
    // go to ipc.log too, not only to the console.
    loginit();
    // Loads, repairs and rewrites the settings files, then exits.
    if (configOnly) {
        const int rc = Cfg_LoadAndSaveAll() == 0 ? 0 : 1;
        unlink(RootPath(kPidFile).c_str());
        return rc;
    }

    if (RootDir() != "/") {
        // The cache drop writes here instead of the host's kernel.
        std::error_code ec;
        std::filesystem::create_directories(RootPath("/proc/sys/vm"), ec);
    }
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    APP_LOG_INFO("camapp started, root %s", RootDir().c_str());

    App_StartUp();
    Main_Daemon();

    bool reboot = access(RootPath("/tmp/reboot.request").c_str(), F_OK) == 0;
    APP_LOG_INFO("camapp stopped%s", reboot ? " for a reboot" : "");
    unlink(RootPath(kPidFile).c_str());
    // Module threads run on; leave without tearing down what they use.
    fflush(nullptr);
    _exit(reboot ? EXIT_REBOOT : 0);
}
