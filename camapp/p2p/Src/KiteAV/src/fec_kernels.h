// Multiply kernels of the Reed-Solomon code: out[r] = sum over i of
// c[r][i] x in[i] in GF(2^8), byte by byte, for several output rows at once.
// Each kernel reads the coefficients in its own expanded form, made once per
// code (FecExpand).
#pragma once
#include <cstddef>
#include <cstdint>

enum class FecTableForm {
    kProduct,  // 1 byte: the coefficient; the kernel reads the field's product table
    kNibbles,  // 32 bytes: c x n for the 16 low nibbles n, then c x (n << 4)
    kAffine,   // 8 bytes: the 8x8 bit matrix of x -> c x over GF(2), in the
               // layout of the GFNI affine instruction (row of result bit i in byte 7 - i)
};

constexpr size_t FecTableBytes(FecTableForm form)
{
    return form == FecTableForm::kAffine ? 8 : form == FecTableForm::kNibbles ? 32 : 1;
}

// tables: rows x n expanded coefficients, row after row. The outputs must
// not overlap the inputs; blocks need no alignment.
typedef void (*FecMulRows)(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                           size_t len);

struct FecKernel {
    const char *name;
    FecTableForm form;
    bool (*usable)();  // the CPU and the OS run it
    FecMulRows mul_rows;
};

// The kernels built for this machine's architecture, best first; the last is
// the portable product-table loop.
const FecKernel *FecKernels(int *count);

// The field's product table (a x b = FecProduct()[a][b]); built by fec_init.
const uint8_t (*FecProduct())[256];

// Writes c's expanded form for `form` to out (FecTableBytes(form) bytes).
void FecExpand(FecTableForm form, uint8_t c, uint8_t *out);

// Blocks shorter than one vector register, byte by byte from the tables of
// a kNibbles or kAffine kernel.
void FecShortRows(FecTableForm form, const uint8_t *tables, int rows, int n, const uint8_t *const *in,
                  uint8_t *const *out, size_t len);

#if defined(__x86_64__) || defined(__i386__)
// The x86 vector kernels, one file each, built with their instruction sets.
void FecMulRowsGfni512(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                       size_t len);
void FecMulRowsGfni256(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                       size_t len);
void FecMulRowsAvx512(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                      size_t len);
void FecMulRowsAvx2(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                    size_t len);
void FecMulRowsSsse3(const uint8_t *tables, int rows, int n, const uint8_t *const *in, uint8_t *const *out,
                     size_t len);
#endif
