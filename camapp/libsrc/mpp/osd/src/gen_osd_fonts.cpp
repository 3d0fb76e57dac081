// Build-time generator of the OSD's two bitmap fonts from GNU Unifont's hex
// source (Debian's unifont package): the 8 x 16 font of single-byte codes
// (printable ASCII; other bytes blank) and the 16 x 16 font of the GB2312 set
// in GB2312 order, each code taken to Unicode by iconv. A narrow Unifont glyph
// in the GB2312 font sits in the left half of its cell; a code without a
// glyph stays blank.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kHzGlyphs = 8363;

bool Parse(const std::string &hex, std::vector<unsigned char> &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

void WriteTable(FILE *f, const char *name, const std::vector<unsigned char> &bytes)
{
    fprintf(f, "extern const unsigned char %s[%zu] = {\n", name, bytes.size());
    for (size_t i = 0; i < bytes.size(); i++)
        fprintf(f, "0x%02X,%s", bytes[i], i % 16 == 15 ? "\n" : "");
    fprintf(f, "};\n\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <unifont.hex> <output.cpp>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::map<unsigned, std::vector<unsigned char>> glyphs; // BMP code point -> rows
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        unsigned cp = static_cast<unsigned>(strtoul(line.substr(0, colon).c_str(), nullptr, 16));
        std::vector<unsigned char> rows;
        if (cp <= 0xFFFF && Parse(line.substr(colon + 1), rows) && (rows.size() == 16 || rows.size() == 32))
            glyphs[cp] = rows;
    }
    if (glyphs.size() < 1000) {
        fprintf(stderr, "%s: not a Unifont hex file\n", argv[1]);
        return 1;
    }

    std::vector<unsigned char> asc(256 * 16, 0);
    for (unsigned c = 0x20; c < 0x7F; c++) {
        auto g = glyphs.find(c);
        if (g != glyphs.end() && g->second.size() == 16)
            memcpy(&asc[c * 16], g->second.data(), 16);
    }

    std::vector<unsigned char> hz(size_t(kHzGlyphs) * 32, 0);
    iconv_t cd = iconv_open("UCS-2BE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        perror("iconv_open GB2312");
        return 1;
    }
    int drawn = 0;
    for (int index = 0; index < kHzGlyphs; index++) {
        char code[2] = {static_cast<char>(0xA1 + index / 94), static_cast<char>(0xA1 + index % 94)};
        unsigned char ucs[4];
        char *ip = code, *op = reinterpret_cast<char *>(ucs);
        size_t il = 2, ol = sizeof ucs;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (static_cast<unsigned char>(code[1]) > 0xFE || iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
            ol != 2)
            continue;
        auto g = glyphs.find(unsigned(ucs[0]) << 8 | ucs[1]);
        if (g == glyphs.end())
            continue;
        unsigned char *cell = &hz[size_t(index) * 32];
        for (int r = 0; r < 16; r++) {
            if (g->second.size() == 32) {
                cell[r * 2] = g->second[r * 2];
                cell[r * 2 + 1] = g->second[r * 2 + 1];
            } else {
                cell[r * 2] = g->second[r];
            }
        }
        drawn++;
    }
    iconv_close(cd);
    if (drawn < 7000) {
        fprintf(stderr, "only %d GB2312 glyphs found\n", drawn);
        return 1;
    }

    FILE *f = fopen(argv[2], "w");
    if (f == nullptr) {
        perror(argv[2]);
        return 1;
    }
    fprintf(f, "// Generated at build time from GNU Unifont (unifont.hex) and iconv's GB2312.\n\n");
    WriteTable(f, "g_szASC16", asc);
    WriteTable(f, "g_szHZK16", hz);
    if (fclose(f) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
