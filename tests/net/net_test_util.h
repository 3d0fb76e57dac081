// Helpers of the network tests: the real wpa_supplicant as a judge of
// configuration files, and processes started in the background.
#pragma once
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

// The first match of a grep pattern in wpa_supplicant's debug dump of the file
// (parsed inside a network namespace of its own, its control folder moved to
// a temporary one), or "" when it refused the file.
inline std::string SupplicantParse(const std::string &conf, const std::string &pattern)
{
    const std::string copy = conf + ".check";
    int status = 0;
    RunCapture("sed 's#^ctrl_interface=.*#ctrl_interface=" + conf + ".ctrl#' '" + conf + "' > '" + copy + "'",
               &status);
    std::string out = RunCapture("timeout 5 unshare -n /usr/sbin/wpa_supplicant -c '" + copy +
                                     "' -i lo -D wired -dd 2>&1 | grep -m1 -o \"" + pattern + "\"",
                                 &status);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A process started in the background; killed with its group on destruction.
struct Background {
    pid_t pid = -1;
    explicit Background(const std::string &cmd)
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Background()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};
