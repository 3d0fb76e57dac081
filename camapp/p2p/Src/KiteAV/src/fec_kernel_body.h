// The vector kernel, written once over an instruction set I and compiled in
// one file per instruction set (each with its own compiler flags). It walks
// the blocks in columns of four registers per output row, several output
// rows per loaded column, so every input byte is loaded once per group of
// rows. The bytes after the last whole column go through masked registers
// where I has masks; otherwise through one register that overlaps the column
// before (the overlapped bytes are recomputed to the same values), and blocks
// shorter than one register through FecShortRows.
//
// I provides: V (register), W (its bytes), kRows (most output rows per
// pass), kForm (its coefficient form), kMasked; Coef (a coefficient ready to
// use) from LoadCoef; Split (an input register prepared for products) from
// SplitOf; Zero, Load, Store, with kMasked LoadMasked and StoreMasked; and
// MulAdd(acc, split, coef) = acc ^ coef x input.
//
// Include after fec_kernels.h, inside an unnamed namespace: every file keeps
// its own copy, built with its own instruction set.

constexpr int kColumn = 4;  // registers per output row in one column

// R output rows over the bytes [off, off + kColumn x W) of every block.
template <class I, int R>
inline void Column(const uint8_t *tables, int n, const uint8_t *const *in, uint8_t *const *out, size_t off)
{
    constexpr size_t step = FecTableBytes(I::kForm);
    typename I::V acc[R][kColumn];
    for (int r = 0; r < R; r++)
        for (int k = 0; k < kColumn; k++)
            acc[r][k] = I::Zero();
    for (int i = 0; i < n; i++) {
        typename I::Coef c[R];
        for (int r = 0; r < R; r++)
            c[r] = I::LoadCoef(tables + (size_t(r) * n + i) * step);
        const uint8_t *src = in[i] + off;
        for (int k = 0; k < kColumn; k++) {
            const typename I::Split x = I::SplitOf(I::Load(src + k * I::W));
            for (int r = 0; r < R; r++)
                acc[r][k] = I::MulAdd(acc[r][k], x, c[r]);
        }
    }
    for (int r = 0; r < R; r++)
        for (int k = 0; k < kColumn; k++)
            I::Store(out[r] + off + k * I::W, acc[r][k]);
}

// R output rows over one register at off; with masks, only the bytes in mask.
template <class I, int R>
inline void Single(const uint8_t *tables, int n, const uint8_t *const *in, uint8_t *const *out, size_t off,
                   uint64_t mask)
{
    constexpr size_t step = FecTableBytes(I::kForm);
    typename I::V acc[R];
    for (int r = 0; r < R; r++)
        acc[r] = I::Zero();
    for (int i = 0; i < n; i++) {
        typename I::V v;
        if constexpr (I::kMasked)
            v = I::LoadMasked(in[i] + off, mask);
        else
            v = I::Load(in[i] + off);
        const typename I::Split x = I::SplitOf(v);
        for (int r = 0; r < R; r++)
            acc[r] = I::MulAdd(acc[r], x, I::LoadCoef(tables + (size_t(r) * n + i) * step));
    }
    for (int r = 0; r < R; r++) {
        if constexpr (I::kMasked)
            I::StoreMasked(out[r] + off, mask, acc[r]);
        else
            I::Store(out[r] + off, acc[r]);
    }
}

// R output rows over whole blocks.
template <class I, int R>
void Pass(const uint8_t *tables, int n, const uint8_t *const *in, uint8_t *const *out, size_t len)
{
    constexpr size_t column = kColumn * I::W;
    size_t off = 0;
    for (; off + column <= len; off += column)
        Column<I, R>(tables, n, in, out, off);
    if constexpr (I::kMasked) {
        for (; off < len; off += I::W) {
            const size_t left = len - off;
            const uint64_t mask = left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1;
            Single<I, R>(tables, n, in, out, off, mask);
        }
    } else {
        for (; off + I::W <= len; off += I::W)
            Single<I, R>(tables, n, in, out, off, 0);
        if (off < len)
            Single<I, R>(tables, n, in, out, len - I::W, 0);
    }
}

// All rows, in passes of up to kRows.
template <class I>
void MulRows(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out, size_t len)
{
    if (!I::kMasked && len < I::W) {
        FecShortRows(I::kForm, tables, rows, n, in, out, len);
        return;
    }
    const size_t row_bytes = size_t(n) * FecTableBytes(I::kForm);
    while (rows > 0) {
        const int r = rows < I::kRows ? rows : I::kRows;
        switch (r) {
        case 1:
            Pass<I, 1>(tables, n, in, out, len);
            break;
        case 2:
            if constexpr (I::kRows >= 2)
                Pass<I, 2>(tables, n, in, out, len);
            break;
        case 3:
            if constexpr (I::kRows >= 3)
                Pass<I, 3>(tables, n, in, out, len);
            break;
        default:
            if constexpr (I::kRows >= 4)
                Pass<I, 4>(tables, n, in, out, len);
            break;
        }
        tables += size_t(r) * row_bytes;
        out += r;
        rows -= r;
    }
}
