// GFNI affine products on 32-byte registers. Built with -mavx2 -mgfni; runs
// only where the CPU check passed.
#include "fec_kernels.h"

#include <immintrin.h>

#include <cstring>

namespace {

struct Isa {
    using V = __m256i;
    using Coef = __m256i;
    using Split = __m256i;
    static constexpr size_t W = 32;
    static constexpr int kRows = 2;
    static constexpr FecTableForm kForm = FecTableForm::kAffine;
    static constexpr bool kMasked = false;
    static V Zero() { return _mm256_setzero_si256(); }
    static V Load(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
    static void Store(uint8_t *p, V v) { _mm256_storeu_si256((__m256i *)p, v); }
    static Coef LoadCoef(const uint8_t *t)
    {
        // The table bytes may be unaligned, hence memcpy. Each 8-byte lane gets the same matrix
        // because the instruction applies a lane's matrix to that lane's bytes.
        uint64_t m;
        memcpy(&m, t, 8);
        return _mm256_set1_epi64x((long long)m);
    }
    static Split SplitOf(V x) { return x; }
    // The constant 0 adds nothing to the matrix product. The matrix carries the field's reduction,
    // so no fixed polynomial of the instruction set comes into play.
    static V MulAdd(V acc, Split x, Coef c) { return _mm256_xor_si256(acc, _mm256_gf2p8affine_epi64_epi8(x, c, 0)); }
};

#include "fec_kernel_body.h"

}  // namespace

void FecMulRowsGfni256(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                       size_t len)
{
    MulRows<Isa>(tables, rows, n, in, out, len);
}
