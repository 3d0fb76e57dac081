/*
 * Drives the Linux watchdog through ioctls on one process-wide descriptor, which start-up opens
 * and every other call uses. Start-up also enables the timer, so keep-alives must then arrive
 * within the time-out or the board resets. Failures come back as negative values.
 */
#include "jb_wdt.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "app_log.h"
#include "root_path.h"

static int g_wdt_fd = -1;

static int SetOptions(int options)
{
    // The request takes a pointer to the flags, hence the address of the by-value parameter.
    return ioctl(g_wdt_fd, WDIOC_SETOPTIONS, &options);
}

int Wdt_Startup()
{
    std::string dev = RootPath("/dev/watchdog");
    g_wdt_fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    if (g_wdt_fd < 0) {
        APP_LOG_ERROR("jb_wdt_startup(%s) open fail, errno(%d)", dev.c_str(), errno);
        return -1;
    }
    return Wdt_Enable();
}

int Wdt_Enable()
{
    return SetOptions(WDIOS_ENABLECARD);
}

int Wdt_Disable()
{
    return SetOptions(WDIOS_DISABLECARD);
}

int Wdt_KeepAlive()
{
    int ret = ioctl(g_wdt_fd, WDIOC_KEEPALIVE, 0);
    if (ret < 0) {
        APP_LOG_ERROR("jb_wdt_keep_alive error ret = %d, errno = %d", ret, errno);
        return -1;
    }
    return ret;
}

// Shared by the integer queries: the driver fills value, and -1 is returned if the ioctl fails.
static int GetValue(unsigned long request)
{
    int value = 0;
    int ret = ioctl(g_wdt_fd, request, &value);
    if (ret < 0) {
        APP_LOG_ERROR("jb_get_wdt_status error ret = %d, errno = %d", ret, errno);
        return -1;
    }
    return value;
}

int Wdt_GetStatus()
{
    return GetValue(WDIOC_GETSTATUS);
}

int Wdt_GetTimeout()
{
    return GetValue(WDIOC_GETTIMEOUT);
}

int Wdt_SetTimeout(int seconds)
{
    int ret = ioctl(g_wdt_fd, WDIOC_SETTIMEOUT, &seconds);
    if (ret < 0) {
        APP_LOG_ERROR("jb_set_wdt_timeout error ret = %d, errno = %d", ret, errno);
        return -1;
    }
    // The driver writes the time-out it really set back through the pointer, so this can differ
    // from the number asked for.
    return seconds;
}

int Wdt_Reset()
{
    // The shortest time-out the interface counts: the board resets in about 1 s.
    Wdt_SetTimeout(1);
    sleep(1);
    return 0;
}

int Wdt_Close()
{
    if (g_wdt_fd < 0) {
        APP_LOG_ERROR("warning: file closed already!");
        return 0;
    }
    // The descriptor is kept when disabling fails, so the close can be tried again while the timer
    // may still run.
    if (Wdt_Disable() < 0) {
        APP_LOG_ERROR("before close, disable failed!");
        return -1;
    }
    close(g_wdt_fd);
    g_wdt_fd = -1;
    return 0;
}
