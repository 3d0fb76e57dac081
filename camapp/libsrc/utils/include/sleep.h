// Pauses of the polling loops, and the steady clock that times waits. A
// signal does not cut a pause short: the whole pause is slept.
#pragma once
#include <cstdint>

// Sleeps ms milliseconds (nothing for 0 or less).
void MsSleep(int ms);

// Sleeps us microseconds (nothing for 0 or less).
void UsSleep(long us);

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC, which
// std::chrono::steady_clock reads, and which the stream buffer's time stamps
// count): never set, never moves back, from an arbitrary start.
int64_t SteadyMs();
