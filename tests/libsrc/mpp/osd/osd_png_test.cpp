// The logo's PNG reader and writer: colour types made by a Python writer,
// corrupt and oversized files, and the round trip.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "osd_png.h"
#include "test_support.h"

namespace {

// Checks the logo's PNG code against files made for each case in a temporary root. Make runs a
// Python writer and WriteRaw stores arbitrary bytes; Decode then hands the file to decode_png and
// returns the pixels as a vector, leaving size, depth and alpha in the caller's record. Without
// alpha the expected bytes are in B, G, R order, with alpha in R, G, B, A. The last test goes the
// other way, from write_png_file back through Decode and through ffmpeg.
class OsdPng : public TempRoot {
protected:
    // A PNG at the sandbox path abs (see make_png.py); true when written.
    bool Make(const std::string &abs, int w, int h, int type, int depth, const std::vector<int> &samples)
    {
        std::string cmd = "/usr/bin/python3 " + SourceDir() + "/tests/libsrc/mpp/osd/make_png.py '" + Path(abs) + "' " +
                          std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(type) + " " +
                          std::to_string(depth);
        for (int s : samples)
            cmd += " " + std::to_string(s);
        int status = -1;
        // The script's output is captured only to keep it off the console; the exit status
        // decides, and starting at -1 keeps an unset status from passing as success.
        RunCapture(cmd + " 2>&1", &status);
        return status == 0;
    }
    std::vector<uint8_t> Decode(const std::string &abs, PngImage *img, int *result)
    {
        *img = {};
        *result = decode_png(abs.c_str(), img);
        std::vector<uint8_t> bytes;
        // Rows are packed without padding: a 2 x 1 image with alpha gives 2 * 1 * 4 = 8 bytes. A
        // failed decode returns an empty vector.
        if (*result == 0)
            bytes.assign(img->data, img->data + size_t(img->width) * img->height * (img->alpha ? 4 : 3));
        // The decoder's buffer belongs to the caller. It is freed whatever the result, which is
        // harmless for null, and the pointer is cleared because tests go on reading the record's
        // other fields.
        free(img->data);
        img->data = nullptr;
        return bytes;
    }
    void WriteRaw(const std::string &abs, const std::string &bytes)
    {
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // a test opens it.
        std::ofstream(Path(abs), std::ios::binary) << bytes;
    }
    std::string ReadRaw(const std::string &abs)
    {
        std::ifstream in(Path(abs), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(OsdPng, RgbaKeepsItsBytesAndRgbTurnsToBgr)
{
    ASSERT_TRUE(Make("/data/rgba.png", 2, 1, 6, 8, {1, 2, 3, 4, 250, 251, 252, 253}));
    PngImage img;
    int result;
    EXPECT_EQ(Decode("/data/rgba.png", &img, &result), (std::vector<uint8_t>{1, 2, 3, 4, 250, 251, 252, 253}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(img.alpha, 1u);
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.height, 1u);
    EXPECT_EQ(img.bitDepth, 8u);

    // One pixel per row shows that the swap stays within each pixel: 10, 20, 30 becomes 30, 20,
    // 10.
    ASSERT_TRUE(Make("/data/rgb.png", 1, 2, 2, 8, {10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(Decode("/data/rgb.png", &img, &result), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
    EXPECT_EQ(img.alpha, 0u);
    EXPECT_EQ(img.height, 2u);
}

// Sixteen-bit channels come out as their high bytes, rows of width x 3 or 4.
TEST_F(OsdPng, SixteenBitImagesAreReducedToEightBits)
{
    // The low byte is dropped, not rounded in: 0xAA00 must give 0xAA, where scaling by 255 / 65535
    // would give 0xA9.
    ASSERT_TRUE(Make(
        "/data/rgb16.png", 3, 2, 2, 16,
        {0x1234, 0x5678, 0x9ABC, 0xFFFF, 0, 0x0100, 1, 2, 3, 0xAA00, 0xBB00, 0xCC00, 0, 0, 0, 0x8000, 0x8000, 0x8000}));
    PngImage img;
    int result;
    std::vector<uint8_t> px = Decode("/data/rgb16.png", &img, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(img.bitDepth, 8u);
    EXPECT_EQ(px, (std::vector<uint8_t>{0x9A, 0x56, 0x12, 0x01, 0x00, 0xFF, 0, 0, 0, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0x80,
                                        0x80, 0x80}));
    ASSERT_TRUE(Make("/data/rgba16.png", 1, 1, 6, 16, {0x1100, 0x2200, 0x3300, 0x4400}));
    EXPECT_EQ(Decode("/data/rgba16.png", &img, &result), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(OsdPng, PaletteExpandsToRgbAndGreyIsRefused)
{
    // The samples are palette indexes: 2 comes out as B, G, R 255, 0, 0, which is blue, and 3 as
    // white.
    ASSERT_TRUE(Make("/data/pal.png", 2, 1, 3, 8, {2, 3}));
    PngImage img;
    int result;
    EXPECT_EQ(Decode("/data/pal.png", &img, &result), (std::vector<uint8_t>{255, 0, 0, 255, 255, 255}));
    EXPECT_EQ(img.alpha, 0u);
    for (int type : {0, 4}) {
        // Type 0 has one sample per pixel, type 4 a second one for alpha.
        ASSERT_TRUE(Make("/data/grey.png", 1, 1, type, 8, std::vector<int>(type == 0 ? 1 : 2, 9)));
        Decode("/data/grey.png", &img, &result);
        EXPECT_EQ(result, -1) << "colour type " << type;
    }
}

TEST_F(OsdPng, BrokenFilesAreRefused)
{
    PngImage img;
    int result;
    // Fewer than 8 bytes pass the signature test and fail to decode.
    WriteRaw("/data/short.png", "\x89PNG");
    FILE *f = nullptr;
    EXPECT_EQ(check_is_png(&f, "/data/short.png"), 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    Decode("/data/short.png", &img, &result);
    EXPECT_EQ(result, -1);

    WriteRaw("/data/text.png", "not a png at all");
    EXPECT_NE(check_is_png(&f, "/data/text.png"), 0);
    // A wrong signature still leaves the file open for the caller to close; the missing file below
    // leaves nothing to close.
    fclose(f);
    Decode("/data/text.png", &img, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(check_is_png(&f, "/data/missing.png"), -1);
    Decode("/data/missing.png", &img, &result);
    EXPECT_EQ(result, -1);

    // Image data cut short.
    ASSERT_TRUE(Make("/data/ok.png", 8, 8, 6, 8, std::vector<int>(8 * 8 * 4, 77)));
    std::string whole = ReadRaw("/data/ok.png");
    // A PNG ends in a 12-byte IEND chunk, so losing 20 bytes also removes the checksum and last 4
    // data bytes of the chunk before it.
    WriteRaw("/data/cut.png", whole.substr(0, whole.size() - 20));
    Decode("/data/cut.png", &img, &result);
    EXPECT_EQ(result, -1);
    // Wider than any logo may be.
    ASSERT_TRUE(Make("/data/wide.png", PNG_MAX_SIDE + 1, 1, 2, 8, std::vector<int>((PNG_MAX_SIDE + 1) * 3, 5)));
    Decode("/data/wide.png", &img, &result);
    EXPECT_EQ(result, -1);
}

TEST_F(OsdPng, WrittenImagesDecodeToTheSameRecord)
{
    for (int alpha : {1, 0}) {
        std::vector<uint8_t> pixels;
        // At most 24 bytes are made, the last 23 * 11 = 253, so no value wraps or repeats and a
        // misplaced byte shows.
        for (int i = 0; i < 3 * 2 * (alpha ? 4 : 3); i++)
            pixels.push_back(uint8_t(i * 11));
        PngImage out{3, 2, 8, uint32_t(alpha), pixels.data()};
        ASSERT_EQ(write_png_file("/data/out.png", &out), 0);
        PngImage img;
        int result;
        EXPECT_EQ(Decode("/data/out.png", &img, &result), pixels) << "alpha " << alpha;
        EXPECT_EQ(img.alpha, uint32_t(alpha));
    }
    // The file holds R, G, B: a B, G, R record of (1, 2, 3) is the pixel (3, 2, 1).
    uint8_t bgr[3] = {1, 2, 3};
    PngImage one{1, 1, 8, 0, bgr};
    ASSERT_EQ(write_png_file("/data/one.png", &one), 0);
    // The round trip would also pass if writer and reader both left out the swap, so ffmpeg reads
    // the file independently. Its error output is not merged in, as that would mix with the raw
    // pixels.
    int status = -1;
    std::string rgb =
        RunCapture("ffmpeg -v error -i '" + Path("/data/one.png") + "' -f rawvideo -pix_fmt rgb24 -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rgb, std::string("\x03\x02\x01", 3));
    EXPECT_EQ(write_png_file("/nofolder/x.png", &one), -1);
}

} // namespace
