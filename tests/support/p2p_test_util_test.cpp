// The P2P tests' peers: a peer is gone, its whole process group, once its
// object is, or a process left behind would outlive the test run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "p2p_test_util.h"
#include "test_support.h"

namespace {

// Whether a process runs the exact command line (pgrep -x -f).
bool Running(const std::string &line)
{
    int status = -1;
    RunCapture("pgrep -x -f '" + line + "' >/dev/null", &status);
    return status == 0;
}

TEST(Peer, EndsItsWholeGroupEvenAMemberThatIgnoresTheSignal)
{
    // A duration only this process asks for, so that runs side by side do not
    // see each other's sleeps.
    const std::string sleeper = "sleep 7" + std::to_string(getpid());
    {
        Peer peer("(trap '' TERM; exec " + sleeper + ") & wait");
        ASSERT_TRUE(WaitUntil([&] { return Running(sleeper); }));
    }
    EXPECT_FALSE(Running(sleeper));
}

// A peer binds its port seconds after it was chosen on a loaded machine;
// meanwhile neither the kernel (for another test's connect) nor another
// test's call may hand it out. Two processes each take many ports: none is
// in the kernel's ephemeral range and no port goes to both, though the
// ports lie in a band a few thousand wide, where so many picks at random
// would meet.
TEST(FreeLoopbackPort, NeitherTheKernelNorAnotherProcessHandsOutAPortTaken)
{
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, 0);
    constexpr int kEach = 300;
    int toParent[2], release[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps its ports (and their claims) until the parent took its own.
        close(toParent[0]);
        close(release[1]);
        for (int i = 0; i < kEach; i++) {
            const uint16_t port = FreeLoopbackPort(i % 2 ? SOCK_DGRAM : SOCK_STREAM);
            if (write(toParent[1], &port, sizeof port) != sizeof port)
                _exit(1);
        }
        close(toParent[1]);
        char done;
        _exit(read(release[0], &done, 1) >= 0 ? 0 : 1);
    }
    close(toParent[1]);
    close(release[0]);
    std::set<uint16_t> theirs;
    uint16_t port = 0;
    while (read(toParent[0], &port, sizeof port) == sizeof port)
        theirs.insert(port);
    close(toParent[0]);
    std::set<uint16_t> ours;
    for (int i = 0; i < kEach; i++)
        ours.insert(FreeLoopbackPort(i % 2 ? SOCK_STREAM : SOCK_DGRAM));
    close(release[1]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(theirs.size(), size_t(kEach)) << "the child's ports, each once";
    EXPECT_EQ(ours.size(), size_t(kEach)) << "ours, each once";
    for (const std::set<uint16_t> *ports : {&theirs, &ours})
        for (uint16_t p : *ports) {
            EXPECT_TRUE(p != 0 && (p < low || p > high)) << p << " within the ephemeral range " << low << ".." << high;
            EXPECT_EQ(theirs.count(p) + ours.count(p), 1u) << p << " handed out to both processes";
        }
}

} // namespace
