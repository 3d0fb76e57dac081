// Guarded allocator, matrices, FFT plan cache and the correlation filter's
// element-wise building blocks.
#include "KCF.h"
#include "fft_tool.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// Makes a zeroed two-plane matrix that owns its buffer, so the caller must release it. All real
// values come first, channel after channel, then all imaginary ones: element i of channel c lies
// at c * rows * cols + i, and its imaginary part ch * rows * cols further on.
DtMat Complex(int rows, int cols, int ch)
{
    DtMat m{};
    dtmat_create(&m, rows, cols, DT_32F, ch, 1, nullptr);
    return m;
}

TEST(GuardedAllocator, ZeroLengthGivesNullSilently)
{
    LogClear();
    EXPECT_EQ(dt_malloc(0), nullptr);
    EXPECT_TRUE(LogLines().empty());
}

TEST(GuardedAllocator, BlockLayoutAndGuards)
{
    auto *p = static_cast<unsigned char *>(dt_malloc(5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dt_block_len(p), 5);
    uint32_t head, tail;
    // The guards are copied out with memcpy because p + 5 is not aligned for a 32-bit read. The
    // head guard sits 128 bytes before the pointer handed out, the tail guard directly after the
    // requested length with no padding.
    memcpy(&head, p - 128, 4);
    memcpy(&tail, p + 5, 4);
    EXPECT_EQ(head, 0x20121220u);
    EXPECT_EQ(tail, 0x20171220u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(p[i], 0);
    LogClear();
    dt_free(p);
    EXPECT_EQ(LogCount("bound check error"), 0);
}

TEST(GuardedAllocator, LargeBlockIsReportedAndGiven)
{
    LogClear();
    // One byte more than 1 MiB (1048576). Such a size is logged but still served.
    void *p = dt_malloc(1048577);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LogCount("dtmalloc > 1M, size 1048577"), 1);
    EXPECT_EQ(LogLines()[0].tag, "DT_CORE");
    dt_free(p);
}

TEST(GuardedAllocator, WriteOverTheEndIsReportedAndStillFreed)
{
    auto *p = static_cast<unsigned char *>(dt_malloc(5));
    // The write lands inside the allocation's own guard, so the heap stays intact. The guard's
    // first byte is 0x20 in either byte order, so 0xAA is sure to change it.
    p[5] = 0xAA; // first byte of the tail guard
    LogClear();
    dt_free(p);
    EXPECT_EQ(LogCount("right bound check error"), 1);
    EXPECT_EQ(LogCount("left bound check error"), 0);
}

TEST(GuardedAllocator, BrokenHeadGuardIsReportedAndTheBlockKept)
{
    auto *p = static_cast<unsigned char *>(dt_malloc(16));
    // Flipping all bits is certain to change the byte, and the same operation further down
    // restores it exactly.
    p[-128] ^= 0xFF;
    LogClear();
    dt_free(p); // must not hand the block to free(): the process would abort or corrupt the heap
    EXPECT_EQ(LogCount("left bound check error"), 1);
    // The block is still ours to read; mended, it is given back.
    EXPECT_EQ(p[0], 0);
    p[-128] ^= 0xFF;
    LogClear();
    dt_free(p);
    EXPECT_EQ(LogCount("bound check error"), 0);
}

TEST(Matrix, ReshapeKeepsRoomyBufferAndZeroFillsAGrownOne)
{
    DtMat m = Complex(2, 2, 1);
    dtmat_f(&m)[0] = 7;
    void *first = m.data;
    // Asking for less room keeps both the pointer and the old contents, so a caller that needs
    // zeros after a shrink must clear the matrix itself.
    dtmat_create(&m, 1, 2, DT_32F, 1, 1, nullptr); // needs 4 of the 8 elements
    EXPECT_EQ(m.data, first);
    EXPECT_EQ(dtmat_f(&m)[0], 7);
    EXPECT_EQ(m.step, 2);
    // 4 x 4 x 2 channels x 2 planes = 64 floats exceed the 8 available, so the matrix gets a
    // larger, cleared buffer. Pointers taken earlier, such as first, must not be used after this.
    dtmat_create(&m, 4, 4, DT_32F, 2, 1, nullptr);
    EXPECT_EQ(m.capacity, 64);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(dtmat_f(&m)[i], 0);
    dtmat_release(&m);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.row, 0);
}

TEST(Matrix, ReleasingAViewLeavesIt)
{
    float buf[8] = {};
    DtMat v{};
    // Passing a buffer makes the matrix a view. The 8 floats are just enough for 2 x 2 in two
    // planes, and since the array lives on the stack, release must not try to free it.
    dtmat_create(&v, 2, 2, DT_32F, 1, 1, buf);
    EXPECT_EQ(v.owned, 0);
    dtmat_release(&v);
    EXPECT_EQ(v.data, buf);
    EXPECT_EQ(v.row, 2);
}

TEST(Matrix, ScalarOpsCoverBothPlanes)
{
    DtMat m = Complex(1, 2, 1);
    float *d = dtmat_f(&m);
    d[0] = 1, d[1] = 2, d[2] = 3, d[3] = 4;
    // Source and target are the same matrix. d[0] becomes (1 + 1) * 2 = 4 and d[3], in the
    // imaginary plane, (4 + 1) * 2 = 10.
    dtmat_add_scalar(&m, &m, 1);
    dtmat_mul_scalar(&m, &m, 2);
    EXPECT_FLOAT_EQ(d[0], 4);
    EXPECT_FLOAT_EQ(d[3], 10);
    dtmat_release(&m);
}

// Each test gets its own fft_shared, created before the body and destroyed after it, also when an
// ASSERT leaves the body early.
class FftTest : public ::testing::Test {
protected:
    void SetUp() override { shared = fft_shared_create(); }
    void TearDown() override { fft_shared_destroy(shared); }
    fft_shared *shared = nullptr;
};

TEST_F(FftTest, PlansAreCachedBySize)
{
    fft_tool_t a{}, b{}, c{}, d{};
    ASSERT_TRUE(fft_tool_setup(shared, 20, 30, &a));
    ASSERT_TRUE(fft_tool_setup(shared, 20, 30, &b));
    // 20 x 30 and 30 x 20 have equally many elements, so a cache keyed on the element count alone
    // would wrongly share their plans.
    ASSERT_TRUE(fft_tool_setup(shared, 30, 20, &c));
    ASSERT_TRUE(fft_tool_setup(shared, 20, 20, &d));
    EXPECT_EQ(a.plan, b.plan);
    EXPECT_NE(a.plan, c.plan);
    EXPECT_NE(a.plan, d.plan);
    // The shared output buffer must hold the real and imaginary parts of the largest size set up,
    // 1200 floats here. The smaller 20 x 20 request that came last must not shrink it.
    EXPECT_GE(shared->out.capacity, 2 * 30 * 20);
}

TEST_F(FftTest, ForwardOfOnesAndRoundTrip)
{
    fft_tool_t tool{};
    ASSERT_TRUE(fft_tool_setup(shared, 4, 4, &tool));
    DtMat src = Complex(4, 4, 1), dst = Complex(4, 4, 1);
    for (int i = 0; i < 16; i++)
        dtmat_f(&src)[i] = 1;
    fftw_c2c(&tool, &src, &dst, false);
    // The forward transform is not scaled, so 16 ones add up to 16 in the first element. The loop
    // then covers the rest of the real plane and the whole imaginary plane.
    EXPECT_FLOAT_EQ(dtmat_f(&dst)[0], 16);
    for (int i = 1; i < 32; i++)
        EXPECT_NEAR(dtmat_f(&dst)[i], 0, 1e-5) << i;

    // Three channels of 5 x 7 random complex values: forward then inverse.
    fft_tool_t t2{};
    // The setup takes width before height, the reverse of Complex, which takes rows first: 7 and 5
    // here match the 5 x 7 matrices.
    ASSERT_TRUE(fft_tool_setup(shared, 7, 5, &t2));
    DtMat a = Complex(5, 7, 3), f = Complex(5, 7, 3), back = Complex(5, 7, 3);
    std::mt19937 gen(3);
    for (int i = 0; i < dtmat_total(&a); i++)
        dtmat_f(&a)[i] = float(gen() % 1000) / 100.0f - 5;
    fftw_c2c(&t2, &a, &f, false);
    // Channel 1's DC term is the sum of its real plane (and of its imaginary).
    float sum_re = 0, sum_im = 0;
    for (int i = 0; i < 35; i++) {
        // One channel is 5 x 7 = 35 floats, so channel 1 starts at 35 in the real plane and at 3 *
        // 35 + 35 = 140 in the imaginary one.
        sum_re += dtmat_f(&a)[35 + i];
        sum_im += dtmat_f(&a)[3 * 35 + 35 + i];
    }
    EXPECT_NEAR(dtmat_f(&f)[35], sum_re, 1e-3);
    EXPECT_NEAR(dtmat_f(&f)[3 * 35 + 35], sum_im, 1e-3);
    // The forward pass is unscaled, so getting the input back means the inverse divides by the 35
    // elements itself.
    fftw_c2c(&t2, &f, &back, true);
    for (int i = 0; i < dtmat_total(&a); i++)
        ASSERT_NEAR(dtmat_f(&back)[i], dtmat_f(&a)[i], 1e-4) << i;
    for (DtMat *m : {&src, &dst, &a, &f, &back})
        dtmat_release(m);
}

TEST(BuildingBlocks, InterWithZeroWeightNeverReadsTheTarget)
{
    DtMat a = Complex(2, 2, 1), b = Complex(2, 2, 1);
    for (int i = 0; i < 8; i++) {
        dtmat_f(&a)[i] = NAN;
        dtmat_f(&b)[i] = float(i);
    }
    // 0 times NaN is still NaN, so the result is clean only if the zero-weighted input is skipped
    // rather than multiplied. The target is also the first input.
    matrix_inter(&a, 0.0f, &b, 1.0f, &a);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(dtmat_f(&a)[i], float(i));
    matrix_inter(&a, 0.5f, &b, 0.5f, &a);
    EXPECT_FLOAT_EQ(dtmat_f(&a)[3], 3);
    dtmat_release(&a);
    dtmat_release(&b);
}

TEST(BuildingBlocks, CorrelationOfASpectrumWithItselfIsReal)
{
    DtMat a = Complex(2, 3, 2), s = Complex(2, 3, 2), k = Complex(2, 3, 1);
    std::mt19937 gen(5);
    for (int i = 0; i < dtmat_total(&a); i++)
        dtmat_f(&a)[i] = float(gen() % 100) / 10.0f;
    dtmat_f(&k)[6] = 99; // imaginary plane must be cleared
    linear_correlation(&a, &a, &s, &k);
    const float *p = dtmat_f(&a);
    // With 2 x 3 elements and 2 channels the imaginary plane starts at 12, so p[0] and p[12] form
    // channel 0 and p[6] and p[18] channel 1. The divisor 12 is rows x columns x channels.
    const float expect0 = (p[0] * p[0] + p[12] * p[12] + p[6] * p[6] + p[18] * p[18]) / 12.0f;
    EXPECT_NEAR(dtmat_f(&k)[0], expect0, 1e-4);
    for (int i = 6; i < 12; i++)
        EXPECT_EQ(dtmat_f(&k)[i], 0);

    // Against a different matrix: a x conj(b), summed over channels, / N.
    DtMat b = Complex(2, 3, 2);
    for (int i = 0; i < dtmat_total(&b); i++)
        dtmat_f(&b)[i] = float(gen() % 100) / 10.0f - 5;
    linear_correlation(&a, &b, &s, &k);
    const float *q = dtmat_f(&b);
    double re = 0, im = 0;
    for (int c = 0; c < 2; c++) {
        const double ar = p[c * 6 + 4], ai = p[(2 + c) * 6 + 4], br = q[c * 6 + 4], bi = q[(2 + c) * 6 + 4];
        // With b conjugated, (ar + i ai)(br - i bi) has the real part ar br + ai bi and the
        // imaginary part ai br - ar bi. Swapping the two inputs would flip the sign of the
        // imaginary part.
        re += ar * br + ai * bi;
        im += ai * br - ar * bi;
    }
    EXPECT_NEAR(dtmat_f(&k)[4], re / 12, 1e-4);
    EXPECT_NEAR(dtmat_f(&k)[6 + 4], im / 12, 1e-4);
    for (DtMat *m : {&a, &s, &k, &b})
        dtmat_release(m);
}

TEST(BuildingBlocks, DivisionAndProduct)
{
    DtMat a = Complex(1, 2, 1), b = Complex(1, 2, 1), o = Complex(1, 2, 1);
    float *pa = dtmat_f(&a), *pb = dtmat_f(&b);
    pa[0] = 6, pa[1] = 1, pa[2] = 2, pa[3] = -1; // 6+2i, 1-1i
    pb[0] = 3, pb[1] = 4, pb[2] = 5, pb[3] = 0.5f;
    dtmat_f(&o)[2] = 42;
    // Only the real planes take part: 6 / 3 = 2 and 1 / 4 = 0.25. The imaginary 5 and 0.5 of the
    // divisor have no effect.
    division_imagzero(&a, &b, &o);
    EXPECT_FLOAT_EQ(dtmat_f(&o)[0], 2);
    EXPECT_FLOAT_EQ(dtmat_f(&o)[1], 0.25f);
    EXPECT_EQ(dtmat_f(&o)[2], 42); // imaginary plane not written
    // The target is also an input, so both parts must be computed before either is stored. If the
    // new real part 8 were used too early, the imaginary part would be 2 * 3 + 8 * 5 = 46 instead
    // of 36.
    multiplication(&a, &b, &a);
    EXPECT_FLOAT_EQ(pa[0], 6 * 3 - 2 * 5); // (6+2i)(3+5i) = 8 + 36i
    EXPECT_FLOAT_EQ(pa[2], 2 * 3 + 6 * 5);
    EXPECT_FLOAT_EQ(pa[1], 1 * 4 + 1 * 0.5f); // (1-i)(4+0.5i) = 4.5 - 3.5i
    EXPECT_FLOAT_EQ(pa[3], -1 * 4 + 1 * 0.5f);
    for (DtMat *m : {&a, &b, &o})
        dtmat_release(m);
}

struct PeakCase {
    float l, c, r, expect;
};

void PrintTo(const PeakCase &p, std::ostream *os) { *os << p.l << "_" << p.c << "_" << p.r; }

class SubpixelPeak : public ::testing::TestWithParam<PeakCase> {};

TEST_P(SubpixelPeak, ParabolicOffset)
{
    const PeakCase &p = GetParam();
    EXPECT_FLOAT_EQ(kcf_subpixel_peak(p.l, p.c, p.r), p.expect);
}

// The expected offsets follow 0.5 * (r - l) / (2c - l - r): for 0, 2, 1 that is 0.5 * 1 / 3,
// towards the higher neighbour. Three equal values make the divisor zero and must give 0.
INSTANTIATE_TEST_SUITE_P(Cases, SubpixelPeak,
                         ::testing::Values(PeakCase{1, 2, 1, 0}, PeakCase{0, 2, 1, 0.5f * 1 / 3},
                                           PeakCase{1, 2, 0, -0.5f * 1 / 3}, PeakCase{1, 1, 1, 0}));

TEST(BuildingBlocks, HannWindow)
{
    DtMat h{};
    kcf_hann_window(SIZEC{9, 7}, &h);
    ASSERT_EQ(h.row, 7);
    ASSERT_EQ(h.col, 9);
    const float *p = dtmat_f(&h);
    for (int j = 0; j < 9; j++) {
        EXPECT_NEAR(p[j], 0, 1e-7);
        EXPECT_NEAR(p[6 * 9 + j], 0, 1e-6);
    }
    for (int i = 0; i < 7; i++) {
        EXPECT_NEAR(p[i * 9], 0, 1e-7);
        EXPECT_NEAR(p[i * 9 + 8], 0, 1e-6);
    }
    EXPECT_NEAR(p[3 * 9 + 4], 1.0f, 1e-6);
    // Column 2 of 9 is a quarter of the way along: 0.5 * (1 - cos(2 pi * 2 / 8)) = 0.5. Row 3 of 7
    // is the middle, with factor 1, so the product stays 0.5.
    EXPECT_NEAR(p[3 * 9 + 2], 0.5f, 1e-6);
    dtmat_release(&h);
}

TEST(BuildingBlocks, GreyFeaturesSpanMinusHalfToHalf)
{
    uint8_t pix[4] = {0, 255, 51, 0};
    UCHAR2DMEMC patch{SIZEC{2, 2}, pix};
    DtMat win{}, dst = Complex(2, 2, 1);
    dtmat_create(&win, 2, 2, DT_32F, 1, 0, nullptr);
    for (int i = 0; i < 4; i++)
        dtmat_f(&win)[i] = 1;
    dtmat_f(&win)[3] = 0.5f;
    get_gray_features(&patch, &win, &dst);
    EXPECT_FLOAT_EQ(dtmat_f(&dst)[0], -0.5f);
    EXPECT_NEAR(dtmat_f(&dst)[1], 0.5f, 1e-6);
    // The pixel is scaled to 0..1, shifted by half and then multiplied by the window: 51 / 255 -
    // 0.5 = -0.3 here, and (0 - 0.5) * 0.5 = -0.25 for the last pixel.
    EXPECT_NEAR(dtmat_f(&dst)[2], 0.2f - 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(dtmat_f(&dst)[3], -0.25f);
    dtmat_release(&win);
    dtmat_release(&dst);
}

TEST(BuildingBlocksDeath, ShapeChecksStopTheProcess)
{
    DtMat a = Complex(2, 2, 1), b = Complex(2, 3, 1);
    // The pattern is the text of the failed condition, with its parentheses escaped because it is
    // a regular expression. Renaming the parameters in the checked function therefore breaks this
    // test.
    EXPECT_DEATH(matrix_inter(&a, 1, &b, 1, &a), "matrix_size_equal\\(a, b\\)");
    EXPECT_DEATH(linear_correlation(&a, &b, &a, &a), "a->col == b->col");
    DtMat r{};
    // A matrix with one plane only, which real() must refuse as a source.
    dtmat_create(&r, 2, 2, DT_32F, 1, 0, nullptr);
    EXPECT_DEATH(real(&r, &a), "src->complex == 1");
    for (DtMat *m : {&a, &b, &r})
        dtmat_release(m);
}

} // namespace
