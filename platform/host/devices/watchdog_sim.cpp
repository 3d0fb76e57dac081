/*
 * Answers the Linux watchdog ioctls from one process-wide state and ends the process when
 * keep-alives stop coming. HostWatchdogIoctl changes that state under its lock; the first enable
 * starts a detached thread, Monitor, which compares the age of the last feed with the time-out.
 * Once that is reached while enabled, BoardReset records the reboot and exits.
 */
#include "watchdog_sim.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/watchdog.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "root_path.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxTimeout = 3600;

struct Sim {
    std::mutex lock;
    HostWatchdogState st{false, 60, 0, 0};
    Clock::time_point lastFeed = Clock::now();
    bool monitorStarted = false;
};

Sim &TheSim()
{
    static Sim *sim = new Sim; // lives until exit: the monitor thread uses it
    return *sim;
}

void WriteState(const HostWatchdogState &st)
{
    FILE *f = fopen(RootPath("/tmp/watchdog.state").c_str(), "w");
    if (f == nullptr)
        return;
    fprintf(f, "enabled=%d timeout=%d feeds=%u\n", st.enabled ? 1 : 0, st.timeout, st.feeds);
    fclose(f);
}

// A reset stops everything at once: a hung loop would never act on a signal.
void BoardReset()
{
    fprintf(stderr, "host watchdog: no keep-alive within the time-out, resetting the board\n");
    if (FILE *f = fopen(RootPath("/tmp/reboot.request").c_str(), "w")) {
        fputs("watchdog\n", f);
        fclose(f);
    }
    // _exit flushes no streams and runs no destructors or atexit handlers, so the request file has
    // to be closed before this.
    _exit(kHostResetStatus);
}

// Looks about every half second, so with a time-out of 60 the reset comes roughly 60 to 60.5 s
// after the last feed. Disabling only makes the loop skip; the thread stays for a later enable.
void Monitor()
{
    pthread_setname_np(pthread_self(), "host_watchdog");
    Sim &sim = TheSim();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::lock_guard<std::mutex> g(sim.lock);
        if (!sim.st.enabled || Clock::now() - sim.lastFeed < std::chrono::seconds(sim.st.timeout))
            continue;
        sim.st.enabled = false;
        sim.st.expiries++;
        BoardReset();
    }
}

} // namespace

HostWatchdogState HostWatchdogGetState()
{
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> g(sim.lock);
    return sim.st;
}

int HostWatchdogIoctl(int fd, unsigned long request, void *arg)
{
    Sim &sim = TheSim();
    std::lock_guard<std::mutex> g(sim.lock);
    int *value = static_cast<int *>(arg);
    switch (request) {
    case WDIOC_GETSUPPORT: {
        watchdog_info info{};
        info.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;
        info.firmware_version = 1;
        snprintf(reinterpret_cast<char *>(info.identity), sizeof info.identity, "host watchdog");
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS:
        *value = 0;
        return 0;
    case WDIOC_SETOPTIONS:
        // Disable is handled first, so a request with both bits set ends up enabled.
        if (*value & WDIOS_DISABLECARD)
            sim.st.enabled = false;
        if (*value & WDIOS_ENABLECARD) {
            sim.st.enabled = true;
            // The count starts at the enable; a feed time from long before would expire at the
            // next check.
            sim.lastFeed = Clock::now();
            if (!sim.monitorStarted) {
                sim.monitorStarted = true;
                std::thread(Monitor).detach();
            }
        }
        break;
    case WDIOC_KEEPALIVE:
        sim.st.feeds++;
        sim.lastFeed = Clock::now();
        break;
    case WDIOC_SETTIMEOUT:
        // Seconds, as the Linux interface takes them; a driver refuses what
        // its hardware cannot count.
        if (*value < 1 || *value > kMaxTimeout) {
            errno = EINVAL;
            return -1;
        }
        sim.st.timeout = *value;
        sim.lastFeed = Clock::now();
        break;
    case WDIOC_GETTIMEOUT:
        *value = sim.st.timeout;
        return 0;
    case WDIOC_GETTIMELEFT: {
        // Rounded toward zero: time-out 60 and a feed 12.3 s ago leave 47.7 s, reported as 47.
        auto left = std::chrono::seconds(sim.st.timeout) - (Clock::now() - sim.lastFeed);
        *value = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
    // Queries and refused requests have returned by now, so only the others rewrite the file,
    // still under the lock so that two writers cannot mix.
    WriteState(sim.st);
    return 0;
}
