/*
 * Reads PNG files into a malloc'ed pixel buffer and writes such buffers back, with paths resolved
 * through RootPath. decode_png has check_is_png open the file and test its signature, lets libpng
 * decode the whole picture, then copies the rows into one tightly packed block. Four-channel
 * pixels keep the file's R, G, B, A order while three-channel ones are stored as B, G, R;
 * image->alpha records which, and write_png_file depends on it to restore the order.
 */
#include "osd_png.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_log.h"
#include "root_path.h"

namespace {

// libpng reports errors by longjmp; every call that can fail runs inside one
// of these frames, and nothing with a destructor lives across them.
void PngError(png_structp png, png_const_charp message)
{
    fprintf(stderr, "libpng: %s\n", message);
    // libpng requires that its error handler does not return; the jump lands at the setjmp of the
    // function that made the call.
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

} // namespace

// 0 means the signature matches or the file is under 8 bytes; any other value means no match or no
// file. Whenever the open succeeded, *file stays open, even on a mismatch, and the caller must
// close it.
int check_is_png(FILE **file, const char *path)
{
    if (file == nullptr || path == nullptr)
        return -1;
    *file = fopen(RootPath(path).c_str(), "rb");
    if (*file == nullptr) {
        printf("open failed ...1\n");
        return -1;
    }
    unsigned char sig[8];
    size_t n = fread(sig, 1, sizeof sig, *file);
    if (n < sizeof sig)
        return 0; // too short to tell: the decoder finds out
    return png_sig_cmp(sig, 0, sizeof sig);
}

int decode_png(const char *path, PngImage *image)
{
    if (image == nullptr)
        return -1;
    FILE *fp = nullptr;
    if (check_is_png(&fp, path) != 0) {
        printf("file is not png ...\n");
        if (fp != nullptr)
            fclose(fp);
        return -1;
    }
    __android_log_print(3, "common", "launcher[%s] ...\n", PNG_LIBPNG_VER_STRING);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // One test covers both creations, as info stays null when png could not be made; destroying a
    // null png does nothing.
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        fclose(fp);
        return -1;
    }
    // A logo is small: a huge declared size is refused before any row is
    // allocated, and so are runaway ancillary chunks.
    png_set_user_limits(png, PNG_MAX_SIDE, PNG_MAX_SIDE);
    png_set_chunk_cache_max(png, 128);
    png_set_chunk_malloc_max(png, 1 << 20);
    // The pointer itself is volatile because it changes after setjmp; otherwise its value would be
    // indeterminate when the error path frees it.
    uint8_t *volatile data = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        free(data);
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(fp);
        return -1;
    }
    // check_is_png has consumed the first 8 bytes, and libpng expects to read the signature
    // itself.
    rewind(fp);
    png_init_io(png, fp);
    // Expand palettes, low-depth grey and transparency; 16-bit channels are
    // reduced to 8 so every row is width x channels bytes.
    png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16, nullptr);
    // These getters now describe the expanded rows, not the file: a palette picture reports 3
    // channels, or 4 with transparency. Grey stays at 1 or 2 channels and is refused in the last
    // branch.
    int channels = png_get_channels(png, info);
    int colorType = png_get_color_type(png, info);
    // The image's fields are filled before the outcome is known, so they mean something only when
    // the function returns 0.
    image->bitDepth = png_get_bit_depth(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    __android_log_print(3, "common", "channels = %d color_type = %d bit_depth = %d width = %d height = %d ...\n",
                        channels, colorType, int(image->bitDepth), int(image->width), int(image->height));
    // The rows belong to png and info and vanish with them, hence the copy into a separate buffer.
    png_bytepp rows = png_get_rows(png, info);
    size_t w = image->width, h = image->height;
    size_t rowBytes = png_get_rowbytes(png, info);
    int result = -1;
    // The row length check keeps the copy inside libpng's row: a width of 100 needs at least 400
    // bytes.
    if ((colorType == PNG_COLOR_TYPE_RGBA || channels == 4) && rowBytes >= w * 4) {
        image->alpha = 1;
        size_t size = w * h * 4;
        __android_log_print(3, "common", "size=%zu\n", size);
        data = static_cast<uint8_t *>(malloc(size));
        if (data != nullptr) {
            for (size_t y = 0; y < h; y++)
                memcpy(data + y * w * 4, rows[y], w * 4);
            result = 0;
        }
    } else if ((colorType == PNG_COLOR_TYPE_RGB || channels == 3) && rowBytes >= w * 3) {
        image->alpha = 0;
        data = static_cast<uint8_t *>(malloc(w * h * 3));
        if (data != nullptr) {
            for (size_t y = 0; y < h; y++)
                for (size_t x = 0; x < w; x++) {
                    const png_byte *px = rows[y] + x * 3;
                    uint8_t *out = data + (y * w + x) * 3;
                    out[0] = px[2];
                    out[1] = px[1];
                    out[2] = px[0];
                }
            result = 0;
        }
    } else {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(fp);
        return -1;
    }
    // data is handed over only on success. The caller then owns it and must free() it; whatever
    // image->data held before is not released.
    if (result != 0)
        printf("malloc rgba faile ...\n");
    else
        image->data = data;
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(fp);
    return result;
}

int write_png_file(const char *path, const PngImage *image)
{
    // Only 8-bit samples are accepted, since the row arithmetic below takes one byte per channel
    // and no padding between rows.
    if (path == nullptr || image == nullptr || image->data == nullptr || image->width == 0 || image->height == 0 ||
        image->bitDepth != 8)
        return -1;
    // An existing file is truncated here, so a later failure leaves an incomplete one behind.
    FILE *fp = fopen(RootPath(path).c_str(), "wb");
    if (fp == nullptr) {
        printf("open failed ...2\n");
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) {
        printf("png_create_write_struct failed ...\n");
        fclose(fp);
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        printf("png_create_info_struct failed ...\n");
        png_destroy_write_struct(&png, nullptr);
        fclose(fp);
        return -1;
    }
    size_t px = image->alpha ? 4 : 3, w = image->width, h = image->height;
    png_bytep row = static_cast<png_bytep>(malloc(w * px));
    // A failed malloc and any later libpng error share this exit. row is set before setjmp and not
    // changed afterwards, so it needs no volatile.
    if (row == nullptr || setjmp(png_jmpbuf(png))) {
        printf("error during init_io ...\n");
        free(row);
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        return -1;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, image->width, image->height, 8, image->alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    printf(image->alpha ? "have alpha ...\n" : "not have alpha ...\n");
    png_write_info(png, info);
    // Rows go out one at a time in the file's order: RGBA as decode_png
    // keeps it, B, G, R reversed back to R, G, B.
    for (size_t y = 0; y < h; y++) {
        const uint8_t *in = image->data + y * w * px;
        // With px = 3, k = 0, 1, 2 read in[2], in[1], in[0] of the pixel.
        for (size_t x = 0; x < w; x++)
            for (size_t k = 0; k < px; k++)
                row[x * px + k] = in[x * px + (image->alpha ? k : px - 1 - k)];
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    free(row);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only at fclose, so a full disk can first show up here.
    return fclose(fp) == 0 ? 0 : -1;
}
