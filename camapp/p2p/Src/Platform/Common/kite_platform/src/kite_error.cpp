#include "kite_error.h"

int32_t tos_convert_error(int err)
{
    // The numbering skips the two errno values without a meaning on Linux
    // (41 and 58), so the codes stay dense.
    if (err >= 1 && err <= 40)
        return -17826047 - err;
    if (err >= 42 && err <= 57)
        return -17826046 - err;
    if (err >= 59 && err <= 124)
        return -17826045 - err;
    return TERROR_UNKNOWN;
}

const char *terror_to_string(int32_t code)
{
    return code == TERROR_OK ? "TERROR_OK" : "KITE ERROR";
}
