// HOG feature maps and the patch utilities.
#include "CDPM.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Cases list dy before dx, while hog_orientation takes dx first, so the test body swaps them.
struct OriCase {
    int dy, dx, sector;
};

void PrintTo(const OriCase &c, std::ostream *os) { *os << "dy" << c.dy << "_dx" << c.dx; }

class HogOrientation : public ::testing::TestWithParam<OriCase> {};

TEST_P(HogOrientation, SectorOfGradient)
{
    EXPECT_EQ(hog_orientation(GetParam().dx, GetParam().dy), GetParam().sector);
}

// Eight sectors of 45 degrees are centred on the multiples of 45, with angles going from +dx
// towards +dy. The pairs 8, 20 and 20, 8 lie at about 21.8 and 68.2 degrees, just beside the
// borders at 22.5 and 67.5, and so fall in sectors 0 and 2.
INSTANTIATE_TEST_SUITE_P(Examples, HogOrientation,
                         ::testing::Values(OriCase{0, 10, 0}, OriCase{10, 10, 1}, OriCase{10, 0, 2},
                                           OriCase{10, -10, 3}, OriCase{0, -10, 4}, OriCase{-10, -10, 5},
                                           OriCase{-10, 0, 6}, OriCase{-10, 10, 7}, OriCase{20, 8, 2},
                                           OriCase{8, 20, 0}, OriCase{0, 255, 0}, OriCase{-255, 0, 6}));

// Every lookup layout spans the differences -255..255 within its rows; the
// orientation table (its sectors: HogOrientation) sits in record 0.
TEST(HogTables, LookupLayouts)
{
    hog_init_tables();
    const struct {
        bool table;
        int shift, row_shift;
    } want[3] = {{true, 1, 8}, {false, 2, 7}, {false, 3, 6}};
    for (int r = 0; r < 3; r++) {
        const hog_lut_t &l = hog_lut_desc[r];
        EXPECT_EQ(l.table != nullptr, want[r].table) << r;
        EXPECT_EQ(l.shift, want[r].shift) << r;
        EXPECT_EQ(l.row_shift, want[r].row_shift) << r;
        // Differences shifted to 0..510 must still fit a row after the right shift. The largest
        // indexes are 255, 127 and 63 for rows of 256, 128 and 64 entries, so each layout fits
        // exactly.
        EXPECT_LT(510 >> l.shift, 1 << l.row_shift) << r;
    }
}

TEST(HogTables, MagnitudeAndWeights)
{
    // The length is divided by the square root of 2 so that it fits a byte: 10 / 1.414 gives 7,
    // and the extreme 255, 255 gives exactly 255.
    EXPECT_EQ(hog_magnitude(10, 0), 7);
    EXPECT_EQ(hog_magnitude(10, 10), 10);
    EXPECT_EQ(hog_magnitude(255, 0), 180);
    EXPECT_EQ(hog_magnitude(-255, 255), 255);
    // The weights are products of 87 and 13 in hundredths: 87 * 87 = 7569, 87 * 13 = 1131 and 13 *
    // 13 = 169.
    EXPECT_EQ(hog_interp_weight(0, 0, 0), 7569);
    EXPECT_EQ(hog_interp_weight(0, 0, 1), 1131);
    EXPECT_EQ(hog_interp_weight(0, 0, 2), 1131);
    EXPECT_EQ(hog_interp_weight(0, 0, 3), 169);
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 4; u++) {
            int sum = 0;
            for (int k = 0; k < 4; k++)
                sum += hog_interp_weight(v, u, k);
            // The four shares of a pixel must add up to the whole, or its position within the cell
            // would change how much it counts.
            EXPECT_EQ(sum, 10000) << v << "," << u;
        }
}

// The context starts zeroed and needs no set-up call, as the feature functions lay out the grid
// for the patch they get. Releasing it in TearDown also covers tests that stop at an ASSERT.
class HogTest : public ::testing::Test {
protected:
    void TearDown() override { hog_release(&hog); }
    hog_context hog{};
};

TEST_F(HogTest, GridOfAWindow)
{
    ASSERT_TRUE(hog_prepare(&hog, SIZEC{100, 48}));
    // The numbers fit cells of 4 pixels: 100 / 4 = 25 and 48 / 4 = 12 in the last two checks, and
    // 2 more than each in the first two.
    EXPECT_EQ(hog.e, 27);
    EXPECT_EQ(hog.f, 14);
    EXPECT_EQ(hog.fw, 25);
    EXPECT_EQ(hog.fh, 12);
}

TEST_F(HogTest, UniformAndFlatPatchesGiveZeroFeatures)
{
    std::vector<uint8_t> flat(40 * 32, 128);
    ASSERT_TRUE(hog8_features(&hog, flat.data(), 40, 32));
    // Comparing with exactly 0 also rejects NaN, so a cell without any gradient must not end up as
    // zero divided by zero.
    for (int i = 0; i < hog.fw * hog.fh * 8; i++)
        ASSERT_EQ(hog.xf_2x_mem.p[i], 0.0f);
    // Two rows only: no pixel has both vertical neighbours.
    std::vector<uint8_t> thin(40 * 2);
    // The pixels vary on purpose: the zeros expected below then come from the missing vertical
    // neighbours and not from a flat image.
    for (size_t i = 0; i < thin.size(); i++)
        thin[i] = uint8_t(i * 37);
    ASSERT_TRUE(hog8_features(&hog, thin.data(), 40, 2));
    for (int i = 0; i < hog.fw * 8; i++)
        ASSERT_EQ(hog.xf_2x_mem.p[i], 0.0f);
}

TEST_F(HogTest, VerticalEdgeFillsSectorZeroOnly)
{
    // Left half 0, right half 255: dx = 255 on the two columns at the step.
    const int W = 32, H = 32;
    std::vector<uint8_t> img(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            img[y * W + x] = x < 16 ? 0 : 255;
    ASSERT_TRUE(hog8_features(&hog, img.data(), W, H));
    float sector0 = 0;
    // Values are stored cell by cell with the 8 sectors of a cell side by side, so sector b of
    // cell c is at c * 8 + b.
    for (int c = 0; c < hog.fw * hog.fh; c++) {
        for (int b = 1; b < 8; b++)
            ASSERT_EQ(hog.xf_2x_mem.p[c * 8 + b], 0.0f);
        sector0 += hog.xf_2x_mem.p[c * 8];
    }
    EXPECT_GT(sector0, 0.5f);
    // Only cells beside the step see it.
    const int row = hog.fh / 2;
    // The step lies between pixels 15 and 16, and both columns see 255 - 0. Pixel 15 belongs to
    // cell 3 (pixels 12 to 15), while cell 0 ends at pixel 3, out of reach. A middle row keeps
    // clear of the top and bottom borders.
    EXPECT_EQ(hog.xf_2x_mem.p[(row * hog.fw + 0) * 8], 0.0f);
    EXPECT_GT(hog.xf_2x_mem.p[(row * hog.fw + 3) * 8], 0.0f);
}

TEST_F(HogTest, EveryVariantStaysInItsRange)
{
    std::mt19937 gen(11);
    std::vector<uint8_t> img(64 * 48);
    for (uint8_t &p : img)
        p = uint8_t(gen());
    struct V {
        bool (*fn)(hog_context *, const uint8_t *, int, int);
        int channels;
        float max;
    };
    // All variants run in turn on one context, so its feature memory must suit each channel count.
    // The bound for 31 channels works out at about 0.85.
    for (const V &v : {V{hog8_features, 8, 0.4f}, V{hog9_features, 9, 0.4f}, V{hog18_features, 18, 0.4f},
                       V{fhog31_features, 31, 0.2357f * 18 * 0.2f}}) {
        LogClear();
        ASSERT_TRUE(v.fn(&hog, img.data(), 64, 48));
        float peak = 0;
        for (int i = 0; i < hog.fw * hog.fh * v.channels; i++) {
            ASSERT_GE(hog.xf_2x_mem.p[i], 0.0f);
            ASSERT_LE(hog.xf_2x_mem.p[i], v.max + 1e-6f);
            peak = std::max(peak, hog.xf_2x_mem.p[i]);
        }
        // Without a lower limit on the peak, an all-zero map would pass the range checks.
        EXPECT_GT(peak, 0.05f) << v.channels;
        EXPECT_EQ(LogCount("overflow"), 0);
    }
}

TEST_F(HogTest, APatchOfAnotherSizeIsGriddedForItself)
{
    // The context is shared by trackers of different window sizes.
    ASSERT_TRUE(hog_prepare(&hog, SIZEC{100, 48}));
    std::vector<uint8_t> img(40 * 40, 9);
    // A grid left over from the 100 x 48 call would still give 25 and 12 here.
    ASSERT_TRUE(hog8_features(&hog, img.data(), 40, 40));
    EXPECT_EQ(hog.fw, 10);
    EXPECT_EQ(hog.fh, 10);
}

// ---- patch utilities -----------------------------------------------------------

struct Frame {
    int w, h;
    std::vector<uint8_t> pix;
    // The view points into pix without owning it, so the Frame must outlive the view and pix must
    // not be resized meanwhile.
    UCHAR2DMEMC view() { return UCHAR2DMEMC{SIZEC{w, h}, pix.data()}; }
};

// The value grows by 1 per column and 3 per row, wrapping at 256, so sampling one column or one
// row off changes the result.
Frame Ramp(int w, int h)
{
    Frame f{w, h, std::vector<uint8_t>(size_t(w * h))};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f.pix[size_t(y * w + x)] = uint8_t((x + 3 * y) & 0xFF);
    return f;
}

TEST(CropResize, UnusableRegionGivesADarkPatch)
{
    Frame f = Ramp(64, 64);
    UCHAR2DMEMC v = f.view();
    std::vector<uint8_t> patch(20 * 20, 77);
    std::vector<uint16_t> cols(20);
    LogClear();
    // The region is only 4 pixels wide. The patch is filled with 77 beforehand, so the zeros show
    // that it was really written.
    crop_resize_roi(patch.data(), IRECTC{2, 2, 4, 30}, SIZEC{20, 20}, &v, cols.data(), 2, 0);
    EXPECT_EQ(LogCount("rz im 2, 2, 4, 30, set to dark"), 1);
    for (uint8_t p : patch)
        ASSERT_EQ(p, 0);
    std::fill(patch.begin(), patch.end(), 77);
    crop_resize_roi(patch.data(), IRECTC{5000, 2, 30, 30}, SIZEC{20, 20}, &v, cols.data(), 2, 0);
    for (uint8_t p : patch)
        ASSERT_EQ(p, 0);
}

TEST(CropResize, ShrinkingMoreThanTwiceAveragesTwoByTwo)
{
    Frame f = Ramp(256, 128);
    UCHAR2DMEMC v = f.view();
    std::vector<uint8_t> patch(40 * 20);
    // Sized for the wider of the two patches below, 100 columns.
    std::vector<uint16_t> cols(100);
    crop_resize_roi(patch.data(), IRECTC{10, 8, 200, 100}, SIZEC{40, 20}, &v, cols.data(), 2, 0);
    // Patch (1, 1): source row 5, column 5 of the region, averaged with the
    // next row and column.
    auto px = [&](int x, int y) { return int(f.pix[size_t((8 + y) * 256 + 10 + x)]); };
    // In frame terms the four pixels start at (15, 13) and hold 54, 55, 57 and 58, whose mean is
    // 56. Taking only the nearest pixel would give 54.
    EXPECT_EQ(patch[1 * 40 + 1], (px(5, 5) + px(6, 5) + px(5, 6) + px(6, 6)) >> 2);
    // Steps of 2 take the nearest pixel.
    std::vector<uint8_t> p2(100 * 50);
    crop_resize_roi(p2.data(), IRECTC{10, 8, 200, 100}, SIZEC{100, 50}, &v, cols.data(), 2, 0);
    // With a step of exactly 2, patch (7, 3) reads region (14, 6), which is frame (24, 14) with
    // the value 24 + 3 * 14 = 66.
    EXPECT_EQ(p2[3 * 100 + 7], px(14, 6));
}

TEST(CropResize, LeftOverhangIsFilledFromInside)
{
    Frame f = Ramp(64, 64);
    UCHAR2DMEMC v = f.view();
    std::vector<uint8_t> patch(30 * 30, 0);
    std::vector<uint16_t> cols(30);
    crop_resize_roi(patch.data(), IRECTC{-10, 5, 30, 30}, SIZEC{30, 30}, &v, cols.data(), 2, 0);
    // Columns 10.. hold frame columns 0..; columns 0..9 copy columns 10..19.
    EXPECT_EQ(patch[4 * 30 + 10], f.pix[size_t(9 * 64 + 0)]);
    // The strip is copied in order, not mirrored: column 0 equals column 10 and column 9 equals
    // column 19.
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(patch[4 * 30 + x], patch[4 * 30 + 10 + x]);
}

TEST(CropResize, RegionWhollyOutsideLeavesThePatch)
{
    Frame f = Ramp(64, 64);
    UCHAR2DMEMC v = f.view();
    std::vector<uint8_t> patch(20 * 20, 42);
    std::vector<uint16_t> cols(20);
    // The region covers columns -40 to -11, so nothing of it is in the frame. The last argument
    // decides what happens then: 0 keeps the old contents, 1 clears the patch.
    crop_resize_roi(patch.data(), IRECTC{-40, 5, 30, 30}, SIZEC{20, 20}, &v, cols.data(), 2, 0);
    for (uint8_t p : patch)
        ASSERT_EQ(p, 42);
    crop_resize_roi(patch.data(), IRECTC{-40, 5, 30, 30}, SIZEC{20, 20}, &v, cols.data(), 2, 1);
    for (uint8_t p : patch)
        ASSERT_EQ(p, 0);
}

TEST(CropResize, SamplingStaysInsideTheFrame)
{
    // A frame whose pixels are all 0 in a buffer with a bright row after it
    // (and each row's first pixel bright): a sample one column past the
    // right edge reads the next row's first pixel, one row past the bottom
    // reads the extra row.
    const int W = 40, H = 30;
    std::vector<uint8_t> buf(size_t(W * (H + 1)), 0);
    for (int y = 0; y <= H; y++)
        buf[size_t(y * W)] = 255;
    for (int x = 0; x < W; x++)
        buf[size_t(H * W + x)] = 255;
    // The view declares H rows although the buffer holds H + 1, so reading one row too far stays
    // in valid memory and shows up as 255.
    UCHAR2DMEMC v{SIZEC{W, H}, buf.data()};
    std::vector<uint16_t> cols(64);
    // Over the right edge, shrunk four times (two-by-two averages): the last
    // sampled column is the frame's last.
    std::vector<uint8_t> a(8 * 8, 9);
    // The step is 32 / 8 = 4, so patch column 4 reads frame column 23 + 16 = 39, the last one. Its
    // right-hand partner for the average would be column 40, the bright start of the next row, and
    // has to be held back.
    crop_resize_roi(a.data(), IRECTC{23, 0, 32, 32}, SIZEC{8, 8}, &v, cols.data(), 2, 0);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x <= 4; x++) // the visible part: columns 0..4
            ASSERT_EQ(a[size_t(y * 8 + x)], 0) << x << "," << y;
    // Inside and touching the bottom, enlarged (nearest row rounds up).
    std::vector<uint8_t> b(20 * 20, 9);
    // The step is 0.5, so patch row 19 falls on 9.5, which rounds up to 10 and would read frame
    // row 30, the bright extra one. It must be limited to row 29.
    crop_resize_roi(b.data(), IRECTC{10, 20, 10, 10}, SIZEC{20, 20}, &v, cols.data(), 2, 0);
    for (int i = 0; i < 20 * 20; i++)
        ASSERT_EQ(b[size_t(i)], 0) << i;
}

TEST(SmoothPatch, TwoByTwoMeanInPlace)
{
    uint8_t p[4] = {10, 20, 30, 41};
    smooth_patch(p, SIZEC{2, 2}, 2);
    // The sum 101 shifted right by 2 gives 25, so the mean is rounded down. Pixels without a right
    // or lower neighbour are not averaged.
    EXPECT_EQ(p[0], (10 + 20 + 30 + 41) >> 2);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[3], 41);
    LogClear();
    // A width of 1 leaves no second column to average, so the call is refused with a log line.
    smooth_patch(p, SIZEC{1, 2}, 2);
    EXPECT_EQ(LogCount("sz error 2,  1"), 1);
}

TEST(RectOverlap, TouchingAndNested)
{
    // The preset values tell written from unwritten: for rectangles that only touch, both ratios
    // must become 0 while inter keeps its 9s.
    float rmin = -1, rmax = -1;
    IRECTC inter{9, 9, 9, 9};
    IRECTC a{0, 0, 10, 10}, b{10, 0, 10, 10};
    rect_overlap(&a, &b, &inter, &rmin, &rmax);
    EXPECT_EQ(rmin, 0);
    EXPECT_EQ(rmax, 0);
    EXPECT_EQ(inter.x, 9); // not written
    IRECTC big{0, 0, 20, 20}, small{5, 5, 10, 10};
    rect_overlap(&small, &big, &inter, &rmin, &rmax);
    // The shared area is 100, which is 100 / 100 of the smaller rectangle and 100 / 400 of the
    // larger.
    EXPECT_FLOAT_EQ(rmin, 1);
    EXPECT_FLOAT_EQ(rmax, 0.25f);
    EXPECT_EQ(inter.x, 5);
    EXPECT_EQ(inter.w, 10);
}

} // namespace
