// Fuzz harness of the SPS reader behind the picture size of a recording's
// video track (MP4GetSpsPictureSize): any bytes, read as an H.264 and as an
// H.265 SPS. A size it gives is a picture's (neither side 0); when it gives
// none, the caller's size stays as it was.
#include <cstddef>
#include <cstdint>

#include "../fuzz_require.h"
#include "bmff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (bool h265 : {false, true}) {
        uint16_t width = 7, height = 9;
        if (MP4GetSpsPictureSize(h265, data, size, &width, &height))
            require(width > 0 && height > 0);
        else
            require(width == 7 && height == 9);
    }
    return 0;
}
