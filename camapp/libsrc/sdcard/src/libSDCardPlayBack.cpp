// Search of the card's recordings by date-time window, and their reader.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <strings.h>

#include "app_log.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"
#include "wall_clock.h"

using namespace record_layout;

namespace {

// The window of the last count, true UTC (seconds), both ends in it.
int64_t g_from = 0, g_to = -1;

int64_t UtcOf(const RemoteTimeDay &t)
{
    const int f[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    tm x = CalendarFields(f);
    return int64_t(timegm(&x));
}

// The date (YYYYMMDD) of a time in UTC.
int DateOf(int64_t utc)
{
    const time_t t = time_t(utc);
    tm x{};
    if (gmtime_r(&t, &x) == nullptr)
        return utc < 0 ? 0 : 99991231;
    return (x.tm_year + 1900) * 10000 + (x.tm_mon + 1) * 100 + x.tm_mday;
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

// A recording of the card and its true start.
struct Found {
    DayFolder day;
    Recording rec;
    std::string dir;
    int64_t utc = 0;
};

// Adds the recordings of a day folder (empty files, which a power cut left
// holding nothing to play, left out) to out; -1 when the folder cannot be
// read.
int ReadFolder(const DayFolder &d, const std::string &dir, std::vector<Found> *out)
{
    bool ok = false;
    for (auto &r : SortedRecordings(dir, &ok))
        if (r.size > 0)
            out->push_back({d, r, dir, 0});
    return ok ? 1 : -1;
}

// Gives each recording its true start (its name's time less the zone it was
// named in: the order made tells it; a recording being written is named in
// the zone in force now) and keeps those that start in [from, to], in the
// order of their true starts (then day and name: the order the search lists
// them in, and a playback start counts them in).
void KeepStartingIn(std::vector<Found> *found, int64_t from, int64_t to)
{
    const int now = WallClockZoneOffset();
    std::vector<std::string> entries;
    for (auto &f : *found)
        if (f.rec.rec.end != 0)
            entries.push_back(MadeEntry(f.day.name, f.rec.name));
    const std::vector<int> zones = MadeZones(entries, now);
    size_t next = 0;
    std::vector<Found> kept;
    for (auto &f : *found) {
        const int zone = f.rec.rec.end != 0 ? zones[next++] : now;
        f.utc = UtcOfName(f.day.day, f.rec.rec.start, zone);
        if (from <= f.utc && f.utc <= to)
            kept.push_back(std::move(f));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Found &a, const Found &b) {
        return a.utc != b.utc ? a.utc < b.utc : a.day.day < b.day.day;
    });
    *found = std::move(kept);
}

// The recordings whose true start lies in [from, to], in that order: those
// of the day folders the zones can put such a start in. False when the root
// cannot be read.
bool Collect(int64_t from, int64_t to, std::vector<Found> *out)
{
    out->clear();
    const std::string root = Root();
    bool ok = false;
    std::vector<DayFolder> days = SortedDays(root, &ok);
    if (!ok) {
        APP_LOG_ERROR("Open %s error ", root.c_str());
        return false;
    }
    const int first = DateOf(from - kMaxZoneEast), last = DateOf(to + kMaxZoneEast);
    for (auto &d : days) {
        APP_LOG_INFO("curDir=%d", d.day);
        if (d.day >= first && d.day <= last)
            ReadFolder(d, root + "/" + d.name, out);
    }
    KeepStartingIn(out, from, to);
    return true;
}

// A list entry of a finished recording: its true start in UTC.
RecordFileItem ListItem(const Found &f)
{
    const time_t utc = time_t(f.utc);
    tm t{};
    gmtime_r(&utc, &t);
    RecordFileItem it{};
    it.year = uint16_t(t.tm_year + 1900);
    it.month = uint8_t(t.tm_mon + 1);
    it.day = uint8_t(t.tm_mday);
    it.hour = uint8_t(t.tm_hour);
    it.minute = uint8_t(t.tm_min);
    it.second = uint8_t(t.tm_sec);
    it.type = uint8_t(f.rec.rec.type);
    it.status = 1;
    int secs = FileNameToSec(f.rec.rec.start, f.rec.rec.end);
    it.duration = uint32_t(secs > 600 ? 599 : secs);
    return it;
}

// Writes the finished recordings of found as list entries, at most capacity.
int ListFinished(const std::vector<Found> &found, RecordFileItem *items, int capacity)
{
    int n = 0;
    for (auto &f : found) {
        if (f.rec.rec.end == 0)
            continue; // still being written
        if (n >= capacity || n >= kRecordListMax)
            break;
        items[n++] = ListItem(f);
    }
    return n;
}

} // namespace

int PlayBack_GetRecordFileNum(RemoteTimeDay start, RemoteTimeDay end)
{
    g_from = UtcOf(start);
    g_to = UtcOf(end);
    std::vector<Found> found;
    return Collect(g_from, g_to, &found) ? int(found.size()) : -1;
}

int PlayBack_GetRecordFileList(RecordFileItem *items, int capacity)
{
    std::vector<Found> found;
    if (!Collect(g_from, g_to, &found))
        return -1;
    return ListFinished(found, items, capacity);
}

namespace {

// The recordings of day folder `folder` (of day YYYYMMDD) that start in the
// window of the last count; false when the folder cannot be read.
bool CollectFolder(int day, const char *folder, std::vector<Found> *found)
{
    char name[16];
    snprintf(name, sizeof name, "%08d", day);
    if (ReadFolder(DayFolder{day, name}, folder, found) < 0)
        return false;
    KeepStartingIn(found, g_from, g_to);
    return true;
}

} // namespace

int PlayBack_GetFileNum(int day, const char *folder)
{
    std::vector<Found> found;
    return folder != nullptr && CollectFolder(day, folder, &found) ? int(found.size()) : -1;
}

int PlayBack_GetFileInfo(int day, const char *folder, RecordFileItem *items, int capacity)
{
    std::vector<Found> found;
    if (folder == nullptr || (items == nullptr && capacity > 0) || !CollectFolder(day, folder, &found))
        return -1;
    return ListFinished(found, items, capacity);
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

int PlayBack_ListFiles(int64_t fromUtc, int64_t toUtc, std::vector<RecordDayFile> *out)
{
    std::vector<Found> found;
    if (out == nullptr || toUtc <= fromUtc || !Collect(fromUtc, toUtc - 1, &found))
        return -1;
    out->clear();
    for (auto &f : found)
        if (f.rec.rec.end != 0)
            out->push_back({f.rec.rec.start, f.rec.rec.end, f.rec.rec.type, f.dir + "/" + f.rec.name, f.utc});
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
