// The common helpers: shell quoting through a real shell, little-endian
// cursors against fixed bytes, secret comparison, scoped locks and sleeps.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "env_setting.h"
#include "le_bytes.h"
#include "scoped_lock.h"
#include "secret_compare.h"
#include "shell_quote.h"
#include "sleep.h"
#include "test_support.h"

class ShellQuoteTest : public ::testing::TestWithParam<std::string> {};

// The shell hands the quoted text back as one word, byte for byte.
TEST_P(ShellQuoteTest, ShellReadsTheTextBackAsOneWord)
{
    const std::string text = GetParam();
    std::string out = RunCapture("printf '%s|' " + ShellQuote(text));
    EXPECT_EQ(out, text + "|");
}

INSTANTIATE_TEST_SUITE_P(Texts, ShellQuoteTest,
                         ::testing::Values("", "plain", "two words", "it's", "''", "$(echo injected); `echo too`",
                                           "a\"b\\c", "semi;colon&amp|pipe", "*?[glob]", "new\nline"));

TEST(LeBytes, FieldsAreLittleEndianWhateverTheMachine)
{
    uint8_t b[8];
    LePut16(b, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{0x34, 0x12}));
    LePut32(b, 0x89ABCDEF);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
    LePut64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(LeGet16(b), 0x0708);
    EXPECT_EQ(LeGet32(b), 0x05060708u);
    EXPECT_EQ(LeGet64(b), 0x0102030405060708ull);
}

TEST(LeBytes, WriterLaysOutARecordAndRefusesWhatDoesNotFit)
{
    uint8_t buf[16];
    memset(buf, 0xAA, sizeof buf);
    LeWriter w(buf, 15);
    w.u8(1).u16(0x0203).u32(0x04050607).text("abc", 5).zeros(1);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.left(), 2u);
    const std::vector<uint8_t> want = {1, 3, 2, 7, 6, 5, 4, 'a', 'b', 'c', 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 13), want);
    w.u32(0xFFFFFFFF);  // 4 bytes into 2
    EXPECT_FALSE(w.ok());
    w.u8(9);  // failed for good: nothing more is written
    EXPECT_EQ(buf[13], 0xAA);
    EXPECT_EQ(buf[15], 0xAA);
}

TEST(LeBytes, TextFieldIsCutToItsSizeWithoutTerminator)
{
    uint8_t buf[4];
    LeWriter(buf, sizeof buf).text("abcdef", 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "abcd");
}

TEST(LeBytes, MissingTextIsAZeroField)
{
    // A null text (an unset name) writes zeros; copying from it is undefined
    // even for no bytes (UndefinedBehaviorSanitizer builds catch that).
    uint8_t buf[6] = {1, 1, 1, 1, 1, 1};
    LeWriter w(buf, sizeof buf);
    w.text(nullptr, 6);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>(6, 0));
}

TEST(LeBytes, ReaderStopsAtTheEndAndReportsItOnce)
{
    const uint8_t in[] = {0x01, 0x34, 0x12, 'h', 'i', 0, 'x', 0xEF, 0xCD};
    LeReader r(in, sizeof in);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16(), 0x1234);
    char name[8];
    r.text(name, sizeof name, 4);
    EXPECT_STREQ(name, "hi");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u32(), 0u);  // only two bytes left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u16(), 0);  // failed for good, even where two bytes remain
    uint8_t dst[2] = {9, 9};
    r.bytes(dst, 2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0);
}

TEST(LeBytes, ReaderTextIsAlwaysTerminated)
{
    const uint8_t in[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    LeReader r(in, sizeof in);
    char small[4];
    r.text(small, sizeof small, 6);
    EXPECT_STREQ(small, "abc");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.left(), 0u);
}

struct CountingLock {
    int depth = 0, taken = 0;
};
template <> struct ScopedLockOps<CountingLock> {
    static void Lock(CountingLock *l) { l->depth++, l->taken++; }
    static void Unlock(CountingLock *l) { l->depth--; }
};

struct SecretCase {
    const char *given;
    bool equal;
};

void PrintTo(const SecretCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.given); }

class SecretEqualsTest : public ::testing::TestWithParam<SecretCase> {};

// The stored field holds "Pass-1234" followed by stale bytes of a longer
// earlier password: only the text up to its NUL counts.
TEST_P(SecretEqualsTest, MatchesOnlyTheWholeStoredText)
{
    char stored[16] = "Pass-1234\0OLDPW";
    EXPECT_EQ(SecretEquals(GetParam().given, stored, sizeof stored), GetParam().equal) << GetParam().given;
}
INSTANTIATE_TEST_SUITE_P(Cases, SecretEqualsTest,
                         ::testing::Values(SecretCase{"Pass-1234", true}, SecretCase{"Pass-123", false},
                                           SecretCase{"pass-1234", false}, SecretCase{"Pass-12345", false},
                                           SecretCase{"", false}, SecretCase{"Pass-1234XOLDPW", false},
                                           SecretCase{"Pass-1234-too-long-for-field", false}));

TEST(SecretEqualsLimit, TextFillingTheWholeFieldNeverMatches)
{
    // 16 characters in a 16-byte field have no room for the NUL.
    char stored[16];
    memcpy(stored, "0123456789abcdef", 16);
    EXPECT_FALSE(SecretEquals("0123456789abcdef", stored, sizeof stored));
    EXPECT_TRUE(SecretEquals("", "\0junk", 5));
}

TEST(ScopedLockTest, HeldForTheScopeThroughTheTypesOwnOps)
{
    CountingLock l;
    {
        ScopedLock<CountingLock> a(&l);
        EXPECT_EQ(l.depth, 1);
    }
    EXPECT_EQ(l.depth, 0);
    EXPECT_EQ(l.taken, 1);

    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        ScopedLock<pthread_mutex_t> held(&m);
        EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    }
    ASSERT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
}

TEST(SleepTest, SignalsDoNotCutThePauseShort)
{
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread poke([self] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(self, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    MsSleep(200);
    auto slept = std::chrono::steady_clock::now() - start;
    poke.join();
    EXPECT_GE(slept, std::chrono::milliseconds(200));
}

struct EnvCase {
    const char *value; // nullptr: unset
    int expect;
};
void PrintTo(const EnvCase &c, std::ostream *os) { *os << (c.value != nullptr ? c.value : "unset"); }

class EnvIntTest : public ::testing::TestWithParam<EnvCase> {};

// Only a whole number within the range replaces the camera's own value.
TEST_P(EnvIntTest, OnlyANumberInRangeIsTaken)
{
    const EnvCase &c = GetParam();
    if (c.value != nullptr)
        setenv("CAMAPP_TEST_ENV_INT", c.value, 1);
    else
        unsetenv("CAMAPP_TEST_ENV_INT");
    EXPECT_EQ(EnvIntInRange("CAMAPP_TEST_ENV_INT", 5, 600, 77), c.expect);
    unsetenv("CAMAPP_TEST_ENV_INT");
}

INSTANTIATE_TEST_SUITE_P(Values, EnvIntTest,
                         ::testing::Values(EnvCase{nullptr, 77}, EnvCase{"", 77}, EnvCase{"5", 5}, EnvCase{"600", 600},
                                           EnvCase{"4", 77}, EnvCase{"601", 77}, EnvCase{"30s", 77}, EnvCase{"abc", 77},
                                           EnvCase{"99999999999999999999", 77}));
