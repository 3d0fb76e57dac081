// The oldest-first deletion against the list of the order made as a card can
// hold it (a line cut by a power cut, junk, recordings it lacks), and the
// naming of a recording while a deletion pass walks the card.
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "held_walk.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class DeletionTest : public TempRoot {
protected:
    std::string Video(const std::string &rel) const { return Path("/mnt/sdcard/video/") + rel; }
    // A finished recording at rel ("YYYYMMDD/name") on the card.
    void Put(const std::string &rel)
    {
        std::filesystem::create_directories(std::filesystem::path(Video(rel)).parent_path());
        WriteFile(Video(rel), "recording " + rel);
    }
    // A recording named as the recorder names it at its end: listed as made
    // now.
    void Make(const std::string &rel)
    {
        const std::string day = rel.substr(0, 8), dir = Video(day);
        record_layout::RecName r;
        ASSERT_TRUE(record_layout::ParseRecording(rel.substr(9), &r)) << rel;
        std::filesystem::create_directories(dir);
        record_layout::RecName open = r;
        open.end = 0;
        const std::string from = dir + "/" + record_layout::RecordingName(open);
        WriteFile(from, "recording " + rel);
        ASSERT_EQ(record_layout::MoveToFreeName(from, dir, r), Video(rel));
    }
    // Deletion passes take the recordings in order, each before any later
    // one (a pass may remove an emptied day folder instead).
    void ExpectDeletedInOrder(const std::vector<std::string> &order)
    {
        for (size_t i = 0; i < order.size(); i++) {
            for (int pass = 0; pass < 3 && std::filesystem::exists(Video(order[i])); pass++)
                ASSERT_EQ(Record_DelRecordFile(), 1) << "before " << order[i];
            EXPECT_FALSE(std::filesystem::exists(Video(order[i]))) << order[i] << " not deleted";
            for (size_t j = i + 1; j < order.size(); j++)
                EXPECT_TRUE(std::filesystem::exists(Video(order[j])))
                    << order[j] << " deleted with " << order[i] << " still to go";
        }
    }
};

// Yesterday's recordings A and B, listed; one made today after the list was
// damaged, and what the card may hold beside them.
const std::string A = "20261215/100000-100100-0000.mp4", B = "20261215/110000-110100-0000.mp4",
                  C = "20261216/145648-145649-0000.mp4";

struct Damage {
    const char *name;
    std::string list;             // the list's text as the card holds it
    std::vector<std::string> put; // on the card, beside A and B
    std::vector<std::string> order;
};

class DamagedList : public DeletionTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedList, OldestMadeGoFirstAndNothingNewer)
{
    const Damage &d = GetParam();
    Put(A);
    Put(B);
    for (auto &p : d.put)
        Put(p);
    WriteFile(Path("/mnt/sdcard/.video_order"), d.list);
    Make(C);
    ExpectDeletedInOrder(d.order);
}

std::string Junk(int lines)
{
    std::string junk;
    for (int i = 0; i < lines; i++)
        junk += "junk line " + std::to_string(i) + "\n";
    return junk + "no end";
}

INSTANTIATE_TEST_SUITE_P(Lists, DamagedList,
                         ::testing::Values(
                             // A power cut cut the last line short (7 bytes): B is no longer
                             // listed, but is not older than A, which is.
                             Damage{"LastLineCut", A + "\n" + B.substr(0, B.size() - 6), {}, {A, B, C}},
                             Damage{"JunkWithoutLineEnd", A + "\n" + B + "\n" + Junk(5000), {}, {A, B, C}},
                             // A power cut left today's segment under its open name; it is not
                             // listed until repaired, and the recorder is off.
                             Damage{"UnfinishedSegmentOfToday",
                                    A + "\n" + B + "\n",
                                    {"20261216/120010-000000-0000.mp4"},
                                    {A, B, "20261216/120010-000000-0000.mp4", C}},
                             // Recorded before the list was kept: older than all it holds.
                             Damage{"OlderThanTheList",
                                    A + "\n" + B + "\n",
                                    {"20261214/230000-230500-0001.mp4"},
                                    {"20261214/230000-230500-0001.mp4", A, B, C}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The deletion's copy of the list keeps each entry as one number: what
// packs comes back the same, what does not fit is refused.
TEST(MadeEntryPacking, FitsAndBoundsAreKept)
{
    for (const char *e : {"19700101/000000-000000-0000.mp4", "20261216/145648-145649-0003.mp4",
                          "20240229/235959-000000-0002.mp4", "26740908/235959-235958-4095.mp4"}) {
        uint64_t k = 0;
        ASSERT_TRUE(record_layout::PackMadeEntry(e, &k)) << e;
        EXPECT_EQ(record_layout::UnpackMadeEntry(k), e);
    }
    for (const char *e :
         {"26740909/000000-000000-0000.mp4", "20261216/145648-145649-4096.mp4", "20261216/145648-145649-0000.mp"}) {
        uint64_t k = 0;
        EXPECT_FALSE(record_layout::PackMadeEntry(e, &k)) << e;
    }
}

// A name made again after its recording went is listed twice: the recording
// it names now goes at its later place.
TEST_F(DeletionTest, NameMadeAgainGoesAtItsLaterPlace)
{
    Put(A);
    WriteFile(Path("/mnt/sdcard/.video_order"), B + "\n" + A + "\n");
    Make(C);
    Make(B);
    ExpectDeletedInOrder({A, C, B});
}

// A pass that deleted the recordings of a long list rewrites it without
// their lines, and a list read again from the card (another start) goes on
// where it stopped.
TEST_F(DeletionTest, ListOfDeletedRecordingsIsCompacted)
{
    std::string list;
    std::vector<std::string> made;
    for (int i = 0; i < 4000; i++) {
        char rel[40];
        snprintf(rel, sizeof rel, "2026%02d%02d/%02d%02d00-%02d%02d30-0000.mp4", 1 + i / 1440 / 28, 1 + i / 1440 % 28,
                 i / 60 % 24, i % 60, i / 60 % 24, i % 60);
        made.push_back(rel);
        list += std::string(rel) + "\n";
    }
    for (size_t i = 2500; i < made.size(); i++)
        Put(made[i]);
    Put(made[0]); // what the list lacks, though it holds its line: it was made again
    list += made[0] + "\n";
    WriteFile(Path("/mnt/sdcard/.video_order"), list);
    const auto before = std::filesystem::file_size(Path("/mnt/sdcard/.video_order"));
    ExpectDeletedInOrder({made[2500]});
    const std::string compacted = ReadFile(Path("/mnt/sdcard/.video_order"));
    EXPECT_LT(compacted.size(), before / 2);
    EXPECT_EQ(compacted.find(made[2500]), std::string::npos);
    EXPECT_EQ(compacted.rfind(made[2501] + "\n", 0), 0u) << compacted.substr(0, 64);
    // Another start: the list is read again (a new file in its place).
    WriteFile(Path("/mnt/sdcard/.video_order.copy"), compacted);
    std::filesystem::rename(Path("/mnt/sdcard/.video_order.copy"), Path("/mnt/sdcard/.video_order"));
    Make(C);
    ExpectDeletedInOrder({made[2501], made[2502]});
    for (const std::string &kept : {made[2503], made[3999], made[0], C})
        EXPECT_TRUE(std::filesystem::exists(Video(kept))) << kept;
}

// The recorder names a finished segment (and lists it) while a deletion pass
// walks the card: it does not wait for the pass.
TEST_F(DeletionTest, NamingDoesNotWaitForAPassWalkingTheCard)
{
    const std::string old = "20200101/080000-081000-0000.mp4";
    Put(old); // not listed: the pass walks its folder
    Make(A);
    held_walk::Arm("/20200101");
    auto pass = std::async(std::launch::async, [] { return Record_DelRecordFile(); });
    ASSERT_TRUE(held_walk::WaitHeld(30s));
    auto naming = std::async(std::launch::async, [this] { Make(C); });
    const bool named = naming.wait_for(20s) == std::future_status::ready;
    held_walk::Release();
    naming.get();
    EXPECT_TRUE(named) << "the naming waited for the pass";
    EXPECT_EQ(pass.get(), 1);
    EXPECT_FALSE(std::filesystem::exists(Video(old)));
    EXPECT_TRUE(std::filesystem::exists(Video(C)));
    ExpectDeletedInOrder({A, C});
}

} // namespace
