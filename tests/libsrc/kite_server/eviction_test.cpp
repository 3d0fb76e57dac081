// Which table session gives way to a newcomer beyond the maximum, by what
// the connection layer says of each: a viewer that went away (its session
// silent, waiting out the 60 s alive time-out) before any viewer that is
// there, and among those the first listed. The connection layer hands out
// the lowest free session id, so the newest viewer often sits lowest: the
// first listed alone evicted live viewers while dead ones kept their place.
#include <gtest/gtest.h>

#include <vector>

#include "kcl_api.h"
#include "kite_internal.h"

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

} // namespace
