#include "wall_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "wall_clock_change.h"

namespace {

constexpr int kLocalZoneEast = 8 * 3600; // the C library's fixed local zone
constexpr int64_t kUs = 1000000;

std::atomic<int (*)()> g_zoneSource{nullptr};

int64_t ClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::atomic<unsigned> &WallClockZoneChanges()
{
    static std::atomic<unsigned> changes{0};
    return changes;
}

int64_t WallClockShiftUs(int offsetEast) { return int64_t(offsetEast - kLocalZoneEast) * kUs; }

void WallClockSetZoneSource(int (*offsetEast)()) { g_zoneSource = offsetEast; }

int WallClockZoneOffset()
{
    int (*source)() = g_zoneSource;
    return source != nullptr ? source() : kLocalZoneEast;
}

int WallClockReadInZone(const std::function<void()> &read)
{
    // A sequence lock: a reader that met a zone change reads again. The
    // count, the clock and the zone are read and written in one order
    // (sequentially consistent), so no fence is needed between them.
    std::atomic<unsigned> &changes = WallClockZoneChanges();
    for (;;) {
        const unsigned change = changes.load();
        if (change % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        read();
        const int zone = WallClockZoneOffset();
        if (changes.load() == change)
            return zone;
    }
}

int64_t UtcNowUs()
{
    int64_t clock = 0;
    const int zone = WallClockReadInZone([&clock] { clock = ClockUs(); });
    return clock - WallClockShiftUs(zone);
}

time_t UtcOfClock(time_t clock, int offsetEast) { return clock - (offsetEast - kLocalZoneEast); }

int64_t UtcNowMs() { return UtcNowUs() / 1000; }

time_t UtcNow() { return static_cast<time_t>(UtcNowUs() / kUs); }

tm ZoneLocalTime(time_t utc)
{
    const time_t local = utc + WallClockZoneOffset();
    tm t{};
    // gmtime_r leaves the fields it gave up on half written.
    if (gmtime_r(&local, &t) == nullptr)
        return tm{};
    return t;
}
