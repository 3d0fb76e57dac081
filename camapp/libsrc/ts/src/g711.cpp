#include "g711.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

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

namespace {

// The levels of a law's positive codes (bit 7 set; clearing it gives the
// negative code of the same magnitude), ascending.
struct Levels {
    std::array<int, 128> level;
    std::array<uint8_t, 128> code;
    explicit Levels(int16_t (*expand)(uint8_t))
    {
        std::array<std::pair<int, uint8_t>, 128> sorted;
        for (int i = 0; i < 128; i++)
            sorted[size_t(i)] = {expand(uint8_t(0x80 | i)), uint8_t(0x80 | i)};
        // u-law's two zeros: the positive one (0xFF) first.
        std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        for (size_t i = 0; i < 128; i++) {
            level[i] = sorted[i].first;
            code[i] = sorted[i].second;
        }
    }
};

// The code whose level is nearest the sample, ties going away from zero.
// The sample is first cut to 14 bits (its two lowest bits dropped, as a
// 14-bit converter would give it), as ffmpeg's encoders do, so that a
// camera's A-law and theirs agree byte for byte.
uint8_t Compress(int16_t pcm, const Levels &laws)
{
    const int value = pcm & ~3;
    const int magnitude = std::abs(value);
    size_t i = size_t(std::lower_bound(laws.level.begin(), laws.level.end(), magnitude) - laws.level.begin());
    if (i == laws.level.size() || (i > 0 && magnitude - laws.level[i - 1] < laws.level[i] - magnitude))
        i--;
    return value < 0 ? uint8_t(laws.code[i] & 0x7F) : laws.code[i];
}

} // namespace

uint8_t linear2alaw(int16_t pcm)
{
    static const Levels alaw(alaw2linear);
    return Compress(pcm, alaw);
}

uint8_t linear2ulaw(int16_t pcm)
{
    static const Levels ulaw(ulaw2linear);
    return Compress(pcm, ulaw);
}

uint8_t alaw2ulaw(uint8_t alaw) { return linear2ulaw(alaw2linear(alaw)); }

uint8_t ulaw2alaw(uint8_t ulaw) { return linear2alaw(ulaw2linear(ulaw)); }

int g711_decode(uint8_t *out, int *outSize, const uint8_t *in, int len, int ulaw)
{
    return g711_expand(out, outSize, in, len, ulaw == 1 ? ulaw2linear : alaw2linear);
}
