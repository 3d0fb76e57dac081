// Search of recordings by date-time window and reading them back, including
// a recording made across midnight.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

#include "record_fixture.h"
#include "test_video.h"

namespace {

using namespace std::chrono_literals;

RemoteTimeDay T(int y, int mo, int d, int h, int mi, int s)
{
    return RemoteTimeDay{uint16_t(y), uint8_t(mo), uint8_t(d), 0, uint8_t(h), uint8_t(mi), uint8_t(s)};
}

// The zone the recordings here are named in: the camera's while nothing set
// another, GMT+8 (no list of the order made tells one).
constexpr int kZone = 8 * 3600;

// A time given in the names' local time as the search takes it: UTC.
RemoteTimeDay L(int y, int mo, int d, int h, int mi, int s)
{
    tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    const time_t utc = timegm(&t) - kZone;
    gmtime_r(&utc, &t);
    return T(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// A listed recording's start (UTC) in the names' local time.
CalendarTime LocalStart(const RecordFileItem &it)
{
    tm t{};
    t.tm_year = it.year - 1900, t.tm_mon = it.month - 1, t.tm_mday = it.day;
    t.tm_hour = it.hour, t.tm_min = it.minute, t.tm_sec = it.second;
    const time_t local = timegm(&t) + kZone;
    gmtime_r(&local, &t);
    return CalendarTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

class SearchTest : public TempRoot {
protected:
    void Touch(const std::string &rel)
    {
        std::string p = Path("/mnt/sdcard/video/") + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << "x";
    }
    std::vector<RecordFileItem> List(RemoteTimeDay a, RemoteTimeDay b, int *count, int capacity = 100)
    {
        *count = PlayBack_GetRecordFileNum(a, b);
        std::vector<RecordFileItem> items(size_t(capacity > 0 ? capacity : 1));
        int n = PlayBack_GetRecordFileList(items.data(), capacity);
        items.resize(size_t(n > 0 ? n : 0));
        return items;
    }
};

TEST_F(SearchTest, WholeDayListsFinishedRecordingsInTimeOrder)
{
    // Created out of order; the day's folder also holds things that are not
    // recordings.
    Touch("20240315/120000-121500-0000.mp4");
    Touch("20240315/080000-081000-0001.mp4");
    Touch("20240315/130000-000000-0000.mp4"); // being written
    Touch("20240315/notes.mp4.txt");
    Touch("20240315/9-9-9.mp4");
    Touch("20240316/010000-011000-0000.mp4");
    int count = 0;
    auto items = List(L(2024, 3, 15, 0, 0, 0), L(2024, 3, 15, 23, 59, 59), &count);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(items.size(), 2u);
    // At their true times: 08:00 at GMT+8 is 00:00 UTC.
    EXPECT_EQ(items[0].year, 2024);
    EXPECT_EQ(items[0].month, 3);
    EXPECT_EQ(items[0].day, 15);
    EXPECT_EQ(items[0].hour, 0);
    EXPECT_EQ(items[0].type, 1);
    EXPECT_EQ(items[0].status, 1);
    EXPECT_EQ(items[0].duration, 600u);
    EXPECT_EQ(items[1].hour, 4);
    EXPECT_EQ(items[1].duration, 599u); // 900 s reported as 599
    // The exact bytes of an entry.
    const uint8_t want[16] = {0xE8, 0x07, 3, 15, 0, 4, 0, 0, 0, 1, 0, 0, 0x57, 0x02, 0, 0};
    RecordFileItem w{};
    memcpy(&w, want, 16);
    items[1].weekday = 0;
    items[1].reserved[0] = items[1].reserved[1] = 0;
    EXPECT_EQ(memcmp(&items[1], want, 16), 0);
}

TEST_F(SearchTest, WindowAcrossTheYearEndTakesBothDaysInOrder)
{
    // The later day's folder is made first.
    Touch("20250101/000500-001500-0000.mp4");
    Touch("20250101/003000-004000-0000.mp4");
    Touch("20241231/235500-000500-0000.mp4");
    Touch("20241231/234000-235000-0000.mp4");
    int count = 0;
    auto items = List(L(2024, 12, 31, 23, 50, 0), L(2025, 1, 1, 0, 10, 0), &count);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(LocalStart(items[0]).year, 2024);
    EXPECT_EQ(items[0].hour, 15); // UTC
    EXPECT_EQ(items[0].minute, 55);
    EXPECT_EQ(items[0].duration, 600u); // ran past midnight
    EXPECT_EQ(LocalStart(items[1]).year, 2025);
    EXPECT_EQ(items[1].minute, 5);
    EXPECT_EQ(PlayBack_FileNameToSec(235500, 500), 600);
    EXPECT_EQ(PlayBack_FileNameToSec(120000, 121500), 900);
}

// One day folder's steps within the window the count kept: the recordings
// counted (the one being written too) and the finished ones listed.
TEST_F(SearchTest, OneFoldersStepsKeepToTheWindow)
{
    Touch("20240315/080000-081000-0001.mp4");
    Touch("20240315/120000-121500-0000.mp4");
    Touch("20240315/130000-000000-0000.mp4"); // being written
    Touch("20240315/200000-201000-0000.mp4"); // after the window
    PlayBack_GetRecordFileNum(L(2024, 3, 15, 9, 0, 0), L(2024, 3, 15, 19, 0, 0));
    const std::string folder = Path("/mnt/sdcard/video/20240315");
    EXPECT_EQ(PlayBack_GetFileNum(20240315, folder.c_str()), 2);
    RecordFileItem items[4] = {};
    ASSERT_EQ(PlayBack_GetFileInfo(20240315, folder.c_str(), items, 4), 1);
    EXPECT_EQ(items[0].hour, 4); // 12:00 at GMT+8
    EXPECT_EQ(items[0].day, 15);
    EXPECT_EQ(items[0].duration, 599u); // 15 minutes
    EXPECT_EQ(PlayBack_GetFileInfo(20240315, folder.c_str(), items, 0), 0);
    // The folder's day decides the window's keys: the same files as the day before are outside.
    EXPECT_EQ(PlayBack_GetFileNum(20240314, folder.c_str()), 0);
    const std::string none = Path("/mnt/sdcard/video/20240316");
    EXPECT_EQ(PlayBack_GetFileNum(20240316, none.c_str()), -1);
    EXPECT_EQ(PlayBack_GetFileInfo(20240316, none.c_str(), items, 4), -1);
}

TEST_F(SearchTest, ListIsBoundedByTheCallersCapacity)
{
    Touch("20240315/100000-101000-0000.mp4");
    Touch("20240315/110000-111000-0000.mp4");
    Touch("20240315/120000-121000-0000.mp4");
    int count = 0;
    auto items = List(L(2024, 3, 15, 0, 0, 0), L(2024, 3, 15, 23, 59, 59), &count, 2);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(LocalStart(items[1]).hour, 11);
}

TEST_F(SearchTest, MissingRootOrDayOrStartTime)
{
    RecordFileItem item{};
    EXPECT_EQ(PlayBack_GetRecordFileNum(T(2024, 1, 1, 0, 0, 0), T(2024, 1, 2, 0, 0, 0)), -1);
    EXPECT_EQ(PlayBack_GetRecordFileList(&item, 1), -1);
    Touch("20240315/120005-121000-0000.mp4");
    int result = 9;
    CalendarTime at{2024, 3, 16, 12, 0, 5};
    EXPECT_EQ(PlayBack_OpenRecordFile_MP4(&at, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, -1); // no such day
    at = CalendarTime{2024, 3, 15, 12, 0, 0};
    EXPECT_EQ(PlayBack_OpenRecordFile_MP4(&at, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, 0); // needs the exact start second
}

// Recordings made again under a name the card held (a clock set back over
// recorded times) end in the next free number of their type's parity: each
// is listed with its type, opened as itself, and spared by the deletion
// while it plays.
TEST_F(SearchTest, LaterRecordingsOfATakenNameKeepTheirTypeAndPlayAsThemselves)
{
    const std::string dir = Path("/mnt/sdcard/video/20240315/");
    std::filesystem::create_directories(dir);
    // An A-law track of n frames.
    auto make = [&](const std::string &name, uint32_t n) {
        MP4FileHandle f = MP4CreateEx((dir + name).c_str());
        MP4TrackId a = MP4AddALawAudioTrack(f, 8000, 320);
        uint8_t frame[320] = {};
        for (uint32_t i = 0; i < n; i++)
            MP4WriteSample(f, a, frame, 320);
        MP4Close(f);
    };
    make("120000-120010-0000.mp4", 1);
    make("120000-120010-0002.mp4", 2);
    make("120000-120010-0004.mp4", 3);
    make("130000-130010-0001.mp4", 4);
    make("130000-130010-0003.mp4", 5);
    int count = 0;
    auto items = List(L(2024, 3, 15, 0, 0, 0), L(2024, 3, 15, 23, 59, 59), &count);
    EXPECT_EQ(count, 5);
    ASSERT_EQ(items.size(), 5u);
    const std::vector<RecordDayFile> files = ListedIn(20240315);
    ASSERT_EQ(files.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) {
        SCOPED_TRACE(files[i].path);
        const int type = i < 3 ? 0 : 1;
        EXPECT_EQ(items[i].type, type);
        EXPECT_EQ(items[i].duration, 10u);
        EXPECT_EQ(files[i].type, type);
        Mp4MuxHandle *h = PlayBack_OpenDayFile(files[i]);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(MP4GetTrackNumberOfSamples(h->file, h->audioTrack), i + 1);
        PlayBack_CloseRecordFile(h);
        delete h;
    }
    // The one opened last plays: the oldest others go first.
    ASSERT_EQ(files[1].path, dir + "120000-120010-0002.mp4");
    Mp4MuxHandle *h = PlayBack_OpenDayFile(files[1]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_EQ(Record_DelRecordFile(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "120000-120010-0000.mp4"));
    EXPECT_TRUE(std::filesystem::exists(dir + "120000-120010-0002.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir + "120000-120010-0004.mp4"));
    PlayBack_CloseRecordFile(h);
    delete h;
}

// Local time set by the zone so that the recording starts a few seconds
// before midnight.
void LocalClockNear(int secondOfDay)
{
    time_t now = time(nullptr);
    int u = int(now % 86400);
    int o = ((secondOfDay - u) % 86400 + 86400) % 86400;
    if (o > 43200)
        o -= 86400;
    int a = o < 0 ? -o : o;
    char tz[40];
    snprintf(tz, sizeof tz, "TST%c%02d:%02d:%02d", o >= 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    setenv("TZ", tz, 1);
    tzset();
}

TEST_F(SearchTest, DayListsAndFilesOfADayInOrderWithTheOneAcrossMidnight)
{
    Touch("20240316/010000-011000-0000.mp4");
    Touch("20240315/235500-000500-0000.mp4"); // ran past midnight
    Touch("20240315/120000-121500-0001.mp4");
    Touch("20240315/130000-000000-0000.mp4"); // being written
    Touch("20240315/080000-081000-0000.mp4");
    Touch("notaday/080000-081000-0000.mp4");
    std::vector<int> days;
    ASSERT_EQ(PlayBack_ListDays(&days), 2);
    EXPECT_EQ(days, (std::vector<int>{20240315, 20240316}));
    std::vector<RecordDayFile> files = ListedIn(20240315);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].start, 80000);
    EXPECT_EQ(files[1].start, 120000);
    EXPECT_EQ(files[1].type, 1);
    EXPECT_EQ(files[2].start, 235500);
    EXPECT_EQ(files[2].end, 500);
    EXPECT_EQ(files[2].path, Path("/mnt/sdcard/video/20240315/235500-000500-0000.mp4"));
    // Each with its true start: its name's time less GMT+8.
    EXPECT_EQ(files[2].utc, int64_t(1710518100)); // 2024-03-15 15:55:00 UTC
    EXPECT_TRUE(ListedIn(20240317).empty());
    std::filesystem::remove_all(Path("/mnt/sdcard/video"));
    EXPECT_EQ(PlayBack_ListDays(&days), -1);
    EXPECT_EQ(PlayBack_ListFiles(0, 86400, &files), -1);
}

// 75 frames at 25 fps (40 ms each) with a key frame every 25, and one 40 ms
// A-law frame per video frame.
class FindSampleTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        std::vector<TestFrame> frames = EncodeTestVideo("libx264", 160, 120, 25, 75, 25);
        ASSERT_EQ(frames.size(), 75u);
        const std::string path = Path("/rec.mp4");
        Mp4MuxParam param{path.c_str(), 160, 120, 25, {0, 0, 0}, MP4MUX_VIDEO_H264, 8000, 1, 0};
        Mp4MuxHandle *w = MP4V2_MUX_CreateFile(&param);
        ASSERT_NE(w, nullptr);
        std::vector<uint8_t> alaw(320, 0xD5);
        for (size_t i = 0; i < frames.size(); i++) {
            Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, i * 40};
            ASSERT_EQ(MP4V2_MUX_WriteVideo(w, &f), MP4MUX_OK);
            Mp4MuxFrame a{alaw.data(), 320, 0, i * 40};
            ASSERT_EQ(MP4V2_MUX_WriteAudio(w, &a), MP4MUX_OK);
        }
        ASSERT_EQ(MP4V2_MUX_CloseFile(w), MP4MUX_OK);
        ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, path.c_str()), 1);
    }
    void TearDown() override
    {
        PlayBack_CloseRecordFile(&h);
        TempRoot::TearDown();
    }
    Mp4MuxHandle h;
};

TEST_F(FindSampleTest, SampleAtAnOffsetAndTheKeyFrameAtOrBeforeIt)
{
    struct Case {
        uint64_t offsetUs;
        bool sync;
        uint32_t id;
        uint64_t startUs;
    } cases[] = {
        {0, false, 1, 0},
        {1500000, false, 38, 1480000}, // inside sample 38 (1.48 s .. 1.52 s)
        {1480000, false, 38, 1480000},
        {1500000, true, 26, 1000000}, // key frames: 1, 26, 51
        {1000000, true, 26, 1000000},
        {999999, true, 1, 0},
        {60000000, false, 75, 2960000}, // past the end: the last one
        {60000000, true, 51, 2000000},
    };
    for (const Case &c : cases) {
        uint64_t start = 1;
        EXPECT_EQ(PlayBack_FindSample(&h, h.videoTrack, c.offsetUs, c.sync, &start), c.id) << c.offsetUs;
        EXPECT_EQ(start, c.startUs) << c.offsetUs;
    }
    uint64_t start = 0;
    EXPECT_EQ(PlayBack_FindSample(&h, h.audioTrack, 1500000, false, &start), 38u);
    EXPECT_EQ(start, 1480000u);
    // The audio samples' durations pace the playback: 320 A-law bytes, 40 ms.
    uint8_t audio[1024];
    uint64_t duration = 0;
    EXPECT_EQ(PlayBack_ReadRecordAudioData(&h, audio, sizeof audio, 2, &duration), 320);
    EXPECT_EQ(duration, 40000u);
    Mp4MuxHandle closed;
    EXPECT_EQ(PlayBack_FindSample(&closed, 1, 0, false, nullptr), 0u);
}

class MidnightTest : public RecordTest {
protected:
    // Puts midnight a few seconds ahead at the record thread's first read of
    // the card, right before it names its first segment; clockSet then holds
    // the time it was set. Set any earlier, the seconds a starved process may
    // take to start the recorder's threads carry the recording's start past
    // midnight.
    void MidnightAtRecorderStart()
    {
        onCardRead = [this] {
            char name[16] = {};
            if (clockSet == 0 && pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
                strcmp(name, "Reccord_SDCard") == 0) {
                LocalClockNear(86400 - 3);
                clockSet = time(nullptr);
            }
        };
    }
    // Written on the record thread; a member, as the hook may run until the
    // threads are joined after the test body.
    std::atomic<time_t> clockSet{0};
};

TEST_F(MidnightTest, RecordingAcrossMidnightIsFoundAndReadBackFrameExact)
{
    MidnightAtRecorderStart();
    Start(1, true, "H264", 600, 2);
    ASSERT_TRUE(WaitFor([this] { return clockSet != 0; }, 60));
    const time_t now = clockSet;
    struct tm a {
    }, b{};
    localtime_r(&now, &a);
    time_t next = now + 86400;
    localtime_r(&next, &b);
    // Past midnight: the next day's segment, with a second of frames.
    ASSERT_TRUE(WaitFor([this] { return Files().size() >= 2; }, 30));
    const size_t handed = stream->Handed().size();
    ASSERT_TRUE(WaitFor([&] { return stream->Handed().size() >= handed + 25; }, 30));
    // The list leaves out a segment still being written.
    ASSERT_TRUE(StopRecording());

    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 2u);
    char d1[16], d2[16];
    strftime(d1, sizeof d1, "%Y%m%d", &a);
    strftime(d2, sizeof d2, "%Y%m%d", &b);
    EXPECT_EQ(files[0].dir, d1);
    EXPECT_EQ(files[1].dir, d2);
    EXPECT_EQ(files[0].name.substr(0, 4), "2359");
    EXPECT_EQ(files[1].name.substr(0, 2), "00");

    int count = PlayBack_GetRecordFileNum(L(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, 23, 59, 0),
                                          L(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, 0, 1, 0));
    ASSERT_EQ(count, 2);
    RecordFileItem items[2] = {};
    ASSERT_EQ(PlayBack_GetRecordFileList(items, 2), 2);

    // Opened by their start times, the two recordings hold exactly the frames
    // handed out from the first key frame on.
    std::vector<std::vector<std::vector<uint8_t>>> all;
    for (auto &item : items) {
        const CalendarTime it = LocalStart(item);
        CalendarTime t = it;
        MP4TrackId v = 0, au = 0;
        int result = 0;
        Mp4MuxHandle *h = PlayBack_OpenRecordFile_MP4(&t, &v, &au, &result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(result, 1);
        EXPECT_NE(v, 0u);
        EXPECT_NE(au, 0u);
        int secs = 0, fps = 0, nv = 0, na = 0;
        ASSERT_EQ(PlayBack_GetRecordFileInfo_MP4(h, &secs, &fps, &nv, &na), 1);
        uint8_t audio[1024];
        EXPECT_EQ(PlayBack_ReadRecordAudioData(h, audio, sizeof audio, 1), 320);
        PlayBack_CloseRecordFile(h);
        delete h;
        std::string dir = std::to_string(it.year * 10000 + it.month * 100 + it.day);
        char name[32];
        snprintf(name, sizeof name, "%02d%02d%02d", it.hour, it.minute, it.second);
        for (auto &f : files)
            if (f.dir == dir && f.name.substr(0, 6) == name) {
                auto s = Samples(f.path);
                EXPECT_EQ(int(s.size()), nv);
                all.insert(all.end(), s.begin(), s.end());
            }
    }
    ExpectHandedFromFirstKey(all);
}

} // namespace
