// The recording search as a viewer sends it, over the card's folder: every
// window is answered, whatever the card holds in it.
#include <filesystem>
#include <fstream>

#include "kite_cmd_fixture.h"
#include "le_bytes.h"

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

} // namespace
