// The OSD's text rasteriser: two built-in bitmap fonts (8 x 16 for single-byte
// codes, 16 x 16 for GB2312), a text canvas of one byte per pixel, and the
// UTF-8 to GB2312 conversion of names for it.
#pragma once
#include <cstdint>

// 16 x 16 GB2312 glyphs in GB2312 order, 32 bytes each (16 rows of two bytes,
// most significant bit leftmost): code (hi, lo) at ((hi-0xA1)*94+(lo-0xA1))*32.
constexpr int HZK16_GLYPHS = 8363;
extern const unsigned char g_szHZK16[HZK16_GLYPHS * 32];
// 8 x 16 glyphs of the 256 byte values, 16 bytes each.
extern const unsigned char g_szASC16[256 * 16];

// Height the canvas of draw_text reports, and the rows it allocates.
constexpr int OSD_TEXT_HEIGHT = 64;
constexpr int OSD_CANVAS_ROWS = 256;
// Largest scale whose glyphs (16 x scale rows) fit the canvas's rows.
constexpr int OSD_MAX_SCALE = OSD_CANVAS_ROWS / 16;
// Longest text (bytes) draw_text lays out.
constexpr int OSD_MAX_TEXT = 256;

// Draws text (single bytes and two-byte GB2312 codes from 0xA0 up) into a new
// zeroed canvas of width x 256 bytes (caller frees with free()); the text's
// pixels get colour. Outputs are zeroed first. *size is the bytes allocated,
// *width the row stride ((len + 2) * 8 * scale + 16 * scale, down to a
// multiple of 16 * scale), *height OSD_TEXT_HEIGHT.
// 0; -1 for a null text or output, a scale outside 1..OSD_MAX_SCALE or a text
// longer than OSD_MAX_TEXT; -2 when the canvas cannot be allocated.
int draw_text(const char *text, uint8_t **canvas, int *size, int *width, int *height, int colour, int scale);
// Draws the GB2312 glyph of the first two bytes of code with its top-left at
// (x, y); a code outside the font is skipped. 0, or -1 for a null canvas or
// code or a code shorter than 2 bytes.
int draw_hz(uint8_t *canvas, int x, int y, int stride, int ignored, const char *code, int colour, int scale);
// Draws the 8 x 16 glyph of code: 0, or -1 for a null canvas.
int draw_asc(uint8_t *canvas, int x, int y, int stride, int ignored, unsigned char code, int colour, int scale);

// Number of leading 1 bits of a UTF-8 byte (0 ASCII, 1 continuation, 2..6 lead).
int get_utf8_byte_num_for_word(int byte);
// GB2312 code (high byte first as a number) of a hanzi or of one of the five
// private-use code points U+E810..U+E814; 0 when it has none.
unsigned search_code_table(unsigned codePoint);
// Converts len bytes of UTF-8 at src into dst (dstSize bytes, zeroed by the
// caller; no terminator is written): ASCII copied; two-byte sequences copied
// as they are; three-byte sequences as their GB2312 code (high byte first) or,
// without one, as their code point low byte first; four- to six-byte
// sequences skipped with two destination bytes left as they are.
// 0; -1 for null arguments, a stray continuation or invalid lead byte, a
// sequence cut off by the end of the input, or a destination too small (dst
// then holds what fitted).
int utf8_2_gb2312(const char *src, int len, char *dst, int dstSize);
