// Nibble-table byte shuffles on 32-byte registers. Built with -mavx2; runs
// only where the CPU check passed.
#include "fec_kernels.h"

#include <immintrin.h>

namespace {

// The operations MulRows is instantiated with; each kernel file has its own Isa, so it has to stay
// in the unnamed namespace.
struct Isa {
    using V = __m256i;
    struct Coef {
        __m256i lo, hi;
    };
    struct Split {
        __m256i lo, hi;
    };
    static constexpr size_t W = 32;
    static constexpr int kRows = 2;
    static constexpr FecTableForm kForm = FecTableForm::kNibbles;
    static constexpr bool kMasked = false;
    static V Zero() { return _mm256_setzero_si256(); }
    static V Load(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
    static void Store(uint8_t *p, V v) { _mm256_storeu_si256((__m256i *)p, v); }
    static Coef LoadCoef(const uint8_t *t)
    {
        // The byte shuffle looks up within each 16-byte lane, so both lanes need a copy of the
        // table.
        return {_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)t)),
                _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(t + 16)))};
    }
    static Split SplitOf(V x)
    {
        // The 16-bit shift drags bits across byte borders and the mask clears them: 0xA7 splits
        // into 7 and 0x0A.
        const __m256i low = _mm256_set1_epi8(0x0F);
        return {_mm256_and_si256(x, low), _mm256_and_si256(_mm256_srli_epi16(x, 4), low)};
    }
    static V MulAdd(V acc, const Split &x, const Coef &c)
    {
        // Multiplication distributes over XOR, so c x 0xA7 is c x 0x07 ^ c x 0xA0, one lookup in
        // each table.
        return _mm256_xor_si256(acc,
                                _mm256_xor_si256(_mm256_shuffle_epi8(c.lo, x.lo), _mm256_shuffle_epi8(c.hi, x.hi)));
    }
};

#include "fec_kernel_body.h"

}  // namespace

void FecMulRowsAvx2(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                    size_t len)
{
    MulRows<Isa>(tables, rows, n, in, out, len);
}
