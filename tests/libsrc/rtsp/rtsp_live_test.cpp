// The program's steps of the RTSP kit and its live-source classes, and the
// server's start on a port another program holds.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "rtsp_client.h"
#include "rtsp_live.h"
#include "test_support.h"

namespace {
int UnitStreamCodec(int stream)
{
    return stream == 1 ? RTSP_VIDEO_H264 : stream == 0 ? RTSP_VIDEO_H265 : 0;
}
} // namespace

TEST(RtspLiveSuffix, SelectsLiveChannels)
{
    RtspConfig cfg;
    rtsp_config_load(nullptr, &cfg);
    ASSERT_EQ(rtsp_kit_init(&cfg, 60, rtsp_program_steps()), 0);
    rtsp_set_collaborators(UnitStreamCodec, nullptr);
    struct Case {
        const char *name;
        int live, index, codec;
    } cases[] = {
        {"video1", 1, 0, RTSP_VIDEO_H265}, {"VIDEO2", 1, 1, RTSP_VIDEO_H264}, {"audio1", 1, 0, RTSP_VIDEO_H265},
        {"video4", 1, 3, RTSP_VIDEO_H264}, {"video0", 0, 0, 0},               {"video5", 0, 0, 0},
        {"video1x", 0, 0, 0},              {"live1", 0, 0, 0},                {"", 0, 0, 0},
    };
    // At debug level the console shows every line, those a limit holds
    // back at info too.
    const ScopedEnv debug("CAMAPP_LOG_LEVEL", "debug");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RtspLiveParams p{};
        // A client's bad path is the client's error, not the camera's: a
        // line says why it was refused, none of them red.
        testing::internal::CaptureStdout();
        const int live = rtsp_parse_live_suffix(c.name, &p);
        const std::string out = testing::internal::GetCapturedStdout();
        if (strncmp(c.name, "live", 4) == 0 || c.name[0] == '\0') {
            EXPECT_NE(out.find("check channel failed"), std::string::npos) << out;
        } else if (!c.live) {
            EXPECT_NE(out.find("live index failed"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("\033[0;31m"), std::string::npos) << out;
        ASSERT_EQ(live, c.live);
        if (c.live) {
            EXPECT_EQ(p.video_index, c.index);
            EXPECT_EQ(p.audio_index, c.index);
            EXPECT_EQ(p.video_codec, c.codec);
            EXPECT_EQ(p.framerate, 25);
            EXPECT_EQ(p.audio_codec, RTSP_AUDIO_G711A);
            EXPECT_EQ(p.samplerate, 8000);
            EXPECT_EQ(p.channels, 1);
        }
    }
    rtsp_set_collaborators(nullptr, nullptr);
}

namespace {
int g_videoCalls = 0;
void CountVideo(unsigned char *, int, void *user) { g_videoCalls += *static_cast<int *>(user); }
} // namespace

TEST(LiveSources, HandOverOnlyWhileCapturingAndKeepCountsBalanced)
{
    char frame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(CLiveVideo::getInstance(4), nullptr);
    EXPECT_EQ(CLiveVideo::SetRtspVideo(4, frame, 8), 0);
    EXPECT_EQ(CLiveAudio::SetRtspAudio(4, frame, 8, 0), 0);

    CLiveVideo *v = CLiveVideo::getInstance(2);
    int one = 1, ten = 10;
    v->addCallback(CountVideo, &one);
    v->addCallback(CountVideo, &one); // the same pair once only
    v->addCallback(CountVideo, &ten);
    EXPECT_EQ(CLiveVideo::SetRtspVideo(2, frame, 8), 0) << "not capturing yet";
    ASSERT_EQ(v->startCapture(), 1);
    g_videoCalls = 0;
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(CLiveVideo::SetRtspVideo(2, frame, 8), 1);
    EXPECT_EQ(g_videoCalls, 1100);
    EXPECT_EQ(CLiveVideo::SetRtspVideo(2, nullptr, 8), 0);
    v->delCallback(CountVideo, &ten);
    g_videoCalls = 0;
    CLiveVideo::SetRtspVideo(2, frame, 8);
    EXPECT_EQ(g_videoCalls, 1);
    // The hand-overs took no lasting references: the one release destroys
    // the instance, and the next one starts afresh, not capturing.
    v->freeInstance(2);
    CLiveVideo *again = CLiveVideo::getInstance(2);
    EXPECT_EQ(CLiveVideo::SetRtspVideo(2, frame, 8), 0);
    again->freeInstance(2);
}

using RtspStartTest = TempRoot;

// Anyone who reaches the port can set up sessions (and ask for paths the
// camera does not serve) as fast as it likes: at the console's default level
// a burst of them prints a few lines at most, not lines for each.
TEST_F(RtspStartTest, ABurstOfSetUpsPrintsAFewLinesAtMost)
{
    const ScopedEnv quiet("CAMAPP_LOG_LEVEL", nullptr);
    const std::string cfg = Path("/config.xml");
    WriteFile(cfg, "<config><serverip>127.0.0.1</serverip></config>");
    ASSERT_EQ(rtsp_start(cfg.c_str(), 0, 0, "video", "audio"), 1);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_kit_port());
    testing::internal::CaptureStdout();
    {
        RtspClient client(rtsp_kit_port());
        for (int i = 0; i < 20; i++) {
            const std::string stream = url + "/video" + std::to_string(1 + i % 2) + "/";
            EXPECT_EQ(
                client.Request("SETUP", stream + "trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                    .code,
                200);
            EXPECT_EQ(client.Request("TEARDOWN", stream, "Session: " + client.Session() + "\r\n").code, 200);
            EXPECT_EQ(client.Request("SETUP", url + "/video9/trackID=0", "").code, 404);
            EXPECT_EQ(client.Request("SETUP", url + "/live1/trackID=0", "").code, 404);
        }
    }
    rtsp_stop();
    const std::string console = testing::internal::GetCapturedStdout();
    // One line of each kind of refusal, the first in its minute.
    EXPECT_LE(Occurrences(console, "\n"), 2u) << console;
}

// A port taken by another program: the server serves on the fallback port
// and the console says which.
TEST_F(RtspStartTest, TakenPortFallsBackAndTheConsoleSaysWhich)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own";
    const std::string out = Path("/tmp/console");
    int rc = RunInOwnNetns(
        [] {
            if (ListenTcp(554) < 0)
                return 10;
            if (rtsp_start(nullptr, 554, 0, "video", "audio") != 1)
                return 11;
            return rtsp_kit_port() == RTSP_FALLBACK_PORT ? 0 : 12;
        },
        out);
    EXPECT_EQ(rc, 0);
    std::ifstream f(out);
    std::string console((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(console.find("RTSP: serving on 0.0.0.0 port 8554: rtsp://<camera address>:8554/video1"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("port 554:"), std::string::npos) << console;
}
