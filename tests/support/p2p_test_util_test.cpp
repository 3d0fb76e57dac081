// The P2P tests' peers: a peer is gone, its whole process group, once its
// object is, or a process left behind would outlive the test run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

} // namespace
