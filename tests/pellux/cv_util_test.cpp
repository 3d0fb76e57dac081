// Region resizing, region statistics, face lightness, polygons, Gaussian
// weights and box smoothing.
#include "pellux/cv_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

struct Plane {
    std::vector<uint8_t> px;
    ax_uchar_matrix_t m;
    Plane(int w, int h) : px(size_t(w) * h) {
        m = ax_uchar_matrix_t{px.data(), w, h};
    }
};

TEST(PxResize, NearestSamplesOfARegion) {
    Plane p(6, 6);
    for (int i = 0; i < 36; i++) p.px[size_t(i)] = uint8_t(i);
    ax_rect_t roi{1, 1, 4, 4};
    ax_size_t sz{2, 2};
    ax_uchar_matrix_t out{nullptr, 0, 0};
    ax_ushort_array_t cols{nullptr, 0};
    resize_roi_img(&p.m, &roi, &sz, &out, &cols);
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.width, 2);
    // Columns and rows 0 and 2 of the region.
    EXPECT_EQ(out.data[0], 7);
    EXPECT_EQ(out.data[1], 9);
    EXPECT_EQ(out.data[2], 19);
    EXPECT_EQ(out.data[3], 21);
    EXPECT_EQ(cols.data[1], 2);
    ax_ushort_array_t range{nullptr, 0};
    AX_MALLOC_INC_TEMP(&range, 4);
    uint16_t r[4] = {1, 2, 0, 7};  // row 0: column 1 only; row 1: all (bound limited)
    std::copy(r, r + 4, range.data);
    resize_roi_img_range(&p.m, &roi, &sz, &out, &range, nullptr);
    EXPECT_EQ(out.data[0], 0);
    EXPECT_EQ(out.data[1], 9);
    EXPECT_EQ(out.data[2], 19);
    EXPECT_EQ(out.data[3], 21);
    AX_FREE_RECORD(out.data);
    AX_FREE_RECORD(cols.data);
    AX_FREE_RECORD(range.data);
}

TEST(PxRegionStats, IntegralSumAndGradient) {
    Plane p(5, 5);
    std::fill(p.px.begin(), p.px.end(), 1);
    roi_stat_t st{0, 0, nullptr, 0};
    roi_lum_integral(&st, p.px.data(), ax_size_t{5, 5}, ax_rect_t{0, 0, 3, 3});
    ASSERT_EQ(st.count, 9);
    EXPECT_EQ(st.data[8], 9);
    EXPECT_EQ(get_roi_sum(&st, ax_rect_t{0, 0, 3, 3}), 4);  // first row and column left out
    EXPECT_EQ(get_roi_sum(&st, ax_rect_t{1, 0, 3, 3}), 0);  // past the integral
    roi_lum_integral(&st, p.px.data(), ax_size_t{5, 5}, ax_rect_t{3, 3, 3, 3});  // invalid: record kept
    EXPECT_EQ(st.width, 3);
    EXPECT_EQ(roi_grad_lap(p.px.data(), ax_size_t{5, 5}, ax_rect_t{0, 0, 5, 5}), 0.0f);
    p.px[2 * 5 + 3] = 10;  // right of the centre of the window (1,1)-(3,3)
    p.px[3 * 5 + 2] = 4;   // below it
    EXPECT_FLOAT_EQ(roi_grad_lap(p.px.data(), ax_size_t{5, 5}, ax_rect_t{1, 1, 3, 3}), (9.0f + 3.0f) / 9.0f);
    AX_FREE_RECORD(st.data);
}

TEST(PxFaceLightness, ForeheadAndCheeks) {
    // 100 x 100 face at (0, 0): eyes at rows 40, x 30 and 70; mouth row 80.
    std::vector<uint8_t> img(200 * 100, 100);
    for (int y = 40; y < 80; y++)
        for (int x = 50; x < 100; x++) img[size_t(y) * 200 + x] = 50;  // right cheek darker
    ax_yuv_t frame{img.data(), nullptr, 0, 0, 200, 200, 200, 100, 2};
    ax_box_t face{0, 0, 99, 99};
    float pts[10] = {30, 40, 70, 40, 50, 60, 35, 80, 65, 80};
    float res[2] = {-1, -1};
    face_lightness_t *f = face_lightness_create();
    face_roi_lightness(f, &face, pts, &frame, res);
    EXPECT_FLOAT_EQ(res[0], 0.0f);   // forehead as bright as the left cheek
    EXPECT_FLOAT_EQ(res[1], 1.0f);   // |100 - 50| / 50
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 100; x++) img[size_t(y) * 200 + x] = 50;
    face_roi_lightness(f, &face, pts, &frame, res);
    EXPECT_FLOAT_EQ(res[0], 1.0f);  // (100 - 50) / 50
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 100; x++) img[size_t(y) * 200 + x] = 0;
    face_roi_lightness(f, &face, pts, &frame, res);
    EXPECT_EQ(res[0], 0.0f);  // forehead mean 0: no division
    face_lightness_release(f);
    face_lightness_release(nullptr);
}

struct PolyCase {
    int x, y, inside;
};

void PrintTo(const PolyCase &c, std::ostream *os) { *os << c.x << "," << c.y; }

class PxInPoly : public ::testing::TestWithParam<PolyCase> {};
TEST_P(PxInPoly, Square) {
    int sq[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    int pt[2] = {GetParam().x, GetParam().y};
    EXPECT_EQ(inpoly(sq, pt, 4), GetParam().inside);
}
INSTANTIATE_TEST_SUITE_P(Points, PxInPoly,
                         ::testing::Values(PolyCase{5, 5, 1}, PolyCase{10, 5, 1}, PolyCase{0, 0, 1}, PolyCase{11, 5, 0},
                                           PolyCase{-1, 5, 0}, PolyCase{5, 11, 0}, PolyCase{5, 10, 1}));

TEST(PxGauss, WeightsAreSquaredGaussian) {
    double w[5];
    get_gauss_1d_weight(2.0f, 2.0f, 5, w);
    double raw[5];
    for (int i = 0; i < 5; i++) raw[i] = std::exp(-(2.0 - i) * (2.0 - i) / 4.0);
    double s = std::accumulate(raw, raw + 5, 0.0);
    for (int i = 0; i < 5; i++) EXPECT_NEAR(w[i], raw[i] / s, 1e-7);
    EXPECT_NEAR(w[0], w[4], 1e-12);  // symmetric about b
}

TEST(PxBoxSmooth, NewTrackAndHistory) {
    box_smooth_t *s = box_smooth_create(5);
    std::vector<ax_track_box_t> out;
    box_smooth_process(s, ax_size_t{100, 100}, {{1, 10, 10, 20, 20}}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x0, 9);
    EXPECT_EQ(out[0].y0, 9);
    EXPECT_EQ(out[0].x1, 20);
    EXPECT_EQ(out[0].y1, 20);
    // A grown box is pulled back by the history: alone it would end at 22.
    box_smooth_process(s, ax_size_t{100, 100}, {{1, 11, 10, 22, 20}}, out);
    EXPECT_EQ(out[0].x0, 10);
    EXPECT_EQ(out[0].x1, 21);
    // Gone for one call: the history starts over.
    box_smooth_process(s, ax_size_t{100, 100}, {}, out);
    EXPECT_TRUE(out.empty());
    box_smooth_process(s, ax_size_t{100, 100}, {{1, 11, 10, 22, 20}}, out);
    EXPECT_EQ(out[0].x1, 22);
    // Clipped to the image; a zero-size box does not divide by zero.
    box_smooth_process(s, ax_size_t{21, 21}, {{2, 5, 5, 5, 5}, {1, 11, 10, 22, 20}}, out);
    EXPECT_EQ(out[0].x0, 4);
    EXPECT_EQ(out[0].x1, 5);
    EXPECT_EQ(out[1].x1, 20);
    box_smooth_release(s);
}

}  // namespace
