// True UTC from the camera's clock, which holds UTC + zone - 8 h: in zones
// on both sides of UTC, with half and three-quarter hours and across a day's
// end, the helper gives back the UTC the clock was set from, and the zone's
// local time of that UTC is what the C library's local time of the clock
// reads (the process runs in the camera's fixed local zone, as camapp does).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <ctime>

#include <fstream>
#include <thread>

#include "host_clock.h"
#include "test_support.h"
#include "utc_step_watch.h"
#include "wall_clock.h"

namespace {

std::atomic<int> g_east{0}; // changed while another thread reads UTC
int Zone() { return g_east; }

struct ZoneCase {
    const char *name;
    int east;   // seconds east of UTC
    time_t utc; // the moment the clock is set from
};

void PrintTo(const ZoneCase &c, std::ostream *os) { *os << c.name; }

// A sandbox root with the test's zone registered as the program registers
// the camera's.
class ZoneRoot : public TempRoot {
protected:
    static void UseZone(int east)
    {
        g_east = east;
        WallClockSetZoneSource(Zone);
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        TempRoot::TearDown();
    }
};

class WallClock : public ZoneRoot, public ::testing::WithParamInterface<ZoneCase> {
protected:
    void SetUp() override
    {
        ZoneRoot::SetUp();
        UseZone(GetParam().east);
    }
};

// 2027-02-28 23:59:58 UTC, two seconds before a day's (and a month's) end.
constexpr time_t kDayEnd = 1803859198;

TEST_P(WallClock, UtcIsTheClockLessTheZonesShift)
{
    const ZoneCase &c = GetParam();
    // Set as NTP or ONVIF set it: UTC + zone - 8 h.
    const timeval tv{c.utc + c.east - 8 * 3600, 0};
    ASSERT_EQ(settimeofday(&tv, nullptr), 0);
    EXPECT_EQ(WallClockZoneOffset(), c.east);
    const time_t utc = UtcNow();
    EXPECT_GE(utc, c.utc);
    EXPECT_LE(utc, c.utc + 2);
    const int64_t ms = UtcNowMs();
    EXPECT_GE(ms, int64_t(c.utc) * 1000);
    EXPECT_LE(ms, int64_t(c.utc + 3) * 1000);

    // The zone's local time of UTC is the C library's local time of the
    // clock (both read within one second of the clock).
    time_t clock = 0, at = 0;
    do {
        clock = time(nullptr);
        at = UtcNow();
    } while (time(nullptr) != clock);
    tm local{};
    localtime_r(&clock, &local);
    const tm zone = ZoneLocalTime(at);
    EXPECT_EQ(zone.tm_year, local.tm_year);
    EXPECT_EQ(zone.tm_mon, local.tm_mon);
    EXPECT_EQ(zone.tm_mday, local.tm_mday);
    EXPECT_EQ(zone.tm_wday, local.tm_wday);
    EXPECT_EQ(zone.tm_hour, local.tm_hour);
    EXPECT_EQ(zone.tm_min, local.tm_min);
}

INSTANTIATE_TEST_SUITE_P(Zones, WallClock,
                         ::testing::Values(ZoneCase{"Utc", 0, kDayEnd}, ZoneCase{"UtcMinus5", -5 * 3600, kDayEnd},
                                           ZoneCase{"UtcMinus3h30", -(3 * 3600 + 30 * 60), kDayEnd},
                                           ZoneCase{"UtcPlus5h45", 5 * 3600 + 45 * 60, kDayEnd},
                                           ZoneCase{"UtcPlus8", 8 * 3600, kDayEnd},
                                           ZoneCase{"UtcPlus13", 13 * 3600, kDayEnd}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChangeCase {
    const char *name;
    int from, to; // seconds east of UTC
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class WallClockZoneChange : public ZoneRoot, public ::testing::WithParamInterface<ChangeCase> {
protected:
    void SetUp() override
    {
        ZoneRoot::SetUp();
        UseZone(GetParam().from);
        // Set from UTC as NTP and ONVIF set it.
        ASSERT_EQ(WallClockSetUtcUs(int64_t(kDayEnd) * 1000000), 0);
    }
    static void Change(int to)
    {
        ASSERT_EQ(WallClockChangeZone(to, [to] { g_east = to; }), 0);
        ASSERT_EQ(WallClockZoneOffset(), to);
    }
};

// A zone changed alone leaves UTC where it was and moves the clock, so the
// C library's local time is the new zone's; the clock keeps the step in
// its offset file, which a restart reads.
TEST_P(WallClockZoneChange, UtcStaysAndTheLocalTimeMoves)
{
    const ChangeCase &c = GetParam();
    EXPECT_EQ(time(nullptr) - kDayEnd, c.from - 8 * 3600);
    Change(c.to);
    const time_t utc = UtcNow();
    EXPECT_GE(utc, kDayEnd);
    EXPECT_LE(utc, kDayEnd + 2);
    EXPECT_EQ(time(nullptr) - utc, c.to - 8 * 3600);
    time_t clock = time(nullptr);
    tm local{};
    localtime_r(&clock, &local);
    const tm zone = ZoneLocalTime(UtcNow());
    EXPECT_EQ(zone.tm_mday, local.tm_mday);
    EXPECT_EQ(zone.tm_hour, local.tm_hour);
    EXPECT_EQ(zone.tm_min, local.tm_min);
    std::ifstream kept(Path("/etc/clock_offset"));
    long long offsetUs = 0;
    ASSERT_TRUE(kept >> offsetUs);
    EXPECT_EQ(offsetUs, HostClockOffsetUs());
}

// Back and forth many times, with a reader on another thread: no reader
// ever sees the clock of one zone with the other zone, and no change loses
// or gains time.
TEST_P(WallClockZoneChange, ReadersNeverSeeAStep)
{
    const ChangeCase &c = GetParam();
    UtcStepWatch watch;
    for (int i = 0; i < 200; i++) {
        Change(i % 2 == 0 ? c.to : c.from);
        // The reader reads between each two changes.
        const int seen = watch.samples();
        while (watch.samples() <= seen)
            std::this_thread::yield();
    }
    EXPECT_LE(watch.Step(), 2000) << "us";
}

INSTANTIATE_TEST_SUITE_P(Zones, WallClockZoneChange,
                         ::testing::Values(ChangeCase{"Plus8ToMinus5", 8 * 3600, -5 * 3600},
                                           ChangeCase{"Plus5h45ToMinus3h30", 5 * 3600 + 45 * 60, -(3 * 3600 + 30 * 60)},
                                           ChangeCase{"Minus12ToPlus14", -12 * 3600, 14 * 3600}),
                         [](const auto &info) { return std::string(info.param.name); });

// With no zone registered the clock is taken as UTC (the default zone, +8).
TEST(WallClockDefault, WithoutAZoneTheClockIsUtc)
{
    WallClockSetZoneSource(nullptr);
    EXPECT_EQ(WallClockZoneOffset(), 8 * 3600);
    const time_t before = time(nullptr);
    const time_t utc = UtcNow();
    EXPECT_GE(utc, before);
    EXPECT_LE(utc, time(nullptr));
}

} // namespace
