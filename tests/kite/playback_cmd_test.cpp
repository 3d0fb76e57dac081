// The playback commands' wire formats and the choice of the recording a
// start or a seek plays from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PlayBackRecord.h"
#include "test_support.h"
#include "test_video.h"
#include "wall_clock.h"

namespace {

RecordFileItem Item(int hour, int minute, uint32_t duration)
{
    RecordFileItem it{};
    it.year = 2024;
    it.month = 3;
    it.day = 15;
    it.hour = uint8_t(hour);
    it.minute = uint8_t(minute);
    it.type = 1;
    it.status = 1;
    it.duration = duration;
    return it;
}

TEST(PlaybackSearchReply, PacketsOfFiftyWithTheTotalAndTheEndFlagOnTheLast)
{
    std::vector<RecordFileItem> items;
    for (int i = 0; i < 120; i++)
        items.push_back(Item(i / 60, i % 60, 599));
    auto packets = AppPlayBack_SearchPackets(items.data(), 120);
    ASSERT_EQ(packets.size(), 3u);
    const int counts[] = {50, 50, 20};
    for (int p = 0; p < 3; p++) {
        EXPECT_EQ(packets[size_t(p)][4], 120) << p; // total, in every packet
        EXPECT_EQ(packets[size_t(p)][8], p);
        EXPECT_EQ(packets[size_t(p)][9], p == 2 ? 1 : 0);
        EXPECT_EQ(packets[size_t(p)][10], counts[p]);
    }
    // The third packet's entries are 100..119, the rest of its slots zero.
    EXPECT_EQ(packets[2][12 + 5], 100 / 60);
    EXPECT_EQ(packets[2][12 + 6], 100 % 60);
    for (size_t i = 12 + 20 * 16; i < 828; i++)
        ASSERT_EQ(packets[2][i], 0) << i;
}

TEST(PlaybackSearchReply, OnePacketBytes)
{
    RecordFileItem it = Item(8, 30, 600);
    it.second = 5;
    auto packets = AppPlayBack_SearchPackets(&it, 1);
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<uint8_t> head = {
        0,    0,    0, 0,                           // channel
        1,    0,    0, 0,                           // total
        0,    1,    1, 0,                           // index, end, count, reserved
        0xE8, 0x07, 3, 15, 0, 8, 30, 5, 1, 1, 0, 0, // 2024-03-15 08:30:05, alarm, status 1
        0x58, 0x02, 0, 0,                           // 600 s
    };
    EXPECT_EQ(std::vector<uint8_t>(packets[0].begin(), packets[0].begin() + 28), head);
}

class PlaybackDayList : public TempRoot {};

TEST_F(PlaybackDayList, FoldersInDateOrderColonSeparatedAtMost111)
{
    uint8_t reply[kDayListReplySize];
    EXPECT_EQ(AppPlayBack_DayList(reply), -1); // no card folder
    const std::string video = Path("/mnt/sdcard/video/");
    std::filesystem::create_directories(video + "20240316");
    std::filesystem::create_directories(video + "20240315");
    std::filesystem::create_directories(video + "backup");
    ASSERT_EQ(AppPlayBack_DayList(reply), 2);
    const char expect[] = "\0\0\0\0"
                          "20240315:20240316:"; // and its NUL
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), sizeof expect), std::string(expect, sizeof expect));
    for (int month = 1; month <= 5; month++)
        for (int day = 1; day <= 24; day++) // 120 more days of 2020
            std::filesystem::create_directories(video + std::to_string(20200000 + month * 100 + day));
    ASSERT_EQ(AppPlayBack_DayList(reply), 111);
    EXPECT_EQ(reply[4 + 111 * 9 - 1], ':');
    for (size_t i = 4 + 111 * 9; i < sizeof reply; i++)
        ASSERT_EQ(reply[i], 0) << i;
}

// A listed recording of a day whose names are in UTC: its true start is its
// name's second of the day.
RecordDayFile F(int start, int end, int type, const char *path)
{
    return RecordDayFile{start, end, type, path, start / 10000 * 3600 + start / 100 % 100 * 60 + start % 100};
}

struct FindCase {
    int target; // HHMMSS
    int index;
    int jump;
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << "target " << c.target; }

class PlaybackFindFile : public ::testing::TestWithParam<FindCase> {};

TEST_P(PlaybackFindFile, CoveringRecordingElseTheNextOne)
{
    const std::vector<RecordDayFile> files = {F(80000, 81000, 0, "a"), F(120000, 121500, 1, "b"),
                                              F(235500, 500, 0, "c")};
    const FindCase &c = GetParam();
    int jump = -7;
    int at = c.target / 10000 * 3600 + c.target / 100 % 100 * 60 + c.target % 100;
    EXPECT_EQ(AppPlayBack_FindFile(files, at, -1, 0, &jump), c.index);
    EXPECT_EQ(jump, c.jump);
}

INSTANTIATE_TEST_SUITE_P(Times, PlaybackFindFile,
                         ::testing::Values(FindCase{80000, 0, 0},      // a start exactly
                                           FindCase{80512, 0, 312},    // inside the first
                                           FindCase{80959, 0, 599},    // its last second
                                           FindCase{81000, 1, 0},      // its end: not in it
                                           FindCase{70000, 0, 0},      // before all: the first
                                           FindCase{90000, 1, 0},      // a gap: the next one
                                           FindCase{121459, 1, 899},   // inside the second
                                           FindCase{235900, 2, 240},   // the one across midnight
                                           FindCase{235959, 2, 299})); // ... to the day's end

TEST(PlaybackFindFile, NothingAtOrAfterTheTime)
{
    const std::vector<RecordDayFile> files = {F(80000, 81000, 0, "a")};
    int jump = 0;
    EXPECT_EQ(AppPlayBack_FindFile(files, 9 * 3600, -1, 0, &jump), -1);
    EXPECT_EQ(AppPlayBack_FindFile({}, 0, -1, 0, &jump), -1);
}

// A day whose times overlap, as after the clock was set back: 091134-091144
// was made before 091137-091149, two continuous recordings and an alarm one
// share a start second.
struct OverlapCase {
    int target; // HHMMSS
    int type;   // as listed, -1 not said
    int nth;    // order among those of that start and type, as listed
    int index;
    int jump;
};

void PrintTo(const OverlapCase &c, std::ostream *os)
{
    *os << "target " << c.target << " type " << c.type << " nth " << c.nth;
}

class PlaybackFindOverlapping : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(PlaybackFindOverlapping, TheRecordingThatStartsThenElseTheLatestToStart)
{
    const std::vector<RecordDayFile> files = {F(91134, 91144, 0, "a"), F(91137, 91149, 0, "b"),
                                              F(91240, 91250, 0, "c"), F(91249, 91259, 0, "d"),
                                              F(91249, 91300, 0, "e"), F(91249, 91309, 1, "f")};
    const OverlapCase &c = GetParam();
    int jump = -7;
    int at = c.target / 10000 * 3600 + c.target / 100 % 100 * 60 + c.target % 100;
    EXPECT_EQ(AppPlayBack_FindFile(files, at, c.type, c.nth, &jump), c.index);
    EXPECT_EQ(jump, c.jump);
}

INSTANTIATE_TEST_SUITE_P(Times, PlaybackFindOverlapping,
                         ::testing::Values(OverlapCase{91137, -1, 0, 1, 0}, // its own start, inside the earlier one
                                           OverlapCase{91140, -1, 0, 1, 3}, // held by both: the later start
                                           OverlapCase{91144, -1, 0, 1, 7}, // the earlier one's end
                                           OverlapCase{91249, 1, 0, 5, 0},  // the alarm one, listed as alarm
                                           OverlapCase{91249, 0, 0, 3, 0},  // the first continuous one
                                           OverlapCase{91249, 0, 1, 4, 0},  // the second
                                           OverlapCase{91249, 0, 5, 4, 0},  // fewer than listed: the last
                                           OverlapCase{91249, -1, 1, 3, 0}, // type not said: the first listed
                                           OverlapCase{91240, 1, 0, 2, 0},  // none of that type starts then
                                           OverlapCase{91300, -1, 0, 5, 11},
                                           OverlapCase{91200, -1, 0, 2, 0}, // a gap: the next one
                                           OverlapCase{91309, -1, 0, -1, 0}));

// The playback of a day whose recordings were made at GMT+8, then GMT-5,
// then GMT+5:45 (the zone now), each named in its zone's local time and
// listed so in the order made. True starts (UTC, 2024-03-15): 02:00 and
// 02:10 at GMT+8, 02:13 and the alarm 02:25 at GMT-5, 02:31 at GMT+5:45.
class PlaybackZonedDay : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        WallClockSetZoneSource([] { return 5 * 3600 + 45 * 60; });
        const std::string video = Path("/mnt/sdcard/video/");
        std::string list;
        for (const char *n : kNames) {
            if (std::string(n).rfind("zone", 0) == 0) {
                list += std::string(n) + "\n";
                continue;
            }
            std::filesystem::create_directories(std::filesystem::path(video + n).parent_path());
            std::ofstream(video + n) << "recording";
            list += std::string(n) + "\n";
        }
        std::ofstream(Path("/mnt/sdcard/.video_order")) << list;
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        TempRoot::TearDown();
    }
    static int64_t Utc(int hour, int minute, int second) { return 1710460800 + hour * 3600 + minute * 60 + second; }
    static constexpr const char *kNames[] = {
        "zone +08:00", "20240315/100000-101000-0000.mp4", "20240315/101000-101300-0000.mp4",
        "zone -05:00", "20240314/211300-212000-0000.mp4", "20240314/212500-212530-0001.mp4",
        "zone +05:45", "20240315/081600-082600-0000.mp4"};
};

// The day (at GMT+5:45) holds all five, in the order of their true starts;
// the one a listed time names, or the one that holds a time, is found by
// that true time.
TEST_F(PlaybackZonedDay, RecordingsOfTheDayAtTheirTrueStarts)
{
    std::vector<RecordDayFile> files;
    ASSERT_EQ(AppPlayBack_ScanFileList(Utc(2, 13, 0), &files), 5);
    const int64_t starts[] = {Utc(2, 0, 0), Utc(2, 10, 0), Utc(2, 13, 0), Utc(2, 25, 0), Utc(2, 31, 0)};
    const int names[] = {1, 2, 4, 5, 7};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(files[i].utc, starts[i]) << i;
        EXPECT_EQ(files[i].path, Path("/mnt/sdcard/video/") + kNames[names[i]]) << i;
    }
    int jump = -1;
    EXPECT_EQ(AppPlayBack_FindFile(files, Utc(2, 13, 0), 0, 0, &jump), 2);
    EXPECT_EQ(jump, 0);
    EXPECT_EQ(AppPlayBack_FindFile(files, Utc(2, 25, 0), 1, 0, &jump), 3);
    EXPECT_EQ(AppPlayBack_FindFile(files, Utc(2, 15, 30), -1, 0, &jump), 2);
    EXPECT_EQ(jump, 150);
    // The day before at GMT+5:45 holds none of them.
    EXPECT_EQ(AppPlayBack_ScanFileList(Utc(2, 13, 0) - 86400, &files), 0);
}

struct WireCase {
    std::vector<uint8_t> wire;
    bool valid;
};

void PrintTo(const WireCase &c, std::ostream *os)
{
    for (uint8_t b : c.wire)
        *os << ' ' << unsigned(b);
}

class PlaybackWireTime : public ::testing::TestWithParam<WireCase> {};

TEST_P(PlaybackWireTime, OnlyRealDateTimesPass)
{
    CalendarTime t{};
    EXPECT_EQ(AppPlayBack_WireTime(GetParam().wire.data(), &t), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Times, PlaybackWireTime,
                         ::testing::Values(WireCase{{0xE8, 0x07, 2, 29, 4, 23, 59, 59}, true}, // 2024-02-29 23:59:59
                                           WireCase{{0xE7, 0x07, 2, 29, 0, 12, 0, 0}, false}, // 2023 has no 29 February
                                           WireCase{{0xE8, 0x07, 13, 1, 0, 12, 0, 0}, false}, // month 13
                                           WireCase{{0xE8, 0x07, 4, 31, 0, 12, 0, 0}, false}, // 31 April
                                           WireCase{{0xE8, 0x07, 3, 0, 0, 12, 0, 0}, false},  // day 0
                                           WireCase{{0xE8, 0x07, 3, 1, 0, 24, 0, 0}, false},  // hour 24
                                           WireCase{{0xE8, 0x07, 3, 1, 0, 0, 60, 0}, false},  // minute 60
                                           WireCase{{0xE8, 0x07, 3, 1, 0, 0, 0, 60}, false},  // second 60
                                           WireCase{{0xB1, 0x07, 12, 31, 0, 23, 0, 0}, false},   // 1969
                                           WireCase{{0xFF, 0xFF, 12, 31, 0, 23, 0, 0}, false})); // year 65535

TEST(PlaybackWireTime, FieldsAsSent)
{
    const uint8_t wire[8] = {0xE8, 0x07, 3, 15, 5, 8, 30, 5};
    CalendarTime t{};
    ASSERT_TRUE(AppPlayBack_WireTime(wire, &t));
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 5);
}

// The session table without threads: a disconnect stops only the playbacks
// its channel started; the length is the session's; the table is reset.
TEST(PlaybackTable, DisconnectStopsTheChannelsOwnAndInitClearsAll)
{
    AppPlayBack_Init();
    for (int i = 0; i < kPlaybackSessions; i++) {
        EXPECT_EQ(PlayBackInfoManage[i].cmdAvIndex, -1);
        EXPECT_EQ(PlayBackInfoManage[i].sid, -1);
    }
    auto set = [](int sid, int owner, int length) {
        PlaybackSession &s = PlayBackInfoManage[sid];
        s.sid = sid;
        s.cmdAvIndex = owner;
        s.state = PLAYST_PLAY;
        s.run = true;
        s.length = length;
    };
    set(1, 3, 600);
    set(4, 3, 120);
    set(5, 7, 599);
    AppPlayBack_Disconnect(3);
    EXPECT_EQ(PlayBackInfoManage[1].state, PLAYST_STOP);
    EXPECT_FALSE(PlayBackInfoManage[1].run);
    EXPECT_EQ(PlayBackInfoManage[4].state, PLAYST_STOP);
    EXPECT_EQ(PlayBackInfoManage[5].state, PLAYST_PLAY) << "another channel's";
    EXPECT_TRUE(PlayBackInfoManage[5].run);
    AppPlayBack_Disconnect(-1); // a free slot's owner is -1: nothing
    EXPECT_EQ(PlayBackInfoManage[0].state, PLAYST_IDLE);

    int sid = 5;
    EXPECT_EQ(AppPlayBack_GetRecordFileTimeLen(&sid), 599);
    sid = 4;
    EXPECT_EQ(AppPlayBack_GetRecordFileTimeLen(&sid), 120);
    sid = kPlaybackSessions;
    EXPECT_EQ(AppPlayBack_GetRecordFileTimeLen(&sid), -1);
    EXPECT_EQ(AppPlayBack_GetRecordFileTimeLen(nullptr), -1);

    AppPlayBack_Init();
    for (int i : {1, 4, 5}) {
        EXPECT_EQ(PlayBackInfoManage[i].state, PLAYST_IDLE);
        EXPECT_EQ(PlayBackInfoManage[i].cmdAvIndex, -1);
        EXPECT_EQ(PlayBackInfoManage[i].sid, -1);
        EXPECT_EQ(PlayBackInfoManage[i].length, 0);
    }
}

} // namespace

// ---- the frame duration of a recording ---------------------------------------

namespace {

struct FrameDurationCase {
    const char *name;
    std::vector<uint64_t> ts; // ms of each video frame
    uint64_t us;              // GetVideoFrameDuration
};

void PrintTo(const FrameDurationCase &c, std::ostream *os) { *os << c.name; }

// Frame times: `n` frames `step` ms apart, going on from `from`.
std::vector<uint64_t> Times(std::vector<uint64_t> from, int n, uint64_t step)
{
    uint64_t t = from.empty() ? 0 : from.back() + step;
    for (int i = 0; i < n; i++, t += step)
        from.push_back(t);
    return from;
}

class PlaybackFrameDuration : public TempRoot, public ::testing::WithParamInterface<FrameDurationCase> {};

} // namespace

TEST_P(PlaybackFrameDuration, MeanFromTheFifthSampleOverTwoSeconds)
{
    static const std::vector<TestFrame> frames = EncodeTestVideo("libx264", 160, 120, 25, 120, 25);
    const FrameDurationCase &c = GetParam();
    ASSERT_GE(frames.size(), c.ts.size());
    const std::string path = Path("/rec.mp4");
    Mp4MuxParam param{path.c_str(), 160, 120, 25, {0, 0, 0}, MP4MUX_VIDEO_H264, 8000, 1, 0};
    Mp4MuxHandle *w = MP4V2_MUX_CreateFile(&param);
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < c.ts.size(); i++) {
        Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, c.ts[i]};
        ASSERT_EQ(MP4V2_MUX_WriteVideo(w, &f), MP4MUX_OK);
    }
    ASSERT_EQ(MP4V2_MUX_CloseFile(w), MP4MUX_OK);
    Mp4MuxHandle h;
    ASSERT_EQ(PlayBack_OpenRecordFileByName_MP4(&h, path.c_str()), 1);
    EXPECT_EQ(GetVideoFrameDuration(&h), c.us);
    PlayBack_CloseRecordFile(&h);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, PlaybackFrameDuration,
    ::testing::Values(FrameDurationCase{"steady25fps", Times({}, 75, 40), 40000},
                      // The first four samples last 100 ms each: not counted.
                      FrameDurationCase{"unevenStart", Times(Times({}, 4, 100), 71, 40), 40000},
                      // 50 samples of 40 ms from the fifth make 2 s: the
                      // slower frames after them are not counted.
                      FrameDurationCase{"slowerAfterTwoSeconds", Times(Times({}, 55, 40), 40, 100), 40000},
                      // 1 s of 20 fps: its samples from the fifth to the last.
                      FrameDurationCase{"shorterThanTwoSeconds", Times({}, 20, 50), 50000},
                      FrameDurationCase{"fourSamples", Times({}, 4, 40), 0}),
    [](const ::testing::TestParamInfo<FrameDurationCase> &info) { return std::string(info.param.name); });
