/*
 * Computes the CRC-32 of table sections, most significant bit first with polynomial 0x04C11DB7,
 * one table lookup per byte; the caller supplies the start value, so a sum can continue across
 * calls.
 */
#include <array>

#include "mpeg_ts.h"

namespace {

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

} // namespace

uint32_t mpeg_crc32(uint32_t crc, const uint8_t *data, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        crc = (crc << 8) ^ kTable[(crc >> 24) ^ data[i]];
    return crc;
}
