// The recording search as a viewer sends it, over the card's folder: every
// window is answered, whatever the card holds in it, and each recording is
// listed at its true time whatever zone it was made in.
#include <array>
#include <filesystem>
#include <fstream>

#include "TimeProcess.h"
#include "kite_cmd_fixture.h"
#include "le_bytes.h"
#include "wall_clock.h"

namespace {

// The files a card's day folder holds, and what the search of that day answers.
struct SearchCase {
    const char *name;
    std::vector<const char *> files; // in /mnt/sdcard/video/20240315
    int entries;                     // -1: the 28-byte empty answer
    std::vector<int> nth = {};       // each entry's order among those of its start and type
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class PlaybackSearch : public KiteCmdTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    // 0x318 for the whole of 2024-03-15 and the days around it (UTC on the
    // wire, whatever the camera's zone).
    static Bytes Window()
    {
        Bytes req(24, 0);
        const uint8_t from[8] = {0xE8, 0x07, 3, 14, 0, 0, 0, 0}, to[8] = {0xE8, 0x07, 3, 16, 0, 23, 59, 59};
        std::copy(from, from + 8, req.begin() + 4);
        std::copy(to, to + 8, req.begin() + 12);
        return req;
    }
};

TEST_P(PlaybackSearch, EveryWindowIsAnswered)
{
    const SearchCase &c = GetParam();
    const std::string day = Path("/mnt/sdcard/video/20240315");
    std::filesystem::create_directories(day);
    for (const char *f : c.files)
        std::ofstream(day + "/" + f) << "recording"; // an empty file is no recording
    Run(0x318, Window());
    KiteReply r = Reply();
    ASSERT_EQ(r.code, 0x319) << "no answer";
    if (c.entries < 0) {
        EXPECT_EQ(r.data, Zeros(28));
        return;
    }
    ASSERT_EQ(r.data.size(), 828u);
    EXPECT_EQ(LeGet32(r.data.data() + 4), uint32_t(c.entries));
    EXPECT_EQ(r.data[9], 1); // the last packet
    EXPECT_EQ(r.data[10], c.entries);
    for (size_t i = 0; i < c.nth.size(); i++)
        EXPECT_EQ(LeGet16(r.data.data() + 12 + i * 16 + 10), c.nth[i]) << i;
    // Nothing more follows the last packet.
    EXPECT_EQ(Reply(300).code, -1);
}

INSTANTIATE_TEST_SUITE_P(Cards, PlaybackSearch,
                         ::testing::Values(SearchCase{"Empty", {}, -1},
                                           // A fresh start: the first segment is still being written.
                                           SearchCase{"OnlyTheSegmentBeingWritten", {"083000-000000-0000.mp4"}, -1},
                                           SearchCase{"AFinishedOneAndTheSegmentBeingWritten",
                                                      {"082000-083000-0000.mp4", "083000-000000-0000.mp4"},
                                                      1},
                                           // After the clock was set back: two continuous recordings and an
                                           // alarm one share a start second.
                                           SearchCase{"SharedStartSeconds",
                                                      {"082000-082006-0000.mp4", "082000-082007-0000.mp4",
                                                       "082000-082010-0001.mp4", "082005-082011-0000.mp4"},
                                                      4,
                                                      {0, 1, 0, 0}}),
                         [](const ::testing::TestParamInfo<SearchCase> &i) { return std::string(i.param.name); });

// A card recorded at GMT+8, then at GMT-5, then at GMT+5:45 (the zone now):
// each name holds the local time of its zone, which the list of the order
// made tells. True times (UTC, 2024-03-15):
//   02:00:00-02:10:00 and 02:10:00-02:13:00 at GMT+8 (named 10:00 and 10:10),
//   02:13:00-02:20:00 and the alarm 02:25:00-02:25:30 at GMT-5 (named 21:13
//   and 21:25 on the 14th), 02:31:00-02:41:00 at GMT+5:45 (named 08:16).
// On the wire a search asks for a UTC window and gets each recording at its
// true start.
struct ZonedCase {
    const char *name;
    uint8_t from[3], to[3];             // hour, minute, second of 2024-03-15, UTC
    std::vector<std::array<int, 4>> is; // listed: hour, minute, type, duration
};

void PrintTo(const ZonedCase &c, std::ostream *os) { *os << c.name; }

class ZonedSearch : public KiteCmdTest, public ::testing::WithParamInterface<ZonedCase> {
protected:
    void SetUp() override
    {
        KiteCmdTest::SetUp();
        WallClockSetZoneSource(CameraZoneOffset);
        const std::string video = Path("/mnt/sdcard/video/");
        const char *names[] = {"20240315/100000-101000-0000.mp4", "20240315/101000-101300-0000.mp4",
                               "20240314/211300-212000-0000.mp4", "20240314/212500-212530-0001.mp4",
                               "20240315/081600-082600-0000.mp4"};
        for (const char *n : names) {
            std::filesystem::create_directories(std::filesystem::path(video + n).parent_path());
            std::ofstream(video + n) << "recording";
        }
        std::ofstream(Path("/mnt/sdcard/.video_order")) << "zone +08:00\n"
                                                        << names[0] << "\n"
                                                        << names[1] << "\nzone -05:00\n"
                                                        << names[2] << "\n"
                                                        << names[3] << "\nzone +05:45\n"
                                                        << names[4] << "\n";
        Run(0x332E, TextAt({}, 0, "GMT+05:45"));
        ASSERT_EQ(Reply().code, 0x332F);
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        KiteCmdTest::TearDown();
    }
};

TEST_P(ZonedSearch, ListsEachRecordingAtItsTrueTime)
{
    const ZonedCase &c = GetParam();
    Bytes req(24, 0);
    const uint8_t from[8] = {0xE8, 0x07, 3, 15, 0, c.from[0], c.from[1], c.from[2]};
    const uint8_t to[8] = {0xE8, 0x07, 3, 15, 0, c.to[0], c.to[1], c.to[2]};
    std::copy(from, from + 8, req.begin() + 4);
    std::copy(to, to + 8, req.begin() + 12);
    Run(0x318, req);
    KiteReply r = Reply();
    ASSERT_EQ(r.code, 0x319);
    ASSERT_EQ(r.data.size(), 828u);
    ASSERT_EQ(r.data[10], c.is.size());
    for (size_t i = 0; i < c.is.size(); i++) {
        SCOPED_TRACE(i);
        const uint8_t *e = r.data.data() + 12 + i * 16;
        EXPECT_EQ(Bytes(e, e + 10),
                  (Bytes{0xE8, 0x07, 3, 15, 0, uint8_t(c.is[i][0]), uint8_t(c.is[i][1]), 0, uint8_t(c.is[i][2]), 1}));
        EXPECT_EQ(LeGet32(e + 12), uint32_t(c.is[i][3]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ZonedSearch,
    ::testing::Values(ZonedCase{"TheWholeHourInTrueOrder",
                                {2, 0, 0},
                                {2, 59, 59},
                                {{2, 0, 0, 600}, {2, 10, 0, 180}, {2, 13, 0, 420}, {2, 25, 1, 30}, {2, 31, 0, 600}}},
                      // Three minutes: the first recording made at GMT-5 alone.
                      ZonedCase{"ThreeMinutesAfterTheFirstChange", {2, 12, 0}, {2, 15, 0}, {{2, 13, 0, 420}}},
                      ZonedCase{"TheAlarmOneAtGmtMinus5", {2, 24, 0}, {2, 26, 0}, {{2, 25, 1, 30}}},
                      ZonedCase{"TheOneMadeInTheZoneNow", {2, 30, 0}, {2, 40, 0}, {{2, 31, 0, 600}}}),
    [](const ::testing::TestParamInfo<ZonedCase> &i) { return std::string(i.param.name); });

} // namespace
