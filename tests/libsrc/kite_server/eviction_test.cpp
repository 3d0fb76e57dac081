// Which table session gives way to a newcomer beyond the maximum, by what
// the connection layer says of each: a viewer that went away (its session
// silent, waiting out the 60 s alive time-out) before any viewer that is
// there, and among those the first listed. The connection layer hands out
// the lowest free session id, so the newest viewer often sits lowest: the
// first listed alone evicted live viewers while dead ones kept their place.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kcl_api.h"
#include "kite_internal.h"
#include "p2p_test_util.h"

namespace {

using kite::kNoSession;
constexpr int kNo = kNoSession;
constexpr int kSilent = KCL_SESSION_SILENT_SECONDS;

struct EvictCase {
    const char *name;
    std::vector<int> idle; // per slot, as EvictionSlot takes it
    int slot;
};

void PrintTo(const EvictCase &c, std::ostream *os) { *os << c.name; }

class Eviction : public testing::TestWithParam<EvictCase> {};

TEST_P(Eviction, PicksTheSessionThatGivesWay)
{
    const EvictCase &c = GetParam();
    EXPECT_EQ(kite::EvictionSlot(c.idle.data(), int(c.idle.size())), c.slot);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Eviction,
    testing::Values(
        // Every viewer there (a second short of silent at most): the first
        // slot held, wherever the empty ones are.
        EvictCase{"AllThereTheFirstHeldGoes", {kNo, 2, 0, kNo, kSilent - 1}, 1},
        EvictCase{"EmptyTableNone", {kNo, kNo, kNo}, -1},
        // The table: the newest viewer in slot 0, killed apps'
        // sessions after it, an older viewer in slot 6.
        EvictCase{"KilledAppsGoBeforeTheNewestViewer", {0, 9, 9, 9, 9, 9, 1}, 1},
        EvictCase{"SilentFromTheThreshold", {kSilent - 1, 0, kSilent}, 2},
        EvictCase{"LongestSilentFirst", {0, kSilent + 1, 30, kSilent + 7}, 2},
        // A session the layer no longer holds connected (closed by its peer,
        // timed out) before any count.
        EvictCase{"TimedOutBeforeSilent", {0, 59, KCL_ER_REMOTE_TIMEOUT_DISCONNECT, 0}, 2},
        EvictCase{"ClosedByPeerBeforeSilent", {59, KCL_ER_SESSION_CLOSE_BY_REMOTE}, 1},
        EvictCase{"EquallyGoneTheLowerSlot", {1, KCL_ER_INVALID_SID, KCL_ER_REMOTE_TIMEOUT_DISCONNECT}, 1}),
    [](const testing::TestParamInfo<EvictCase> &i) { return std::string(i.param.name); });

// Two viewers log in at once beyond the maximum: each frees a place of its
// own. The one taken first stays listed until its close, a pause later;
// the second newcomer picked it again, and one place too few was freed
// (after six killed apps, one of four newcomers at once was cut when the
// machine was busy). The connection layer is down here, so every listed
// session counts as gone and the lowest slot goes first.
TEST(EvictForNewcomer, NewcomersAtOnceEachTakeAnotherSession)
{
    for (int sid : {0, 1}) {
        auto *client = new KiteSessionClient;
        client->sID = sid;
        kite::SessionHold(client);
        kite::gTable[sid] = client;
        kite::gSessionCount++;
    }
    std::atomic<int> ready{0};
    auto newcomer = [&] {
        ready++;
        while (ready < 2)
            std::this_thread::yield();
        kite::EvictForNewcomer();
    };
    std::thread first(newcomer), second(newcomer);
    first.join();
    second.join();
    EXPECT_EQ(kite::gTable[0], nullptr);
    EXPECT_EQ(kite::gTable[1], nullptr);
    EXPECT_EQ(kite::gSessionCount, 0);
}

// An evicted session is closed only once its channels have stopped: the
// connection layer hands the closed session's id to the next viewer at
// once, and a channel of the evicted one still serving there made the
// newcomer's channel on that id fail (in use) and cut its login. The
// evicted viewer here was not watching live, so no live stop tells its
// channel to end.
TEST(EvictForNewcomer, TheEvictedSessionClosesOnceItsChannelsStopped)
{
    auto *client = new KiteSessionClient;
    client->sID = 0;
    client->channelCount = 1;
    client->channels = new KiteAvChannel[1];
    client->channels[0].running = 1;
    client->Count = 1;
    kite::SessionHold(client); // the table's
    kite::SessionHold(client); // the channel's
    kite::gTable[0] = client;
    kite::gSessionCount = 1;
    // The channel serves until asked to stop, as its command loop does, then
    // lets its AV channel go.
    std::atomic<int> openWhenStopped{-2};
    std::thread channel([&] {
        WaitUntil([&] { return client->channels[0].running == 0; }, 10000);
        openWhenStopped = client->sID.load();
        client->Count = 0;
    });
    kite::EvictForNewcomer();
    channel.join();
    EXPECT_EQ(openWhenStopped, 0) << "the session was closed while its channel still served";
    EXPECT_EQ(client->sID, -1);
    EXPECT_EQ(kite::gTable[0], nullptr);
    EXPECT_EQ(kite::gSessionCount, 0);
    kite::SessionRelease(client);
}

// A newcomer that logs in while another one's eviction is still closing its
// session (the evicted viewer's channels take their time to end) frees a
// place of its own. It read the count one below the maximum, was listed
// without an eviction, and the two shared the place and the stream reader
// one eviction freed: one of four newcomers after six killed apps got no
// video. The connection layer is down here, as above.
TEST(AdmitNewcomer, OneWhoComesDuringAnotherOnesEvictionFreesAPlaceOfItsOwn)
{
    kite::gParam.MaxClientNum = 2;
    KiteSessionClient *listed[2];
    for (int sid : {0, 1}) {
        auto *client = listed[sid] = new KiteSessionClient;
        client->sID = sid;
        kite::SessionHold(client);
        kite::gTable[sid] = client;
        kite::gSessionCount++;
    }
    // A channel of the first evicted session never ends: its eviction waits
    // out its bound for it, then closes the session.
    listed[0]->Count = 1;
    KiteSessionClient *newcomer[2];
    for (int i : {0, 1}) {
        newcomer[i] = new KiteSessionClient;
        newcomer[i]->sID = 2 + i;
        kite::SessionHold(newcomer[i]);
    }
    auto closed = [] {
        std::lock_guard<std::mutex> lock(kite::gLock);
        return kite::gTable[0] == nullptr;
    };
    std::thread first([&] { kite::AdmitNewcomer(newcomer[0], 0); });
    ASSERT_TRUE(WaitUntil(closed, 10000));
    std::thread second([&] { kite::AdmitNewcomer(newcomer[1], 0); });
    first.join();
    second.join();
    EXPECT_EQ(kite::gSessionCount, 2);
    EXPECT_EQ(kite::gTable[1], nullptr) << "the second newcomer evicted no one";
    EXPECT_EQ(kite::gTable[2], newcomer[0]);
    EXPECT_EQ(kite::gTable[3], newcomer[1]);
    for (KiteSessionClient *&slot : kite::gTable)
        if (slot != nullptr) {
            kite::SessionRelease(slot);
            slot = nullptr;
        }
    kite::gSessionCount = 0;
    for (KiteSessionClient *client : newcomer)
        kite::SessionRelease(client);
}

} // namespace
