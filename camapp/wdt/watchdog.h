// Hardware watchdog over the Linux watchdog device "/dev/watchdog". The
// supervision loop enables it once and feeds it; when the process stops
// feeding, the board resets after the time-out.
#pragma once
#include <linux/watchdog.h>

struct watchdog_t {
    int fd;
    struct watchdog_info info;
};

// null until watchdog_init
extern watchdog_t *watchdog;

// Time-out set at init, in seconds.
constexpr int WATCHDOG_TIMEOUT_S = 60;

int watchdog_init();
int watchdog_feed();
int watchdog_enable();
int watchdog_disable();
int watchdog_set_timeout(int seconds);
int watchdog_deinit();
