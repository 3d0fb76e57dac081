// The recorder's segments: continuous and alarm recording, names, hand-over
// without gap or repeat, stop, repair of unfinished segments, failing writes
// and the oldest-first deletion.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "held_walk.h"
#include "camera_clock.h"
#include "host_clock.h"
#include "mp4_checks.h"
#include "record_fixture.h"
#include "wall_clock.h"

// The recorder's look for a free name for the segment it is about to make
// (access on "HHMMSS-000000-0000.mp4") can be held, once armed: at a
// hand-over it comes after the finished segment was closed and the frame
// that starts the next was read, before the next segment exists.
namespace name_check {
std::mutex mu;
std::condition_variable cv;
bool armed = false, held = false, released = false;
} // namespace name_check

extern "C" int access(const char *path, int mode) noexcept
{
    using AccessFn = int (*)(const char *, int);
    static const auto real = reinterpret_cast<AccessFn>(dlsym(RTLD_NEXT, "access"));
    if (std::string_view(path).ends_with("-000000-0000.mp4")) {
        std::unique_lock<std::mutex> lk(name_check::mu);
        if (name_check::armed) {
            name_check::armed = false;
            name_check::held = true;
            name_check::cv.notify_all();
            name_check::cv.wait(lk, [] { return name_check::released; });
        }
    }
    return real(path, mode);
}

// renameat2 refused as a file system that cannot refuse to replace refuses
// it (EINVAL; ENOSYS from a kernel without the call): for the whole program
// with RECORD_TEST_REFUSE_RENAMEAT2=EINVAL or ENOSYS in the environment, or
// for a case that sets refuse.
namespace renameat2_refusal {
int FromEnvironment()
{
    const char *e = getenv("RECORD_TEST_REFUSE_RENAMEAT2");
    const std::string v = e != nullptr ? e : "";
    return v == "EINVAL" ? EINVAL : v == "ENOSYS" ? ENOSYS : 0;
}
std::atomic<int> refuse{FromEnvironment()};
std::atomic<int> refused{0}; // calls refused so far
} // namespace renameat2_refusal

extern "C" int renameat2(int oldDir, const char *oldPath, int newDir, const char *newPath, unsigned flags) noexcept
{
    using RenameFn = int (*)(int, const char *, int, const char *, unsigned);
    static const auto real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "renameat2"));
    if (const int err = renameat2_refusal::refuse; err != 0) {
        renameat2_refusal::refused++;
        errno = err;
        return -1;
    }
    return real(oldDir, oldPath, newDir, newPath, flags);
}

namespace {

using namespace std::chrono_literals;

int Secs(const std::string &hhmmss)
{
    int v = std::stoi(hhmmss);
    return v / 10000 * 3600 + v / 100 % 100 * 60 + v % 100;
}

// The local time of day at s (a reading of time(), the recorder's clock), in
// seconds.
int DaySecs(time_t s)
{
    struct tm lt {};
    localtime_r(&s, &lt);
    return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

bool Plays(const std::string &path)
{
    int st = -1;
    std::string out = RunCapture("ffprobe -v error '" + path + "' 2>&1", &st);
    if (!out.empty() || st != 0)
        return false;
    RunCapture("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1", &st);
    return st == 0;
}

// The camera clock's lead on the monotonic clock, which the stream buffer's
// time stamps count (ms).
int64_t ClockLeadMs()
{
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t(real.tv_sec) - mono.tv_sec) * 1000 + (real.tv_nsec - mono.tv_nsec) / 1000000;
}

// secs (of a file name) is the local second of camera time ms (within a few
// ms at the turn of a second: the test reads the clocks' lead apart from
// the recorder).
::testing::AssertionResult SecondOf(int secs, int64_t ms)
{
    if (secs == DaySecs(time_t((ms - 5) / 1000)) || secs == DaySecs(time_t((ms + 5) / 1000)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << secs << " s of the day named for " << DaySecs(time_t(ms / 1000)) << " s ("
                                         << ms % 1000 << " ms into it)";
}

// The video seconds ffprobe reads from a recording.
double ProbedVideoSeconds(const std::string &path)
{
    return std::atof(
        RunCapture("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 '" + path + "'")
            .c_str());
}

// Recordings checked against the frames they hold.
class FrameNamesTest : public RecordTest {
protected:
    // The finished recordings files, in the order made from the stream's
    // start, were each named by their first frame's capture time (its time
    // stamp on the camera's clock) and the time their frames span, however
    // late the recorder read them: their names tell what ffprobe finds in
    // them, and where one follows another its media end where the next one's
    // begin, and its name's end is the next one's start.
    // Each holds the audio from its first frame's moment on, in step with
    // its video through the file (but for the time a frame lasts beyond the
    // usual 40 ms: pauseMs where the encoder paused).
    void ExpectNamedByTheirFrames(const std::vector<File> &files, int pauseMs = 0)
    {
        const std::vector<long> handed = stream->Handed();
        const int64_t lead = ClockLeadMs();
        const std::regex name("([0-9]{6})-([0-9]{6})-000[01]\\.mp4");
        size_t at = 0; // the handed frame the file begins with
        int previousEnd = -1;
        int64_t previousEndMs = -1; // of the media, on the frames' clock
        for (size_t i = 0; i < files.size(); i++) {
            const File &f = files[i];
            SCOPED_TRACE(f.name);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(f.name, m, name));
            const auto samples = Samples(f.path);
            ASSERT_FALSE(samples.empty());
            if (i == 0) // after the frames passed over before the first
                while (at < handed.size() && SourcePayload(handed[at]) != samples[0])
                    at++;
            ASSERT_LT(at, handed.size());
            ASSERT_EQ(samples[0], SourcePayload(handed[at])) << "frames lost or repeated before it";
            Mp4MuxHandle h;
            ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, f.path.c_str()), 1);
            const int64_t heldMs =
                int64_t(MP4GetTrackDuration(h.file, h.videoTrack) * 1000 / MP4GetTrackTimeScale(h.file, h.videoTrack));
            uint8_t audio[320] = {};
            EXPECT_EQ(PlayBack_ReadRecordAudioData(&h, audio, sizeof audio, 1), 320);
            PlayBack_CloseRecordFile(&h);
            // The audio of its key frame's moment comes first: no silence
            // standing for audio it lacks, none from before that moment.
            EXPECT_EQ(audio[0], uint8_t(stream->MomentOf(handed[at])))
                << "first audio of moment " << int(audio[0]) << ", key frame " << handed[at];
            const int64_t firstMs = int64_t(stream->Pts(handed[at])), capturedMs = firstMs + lead;
            if (previousEndMs >= 0) {
                EXPECT_EQ(firstMs, previousEndMs) << "media gap";
            }
            previousEndMs = firstMs + heldMs;
            const int start = Secs(m[1]), end = Secs(m[2]);
            EXPECT_TRUE(SecondOf(start, capturedMs));
            // (A recording within one second ends a second after it starts.)
            EXPECT_TRUE(SecondOf(end, capturedMs + heldMs) ||
                        (end == (start + 1) % 86400 && SecondOf(start, capturedMs + heldMs)))
                << heldMs << " ms held";
            if (previousEnd >= 0) {
                EXPECT_EQ(start, previousEnd) << "the seam moved";
            }
            previousEnd = end;
            EXPECT_NEAR((end - start + 86400) % 86400, ProbedVideoSeconds(f.path), 1.0);
            EXPECT_LE(InterleaveDistance(f.path), 1.0 + pauseMs / 1000.0);
            at += samples.size();
        }
    }
};

// (codec, how long the recorder stalls after its 40th frame in ms, whether
// the key frames come at the turn of a second)
class ContinuousTest : public FrameNamesTest,
                       public ::testing::WithParamInterface<std::tuple<const char *, int, bool>> {};

TEST_P(ContinuousTest, SegmentsFollowEachOtherWithoutGapOrRepeat)
{
    auto [codec, stallMs, keysOnTheSecond] = GetParam();
    // One-second segments: four of them, three hand-overs. The stop comes
    // a second into the fourth, where the reader waits for it: asked for by
    // a test thread that a loaded machine wakes late, it could come right
    // after the next hand-over, before the stream holds the audio of the
    // new segment's one frame.
    Start(1, true, codec, 1, 2, [&] {
        stream->stallAfter = 40;
        stream->stallMs = stallMs;
        stream->keysOnTheSecond = keysOnTheSecond;
        stream->holdAfterFrame = [this, from = size_t(0)]() mutable {
            const size_t handed = stream->Handed().size();
            if (from == 0 && Files().size() >= 4)
                from = handed;
            return from != 0 && handed >= from + 25;
        };
    });
    ASSERT_TRUE(StopAtTheHold());
    ASSERT_TRUE(StopRecording());
    std::vector<File> files = Files();
    ASSERT_GE(files.size(), 4u);
    // The tools start slowly on a loaded machine: all files at once.
    std::vector<std::future<bool>> plays;
    for (auto &f : files)
        plays.push_back(std::async(std::launch::async, Plays, f.path));
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (size_t i = 0; i < files.size(); i++) {
        const File &f = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(plays[i].get());
        auto s = Samples(f.path);
        ASSERT_FALSE(s.empty());
        // Starts with a key frame.
        Mp4MuxHandle h;
        ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, f.path.c_str()), 1);
        uint8_t *buf = nullptr;
        uint8_t key = 0;
        ASSERT_GT(PlayBack_ReadRecordVideoData(&h, &buf, nullptr, &key, 1), 0);
        free(buf);
        EXPECT_EQ(key, 1);
        int secs = 0, fps = 0, nv = 0, na = 0;
        ASSERT_EQ(PlayBack_GetRecordFileInfo_MP4(&h, &secs, &fps, &nv, &na), 1);
        PlayBack_CloseRecordFile(&h);
        EXPECT_EQ(fps, 25);
        EXPECT_NEAR(na, nv, 2);
        all.insert(all.end(), s.begin(), s.end());
    }
    // Named by their frames, also where the recorder read them late (the
    // stall) and where their key frames come at the turn of a second.
    ExpectNamedByTheirFrames(files);
    // Together the segments hold exactly the frames handed out.
    ExpectHandedFromFirstKey(all);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ContinuousTest,
                         ::testing::Values(std::make_tuple("H264", 0, false), std::make_tuple("H265", 0, false),
                                           std::make_tuple("H264", 2500, false), std::make_tuple("H264", 0, true)));

// Video behind the audio of its moment (an encoder that fell behind: half a
// second, or 3 s as a full-size encoder on a loaded host): the first segment
// begins at a key frame whose moment's audio the recorder read, and a
// segment handed over at a key frame still holds the audio of its own
// frames' time, so each plays in step and its neighbour loses none.
// Recording stops right after the fourth segment's key frame: that segment
// still holds the audio of its one frame.
struct Lag {
    long frames; // of 40 ms
    int segmentSeconds;
};
class LateVideo : public RecordTest, public ::testing::WithParamInterface<Lag> {};

TEST_P(LateVideo, SegmentsHoldTheAudioOfTheirFramesTime)
{
    const long lag = GetParam().frames;
    Start(1, true, "H264", GetParam().segmentSeconds, 2, [this, lag] {
        stream->videoLag = lag;
        stream->holdAfterKey = [this] { return Files().size() >= 4; };
    });
    // The stop is asked for before the recorder gets its next frame.
    ASSERT_TRUE(StopAtTheHold());
    std::vector<File> files = Files();
    ASSERT_FALSE(files.empty());
    std::vector<long> handed = stream->Handed();
    // The handed frame each file begins with: the first, after the frames
    // passed over while the audio of a key frame's moment was missing.
    size_t at = 0;
    const auto firstSamples = Samples(files[0].path);
    ASSERT_FALSE(firstSamples.empty());
    while (at < handed.size() && SourcePayload(handed[at]) != firstSamples[0])
        at++;
    uint8_t lastAudio = 0; // the moment of the last audio frame of the file before, mod 256
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i].path);
        Mp4MuxHandle h;
        ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, files[i].path.c_str()), 1);
        uint32_t videos = MP4GetTrackNumberOfSamples(h.file, h.videoTrack);
        uint32_t audios = MP4GetTrackNumberOfSamples(h.file, h.audioTrack);
        uint8_t first[320] = {}, last[320] = {};
        ASSERT_GT(audios, 0u);
        EXPECT_EQ(PlayBack_ReadRecordAudioData(&h, first, sizeof first, 1), 320);
        EXPECT_EQ(PlayBack_ReadRecordAudioData(&h, last, sizeof last, audios), 320);
        PlayBack_CloseRecordFile(&h);
        ASSERT_LT(at, handed.size());
        // The audio of the key frame's moment comes first (no silence stands
        // for missing audio), right after the last one the file before holds.
        EXPECT_EQ(first[0], uint8_t(handed[at])) << "key frame " << handed[at];
        if (i > 0) {
            EXPECT_EQ(first[0], uint8_t(lastAudio + 1));
        }
        EXPECT_EQ(last[0], uint8_t(first[0] + audios - 1)) << "audio without gaps";
        lastAudio = last[0];
        at += videos;
    }
}
INSTANTIATE_TEST_SUITE_P(Lags, LateVideo, ::testing::Values(Lag{12, 1}, Lag{60, 3}),
                         [](const auto &info) { return "Frames" + std::to_string(info.param.frames); });

// The first recordings after a start, where the recorder's start and the
// stream are apart: the encoder makes its first frame seconds after the
// recorder looks for one, or its video reaches the buffer seconds behind
// the audio of its moment (4 s: a loaded host's at full size). Each
// recording is named by what it holds, its tracks lie together in the file,
// and GStreamer's demuxer reads the first one to its end through two
// branches behind the default queues.
struct StartCase {
    const char *name;
    int startDelayMs;
    long videoLag; // frames of 40 ms
};
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
class FirstRecording : public FrameNamesTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FirstRecording, IsNamedByItsFramesAndKeepsItsTracksTogether)
{
    const StartCase &c = GetParam();
    Start(1, true, "H264", 2, 2, [&] {
        stream->startDelayMs = c.startDelayMs;
        stream->videoLag = c.videoLag;
    });
    ASSERT_TRUE(WaitFor([this] { return Files().size() >= 3; }, 60));
    ASSERT_TRUE(StopRecording());
    const std::vector<File> files = Files();
    ASSERT_GE(files.size(), 3u);
    ExpectNamedByTheirFrames(files);
    EXPECT_TRUE(GstPlaysToItsEnd(files[0].path, GstQueues::Default));
}

INSTANTIATE_TEST_SUITE_P(Starts, FirstRecording,
                         ::testing::Values(StartCase{"EncoderStartsLate", 3000, 0},
                                           StartCase{"VideoFarBehindAudio", 0, 100}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(RecordTest, AlarmRecordsOneSegmentPerAlarmWithoutRepeats)
{
    Start(2, false);
    Record_StartRecord();
    std::this_thread::sleep_for(1s);
    Record_StartRecord(); // during the segment: no extension
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 6));
    std::vector<File> one = Files();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(std::regex_match(one[0].name, std::regex("[0-9]{6}-[0-9]{6}-0001\\.mp4")));
    auto first = Samples(one[0].path);
    // Its two seconds of frames, up to the next key frame (a second apart).
    EXPECT_GE(first.size(), 50u);
    EXPECT_LE(first.size(), 76u);

    Record_StartRecord();
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 6));
    std::vector<File> two = Files();
    ASSERT_EQ(two.size(), 2u);
    auto second = Samples(two[1].path == one[0].path ? two[0].path : two[1].path);
    ASSERT_FALSE(second.empty());
    // The second alarm's segment starts after the first one's last frame.
    EXPECT_GT(SourceIndex(second.front()), SourceIndex(first.back()));
    EXPECT_TRUE(Plays(two[1].path));

    // Alarm recording off: a start request changes nothing.
    Record_SetRecordType(0);
    Record_StartRecord();
    EXPECT_EQ(Record_GetRecordFlag(), 0);
}

// An alarm that goes on: the alarm loop asks for a recording again and again
// while it lasts (here every half second). Each alarm recording ends right
// before the first key frame after its length, and the next one begins with
// that key frame: in media time one file's video ends where the next one's
// first frame was captured, nothing is lost or repeated, and each is named
// from where the one before ended.
TEST_F(FrameNamesTest, AlarmThatGoesOnGivesRecordingsThatAbut)
{
    Start(2, false, "H264", 1, 1);
    std::atomic<bool> alarm{true};
    std::thread loop([&alarm] {
        while (alarm) {
            Record_StartRecord();
            std::this_thread::sleep_for(500ms);
        }
    });
    const bool recorded = WaitFor(
        [this] {
            size_t n = 0;
            for (auto &f : Files())
                n += f.name.find("-000000-") == std::string::npos;
            return n >= 4;
        },
        60);
    alarm = false;
    loop.join();
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(StopRecording());
    const std::vector<File> files = Files();
    ASSERT_GE(files.size(), 4u);
    const std::vector<long> handed = stream->Handed();
    size_t at = 0; // the handed frame the file begins with
    int64_t previousEndMs = -1, worstGapMs = 0;
    std::string gaps;
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(std::regex_match(f.name, std::regex("[0-9]{6}-[0-9]{6}-0001\\.mp4")));
        const auto samples = Samples(f.path);
        ASSERT_FALSE(samples.empty());
        while (at < handed.size() && SourcePayload(handed[at]) != samples[0])
            at++;
        ASSERT_LT(at, handed.size());
        Mp4MuxHandle h;
        ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, f.path.c_str()), 1);
        const int64_t heldMs =
            int64_t(MP4GetTrackDuration(h.file, h.videoTrack) * 1000 / MP4GetTrackTimeScale(h.file, h.videoTrack));
        PlayBack_CloseRecordFile(&h);
        const int64_t firstMs = int64_t(stream->Pts(handed[at]));
        if (previousEndMs >= 0) {
            gaps += " " + std::to_string(firstMs - previousEndMs);
            worstGapMs = std::max(worstGapMs, std::abs(firstMs - previousEndMs));
        }
        previousEndMs = firstMs + heldMs;
        at += samples.size();
        all.insert(all.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(worstGapMs, 0) << "media gaps (ms):" << gaps;
    ExpectNamedByTheirFrames(files);
    // The frames handed out from the first key frame on, but for the key
    // frame the last recording ended before when no alarm followed it.
    size_t first = 0;
    while (first < handed.size() && !stream->Frame(handed[first]).key)
        first++;
    ASSERT_GE(handed.size() - first, all.size());
    ASSERT_LE(handed.size() - first, all.size() + 1);
    if (handed.size() - first > all.size()) {
        EXPECT_TRUE(stream->Frame(handed.back()).key);
    }
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], SourcePayload(handed[first + i])) << i;
}

// An alarm recording asked for long after the one before ended (an alarm of
// its own), or once the stream buffer's writer came round the ring while the
// recorder waited (the frames after that end are gone), begins at the newest
// key frame from its own moment, as a first recording does: frames in order
// from a key frame captured at most a key-frame interval (1 s) before it was
// asked for.
struct LateAlarm {
    const char *name;
    int ringMs, askAfterMs;
};
void PrintTo(const LateAlarm &c, std::ostream *os) { *os << c.name; }
class LateAlarmTest : public RecordTest, public ::testing::WithParamInterface<LateAlarm> {};

TEST_P(LateAlarmTest, BeginsAtTheNewestKeyFrame)
{
    const LateAlarm c = GetParam();
    Start(2, false, "H264", 1, 1, [&] { stream->ringMs = c.ringMs; });
    Record_StartRecord();
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.askAfterMs));
    const int64_t askedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    Record_StartRecord();
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 30));
    const std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 2u);
    const auto samples = Samples(files[1].path);
    ASSERT_FALSE(samples.empty());
    // Where the frames it begins with were handed out last.
    const std::vector<long> handed = stream->Handed();
    size_t at = handed.size();
    while (at > 0 && SourcePayload(handed[at - 1]) != samples[0])
        at--;
    ASSERT_GT(at, 0u);
    const long first = handed[--at];
    EXPECT_TRUE(stream->Frame(first).key);
    EXPECT_GE(int64_t(stream->Pts(first)), askedMs - 1000)
        << "begins " << askedMs - int64_t(stream->Pts(first)) << " ms before it was asked for";
    for (size_t i = 0; i < samples.size(); i++) {
        ASSERT_LT(at + i, handed.size());
        ASSERT_EQ(handed[at + i], first + long(i)) << "not in order at sample " << i;
        ASSERT_EQ(samples[i], SourcePayload(handed[at + i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Alarms, LateAlarmTest,
                         ::testing::Values(LateAlarm{"RingCameRound", 3000, 4000}, LateAlarm{"AskedLate", 0, 11000}),
                         [](const auto &i) { return std::string(i.param.name); });

// Segments that end as they should (handed over at a key frame, recording
// stopped) and a change of the recording type are events, not failures:
// the stop's close is told at info level, nothing of them in red.
TEST_F(RecordTest, OrderlyClosesAreNoFailures)
{
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    Start(1, true);
    Record_SetRecordType(1);
    // One segment handed over: the next one runs when the stop comes.
    const bool handedOver = WaitFor([this] { return Files().size() >= 2; }, 30);
    Record_StopRecord();
    const bool stopped = WaitFor(
        [this] {
            for (const File &f : Files())
                if (f.name.find("-000000-") != std::string::npos)
                    return false;
            return true;
        },
        30);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(handedOver && stopped) << out;
    for (const char *site : {"Func:EndSegment,", "Func:Record_SetRecordType,"})
        EXPECT_EQ(out.find(site), std::string::npos) << site << "\n" << out;
    EXPECT_NE(out.find("[APP INFO] [ src/libSDCardRecordMp4.cpp, Line: "), std::string::npos) << out;
    size_t closes = 0;
    for (size_t at = out.find("]  timeStart="); at != std::string::npos; at = out.find("]  timeStart=", at + 1))
        closes++;
    EXPECT_EQ(closes, 1u) << out;
}

TEST_F(RecordTest, StopAndSwitchToAlarmFinishTheOpenSegmentAtOnce)
{
    Start(1, true, "H264", 600);
    std::this_thread::sleep_for(2500ms);
    Record_SetRecordType(2);
    EXPECT_EQ(Record_GetRecordFlag(), 0);
    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 1u);
    // Named as what it was: a continuous segment.
    EXPECT_TRUE(std::regex_match(files[0].name, std::regex("[0-9]{6}-[0-9]{6}-0000\\.mp4"))) << files[0].name;
    EXPECT_TRUE(Plays(files[0].path));
    EXPECT_GE(Samples(files[0].path).size(), 25u);
}

// A segment is named as the kind it was opened as, whatever the record type
// is when it closes: an alarm segment switched to continuous recording ends
// at its own length as the alarm recording it is, and continuous ones follow
// it with nothing lost; a continuous one whose recorder was too slow for the
// switch to alarm recording to wait for its stop (3 s) stays continuous.
struct TypeSwitch {
    const char *name;
    int from, to; // record types
};
class TypeSwitchTest : public RecordTest, public ::testing::WithParamInterface<TypeSwitch> {};

TEST_P(TypeSwitchTest, ASegmentKeepsTheTypeItWasOpenedAs)
{
    const TypeSwitch sw = GetParam();
    // Held at the segment's first key frame: the switch comes while it is
    // open, and the recorder can carry out no stop until it is released.
    Start(sw.from, sw.from == 1, "H264", 1, 2, [this] { stream->holdAfterKey = [this] { return !Files().empty(); }; });
    if (sw.from == 2)
        Record_StartRecord();
    ASSERT_TRUE(WaitFor([this] { return stream->Held(); }, 60));
    Record_SetRecordType(sw.to);
    stream->Release();
    auto finished = [this] {
        size_t n = 0;
        for (auto &f : Files())
            n += f.name.find("-000000-") == std::string::npos;
        return n;
    };
    // Switched to continuous: the alarm segment and a continuous one.
    if (sw.to == 1) {
        ASSERT_TRUE(WaitFor([&] { return finished() >= 2; }, 60));
    }
    ASSERT_TRUE(StopRecording());
    const std::vector<File> files = Files();
    ASSERT_EQ(files.size() >= 2, sw.to == 1) << files.size();
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (size_t i = 0; i < files.size(); i++) {
        const char *kind = i == 0 && sw.from == 2 ? "0001" : "0000";
        EXPECT_TRUE(std::regex_match(files[i].name, std::regex(std::string("[0-9]{6}-[0-9]{6}-") + kind + "\\.mp4")))
            << files[i].name;
        auto s = Samples(files[i].path);
        all.insert(all.end(), s.begin(), s.end());
    }
    ExpectHandedFromFirstKey(all);
}

INSTANTIATE_TEST_SUITE_P(Switches, TypeSwitchTest,
                         ::testing::Values(TypeSwitch{"AlarmToContinuous", 2, 1},
                                           TypeSwitch{"ContinuousToAlarmAfterTheStopsWait", 1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// An alarm segment longer than continuous ones is named by the time its
// frames span. Counted at the set frame rate, they would understate a stream
// whose frames come slower (a camera's in the dark: here 25 fps against 50
// set).
TEST_F(RecordTest, AlarmSegmentIsNamedByTheTimeItHolds)
{
    declaredFps = 50;
    Start(2, false, "H264", 1, 7);
    Record_StartRecord();
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 60));
    const std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0].name, m, std::regex("([0-9]{6})-([0-9]{6})-0001\\.mp4"))) << files[0].name;
    const int named = (Secs(m[2]) - Secs(m[1]) + 86400) % 86400;
    const double held = double(Samples(files[0].path).size()) / 25;
    EXPECT_GE(named, 7);
    EXPECT_NEAR(named, held, 1.5);
}

// The encoder makes no frame for 1.2 s before each key frame (one that
// stalled, or dropped the frames before it) while the audio goes on. A
// segment handed over at such a key frame lasts until it: its last frame
// shows until the next segment's first, and its name ends where the next
// one's begins.
TEST_F(FrameNamesTest, SegmentHandedOverAfterAnEncoderPauseLastsUntilTheKeyFrame)
{
    constexpr long kPause = 30; // frame times of 40 ms
    Start(1, true, "H264", 1, 2, [this] { stream->pauseBeforeKeys = kPause; });
    ASSERT_TRUE(WaitFor([this] { return Files().size() >= 3; }, 60));
    ASSERT_TRUE(StopRecording());
    const std::vector<File> files = Files();
    ASSERT_GE(files.size(), 3u);
    ExpectNamedByTheirFrames(files, 40 * kPause);
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (const File &f : files) {
        auto s = Samples(f.path);
        all.insert(all.end(), s.begin(), s.end());
    }
    ExpectHandedFromFirstKey(all);
}

// An encoder at half its set rate (25 fps against 50) and a recorder that
// fell behind by more than a segment and 5 s (stalled for 9 s, the frames of
// that time waiting in the buffer, then read at once): each segment is named
// by the time its frames span, not by their count at the set rate nor by
// when they were read, and plays to its end in GStreamer and ffmpeg.
TEST_F(FrameNamesTest, SlowEncoderSegmentsAreNamedByTheirFramesAndPlayToTheirEnd)
{
    declaredFps = 50;
    Start(1, true, "H264", 3, 2, [&] {
        stream->stallAfter = 40;
        stream->stallMs = 9000;
    });
    ASSERT_TRUE(WaitFor([this] { return Files().size() >= 4; }, 90));
    // A second of frames in the last one.
    const size_t handedThen = stream->Handed().size();
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handedThen + 25; }, 30));
    ASSERT_TRUE(StopRecording());
    const std::vector<File> files = Files();
    ASSERT_GE(files.size(), 4u);
    ExpectNamedByTheirFrames(files);
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(Plays(f.path));
        // (Unbounded queues: the demuxer hands out whole interleaved chunks,
        // and a full queue of one track would hold it while the other waits.)
        EXPECT_TRUE(GstPlaysToItsEnd(f.path, GstQueues::Unbounded));
    }
}

// A stop that comes at a hand-over (the finished segment closed, the frame
// that starts the next read) returns once the recorder has stopped: it then
// reads no more frames, no segment is open, and every frame it read is in a
// finished one. Returning in between (no segment was open), it left the
// recorder to make the next segment after it and write that frame there.
TEST_F(RecordTest, StopAtAHandOverReturnsOnceTheRecorderStopped)
{
    Start(1, true, "H264", 1);
    ASSERT_TRUE(WaitFor([this] { return !Files().empty(); }, 60));
    {
        std::lock_guard<std::mutex> lk(name_check::mu);
        name_check::armed = true;
    }
    struct Release { // however the test ends
        ~Release()
        {
            std::lock_guard<std::mutex> lk(name_check::mu);
            name_check::armed = false;
            name_check::released = true;
            name_check::cv.notify_all();
        }
    } release;
    {
        std::unique_lock<std::mutex> lk(name_check::mu);
        ASSERT_TRUE(name_check::cv.wait_for(lk, 60s, [] { return name_check::held; }));
    }
    auto stop = std::async(std::launch::async, Record_StopRecord);
    ASSERT_TRUE(WaitFor([] { return Record_GetRecordFlag() == 0; }, 30));
    // The recorder stays held: a stop that does not wait for it is back by
    // now.
    EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the stop returned amid a hand-over";
    {
        std::lock_guard<std::mutex> lk(name_check::mu);
        name_check::released = true;
        name_check::cv.notify_all();
    }
    stop.get();
    std::vector<File> files = Files();
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (auto &f : files) {
        EXPECT_EQ(f.name.find("-000000-"), std::string::npos) << f.name << ": open after the stop";
        auto s = Samples(f.path);
        all.insert(all.end(), s.begin(), s.end());
    }
    ExpectHandedFromFirstKey(all);
}

// A segment written by a process that was killed.
void KilledSegment(const std::string &path, int frames)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<TestFrame> v = EncodeTestVideo("libx264", 320, 240, 25, frames, 25);
        Mp4MuxParam p{};
        p.path = path.c_str();
        p.width = 320, p.height = 240, p.frameRate = 25, p.videoType = MP4MUX_VIDEO_H264;
        p.audioSampleRate = 8000, p.audioChannels = 1;
        Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&p);
        uint8_t a[320] = {};
        for (int i = 0; i < frames; i++) {
            Mp4MuxFrame f{v[size_t(i)].data.data(), int(v[size_t(i)].data.size()), v[size_t(i)].key, uint64_t(40 * i)};
            MP4V2_MUX_WriteVideo(h, &f);
            Mp4MuxFrame af{a, 320, 0, uint64_t(40 * i)};
            MP4V2_MUX_WriteAudio(h, &af);
        }
        raise(SIGKILL);
    }
    waitpid(pid, nullptr, 0);
}

TEST_F(RecordTest, UnfinishedSegmentIsIndexedAndNamedWhenTheCardIsReady)
{
    std::string dir = Path("/mnt/sdcard/video/20240101");
    std::filesystem::create_directories(dir);
    KilledSegment(dir + "/120000-000000-0000.mp4", 76);
    std::ofstream(dir + "/120500-000000-0001.mp4").flush(); // died before its first byte
    Start(1, true, "H264", 600);
    std::string done = dir + "/120000-120003-0000.mp4"; // 75 whole frames: 3 s
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(done); }, 10));
    EXPECT_FALSE(std::filesystem::exists(dir + "/120000-000000-0000.mp4"));
    EXPECT_TRUE(Plays(done));
    EXPECT_EQ(Samples(done).size(), 75u);
    // A file not written by the recorder is never removed.
    EXPECT_TRUE(std::filesystem::exists(dir + "/120500-000000-0001.mp4"));
    // Named in the zone in force (GMT+8, the camera's while nothing set
    // another): listed so, made at 04:00:00 UTC.
    EXPECT_EQ(ReadFile(Path("/mnt/sdcard/.video_order")), "zone +08:00\n20240101/120000-120003-0000.mp4\n");
    EXPECT_EQ(RunCapture("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 '" + done + "'"),
              "2024-01-01T04:00:00.000000Z\n");
}

// A power cut cut the last line of the list of the order made: it is ended
// once the card is in use, before any recording is named.
TEST_F(RecordTest, ALineOfTheOrderMadeCutShortIsEndedOnceTheCardIsReady)
{
    const std::string list = Path("/mnt/sdcard/.video_order");
    std::filesystem::create_directories(Path("/mnt/sdcard/video"));
    std::ofstream(list) << "zone +08:00\n20240101/110000-110500-0000.mp4\nzone -0";
    Start(1, true, "H264", 600);
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string text = ReadFile(list);
            return !text.empty() && text.back() == '\n';
        },
        10))
        << ReadFile(list);
    EXPECT_EQ(ReadFile(list), "zone +08:00\n20240101/110000-110500-0000.mp4\nzone -0\n");
}

namespace {

// In a mount namespace of the test's own: today's folder below videoRoot as a
// 96 KB file system, which the recorder fills within a second. -> the folder,
// or "" when it could not be mounted.
std::string MountSmallDayFolder(const std::string &videoRoot)
{
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &lt);
    std::string dir = videoRoot + day;
    std::filesystem::create_directories(dir);
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=96k") == 0 ? dir : "";
}

} // namespace

TEST_F(RecordTest, FailingWritesCloseTheSegmentWithItsWholeFrames)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "needs a mount namespace";
    // The day's folder is a small file system that fills up.
    std::string dir = MountSmallDayFolder(Path("/mnt/sdcard/video/"));
    ASSERT_FALSE(dir.empty());
    Start(1, true, "H264", 600);
    std::this_thread::sleep_for(8s);
    Record_StopRecord();
    std::vector<File> files = Files();
    ASSERT_FALSE(files.empty());
    // The file keeps its temporary name (no room for the index) and ends on a
    // whole frame: indexing it yields a playable recording.
    EXPECT_TRUE(std::regex_match(files[0].name, std::regex("[0-9]{6}-000000-0000\\.mp4"))) << files[0].name;
    std::string copy = Path("/copy.mp4");
    std::filesystem::copy_file(files[0].path, copy);
    EXPECT_GT(MP4Repair(copy.c_str()), 25);
    EXPECT_TRUE(Plays(copy));
    umount2(dir.c_str(), MNT_DETACH);
}

// A card that fills up leaves the open segment without its index (no room
// for it). Once there is room again the segment is indexed and named, while
// the card stays in use: no re-insert needed.
TEST_F(RecordTest, SegmentAFullCardLeftUnindexedIsIndexedOnceThereIsRoom)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "needs a mount namespace";
    // The day's folder is a small file system that fills up.
    std::string dir = MountSmallDayFolder(Path("/mnt/sdcard/video/"));
    ASSERT_FALSE(dir.empty());
    // The segment's file is closed once, when a write finds the card full
    // (its segment would last 600 s).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE), 0);
    Start(1, true, "H264", 600);
    ASSERT_TRUE(WaitFor(
        [&] {
            alignas(inotify_event) char events[4096];
            return read(watch, events, sizeof events) > 0;
        },
        30));
    close(watch);
    // The card's figures, which lagged, read full now.
    cardFree = 0;
    std::vector<File> full = Files();
    ASSERT_EQ(full.size(), 1u);
    ASSERT_TRUE(std::regex_match(full[0].name, std::regex("([0-9]{6})-000000-0000\\.mp4"))) << full[0].name;
    const std::string start = full[0].name.substr(0, 6);

    // Room again (files deleted elsewhere on the card).
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0);
    cardFree = 5000;
    auto indexed = [&]() -> std::string {
        for (auto &f : Files())
            if (f.name.compare(0, 7, start + "-") == 0 && f.name.compare(7, 6, "000000") != 0)
                return f.path;
        return "";
    };
    // Recording goes on in a new segment, and the one the full card left is
    // indexed before it opens. The record thread looks at the card every 3 s
    // (a starved one later): the deadline is only a safety net.
    ASSERT_TRUE(WaitFor([&] { return Files().size() == 2; }, 60)) << Files().back().name;
    const std::string repaired = indexed();
    ASSERT_FALSE(repaired.empty()) << Files().front().name << " " << Files().back().name;
    EXPECT_TRUE(Plays(repaired));
    EXPECT_GE(Samples(repaired).size(), 5u);
    Record_StopRecord();
    umount2(dir.c_str(), MNT_DETACH);
}

TEST_F(RecordTest, OldestRecordingsGoFirstSparingWhatIsOpen)
{
    std::string root = Path("/mnt/sdcard/video");
    auto touch = [&](const std::string &rel) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
        std::ofstream(root + "/" + rel) << "x";
    };
    touch("20200101/080000-081000-0000.mp4");
    {
        std::filesystem::create_directories(root + "/20200101");
        std::string path = root + "/20200101/070000-071000-0000.mp4";
        MP4FileHandle f = MP4CreateEx(path.c_str());
        MP4TrackId a = MP4AddALawAudioTrack(f, 8000, 320);
        uint8_t frame[320] = {};
        MP4WriteSample(f, a, frame, 320);
        MP4Close(f);
    }
    touch("20200101/notes.txt");
    touch("20200101x/090000-091000-0000.mp4");
    touch("2020010/090000-091000-0000.mp4");
    touch("20200102/100000-101000-0000.mp4");
    touch("20200102/000000-001000-0000.mp4");
    std::filesystem::create_directories(root + "/20200103");
    // Opened for playback: spared.
    CalendarTime t{2020, 1, 1, 7, 0, 0};
    int result = 9;
    Mp4MuxHandle *h = PlayBack_OpenRecordFile_MP4(&t, nullptr, nullptr, &result);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(result, 1);
    PlayBack_CloseRecordFile(h);
    delete h;
    auto exists = [&](const std::string &rel) { return std::filesystem::exists(root + "/" + rel); };

    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(exists("20200101/080000-081000-0000.mp4"));
    EXPECT_TRUE(exists("20200101/070000-071000-0000.mp4"));
    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(exists("20200102/000000-001000-0000.mp4"));
    EXPECT_TRUE(exists("20200102/100000-101000-0000.mp4"));
    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(exists("20200102/100000-101000-0000.mp4"));
    EXPECT_EQ(Record_DelRecordFile(), 1); // the emptied day goes as a whole
    EXPECT_FALSE(exists("20200102"));
    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(exists("20200103"));
    EXPECT_EQ(Record_DelRecordFile(), -1);
    // Names that are not exactly day folders and recordings are left alone.
    EXPECT_TRUE(exists("20200101x/090000-091000-0000.mp4"));
    EXPECT_TRUE(exists("2020010/090000-091000-0000.mp4"));
    EXPECT_TRUE(exists("20200101/notes.txt"));
}

// The time the calling thread has run or waited for a core, by the kernel's
// scheduler statistics: the rest of a span of the monotonic clock it slept.
std::chrono::nanoseconds ThreadBusy()
{
    long long ran = 0, waited = 0;
    std::ifstream("/proc/thread-self/schedstat") >> ran >> waited;
    return std::chrono::nanoseconds(ran + waited);
}

TEST_F(RecordTest, LowSpaceDeletesOneOldestEveryTenSecondsWhileRecording)
{
    std::string old = Path("/mnt/sdcard/video/20200101");
    std::filesystem::create_directories(old);
    for (const char *n : {"010000-011000-0000.mp4", "020000-021000-0000.mp4", "030000-031000-0000.mp4"})
        std::ofstream(old + "/" + n) << "x";
    cardFree = 100; // below the 300 MB threshold, above the 19 MB floor
    // The deletion thread's readings of the card figures (one after each of
    // its 10 s sleeps), taken on that thread: the recordings left of the old
    // day, the time, and how long the thread had run or waited for a core.
    // After the third, the card has room again: the passes delete no more.
    struct Reading {
        std::set<std::string> left;
        std::chrono::steady_clock::time_point at;
        std::chrono::nanoseconds busy;
    };
    struct Deleter {
        std::mutex mu;
        std::vector<Reading> readings;
    };
    auto deleter = std::make_shared<Deleter>();
    onCardRead = [deleter, old] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) != "Record_AudoDel")
            return;
        Reading r{{}, std::chrono::steady_clock::now(), ThreadBusy()};
        std::error_code gone;
        for (auto &e : std::filesystem::directory_iterator(old, gone))
            r.left.insert(e.path().filename());
        std::lock_guard<std::mutex> lk(deleter->mu);
        deleter->readings.push_back(r);
        if (deleter->readings.size() == 3)
            cardFree = 5000;
    };
    Start(1, true, "H264", 600);
    auto readings = [&] {
        std::lock_guard<std::mutex> lk(deleter->mu);
        return deleter->readings;
    };
    ASSERT_TRUE(WaitFor([&] { return readings().size() >= 3; }, 120));
    const std::vector<Reading> r = readings();
    // Nothing before the first refresh of the card figures, then the oldest
    // recording at each pass.
    EXPECT_EQ(r[0].left,
              (std::set<std::string>{"010000-011000-0000.mp4", "020000-021000-0000.mp4", "030000-031000-0000.mp4"}));
    EXPECT_EQ(r[1].left, (std::set<std::string>{"020000-021000-0000.mp4", "030000-031000-0000.mp4"}));
    EXPECT_EQ(r[2].left, (std::set<std::string>{"030000-031000-0000.mp4"}));
    // The passes are 10 s apart: at least that on the clock, and no more than
    // that (with a second to spare) asleep, however long the machine kept
    // the thread from a core.
    for (size_t i = 1; i < r.size(); i++) {
        const auto span = r[i].at - r[i - 1].at;
        EXPECT_GE(span, 10s) << i;
        EXPECT_LE(span - (r[i].busy - r[i - 1].busy), 11s) << i;
    }
    // The segment being written is still there and still growing.
    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(std::regex_match(files[1].name, std::regex("[0-9]{6}-000000-0000\\.mp4"))) << files[1].name;
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= 21u * 25; }, 60));
    ASSERT_TRUE(StopRecording());
    files = Files();
    EXPECT_TRUE(Plays(files.back().path));
    EXPECT_GE(Samples(files.back().path).size(), 20u * 25);
}

TEST_F(RecordTest, CardNotReadyOrFullPausesRecording)
{
    cardFree = 19;
    int reads = 0;
    Start(1, true, "H264", 600, 2, [&] { reads = cardReads; });
    // The recorder looked at the full card twice: it waits, nothing written.
    ASSERT_TRUE(WaitFor([&] { return cardReads >= reads + 2; }, 20));
    EXPECT_TRUE(Files().empty());
    cardFree = 5000;
    ASSERT_TRUE(WaitFor([&] { return !Files().empty(); }, 8));
    // Two seconds of frames in the segment.
    const size_t handed = stream->Handed().size();
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handed + 50; }, 30));
    cardState = 0; // card gone: the segment is closed as it is
    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Plays(files[0].path); }, 10));
    EXPECT_EQ(Files().size(), 1u);
}

// The recordings of the card but those of the day folders given.
// The longest video sample of a recording, in microseconds.
uint64_t LongestFrameUs(const std::string &path)
{
    Mp4MuxHandle h;
    if (PlayBack_OpenRecordFileByName_MP4(&h, path.c_str()) != 1)
        return 0;
    uint64_t longest = 0;
    for (uint32_t i = 1; i <= MP4GetTrackNumberOfSamples(h.file, h.videoTrack); i++) {
        uint8_t *buf = nullptr;
        uint64_t us = 0;
        if (PlayBack_ReadRecordVideoData(&h, &buf, &us, nullptr, i) > 0)
            longest = std::max(longest, us);
        free(buf);
    }
    PlayBack_CloseRecordFile(&h);
    return longest;
}

// A card that runs full pauses recording for longer than a key-frame
// interval. The open segment ends at the pause with the frames it has, and
// the next begins at the newest key frame once there is room, named from
// then: nothing from before the pause is recorded as of after it, and no
// frame lasts across the pause.
TEST_F(RecordTest, CardFullPauseEndsTheSegmentAndResumesAtTheNewestKeyFrame)
{
    // Old recordings, which the low space has the deletion take first.
    const std::string old = Path("/mnt/sdcard/video/20000101");
    std::filesystem::create_directories(old);
    for (const char *n : {"010000-011000-0000.mp4", "020000-021000-0000.mp4", "030000-031000-0000.mp4"})
        std::ofstream(old + "/" + n) << "x";
    Start(1, true, "H264", 600);
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= 50; }, 60));
    cardFree = 19;
    // Four looks at the card from here: the recorder has seen it full and
    // then waited at least its 3 s pass (between two of its looks the
    // deletion thread looks at most once).
    const int looks = cardReads;
    ASSERT_TRUE(WaitFor([&] { return cardReads >= looks + 4; }, 60));
    const size_t handedBefore = stream->Handed().size();
    cardFree = 5000;
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handedBefore + 50; }, 30));
    ASSERT_TRUE(StopRecording());

    std::vector<File> files;
    for (auto &f : Files())
        if (f.dir != "20000101")
            files.push_back(f);
    ASSERT_EQ(files.size(), 2u) << (files.empty() ? "" : files[0].name);
    const std::vector<long> handed = stream->Handed();
    const long last = handed[handedBefore - 1], first = handed[handedBefore];
    // The newest key frame at the resume: the reader skipped the 3 s and more
    // of the pause, less up to a key-frame interval (25 frames).
    EXPECT_TRUE(stream->Frame(first).key);
    EXPECT_GE(first, last + 75 - 25);
    auto before = Samples(files[0].path), after = Samples(files[1].path);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(before.back(), SourcePayload(last));
    EXPECT_EQ(after.front(), SourcePayload(first));
    std::vector<std::vector<std::vector<uint8_t>>> all = before;
    all.insert(all.end(), after.begin(), after.end());
    ExpectHandedFromFirstKey(all);
    // Ended at the pause, and named from the resume on: by the capture of
    // the last frame before it and of the key frame after it.
    const std::regex name("([0-9]{6})-([0-9]{6})-0000\\.mp4");
    std::smatch m0, m1;
    ASSERT_TRUE(std::regex_match(files[0].name, m0, name)) << files[0].name;
    ASSERT_TRUE(std::regex_match(files[1].name, m1, name)) << files[1].name;
    const int64_t lead = ClockLeadMs();
    EXPECT_TRUE(SecondOf(Secs(m0[2]), int64_t(stream->Pts(last)) + 40 + lead));
    EXPECT_TRUE(SecondOf(Secs(m1[1]), int64_t(stream->Pts(first)) + lead));
    // 40 ms frames: the last one before the pause too.
    for (auto &f : files)
        EXPECT_LE(LongestFrameUs(f.path), 80000u) << f.name;
}

// Sets the wall clock (the host keeps it as an offset from the PC's) for the
// test's time.
class WallClockSet {
public:
    explicit WallClockSet(time_t t) : before_(HostClockOffsetUs())
    {
        timeval tv{t, 0};
        set_ = settimeofday(&tv, nullptr) == 0;
    }
    ~WallClockSet() { Restore(); }
    bool Set() const { return set_; }
    void Restore()
    {
        if (!set_)
            return;
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const int64_t us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - HostClockOffsetUs() + before_;
        tv = timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
        settimeofday(&tv, nullptr);
        set_ = false;
    }

private:
    int64_t before_;
    bool set_ = false;
};

std::string DayName(time_t t)
{
    struct tm lt {};
    localtime_r(&t, &lt);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &lt);
    return day;
}

// HHMMSS of the second of the day secs (any integer).
std::string Hms(int secs)
{
    secs = (secs % 86400 + 86400) % 86400;
    char b[8];
    snprintf(b, sizeof b, "%02d%02d%02d", secs / 3600, secs / 60 % 60, secs % 60);
    return b;
}

// The clock set back over recorded times (NTP correcting a fast clock, a
// zone change, a manual set) makes names again that the card holds: the
// segment open at the set ends at the next key frame under the name of a
// recording made before, and the next ones start at the times of files
// already there. No
// file is replaced: the recording takes the next free number, which reads
// as continuous.
TEST_F(RecordTest, ClockSetBackOverRecordedTimesReplacesNothing)
{
    // Held right after the key frame a segment of its own began with.
    Start(1, true, "H264", 1, 2, [this] {
        stream->holdAfterKey = [this] {
            std::vector<File> all = Files();
            return all.size() >= 2 && all.back().name.compare(7, 6, "000000") == 0;
        };
    });
    ASSERT_TRUE(WaitFor([this] { return stream->Held(); }, 60));
    const long key = stream->Handed().back();
    std::vector<File> files = Files();
    const File open = files.back();
    ASSERT_EQ(open.name.substr(6), "-000000-0000.mp4");
    const int start = Secs(open.name.substr(0, 6));
    const std::string dir = Path("/mnt/sdcard/video/") + open.dir + "/";
    // The segment ends at its start plus its frames' time (a second's), a
    // second after the time read at its first frame: recordings of every
    // end it can get are already there.
    std::vector<std::string> taken;
    for (int end = start - 1; end <= start + 2; end++) {
        taken.push_back(open.name.substr(0, 6) + "-" + Hms(end) + "-0000.mp4");
        std::ofstream(dir + taken.back()) << "earlier recording " << taken.back();
    }
    // Set back to yesterday's 12:00:00, where other files hold the names the
    // next segments are written under (not recordings: left as they are).
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    lt.tm_mday -= 1;
    lt.tm_hour = 12, lt.tm_min = 0, lt.tm_sec = 0, lt.tm_isdst = -1;
    const time_t noon = mktime(&lt);
    const std::string yesterday = Path("/mnt/sdcard/video/") + DayName(noon) + "/";
    std::filesystem::create_directories(yesterday);
    std::vector<std::string> foreign;
    for (int s = 12 * 3600; s < 12 * 3600 + 4; s++) {
        foreign.push_back(Hms(s) + "-000000-0000.mp4");
        std::ofstream(yesterday + foreign.back()) << "not a recording";
    }
    WallClockSet clock(noon);
    ASSERT_TRUE(clock.Set());
    stream->Release();
    // The segment held, and one of the day before.
    auto made = [&](const std::string &folder, const std::string &prefix) -> std::string {
        for (auto &e : std::filesystem::directory_iterator(folder)) {
            const std::string n = e.path().filename();
            if (n.compare(0, prefix.size(), prefix) == 0 && n.compare(7, 6, "000000") != 0 &&
                std::find(taken.begin(), taken.end(), n) == taken.end())
                return n;
        }
        return "";
    };
    ASSERT_TRUE(
        WaitFor([&] { return !std::filesystem::exists(dir + open.name) && !made(yesterday, "1200").empty(); }, 30));
    Record_StopRecord();
    clock.Restore();

    for (auto &n : taken)
        EXPECT_TRUE(ReadFile(dir + n) == "earlier recording " + n) << n << " replaced";
    for (auto &n : foreign)
        EXPECT_TRUE(ReadFile(yesterday + n) == "not a recording") << n << " replaced";
    // The held segment, under the first free number after 0000: from its key
    // frame to the frame before the next one (25 frames on).
    const std::string again = made(dir, open.name.substr(0, 7));
    ASSERT_EQ(again.size(), 22u);
    EXPECT_EQ(again.substr(13), "-0002.mp4");
    EXPECT_NE(std::find(taken.begin(), taken.end(), again.substr(0, 13) + "-0000.mp4"), taken.end()) << again;
    auto samples = Samples(dir + again);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back(), SourcePayload(key + 24));
    const long first = SourceIndex(samples.front());
    ASSERT_GE(first, 0);
    EXPECT_TRUE(stream->Frame(first).key);
    EXPECT_TRUE(Plays(dir + again));
    // Listed as the continuous recording it is, beside the one it did not
    // replace.
    const std::vector<RecordDayFile> listed = ListedIn(std::stoi(open.dir));
    ASSERT_FALSE(listed.empty());
    int found = 0;
    for (auto &l : listed)
        if (l.path == dir + again) {
            found++;
            EXPECT_EQ(l.type, 0);
        }
    EXPECT_EQ(found, 1);
}

// The clock set back behind the open segment's start, or forward (an hour,
// or a day: the next segment goes into the next day's folder), hands the
// recording over as a segment's end does: the open segment ends right before
// the next key frame, named by its frames, and the next one, named by the
// clock as it is now, starts at that key frame. No frame is lost.
class ClockSetTest : public RecordTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClockSetTest, HandsOverAtTheNextKeyFrame)
{
    Start(1, true, "H264", 600);
    ASSERT_TRUE(WaitFor([this] { return stream->Handed().size() >= 40; }, 60));
    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 1u);
    const File open = files[0];
    WallClockSet clock(time(nullptr) + GetParam());
    ASSERT_TRUE(clock.Set());
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(open.path) && Files().size() == 2; }, 30));
    // A second of frames in the next segment.
    const size_t handed = stream->Handed().size();
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handed + 25; }, 30));
    ASSERT_TRUE(StopRecording());
    clock.Restore();
    files = Files();
    ASSERT_EQ(files.size(), 2u);
    // In the order made: the segment open at the set first.
    if (files[1].name.compare(0, 7, open.name, 0, 7) == 0)
        std::swap(files[0], files[1]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0].name, m, std::regex("([0-9]{6})-([0-9]{6})-0000\\.mp4"))) << files[0].name;
    EXPECT_EQ(files[0].name.substr(0, 7), open.name.substr(0, 7));
    auto before = Samples(files[0].path), after = Samples(files[1].path);
    ASSERT_FALSE(after.empty());
    // Its name's start is read at its creation, up to a second before
    // its first frame; its length is the time its frames (40 ms each) span.
    const int named = (Secs(m[2]) - Secs(m[1]) + 86400) % 86400;
    const int held = int(before.size() * 40 / 1000);
    EXPECT_GE(named, held);
    EXPECT_LE(named, held + 2);
    const long first = SourceIndex(after.front());
    ASSERT_GE(first, 0);
    EXPECT_TRUE(stream->Frame(first).key);
    std::vector<std::vector<std::vector<uint8_t>>> all = before;
    all.insert(all.end(), after.begin(), after.end());
    ExpectHandedFromFirstKey(all);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockSetTest, ::testing::Values(-3600, 3600, 86400), [](const auto &info) {
    return (info.param < 0 ? "Back" : "Forward") + std::to_string(std::abs(info.param));
});

// The camera's zone as the recorder reads it (seconds east of UTC).
std::atomic<int> g_zoneEast{8 * 3600};

// Zones changed as the phone app changes them: the clock moves by the
// difference of the zones and true UTC stays where it was.
class ZoneChangeTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        clockOffsetUs = HostClockOffsetUs();
        g_zoneEast = 8 * 3600;
        WallClockSetZoneSource([] { return g_zoneEast.load(); });
    }
    void TearDown() override
    {
        RecordTest::TearDown(); // the recorder's threads are joined
        WallClockSetZoneSource(nullptr);
        RestoreCameraClock(clockOffsetUs);
    }
    static bool ChangeZone(int east)
    {
        return WallClockChangeZone(east, [east] { g_zoneEast = east; }) == 0;
    }
    int64_t clockOffsetUs = 0;
};

// ffprobe's creation_time of a recording's movie, or of each of its streams,
// in seconds since 1970 (-1 when it has none).
std::vector<long> ProbedCreation(const std::string &path, const char *entries)
{
    std::istringstream in(RunCapture(std::string("ffprobe -v error -show_entries ") + entries +
                                     "=creation_time -of csv=p=0 '" + path + "'"));
    std::vector<long> out;
    for (std::string line; std::getline(in, line);) {
        tm t{};
        out.push_back(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &t) != nullptr ? long(timegm(&t)) : -1);
    }
    return out;
}

// Recorded at GMT+8, then at GMT-5, then at GMT+5:45: each zone change ends
// the segment open, and each recording's name is in its own zone's local
// time. The card's list tells the zone each was named in, the search lists
// each at its true start, and ffprobe reads that start as the file's and
// its streams' creation time.
TEST_F(ZoneChangeTest, EachRecordingKeepsItsTrueTimeAcrossZoneChanges)
{
    const int zones[] = {8 * 3600, -5 * 3600, 5 * 3600 + 45 * 60};
    std::vector<time_t> at = {UtcNow()}; // where each zone's time began
    Start(1, true, "H264", 600);
    for (size_t z = 0; z < 3; z++) {
        if (z > 0) {
            at.push_back(UtcNow());
            ASSERT_TRUE(ChangeZone(zones[z]));
            ASSERT_TRUE(WaitFor([&] { return Files().size() == z + 1; }, 30)) << "no hand-over at the change";
        }
        // A second of frames in the zone's recording.
        const size_t handed = stream->Handed().size();
        ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handed + 40; }, 60));
    }
    ASSERT_TRUE(StopRecording());
    at.push_back(UtcNow());

    // The list: each zone told before the recording named in it.
    const std::string list = ReadFile(Path("/mnt/sdcard/.video_order"));
    const std::regex line("(zone ([+-])([0-9]{2}):([0-9]{2}))|([0-9]{8})/(([0-9]{6})-[0-9]{6}-0000\\.mp4)");
    std::vector<std::string> made;
    std::vector<int> madeIn;
    int told = INT32_MIN;
    std::istringstream lines(list);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        if (m[1].matched) {
            told = (m[2] == "-" ? -1 : 1) * (std::stoi(m[3]) * 3600 + std::stoi(m[4]) * 60);
        } else {
            made.push_back(m[5].str() + "/" + m[6].str());
            madeIn.push_back(told);
        }
    }
    ASSERT_EQ(made.size(), 3u) << list;
    EXPECT_EQ(madeIn, std::vector<int>(std::begin(zones), std::end(zones))) << list;

    // Their true starts, each in its zone's time: the name's time less the
    // zone, ffprobe's creation time of the file and of its streams.
    std::vector<long> starts;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(made[i]);
        tm named{};
        ASSERT_NE(strptime(made[i].substr(0, 15).c_str(), "%Y%m%d/%H%M%S", &named), nullptr);
        const long start = long(timegm(&named)) - zones[i];
        EXPECT_GE(start, long(at[i]) - 1);
        EXPECT_LE(start, long(at[i + 1]));
        const std::string path = Path("/mnt/sdcard/video/" + made[i]);
        EXPECT_EQ(ProbedCreation(path, "format_tags"), std::vector<long>{start});
        EXPECT_EQ(ProbedCreation(path, "stream_tags"), std::vector<long>(2, start));
        EXPECT_TRUE(Plays(path));
        starts.push_back(start);
    }

    // The search of their span lists them at those starts, in that order.
    auto wire = [](time_t t) {
        tm u{};
        gmtime_r(&t, &u);
        return RemoteTimeDay{uint16_t(u.tm_year + 1900), uint8_t(u.tm_mon + 1), uint8_t(u.tm_mday), 0,
                             uint8_t(u.tm_hour),         uint8_t(u.tm_min),     uint8_t(u.tm_sec)};
    };
    ASSERT_EQ(PlayBack_GetRecordFileNum(wire(at.front() - 1), wire(at.back() + 1)), 3);
    RecordFileItem items[3] = {};
    ASSERT_EQ(PlayBack_GetRecordFileList(items, 3), 3);
    for (size_t i = 0; i < 3; i++) {
        const RemoteTimeDay w = wire(time_t(starts[i]));
        EXPECT_EQ(std::vector<int>(
                      {items[i].year, items[i].month, items[i].day, items[i].hour, items[i].minute, items[i].second}),
                  std::vector<int>({w.year, w.month, w.day, w.hour, w.minute, w.second}))
            << made[i];
    }
}

// Midnight while the video reaches the buffer 4 s behind the audio of its
// moment: the audio read crosses into the new day seconds before the video
// does. The day is that of the frames the segment holds, so the recording
// is handed over once, at the first key frame after its video reached the
// new day, into the new day's folder: no short segments around 23:59:5x.
TEST_F(RecordTest, MidnightWithAudioAheadOfVideoHandsOverOnceAtTheNewDay)
{
    std::unique_ptr<WallClockSet> clock;
    int64_t midnightMs = 0, frame0Ms = 0;
    Start(1, true, "H264", 600, 2, [&] {
        stream->videoLag = 100;
        const time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        lt.tm_mday += 1;
        lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
        lt.tm_isdst = -1;
        const time_t midnight = mktime(&lt);
        clock = std::make_unique<WallClockSet>(midnight - 14);
        ASSERT_TRUE(clock->Set());
        midnightMs = int64_t(midnight) * 1000;
        frame0Ms = int64_t(stream->Pts(0)) + ClockLeadMs();
    });
    ASSERT_TRUE(clock);
    // The first recording begins 4 s into the stream (its first key frame
    // with audio): midnight comes 10 s after.
    ASSERT_GT(midnightMs - frame0Ms, 13000) << "the clock's set came late";
    const long newDay = long((midnightMs - frame0Ms + 39) / 40); // the first video frame of the new day
    ASSERT_TRUE(WaitFor([&] { return !stream->Handed().empty() && stream->Handed().back() >= newDay + 50; }, 90));
    // (A short segment ended at midnight is named ...-000000-... as an open
    // one is: the stop's wait then runs out.)
    const bool stopped = StopRecording();
    const std::vector<File> files = Files();
    clock->Restore();
    std::string names;
    for (const File &f : files)
        names += " " + f.dir + "/" + f.name;
    ASSERT_EQ(files.size(), 2u) << names;
    EXPECT_TRUE(stopped);
    const std::string before = DayName(time_t(midnightMs / 1000 - 1)), after = DayName(time_t(midnightMs / 1000));
    EXPECT_EQ(files[0].dir, before) << names;
    EXPECT_EQ(files[1].dir, after) << names;
    // Handed over at the key frame after the new day's first video frame.
    EXPECT_LE(files[1].name.substr(0, 6), "000002") << names;
    // Its end is the next one's start (an end at midnight is named 235959:
    // a recording's name stays within its day).
    const std::string seam = files[1].name.substr(0, 6);
    EXPECT_EQ(files[0].name.substr(7, 6), seam == "000000" ? "235959" : seam) << names;
    const long first = SourceIndex(Samples(files[1].path).front());
    EXPECT_TRUE(stream->Frame(first).key);
}

// A clock set back a day on a card running full: the recordings go in the
// order they were made, whatever day their names give. One from before the
// order was kept on the card goes first, then those made before the set,
// one every 10 s; those made since stay, though their day folder's name
// comes first, and then go oldest first.
TEST_F(RecordTest, SetBackOnAFullCardDeletesTheOldestNotTheNewest)
{
    // What the deletion has left to take of what was there at the set (day
    // folder and the name's first 7 characters: a segment open then has its
    // final name since), and what was left at each of its passes.
    struct Early {
        std::mutex mu;
        bool armed = false;
        std::set<std::string> keys;
        std::vector<std::set<std::string>> passes;
    };
    auto early = std::make_shared<Early>();
    const std::string root = Path("/mnt/sdcard/video/");
    auto keyOf = [](const File &f) { return f.dir + "/" + f.name.substr(0, 7); };
    auto present = [this, keyOf](const std::set<std::string> &keys) {
        std::set<std::string> left;
        for (auto &f : Files())
            if (keys.count(keyOf(f)) != 0)
                left.insert(keyOf(f));
        return left;
    };
    onCardRead = [this, early, present] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lk(early->mu);
        if (std::string(name) != "Record_AudoDel" || !early->armed)
            return;
        early->passes.push_back(present(early->keys));
        if (early->passes.back().empty()) {
            early->armed = false;
            cardFree = 5000;
        }
    };
    const std::string oldCard = "000100-001100-0000.mp4";
    std::string oldDay;
    // Held at a key frame once a recording is finished: nothing is made
    // while the card is looked at and the clock set.
    Start(1, true, "H264", 1, 2, [&] {
        oldDay = DayName(time(nullptr));
        std::filesystem::create_directories(root + oldDay);
        std::ofstream(root + oldDay + "/" + oldCard) << "recorded before the order was kept";
        stream->holdAfterKey = [this] {
            size_t n = 0;
            for (auto &f : Files())
                n += f.name.find("-000000-") == std::string::npos;
            return n >= 2; // the old card's and one of the recorder's
        };
    });
    ASSERT_TRUE(WaitFor([this] { return stream->Held(); }, 60));
    // Keys in the order made: the old card's, then the recorder's by day and
    // time.
    const std::string oldKey = oldDay + "/" + oldCard.substr(0, 7);
    std::vector<std::string> madeEarly{oldKey};
    for (auto &f : Files())
        if (keyOf(f) != oldKey)
            madeEarly.push_back(keyOf(f));
    ASSERT_GE(madeEarly.size(), 3u); // the old one, a finished one, the open one
    WallClockSet clock(time(nullptr) - 86400);
    ASSERT_TRUE(clock.Set());
    {
        std::lock_guard<std::mutex> lk(early->mu);
        early->keys.insert(madeEarly.begin(), madeEarly.end());
        early->armed = true;
    }
    cardFree = 100; // below the 300 MB threshold, above the 19 MB floor
    stream->Release();
    std::set<std::string> late; // finished recordings made since the set
    auto earlyLeft = [&] {
        std::lock_guard<std::mutex> lk(early->mu);
        return present(early->keys);
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto &f : Files())
                if (early->keys.count(keyOf(f)) == 0 && f.name.find("-000000-") == std::string::npos)
                    late.insert(f.path);
            return earlyLeft().empty();
        },
        120))
        << earlyLeft().size() << " left";
    ASSERT_TRUE(StopRecording());
    for (auto &f : Files())
        if (early->keys.count(keyOf(f)) == 0)
            late.insert(f.path);
    ASSERT_GE(late.size(), 2u);
    for (auto &p : late)
        EXPECT_TRUE(std::filesystem::exists(p)) << p << " deleted";
    // At most one went at each pass, in the order made, the old card's
    // first (the last went after the last pass seen, or at it).
    std::vector<std::set<std::string>> passes;
    {
        std::lock_guard<std::mutex> lk(early->mu);
        passes = early->passes;
    }
    passes.emplace_back();
    size_t gone = 0;
    for (size_t p = 0; p < passes.size(); p++) {
        if (passes[p].size() + gone < madeEarly.size())
            gone++;
        EXPECT_EQ(passes[p], std::set<std::string>(madeEarly.begin() + long(gone), madeEarly.end())) << "pass " << p;
    }
    EXPECT_EQ(gone, madeEarly.size());
    // Then the oldest of those made since the set.
    for (int i = 0; i < 3 && std::all_of(late.begin(), late.end(), [](auto &p) { return std::filesystem::exists(p); });
         i++)
        EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(std::filesystem::exists(*late.begin()));
    EXPECT_TRUE(std::all_of(std::next(late.begin()), late.end(), [](auto &p) { return std::filesystem::exists(p); }));
}

// Where the card's file system cannot refuse to replace in a rename (vfat
// before Linux 4.9, NFS, 9p, FUSE without rename2) or the kernel lacks the
// call, recordings still get their final names, each its own: a segment left
// unfinished whose names are taken takes the next free number, and the
// segments recorded are listed for playback.
class RefusedNoReplace : public RecordTest, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override
    {
        RecordTest::TearDown();
        renameat2_refusal::refuse = renameat2_refusal::FromEnvironment();
    }
};

TEST_P(RefusedNoReplace, RecordingsGetTheirNamesAndReplaceNothing)
{
    renameat2_refusal::refuse = GetParam();
    const int refusedBefore = renameat2_refusal::refused;
    std::string old = Path("/mnt/sdcard/video/20240101");
    std::filesystem::create_directories(old);
    KilledSegment(old + "/120000-000000-0000.mp4", 76); // 75 whole frames: 3 s
    for (const char *n : {"120000-120003-0000.mp4", "120000-120003-0002.mp4"})
        std::ofstream(old + "/" + n) << "earlier recording " << n;
    // One-second segments: two finished, then the stop names the open one.
    Start(1, true, "H264", 1);
    auto recorded = [&] {
        std::vector<File> out;
        for (auto &f : Files())
            if (f.dir != "20240101")
                out.push_back(f);
        return out;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            size_t n = 0;
            for (auto &f : recorded())
                n += f.name.find("-000000-") == std::string::npos;
            return n >= 2;
        },
        60));
    ASSERT_TRUE(StopRecording());
    EXPECT_GT(renameat2_refusal::refused - refusedBefore, 0);

    for (const char *n : {"120000-120003-0000.mp4", "120000-120003-0002.mp4"})
        EXPECT_TRUE(ReadFile(old + "/" + n) == std::string("earlier recording ") + n) << n << " replaced";
    EXPECT_FALSE(std::filesystem::exists(old + "/120000-000000-0000.mp4"));
    EXPECT_EQ(Samples(old + "/120000-120003-0004.mp4").size(), 75u);
    // Each recording listed for playback.
    const std::vector<File> files = recorded();
    std::set<std::string> days, names;
    for (auto &f : files)
        days.insert(f.dir);
    for (auto &d : days) {
        for (auto &l : ListedIn(std::stoi(d)))
            names.insert(l.path);
    }
    EXPECT_EQ(names.size(), files.size());
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (auto &f : files) {
        EXPECT_TRUE(names.count(f.path) == 1) << f.path << " not listed";
        EXPECT_TRUE(std::regex_match(f.name, std::regex("[0-9]{6}-[0-9]{6}-0000\\.mp4"))) << f.name;
        auto s = Samples(f.path);
        all.insert(all.end(), s.begin(), s.end());
    }
    ExpectHandedFromFirstKey(all);
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedNoReplace, ::testing::Values(EINVAL, ENOSYS),
                         [](const auto &info) { return info.param == EINVAL ? "EINVAL" : "ENOSYS"; });

// An unfinished segment indexed at the next start whose final name the card
// already holds (twice): it takes the next free number.
TEST_F(RecordTest, RepairOfAnUnfinishedSegmentReplacesNothing)
{
    std::string dir = Path("/mnt/sdcard/video/20240101");
    std::filesystem::create_directories(dir);
    KilledSegment(dir + "/120000-000000-0000.mp4", 76); // 75 whole frames: 3 s
    for (const char *n : {"120000-120003-0000.mp4", "120000-120003-0002.mp4"})
        std::ofstream(dir + "/" + n) << "earlier recording " << n;
    Start(1, true, "H264", 600);
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir + "/120000-000000-0000.mp4"); }, 10));
    for (const char *n : {"120000-120003-0000.mp4", "120000-120003-0002.mp4"})
        EXPECT_TRUE(ReadFile(dir + "/" + n) == std::string("earlier recording ") + n) << n << " replaced";
    std::string done = dir + "/120000-120003-0004.mp4";
    EXPECT_EQ(Samples(done).size(), 75u);
}

// A deletion pass walking the card does not hold up the hand-overs: one-second
// segments go on being finished and named while it is held, each named from
// its first frame to its last (a hand-over that waited named the next
// segment from when it got going, after the frame that starts it).
TEST_F(RecordTest, HandOversGoOnWhileADeletionPassWalksTheCard)
{
    const std::string old = Path("/mnt/sdcard/video/20200101");
    std::filesystem::create_directories(old);
    std::ofstream(old + "/080000-081000-0000.mp4") << "recorded before the order was kept";
    auto finished = [this] {
        size_t n = 0;
        for (auto &f : Files())
            n += f.dir != "20200101" && f.name.find("-000000-") == std::string::npos;
        return n;
    };
    Start(1, true, "H264", 1);
    ASSERT_TRUE(WaitFor([&] { return finished() >= 1; }, 60));
    held_walk::Arm("/20200101");
    auto pass = std::async(std::launch::async, [] { return Record_DelRecordFile(); });
    ASSERT_TRUE(held_walk::WaitHeld(30s));
    const size_t before = finished();
    const bool wentOn = WaitFor([&] { return finished() >= before + 2; }, 30);
    held_walk::Release();
    EXPECT_TRUE(wentOn) << "no hand-over while the pass was held";
    EXPECT_EQ(pass.get(), 1);
    EXPECT_FALSE(std::filesystem::exists(old + "/080000-081000-0000.mp4"));
    ASSERT_TRUE(StopRecording());
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (auto &f : Files()) {
        const int start = Secs(f.name.substr(0, 6)), end = Secs(f.name.substr(7, 6));
        // An end before the start reads as most of a day.
        EXPECT_GE((end - start + 86400) % 86400, 1) << f.name;
        EXPECT_LT((end - start + 86400) % 86400, 3600) << f.name;
        auto samples = Samples(f.path);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    ExpectHandedFromFirstKey(all);
}

// A power cut between the claim of a segment's final name (where the rename
// cannot refuse to replace) and the rename left that name as an empty file
// beside the unfinished segment. The repair gives the segment its name with
// no copy number, and no empty file is listed or opened for playback.
// (The placeholder's end: the one the repair gives, a later one.)
class EmptyPlaceholder : public RecordTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EmptyPlaceholder, RepairLeavesNoEmptyRecordingToList)
{
    const std::string dir = Path("/mnt/sdcard/video/20240101");
    std::filesystem::create_directories(dir);
    KilledSegment(dir + "/150615-000000-0000.mp4", 76); // 75 whole frames: 3 s
    const std::string placeholder = dir + "/150615-" + GetParam() + "-0000.mp4";
    std::ofstream(placeholder).flush();
    std::ofstream(dir + "/160000-160010-0000.mp4").flush(); // an empty file of another time
    Start(1, true, "H264", 600);
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir + "/150615-000000-0000.mp4"); }, 10));
    const std::string done = dir + "/150615-150618-0000.mp4";
    EXPECT_EQ(Samples(done).size(), 75u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/150615-150618-0002.mp4"));
    if (placeholder != done) {
        EXPECT_FALSE(std::filesystem::exists(placeholder));
    }

    const std::vector<RecordDayFile> listed = ListedIn(20240101);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, done);
    RemoteTimeDay from{2024, 1, 1, 0, 0, 0, 0}, to{2024, 1, 1, 0, 23, 59, 59};
    EXPECT_EQ(PlayBack_GetRecordFileNum(from, to), 1);
    RecordFileItem items[4] = {};
    ASSERT_EQ(PlayBack_GetRecordFileList(items, 4), 1);
    // At its true time: the camera's zone (GMT+8) when it was repaired.
    EXPECT_EQ(items[0].hour * 10000 + items[0].minute * 100 + items[0].second, 70615);
    EXPECT_EQ(items[0].duration, 3u);
    CalendarTime t{2024, 1, 1, 16, 0, 0};
    int result = 9;
    EXPECT_EQ(PlayBack_OpenRecordFile_MP4(&t, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, EmptyPlaceholder, ::testing::Values("150618", "150621"));

} // namespace
