/*
 * Computes HOG maps in one pass shared by the four extractors: pixel differences are looked up as
 * sector and magnitude, spread over the four nearest cells with integer weights, summed into cell
 * energies and scaled by the surrounding blocks into xf_2x_mem. A Variant row selects bins and
 * channels. The lookup tables belong to the process and are filled by hog_init_tables, which
 * hog_prepare calls, so a prepared context implies filled tables. Each extraction overwrites the
 * context's buffers, so a map has to be read before the next one. The patch functions work on the
 * caller's bytes and keep no state.
 */
#include "CDPM.h"

#include "dt_log.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Orientation sector (0..7, 45 degrees each, centred on the axes and
// diagonals) of two-by-two ranges of (dy, dx); magnitude of (|dy|, |dx|).
uint8_t g_ori[256][256];
uint8_t g_mag[256][256];
// 20-degree sectors over the full circle (0..17) of every (dy, dx), for the
// 9-, 18- and 31-channel variants.
uint8_t g_ori18[511][511];
std::once_flag g_tables_once;

// Sector of (dx, dy) through a layout with a table.
inline int Sector(const hog_lut_t &lut, int dx, int dy)
{
    // dx and dy must lie in -255..255, as differences of two bytes do, and the layout must have a
    // table. With record 0, dy = 0 and dx = 10 select row 127 and column 132.
    return lut.table[(((dy + 255) >> lut.shift) << lut.row_shift) | ((dx + 255) >> lut.shift)];
}

// Weights in hundredths by a pixel's place 0..3 between two cell centres. kNear[i] + kFar[i] is
// 100 at every place, so the four products of a pixel add up to 10000 wherever it lies.
constexpr int kNear[4] = {87, 62, 38, 13};
constexpr int kFar[4] = {13, 38, 62, 87};

int SectorOf(double dy, double dx, int sectors)
{
    double deg = std::atan2(dy, dx) * 180.0 / M_PI;
    if (deg < 0)
        deg += 360.0;
    const double width = 360.0 / sectors;
    // The added half width centres the sectors on their directions, and the remainder folds the
    // last half sector back to 0: with 8 sectors, 357 degrees gives floor(379.5 / 45) = 8, hence
    // 0.
    return int(std::floor((deg + width / 2) / width)) % sectors;
}

void FillTables()
{
    for (int r = 0; r < 256; r++) {
        for (int c = 0; c < 256; c++) {
            // Each entry stands for dy in {2r - 255, 2r - 254} and dx likewise:
            // the sector of the middle of that range.
            g_ori[r][c] = uint8_t(SectorOf(2.0 * r - 254.5, 2.0 * c - 254.5, 8));
            // Only a pair of zero differences gives 0: (1, 0) gives floor(1.5 * 0.707) = 1. The
            // largest pair, (255, 255), gives 255, so every entry fits a byte.
            g_mag[r][c] = uint8_t(std::floor((std::sqrt(double(r * r + c * c)) + 0.5) * 255.0 / 360.62));
        }
    }
    // The shift by 1 maps the 511 possible differences to 256 entries, and row_shift 8 is the
    // matching row length of 256.
    hog_lut_desc[0] = hog_lut_t{&g_ori[0][0], 1, 8};
    hog_lut_desc[1] = hog_lut_t{nullptr, 2, 7};
    hog_lut_desc[2] = hog_lut_t{nullptr, 3, 6};
    // These sectors start at their direction instead of being centred on it: (1, 1) lies at 45
    // degrees and falls in sector 2. Adding 360 before fmod brings negative angles into range.
    for (int r = 0; r < 511; r++)
        for (int c = 0; c < 511; c++)
            g_ori18[r][c] = uint8_t(
                int(std::floor(std::fmod(std::atan2(double(r - 255), double(c - 255)) * 180.0 / M_PI + 360.0, 360.0) /
                               20.0)) %
                18);
}

// One HOG variant: histogram bins per cell and channels per output cell.
struct Variant {
    int type;
    int bins;     // accumulated bins (8, 9 or 18)
    int stride;   // ints per grid cell (18 bins + 9 folded for 18 and 31)
    int channels; // output channels
};

// Type 31 accumulates the same 18 bins as type 18; its channels are those 18, the 9 folded ones
// and 4 block sums.
constexpr Variant kVariants[] = {{8, 8, 8, 8}, {9, 9, 9, 9}, {18, 18, 27, 18}, {31, 18, 27, 31}};

inline int Bin(const Variant &v, const hog_lut_t &lut, int dx, int dy)
{
    if (v.type == 8)
        return Sector(lut, dx, dy);
    // For type 9 opposite directions share a bin: 30 and 210 degrees are sectors 1 and 10, and
    // both end in bin 1.
    const int s = g_ori18[dy + 255][dx + 255];
    return v.type == 9 ? s % 9 : s;
}

bool Features(hog_context *hog, const uint8_t *img, int cols, int rows, const Variant &v)
{
    // A failed hog_prepare leaves prepared at 0, so the next extraction tries again instead of
    // working on a half-built grid.
    if (!hog->prepared || hog->window.cols != cols || hog->window.rows != rows)
        if (!hog_prepare(hog, SIZEC{cols, rows}))
            return false;
    const int e = hog->e, f = hog->f, fw = hog->fw, fh = hog->fh;
    if (!hog->hoginsen2x.p || !hog->hogNorm2x_mem.p || !hog->xf_2x_mem.p ||
        !dt_buf_reserve(hog->norm4f, 4 * fw * fh, "*norm4f.p"))
        return false;
    // N needs (fw + 1) * (fh + 1) factors, which 4 * fw * fh covers for maps of at least one cell
    // each way: a 3 x 3 map needs 16 of 36.
    int *G = hog->hoginsen2x.p;
    int *E = hog->hogNorm2x_mem.p;
    float *N = hog->norm4f.p;
    float *out = hog->xf_2x_mem.p;
    const int S = v.stride;
    // The pixel loop only adds, and the buffers still hold the previous patch, so the accumulators
    // must be cleared first.
    memset(G, 0, sizeof(int) * size_t(e * f * S));
    memset(E, 0, sizeof(int) * size_t(e * f));

    const hog_lut_t lut = hog_lut_desc[0]; // a copy: the stores below cannot change it
    if (rows > 2) {
        // The outermost pixels are skipped because the differences read a neighbour on each side.
        // Places therefore count from pixel 1, which is place 0 of cell 0.
        for (int y = 1; y <= rows - 2; y++) {
            const uint8_t *row = img + y * cols;
            const int vv = (y - 1) & 3;
            int *grow = G + ((y - 1) >> 2) * e * S;
            for (int x = 1; x <= cols - 2; x++) {
                const int dx = row[x + 1] - row[x - 1];
                const int dy = row[x + cols] - row[x - cols];
                const int m = g_mag[dy < 0 ? -dy : dy][dx < 0 ? -dx : dx];
                if (m == 0)
                    continue;
                const int b = Bin(v, lut, dx, dy);
                const int u = x - 1, uu = u & 3;
                // x = 7 gives u = 6, place 2 of cell 1, so cell 1 gets weight 38 across and cell 2
                // gets 62. The extra border cells of the grid take the writes that go right and
                // down from the last pixels.
                int *g = grow + (u >> 2) * S + b;
                g[0] += m * kNear[vv] * kNear[uu];
                g[S] += m * kNear[vv] * kFar[uu];
                g[e * S] += m * kFar[vv] * kNear[uu];
                g[e * S + S] += m * kFar[vv] * kFar[uu];
            }
        }
    }

    for (int c = 0; c < e * f; c++) {
        int *g = G + c * S;
        int energy = 0;
        if (v.type == 8) {
            for (int b = 0; b < 4; b++) {
                // Opposite directions are added before squaring, so the energy ignores the sign of
                // the contrast. A bin holds at most 255 * 400 * 400 = 40,800,000, which the shift
                // brings to 1245, so the squares stay far inside an int.
                const int s = (g[b] + g[b + 4]) >> 15;
                energy += s * s;
            }
        } else if (v.type == 9) {
            for (int b = 0; b < 9; b++) {
                const int s = g[b] >> 15;
                energy += s * s;
            }
        } else {
            for (int b = 0; b < 9; b++) {
                // The folded sums are kept behind the 18 directed bins because type 31 outputs
                // them as channels 18..26.
                g[18 + b] = g[b] + g[b + 9];
                const int s = g[18 + b] >> 15;
                energy += s * s;
            }
        }
        E[c] = energy;
    }

    const int nw = fw + 1;
    for (int by = 0; by <= fh; by++) {
        for (int bx = 0; bx <= fw; bx++) {
            // Blocks sit on cell corners, one more than map cells each way. The added 1 keeps the
            // root above zero on a flat patch.
            const int n = E[by * e + bx] + E[by * e + bx + 1] + E[(by + 1) * e + bx] + E[(by + 1) * e + bx + 1] + 1;
            // The factor 1 / 32768 matches the shift by 15 in the energies, so a raw bin times N
            // is the bin relative to its block's norm.
            N[by * nw + bx] = float(1.0 / 32768.0 / std::sqrt(double(n)));
        }
    }

    const int C = v.channels;
    for (int i = 0; i < fh; i++) {
        for (int j = 0; j < fw; j++) {
            // Map cell (i, j) is grid cell (i + 1, j + 1), as the outer ring only serves the
            // spreading and the blocks.
            const int *g = G + ((i + 1) * e + (j + 1)) * S;
            const float n4[4] = {N[i * nw + j], N[i * nw + j + 1], N[(i + 1) * nw + j], N[(i + 1) * nw + j + 1]};
            float *o = out + (i * fw + j) * C;
            const int oriented = v.type == 31 ? 27 : v.bins;
            // Each share is cut at 0.2, so an oriented channel reaches at most 0.5 * 4 * 0.2 =
            // 0.4, and a block channel below at most 0.2357 * 18 * 0.2 = 0.85.
            for (int b = 0; b < oriented; b++) {
                float sum = 0;
                for (float nb : n4)
                    sum += std::min(float(g[b]) * nb, 0.2f);
                o[b] = 0.5f * sum;
            }
            if (v.type == 31) {
                for (int k = 0; k < 4; k++) {
                    float sum = 0;
                    for (int b = 0; b < 18; b++)
                        sum += std::min(float(g[b]) * n4[k], 0.2f);
                    o[27 + k] = 0.2357f * sum;
                }
            }
            for (int c = 0; c < C; c++)
                if (o[c] < 0 || o[c] >= 1)
                    DT_LOG("overflow %4.5f\n", double(o[c]));
        }
    }
    return true;
}

} // namespace

hog_lut_t hog_lut_desc[3];

// call_once makes concurrent first callers wait until the fill is complete, so no thread reads
// half-filled tables.
void hog_init_tables() { std::call_once(g_tables_once, FillTables); }

int hog_orientation(int dx, int dy)
{
    hog_init_tables();
    return Sector(hog_lut_desc[0], dx, dy);
}

int hog_magnitude(int dx, int dy)
{
    hog_init_tables();
    return g_mag[std::abs(dy)][std::abs(dx)];
}

// v and u must be 0..3. For v = 0 and u = 1 the cells k = 0..3 get 5394, 3306, 806 and 494,
// together 10000.
int hog_interp_weight(int v, int u, int k)
{
    switch (k) {
    case 0: return kNear[v] * kNear[u];
    case 1: return kNear[v] * kFar[u];
    case 2: return kFar[v] * kNear[u];
    default: return kFar[v] * kFar[u];
    }
}

bool hog_prepare(hog_context *hog, SIZEC window)
{
    hog_init_tables();
    // A window of 100 x 50 pixels gives a 27 x 14 grid and a 25 x 12 map; pixels beyond a multiple
    // of 4 add no cell.
    hog->e = window.cols / 4 + 2;
    hog->f = window.rows / 4 + 2;
    hog->fw = hog->e - 2;
    hog->fh = hog->f - 2;
    hog->window = window;
    const int count = hog->e * hog->f;
    bool ok = dt_buf_reserve(hog->hoginsen2x, 27 * count + 1, "*hoginsen2x.p");
    // The reserve stands left of && so that each buffer is still tried after another has failed.
    ok = dt_buf_reserve(hog->hogNorm2x_mem, count, "hog->hogNorm2x_mem.p") && ok;
    ok = dt_buf_reserve(hog->xf_2x_mem, hog->fw * hog->fh * 32, "hog->xf_2x_mem.p") && ok;
    ok = dt_buf_reserve(hog->norm4f, 4 * count, "(*norm4f).p") && ok;
    hog->prepared = ok ? 1 : 0;
    return ok;
}

bool hog8_features(hog_context *hog, const uint8_t *img, int cols, int rows)
{
    return Features(hog, img, cols, rows, kVariants[0]);
}

bool hog9_features(hog_context *hog, const uint8_t *img, int cols, int rows)
{
    return Features(hog, img, cols, rows, kVariants[1]);
}

bool hog18_features(hog_context *hog, const uint8_t *img, int cols, int rows)
{
    return Features(hog, img, cols, rows, kVariants[2]);
}

bool fhog31_features(hog_context *hog, const uint8_t *img, int cols, int rows)
{
    return Features(hog, img, cols, rows, kVariants[3]);
}

// Resetting the record also clears prepared, so a later extraction on it builds the grid anew.
void hog_release(hog_context *hog)
{
    dt_buf_free(hog->hoginsen2x);
    dt_buf_free(hog->hogNorm2x_mem);
    dt_buf_free(hog->norm4f);
    dt_buf_free(hog->xf_2x_mem);
    *hog = hog_context{};
}

// ---- patch utilities -----------------------------------------------------------

void crop_resize_roi(uint8_t *patch, IRECTC region, SIZEC patch_size, const UCHAR2DMEMC *frame, uint16_t *col_table,
                     int mode, int fill)
{
    const int x = region.x, y = region.y, w = region.w, h = region.h;
    const int PW = patch_size.cols, PH = patch_size.rows;
    if (x < -4096 || x > 4096 || y < -4096 || y > 4096 || w < 5 || w > 4096 || h < 5 || h > 4096 || PW <= 0 ||
        PH <= 0) {
        DT_LOG("rz im %d, %d, %d, %d, set to dark", x, y, w, h);
        if (PW > 0 && PH > 0)
            memset(patch, 0, size_t(PW) * size_t(PH));
        return;
    }
    const int W = frame->size.cols, H = frame->size.rows;
    const float zx = float(PW) / float(w), zy = float(PH) / float(h);
    // u and t are frame pixels per patch pixel: 250 region columns in a patch of 100 give u = 2.5,
    // so patch column 3 reads region column 7, or columns 7 and 8 when averaging.
    const float u = 1.0f / zx, t = 1.0f / zy;
    const bool average = mode == 2 && t > 2 && u > 2;

    if (x >= 0 && y >= 0 && x + w <= W && y + h <= H) {
        const uint8_t *S = frame->data + size_t(y) * W + x;
        for (int i = 0; i < PW; i++)
            col_table[i] = uint16_t(unsigned(float(i) * u));
        // Rows are rounded while columns are cut down, so a row can land past the region: h = 5
        // and PH = 10 give t = 0.5, and j = 9 rounds 4.5 up to 5, which is held to 4.
        for (int j = 0; j < PH; j++) {
            // Sample rows and the right-hand neighbours stay inside the region:
            // its last column may be the frame's last.
            const int r = std::min(int(std::lround(double(float(j) * t))), h - 1);
            const uint8_t *s0 = S + size_t(r) * W;
            uint8_t *d = patch + size_t(j) * PW;
            if (average) {
                const uint8_t *s1 = S + size_t(std::min(r + 1, h - 1)) * W;
                for (int i = 0; i < PW; i++) {
                    const int c = col_table[i], c1 = std::min(c + 1, w - 1);
                    d[i] = uint8_t((s0[c] + s0[c1] + s1[c] + s1[c1]) >> 2);
                }
            } else {
                for (int i = 0; i < PW; i++)
                    d[i] = s0[col_table[i]];
            }
        }
        return;
    }

    if (fill == 1)
        memset(patch, 0, size_t(PW) * size_t(PH));
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    // A and E are the last offsets inside the frame, not counts. With x = -20, w = 100, PW = 50
    // and a wide frame, A is 79, L is 10 and Ap is 39, so patch columns 10..49 are sampled.
    const int A = std::min(x + w, W) - 1 - x0;
    const int E = std::min(y + h, H) - 1 - y0;
    if (A <= 0 || E <= 0)
        return;
    const int L = int(float(x0 - x) * zx);
    const int B = int(float(y0 - y) * zy);
    const int Ap = std::min(int(float(A) * zx), PW - 1 - L);
    const int Ep = std::min(int(float(E) * zy), PH - 1 - B);
    for (int i = 0; i <= Ap; i++)
        col_table[i] = uint16_t(unsigned(float(i) * u));
    const uint8_t *S = frame->data + size_t(y0) * W + x0;
    auto nearest = [&](int j, int r) {
        const uint8_t *s = S + size_t(std::min(r, E)) * W;
        uint8_t *d = patch + size_t(B + j) * PW + L;
        for (int i = 0; i <= Ap; i++)
            d[i] = s[col_table[i]];
    };
    if (average) {
        // The row below is read without a check, so averaging stops two rows short of the end. The
        // last two rows go through nearest, which holds its row to E.
        for (int j = 0; j <= Ep - 2; j++) {
            const int r = int(float(j) * t);
            const uint8_t *s0 = S + size_t(r) * W, *s1 = s0 + W;
            uint8_t *d = patch + size_t(B + j) * PW + L;
            for (int i = 0; i <= Ap; i++) {
                const int c = col_table[i], c1 = std::min(c + 1, A);
                d[i] = uint8_t((s0[c] + s0[c1] + s1[c] + s1[c1]) >> 2);
            }
        }
        for (int j = std::max(Ep - 1, 0); j <= Ep; j++)
            nearest(j, int(float(j) * t));
    } else if (mode == 2) {
        for (int j = 0; j <= Ep; j++)
            nearest(j, int(float(j) * t));
    } else {
        for (int j = 0; j < Ep; j++)
            nearest(j, int(std::lround(double(float(j) * t))));
    }

    if (fill != 0)
        return;
    // Gaps get the adjoining strip shifted, not mirrored: L = 10 copies columns 10..19 to 0..9.
    // Source and target touch but do not overlap, as memcpy requires.
    const int R = L + Ap, End = B + Ep;
    if (L > 0)
        for (int j = B; j < End; j++)
            memcpy(patch + size_t(j) * PW, patch + size_t(j) * PW + L, size_t(L));
    const int n = PW - R;
    if (n > 0 && n < R)
        for (int j = B; j < End; j++)
            memcpy(patch + size_t(j) * PW + R, patch + size_t(j) * PW + R - n, size_t(n));
    // Whole rows are copied after the sides are filled, so the corners get their content too.
    for (int b = 0; b < B; b++)
        if (B + b < PH)
            memcpy(patch + size_t(b) * PW, patch + size_t(B + b) * PW, size_t(PW));
    // With End = 80 and PH = 100, rows 80..99 repeat rows 60..79.
    for (int j = End; j < PH; j++) {
        const int s = j - (PH - End);
        if (s >= 0 && s < PH && s != j)
            memcpy(patch + size_t(j) * PW, patch + size_t(s) * PW, size_t(PW));
    }
}

void smooth_patch(uint8_t *p, SIZEC size, int mode)
{
    const int PW = size.cols, PH = size.rows;
    if (PW < 2 || PW > 9999 || PH < 2 || PH > 9999) {
        DT_LOG("sz error %d,  %d\n", PH, PW);
        return;
    }
    if (mode == 2) {
        // Working in place is possible because each mean reads only itself and pixels to the right
        // and below, which are not yet changed. The last row and column keep their values.
        for (int i = 0; i < PH - 1; i++) {
            uint8_t *r0 = p + size_t(i) * PW, *r1 = r0 + PW;
            for (int x = 0; x < PW - 1; x++)
                r0[x] = uint8_t((r0[x] + r0[x + 1] + r1[x] + r1[x + 1]) >> 2);
        }
    } else if (mode == 3 && PH > 2) {
        // Here neighbours above and to the left are read as well, so the sums need an unchanged
        // copy.
        const std::vector<uint8_t> src(p, p + size_t(PW) * PH);
        for (int i = 1; i < PH - 1; i++) {
            for (int x = 1; x < PW - 1; x++) {
                int sum = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        if (dy != 1 || dx != 1)
                            sum += src[size_t(i + dy) * PW + x + dx];
                // Eight samples are summed, the lower right one being left out, so the shift by 3
                // is their mean and fits a byte.
                p[size_t(i) * PW + x] = uint8_t(sum >> 3);
            }
        }
    }
}

// Each output pointer may be null. Boxes of 10 x 10 at (0, 0) and 20 x 10 at (5, 0) share 50
// pixels, giving ratio_min 0.5 and ratio_max 0.25.
void rect_overlap(const IRECTC *a, const IRECTC *b, IRECTC *inter, float *ratio_min, float *ratio_max)
{
    if (ratio_min)
        *ratio_min = 0;
    if (ratio_max)
        *ratio_max = 0;
    // Boxes that only touch count as apart. *inter is then left as it was, so a caller has to
    // preset it or look at a ratio first.
    if (a->y + a->h <= b->y || a->y >= b->y + b->h || a->x + a->w <= b->x || a->x >= b->x + b->w)
        return;
    const int x0 = std::max(a->x, b->x), y0 = std::max(a->y, b->y);
    const IRECTC r{x0, y0, std::min(a->x + a->w, b->x + b->w) - x0, std::min(a->y + a->h, b->y + b->h) - y0};
    const float area = float(r.w * r.h);
    const int aa = a->w * a->h, ab = b->w * b->h;
    if (ratio_min)
        *ratio_min = area / float(std::min(aa, ab));
    if (ratio_max)
        *ratio_max = area / float(std::max(aa, ab));
    if (inter)
        *inter = r;
}

int64_t dt_time_ms()
{
    // This clock follows changes of the system time, so a difference of two readings can jump or
    // be negative.
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
