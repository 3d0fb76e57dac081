// The exported interface and the three tracking algorithms.
#include "detect_based_tracker.h"
#include "fft_tool.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// A grey frame with a smooth background and textured rectangles drawn on it.
struct Canvas {
    // The pixels are one grey byte each, row after row, W to a row. Update() hands out a pointer
    // into pix, so a Canvas has to live through the call it is passed to.
    int W, H;
    std::vector<uint8_t> pix;
    Canvas(int w, int h) : W(w), H(h), pix(size_t(w * h))
    {
        // The wave stays within 100 - 40 = 60 and 100 + 40 = 140, so the cast to a byte cannot
        // wrap.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                pix[size_t(y * W + x)] = uint8_t(100 + 40 * std::sin(x * 0.05) * std::cos(y * 0.04));
    }
    // mt19937 gives the same sequence for the same seed on every platform, so drawing again with
    // one seed at another place shows the same object moved, which the motion test relies on.
    void Object(int x0, int y0, int w, int h, unsigned seed)
    {
        std::mt19937 gen(seed);
        // One grey value per 4 x 4 block. The extra column and row hold the partial blocks of
        // sizes that 4 does not divide: w = 30 gives 8 columns, and x = 29 falls in column 7.
        std::vector<int> blocks(size_t((w / 4 + 1) * (h / 4 + 1)));
        for (int &b : blocks)
            b = int(gen() % 256);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int px = x0 + x, py = y0 + y;
                // An object may hang over the frame edge; just its visible part is drawn. At x0 =
                // 290 and w = 48 in a 320 wide frame, 30 columns remain.
                if (px >= 0 && px < W && py >= 0 && py < H)
                    pix[size_t(py * W + px)] = uint8_t(blocks[size_t((y / 4) * (w / 4 + 1) + x / 4)]);
            }
    }
};

class Tracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        tk = dtbased_tk_create();
        ASSERT_NE(tk, nullptr);
        // The preset is 0, which keeps no target at all, so the tests need a limit of their own.
        tk->max_targets = 64;
    }
    void TearDown() override { dtbased_tk_release(tk); }

    // Sends one frame through the tracker. With a canvas, its size replaces W and H. An empty box
    // list means a frame without detections.
    dtbased_tk_out *Update(const std::vector<dtbased_tk_box> &boxes, const Canvas *c = nullptr, int W = 320,
                           int H = 240)
    {
        dtbased_tk_in in{};
        in.image = c ? c->pix.data() : blank.data();
        in.width = c ? c->W : W;
        in.height = c ? c->H : H;
        in.user_word = 77;
        in.boxes = boxes.data();
        in.box_count = int(boxes.size());
        dtbased_tk_out *out = nullptr;
        // The result belongs to the handle, and InputCheck gets the same pointer from two calls.
        // Read what is needed from one result before the next Update().
        dtbased_tk_update(tk, &in, &out);
        return out;
    }
    std::vector<int> Ids(const dtbased_tk_out *o)
    {
        std::vector<int> ids;
        for (int i = 0; i < o->count; i++)
            ids.push_back(o->targets[i].id);
        return ids;
    }
    // The pointer leads into the result's own array and lasts no longer than that; null means the
    // number is not delivered.
    const dtbased_tk_target *ById(const dtbased_tk_out *o, int id)
    {
        for (int i = 0; i < o->count; i++)
            if (o->targets[i].id == id)
                return &o->targets[i];
        return nullptr;
    }

    dtbased_tk *tk = nullptr;
    std::vector<uint8_t> blank = std::vector<uint8_t>(8192 * 2, 90);
};

TEST_F(Tracker, Presets)
{
    // A second handle, as SetUp() has already changed max_targets on the fixture's own.
    dtbased_tk *fresh = dtbased_tk_create();
    EXPECT_FLOAT_EQ(fresh->kcf_peak_thr, 0.25f);
    EXPECT_EQ(fresh->kcf_max_frames, 500);
    EXPECT_EQ(fresh->kcf_max_per_frame, 30);
    EXPECT_EQ(fresh->kcf_template_size, 40);
    EXPECT_FLOAT_EQ(fresh->kcf_padding, 2.5f);
    EXPECT_EQ(fresh->max_targets, 0);
    EXPECT_EQ(fresh->algorithm, 2);
    EXPECT_EQ(fresh->kcf_assist, 1);
    EXPECT_FLOAT_EQ(fresh->iou_gate, 0.35f);
    EXPECT_FLOAT_EQ(fresh->distance_gate, 1.0f);
    EXPECT_FLOAT_EQ(fresh->reserved, 0.6f);
    EXPECT_FLOAT_EQ(fresh->reid_gate, 0.5f);
    EXPECT_FLOAT_EQ(fresh->nms_overlap, 0.9f);
    EXPECT_NE(fresh->state, nullptr);
    // Starting from 5 each, an array left untouched would sum to 15, so a sum of 0 shows that the
    // call writes it.
    int remain[3] = {5, 5, 5};
    dtbased_tk_get_remain_buffers(fresh, remain);
    EXPECT_EQ(remain[0] + remain[1] + remain[2], 0);
    dtbased_tk_release(fresh);
}

struct InputCase {
    int width, height, count;
    bool null_image;
    const char *line; // null: valid
};

// GoogleTest finds this by argument lookup and uses it to print the parameter, in place of a dump
// of the struct's bytes.
void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.width << "x" << c.height << "_boxes" << c.count << (c.null_image ? "_no_image" : "");
}

class InputCheck : public Tracker, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputCheck, InvalidInputKeepsThePreviousResult)
{
    tk->algorithm = 0;
    // This gives the handle a result with one target, so that a refused call has something to
    // keep.
    const dtbased_tk_out *first = Update({{10, 10, 20, 20, 1.0f}});
    ASSERT_EQ(first->count, 1);
    const InputCase &c = GetParam();
    // There are 512 real boxes behind the largest count tried. At 2 x 2 pixels the size filter
    // drops them, so the valid case ends with no target.
    std::vector<dtbased_tk_box> boxes(512, dtbased_tk_box{0, 0, 2, 2, 0});
    dtbased_tk_in in{};
    in.image = c.null_image ? nullptr : blank.data();
    in.width = c.width;
    in.height = c.height;
    in.boxes = boxes.data();
    in.box_count = c.count;
    dtbased_tk_out *out = nullptr;
    LogClear();
    dtbased_tk_update(tk, &in, &out);
    ASSERT_EQ(out, first);
    if (!c.line) {
        EXPECT_EQ(LogCount("some param not illegal"), 0);
        EXPECT_EQ(out->count, 0); // the boxes are all too small: the target ends
        return;
    }
    EXPECT_EQ(LogCount(c.line), 1);
    // A refusal logs two lines: the one naming the bad value, and this general one.
    EXPECT_EQ(LogCount("some param not illegal...return..."), 1);
    EXPECT_EQ(out->count, 1);
    EXPECT_EQ(out->targets[0].x, 10);
    dtbased_tk_match_out *m = nullptr;
    // Matching differs from updating here: on the same refused input it delivers an empty list,
    // not the earlier result.
    dtbased_tk_match(tk, &in, &m);
    EXPECT_EQ(m->count, 0);
}

// The first case sits on the limits and passes: width 8191 and 511 boxes, where 8192 and 512 are
// refused. Its height of 2 keeps the image within blank, 8191 * 2 = 16382 of 16384 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, InputCheck,
                         ::testing::Values(InputCase{8191, 2, 511, false, nullptr},
                                           InputCase{8192, 2, 3, false, "img size illegal, width 8192 height 2"},
                                           InputCase{100, 0, 3, false, "img size illegal, width 100 height 0"},
                                           InputCase{100, -5, 3, false, "img size illegal"},
                                           InputCase{100, 100, 512, false, "too many detect result 512"},
                                           InputCase{100, 100, -1, false, "too many detect result -1"},
                                           InputCase{100, 100, 3, true, "img ptr illegal"}));

TEST_F(Tracker, BoxFilterDropsBadBoxesAndIndicesCountAcceptedOnes)
{
    tk->algorithm = 0;
    LogClear();
    const dtbased_tk_out *o = Update({{0, 0, 5, 5, 1},         // accepted (index 0)
                                      {30, 30, 4, 20, 1},      // too narrow
                                      {301, 10, 20, 20, 1},    // right edge column is 320 = W
                                      {-1, -2, 4, 400, 1},     // fails all three
                                      {100, 100, 30, 30, 1}}); // accepted (index 1)
    EXPECT_EQ(LogCount("size 4, 20"), 1);
    EXPECT_EQ(LogCount("br 319, 29"), 0);
    // The logged corner is the last pixel inside the box: 301 + 20 - 1 = 320 and 10 + 20 - 1 = 29.
    // The frame's last column is 319, so this box is one pixel too far right.
    EXPECT_EQ(LogCount("br 320, 29"), 1);
    EXPECT_EQ(LogCount("tf -1, -2"), 1);
    EXPECT_EQ(LogCount("br 2, 397"), 1);
    EXPECT_EQ(LogCount("size 4, 400"), 1);
    // This line comes once per refused box, not once per failed check: three boxes are refused,
    // though the fourth fails three checks.
    EXPECT_EQ(LogCount("DTBASETK input outbound"), 3);
    ASSERT_EQ(o->count, 2);
    std::vector<int> det;
    for (int i = 0; i < o->count; i++)
        det.push_back(o->targets[i].det_index);
    // Sorted so that the check does not depend on the order in which the targets are delivered.
    std::sort(det.begin(), det.end());
    EXPECT_EQ(det, (std::vector<int>{0, 1}));
    EXPECT_EQ(o->header_valid, 1);
    EXPECT_EQ(o->header->user_word, 77);
    EXPECT_EQ(o->header->width, 320);
}

TEST_F(Tracker, PresetMaxTargetsKeepsNothingAndGivesNoNumber)
{
    tk->algorithm = 0;
    tk->max_targets = 0;
    const dtbased_tk_out *o = Update({{10, 10, 20, 20, 1}, {100, 10, 20, 20, 1}});
    EXPECT_EQ(o->count, 0);
    EXPECT_EQ(o->targets, nullptr);
    tk->max_targets = 5;
    o = Update({{10, 10, 20, 20, 1}});
    // The number is 1, not 3, so the two boxes dropped above used up none.
    EXPECT_EQ(Ids(o), (std::vector<int>{1}));
}

TEST_F(Tracker, KeepsTheLargestAndNumbersThemByArea)
{
    tk->algorithm = 0;
    tk->max_targets = 2;
    // The areas are 100, 900, 400, 1600 and 225, so the boxes at x = 150 and x = 50 stay and take
    // numbers 1 and 2 in that order.
    const dtbased_tk_out *o =
        Update({{0, 0, 10, 10, 1}, {50, 0, 30, 30, 1}, {100, 0, 20, 20, 1}, {150, 0, 40, 40, 1}, {200, 0, 15, 15, 1}});
    ASSERT_EQ(o->count, 2);
    EXPECT_EQ(o->targets[0].x, 150);
    EXPECT_EQ(o->targets[0].id, 1);
    EXPECT_EQ(o->targets[1].x, 50);
    EXPECT_EQ(o->targets[1].id, 2);
}

TEST_F(Tracker, GreedyOverlapContinuesAboveTheGate)
{
    tk->algorithm = 0;
    Update({{0, 0, 5, 6, 1}, {100, 100, 20, 20, 1}});
    // Overlap of exactly 0.4 with (0, 0, 5, 8) ends target 1; target 2 goes
    // on with the first of two equally good boxes.
    const dtbased_tk_out *o = Update({{0, 0, 5, 8, 1}, {102, 100, 20, 20, 1}, {98, 100, 20, 20, 1}});
    ASSERT_EQ(o->count, 3);
    const dtbased_tk_target *t2 = ById(o, 2);
    ASSERT_NE(t2, nullptr);
    // Both candidates lie 2 pixels off, to either side, and share 18 x 20 pixels with target 2.
    // The tie goes to the one listed earlier.
    EXPECT_EQ(t2->x, 102);
    // A target starts with 0 hits and gains one with each frame that continues it.
    EXPECT_EQ(t2->hits, 1);
    EXPECT_EQ(t2->det_index, 1);
    EXPECT_EQ(ById(o, 1), nullptr);
    EXPECT_NE(ById(o, 3), nullptr); // (0, 0, 5, 8) starts anew
    EXPECT_NE(ById(o, 4), nullptr); // (98, ...) was not taken
}

TEST_F(Tracker, Renumbering)
{
    tk->algorithm = 0;
    Update({{0, 0, 20, 20, 1}, {50, 0, 20, 20, 1}, {100, 0, 20, 20, 1}}); // ids 1, 2, 3
    // Taking a number another target has gives that one a fresh number.
    EXPECT_EQ(dtbased_tk_change_id(tk, 1, 3), 3);
    const dtbased_tk_out *o = Update({{0, 0, 20, 20, 1}, {50, 0, 20, 20, 1}, {100, 0, 20, 20, 1}});
    EXPECT_EQ(Ids(o), (std::vector<int>{3, 2, 4}));
    EXPECT_EQ(dtbased_tk_change_id(tk, 2, 2), 2);
    // A number nobody has, to -1: still consumes a number.
    EXPECT_EQ(dtbased_tk_change_id(tk, 99, -1), 99);
    // The call for the unknown 99 used up 5, so this one gives 6.
    EXPECT_EQ(dtbased_tk_change_id(tk, 4, -1), 6);

    int olds[2] = {3, 2}, news[2] = {-1, 40};
    // The array of new numbers is also an output: the -1 is replaced by the number that was given,
    // 7, while the 40 is taken as asked.
    dtbased_tk_change_ids(tk, olds, news, 2);
    EXPECT_EQ(news[0], 7);
    o = Update({{0, 0, 20, 20, 1}, {50, 0, 20, 20, 1}, {100, 0, 20, 20, 1}});
    EXPECT_EQ(Ids(o), (std::vector<int>{7, 40, 6}));
    EXPECT_EQ(o->targets[0].hits, 2); // reset to 1 by the change, then carried

    int res[2];
    dtbased_tk_valid_in v{0.1f, 40, 2, 0.5f};
    dtbased_tk_valid(tk, &v, res); // hits 2 is not above 2
    EXPECT_EQ(res[0], 40);
    EXPECT_EQ(res[1], 40);
    // With the limit lowered, 2 hits are above 1 and the second entry changes. It is 41, one above
    // the 40 set by hand, not the 8 that would follow 7.
    v.min_hits = 1;
    dtbased_tk_valid(tk, &v, res);
    EXPECT_EQ(res[0], 40);
    EXPECT_EQ(res[1], 41);
    // A number that no target has comes back unchanged in both entries.
    v.id = 555;
    dtbased_tk_valid(tk, &v, res);
    EXPECT_EQ(res[0], 555);
    EXPECT_EQ(res[1], 555);

    dtbased_tk_delete_id(tk, 41);
    o = Update({{0, 0, 20, 20, 1}, {100, 0, 20, 20, 1}});
    EXPECT_EQ(Ids(o), (std::vector<int>{7, 6}));
}

TEST_F(Tracker, UnknownAlgorithmDeliversNothing)
{
    tk->algorithm = 7;
    LogClear();
    const dtbased_tk_out *o = Update({{0, 0, 20, 20, 1}});
    EXPECT_EQ(LogCount("undefined track algorithm"), 1);
    EXPECT_EQ(o->count, 0);
}

// ---- algorithm 2 ------------------------------------------------------------------

TEST_F(Tracker, CorrelationTrackersCarryAndClipTargets)
{
    // A textured object moves right over the frame edge without detections.
    Canvas c(320, 240);
    // The right edge starts at 220 + 48 = 268 and moves 10 pixels a step. It is still inside at
    // step 5 (318) and passes the frame's 320 at step 6 (328).
    c.Object(220, 80, 48, 48, 1);
    const dtbased_tk_out *o = Update({{220, 80, 48, 48, 0.9f}}, &c);
    ASSERT_EQ(Ids(o), (std::vector<int>{1}));
    bool clipped = false;
    int step = 1;
    for (; step <= 9; step++) {
        Canvas n(320, 240);
        n.Object(220 + 10 * step, 80, 48, 48, 1);
        o = Update({}, &n);
        // Leaving here keeps step at the first frame without the target, which the check after the
        // loop reads.
        if (o->count == 0)
            break;
        EXPECT_EQ(o->targets[0].id, 1);
        EXPECT_EQ(o->targets[0].det_index, -1);
        // Hits go on rising while the correlation tracker alone carries the target.
        EXPECT_EQ(o->targets[0].hits, step);
        EXPECT_NEAR(o->targets[0].x, 220 + 10 * step, 2);
        EXPECT_LE(o->targets[0].x + o->targets[0].w, 320);
        // At step 6 about 320 - 280 = 40 columns are visible. Asking for less than 46 tells a
        // really cut box from a whole one that just touches the edge within the 2 pixel tolerance.
        clipped = clipped || (o->targets[0].x + o->targets[0].w == 320 && o->targets[0].w < 46);
    }
    EXPECT_TRUE(clipped); // delivered clipped while enough of it was visible
    // At step 8 the object starts at 300, with 20 of its 48 columns visible, and the target must
    // be gone by then. If it were never dropped, step would leave the loop as 10.
    EXPECT_LE(step, 8);   // then dropped
}

TEST_F(Tracker, SnapAndScoreGate)
{
    Canvas c(320, 240);
    c.Object(100, 80, 40, 60, 2);
    // The second box scores 0.4, below this limit, so it starts no target.
    tk->new_target_min_score = 0.5f;
    const dtbased_tk_out *o = Update({{100, 80, 40, 60, 0.9f}, {200, 80, 40, 60, 0.4f}}, &c);
    ASSERT_EQ(o->count, 1);
    EXPECT_EQ(o->targets[0].det_index, 0);
    // The detection is off by 2 pixels: the tracker's own box is reported...
    o = Update({{102, 80, 40, 60, 0.9f}}, &c);
    ASSERT_EQ(o->count, 1);
    EXPECT_EQ(o->targets[0].det_index, 0);
    EXPECT_NEAR(o->targets[0].x, 100, 1);
    // ...or, with snapping, the detection's.
    tk->snap_to_detection = 1;
    o = Update({{102, 80, 40, 60, 0.9f}}, &c);
    ASSERT_EQ(o->count, 1);
    EXPECT_EQ(o->targets[0].x, 102);
}

TEST_F(Tracker, NestedTargetsAreMerged)
{
    Canvas c(320, 240);
    c.Object(100, 60, 60, 100, 3);
    // The small box lies wholly inside the big one: merged away at once.
    const dtbased_tk_out *o = Update({{100, 60, 60, 100, 0.9f}, {110, 80, 30, 50, 0.9f}}, &c);
    ASSERT_EQ(o->count, 1);
    EXPECT_EQ(o->targets[0].w, 60);
}

// ---- algorithm 1 ------------------------------------------------------------------

TEST_F(Tracker, LostTargetIsTakenOverByANearDetection)
{
    tk->algorithm = 1;
    // With assistance on, a correlation tracker could carry the target; off, the test sees the
    // takeover of lost targets alone.
    tk->kcf_assist = 0;
    Update({{100, 50, 40, 80, 0.9f}});
    const dtbased_tk_out *o = Update({{101, 50, 40, 80, 0.9f}});
    ASSERT_EQ(Ids(o), (std::vector<int>{1}));
    EXPECT_EQ(o->targets[0].hits, 1);
    // Overlap 0.31 is under the gate, but the corner-distance ratio (0.22)
    // lets the new box take over the lost number and its hits.
    o = Update({{122, 50, 40, 80, 0.9f}});
    ASSERT_EQ(Ids(o), (std::vector<int>{1}));
    EXPECT_EQ(o->targets[0].hits, 2);
    EXPECT_EQ(o->targets[0].x, 122);
    // Far away: a new number.
    o = Update({{250, 50, 40, 80, 0.9f}});
    // Target 1 is now lost and is not delivered, so the new number stands alone in the result.
    EXPECT_EQ(Ids(o), (std::vector<int>{2}));
}

TEST_F(Tracker, CorrelationAssistanceIsBudgeted)
{
    tk->algorithm = 1;
    tk->kcf_max_per_frame = 30;
    Canvas c(640, 480);
    std::vector<dtbased_tk_box> boxes;
    for (int i = 0; i < 40; i++) {
        // Ten columns and four rows, spaced so that no boxes touch and all fit: the last one ends
        // at 566 + 40 = 606 and 353 + 80 = 433 in the 640 x 480 frame. Each gets its own seed, so
        // no two textures are alike.
        const int x = 8 + (i % 10) * 62, y = 8 + (i / 10) * 115;
        c.Object(x, y, 40, 80, unsigned(100 + i));
        boxes.push_back({x, y, 40, 80, 0.9f});
    }
    const dtbased_tk_out *o = Update(boxes, &c);
    ASSERT_EQ(o->count, 40);
    // No detections: every target is unpaired, 30 of them get a tracker.
    o = Update({}, &c);
    // The ten targets beyond kcf_max_per_frame have neither a detection nor a tracker and are not
    // delivered.
    EXPECT_EQ(o->count, 30);
    for (int i = 0; i < o->count; i++)
        EXPECT_EQ(o->targets[i].det_index, -1);
    // Found by its tracker before, searched without retraining now.
    o = Update({}, &c);
    EXPECT_EQ(o->count, 30);
}

TEST_F(Tracker, NoTrainingWithoutAScoreAboveTheLimit)
{
    tk->algorithm = 1;
    Canvas c(320, 240);
    c.Object(100, 50, 40, 80, 4);
    // A score of 0 trains no correlation tracker, so the empty frame that follows has nothing to
    // carry the target with. The 0.3 further down is enough.
    Update({{100, 50, 40, 80, 0.0f}}, &c);
    const dtbased_tk_out *o = Update({}, &c);
    EXPECT_EQ(o->count, 0);
    Update({{100, 50, 40, 80, 0.3f}}, &c);
    o = Update({}, &c);
    EXPECT_EQ(o->count, 1);
}

TEST_F(Tracker, MatchChangesNothing)
{
    tk->algorithm = 1;
    Update({{100, 50, 40, 80, 0.9f}, {200, 50, 40, 80, 0.9f}});
    // This second frame gives the filter some motion: target 1 moves 4 pixels right and target 2
    // moves 4 down.
    Update({{104, 50, 40, 80, 0.9f}, {200, 54, 40, 80, 0.9f}});
    // The order is turned round and a stray box put in between, so det_index must come from real
    // pairing: 2 for target 1 and 0 for target 2.
    const std::vector<dtbased_tk_box> boxes{{208, 58, 40, 80, 0.9f}, {5, 5, 30, 30, 0.9f}, {108, 50, 40, 80, 0.9f}};
    dtbased_tk_in in{};
    in.image = blank.data();
    in.width = 320;
    in.height = 240;
    in.boxes = boxes.data();
    in.box_count = 3;
    dtbased_tk_match_out *m = nullptr;
    dtbased_tk_match(tk, &in, &m);
    ASSERT_EQ(m->count, 2);
    // Copied by value, so the comparison below holds even if the next call writes to the same
    // records.
    const std::vector<dtbased_tk_match_rec> first(m->records, m->records + 2);
    EXPECT_EQ(first[0].id, 1);
    EXPECT_EQ(first[0].det_index, 2);
    EXPECT_EQ(first[1].det_index, 0);
    EXPECT_EQ(first[0].x, 104);
    EXPECT_GT(first[0].px, 104); // the filter expects it further right
    // A match that moved the filter on or counted a hit would show here as a different px or hits.
    dtbased_tk_match(tk, &in, &m);
    ASSERT_EQ(m->count, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m->records[i].det_index, first[size_t(i)].det_index);
        EXPECT_EQ(m->records[i].px, first[size_t(i)].px);
        EXPECT_EQ(m->records[i].hits, first[size_t(i)].hits);
    }
    // The real update still pairs both targets as the two matches did.
    const dtbased_tk_out *o = Update(boxes);
    EXPECT_EQ(ById(o, 1)->x, 108);
    EXPECT_EQ(ById(o, 2)->x, 208);
}

TEST_F(Tracker, SwitchingAlgorithmsKeepsTargets)
{
    Canvas c(320, 240);
    c.Object(60, 50, 40, 80, 5);
    c.Object(200, 50, 40, 80, 6);
    const std::vector<dtbased_tk_box> boxes{{60, 50, 40, 80, 0.9f}, {200, 50, 40, 80, 0.9f}};
    // This order goes through all six changes between two different algorithms: 0-2, 2-1, 1-2,
    // 2-0, 0-1 and 1-0. Keep that when editing the list.
    for (int alg : {0, 2, 1, 2, 0, 1, 0}) {
        tk->algorithm = alg;
        const dtbased_tk_out *o = Update(boxes, &c);
        ASSERT_EQ(o->count, 2) << "algorithm " << alg;
        // One pixel of tolerance, as algorithm 2 reports the tracker's own box unless snapping is
        // on.
        EXPECT_NEAR(ById(o, 1)->x, 60, 1) << "algorithm " << alg;
        EXPECT_NE(ById(o, 2), nullptr) << "algorithm " << alg;
        dtbased_tk_match_out *m = nullptr;
        // Filled by position, so this line depends on the order of the fields in dtbased_tk_in.
        dtbased_tk_in in{c.pix.data(), 0, 320, 240, nullptr, {}, boxes.data(), 2};
        dtbased_tk_match(tk, &in, &m);
        EXPECT_EQ(m->count, 2);
    }
}

// A plain TEST, not the fixture: a handle held by the fixture would keep the plans alive and the
// final count could not reach 0.
TEST(TrackerLifecycle, PlanCacheLivesWhileHandlesDo)
{
    dtbased_tk *a = dtbased_tk_create();
    dtbased_tk *b = dtbased_tk_create();
    EXPECT_GE(fft_plan_count(), 1);
    dtbased_tk_release(a);
    LogClear();
    dtbased_tk_global_release(); // refused: b still runs on the plans
    EXPECT_GE(fft_plan_count(), 1);
    dtbased_tk_release(b);
    // Releasing the last handle frees the plans by itself, with no further global release.
    EXPECT_EQ(fft_plan_count(), 0);
    // The log was cleared before the refused call, so one line in all means that the refusal
    // cleaned up nothing and the last release did so once.
    EXPECT_EQ(LogCount("clean up"), 1);
}

} // namespace
