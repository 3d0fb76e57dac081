// The test support's own machinery, where a fault would show only as some
// other test's flaky failure: the loopback ports handed to peers.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "test_support.h"

namespace {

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

// Where the ports come from for each shape of the kernel's ephemeral range
// (set in a network namespace of the test's own, which has its own range
// and its own claims): above it when there is room, else below it, else, for
// a range as wide as 1024..65535, inside it, claimed all the same.
struct PortBand {
    const char *name;
    const char *range; // ip_local_port_range
    int first, last;   // the band the ports must come from
};

class FreeLoopbackPortBands : public ::testing::TestWithParam<PortBand> {};

TEST_P(FreeLoopbackPortBands, GivesAPortOfTheBandForEachRange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const PortBand &b = GetParam();
    const int rc = RunInOwnNetns([&b] {
        if (!(std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << b.range << "\n"))
            return 10;
        std::set<int> ports;
        for (int i = 0; i < 50; i++) {
            const int port = FreeLoopbackPort(i % 2 ? SOCK_DGRAM : SOCK_STREAM);
            if (port < b.first || port > b.last)
                return 11;
            ports.insert(port);
        }
        return ports.size() == 50 ? 0 : 12;
    });
    // 10: the range could not be set; 11: a port (or 0) outside the band;
    // 12: a port handed out twice.
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, FreeLoopbackPortBands,
                         ::testing::Values(PortBand{"Debians", "32768 60999", 61000, 65535},
                                           PortBand{"NoRoomAbove", "20000 65000", 10000, 19999},
                                           PortBand{"EveryUnprivilegedPort", "1024 65535", 1024, 65535},
                                           PortBand{"NoRoomOnEitherSide", "10500 65000", 10500, 65000}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
