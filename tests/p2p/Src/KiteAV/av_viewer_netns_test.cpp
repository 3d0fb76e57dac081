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
    std::string Device()
    {
        return In(dev, BinDir() + "/kite-device --uid " + kUid + " --av-account admin --av-password secret " +
                           "--av-video " + video + " --av-audio " + dir + "/in.alaw");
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

TEST_F(AvRoad, NewerViewerIsNotServedUntilTheNewerDialectIsThere)
{
    Peer device(Device());
    ASSERT_TRUE(WaitOutput(device, "login-flags 1")) << device.Output();
    Peer viewer(Viewer(std::string("av ") + kUid + " --account admin --password secret --seconds 1"));
    ASSERT_EQ(viewer.Wait(30000), 1) << viewer.Output();
    EXPECT_NE(viewer.Output().find("av-start-failed -20011"), std::string::npos) << viewer.Output();
}

} // namespace
