/*
 * Defines the C library's clock functions under their own names, so that calls in the process land
 * here. time and gettimeofday go through the clock_gettime below, which adds g_offsetUs to the
 * real reading. The setters change no system clock: they update g_offsetUs, then write it to the
 * offset file. A static initializer loads the saved offset and sets the time zone.
 */
#include "host_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <string>
#include <sys/time.h>
#include <sys/timex.h>

#include "root_path.h"

namespace {

std::atomic<int64_t> g_offsetUs{0};

using ClockGettimeFn = int (*)(clockid_t, struct timespec *);

// The C library's clock_gettime (vDSO-fast); ours below takes its name.
int RealClockGettime(clockid_t id, struct timespec *ts)
{
    // RTLD_NEXT looks past this definition; calling clock_gettime by name would recurse. Resolved
    // on first use, so it also works during static initialization.
    static const ClockGettimeFn real = reinterpret_cast<ClockGettimeFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(id, ts);
}

bool IsWallClock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM;
}

int64_t RealNowUs()
{
    // Must bypass the offset: with the PC at 1000 s and an offset of 50 s, setting 1100 s has to
    // store 100, not 1100 - 1050 = 50.
    struct timespec ts;
    RealClockGettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string OffsetFile() { return RootPath("/etc/clock_offset"); }

void LoadOffset()
{
    // Without a sandbox root the path would be the PC's own /etc, so the offset stays in memory.
    if (RootDir() == "/")
        return;
    FILE *f = fopen(OffsetFile().c_str(), "re");
    if (f == nullptr)
        return;
    long long us = 0;
    if (fscanf(f, "%lld", &us) == 1)
        g_offsetUs = us;
    fclose(f);
}

// Written beside and renamed over, so a reader never sees half a number.
void StoreOffset(int64_t us)
{
    if (RootDir() == "/")
        return;
    std::string path = OffsetFile(), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (f == nullptr)
        return;
    fprintf(f, "%lld\n", static_cast<long long>(us));
    // Buffered write errors can surface at fclose; the old file is then kept.
    if (fclose(f) == 0)
        rename(tmp.c_str(), path.c_str());
}

int SetWallClockUs(int64_t us)
{
    int64_t offset = us - RealNowUs();
    g_offsetUs = offset;
    StoreOffset(offset);
    return 0;
}

// Steps the wall clock by deltaUs: no time passes between a read and a set.
int StepWallClockUs(int64_t deltaUs)
{
    // fetch_add returns the old value, so adding deltaUs again gives this step's result without a
    // second read.
    StoreOffset(g_offsetUs.fetch_add(deltaUs) + deltaUs);
    return 0;
}

// Before any thread: setenv is not safe beside readers of the environment.
void UseCameraLocalZone()
{
    setenv("TZ", HOST_CLOCK_LOCAL_ZONE, 1);
    tzset();
}

const bool g_loaded = (LoadOffset(), UseCameraLocalZone(), true);

} // namespace

int64_t HostClockOffsetUs() { return g_offsetUs; }

extern "C" {

int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    int rc = RealClockGettime(id, ts);
    if (rc != 0 || !IsWallClock(id))
        return rc;
    // The sum can be negative, and division truncates toward zero, hence the borrow below. For
    // 10.2 s and an offset of -1.5 s, ns is -1300000000: sec becomes 9, the rest -300000000, then
    // 8 s and 700000000 ns.
    int64_t ns = static_cast<int64_t>(ts->tv_nsec) + g_offsetUs.load(std::memory_order_relaxed) * 1000;
    int64_t sec = ts->tv_sec + ns / 1000000000;
    ns %= 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = ns;
    return 0;
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

int settimeofday(const struct timeval *tv, const struct timezone *) noexcept
{
    if (tv == nullptr || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    return SetWallClockUs(static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec);
}

int clock_settime(clockid_t id, const struct timespec *ts) noexcept
{
    if (id != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    return SetWallClockUs(static_cast<int64_t>(ts->tv_sec) * 1000000 + ts->tv_nsec / 1000);
}

// Only a step of the wall clock (ADJ_SETOFFSET) is the camera's: the PC's
// frequency, its slewing and its other settings are refused.
int clock_adjtime(clockid_t id, struct timex *tx) noexcept
{
    const unsigned step = ADJ_SETOFFSET | ADJ_NANO;
    const long fraction = (tx->modes & ADJ_NANO) != 0 ? 1000000000L : 1000000L;
    if (id != CLOCK_REALTIME || (tx->modes & ADJ_SETOFFSET) == 0 || (tx->modes & ~step) != 0 || tx->time.tv_usec < 0 ||
        tx->time.tv_usec >= fraction) {
        errno = EINVAL;
        return -1;
    }
    // With ADJ_NANO, tv_usec holds nanoseconds. The fraction is never negative, so a step of -0.5
    // s comes as -1 s plus 500000 us.
    const int64_t sub = fraction == 1000000L ? tx->time.tv_usec : tx->time.tv_usec / 1000;
    StepWallClockUs(static_cast<int64_t>(tx->time.tv_sec) * 1000000 + sub);
    return TIME_OK;
}

} // extern "C"
