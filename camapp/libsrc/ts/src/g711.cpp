#include "g711.h"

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
