#include "wall_clock.h"

#include <atomic>
#include <chrono>

namespace {

constexpr int kLocalZoneEast = 8 * 3600; // the C library's fixed local zone

std::atomic<int (*)()> g_zoneSource{nullptr};

} // namespace

void WallClockSetZoneSource(int (*offsetEast)()) { g_zoneSource = offsetEast; }

int WallClockZoneOffset()
{
    int (*source)() = g_zoneSource;
    return source != nullptr ? source() : kLocalZoneEast;
}

time_t UtcNow() { return time(nullptr) - WallClockZoneOffset() + kLocalZoneEast; }

tm ZoneLocalTime(time_t utc)
{
    const time_t local = utc + WallClockZoneOffset();
    tm t{};
    gmtime_r(&local, &t);
    return t;
}

int64_t UtcNowUs()
{
    using namespace std::chrono;
    const int64_t clockUs = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return clockUs - int64_t(WallClockZoneOffset() - kLocalZoneEast) * 1000000;
}

int64_t UtcNowMs() { return UtcNowUs() / 1000; }
