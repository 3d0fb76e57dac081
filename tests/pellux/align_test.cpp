// Face alignment: SVD, pseudo-inverse, similarity and perspective transforms,
// warp set-ups and the footprint check.
#include "pellux/retina.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <random>
#include <sstream>

namespace {

// Exercises the alignment maths against three kinds of reference: algebraic identities such as a
// decomposition multiplied back, independent solvers (NumPy run through RunPython, and OpenCV),
// and numbers worked by hand. Point sets are flat arrays of interleaved x, y pairs, and a
// similarity is six coefficients in row order, [a b tx; c d ty]. The five pairs in kV0 act as the
// template: the similarity tests map them to themselves or to a rotated copy, and Face scales and
// shifts them into the input of the warp set-up. Matrices from dmatrix are indexed from 1 and must
// be freed with the same bounds.
const double kV0[10] = {39.2946, 21.6963, 69.5318, 14.5014, 62.0252, 56.7366, 29.5493, 87.3655, 65.72, 80.2041};

TEST(PxSvd, ReconstructsTheMatrix) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-5, 5);
    const int m = 6, n = 4;
    double **a = dmatrix(1, m, 1, n), **v = dmatrix(1, n, 1, n);
    // Index 0 stays unused in both arrays, to match the 1-based matrices: rows 1 to 6, columns 1
    // to 4. The copy in orig is needed because svdcmp replaces a with the left factor.
    double orig[7][5], w[5];
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= n; j++) orig[i][j] = a[i][j] = d(rng);
    svdcmp(a, m, n, w, v);
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= n; j++) {
            double s = 0;
            for (int k = 1; k <= n; k++) s += a[i][k] * w[k] * v[j][k];
            EXPECT_NEAR(s, orig[i][j], 1e-9);
        }
    for (int k = 1; k <= n; k++) EXPECT_GE(w[k], 0);
    // The columns of v must be orthonormal, so v transposed times v is the identity. The
    // reconstruction alone would not prove this.
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) {
            double s = 0;
            for (int k = 1; k <= n; k++) s += v[k][i] * v[k][j];
            EXPECT_NEAR(s, i == j ? 1 : 0, 1e-9);
        }
    free_dmatrix(a, 1, m, 1, n);
    free_dmatrix(v, 1, n, 1, n);
    EXPECT_DOUBLE_EQ(pythag(3, 4), 5);
    EXPECT_DOUBLE_EQ(pythag(0, 0), 0);
    // Squaring 1e300 directly would overflow a double, whose limit is about 1.8e308, so this
    // passes only if the sides are scaled first.
    EXPECT_DOUBLE_EQ(pythag(1e300, 1e300), std::sqrt(2.0) * 1e300);
}

TEST(PxSvd, PseudoInverseMatchesNumpy) {
    // Rank 2: the third column is the sum of the first two.
    const double rows[4][3] = {{1, 2, 3}, {2, 0, 2}, {0, 1, 1}, {4, -1, 3}};
    double **a = dmatrix(1, 4, 1, 3), **p = dmatrix(1, 3, 1, 4);
    std::ostringstream in;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++) a[i + 1][j + 1] = rows[i][j], in << rows[i][j] << " ";
    // A rank of 2 leaves one singular value at rounding level. It has to count as zero: its
    // reciprocal would swamp the result. The output has the transposed shape, 3 by 4.
    invert(a, 4, 3, p);
    std::istringstream ref(RunPython("import sys, numpy as np\n"
                                     "a = np.array(sys.stdin.read().split(), float).reshape(4, 3)\n"
                                     "print(' '.join('%.12f' % v for v in np.linalg.pinv(a).ravel()))\n",
                                     in.str()));
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 4; j++) {
            double want;
            // Stops the test when Python printed too little, rather than comparing with a value
            // that was never read.
            ASSERT_TRUE(ref >> want);
            EXPECT_NEAR(p[i][j], want, 1e-9);
        }
    free_dmatrix(a, 1, 4, 1, 3);
    free_dmatrix(p, 1, 3, 1, 4);
}

TEST(PxSimilarity, LeastSquaresMatchesNumpyAndOpenCv) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1.5);
    const double ang = 0.3, sc = 1.7, tx = 40, ty = -12;
    double src[10], dst[10];
    std::vector<cv::Point2f> ps, pd;
    std::ostringstream in;
    // Seventeen significant digits carry a double through text unchanged, so NumPy solves exactly
    // the same system.
    in.precision(17);
    for (int i = 0; i < 5; i++) {
        src[2 * i] = 100 + 30 * std::cos(i * 1.3) + i * 7;
        src[2 * i + 1] = 80 + 25 * std::sin(i * 2.1);
        dst[2 * i] = sc * (std::cos(ang) * src[2 * i] - std::sin(ang) * src[2 * i + 1]) + tx + noise(rng);
        dst[2 * i + 1] = sc * (std::sin(ang) * src[2 * i] + std::cos(ang) * src[2 * i + 1]) + ty + noise(rng);
        in << src[2 * i] << " " << src[2 * i + 1] << " " << dst[2 * i] << " " << dst[2 * i + 1] << " ";
        ps.emplace_back(float(src[2 * i]), float(src[2 * i + 1]));
        pd.emplace_back(float(dst[2 * i]), float(dst[2 * i + 1]));
    }
    double out[6];
    findNonreflectiveSimilarity(src, dst, out);
    std::istringstream ref(RunPython("import sys, numpy as np\n"
                                     "v = np.array(sys.stdin.read().split(), float).reshape(5, 4)\n"
                                     "A = []; b = []\n"
                                     "for x, y, u, w in v: A.append([x, y, 1, 0]); b.append(u)\n"
                                     "for x, y, u, w in v: A.append([y, -x, 0, 1]); b.append(w)\n"
                                     "r = np.linalg.lstsq(np.array(A), np.array(b), rcond=None)[0]\n"
                                     "print(' '.join('%.12f' % t for t in r))\n",
                                     in.str()));
    double r[4];
    for (double &x : r) ASSERT_TRUE(ref >> x);
    // The reference solves u = a x + b y + tx and w = -b x + a y + ty for (a, b, tx, ty). Spread
    // over two rows that gives a, b, tx, -b, a, ty. With an angle of 0.3 and a scale of 1.7, a is
    // near 1.62 and b near -0.50, apart from the noise.
    const double want[6] = {r[0], r[1], r[2], -r[1], r[0], r[3]};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(out[i], want[i], 1e-8) << i;
    // Without noise OpenCV's partial affine estimate gives the same transform.
    std::vector<cv::Point2f> exact;
    for (int i = 0; i < 5; i++) {
        double x = src[2 * i], y = src[2 * i + 1];
        exact.emplace_back(float(sc * (std::cos(ang) * x - std::sin(ang) * y) + tx), float(sc * (std::sin(ang) * x + std::cos(ang) * y) + ty));
        // The targets are read back from the float points, so both solvers fit the same rounded
        // values. The sources still differ in precision, hence the looser 1e-3 tolerance below.
        dst[2 * i] = exact.back().x, dst[2 * i + 1] = exact.back().y;
    }
    findNonreflectiveSimilarity(src, dst, out);
    cv::Mat m = cv::estimateAffinePartial2D(ps, exact);
    ASSERT_FALSE(m.empty());
    // i / 3 and i % 3 turn the flat index into row and column of the 2 by 3 matrix: i = 5 is row
    // 1, column 2, the y shift.
    for (int i = 0; i < 6; i++) EXPECT_NEAR(out[i], m.at<double>(i / 3, i % 3), 1e-3) << i;
}

TEST(PxSimilarity, TemplatePointsGiveTheIdentity) {
    double out[6];
    findNonreflectiveSimilarity(kV0, kV0, out);
    const double id[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(out[i], id[i], 1e-9);
    // Rotated by 90 degrees about the origin: s_c near 0, |s_s| the scale.
    double rot[10];
    // Each (x, y) becomes (-2y, 2x): the first point (39.2946, 21.6963) goes to (-43.3926,
    // 78.5892).
    for (int i = 0; i < 5; i++) rot[2 * i] = -2 * kV0[2 * i + 1], rot[2 * i + 1] = 2 * kV0[2 * i];
    findNonreflectiveSimilarity(kV0, rot, out);
    EXPECT_NEAR(out[0], 0, 1e-9);
    EXPECT_NEAR(std::fabs(out[1]), 2, 1e-9);
    double two[6];
    // The mapping is exact and leaves no residual, so this variant has to agree with the
    // least-squares fit. Noisy points would give no such guarantee.
    findNonreflectiveSimilarity_2point(kV0, rot, two);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(two[i], out[i], 1e-9);
}

TEST(PxPerspective, GivesTheInverseMapping) {
    const double src[8] = {0, 0, 100, 0, 100, 100, 0, 100};
    const double H[9] = {1.2, 0.1, 5, -0.05, 0.9, 8, 0.001, 0.0005, 1};
    double dst[8];
    for (int i = 0; i < 4; i++) {
        // The division by w makes the mapping projective. For the corner (100, 100), w is 0.1 +
        // 0.05 + 1 = 1.15, and the point lands at about (117.39, 80.87).
        double x = src[2 * i], y = src[2 * i + 1], w = H[6] * x + H[7] * y + H[8];
        dst[2 * i] = (H[0] * x + H[1] * y + H[2]) / w;
        dst[2 * i + 1] = (H[3] * x + H[4] * y + H[5]) / w;
    }
    double inv[9];
    // Although src is passed first, the result maps dst back to src. Mapped points are compared
    // instead of coefficients, because a common factor in all nine cancels in the division.
    findPerspectiveTransform(src, dst, inv);
    for (int i = 0; i < 4; i++) {
        double u = dst[2 * i], v = dst[2 * i + 1], w = inv[6] * u + inv[7] * v + inv[8];
        EXPECT_NEAR((inv[0] * u + inv[1] * v + inv[2]) / w, src[2 * i], 1e-6);
        EXPECT_NEAR((inv[3] * u + inv[4] * v + inv[5]) / w, src[2 * i + 1], 1e-6);
    }
}

// Places the template at a given scale and offset, so the warp back to the template should have a
// scale of 1 / scale. The 4000-pixel box is large enough to keep clamping out of these cases, and
// the remaining fields are zero.
nv_fets_t Face(double scale, double ox, double oy) {
    nv_fets_t f{};
    for (int i = 0; i < 5; i++) f.pts[i][0] = ox + scale * kV0[2 * i], f.pts[i][1] = oy + scale * kV0[2 * i + 1];
    f.x = 0, f.y = 0, f.width = 4000, f.height = 4000;
    return f;
}

TEST(PxWarpSet, FootprintDecidesAndPrintsTheOverflow) {
    double out[6];
    EXPECT_EQ(warp_set_v0(Face(1.0, 300, 200), out), 0);
    EXPECT_NEAR(out[0], 1, 1e-9);
    // Template x equals source x minus 300, so the shift is the negated offset.
    EXPECT_NEAR(out[2], -300, 1e-6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(warp_set_v0(Face(8.0, 300, 200), out), -1);  // a 20-pixel tile reads 160 source pixels
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "******roi overflow!!*******\n");
    EXPECT_NEAR(out[0], 1.0 / 8, 1e-9);  // the coefficients are written all the same
    EXPECT_EQ(warp_set_v0(Face(6.0, 0, 0), out), 0);  // about 115 pixels: passes
    const double flat[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(judge_roi_20(flat, 10, 10, 50, 50, 112, 112, 20), 0);
    // Source points clamped to a small rectangle never span 128 pixels.
    const double shrink[6] = {0.1, 0, 0, 0, 0.1, 0};
    // A factor of 0.1 makes a 20-pixel output tile cover about 200 source pixels, beyond the 128
    // limit. Here 1 reports the overflow, which warp_set_v0 turns into -1.
    EXPECT_EQ(judge_roi_20(shrink, 0, 0, 4000, 4000, 112, 112, 20), 1);
    EXPECT_EQ(judge_roi_20(shrink, 0, 0, 60, 60, 112, 112, 20), 0);
}

TEST(PxYuvRecords, NnYuvToAxYuv) {
    int dummy;
    // The pointers and physical addresses are only distinct markers to compare; nothing reads
    // through them.
    nn_yuv_t n{640, 360, &dummy, &dummy + 1, 0x1000, 0x2000, 2};
    ax_yuv_t y = nnyuv2axyuv(&n);
    EXPECT_EQ(y.y_virt, &dummy);
    EXPECT_EQ(y.uv_phys, 0x2000u);
    EXPECT_EQ(y.y_stride, 640);
    EXPECT_EQ(y.uv_stride, 640);
    EXPECT_EQ(y.width, 640);
    EXPECT_EQ(y.height, 360);
    EXPECT_EQ(y.format, 2);
}

}  // namespace
