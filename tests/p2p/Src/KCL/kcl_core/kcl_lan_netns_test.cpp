// The LAN road end to end: kite-device in one namespace, kite-viewer in
// another, a veth pair between them.
#include <algorithm>
#include <chrono>
#include <regex>

#include "kcl_netns_fixture.h"

namespace {

const char kUid[] = "KCLTESTDEVICE0000001";

class LanRoad : public NetnsPair {
protected:
    std::string Device(const std::string &extra = "")
    {
        return In(dev, BinDir() + "/kite-device --uid " + kUid + " --name cam-e2e " + extra);
    }
    std::string Viewer(const std::string &args) { return In(view, BinDir() + "/kite-viewer " + args); }
};

TEST_F(LanRoad, SearchFindsTheDeviceAndFourChannelsEchoTenMegabytesInOrder)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();

    Peer search(Viewer("search --timeout 1500"));
    ASSERT_EQ(search.Wait(kWaitUnderLoadMs), 0) << search.Output();
    EXPECT_TRUE(std::regex_search(search.Output(), std::regex(std::string("device ") + kUid +
                                                                    R"( 10\.77\.0\.1:\d+ cam-e2e\n)")))
        << search.Output();
    EXPECT_NE(search.Output().find("found 1\n"), std::string::npos);

    Peer viewer(Viewer(std::string("connect ") + kUid + " --channels 4 --bytes 10485760"));
    ASSERT_EQ(viewer.Wait(60000), 0) << viewer.Output();
    std::string out = viewer.Output();
    // KCL_Session_Check_Ex on both ends: LAN mode and the other end's address.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(connected \d+ mode=2 peer=10\.77\.0\.1:\d+)"))) << out;
    for (int ch = 0; ch < 4; ch++)
        EXPECT_NE(out.find("echo channel=" + std::to_string(ch) + " bytes=10485760 ok"), std::string::npos) << out;
    EXPECT_NE(out.find("echo ok channels=4 bytes=41943040"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(device.Output(), std::regex(R"(session \d+ mode=2 peer=10\.77\.0\.2:\d+)")))
        << device.Output();
    // The viewer closed the session at its end: the device sees it.
    EXPECT_TRUE(WaitOutput(device, "closed 0 -22", kWaitUnderLoadMs)) << device.Output();
}

// Without a realm no master can be found: once the LAN search ends the
// connect ends with the resolve error (the TCP road to the masters ends too).
TEST_F(LanRoad, AConnectToAnAbsentDeviceWithoutMastersEndsWhenTheLanSearchDoes)
{
    Peer viewer(Viewer("--lan-time 1500 connect KCLABSENTDEVICE00001"));
    ASSERT_EQ(viewer.Wait(30000), 1) << viewer.Output();
    EXPECT_NE(viewer.Output().find("connect-failed -2\n"), std::string::npos) << viewer.Output();
}

TEST_F(LanRoad, DeviceCloseIsSeenByTheViewer)
{
    CommandFifo fifo;
    Peer device(Device("< " + fifo.path));
    ASSERT_TRUE(fifo.Open());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("connect ") + kUid + " --hold 30"));
    ASSERT_TRUE(WaitOutput(device, "session 0 mode=2")) << device.Output();
    ASSERT_TRUE(WaitOutput(viewer, "connected 0 mode=2")) << viewer.Output();
    fifo.Send("close 0");
    EXPECT_TRUE(WaitOutput(viewer, "closed -22", kWaitUnderLoadMs)) << viewer.Output();
}

TEST_F(LanRoad, SilencePastTheAliveTimeOutClosesBothEnds)
{
    const int alive = 3;
    Peer device(Device("--alive " + std::to_string(alive)));
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer("--alive " + std::to_string(alive) + " connect " + kUid + " --hold 60"));
    ASSERT_TRUE(WaitOutput(viewer, "connected 0 mode=2")) << viewer.Output();
    ASSERT_TRUE(WaitOutput(device, "session 0 mode=2")) << device.Output();
    // Keep-alives hold an idle session up: still there after twice the time-out.
    std::this_thread::sleep_for(std::chrono::seconds(2 * alive));
    ASSERT_EQ(device.Output().find("closed"), std::string::npos) << device.Output();
    // Then the link goes silent. Each end is due to close within the
    // time-out and two seconds (a keep-alive goes every other second, the
    // check runs once a second); the bound, twice the time-out and two
    // seconds, leaves a loaded machine as much again (a time-out five times
    // as long as asked closes after some 16 s).
    const auto down = std::chrono::steady_clock::now();
    const auto left = [&] {
        const auto end = down + std::chrono::seconds(2 * alive + 2);
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
    };
    RunCapture("ip -n " + view + " link set " + viewIf + " down");
    EXPECT_TRUE(WaitOutput(device, "closed 0 -23", left())) << device.Output();
    EXPECT_TRUE(WaitOutput(viewer, "closed -23", left())) << viewer.Output();
}

TEST_F(LanRoad, TheDeviceKeyDecidesWhoConnects)
{
    Peer device(Device("--key Ab12Cd34"));
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer right(Viewer(std::string("connect ") + kUid + " --key Ab12Cd34"));
    ASSERT_EQ(right.Wait(20000), 0) << right.Output();
    EXPECT_NE(right.Output().find("connected 0 mode=2"), std::string::npos) << right.Output();
    Peer wrong(Viewer(std::string("connect ") + kUid + " --key Zz99Zz99"));
    ASSERT_EQ(wrong.Wait(20000), 1) << wrong.Output();
    EXPECT_NE(wrong.Output().find("connect-failed -68"), std::string::npos) << wrong.Output();
    Peer none(Viewer(std::string("connect ") + kUid));
    ASSERT_EQ(none.Wait(20000), 1) << none.Output();
    EXPECT_NE(none.Output().find("connect-failed -68"), std::string::npos) << none.Output();
}

TEST_F(LanRoad, AKeyForADeviceWithoutOneIsRefused)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("connect ") + kUid + " --key Ab12Cd34"));
    ASSERT_EQ(viewer.Wait(20000), 1) << viewer.Output();
    EXPECT_NE(viewer.Output().find("connect-failed -69"), std::string::npos) << viewer.Output();
}

}  // namespace
