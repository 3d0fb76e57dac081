// The internet roads with camapp itself as the device: camapp (host
// platform, its own sandbox root) behind NAT router A logs in at kite-master
// on the internet; kite-viewer behind router B watches its live video,
// directly through the punched holes or through the master's relay.
#include <filesystem>
#include <regex>

#include "executor_fixture.h"
#include "kcl_internet_nets.h"

namespace {

// "key=value" of a kite-viewer result line.
long Field(const std::string &out, const std::string &key)
{
    size_t at = out.rfind(" " + key + "=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 2);
}

struct Road {
    const char *name;
    const char *script;     // kite-master's script
    const char *routerRule; // forward rule of both routers
    const char *connected;  // the viewer's "connected" line
};
void PrintTo(const Road &r, std::ostream *os) { *os << r.name; }

class CameraOnInternet : public ExecutorTest, public testing::WithParamInterface<Road> {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable() || RunCapture("command -v nft").empty())
            GTEST_SKIP() << "needs root, network namespaces and nft";
        made = true;
        ASSERT_EQ(nets.Make("camnet-" + std::to_string(getpid())), "");
        ASSERT_TRUE(StartExecutor());
    }
    void TearDown() override
    {
        app.reset();
        master.reset();
        if (made)
            nets.Remove();
        ExecutorTest::TearDown();
    }

    std::string In(const char *n, const std::string &cmd) { return "exec ip netns exec " + nets.ns(n) + " " + cmd; }

    InternetNets nets;
    bool made = false;
    std::unique_ptr<Peer> master, app;
};

TEST_P(CameraOnInternet, TheViewerWatchesLive)
{
    const Road &road = GetParam();
    ASSERT_EQ(nets.Nat(nets.ns("ra"), false, road.routerRule), "");
    ASSERT_EQ(nets.Nat(nets.ns("rb"), false, road.routerRule), "");
    const std::string script = Path("/tmp/master.script");
    std::ofstream(script) << road.script;
    master = std::make_unique<Peer>(
        In("i", BinDir() + "/kite-master --listen 198.51.100.1 --script " + script + " < /dev/null"));
    ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
    app = std::make_unique<Peer>("cd '" + root + "' && CAMAPP_KITE_REALM=kite.test " + In("d", BinDir() + "/camapp"));
    app->KeepOutputAt(root + "/camapp-console.log");
    // Registered from router A's public address under the camera's UID.
    std::string uid;
    ASSERT_TRUE(WaitUntil(
        [&] {
            uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
            return uid.size() == 20 &&
                   master->Output().find("register " + uid + " from 198.51.100.11:") != std::string::npos;
        },
        60000))
        << master->Output() << app->Output();

    const std::string dir = Path("/tmp/live");
    std::filesystem::create_directories(dir);
    Peer viewer(In("v", BinDir() + "/kite-viewer --realm kite.test live " + uid + " --seconds 3 --out " + dir));
    ASSERT_EQ(viewer.Wait(90000), 0) << viewer.Output() << master->Output();
    std::string out = viewer.Output();
    EXPECT_TRUE(std::regex_search(out, std::regex(road.connected))) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    EXPECT_GE(Field(out, "keyframes"), 1) << out;
    EXPECT_GE(Field(out, "frames"), 10) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CameraOnInternet,
    testing::Values(Road{"Direct", "relay off\n", "", R"(connected \d+ mode=0 peer=198\.51\.100\.11:\d+)"},
                    // No UDP between the two routers: only the relay joins them.
                    Road{"Relayed", "", "    ip daddr 198.51.100.12 drop;\n    ip daddr 198.51.100.11 drop;\n",
                         R"(connected \d+ mode=1 peer=198\.51\.100\.1:10240)"}),
    [](const testing::TestParamInfo<Road> &i) { return std::string(i.param.name); });

} // namespace
