// The cloud clip recorder on the host media pipeline: a minute of the
// synthetic scene with a 1 kHz tone, two alarms, and a consumer of the upload
// queue that keeps a copy of every queued segment. Every copy is judged by
// ffprobe and ffmpeg and by the test's own transport-stream reader; a clip's
// segments, put end to end, must play on without a timestamp jump, and hold
// every frame the camera made over the time the clip covers (a reader of the
// test's own logs the camera's frames).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "Cloud.h"
#include "cloud_file_queue.h"
#include "hi_buf.h"
#include "media_fixture.h"
#include "mpp_sdk.h"
#include "root_path.h"
#include "ts_check.h"
#include "ts_media.h"
#include "ts_record.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Milliseconds of the monotonic clock, the clock the host camera stamps its
// frames with (their capture time).
int64_t MonoMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A transport stream's 33-bit 90 kHz time of a frame stamped ms.
int64_t Ts90(uint64_t ms) { return int64_t(ms * 90 % (uint64_t(1) << 33)); }

struct Copy {
    CloudFileInfo info;
    std::string file;  // the test's copy
    int64_t takenMs;   // when the uploader's place took the record (epoch ms)
    int64_t takenMono; // the same on the monotonic clock
};

// The camera's video frames as the main stream's ring holds them: a reader
// of the test's own, from the ring's oldest frame on, logs each frame's time.
class CameraLog {
public:
    CameraLog()
    {
        if (MID_STREAM_Add_Reader(0, &reader_) != 0)
            return;
        thread_ = std::thread([this] { Read(); });
    }
    ~CameraLog()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (reader_ != nullptr)
            MID_STREAM_Del_Reader(reader_);
    }
    bool Reading() const { return thread_.joinable(); }
    // The times (ms) of the video frames logged so far, oldest first.
    std::vector<uint64_t> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // The same of the audio frames.
    std::vector<uint64_t> AudioFrames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return audio_;
    }
    // Frames the ring moved the reader past (its own losses, not the camera's).
    int Missed() const { return missed_; }

private:
    void Read()
    {
        uint32_t lastSeq = 0;
        while (!stop_) {
            int type = -1;
            uint8_t *data = nullptr;
            uint32_t len = 0, seq = 0;
            uint64_t pts = 0;
            int ret = VS_BUF_GetFramePtr(reader_, POSITION_POLICY_CURRENT, 0, &type, &data, nullptr, &len, &pts, &seq,
                                         nullptr, nullptr, 0);
            if (ret != 0) {
                usleep(5000);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (type == VS_FRAME_AUDIO) {
                audio_.push_back(pts);
                continue;
            }
            if (!frames_.empty() && seq != lastSeq + 1)
                missed_++;
            lastSeq = seq;
            frames_.push_back(pts);
        }
    }

    void *reader_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint64_t> frames_, audio_;
    std::atomic<int> missed_{0};
};

class CloudClip : public MediaRoot {
protected:
    void SetUp() override
    {
        setenv("CAMAPP_AUDIO_SOURCE", "tone:4000:1000", 1);
        MediaRoot::SetUp();
        UseSmallStreams();
        out = root + "/copies";
        fs::create_directories(out);
        runSystemCfg.CloudAlexa.CloudEnable = 1;
        ASSERT_EQ(Orv_CreateCloudFileQueue(0), 0);
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
        camera = std::make_unique<CameraLog>();
        ASSERT_TRUE(camera->Reading());
        consumer = std::thread([this] { Consume(); });
        ASSERT_EQ(Orv_TsRecInit(), 0);
    }
    void TearDown() override
    {
        TsRec_Exit();
        stop = true;
        if (consumer.joinable())
            consumer.join();
        camera.reset();
        unsetenv("CAMAPP_AUDIO_SOURCE");
        MediaRoot::TearDown();
    }
    // The uploader's place: takes each record and copies its file at once.
    void Consume()
    {
        while (!stop) {
            CloudFileInfo info;
            if (Orv_PopFromCloudFileQueue(&info) != 0) {
                usleep(20 * 1000);
                continue;
            }
            const int64_t taken = TsGetTimeMilliSec(), takenMono = MonoMs();
            std::string copy = out + "/" + std::to_string(info.clipId) + "-" + std::to_string(info.hlsIndex) + ".ts";
            std::error_code ec;
            fs::copy_file(RootPath(info.path), copy, fs::copy_options::overwrite_existing, ec);
            Orv_CloudFileDone();
            std::lock_guard<std::mutex> lock(mutex);
            copies.push_back({info, ec ? "" : copy, taken, takenMono});
        }
    }
    std::vector<Copy> Copies()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return copies;
    }
    // Waits until cond holds or the time is up; -> cond.
    static bool WaitFor(const std::function<bool()> &cond, int seconds)
    {
        auto end = Clock::now() + std::chrono::seconds(seconds);
        while (!cond() && Clock::now() < end)
            usleep(50 * 1000);
        return cond();
    }
    // Waits until the uploader's copy of the clip's last segment (tag 4) is
    // made or the time is up; -> whether it is.
    bool WaitLastCopy(int clip, int seconds)
    {
        return WaitFor(
            [&] {
                for (const Copy &c : Copies())
                    if (c.info.clipId == clip && c.info.tag == 4)
                        return true;
                return false;
            },
            seconds);
    }
    // Checks the copies of one clip whose alarm was raised at alarm (epoch
    // seconds, read before the call) and had been raised by alarmMono (the
    // monotonic clock, read after it); first: the recorder's first clip,
    // which both pre-alarm segments lead.
    void CheckClip(int id, int64_t alarm, int64_t alarmMono, bool first);
    // Waits until the open clip has ended (or the time is up).
    void WaitClipEnd(int seconds)
    {
        WaitFor([] { return Get_RecTsM3u8() == 0; }, seconds);
    }
    // Modification time of a segment file in ns, 0 when there is none.
    int64_t Modified(const std::string &file)
    {
        struct stat st {};
        return stat(Path(file).c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec : 0;
    }

    std::string out;
    std::unique_ptr<CameraLog> camera;
    std::thread consumer;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Copy> copies;
};

// A segment's access units: the video's times (90 kHz) and the audio's count.
struct Units {
    std::vector<int64_t> video;
    size_t audio = 0;
};

// Every copy as a stand-alone file: clean for ffprobe and ffmpeg, one program
// with H.264 on PID 0x101 and AAC on 0x102, PAT and PMT first, counters
// without gaps, a PCR with every video frame, a key frame first. Returns its
// access units.
Units CheckSegment(const Copy &c)
{
    SCOPED_TRACE(c.file);
    EXPECT_EQ(DecodeErrors(c.file), "");
    // Anything ffprobe has to say breaks the lines.
    std::string probe = RunCapture("ffprobe -v error -show_entries stream=codec_name,id -of csv=p=0 '" + c.file +
                                   "' 2>&1");
    // (The program's streams, then the file's.)
    EXPECT_EQ(probe.substr(0, probe.find("\n\n") + 1), "h264,0x101\naac,0x102\n") << probe;

    TsCheck ts = ParseTs(ReadBytes(c.file));
    EXPECT_EQ(ts.error, "");
    if (!ts.error.empty() || ts.patPackets.empty())
        return {};
    EXPECT_EQ(ts.patPackets[0], 0u);
    std::vector<int> pids;
    for (const auto &[pid, s] : ts.pids) {
        pids.push_back(pid);
        EXPECT_EQ(s.ccErrors, 0) << "PID " << pid;
    }
    EXPECT_EQ(pids, (std::vector<int>{0x000, 0x100, 0x101, 0x102}));
    // A PCR in every video access unit, its DTS x 300: rising, 40 ms apart
    // at 25 fps. It is further apart only where the camera delivered no
    // frame for longer (a loaded machine), which the test reports.
    const auto &video = ts.pids[0x101].pes;
    const auto &audio = ts.pids[0x102].pes;
    EXPECT_FALSE(video.empty());
    EXPECT_EQ(ts.pcrs.size(), video.size());
    int wide = 0;
    for (size_t i = 0; i < video.size() && i < ts.pcrs.size(); i++) {
        EXPECT_TRUE(video[i].pcr) << "video " << i;
        EXPECT_EQ(ts.pcrs[i].value, video[i].pts * 300) << "video " << i;
        if (i == 0)
            continue;
        int64_t step = ts.pcrs[i].value - ts.pcrs[i - 1].value;
        EXPECT_GT(step, 0) << "PCR " << i;
        wide += step > 27000000 / 10;
    }
    if (wide > 0)
        printf("%s: %d PCR intervals over 100 ms (video frames that far apart)\n", c.file.c_str(), wide);
    EXPECT_TRUE(!video.empty() && video[0].rai);
    Units units;
    for (const TsPesUnit &u : video)
        units.video.push_back(u.pts);
    units.audio = audio.size();
    return units;
}

// Whether the camera's own frames of a medium (their times in ms, in order)
// have a gap over 200 ms across a step of a clip's track from 90 kHz time a
// to b: two frames in a row that far apart, the one before b and the one
// after a, give or take slackMs (how far the track's times may stand off the
// camera's). A wide step without one is the recorder's: the camera made
// frames there that the clip does not hold.
bool CameraGapAcross(const std::vector<uint64_t> &framesMs, int64_t a, int64_t b, int64_t slackMs)
{
    for (size_t i = 1; i < framesMs.size(); i++)
        if (framesMs[i] - framesMs[i - 1] > 200 && Ts90(framesMs[i - 1]) < b + slackMs * 90 &&
            Ts90(framesMs[i]) > a - slackMs * 90)
            return true;
    return false;
}

// Timestamps of one stream of a file, in 90 kHz units, as ffprobe reads them.
std::vector<int64_t> PacketTimes(const std::string &file, const char *stream)
{
    std::string csv = RunCapture(std::string("ffprobe -v error -select_streams ") + stream +
                                 " -show_entries packet=pts -of csv=p=0 '" + file + "'");
    std::vector<int64_t> t;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            t.push_back(std::atoll(line.c_str()));
    return t;
}

} // namespace

void CloudClip::CheckClip(int id, int64_t alarm, int64_t alarmMono, bool first)
{
    SCOPED_TRACE("clip " + std::to_string(id));
    std::vector<Copy> segs;
    for (const Copy &c : Copies())
        if (c.info.clipId == id)
            segs.push_back(c);
    // About 28 s of segments of one key-frame interval (2 s, longer where
    // a loaded machine's camera delivered fewer frames), with up to two
    // pre-alarm ones. What they cover is checked in media time below.
    ASSERT_GE(segs.size(), 2u);
    ASSERT_LE(segs.size(), 16u);
    for (size_t i = 0; i < segs.size(); i++) {
        const CloudFileInfo &r = segs[i].info;
        SCOPED_TRACE(i);
        ASSERT_NE(segs[i].file, "");
        EXPECT_EQ(r.hlsIndex, int(i));
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_GE(r.segNo, 0);
        EXPECT_LT(r.segNo, 6);
        EXPECT_EQ(std::string(r.path), "/data/cloud/alarm/hls/ts" + std::to_string(r.segNo) + ".ts");
        EXPECT_GE(r.durationMs, 1000);
        EXPECT_EQ(r.duration, r.durationMs / 1000 + (r.durationMs % 1000 > 500));
        // Up to two pre-alarm segments lead (the first tagged 2; with no
        // clip before, both are there), the last is tagged 4.
        if (i == 0) {
            EXPECT_EQ(r.tag, first ? 2 : r.tag == 2 ? 2 : 3);
        } else {
            EXPECT_EQ(r.tag, i + 1 == segs.size() ? 4 : 3);
        }
        if (i > 0) { // consecutive segments are in different files
            EXPECT_NE(r.segNo, segs[i - 1].info.segNo);
        }
    }
    // Video and audio access units per segment, checked four at a time.
    std::vector<std::future<Units>> checks;
    for (const Copy &c : segs) {
        if (checks.size() >= 4)
            checks[checks.size() - 4].wait();
        checks.push_back(std::async(std::launch::async, CheckSegment, std::cref(c)));
    }
    std::vector<Units> units;
    for (auto &f : checks)
        units.push_back(f.get());
    // A segment is one key-frame interval: 2 s at 25 fps, longer on a
    // loaded machine whose camera makes fewer frames, never more frames.
    for (size_t i = 0; i < segs.size(); i++)
        EXPECT_LE(units[i].video.size(), size_t(runVideoCfg.MainStream.MaxKeyInterval)) << "segment " << i;
    if (first) {
        // Set back from the alarm by the two oldest of the three
        // segments closed before: the two pre-alarm ones.
        EXPECT_NEAR(double(alarm - id), (segs[0].info.durationMs + segs[1].info.durationMs) / 1000.0, 1.5);
    }

    // The clip's video is every frame the camera made from the clip's first
    // to its last, in order: no frame missing inside a segment or where two
    // meet. Where a loaded machine's camera made no frame for a while, its
    // own frames show that gap too; any other gap is the recorder's.
    std::vector<int64_t> clipVideo;
    std::vector<std::pair<size_t, size_t>> frameOf; // (segment, frame) of each
    for (size_t i = 0; i < units.size(); i++)
        for (size_t k = 0; k < units[i].video.size(); k++) {
            clipVideo.push_back(units[i].video[k]);
            frameOf.push_back({i, k});
        }
    ASSERT_FALSE(clipVideo.empty());
    const std::vector<uint64_t> made = camera->Frames();
    size_t start = 0;
    while (start < made.size() && Ts90(made[start]) != clipVideo[0])
        start++;
    ASSERT_LT(start, made.size()) << "the clip's first frame is none the camera made";
    size_t n = 0;
    while (n < clipVideo.size() && start + n < made.size() && Ts90(made[start + n]) == clipVideo[n])
        n++;
    if (n < clipVideo.size()) {
        ADD_FAILURE() << "segment " << frameOf[n].first << " frame " << frameOf[n].second << " (90 kHz time "
                      << clipVideo[n] << ") is not the camera's next frame ("
                      << (start + n < made.size() ? std::to_string(Ts90(made[start + n])) : "none yet")
                      << "); the test's reader missed " << camera->Missed() << " of the camera's frames";
    } else if (start + n == made.size()) {
        ADD_FAILURE() << "no frame of the camera's after the clip's last";
    } else {
        // The camera's frame after the clip's last: the key frame that began
        // the next segment, whose reading closed the clip's last.
        const int64_t videoStart = int64_t(made[start]), videoEnd = int64_t(made[start + n]);
        // What the clip covers, from its first frame to the end of its last:
        // from the alarm (the segment being written then began before it;
        // the first clip's two pre-alarm segments lie before that) up to the
        // close that ended the clip on the clock, less how far the recorder
        // was behind the camera then. That lag is measured: from the capture
        // of the key frame whose reading closed the clip to the uploader's
        // taking of the clip's last record, never less than nothing. With
        // every frame there, the clip thus begins no later than the alarm,
        // however far behind the recorder ran.
        const int64_t lastTaken = segs.back().takenMono, lag = lastTaken - videoEnd;
        const int64_t preAlarm = first ? segs[0].info.durationMs + segs[1].info.durationMs : 0;
        EXPECT_GE(lag, 0) << "the clip's video ends after the uploader took its last record";
        EXPECT_GE(videoEnd - videoStart, (lastTaken - lag) - (alarmMono - preAlarm))
            << "the clip covers " << videoEnd - videoStart << " ms, from " << videoStart - alarmMono
            << " ms after the alarm; the recorder was " << lag << " ms behind at its close";
    }

    // The clip end to end: time runs on across the segments.
    std::string joined = out + "/joined-" + std::to_string(id) + ".ts";
    std::string cat = "cat";
    for (const Copy &c : segs)
        cat += " '" + c.file + "'";
    ASSERT_EQ(system((cat + " > '" + joined + "'").c_str()), 0);
    // Where one segment ends and the next begins, time steps on by about
    // one frame. A loaded machine's camera has gaps of its own, which fall
    // on joins as often as the load decides (most often there: a key frame
    // takes the encoder longest), and which its own frames show: the video
    // frames either side of the gap are two in a row of the camera's, the
    // audio frames have the gap in their times too (the AAC track's times
    // follow the camera's within the transcoder's 250 ms before it
    // resynchronises). A wide step at a join that the camera's frames do
    // not have is the joining's, and there is none.
    const std::vector<uint64_t> madeAudio = camera->AudioFrames();
    for (const char *stream : {"v:0", "a:0"}) {
        SCOPED_TRACE(stream);
        bool isVideo = std::string(stream) == "v:0";
        std::vector<int64_t> t = PacketTimes(joined, stream);
        std::vector<size_t> joins; // index of each segment's first access unit in t
        size_t count = 0;
        for (const Units &u : units) {
            joins.push_back(count);
            count += isVideo ? u.video.size() : u.audio;
        }
        ASSERT_EQ(t.size(), count);
        ASSERT_GT(t.size(), 50u);
        int gaps = 0, cameraJoins = 0;
        std::vector<std::string> joiningGaps;
        for (size_t k = 1; k < t.size(); k++) {
            ASSERT_GT(t[k], t[k - 1]) << "packet " << k;
            if (t[k] - t[k - 1] <= 90 * 200)
                continue;
            if (std::find(joins.begin(), joins.end(), k) == joins.end())
                gaps++;
            else if (CameraGapAcross(isVideo ? made : madeAudio, t[k - 1], t[k], isVideo ? 0 : 250))
                cameraJoins++;
            else
                joiningGaps.push_back(std::to_string(t[k - 1]) + " to " + std::to_string(t[k]));
        }
        if (gaps + cameraJoins + joiningGaps.size() > 0)
            printf("clip %d %s: gaps over 200 ms: %d inside segments, %zu at joins (%d of them the camera's own)\n", id,
                   stream, gaps, cameraJoins + joiningGaps.size(), cameraJoins);
        EXPECT_EQ(joiningGaps, std::vector<std::string>{})
            << "steps over 200 ms at joins (90 kHz times) where the camera's frames have none";
        // The clip's audio holds every sample the camera made over its
        // time, in every segment: its AAC frames (1024 samples, 128 ms)
        // hold the camera's 40-ms frames stamped from its first to the end
        // of its last, but for the part of one the transcoder still holds
        // and the 250 ms its times may stand off the camera's at either
        // end. Where a loaded camera's own audio stalled, it made fewer
        // frames to hold: this counts what it made, not what a clip's
        // length would hold.
        if (!isVideo) {
            const auto madeFrames = std::count_if(madeAudio.begin(), madeAudio.end(), [&](uint64_t ms) {
                return Ts90(ms) >= t.front() && Ts90(ms) < t.back() + 128 * 90;
            });
            EXPECT_GE(int64_t(t.size() + 1) * 128 + 2 * 250, madeFrames * 40)
                << "the clip's " << t.size() << " AAC frames hold less than the camera's " << madeFrames
                << " audio frames of its time";
        }
        // Video covers the clip's length, and every frame decodes.
        if (isVideo) {
            int64_t ms = 0;
            for (const Copy &c : segs)
                ms += c.info.durationMs;
            const double covered = double(t.back() - t.front()) / 90;
            // The segments' lengths are their frames' time: together, the
            // clip's video up to the frame after its last (one frame
            // interval; more where a loaded machine's camera dropped frames
            // right there).
            EXPECT_GE(double(ms), covered);
            EXPECT_LE(double(ms), covered + 1500);
            // The clip ends with the first segment closed more than 28 s
            // after its start (its id, in seconds of the clock): checked on
            // the clock, the rule's own measure (the record is taken after
            // it is queued, never before), not against the video, which a
            // recorder that falls behind and catches up stretches or
            // shortens against the clock.
            EXPECT_GE(segs.back().takenMs, (int64_t(id) + 29) * 1000);
            std::string frames = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 '" +
                                            joined + "'");
            EXPECT_EQ(std::atol(frames.c_str()), long(count));
        }
    }
    EXPECT_EQ(DecodeErrors(joined), "");
}

TEST_F(CloudClip, AMinuteOfAlarmClips)
{
    // Three segments closed (the fourth file begun) before the first alarm.
    ASSERT_TRUE(WaitFor([this] { return Modified("/data/cloud/alarm/hls/ts3.ts") != 0; }, 60));
    int64_t alarm1 = TsGetTimeMilliSec() / 1000;
    ASSERT_EQ(Ts_SetRecStart(30, nullptr, 0), 0);
    const int64_t alarm1Mono = MonoMs();
    int clip1 = Get_RecTsM3u8();
    EXPECT_GE(alarm1 - clip1, 2);                  // set back by two segments (checked below)
    EXPECT_EQ(Ts_SetRecStart(30, nullptr, 0), -1); // one clip at a time
    WaitClipEnd(40);
    ASSERT_EQ(Get_RecTsM3u8(), 0);

    int64_t alarm2 = TsGetTimeMilliSec() / 1000;
    ASSERT_EQ(Ts_SetRecStart(30, nullptr, 0), 0);
    const int64_t alarm2Mono = MonoMs();
    int clip2 = Get_RecTsM3u8();
    // The first clip is checked while the second records.
    std::future<void> firstChecked = std::async(std::launch::async, [&] {
        EXPECT_TRUE(WaitLastCopy(clip1, 10));
        CheckClip(clip1, alarm1, alarm1Mono, true);
    });
    WaitClipEnd(40);

    // Cloud recording off: the open segment is closed at once and the next
    // one, once it is on again, is ts0, not the next file of the ring. It
    // goes off while one of ts0-ts3 is written (the newest file): should the
    // recorder move on to the next before it sees the setting, that is not
    // ts5 either, which ts0 follows anyway.
    auto segment = [](int i) { return "/data/cloud/alarm/hls/ts" + std::to_string(i) + ".ts"; };
    auto newest = [&] {
        int n = 0;
        for (int i = 1; i < 6; i++)
            if (Modified(segment(i)) > Modified(segment(n)))
                n = i;
        return n;
    };
    // The recorder writes ts4 and ts5 at most before it comes round to ts0:
    // within three key-frame intervals of the camera's frames, however
    // slowly a loaded camera makes them (the first clip's checks, four
    // decoders, run meanwhile).
    const size_t madeBefore = camera->Frames().size();
    const size_t keyInterval = size_t(runVideoCfg.MainStream.MaxKeyInterval);
    WaitFor([&] { return newest() < 4 || camera->Frames().size() >= madeBefore + 3 * keyInterval; }, 120);
    // What the recorder and the camera did meanwhile, should it not.
    auto meanwhile = [&] {
        std::ostringstream o;
        const int64_t wall =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        o << "segment files last written (ms ago):";
        for (int i = 0; i < 6; i++)
            o << " ts" << i << " " << wall - Modified(segment(i)) / 1000000;
        const std::vector<uint64_t> frames = camera->Frames();
        o << "; the camera made " << frames.size() - madeBefore << " frames since the wait began, the last "
          << (frames.empty() ? -1 : MonoMs() - int64_t(frames.back())) << " ms ago; clip " << Get_RecTsM3u8();
        return o.str();
    };
    ASSERT_LT(newest(), 4) << meanwhile();
    // The recorder's thread reads the setting as it runs: written atomically.
    std::atomic_ref<int> cloudEnable(runSystemCfg.CloudAlexa.CloudEnable);
    cloudEnable.store(0);
    ASSERT_TRUE(WaitFor([] { return TsRec_Paused() == 1; }, 10));
    std::vector<int64_t> before;
    for (int i = 0; i < 6; i++)
        before.push_back(Modified(segment(i)));
    cloudEnable.store(1);
    // The first file written after that: ts0, begun at the next key frame.
    int first = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < 6 && first < 0; i++)
                if (Modified(segment(i)) != before[i])
                    first = i;
            return first >= 0;
        },
        15));
    EXPECT_EQ(first, 0);
    TsRec_Exit();
    // The uploader's copy of the second clip's last segment.
    EXPECT_TRUE(WaitLastCopy(clip2, 10));

    std::set<int> clips;
    for (const Copy &c : Copies())
        clips.insert(c.info.clipId);
    ASSERT_EQ(clips, (std::set<int>{clip1, clip2}));
    CheckClip(clip2, alarm2, alarm2Mono, false);
    firstChecked.get();
}
