// Image and region helpers, face lightness and box smoothing.
#include "pellux/cv_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

// Resamples regions of 8-bit planes, measures their brightness and gradient, tests points against
// polygons and steadies tracked boxes over time. Face lightness crops the face box to a width of
// 100 through resize_roi_img, then compares window means placed by landmarks. Region sums take two
// steps: roi_lum_integral fills a table that get_roi_sum reads in coordinates relative to that
// window. The box smoother keeps a ring of recent boxes per track id between calls and forgets ids
// absent from the current frame. Work buffers live in the caller's structs and are freed by the
// release functions.
struct box_smooth_map_t {
    std::map<int, tk_box_buffer_t> tracks;
};

namespace {

// Source offsets of nearest-neighbour sampling: trunc(ratio x (j + 0.49999)).
void SampleTable(uint16_t *t, int n, int src_len) {
    float r = static_cast<float>(src_len) / static_cast<float>(n);
    for (int j = 0; j < n; j++) {
        // For src_len 10 and n 4 the ratio is 2.5, and the offsets come out as 1, 3, 6 and 8.
        int v = static_cast<int>(r * (static_cast<float>(j) + 0.49999f));
        // The clamp keeps float rounding from pointing past the last source pixel.
        t[j] = static_cast<uint16_t>(std::min(std::max(v, 0), std::max(src_len - 1, 0)));
    }
}

bool RegionInside(const ax_uchar_matrix_t *src, const ax_rect_t *r) {
    // Edges may touch the image border. The width limit of 65535 exists because column offsets are
    // stored as uint16_t.
    return src && src->data && r && r->x >= 0 && r->y >= 0 && r->width > 0 && r->height > 0 &&
           r->x + r->width <= src->width && r->y + r->height <= src->height && r->width <= 65535;
}

// Prepares dst and the column table; returns the table or null.
uint16_t *Prepare(const ax_uchar_matrix_t *src, const ax_rect_t *roi, const ax_size_t *size, ax_uchar_matrix_t *dst,
                  ax_ushort_array_t *cols, ax_ushort_array_t *tmp) {
    if (!RegionInside(src, roi) || !size || size->width <= 0 || size->height <= 0 || !dst) return nullptr;
    // The size must be in dst before the allocation below, which is given nothing but dst.
    dst->width = size->width;
    dst->height = size->height;
    AX_MALLOC_INC_2D(dst);
    // With cols the table stays in the caller's array for reuse; without it tmp receives the
    // memory and the caller of Prepare has to free it.
    ax_ushort_array_t *t = cols ? cols : tmp;
    AX_MALLOC_INC_TEMP(t, size->width);
    if (!dst->data || !t->data) return nullptr;
    SampleTable(t->data, size->width, roi->width);
    return t->data;
}

bool WindowOk(ax_size_t size, ax_rect_t w) {
    // The right and bottom ends are exclusive: in an image 10 wide, x = 4 with width 6 passes and
    // width 7 fails.
    return !(w.x < 0 || w.y < 0 || w.x > size.width || w.y > size.height || w.x + w.width > size.width ||
             w.y + w.height > size.height || size.width < 3 || size.height < 3 || w.width < 1 || w.height < 1);
}

// Works just for images 100 wide, since the row stride and column limits are fixed;
// face_roi_lightness makes its crop that width. r1 and c1 are exclusive. A window left empty by
// clamping gives 0, which the caller treats as no measurement.
float WindowMean(const ax_uchar_matrix_t &img, int r0, int r1, int c0, int c1) {
    if (c0 < 0 && c1 < 0) return 0;
    int R = img.height;
    r0 = std::clamp(r0, 0, R - 1), r1 = std::clamp(r1, 0, R - 1);
    c0 = std::clamp(c0, 0, 99), c1 = std::clamp(c1, 0, 99);
    if (r0 >= r1 || c0 >= c1) return 0;
    unsigned total = 0;
    for (int r = r0; r < r1; r++) {
        float s = 0;
        for (int c = c0; c < c1; c++) s += img.data[r * 100 + c];
        // The running total loses its fraction on each row: row means 10.6 and 10.7 add up to 10,
        // then 20, for a result of 10.
        total = static_cast<unsigned>(total + s / static_cast<float>(c1 - c0));
    }
    return static_cast<float>(total) / static_cast<float>(r1 - r0);
}

}  // namespace

void resize_roi_img(const ax_uchar_matrix_t *src, const ax_rect_t *roi, const ax_size_t *size, ax_uchar_matrix_t *dst,
                    ax_ushort_array_t *cols) {
    ax_ushort_array_t tmp{nullptr, 0};
    // Columns are mapped once and the table serves each row, so the inner loop is a plain lookup.
    // A null table means bad input or a failed allocation, and no pixels are written.
    uint16_t *t = Prepare(src, roi, size, dst, cols, &tmp);
    if (t) {
        float rh = static_cast<float>(roi->height) / static_cast<float>(size->height);
        for (int i = 0; i < size->height; i++) {
            int sr = std::min(static_cast<int>(rh * (static_cast<float>(i) + 0.49999f)), roi->height - 1);
            const uint8_t *row = src->data + size_t(roi->y + sr) * src->width + roi->x;
            uint8_t *d = dst->data + size_t(i) * size->width;
            for (int j = 0; j < size->width; j++) d[j] = row[t[j]];
        }
    }
    // Holds memory only if the caller passed no cols.
    AX_FREE_RECORD(tmp.data);
}

void resize_roi_img_range(const ax_uchar_matrix_t *src, const ax_rect_t *roi, const ax_size_t *size,
                          ax_uchar_matrix_t *dst, const ax_ushort_array_t *range, ax_ushort_array_t *cols) {
    // range needs exactly two entries per output row: first column and end column, the end
    // exclusive. A pair 3, 7 fills columns 3 to 6.
    if (!range || !size || range->count != size->height * 2 || !range->data) return;
    ax_ushort_array_t tmp{nullptr, 0};
    uint16_t *t = Prepare(src, roi, size, dst, cols, &tmp);
    if (t) {
        // Pixels outside a row's range stay 0, so the whole output is cleared first.
        std::memset(dst->data, 0, size_t(size->width) * size->height);
        float rh = static_cast<float>(roi->height) / static_cast<float>(size->height);
        for (int i = 0; i < size->height; i++) {
            int sr = static_cast<int>(rh * (static_cast<float>(i) + 0.49999f));
            sr = std::clamp(sr, 0, std::min(roi->height, src->height) - 1);
            const uint8_t *row = src->data + size_t(roi->y + sr) * src->width + roi->x;
            uint8_t *d = dst->data + size_t(i) * size->width;
            // Both ends are cut to the output width; a start at or past the end leaves the row
            // black.
            int c0 = std::min<int>(range->data[2 * i], size->width), c1 = std::min<int>(range->data[2 * i + 1], size->width);
            for (int j = c0; j < c1; j++) d[j] = row[t[j]];
        }
    }
    AX_FREE_RECORD(tmp.data);
}

void roi_lum_integral(roi_stat_t *st, const unsigned char *plane, ax_size_t size, ax_rect_t w) {
    if (!st || !plane || !WindowOk(size, w)) return;
    long long need = static_cast<long long>(w.width) * w.height;
    // Wraps the table's pointer and capacity in the array type the grow macro takes; both are
    // copied back because growing may change them.
    ax_int_array_t arr{st->data, st->count};
    AX_MALLOC_INC_TEMP(&arr, static_cast<int>(need));
    st->data = arr.data;
    st->count = arr.count;
    if (!st->data) return;
    st->width = w.width;
    st->height = w.height;
    for (int i = 0; i < w.height; i++) {
        const unsigned char *row = plane + size_t(w.y + i) * size.width + w.x;
        int run = 0;
        for (int j = 0; j < w.width; j++) {
            run += row[j];
            // Each entry is the sum of all window pixels up to and including its row and column:
            // run covers this row, the entry above covers the earlier ones. Rows 1 2 and 3 4 give
            // 1 3 and 4 10. Sums are int, which holds up to 8421504 pixels of value 255.
            st->data[i * w.width + j] = run + (i ? st->data[(i - 1) * w.width + j] : 0);
        }
    }
}

// w is relative to the window given to roi_lum_integral, not to the image. An unfilled table or a
// window outside it gives 0.
int get_roi_sum(const roi_stat_t *st, ax_rect_t w) {
    if (!st || !st->data || st->count == 0) return 0;
    ax_size_t sz{st->width, st->height};
    if (!WindowOk(sz, w)) return 0;
    auto I = [&](int r, int c) { return st->data[r * st->width + c]; };
    // Subtracts the entries on the window's own first row and column, so the sum covers the pixels
    // after them: a 3 by 3 window of ones at the origin gives 9 + 1 - 3 - 3 = 4.
    return I(w.y + w.height - 1, w.x + w.width - 1) + I(w.y, w.x) - I(w.y, w.x + w.width - 1) - I(w.y + w.height - 1, w.x);
}

// Adds the absolute left-right and up-down differences of the inner pixels, then divides by the
// full window area, border included. In a 3 by 3 window with side neighbours 10 and 30 and equal
// ones above and below, the result is 20 / 9. Smaller windows have no inner pixel and give 0.
float roi_grad_lap(const unsigned char *plane, ax_size_t size, ax_rect_t w) {
    if (!plane || !WindowOk(size, w) || w.width < 3 || w.height < 3) return 0;
    auto P = [&](int r, int c) { return static_cast<int>(plane[size_t(w.y + r) * size.width + w.x + c]); };
    long long s = 0;
    for (int r = 1; r < w.height - 1; r++)
        for (int c = 1; c < w.width - 1; c++) s += std::abs(P(r, c + 1) - P(r, c - 1)) + std::abs(P(r + 1, c) - P(r - 1, c));
    return static_cast<float>(s) / static_cast<float>(w.width * w.height);
}

face_lightness_t *face_lightness_create() {
    // No field is set here, so this counts on zeroed memory: release frees the inner buffers even
    // if no frame was processed.
    return static_cast<face_lightness_t *>(AX_MALLOC_RECORD(sizeof(face_lightness_t)));
}

void face_lightness_release(face_lightness_t *f) {
    if (!f) return;
    AX_FREE_RECORD(f->stat.data);
    AX_FREE_RECORD(f->face.data);
    AX_FREE_RECORD(f->cols.data);
    AX_FREE_RECORD(f);
}

void face_roi_lightness(face_lightness_t *f, const ax_box_t *b, const float *pts, const ax_yuv_t *frame,
                        float *results) {
    if (!f || !b || !pts || !frame || !results || !frame->y_virt) return;
    // Cleared before the geometry checks, so a box that is empty or leaves the frame reports 0, 0.
    // With a null argument results stays untouched.
    results[0] = results[1] = 0;
    // Box corners are inclusive, hence the + 1: x0 = 10 and x1 = 109 are 100 pixels.
    int bw = b->x1 - b->x0 + 1, bh = b->y1 - b->y0 + 1;
    if (bw <= 0 || bh <= 0) return;
    // One factor scales both axes, keeping the aspect ratio: a 200 by 300 box gives s = 0.5 and a
    // 100 by 150 crop.
    float s = 100.0f / static_cast<float>(bw);
    ax_uchar_matrix_t plane{static_cast<uint8_t *>(frame->y_virt), frame->width, frame->height};
    ax_rect_t roi{b->x0, b->y0, bw, bh};
    ax_size_t size{100, static_cast<int>(static_cast<float>(bh) * s)};
    if (size.height <= 0 || !RegionInside(&plane, &roi)) return;
    resize_roi_img(&plane, &roi, &size, &f->face, &f->cols);
    if (!f->face.data) return;
    int px[5], py[5];
    for (int i = 0; i < 5; i++) {
        // Moves landmarks from frame to crop coordinates: with x0 = 40 and s = 0.5, a point at x =
        // 100 lands on 30.
        px[i] = static_cast<int>((pts[2 * i] - static_cast<float>(b->x0)) * s);
        py[i] = static_cast<int>((pts[2 * i + 1] - static_cast<float>(b->y0)) * s);
    }
    // The distance between points 0 and 1 sizes the windows. With px 30 and 70 and py[0] = 60, d
    // is 40 and h is 20: m0 covers rows 0 to 40 and columns 10 to 90 above the points, m1 columns
    // 10 to 50 and m2 columns 50 to 90, both from py[0] down to py[4].
    int d = px[1] - px[0], h = d / 2;
    float m0 = WindowMean(f->face, py[0] - 3 * d / 2, py[0] - h, px[0] - h, px[1] + h);
    float m1 = WindowMean(f->face, py[0], py[4], px[0] - h, px[0] + h);
    float m2 = WindowMean(f->face, py[0], py[4], px[1] - h, px[1] + h);
    // The first result is how much brighter m1 is than m0, never below 0; the second is the
    // relative gap between m1 and m2. Means of 100, 130 and 104 give 0.3 and 0.25. The checks for
    // positive means avoid dividing by 0.
    results[0] = m0 > 0 ? std::max(0.0f, (m1 - m0) / m0) : 0.0f;
    results[1] = m1 > 0 && m2 > 0 ? std::fabs(m1 - m2) / std::min(m1, m2) : 0.0f;
}

int inpoly(const int *poly, const int *pt, int n) {
    if (n < 1 || !poly || !pt) return 0;
    const int x = pt[0], y = pt[1];
    int inside = 0;
    // j trails i and starts at the last vertex, so the closing edge is tested too.
    for (int i = 0, j = n - 1; i < n; j = i++) {
        long long xi = poly[2 * i], yi = poly[2 * i + 1], xj = poly[2 * j], yj = poly[2 * j + 1];
        long long cross = (xj - xi) * (y - yi) - (yj - yi) * (x - xi);
        // A zero cross product puts the point on the edge's line, and the range checks confine it
        // to the segment. Boundary points therefore count as inside.
        if (cross == 0 && x >= std::min(xi, xj) && x <= std::max(xi, xj) && y >= std::min(yi, yj) &&
            y <= std::max(yi, yj))
            return 1;
        // Each edge crossing a ray to the right flips the result. Treating the two ends unequally
        // counts a shared vertex consistently, and it skips horizontal edges, so the division
        // below can't be by 0.
        if ((yi > y) != (yj > y)) {
            long long xc = xi + (xj - xi) * (y - yi) / (yj - yi);
            if (x < xc) inside = !inside;
        }
    }
    return inside;
}

// Weights follow exp(-(b - i)^2 / a^2), with no factor 2 in the divisor, and are scaled to sum to
// 1. For a = 1, b = 1, n = 3 they are about 0.21, 0.58 and 0.21. a must not be 0.
void get_gauss_1d_weight(float a, float b, int n, double *w) {
    if (n <= 0 || !w) return;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        float d = b - static_cast<float>(i);
        w[i] = std::exp(-(d * d) / (a * a));
        sum += w[i];
    }
    for (int i = 0; i < n; i++) w[i] /= sum;
}

box_smooth_t *box_smooth_create(int n) {
    auto *s = static_cast<box_smooth_t *>(AX_MALLOC_RECORD(sizeof(box_smooth_t)));
    if (!s) return nullptr;
    s->tracks = new box_smooth_map_t();
    s->n = n;
    s->pos_time_sigma = 4.0f;
    s->pos_sigma = 0.025f;
    s->size_time_sigma = 4.0f;
    s->size_sigma = 0.05f;
    if (n > 0 && n <= TK_BOX_HISTORY * 1000) {
        // One block holds two arrays of n floats, position weights first and size weights after
        // them. If the allocation fails the capacity is 0 and box_smooth_process passes boxes
        // through unsmoothed.
        s->weights = static_cast<float *>(AX_MALLOC_RECORD(static_cast<int>(sizeof(float)) * 2 * n));
        s->weights_cap = s->weights ? 2 * n : 0;
    }
    return s;
}

void box_smooth_process(box_smooth_t *s, ax_size_t img, const std::vector<ax_track_box_t> &in,
                        std::vector<ax_track_box_t> &out) {
    // out is emptied before in is read, so they must be different vectors.
    out.clear();
    if (!s) return;
    std::set<int> seen;
    for (const ax_track_box_t &b : in) {
        seen.insert(b.id);
        auto it = s->tracks->tracks.find(b.id);
        if (it == s->tracks->tracks.end()) {
            tk_box_buffer_t fresh{};
            // Starting at -1 makes the first increment land on slot 0.
            fresh.newest = -1;
            it = s->tracks->tracks.emplace(b.id, fresh).first;
        }
        tk_box_buffer_t &h = it->second;
        h.newest = (h.newest + 1) % TK_BOX_HISTORY;
        h.filled = std::min(h.filled + 1, static_cast<int>(TK_BOX_HISTORY));
        h.box[h.newest] = b;
        // Uses no more boxes than the track has stored, the configured n, or the weight arrays can
        // hold: with n = 5, the third frame of a track averages 3.
        int k = std::min(h.filled, std::min(s->n, s->weights_cap / 2));
        if (k <= 0) {
            out.push_back(b);
            continue;
        }
        // A box of zero width or height is measured as one pixel.
        float w = static_cast<float>(std::max(b.x1 - b.x0, 1)), hh = static_cast<float>(std::max(b.y1 - b.y0, 1));
        float area = w * hh;
        float *G = s->weights, *F = s->weights + s->n;
        float gs = 0, fs = 0;
        for (int j = 0; j < k; j++) {
            // j = 0 is the current box and larger j goes back in time. Adding TK_BOX_HISTORY keeps
            // the index from going negative.
            const ax_track_box_t &p = h.box[(h.newest - j + TK_BOX_HISTORY) % TK_BOX_HISTORY];
            // x0 + x1 is twice the centre, hence the 2 in the divisor. The shift is relative to
            // the current box size, so the same sigma suits near and far objects.
            float dx = static_cast<float>((p.x0 + p.x1) - (b.x0 + b.x1)) / (2 * w);
            float dy = static_cast<float>((p.y0 + p.y1) - (b.y0 + b.y1)) / (2 * hh);
            float aj = static_cast<float>(p.x1 - p.x0) * static_cast<float>(p.y1 - p.y0);
            float jt = static_cast<float>(j * j);
            // Weight falls with age and with distance: two frames back the time part is exp(-4 /
            // 4), about 0.37, and a shift of a tenth of the width multiplies by exp(-0.01 /
            // 0.025), about 0.67. The current box has weight 1, so gs is at least 1.
            G[j] = std::exp(-jt / s->pos_time_sigma - (dx * dx + dy * dy) / s->pos_sigma);
            float ra = (aj - area) / area;
            // Size has its own weights, based on relative area change, so a box that moves fast
            // but keeps its size still gets its size smoothed.
            F[j] = std::exp(-jt / s->size_time_sigma - ra * ra / s->size_sigma);
            gs += G[j];
            fs += F[j];
        }
        float cx = 0, cy = 0, W = 0, H = 0;
        for (int j = 0; j < k; j++) {
            const ax_track_box_t &p = h.box[(h.newest - j + TK_BOX_HISTORY) % TK_BOX_HISTORY];
            float g = G[j] / gs, f = F[j] / fs;
            cx += g * static_cast<float>(p.x0 + p.x1) / 2;
            cy += g * static_cast<float>(p.y0 + p.y1) / 2;
            W += f * static_cast<float>(p.x1 - p.x0 + 1);
            H += f * static_cast<float>(p.y1 - p.y0 + 1);
        }
        // Rebuilds the corners around the averaged centre. The history keeps the raw input box, so
        // smoothing doesn't feed back into itself.
        ax_track_box_t r{b.id, static_cast<int>(cx - W / 2), static_cast<int>(cy - H / 2), static_cast<int>(cx + W / 2),
                         static_cast<int>(cy + H / 2)};
        r.x0 = std::max(r.x0, 0);
        r.y0 = std::max(r.y0, 0);
        r.x1 = std::min(r.x1, img.width - 1);
        r.y1 = std::min(r.y1, img.height - 1);
        out.push_back(r);
    }
    // Drops the history of ids missing from this frame; an id that returns later starts afresh.
    // erase yields the next iterator, so the loop doesn't advance a removed one.
    for (auto it = s->tracks->tracks.begin(); it != s->tracks->tracks.end();)
        it = seen.count(it->first) ? std::next(it) : s->tracks->tracks.erase(it);
}

void box_smooth_release(box_smooth_t *s) {
    if (!s) return;
    delete s->tracks;
    AX_FREE_RECORD(s->weights);
    AX_FREE_RECORD(s);
}
