// Search of the card's recordings by date-time window, and their reader.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <strings.h>

#include "app_log.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"

using namespace record_layout;

namespace {

// The window of the last count, as date (YYYYMMDD) and time (HHMMSS).
int g_startDate = 0, g_startTime = 0, g_endDate = 0, g_endTime = 0;

int64_t Key(int date, int time) { return int64_t(date) * 1000000 + time; }

int DateOf(const RemoteTimeDay &t) { return t.year * 10000 + t.month * 100 + t.day; }

int TimeOf(const RemoteTimeDay &t) { return t.hour * 10000 + t.minute * 100 + t.second; }

bool InWindow(int day, int start)
{
    int64_t k = Key(day, start);
    return Key(g_startDate, g_startTime) <= k && k <= Key(g_endDate, g_endTime);
}

void OpenTracks(Mp4MuxHandle *h)
{
    h->videoTrack = h->audioTrack = MP4_INVALID_TRACK_ID;
    uint32_t n = MP4GetNumberOfTracks(h->file);
    for (uint32_t i = 0; i < n; i++) {
        MP4TrackId id = MP4FindTrackId(h->file, uint16_t(i));
        const char *type = MP4GetTrackType(h->file, id);
        if (type == nullptr)
            continue;
        if (strcasecmp(type, MP4_VIDEO_TRACK_TYPE) == 0 && h->videoTrack == MP4_INVALID_TRACK_ID) {
            h->videoTrack = id;
            printf("=== tidVideo:%u ,type:%s ===\n", id, type);
        } else if (strcasecmp(type, MP4_AUDIO_TRACK_TYPE) == 0 && h->audioTrack == MP4_INVALID_TRACK_ID) {
            h->audioTrack = id;
            printf("=== tidAudio:%u,type:%s ===\n", id, type);
        } else {
            printf("[ERROR] [MP4_IS_AUDIO_TRACK_TYPE fail %s Line:%d ]\n", type, __LINE__);
        }
    }
}

// Opens dir/name into a new handle and spares it from the deletion; null
// when it cannot be read.
Mp4MuxHandle *OpenForPlayback(const std::string &dir, const std::string &name)
{
    auto *h = new Mp4MuxHandle;
    if (PlayBack_OpenRecordFileByName_MP4(h, (dir + "/" + name).c_str()) != 1) {
        delete h;
        return nullptr;
    }
    NotePlaybackFile(name);
    return h;
}

// Calls f for each recording of one day folder whose start lies in the
// window, in start-time order, until f returns false: 1 all seen, 0 stopped
// by f, -1 when the folder cannot be read. An empty file (a name claimed by a
// recording that a power cut kept from it) holds nothing to play.
int WalkFolder(const DayFolder &d, const std::string &path,
               const std::function<bool(const DayFolder &, const Recording &)> &f)
{
    bool ok = false;
    for (auto &r : SortedRecordings(path, &ok))
        if (r.size > 0 && InWindow(d.day, r.rec.start) && !f(d, r))
            return 0;
    return ok ? 1 : -1;
}

// A list entry of a finished recording.
RecordFileItem ListItem(const DayFolder &d, const Recording &r)
{
    RecordFileItem it{};
    it.year = uint16_t(d.day / 10000);
    it.month = uint8_t(d.day / 100 % 100);
    it.day = uint8_t(d.day % 100);
    it.hour = uint8_t(r.rec.start / 10000);
    it.minute = uint8_t(r.rec.start / 100 % 100);
    it.second = uint8_t(r.rec.start % 100);
    it.type = uint8_t(r.rec.type);
    it.status = 1;
    int secs = FileNameToSec(r.rec.start, r.rec.end);
    it.duration = uint32_t(secs > 600 ? 599 : secs);
    return it;
}

// Calls f for each recording whose start lies in the window, in date and
// start-time order, until f returns false. False when the root cannot be read.
bool WalkWindow(const std::function<bool(const DayFolder &, const Recording &)> &f)
{
    const std::string root = Root();
    bool ok = false;
    std::vector<DayFolder> days = SortedDays(root, &ok);
    if (!ok) {
        APP_LOG_ERROR("Open %s error ", root.c_str());
        return false;
    }
    for (auto &d : days) {
        APP_LOG_INFO("curDir=%d", d.day);
        if (d.day < g_startDate || d.day > g_endDate)
            continue;
        if (WalkFolder(d, root + "/" + d.name, f) == 0)
            return true;
    }
    return true;
}

} // namespace

int PlayBack_GetRecordFileNum(RemoteTimeDay start, RemoteTimeDay end)
{
    g_startDate = DateOf(start), g_startTime = TimeOf(start);
    g_endDate = DateOf(end), g_endTime = TimeOf(end);
    int count = 0;
    bool ok = WalkWindow([&](const DayFolder &, const Recording &) {
        count++;
        return true;
    });
    return ok ? count : -1;
}

int PlayBack_GetRecordFileList(RecordFileItem *items, int capacity)
{
    int n = 0;
    bool ok = WalkWindow([&](const DayFolder &d, const Recording &r) {
        if (r.rec.end == 0)
            return true; // still being written
        if (n >= capacity || n >= kRecordListMax)
            return false;
        items[n++] = ListItem(d, r);
        return true;
    });
    return ok ? n : -1;
}

int PlayBack_GetFileNum(int day, const char *folder)
{
    if (folder == nullptr)
        return -1;
    int count = 0;
    const int r = WalkFolder(DayFolder{day, ""}, folder, [&](const DayFolder &, const Recording &) {
        count++;
        return true;
    });
    return r < 0 ? -1 : count;
}

int PlayBack_GetFileInfo(int day, const char *folder, RecordFileItem *items, int capacity)
{
    if (folder == nullptr || (items == nullptr && capacity > 0))
        return -1;
    int n = 0;
    const int r = WalkFolder(DayFolder{day, ""}, folder, [&](const DayFolder &d, const Recording &rec) {
        if (rec.rec.end == 0)
            return true; // still being written
        if (n >= capacity)
            return false;
        items[n++] = ListItem(d, rec);
        return true;
    });
    return r < 0 ? -1 : n;
}

int PlayBack_FileNameToSec(int start, int end) { return FileNameToSec(start, end); }

Mp4MuxHandle *PlayBack_OpenRecordFile_MP4(const CalendarTime *when, MP4TrackId *videoTrack, MP4TrackId *audioTrack,
                                          int *result)
{
    int dummy = 0;
    int &res = result ? *result : dummy;
    if (videoTrack)
        *videoTrack = MP4_INVALID_TRACK_ID;
    if (audioTrack)
        *audioTrack = MP4_INVALID_TRACK_ID;
    res = -1;
    if (when == nullptr)
        return nullptr;
    const std::string root = Root();
    bool ok = false;
    std::vector<DayFolder> days = SortedDays(root, &ok);
    if (!ok) {
        APP_LOG_ERROR("Open %s error ", root.c_str());
        return nullptr;
    }
    const int day = when->year * 10000 + when->month * 100 + when->day;
    const DayFolder *folder = nullptr;
    for (auto &d : days)
        if (d.day == day && folder == nullptr)
            folder = &d;
    if (folder == nullptr) {
        APP_LOG_ERROR("record path:[%s/%d] not found.", root.c_str(), day);
        return nullptr;
    }
    const std::string dir = root + "/" + folder->name;
    const int time = when->hour * 10000 + when->minute * 100 + when->second;
    res = 0;
    for (auto &r : SortedRecordings(dir)) {
        if (r.rec.start != time || (r.rec.start == 0 && r.rec.end == 0) || r.size == 0)
            continue;
        Mp4MuxHandle *h = OpenForPlayback(dir, r.name);
        if (h == nullptr)
            return nullptr;
        if (videoTrack)
            *videoTrack = h->videoTrack;
        if (audioTrack)
            *audioTrack = h->audioTrack;
        res = 1;
        return h;
    }
    APP_LOG_ERROR("search File Error: [%s/%06d].", dir.c_str(), time);
    return nullptr;
}

int PlayBack_OpenRecordFileByName_MP4(Mp4MuxHandle *h, const char *path)
{
    if (h == nullptr || path == nullptr)
        return 0;
    PlayBack_CloseRecordFile(h);
    h->file = MP4Read(path);
    if (h->file == nullptr) {
        printf("[ERROR] [ opne %s fail ]\n", path);
        return 0;
    }
    OpenTracks(h);
    return 1;
}

int PlayBack_CloseRecordFile(Mp4MuxHandle *h)
{
    if (h == nullptr)
        return 1;
    if (h->file != nullptr)
        MP4Close(h->file);
    *h = Mp4MuxHandle{};
    return 1;
}

int PlayBack_GetRecordFileInfo_MP4(Mp4MuxHandle *h, int *seconds, int *frameRate, int *videoSamples, int *audioSamples)
{
    if (h == nullptr || h->file == nullptr)
        return 0;
    const char *type = MP4GetTrackType(h->file, h->videoTrack);
    if (type == nullptr || strcasecmp(type, MP4_VIDEO_TRACK_TYPE) != 0)
        return 0;
    uint32_t ts = MP4GetTrackTimeScale(h->file, h->videoTrack);
    int secs = ts ? int(MP4GetTrackDuration(h->file, h->videoTrack) / ts) : 0;
    int fps = int(std::lround(MP4GetTrackVideoFrameRate(h->file, h->videoTrack)));
    int nv = int(MP4GetTrackNumberOfSamples(h->file, h->videoTrack));
    int na = int(MP4GetTrackNumberOfSamples(h->file, h->audioTrack));
    printf("=== NumberOfSamples:video %d    audio %d ===\n", nv, na);
    if (seconds)
        *seconds = secs;
    if (frameRate)
        *frameRate = fps;
    if (videoSamples)
        *videoSamples = nv;
    if (audioSamples)
        *audioSamples = na;
    return 1;
}

int PlayBack_ReadRecordAudioData(Mp4MuxHandle *h, uint8_t *buf, int size, uint32_t sampleId, uint64_t *durationUs)
{
    if (h == nullptr || h->file == nullptr || buf == nullptr || size <= 0)
        return 0;
    uint32_t n = uint32_t(size);
    MP4Duration duration = 0;
    if (!MP4ReadSample(h->file, h->audioTrack, sampleId, &buf, &n, nullptr, &duration)) {
        printf("audio MP4ReadSample fail\n");
        return 0;
    }
    if (durationUs) {
        uint32_t scale = MP4GetTrackTimeScale(h->file, h->audioTrack);
        *durationUs = scale ? duration * 1000000 / scale : 0;
    }
    return int(n);
}

int PlayBack_ReadRecordVideoData(Mp4MuxHandle *h, uint8_t **buf, uint64_t *durationUs, uint8_t *key, uint32_t sampleId)
{
    return MP4V2_MUX_ReadVideo(h, buf, durationUs, key, sampleId);
}

int PlayBack_ListDays(std::vector<int> *days)
{
    bool ok = false;
    std::vector<DayFolder> folders = SortedDays(Root(), &ok);
    if (!ok || days == nullptr)
        return -1;
    days->clear();
    for (auto &d : folders)
        days->push_back(d.day);
    return int(days->size());
}

int PlayBack_ListDayFiles(int date, std::vector<RecordDayFile> *out)
{
    char name[16];
    snprintf(name, sizeof name, "%08d", date);
    const std::string dir = Root() + "/" + name;
    bool ok = false;
    std::vector<Recording> recs = SortedRecordings(dir, &ok);
    if (!ok || out == nullptr)
        return -1;
    out->clear();
    for (auto &r : recs)
        if (r.rec.end != 0 && r.size > 0)
            out->push_back({r.rec.start, r.rec.end, r.rec.type, dir + "/" + r.name});
    return int(out->size());
}

Mp4MuxHandle *PlayBack_OpenDayFile(const RecordDayFile &file)
{
    const std::filesystem::path p(file.path);
    return OpenForPlayback(p.parent_path(), p.filename());
}

uint32_t PlayBack_FindSample(Mp4MuxHandle *h, MP4TrackId track, uint64_t offsetUs, bool sync, uint64_t *startUs)
{
    if (h == nullptr || h->file == nullptr)
        return 0;
    const uint32_t count = MP4GetTrackNumberOfSamples(h->file, track);
    const uint32_t scale = MP4GetTrackTimeScale(h->file, track);
    if (count == 0 || scale == 0)
        return 0;
    // Start time and sync flag of one sample (the read brings its bytes too).
    auto probe = [&](uint32_t id, uint64_t *us, bool *isSync) {
        uint8_t *bytes = nullptr;
        uint32_t n = 0;
        MP4Timestamp at = 0;
        bool ok = MP4ReadSample(h->file, track, id, &bytes, &n, &at, nullptr, nullptr, isSync);
        free(bytes);
        *us = at * 1000000 / scale;
        return ok;
    };
    // The last sample that starts at or before the offset.
    uint32_t lo = 1, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo + 1) / 2;
        uint64_t at = 0;
        bool isSync = false;
        if (!probe(mid, &at, &isSync))
            return 0;
        if (at <= offsetUs)
            lo = mid;
        else
            hi = mid - 1;
    }
    for (uint32_t id = lo; id >= 1; id--) {
        uint64_t at = 0;
        bool isSync = false;
        if (!probe(id, &at, &isSync))
            return 0;
        if (!sync || isSync || id == 1) {
            if (startUs)
                *startUs = at;
            return id;
        }
    }
    return 0;
}

int PlayBack_OpenRecordFileByName() { return 0; }
int PlayBack_seek_by_time() { return 1; }
int PlayBack_ReadRecordData() { return 1; }
