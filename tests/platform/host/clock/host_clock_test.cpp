#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include "host_clock.h"
#include "test_support.h"

namespace {

constexpr int64_t kShiftUs = -8LL * 3600 * 1000000 + 250000; // 8 h back, a quarter second on

int64_t PcNowUs()
{
    // The PC's own clock, past the offset: straight to the kernel.
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t MonotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class HostClockTest : public TempRoot {};

TEST_F(HostClockTest, SettingTheTimeShiftsEveryWallClockReaderButNotTheMonotonicClock)
{
    int64_t mono0 = MonotonicUs();
    int64_t target = PcNowUs() + kShiftUs;
    struct timeval tv = {static_cast<time_t>(target / 1000000), static_cast<suseconds_t>(target % 1000000)};
    ASSERT_EQ(settimeofday(&tv, nullptr), 0);

    int64_t off = HostClockOffsetUs();
    EXPECT_NEAR(static_cast<double>(off), static_cast<double>(kShiftUs), 200000.0);

    struct timeval got;
    gettimeofday(&got, nullptr);
    int64_t gotUs = static_cast<int64_t>(got.tv_sec) * 1000000 + got.tv_usec;
    EXPECT_NEAR(static_cast<double>(gotUs - PcNowUs()), static_cast<double>(off), 50000.0);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>((PcNowUs() + off) / 1000000), 1.0);
    // A reader inside another shared library (libstdc++) sees the same clock.
    int64_t chronoUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_NEAR(static_cast<double>(chronoUs - PcNowUs()), static_cast<double>(off), 50000.0);
    // Timers are untouched: the monotonic clock did not jump by hours.
    EXPECT_LT(MonotonicUs() - mono0, 60LL * 1000000);

    std::ifstream f(Path("/etc/clock_offset"));
    long long stored = 0;
    ASSERT_TRUE(f >> stored);
    EXPECT_EQ(stored, off);
}

TEST_F(HostClockTest, ClockSettimeSetsTheSameOffsetAndBadValuesAreRefused)
{
    struct timespec ts = {static_cast<time_t>(PcNowUs() / 1000000 + 3600), 0};
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
    EXPECT_NEAR(static_cast<double>(HostClockOffsetUs()), 3600e6, 1.1e6);
    int64_t kept = HostClockOffsetUs();

    struct timeval bad = {0, 1000000};
    errno = 0;
    EXPECT_EQ(settimeofday(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clock_settime(CLOCK_MONOTONIC, &ts), -1);
    EXPECT_EQ(settimeofday(nullptr, nullptr), -1);
    EXPECT_EQ(HostClockOffsetUs(), kept);
}

// A step moves the clock by exactly its amount, with nothing lost between a
// read and a set, and is kept for a restart; the PC's frequency and its other
// settings are not the program's to change.
TEST_F(HostClockTest, ClockAdjtimeStepsTheOffsetAndRefusesEverythingElse)
{
    const int64_t before = HostClockOffsetUs();
    timex step{};
    step.modes = ADJ_SETOFFSET;
    step.time = {-5, 250000}; // 4.75 s back
    ASSERT_EQ(clock_adjtime(CLOCK_REALTIME, &step), TIME_OK);
    EXPECT_EQ(HostClockOffsetUs(), before - 4750000);
    step.modes = ADJ_SETOFFSET | ADJ_NANO;
    step.time = {3600, 500000000}; // an hour and a half second on
    ASSERT_EQ(clock_adjtime(CLOCK_REALTIME, &step), TIME_OK);
    const int64_t stepped = before - 4750000 + 3600500000;
    EXPECT_EQ(HostClockOffsetUs(), stepped);
    std::ifstream f(Path("/etc/clock_offset"));
    long long stored = 0;
    ASSERT_TRUE(f >> stored);
    EXPECT_EQ(stored, stepped);

    timex refused[3] = {};
    refused[0].modes = ADJ_FREQUENCY;
    refused[1].modes = ADJ_SETOFFSET | ADJ_FREQUENCY;
    refused[2].modes = ADJ_SETOFFSET;
    refused[2].time = {1, 1000000}; // a fraction of a whole second
    for (timex &tx : refused) {
        errno = 0;
        EXPECT_EQ(clock_adjtime(CLOCK_REALTIME, &tx), -1) << tx.modes;
        EXPECT_EQ(errno, EINVAL);
    }
    step.modes = ADJ_SETOFFSET;
    step.time = {1, 0};
    EXPECT_EQ(clock_adjtime(CLOCK_MONOTONIC, &step), -1);
    EXPECT_EQ(HostClockOffsetUs(), stepped);
}

// The program runs with the PC's zone in TZ (3 hours west, see CMakeLists.txt).
struct LocalCase {
    const char *name;
    time_t clock;                       // the camera's clock
    int year, month, day, hour, minute; // its local time
};

void PrintTo(const LocalCase &c, std::ostream *os) { *os << c.name; }

class CameraLocalTime : public ::testing::TestWithParam<LocalCase> {};

TEST_P(CameraLocalTime, IsTheClockEightHoursOnWhateverThePcsZone)
{
    const LocalCase &c = GetParam();
    struct tm tm {};
    ASSERT_NE(localtime_r(&c.clock, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, c.year);
    EXPECT_EQ(tm.tm_mon + 1, c.month);
    EXPECT_EQ(tm.tm_mday, c.day);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.minute);
    EXPECT_EQ(tm.tm_gmtoff, 8 * 3600);
    char zone[8];
    strftime(zone, sizeof zone, "%z", &tm);
    EXPECT_STREQ(zone, "+0800");
    // And back: the local fields name that clock reading.
    struct tm back = {int(c.clock % 60), c.minute, c.hour, c.day, c.month - 1, c.year - 1900, 0, 0, -1, 0, nullptr};
    EXPECT_EQ(mktime(&back), c.clock);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CameraLocalTime,
    ::testing::Values(LocalCase{"SameDay", 1804123431, 2027, 3, 4, 9, 23},  // 4 Mar 2027 01:23:51 UTC
                      LocalCase{"NextDay", 1804105800, 2027, 3, 4, 4, 30},  // 3 Mar 2027 20:30:00 UTC
                      LocalCase{"NextYear", 1830270600, 2028, 1, 1, 0, 30}, // 31 Dec 2027 16:30:00 UTC
                      LocalCase{"UnsetClock", 3600, 1970, 1, 1, 9, 0}),     // 1 Jan 1970 01:00:00 UTC
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
