/*
 * Renders a line of mixed ASCII and GB2312 text from 16-row bitmap fonts into a canvas of one byte
 * per pixel, and converts UTF-8 to GB2312. draw_text sizes and allocates the canvas, then hands
 * each character to draw_asc or draw_hz, which locate the bitmap and leave the pixels to
 * DrawGlyph. draw_text reads GB2312 bytes, so UTF-8 text has to pass through utf8_2_gb2312 first,
 * which looks up three-byte characters with search_code_table.
 */
#include "osd_font.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app_log.h"
#include "utf8_gb2312.h"

namespace {

// Sets the scale x scale block of every set bit of a glyph of `cols` columns
// (rows of cols / 8 bytes).
void DrawGlyph(uint8_t *canvas, int x, int y, int stride, const unsigned char *glyph, int cols, int colour, int scale)
{
    int bytesPerRow = cols / 8;
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < cols; c++) {
            // The top bit of a byte is its leftmost column: c = 10 tests 0x20 in the row's second
            // byte.
            if (!(glyph[r * bytesPerRow + c / 8] & (0x80 >> (c % 8))))
                continue;
            // Nothing is clipped here: the caller must have cols * scale pixels and 16 * scale
            // rows free from (x, y).
            for (int dy = 0; dy < scale; dy++)
                memset(canvas + size_t(y + r * scale + dy) * stride + x + c * scale, colour, size_t(scale));
        }
}

// The hanzi of the code table: U+4E00 onward, all of them in the CJK block.
constexpr unsigned kHanziFirst = 0x4E00, kHanziLast = 0x9FFF;
constexpr unsigned kPrivateFirst = 0xE810, kPrivateLast = 0xE814, kPrivateCode = 0xD7FA;

} // namespace

int draw_asc(uint8_t *canvas, int x, int y, int stride, int, unsigned char code, int colour, int scale)
{
    if (canvas == nullptr)
        return -1;
    DrawGlyph(canvas, x, y, stride, &g_szASC16[code * 16], 8, colour, scale);
    return 0;
}

int draw_hz(uint8_t *canvas, int x, int y, int stride, int, const char *code, int colour, int scale)
{
    if (canvas == nullptr || code == nullptr || code[0] == '\0' || code[1] == '\0')
        return -1;
    unsigned hi = static_cast<unsigned char>(code[0]), lo = static_cast<unsigned char>(code[1]);
    if (hi < 0xA1 || lo < 0xA1 || lo > 0xFE)
        return 0; // no glyph: the place stays blank
    // 94 cells per lead byte, 32 bytes per glyph: 0xB0A1 gives 15 * 94 + 0 = 1410, byte offset
    // 45120.
    unsigned index = (hi - 0xA1) * 94 + (lo - 0xA1);
    if (index >= unsigned(HZK16_GLYPHS))
        return 0;
    DrawGlyph(canvas, x, y, stride, &g_szHZK16[index * 32], 16, colour, scale);
    return 0;
}

int draw_text(const char *text, uint8_t **canvas, int *size, int *width, int *height, int colour, int scale)
{
    if (canvas == nullptr || size == nullptr || width == nullptr || height == nullptr)
        return -1;
    *canvas = nullptr;
    *size = *width = *height = 0;
    if (text == nullptr)
        return -1;
    size_t len = strlen(text);
    // The canvas has 256 rows and no room for a longer line: both bound the
    // drawing inside it.
    if (scale < 1 || scale > OSD_MAX_SCALE || len > size_t(OSD_MAX_TEXT))
        return -1;
    // A text byte takes 8 * scale pixels, as a hanzi is two bytes and 16 columns. The spare width
    // keeps the rounding down to whole hanzi cells from cutting into the text: 5 bytes at scale 1
    // give 72, then 64, with 40 used.
    int w = int(len + 2) * 8 * scale + 16 * scale;
    w -= w % (16 * scale);
    size_t bytes = size_t(w) * OSD_CANVAS_ROWS;
    // Zeroed, so undrawn pixels stay 0. On success the caller owns the buffer and must free() it.
    auto *c = static_cast<uint8_t *>(calloc(bytes, 1));
    if (c == nullptr)
        return -2;
    int x = 0;
    for (size_t i = 0; i < len;) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0xA0) {
            // The string's terminator counts as a missing second byte, so i cannot step past len.
            if (draw_hz(c, x, 0, w, 0, text + i, colour, scale) != 0)
                break; // a lead byte without its second byte ends the text
            x += 16 * scale;
            i += 2;
        } else {
            draw_asc(c, x, 0, w, 0, byte, colour, scale);
            x += 8 * scale;
            i++;
        }
    }
    *canvas = c;
    *size = int(bytes);
    *width = w;
    *height = OSD_TEXT_HEIGHT;
    return 0;
}

int get_utf8_byte_num_for_word(int byte) { return GetUtf8ByteNumber(static_cast<unsigned char>(byte), nullptr); }

unsigned search_code_table(unsigned codePoint)
{
    // These five map by offset, without the table: 0xE812 gives 0xD7FC.
    if (codePoint >= kPrivateFirst && codePoint <= kPrivateLast)
        return kPrivateCode + (codePoint - kPrivateFirst);
    if (codePoint < kHanziFirst || codePoint > kHanziLast)
        return 0;
    const UnicodeGb2312Pair *end = Unicode_GB2312 + Unicode_GB2312_Count;
    // Relies on Unicode_GB2312 being sorted by ascending unicode. The entry found may be a larger
    // one, hence the equality test below.
    const UnicodeGb2312Pair *p = std::lower_bound(
        Unicode_GB2312, end, codePoint, [](const UnicodeGb2312Pair &e, unsigned cp) { return e.unicode < cp; });
    return p != end && p->unicode == codePoint ? p->gb2312 : 0;
}

// The result is a status, not a length, and no terminator is written: a caller that reads dst as a
// string must zero it first. After -1, dst may hold the part already converted.
int utf8_2_gb2312(const char *src, int len, char *dst, int dstSize)
{
    if (src == nullptr || dst == nullptr || len < 0 || dstSize < 0)
        return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(src);
    int i = 0, o = 0;
    while (i < len) {
        int n = get_utf8_byte_num_for_word(in[i]);
        if (n == 1 || n > 6) {
            APP_LOG_ERROR("the len is more than 6, error\n");
            return -1;
        }
        int need = n == 0 ? 1 : 2;
        // A plain single byte has n == 0 but still consumes one, hence max(n, 1).
        if (i + std::max(n, 1) > len || o + need > dstSize)
            return -1; // cut-off sequence or full destination
        if (n == 0) {
            dst[o] = static_cast<char>(in[i]);
        } else if (n == 2) {
            dst[o] = static_cast<char>(in[i]);
            dst[o + 1] = static_cast<char>(in[i + 1]);
        } else if (n == 3) {
            // E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
            unsigned cp = (in[i] & 0x0Fu) << 12 | (in[i + 1] & 0x3Fu) << 6 | (in[i + 2] & 0x3Fu);
            unsigned gb = search_code_table(cp);
            dst[o] = static_cast<char>(gb ? gb >> 8 : cp & 0xFF);
            dst[o + 1] = static_cast<char>(gb ? gb & 0xFF : cp >> 8);
        } // four to six bytes: skipped, their two destination bytes untouched
        i += std::max(n, 1);
        o += need;
    }
    return 0;
}
