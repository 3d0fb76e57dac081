#include "g711.h"

#include <algorithm>

int16_t alaw2linear(uint8_t code)
{
    code ^= 0x55; // even bits are inverted on the line
    int value = (code & 0x0F) << 4;
    int segment = (code & 0x70) >> 4;
    if (segment == 0)
        value += 8;
    else
        value = (value + 0x108) << (segment - 1);
    return int16_t((code & 0x80) ? value : -value);
}

int16_t ulaw2linear(uint8_t code)
{
    constexpr int kBias = 0x84;
    code = uint8_t(~code);
    int value = (((code & 0x0F) << 3) + kBias) << ((code & 0x70) >> 4);
    return int16_t((code & 0x80) ? kBias - value : value - kBias);
}

// A negative sample is taken as its one's complement (-1 as 0, -32768 as
// 32767), so that both signs share the same intervals and -1..-4 give
// negative zero where u-law has one.
namespace {
int Magnitude(int16_t pcm) { return pcm < 0 ? ~pcm : pcm; }
} // namespace

uint8_t linear2alaw(int16_t pcm)
{
    // The 12 high bits of the magnitude: the decision values of every
    // segment are multiples of 16 here, a sample on one going above it.
    int code = Magnitude(pcm) >> 4;
    if (code > 15) {
        int segment = 1;
        for (; code > 31; code >>= 1)
            segment++;
        code = (segment << 4) | (code - 16);
    }
    return uint8_t((pcm >= 0 ? code | 0x80 : code) ^ 0x55);
}

uint8_t linear2ulaw(int16_t pcm)
{
    // In 14-bit steps with the bias of 33, segment s spans [32 << s, 64 << s)
    // and its intervals are 2 << s wide; beyond the last decision value
    // (8159) everything is the last interval.
    constexpr int kBias = 33;
    const int biased = std::min((Magnitude(pcm) >> 2) + kBias, 0x1FFF);
    int segment = 0;
    for (int high = biased >> 6; high != 0; high >>= 1)
        segment++;
    const int code = ~((segment << 4) | ((biased >> (segment + 1)) & 0x0F)) & 0x7F;
    return uint8_t(pcm >= 0 ? code | 0x80 : code);
}

// The other law's interval holding the code's level, the sign kept (bit 7
// is the sign in both laws, set for positive): u-law's negative zero stays
// negative.
uint8_t alaw2ulaw(uint8_t alaw) { return uint8_t((linear2ulaw(alaw2linear(alaw | 0x80)) & 0x7F) | (alaw & 0x80)); }

uint8_t ulaw2alaw(uint8_t ulaw) { return uint8_t((linear2alaw(ulaw2linear(ulaw | 0x80)) & 0x7F) | (ulaw & 0x80)); }

int g711_decode(uint8_t *out, int *outSize, const uint8_t *in, int len, int ulaw)
{
    return g711_expand(out, outSize, in, len, ulaw == 1 ? ulaw2linear : alaw2linear);
}
