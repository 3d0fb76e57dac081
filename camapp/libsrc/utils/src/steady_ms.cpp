// Apart from the pauses: a program that stands in its own pauses (a fuzz
// harness that must not sleep) still reads the clock from here.
#include "sleep.h"

#include <ctime>

int64_t SteadyMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
