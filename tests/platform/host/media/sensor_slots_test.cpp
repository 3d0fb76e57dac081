// The host sensor's frame times when its reader (the ISP loop) is late: a
// frame keeps the time of the slot it was exposed in, missed slots are lost,
// and the times stay whole periods apart, also in the milliseconds the
// stream rings carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sensor_slots.h"

namespace {

using hostmedia::SensorSlots;

// Far from 0, as the monotonic clock is.
constexpr uint64_t kBase = 7'000'123'456;

struct Schedule {
    const char *name;
    uint32_t fps;
    std::vector<uint64_t> readAt; // µs after kBase
    std::vector<uint64_t> times;  // the frames' times, µs after kBase
    std::vector<uint64_t> next;   // Next() after each read, µs after kBase
};

void PrintTo(const Schedule &s, std::ostream *os) { *os << s.name; }

class SensorTimes : public ::testing::TestWithParam<Schedule> {};

TEST_P(SensorTimes, FramesKeepTheirSlotsTime)
{
    const Schedule &s = GetParam();
    ASSERT_EQ(s.readAt.size(), s.times.size());
    ASSERT_EQ(s.readAt.size(), s.next.size());
    SensorSlots slots;
    for (size_t i = 0; i < s.readAt.size(); i++) {
        SCOPED_TRACE("frame read at +" + std::to_string(s.readAt[i]) + " us");
        EXPECT_EQ(slots.Take(kBase + s.readAt[i], s.fps), kBase + s.times[i]);
        EXPECT_EQ(slots.Next(), kBase + s.next[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SensorTimes,
    ::testing::Values(
        Schedule{"OnTime", 25, {0, 40000, 80000, 120000}, {0, 40000, 80000, 120000}, {40000, 80000, 120000, 160000}},
        // The third frame read 21 ms into its slot, the fourth on time: 19 ms
        // apart by the reading times.
        Schedule{"LateWithinItsSlot",
                 25,
                 {0, 40000, 101000, 120000},
                 {0, 40000, 80000, 120000},
                 {40000, 80000, 120000, 160000}},
        // Read over two slots late, then when the next slot begins: 18 ms
        // apart by the reading times.
        Schedule{"MissedSlotsAreLost",
                 25,
                 {0, 40000, 142000, 160000, 201000},
                 {0, 40000, 120000, 160000, 200000},
                 {40000, 80000, 160000, 200000, 240000}},
        Schedule{
            "AStallOfSeconds", 25, {0, 2'530'000, 2'560'000}, {0, 2'520'000, 2'560'000}, {40000, 2'560'000, 2'600'000}},
        // 15 fps: periods of 66 666.67 µs, no drift over a minute.
        Schedule{"FifteenFps",
                 15,
                 {0, 66667, 140000, 60'000'001},
                 {0, 66666, 133333, 60'000'000},
                 {66666, 133333, 200000, 60'066'666}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(SensorTimes, ANewRateStartsANewGridAtTheRead)
{
    SensorSlots slots;
    EXPECT_EQ(slots.Next(), 0u);
    EXPECT_EQ(slots.Take(kBase, 25), kBase);
    EXPECT_EQ(slots.Take(kBase + 45000, 10), kBase + 45000);
    EXPECT_EQ(slots.Next(), kBase + 145000);
    EXPECT_EQ(slots.Take(kBase + 260000, 10), kBase + 245000);
}

// A reader late by anything up to three periods, read after read (as a
// starved ISP loop is): every time lies on the grid, at most a period before
// its read, and in milliseconds whole periods after the one before.
TEST(SensorTimes, ALateReaderNeverBringsTwoFramesCloserThanAPeriod)
{
    for (uint32_t fps : {25u, 15u, 30u}) {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        const uint64_t period = 1000000 / fps;
        SensorSlots slots;
        uint64_t read = kBase, lastMs = 0, first = 0;
        uint32_t lcg = 12345;
        for (int i = 0; i < 2000; i++) {
            const uint64_t t = slots.Take(read, fps);
            if (i == 0)
                first = t;
            const uint64_t ms = t / 1000;
            if (i > 0) {
                ASSERT_GE(ms - lastMs, period / 1000)
                    << "frame " << i << " at " << ms << " ms, the one before at " << lastMs << " ms";
            }
            lastMs = ms;
            ASSERT_LE(t, read);
            ASSERT_LT(read - t, period + 1);
            // On the grid begun by the first frame.
            const uint64_t slot = ((t - first) * fps + 999999) / 1000000;
            ASSERT_EQ(t, first + slot * 1000000 / fps) << "frame " << i;
            lcg = lcg * 1103515245u + 12345u;
            read = slots.Next() + (lcg >> 8) % (3 * period);
        }
    }
}

} // namespace
