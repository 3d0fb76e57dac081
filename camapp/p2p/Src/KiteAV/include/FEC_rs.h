// Systematic Reed-Solomon erasure code over GF(2^8) (x^8+x^4+x^3+x^2+1)
// built from a Vandermonde matrix: d data shards, p parity shards, any d of
// the d + p shards rebuild the rest.
//
// The byte work runs in a multiply kernel chosen once for the CPU (GFNI or
// byte-shuffle vector code where the CPU has it, a product-table loop
// otherwise); every kernel gives the same bytes. A code expands its parity
// coefficients for its kernel when it is built, so a caller that keeps the
// code across groups of one shape pays for that once.
#pragma once
#include <cstdint>

struct ReedSolomon {
    int data_shards;
    int parity_shards;
    int shards;              // data + parity
    uint8_t *m;              // encoding matrix, shards x data_shards; top rows are the identity
    uint8_t *parity;         // its parity rows, parity_shards x data_shards
    int kernel;              // multiply kernel (fec_kernel_name)
    uint8_t *parity_tables;  // the parity rows expanded for that kernel
};

// Builds the field tables and picks the kernel once; later calls return at once.
void fec_init();

// Null unless 1 <= data_shards, 1 <= parity_shards and their sum is below
// 256 (also on allocation failure).
ReedSolomon *reed_solomon_new(int data_shards, int parity_shards);
void reed_solomon_release(ReedSolomon *rs);

// parity[r] = sum over i of parity row r, column i x data[i]; 0, or -1 for a
// missing code or blocks.
int reed_solomon_encode(const ReedSolomon *rs, const uint8_t *const *data, uint8_t *const *parity, int block_size);

// Rebuilds the `count` erased data blocks (indices in `erased`, below d) in
// place from the other data blocks and the parity blocks whose parity row
// numbers are in `parity_rows`. 0, or -1 when the arguments do not describe
// d usable blocks (count above p, repeated or out-of-range indices).
int reed_solomon_decode(const ReedSolomon *rs, uint8_t *const *data, int block_size, const uint8_t *const *parity,
                        const int *parity_rows, const int *erased, int count);

// Runs the decode over consecutive stripes of d data then p parity blocks
// (total_blocks a multiple of d + p); marks[i] non-zero = block i is erased.
// Rebuilds erased data blocks; -1 when a stripe cannot be rebuilt.
int reed_solomon_reconstruct(const ReedSolomon *rs, uint8_t *const *blocks, const uint8_t *marks, int total_blocks,
                             int block_size);

// The multiply kernels built in, best first (0 .. fec_kernel_count() - 1).
// fec_kernel_chosen() is the first one this CPU runs, which every code from
// reed_solomon_new uses; benchmarks and tests may build a code on another.
int fec_kernel_count();
const char *fec_kernel_name(int kernel);
bool fec_kernel_usable(int kernel);
int fec_kernel_chosen();
// As reed_solomon_new on the given kernel; null also when the CPU cannot run it.
ReedSolomon *reed_solomon_new_on_kernel(int data_shards, int parity_shards, int kernel);
