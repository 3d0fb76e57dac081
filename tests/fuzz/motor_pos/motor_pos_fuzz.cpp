// The motor position file ("/data/MotorPos.cfg"): any 64 bytes read from it
// give a position inside the travel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "motor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[65] = {};
    memcpy(text, data, size < 64 ? size : 64);
    int x = -1, y = -1;
    MotorPosParse(text, 3200, 1200, &x, &y);
    if (x < 0 || x > 3200 || y < 0 || y > 1200)
        abort();
    return 0;
}
