/*
 * Checks the conversion of UTF-8 text to GB2312 through two entry points that treat unconvertible
 * characters differently. fromutf8Togb2312 stops at such a character and returns -1, keeping what
 * it converted so far, while Gb2312ForFont writes a blank and goes on. Most tests of the first go
 * through Convert, which also checks that the output is terminated. The lookup table and the
 * intermediate steps are tested on their own, and one test reads results back with the iconv
 * command, so it needs that tool and a writable /tmp.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "test_support.h"
#include "utf8_gb2312.h"

static std::string Convert(const char *text, int *ret = nullptr)
{
    char out[GB2312_NAME_SIZE];
    // The non-zero fill makes a missing terminator visible to the memchr check below.
    memset(out, 0x55, sizeof out);
    int r = fromutf8Togb2312(text, out);
    if (ret)
        *ret = r;
    EXPECT_NE(memchr(out, 0, sizeof out), nullptr) << "not terminated";
    // Returned on failure too, so callers can check the part converted before the error.
    return out;
}

TEST(Gb2312, TableIsTheFullSetSortedByCodePoint)
{
    // Called first because this test reads the table directly and not through a conversion.
    InitTransformationTable();
    EXPECT_EQ(TableLen, 7445);
    // The comparison is strict, so a duplicate code point fails as well as a misplaced one.
    for (int i = 1; i < TableLen; i++)
        ASSERT_LT(Unicode_GB2312[i - 1].unicode, Unicode_GB2312[i].unicode);
}

TEST(Gb2312, AsciiAndChineseConvert)
{
    // Neither of the expected results 0 and -1, so a result that was never stored is noticed.
    int ret = -2;
    std::string abc = Convert("abc", &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(abc, "abc");
    std::string zhong = Convert("\xe4\xb8\xad", &ret); // U+4E2D
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(zhong, "\xd6\xd0");
    EXPECT_EQ(Convert("", &ret), "");
    EXPECT_EQ(ret, 0);
    char out[GB2312_NAME_SIZE];
    EXPECT_EQ(fromutf8Togb2312(nullptr, out), -1);
}

// iconv reads back what the converter writes, for names of every kind.
TEST(Gb2312, IconvReadsBackConvertedNames)
{
    const char *names[] = {
        "Camera 01",
        "\xe5\xae\xa2\xe5\x8e\x85\xe6\x91\x84\xe5\x83\x8f\xe5\xa4\xb4",  // 客厅摄像头
        "\xe5\x8d\xa7\xe5\xae\xa4-2\xe5\x8f\xb7",                          // 卧室-2号
        "\xe3\x80\x90\xe9\x97\xa8\xe5\x8f\xa3\xe3\x80\x91\xe3\x83\xbb\xe2\x84\x83", // 【门口】・℃
        "\xce\xb1\xce\xb2\xd0\x96",                                        // αβЖ
    };
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/gb-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char *name : names) {
        int ret = -2;
        std::string gb = Convert(name, &ret);
        ASSERT_EQ(ret, 0) << name;
        std::string path = std::string(dir) + "/name";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before iconv opens it.
        std::ofstream(path, std::ios::binary) << gb;
        int status = -1;
        std::string back = RunCapture("iconv -f GB2312 -t UTF-8 " + path, &status);
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(back, name);
    }
    RunCapture(std::string("rm -rf ") + dir);
}

TEST(Gb2312, LongNameIsCutAtACharacterBoundary)
{
    std::string name;
    for (int i = 0; i < 20; i++)
        name += "\xe4\xb8\xad"; // 20 x 2 GB2312 bytes
    std::string gb = Convert(("a" + name).c_str());
    // 1 + 14 x 2 = 29 bytes. Without the "a" the result is 28, not 29, because half of a fifteenth
    // character must not be written.
    EXPECT_EQ(gb.size(), 29u); // "a" and 14 whole characters
    EXPECT_EQ(gb.substr(1, 2), "\xd6\xd0");
    EXPECT_EQ(Convert(name.c_str()).size(), 28u);
}

TEST(Gb2312, CharactersWithoutCodeEndTheConversion)
{
    // The literals are split before "cd" because c and d are hex digits and would otherwise be
    // read as part of the \x escape.
    struct { const char *in, *prefix; } cases[] = {
        {"ab\xf0\x9f\x98\x80" "cd", "ab"},    // emoji outside the BMP
        {"ab\xea\xb0\x80" "cd", "ab"},        // Hangul: not in GB2312
        {"ab\xe4\xb8" "cd", "ab"},            // cut-short sequence
        {"ab\x80\x80", "ab"},                 // stray continuation bytes
        {"\xff\xfe", ""},                     // invalid lead bytes
    };
    for (auto &c : cases) {
        int ret = 0;
        EXPECT_EQ(Convert(c.in, &ret), c.prefix) << c.in;
        EXPECT_EQ(ret, -1) << c.in;
    }
}

TEST(Gb2312, StepsSizeTheirBuffers)
{
    unsigned char mask = 0;
    // A single-byte character is reported as 0, not 1. The mask selects the payload bits of the
    // lead byte: 0xE4 & 0x0F = 4, the top digit of U+4E2D.
    EXPECT_EQ(GetUtf8ByteNumber('a', &mask), 0);
    EXPECT_EQ(mask, 0x7F);
    EXPECT_EQ(GetUtf8ByteNumber(0xE4, &mask), 3);
    EXPECT_EQ(mask, 0x0F);
    EXPECT_EQ(GetUTF8ToUnicodeLength(nullptr), -1);
    EXPECT_EQ(GetUTF8ToUnicodeLength(""), 1);
    EXPECT_EQ(GetUTF8ToUnicodeLength("a\xe4\xb8\xad"), 7);
    unsigned char ucs[8];
    // Two bytes per character, high byte first, so the text becomes 00 61 4E 2D. The returned 4
    // leaves out the terminator.
    EXPECT_EQ(UTF8ToUnicode("a\xe4\xb8\xad", ucs, sizeof ucs), 4);
    EXPECT_EQ(ucs[0], 0);
    EXPECT_EQ(ucs[1], 'a');
    EXPECT_EQ(ucs[2], 0x4E);
    EXPECT_EQ(ucs[3], 0x2D);
    EXPECT_EQ(GetUnicodeLength(ucs), 4);
    char gb[4];
    // One byte for "a" and two for the Chinese character make 3. The next call shows that a buffer
    // of exactly 3 is refused, as there must be room beyond the text.
    EXPECT_EQ(FromUnicodeToGb2312(ucs, 4, gb, sizeof gb), 3);
    EXPECT_EQ(FromUnicodeToGb2312(ucs, 4, gb, 3), -1);
    // Three characters take 6 bytes, so a size of 6 is again an exact fit and is refused.
    EXPECT_EQ(UTF8ToUnicode("abc", ucs, 6), -1);
}

// What the overlay font draws of a camera name: UTF-8 text in its GB2312
// form, a character the font lacks as a blank; other bytes (a GB2312 name)
// as they are.
struct FontCase {
    const char *name;
    std::string stored, drawn;
};

class Gb2312Font : public ::testing::TestWithParam<FontCase> {};

TEST_P(Gb2312Font, NameIsDrawnAsFarAsTheFontGoes)
{
    char out[32];
    // Bytes the function leaves unwritten show up as X in the comparison.
    memset(out, 'X', sizeof out);
    Gb2312ForFont(GetParam().stored.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), GetParam().drawn);
}

// A character that cannot be drawn becomes one blank whatever its UTF-8 length: two bytes for ñ,
// four for the emoji. FillsTheField offers 15 letters and 9 Chinese characters, 33 bytes in
// GB2312; 15 + 8 x 2 = 31 plus the terminator fills the 32-byte buffer, so the ninth is dropped
// whole.
INSTANTIATE_TEST_SUITE_P(
    Names, Gb2312Font,
    ::testing::Values(FontCase{"Ascii", "Gate 2", "Gate 2"},
                      FontCase{"Utf8Chinese", "\xe5\xa4\xa7\xe9\x97\xa8", "\xb4\xf3\xc3\xc5"}, // 大门
                      FontCase{"Gb2312", "\xb4\xf3\xc3\xc5", "\xb4\xf3\xc3\xc5"},              // as it is
                      FontCase{"PinyinLetter", "caf\xc3\xa9", "caf\xa8\xa6"},                  // é is in the set
                      FontCase{"NotInTheSet", "Se\xc3\xb1or", "Se or"},                        // ñ is not
                      FontCase{"Emoji", "Cam \xf0\x9f\x93\xb7!", "Cam  !"},
                      FontCase{"FillsTheField",
                               std::string(15, 'a') + "\xe9\x97\xa8\xe9\x97\xa8\xe9\x97\xa8" +
                                   "\xe9\x97\xa8\xe9\x97\xa8\xe9\x97\xa8\xe9\x97\xa8\xe9\x97\xa8\xe9\x97\xa8",
                               std::string(15, 'a') +
                                   "\xc3\xc5\xc3\xc5\xc3\xc5\xc3\xc5\xc3\xc5\xc3\xc5\xc3\xc5\xc3\xc5"}),
    [](const ::testing::TestParamInfo<FontCase> &i) { return std::string(i.param.name); });
