// Annex-B splitting: fixed cases for the edges, then random buffers rich in
// zeros and ones checked against a plain byte-by-byte reading of the rule.
#include "annexb.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies each reported unit into its own Bytes, so results compare by content and not by pointer.
std::vector<Bytes> Split(const Bytes &b)
{
    std::vector<AnnexBNal> nals;
    AnnexBSplit(b.data(), uint32_t(b.size()), &nals);
    std::vector<Bytes> out;
    for (auto &n : nals)
        out.emplace_back(n.data, n.data + n.len);
    return out;
}

// The rule itself: every 00 00 01 starts a unit that runs to the next
// 00 00 01, less its trailing zeros; empty units and bytes before the first
// start code are dropped.
std::vector<Bytes> Reference(const Bytes &b)
{
    std::vector<size_t> starts, codes;
    // Written as i + 3 <= size because size() - 3 would wrap to a huge value for buffers shorter
    // than three bytes.
    for (size_t i = 0; i + 3 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            codes.push_back(i);
            starts.push_back(i + 3);
            // With the loop's own i++ this steps over the whole start code. Nothing is missed,
            // since a code ends in 1 and the next one cannot begin inside it.
            i += 2;
        }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); k++) {
        // A unit ends at the next code's first zero, or at the buffer's end for the last one. For
        // 00 00 01 41 00 00 00 01 42 the codes are at 0 and 5, so the first unit spans 3 to 5 and
        // trimming the zero at 4 leaves 41.
        size_t e = k + 1 < codes.size() ? codes[k + 1] : b.size();
        // Stopping at starts[k] keeps an all-zero unit from eating into its own start code; it
        // ends up empty and is dropped below.
        while (e > starts[k] && b[e - 1] == 0)
            e--;
        if (e > starts[k])
            out.emplace_back(b.begin() + long(starts[k]), b.begin() + long(e));
    }
    return out;
}

struct Case {
    const char *name;
    Bytes in;
    std::vector<Bytes> nals;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class AnnexBCases : public testing::TestWithParam<Case> {};

TEST_P(AnnexBCases, SplitsAtEveryStartCode) { EXPECT_EQ(Split(GetParam().in), GetParam().nals); }

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Edges, AnnexBCases,
    testing::Values(Case{"Empty", {}, {}}, Case{"ShorterThanAStartCode", {0, 1}, {}},
                    Case{"NoStartCode", {1, 0, 1, 0, 0, 2, 1}, {}}, Case{"StartCodeAtTheEnd", {9, 0, 0, 1}, {}},
                    Case{"GarbageBeforeTheFirst", {7, 1, 0, 0, 1, 0x65, 5}, {{0x65, 5}}},
                    Case{"BackToBackStartCodes", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}, {{0x41}, {0x42}}},
                    Case{"OneZeroBeforeAOneIsPayload", {0, 0, 1, 0x41, 0, 1, 0, 2, 1}, {{0x41, 0, 1, 0, 2, 1}}},
                    Case{"TrailingZerosDropped", {0, 0, 0, 1, 0x41, 3, 0, 0, 0}, {{0x41, 3}}},
                    Case{"OneRightAfterAStartCode", {0, 0, 1, 1, 0, 0, 1, 1}, {{1}, {1}}}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

struct FindCase {
    const char *name;
    Bytes in;
    size_t from;
    size_t at; // offset of the start code's first zero; in.size() for none
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class StartCodeCases : public testing::TestWithParam<FindCase> {};

TEST_P(StartCodeCases, FindsTheFirstFromThePointGiven)
{
    const FindCase &c = GetParam();
    // The search begins at from, but the offset is taken from the start of the buffer. A result
    // equal to the end pointer therefore gives in.size(), the value for no code found.
    EXPECT_EQ(size_t(p_avc_find_startcode(c.in.data() + c.from, c.in.data() + c.in.size()) - c.in.data()), c.at);
}

INSTANTIATE_TEST_SUITE_P(Find, StartCodeCases,
                         testing::Values(FindCase{"Empty", {}, 0, 0}, FindCase{"TwoBytes", {0, 1}, 0, 2},
                                         FindCase{"AtTheStart", {0, 0, 1, 0x65}, 0, 0},
                                         FindCase{"FourByteCode", {0, 0, 0, 1, 0x67}, 0, 1},
                                         FindCase{"OneZeroIsNotACode", {0, 1, 0, 2, 1, 0, 0, 2}, 0, 8},
                                         FindCase{"CodeEndingTheBuffer", {9, 9, 0, 0, 1}, 0, 2},
                                         FindCase{"CutOneByteShort", {9, 9, 0, 0}, 0, 4},
                                         FindCase{"TheNextAfterTheFrom", {0, 0, 1, 0x41, 0, 0, 1, 0x42}, 1, 4},
                                         FindCase{"ZerosBeforeTheFromDoNotCount", {0, 0, 1, 0x41}, 1, 4}),
                         [](const testing::TestParamInfo<FindCase> &i) { return std::string(i.param.name); });

TEST(AnnexB, RandomBuffersFollowTheRule)
{
    // The fixed seed gives the same buffers on each run, so a failing round number is enough to
    // reproduce it.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20000; round++) {
        Bytes b(rng() % 64);
        for (auto &x : b) {
            unsigned r = rng() % 8;
            // Half of the draws give 0 and a quarter give 1, so a start code begins at roughly one
            // position in 16 (1/2 x 1/2 x 1/4). Uniform bytes would almost never form one in at
            // most 63 bytes.
            x = r < 4 ? 0 : r < 6 ? 1 : uint8_t(rng());
        }
        ASSERT_EQ(Split(b), Reference(b)) << "round " << round;
    }
}

} // namespace
