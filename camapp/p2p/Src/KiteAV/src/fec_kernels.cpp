// The kernel list with its CPU checks, the portable product-table kernel and
// the coefficient expansion.
#include "fec_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Portable: one product-table row per coefficient; zero coefficients are
// skipped.
void MulRowsProduct(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                    size_t len)
{
    const uint8_t(*mul)[256] = FecProduct();
    for (int r = 0; r < rows; r++) {
        const uint8_t *coef = tables + size_t(r) * n;
        uint8_t *dst = out[r];
        memset(dst, 0, len);
        // The products of all inputs are XORed into the cleared row, so an output block must not
        // overlap an input block.
        for (int i = 0; i < n; i++) {
            if (!coef[i])
                continue;
            const uint8_t *row = mul[coef[i]];
            const uint8_t *src = in[i];
            for (size_t j = 0; j < len; j++)
                dst[j] ^= row[src[j]];
        }
    }
}

bool Always() { return true; }

#if defined(__x86_64__) || defined(__i386__)
struct Cpu {
    bool ssse3 = false, avx2 = false, avx512bw = false, gfni = false;
};

// The target attribute lets this one function use xgetbv without building the whole file for it.
// The instruction faults unless the OS has set OSXSAVE, hence the test before the call.
__attribute__((target("xsave"))) uint64_t EnabledStates() { return _xgetbv(0); }

Cpu DetectCpu()
{
    Cpu cpu;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return cpu;
    cpu.ssse3 = c & (1u << 9);
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
    // The OS must save the registers: YMM state (XCR0 bits 1, 2) and, for
    // AVX-512, the mask and upper ZMM states (bits 5, 6, 7).
    const uint64_t xcr0 = osxsave ? EnabledStates() : 0;
    const bool ymm = avx && (xcr0 & 0x6) == 0x6;
    const bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    // Leaf 7 is read only if the CPU reports it; otherwise the SSSE3 result stands and the wider
    // features stay false.
    if (__get_cpuid_max(0, nullptr) < 7)
        return cpu;
    __cpuid_count(7, 0, a, b, c, d);
    cpu.avx2 = ymm && (b & (1u << 5));
    cpu.avx512bw = zmm && (b & (1u << 16)) && (b & (1u << 30));
    // This bit says nothing about register width or OS support, so the HasGfni checks pair it with
    // avx2 or avx512bw.
    cpu.gfni = c & (1u << 8);
    return cpu;
}

const Cpu &CpuNow()
{
    static const Cpu cpu = DetectCpu();
    return cpu;
}

bool HasGfni512() { return CpuNow().avx512bw && CpuNow().gfni; }
bool HasGfni256() { return CpuNow().avx2 && CpuNow().gfni; }
bool HasAvx512() { return CpuNow().avx512bw; }
bool HasAvx2() { return CpuNow().avx2; }
bool HasSsse3() { return CpuNow().ssse3; }
#endif

// Each entry ties a kernel to the coefficient form it reads, so tables must be expanded with the
// form of the kernel that will run. The last entry's check always passes, so a search from the
// front ends with a usable kernel.
const FecKernel kKernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"gfni-avx512", FecTableForm::kAffine, HasGfni512, FecMulRowsGfni512},
    {"gfni-avx2", FecTableForm::kAffine, HasGfni256, FecMulRowsGfni256},
    {"avx512", FecTableForm::kNibbles, HasAvx512, FecMulRowsAvx512},
    {"avx2", FecTableForm::kNibbles, HasAvx2, FecMulRowsAvx2},
    {"ssse3", FecTableForm::kNibbles, HasSsse3, FecMulRowsSsse3},
#endif
    {"table", FecTableForm::kProduct, Always, MulRowsProduct},
};

// Multiplies the bit matrix by x: result bit i is the parity of matrix[7 - i] & x. For c = 1 row i
// holds only bit i, so x = 5 gives 5.
uint8_t AffineProduct(const uint8_t *matrix, uint8_t x)
{
    uint8_t r = 0;
    for (int bit = 0; bit < 8; bit++) {
        uint8_t row = matrix[7 - bit] & x, parity = 0;
        // Each turn clears the lowest set bit and flips the parity.
        for (; row; row &= uint8_t(row - 1))
            parity ^= 1;
        r |= uint8_t(parity << bit);
    }
    return r;
}

}  // namespace

const FecKernel *FecKernels(int *count)
{
    *count = int(sizeof kKernels / sizeof kKernels[0]);
    return kKernels;
}

void FecExpand(FecTableForm form, uint8_t c, uint8_t *out)
{
    const uint8_t(*mul)[256] = FecProduct();
    switch (form) {
    case FecTableForm::kProduct:
        out[0] = c;
        break;
    // Multiplication distributes over XOR, so a product is the XOR of two lookups, one per half of
    // the input byte. For x = 0xA7 these are out[7] and out[16 + 10], holding c x 0x07 and c x
    // 0xA0.
    case FecTableForm::kNibbles:
        for (int n = 0; n < 16; n++) {
            out[n] = mul[c][n];
            out[16 + n] = mul[c][n << 4];
        }
        break;
    case FecTableForm::kAffine:
        // Bit j of row i: bit i of c x 2^j. Row i sits in byte 7 - i.
        for (int i = 0; i < 8; i++) {
            uint8_t row = 0;
            for (int j = 0; j < 8; j++)
                row |= uint8_t(((mul[c][1 << j] >> i) & 1) << j);
            out[7 - i] = row;
        }
        break;
    }
}

// Works one byte at a time, so it touches nothing outside len. A form other than kNibbles is read
// as a matrix, so kProduct tables must not be passed here.
void FecShortRows(FecTableForm form, const uint8_t *tables, int rows, int n, const uint8_t *const *in,
                  uint8_t *const *out, size_t len)
{
    const size_t step = FecTableBytes(form);
    for (int r = 0; r < rows; r++)
        for (size_t j = 0; j < len; j++) {
            uint8_t acc = 0;
            for (int i = 0; i < n; i++) {
                // Tables lie row by row, n per output row: with n = 3, row 1 and input 2 use table
                // 5.
                const uint8_t *t = tables + (size_t(r) * n + i) * step, x = in[i][j];
                acc ^= form == FecTableForm::kNibbles ? uint8_t(t[x & 15] ^ t[16 + (x >> 4)]) : AffineProduct(t, x);
            }
            out[r][j] = acc;
        }
}
