// G.711 expansion (ITU-T G.711): one 8-bit A-law or u-law code to a 16-bit
// linear sample.
#pragma once
#include <cstdint>

int16_t alaw2linear(uint8_t code);
int16_t ulaw2linear(uint8_t code);
