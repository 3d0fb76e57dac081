#include <gtest/gtest.h>

#include <cstdint>

#include "mqtt_backoff.h"

namespace {

// Each delay lies in [0, min(5000, 500 * 2^attempt)]: the largest random value
// reaches the ceiling exactly, 0 gives 0; the sixth draw reports the end.
TEST(MqttBackoff, FullJitterUnderAGrowingCeilingForFiveAttempts)
{
    const int64_t ceilings[] = {500, 1000, 2000, 4000, 5000};
    MqttBackoff top;
    MqttBackoff zero;
    for (int64_t ceiling : ceilings) {
        // random % (ceiling + 1) == ceiling for random = ceiling
        EXPECT_EQ(MqttBackoffNext(&top, static_cast<uint32_t>(ceiling)), ceiling);
        EXPECT_EQ(MqttBackoffNext(&zero, static_cast<uint32_t>(ceiling + 1)), 0);
    }
    EXPECT_EQ(MqttBackoffNext(&top, 7), -1);
    MqttBackoffReset(&top);
    EXPECT_EQ(MqttBackoffNext(&top, 0xFFFFFFFFu), 0xFFFFFFFFu % 501);
}

TEST(MqttBackoff, EveryDrawStaysUnderTheCap)
{
    MqttBackoff b;
    b.maxAttempts = 40; // far past the point where base * 2^n would overflow
    for (uint32_t r = 0xFFFFFFFFu, i = 0; i < 40; ++i, r -= 977) {
        const int64_t d = MqttBackoffNext(&b, r);
        ASSERT_GE(d, 0);
        ASSERT_LE(d, 5000);
    }
    EXPECT_EQ(MqttBackoffNext(&b, 1), -1);
}

} // namespace
