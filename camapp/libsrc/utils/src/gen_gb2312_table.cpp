// Build-time generator of the Unicode -> GB2312 table: asks the C library's
// iconv for every code of the GB2312 94 x 94 set and writes the pairs,
// sorted by code point, as a C++ source file.
#include <algorithm>
#include <cstdio>
#include <iconv.h>
#include <map>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 2;
    }
    iconv_t cd = iconv_open("UCS-2BE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        perror("iconv_open GB2312");
        return 1;
    }
    std::map<unsigned, unsigned> pairs; // code point -> GB2312 code, lowest code kept
    for (unsigned hi = 0xA1; hi <= 0xFE; hi++) {
        for (unsigned lo = 0xA1; lo <= 0xFE; lo++) {
            char in[2] = {static_cast<char>(hi), static_cast<char>(lo)};
            unsigned char out[4];
            char *ip = in, *op = reinterpret_cast<char *>(out);
            size_t il = 2, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 2)
                continue;
            unsigned cp = unsigned(out[0]) << 8 | out[1];
            pairs.emplace(cp, hi << 8 | lo);
        }
    }
    iconv_close(cd);

    FILE *f = fopen(argv[1], "w");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "// Generated at build time from iconv's GB2312 converter.\n");
    fprintf(f, "#include \"utf8_gb2312.h\"\n\n");
    fprintf(f, "const UnicodeGb2312Pair Unicode_GB2312[] = {\n");
    for (const auto &[cp, gb] : pairs)
        fprintf(f, "    {0x%04X, 0x%04X},\n", cp, gb);
    fprintf(f, "};\n\nconst int Unicode_GB2312_Count = %zu;\n", pairs.size());
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
