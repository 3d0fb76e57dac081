/*
 * Encodes and rebuilds groups of equal-sized blocks with a Reed-Solomon erasure code over a
 * 256-element field. The field tables and the default kernel are shared by the whole process and
 * built once through fec_init, which has to run before a codec matrix is made. A codec holds a
 * matrix whose top rows are the identity, so data blocks travel unchanged and only parity is
 * computed. Encoding multiplies the data by the parity rows. Decoding inverts the rows of the
 * blocks that arrived, and reconstruction applies that decoding group by group from loss marks.
 */
#include "FEC_rs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fec_kernels.h"

namespace {

// Coefficients of the field polynomial, x^0 first.
constexpr char kFieldPolynomial[] = "101110001";

// Multiplication adds logarithms, so zero, which has none, is handled apart: log[0] = 255 lies
// outside the real range 0..254, and inv[0] = 0 is only a filler.
struct FieldTables {
    uint8_t exp[510];  // doubled so that log a + log b needs no reduction
    uint8_t log[256];  // log[0] held as 255
    uint8_t inv[256];
    uint8_t mul[256][256];
};

FieldTables g_gf;
std::once_flag g_gf_once;
int g_kernel = -1;  // chosen by fec_init

void BuildTables()
{
    // The first eight powers are single bits, while exp[8] collects the polynomial's low terms: 1
    // + 4 + 8 + 16 = 29.
    uint8_t mask = 1;
    g_gf.exp[8] = 0;
    for (int i = 0; i < 8; i++, mask <<= 1) {
        g_gf.exp[i] = mask;
        g_gf.log[mask] = uint8_t(i);
        if (kFieldPolynomial[i] == '1')
            g_gf.exp[8] ^= mask;
    }
    g_gf.log[g_gf.exp[8]] = 8;
    mask = 1 << 7;
    for (int i = 9; i < 255; i++) {
        // Doubling a value of 128 or more overflows the byte, and the lost x^8 is replaced by
        // exp[8]. For example exp[11] = 232 gives 208 ^ 29 = 205 for exp[12].
        g_gf.exp[i] = g_gf.exp[i - 1] >= mask ? uint8_t(g_gf.exp[8] ^ (g_gf.exp[i - 1] << 1))
                                              : uint8_t(g_gf.exp[i - 1] << 1);
        g_gf.log[g_gf.exp[i]] = uint8_t(i);
    }
    g_gf.log[0] = 255;
    // Must precede the inverses: log[1] is 0, so inv[1] reads exp[255]. The largest index a
    // product needs is 254 + 254 = 508.
    for (int i = 255; i < 510; i++)
        g_gf.exp[i] = g_gf.exp[i % 255];
    g_gf.inv[0] = 0;
    for (int i = 1; i < 256; i++)
        g_gf.inv[i] = g_gf.exp[255 - g_gf.log[i]];
    for (int a = 0; a < 256; a++)
        for (int b = 0; b < 256; b++)
            g_gf.mul[a][b] = (a && b) ? g_gf.exp[g_gf.log[a] + g_gf.log[b]] : 0;
    int count;
    const FecKernel *kernels = FecKernels(&count);
    // The first usable kernel in table order wins; the last entry stays selected if none reports
    // itself usable.
    g_kernel = count - 1;
    for (int k = 0; k < count; k++)
        if (kernels[k].usable()) {
            g_kernel = k;
            break;
        }
}

const FecKernel &KernelOf(const ReedSolomon *rs)
{
    int count;
    return FecKernels(&count)[rs->kernel];
}

// count coefficients expanded for the kernel.
std::vector<uint8_t> Expand(const FecKernel &kernel, const uint8_t *coefs, size_t count)
{
    const size_t step = FecTableBytes(kernel.form);
    std::vector<uint8_t> out(count * step);
    for (size_t i = 0; i < count; i++)
        FecExpand(kernel.form, coefs[i], &out[i * step]);
    return out;
}

uint8_t GfPow(uint8_t a, int n)
{
    // Tested before a == 0 so that 0^0 is 1, which makes matrix row 0 read 1, 0, 0 and so on.
    if (n == 0)
        return 1;
    if (a == 0)
        return 0;
    return g_gf.exp[(g_gf.log[a] * n) % 255];
}

// Gauss-Jordan inversion of the k x k matrix a into out; false when singular.
bool Invert(std::vector<uint8_t> a, int k, uint8_t *out)
{
    memset(out, 0, size_t(k) * k);
    for (int i = 0; i < k; i++)
        out[i * k + i] = 1;
    for (int col = 0; col < k; col++) {
        // A zero on the diagonal is normal when decoding, as with rows {0,1} and {3,2}, so a lower
        // row with a non-zero entry is swapped in.
        int pivot = col;
        while (pivot < k && a[pivot * k + col] == 0)
            pivot++;
        if (pivot == k)
            return false;
        if (pivot != col)
            for (int j = 0; j < k; j++) {
                std::swap(a[pivot * k + j], a[col * k + j]);
                std::swap(out[pivot * k + j], out[col * k + j]);
            }
        const uint8_t *scale = g_gf.mul[g_gf.inv[a[col * k + col]]];
        for (int j = 0; j < k; j++) {
            a[col * k + j] = scale[a[col * k + j]];
            out[col * k + j] = scale[out[col * k + j]];
        }
        for (int r = 0; r < k; r++) {
            // Copied first because the loop below clears this entry at j = col. Subtraction in
            // this field is XOR.
            const uint8_t f = a[r * k + col];
            if (r == col || f == 0)
                continue;
            const uint8_t *mf = g_gf.mul[f];
            for (int j = 0; j < k; j++) {
                a[r * k + j] ^= mf[a[col * k + j]];
                out[r * k + j] ^= mf[out[col * k + j]];
            }
        }
    }
    return true;
}

// At most 255 shards, so every row number fits a byte and the matrix rows start from distinct
// values.
bool ValidShape(int d, int p) { return d >= 1 && p >= 1 && d + p < 256; }

}  // namespace

// Concurrent first callers wait here until the tables are complete.
void fec_init() { std::call_once(g_gf_once, BuildTables); }

// Products read as zero until fec_init has run.
const uint8_t (*FecProduct())[256] { return g_gf.mul; }

int fec_kernel_count()
{
    int count;
    FecKernels(&count);
    return count;
}

const char *fec_kernel_name(int kernel)
{
    int count;
    const FecKernel *kernels = FecKernels(&count);
    return kernel >= 0 && kernel < count ? kernels[kernel].name : nullptr;
}

bool fec_kernel_usable(int kernel)
{
    int count;
    const FecKernel *kernels = FecKernels(&count);
    return kernel >= 0 && kernel < count && kernels[kernel].usable();
}

int fec_kernel_chosen()
{
    fec_init();
    return g_kernel;
}

ReedSolomon *reed_solomon_new(int data_shards, int parity_shards)
{
    return reed_solomon_new_on_kernel(data_shards, parity_shards, fec_kernel_chosen());
}

ReedSolomon *reed_solomon_new_on_kernel(int data_shards, int parity_shards, int kernel)
{
    if (!ValidShape(data_shards, parity_shards) || !fec_kernel_usable(kernel))
        return nullptr;
    // Needed here because a caller naming its own kernel has not passed through fec_kernel_chosen.
    fec_init();
    const int d = data_shards, total = data_shards + parity_shards;
    // Zeroed so that reed_solomon_release can take a half-built codec.
    auto *rs = static_cast<ReedSolomon *>(calloc(1, sizeof(ReedSolomon)));
    if (!rs)
        return nullptr;
    rs->data_shards = d;
    rs->parity_shards = parity_shards;
    rs->shards = total;
    rs->kernel = kernel;
    rs->m = static_cast<uint8_t *>(malloc(size_t(total) * d));
    std::vector<uint8_t> top_inv(size_t(d) * d);
    std::vector<uint8_t> vm(size_t(total) * d);
    for (int r = 0; r < total; r++)
        for (int c = 0; c < d; c++)
            vm[r * d + c] = GfPow(uint8_t(r), c);
    if (!rs->m || !Invert(std::vector<uint8_t>(vm.begin(), vm.begin() + size_t(d) * d), d, top_inv.data())) {
        reed_solomon_release(rs);
        return nullptr;
    }
    // Multiplying by the inverse of the top square makes the top rows the identity while any d
    // rows stay invertible. With d = 2 and one parity shard, row 2 goes from {1,2} to {3,2}, so
    // parity = 3*d0 ^ 2*d1.
    for (int r = 0; r < total; r++)
        for (int c = 0; c < d; c++) {
            uint8_t acc = 0;
            for (int k = 0; k < d; k++)
                acc ^= g_gf.mul[vm[r * d + k]][top_inv[k * d + c]];
            rs->m[r * d + c] = acc;
        }
    // Points into m, so it is never freed on its own.
    rs->parity = rs->m + size_t(d) * d;
    // The expanded form belongs to this codec's kernel, so rs->kernel must not change afterwards.
    const std::vector<uint8_t> tables = Expand(KernelOf(rs), rs->parity, size_t(parity_shards) * d);
    rs->parity_tables = static_cast<uint8_t *>(malloc(tables.size()));
    if (!rs->parity_tables) {
        reed_solomon_release(rs);
        return nullptr;
    }
    memcpy(rs->parity_tables, tables.data(), tables.size());
    return rs;
}

void reed_solomon_release(ReedSolomon *rs)
{
    if (!rs)
        return;
    free(rs->parity_tables);
    free(rs->m);
    free(rs);
}

int reed_solomon_encode(const ReedSolomon *rs, const uint8_t *const *data, uint8_t *const *parity, int block_size)
{
    if (!rs || !rs->parity_tables || !data || !parity || block_size < 0)
        return -1;
    KernelOf(rs).mul_rows(rs->parity_tables, rs->parity_shards, rs->data_shards, data, parity, size_t(block_size));
    return 0;
}

// Rebuilds count lost data blocks in place from the same number of parity blocks. parity[k] pairs
// with parity_rows[k], not with erased_in[k], so the erased list may come in any order. Duplicate
// or out-of-range indices are refused before any block is written.
int reed_solomon_decode(const ReedSolomon *rs, uint8_t *const *data, int block_size, const uint8_t *const *parity,
                        const int *parity_rows, const int *erased_in, int count)
{
    if (!rs || !data || block_size < 0 || count < 0 || count > rs->parity_shards)
        return -1;
    // Comes before the null checks because reconstruct passes empty vectors for a group without
    // losses.
    if (count == 0)
        return 0;
    if (!parity || !parity_rows || !erased_in)
        return -1;
    const int d = rs->data_shards;
    std::vector<int> erased(erased_in, erased_in + count);
    std::sort(erased.begin(), erased.end());
    std::vector<bool> lost(size_t(d), false), row_used(size_t(rs->parity_shards), false);
    for (int k = 0; k < count; k++) {
        const int e = erased[k], row = parity_rows[k];
        if (e < 0 || e >= d || lost[e] || row < 0 || row >= rs->parity_shards || row_used[row] || !parity[k])
            return -1;
        lost[e] = true;
        row_used[row] = true;
    }
    // Rows of the blocks at hand (present data, then the given parity) form a
    // d x d matrix; its inverse maps those blocks back to the data blocks.
    std::vector<uint8_t> sub(size_t(d) * d), inv(size_t(d) * d);
    std::vector<const uint8_t *> inputs;
    int r = 0;
    // Matrix rows and inputs must be appended in the same order. With d = 2 and block 0 lost, rows
    // {0,1} and {3,2} match d1 and the parity, giving d0 = 245*d1 ^ 244*parity.
    for (int i = 0; i < d; i++)
        if (!lost[i]) {
            memcpy(&sub[size_t(r++) * d], rs->m + size_t(i) * d, size_t(d));
            inputs.push_back(data[i]);
        }
    for (int k = 0; k < count; k++) {
        memcpy(&sub[size_t(r++) * d], rs->parity + size_t(parity_rows[k]) * d, size_t(d));
        inputs.push_back(parity[k]);
    }
    if (!Invert(std::move(sub), d, inv.data()))
        return -1;
    // The erased rows of the inverse, all rebuilt in one pass over the inputs.
    std::vector<uint8_t> rows(size_t(count) * d);
    std::vector<uint8_t *> outputs;
    for (int k = 0; k < count; k++) {
        memcpy(&rows[size_t(k) * d], &inv[size_t(erased[k]) * d], size_t(d));
        outputs.push_back(data[erased[k]]);
    }
    const FecKernel &kernel = KernelOf(rs);
    const std::vector<uint8_t> tables = Expand(kernel, rows.data(), rows.size());
    kernel.mul_rows(tables.data(), count, d, inputs.data(), outputs.data(), size_t(block_size));
    return 0;
}

// Blocks lie in consecutive groups, data first and then parity, and a non-zero mark means lost.
// Only data blocks are rebuilt, and lost parity stays as it is. A group with too few parity blocks
// ends the call with -1, leaving earlier groups already rebuilt.
int reed_solomon_reconstruct(const ReedSolomon *rs, uint8_t *const *blocks, const uint8_t *marks, int total_blocks,
                             int block_size)
{
    if (!rs || !blocks || !marks || total_blocks < 0 || total_blocks % rs->shards)
        return -1;
    const int d = rs->data_shards;
    for (int s = 0; s < total_blocks; s += rs->shards) {
        std::vector<int> erased, rows;
        std::vector<const uint8_t *> parity;
        for (int i = 0; i < d; i++)
            if (marks[s + i])
                erased.push_back(i);
        // Takes just as many surviving parity blocks as there are losses, since decode needs
        // exactly d inputs.
        for (int j = 0; j < rs->parity_shards && parity.size() < erased.size(); j++)
            if (!marks[s + d + j]) {
                parity.push_back(blocks[s + d + j]);
                rows.push_back(j);
            }
        if (parity.size() < erased.size())
            return -1;
        if (reed_solomon_decode(rs, blocks + s, block_size, parity.data(), rows.data(), erased.data(),
                                int(erased.size())) < 0)
            return -1;
    }
    return 0;
}
