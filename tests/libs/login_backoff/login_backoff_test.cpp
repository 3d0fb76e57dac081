// The back-off of wrong logins by source: what one source's wrong logins do
// to it and to others, when a source starts again, and the bounded table.
#include "login_backoff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kStart = 5000000;

void Fail(LoginBackoff &b, const std::string &source, int times, uint64_t now)
{
    for (int i = 0; i < times; i++)
        b.Failed(source, now);
}

// A stranger's wrong logins back that stranger off and nobody else: the
// owner's address, never wrong, is checked all along, and another address
// with a few wrong logins of its own has its own count.
TEST(LoginBackoff, OneSourcesWrongLoginsBackOffThatSourceOnly)
{
    LoginBackoff b;
    Fail(b, "10.0.0.66", 50, kStart);
    EXPECT_TRUE(b.BackingOff("10.0.0.66", kStart));
    EXPECT_FALSE(b.BackingOff("10.0.0.7", kStart));
    Fail(b, "10.0.0.8", LoginBackoff::kFreeFailures - 1, kStart);
    EXPECT_FALSE(b.BackingOff("10.0.0.8", kStart)) << "its own free tries";
    b.Failed("10.0.0.8", kStart);
    EXPECT_TRUE(b.BackingOff("10.0.0.8", kStart));
    // A right login starts a source's count again.
    b.Passed("10.0.0.8");
    Fail(b, "10.0.0.8", LoginBackoff::kFreeFailures - 1, kStart);
    EXPECT_FALSE(b.BackingOff("10.0.0.8", kStart));
}

// The spans: a second after the free tries, doubling with each wrong login
// past a span (those within one are not counted), a minute at most.
TEST(LoginBackoff, SpansDoubleUpToAMinute)
{
    LoginBackoff b;
    uint64_t now = kStart;
    Fail(b, "peer", LoginBackoff::kFreeFailures, now);
    EXPECT_TRUE(b.BackingOff("peer", now + 999));
    Fail(b, "peer", 20, now + 500); // within the span: not counted
    EXPECT_FALSE(b.BackingOff("peer", now + 1000));
    now += 1000;
    b.Failed("peer", now);
    EXPECT_TRUE(b.BackingOff("peer", now + 1999));
    EXPECT_FALSE(b.BackingOff("peer", now + 2000));
    for (int i = 0; i < 10; i++) {
        now += LoginBackoff::kMaxSpanMs;
        b.Failed("peer", now);
    }
    EXPECT_TRUE(b.BackingOff("peer", now + LoginBackoff::kMaxSpanMs - 1));
    EXPECT_FALSE(b.BackingOff("peer", now + LoginBackoff::kMaxSpanMs));
}

struct QuietCase {
    const char *name;
    uint64_t quietMs; // from the last wrong login to the next
    bool backsOff;    // after that next one
};

class LoginBackoffQuiet : public testing::TestWithParam<QuietCase> {};

// A source quiet for kForgetMs after its last wrong login starts again from
// nothing; one back sooner goes on counting.
TEST_P(LoginBackoffQuiet, ForgetsASourceQuietLongEnough)
{
    LoginBackoff b;
    Fail(b, "10.0.0.66", LoginBackoff::kFreeFailures - 1, kStart);
    b.Failed("10.0.0.66", kStart + GetParam().quietMs);
    EXPECT_EQ(b.BackingOff("10.0.0.66", kStart + GetParam().quietMs), GetParam().backsOff);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginBackoffQuiet,
                         testing::Values(QuietCase{"JustBefore", LoginBackoff::kForgetMs - 1, true},
                                         QuietCase{"After", LoginBackoff::kForgetMs, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The table is bounded: a new source backs off like any other, in the place
// of the source whose last wrong login is oldest.
TEST(LoginBackoff, ANewSourceTakesThePlaceOfTheQuietest)
{
    LoginBackoff b;
    for (size_t i = 0; i < LoginBackoff::kMaxSources; i++)
        Fail(b, "s" + std::to_string(i), LoginBackoff::kFreeFailures, kStart + i);
    const uint64_t now = kStart + LoginBackoff::kMaxSources;
    ASSERT_TRUE(b.BackingOff("s0", now));
    Fail(b, "new", LoginBackoff::kFreeFailures, now);
    EXPECT_TRUE(b.BackingOff("new", now));
    EXPECT_FALSE(b.BackingOff("s0", now)) << "let go";
    EXPECT_TRUE(b.BackingOff("s1", now));
    EXPECT_TRUE(b.BackingOff("s" + std::to_string(LoginBackoff::kMaxSources - 1), now));
}

} // namespace
