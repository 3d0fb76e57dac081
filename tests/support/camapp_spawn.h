// camapp as a child process of a test: run from the test's sandbox root with
// its output in a file, and ended for good.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

// Forks camapp with root as its working folder and its standard output and
// error in logPath (appended to when append, else replaced), env set in its
// environment. It runs in the named network namespace netns when given, else,
// as root, in a new one of its own (so fixed ports such as 554 stay apart from
// other tests and from a camapp the developer runs), else in the test's.
// Returns the child's pid, or -1 when the fork failed.
inline pid_t SpawnCamapp(const std::string &root, const std::string &logPath, const std::string &netns = "",
                         bool append = false, const std::vector<std::pair<std::string, std::string>> &env = {})
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(root.c_str()) != 0)
        _exit(126);
    for (const auto &[name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    const std::string camapp = BinDir() + "/camapp";
    if (!netns.empty())
        execl("/usr/bin/ip", "ip", "netns", "exec", netns.c_str(), camapp.c_str(), nullptr);
    else if (geteuid() == 0)
        execl("/usr/bin/unshare", "unshare", "-n", "--", camapp.c_str(), nullptr);
    else
        execl(camapp.c_str(), "camapp", nullptr);
    _exit(127);
}

// SIGKILL to the camapp of *pid and its exit collected; *pid becomes -1.
// Nothing when *pid is not a child's.
inline void KillCamapp(pid_t *pid)
{
    if (*pid <= 0)
        return;
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// True while the camapp of pid runs (a child's, not yet collected).
inline bool CamappRunning(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Polls cond while the camapp of pid runs, until it holds or the safety
// deadline passes; cond's value at the end.
inline bool WaitWhileCamappRuns(pid_t pid, const std::function<bool()> &cond, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (!CamappRunning(pid) || std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}
