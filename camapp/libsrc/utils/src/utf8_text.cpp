#include "utf8_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

bool Utf8TextValid(const char *s, size_t n)
{
    // The C library's decoder refuses every malformed sequence; its code
    // points then show the control characters.
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    bool ok = true;
    char *in = const_cast<char *>(s);
    size_t inLeft = n;
    while (ok && inLeft > 0) {
        uint32_t cps[64];
        char *out = reinterpret_cast<char *>(cps);
        size_t outLeft = sizeof cps;
        // E2BIG only says the block is full: the next round goes on.
        const bool failed = iconv(cd, &in, &inLeft, &out, &outLeft) == size_t(-1) && errno != E2BIG;
        for (size_t i = 0; ok && i < (sizeof cps - outLeft) / 4; i++) {
            uint32_t cp;
            memcpy(&cp, &cps[i], sizeof cp);
            ok = cp >= 0x20 && (cp < 0x7F || cp > 0x9F);
        }
        ok = ok && !failed;
    }
    iconv_close(cd);
    return ok;
}

bool AsciiTextPrintable(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7E)
            return false;
    return true;
}

size_t Utf8CutLength(const char *s, size_t n, size_t most)
{
    if (n <= most)
        return n;
    size_t cut = most;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

std::string Utf8ForPeer(const char *s, size_t n)
{
    n = strnlen(s, n);
    if (Utf8TextValid(s, n))
        return std::string(s, n);
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "GBK");
    char *in = const_cast<char *>(s);
    size_t inLeft = n;
    while (inLeft > 0) {
        char block[256];
        char *to = block;
        size_t toLeft = sizeof block;
        const bool failed = cd == reinterpret_cast<iconv_t>(-1) ||
                            (iconv(cd, &in, &inLeft, &to, &toLeft) == size_t(-1) && errno != E2BIG);
        out.append(block, sizeof block - toLeft);
        if (failed && inLeft > 0) {
            // Not GBK (or cut short at the end): one byte replaced, the
            // conversion goes on after it.
            out += "\xEF\xBF\xBD";
            in++;
            inLeft--;
        }
    }
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
    return out;
}
