// G.711 (ITU-T G.711) A-law and u-law: expansion of an 8-bit code to a
// 16-bit linear sample, compression of a linear sample to the code of the
// interval between the law's decision values that holds it (a negative
// sample taken as its one's complement, the standard's form for 16-bit
// samples), and the conversions between the two laws (the other law's code
// whose interval holds the code's reconstruction level, the sign kept).
#pragma once
#include <cstdint>
#include <cstring>

int16_t alaw2linear(uint8_t code);
int16_t ulaw2linear(uint8_t code);
uint8_t linear2alaw(int16_t pcm);
uint8_t linear2ulaw(int16_t pcm);
uint8_t alaw2ulaw(uint8_t alaw);
uint8_t ulaw2alaw(uint8_t ulaw);

// Expands len codes into out as 16-bit samples in host order (*outSize: the
// room in bytes on entry, the bytes written on return). ulaw 1 for u-law,
// 0 for A-law. Twice len; -1 for a null argument or a negative len, -2 when
// out holds fewer than 2 x len bytes (nothing written).
int g711_decode(uint8_t *out, int *outSize, const uint8_t *in, int len, int ulaw);

// The expansion loop behind g711_decode and the transcoder's decoders, with
// its result contract; expand turns one code into one sample.
template <class Expand>
int g711_expand(uint8_t *out, int *outSize, const uint8_t *in, int len, Expand expand)
{
    if (out == nullptr || outSize == nullptr || in == nullptr || len < 0)
        return -1;
    if (*outSize < 2 * len)
        return -2;
    for (int i = 0; i < len; i++) {
        const int16_t s = expand(in[i]);
        memcpy(out + 2 * i, &s, 2);
    }
    *outSize = 2 * len;
    return 2 * len;
}
