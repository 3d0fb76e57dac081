// Fuzz harness of decode_png: the input as a logo file; a decoded image is
// written back out and decoded again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "osd_png.h"

namespace {

std::string MemFile(const uint8_t *data, size_t size, int *fd)
{
    *fd = memfd_create("png", 0);
    if (*fd < 0)
        return "";
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(*fd, data + done, size - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    return "/proc/self/fd/" + std::to_string(*fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int in = -1, out = -1;
    std::string path = MemFile(data, size, &in);
    PngImage img{};
    if (!path.empty() && decode_png(path.c_str(), &img) == 0) {
        std::string again = MemFile(nullptr, 0, &out);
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
