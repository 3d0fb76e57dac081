// The recorder: record thread, oldest-first deletion and the repair of
// segments left unfinished.
#include "libSDCardRecordMp4.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app_log.h"
#include "hi_buf.h"
#include "record_layout.h"
#include "root_path.h"
#include "sleep.h"
#include "wall_clock.h"

using namespace record_layout;

namespace {

constexpr uint32_t kLowSpaceMB = 19; // at or below: no writing
constexpr int kReadFailuresBeforeRecovery = 10;
// The clock reads this much more or less than the monotonic clock since a
// segment began: it was set meanwhile (NTP's slewing never moves it so far).
constexpr int64_t kClockSetSlackMs = 2000;

RecordAddReaderFn pSetSteamReadID = nullptr;
RecordGetFrameFn pGetOneFrame = nullptr;
RecordDelReaderFn pDelReader = MID_STREAM_Del_Reader;
SDCardExecCmdFn pSystemCmd = nullptr; // kept for the callers' contract; paths never go through a shell
RecordCardFormatFn pSDCardFormat = nullptr;
RecordCardInfoFn pGetSDCardInfo = nullptr;

std::atomic<int> g_recordFlag{0};
std::atomic<int> g_recordType{0};
int g_contLen = 600, g_alarmLen = 30, g_threshold = 500;
int g_width = 0, g_height = 0, g_fps = 25;
char g_codec[8] = {};
int g_audioRate = 8000, g_audioChannels = 1;
int g_streamType = 0;
void *g_reader = nullptr;
std::atomic<int> g_recordRun{0}, g_delRun{0};
// Stops asked for and the last one the record thread has carried out: a
// stop is over only then. No open segment is no sign of it: at a hand-over
// the finished segment is closed before the next is made, with the frame
// that starts it already read.
std::atomic<uint64_t> g_stopsAsked{0}, g_stopsDone{0};

// The record thread has no segment open and checks the record flag before
// it reads another frame: every stop asked so far is carried out.
void StopsDone() { g_stopsDone = g_stopsAsked.load(); }

// The record thread waits with no segment open.
void IdleFor(unsigned seconds)
{
    StopsDone();
    sleep(seconds);
}
// Joined by Record_RecordCloseObj: once it returns, the caller may free what
// the threads read (the frame source, the card callbacks).
pthread_t g_recordThread{}, g_delThread{};
bool g_recordStarted = false, g_delStarted = false;

// Shared by the two threads and the playback open.
std::mutex g_mu;
SDCardInfo g_card{};
std::string g_playbackName; // recording last opened for playback (file name)
std::string g_openPath;     // segment being written
// Record thread only: a segment could not be finalised (no room for its
// index): the leftovers are indexed before the next segment starts.
bool g_leftoversDue = false;

SDCardInfo RefreshCard()
{
    SDCardInfo fresh{};
    if (pGetSDCardInfo != nullptr)
        pGetSDCardInfo(&fresh);
    std::lock_guard<std::mutex> lk(g_mu);
    g_card = fresh;
    return fresh;
}

SDCardInfo CardCopy()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_card;
}

void SetOpenPath(const std::string &path)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_openPath = path;
}

struct tm Local(time_t t)
{
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt;
}

int Hms(const struct tm &lt) { return lt.tm_hour * 10000 + lt.tm_min * 100 + lt.tm_sec; }

int DayOf(time_t t)
{
    struct tm lt = Local(t);
    return (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
}

bool CardPresent() { return access(RootPath("/dev/mmcblk0").c_str(), F_OK) == 0; }

int VideoType()
{
    if (strcmp(g_codec, "hev1") == 0)
        return MP4MUX_VIDEO_H265;
    if (strcmp(g_codec, "h264") == 0 || strcmp(g_codec, "H264") == 0)
        return MP4MUX_VIDEO_H264;
    return 0;
}

// Indexes a segment whose writer stopped and gives it its final name from its
// recorded length. A file without any whole sample is removed; one that is not
// ours stays as it is. It was named in the zone in force now: a zone change
// ends the segment being written, and none comes while the program is down.
void RepairOne(const std::string &dir, const Recording &r)
{
    std::string path = dir + "/" + r.name;
    const int zone = WallClockZoneOffset();
    int day = 0;
    const uint64_t creation = ParseDay(dir.substr(dir.rfind('/') + 1), &day)
                                  ? uint64_t(UtcOfName(day, r.rec.start, zone)) + kMp4UnixEpoch
                                  : 0;
    long n = MP4Repair(path.c_str(), creation);
    if (n < 0) {
        APP_LOG_ERROR("cannot index unfinished recording %s", path.c_str());
        return;
    }
    if (n == 0) {
        APP_LOG_INFO("unfinished recording %s holds no frame: removed", path.c_str());
        unlink(path.c_str());
        return;
    }
    double secs = 0;
    if (MP4FileHandle f = MP4Read(path.c_str())) {
        MP4TrackId v = MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE);
        MP4TrackId t = v != MP4_INVALID_TRACK_ID ? v : MP4FindTrackId(f, 0, MP4_AUDIO_TRACK_TYPE);
        if (MP4GetTrackTimeScale(f, t) > 0)
            secs = double(MP4GetTrackDuration(f, t)) / MP4GetTrackTimeScale(f, t);
        MP4Close(f);
    }
    // A power cut between the claim of the segment's final name and its
    // rename left that name's empty placeholder: it goes, so that the name is
    // free again and nothing empty is listed for that second.
    for (auto &o : SortedRecordings(dir))
        if (o.size == 0 && o.rec.end != 0 && o.rec.start == r.rec.start && o.rec.type == r.rec.type) {
            APP_LOG_INFO("empty placeholder %s/%s removed", dir.c_str(), o.name.c_str());
            unlink((dir + "/" + o.name).c_str());
        }
    int start = r.rec.start / 10000 * 3600 + r.rec.start / 100 % 100 * 60 + r.rec.start % 100;
    int end = (start + std::max(1, int(secs))) % 86400;
    RecName done = r.rec;
    done.end = end / 3600 * 10000 + end / 60 % 60 * 100 + end % 60;
    std::string donePath = MoveToFreeName(path, dir, done, zone);
    if (!donePath.empty())
        APP_LOG_INFO("unfinished recording indexed: %s, %ld samples", donePath.c_str(), n);
    else
        APP_LOG_ERROR("cannot name unfinished recording %s: %s", path.c_str(), strerror(errno));
}

// Unfinished segments (end 000000) other than the one being written, and a
// line of the order made that a power cut left unfinished. Each is a
// leftover of an earlier run (a kill, a power cut), never a segment another
// camera is writing: the card lies under the root, and a second camapp on a
// root refuses to start (main holds the root's pid file locked).
void RepairLeftovers()
{
    CleanMadeOrder();
    std::string open;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        open = g_openPath;
    }
    for (auto &d : SortedDays(Root())) {
        std::string dir = Root() + "/" + d.name;
        for (auto &r : SortedRecordings(dir))
            if (r.rec.end == 0 && dir + "/" + r.name != open)
                RepairOne(dir, r);
    }
}

struct Segment {
    // A file was created (or attempted) for it, from its first key frame on.
    bool active = false;
    Mp4MuxHandle *mux = nullptr;
    std::string dir, tmpPath;
    int startHms = 0;
    // What it was opened as, whatever the record type becomes meanwhile:
    // 0 continuous, 1 alarm, and that kind's length (s).
    int type = 0;
    long len = 0;
    bool endPending = false;
    time_t tStart = 0;
    int zone = 0; // its name's (seconds east of UTC)
    int startHour = 0;
    uint32_t frames = 0;
    // Its video frames' own times (ms): what it holds, whatever the clock
    // did meanwhile. frameMs: the last interval between them.
    uint64_t firstPts = 0, lastPts = 0, frameMs = 0;
    // Its first frame's capture time on the camera's clock (ms), and the
    // camera clock's lead on the frames' clock then: a later change of that
    // lead is a set of the clock.
    int64_t startMs = 0, clockLeadMs = 0;
    // Before its file exists: the reader was placed for it (at the newest
    // key frame, or left after an alarm recording's end), and the first
    // audio frame read since (time and length, ms).
    bool placed = false, audioSeen = false;
    uint64_t firstAudioPts = 0, firstAudioMs = 0;
    bool keySeen = false; // a key frame was read since then; the first one's time:
    uint64_t firstKeyPts = 0;
};

int64_t ClockMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How far the camera's clock is ahead of the monotonic clock, which the
// stream buffer's time stamps count.
int64_t ClockLeadMs() { return ClockMs() - SteadyMs(); }

// Maps the frames' time stamps (ms) onto the camera's clock. All frames are
// mapped through one anchor, a frame and its capture time on the clock, so
// that the time between two frames is exactly the time between their
// stamps: a segment's end (its start plus the span of its frames) is then
// the next one's start to the millisecond, however late the recorder reads
// them. The anchor is taken anew when the clock was set, and when a stamp
// does not map to a plausible capture time (a time stamp of another clock,
// or one that started again): the frame is then taken as captured when read.
class FrameClock {
public:
    // A frame older than this when read is not one of the stream buffer's.
    static constexpr int64_t kMaxAgeMs = 120000;

    int64_t Map(uint64_t pts)
    {
        const int64_t lead = ClockLeadMs(), now = SteadyMs() + lead;
        if (valid_ && std::llabs(lead - lead_) <= kClockSetSlackMs) {
            const int64_t t = camMs_ + (int64_t(pts) - int64_t(pts_));
            if (Plausible(t, now))
                return t;
        }
        valid_ = true;
        pts_ = pts;
        lead_ = lead;
        camMs_ = Plausible(int64_t(pts) + lead, now) ? int64_t(pts) + lead : now;
        return camMs_;
    }

private:
    static bool Plausible(int64_t t, int64_t now) { return t <= now + 1000 && t >= now - kMaxAgeMs; }

    bool valid_ = false;
    uint64_t pts_ = 0;
    int64_t lead_ = 0, camMs_ = 0;
};

int FrameRate() { return g_fps > 0 ? g_fps : 25; }

// Record_CreateMP4File, for record type recordType, named by startT (the
// capture time of the key frame it begins with, read in zone): false when
// the day folder cannot be made.
bool CreateMP4File(Segment *seg, int recordType, time_t startT, int zone)
{
    struct tm lt = Local(startT);
    char day[40];
    snprintf(day, sizeof day, "%04d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    std::string dir = Root() + "/" + day;
    RecName name{Hms(lt), 0, recordType == 1 ? 0 : 1};
    std::string path = dir + "/" + RecordingName(name);
    APP_LOG_INFO("create mp4 filename=%s.", path.c_str());
    std::error_code ec;
    {
        // Known as the open one before it is made: the deletion neither takes
        // the new folder for an empty one nor the file for a leftover.
        std::lock_guard<std::mutex> lk(g_mu);
        g_openPath = path;
        std::filesystem::create_directories(dir, ec);
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        APP_LOG_ERROR("create folder failed:[%s].", dir.c_str());
        SetOpenPath("");
        return false;
    }
    // A leftover of the same second keeps what it holds; one that stays (not
    // ours, or not movable) leaves the name to it. This thread alone makes
    // names here, so a free one stays free.
    if (access(path.c_str(), F_OK) == 0)
        RepairOne(dir, Recording{name, RecordingName(name)});
    while (access(path.c_str(), F_OK) == 0) {
        name.copy++;
        if (name.type + 2 * name.copy > 9999) {
            APP_LOG_ERROR("no free name for a recording at %06d in %s", name.start, dir.c_str());
            return false;
        }
        path = dir + "/" + RecordingName(name);
    }
    SetOpenPath(path);
    int vt = VideoType();
    if (vt == 0)
        APP_LOG_ERROR("Mp4 muxer not support video type %s.", g_codec);
    Mp4MuxParam p{};
    p.path = path.c_str();
    p.width = g_width;
    p.height = g_height;
    p.frameRate = g_fps;
    p.videoType = vt;
    p.audioSampleRate = g_audioRate;
    p.audioChannels = g_audioChannels;
    p.audioType = 0;
    p.creationUtc = int64_t(UtcOfClock(startT, zone));
    *seg = Segment{};
    seg->active = true;
    seg->dir = dir;
    seg->tmpPath = path;
    seg->startHms = name.start;
    seg->type = name.type;
    seg->len = name.type == 0 ? g_contLen : g_alarmLen;
    seg->zone = zone;
    seg->mux = MP4V2_MUX_CreateFile(&p);
    if (seg->mux == nullptr)
        SetOpenPath("");
    return true;
}

// Record_CloseMP4File: finalises the file and, with rename, gives it its end
// time and the type it was opened as. A file that could not be finalised
// keeps its temporary name and is indexed before the next segment starts (or
// when the card is next ready); one without any sample goes.
void CloseMP4File(Segment *seg, time_t closeT, bool rename)
{
    if (seg->mux == nullptr)
        return;
    bool empty = seg->mux->videoSamples == 0 && seg->mux->audioSamples == 0 && !seg->mux->havePending;
    int r = MP4V2_MUX_CloseFile(seg->mux);
    seg->mux = nullptr;
    if (r != MP4MUX_OK) {
        APP_LOG_ERROR("recording file close failed with err:%d.", r);
        g_leftoversDue = true;
    } else if (empty) {
        unlink(seg->tmpPath.c_str());
    } else if (rename) {
        // A name a recording already has (the clock was set back over
        // recorded times) goes to the next free copy number.
        RecName done{seg->startHms, Hms(Local(closeT)), seg->type};
        std::string donePath = MoveToFreeName(seg->tmpPath, seg->dir, done, seg->zone);
        if (donePath.empty())
            APP_LOG_ERROR("rename %s failed: %s", seg->tmpPath.c_str(), strerror(errno));
        printf("stm=%d,etm=%06d,type=%d, filename=%s,donename=%s.\n", done.start, done.end, done.type,
               seg->tmpPath.c_str(), donePath.c_str());
    }
    SetOpenPath("");
}

// A video frame at pts (ms) was written into the segment.
void NoteVideo(Segment *seg, uint64_t pts)
{
    if (seg->frames == 0) {
        seg->firstPts = pts;
        seg->frameMs = uint64_t(1000 / FrameRate());
    } else if (pts > seg->lastPts) {
        seg->frameMs = pts - seg->lastPts;
    }
    seg->lastPts = pts;
}

// The milliseconds of media a segment holds: from its first frame to endPts,
// the time of the frame that follows its last (0: its last frame lasts as
// long as the interval before it).
uint64_t MediaMs(const Segment &seg, uint64_t endPts)
{
    if (seg.frames == 0)
        return 0;
    const uint64_t end = endPts > seg.lastPts ? endPts : seg.lastPts + seg.frameMs;
    return end - seg.firstPts;
}

// The time a running segment closes at: its first frame's capture time
// plus the time its frames span, not the clock. The clock may have been set
// meanwhile, and a recorder that reads frames late (a loaded camera catching
// up) or an encoder below its set rate would make the name tell another
// length than the file plays.
time_t CloseTime(const Segment &seg, uint64_t endPts)
{
    return time_t((seg.startMs + int64_t(MediaMs(seg, endPts))) / 1000);
}

// The clock was set since the segment's first frame.
bool ClockSetSince(const Segment &seg) { return std::llabs(ClockLeadMs() - seg.clockLeadMs) > kClockSetSlackMs; }

// Ends a segment whose last frame lasts until endPts (0: as long as the
// interval before it), named by its start and what it holds (steps of the
// recorder's end rule).
void EndSegment(Segment *seg, uint64_t endPts)
{
    if (!seg->active) {
        *seg = Segment{}; // one still to begin is placed afresh
        return;
    }
    time_t closeT = CloseTime(*seg, endPts);
    struct tm ct = Local(closeT);
    APP_LOG_INFO("StartHour:%d,end:%d %2d:%2d:%2d", seg->startHour, ct.tm_mday, ct.tm_hour, ct.tm_min, ct.tm_sec);
    if (seg->startHour == 23 && Hms(ct) == 0) {
        closeT -= 1;
        APP_LOG_INFO("1:start:%d,end:%d %2d:%2d:%2d", seg->startHour, ct.tm_mday, 23, 59, 59);
    }
    if (seg->tStart >= closeT)
        closeT = seg->tStart + 1;
    if (!(g_recordFlag == 1 && DayOf(seg->tStart) == DayOf(closeT)))
        APP_LOG_INFO("timeStart=%ld,timeClose=%ld timeSpend=%ld timeVideo=%u isStartRecord =%d StartDay=%d "
                     "EndDay=%d ",
                     long(seg->tStart), long(closeT), long(closeT - seg->tStart), seg->frames / uint32_t(FrameRate()),
                     int(g_recordFlag), DayOf(seg->tStart), DayOf(closeT));
    CloseMP4File(seg, closeT, true);
    *seg = Segment{};
}

// Audio read ahead of the video of the same moment. The encoder's video
// reaches the stream buffer later than the microphone's audio (a frame on
// the camera, seconds on a loaded host: over 12 s seen at full size on a
// host starved of CPU), so a segment that ends at a key frame would take the
// audio of the key frame's moment and after: that segment's audio would run
// past its video and the next one's be short by as much. Audio waits here
// until video at least as late was read, for as long as the video may lag
// (120 KB of A-law at most).
class HeldAudio {
public:
    static constexpr uint64_t kMaxHoldMs = 15000; // video stalled: audio goes on alone

    void Hold(const uint8_t *data, uint32_t len, uint64_t pts) { held_.push_back({pts, {data, data + len}}); }
    // Writes the held frames before upTo into the segment (dropped when it
    // is not running); -> MP4MUX_OK or the first write error.
    int WriteBefore(Segment *seg, uint64_t upTo)
    {
        int r = MP4MUX_OK;
        while (!held_.empty() && held_.front().pts < upTo) {
            const Frame &a = held_.front();
            if (seg->active && seg->mux != nullptr && r == MP4MUX_OK) {
                Mp4MuxFrame f{a.data.data(), int(a.data.size()), 0, a.pts};
                r = MP4V2_MUX_WriteAudio(seg->mux, &f);
                if (r != MP4MUX_OK)
                    APP_LOG_ERROR("mp4 write audio frame failed with err:%d.", r);
            }
            held_.pop_front();
        }
        return r;
    }
    // Writes what has waited too long for video at newest.
    int WriteStale(Segment *seg, uint64_t newest)
    {
        return newest > kMaxHoldMs ? WriteBefore(seg, newest - kMaxHoldMs) : MP4MUX_OK;
    }

private:
    struct Frame {
        uint64_t pts;
        std::vector<uint8_t> data;
    };
    std::deque<Frame> held_;
};

// The milliseconds an A-law frame of len bytes lasts.
uint64_t AudioFrameMs(uint32_t len)
{
    const uint64_t samples = len / uint32_t(g_audioChannels > 0 ? g_audioChannels : 1);
    return g_audioRate > 0 ? samples * 1000 / uint64_t(g_audioRate) : 0;
}

// A key frame a recording may begin with and the video frames read after
// it, kept until the audio read next tells whether the audio of that key
// frame's moment is there to go with it. The reader was placed at the
// newest key frame in the stream buffer, and the audio of a frame's moment
// lies before the frame there when video reaches the buffer later than
// audio (seconds on a loaded host): that key frame then goes, and the
// recording begins at the first key frame whose time the audio read reaches
// back to (less than a frame after it: no gap the muxer would fill). Begun
// without its audio, a file would hold silence for it, written as late as
// the audio that came after: seconds away from the video of the same time,
// which a player reading the file in order stalls on. The frames are
// copies: the stream buffer's bytes are the reader's only until its next
// read.
class EarlyVideo {
public:
    static constexpr size_t kMaxBytes = 8u << 20;

    bool Waiting() const { return !frames_.empty(); }
    uint64_t KeyPts() const { return frames_.front().pts; }
    void Clear()
    {
        frames_.clear();
        bytes_ = 0;
    }
    // Keeps a frame; false (not kept) when the frames would outgrow the
    // bound: the recording then begins with those kept.
    bool Keep(const uint8_t *data, uint32_t len, int type, uint64_t pts)
    {
        if (bytes_ + len > kMaxBytes)
            return false;
        frames_.push_back({type, pts, {data, data + len}});
        bytes_ += len;
        return true;
    }
    // The first audio frame read since the placement, at audioPts and
    // lasting audioMs: whether the kept key frame begins the recording (else
    // the kept frames go).
    bool Decide(uint64_t audioPts, uint64_t audioMs)
    {
        if (!Waiting())
            return false;
        if (audioPts < KeyPts() + audioMs)
            return true;
        Clear();
        return false;
    }
    // Hands the kept frames to write in order and forgets them; -> MP4MUX_OK
    // or the first error.
    template <typename Write>
    int WriteTo(Write &write)
    {
        int r = MP4MUX_OK;
        for (auto &f : frames_)
            if (r == MP4MUX_OK)
                r = write(f.data.data(), uint32_t(f.data.size()), f.type, f.pts);
        Clear();
        return r;
    }

private:
    struct Frame {
        int type;
        uint64_t pts;
        std::vector<uint8_t> data;
    };
    std::vector<Frame> frames_;
    size_t bytes_ = 0;
};

// The key frame an alarm recording ended before, kept while the recorder
// waits for the next alarm (a copy: the reader's bytes are its own only
// until its next read). An alarm that goes on asks for the next recording
// within a second or two, and that one begins here, with the frames after
// it that the stream buffer still holds, as a continuous segment follows
// the one before: the recordings of a long alarm abut.
class AlarmSeam {
public:
    // Later than this after the end, a recording is asked for by an alarm of
    // its own (the alarm loop asks again each cycle while one lasts: a
    // second with its snapshot, longer while it pushes to the cloud), and it
    // begins at that alarm's moment, not with the footage before.
    static constexpr int64_t kFollowMs = 10000;
    // The video frame read after the key frame comes at most this much after
    // it, unless the stream buffer's writer came round the ring meanwhile and
    // moved the reader on to its own position: what followed is gone.
    static constexpr uint64_t kMaxStepMs = 1000;

    bool Held() const { return held_; }
    void Hold(const uint8_t *data, uint32_t len, uint64_t pts)
    {
        key_.assign(data, data + len);
        pts_ = pts;
        endedMs_ = SteadyMs();
        stops_ = g_stopsAsked;
        held_ = true;
    }
    void Drop()
    {
        held_ = false;
        key_.clear();
    }
    uint64_t Pts() const { return pts_; }
    // A recording asked for now may begin here: soon enough after the end,
    // with no stop asked for since.
    bool Follows() const { return held_ && g_stopsAsked == stops_ && SteadyMs() - endedMs_ <= kFollowMs; }
    // The video frame read next, at pts, is the one after the key frame.
    bool FollowedBy(uint64_t pts) const { return pts > pts_ && pts - pts_ <= kMaxStepMs; }
    // Hands the key frame to write and forgets it; -> write's result.
    template <typename Write>
    int WriteTo(Write &write)
    {
        const int r = write(key_.data(), uint32_t(key_.size()), VS_FRAME_I, pts_);
        Drop();
        return r;
    }

private:
    bool held_ = false;
    std::vector<uint8_t> key_;
    uint64_t pts_ = 0;
    int64_t endedMs_ = 0;
    uint64_t stops_ = 0;
};

// Creates the file of a segment that begins with the key frame at pts, named
// by its capture time on the camera's clock, and notes the zone that time
// is in; false when it cannot be made.
bool StartSegment(Segment *seg, int recordType, uint64_t pts, FrameClock &frameClock)
{
    int64_t startMs = 0, leadMs = 0;
    const int zone = WallClockReadInZone([&] {
        startMs = frameClock.Map(pts);
        leadMs = ClockLeadMs();
    });
    const time_t startT = time_t(startMs / 1000);
    if (!CreateMP4File(seg, recordType, startT, zone))
        return false;
    seg->firstPts = pts;
    seg->startMs = startMs;
    seg->clockLeadMs = leadMs;
    seg->tStart = startT;
    seg->startHour = Local(startT).tm_hour;
    return true;
}

void Recover(Segment *seg)
{
    EndSegment(seg, 0);
    if (pDelReader != nullptr && g_reader != nullptr)
        pDelReader(g_reader);
    g_reader = nullptr;
    if (pSetSteamReadID != nullptr)
        pSetSteamReadID(g_streamType, &g_reader);
    usleep(50 * 1000);
}

void *Reccord_SDCardRecordhread(void *)
{
    pthread_setname_np(pthread_self(), "Reccord_SDCard");
    printf("Enter Recordthread, StartRecord=%d SystemCfg.RecordType=%d!!\n", int(g_recordFlag), int(g_recordType));
    Segment seg;
    int readFailures = 0;
    int policy = POSITION_POLICY_CURRENT;
    uint64_t lastPts = 0;
    bool wrote = false, cardWasReady = false;
    HeldAudio heldAudio;
    FrameClock frameClock;
    EarlyVideo early;
    AlarmSeam seam;
    // A segment that ends anywhere but at a hand-over (stop, alarm segment
    // done, shut-down) keeps the held audio of its last frame's time, as a
    // hand-over at the next key frame would: with late video that audio was
    // read before the frame, and without it a segment stopped right after its
    // key frame would hold no audio at all.
    const uint64_t frameMs = uint64_t(1000 / FrameRate());
    auto endSegment = [&] {
        if (seg.active)
            heldAudio.WriteBefore(&seg, lastPts + frameMs);
        EndSegment(&seg, 0);
    };
    // Writes a video frame into the running segment (after the audio read
    // before its time); -> MP4MUX_OK or the write's error.
    auto writeVideo = [&](const uint8_t *data, uint32_t len, int type, uint64_t pts) {
        int r = MP4MUX_OK;
        if (seg.mux != nullptr) {
            Mp4MuxFrame f{data, int(len), type == VS_FRAME_I ? 1 : 0, pts};
            r = heldAudio.WriteBefore(&seg, pts);
            if (r == MP4MUX_OK)
                r = MP4V2_MUX_WriteVideo(seg.mux, &f);
            if (r == MP4MUX_OK) {
                NoteVideo(&seg, pts);
                seg.frames++;
            } else {
                APP_LOG_ERROR("mp4 write video frame failed with err:%d.", r);
            }
        }
        lastPts = pts; // video times: audio runs ahead of them
        return r;
    };
    while (true) {
        if (g_recordRun == 0) {
            APP_LOG_INFO("Recordthread Over!!");
            endSegment();
            break;
        }
        if (g_recordFlag == 0) {
            // Stopped: the open segment is finished now, not left unindexed.
            endSegment();
            StopsDone();
            usleep(100 * 1000);
            continue;
        }
        const int recordType = g_recordType;
        SDCardInfo card = RefreshCard();
        if ((card.state & (SDCARD_READY | SDCARD_FORMAT_REQ)) != SDCARD_READY || !CardPresent() ||
            (card.state & SDCARD_FULL)) {
            CloseMP4File(&seg, time(nullptr), false);
            seg = Segment{};
            seam.Drop();
            cardWasReady = false;
            IdleFor(3);
            continue;
        }
        if (!cardWasReady) {
            RepairLeftovers();
            cardWasReady = true;
        }
        if (card.freeMB <= kLowSpaceMB) {
            {
                std::lock_guard<std::mutex> lk(g_mu);
                g_card.state |= SDCARD_FULL;
            }
            // The pause ends the open segment with the frames it has; the
            // next one starts at the newest key frame once there is room.
            // Kept open, the segment would go on from where the reader stood
            // before the pause: frames of the pause's start named as of its
            // end, or one frame lasting the whole pause where the ring had
            // lapped the reader.
            endSegment();
            seam.Drop();
            IdleFor(3);
            continue;
        }
        if (!seg.active && !seg.placed) {
            // A segment a full card left without its index gets it now that
            // there is room again, while the card stays in use.
            if (g_leftoversDue) {
                g_leftoversDue = false;
                RepairLeftovers();
            }
            // A recording that does not follow on from another begins at a
            // key frame, from the newest one in the stream buffer on; one
            // that follows an alarm recording reads on from where that
            // ended.
            seg.placed = true;
            early.Clear();
            if (!seam.Follows()) {
                seam.Drop();
                policy = POSITION_POLICY_LAST_IFRAME;
            }
        }

        uint8_t *data = nullptr;
        uint32_t len = 0;
        int type = 0;
        uint64_t pts = 0;
        if (pGetOneFrame == nullptr || pGetOneFrame(g_reader, policy, 0, &data, &len, &type, &pts) != 0) {
            usleep(30 * 1000);
            if (++readFailures >= kReadFailuresBeforeRecovery) {
                Recover(&seg);
                seam.Drop();
                readFailures = 0;
            }
            APP_LOG_ERROR("reReadcount=%d", readFailures);
            continue;
        }
        policy = POSITION_POLICY_CURRENT;
        const bool repeated = type != VS_FRAME_AUDIO && wrote && pts <= lastPts;
        if (type == VS_FRAME_AUDIO)
            heldAudio.Hold(data, len, pts);

        if (!seg.active && seam.Held()) {
            // Following an alarm recording: its audio from the key frame's
            // moment on is held, and the video read next tells whether the
            // frames after the key frame are still there.
            if (type == VS_FRAME_AUDIO) {
                heldAudio.WriteStale(&seg, pts); // not running: dropped
                continue;
            }
            if (!seam.FollowedBy(pts)) {
                seam.Drop();
                seg = Segment{}; // placed afresh at the newest key frame
                continue;
            }
            if (!StartSegment(&seg, recordType, seam.Pts(), frameClock)) {
                seam.Drop();
                seg = Segment{};
                IdleFor(3);
                continue;
            }
            if (seam.WriteTo(writeVideo) != MP4MUX_OK) {
                EndSegment(&seg, 0);
                IdleFor(3);
                continue;
            }
        } else if (!seg.active) {
            // A segment starts with a key frame whose moment's audio it
            // holds, and never repeats frames the previous one holds.
            bool begin = false;
            if (type == VS_FRAME_AUDIO) {
                if (!seg.audioSeen) {
                    seg.audioSeen = true;
                    seg.firstAudioPts = pts;
                    seg.firstAudioMs = AudioFrameMs(len);
                    begin = early.Decide(pts, seg.firstAudioMs);
                }
            } else if (type == VS_FRAME_I && !repeated) {
                if (!std::exchange(seg.keySeen, true))
                    seg.firstKeyPts = pts;
                if (seg.audioSeen) {
                    // The audio read reaches back to this key frame's time
                    // (or is more than the longest hold ahead of the video:
                    // not waited for).
                    begin =
                        seg.firstAudioPts < pts + seg.firstAudioMs || pts >= seg.firstKeyPts + HeldAudio::kMaxHoldMs;
                } else if (early.Waiting()) {
                    begin = true; // two key frames without audio: the stream has none
                } else {
                    early.Keep(data, len, type, pts);
                }
            } else if (type == VS_FRAME_P && !repeated && early.Waiting()) {
                begin = !early.Keep(data, len, type, pts);
            }
            if (!begin) {
                if (type == VS_FRAME_AUDIO)
                    heldAudio.WriteStale(&seg, pts); // not running: dropped
                usleep(1000);
                continue;
            }
            const uint64_t keyPts = early.Waiting() ? early.KeyPts() : pts;
            heldAudio.WriteBefore(&seg, keyPts); // from before the first key frame: dropped
            if (!StartSegment(&seg, recordType, keyPts, frameClock)) {
                seg = Segment{};
                IdleFor(3);
                continue;
            }
            if (early.Waiting() && early.WriteTo(writeVideo) != MP4MUX_OK) {
                EndSegment(&seg, 0);
                IdleFor(3);
                continue;
            }
        } else if (type == VS_FRAME_I && seg.endPending) {
            // Segments hand over at a key frame: no gap, no repeat.
            heldAudio.WriteBefore(&seg, pts);
            MP4V2_MUX_SetNextFrameTs(seg.mux, pts);
            EndSegment(&seg, pts);
            if (recordType != 1) {
                // The alarm recording is done; the next one may begin here.
                seam.Hold(data, len, pts);
                g_recordFlag = 0;
                continue;
            }
            if (!StartSegment(&seg, recordType, pts, frameClock)) {
                seg = Segment{};
                IdleFor(3);
                continue;
            }
        }

        int r = MP4MUX_OK;
        if (type == VS_FRAME_I || type == VS_FRAME_P) {
            r = writeVideo(data, len, type, pts);
        } else if (type == VS_FRAME_AUDIO) {
            if (seg.mux != nullptr)
                r = heldAudio.WriteStale(&seg, pts);
        } else {
            APP_LOG_ERROR("5.invalid frame type for media recoding:[%d].", type);
            continue;
        }
        if (r != MP4MUX_OK) {
            // Keep what the file holds, indexed to its last whole frame.
            EndSegment(&seg, 0);
            IdleFor(3);
            continue;
        }
        wrote = true;

        // Its length is the time its frames span (audio's only while the
        // video stalls), its day that of its frames' capture: both read at
        // newest, never at an audio frame's own time, which runs ahead of
        // the video by as much as the video lags (seconds on a loaded host).
        // Read there, midnight would set the end at a key frame still of the
        // day before and make a short segment of each second until the
        // video crossed it.
        int64_t newest = int64_t(type == VS_FRAME_AUDIO ? lastPts : pts);
        if (type == VS_FRAME_AUDIO && int64_t(pts) - newest > int64_t(HeldAudio::kMaxHoldMs))
            newest = int64_t(pts) - int64_t(HeldAudio::kMaxHoldMs);
        const long elapsed = newest >= int64_t(seg.firstPts) ? long((newest - int64_t(seg.firstPts)) / 1000)
                                                             : seg.len + 1; // stamps went back: the encoder restarted
        const bool clockSet = ClockSetSince(seg);
        const bool dayChanged = DayOf(time_t(frameClock.Map(uint64_t(newest)) / 1000)) != DayOf(seg.tStart);
        if (g_recordFlag == 0) {
            endSegment();
        } else if (clockSet || elapsed >= seg.len || dayChanged) {
            // Also a clock set (back or forward) hands over: the next
            // segment, named by the clock as it is now, goes on from the next
            // key frame with nothing lost. An alarm recording ends there too,
            // where the next alarm's may begin.
            if (clockSet || elapsed < seg.len + 60) {
                seg.endPending = true; // ends before the next key frame
                continue;
            }
            endSegment();
            while (CardCopy().freeMB <= kLowSpaceMB && g_recordRun) {
                IdleFor(1);
                APP_LOG_INFO("SDCard is not Space!");
            }
            if (recordType != 1)
                g_recordFlag = 0; // the alarm segment is done; wait for the next alarm
        }
    }
    return nullptr;
}

void *Record_AudoDelRecordFileThread(void *)
{
    pthread_setname_np(pthread_self(), "Record_AudoDel");
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_card.freeMB = uint32_t(g_threshold);
    }
    while (g_delRun) {
        SDCardInfo c = CardCopy();
        if ((c.state & SDCARD_READY) && c.freeMB < uint32_t(g_threshold))
            Record_DelRecordFile();
        if (c.freeMB >= uint32_t(g_threshold)) {
            std::lock_guard<std::mutex> lk(g_mu);
            g_card.state &= ~SDCARD_FULL;
        }
        for (int i = 0; i < 10 && g_delRun; i++)
            sleep(1);
        RefreshCard();
    }
    return nullptr;
}

} // namespace

namespace record_layout {

void NotePlaybackFile(const std::string &name)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_playbackName = name;
}

} // namespace record_layout

namespace {

// Removes path (a recording, or with dir an empty day folder) unless it is
// the recording last opened for playback or the segment being written, or
// the folder that segment is (about to be) in. -> whether it went.
bool RemoveUnlessInUse(const std::string &path, bool dir)
{
    std::unique_lock<std::mutex> lk(g_mu);
    if (dir) {
        // Under the lock: the record thread claims a folder before it makes it.
        if (!g_openPath.empty() && g_openPath.compare(0, path.size() + 1, path + "/") == 0)
            return false;
        printf("remove oldest path: [%s].\n", path.c_str());
        return rmdir(path.c_str()) == 0;
    }
    // A file the walk found exists, so the segment it may be was claimed
    // before: a check now suffices, and the unlink needs no lock.
    if (path == g_openPath || path.substr(path.rfind('/') + 1) == g_playbackName)
        return false;
    lk.unlock();
    printf("-----------remove oldest path------------: [%s].\n", path.c_str());
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace

int Record_DelRecordFile()
{
    // One pass at a time; the recorder never waits for one (it walks the card
    // without the list's lock).
    static std::mutex passMu;
    std::lock_guard<std::mutex> pass(passMu);
    const std::string root = Root();
    bool ok = false;
    std::vector<DayFolder> days = SortedDays(root, &ok);
    if (!ok) {
        APP_LOG_ERROR("Open %s error ", root.c_str());
        return -1;
    }
    // Recordings the list lacks go first while their names are older than
    // the oldest it holds (recorded before it was kept), as an empty day
    // folder does where it comes in date order. Only the folders up to that
    // one's day are read.
    std::string oldest;
    const int64_t oldestKey = OldestMade(&oldest) ? MadeKey(oldest) : INT64_MAX;
    for (auto &d : days) {
        if (int64_t(d.day) * 1000000 > oldestKey)
            break;
        const std::string dir = root + "/" + d.name;
        bool read = false;
        const std::vector<Recording> recs = SortedRecordings(dir, &read);
        std::error_code ec;
        if (read && recs.empty() && std::filesystem::is_empty(dir, ec) && !ec && RemoveUnlessInUse(dir, true))
            return 1;
        for (auto &r : recs) {
            if (int64_t(d.day) * 1000000 + r.rec.start >= oldestKey)
                break;
            if (!IsMade(MadeEntry(d.name, r.name)) && RemoveUnlessInUse(dir + "/" + r.name, false))
                return 1;
        }
    }
    // Then the listed ones in the order they were made.
    const bool took = TakeOldestMade([&](const std::string &entry) {
        return RemoveUnlessInUse(root + "/" + entry, false) ? MadeVisit::Took : MadeVisit::Skip;
    });
    return took ? 1 : -1;
}

int Record_SetCallBackMPP(RecordAddReaderFn addReader, RecordGetFrameFn getFrame, SDCardExecCmdFn execCmd)
{
    pSetSteamReadID = addReader;
    pGetOneFrame = getFrame;
    pSystemCmd = execCmd;
    return 1;
}

int Record_SetCallBackSDCard(RecordCardFormatFn cardFormat, RecordCardInfoFn cardInfo)
{
    pSDCardFormat = cardFormat;
    pGetSDCardInfo = cardInfo;
    return 1;
}

void Record_SetCallBackDelReader(RecordDelReaderFn delReader) { pDelReader = delReader; }

int Record_ParamInit(const RecordInitParam *param)
{
    APP_LOG_DEBUG("SDCardRecordLibVer:V1.0.0");
    g_recordFlag = int(param->recordEnable);
    g_recordType = int(param->recordMode);
    g_contLen = int(param->normalSegSec);
    g_alarmLen = int(param->alarmSegSec);
    g_threshold = std::max<int>(int(param->autoDeleteMB), 300);
    g_width = int(param->videoWidth);
    g_height = int(param->videoHeight);
    g_fps = int(param->videoFramerate);
    char codec[9] = {};
    memcpy(codec, param->codec, 8);
    if (strcmp(codec, "H265") == 0 || strcmp(codec, "h265") == 0)
        snprintf(g_codec, sizeof g_codec, "hev1");
    else
        memcpy(g_codec, codec, sizeof g_codec);
    g_audioRate = int(param->audioSampleRate);
    g_audioChannels = int(param->audioChannels);
    g_streamType = int(param->streamType);
    record_layout::NotePlaybackFile("");
    g_recordRun = 1;
    g_reader = nullptr;
    if (pSetSteamReadID != nullptr)
        pSetSteamReadID(g_streamType, &g_reader);
    printf("VideoInfo.StreamType=%d SDCardRecordReadID=%p\n", g_streamType, g_reader);

    g_delRun = 1;
    if (pthread_create(&g_delThread, nullptr, Record_AudoDelRecordFileThread, nullptr) != 0) {
        APP_LOG_ERROR("Create delFileThread error.");
        g_delRun = 0;
        return 0;
    }
    g_delStarted = true;
    g_recordStarted = pthread_create(&g_recordThread, nullptr, Reccord_SDCardRecordhread, nullptr) == 0;
    return 1;
}

int Record_StartRecord()
{
    if (g_recordType != 0)
        g_recordFlag = 1;
    return 1;
}

int Record_StopRecord()
{
    const uint64_t asked = ++g_stopsAsked;
    g_recordFlag = 0;
    // The record thread finishes the open segment within a frame or two.
    for (int i = 0; i < 300 && g_stopsDone < asked && g_recordRun; i++)
        usleep(10 * 1000);
    return 1;
}

int Record_SetRecordType(int type)
{
    APP_LOG_INFO("Record_SetRecordType Cmd=%d<<<<", type);
    switch (type) {
    case 1:
        g_recordType = 1;
        Record_StartRecord();
        break;
    case 2:
        if (g_recordType == 1) {
            Record_StopRecord();
            usleep(200 * 1000);
        }
        g_recordType = 2;
        break;
    case 0:
        Record_StopRecord();
        usleep(200 * 1000);
        g_recordType = 0;
        break;
    default: break;
    }
    return 0;
}

int Record_GetRecordFlag() { return g_recordFlag; }

int Record_RecordCloseObj()
{
    g_recordFlag = 1;
    g_recordRun = 0;
    g_delRun = 0;
    if (g_recordStarted)
        pthread_join(g_recordThread, nullptr);
    if (g_delStarted)
        pthread_join(g_delThread, nullptr);
    g_recordStarted = g_delStarted = false;
    g_recordFlag = 0;
    return 1;
}

int Record_TestFunction()
{
    APP_LOG_INFO("Enter Record_TestFunction");
    return 1;
}
