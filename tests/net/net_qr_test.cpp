// QR-code provisioning end to end: a code made by qrencode, turned into the
// 640x360 YUV frame the camera grabs, decoded by scan_yuv, parsed into the
// pending credentials and written as a supplicant file that wpa_supplicant reads.
#include <unistd.h>

#include <filesystem>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "MID_NET_Wifi.h"
#include "Net_Thread.h"
#include "executor_fixture.h"
#include "mpp_sdk.h"
#include "net_test_util.h"
#include "root_path.h"
#include "test_support.h"
#include "wifi_sta.h"

using NetQrTest = TempRoot;

TEST_F(NetQrTest, CodeOnScreenBecomesSupplicantNetwork)
{
    // Both paths lie under the test's own root, and the shell commands below put them in single
    // quotes.
    const std::string png = Path("/tmp/qr.png"), yuv = Path("/tmp/snap.yuv");
    int status = -1;
    RunCapture("qrencode -s 6 -o '" + png + "' 'sid=\"Cafe Net\" psk=camlab-pass9'", &status);
    ASSERT_EQ(status, 0);
    // The 300x300 code is centred: (640-300)/2 = 170 and (360-300)/2 = 30, with white all round as
    // its quiet zone. The raw file has no header, so scan_yuv must be told the size.
    RunCapture("ffmpeg -v error -y -i '" + png +
                   "' -vf 'scale=300:300,pad=640:360:170:30:white' -pix_fmt yuv420p -f rawvideo '" + yuv + "'",
               &status);
    ASSERT_EQ(status, 0);

    std::string text = RunCapture("'" + BinDir() + "/scan_yuv' '" + yuv + "' 640 360", &status);
    ASSERT_EQ(status, 0);
    // The comparison below is exact, so the line end of the output goes first.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    EXPECT_EQ(text, "sid=\"Cafe Net\" psk=camlab-pass9");

    ASSERT_EQ(Orv_Parse_QRText(text.c_str()), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "Cafe Net");
    // The last character of the text, here the 9, does not become part of the key. The road test
    // below ends its text with ';' and gets its key whole.
    EXPECT_STREQ(Ap_Qr_Passwd, "camlab-pass");

    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, Ap_Qr_Ssid, Ap_Qr_Passwd), 0);
    sta_disable();
    // The skip comes this late so that decoding, parsing and writing are still checked without
    // root; SupplicantParse needs unshare -n.
    if (geteuid() != 0)
        GTEST_SKIP() << "the supplicant check needs a network namespace";
    EXPECT_EQ(SupplicantParse(Path("/data/wifi/wpa_supplicant.conf"), "id=0 ssid='.*'"), "id=0 ssid='Cafe Net'");
    // "camlab-pass" has 11 characters, hence len=11.
    EXPECT_EQ(SupplicantParse(Path("/data/wifi/wpa_supplicant.conf"), "PSK (ASCII passphrase) - hexdump_ascii(len=11)"),
              "PSK (ASCII passphrase) - hexdump_ascii(len=11)");
}

TEST_F(NetQrTest, FrameWithoutCodeDecodesNothing)
{
    const std::string yuv = Path("/tmp/snap.yuv");
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360 -frames:v 1 -pix_fmt yuv420p -f rawvideo '" +
                   yuv + "'",
               &status);
    ASSERT_EQ(status, 0);
    RunCapture("'" + BinDir() + "/scan_yuv' '" + yuv + "' 640 360", &status);
    // Status 1 means a readable frame with no code in it.
    EXPECT_EQ(status, 1);
    // A 640x4000 frame needs 3,840,000 bytes in yuv420p and the file holds 345,600, so this is
    // status 2, distinct from finding no code.
    RunCapture("'" + BinDir() + "/scan_yuv' '" + yuv + "' 640 4000", &status);
    EXPECT_EQ(status, 2);
}

// The whole road on a long root: the camera's picture shows the code, the
// supervisor's scan grabs a frame, runs <root>/app/scan_yuv through the
// executor and takes the pending network from its output.
class NetQrRoadTest : public ExecutorTest {
protected:
    void TearDown() override
    {
        // The environment belongs to the whole process, so a later test would otherwise inherit
        // this clip.
        unsetenv("CAMAPP_VIDEO_SOURCE");
        ExecutorTest::TearDown();
    }
};

TEST_F(NetQrRoadTest, CodeBeforeTheCameraBecomesThePendingNetwork)
{
    // Adds 182 characters to the root, in two directories because one name may usually have at
    // most 255.
    const std::string longRoot = root + "/" + std::string(120, 'q') + "/" + std::string(60, 'r');
    setenv("CAMAPP_ROOT", longRoot.c_str(), 1);
    ASSERT_EQ(RootPrepare(), 0);
    ASSERT_TRUE(StartExecutor());
    const std::string png = root + "/qr.png", clip = root + "/qr.mkv";
    int status = -1;
    RunCapture("qrencode -s 6 -o '" + png + "' 'sid=\"Road Net\" psk=road-pass-7;'", &status);
    ASSERT_EQ(status, 0);
    // Two seconds at 25 frames, stored losslessly by ffv1 so the code's edges stay sharp.
    RunCapture("ffmpeg -v error -y -loop 1 -i '" + png +
                   "' -t 2 -r 25 -vf 'scale=300:300,pad=640:360:170:30:white' -pix_fmt yuv420p -c:v ffv1 '" + clip +
                   "'",
               &status);
    ASSERT_EQ(status, 0);
    std::filesystem::create_directories(longRoot + "/app");
    std::filesystem::copy_file(BinDir() + "/scan_yuv", longRoot + "/app/scan_yuv");
    setenv("CAMAPP_VIDEO_SOURCE", clip.c_str(), 1);
    // Defaults first: loaded later, they would overwrite the stream settings below.
    VideoCfgLoadDef();
    runVideoCfg.MainStream.Width = 640;
    runVideoCfg.MainStream.Height = 360;
    runVideoCfg.ThirdStream.EncodeVideo = 0;
    ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);

    // Emptied so that the values checked below can only come from this scan.
    Ap_Qr_Ssid[0] = Ap_Qr_Passwd[0] = '\0';
    ASSERT_EQ(Orv_Scan_QRcode(), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "Road Net");
    EXPECT_STREQ(Ap_Qr_Passwd, "road-pass-7");
}
