// Adaptive stream level and opcode support sets.
#include "KiteAV_asl.h"
#include "KiteAV_opcode.h"
#include "kiteav_errors.h"

#include <gtest/gtest.h>

namespace {

// Pins how the stream level, 0 at best and 4 at worst, follows from send-queue figures, and how
// four-word bitmaps hold the opcodes a side supports. The fixture makes a config at time 1000 ms
// and releases it afterwards; Enable switches it on with one accepted set of values, leaving just
// the level to choose. Times are plain arguments, so no test has to wait. Tests also read and
// write the config's fields directly, so they depend on its layout.
class Asl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(__initASLConfig(&c, 1000), 0); }
    void TearDown() override { __releaseASLConfig(&c); }
    void Enable(uint32_t level) { ASSERT_EQ(_avASLSetting(c, 1, 3, 50, 5, 3, 50, level), 0); }
    AslConfig *c = nullptr;
};

TEST_F(Asl, DisabledUntilSetAndStartsAtTheGivenLevel)
{
    // Starts at 9 so that the 0 expected after Enable shows the call wrote it.
    uint8_t clean = 9;
    EXPECT_EQ(is_ASL_enabled(c), 0);
    EXPECT_EQ(_avGetASLLevel(c, &clean), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(_avSetASLLevel(c, 1, 0, 2000), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(_avResetASLLevel(c, 1, 2000), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(_avGetASLCleanBufCondSec(c), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(c->level, 4u);
    Enable(2);
    EXPECT_EQ(is_ASL_enabled(c), 1);
    EXPECT_EQ(_avGetASLLevel(c, &clean), 2);
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(_avGetASLCleanBufCondSec(c), 3);
    EXPECT_EQ(_avASLSetting(c, 0, 3, 50, 5, 3, 50, 0), 0);  // disabling restores the defaults
    EXPECT_EQ(c->level, 4u);
    EXPECT_EQ(is_ASL_enabled(c), 0);
    EXPECT_EQ(_avGetASLLevel(nullptr, &clean), AV_ER_BAD_ARGUMENT);
}

TEST_F(Asl, SettingOutsideItsRangesIsRefusedAndChangesNothing)
{
    Enable(1);
    struct Case {
        const char *what;
        uint32_t cond, pct, hold, good, growth, level;
    };
    // Each row alters one value of the accepted set 3, 50, 5, 3, 50, 1, so a refusal can be put
    // down to that value alone.
    const Case cases[] = {
        {"clean condition 10 s", 10, 50, 5, 3, 50, 1}, {"clean condition 2 s", 2, 50, 5, 3, 50, 1},
        {"clean at 49 %", 3, 49, 5, 3, 50, 1},         {"clean at 101 %", 3, 101, 5, 3, 50, 1},
        {"hold 4 s", 3, 50, 4, 3, 50, 1},              {"good 2 s", 3, 50, 5, 2, 50, 1},
        {"growth 0 %", 3, 50, 5, 3, 0, 1},             {"growth 101 %", 3, 50, 5, 3, 101, 1},
        {"level 5", 3, 50, 5, 3, 50, 5},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(_avASLSetting(c, 1, k.cond, k.pct, k.hold, k.good, k.growth, k.level), AV_ER_BAD_ARGUMENT)
            << k.what;
        // The ranges also bind a call that switches off: a bad value leaves the config enabled.
        EXPECT_EQ(_avASLSetting(c, 0, k.cond, k.pct, k.hold, k.good, k.growth, k.level), AV_ER_BAD_ARGUMENT)
            << k.what;
    }
    EXPECT_EQ(c->level, 1u);
    EXPECT_EQ(c->clean_cond_ms, 3000u);
    EXPECT_EQ(is_ASL_enabled(c), 1);
}

TEST_F(Asl, HalfFullBufferAsksForACleanAtOnce)
{
    AslSlot earlier{0, 0};
    uint8_t clean = 0;
    EXPECT_EQ(_avCaluASLLevel(c, &earlier, 500, 50, 0, 2000, &clean), 4);
    EXPECT_EQ(clean, 1);
    EXPECT_EQ(_avCaluASLLevel(c, &earlier, 500, 49, 0, 2000, &clean), 4);  // level 4 already, no clean
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(_avCaluASLLevel(nullptr, &earlier, 0, 0, 0, 0, &clean), AV_ER_BAD_ARGUMENT);
}

TEST_F(Asl, LoweringWaitsForTheHoldTime)
{
    Enable(4);
    ASSERT_EQ(_avSetASLLevel(c, 3, 0, 10000), 0);  // 9 s after the last change: taken
    EXPECT_EQ(c->level, 3u);
    EXPECT_EQ(c->last_change_ms, 10000u);
    // This is 4999 ms after the change at 10000, just short of the 5 s hold. The call still
    // returns 0, so success does not mean the level moved.
    EXPECT_EQ(_avSetASLLevel(c, 2, 0, 14999), 0);
    EXPECT_EQ(c->level, 3u);
    // Exactly 5000 ms counts as held long enough.
    EXPECT_EQ(_avSetASLLevel(c, 2, 1, 15000), 0);
    EXPECT_EQ(c->level, 2u);
    EXPECT_EQ(c->clean, 1);
    EXPECT_EQ(_avSetASLLevel(c, 4, 0, 15001), 0);  // raising is immediate
    EXPECT_EQ(c->level, 4u);
    EXPECT_EQ(_avSetASLLevel(c, 5, 0, 15002), AV_ER_BAD_ARGUMENT);
    ASSERT_EQ(_avResetASLLevel(c, 1, 15003), 0);  // a reset ignores the hold time
    EXPECT_EQ(c->level, 1u);
    EXPECT_EQ(c->clean, 0);
}

TEST_F(Asl, CalculationSteps)
{
    // level, last change, good since, earlier {queued, sent}, queued, fill %, window sent, now -> result, clean
    struct Case {
        const char *what;
        uint32_t level, last_change, good_since;
        AslSlot earlier;
        uint32_t queued, fill, window, now;
        int want;
        uint8_t want_clean;
    };
    // Growth is weighed against half the earlier slot's sent bytes: from {1000, 2000} to 2000
    // queued is 1000 more, which reaches 2000 / 2, so level 1 becomes 2. From {1900, 1000} it is
    // only 100, under 500. In the last row growth alone would give 2, but 6000 queued exceeds the
    // window's 5000, and the clean with level 4 wins. Zeros mean nothing to compare: the first row
    // steps down despite 100 queued against {0, 0} and window 0.
    const Case cases[] = {
        {"steady and good long enough: one step down", 3, 0, 0, {0, 0}, 100, 10, 0, 10000, 2, 0},
        {"good, but inside the hold time", 3, 8000, 0, {0, 0}, 100, 10, 0, 10000, 3, 0},
        {"not yet good long enough", 3, 0, 8000, {0, 0}, 100, 10, 0, 10000, 3, 0},
        {"already at the best level", 0, 0, 0, {0, 0}, 100, 10, 0, 10000, 0, 0},
        {"queue grew by half a second's bytes: worse", 1, 0, 0, {1000, 2000}, 2000, 10, 0, 10000, 2, 0},
        {"growth from level 3 goes to 4", 3, 0, 0, {1000, 2000}, 2000, 10, 0, 10000, 4, 0},
        {"small growth while queue above a second's bytes: hold", 2, 0, 0, {1900, 1000}, 2000, 10, 0, 10000, 2, 0},
        {"small growth, little queued, good long: down", 2, 0, 0, {100, 5000}, 200, 10, 0, 10000, 1, 0},
        {"queue holds more than the window sent: clean", 1, 0, 0, {100, 5000}, 6000, 10, 5000, 10000, 4, 1},
    };
    for (const auto &k : cases) {
        c->level = k.level;
        c->last_change_ms = k.last_change;
        c->good_since_ms = k.good_since;
        uint8_t clean = 9;
        EXPECT_EQ(_avCaluASLLevel(c, &k.earlier, k.queued, k.fill, k.window, k.now, &clean), k.want) << k.what;
        EXPECT_EQ(clean, k.want_clean) << k.what;
    }
}

TEST(AslUse, NeedsServerAndResend)
{
    int err = 0;
    EXPECT_EQ(_can_use_ASL(1, 1, &err), 1);
    EXPECT_EQ(_can_use_ASL(0, 1, &err), 0);
    EXPECT_EQ(err, AV_ER_PEER_LACKS_OPCODE);
    EXPECT_EQ(_can_use_ASL(1, 0, &err), 0);
    EXPECT_EQ(err, AV_ER_BAD_ARGUMENT);
}

TEST(OpCodes, Sets)
{
    OpCodeSet v1, cur;
    ASSERT_EQ(GetOpCodeSupportVer1(&v1), 0);
    ASSERT_EQ(GetOpCodeSupportCurrent(&cur), 0);
    EXPECT_EQ(v1.count, 4);
    // Opcode n is bit n % 32 of word n / 32: 17 is bit 17 of word 0, and 112 = 3 * 32 + 16 is bit
    // 16 of word 3.
    EXPECT_EQ(v1.words[0], 0x000307FBu);  // 0, 1, 3..10, 16, 17
    EXPECT_EQ(v1.words[3], 0x00030000u);  // 112, 113
    EXPECT_EQ(cur.words[0], 0x001F07FBu);  // plus 18, 19, 20
    EXPECT_EQ(IsOpCodeSupported(&v1, 18), 0);
    EXPECT_NE(IsOpCodeSupported(&cur, 18), 0);
    EXPECT_EQ(GetOpCodeSupportVer1(nullptr), -1);
    EXPECT_EQ(IsOpCodeSupported(nullptr, 1), -1);

    // Four words of 32 bits hold opcodes 0 to 127, so 127 is the last that fits.
    EXPECT_EQ(AddOpCodeSupport(&v1, 127), 0);
    EXPECT_NE(IsOpCodeSupported(&v1, 127), 0);
    EXPECT_EQ(AddOpCodeSupport(&v1, 128), -1);
    EXPECT_EQ(IsOpCodeSupported(&v1, 100000), 0);  // outside the bitmap: absent

    // A peer announcing more words than a set holds keeps four.
    const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
    OpCodeSet peer;
    OpCodeSetFromPeer(&peer, 6, words);
    EXPECT_EQ(peer.count, 4);
    EXPECT_EQ(peer.words[3], 4u);
    OpCodeSet copy;
    // A count larger than the array must not carry the copy past four words.
    peer.count = 1000;
    EXPECT_EQ(OpCodeBigEndianExchange(&peer, &copy), 0);
    EXPECT_EQ(copy.count, 4);
    EXPECT_EQ(OpCodeBigEndianExchange(nullptr, &copy), -1);

    // Merging keeps the bits both sets have: 0xF0 & 0x3C = 0x30. Words past the smaller count
    // become 0: b counts two, so its 9 in word 2 is ignored, though 1 & 9 would give 1.
    OpCodeSet a{4, {0xF0, 0xFF, 1, 1}}, b{2, {0x3C, 0x0F, 9, 9}}, m;
    ASSERT_EQ(MergeOpCodeSupport(&a, &b, &m), 0);
    EXPECT_EQ(m.words[0], 0x30u);
    EXPECT_EQ(m.words[1], 0x0Fu);
    EXPECT_EQ(m.words[2], 0u);
    testing::internal::CaptureStdout();
    // The highest word comes first, in hex without padding: 1, 1, ff and f0 run together.
    DumpOpCodeSupport(&a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "11fff0\n");
}

}  // namespace
