// Whether the wall clock has been set. The camera starts at 1970 until NTP,
// the app or the LAN sets it; what needs the real date (cloud signatures,
// certificate times, the identity requests) waits for it.
#pragma once
#include <ctime>

// True once the local date is in 2020 or later.
inline bool WallClockSet()
{
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t.tm_year >= 120;
}
