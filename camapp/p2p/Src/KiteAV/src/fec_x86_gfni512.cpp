// GFNI affine products on 64-byte registers, masked tails. Built with
// -mavx512f -mavx512bw -mgfni; runs only where the CPU check passed.
#include "fec_kernels.h"

#include <immintrin.h>

#include <cstring>

namespace {

struct Isa {
    using V = __m512i;
    using Coef = __m512i;
    using Split = __m512i;
    static constexpr size_t W = 64;
    static constexpr int kRows = 4;
    static constexpr FecTableForm kForm = FecTableForm::kAffine;
    static constexpr bool kMasked = true;
    static V Zero() { return _mm512_setzero_si512(); }
    static V Load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void Store(uint8_t *p, V v) { _mm512_storeu_si512(p, v); }
    // Bit i of k selects byte i: a 5-byte tail takes k = 0x1F. Unselected bytes read as zero and
    // their memory isn't accessed, so a tail may end right before an unmapped page.
    static V LoadMasked(const uint8_t *p, uint64_t k) { return _mm512_maskz_loadu_epi8(k, p); }
    // Bytes whose bit in k is clear keep their old value in memory.
    static void StoreMasked(uint8_t *p, uint64_t k, V v) { _mm512_mask_storeu_epi8(p, k, v); }
    static Coef LoadCoef(const uint8_t *t)
    {
        uint64_t m;
        memcpy(&m, t, 8);
        // All eight lanes need the matrix, since each lane of the product uses only its own.
        return _mm512_set1_epi64((long long)m);
    }
    static Split SplitOf(V x) { return x; }
    static V MulAdd(V acc, Split x, Coef c) { return _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(x, c, 0)); }
};

#include "fec_kernel_body.h"

}  // namespace

void FecMulRowsGfni512(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                       size_t len)
{
    MulRows<Isa>(tables, rows, n, in, out, len);
}
