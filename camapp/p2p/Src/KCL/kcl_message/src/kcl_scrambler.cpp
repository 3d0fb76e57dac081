// The packet scrambler. Both ends of the protocol must share these constants.
#include <cstring>

#include "kcl_message.h"
#include "le_bytes.h"

// Luffy and Zoro do their work only for a caller that passes this value.
const uint32_t KCL_GUARD = 0x4B43A5E1u;

namespace {

// Holds 32 characters plus the terminator. Only the first 16 are used: four key words for whole
// blocks, and at most 15 single bytes for a tail.
const char kKeyPhrase[33] = "kclPacketScramblerKeyPhrase-2604";
const unsigned kRot1[4] = {7, 13, 19, 27};
const unsigned kRot2[4] = {11, 3, 29, 17};
// Destination byte i of a block takes source byte kPerm[i].
const uint8_t kPerm[16] = {5, 12, 1, 14, 9, 0, 7, 10, 3, 15, 6, 13, 2, 11, 4, 8};
const uint8_t kTail2[2] = {1, 0};
const uint8_t kTail4[4] = {2, 0, 3, 1};
const uint8_t kTail8[8] = {6, 3, 0, 5, 7, 1, 4, 2};

// n must be 1..31, since a shift of a 32-bit value by 32 is undefined. The entries of kRot1 and
// kRot2 keep to that.
uint32_t ror(uint32_t v, unsigned n)
{
    return (v >> n) | (v << (32 - n));
}

uint32_t rol(uint32_t v, unsigned n)
{
    return (v << n) | (v >> (32 - n));
}

uint32_t keyWord(int i)
{
    return LeGet32(reinterpret_cast<const uint8_t *>(kKeyPhrase) + 4 * i);
}

// Tails of other lengths have no order table; null means their bytes are XORed but stay in place.
const uint8_t *tailOrder(int n)
{
    switch (n) {
    case 2:
        return kTail2;
    case 4:
        return kTail4;
    case 8:
        return kTail8;
    default:
        return nullptr;
    }
}

void scrambleBlock(const uint8_t *src, uint8_t *dst)
{
    uint8_t mixed[16];
    for (int i = 0; i < 4; i++)
        LePut32(mixed + 4 * i, ror(LeGet32(src + 4 * i), kRot1[i]) ^ keyWord(i));
    uint8_t permuted[16];
    for (int i = 0; i < 16; i++)
        permuted[i] = mixed[kPerm[i]];
    for (int i = 0; i < 4; i++)
        LePut32(dst + 4 * i, ror(LeGet32(permuted + 4 * i), kRot2[i]));
}

// Undoes scrambleBlock step by step in reverse order. kPerm[0] is 5, so byte 5 was moved to 0
// there and goes from 0 back to 5 here.
void unscrambleBlock(const uint8_t *src, uint8_t *dst)
{
    uint8_t permuted[16];
    for (int i = 0; i < 4; i++)
        LePut32(permuted + 4 * i, rol(LeGet32(src + 4 * i), kRot2[i]));
    uint8_t mixed[16];
    for (int i = 0; i < 16; i++)
        mixed[kPerm[i]] = permuted[i];
    for (int i = 0; i < 4; i++)
        LePut32(dst + 4 * i, rol(LeGet32(mixed + 4 * i) ^ keyWord(i), kRot1[i]));
}

}  // namespace

// Scrambles the first span bytes and copies the rest unchanged. With len 50 and span 40, two
// 16-byte blocks and an 8-byte tail are scrambled and 10 bytes copied. A negative len or span
// leaves dst untouched.
void kcl_Scramble(const uint8_t *src, uint8_t *dst, int len, int span)
{
    if (len < 0 || span < 0)
        return;
    if (span > len)
        span = len;
    int blocks = span / 16;
    for (int b = 0; b < blocks; b++)
        scrambleBlock(src + 16 * b, dst + 16 * b);
    int tail = span % 16;
    const uint8_t *in = src + 16 * blocks;
    uint8_t *out = dst + 16 * blocks;
    uint8_t x[16];
    for (int i = 0; i < tail; i++)
        x[i] = in[i] ^ uint8_t(kKeyPhrase[i]);
    const uint8_t *order = tailOrder(tail);
    for (int i = 0; i < tail; i++)
        out[i] = order != nullptr ? x[order[i]] : x[i];
    memcpy(dst + span, src + span, static_cast<size_t>(len - span));
}

// Must be given the same span as the scrambling call. Blocks do not depend on each other, which
// lets the framing code unscramble the 16-byte header alone and the rest in a second call.
void kcl_Unscramble(const uint8_t *src, uint8_t *dst, int len, int span)
{
    if (len < 0 || span < 0)
        return;
    if (span > len)
        span = len;
    int blocks = span / 16;
    for (int b = 0; b < blocks; b++)
        unscrambleBlock(src + 16 * b, dst + 16 * b);
    int tail = span % 16;
    const uint8_t *in = src + 16 * blocks;
    uint8_t *out = dst + 16 * blocks;
    uint8_t x[16];
    const uint8_t *order = tailOrder(tail);
    for (int i = 0; i < tail; i++) {
        if (order != nullptr)
            x[order[i]] = in[i];
        else
            x[i] = in[i];
    }
    // The key byte belongs to the original position, so the XOR comes after the reordering is
    // undone.
    for (int i = 0; i < tail; i++)
        out[i] = x[i] ^ uint8_t(kKeyPhrase[i]);
    memcpy(dst + span, src + span, static_cast<size_t>(len - span));
}

// The result is src itself, with dst unwritten, when the guard or a length is rejected. Callers
// must therefore read through the returned pointer.
const uint8_t *Luffy(const uint8_t *src, uint8_t *dst, int len, int span, uint32_t guard)
{
    if (guard != KCL_GUARD || len < 0 || span < 0)
        return src;
    kcl_Scramble(src, dst, len, span);
    return dst;
}

const uint8_t *Zoro(const uint8_t *src, uint8_t *dst, int len, int span, uint32_t guard)
{
    if (guard != KCL_GUARD || len < 0 || span < 0)
        return src;
    kcl_Unscramble(src, dst, len, span);
    return dst;
}
