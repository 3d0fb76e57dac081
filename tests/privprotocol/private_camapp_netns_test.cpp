// The LAN protocol of a whole camapp as the PC tool sees it: search, clock,
// settings and firmware upload.
#include <string>

#include "lan_camapp_fixture.h"

namespace {

TEST_F(LanCamapp, SearchTimeAndSettingsFromAnotherNamespace)
{
    int st = -1;
    // The search is broadcast on the tool's link and answered by broadcast.
    std::string out = Client("search --wait 30 --count 1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("device len=412 stamp=0 "), std::string::npos) << out;
    // This camera's identity, without its login password.
    const std::string uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
    ASSERT_EQ(uid.size(), 20u);
    EXPECT_NE(out.find(" uid=" + uid + " login=admin pwd= wired="), std::string::npos) << out;

    out = Client("time --set \"2031-02-03 04:05:06\" --date-format 3", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("ack cmd=3 flag=1"), std::string::npos) << out;
    out = Client(std::string("get-time --to ") + kCameraIp, &st);
    EXPECT_NE(out.find("time=2031-02-03 04:0"), std::string::npos) << "the camera's clock: " << out;
    EXPECT_TRUE(SavedSetting(Path("/data/config/VideoCfg.CFG"), "EnFormat", "2"));

    out = Client(std::string("set-color --hue 255 --saturation 128 --contrast 0 --brightness 200 --to ") + kCameraIp,
                 &st);
    EXPECT_EQ(st, 0) << out;
    out = Client(std::string("get-color --channel 0 --to ") + kCameraIp, &st);
    EXPECT_NE(out.find("hue=100 saturation=50 contrast=0 brightness=78"), std::string::npos) << out;
    EXPECT_TRUE(SavedSetting(Path("/data/config/VideoCfg.CFG"), "Staturation", "50"));
}

// A firmware upload pauses RTSP media and ONVIF while it runs; one that is
// refused (wrong digest), broken (a chunk longer than it carries) or abandoned
// (the sender goes quiet) leaves them running again.
TEST_F(LanCamapp, FailedUploadsLeaveMediaAndOnvifRunning)
{
    ASSERT_TRUE(WaitUntil([&] { return FramesFlow(); }, 60000)) << ReadFile(logPath);
    ASSERT_TRUE(WaitUntil([&] { return OnvifAnswers(); }, 30000)) << ReadFile(logPath);
    const std::string file = Path("/bad.bin");
    WriteFile(file, std::string(3000, 'B'));
    const std::string upload = "upload --to " + std::string(kCameraIp) + " --file " + file + " --chunk 700";
    const struct {
        const char *args;
        const char *last; // the line that ends lan-client's output
        bool silent;
    } failures[] = {
        {" --md5 0123456789abcdef0123456789abcdef", "chunk 5 flag=0\nupload failed\n", false},
        {" --oversize 2", "chunk 2 flag=0\nupload failed\n", false},
        {" --stop-after 3", "upload stopped before chunk 3\n", true},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.args);
        int st = -1;
        const std::string out = Client(upload + f.args, &st);
        EXPECT_TRUE(out.ends_with(f.last)) << out;
        // A refusal restarts them before it is sent; silence after 5 s.
        EXPECT_TRUE(WaitUntil([&] { return FramesFlow(); }, f.silent ? 30000 : 10000)) << ReadFile(logPath);
        EXPECT_TRUE(OnvifAnswers());
    }
}

} // namespace
