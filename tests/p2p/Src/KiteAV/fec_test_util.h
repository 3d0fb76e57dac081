// What the Reed-Solomon tests check the code against: an owning handle and
// the field product worked out bit by bit (polynomial 0x11D), independent of
// the tables and kernels under test.
#pragma once

#include <cstdint>
#include <memory>

#include "FEC_rs.h"

using Code = std::unique_ptr<ReedSolomon, decltype(&reed_solomon_release)>;

inline uint8_t SlowMul(uint8_t a, uint8_t b)
{
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; i++, x <<= 1) {
        if (x & 0x100)
            x ^= 0x11D;
        if (b >> i & 1)
            r ^= x;
    }
    return uint8_t(r);
}
