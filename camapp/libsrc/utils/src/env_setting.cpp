/*
 * Reads a decimal integer from the environment, giving otherwise when it is unset, empty,
 * malformed or outside lo to hi inclusive.
 */
#include "env_setting.h"

#include <cerrno>
#include <cstdlib>

int EnvIntInRange(const char *name, int lo, int hi, int otherwise)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return otherwise;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return otherwise;
    return int(v);
}
