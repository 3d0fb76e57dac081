// Fence engine: geometry, events from position sequences, counting, ageing,
// the smoothed array feed and engine replacement.
#include "fence.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Cfg_Video.h"

// The prompts the engine asks for through the player registered with it,
// kept instead of played (the speaker blocks for seconds per prompt).
static std::vector<std::pair<unsigned, int>> g_prompts;
// Stands in for the speaker: it returns at once with success, so a test can compare prompts in the
// order they were asked for.
static int KeepPrompt(unsigned prompt, int durationUs)
{
    g_prompts.emplace_back(prompt, durationUs);
    return 0;
}

// Kept outside the unnamed namespace on purpose. Comparing two vectors of points looks this
// operator up through the namespace of fence_point, and would not find it in the unnamed one.
static bool operator==(const fence_point &a, const fence_point &b) { return a.x == b.x && a.y == b.y; }

namespace {

// Builds a line of kind FENCE_LINE; cases that are just about geometry can leave the attribute at
// its default.
fence_line Line(int x1, int y1, int x2, int y2, int attr = 4) { return {{x1, y1}, {x2, y2}, attr, FENCE_LINE}; }

// ---- geometry -------------------------------------------------------------

struct SideCase {
    const char *name;
    fence_point p;
    fence_line line;
    // 1 for the right-hand side or a point on the line, 0 for the left-hand side. Right and left
    // follow the direction from the line's first point to its second, so swapping the ends swaps
    // the answer.
    int want;
};
// googletest prints a parameter through this overload; without it a failure would show the
// struct's raw bytes.
void PrintTo(const SideCase &c, std::ostream *os) { *os << c.name; }
class FenceSide : public testing::TestWithParam<SideCase> {};
TEST_P(FenceSide, RightHand)
{
    const SideCase &c = GetParam();
    EXPECT_EQ(fence::check_is_right_hand_size_of_line(c.p, c.line), c.want);
}
// OnLineCountsRight uses y = 500, far below the segment's end at 270: the side is judged against
// the line prolonged without end, not against the segment. The lambda makes the name field the
// test's suffix, so names must be unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FenceSide,
                         testing::Values(
                             // Picture coordinates: y grows downwards, so going down x=150 the
                             // right-hand side is towards larger x.
                             SideCase{"DownRightHand", {200, 180}, Line(150, 90, 150, 270), 1},
                             SideCase{"DownLeftHand", {100, 180}, Line(150, 90, 150, 270), 0},
                             SideCase{"OnLineCountsRight", {150, 500}, Line(150, 90, 150, 270), 1},
                             SideCase{"ReversedLine", {200, 180}, Line(150, 270, 150, 90), 0},
                             // Products past 32 bits keep their sign.
                             SideCase{"LargeCoordinates", {999999, 0}, Line(0, 0, 0, 999999), 1}),
                         [](const auto &info) { return info.param.name; });

struct CrossCase {
    const char *name;
    fence_point p1, p2;
    fence_line line;
    int want;
};
void PrintTo(const CrossCase &c, std::ostream *os) { *os << c.name; }
class FenceCross : public testing::TestWithParam<CrossCase> {};
// Each case runs with the ends of the step swapped too, since a crossing is a crossing whichever
// way the object walks.
TEST_P(FenceCross, Segments)
{
    const CrossCase &c = GetParam();
    EXPECT_EQ(fence::check_is_cross_with_line(c.p1, c.p2, c.line), c.want);
    EXPECT_EQ(fence::check_is_cross_with_line(c.p2, c.p1, c.line), c.want) << "direction must not matter";
}
// Touching counts as crossing: a step that ends on x = 150, or passes through the end point at y =
// 270, gives 1, while y = 280 misses the segment. For steps along the line itself the ranges
// decide: y 50..100 shares 90..100 with the line, y 10..80 stops short of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FenceCross,
    testing::Values(CrossCase{"Crossing", {100, 180}, {200, 180}, Line(150, 90, 150, 270), 1},
                    CrossCase{"ShortOfLine", {100, 180}, {149, 180}, Line(150, 90, 150, 270), 0},
                    CrossCase{"EndTouches", {100, 180}, {150, 180}, Line(150, 90, 150, 270), 1},
                    CrossCase{"PastSegmentEnd", {100, 280}, {200, 280}, Line(150, 90, 150, 270), 0},
                    CrossCase{"ThroughEndPoint", {100, 270}, {200, 270}, Line(150, 90, 150, 270), 1},
                    CrossCase{"CollinearOverlap", {150, 50}, {150, 100}, Line(150, 90, 150, 270), 1},
                    CrossCase{"CollinearApart", {150, 10}, {150, 80}, Line(150, 90, 150, 270), 0},
                    CrossCase{"Parallel", {160, 90}, {160, 270}, Line(150, 90, 150, 270), 0}),
    [](const auto &info) { return info.param.name; });

const std::vector<fence_point> kRect = {{150, 90}, {150, 270}, {470, 270}, {470, 90}};
// The long side is x + y = 100, so (20, 20) with a sum of 40 is inside and (80, 80) with 160 is
// outside.
const std::vector<fence_point> kTriangle = {{0, 0}, {100, 0}, {0, 100}};

struct PolygonCase {
    const char *name;
    fence_point p;
    // Points at a shared list, which must live as long as the tests; the lists at namespace scope
    // do.
    const std::vector<fence_point> *polygon;
    int want;
};
void PrintTo(const PolygonCase &c, std::ostream *os) { *os << c.name; }
class FencePolygon : public testing::TestWithParam<PolygonCase> {};
TEST_P(FencePolygon, EvenOdd)
{
    const PolygonCase &c = GetParam();
    EXPECT_EQ(fence::check_is_in_polygon(c.p, *c.polygon), c.want);
}
const std::vector<fence_point> kEmpty;
// Four equal points enclose nothing. The point itself must count as outside, although a point on
// an edge of a real polygon counts as inside.
const std::vector<fence_point> kZeros(4, fence_point{0, 0});
INSTANTIATE_TEST_SUITE_P(
    Cases, FencePolygon,
    testing::Values(PolygonCase{"Inside", {300, 180}, &kRect, 1}, PolygonCase{"Left", {100, 180}, &kRect, 0},
                    PolygonCase{"Below", {300, 300}, &kRect, 0}, PolygonCase{"OnVerticalEdge", {150, 180}, &kRect, 1},
                    PolygonCase{"OnRightEdge", {470, 180}, &kRect, 1},
                    PolygonCase{"InsideTriangle", {20, 20}, &kTriangle, 1},
                    PolygonCase{"OutsideHypotenuse", {80, 80}, &kTriangle, 0},
                    PolygonCase{"EmptyList", {0, 0}, &kEmpty, 0}, PolygonCase{"Degenerate", {0, 0}, &kZeros, 0}),
    [](const auto &info) { return info.param.name; });

// ---- engine ---------------------------------------------------------------

void SetPoints(int first, std::vector<fence_point> pts)
{
    // first selects the region in the shared table: 0 fence, 4 exit, 8 loitering, 12 unattended,
    // 16 the two ends of the counting line. Coordinates are stored unsigned, so they must not be
    // negative.
    for (size_t i = 0; i < pts.size(); i++)
        runVideoCfg.FenceInfo.FencePoint[first + i] = {uint32_t(pts[i].x), uint32_t(pts[i].y)};
}

std::vector<fence_out_event> g_events;
// The listener is a plain function without a context argument, so the events go to a global list
// that SetUp empties.
void Listen(fence_out_event ev) { g_events.push_back(ev); }

class FenceEngine : public testing::Test {
protected:
    void SetUp() override
    {
        // The built-in layout: fence rectangle, exit region and unattended
        // region on the right, loitering region on the left, and a vertical
        // counting line at x = 320 below the fence.
        SetPoints(0, {{150, 90}, {150, 270}, {470, 270}, {470, 90}});
        // The exit region and the unattended region are the same rectangle here, so one position
        // can matter to both.
        SetPoints(4, {{400, 0}, {400, 360}, {640, 360}, {640, 0}});
        SetPoints(8, {{0, 0}, {0, 360}, {200, 360}, {200, 0}});
        SetPoints(12, {{400, 0}, {400, 360}, {640, 360}, {640, 0}});
        SetPoints(16, {{320, 280}, {320, 360}});
        // 0x040 enables the alarm for entering the fence, 0x080 the one for leaving the exit
        // region.
        runVideoCfg.MotionDetect.Type = 0x040 | 0x080;
        // These flags are globals shared with the engine. A raised b_intrude stays up when the
        // object leaves again, so without this reset one test would see the alarms of another.
        b_intrude = b_leave = b_about = dealingsType = 0;
        is_have_human = Unmanned_area_have_human = about_start = 0;
        g_prompts.clear();
        fence_set_prompt_player(KeepPrompt);
        g_events.clear();
        // Must come after the points are set: the line table gets its coordinates from FenceInfo
        // when the engine is created.
        engine = fence_svc_create(lines, FENCE_LINE_NUM);
        ASSERT_NE(engine, nullptr);
    }
    // Also runs when the assertion in SetUp failed; destroying a null engine is allowed.
    void TearDown() override { fence_svc_destroy(engine); }

    // Feeds raw positions one by one, without the smoothing of the array feed. The first point
    // places the object; each later one makes a step from the point before.
    void Walk(uintptr_t id, std::vector<fence_point> path)
    {
        for (fence_point p : path)
            fence_svc_put_input_event(engine, p.x, p.y, id);
    }

    fence *engine = nullptr;
};

TEST_F(FenceEngine, SortsTheTableIntoRegions)
{
    EXPECT_EQ(engine->fence_polygon(), (std::vector<fence_point>{{150, 90}, {150, 270}, {470, 270}, {470, 90}}));
    EXPECT_EQ(engine->exit_polygon().size(), 4u);
    EXPECT_EQ(engine->linger_polygon()[2].x, 200);
    EXPECT_EQ(engine->unman_polygon()[0].x, 400);
    EXPECT_EQ(lines[16].first.x, 320) << "the table's points come from FenceInfo";
    EXPECT_EQ(lines[3].second.x, 150) << "each quadrilateral closes on its first point";
    // The point is 10 below the top edge at y = 90, but at least 150 from the other fence edges.
    // That edge runs from x = 470 back to 150, so its first x is 470.
    const fence_line *near = engine->get_closest_line({300, 100});
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->first.x, 470) << "the top edge (line 3) is nearest";
}

struct WalkCase {
    const char *name;
    uint32_t type;
    // Opens the counting schedule: with 0, crossing the counting line neither counts nor prompts.
    int aboutStart;
    std::vector<fence_point> path;
    // The whole list is compared, so a prompt too many, a missing one or a wrong order fails the
    // case.
    std::vector<std::pair<unsigned, int>> prompts;
    int intrude, leave, about, in, out;
};
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }
class FenceWalks : public FenceEngine, public testing::WithParamInterface<WalkCase> {};
TEST_P(FenceWalks, EventsAndFlags)
{
    const WalkCase &w = GetParam();
    runVideoCfg.MotionDetect.Type = w.type;
    about_start = w.aboutStart;
    this->Walk(7, w.path);
    EXPECT_EQ(g_prompts, w.prompts);
    EXPECT_EQ(b_intrude, w.intrude);
    EXPECT_EQ(b_leave, w.leave);
    EXPECT_EQ(b_about, w.about);
    EXPECT_EQ(engine->stat().in, w.in);
    EXPECT_EQ(engine->stat().out, w.out);
}
constexpr uint32_t kFence = 0x040 | 0x080;
// Each pair is the prompt number and its duration in microseconds: 0.1 s for entering and leaving,
// 1 s for counting.
const std::pair<unsigned, int> kEnterPrompt{16, 100000}, kLeavePrompt{17, 100000};
const std::pair<unsigned, int> kCountIn{11, 1000000}, kCountOut{12, 1000000};
// The paths keep the rules apart. Those at y = 40 pass above the fence, which starts at y = 90,
// and so touch just the exit region. Those at y = 300 pass below the fence, which ends at 270, and
// cross the counting line, which spans 280 to 360. At y = 200 the step misses that line. Leaving
// the fence gives no prompt, as the leave alarm belongs to the exit region.
INSTANTIATE_TEST_SUITE_P(
    Cases, FenceWalks,
    testing::Values(
        WalkCase{"EnterFence", kFence, 0, {{100, 180}, {200, 180}}, {kEnterPrompt}, 1, 0, 0, 0, 0},
        WalkCase{"EnterThenLeaveFence", kFence, 0, {{100, 180}, {200, 180}, {100, 180}}, {kEnterPrompt}, 1, 0, 0, 0, 0},
        WalkCase{"EnterWithoutTypeBit", 0x080, 0, {{100, 180}, {200, 180}}, {}, 0, 0, 0, 0, 0},
        WalkCase{"MoveInsideFence",
                 kFence,
                 0,
                 {{100, 180}, {200, 180}, {300, 180}, {350, 200}},
                 {kEnterPrompt},
                 1,
                 0,
                 0,
                 0,
                 0},
        WalkCase{"FirstSeenInsideFence", kFence, 0, {{300, 180}}, {kEnterPrompt}, 1, 0, 0, 0, 0},
        WalkCase{"LeaveExitRegion", kFence, 0, {{500, 40}, {300, 40}}, {kLeavePrompt}, 0, 1, 0, 0, 0},
        WalkCase{"LeaveExitWithoutTypeBit", 0x040, 0, {{500, 40}, {300, 40}}, {}, 0, 0, 0, 0, 0},
        WalkCase{"EnterExitRegion", kFence, 0, {{300, 40}, {500, 40}}, {}, 0, 0, 0, 0, 0},
        WalkCase{"CountBothWays", 0, 1, {{300, 300}, {340, 300}, {300, 300}}, {kCountIn, kCountOut}, 0, 0, 1, 1, 1},
        // A stop exactly on the line is one crossing, not two.
        WalkCase{"CountStopOnLine",
                 0,
                 1,
                 {{300, 300}, {320, 300}, {340, 300}, {320, 300}, {300, 300}},
                 {kCountIn, kCountOut},
                 0,
                 0,
                 1,
                 1,
                 1},
        WalkCase{"EnterStopOnEdge", kFence, 0, {{100, 180}, {150, 180}, {200, 180}}, {kEnterPrompt}, 1, 0, 0, 0, 0},
        WalkCase{"CountClosedSchedule", 0, 0, {{300, 300}, {340, 300}, {300, 300}}, {}, 0, 0, 0, 0, 0},
        WalkCase{"CountMissesShortLine", 0, 1, {{300, 200}, {340, 200}}, {}, 0, 0, 0, 0, 0}),
    [](const auto &info) { return info.param.name; });

// The engine reaches a speaker only through the player registered with it.
TEST_F(FenceEngine, WithoutARegisteredPlayerEntryRaisesItsFlagSilently)
{
    // Affects this test alone, since SetUp registers KeepPrompt again for the next one.
    fence_set_prompt_player(nullptr);
    Walk(7, {{100, 180}, {200, 180}});
    EXPECT_EQ(b_intrude, 1);
    EXPECT_TRUE(g_prompts.empty());
}

TEST_F(FenceEngine, RegionPresenceAndObjectZero)
{
    // Id 0 is not tracked: this path enters the fence and ends in the unattended region, yet must
    // leave no record, flag or prompt.
    Walk(0, {{100, 180}, {300, 180}, {500, 300}});
    EXPECT_EQ(engine->get_recorded_object_num(), 0);
    EXPECT_EQ(is_have_human + Unmanned_area_have_human + b_intrude, 0);
    EXPECT_TRUE(g_prompts.empty());

    // x = 100 lies in the loitering region (0..200) and outside the unattended one (400..640), so
    // just the first flag may rise.
    Walk(1, {{100, 300}});
    EXPECT_EQ(is_have_human, 1);
    EXPECT_EQ(Unmanned_area_have_human, 0);
    Walk(2, {{500, 300}});
    EXPECT_EQ(Unmanned_area_have_human, 1);
    EXPECT_EQ(engine->get_recorded_object_num(), 2);
}

TEST_F(FenceEngine, ListenersGetTheClassifyingLine)
{
    fence_svc_register_cb(engine, Listen);
    Walk(9, {{100, 180}, {200, 180}});
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].type, FENCE_EVENT_ENTERED);
    EXPECT_EQ(g_events[0].id, 9u);
    // The event carries the line that decided it: both end points, the attribute and the kind. The
    // step from x = 100 to 200 crosses the fence's left edge at x = 150.
    EXPECT_EQ(std::vector<int32_t>(g_events[0].value, g_events[0].value + 6),
              (std::vector<int32_t>{150, 90, 150, 270, 6, FENCE_LINE}));
}

// An object tracked for long must not be forgotten and greeted again as a
// newcomer; one the tracker stopped reporting ages out after 1000 ageing steps.
TEST_F(FenceEngine, AgeingForgetsOnlyObjectsNoLongerSeen)
{
    // Object 5 is reported this once and then no more, while object 6 enters the fence and goes on
    // being reported.
    Walk(5, {{100, 300}});
    Walk(6, {{100, 180}, {200, 180}});
    ASSERT_EQ(g_prompts.size(), 1u);
    // x alternates between 200 and 201, so object 6 keeps moving inside the fence without crossing
    // its edge at x = 150. A second prompt could then come just from its record being lost and
    // made anew.
    for (int i = 0; i < 100 * 1000 + 200; i++)
        fence_svc_put_input_event(engine, 200 + i % 2, 180, 6);
    EXPECT_EQ(g_prompts.size(), 1u) << "no second entry alarm for the same object";
    EXPECT_FALSE(engine->check_object_is_recorded(5));
    EXPECT_TRUE(engine->check_object_is_recorded(6));
    EXPECT_EQ(engine->stat().inside, 1);
}

TEST_F(FenceEngine, ArrayFeedSmoothsPositions)
{
    // A first position is taken as it is, with nothing to smooth it against, so object 2 is inside
    // at once.
    fence_input_event first[] = {{100, 180, 1}, {300, 180, 2}};
    EXPECT_EQ(fence_svc_put_input_event_array(engine, first, 2), 0);
    fence_stat s = engine->stat_copy();
    // The array feed adds an object first seen outside to out. The single feed does not: the walks
    // that start outside the fence expect out to stay 0.
    EXPECT_EQ(s.out, 1) << "object 1 starts outside";
    EXPECT_EQ(s.inside, 1) << "object 2 inside the fence";
    ASSERT_EQ(g_prompts.size(), 1u) << "object 2 classified inside at once";

    // (100*800 + 300*200) / 1000 = 140: short of the fence line.
    fence_input_event near[] = {{300, 180, 1}};
    // A new position weighs 200 parts in 1000 against 800 for the old smoothed one, so a single
    // jump to x = 300 does not yet raise an alarm.
    fence_svc_put_input_event_array(engine, near, 1);
    EXPECT_EQ(g_prompts.size(), 1u);
    // (140*800 + 600*200) / 1000 = 232: across x = 150.
    fence_input_event across[] = {{600, 180, 1}};
    // Smoothing goes on from 140, the stored result, and not from the 300 reported last. The step
    // from 140 to 232 crosses the fence line and brings the second prompt.
    fence_svc_put_input_event_array(engine, across, 1);
    EXPECT_EQ(g_prompts.size(), 2u);
    EXPECT_EQ(fence_svc_put_input_event_array(engine, across, 0), 0);
}

TEST_F(FenceEngine, ReplacedEngineSeesEveryObjectAfresh)
{
    // Installs an engine of its own in the global svc, next to the fixture's engine, which this
    // test leaves unused.
    fence_svc_install();
    fence *firstSvc = svc;
    ASSERT_NE(firstSvc, nullptr);
    fence_svc_put_input_event(svc, 300, 180, 3);
    // Moving on inside the fence must not prompt again, so one prompt stands for both positions.
    fence_svc_put_input_event(svc, 310, 180, 3);
    EXPECT_EQ(g_prompts.size(), 1u);
    // The player stays registered across the replacement, as the prompt of the new engine still
    // reaches g_prompts. The records do not: object 3 is a newcomer again.
    fence_svc_install();
    EXPECT_EQ(svc->get_recorded_object_num(), 0);
    fence_svc_put_input_event(svc, 320, 180, 3);
    EXPECT_EQ(g_prompts.size(), 2u) << "re-classified by the nearest line";
}

TEST(FenceSvc, NullArgumentsDoNothing)
{
    // A missing table or a count of 0 gives no engine, and the calls below accept that null engine
    // without doing anything.
    EXPECT_EQ(fence_svc_create(nullptr, 17), nullptr);
    EXPECT_EQ(fence_svc_create(lines, 0), nullptr);
    fence_svc_destroy(nullptr);
    fence_svc_put_input_event(nullptr, 1, 1, 1);
    fence_svc_register_cb(nullptr, Listen);
    fence_result(nullptr);
    fence_input_event ev{1, 1, 1};
    EXPECT_EQ(fence_svc_put_input_event_array(nullptr, &ev, 1), 0);
}

TEST(FenceText, Formats)
{
    EXPECT_EQ(point_str({3, -4}), "point(3,-4)");
    // The attribute is printed as four hex digits; the last field, the line's kind, is not part of
    // the text.
    EXPECT_EQ(line_str({{1, 2}, {3, 4}, 6, 0}), "line(1,2,3,4,0x0006)");
    // Six different values in field order, so two counters swapped in the text would show.
    EXPECT_EQ(stat_str({1, 2, 3, 4, 5, 6}), "in:1 out:2 ill_in:3 ill_out:4 pop_in:5 inside:6");
}

} // namespace
