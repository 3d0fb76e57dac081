// The camera's clock in tests that set it: the program's settimeofday is the
// host platform's, which keeps an offset (a test including this links the
// host clock), so the PC's clock is never changed.
#pragma once
#include <sys/time.h>
#include <sys/timex.h>

#include <cstdint>
#include <ctime>

#include "host_clock.h"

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

// Puts the camera's clock back at offsetUs from the PC's (HostClockOffsetUs
// read earlier) in one step, for the tests after one whose commands moved
// it (a time set, a zone change): their certificates were made for the
// PC's time. clock_adjtime's result.
inline int RestoreCameraClock(int64_t offsetUs)
{
    const int64_t step = offsetUs - HostClockOffsetUs();
    timex tx{};
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_sec = time_t(step / 1000000);
    tx.time.tv_usec = suseconds_t(step % 1000000);
    if (tx.time.tv_usec < 0) {
        tx.time.tv_usec += 1000000;
        tx.time.tv_sec -= 1;
    }
    return clock_adjtime(CLOCK_REALTIME, &tx);
}
