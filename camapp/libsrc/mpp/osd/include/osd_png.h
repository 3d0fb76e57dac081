// PNG reading and writing over libpng for the OSD logo.
#pragma once
#include <cstdint>
#include <cstdio>

// A decoded image: RGBA bytes (alpha 1) or B, G, R bytes (alpha 0), rows
// packed; data is malloc'ed and owned by the caller after decode_png.
struct PngImage {
    uint32_t width;
    uint32_t height;
    uint32_t bitDepth;
    uint32_t alpha;
    uint8_t *data;
};

// Largest logo side decode_png accepts, in pixels.
constexpr uint32_t PNG_MAX_SIDE = 2048;

// Opens path for reading into *file (handed back open): 0 when it starts with
// the PNG signature or holds fewer than 8 bytes, another value when the first
// 8 bytes differ; -1 when it cannot be opened.
int check_is_png(FILE **file, const char *path);
// Decodes an RGBA or RGB PNG (8 or 16 bits a channel, 16 bits reduced to 8;
// palette images expand to RGB or RGBA) into image. 0, or -1 for a file that
// is not a PNG, is corrupt, is larger than PNG_MAX_SIDE either way, or has
// another colour type (grey among them).
int decode_png(const char *path, PngImage *image);
// Writes image (8-bit RGBA or B, G, R as decode_png gives) as a PNG: 0 or -1.
int write_png_file(const char *path, const PngImage *image);
