/*
 * Computes an MD5 digest over data that may arrive in pieces. The context carries the four state
 * words, the message length in bits (low word first) and up to 63 bytes that do not yet fill a
 * block. Init comes first, then Update for each piece, then Final or FinalHex once. Final feeds
 * its padding and length through Update, so the same block path ends the message.
 */
#include "app_md5.h"

#include <cstring>

#include "app_log.h"

namespace {

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and sine constants of RFC 1321, in step order.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One 0x80 byte and then zeros; 64 bytes suffice because the longest padding, at index 56, is 120
// - 56 = 64.
const unsigned char kPadding[64] = {0x80};

} // namespace

// Writes words low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67. len
// counts bytes and must be a multiple of 4.
void MD5_Encode(unsigned char *out, const uint32_t *in, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        out[j] = static_cast<unsigned char>(in[i]);
        out[j + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[j + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[j + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

void MD5_Decode(uint32_t *out, const unsigned char *in, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        out[i] = uint32_t(in[j]) | uint32_t(in[j + 1]) << 8 | uint32_t(in[j + 2]) << 16 | uint32_t(in[j + 3]) << 24;
}

void MD5_Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    MD5_Decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each round of 16 steps reads all 16 words in its own order: step 17, in round 1, takes word
    // (5 * 17 + 1) % 16 = 6.
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0: f = F(b, c, d); k = i; break;
        case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
        case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
        default: f = I(b, c, d); k = (7 * i) % 16; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = t;
    }
    // The block's result is added to the previous state, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5_Init(MD5_CTX *ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    __android_log_print(3, "app_Md5", "\n MD5 %x %x\n\n", ctx->state[1], ctx->state[2]);
}

void MD5_Update(MD5_CTX *ctx, const void *data, unsigned int len)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    // Bytes already waiting in the buffer: the bit count divided by 8, modulo 64.
    unsigned int index = (ctx->count[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(len) << 3;
    ctx->count[0] += bits;
    // The low word wrapped round if the sum is smaller than what was added, so one is carried into
    // the high word.
    if (ctx->count[0] < bits)
        ctx->count[1]++;
    // The top three bits of len, which the shift by 3 pushed out of bits.
    ctx->count[1] += static_cast<uint32_t>(len) >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // Complete the waiting block first, then hash whole blocks straight from the input; with less
    // than partLen bytes nothing is hashed and the data only joins the buffer.
    if (len >= partLen) {
        memcpy(&ctx->buffer[index], in, partLen);
        MD5_Transform(ctx->state, ctx->buffer);
        for (i = partLen; i + 63 < len; i += 64)
            MD5_Transform(ctx->state, &in[i]);
        index = 0;
    }
    memcpy(&ctx->buffer[index], &in[i], len - i);
}

void MD5_Final(MD5_CTX *ctx, unsigned char digest[16])
{
    unsigned char bits[8];
    // The length is saved before padding, since the Update calls below add to count.
    MD5_Encode(bits, ctx->count, 8);
    unsigned int index = (ctx->count[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving 8 bytes for the length: index 3 takes 53 bytes, index 60 takes
    // 60 and runs into another block.
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    MD5_Update(ctx, kPadding, padLen);
    MD5_Update(ctx, bits, 8);
    MD5_Encode(digest, ctx->state, 16);
    // Clears the state and any buffered input; the context needs MD5_Init before it is used again.
    memset(ctx, 0, sizeof *ctx);
}

std::string MD5_FinalHex(MD5_CTX *ctx)
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char digest[16];
    MD5_Final(ctx, digest);
    std::string s;
    for (unsigned char b : digest)
        s += kHex[b >> 4], s += kHex[b & 15];
    return s;
}
