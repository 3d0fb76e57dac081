// The board's hardware watchdog, simulated in the process: the Linux watchdog
// ioctls on <root>/dev/watchdog. Once enabled, a keep-alive must come within
// the time-out (seconds) or the board "resets": a reboot is recorded in
// <root>/tmp/reboot.request and the process ends at once with
// kHostResetStatus, the status of a reboot (scripts/run starts it again). Every change is
// written to <root>/tmp/watchdog.state as "enabled=%d timeout=%d feeds=%u".
#pragma once

constexpr int kHostResetStatus = 3;

struct HostWatchdogState {
    bool enabled;
    int timeout;        // seconds
    unsigned feeds;     // keep-alives since process start
    unsigned expiries;  // resets the simulator has caused
};

int HostWatchdogIoctl(int fd, unsigned long request, void *arg);
HostWatchdogState HostWatchdogGetState();
