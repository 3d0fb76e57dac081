// Fuzz harness of utf8_2_gb2312 into the 32-byte name field and of draw_text
// on both its result and the raw input; the first byte picks the scale.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osd_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int scale = 1 + data[0] % OSD_MAX_SCALE;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char name[33] = {};
    utf8_2_gb2312(text.data(), int(text.size()), name, 32);
    for (const char *t : {static_cast<const char *>(name), text.c_str()}) {
        uint8_t *canvas = nullptr;
        int bytes, width, height;
        if (draw_text(t, &canvas, &bytes, &width, &height, 255, scale) == 0)
            free(canvas);
    }
    return 0;
}
