// camapp records its main stream to the simulated card: minutes of the
// synthetic scene in short segments that ffprobe, ffmpeg and mediainfo
// accept, with frame counts and audio that match the time recorded, headers
// that give the size encoded; and a kill -9 in the middle of a segment that
// costs only that segment's tail.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bmff.h"
#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "mp4_checks.h"
#include "test_picture.h"

namespace {

using namespace std::chrono_literals;

// From camapp's start to its first recording: a few seconds on an idle
// machine, over 30 s seen at a load of 80 on 8 cores (the card is mounted
// through the command executor before the recorder writes).
constexpr int kStartSec = 120;

bool WaitFor(const std::function<bool()> &cond, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return cond();
}

int Secs(const std::string &hhmmss)
{
    int v = std::stoi(hhmmss);
    return v / 10000 * 3600 + v / 100 % 100 * 60 + v % 100;
}

struct Rec {
    std::string path, name;
    int start = 0, end = 0; // seconds of the day from the name; end 0 while open
};

class RecordE2E : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }
    void TearDown() override
    {
        Kill();
        ExecutorTest::TearDown();
    }
    void Configure(int codec, int width, int height)
    {
        std::ofstream(Path("/data/config/VideoCfg.CFG"))
            << "{\"MainStream\":{\"CompressionType\":" << codec << ",\"Width\":" << width << ",\"Height\":" << height
            << "}}\n";
    }
    void StartApp(int segmentSec)
    {
        app = SpawnCamapp(root, Path("/tmp/camapp.out"), "", true,
                          {{"CAMAPP_RECORD_SEGMENT_SEC", std::to_string(segmentSec)}});
        ASSERT_GT(app, 0);
    }
    void Kill() { KillCamapp(&app); }
    std::vector<Rec> Recordings()
    {
        std::vector<Rec> out;
        std::error_code ec;
        std::vector<std::string> paths;
        for (auto &e : std::filesystem::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec))
            if (e.is_regular_file())
                paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        const std::regex name("([0-9]{6})-([0-9]{6})-000[01]\\.mp4");
        for (auto &p : paths) {
            std::string n = std::filesystem::path(p).filename();
            std::smatch m;
            Rec r{p, n};
            if (std::regex_match(n, m, name)) {
                r.start = Secs(m[1]);
                r.end = m[2] == "000000" ? 0 : Secs(m[2]);
            }
            out.push_back(r);
        }
        return out;
    }
    std::vector<Rec> Finished()
    {
        std::vector<Rec> out;
        for (auto &r : Recordings())
            if (r.end != 0)
                out.push_back(r);
        return out;
    }
    // Frames the main stream's encoder made so far, as the host platform
    // publishes them (about once a second); -1 before the first count.
    long EncodedFrames() { return HostEncodedFrames(Path("")); }
    // Waits until cond holds, for as long as the encoder takes to make
    // `frames` more frames: the encoder makes at most 25 a second, fewer on
    // a loaded machine, so the wait is never shorter than frames / 25 s and
    // grows with the load that also slows camapp. Gives up early only when
    // the counts stand still for a minute (the encoder stopped).
    bool WaitForMedia(const std::function<bool()> &cond, long frames)
    {
        const long from = EncodedFrames();
        long seen = from;
        auto moved = std::chrono::steady_clock::now();
        while (!cond()) {
            const long now = EncodedFrames();
            if (now != seen) {
                seen = now;
                moved = std::chrono::steady_clock::now();
            }
            if (now >= from + frames || std::chrono::steady_clock::now() - moved > 60s)
                return cond();
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
    std::string Out()
    {
        std::ifstream f(Path("/tmp/camapp.out"));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    pid_t app = -1;
};

struct Probe {
    // ffprobe and ffmpeg -xerror silent, both ending well. ffmpeg's -f null
    // ends well after some errors: frame times too close together for the
    // frame rate ("non monotonically increasing dts") only print.
    bool clean = false;
    std::string errors; // what they printed
    long videoFrames = 0;
    double videoSeconds = 0; // from the frames' time stamps
    double audioSeconds = 0;
    std::string tag, audio; // video codec tag, mediainfo audio format
    std::vector<std::string> keyHashes;
};

Probe Check(const std::string &path)
{
    Probe p;
    int st1 = -1, st2 = -1;
    p.errors = RunCapture("ffprobe -v error '" + path + "' 2>&1", &st1);
    p.errors += RunCapture("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1", &st2);
    p.clean = p.errors.empty() && st1 == 0 && st2 == 0;
    std::istringstream v(RunCapture("ffprobe -v error -select_streams v -count_packets -show_entries "
                                    "stream=codec_tag_string,duration,nb_read_packets -of csv=p=0 '" +
                                    path + "'"));
    std::string line;
    if (std::getline(v, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ','))
            f.push_back(x);
        if (f.size() == 3) {
            p.tag = f[0];
            p.videoSeconds = std::atof(f[1].c_str());
            p.videoFrames = std::atol(f[2].c_str());
        }
    }
    p.audioSeconds = std::atof(
        RunCapture("ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 '" + path + "'")
            .c_str());
    p.audio = RunCapture("mediainfo --Inform='Audio;%Format_Profile%' '" + path + "'");
    // Hashes of the key frames' packets.
    std::istringstream pk(RunCapture("ffmpeg -v error -i '" + path + "' -map 0:v -c copy -f framemd5 - 2>/dev/null"));
    while (std::getline(pk, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ','))
            f.push_back(x);
        if (f.size() >= 7 && f[6].find('K') != std::string::npos)
            p.keyHashes.push_back(f[5]);
    }
    return p;
}

class RecordMinutes : public RecordE2E, public ::testing::WithParamInterface<std::tuple<int, int, int, int>> {};

// (codec, width, seconds recorded, segment length)
TEST_P(RecordMinutes, SegmentsPlayAndCoverTheRecordedTime)
{
    auto [codec, width, seconds, segment] = GetParam();
    Configure(codec, width, width * 9 / 16);
    StartApp(segment);
    ASSERT_TRUE(WaitFor([&] { return !Recordings().empty(); }, kStartSec)) << Out();
    const long encodedAtStart = EncodedFrames();
    ASSERT_GE(encodedAtStart, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long encoded = EncodedFrames() - encodedAtStart;
    // Three more seconds of frames before the kill: the recorder, which may
    // run behind the encoder on a loaded machine, has written everything up
    // to the counts above by then. What it had not written at the kill is
    // not part of the time checked.
    ASSERT_TRUE(WaitFor([&] { return EncodedFrames() >= encodedAtStart + encoded + 75; }, 60)) << Out();
    const double wallAtKill = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long encodedAtKill = EncodedFrames() - encodedAtStart;
    Kill();
    // The segment open at the kill is indexed as the next start would do;
    // one the kill met before its first frame was written goes.
    std::vector<Rec> all = Recordings();
    for (auto &r : all)
        if (r.end == 0 && MP4Repair(r.path.c_str()) == 0) {
            EXPECT_EQ(r.path, all.back().path) << "only the last segment may be empty";
            all.pop_back();
            break;
        }
    ASSERT_GE(all.size(), size_t(seconds / segment)) << Out();
    double video = 0, audio = 0, videoAfterFirst = 0; // audio: after the first segment
    long frames = 0;
    std::set<std::string> keys;
    // The segments are probed side by side (the tools start slowly on a loaded machine).
    std::vector<std::future<Probe>> probes;
    for (auto &r : all)
        probes.push_back(std::async(std::launch::async, Check, r.path));
    for (size_t i = 0; i < all.size(); i++) {
        const Rec &r = all[i];
        SCOPED_TRACE(r.name);
        Probe p = probes[i].get();
        EXPECT_TRUE(p.clean) << p.errors;
        EXPECT_EQ(p.tag, codec == 265 ? "hvc1" : "avc1");
        EXPECT_EQ(p.audio, "A-Law\n");
        // As much audio as video: both run up to the next segment's key
        // frame (the last video frame lasts until it, also when the encoder
        // dropped frames right before it; audio the microphone lost is
        // silence). Seen apart: 0.10 s in the first segment.
        const double handOver = std::max(0.3, 0.02 * p.videoSeconds + 0.1);
        if (r.start == all.front().start) {
            // The first segment begins at a key frame whose moment's audio
            // the recorder read (video reaches the buffer later than audio:
            // up to a second on a loaded machine, seconds at full size).
            EXPECT_NEAR(p.audioSeconds, p.videoSeconds, handOver);
        } else {
            EXPECT_NEAR(p.audioSeconds, p.videoSeconds, handOver);
            videoAfterFirst += p.videoSeconds;
            audio += p.audioSeconds;
        }
        if (r.end != 0 && i + 1 < all.size()) {
            // Named by its first frame's capture and the time its frames
            // span, however late the recorder read them.
            const int named = (r.end - r.start + 86400) % 86400;
            EXPECT_NEAR(named, p.videoSeconds, 1.5);
        }
        video += p.videoSeconds;
        frames += p.videoFrames;
        for (auto &k : p.keyHashes)
            EXPECT_TRUE(keys.insert(k).second) << "key frame recorded twice";
    }
    // Together the segments cover the time recorded: no gap, no repeat. They
    // hold at least the time up to the first counts (the frames' time stamps
    // span it), and no more than up to the kill, the first one starting up
    // to a key-frame interval (2 s) early.
    EXPECT_GE(video, 0.98 * wall);
    EXPECT_LE(video, 1.02 * wallAtKill + 2.0);
    EXPECT_NEAR(audio, videoAfterFirst, std::max(0.8, 0.02 * videoAfterFirst));
    // Every frame the encoder made while recording was written (no read
    // failed). How many it made depends on the machine's load (the host
    // encoder drops frames at the source when it falls behind). The counts
    // are published about once a second: up to 1.5 s (38 frames) old at
    // each end; the first segment may start up to a key interval (50
    // frames) early.
    EXPECT_EQ(Out().find("reReadcount"), std::string::npos);
    EXPECT_GE(frames, encoded - 38) << frames / 25.0 << " s of frames in " << video << " s";
    EXPECT_LE(frames, encodedAtKill + 50 + 2 * 38) << frames / 25.0 << " s of frames in " << video << " s";
}

// Four segments, three hand-overs each.
INSTANTIATE_TEST_SUITE_P(Codecs, RecordMinutes,
                         ::testing::Values(std::make_tuple(264, 640, 20, 5), std::make_tuple(265, 640, 20, 5)),
                         [](const auto &i) { return "h" + std::to_string(std::get<0>(i.param)); });

TEST_F(RecordE2E, KillMidSegmentLosesOnlyItsTail)
{
    Configure(264, 640, 360);
    // Segments end by the clock, the wait below counts frames: a segment of
    // 30 s still holds the five seconds of frames when the encoder makes
    // only a fifth of its 25 a second (with 10-s segments, a starved 2-core
    // run had a third segment open by the time the frames were there).
    StartApp(30);
    // One closed segment and one open for five seconds of frames.
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; }, kStartSec + 40)) << Out();
    // The first counts published after that: all frames counted from there
    // on were made while the segment was open.
    const long published = EncodedFrames();
    long encodedAtOpen = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            encodedAtOpen = EncodedFrames();
            return encodedAtOpen != published;
        },
        30))
        << Out();
    ASSERT_TRUE(WaitFor([&] { return EncodedFrames() >= encodedAtOpen + 125; }, 60)) << Out();
    std::vector<Rec> before = Recordings();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[1].end, 0);
    const long encodedWhileOpen = EncodedFrames() - encodedAtOpen;
    Kill();

    StartApp(30);
    // The open segment is indexed up to its last whole frame and named.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto &r : Recordings())
                if (r.start == before[1].start && r.end != 0)
                    return true;
            return false;
        },
        kStartSec))
        << Out();
    Kill();
    for (auto &r : Recordings()) {
        if (r.end == 0)
            continue; // the segment the second run had open
        SCOPED_TRACE(r.name);
        Probe p = Check(r.path);
        EXPECT_TRUE(p.clean) << p.errors;
        if (r.start == before[1].start) {
            // It holds the frames the encoder made while it was open, all
            // but the tail: up to 2 s (50 frames). (How many frames that is
            // depends on the machine's load: the host encoder drops frames
            // when it falls behind.)
            EXPECT_GT(p.videoFrames, encodedWhileOpen - 50) << p.videoSeconds << " s";
            EXPECT_NEAR(p.audioSeconds, p.videoSeconds, 0.5);
        }
    }
}

// The longest video packet of a recording, in seconds.
double LongestVideoFrame(const std::string &path)
{
    std::istringstream in(
        RunCapture("ffprobe -v error -select_streams v -show_entries packet=duration_time -of csv=p=0 '" + path + "'"));
    double longest = 0;
    std::string line;
    while (std::getline(in, line))
        longest = std::max(longest, std::atof(line.c_str()));
    return longest;
}

// The card runs full (its size set to nothing) for 20 s of frames, longer
// than a segment, and then has room again. Every recording holds the time
// its name says, no frame lasts across the pause, and one ends at the pause:
// kept open over it, a segment went on from where the reader stood before
// it (the frames of the pause's start, named as of after it, or one frame
// lasting the whole pause where the ring had lapped the reader).
TEST_F(RecordE2E, CardFullPauseEndsTheSegmentAndNamesMatchTheFrames)
{
    // Old recordings, which the low space has the deletion take first.
    const std::string old = Path("/mnt/sdcard/video/20000101/");
    std::filesystem::create_directories(old);
    for (int i = 0; i < 10; i++)
        std::ofstream(old + "0" + std::to_string(i) + "0000-0" + std::to_string(i) + "1000-0000.mp4") << "x";
    Configure(264, 640, 360);
    StartApp(10);
    auto recorded = [&] {
        std::vector<Rec> out;
        for (auto &r : Recordings())
            if (r.path.compare(0, old.size(), old) != 0)
                out.push_back(r);
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return !recorded().empty() && EncodedFrames() >= 0; }, kStartSec)) << Out();
    long at = EncodedFrames();
    ASSERT_TRUE(WaitForMedia([&] { return EncodedFrames() >= at + 75; }, 75)) << Out();
    const std::string size = Path("/tmp/standins/statfs.total_mb");
    std::ofstream(size) << "1\n";
    const time_t full = time(nullptr);
    at = EncodedFrames();
    ASSERT_TRUE(WaitForMedia([&] { return EncodedFrames() >= at + 500; }, 500)) << Out();
    std::ofstream(size) << "32000\n";
    const time_t room = time(nullptr);
    // The names are camapp's local time: its clock is the PC's (nothing sets
    // it here) and its C library's zone, which this program shares by
    // linking the host clock, UTC+8 whatever the PC's zone.
    struct tm lt {};
    localtime_r(&room, &lt);
    const int roomSecs = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    // A segment recorded after the pause: the recorder sees the room within
    // a few seconds (its card reading every 3 s, the card manager's every
    // 1.2 s, the deletion's every 10 s), records its 10 s and hands over at
    // the next key frame (50 frames): 40 s of frames are ample.
    ASSERT_TRUE(WaitForMedia(
        [&] {
            for (auto &r : recorded())
                if (r.end != 0 && (r.start - roomSecs + 86400) % 86400 < 3600)
                    return true;
            return false;
        },
        1000))
        << Out();
    Kill();

    localtime_r(&full, &lt);
    const int fullSecs = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    int endedAtPause = 0;
    for (auto &r : recorded()) {
        if (r.end == 0)
            continue;
        SCOPED_TRACE(r.name);
        Probe p = Check(r.path);
        EXPECT_TRUE(p.clean) << p.errors;
        // Named by its first frame's capture and the time its frames span,
        // in whole seconds, however late the recorder read them.
        const int named = (r.end - r.start + 86400) % 86400;
        EXPECT_NEAR(named, p.videoSeconds, 1.0);
        // An encoder stalled under load holds a frame for a while.
        EXPECT_LE(LongestVideoFrame(r.path), 5.0);
        // The card is seen full within a few seconds (the card manager
        // looks about every 1.2 s).
        endedAtPause += (r.end - fullSecs + 86400) % 86400 <= 8;
    }
    EXPECT_GE(endedAtPause, 1);
}

// Two starts of camapp, three recordings or more each, ended by an orderly
// stop: every recording's name tells the time ffprobe finds in it, each one's
// end is the next one's start, its tracks lie together in the file, and
// GStreamer's demuxer reads the first of each start to its end through two
// branches behind the default queues. This is the whole program's check, at
// a small picture on an idle host, where the encoder is rarely late: the
// host platform has no way to hold its encoder back, so the late encoder
// and the video far behind its audio are reproduced by the recorder's unit
// cases (FirstRecording in record_test) on a stream that is.
TEST_F(RecordE2E, RecordingsOfEachStartAreNamedByWhatTheyHold)
{
    Configure(264, 320, 180);
    std::set<std::string> seen;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        StartApp(5);
        auto made = [&] {
            std::vector<Rec> out;
            for (auto &r : Finished())
                if (!seen.count(r.path))
                    out.push_back(r);
            return out;
        };
        ASSERT_TRUE(WaitFor([&] { return !Recordings().empty() && EncodedFrames() >= 0; }, kStartSec)) << Out();
        ASSERT_TRUE(WaitForMedia([&] { return made().size() >= 3; }, 4 * 5 * 25)) << Out();
        kill(app, SIGINT);
        int status = -1;
        ASSERT_TRUE(WaitFor([&] { return waitpid(app, &status, WNOHANG) == app; }, 30)) << Out();
        app = -1;
        const std::vector<Rec> recs = made();
        ASSERT_GE(recs.size(), 3u);
        for (size_t i = 0; i < recs.size(); i++) {
            const Rec &r = recs[i];
            SCOPED_TRACE(r.name);
            seen.insert(r.path);
            const Probe p = Check(r.path);
            EXPECT_TRUE(p.clean) << p.errors;
            EXPECT_NEAR((r.end - r.start + 86400) % 86400, p.videoSeconds, 1.0);
            EXPECT_NEAR(p.audioSeconds, p.videoSeconds, 0.3);
            EXPECT_LE(InterleaveDistance(r.path), 1.0);
            if (i > 0) {
                EXPECT_EQ(r.start, recs[i - 1].end) << "seam after " << recs[i - 1].name;
            }
        }
        EXPECT_TRUE(GstPlaysToItsEnd(recs[0].path, GstQueues::Default));
    }
}

// The camera's main stream at its default 2880x1620, which the host makes
// at the test picture's size (960x540), as an encoder may make another size
// than the settings ask for: the recording's headers give the size of its
// pictures as ffprobe decodes them, and mediainfo finds no other.
TEST_F(RecordE2E, RecordingHeaderGivesTheEncodedSize)
{
    Configure(265, 2880, 1620);
    StartApp(600);
    ASSERT_TRUE(WaitFor([&] { return !Recordings().empty() && EncodedFrames() >= 0; }, kStartSec)) << Out();
    const long at = EncodedFrames();
    ASSERT_TRUE(WaitForMedia([&] { return EncodedFrames() >= at + 25; }, 25)) << Out();
    kill(app, SIGINT);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(app, &status, WNOHANG) == app; }, 30)) << Out();
    app = -1;
    const std::vector<Rec> recs = Finished();
    ASSERT_EQ(recs.size(), 1u) << Out();
    const std::string size = kTestPicture;
    const VideoSizes got = ProbeVideoSizes(recs[0].path);
    EXPECT_EQ(got.decoded, size);
    EXPECT_EQ(got.header, size + " " + size);
    EXPECT_EQ(got.mediainfo, size + " x");
}

struct StopCase {
    const char *name;
    bool reboot; // through the reboot tool (as the executor runs it), else Ctrl-C
    int status;  // camapp's exit status
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class RecordStop : public RecordE2E, public ::testing::WithParamInterface<StopCase> {};

// An orderly stop finishes the open segment: indexed and named on the way
// out, not left to the repair at the next start.
TEST_P(RecordStop, OrderlyStopFinishesTheOpenSegment)
{
    Configure(264, 640, 360);
    StartApp(600);
    ASSERT_TRUE(WaitFor([&] { return !Recordings().empty() && EncodedFrames() >= 0; }, 30)) << Out();
    // A few seconds of media in the segment.
    const long at = EncodedFrames();
    ASSERT_TRUE(WaitFor([&] { return EncodedFrames() >= at + 100; }, 60)) << Out();
    if (GetParam().reboot)
        RunCapture("CAMAPP_ROOT='" + root + "' '" + BinDir() + "/standins/reboot' 2>&1");
    else
        kill(app, SIGINT);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(app, &status, WNOHANG) == app; }, 30)) << Out();
    app = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == GetParam().status) << status;
    std::vector<Rec> all = Recordings();
    ASSERT_EQ(all.size(), 1u) << Out();
    EXPECT_NE(all[0].end, 0) << all[0].name;
    Probe p = Check(all[0].path);
    EXPECT_TRUE(p.clean) << p.errors;
    EXPECT_GT(p.videoFrames, 50);
}

INSTANTIATE_TEST_SUITE_P(Stops, RecordStop,
                         ::testing::Values(StopCase{"interrupt", false, 0}, StopCase{"reboot", true, 3}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
