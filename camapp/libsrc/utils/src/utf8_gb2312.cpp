/*
 * Converts UTF-8 to GB2312 in two stages: NextChar decodes each character to a 16-bit unit, stored
 * high byte first, and LookUp then finds its code in Unicode_GB2312. That table must be sorted by
 * unicode, since the search is binary. fromutf8Togb2312 runs both stages for a buffer of
 * GB2312_NAME_SIZE bytes and fails on a character the table lacks. Gb2312ForFont writes a space
 * for such a character, and copies a name that is not valid UTF-8 as it stands.
 */
#include "utf8_gb2312.h"

#include "utf8_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

int TableLen = 0;

static constexpr uint16_t kReplacement = 0xFFFD;

void InitTransformationTable()
{
    if (TableLen == 0)
        TableLen = Unicode_GB2312_Count;
}

int GetUtf8ByteNumber(unsigned char lead, unsigned char *mask)
{
    int n = 0;
    while (n < 8 && (lead & (0x80 >> n)))
        n++;
    // For lead 0xE4, n is 3 and the mask is 0xFF >> 4 = 0x0F, the payload bits of the lead.
    if (mask != nullptr)
        *mask = n == 0 ? 0x7F : static_cast<unsigned char>(0xFF >> (n + 1));
    return n;
}

// Decodes one character at text; advances text past it.
static uint16_t NextChar(const unsigned char *&text)
{
    unsigned char mask;
    int n = GetUtf8ByteNumber(*text, &mask);
    if (n == 0)
        return *text++;
    if (n == 1 || n > 4) { // a stray continuation byte or an invalid lead
        text++;
        return kReplacement;
    }
    uint32_t cp = *text++ & mask;
    for (int i = 1; i < n; i++) {
        // The terminating zero is no continuation byte either, so a character cut off at the end
        // of the text does not lead the read past it.
        if ((*text & 0xC0) != 0x80) // cut short: resume at this byte
            return kReplacement;
        cp = cp << 6 | (*text++ & 0x3F);
    }
    // Surrogates and code points above 0xFFFF do not fit one unit; their bytes are already
    // consumed, so the whole sequence yields a single replacement.
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kReplacement;
    return static_cast<uint16_t>(cp);
}

int GetUTF8ToUnicodeLength(const char *text)
{
    if (text == nullptr)
        return -1;
    if (*text == '\0')
        return 1;
    int chars = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        NextChar(p);
        chars++;
    }
    // Two bytes per character, two for the terminator and one spare: "ab" gives 7.
    return chars * 2 + 3;
}

int UTF8ToUnicode(const char *text, unsigned char *out, int size)
{
    int pos = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        uint16_t c = NextChar(p);
        // Keeps two bytes free for the terminator.
        if (pos + 2 > size - 2)
            return -1;
        out[pos++] = static_cast<unsigned char>(c >> 8);
        out[pos++] = static_cast<unsigned char>(c);
    }
    // An empty text's buffer holds one byte (GetUTF8ToUnicodeLength).
    for (int i = pos; i < pos + 2 && i < size; i++)
        out[i] = 0;
    return size > 0 ? pos : -1;
}

int GetUnicodeLength(const unsigned char *ucs2)
{
    int len = 0;
    while (ucs2[len] != 0 || ucs2[len + 1] != 0)
        len += 2;
    return len;
}

int GetUnicodeToGB2312Length(int len)
{
    // A character takes at most two bytes in either form, so the text cannot grow; the extra byte
    // is the terminator.
    return len + 1;
}

static int LookUp(uint16_t cp)
{
    InitTransformationTable();
    const UnicodeGb2312Pair *end = Unicode_GB2312 + TableLen;
    const UnicodeGb2312Pair *it = std::lower_bound(
        Unicode_GB2312, end, cp, [](const UnicodeGb2312Pair &p, uint16_t v) { return p.unicode < v; });
    return it != end && it->unicode == cp ? it->gb2312 : -1;
}

int FromUnicodeToGb2312(const unsigned char *ucs2, int len, char *out, int size)
{
    int pos = 0;
    int ret = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        uint16_t c = static_cast<uint16_t>(ucs2[i] << 8 | ucs2[i + 1]);
        if (c <= 0xA0) {
            if (pos + 1 >= size) {
                ret = -1;
                break;
            }
            out[pos++] = static_cast<char>(c);
            continue;
        }
        int gb = LookUp(c);
        // The >= leaves room for the terminator, so the converted prefix is a proper string even
        // on failure.
        if (gb < 0 || pos + 2 >= size) {
            ret = -1;
            break;
        }
        out[pos++] = static_cast<char>(gb >> 8);
        out[pos++] = static_cast<char>(gb & 0xFF);
    }
    if (size > 0)
        out[pos] = '\0';
    return ret < 0 ? -1 : pos;
}

int fromutf8Togb2312(const char *text, char *out)
{
    memset(out, 0, GB2312_NAME_SIZE);
    int ucsSize = GetUTF8ToUnicodeLength(text);
    if (ucsSize < 0)
        return -1;
    std::vector<unsigned char> ucs2(static_cast<size_t>(ucsSize));
    int ucsLen = UTF8ToUnicode(text, ucs2.data(), ucsSize);
    if (ucsLen < 0)
        return -1;
    // The result is at most as long as the UCS-2 text; cutting it to the name
    // size happens at a character boundary.
    std::vector<char> gb(static_cast<size_t>(GetUnicodeToGB2312Length(ucsLen)));
    int gbLen = FromUnicodeToGb2312(ucs2.data(), ucsLen, gb.data(), static_cast<int>(gb.size()));
    int kept = 0;
    for (int i = 0; gb[i] != '\0';) {
        // Matches FromUnicodeToGb2312, which writes values up to 0xA0 as single bytes; a higher
        // byte is taken as the first of a pair.
        int step = static_cast<unsigned char>(gb[i]) > 0xA0 ? 2 : 1;
        if (kept + step > GB2312_NAME_SIZE - 1)
            break;
        kept += step;
        i += step;
    }
    memcpy(out, gb.data(), static_cast<size_t>(kept));
    // On an unconvertible character the text before it is already in out, although the result is
    // -1.
    return gbLen < 0 ? -1 : 0;
}

void Gb2312ForFont(const char *name, char *out, size_t size)
{
    if (size == 0)
        return;
    const size_t n = strlen(name);
    if (!Utf8TextValid(name, n)) {
        snprintf(out, size, "%s", name);
        return;
    }
    // n bytes decode to at most n units of two bytes, plus the terminator.
    std::vector<unsigned char> ucs2(2 * n + 2);
    const int len = UTF8ToUnicode(name, ucs2.data(), static_cast<int>(ucs2.size()));
    size_t pos = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        const uint16_t c = static_cast<uint16_t>(ucs2[i] << 8 | ucs2[i + 1]);
        const int gb = c < 0x80 ? -1 : LookUp(c);
        const size_t need = gb >= 0 ? 2 : 1;
        // Stops at a whole character, so a pair is never split and the terminator still fits.
        if (pos + need >= size)
            break;
        if (gb >= 0) {
            out[pos++] = static_cast<char>(gb >> 8);
            out[pos++] = static_cast<char>(gb & 0xFF);
        } else {
            out[pos++] = c < 0x80 ? static_cast<char>(c) : ' ';
        }
    }
    out[pos] = '\0';
}
