// The pan/tilt stepper driver, simulated in the process behind
// <root>/dev/motor. The device node is a FIFO: ioctls on it are answered here,
// and the driver's limit events (4-byte words: 0x1 x at 0, 0x2 x at its
// maximum, 0x4 y at 0, 0x8 y at its maximum) are written into it, so the
// program's select() and read() work as on the camera.
//
// ioctls (0x80044d00 + n): 1 stop, 2 calibrate {max x, max y, target x,
// target y, mode, 0} (the measured travel is written back), 3 relative move
// {dx, dy}, 4 status {x, y, busy, 0, 0}, 5 speeds {x, y} in steps per second,
// 6 home (middle of the travel), 7 cruise (pan end to end until stopped),
// 8 cruise with {x from, x to, y, 0}. Moves clamp to the travel and run at
// the set speeds in real time (times a test's time scale); calibration runs to
// the zero corner at once and then moves to the target.
// Every change of position or motion is written to <root>/tmp/motor.state as
// "x=%d y=%d busy=%d".
#pragma once
#include <functional>
#include <utility>
#include <vector>

struct HostMotorState {
    int x, y;       // steps
    int maxX, maxY; // travel, steps
    bool busy;      // a move runs
    int xSpeed, ySpeed;
    unsigned calibrations;
    unsigned moves; // relative moves, homes and cruises started
    unsigned stops; // stop requests
};

int HostMotorIoctl(int fd, unsigned long request, void *arg);
// Makes the device node a FIFO (called when the devices are created).
int HostMotorCreate(const char *path);

HostMotorState HostMotorGetState();
// Where the motor came to rest after moving (arrivals and stops), oldest
// first; the last 64.
std::vector<std::pair<int, int>> HostMotorRests();
// Travel of the mechanics, which calibration measures (default 3200 x 1200).
void HostMotorSetTravel(int maxX, int maxY);
// Motion runs `factor` times faster than real time (default 1).
void HostMotorSetTimeScale(int factor);
// Runs before each relative move {dx, dy} reaches the driver, on the mover's
// thread (nothing of the simulator held), until replaced or cleared with
// nullptr: a test holds a move there to order it against another thread's.
void HostMotorBeforeMoves(std::function<void(int dx, int dy)> hook);
