// Texts from outside checked against their field's encoding, and the log
// line that stands for a flood of events.
#include <chrono>
#include <string>

#include "log_limit.h"
#include "test_support.h"
#include "utf8_text.h"

namespace {

struct TextCase {
    const char *name;
    std::string text;
    bool utf8;  // Utf8TextValid
    bool ascii; // AsciiTextPrintable
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class TextCheck : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextCheck, ValidOnlyAsWholeCharactersOfItsEncodingWithoutControls)
{
    const TextCase &c = GetParam();
    EXPECT_EQ(Utf8TextValid(c.text.data(), c.text.size()), c.utf8);
    EXPECT_EQ(AsciiTextPrintable(c.text.data(), c.text.size()), c.ascii);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextCheck,
    ::testing::Values(TextCase{"Empty", "", true, true}, TextCase{"Ascii", "Front door 2", true, true},
                      TextCase{"AsciiEdges", " ~", true, true}, TextCase{"TwoByte", "Caf\xc3\xa9", true, false},
                      TextCase{"ThreeByte", "\xe5\x89\x8d\xe9\x97\xa8", true, false},
                      TextCase{"FourByte", "\xf0\x9f\x93\xb7", true, false},
                      TextCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", true, false},
                      // Longer than one conversion block of the checker.
                      TextCase{"LongText", std::string(200, 'a') + "\xe9\x97\xa8" + std::string(100, 'b'), true, false},
                      TextCase{"Newline", "a\nb", false, false}, TextCase{"Tab", "a\tb", false, false},
                      TextCase{"Delete", "a\x7f", false, false}, TextCase{"C1Control", "a\xc2\x85", false, false},
                      TextCase{"Nul", std::string("a\0b", 3), false, false},
                      TextCase{"LoneContinuation", "a\x80", false, false},
                      TextCase{"InvalidLead", "\xff\xfe", false, false}, TextCase{"Overlong", "\xc0\xaf", false, false},
                      TextCase{"OverlongThreeByte", "\xe0\x80\xaf", false, false},
                      TextCase{"Surrogate", "\xed\xa0\x80", false, false},
                      TextCase{"BeyondUnicode", "\xf4\x90\x80\x80", false, false},
                      TextCase{"CutCharacter", "ab\xe9\x97", false, false},
                      TextCase{"ControlAfterLongText", std::string(300, 'x') + "\x1b", false, false}),
    [](const ::testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

TEST(Utf8Cut, ACutInsideACharacterMovesBeforeIt)
{
    const std::string s = "ab\xe9\x97\xa8"
                          "c"; // a, b, a three-byte character, c
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 10), s.size());
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 6), 6u);
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 5), 5u);
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 4), 2u);
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 3), 2u);
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 2), 2u);
    EXPECT_EQ(Utf8CutLength(s.data(), s.size(), 0), 0u);
}

using Clock = LogLimit::Clock;
using std::chrono::seconds;

TEST(LogLimit, FirstEventIsSaidAtOnceAndTheRestOnceAnIntervalInOneLine)
{
    LogLimit limit(seconds(60));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(limit.Note(t0), 1u);
    // Held back within the interval, whenever they come.
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(limit.Note(t0 + seconds(10 * i)), 0u);
    EXPECT_EQ(limit.Due(t0 + seconds(59)), 0u);
    // Their line once the interval is over, found by the idle check.
    EXPECT_EQ(limit.Due(t0 + seconds(60)), 5u);
    EXPECT_EQ(limit.Due(t0 + seconds(200)), 0u) << "nothing held back";
    // The next interval runs from that line: an event 30 s on waits.
    EXPECT_EQ(limit.Note(t0 + seconds(90)), 0u);
    EXPECT_EQ(limit.Note(t0 + seconds(119)), 0u);
    EXPECT_EQ(limit.Note(t0 + seconds(120)), 3u) << "the due line counts the event that found it";
    // After a quiet interval the next event is said at once again.
    EXPECT_EQ(limit.Note(t0 + seconds(500)), 1u);
}

struct HeldCase {
    const char *name;
    int events;        // held back after the first, one every 6 ms
    seconds nextAfter; // the next event, after the first
    uint64_t n;        // the events its line stands for
    seconds from, to;  // when those held back came, before the line
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class LogSiteLines : public ::testing::TestWithParam<HeldCase> {};

// A burst of 5,000 events in 30 s is said in one line at the first event
// after its minute, however late that comes, and the line says when the
// events it stands for came: five hours on, not as if they were recent.
TEST_P(LogSiteLines, SayWhenTheEventsHeldBackCame)
{
    const HeldCase &c = GetParam();
    LogSiteLimit site;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(site.Note(t0).n, 1u);
    for (int i = 1; i <= c.events; i++)
        ASSERT_EQ(site.Note(t0 + std::chrono::milliseconds(6 * i)).n, 0u) << i;
    const LogReport r = site.Note(t0 + c.nextAfter);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(r.heldFromAgo), c.from);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(r.heldToAgo), c.to);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSiteLines,
                         ::testing::Values(HeldCase{"BurstThenOneAMinuteOn", 5000, seconds(60), 5001, seconds(59),
                                                    seconds(30)},
                                           HeldCase{"BurstThenOneFiveHoursOn", 5000, seconds(5 * 3600), 5001,
                                                    seconds(5 * 3600 - 1), seconds(5 * 3600 - 30)},
                                           HeldCase{"NoneHeldBack", 0, seconds(5 * 3600), 1, seconds(0), seconds(0)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LogReportNote, SaysTheHeldBackAndTheCount)
{
    EXPECT_EQ(LogReportNote(LogReport{5001, seconds(18000), seconds(17970)}),
              " (5000 held back from 18000 s to 17970 s ago) (5001 times since the last report)");
    EXPECT_EQ(LogReportNote(LogReport{1, {}, {}}), "");
}

} // namespace
