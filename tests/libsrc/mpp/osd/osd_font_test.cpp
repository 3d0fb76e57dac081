// The OSD text rasteriser, its fonts and the UTF-8 to GB2312 conversion.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osd_font.h"

namespace {

// One canvas of draw_text, freed at the end of the scope.
struct Canvas {
    uint8_t *data = nullptr;
    int size = 0, width = 0, height = 0, result = 0;
    Canvas(const char *text, int scale, int colour = 255)
    {
        result = draw_text(text, &data, &size, &width, &height, colour, scale);
    }
    ~Canvas() { free(data); }
    int At(int x, int y) const { return data[size_t(y) * width + x]; }
    // Set pixels in the column range [x0, x1) of the glyph rows.
    int Lit(int x0, int x1, int rows) const
    {
        int n = 0;
        for (int y = 0; y < rows; y++)
            for (int x = x0; x < x1; x++)
                n += At(x, y) != 0;
        return n;
    }
};

// The fonts come from Unifont: two glyphs pinned byte for byte.
TEST(OsdFont, GlyphsAreUnifontsInTheTablesLayout)
{
    const unsigned char a[16] = {0x00, 0x00, 0x00, 0x00, 0x18, 0x24, 0x24, 0x42,
                                 0x42, 0x7E, 0x42, 0x42, 0x42, 0x42, 0x00, 0x00};
    EXPECT_EQ(memcmp(&g_szASC16['A' * 16], a, 16), 0);
    // U+4E00 is GB2312 0xD2BB: one bar on row 7, fifteen pixels wide.
    const unsigned char *yi = &g_szHZK16[((0xD2 - 0xA1) * 94 + (0xBB - 0xA1)) * 32];
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(yi[r * 2], r == 7 ? 0xFF : 0) << r;
        EXPECT_EQ(yi[r * 2 + 1], r == 7 ? 0xFE : 0) << r;
    }
    // Control codes draw nothing.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(g_szASC16['\n' * 16 + i], 0);
}

TEST(OsdFont, TextCanvasSizeAndScaledGlyphs)
{
    Canvas c("HELLO", 2, 200);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.width, 128); // (5 + 2) * 16 + 32 = 144, down to a multiple of 32
    EXPECT_EQ(c.size, 128 * 256);
    EXPECT_EQ(c.height, 64);
    // 'H' has its posts in glyph columns 1 and 6: on glyph row 5 (canvas
    // rows 10 and 11 at scale 2) canvas columns 2 and 3 are lit, 0 is not.
    EXPECT_EQ(c.At(2, 10), 200);
    EXPECT_EQ(c.At(3, 11), 200);
    EXPECT_EQ(c.At(0, 10), 0);
    EXPECT_GT(c.Lit(0, 80, 32), 100);
    EXPECT_EQ(c.Lit(80, 128, 64), 0) << "nothing right of the text";
    EXPECT_EQ(c.Lit(0, 128, 64) - c.Lit(0, 128, 32), 0) << "glyphs are 32 rows high at scale 2";
}

TEST(OsdFont, GbCodesAdvanceTwiceAsFarAsSingleBytes)
{
    Canvas hz("\xD2\xBB"
              "A",
              1);
    Canvas ascii("  A", 1);
    ASSERT_EQ(hz.result, 0);
    EXPECT_EQ(hz.Lit(0, 16, 16), 15) << "the bar of U+4E00";
    EXPECT_EQ(hz.Lit(16, 24, 16), ascii.Lit(16, 24, 16));
    EXPECT_GT(hz.Lit(16, 24, 16), 0);
}

TEST(OsdFont, UndrawableCodesKeepTheirPlaceAndACutCodeEndsTheText)
{
    // 0xA0 0xA1 has no glyph: blank, but the A after it is at x = 16.
    Canvas skipped("\xA0\xA1"
                   "A",
                   1);
    ASSERT_EQ(skipped.result, 0);
    EXPECT_EQ(skipped.Lit(0, 16, 16), 0);
    EXPECT_GT(skipped.Lit(16, 24, 16), 0);
    // A lead byte as the last byte is not drawn.
    Canvas cut("A\xD2", 1);
    Canvas plain("A", 1);
    ASSERT_EQ(cut.result, 0);
    EXPECT_EQ(cut.Lit(0, 8, 16), plain.Lit(0, 8, 16));
    EXPECT_EQ(cut.Lit(8, cut.width, 16), 0);
}

TEST(OsdFont, RefusedArgumentsLeaveZeroedOutputs)
{
    uint8_t *canvas = reinterpret_cast<uint8_t *>(1);
    int size = 5, width = 5, height = 5;
    EXPECT_EQ(draw_text(nullptr, &canvas, &size, &width, &height, 255, 1), -1);
    EXPECT_EQ(canvas, nullptr);
    EXPECT_EQ(size + width + height, 0);
    // Glyphs taller than the canvas's 256 rows or a line wider than it plans
    // would be drawn outside it.
    EXPECT_EQ(draw_text("A", &canvas, &size, &width, &height, 255, 0), -1);
    EXPECT_EQ(draw_text("A", &canvas, &size, &width, &height, 255, OSD_MAX_SCALE + 1), -1);
    std::string longText(OSD_MAX_TEXT + 1, 'x');
    EXPECT_EQ(draw_text(longText.c_str(), &canvas, &size, &width, &height, 255, 1), -1);
    Canvas biggest(std::string(OSD_MAX_TEXT, 'x').c_str(), OSD_MAX_SCALE);
    EXPECT_EQ(biggest.result, 0);
    uint8_t row[16] = {};
    EXPECT_EQ(draw_hz(row, 0, 0, 16, 0, "\xD2", 255, 1), -1);
    EXPECT_EQ(draw_hz(nullptr, 0, 0, 16, 0, "\xD2\xBB", 255, 1), -1);
    EXPECT_EQ(draw_asc(nullptr, 0, 0, 16, 0, 'A', 255, 1), -1);
}

TEST(OsdUtf8, LeadingOnesOfAByte)
{
    const int cases[][2] = {{0x41, 0}, {0x80, 1}, {0xC3, 2}, {0xE4, 3}, {0xF0, 4}, {0xFC, 6}, {0xFF, 8}};
    for (auto &c : cases)
        EXPECT_EQ(get_utf8_byte_num_for_word(c[0]), c[1]) << std::hex << c[0];
}

TEST(OsdUtf8, CodeTableHoldsTheHanziAndThePrivateCodes)
{
    EXPECT_EQ(search_code_table(0x4E00), 0xD2BBu);
    EXPECT_EQ(search_code_table(0x9F44), 0xF7FEu); // the last hanzi
    EXPECT_EQ(search_code_table(0x554A), 0xB0A1u); // the first
    EXPECT_EQ(search_code_table(0xE810), 0xD7FAu);
    EXPECT_EQ(search_code_table(0xE814), 0xD7FEu);
    EXPECT_EQ(search_code_table(0x3000), 0u) << "symbols are not in the table";
    EXPECT_EQ(search_code_table(0x41), 0u);
    EXPECT_EQ(search_code_table(0x4E02), 0u) << "a hanzi outside GB2312";
}

struct Utf8Case {
    const char *name;
    std::string in;
    int result;
    std::vector<uint8_t> out; // first bytes of a destination filled with 0xEE
};

void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }

class OsdUtf8Convert : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(OsdUtf8Convert, BytesAsTheNameFieldReceivesThem)
{
    const Utf8Case &c = GetParam();
    char dst[8];
    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(utf8_2_gb2312(c.in.data(), int(c.in.size()), dst, 6), c.result);
    std::vector<uint8_t> got(dst, dst + c.out.size());
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(uint8_t(dst[6]), 0xEE) << "nothing past the given size";
}

INSTANTIATE_TEST_SUITE_P(Cases, OsdUtf8Convert,
                         ::testing::Values(Utf8Case{"Ascii", "Cam", 0, {'C', 'a', 'm', 0xEE}},
                                           Utf8Case{"Hanzi", "\xE4\xB8\x80", 0, {0xD2, 0xBB, 0xEE}},
                                           Utf8Case{"TwoByteCopied", "\xC3\xA9", 0, {0xC3, 0xA9, 0xEE}},
                                           // U+3042 has no GB2312 code here: its code point, low byte first.
                                           Utf8Case{"OutsideTableAsCodePoint", "\xE3\x81\x82", 0, {0x42, 0x30, 0xEE}},
                                           Utf8Case{"PrivateUse", "\xEE\xA0\x90", 0, {0xD7, 0xFA}},
                                           Utf8Case{"FourByteSkippedLeavesTwo",
                                                    "\xF0\x9F\x98\x80"
                                                    "A",
                                                    0,
                                                    {0xEE, 0xEE, 'A', 0xEE}},
                                           Utf8Case{"StrayContinuation",
                                                    "A\x80"
                                                    "B",
                                                    -1,
                                                    {'A', 0xEE}},
                                           Utf8Case{"CutSequence", "A\xE4\xB8", -1, {'A', 0xEE}},
                                           Utf8Case{"DestinationFull",
                                                    "\xE4\xB8\x80\xE4\xB8\x80\xE4\xB8\x80\xE4\xB8\x80",
                                                    -1,
                                                    {0xD2, 0xBB, 0xD2, 0xBB, 0xD2, 0xBB, 0xEE}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
