// The internet road end to end: kite-device behind NAT router A, kite-viewer
// behind NAT router B, kite-master on the internet between them
// (kcl_internet_nets.h).
#include <fstream>
#include <regex>

#include "kcl_internet_nets.h"

namespace {

const char kUid[] = "KCLNETDEVICE00000001";

class Internet : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsUsable() || RunCapture("command -v nft").empty())
            GTEST_SKIP() << "needs root, network namespaces and nft";
        prefix = "p2pnet-" + std::to_string(getpid());
        made = true;
        ASSERT_EQ(nets.Make(prefix), "");
    }

    void TearDown() override
    {
        if (!made)
            return;
        nets.Remove();
        RunCapture("rm -f /tmp/" + prefix + ".master.script");
    }

    std::string ns(const char *n) const { return nets.ns(n); }

    void Nat(const std::string &router, bool portChanging, const std::string &extra = "")
    {
        ASSERT_EQ(nets.Nat(router, portChanging, extra), "");
    }

    std::unique_ptr<Peer> Master(const std::string &script = "", const std::string &args = "")
    {
        std::string path = "/tmp/" + prefix + ".master.script";
        std::ofstream(path) << script;
        auto p =
            std::make_unique<Peer>("ip netns exec " + ns("i") + " " + BinDir() +
                                   "/kite-master --listen 198.51.100.1 --script " + path + " " + args + " < /dev/null");
        EXPECT_TRUE(WaitOutput(*p, "ready")) << p->Output();
        return p;
    }
    // kite-device, logged in within loginMs.
    std::unique_ptr<Peer> Device(int loginMs = kWaitUnderLoadMs)
    {
        auto p = std::make_unique<Peer>("ip netns exec " + ns("d") + " " + BinDir() + "/kite-device --uid " + kUid +
                                        " --realm kite.test");
        EXPECT_TRUE(WaitOutput(*p, "login 0\n", loginMs)) << p->Output();
        return p;
    }
    // kite-viewer's connect; `options` go before the command.
    std::unique_ptr<Peer> Viewer(const std::string &args, const std::string &options = "")
    {
        return std::make_unique<Peer>("ip netns exec " + ns("v") + " " + BinDir() + "/kite-viewer --realm kite.test " +
                                      options + " connect " + kUid + " " + args);
    }

    // A viewer command other than connect; -> its output once it ended.
    std::string Ask(const std::string &command)
    {
        Peer p("ip netns exec " + ns("v") + " " + BinDir() + "/kite-viewer --realm kite.test " + command);
        EXPECT_EQ(p.Wait(90000), 0) << p.Output();
        return p.Output();
    }

    std::string prefix;
    InternetNets nets;
    bool made = false;
};

// The channels echo over the session; -> the viewer's output.
std::string EchoOk(Peer &viewer, Peer &device, Peer &master, int channels = 4, long long bytes = 1048576)
{
    EXPECT_EQ(viewer.Wait(90000), 0) << viewer.Output() << device.Output() << master.Output();
    std::string out = viewer.Output();
    std::string line = "echo ok channels=" + std::to_string(channels) + " bytes=" + std::to_string(channels * bytes);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    return out;
}

TEST_F(Internet, PortKeepingNatsConnectInP2PModeAndEchoOnFourChannels)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master("relay off\n");
    auto device = Device();
    auto viewer = Viewer("--channels 4 --bytes 1048576");
    std::string out = EchoOk(*viewer, *device, *master);
    // Both ends see the other's public address (its router's) in P2P mode.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=0 peer=198\.51\.100\.11:\d+)"))) << out;
    EXPECT_TRUE(std::regex_search(device->Output(), std::regex(R"(session \d+ mode=0 peer=198\.51\.100\.12:\d+)")))
        << device->Output();
    // The master brokered the connect and got the viewer's report of the mode.
    EXPECT_TRUE(
        WaitOutput(*master, std::string("report ") + kUid + " result=0 mode=0 from 198.51.100.12:", kWaitUnderLoadMs))
        << master->Output();
    EXPECT_NE(master->Output().find(std::string("punch ") + kUid), std::string::npos) << master->Output();
}

TEST_F(Internet, WithoutUdpBetweenTheEndsTheRelayCarriesTheSession)
{
    Nat(ns("ra"), false, "    ip daddr 198.51.100.12 drop;\n");
    Nat(ns("rb"), false, "    ip daddr 198.51.100.11 drop;\n");
    auto master = Master();
    auto device = Device();
    auto viewer = Viewer("--channels 4 --bytes 1048576");
    std::string out = EchoOk(*viewer, *device, *master);
    // The peer of each end is the relay.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=1 peer=198\.51\.100\.1:10240)"))) << out;
    EXPECT_TRUE(std::regex_search(device->Output(), std::regex(R"(session \d+ mode=1 peer=198\.51\.100\.1:10240)")))
        << device->Output();
    EXPECT_TRUE(
        WaitOutput(*master, std::string("report ") + kUid + " result=0 mode=1 from 198.51.100.12:", kWaitUnderLoadMs))
        << master->Output();
}

TEST_F(Internet, APortChangingNatStillConnectsDirectlyOrThroughTheRelay)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), true);
    // The group's second address shows the viewer that its NAT gives each
    // destination a port of its own (NAT type 3).
    auto master = Master("", "--listen 198.51.100.2");
    auto device = Device();
    auto viewer = Viewer("--channels 4 --bytes 1048576");
    std::string out = EchoOk(*viewer, *device, *master);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=[01] peer=198\.51\.100\.(11:\d+|[12]:10240))")))
        << out;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::regex_search(
                master->Output(),
                std::regex(std::string("report ") + kUid + R"( result=0 mode=[01] from 198\.51\.100\.12:\d+ nat=3)"));
        },
        kWaitUnderLoadMs))
        << master->Output();
}

// Port-keeping NAT at the device (NAT type 2), port-changing one at the
// viewer (type 3): no knock from the viewer's main socket meets a hole (its
// NAT gives each destination a new port, and the device's router only lets
// in what answers the device's own knocks), and the relay is off. Only the
// port trials connect: the device knocks at predicted and random ports of
// the viewer's router while the viewer knocks from 230 sockets of its own,
// until one of the device's knocks meets one of those sockets' ports.
TEST_F(Internet, PortTrialsConnectAPortKeepingAndAPortChangingNatDirectly)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), true);
    auto master = Master("relay off\n", "--listen 198.51.100.2");
    auto device = Device();
    // The viewer learns the device's NAT type from its last registration.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::regex_search(
                master->Output(), std::regex(std::string("register ") + kUid + R"( from 198\.51\.100\.11:\d+ nat=2)"));
        },
        60000))
        << master->Output();
    auto viewer = Viewer("--channels 4 --bytes 1048576");
    std::string out = EchoOk(*viewer, *device, *master);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=0 peer=198\.51\.100\.11:\d+)"))) << out;
    EXPECT_TRUE(std::regex_search(device->Output(), std::regex(R"(session \d+ mode=0 peer=198\.51\.100\.12:\d+)")))
        << device->Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::regex_search(
                master->Output(),
                std::regex(std::string("report ") + kUid + R"( result=0 mode=0 from 198\.51\.100\.12:\d+ nat=3)"));
        },
        kWaitUnderLoadMs))
        << master->Output();
}

TEST_F(Internet, WithoutUdpFromTheViewerARelayOverTcpCarriesTheSession)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false, "    iifname \"lan\" meta l4proto udp drop;\n");
    auto master = Master("", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device();
    auto viewer = Viewer("--channels 4 --bytes 1048576");
    std::string out = EchoOk(*viewer, *device, *master);
    // The viewer's peer is the relay's TCP end; the device's its UDP socket.
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(connected \d+ mode=1 peer=198\.51\.100\.1:(80|443|21047|8080|8000)\b)")))
        << out;
    EXPECT_TRUE(std::regex_search(device->Output(), std::regex(R"(session \d+ mode=1 peer=198\.51\.100\.1:10240)")))
        << device->Output();
    EXPECT_NE(master->Output().find(std::string("relay-request ") + kUid + " from 198.51.100.12:"), std::string::npos)
        << master->Output();
    EXPECT_TRUE(
        WaitOutput(*master, std::string("report ") + kUid + " result=0 mode=1 from 198.51.100.12:", kWaitUnderLoadMs))
        << master->Output();
}

// A device whose router lets no UDP out logs in over TCP and serves the
// viewer through the relay, its side of the session carried over its TCP
// connection to the master.
TEST_F(Internet, ADeviceLoggedInOverTcpServesAViewerThroughTheRelay)
{
    Nat(ns("ra"), false, "    iifname \"lan\" meta l4proto udp drop;\n");
    Nat(ns("rb"), false);
    auto master = Master("", "--tcp-ports 80,443,21047,8080,8000");
    // The UDP query and hello time out (5 s each) before the TCP fallback.
    auto device = Device(60000);
    ASSERT_NE(master->Output().find(std::string("register ") + kUid + " from 198.51.100.11:"), std::string::npos)
        << master->Output();
    ASSERT_TRUE(std::regex_search(master->Output(), std::regex(std::string("register ") + kUid +
                                                               R"( from 198\.51\.100\.11:\d+ nat=\d+ over tcp)")))
        << master->Output();
    auto viewer = Viewer("--channels 2 --bytes 65536");
    std::string out = EchoOk(*viewer, *device, *master, 2, 65536);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=1 peer=198\.51\.100\.1:10240)"))) << out;
    EXPECT_TRUE(std::regex_search(device->Output(),
                                  std::regex(R"(session \d+ mode=1 peer=198\.51\.100\.1:(80|443|21047|8080|8000)\b)")))
        << device->Output();
    EXPECT_NE(master->Output().find(std::string("relay ") + kUid + " sid="), std::string::npos) << master->Output();
}

// Working through TCP the viewer asks the masters over TCP alone and takes
// the relay over TCP, though UDP would carry a direct session here.
TEST_F(Internet, WorkingThroughTcpTheViewerTakesTheRelayOverTcpWhereUdpWouldGoDirect)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master("", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device();
    auto viewer = Viewer("--channels 2 --bytes 65536", "--tcp-only");
    std::string out = EchoOk(*viewer, *device, *master, 2, 65536);
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(connected \d+ mode=1 peer=198\.51\.100\.1:(80|443|21047|8080|8000)\b)")))
        << out;
    // No P2P connect request reached the master.
    EXPECT_EQ(master->Output().find(std::string("connect ") + kUid), std::string::npos) << master->Output();
    EXPECT_NE(master->Output().find(std::string("relay-request ") + kUid + " from 198.51.100.12:"), std::string::npos)
        << master->Output();
}

TEST_F(Internet, WorkingThroughTcpWithoutMasterConnectionsTheConnectFailsAsSuch)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master();
    auto device = Device();
    auto viewer = Viewer("", "--tcp-only --lan-time 1000");
    ASSERT_EQ(viewer->Wait(90000), 1) << viewer->Output();
    EXPECT_NE(viewer->Output().find("connect-failed -32"), std::string::npos) << viewer->Output();
}

TEST_F(Internet, OnLineChecksTellARegisteredDeviceFromAnUnknownOne)
{
    const std::string unknown = "KCLNETDEVICE00000009";
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master("", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device();
    EXPECT_NE(Ask(std::string("online ") + kUid).find("online 0\n"), std::string::npos);
    EXPECT_NE(Ask("online " + unknown).find("online -40\n"), std::string::npos);
    // The masters' device check over TCP: on line, last seen at the device's
    // registration (a Unix time); a UID never registered: neither.
    std::string out = Ask(std::string("online-ex ") + kUid);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(online-ex 0 1 1[0-9]{9}\n)"))) << out;
    EXPECT_NE(Ask("online-ex " + unknown).find("online-ex 0 0 0\n"), std::string::npos);
    EXPECT_NE(master->Output().find(std::string("device-check ") + kUid + " from 198.51.100.12:"), std::string::npos)
        << master->Output();
}

TEST_F(Internet, ADeviceCheckOfMastersTooOldForItIsRefused)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master("version 24\n", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device();
    EXPECT_NE(Ask(std::string("online-ex ") + kUid).find("online-ex -54 -1 0\n"), std::string::npos);
    EXPECT_EQ(master->Output().find("device-check"), std::string::npos) << master->Output();
}

TEST_F(Internet, AMasterOfVersion11GetsTheConnectSuccessInsteadOfTheReport)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master("version 11\nrelay off\n");
    auto device = Device();
    auto viewer = Viewer("--channels 1 --bytes 1024");
    EchoOk(*viewer, *device, *master, 1, 1024);
    EXPECT_TRUE(WaitOutput(*master, std::string("success ") + kUid + " mode=0 from 198.51.100.12:", kWaitUnderLoadMs))
        << master->Output();
    EXPECT_EQ(master->Output().find("report "), std::string::npos) << master->Output();
}

TEST_F(Internet, ARelayEndedWithCode2FailsTheConnectAsAWrongKey)
{
    Nat(ns("ra"), false, "    ip daddr 198.51.100.12 drop;\n");
    Nat(ns("rb"), false, "    ip daddr 198.51.100.11 drop;\n");
    auto master = Master("relay-end 2\n");
    auto device = Device();
    auto viewer = Viewer("");
    ASSERT_EQ(viewer->Wait(90000), 1) << viewer->Output() << master->Output();
    EXPECT_NE(viewer->Output().find("connect-failed -68"), std::string::npos) << viewer->Output();
    EXPECT_NE(master->Output().find(std::string("relay-end ") + kUid + " code=2"), std::string::npos)
        << master->Output();
}

TEST_F(Internet, WhenOnlyMastersAnswerTheRelayRequestFailsAsNoRelayServer)
{
    Nat(ns("ra"), false, "    ip daddr 198.51.100.12 drop;\n");
    Nat(ns("rb"), false, "    ip daddr 198.51.100.11 drop;\n");
    auto master = Master("relay off\nprobe-answer\n");
    auto device = Device();
    auto viewer = Viewer("");
    ASSERT_EQ(viewer->Wait(90000), 1) << viewer->Output() << master->Output();
    EXPECT_NE(viewer->Output().find("connect-failed -64"), std::string::npos) << viewer->Output();
    EXPECT_NE(master->Output().find(std::string("relay-request ") + kUid), std::string::npos) << master->Output();
}

TEST_F(Internet, AnUnregisteredDeviceIsReportedOffline)
{
    Nat(ns("ra"), false);
    Nat(ns("rb"), false);
    auto master = Master();
    auto viewer = Viewer("");
    ASSERT_EQ(viewer->Wait(90000), 1) << viewer->Output();
    EXPECT_NE(viewer->Output().find("connect-failed -40"), std::string::npos) << viewer->Output();
}

} // namespace
