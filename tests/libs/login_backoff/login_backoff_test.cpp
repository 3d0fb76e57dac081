// The back-off of wrong logins by source: what one source's wrong logins do
// to it and to others, when a source starts again, and the bounded table.
#include "login_backoff.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
// (the owner's), which counts its own wrong logins. Once the table's sources are
// forgotten, a newcomer gets a record of its own again.
TEST(LoginBackoff, AFullTableHoldsAndNewcomersShareOneRecord)
{
    LoginBackoff b;
    b.Passed("192.168.1.5");                          // the owner's NVR
    const size_t own = LoginBackoff::kMaxSources - 1; // and the shared one
    for (size_t i = 0; i < own; i++)
        Fail(b, "10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255), LoginBackoff::kFreeFailures, kStart);
    uint64_t now = kStart;
    Fail(b, "10.2.0.1", LoginBackoff::kFreeFailures - 1, now);
    EXPECT_FALSE(b.BackingOff("10.2.0.1", now));
    for (size_t i = 0; i < own; i++)
        ASSERT_TRUE(b.BackingOff("10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255), now))
            << i << " given up";
    // The fifth wrong login beyond the table, from another address, backs
    // off both, and any address the strangers may not have used yet; the
    // owner's is checked all along, until a wrong login from it.
    b.Failed("10.2.0.2", now);
    EXPECT_TRUE(b.BackingOff("10.2.0.1", now));
    EXPECT_TRUE(b.BackingOff("10.2.0.2", now));
    EXPECT_TRUE(b.BackingOff("10.3.0.1", now)) << "an address new to the class may be a stranger's";
    EXPECT_FALSE(b.BackingOff("192.168.1.5", now)) << "the owner's address";
    // A typo from it, or a few, counts on its own record, not the shared
    // one: it is checked until its own free tries are used up.
    Fail(b, "192.168.1.5", LoginBackoff::kFreeFailures - 1, now);
    EXPECT_FALSE(b.BackingOff("192.168.1.5", now)) << "the owner's typos cost it its own count only";
    b.Failed("192.168.1.5", now);
    EXPECT_TRUE(b.BackingOff("192.168.1.5", now)) << "like any single source";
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

// Strangers guess from `addresses` addresses in turn (in 10.0.0.0/8),
// `perSecond` guesses a second for ten minutes. Every 5 s the owner logs in
// rightly from its usual address (after mistyping once, a minute in), and
// from an address never used before (in another network). What was checked
// of each.
struct Attack {
    int checked = 0;    // of the strangers' guesses
    int mostForOne = 0; // checked guesses of the stranger address with most
    int usualTries = 0, usualIn = 0;
    int newTries = 0, newIn = 0;
};

Attack Guess(int addresses, int perSecond)
{
    LoginBackoff b;
    const std::string usual = "192.168.1.5";
    b.Passed(usual);
    Attack a;
    std::vector<int> checkedOf(static_cast<size_t>(addresses));
    const int guesses = 600 * perSecond;
    int nextOwnerMs = 0, newAddresses = 0;
    for (int g = 0; g < guesses; g++) {
        const uint64_t sinceMs = uint64_t(g) * 1000 / uint64_t(perSecond);
        const uint64_t now = kStart + sinceMs;
        const int i = g % addresses;
        const std::string guesser =
            "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        if (!b.BackingOff(guesser, now)) {
            a.checked++;
            checkedOf[size_t(i)]++;
            b.Failed(guesser, now);
        }
        if (sinceMs >= uint64_t(nextOwnerMs)) {
            nextOwnerMs += 5000;
            if (sinceMs == 60000 && !b.BackingOff(usual, now))
                b.Failed(usual, now);
            a.usualTries++;
            if (!b.BackingOff(usual, now)) {
                a.usualIn++;
                b.Passed(usual);
            }
            const int n = newAddresses++;
            const std::string fresh = "172.16." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
            a.newTries++;
            if (!b.BackingOff(fresh, now)) {
                a.newIn++;
                b.Passed(fresh);
            }
        }
    }
    a.mostForOne = *std::max_element(checkedOf.begin(), checkedOf.end());
    return a;
}

// One address alone, at 50 guesses a second: five free tries, then one at
// the end of each span: 19 in ten minutes.
TEST(LoginBackoff, OneAddressGetsNineteenChecksInTenMinutes)
{
    const Attack alone = Guess(1, 50);
    EXPECT_EQ(alone.checked, 19);
    EXPECT_EQ(alone.usualIn, alone.usualTries);
}

struct GuessCase {
    const char *name;
    int addresses;
    int perSecond;
    bool ownerNewAlwaysIn; // fewer addresses than the table holds
};

class LoginBackoffGuessers : public testing::TestWithParam<GuessCase> {};

// Whatever the number of stranger addresses, the owner's usual address is
// checked every time after its typo, and no stranger address gets more
// checks than one address alone. While the table holds every stranger
// address, a new address of the owner's is checked at once; beyond it, the
// strangers together get no more checks than as many addresses as the table
// holds would.
TEST_P(LoginBackoffGuessers, TheOwnerIsCheckedAndNoStrangerGainsByAddresses)
{
    const GuessCase &c = GetParam();
    const Attack alone = Guess(1, c.perSecond);
    const Attack atTable = Guess(int(LoginBackoff::kMaxSources), c.perSecond);
    const Attack a = Guess(c.addresses, c.perSecond);
    std::printf("login back-off: addresses=%d per_second=%d checked=%d most_for_one=%d usual_in=%d/%d "
                "new_in=%d/%d table_worth=%d one_address=%d\n",
                c.addresses, c.perSecond, a.checked, a.mostForOne, a.usualIn, a.usualTries, a.newIn, a.newTries,
                atTable.checked, alone.checked);
    EXPECT_EQ(a.usualIn, a.usualTries) << "the owner's usual address was refused";
    EXPECT_LE(a.mostForOne, alone.checked);
    EXPECT_LE(a.checked, atTable.checked);
    if (c.ownerNewAlwaysIn) {
        EXPECT_EQ(a.newIn, a.newTries) << "a new address of the owner's was refused";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginBackoffGuessers,
    testing::Values(GuessCase{"ThreeHundred", 300, 50, true}, GuessCase{"Thousand", 1000, 50, true},
                    GuessCase{"ThousandFast", 1000, 760, true}, GuessCase{"FiveThousand", 5000, 50, false},
                    GuessCase{"OneMoreThanTheTable", int(LoginBackoff::kMaxSources) + 1, 760, false},
                    GuessCase{"TenThousandFast", 10000, 760, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder of the test's own for the file of trusted sources.
class LoginBackoffKept : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = std::filesystem::temp_directory_path() / "backoff-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        file = dir + "/trusted";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Read() const
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string &text) const { std::ofstream(file, std::ios::binary) << text; }

    // Every table place of b taken by a stranger backing off and the shared
    // record backing off too: only trusted sources are checked now.
    static void Attack(LoginBackoff &b, uint64_t now)
    {
        for (size_t i = 0; i <= LoginBackoff::kMaxSources; i++)
            Fail(b, "10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255), LoginBackoff::kFreeFailures, now);
        ASSERT_TRUE(b.BackingOff("10.9.9.9", now)) << "the attack does not hold back a new address";
    }

    std::string dir, file;
};

// The program restarts while strangers with more addresses than the table
// guess: the owner's usual address, trusted before the restart, is checked at
// once after it, and only it (the new back-off knows it from the file alone).
TEST_F(LoginBackoffKept, ARestartDuringAnAttackStillChecksTheOwnersAddresses)
{
    {
        LoginBackoff before;
        before.KeepTrustedIn(file);
        before.Passed("192.168.1.5");
        before.Passed("2001:db8:0:7::42");
        before.Passed("192.168.1.5"); // the owner's usual one, again
        Attack(before, kStart);
    }
    LoginBackoff after;
    after.KeepTrustedIn(file);
    Attack(after, kStart);
    EXPECT_FALSE(after.BackingOff("192.168.1.5", kStart)) << "the usual address waits like a new one";
    EXPECT_FALSE(after.BackingOff("2001:db8:0:7::1", kStart)) << "the owner's IPv6 network";
    EXPECT_TRUE(after.BackingOff("192.168.1.6", kStart));
    // Its typos still cost it its own back-off only.
    Fail(after, "192.168.1.5", LoginBackoff::kFreeFailures, kStart);
    EXPECT_TRUE(after.BackingOff("192.168.1.5", kStart));
    // Addresses only, in the order first trusted; logging in again from an
    // address among the latest writes nothing.
    after.Passed("192.168.1.5");
    EXPECT_EQ(Read(), "192.168.1.5\n2001:db8:0:7::/64\n");
}

// A crash cut the file's last line: that line is lost and nothing else; the
// file is made whole again, so the next address appended stays a line of its
// own. Lines we never write (a mapped IPv4 address, blanks) are dropped.
TEST_F(LoginBackoffKept, ACutLastLineCostsThatLineOnly)
{
    Write("192.168.1.5\n::ffff:10.1.0.1\n\n10.0.0 7\n192.168.1.6\n192.168.1.7");
    {
        LoginBackoff b;
        b.KeepTrustedIn(file);
        Attack(b, kStart);
        EXPECT_FALSE(b.BackingOff("192.168.1.5", kStart));
        EXPECT_FALSE(b.BackingOff("192.168.1.6", kStart));
        EXPECT_TRUE(b.BackingOff("192.168.1.7", kStart)) << "the cut line";
        EXPECT_TRUE(b.BackingOff("10.1.0.1", kStart));
        EXPECT_EQ(Read(), "192.168.1.5\n192.168.1.6\n");
        b.Passed("192.168.1.8");
    }
    LoginBackoff b;
    b.KeepTrustedIn(file);
    Attack(b, kStart);
    for (const char *owner : {"192.168.1.5", "192.168.1.6", "192.168.1.8"})
        EXPECT_FALSE(b.BackingOff(owner, kStart)) << owner;
}

// The owner logging in from ever new addresses keeps the file bounded, and
// the latest kMaxTrusted of them are the ones kept.
TEST_F(LoginBackoffKept, TheFileKeepsTheLatestWithinItsBound)
{
    const size_t n = 3 * LoginBackoff::kMaxTrusted + 7;
    auto address = [](size_t i) { return "172.16." + std::to_string(i >> 8) + "." + std::to_string(i & 255); };
    {
        LoginBackoff b;
        b.KeepTrustedIn(file);
        for (size_t i = 0; i < n; i++) {
            b.Passed(address(i));
            const std::string text = Read();
            ASSERT_LT(size_t(std::count(text.begin(), text.end(), '\n')), 2 * LoginBackoff::kMaxTrusted) << i;
        }
    }
    LoginBackoff b;
    b.KeepTrustedIn(file);
    Attack(b, kStart);
    EXPECT_FALSE(b.BackingOff(address(n - 1), kStart));
    EXPECT_FALSE(b.BackingOff(address(n - LoginBackoff::kMaxTrusted), kStart));
    EXPECT_TRUE(b.BackingOff(address(n - LoginBackoff::kMaxTrusted - 1), kStart));
}

// The owner on two addresses taking turns (a recorder and a phone, each
// request a login) writes nothing after their first lines; one that fell
// into the older half is written again when it logs in, so it stays kept
// while new ones come after it.
TEST_F(LoginBackoffKept, AddressesTakingTurnsWriteNothing)
{
    const std::string recorder = "192.168.1.20", phone = "192.168.1.21";
    auto address = [](size_t i) { return "172.16." + std::to_string(i >> 8) + "." + std::to_string(i & 255); };
    {
        LoginBackoff b;
        b.KeepTrustedIn(file);
        b.Passed(recorder);
        b.Passed(phone);
        const std::string first = Read();
        ASSERT_EQ(first, recorder + "\n" + phone + "\n");
        for (int i = 0; i < 1000; i++)
            b.Passed(i % 2 == 0 ? recorder : phone);
        EXPECT_EQ(Read().size(), first.size()) << "logins from known addresses wrote to the file";
        size_t next = 0;
        for (; next < LoginBackoff::kMaxTrusted / 2; next++)
            b.Passed(address(next));
        b.Passed(recorder);
        EXPECT_TRUE(Read().ends_with("\n" + recorder + "\n")) << "the recorder, in the older half, was not written";
        for (size_t i = 0; i < LoginBackoff::kMaxTrusted - 10; i++)
            b.Passed(address(next++));
    }
    LoginBackoff b;
    b.KeepTrustedIn(file);
    Attack(b, kStart);
    EXPECT_FALSE(b.BackingOff(recorder, kStart));
    EXPECT_TRUE(b.BackingOff(phone, kStart)) << "more new addresses than the bound came after it";
}

// A write that stopped short (a full card: here the file size limit) left a
// cut line: the next change writes the file whole instead of joining its
// line onto the cut one, which would lose both.
TEST_F(LoginBackoffKept, AWriteStoppedShortCostsItsOwnLineOnly)
{
    Write("192.168.1.5\n");
    {
        LoginBackoff b;
        b.KeepTrustedIn(file);
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit limit = before;
        limit.rlim_cur = 18; // the line above and six bytes
        const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        b.Passed("192.168.1.6");
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        signal(SIGXFSZ, oldHandler);
        ASSERT_EQ(Read(), "192.168.1.5\n192.16") << "the limit did not cut the write";
        b.Passed("10.0.0.5");
        EXPECT_EQ(Read(), "192.168.1.5\n192.168.1.6\n10.0.0.5\n");
    }
    LoginBackoff b;
    b.KeepTrustedIn(file);
    Attack(b, kStart);
    for (const char *owner : {"192.168.1.5", "192.168.1.6", "10.0.0.5"})
        EXPECT_FALSE(b.BackingOff(owner, kStart)) << owner;
}

// Sources the file would not take back (no name, a peer's name too long for
// an address or with a blank) are trusted in memory and never written: the
// next start would only drop them and rewrite the file.
TEST_F(LoginBackoffKept, OnlyKeysTheFileTakesBackAreWritten)
{
    LoginBackoff b;
    b.KeepTrustedIn(file);
    b.Passed("192.168.1.5");
    for (const std::string &peer : {std::string(), std::string(64, 'p'), std::string("peer name")})
        b.Passed(peer);
    EXPECT_EQ(Read(), "192.168.1.5\n");
    EXPECT_FALSE(b.BackingOff("peer name", kStart));
}

// A crash during a rewrite left its temporary file beside the whole one: it
// goes at the next start, and the file stands as it was.
TEST_F(LoginBackoffKept, ARewriteCutByACrashLeavesNothingBehind)
{
    Write("192.168.1.5\n");
    std::ofstream(file + ".tmp", std::ios::binary) << "192.168.1.5\n10.0";
    LoginBackoff b;
    b.KeepTrustedIn(file);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    EXPECT_EQ(Read(), "192.168.1.5\n");
}

// Something other than a file in the file's place is not read: a FIFO would
// hold the start in its open until something wrote to it, a folder can be
// neither read nor written. It is set aside (moved to .bad, said by the
// return) and the owner's addresses are kept in a new file from then on.
struct NotAFileCase {
    const char *name;
    void (*make)(const std::string &path);
    bool (*isIt)(const std::string &path);
};

class LoginBackoffNotAFile : public LoginBackoffKept, public testing::WithParamInterface<NotAFileCase> {};

TEST_P(LoginBackoffNotAFile, IsSetAsideAndTheOwnerKeptAnew)
{
    GetParam().make(file);
    {
        LoginBackoff b;
        EXPECT_TRUE(b.KeepTrustedIn(file));
        EXPECT_TRUE(GetParam().isIt(file + ".bad"));
        b.Passed("192.168.1.5");
        EXPECT_EQ(Read(), "192.168.1.5\n");
    }
    LoginBackoff b;
    EXPECT_FALSE(b.KeepTrustedIn(file)) << "a file this time";
    Attack(b, kStart);
    EXPECT_FALSE(b.BackingOff("192.168.1.5", kStart));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoginBackoffNotAFile,
    testing::Values(
        NotAFileCase{"Fifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                     [](const std::string &path) { return std::filesystem::is_fifo(path); }},
        NotAFileCase{"Folder", [](const std::string &path) { std::filesystem::create_directories(path + "/inside"); },
                     [](const std::string &path) { return std::filesystem::is_directory(path + "/inside"); }}),
    [](const testing::TestParamInfo<NotAFileCase> &info) { return std::string(info.param.name); });

// The table full of the records of strangers' IPv6 networks (keys longer
// than fit in a string's own bytes) takes what the header says.
TEST(LoginBackoff, AFullTableTakesUnderAMegabyte)
{
    const size_t before = mallinfo2().uordblks;
    {
        LoginBackoff b;
        for (size_t i = 0; i < LoginBackoff::kMaxSources; i++) {
            char source[64];
            std::snprintf(source, sizeof source, "2001:db8:%zx:%zx::1", i >> 8, i & 255);
            b.Failed(source, kStart);
        }
        const size_t bytes = mallinfo2().uordblks - before;
        std::printf("login back-off: records=%zu bytes=%zu per_record=%zu\n", LoginBackoff::kMaxSources, bytes,
                    bytes / LoginBackoff::kMaxSources);
        EXPECT_LT(bytes, size_t(1) << 20);
    }
}

} // namespace
