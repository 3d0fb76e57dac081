// The camera's clock in tests that set it: the program's settimeofday is the
// host platform's, which keeps an offset (a test including this links the
// host clock), so the PC's clock is never changed.
#pragma once
#include <sys/time.h>

#include <ctime>

// Moves the process's (the camera's) clock by seconds, keeping its fraction
// of a second, so that moving it there and back leaves it where it was: a
// clock set to whole seconds each time falls behind, and then checks a
// certificate made for the test before its beginning. settimeofday's result.
inline int ShiftCameraClock(int seconds)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timeval tv{now.tv_sec + seconds, suseconds_t(now.tv_nsec / 1000)};
    return settimeofday(&tv, nullptr);
}
