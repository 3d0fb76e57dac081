// The oldest-first deletion against the list of the order made as a card can
// hold it (a line cut by a power cut, junk, recordings it lacks), and the
// naming of a recording while a deletion pass walks the card or compacts the
// list.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "held_walk.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kZone = 8 * 3600; // the zone recordings are named in here

class DeletionTest : public TempRoot {
protected:
    // A case that ended early leaves no hook armed for the next one's files.
    void TearDown() override
    {
        held_walk::OnRename("", nullptr);
        held_walk::ShortWrite("", 0);
        held_walk::Release();
        TempRoot::TearDown();
    }
    std::string Video(const std::string &rel) const { return Path("/mnt/sdcard/video/") + rel; }
    // A finished recording at rel ("YYYYMMDD/name") on the card.
    void Put(const std::string &rel)
    {
        std::filesystem::create_directories(std::filesystem::path(Video(rel)).parent_path());
        WriteFile(Video(rel), "recording " + rel);
    }
    // A recording named as the recorder names it at its end, in zone: listed
    // as made now.
    void Make(const std::string &rel, int zone = kZone)
    {
        const std::string day = rel.substr(0, 8), dir = Video(day);
        record_layout::RecName r;
        ASSERT_TRUE(record_layout::ParseRecording(rel.substr(9), &r)) << rel;
        std::filesystem::create_directories(dir);
        record_layout::RecName open = r;
        open.end = 0;
        const std::string from = dir + "/" + record_layout::RecordingName(open);
        WriteFile(from, "recording " + rel);
        ASSERT_EQ(record_layout::MoveToFreeName(from, dir, r, zone), Video(rel));
    }
    std::string List() const { return Path("/mnt/sdcard/.video_order"); }
    // Another start: the list is read again from the card (a new file in its
    // place), not kept from what this process added.
    void Restart()
    {
        const std::string text = ReadFile(List());
        WriteFile(List() + ".copy", text);
        std::filesystem::rename(List() + ".copy", List());
    }
    // A list of 4,000 recordings made one a minute, of which those from 2,500
    // on are still on the card, and the first made again since: a pass
    // deleting 2,500 compacts it. -> the recordings in the order made.
    std::vector<std::string> LongListMostlyDeleted()
    {
        std::string list;
        std::vector<std::string> made;
        for (int i = 0; i < 4000; i++) {
            char rel[40];
            snprintf(rel, sizeof rel, "2026%02d%02d/%02d%02d00-%02d%02d30-0000.mp4", 1 + i / 1440 / 28,
                     1 + i / 1440 % 28, i / 60 % 24, i % 60, i / 60 % 24, i % 60);
            made.push_back(rel);
            list += std::string(rel) + "\n";
        }
        for (size_t i = 2500; i < made.size(); i++)
            Put(made[i]);
        Put(made[0]); // what the list lacks, though it holds its line: it was made again
        list += made[0] + "\n";
        WriteFile(List(), list);
        return made;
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
                             // A power cut cut the last line short (7 bytes): B's, which is
                             // completed (unlisted, B would still be no older than A).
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

// A power cut cut the list's last line (B listed, then X, whose line lost
// its last 7 bytes); the clock was set back an hour before, so that what was
// made since has names older than B's. The list is read again from the card
// before the deletion (another start).
const std::string X = "20261215/100500-100600-0000.mp4", Y = "20261215/100600-100700-0000.mp4";

struct Cut {
    const char *name;
    std::string list;
    std::vector<std::string> put;  // on the card beside B
    std::vector<std::string> make; // named (and listed) after the cut
    std::vector<std::string> order;
};

void PrintTo(const Cut &c, std::ostream *os) { *os << c.name; }

class CutLastLine : public DeletionTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutLastLine, RecordingsGoInTheOrderMadeAfterAnotherStart)
{
    const Cut &c = GetParam();
    Put(B);
    for (auto &p : c.put)
        Put(p);
    WriteFile(List(), c.list);
    for (auto &m : c.make)
        Make(m);
    Restart();
    ExpectDeletedInOrder(c.order);
}

const std::string XCut = X.substr(0, X.size() - 6);

INSTANTIATE_TEST_SUITE_P(Lists, CutLastLine,
                         ::testing::Values(
                             // The cut line names no recording on the card: it is ended before Y's
                             // line, which would otherwise join it and be lost (Y, unlisted and
                             // older than B, would then go first).
                             Cut{"OfARecordingGone", B + "\n" + XCut, {}, {Y}, {B, Y}},
                             // X was being listed when the power went: it is the last made.
                             Cut{"OfTheLastMadeBeforeANewOne", B + "\n" + XCut, {X}, {Y}, {B, X, Y}},
                             Cut{"OfTheLastMadeWithNoneSince", B + "\n" + XCut, {X}, {}, {B, X}},
                             Cut{"LineEndOnly", B + "\n" + X, {X}, {}, {B, X}},
                             // The cut line begins two unlisted names: it is neither's, and both
                             // go by their names as recordings the list lacks.
                             Cut{"BeginningTwoNames",
                                 B + "\n" + X.substr(0, 16),
                                 {X, "20261215/100500-100510-0001.mp4"},
                                 {Y},
                                 {"20261215/100500-100510-0001.mp4", X, B, Y}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Zones the recordings were named in (seconds east of UTC).
constexpr int kWest5 = -5 * 3600, kNepal = 5 * 3600 + 45 * 60;

// The list tells a zone before the first recording named in it, and only
// there; what it tells is read again after another start. A recording it
// lacks takes the earliest zone it tells, and with no zone told, the one
// the caller gives.
TEST_F(DeletionTest, ZonesAreToldWhereTheyChangeAndReadAgainAfterAStart)
{
    Put(X);
    EXPECT_EQ(record_layout::MadeZones({X}, kNepal), std::vector<int>{kNepal});
    Make(A);
    Make(B);
    Make(C, kWest5);
    EXPECT_EQ(ReadFile(List()), "zone +08:00\n" + A + "\n" + B + "\nzone -05:00\n" + C + "\n");
    const std::vector<int> want = {kZone, kZone, kWest5, kZone};
    EXPECT_EQ(record_layout::MadeZones({A, B, C, X}, kNepal), want);
    Restart();
    EXPECT_EQ(record_layout::MadeZones({A, B, C, X}, kNepal), want);
}

// A power cut cut the list's last append, which told a zone and listed B
// (on the card): the cut line costs itself alone. C is named after it.
struct ZoneCut {
    const char *name;
    std::string list;
    int zoneC;
    std::string listAfter;   // once C is listed
    std::vector<int> zones;  // of A, B, C after another start
    bool endedFirst = false; // the cut line is ended once the card is ready, before C
};

void PrintTo(const ZoneCut &c, std::ostream *os) { *os << c.name; }

class ZoneCutLastLine : public DeletionTest, public ::testing::WithParamInterface<ZoneCut> {};

TEST_P(ZoneCutLastLine, CostsItselfOnly)
{
    const ZoneCut &c = GetParam();
    Put(A);
    Put(B);
    WriteFile(List(), c.list);
    if (c.endedFirst)
        record_layout::CleanMadeOrder();
    Make(C, c.zoneC);
    EXPECT_EQ(ReadFile(List()), c.listAfter);
    Restart();
    EXPECT_EQ(record_layout::MadeZones({A, B, C}, kNepal), c.zones);
}

INSTANTIATE_TEST_SUITE_P(Lists, ZoneCutLastLine,
                         ::testing::Values(
                             // Cut inside the zone line: B is not listed and takes the earliest
                             // zone; C's zone is told again.
                             ZoneCut{"InTheZoneLine",
                                     "zone +08:00\n" + A + "\nzone -0",
                                     kWest5,
                                     "zone +08:00\n" + A + "\nzone -0\nzone -05:00\n" + C + "\n",
                                     {kZone, kZone, kWest5}},
                             // Cut inside B's line: completed, in the zone told before it, which C
                             // was named in too.
                             ZoneCut{"InTheEntryAfterIt",
                                     "zone +08:00\n" + A + "\nzone -05:00\n" + B.substr(0, 20),
                                     kWest5,
                                     "zone +08:00\n" + A + "\nzone -05:00\n" + B + "\n" + C + "\n",
                                     {kZone, kWest5, kWest5}},
                             // Cut right after the zone line, before its line end: the line end
                             // makes it a whole zone line, which C (named in the zone told before
                             // it) must not be read in.
                             ZoneCut{"AtTheZoneLinesEnd",
                                     "zone +08:00\n" + A + "\nzone -05:00",
                                     kZone,
                                     "zone +08:00\n" + A + "\nzone -05:00\nzone +08:00\n" + C + "\n",
                                     {kZone, kZone, kZone}},
                             ZoneCut{"AtTheZoneLinesEndEndedAtTheStart",
                                     "zone +08:00\n" + A + "\nzone -05:00",
                                     kZone,
                                     "zone +08:00\n" + A + "\nzone -05:00\nzone +08:00\n" + C + "\n",
                                     {kZone, kZone, kZone},
                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A line cut before its day folder's '/' is ended alone: the naming looks in
// no day folder for the recording it may have begun (on a card of 100,000
// recordings it would read every folder whose name begins so, holding the
// naming lock).
TEST_F(DeletionTest, LineCutBeforeItsDayFolderIsEndedWithoutAWalk)
{
    Put(A);
    Put(B);
    const std::string cut = B.substr(0, 6);
    WriteFile(List(), A + "\n" + cut);
    held_walk::Arm("/" + B.substr(0, 8));
    auto naming = std::async(std::launch::async, [this] { Make(C); });
    const bool named = naming.wait_for(30s) == std::future_status::ready;
    const bool walked = held_walk::WaitHeld(0s);
    held_walk::Release();
    naming.get();
    EXPECT_TRUE(named);
    EXPECT_FALSE(walked) << "B's day folder was read";
    EXPECT_EQ(ReadFile(List()), A + "\n" + cut + "\n" + "zone +08:00\n" + C + "\n");
}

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
    const std::vector<std::string> made = LongListMostlyDeleted();
    const auto before = std::filesystem::file_size(List());
    ExpectDeletedInOrder({made[2500]});
    const std::string compacted = ReadFile(List());
    EXPECT_LT(compacted.size(), before / 2);
    EXPECT_EQ(compacted.find(made[2500]), std::string::npos);
    EXPECT_EQ(compacted.rfind(made[2501] + "\n", 0), 0u) << compacted.substr(0, 64);
    Restart();
    Make(C);
    ExpectDeletedInOrder({made[2501], made[2502]});
    for (const std::string &kept : {made[2503], made[3999], made[0], C})
        EXPECT_TRUE(std::filesystem::exists(Video(kept))) << kept;
}

// A compaction that cuts the lines of deleted recordings cuts the zone
// lines among them: the copy tells the zone of the lines it keeps first.
TEST_F(DeletionTest, CompactionKeepsTheZonesOfTheLinesItKeeps)
{
    const std::vector<std::string> made = LongListMostlyDeleted();
    std::string list = ReadFile(List());
    list.insert(list.find(made[3000]), "zone +05:45\n");
    WriteFile(List(), "zone -05:00\n" + list);
    ExpectDeletedInOrder({made[2500]});
    const std::string compacted = ReadFile(List());
    EXPECT_LT(compacted.size(), list.size() / 2);
    EXPECT_EQ(compacted.rfind("zone -05:00\n" + made[2501] + "\n", 0), 0u) << compacted.substr(0, 64);
    Restart();
    const std::vector<int> want = {kWest5, kWest5, kNepal, kNepal};
    EXPECT_EQ(record_layout::MadeZones({made[2501], made[2999], made[3000], made[0]}, kZone), want);
}

// The lines of the recordings made[2501..] and C as the compacted list holds
// them: C's zone is told before it (the list told none).
std::string CompactedWith(const std::vector<std::string> &made, const std::string &added)
{
    std::string text;
    for (size_t i = 2501; i < made.size(); i++)
        text += made[i] + "\n";
    return text + made[0] + "\n" + "zone +08:00\n" + added + "\n";
}

// A segment handed over while a compaction moves its copy over the list is
// named without waiting for the move, and listed once, in its place.
TEST_F(DeletionTest, HandOverDoesNotWaitForACompactionsMove)
{
    const std::vector<std::string> made = LongListMostlyDeleted();
    std::promise<void> moving, released;
    std::shared_future<void> release = released.get_future().share();
    held_walk::OnRename(".video_order.new", [&moving, release](const char *from, const char *to) {
        moving.set_value();
        release.wait();
        return held_walk::RealRename(from, to);
    });
    auto pass = std::async(std::launch::async, [] { return Record_DelRecordFile(); });
    // However the case ends, before the pass is waited for (and the promises
    // go): the hook disarmed and a move it holds let go.
    bool releasedSet = false;
    auto letGo = [&] {
        held_walk::OnRename("", nullptr);
        if (!std::exchange(releasedSet, true))
            released.set_value();
    };
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } guard{letGo};
    ASSERT_EQ(moving.get_future().wait_for(30s), std::future_status::ready);
    auto naming = std::async(std::launch::async, [this] { Make(C); });
    const bool named = naming.wait_for(20s) == std::future_status::ready;
    letGo();
    naming.get();
    EXPECT_TRUE(named) << "the naming waited for the move";
    EXPECT_EQ(pass.get(), 1);
    EXPECT_EQ(ReadFile(List()), CompactedWith(made, C));
}

// A write to the copy that falls short while the copy is moved over the
// list (a card filling up) as a segment is handed over: its line, which
// went to the old list, is in the list after the move, after the rest, and
// the list reads as before after another start.
TEST_F(DeletionTest, LineTheCopyMissedDuringTheMoveIsKept)
{
    const std::vector<std::string> made = LongListMostlyDeleted();
    bool hooked = false;
    held_walk::OnRename(".video_order.new", [this, &hooked](const char *from, const char *to) {
        hooked = true;
        held_walk::ShortWrite(".video_order.new", 10);
        Make(C);
        held_walk::ShortWrite("", 0);
        return held_walk::RealRename(from, to);
    });
    EXPECT_EQ(Record_DelRecordFile(), 1);
    ASSERT_TRUE(hooked);
    const std::vector<std::string> expected = record_layout::ParseMadeOrder(CompactedWith(made, C));
    EXPECT_EQ(record_layout::ParseMadeOrder(ReadFile(List())), expected);
    Restart();
    ExpectDeletedInOrder({made[2501], made[2502]});
    EXPECT_EQ(record_layout::ParseMadeOrder(ReadFile(List())).back(), C);
}

// A camera killed while its compaction moves the copy over the list, with a
// segment handed over meanwhile: the list on the card holds every recording
// in the order made, whether the move was done or not, and the next start
// clears the copy left behind.
class KilledCompaction : public DeletionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledCompaction, LeavesTheWholeList)
{
    const bool moved = GetParam();
    const std::vector<std::string> made = LongListMostlyDeleted();
    const std::string day = C.substr(0, 8), dir = Video(day);
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/145648-000000-0000.mp4", "recording " + C);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        held_walk::OnRename(".video_order.new", [&](const char *from, const char *to) -> int {
            record_layout::RecName r;
            record_layout::ParseRecording(C.substr(9), &r);
            const bool named =
                record_layout::MoveToFreeName(dir + "/145648-000000-0000.mp4", dir, r, kZone) == Video(C);
            const bool renamed = !moved || held_walk::RealRename(from, to) == 0;
            const char at = named && renamed ? 'y' : 'n';
            if (write(ready[1], &at, 1) == 1)
                pause(); // killed here
            _exit(1);
        });
        Record_DelRecordFile();
        _exit(1); // no compaction
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char at = 0;
    const bool reached = poll(&p, 1, 60000) == 1 && read(ready[0], &at, 1) == 1;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    ASSERT_TRUE(reached) << "the compaction did not reach its move, or the hand-over within it did not end";
    ASSERT_EQ(at, 'y');
    // The recordings the list counts: those on the card, each at its last
    // line.
    std::vector<std::string> counted;
    for (const std::string &e : record_layout::ParseMadeOrder(ReadFile(List()))) {
        std::erase(counted, e);
        if (std::filesystem::exists(Video(e)))
            counted.push_back(e);
    }
    std::vector<std::string> expected(made.begin() + 2501, made.end());
    expected.push_back(made[0]);
    expected.push_back(C);
    EXPECT_EQ(counted, expected);
    if (moved) {
        EXPECT_EQ(ReadFile(List()), CompactedWith(made, C));
    }
    ExpectDeletedInOrder({made[2501]});
    EXPECT_FALSE(std::filesystem::exists(List() + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Moves, KilledCompaction, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "AfterTheMove" : "BeforeTheMove"; });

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
