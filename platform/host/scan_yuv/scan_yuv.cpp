// QR-code decoder of the platform: scan_yuv <yuv file> <width> <height>
// Decodes the luma plane of a YUV frame and prints the first QR code's text as
// one line. Exit status 0 when a code was found, 1 when none, 2 on bad input.
#include <zbar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    constexpr const char *kUsage = "usage: scan_yuv <yuv file> <width> <height>\n"
                                   "Prints the text of the first QR code in the frame's luma plane; exit status 0\n"
                                   "when a code was found, 1 when none, 2 on bad input.\n";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 4) {
        fputs(kUsage, stderr);
        return 2;
    }
    long width = strtol(argv[2], nullptr, 10), height = strtol(argv[3], nullptr, 10);
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
        fprintf(stderr, "scan_yuv: bad size %s x %s\n", argv[2], argv[3]);
        return 2;
    }
    std::vector<char> luma(static_cast<size_t>(width * height));
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(luma.data(), static_cast<std::streamsize>(luma.size()))) {
        fprintf(stderr, "scan_yuv: cannot read %ld bytes of luma from %s\n", width * height, argv[1]);
        return 2;
    }

    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(static_cast<unsigned>(width), static_cast<unsigned>(height), "Y800",
                      luma.data(), luma.size());
    if (scanner.scan(image) <= 0)
        return 1;
    for (auto sym = image.symbol_begin(); sym != image.symbol_end(); ++sym) {
        std::string text = sym->get_data();
        for (char &c : text)
            if (c == '\n' || c == '\r')
                c = ' ';
        printf("%s\n", text.c_str());
        return 0;
    }
    return 1;
}
