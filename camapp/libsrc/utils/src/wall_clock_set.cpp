#include "wall_clock.h"

#include <sys/time.h>
#include <sys/timex.h>

#include <mutex>

#include "wall_clock_change.h"

namespace {

constexpr int64_t kUs = 1000000;

// Clock sets and zone changes, one at a time.
std::mutex g_setLock;

int SetClockUs(int64_t us)
{
    const timeval tv{static_cast<time_t>(us / kUs), static_cast<suseconds_t>(us % kUs)};
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

// Steps the clock by deltaUs in one call: a read and a set would lose the
// time between them at every zone change.
int StepClockUs(int64_t deltaUs)
{
    timex tx{};
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_sec = static_cast<time_t>(deltaUs / kUs);
    tx.time.tv_usec = static_cast<suseconds_t>(deltaUs % kUs);
    if (tx.time.tv_usec < 0) { // the fraction is never negative
        tx.time.tv_usec += kUs;
        tx.time.tv_sec -= 1;
    }
    return clock_adjtime(CLOCK_REALTIME, &tx) < 0 ? -1 : 0;
}

} // namespace

int WallClockSetUtcUs(int64_t utcUs)
{
    std::lock_guard<std::mutex> hold(g_setLock);
    return SetClockUs(utcUs + WallClockShiftUs(WallClockZoneOffset()));
}

int WallClockSetClock(time_t clock)
{
    std::lock_guard<std::mutex> hold(g_setLock);
    return SetClockUs(int64_t(clock) * kUs);
}

int WallClockChangeZone(int newOffsetEast, const std::function<void()> &store)
{
    std::lock_guard<std::mutex> hold(g_setLock);
    const int64_t moveUs = WallClockShiftUs(newOffsetEast) - WallClockShiftUs(WallClockZoneOffset());
    std::atomic<unsigned> &changes = WallClockZoneChanges();
    changes.fetch_add(1);
    const int rc = moveUs == 0 ? 0 : StepClockUs(moveUs);
    if (rc == 0)
        store();
    changes.fetch_add(1);
    return rc;
}
