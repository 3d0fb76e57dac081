// The whole start road on the host platform, as `make run` has it: camapp
// and camapp-exec in a sandbox root, the stand-ins report a wired link and a
// lease, the restart bit starts the RTSP server, and ffprobe plays the main
// stream with its audio.
#include <regex>
#include <string>
#include <unistd.h>

#include "executor_fixture.h"
#include "net_test_util.h"
#include "test_picture.h"

namespace {

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

using StartRoadTest = ExecutorTest;

TEST_F(StartRoadTest, WiredLinkStartsRtspWithMainStreamAndAudio)
{
    ASSERT_TRUE(StartExecutor());
    // The main stream is checked at the size its settings give.
    UseFullPicture();
    // As root the camera gets a network namespace of its own: port 554 stays
    // private to this test. Otherwise the server falls back to 8554.
    const bool isRoot = geteuid() == 0;
    const std::string camapp = "'" + BinDir() + "/camapp'";
    Background app("cd '" + root + "' && exec " +
                   (isRoot ? "unshare -n sh -c 'ip link set lo up && exec " + camapp + "'" : camapp) +
                   " >'" + Path("/tmp/camapp.out") + "' 2>&1");
    const std::string probe = (isRoot ? "nsenter -t " + std::to_string(app.pid) + " -n " : std::string()) +
                              "timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries"
                              " stream=codec_name,width,height,sample_rate,channels -of csv=p=0 rtsp://127.0.0.1:" +
                              (isRoot ? "554" : "8554") + "/video1 2>&1";
    // Probed until ffprobe tells the video's size and the audio: one that
    // gave up before the parameter sets and a key frame came (a slow start on
    // a loaded machine) prints the video without it ("hevc,0,0").
    const std::regex videoWithSize("(^|\n)(h264|hevc),[1-9][0-9]*,[1-9]");
    std::string streams;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while ((streams.find("pcm_alaw") == std::string::npos || !std::regex_search(streams, videoWithSize)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        streams = RunCapture(probe);
    }
    const std::string video = Path("/data/config/VideoCfg.CFG");
    const std::string codec = Trim(RunCapture("jq -r .MainStream.CompressionType '" + video + "'")) == "264" ? "h264" : "hevc";
    const std::string size = Trim(RunCapture("jq -r '\"\\(.MainStream.Width),\\(.MainStream.Height)\"' '" + video + "'"));
    EXPECT_NE(streams.find(codec + "," + size), std::string::npos) << streams;
    EXPECT_NE(streams.find("pcm_alaw,8000,1"), std::string::npos) << streams;

    // The road it took: a lease through the stand-ins, the wired bit, the
    // restart bit consumed by the server start.
    EXPECT_NE(StandinsLog().find("udhcpc -b -i eth0"), std::string::npos);
    // The settings are saved at the end of the wired step, after its prompt.
    unsigned long status = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(status & 0x01u) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = std::stoul("0" + Trim(RunCapture("jq -r .PublicInfo.NetStatus '" +
                                                   Path("/data/config/NetCfgParam.CFG") + "' 2>/dev/null")));
    }
    EXPECT_EQ(status & 0x01u, 0x01u) << status;
    EXPECT_EQ(Trim(RunCapture("cat '" + Path("/tmp/net_status") + "'")), "net");
}
