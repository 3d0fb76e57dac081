// Test sandboxes outlive no test: the folder of a test process that was
// killed (by a crash, a CTest timeout, a kill -9) is removed by the next
// sandbox made, while that of a test still running stays.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "p2p_test_util.h"
#include "sandbox.h"

namespace {

// Killed at the latest when the test ends, failed or not: a holder left
// alive would keep the test's output open and CTest waiting.
struct Holder {
    pid_t pid = -1;
    std::string dir;
    Holder() = default;
    Holder(Holder &&o) noexcept : pid(o.pid), dir(std::move(o.dir)) { o.pid = -1; }
    ~Holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A child process that makes a sandbox, writes into it and waits to be killed.
Holder StartHolder()
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    Holder h;
    fflush(nullptr);
    h.pid = fork();
    if (h.pid == 0) {
        close(p[0]);
        std::string dir = MakeSandbox();
        std::ofstream(dir + "/recording.mp4") << std::string(4096, 'x');
        dir += '\n';
        if (dir.size() == 1 || write(p[1], dir.data(), dir.size()) != ssize_t(dir.size()))
            _exit(1);
        for (;;)
            pause();
    }
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    if (n > 1)
        h.dir.assign(buf, size_t(n - 1));
    return h;
}

void Kill(Holder &h)
{
    kill(h.pid, SIGKILL);
    int st = 0;
    waitpid(h.pid, &st, 0);
    h.pid = -1;
}

// Whether dir is gone after a sweep of ours. Waited for: a test making its
// sandbox at that moment may have begun removing it first, holding its lock
// until done, and our sweep passes over a locked folder.
bool Gone(const std::string &dir)
{
    return WaitUntil([&] { return !std::filesystem::exists(dir); });
}

TEST(Sandbox, OneLeftByAKilledTestIsRemovedAndOneInUseStays)
{
    Holder killed = StartHolder(), running = StartHolder();
    ASSERT_FALSE(killed.dir.empty());
    ASSERT_FALSE(running.dir.empty());
    // Seen before the kill: from then on any test's sweep may take it.
    ASSERT_TRUE(std::filesystem::exists(killed.dir + "/recording.mp4"));
    Kill(killed);

    std::string mine = MakeSandbox();
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(Gone(killed.dir));
    EXPECT_TRUE(std::filesystem::exists(running.dir + "/recording.mp4"));

    // Once its process is gone too, the next sweep takes it; our own stays.
    Kill(running);
    RemoveAbandonedSandboxes();
    EXPECT_TRUE(Gone(running.dir));
    EXPECT_TRUE(std::filesystem::exists(mine));
    RemoveSandbox(mine);
    EXPECT_FALSE(std::filesystem::exists(mine));
}

} // namespace
