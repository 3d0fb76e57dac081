// Face alignment: dense 1-based linear algebra (Golub-Reinsch SVD and the
// pseudo-inverse), least-squares similarity and perspective transforms, the
// three warp set-ups onto 112 x 112 templates and the warp footprint check.
#include "pellux/retina.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Fits warps that place a face on a 112 x 112 template. The warp_set functions pass a face and one
// template to WarpSet, which fits a similarity and then lets judge_roi_20 test how much source
// each border tile needs. The fits fill a 1-based matrix for Solve, which multiplies by the
// pseudo-inverse that invert builds from svdcmp. dmatrix and dvector return shifted pointers, so
// their memory must go back through the matching free function with the same lower bounds.
double Sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// One set of five (x, y) targets each for warp_set_v0, warp_set_v1 and warp_set_quality. The fit
// pairs target i with face.pts[i], so both must keep the same point order.
const double kTemplates[3][5][2] = {
    {{39.2946, 21.6963}, {69.5318, 14.5014}, {62.0252, 56.7366}, {29.5493, 87.3655}, {65.72, 80.2041}},
    {{38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.72, 92.2041}},
    {{30.2946, 51.6963}, {65.5318, 44.5014}, {48.0252, 71.7366}, {20.5493, 92.3655}, {62.72, 85.2041}},
};

// Smallest and largest of a list, read as pairs.
void roi_min_max(const int *v, int n, int *lo, int *hi) {
    int a = v[0], b = v[0];
    // v[0] is already the seed, so an odd count starts the pairs at 1: n = 5 reads (1, 2) and (3,
    // 4), n = 4 reads (0, 1) and (2, 3). n must be at least 1.
    int i = n % 2;
    for (; i + 1 < n; i += 2) {
        int s = std::min(v[i], v[i + 1]), l = std::max(v[i], v[i + 1]);
        a = std::min(a, s);
        b = std::max(b, l);
    }
    *lo = a;
    *hi = b;
}

// out is filled before the check, so it holds the fitted matrix even when -1 is returned.
int WarpSet(const nv_fets_t &face, const double (*tmpl)[2], double *out) {
    findNonreflectiveSimilarity(&face.pts[0][0], &tmpl[0][0], out);
    if (judge_roi_20(out, face.x, face.y, face.height, face.width, 112, 112, 20) == 1) {
        std::printf("******roi overflow!!*******\n");
        return -1;
    }
    return 0;
}

}  // namespace

// All rows lie in one zeroed block, one spare element in, so m[nrl][ncl] is the block's second
// value. invert relies on the zeros for its padding, and free_dmatrix on the single block.
double **dmatrix(int nrl, int nrh, int ncl, int nch) {
    int nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
    auto **m = static_cast<double **>(std::malloc(size_t(nrow + 1) * sizeof(double *)));
    m += 1;
    m -= nrl;
    m[nrl] = static_cast<double *>(std::calloc(size_t(nrow) * ncol + 1, sizeof(double)));
    m[nrl] += 1;
    m[nrl] -= ncl;
    for (int i = nrl + 1; i <= nrh; i++) m[i] = m[i - 1] + ncol;
    return m;
}

void free_dmatrix(double **m, int nrl, int, int ncl, int) {
    // The block is reached through the first row pointer, so it has to go before the pointer
    // array.
    std::free(m[nrl] + ncl - 1);
    std::free(m + nrl - 1);
}

// Unlike dmatrix, the values start uninitialised.
double *dvector(int nl, int nh) {
    auto *v = static_cast<double *>(std::malloc(size_t(nh - nl + 2) * sizeof(double)));
    return v - nl + 1;
}

void free_dvector(double *v, int nl, int) { std::free(v + nl - 1); }

// Factors out the larger magnitude so that squaring large inputs does not overflow: (3, 4) gives 4
// * sqrt(1 + 0.5625) = 5. Two zeros return 0 without a division.
double pythag(double a, double b) {
    double aa = std::fabs(a), ab = std::fabs(b);
    if (aa > ab) return aa * std::sqrt(1.0 + (ab / aa) * (ab / aa));
    return ab == 0.0 ? 0.0 : ab * std::sqrt(1.0 + (aa / ab) * (aa / ab));
}

// Factors a into U * diag(w) * V^T. a is overwritten with U, v receives V and not its transpose,
// and w comes out unsorted. Indices are 1-based.
void svdcmp(double **a, int m, int n, double *w, double **v) {
    int flag, i, its, j, jj, k, l = 0, nm = 0;
    double anorm, c, f, g, h, s, scale, x, y, z;
    double *rv1 = dvector(1, n);
    g = scale = anorm = 0.0;
    // Householder reduction to bidiagonal form.
    for (i = 1; i <= n; i++) {
        l = i + 1;
        // scale and g still belong to the previous row step, so this stores the superdiagonal
        // element. For i = 1 both are 0, and the split search below depends on rv1[1] being 0.
        rv1[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m) {
            for (k = i; k <= m; k++) scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                for (k = i; k <= m; k++) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                f = a[i][i];
                // Taking the sign opposite to f makes f - g add magnitudes instead of cancelling,
                // and keeps h away from zero for the division below.
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                a[i][i] = f - g;
                for (j = l; j <= n; j++) {
                    for (s = 0.0, k = i; k <= m; k++) s += a[k][i] * a[k][j];
                    f = s / h;
                    for (k = i; k <= m; k++) a[k][j] += f * a[k][i];
                }
                for (k = i; k <= m; k++) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m && i != n) {
            for (k = l; k <= n; k++) scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (k = l; k <= n; k++) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = f - g;
                // rv1 from l upwards is scratch space here; each slot gets its final value when i
                // reaches it.
                for (k = l; k <= n; k++) rv1[k] = a[i][k] / h;
                for (j = l; j <= m; j++) {
                    for (s = 0.0, k = l; k <= n; k++) s += a[j][k] * a[i][k];
                    for (k = l; k <= n; k++) a[j][k] += s * rv1[k];
                }
                for (k = l; k <= n; k++) a[i][k] *= scale;
            }
        }
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }
    // Accumulation of the right-hand transformations.
    for (i = n; i >= 1; i--) {
        if (i < n) {
            if (g != 0.0) {
                // Two divisions avoid the underflow that the product a[i][l] * g could suffer.
                for (j = l; j <= n; j++) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (j = l; j <= n; j++) {
                    for (s = 0.0, k = l; k <= n; k++) s += a[i][k] * v[k][j];
                    for (k = l; k <= n; k++) v[k][j] += s * v[k][i];
                }
            }
            for (j = l; j <= n; j++) v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        g = rv1[i];
        l = i;
    }
    // Accumulation of the left-hand transformations.
    for (i = std::min(m, n); i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (j = l; j <= n; j++) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (j = l; j <= n; j++) {
                for (s = 0.0, k = l; k <= m; k++) s += a[k][i] * a[k][j];
                f = (s / a[i][i]) * g;
                for (k = i; k <= m; k++) a[k][j] += f * a[k][i];
            }
            for (j = i; j <= m; j++) a[j][i] *= g;
        } else {
            for (j = i; j <= m; j++) a[j][i] = 0.0;
        }
        ++a[i][i];
    }
    // Diagonalisation of the bidiagonal form by implicit-shift QR.
    for (k = n; k >= 1; k--) {
        for (its = 1; its <= 30; its++) {
            flag = 1;
            // Searches upwards from k for a split. A negligible rv1[l] ends the block there; a
            // negligible w[l - 1] leaves flag set, and rv1[l] must first be rotated away. Since
            // rv1[1] is 0, the search stops before it reads w[0].
            for (l = k; l >= 1; l--) {
                nm = l - 1;
                // A value counts as zero when adding it to anorm does not change the double.
                if (std::fabs(rv1[l]) + anorm == anorm) {
                    flag = 0;
                    break;
                }
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            if (flag) {
                c = 0.0;
                s = 1.0;
                for (i = l; i <= k; i++) {
                    f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    h = pythag(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (j = 1; j <= m; j++) {
                        y = a[j][nm];
                        z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            z = w[k];
            if (l == k) {
                // Singular values are made non-negative; flipping the matching column of v keeps
                // the product unchanged.
                if (z < 0.0) {
                    w[k] = -z;
                    for (j = 1; j <= n; j++) v[j][k] = -v[j][k];
                }
                break;
            }
            // The 30th try only tests for convergence. If that fails, w[k] stays as it is and the
            // loop moves on, so the iteration is bounded.
            if (its == 30) break;
            x = w[l];
            nm = k - 1;
            y = w[nm];
            g = rv1[nm];
            h = rv1[k];
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = pythag(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;
            c = s = 1.0;
            for (j = l; j <= nm; j++) {
                i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = pythag(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (jj = 1; jj <= n; jj++) {
                    x = v[jj][j];
                    z = v[jj][i];
                    v[jj][j] = x * c + z * s;
                    v[jj][i] = z * c - x * s;
                }
                z = pythag(f, h);
                w[j] = z;
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (jj = 1; jj <= m; jj++) {
                    y = a[jj][j];
                    z = a[jj][i];
                    a[jj][j] = y * c + z * s;
                    a[jj][i] = z * c - y * s;
                }
            }
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
    free_dvector(rv1, 1, n);
}

// Writes the n x m pseudo-inverse V * diag(1/w) * U^T to out and leaves a unchanged. The work runs
// on a square copy padded with zeros, so tall and wide inputs take the same path.
void invert(double **a, int m, int n, double **out) {
    const int k = std::max(m, n);
    double **U = dmatrix(1, k, 1, k), **V = dmatrix(1, k, 1, k);
    double *w = dvector(1, k);
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= n; j++) U[i][j] = a[i][j];
    svdcmp(U, k, k, w, V);
    // The code below takes w[1] as the largest value and reads just the first min(m, n), so the
    // values must be in descending order. The columns of U and V move with them to keep the
    // factors matched.
    for (int i = 1; i <= n; i++)
        for (int j = i + 1; j <= n; j++)
            if (w[j] > w[i]) {
                std::swap(w[i], w[j]);
                for (int r = 1; r <= m; r++) std::swap(U[r][i], U[r][j]);
                for (int r = 1; r <= n; r++) std::swap(V[r][i], V[r][j]);
            }
    const int d = std::min(m, n);
    // Singular values at rounding-noise level count as zero: the limit is
    // relative to the largest one (an absolute 1e-16 would invert the noise
    // of a rank-deficient matrix into huge entries).
    const double limit = std::max(1e-16, std::numeric_limits<double>::epsilon() * k * w[1]);
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= m; j++) {
            double s = 0;
            // Values under the limit are dropped, not divided by. With k = 10 and w[1] = 100 the
            // limit is about 2.2e-13; a zero matrix gives a zero result.
            for (int l = 1; l <= d; l++)
                if (w[l] > limit) s += V[i][l] / w[l] * U[j][l];
            out[i][j] = s;
        }
    free_dvector(w, 1, k);
    free_dmatrix(V, 1, k, 1, k);
    free_dmatrix(U, 1, k, 1, k);
}

// Least squares through the pseudo-inverse: x = pinv(A) b.
static void Solve(double **A, int rows, int cols, const double *b, double *x) {
    double **P = dmatrix(1, cols, 1, rows);
    // If A lacks full rank, for instance because points coincide, this yields the shortest of the
    // best-fitting solutions.
    invert(A, rows, cols, P);
    for (int i = 1; i <= cols; i++) {
        double s = 0;
        for (int j = 1; j <= rows; j++) s += P[i][j] * b[j - 1];
        x[i - 1] = s;
    }
    free_dmatrix(P, 1, cols, 1, rows);
}

// Fits rotation, uniform scale and shift, without mirroring, from five src points to five dst
// points. Ten equations share four unknowns, so the result is a best fit. out is a row-major 2 x 3
// matrix taking src to dst.
void findNonreflectiveSimilarity(const double *src, const double *dst, double *out) {
    double **A = dmatrix(1, 10, 1, 4);
    double rhs[10], r[4];
    for (int i = 0; i < 5; i++) {
        double x = src[2 * i], y = src[2 * i + 1];
        // The unknowns satisfy u = r0 x + r1 y + r2 and v = r0 y - r1 x + r3. The u rows come
        // first, in the same order as rhs.
        A[i + 1][1] = x, A[i + 1][2] = y, A[i + 1][3] = 1, A[i + 1][4] = 0;
        A[i + 6][1] = y, A[i + 6][2] = -x, A[i + 6][3] = 0, A[i + 6][4] = 1;
        rhs[i] = dst[2 * i];
        rhs[i + 5] = dst[2 * i + 1];
    }
    Solve(A, 10, 4, rhs, r);
    free_dmatrix(A, 1, 10, 1, 4);
    // Doubling with a shift of (3, 4) gives r = (2, 0, 3, 4) and out = 2, 0, 3, 0, 2, 4.
    out[0] = r[0], out[1] = r[1], out[2] = r[2], out[3] = -r[1], out[4] = r[0], out[5] = r[3];
}

// Two distinct points give exactly four independent equations, so both are met up to rounding.
// Sending (0, 0) and (1, 0) to (5, 5) and (5, 6) gives out = 0, -1, 5, 1, 0, 5.
void findNonreflectiveSimilarity_2point(const double *src, const double *dst, double *out) {
    double **A = dmatrix(1, 4, 1, 4);
    double rhs[4] = {dst[0], dst[2], dst[1], dst[3]}, r[4];
    for (int i = 0; i < 2; i++) {
        double x = src[2 * i], y = src[2 * i + 1];
        A[i + 1][1] = x, A[i + 1][2] = y, A[i + 1][3] = 1, A[i + 1][4] = 0;
        A[i + 3][1] = y, A[i + 3][2] = -x, A[i + 3][3] = 0, A[i + 3][4] = 1;
    }
    Solve(A, 4, 4, rhs, r);
    free_dmatrix(A, 1, 4, 1, 4);
    out[0] = r[0], out[1] = r[1], out[2] = r[2], out[3] = -r[1], out[4] = r[0], out[5] = r[3];
}

// Solves the src to dst map with its ninth coefficient fixed at 1, but returns the inverse, so out
// takes dst back to src.
void findPerspectiveTransform(const double *src, const double *dst, double *out) {
    double **M = dmatrix(1, 8, 1, 8);
    double rhs[8], c[8];
    for (int i = 0; i < 4; i++) {
        double x = src[2 * i], y = src[2 * i + 1], u = dst[2 * i], v = dst[2 * i + 1];
        // Multiplying u = (c0 x + c1 y + c2) / (c6 x + c7 y + 1) by its denominator makes it
        // linear in c; v works the same with c3 to c5.
        double r0[8] = {x, y, 1, 0, 0, 0, -x * u, -y * u}, r1[8] = {0, 0, 0, x, y, 1, -x * v, -y * v};
        for (int j = 0; j < 8; j++) M[i + 1][j + 1] = r0[j], M[i + 5][j + 1] = r1[j];
        rhs[i] = u;
        rhs[i + 4] = v;
    }
    Solve(M, 8, 8, rhs, c);
    free_dmatrix(M, 1, 8, 1, 8);
    double **H = dmatrix(1, 3, 1, 3), **Hi = dmatrix(1, 3, 1, 3);
    double h[9] = {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], 1};
    for (int i = 0; i < 9; i++) H[i / 3 + 1][i % 3 + 1] = h[i];
    invert(H, 3, 3, Hi);
    // The inverse is not rescaled, so out[8] need not be 1. A src to dst shift of +10 in x appears
    // as -10 in out[2].
    for (int i = 0; i < 9; i++) out[i] = Hi[i / 3 + 1][i % 3 + 1];
    free_dmatrix(Hi, 1, 3, 1, 3);
    free_dmatrix(H, 1, 3, 1, 3);
}

// Returns 1 when a border tile of the output needs more than 128 source pixels in either
// direction, else 0; unusable sizes also return 0. n stops at 64 because a tile records 4n points
// and xs and ys hold 256.
int judge_roi_20(const double *warp, int x, int y, int height, int width, int out_height, int out_width, int n) {
    if (n <= 0 || n > 64 || out_height <= 0 || out_width <= 0) return 0;
    const float a = static_cast<float>(warp[0]), b = static_cast<float>(warp[1]), c = static_cast<float>(warp[2]);
    const float d = static_cast<float>(warp[3]), e = static_cast<float>(warp[4]), f = static_cast<float>(warp[5]);
    const float det = std::fma(a, e, -d * b);
    // For a singular warp q = 0 collapses the map onto (x, y) and avoids dividing by zero.
    const float q = det != 0 ? 1.0f / det : 0.0f;
    const float A = std::round(1024 * e * q) / 1024, B = std::round(-1024 * b * q) / 1024;
    const float D = std::round(-1024 * d * q) / 1024, E = std::round(1024 * a * q) / 1024;
    const float C = std::round(32 * (b * f - e * c) * q) / 32, F = std::round(32 * (d * c - a * f) * q) / 32;
    // Rounds up, so 112 with n = 20 gives 6 tiles and the last one runs to pixel 119.
    const int rows = (out_height + n - 1) / n, cols = (out_width + n - 1) / n;
    int xs[256], ys[256];
    for (int tr = 0; tr < rows; tr++)
        for (int tc = 0; tc < cols; tc++) {
            if (tr != 0 && tr != rows - 1 && tc != 0 && tc != cols - 1) continue;
            const int px = tc * n, py = tr * n;
            int cnt = 0;
            auto map = [&](int xo, int yo) {
                // Rounding to 1/256 before the floor absorbs small errors: 9.999 becomes 10 here,
                // where a plain floor would give 9.
                float sx = std::floor(std::round(256 * (A * xo + B * yo + C + x)) / 256);
                float sy = std::floor(std::round(256 * (D * xo + E * yo + F + y)) / 256);
                xs[cnt] = std::clamp(static_cast<int>(sx), x, x + width);
                ys[cnt] = std::clamp(static_cast<int>(sy), y, y + height);
                cnt++;
            };
            // An affine map reaches its extremes on the tile's outline, so the four edges are
            // enough; corners are simply recorded twice.
            for (int i = 0; i < n; i++) map(px + i, py), map(px + i, py + n - 1);
            for (int i = 0; i < n; i++) map(px, py + i), map(px + n - 1, py + i);
            int lo, hi;
            roi_min_max(xs, cnt, &lo, &hi);
            // Both ends count: 0 to 127 spans 128 and passes, 0 to 128 does not.
            if (hi - lo + 1 > 128) return 1;
            roi_min_max(ys, cnt, &lo, &hi);
            if (hi - lo + 1 > 128) return 1;
        }
    return 0;
}

int warp_set_v0(nv_fets_t face, double *out) { return WarpSet(face, kTemplates[0], out); }
int warp_set_v1(nv_fets_t face, double *out) { return WarpSet(face, kTemplates[1], out); }
int warp_set_quality(nv_fets_t face, double *out) { return WarpSet(face, kTemplates[2], out); }

// Takes over the plane addresses without copying pixels, and gives a zeroed record for null. Both
// strides are set to the width, so rows must have no padding.
ax_yuv_t nnyuv2axyuv(const nn_yuv_t *s) {
    ax_yuv_t y{};
    if (!s) return y;
    y.y_virt = s->y_virt, y.uv_virt = s->uv_virt, y.y_phys = s->y_phys, y.uv_phys = s->uv_phys;
    y.y_stride = s->width, y.uv_stride = s->width, y.width = s->width;
    y.height = s->height;
    y.format = s->format;
    return y;
}
