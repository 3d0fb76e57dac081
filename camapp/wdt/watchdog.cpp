/*
 * Keeps a heap record with the watchdog's descriptor and driver information, shared through one
 * global pointer. Init opens the device and arms it, after which feeding must come more often than
 * the time-out; feed, enable and disable refuse to work until then. Deinit stops the timer and
 * frees the record, and a later init builds a new one. Nothing here locks the record.
 */
#include "watchdog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "app_log.h"
#include "root_path.h"

#define WDT_TAG "app_ez_watchdog"
// Puts the function name and line first, so each format must begin with a %s and a %d for them.
#define WDT_LOG(prio, fmt, ...) __android_log_print(prio, WDT_TAG, fmt, __func__, __LINE__, ##__VA_ARGS__)

enum { PRIO_DEBUG = 3, PRIO_INFO = 4, PRIO_ERROR = 6 };

watchdog_t *watchdog = nullptr;

// A zeroed record (fd 0) and a failed open (fd -1) both count as not ready.
static bool Ready()
{
    return watchdog != nullptr && watchdog->fd > 0;
}

static int SetOptions(int options)
{
    return ioctl(watchdog->fd, WDIOC_SETOPTIONS, &options);
}

int watchdog_init()
{
    WDT_LOG(PRIO_INFO, "[%s %d] watchdog init\n");
    if (watchdog == nullptr) {
        watchdog = static_cast<watchdog_t *>(calloc(1, sizeof(watchdog_t)));
        if (watchdog == nullptr) {
            WDT_LOG(PRIO_ERROR, "[%s %d] malloc watchdog_t failed, errno: %d (%s)\n", errno, strerror(errno));
            return -1;
        }
    } else if (watchdog->fd > 0) {
        // A repeated init reuses the record but must release the old descriptor first, as Linux
        // watchdog devices normally admit one opener at a time.
        close(watchdog->fd);
    }
    watchdog->fd = open(RootPath("/dev/watchdog").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (watchdog->fd < 0) {
        WDT_LOG(PRIO_ERROR, "[%s %d] cannot open the watchdog device.\n");
        return -1;
    }
    SetOptions(WDIOS_DISABLECARD);
    int timeout = WATCHDOG_TIMEOUT_S;
    ioctl(watchdog->fd, WDIOC_SETTIMEOUT, &timeout);
    // The driver information only feeds the log line; init goes on without it.
    if (ioctl(watchdog->fd, WDIOC_GETSUPPORT, &watchdog->info) == 0)
        WDT_LOG(PRIO_DEBUG, "[%s %d] watchdog info:%d, %s\n", static_cast<int>(watchdog->info.options),
                reinterpret_cast<const char *>(watchdog->info.identity));
    return SetOptions(WDIOS_ENABLECARD);
}

int watchdog_feed()
{
    if (!Ready()) {
        WDT_LOG(PRIO_ERROR, "[%s %d] watchdog not init\n");
        return -1;
    }
    return ioctl(watchdog->fd, WDIOC_KEEPALIVE, 0);
}

int watchdog_enable()
{
    if (!Ready()) {
        WDT_LOG(PRIO_ERROR, "[%s %d] watchdog not init\n");
        return -1;
    }
    WDT_LOG(PRIO_INFO, "[%s %d] Enable watchdog!\n");
    return SetOptions(WDIOS_ENABLECARD);
}

int watchdog_disable()
{
    if (!Ready()) {
        WDT_LOG(PRIO_ERROR, "[%s %d] watchdog not init\n");
        return -1;
    }
    WDT_LOG(PRIO_INFO, "[%s %d] Disable watchdog!\n");
    return SetOptions(WDIOS_DISABLECARD);
}

// Changes the time-out with the timer stopped, then starts it again; if stopping fails, the old
// time-out stays.
int watchdog_set_timeout(int seconds)
{
    if (watchdog_disable() != 0)
        return -1;
    ioctl(watchdog->fd, WDIOC_SETTIMEOUT, &seconds);
    return watchdog_enable();
}

int watchdog_deinit()
{
    if (watchdog == nullptr) {
        WDT_LOG(PRIO_ERROR, "[%s %d] watchdog not init\n");
        return -1;
    }
    if (watchdog->fd > 0) {
        // Disabled before the close, since closing alone can leave the timer running with nobody
        // feeding it.
        watchdog_disable();
        close(watchdog->fd);
    }
    free(watchdog);
    watchdog = nullptr;
    return 0;
}
