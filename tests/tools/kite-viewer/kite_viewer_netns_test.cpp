// kite-viewer against masters that never answer, in a network namespace of
// the test's own: its connect ends within its time instead of waiting on.
#include <fstream>
#include <string>

#include "kcl_netns_fixture.h"
#include "viewer.h"

namespace {

// A phone-app command through masters that take its messages and answer
// nothing (a master under load, or one the network loses): the layer's
// connect waits until its roads end, which then never happens. A `cmd`
// once hung 16 minutes so.
TEST(SilentMasters, AConnectEndsWithinItsTime)
{
    if (!NetnsUsable())
        GTEST_SKIP() << "needs root and network namespaces";
    const std::string ns = "viewer-" + std::to_string(getpid());
    ASSERT_EQ(AddMasterNetns(ns, "10.78.0.1"), "");
    std::ofstream("/etc/netns/" + ns + "/hosts", std::ios::app) << "10.78.0.1 all-c-master-kite.test\n";
    const std::string script = "/tmp/" + ns + ".script";
    std::ofstream(script) << "silent\n";
    {
        Peer master("ip netns exec " + ns + " " + BinDir() + "/kite-master --listen 10.78.0.1 --script " + script +
                    " < /dev/null");
        ASSERT_TRUE(WaitOutput(master, "ready")) << master.Output();
        Peer viewer("ip netns exec " + ns + " " + BinDir() +
                    "/kite-viewer --realm kite.test --lan-time 0 cmd REMOTEAPPDEVICE00001 332C 00000000");
        EXPECT_EQ(viewer.Wait((kConnectSeconds + 15) * 1000), 1) << viewer.Output();
        EXPECT_NE(viewer.Output().find("connect-failed -27"), std::string::npos) << viewer.Output();
        // The masters were asked: the wait was theirs, not a name lookup's.
        EXPECT_NE(master.Output().find("query REMOTEAPPDEVICE00001"), std::string::npos) << master.Output();
    }
    DelMasterNetns(ns);
    std::remove(script.c_str());
}

} // namespace
