// UTF-8 to GB2312 for the OSD camera name: UTF-8 -> UCS-2 (two bytes per
// character, high byte first) -> GB2312 by the table of the GB2312 set.
#pragma once
#include <cstddef>
#include <cstdint>

struct UnicodeGb2312Pair {
    uint16_t unicode;
    uint16_t gb2312;  // high byte first on output
};

// Sorted by code point; generated from iconv's GB2312 converter.
extern const UnicodeGb2312Pair Unicode_GB2312[];
extern const int Unicode_GB2312_Count;
// Number of entries in use, set by InitTransformationTable.
extern int TableLen;

constexpr int GB2312_NAME_SIZE = 30;

// Converts text into out (GB2312_NAME_SIZE bytes, cleared first), NUL-
// terminated; a longer result is cut before the character that does not fit.
// 0 done; -1 for a null text, or when a character has no GB2312 code (out
// then holds the text before it).
int fromutf8Togb2312(const char *text, char *out);

// Sequence length of a UTF-8 lead byte (its leading 1 bits; 0 for ASCII) and
// the mask of its payload bits.
int GetUtf8ByteNumber(unsigned char lead, unsigned char *mask);
// UCS-2 buffer size for text: 2 per character plus 3; 1 for ""; -1 for null.
int GetUTF8ToUnicodeLength(const char *text);
// Writes each character as two bytes (ASCII as 0 and the byte) and a two-byte
// terminator. Malformed or non-BMP sequences become U+FFFD. Returns the bytes
// written before the terminator, -1 when out is too small.
int UTF8ToUnicode(const char *text, unsigned char *out, int size);
// Bytes of a UCS-2 text up to its 0x0000 terminator.
int GetUnicodeLength(const unsigned char *ucs2);
// GB2312 buffer size for len bytes of UCS-2 (with the terminator).
int GetUnicodeToGB2312Length(int len);
// Characters up to 0xA0 become one byte, others their two-byte GB2312 code.
// Returns the bytes written (NUL-terminated), -1 for a character without a
// code or an output that would overflow.
int FromUnicodeToGb2312(const unsigned char *ucs2, int len, char *out, int size);
void InitTransformationTable();

// The bytes the overlay font (ASCII and GB2312) draws for a camera name: a
// name that is UTF-8 text becomes its GB2312 form, each character without
// one a space, so it is drawn as far as the font goes; any other name (the
// GB2312 bytes of the PC tool) as it is. out: size bytes, terminated, cut
// between characters.
void Gb2312ForFont(const char *name, char *out, size_t size);
