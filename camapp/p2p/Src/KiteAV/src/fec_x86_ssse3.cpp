// Nibble-table byte shuffles on 16-byte registers. Built with -mssse3; runs
// only where the CPU check passed.
#include "fec_kernels.h"

#include <immintrin.h>

namespace {

struct Isa {
    using V = __m128i;
    struct Coef {
        __m128i lo, hi;
    };
    struct Split {
        __m128i lo, hi;
    };
    static constexpr size_t W = 16;
    static constexpr int kRows = 2;
    static constexpr FecTableForm kForm = FecTableForm::kNibbles;
    static constexpr bool kMasked = false;
    static V Zero() { return _mm_setzero_si128(); }
    static V Load(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
    static void Store(uint8_t *p, V v) { _mm_storeu_si128((__m128i *)p, v); }
    static Coef LoadCoef(const uint8_t *t)
    {
        // A table is exactly one register wide, so it loads as it is; t must have 32 readable
        // bytes.
        return {_mm_loadu_si128((const __m128i *)t), _mm_loadu_si128((const __m128i *)(t + 16))};
    }
    static Split SplitOf(V x)
    {
        // There is no byte-wise shift, so the mask removes what the 16-bit shift brings in from
        // the neighbouring byte. It also keeps each index below 16; an index with its top bit set
        // would make the shuffle return 0.
        const __m128i low = _mm_set1_epi8(0x0F);
        return {_mm_and_si128(x, low), _mm_and_si128(_mm_srli_epi16(x, 4), low)};
    }
    static V MulAdd(V acc, const Split &x, const Coef &c)
    {
        // The two lookups give the products of the low and the high nibble, and XOR is the field's
        // addition.
        return _mm_xor_si128(acc, _mm_xor_si128(_mm_shuffle_epi8(c.lo, x.lo), _mm_shuffle_epi8(c.hi, x.hi)));
    }
};

#include "fec_kernel_body.h"

}  // namespace

void FecMulRowsSsse3(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                     size_t len)
{
    MulRows<Isa>(tables, rows, n, in, out, len);
}
