// The recording thread with a frame source of the test's own: segments cut
// at key frames two seconds apart by the frames' own times, cloud recording
// switched off and on again, and a segment folder that goes missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "cloud_file_queue.h"
#include "root_path.h"
#include "test_support.h"
#include "ts_check.h"
#include "ts_media.h"
#include "ts_record.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBase = 100000; // ms of video frame 0

// Video frame i (a key frame every 50, 40 ms apart), each followed by 40 ms
// of A-law; the source hands out frames below the limit the test sets.
std::vector<AccessUnit> g_video;
std::vector<uint8_t> g_alaw(320, 0xD5);
std::atomic<int> g_limit{0};
std::atomic<int> g_next{0}; // frame number * 2 (+1: its audio)
std::atomic<int> g_empty{0}; // calls that found no frame
int g_cloud = 1;

int ScriptedFrame(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs)
{
    int n = g_next;
    int frame = n / 2;
    if (frame >= g_limit) {
        g_empty++;
        return -1;
    }
    *ptsMs = kBase + 40 * uint64_t(frame);
    if (n % 2 == 0) {
        const AccessUnit &au = g_video[size_t(frame) % g_video.size()];
        *data = const_cast<uint8_t *>(au.data.data());
        *len = uint32_t(au.data.size());
        *type = frame % 50 == 0 ? 0 : 1;
    } else {
        *data = g_alaw.data();
        *len = uint32_t(g_alaw.size());
        *type = 3;
    }
    g_next = n + 1;
    return 0;
}

class TsRecorder : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        if (g_video.empty())
            g_video = MakeVideo(root, "h264", 2);
        ASSERT_EQ(g_video.size(), 50u);
        ASSERT_TRUE(g_video[0].key);
        g_limit = 0;
        g_next = 0;
        g_cloud = 1;
        Orv_CreateCloudFileQueue(0);
        Start();
        TsRecInitParam param{&g_cloud, 0, 96, -1, 0, ScriptedFrame, nullptr};
        ASSERT_EQ(TsRec_Init(&param), 1);
    }
    void Start()
    {
        TsRecInitParam param{&g_cloud, 0, 96, -1, 0, ScriptedFrame, nullptr};
        ASSERT_EQ(TsRec_Init(&param), 0);
    }
    // The log level is read from the environment at each line: it is changed
    // only while no recorder thread runs (setenv under a reading thread is a
    // data race).
    void RestartWithLogLevel(const char *level)
    {
        ASSERT_EQ(TsRec_Exit(), 0);
        if (level != nullptr)
            setenv("CAMAPP_LOG_LEVEL", level, 1);
        else
            unsetenv("CAMAPP_LOG_LEVEL");
        Start();
    }
    void TearDown() override
    {
        TsRec_Exit();
        TempRoot::TearDown();
    }
    // Lets frames up to `limit` out and waits until the recorder took them.
    void Release(int limit)
    {
        g_limit = limit;
        for (int i = 0; i < 2000 && g_next < 2 * limit; i++)
            usleep(5 * 1000);
        ASSERT_EQ(g_next, 2 * limit);
        usleep(50 * 1000);
    }
    // Switches cloud recording off and waits until the recorder has seen it
    // (its segment closed).
    void SetCloud(int on) { std::atomic_ref<int>(g_cloud).store(on); }
    void CloudOff()
    {
        SetCloud(0);
        for (int i = 0; i < 2000 && TsRec_Paused() == 0; i++)
            usleep(5 * 1000);
        ASSERT_EQ(TsRec_Paused(), 1);
    }
    std::string Segment(int n) { return Path("/data/cloud/alarm/hls/ts" + std::to_string(n) + ".ts"); }
    // Video access units of a finished segment and the first one's time (ms).
    std::pair<size_t, int64_t> Video(int n)
    {
        TsCheck ts = ParseTs(ReadBytes(Segment(n)));
        EXPECT_EQ(ts.error, "");
        const auto &v = ts.pids[0x101].pes;
        return {v.size(), v.empty() ? -1 : v[0].pts / 90};
    }
};

} // namespace

TEST_F(TsRecorder, SegmentsFollowKeyFramesAndNumberingRestartsAfterSwitchOff)
{
    Release(150); // key frames 0, 50, 100
    EXPECT_EQ(Video(0), std::make_pair(size_t(50), int64_t(kBase)));
    EXPECT_EQ(Video(1), std::make_pair(size_t(50), int64_t(kBase + 2000)));
    CloudOff(); // closes ts2 at once
    EXPECT_EQ(Video(2), std::make_pair(size_t(50), int64_t(kBase + 4000)));
    int status = -1;
    EXPECT_EQ(ProbeErrors(Segment(2), &status), "");

    SetCloud(1);
    Release(190); // the next segment, from key frame 150, is ts0 again
    CloudOff();
    EXPECT_EQ(Video(0), std::make_pair(size_t(40), int64_t(kBase + 6000)));
    EXPECT_EQ(Video(1).second, int64_t(kBase + 2000)); // untouched
}

// A source with no frame yet (the stream before its first key frame) is
// asked again every 30 ms: a try that finds nothing is said at debug level
// only, not once per try on the console and in ipc.log.
TEST_F(TsRecorder, EmptyTriesAreDebugLines)
{
    RestartWithLogLevel(nullptr);
    testing::internal::CaptureStdout();
    const int before = g_empty;
    for (int i = 0; i < 2000 && g_empty < before + 10; i++)
        usleep(5 * 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(g_empty, before + 10);
    EXPECT_EQ(out.find("srteam none"), std::string::npos) << out;

    RestartWithLogLevel("debug");
    testing::internal::CaptureStdout();
    const int seen = g_empty;
    for (int i = 0; i < 2000 && g_empty < seen + 2; i++)
        usleep(5 * 1000);
    const std::string debug = testing::internal::GetCapturedStdout();
    RestartWithLogLevel(nullptr);
    EXPECT_NE(debug.find("------Ts_Record get srteam none"), std::string::npos) << debug;
}

TEST_F(TsRecorder, MissingFolderRestartsTheNumbering)
{
    Release(150);
    // The folder turns into a file: ts2 cannot be finished there, ts3 cannot
    // be made; the recorder waits and starts the ring anew once it is back.
    std::string dir = Path("/data/cloud/alarm/hls");
    fs::rename(dir, dir + ".gone");
    std::ofstream(dir) << "x";
    Release(199); // frame 151 is read only after the failed open's pause
    fs::remove(dir);
    fs::create_directory(dir);
    Release(260); // key frame 200 opens ts0, 250 ts1
    CloudOff();
    EXPECT_EQ(Video(0), std::make_pair(size_t(50), int64_t(kBase + 8000)));
    EXPECT_EQ(Video(1), std::make_pair(size_t(10), int64_t(kBase + 10000)));
    EXPECT_FALSE(fs::exists(Segment(2)));
}

// A recorder that reads its frames in bursts (catching up on a backlog, as
// here) records each segment's length as the time its frames cover: what the
// uploaded playlist tells the viewer, and what the next alarm sets its clip
// back by. Read by the clock, these segments would last a few milliseconds.
TEST_F(TsRecorder, SegmentLengthsAreTheirFramesTime)
{
    Release(150); // ts0 and ts1 closed, ts2 open from key frame 100
    ASSERT_EQ(Set_RecTsM3u8(), 0);
    Release(175);                                          // key frame 150 closes ts2; ts3 gets 25 frames
    CloudOff();                                            // ... and closes with them
    std::vector<std::tuple<std::string, int, int>> queued; // path, s, ms
    CloudFileInfo info;
    while (Orv_PopFromCloudFileQueue(&info) == 0) {
        queued.emplace_back(info.path, info.duration, info.durationMs);
        Orv_CloudFileDone();
    }
    const std::vector<std::tuple<std::string, int, int>> expected = {{"/data/cloud/alarm/hls/ts0.ts", 2, 2000},
                                                                     {"/data/cloud/alarm/hls/ts1.ts", 2, 2000},
                                                                     {"/data/cloud/alarm/hls/ts2.ts", 2, 2000},
                                                                     {"/data/cloud/alarm/hls/ts3.ts", 1, 1000}};
    EXPECT_EQ(queued, expected);
}

// An alarm's clip time is kept and the key-frame wish raised only for an
// alarm that opens a clip; the wish is raised again when a segment is due
// (the key frame that begins it) and when recording stops.
TEST_F(TsRecorder, AlarmKeepsItsClipTimeAndRaisesTheKeyFrameWish)
{
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    Release(10); // ts0 open
    TsRecAttr attr{};
    ASSERT_EQ(Get_TsRecAttr(&attr), 0);
    EXPECT_EQ(attr.clipTime, 30);
    g_reqIDRFlag = 0;
    ASSERT_EQ(Ts_SetRecStart(20, jpeg, sizeof jpeg), 0);
    EXPECT_EQ(g_reqIDRFlag, 1);
    ASSERT_EQ(Get_TsRecAttr(&attr), 0);
    EXPECT_EQ(attr.clipTime, 20);

    g_reqIDRFlag = 0;
    EXPECT_EQ(Ts_SetRecStart(25, jpeg, sizeof jpeg), -1); // the clip is open
    EXPECT_EQ(g_reqIDRFlag, 0);
    ASSERT_EQ(Get_TsRecAttr(&attr), 0);
    EXPECT_EQ(attr.clipTime, 20);

    Release(49); // no key frame: the open segment goes on
    EXPECT_EQ(g_reqIDRFlag, 0);
    Release(51); // key frame 50 begins ts1
    EXPECT_EQ(g_reqIDRFlag, 1);
    g_reqIDRFlag = 0;
    CloudOff();
    EXPECT_EQ(g_reqIDRFlag, 1);
    EXPECT_EQ(Get_TsRecAttr(nullptr), -1);
}

// The codec recorded: H.265 stays, any other setting records H.264.
class TsRecCodec : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(TsRecCodec, IsH265OrH264)
{
    Set_TsRecAttr(GetParam().first);
    TsRecAttr attr{};
    ASSERT_EQ(Get_TsRecAttr(&attr), 0);
    EXPECT_EQ(attr.codec, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Settings, TsRecCodec,
                         ::testing::Values(std::make_pair(265, 265), std::make_pair(96, 96), std::make_pair(264, 96),
                                           std::make_pair(0, 96), std::make_pair(-1, 96)));
