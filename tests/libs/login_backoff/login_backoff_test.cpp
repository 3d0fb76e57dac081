// The back-off of wrong logins by source: what one source's wrong logins do
// to it and to others, when a source starts again, and the bounded table.
#include "login_backoff.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// The table is bounded and holds: a record that backs off or is remembered
// is never given up for a newcomer, which is counted with the other sources
// beyond the table on one shared record; while that backs off, a source
// without a record of its own is refused unless it logged in rightly before
// (the owner's) and has not been wrong since. Once the table's sources are
// forgotten, a newcomer gets a record of its own again.
TEST(LoginBackoff, AFullTableHoldsAndNewcomersShareOneRecord)
{
    LoginBackoff b;
    b.Passed("192.168.1.5"); // the owner's NVR
    for (size_t i = 0; i < LoginBackoff::kMaxSources; i++)
        Fail(b, "10.1.0." + std::to_string(i), LoginBackoff::kFreeFailures, kStart + i);
    uint64_t now = kStart + LoginBackoff::kMaxSources;
    Fail(b, "10.2.0.1", LoginBackoff::kFreeFailures - 1, now);
    EXPECT_FALSE(b.BackingOff("10.2.0.1", now));
    for (size_t i = 0; i < LoginBackoff::kMaxSources; i++)
        ASSERT_TRUE(b.BackingOff("10.1.0." + std::to_string(i), now)) << i << " given up";
    // The fifth wrong login beyond the table, from another address, backs
    // off both, and any address the strangers may not have used yet; the
    // owner's is checked all along, until a wrong login from it.
    b.Failed("10.2.0.2", now);
    EXPECT_TRUE(b.BackingOff("10.2.0.1", now));
    EXPECT_TRUE(b.BackingOff("10.2.0.2", now));
    EXPECT_TRUE(b.BackingOff("10.3.0.1", now)) << "an address new to the class may be a stranger's";
    EXPECT_FALSE(b.BackingOff("192.168.1.5", now)) << "the owner's address";
    b.Failed("192.168.1.5", now);
    EXPECT_TRUE(b.BackingOff("192.168.1.5", now)) << "a wrong login from it ends its trust";
    b.Passed("192.168.1.5");
    EXPECT_FALSE(b.BackingOff("192.168.1.5", now));
    EXPECT_TRUE(b.BackingOff("10.2.0.1", now + LoginBackoff::kFirstSpanMs - 1));
    EXPECT_FALSE(b.BackingOff("10.2.0.1", now + LoginBackoff::kFirstSpanMs));
    // The owner logs in from a shared address: that address starts again,
    // the shared record (the strangers') does not.
    b.Passed("10.2.0.1");
    EXPECT_FALSE(b.BackingOff("10.2.0.1", now));
    EXPECT_TRUE(b.BackingOff("10.2.0.2", now));
    // The table's sources forgotten, a newcomer has a record of its own.
    now += LoginBackoff::kForgetMs;
    Fail(b, "10.4.0.1", LoginBackoff::kFreeFailures, now);
    EXPECT_TRUE(b.BackingOff("10.4.0.1", now));
    EXPECT_FALSE(b.BackingOff("10.2.0.2", now)) << "the shared record is not this newcomer's";
}

struct KeyCase {
    const char *name;
    const char *source;
    const char *key;
};

class LoginBackoffKey : public testing::TestWithParam<KeyCase> {};

// One holder has a whole IPv6 /64 and any number of addresses in it: the
// /64 is the source. An IPv4 client on a dual-stack socket is its IPv4
// address; a P2P peer's name is kept as it is.
TEST_P(LoginBackoffKey, SourcesAreKeyedByWhatOneHolderHas)
{
    EXPECT_EQ(LoginBackoff::Key(GetParam().source), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginBackoffKey,
                         testing::Values(KeyCase{"IPv4", "10.0.0.7", "10.0.0.7"},
                                         KeyCase{"Mapped", "::ffff:10.0.0.7", "10.0.0.7"},
                                         KeyCase{"IPv6", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                         KeyCase{"IPv6Short", "fe80::1", "fe80::/64"},
                                         KeyCase{"Peer", "KITE-000123-ABCDE", "KITE-000123-ABCDE"},
                                         KeyCase{"Empty", "", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LoginBackoff, AddressesOfOneIpv6SlashSixtyFourBackOffAsOne)
{
    LoginBackoff b;
    for (int i = 0; i < LoginBackoff::kFreeFailures; i++)
        b.Failed("2001:db8:0:7::" + std::to_string(i + 1), kStart);
    EXPECT_TRUE(b.BackingOff("2001:db8:0:7:ffff::9", kStart));
    EXPECT_FALSE(b.BackingOff("2001:db8:0:8::1", kStart));
}

struct GuessCase {
    const char *name;
    int addresses;
};

// Guesses from `addresses` addresses in turn, 50 a second for 10 minutes,
// and every 5 s the owner's login from the address it logged in from before
// they began: the passwords checked of the guesses. The owner must be
// checked each time.
int CheckedGuesses(int addresses, int *ownerRefused)
{
    LoginBackoff b;
    const std::string owner = "192.168.1.5";
    b.Passed(owner);
    int checked = 0;
    *ownerRefused = 0;
    for (int t = 0; t < 600 * 50; t++) {
        const uint64_t now = kStart + uint64_t(t) * 20;
        const int a = t % addresses;
        const std::string guesser =
            "10." + std::to_string(a >> 16) + "." + std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
        if (!b.BackingOff(guesser, now)) {
            checked++;
            b.Failed(guesser, now);
        }
        if (t % 250 == 0) {
            if (b.BackingOff(owner, now))
                ++*ownerRefused;
            else
                b.Passed(owner);
        }
    }
    return checked;
}

class LoginBackoffGuessers : public testing::TestWithParam<GuessCase> {};

// A guesser with more addresses than the table has records gets hardly more
// checks than one with as many as it has: the sources beyond it share one
// record.
TEST_P(LoginBackoffGuessers, MoreAddressesThanTheTableGainLittle)
{
    int ownerRefused = 0;
    const int atTable = CheckedGuesses(int(LoginBackoff::kMaxSources), &ownerRefused);
    ASSERT_EQ(ownerRefused, 0);
    const int alone = CheckedGuesses(1, &ownerRefused);
    ASSERT_EQ(ownerRefused, 0);
    const int n = GetParam().addresses;
    const int checked = CheckedGuesses(n, &ownerRefused);
    std::printf("login back-off: addresses=%d checked=%d (at %zu: %d, one address: %d)\n", n, checked,
                LoginBackoff::kMaxSources, atTable, alone);
    EXPECT_EQ(ownerRefused, 0) << "the owner was refused";
    EXPECT_LE(checked, atTable * 105 / 100) << "of 30,000 guesses";
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginBackoffGuessers,
                         testing::Values(GuessCase{"OneMore", 257}, GuessCase{"ThreeHundred", 300},
                                         GuessCase{"TenThousand", 10000}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
