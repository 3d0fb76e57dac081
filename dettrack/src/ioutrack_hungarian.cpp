// Hungarian (Munkres) assignment on a square matrix filled up with zeros; the
// scan orders fix which of several equally cheap assignments is returned.
#include "dt_log.h"
#include "ioutrack.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// A star marks a zero chosen as a pair, a prime one that is only a candidate; Augment turns
// candidates into pairs.
enum { kNone = 0, kStar = 1, kPrime = 2 };

// Works on buffers it does not own. C and M hold n * n cells row by row, and rc and cc hold one
// cover flag per row and column. An augmenting path has at most n primes and n - 1 stars, each
// stored as row and column, so 4 * n ints of path suffice.
struct Solver {
    int n;
    int *C, *M, *rc, *cc, *path;

    int &cost(int r, int c) { return C[r * n + c]; }
    int &mark(int r, int c) { return M[r * n + c]; }

    // A row holds at most one star, so the first hit is the only one. A result of -1 tells the
    // main loop that an augmenting path can start in this row.
    int StarInRow(int r)
    {
        for (int c = 0; c < n; c++)
            if (mark(r, c) == kStar)
                return c;
        return -1;
    }

    // Uncovered zero searched circularly from the start cell (rows from r0,
    // and in each row the columns from c0).
    bool FindZero(int r0, int c0, int *zr, int *zc)
    {
        for (int i = 0; i < n; i++) {
            const int r = (r0 + i) % n;
            if (rc[r])
                continue;
            for (int j = 0; j < n; j++) {
                const int c = (c0 + j) % n;
                if (!cc[c] && cost(r, c) == 0) {
                    *zr = r;
                    *zc = c;
                    return true;
                }
            }
        }
        return false;
    }

    // Starts from a primed zero whose row has no star and alternates: the star in that column,
    // then the prime in that star's row. That prime exists because a starred column is uncovered
    // only after a zero in the star's row was primed. The path ends at a column without a star.
    void Augment(int r, int c)
    {
        int len = 0;
        path[0] = r;
        path[1] = c;
        len = 1;
        for (;;) {
            const int col = path[2 * (len - 1) + 1];
            int star_row = -1;
            for (int rr = 0; rr < n; rr++)
                if (mark(rr, col) == kStar)
                    star_row = rr;
            if (star_row < 0)
                break;
            path[2 * len] = star_row;
            path[2 * len + 1] = col;
            len++;
            int prime_col = 0;
            for (int cc2 = 0; cc2 < n; cc2++) {
                if (mark(star_row, cc2) == kPrime) {
                    prime_col = cc2;
                    break;
                }
            }
            path[2 * len] = star_row;
            path[2 * len + 1] = prime_col;
            len++;
        }
        // The path holds one prime more than stars, so swapping the roles adds exactly one pair:
        // with 3 primes and 2 stars, 2 pairs become 3.
        for (int i = 0; i < len; i++) {
            int &m = mark(path[2 * i], path[2 * i + 1]);
            m = m == kStar ? kNone : kStar;
        }
        // Covers and primes belong to the finished search only; left in place they would mislead
        // the next one.
        memset(rc, 0, sizeof(int) * size_t(n));
        memset(cc, 0, sizeof(int) * size_t(n));
        for (int i = 0; i < n * n; i++)
            if (M[i] == kPrime)
                M[i] = kNone;
    }

    // Called only when no uncovered zero is left, so m is above 0. Uncovered cells drop by m,
    // doubly covered ones rise by m, and the rest stay as they are: a cell in a covered row and an
    // uncovered column gets +m and -m. With uncovered costs 4 and 7, m is 4 and they become 0 and
    // 3, which gives FindZero a new zero.
    void Adjust()
    {
        int m = INT_MAX;
        for (int r = 0; r < n; r++) {
            if (rc[r])
                continue;
            for (int c = 0; c < n; c++)
                if (!cc[c])
                    m = std::min(m, cost(r, c));
        }
        for (int r = 0; r < n; r++) {
            for (int c = 0; c < n; c++) {
                if (rc[r])
                    cost(r, c) += m;
                if (!cc[c])
                    cost(r, c) -= m;
            }
        }
    }
};

} // namespace

// assignment needs room for H + W ints: first the column of each row, then the row of each column,
// with -1 for unpaired. With H = 2 and W = 3, pairing row 1 with column 2 sets assignment[1] = 2
// and assignment[4] = 1.
void linear_assignment(Hungarian *h, const int *cost, SIZEC size, int *assignment)
{
    const int W = size.cols, H = size.rows;
    const int n = std::max(W, H);
    if (n <= 0)
        return;
    // Set before anything can fail, so a refused buffer or a search that runs out of steps reports
    // no pairs.
    for (int i = 0; i < W + H; i++)
        assignment[i] = -1;
    // With no rows or no columns nothing pairs up (and the cost matrix may be null).
    if (W <= 0 || H <= 0)
        return;
    if (!dt_buf_reserve(h->cost, n * n, "h->cost.p") || !dt_buf_reserve(h->mark, n * n, "h->mark.p") ||
        !dt_buf_reserve(h->path, 4 * n, "h->path.p") || !dt_buf_reserve(h->row_cover, n, "h->row_cover.p") ||
        !dt_buf_reserve(h->col_cover, n, "h->col_cover.p"))
        return;
    Solver s{n, h->cost.p, h->mark.p, h->row_cover.p, h->col_cover.p, h->path.p};
    // Cells outside the H x W input stay 0, so pairing with a filler row or column costs nothing.
    memset(s.C, 0, sizeof(int) * size_t(n * n));
    memset(s.path, 0, sizeof(int) * size_t(4 * n));
    for (int r = 0; r < H; r++)
        memcpy(&s.cost(r, 0), cost + r * W, sizeof(int) * size_t(W));

    // Costs may be negative. Subtracting the row minimum makes the smallest entry 0 and keeps the
    // differences: -700, -200, 0 becomes 0, 500, 700.
    for (int r = 0; r < n; r++) {
        const int m = *std::min_element(&s.cost(r, 0), &s.cost(r, 0) + n);
        for (int c = 0; c < n; c++)
            s.cost(r, c) -= m;
    }
    for (int c = 0; c < n; c++) {
        int m = INT_MAX;
        for (int r = 0; r < n; r++)
            m = std::min(m, s.cost(r, c));
        for (int r = 0; r < n; r++)
            s.cost(r, c) -= m;
    }

    memset(s.M, 0, sizeof(int) * size_t(n * n));
    memset(s.rc, 0, sizeof(int) * size_t(n));
    memset(s.cc, 0, sizeof(int) * size_t(n));
    // Stars zeros greedily in row order; the cover flags serve here only to keep one star per row
    // and column, and are cleared before the search proper.
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            if (s.cost(r, c) == 0 && !s.rc[r] && !s.cc[c]) {
                s.mark(r, c) = kStar;
                s.rc[r] = s.cc[c] = 1;
            }
        }
    }
    memset(s.rc, 0, sizeof(int) * size_t(n));
    memset(s.cc, 0, sizeof(int) * size_t(n));

    // Each augmentation needs at most n primes and n adjustments, and there
    // are at most n augmentations: a bound by the problem size, so large
    // matrices are not cut off while they are still converging.
    const long bound = std::max(10000L, 4L * n * n + 4L * n + 16);
    // Counted across both loops. Up to n = 49 the floor of 10000 applies; for n = 100 the limit is
    // 40416.
    long steps = 0;
    bool done = false;
    while (!done) {
        if (++steps >= bound)
            break;
        // Step 3: cover the columns that hold a star.
        int covered = 0;
        for (int c = 0; c < n; c++) {
            s.cc[c] = 0;
            for (int r = 0; r < n; r++) {
                if (s.mark(r, c) == kStar) {
                    s.cc[c] = 1;
                    covered++;
                    break;
                }
            }
        }
        // Stars never share a column, so n covered columns mean n pairs and a complete assignment.
        if (covered == n) {
            done = true;
            break;
        }
        // Steps 4 and 6 until a path starts.
        int r0 = 0, c0 = 0;
        for (;;) {
            if (++steps >= bound)
                break;
            int zr, zc;
            if (!s.FindZero(r0, c0, &zr, &zc)) {
                s.Adjust();
                ++steps;
                r0 = c0 = 0;
                continue;
            }
            s.mark(zr, zc) = kPrime;
            const int star = s.StarInRow(zr);
            // The row already has a star, so the cover moves from that star's column to this row,
            // and the search goes on from there. This exposes other zeros in the star's column.
            if (star >= 0) {
                s.rc[zr] = 1;
                s.cc[star] = 0;
                r0 = zr;
                c0 = star;
                continue;
            }
            s.Augment(zr, zc);
            ++steps;
            break;
        }
    }
    if (!done) {
        DT_LOG("loop < 10000");
        return;
    }
    for (int r = 0; r < H; r++) {
        const int c = s.StarInRow(r);
        // A star in a filler column leaves the row at -1. Filler rows are not visited, so a real
        // column starred only there stays at -1 too.
        if (c >= 0 && c < W) {
            assignment[r] = c;
            assignment[H + c] = r;
        }
    }
}

void hungarian_release(Hungarian *h)
{
    dt_buf_free(h->cost);
    dt_buf_free(h->row_cover);
    dt_buf_free(h->col_cover);
    dt_buf_free(h->mark);
    dt_buf_free(h->path);
}
