// Little-endian field access: every AV wire format is little-endian whatever
// the machine's own order.
#pragma once
#include <cstdint>

inline uint16_t AvGet16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t AvGet32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void AvPut16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void AvPut32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
