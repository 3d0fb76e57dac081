/*
 * Converts motion-area bit maps between the 22 x 18 and 44 x 36 grids and derives the widened mask
 * from the larger one. Doubling a small grid and thinning it again gives back the same 54 bytes.
 * Only Convert_MdArea22to44 writes shared state, cfg_MotionArea; it leaves ext_MotionData and the
 * stored grid file as they were, so a caller that needs them to match has to renew them itself.
 */
#include "MdArea.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Cfg_Video.h"
#include "app_log.h"

namespace {

constexpr int kRows44 = 36;
constexpr int kRowBytes44 = 6;
constexpr int kRows22 = 18;
constexpr int kRowBytes22 = 3;
constexpr uint64_t kRowMask48 = (uint64_t{1} << 48) - 1;

std::string HexRows(const uint8_t *data, int len, int perLine)
{
    std::string text;
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof(hex), "%02x", data[i]);
        text += hex;
        if ((i + 1) % perLine == 0)
            text += '\n';
    }
    return text;
}

// Each bit becomes two equal adjacent bits, most significant first.
uint16_t DoubleBits(uint8_t b)
{
    // Bit i lands on bits 2i and 2i + 1: 0xA0 (bits 7 and 5) gives 0xCC00.
    uint16_t v = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            v |= static_cast<uint16_t>(3u << (2 * i));
    return v;
}

// Bits 7, 5, 3 and 1 of a byte, most significant first.
uint8_t EvenColumns(uint8_t b)
{
    // Undoes DoubleBits one output byte at a time: 0xCC has bits 7 and 3 of these four set, giving
    // 0x0A.
    return static_cast<uint8_t>(((b >> 4) & 0x08) | ((b >> 3) & 0x04) | ((b >> 2) & 0x02) | ((b >> 1) & 0x01));
}

uint64_t RowBits(const uint8_t *row)
{
    uint64_t v = 0;
    for (int i = 0; i < kRowBytes44; i++)
        v = (v << 8) | row[i];
    return v;
}

void StoreRow(uint64_t v, uint8_t *row)
{
    for (int i = kRowBytes44 - 1; i >= 0; i--, v >>= 8)
        row[i] = static_cast<uint8_t>(v);
}

} // namespace

int Convert_MdArea22to44(const uint8_t *grid22)
{
    // Cleared before grid22 is read, so grid22 must not point into cfg_MotionArea.
    memset(cfg_MotionArea, 0, sizeof(cfg_MotionArea));
    for (int r = 0; r < kRows22; r++) {
        uint8_t *out = cfg_MotionArea + 2 * r * kRowBytes44;
        for (int k = 0; k < kRowBytes22; k++) {
            uint16_t v = DoubleBits(grid22[r * kRowBytes22 + k]);
            out[2 * k] = static_cast<uint8_t>(v >> 8);
            out[2 * k + 1] = static_cast<uint8_t>(v);
        }
        memcpy(out + kRowBytes44, out, kRowBytes44);
    }
    printf("[%s %d] Conv set motion param ok!\n%s", __func__, __LINE__,
           HexRows(grid22, MD_AREA22_SIZE, kRowBytes22).c_str());
    printf("[%s %d] Conv ---motion area----\n%s", __func__, __LINE__,
           HexRows(cfg_MotionArea, MD_AREA44_SIZE, kRowBytes44).c_str());
    return 0;
}

void Convert_MdArea44to22(const uint8_t *grid44, uint8_t *grid22)
{
    // Built apart from the result, so grid22 may overlap grid44.
    uint8_t out[MD_AREA22_SIZE];
    for (int y = 0; y < kRows22; y++) {
        const uint8_t *in = grid44 + 2 * y * kRowBytes44;
        for (int j = 0; j < kRowBytes22; j++)
            out[y * kRowBytes22 + j] = static_cast<uint8_t>((EvenColumns(in[2 * j]) << 4) | EvenColumns(in[2 * j + 1]));
    }
    memcpy(grid22, out, sizeof(out));
    APP_LOG_INFO("[%s %d] Conv motion 44 to 22 param ok!\n%s", __func__, __LINE__,
                 HexRows(out, MD_AREA22_SIZE, kRowBytes22).c_str());
}

int Motion_Area_Extend(const uint8_t *grid44, uint8_t *out44)
{
    // d[35], e[0] and e[1] get no value below and rely on the zero start in the final OR.
    uint64_t a[kRows44], b[kRows44], c[kRows44], d[kRows44] = {}, e[kRows44] = {};
    for (int r = 0; r < kRows44; r++) {
        uint64_t v = RowBits(grid44 + r * kRowBytes44);
        // The mask drops what the left shifts push past column 0. A last byte of 0x08 becomes 0x38
        // here and 0x0E in b, together 0x3E.
        a[r] = (v | (v << 1) | (v << 2)) & kRowMask48;
        b[r] = v | (v >> 1) | (v >> 2);
        c[r] = a[r] | b[r];
    }
    // Rows two above and two below; near the edges rows 1 and 33 stand in.
    for (int k = 0; k <= 33; k++)
        d[k] = c[k] | c[k + 2];
    d[34] = c[33] | c[35];
    for (int m = 3; m < kRows44; m++)
        e[m] = c[m] | c[m - 2];
    e[2] = c[2] | c[1];
    // Output starts only after every row has been read, so out44 may be grid44 itself.
    for (int r = 0; r < kRows44; r++)
        StoreRow(a[r] | b[r] | d[r] | e[r], out44 + r * kRowBytes44);
    return 0;
}
