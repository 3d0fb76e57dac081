#include "PlayBackRecord.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Kite_ProcRcvCmd.h"
#include "app_log.h"
#include "kiteav_api.h"
#include "kiteav_errors.h"
#include "le_bytes.h"
#include "wall_clock.h"

PlaybackSession *const PlayBackInfoManage = new PlaybackSession[kPlaybackSessions];

namespace {

// One control command of a session at a time (a start joins the thread of
// the playback it replaces).
std::mutex *const gControl = new std::mutex[kPlaybackSessions];

PlaybackSession *SessionOf(int sid) { return sid >= 0 && sid < kPlaybackSessions ? &PlayBackInfoManage[sid] : nullptr; }

int SendControlReply(int avIndex, uint32_t what, uint32_t channel)
{
    uint8_t reply[12] = {};
    LePut32(reply, what);
    LePut32(reply + 4, channel);
    return Kite_SendCmd(avIndex, 0x31B, reply, sizeof reply);
}

// Two list entries of the same start second.
bool SameStart(const RecordFileItem &a, const RecordFileItem &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// Seconds since the epoch of a date-time read as UTC.
int64_t Epoch(const CalendarTime &t)
{
    const int f[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    tm x = CalendarFields(f);
    return int64_t(timegm(&x));
}

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Results of the sending routine after which the playback cannot go on: the
// session is gone (the routine has then stopped the AV server itself) or the
// AV server is no longer there.
bool PlaybackEnded(int r)
{
    return r == -1 || r == AV_ER_NOT_STARTED || r == AV_ER_SERVER_EXITED || r == AV_ER_SESSION_CLOSED;
}

// What the playback thread keeps of the open recording.
struct OpenFile {
    Mp4MuxHandle *h = nullptr;
    uint32_t videoCount = 0, audioCount = 0;
    uint32_t videoId = 0, audioId = 0;
    uint64_t videoUs = 0, audioUs = 0; // start times of the next samples in the file
    int64_t epoch = 0;                 // UTC start of the file
    uint16_t codec = KITE_CODEC_H264;
    bool keyWait = false;
    // Pacing: the sample at file time t goes out at wallBase + t - mediaBase.
    uint64_t mediaBase = 0, wallBase = 0;

    void Close()
    {
        if (h != nullptr) {
            PlayBack_CloseRecordFile(h);
            delete h;
            h = nullptr;
        }
    }
    // Audio from the video's position on, and the clock from now.
    void Align()
    {
        audioId = PlayBack_FindSample(h, h->audioTrack, videoUs, false, &audioUs);
        if (audioId == 0)
            audioId = audioCount + 1;
        mediaBase = videoUs;
        wallBase = NowUs();
    }
};

// Opens a recording of the session's day (in place of the one open) at jump
// seconds: at the last key frame at or before that point, or with seek at
// the first one at or after it. False when it cannot be opened.
bool AppPlayBack_PlayNewFile(PlaybackSession *s, const RecordDayFile &file, int jump, bool seek, OpenFile &f)
{
    f.Close();
    f.h = PlayBack_OpenDayFile(file);
    int seconds = 0, rate = 0, nv = 0, na = 0;
    if (f.h == nullptr || PlayBack_GetRecordFileInfo_MP4(f.h, &seconds, &rate, &nv, &na) != 1) {
        APP_LOG_ERROR("AppPlayBack_RunThread OpentRecordFile error,Name=%06d", file.start);
        f.Close();
        return false;
    }
    printf("[TimeLen %d FrameRate:%d Frames_v %d Frames_a %d ]\n", seconds, rate, nv, na);
    printf("[ FrameDuration = %d FrameRate=%d]\n", int(GetVideoFrameDuration(f.h)), rate);
    const char *entry = MP4GetTrackMediaDataName(f.h->file, f.h->videoTrack);
    f.codec = entry != nullptr && (strcmp(entry, "hvc1") == 0 || strcmp(entry, "hev1") == 0) ? KITE_CODEC_H265
                                                                                             : KITE_CODEC_H264;
    f.videoCount = uint32_t(nv);
    f.audioCount = uint32_t(na);
    f.epoch = file.utc;
    f.videoId = PlayBack_FindSample(f.h, f.h->videoTrack, uint64_t(jump) * 1000000, !seek, &f.videoUs);
    if (f.videoId == 0)
        f.videoId = f.videoCount + 1; // nothing to play in it
    f.keyWait = seek;
    f.Align();
    std::lock_guard<std::mutex> l(s->lock);
    s->length = seconds;
    s->holdsFile = true;
    return true;
}

// Sends the next video sample; false when the playback must end.
bool SendVideo(PlaybackSession *s, int av, int sid, OpenFile &f, bool *stopped)
{
    uint8_t *data = nullptr;
    uint64_t duration = 0;
    uint8_t key = 0;
    int n = PlayBack_ReadRecordVideoData(f.h, &data, &duration, &key, f.videoId);
    f.videoId++;
    if (n <= 0) {
        printf("[ERROR] [ PlayBack_ReadRecordVideoData Ret:%d curFrame_v %u ]\n", n, f.videoId - 1);
        free(data);
        return true;
    }
    const uint64_t at = f.videoUs;
    f.videoUs += duration;
    if (f.keyWait && !key) { // skipped at once up to the next key frame
        free(data);
        return true;
    }
    if (f.keyWait) {
        f.keyWait = false;
        f.videoUs = at;
        f.Align();
        f.videoUs = at + duration;
    }
    KiteFrameInfo info = KiteMakeFrameInfo(f.codec, key ? 1 : 0, 0, uint32_t(f.epoch + int64_t(at / 1000000)));
    KiteFrameSend frame{data, n, &info, int32_t(sizeof info), key ? 0 : 1};
    int r = Kite_SendAudioVideoData(av, &frame, &sid);
    free(data);
    if (r == AV_ER_EXCEED_MAX_SIZE) {
        // The viewer falls behind (the routine has made room for a frame
        // this size): drop what is queued and go on at the next key frame.
        avServResetBuffer(av, 2, 0);
        APP_LOG_ERROR("playback SID[%d] send buffer full: resuming at the next key frame", s->sid);
        f.keyWait = true;
        return true;
    }
    if (PlaybackEnded(r)) {
        APP_LOG_ERROR("playback SID[%d] send ended: %d", s->sid, r);
        *stopped = r == -1;
        return false;
    }
    return true;
}

bool SendAudio(int av, int sid, OpenFile &f, bool *stopped)
{
    uint8_t audio[1024];
    uint64_t duration = 0;
    int n = PlayBack_ReadRecordAudioData(f.h, audio, sizeof audio, f.audioId, &duration);
    f.audioId++;
    if (n <= 0) {
        printf("[ERROR] [ PlayBack_ReadRecordAudioData Ret:%d curFrame_a = %u Frames_a %u ]\n", n, f.audioId - 1,
               f.audioCount);
        return true;
    }
    const uint64_t at = f.audioUs;
    f.audioUs += duration;
    KiteFrameInfo info = KiteMakeFrameInfo(KITE_CODEC_G711A, 2, 0, uint32_t(f.epoch + int64_t(at / 1000000)));
    KiteFrameSend frame{audio, n, &info, int32_t(sizeof info), 3};
    int r = Kite_SendAudioVideoData(av, &frame, &sid);
    if (PlaybackEnded(r)) {
        *stopped = r == -1;
        return false;
    }
    return true;
}

// Moves the session on to the next recording of its list, to be opened
// from its start (s->lock held): false when the list holds no more.
bool AppPlayBack_PlayNextRecord(PlaybackSession *s)
{
    if (size_t(s->fileIndex) + 1 >= s->files.size())
        return false;
    s->fileIndex++;
    s->jump = 0;
    s->seekOpen = false;
    s->openFile = true;
    return true;
}

void AppPlayBack_RunThread(PlaybackSession *s)
{
    pthread_setname_np(pthread_self(), "AppPlayBack_Run");
    std::unique_lock<std::mutex> lock(s->lock);
    const int sid = s->sid, owner = s->cmdAvIndex, channel = s->channel;
    s->starting = true;
    lock.unlock();
    KitePlayBackRecord rec{sid, -1};
    int av = Kite_StartPlayBlack(owner, channel, &rec);
    lock.lock();
    s->starting = false;
    s->avIndex = av;
    bool stopped = false; // the sending routine stopped the AV server
    OpenFile f;
    if (av < 0) {
        APP_LOG_ERROR("AppPlayBack_RunThread Create avServer failed SID[%d] errorcode[%d]!!!", sid, av);
    } else {
        lock.unlock();
        std::vector<RecordDayFile> files;
        int count = AppPlayBack_ScanFileList(s->start, &files);
        int jump = 0;
        int index = count > 0 ? AppPlayBack_FindFile(files, s->start, s->type, s->nth, &jump) : -1;
        lock.lock();
        if (index < 0) {
            // Nothing of that day at or after the asked time.
            lock.unlock();
            SendControlReply(owner, PLAYBACK_END, 0);
            lock.lock();
        } else {
            s->files = std::move(files);
            s->fileIndex = index;
            s->jump = jump;
            s->seekOpen = false;
            s->openFile = true;
        }
        while (index >= 0 && s->run && s->state != PLAYST_STOP) {
            if (s->state == PLAYST_PAUSE) {
                const uint64_t paused = NowUs();
                s->wake.wait_for(lock, std::chrono::seconds(1));
                f.wallBase += NowUs() - paused; // resume from the same frame
                continue;
            }
            if (s->openFile) {
                s->openFile = false;
                RecordDayFile file = s->files[size_t(s->fileIndex)];
                int at = s->jump;
                bool seek = s->seekOpen;
                lock.unlock();
                bool opened = AppPlayBack_PlayNewFile(s, file, at, seek, f);
                lock.lock();
                if (!opened) {
                    s->state = PLAYST_STOP;
                    lock.unlock();
                    SendControlReply(owner, PLAYBACK_OPEN_FAILED, 0);
                    lock.lock();
                    break;
                }
                continue;
            }
            const bool videoLeft = f.videoId <= f.videoCount;
            const bool audioLeft = !f.keyWait && f.audioId <= f.audioCount;
            if (!videoLeft && !audioLeft) {
                printf("\033[0;31m NextRecord [TimeLen %d Frames_v %u]\033[0;0m\n", s->length, f.videoCount);
                if (AppPlayBack_PlayNextRecord(s))
                    continue;
                APP_LOG_ERROR("Play Over");
                s->state = PLAYST_PAUSE;
                APP_LOG_INFO("0:PLAYST_PAUSE RecordPlay thread SID:%d", sid);
                lock.unlock();
                SendControlReply(owner, PLAYBACK_END, 0);
                lock.lock();
                APP_LOG_INFO("0:Exit RecordPlay thread SID:%d", sid);
                break;
            }
            // The earlier of the next video and audio sample, at its time
            // (skipping to a key frame does not wait).
            const bool video = videoLeft && (!audioLeft || f.videoUs <= f.audioUs);
            const uint64_t due = f.wallBase + (video ? f.videoUs : f.audioUs) - f.mediaBase;
            const uint64_t now = NowUs();
            if (!(video && f.keyWait) && due > now + 500) {
                s->wake.wait_for(lock, std::chrono::microseconds(due - now));
                continue;
            }
            lock.unlock();
            bool going = video ? SendVideo(s, av, sid, f, &stopped) : SendAudio(av, sid, f, &stopped);
            lock.lock();
            if (!going)
                break;
        }
    }
    // Clean-up: the AV server is stopped once, by whoever ended the
    // playback's use of it.
    f.Close();
    s->files.clear();
    s->holdsFile = false;
    s->state = PLAYST_IDLE;
    s->cmdAvIndex = -1;
    s->avIndex = -1;
    lock.unlock();
    if (av >= 0 && !stopped)
        Kite_StopAvServer(av);
    APP_LOG_INFO("Exit RecordPlay thread SID:%d", sid);
}

// Tells the session's playback thread to end (s->lock held).
void RequestStop(PlaybackSession *s)
{
    s->state = PLAYST_STOP;
    s->run = false;
    if (s->starting)
        avServExit(s->sid, s->channel); // still waiting for the viewer
    s->wake.notify_all();
}

// Ends the session's playback thread, if any, and waits for it.
void StopPlayback(PlaybackSession *s)
{
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (!s->thread.joinable())
            return;
        RequestStop(s);
    }
    s->thread.join();
}

} // namespace

uint64_t GetVideoFrameDuration(Mp4MuxHandle *h)
{
    constexpr MP4SampleId kFirst = 5;     // the encoder's first frames may come unevenly
    constexpr uint64_t kSpanUs = 2000000; // measured over this much video
    if (h == nullptr || h->file == nullptr)
        return 0;
    const uint32_t count = MP4GetTrackNumberOfSamples(h->file, h->videoTrack);
    const uint32_t scale = MP4GetTrackTimeScale(h->file, h->videoTrack);
    if (scale == 0 || count < kFirst)
        return 0;
    uint64_t sum = 0;
    uint32_t n = 0;
    for (MP4SampleId id = kFirst; id <= count && sum < kSpanUs; id++, n++) {
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        MP4Duration d = 0;
        const bool read = MP4ReadSample(h->file, h->videoTrack, id, &bytes, &size, nullptr, &d);
        free(bytes);
        if (!read)
            return 0;
        sum += uint64_t(d) * 1000000 / scale;
    }
    const uint64_t mean = sum / n;
    APP_LOG_DEBUG("[GetVideoFrameDuration][ duration_sum %llu, Frame_duration:%llu ] Rate_count = %u ",
                  static_cast<unsigned long long>(sum), static_cast<unsigned long long>(mean), n);
    return mean;
}

int AppPlayBack_FileNameToSec(int start, int end) { return PlayBack_FileNameToSec(start, end); }

void AppPlayBack_Init()
{
    for (int i = 0; i < kPlaybackSessions; i++) {
        std::lock_guard<std::mutex> control(gControl[i]);
        PlaybackSession *s = &PlayBackInfoManage[i];
        StopPlayback(s);
        std::lock_guard<std::mutex> l(s->lock);
        s->state = PLAYST_IDLE;
        s->channel = 0;
        s->run = false;
        s->cmdAvIndex = -1;
        s->sid = -1;
        s->avIndex = -1;
        s->length = s->jump = s->fileIndex = 0;
        s->openFile = s->seekOpen = false;
        s->start = 0;
        s->type = -1;
        s->nth = 0;
        s->files.clear();
    }
}

void AppPlayBack_Disconnect(int avIndex)
{
    if (avIndex < 0)
        return;
    for (int i = 0; i < kPlaybackSessions; i++) {
        PlaybackSession *s = &PlayBackInfoManage[i];
        std::lock_guard<std::mutex> l(s->lock);
        if (s->cmdAvIndex == avIndex)
            RequestStop(s);
    }
}

int AppPlayBack_GetRecordFileTimeLen(const int *sid)
{
    PlaybackSession *s = sid != nullptr ? SessionOf(*sid) : nullptr;
    if (s == nullptr)
        return -1;
    std::lock_guard<std::mutex> l(s->lock);
    return s->length;
}

int AppPlayBack_ScanFileList(int64_t at, std::vector<RecordDayFile> *files)
{
    const int64_t intoDay = ((at + WallClockZoneOffset()) % 86400 + 86400) % 86400;
    int n = PlayBack_ListFiles(at - intoDay, at - intoDay + 86400, files);
    printf("--ScanFileList filenum=%d.\n", n);
    return n;
}

namespace {

// Whether the recording holds time `target` (UTC), [start, end): its last
// second is the next one's first. *jump: the seconds into it.
bool Holds(const RecordDayFile &file, int64_t target, int *jump)
{
    if (target < file.utc || target >= file.utc + AppPlayBack_FileNameToSec(file.start, file.end))
        return false;
    *jump = int(target - file.utc);
    return true;
}

} // namespace

int AppPlayBack_FindFile(const std::vector<RecordDayFile> &files, int64_t target, int type, int nth, int *jump)
{
    // A recording that starts at that second is the one the viewer picked
    // from the list, whatever else covers the time (the one that ends there,
    // or those made before the clock was set back).
    *jump = 0;
    int starts = -1;
    for (size_t i = 0; i < files.size(); i++) {
        if (files[i].utc != target)
            continue;
        if (type < 0 || files[i].type == type) {
            starts = int(i);
            if (type < 0 || nth-- <= 0)
                break;
        } else if (starts < 0) {
            starts = int(i);
        }
    }
    if (starts >= 0)
        return starts;
    // Of several that hold the time (the clock was set back), the latest to
    // start; else the first to start after it.
    int holds = -1, at = 0;
    for (size_t i = 0; i < files.size(); i++) {
        int into = 0;
        if (Holds(files[i], target, &into) && (holds < 0 || into < at)) {
            holds = int(i);
            at = into;
        }
    }
    if (holds >= 0) {
        *jump = at;
        return holds;
    }
    for (size_t i = 0; i < files.size(); i++)
        if (files[i].utc > target)
            return int(i);
    return -1;
}

bool AppPlayBack_WireTime(const uint8_t *wire, CalendarTime *out)
{
    CalendarTime t{LeGet16(wire), wire[2], wire[3], wire[5], wire[6], wire[7]};
    // A real date-time converts to the same fields both ways (years the
    // conversions and the card's folder names can carry).
    if (t.year < 1970 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return false;
    tm x{};
    x.tm_year = t.year - 1900;
    x.tm_mon = t.month - 1;
    x.tm_mday = t.day;
    time_t e = timegm(&x);
    tm back{};
    if (gmtime_r(&e, &back) == nullptr || back.tm_mday != t.day || back.tm_mon != t.month - 1)
        return false;
    *out = t;
    return true;
}

std::vector<std::array<uint8_t, kSearchPacketSize>> AppPlayBack_SearchPackets(const RecordFileItem *items, int n)
{
    std::vector<std::array<uint8_t, kSearchPacketSize>> packets;
    for (int first = 0, index = 0; first < n; first += kSearchPacketEntries, index++) {
        std::array<uint8_t, kSearchPacketSize> &p = packets.emplace_back();
        p.fill(0);
        int count = std::min(kSearchPacketEntries, n - first);
        LePut32(p.data() + 4, uint32_t(n));
        p[8] = uint8_t(index);
        p[9] = first + count == n ? 1 : 0;
        p[10] = uint8_t(count);
        for (int i = 0; i < count; i++) {
            const RecordFileItem &it = items[first + i];
            uint8_t *e = p.data() + 12 + i * 16;
            LePut16(e, it.year);
            e[2] = it.month;
            e[3] = it.day;
            e[4] = it.weekday;
            e[5] = it.hour;
            e[6] = it.minute;
            e[7] = it.second;
            e[8] = it.type;
            e[9] = it.status;
            e[10] = it.reserved[0];
            e[11] = it.reserved[1];
            LePut32(e + 12, it.duration);
        }
    }
    return packets;
}

int AppPlayBack_DayList(uint8_t (&reply)[kDayListReplySize])
{
    memset(reply, 0, sizeof reply);
    std::vector<int> days;
    if (PlayBack_ListDays(&days) < 0)
        return -1;
    size_t at = 4;
    int listed = 0;
    for (int day : days) {
        char entry[16];
        int len = snprintf(entry, sizeof entry, "%d:", day);
        // Room for the entry and the closing NUL.
        if (listed == 111 || at + size_t(len) + 1 > sizeof reply)
            break;
        memcpy(reply + at, entry, size_t(len));
        at += size_t(len);
        listed++;
        APP_LOG_INFO("curDir=%d", day);
    }
    return listed;
}

int AppPlayBack_SearchRecordFile(int sid, int avIndex, const void *request)
{
    PlaybackSession *s = SessionOf(sid);
    if (s == nullptr || request == nullptr)
        return 0;
    const auto *req = KiteReqBytes(request);
    CalendarTime start{}, end{};
    const uint8_t empty[28] = {};
    if (!AppPlayBack_WireTime(req + 4, &start) || !AppPlayBack_WireTime(req + 12, &end)) {
        APP_LOG_ERROR("PlayBack search time out of range");
        Kite_SendCmd(avIndex, 0x319, empty, sizeof empty);
        return 0;
    }
    APP_LOG_INFO("PlayBack StartTime:%d-%d-%d %d:%d:%d", start.year, start.month, start.day, start.hour, start.minute,
                 start.second);
    APP_LOG_INFO("PlayBack EndTime:%d-%d-%d %d:%d:%d", end.year, end.month, end.day, end.hour, end.minute, end.second);
    auto wire = [](const CalendarTime &t) {
        return RemoteTimeDay{uint16_t(t.year), uint8_t(t.month),  uint8_t(t.day),   0,
                             uint8_t(t.hour),  uint8_t(t.minute), uint8_t(t.second)};
    };
    int count = PlayBack_GetRecordFileNum(wire(start), wire(end));
    APP_LOG_INFO("RecordFile All Count=%d", count);
    if (count < 0) {
        APP_LOG_ERROR("[PlayBack_GetRecordFileNum return -1 ]");
        return 0;
    }
    if (count == 0) {
        printf("[ return FALSE ]\n");
        Kite_SendCmd(avIndex, 0x319, empty, sizeof empty);
        return 0;
    }
    // The reply indexes at most kRecordListMax entries.
    std::vector<RecordFileItem> items(static_cast<size_t>(std::min(count, kRecordListMax)));
    int n = std::max(0, PlayBack_GetRecordFileList(items.data(), int(items.size())));
    // Recordings that share a start second and a type (the clock was set
    // back) are told apart by their order among them, which a start request
    // carrying the entry brings back.
    for (int i = n - 1; i >= 0; i--) {
        uint16_t nth = 0;
        for (int j = i - 1; j >= 0 && SameStart(items[size_t(j)], items[size_t(i)]); j--)
            nth += items[size_t(j)].type == items[size_t(i)].type;
        LePut16(items[size_t(i)].reserved, nth);
    }
    printf("EvenNum:%d \n", n);
    if (n == 0) {
        // The count took in the segment still being written, which the list
        // leaves out: the viewer is told there is nothing, as for an empty
        // window, rather than left waiting for packets that never come.
        printf("[ return FALSE ]\n");
        Kite_SendCmd(avIndex, 0x319, empty, sizeof empty);
        return 0;
    }
    for (auto &p : AppPlayBack_SearchPackets(items.data(), n))
        Kite_SendCmd(avIndex, 0x319, p.data(), int(p.size()));
    return 1;
}

int AppPlayBack_Control(int avIndex, const void *request, KiteSessionClient *client)
{
    if (request == nullptr) {
        APP_LOG_ERROR("AppPlayBack_Control Error:pControl=NULL");
        return 0;
    }
    const int sid = client != nullptr ? client->sID.load() : -1;
    PlaybackSession *s = SessionOf(sid);
    if (s == nullptr) {
        APP_LOG_ERROR("AppPlayBack_Control sID Error:%d", sid);
        return 0;
    }
    const auto *req = KiteReqBytes(request);
    const uint32_t command = LeGet32(req + 4);
    std::lock_guard<std::mutex> control(gControl[sid]);
    if (command == PLAYBACK_CMD_START) {
        CalendarTime start{};
        if (!AppPlayBack_WireTime(req + 12, &start)) {
            APP_LOG_ERROR("AppPlayBack_Control start time out of range");
            return 0;
        }
        // The twelve bytes from the time on may be the listed entry as the
        // search sent it: its type follows the time, then its status (1).
        const int type = req[21] == 1 ? req[20] : -1;
        const int nth = req[21] == 1 ? LeGet16(req + 22) : 0;
        StopPlayback(s); // one playback per session
        int channel = Kite_GetSessionFreeChannel(sid);
        if (channel < 0) {
            APP_LOG_ERROR("session:%d Get playback avchannel error:%d", sid, channel);
            return 0;
        }
        {
            std::lock_guard<std::mutex> l(s->lock);
            s->start = Epoch(start);
            s->type = type;
            s->nth = nth;
            s->state = PLAYST_PLAY;
            s->cmdAvIndex = avIndex;
            s->channel = uint8_t(channel);
            s->sid = sid;
            s->run = true;
            s->thread = std::thread(AppPlayBack_RunThread, s);
        }
        if (SendControlReply(avIndex, PLAYBACK_STARTED, uint32_t(channel)) < 0) {
            APP_LOG_ERROR("Send IOCMD_USER_IPCAM_RECORD_PLAYCONTROL_RESP cmd error!");
            return 3;
        }
        APP_LOG_INFO("Create PlayRecord thread ok sID=%d!", sid);
        return 0;
    }
    if (command == PLAYBACK_CMD_PAUSE) {
        {
            std::lock_guard<std::mutex> l(s->lock);
            if (!s->holdsFile || (s->run && s->state == PLAYST_STOP))
                return 4;
        }
        if (SendControlReply(avIndex, PLAYBACK_PAUSED, 0) < 0)
            return 5;
        std::lock_guard<std::mutex> l(s->lock);
        if (s->state == PLAYST_PLAY)
            s->state = PLAYST_PAUSE;
        else if (s->state == PLAYST_PAUSE)
            s->state = PLAYST_PLAY;
        s->wake.notify_all();
        return 0;
    }
    if (command == PLAYBACK_CMD_STOP) { // from the channel that started it only
        bool owner;
        {
            std::lock_guard<std::mutex> l(s->lock);
            owner = s->cmdAvIndex == avIndex && avIndex >= 0;
        }
        if (owner)
            StopPlayback(s);
    }
    return 0;
}

int AppPlayBack_SetProgress(int progress, int avIndex)
{
    PlaybackSession *s = nullptr;
    for (int i = 0; i < kPlaybackSessions && s == nullptr; i++) {
        std::lock_guard<std::mutex> l(PlayBackInfoManage[i].lock);
        APP_LOG_INFO("avIdx=%d, Play[%d] idx=%d", avIndex, i, PlayBackInfoManage[i].cmdAvIndex);
        if (avIndex >= 0 && PlayBackInfoManage[i].cmdAvIndex == avIndex)
            s = &PlayBackInfoManage[i];
    }
    if (s == nullptr) {
        APP_LOG_ERROR("Get PlayBackInfoManage error!");
        return 0;
    }
    std::lock_guard<std::mutex> l(s->lock);
    if (s->state < PLAYST_PLAY) {
        APP_LOG_ERROR("AppPlayBack_SetProgress PLAYST_STOP");
        return 0;
    }
    if (s->files.empty()) {
        APP_LOG_ERROR("pPlayBack->RecordFileInfo.FileNum<=0!");
        return 0;
    }
    // The playback stays within its day: its list holds no other.
    if (progress < 0)
        return 2;
    const int64_t target = s->start + progress;
    // Within the recording playing when it holds the position: after the
    // clock was set back others may hold it too.
    int jump = 0;
    int index = s->fileIndex;
    if (size_t(index) >= s->files.size() || !Holds(s->files[size_t(index)], target, &jump))
        index = AppPlayBack_FindFile(s->files, target, -1, 0, &jump);
    if (index < 0)
        return 2;
    // From a second before the position, at the first key frame from there.
    s->fileIndex = index;
    s->jump = std::max(0, jump - 1);
    s->seekOpen = true;
    s->openFile = true;
    if (s->state == PLAYST_PAUSE)
        s->state = PLAYST_PLAY;
    signal(SIGPIPE, SIG_IGN);
    APP_LOG_INFO("In orgtm:%lld,jumptm:%d,FileName=%d", static_cast<long long>(s->start), s->jump,
                 s->files[size_t(index)].start);
    s->wake.notify_all();
    return 0;
}

int Orv_GetRecordFileTimeLen(int avIndex, const void *, int, int, KiteSessionClient *)
{
    const uint8_t reply[12] = {};
    return Kite_SendCmd(avIndex, 0x33B, reply, sizeof reply);
}

int Orv_GetRecordFileInfo(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    return AppPlayBack_SearchRecordFile(client != nullptr ? client->sID.load() : -1, avIndex, request);
}

int Orv_GetRecordFileNaMe(int avIndex, const void *, int, int, KiteSessionClient *)
{
    printf("File:%s,Func:%s, Line:%d \n", __FILE__, __func__, __LINE__);
    uint8_t reply[kDayListReplySize];
    if (AppPlayBack_DayList(reply) < 0) {
        APP_LOG_ERROR("Open /mnt/sdcard/video error ");
        return -1;
    }
    Kite_SendCmd(avIndex, 0xB020, reply, sizeof reply);
    return 1;
}

int Orv_PlayBackControl(int avIndex, const void *request, int, int, KiteSessionClient *client)
{
    AppPlayBack_Control(avIndex, request, client);
    return 0;
}

int Orv_PlayBackProgress(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const int progress = int32_t(LeGet32(KiteReqBytes(request) + 12));
    APP_LOG_INFO("Progress:%d", progress);
    AppPlayBack_SetProgress(progress, avIndex);
    const uint8_t reply[4] = {};
    return Kite_SendCmd(avIndex, 0x33D, reply, sizeof reply);
}
