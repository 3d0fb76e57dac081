// Fuzz harness of decode_png: the input as a logo file; a decoded image is
// written back out and decoded again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_mem_file.h"
#include "osd_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int in = -1, out = -1;
    std::string path = FuzzMemFile(data, size, &in);
    PngImage img{};
    if (!path.empty() && decode_png(path.c_str(), &img) == 0) {
        std::string again = FuzzMemFile(nullptr, 0, &out);
        if (!again.empty() && write_png_file(again.c_str(), &img) == 0) {
            PngImage back{};
            if (decode_png(again.c_str(), &back) == 0)
                free(back.data);
        }
        free(img.data);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return 0;
}
