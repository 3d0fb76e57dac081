// AV channels over real sessions: kite-device serves a recorded H.264 and
// A-law stream on channel 0 in one namespace, kite-viewer receives it in
// another (LAN road, veth pair).
#include <fstream>
#include <iterator>
#include <regex>

#include "../KCL/kcl_core/kcl_netns_fixture.h"
#include "file_source.h"
#include "rtsp_kit.h"

namespace {

const char kUid[] = "AVTESTDEVICE00000001";

class AvRoad : public NetnsPair {
protected:
    void SetUp() override
    {
        NetnsPair::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/avroad-XXXXXX";
        dir = mkdtemp(tmpl);
        video = MakeTestStream(dir, RTSP_VIDEO_H264, 320, 240, 8, 25, "-b:v 1M");
        ASSERT_FALSE(video.empty());
        int st = -1;
        RunCapture("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 8 -f alaw " + dir +
                       "/in.alaw",
                   &st);
        ASSERT_EQ(st, 0);
    }
    void TearDown() override
    {
        NetnsPair::TearDown();
        if (!dir.empty())
            RunCapture("rm -rf " + dir);
    }
    std::string Device(const std::string &extra = "")
    {
        return In(dev, BinDir() + "/kite-device --uid " + kUid + " --av-account admin --av-password secret " +
                           "--av-video " + video + " --av-audio " + dir + "/in.alaw" + extra);
    }
    // Frames the viewer counted, or -1 when it printed none.
    static long Frames(const std::string &out)
    {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(R"(av frames=(\d+) incomplete=0 dropped=0)")))
            return -1;
        return std::stol(m[1]);
    }
    std::string Viewer(const std::string &args) { return In(view, BinDir() + "/kite-viewer " + args); }
    static size_t FileSize(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        return f ? size_t(f.tellg()) : 0;
    }
    std::string dir, video;
};

TEST_F(AvRoad, OlderViewerGetsEveryFrameAudioAndIOControlInTheLegacyDialect)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid + " --account admin --password secret --version 9 --seconds 14 " +
                       "--ioctrl 0x1ff:hello --video " + dir + "/out.h264 --audio " + dir + "/out.alaw"));
    ASSERT_EQ(viewer.Wait(60000), 0) << viewer.Output();
    std::string out = viewer.Output();
    EXPECT_NE(out.find("av-start 0 server-type=0 resend=1"), std::string::npos) << out;
    EXPECT_NE(out.find("ioctrl-sent 0x1ff 0"), std::string::npos) << out;
    EXPECT_NE(out.find("ioctrl 0x200 5 hello"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(av frames=(\d+) incomplete=0 dropped=0 audio=(\d+))"))) << out;
    std::ifstream in(video, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<bool> key;
    EXPECT_EQ(std::stoul(m[1]), SplitAccessUnits(RTSP_VIDEO_H264, all, &key).size());
    EXPECT_EQ(FileSize(dir + "/out.h264"), FileSize(video));
    EXPECT_EQ(std::stoul(m[2]) * 320, FileSize(dir + "/out.alaw"));
    EXPECT_EQ(FileSize(dir + "/out.alaw"), FileSize(dir + "/in.alaw") / 320 * 320);
    int status = -1;
    std::string errors = RunCapture("ffmpeg -v error -xerror -i " + dir + "/out.h264 -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_TRUE(WaitOutput(device, "av-sent 0 frames=")) << device.Output();
}

TEST_F(AvRoad, WrongPasswordIsRefused)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid + " --account admin --password guess --version 9 --seconds 1"));
    ASSERT_EQ(viewer.Wait(30000), 1) << viewer.Output();
    EXPECT_NE(viewer.Output().find("av-start-failed -20009"), std::string::npos) << viewer.Output();
    EXPECT_EQ(device.Output().find("guess"), std::string::npos) << device.Output();
}

// A viewer of this stack that does not ask for the newer dialect is served
// in the legacy one.
TEST_F(AvRoad, ViewerNotAskingForTheNewerDialectIsServedInTheLegacyOne)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid + " --account admin --password secret --seconds 2 --dialect legacy"));
    ASSERT_EQ(viewer.Wait(30000), 0) << viewer.Output();
    EXPECT_NE(viewer.Output().find("resend=1 secure=0 dialect=legacy"), std::string::npos) << viewer.Output();
    EXPECT_GT(Frames(viewer.Output()), 0) << viewer.Output();
}

// The newer dialect over a link with 5 % loss, 50 ms delay each way and a
// 4 Mbit/s rate (netem on both ends of the veth pair; where the kernel has
// no netem, nftables drops 5 % and tbf limits the rate, without the delay):
// 20 s of a 2 Mbit/s stream arrive whole, every frame, and decode.
TEST_F(AvRoad, NewerDialectViewerGetsEveryFrameThroughALossyLink)
{
    RunCapture("mkdir -p " + dir + "/big");
    std::string big =
        MakeTestStream(dir + "/big", RTSP_VIDEO_H264, 640, 360, 20, 25, "-b:v 2M -maxrate 2M -bufsize 1M");
    ASSERT_FALSE(big.empty());
    int st = -1;
    for (const auto &[ns, ifname] : {std::pair{dev, devIf}, std::pair{view, viewIf}}) {
        std::string out = RunCapture("tc -n " + ns + " qdisc add dev " + ifname +
                                         " root netem loss 5% delay 50ms rate 4mbit limit 10000 2>&1",
                                     &st);
        if (st == 0)
            continue;
        // A kernel without netem: the loss from nftables, the rate from tbf, no added delay.
        out += RunCapture(
            "ip netns exec " + ns + " nft add table inet avloss && ip netns exec " + ns +
                " nft 'add chain inet avloss out { type filter hook output priority 0; }' && " + "ip netns exec " + ns +
                " nft add rule inet avloss out meta l4proto udp numgen random mod 100 \\< 5 drop && " + "tc -n " + ns +
                " qdisc add dev " + ifname + " root tbf rate 4mbit burst 32k latency 400ms 2>&1",
            &st);
        ASSERT_EQ(st, 0) << out;
    }
    Peer device(In(dev, BinDir() + "/kite-device --uid " + kUid + " --av-account admin --av-password secret " +
                            "--av-video " + big + " --av-audio " + dir + "/in.alaw"));
    ASSERT_TRUE(WaitOutput(device, "login-flags 1", 30000)) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid + " --account admin --password secret --dialect new --seconds 40 " +
                       "--video " + dir + "/out.h264"));
    ASSERT_EQ(viewer.Wait(120000), 0) << viewer.Output() << device.Output();
    std::string got = viewer.Output();
    EXPECT_NE(got.find("resend=1 secure=0 dialect=new"), std::string::npos) << got;
    std::ifstream in(big, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<bool> key;
    EXPECT_EQ(Frames(got), long(SplitAccessUnits(RTSP_VIDEO_H264, all, &key).size())) << got;
    EXPECT_EQ(FileSize(dir + "/out.h264"), FileSize(big));
    std::string errors = RunCapture("ffmpeg -v error -xerror -i " + dir + "/out.h264 -f null - 2>&1", &st);
    EXPECT_EQ(st, 0) << errors;
    EXPECT_EQ(errors, "");
}

// A secure device (DTLS keyed by the account's password) refuses a viewer
// whose key is made from another password in the handshake, then serves one
// with the right password over DTLS.
TEST_F(AvRoad, SecureViewerIsServedOverDtlsAndAWrongKeyFailsTheHandshake)
{
    Peer device(Device(" --av-secure"));
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    // Version 8: a viewer without the newer dialect, served in the legacy one.
    const std::string base = std::string("av ") + kUid + " --account admin --version 8 --secure 1 ";
    Peer wrong(Viewer(base + "--password guess --seconds 1"));
    ASSERT_EQ(wrong.Wait(60000), 1) << wrong.Output() << device.Output();
    EXPECT_NE(wrong.Output().find("av-start-failed -20040"), std::string::npos) << wrong.Output();
    EXPECT_TRUE(WaitOutput(device, "av-start-failed 0 -20041")) << device.Output();
    EXPECT_EQ(device.Output().find("guess"), std::string::npos) << device.Output();

    Peer viewer(Viewer(base + "--password secret --seconds 4 --ioctrl 0x1ff:hello --video " + dir + "/out.h264"));
    ASSERT_EQ(viewer.Wait(60000), 0) << viewer.Output() << device.Output();
    std::string out = viewer.Output();
    EXPECT_NE(out.find("resend=1 secure=1"), std::string::npos) << out;
    EXPECT_NE(out.find("ioctrl 0x200 5 hello"), std::string::npos) << out;
    EXPECT_GT(Frames(out), 0) << out;
}

// A viewer that asks for the secure transport where it may fall back gets
// the plain one from a plain device: the device's answer to its handshake
// tells it so.
TEST_F(AvRoad, SecureOrPlainViewerFallsBackToAPlainDevice)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid +
                       " --account admin --password secret --version 9 --secure 2 --seconds 3 --ioctrl 0x1ff:hi"));
    ASSERT_EQ(viewer.Wait(60000), 0) << viewer.Output() << device.Output();
    std::string out = viewer.Output();
    EXPECT_NE(out.find("resend=1 secure=0"), std::string::npos) << out;
    EXPECT_NE(out.find("ioctrl 0x200 2 hi"), std::string::npos) << out;
    EXPECT_GT(Frames(out), 0) << out;
}

} // namespace
