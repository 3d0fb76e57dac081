// Nibble-table byte shuffles on 64-byte registers, masked tails. Built with
// -mavx512f -mavx512bw; runs only where the CPU check passed.
#include "fec_kernels.h"

#include <immintrin.h>

namespace {

struct Isa {
    using V = __m512i;
    struct Coef {
        __m512i lo, hi;
    };
    struct Split {
        __m512i lo, hi;
    };
    static constexpr size_t W = 64;
    static constexpr int kRows = 2;
    static constexpr FecTableForm kForm = FecTableForm::kNibbles;
    static constexpr bool kMasked = true;
    static V Zero() { return _mm512_setzero_si512(); }
    static V Load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void Store(uint8_t *p, V v) { _mm512_storeu_si512(p, v); }
    static V LoadMasked(const uint8_t *p, uint64_t k) { return _mm512_maskz_loadu_epi8(k, p); }
    static void StoreMasked(uint8_t *p, uint64_t k, V v) { _mm512_mask_storeu_epi8(p, k, v); }
    // The zero-masking broadcast with every lane set: GCC 12 warns about the
    // unmasked one's undefined pass-through operand.
    static __m512i Broadcast(const uint8_t *t)
    {
        return _mm512_maskz_broadcast_i32x4(__mmask16(0xFFFF), _mm_loadu_si128((const __m128i *)t));
    }
    static Coef LoadCoef(const uint8_t *t) { return {Broadcast(t), Broadcast(t + 16)}; }
    static Split SplitOf(V x)
    {
        const __m512i low = _mm512_set1_epi8(0x0F);
        return {_mm512_and_si512(x, low), _mm512_and_si512(_mm512_srli_epi16(x, 4), low)};
    }
    // acc ^ a ^ b in one three-input logic operation.
    static V MulAdd(V acc, const Split &x, const Coef &c)
    {
        return _mm512_ternarylogic_epi64(acc, _mm512_shuffle_epi8(c.lo, x.lo), _mm512_shuffle_epi8(c.hi, x.hi),
                                         0x96);
    }
};

#include "fec_kernel_body.h"

}  // namespace

void FecMulRowsAvx512(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                      size_t len)
{
    MulRows<Isa>(tables, rows, n, in, out, len);
}
