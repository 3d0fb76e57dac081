// Helpers of the P2P tests: real peers run as child processes on loopback.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.h"

extern char **environ;

// Runs a shell line in a process group of its own (so the whole group can
// be signalled); -> its pid, or -1.
inline pid_t SpawnShellGroup(const std::string &line)
{
    pid_t pid = -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Ends a group SpawnShellGroup started at once (SIGKILL: no goodbye, like a
// phone that lost its app or its network) and reaps it; pid becomes -1.
inline void KillShellGroup(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// How long a test waits for what should come at once (a peer process
// printing its first line or listening on its port, a reply, a callback):
// the worst case on a loaded machine, where Python servers at the lowest
// priority beside a whole test run took over 5 and over 10 s to start.
// Waits poll, so an idle machine waits no longer.
constexpr int kWaitUnderLoadMs = 30000;

// Polls until a TCP socket listens on the port (read from /proc/net/tcp, so
// no connection is spent on the check: one-shot peers accept only once).
inline bool WaitTcpListening(uint16_t port, int ms = kWaitUnderLoadMs)
{
    char key[16];
    snprintf(key, sizeof key, ":%04X ", port);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream ls(line);
            std::string slot, local, remote, state;
            ls >> slot >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(key) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls p until it holds or ms pass. The pause between polls starts short,
// so quick events are seen quickly, and grows to 5 ms: many predicates read a
// whole log, and a wait can last a minute.
template <class Pred>
bool WaitUntil(Pred p, int ms = kWaitUnderLoadMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto pause = std::chrono::microseconds(250);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    return true;
}

// How many processes of group pgid are still running (the ended, not yet
// reaped, aside).
inline int LiveGroupMembers(pid_t pgid)
{
    int live = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
        const size_t name_end = stat.rfind(')'); // the name may hold spaces and parentheses
        char state = 0;
        int pgrp = 0;
        if (name_end != std::string::npos &&
            std::sscanf(stat.c_str() + name_end + 1, " %c %*d %d", &state, &pgrp) == 2 && pgrp == pgid &&
            state != 'Z' && state != 'X')
            ++live;
    }
    closedir(proc);
    return live;
}

// A shell command run in the background, its output kept in a file; ended
// (its whole process group) when the object goes.
class Peer {
public:
    explicit Peer(const std::string &cmd)
    {
        char tmpl[] = "/tmp/p2p-peer-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        out_ = tmpl;
        pid_ = SpawnShellGroup("exec >" + out_ + " 2>&1; " + cmd);
    }
    // A member that outlives the signal is killed: one that kept running
    // (a socat listening with fork once did) held the test's output open, and
    // CTest's run never ended. The shell stays unreaped until the group is
    // gone, so that its pid, the group's id, cannot pass to another process.
    ~Peer()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            siginfo_t ended{};
            waitid(P_PID, pid_, &ended, WEXITED | WNOWAIT);
            if (!WaitUntil([&] { return LiveGroupMembers(pid_) == 0; }, 2000)) {
                kill(-pid_, SIGKILL);
                WaitUntil([&] { return LiveGroupMembers(pid_) == 0; });
            }
            waitpid(pid_, nullptr, 0);
        }
        if (!keep_.empty()) {
            std::ifstream in(out_, std::ios::binary);
            std::ofstream(keep_, std::ios::binary | std::ios::app) << in.rdbuf();
        }
        unlink(out_.c_str());
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Waits for the peer to end by itself; -> exit status or -1.
    int Wait(int ms = kWaitUnderLoadMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Ends the peer at once, without a goodbye.
    void Kill() { KillShellGroup(pid_); }
    std::string Output() const { return ReadFile(out_); }
    // Adds the whole output to the file at path when the peer ends, e.g. to
    // camapp-console.log in the case's sandbox, which KEEP_TEST_ROOT keeps
    // for a failed case: the camera's side of a failure under load.
    void KeepOutputAt(std::string path) { keep_ = std::move(path); }
    // Waits for the peer's first whole line (a server announcing its port);
    // -> the output up to then, or "" when none came.
    std::string FirstLine(int ms = kWaitUnderLoadMs) const
    {
        std::string out;
        WaitUntil([&] { return (out = Output()).find('\n') != std::string::npos; }, ms);
        return out.find('\n') != std::string::npos ? out : "";
    }

private:
    pid_t pid_ = -1;
    std::string out_;
    std::string keep_;
};
