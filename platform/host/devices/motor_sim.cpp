/*
 * Simulates a two-axis motor behind an ioctl interface, with positions that follow elapsed time.
 * All state sits in one process-wide Sim under its lock. Requests mostly set targets; Advance then
 * moves the axes, turns a cruise around, sends end-of-travel events into the device FIFO and
 * rewrites a state file. The first ioctl starts a detached thread that keeps calling Advance, and
 * ioctls and state queries call it too, so they act on the current position. The helpers that take
 * a Sim expect the caller to hold the lock.
 */
#include "motor_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "root_path.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTickMs = 5;      // while a move runs
constexpr int kIdleTickMs = 50; // at rest: moves started meanwhile are advanced by their ioctl

// The driver's request numbers: type 'M', numbers 1..8, a 4-byte size field.
enum : unsigned long {
    kStop = 0x80044d01,
    kReset = 0x80044d02,
    kMove = 0x80044d03,
    kStatus = 0x80044d04,
    kSpeed = 0x80044d05,
    kHome = 0x80044d06,
    kCruise = 0x80044d07,
    kCruiseParam = 0x80044d08,
};

struct Axis {
    double pos = 0;
    int target = 0;
    int max = 0;
    int speed = 400;
};

struct Sim {
    std::mutex lock;
    Axis x, y;
    int physX = 3200, physY = 1200;
    int scale = 1;
    bool cruising = false;
    int cruiseFrom = 0, cruiseTo = 0;
    unsigned calibrations = 0, moves = 0, stops = 0;
    std::function<void(int, int)> beforeMove;
    bool moving = false;
    std::deque<std::pair<int, int>> rests;
    bool ticking = false;
    int eventFd = -1;
    Clock::time_point last = Clock::now();
};

Sim *NewSim()
{
    Sim *s = new Sim;
    s->x.max = s->physX;
    s->y.max = s->physY;
    return s;
}

Sim &TheSim()
{
    static Sim *sim = NewSim(); // lives until exit: the motion thread uses it
    return *sim;
}

bool Busy(const Sim &s)
{
    // Whole steps are compared, as in Step, so a fraction left over does not count as motion. A
    // cruise is busy even at the moment it turns.
    return s.cruising || static_cast<int>(s.x.pos) != s.x.target || static_cast<int>(s.y.pos) != s.y.target;
}

void WriteState(const Sim &s)
{
    std::string path = RootPath("/tmp/motor.state");
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return;
    fprintf(f, "x=%d y=%d busy=%d\n", static_cast<int>(s.x.pos), static_cast<int>(s.y.pos), Busy(s) ? 1 : 0);
    fclose(f);
}

void Event(Sim &s, uint32_t word)
{
    // Opening the FIFO for both reading and writing succeeds on Linux with no reader present, and
    // the descriptor itself keeps later writes from raising SIGPIPE. Non-blocking mode keeps a
    // full FIFO from stalling the caller, who holds the lock.
    if (s.eventFd < 0)
        s.eventFd = open(RootPath("/dev/motor").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s.eventFd >= 0 && write(s.eventFd, &word, sizeof word) < 0) {
        // a full FIFO nobody reads: the event is lost, as a driver's would be
    }
}

// Every arrival is seen: each ioctl advances the motion before it sets a new
// target, and notes the new motion after.
void NoteRest(Sim &s)
{
    bool busy = Busy(s);
    // Only the change from moving to resting is recorded, so repeated calls at rest add nothing.
    // The list keeps the latest 64.
    if (s.moving && !busy) {
        s.rests.emplace_back(static_cast<int>(s.x.pos), static_cast<int>(s.y.pos));
        if (s.rests.size() > 64)
            s.rests.pop_front();
    }
    s.moving = busy;
}

// Moves one axis towards its target; true when it arrived at an end this step.
bool Step(Axis &a, double steps, bool *moved)
{
    int before = static_cast<int>(a.pos);
    // An axis already at its target reports nothing, so each arrival at an end gives one event.
    if (before == a.target)
        return false;
    double dir = a.target > a.pos ? 1 : -1;
    a.pos += dir * steps;
    // Overshoot is cut: from 99.5 towards 100 with 2 steps, 101.5 becomes 100.
    if ((dir > 0 && a.pos >= a.target) || (dir < 0 && a.pos <= a.target))
        a.pos = a.target;
    *moved = *moved || static_cast<int>(a.pos) != before;
    return static_cast<int>(a.pos) == a.target && (a.target == 0 || a.target == a.max);
}

void Advance(Sim &s)
{
    Clock::time_point now = Clock::now();
    // At 400 steps a second, 5 ms is 2 steps; a scale of 10 makes it 20.
    double sec = std::chrono::duration<double>(now - s.last).count() * s.scale;
    s.last = now;
    bool moved = false;
    uint32_t events = 0;
    // The bits are 0x1 and 0x2 for the low and high end of x, 0x4 and 0x8 for y. They are chosen
    // from the target, so this must come before the cruise swaps it.
    if (Step(s.x, s.x.speed * sec, &moved))
        events |= s.x.target == 0 ? 0x1 : 0x2;
    if (Step(s.y, s.y.speed * sec, &moved))
        events |= s.y.target == 0 ? 0x4 : 0x8;
    if (s.cruising && static_cast<int>(s.x.pos) == s.x.target)
        s.x.target = s.x.target == s.cruiseTo ? s.cruiseFrom : s.cruiseTo;
    if (events != 0)
        Event(s, events);
    NoteRest(s);
    if (moved || events != 0)
        WriteState(s);
}

void StartTicking(Sim &s)
{
    if (s.ticking)
        return;
    s.ticking = true;
    // The clock restarts here so that time before the first ioctl does not count as motion.
    s.last = Clock::now();
    std::thread([&s] {
        for (bool busy = true;;) {
            // The sleep is outside the lock, so requests need not wait for a tick.
            std::this_thread::sleep_for(std::chrono::milliseconds(busy ? kTickMs : kIdleTickMs));
            std::lock_guard<std::mutex> g(s.lock);
            Advance(s);
            busy = Busy(s);
        }
    }).detach();
}

int Clamp(int v, int max) { return std::clamp(v, 0, max); }

void Target(Sim &s, int x, int y)
{
    // A target beyond the travel stops at its end: 4000 with a maximum of 3200 becomes 3200.
    s.x.target = Clamp(x, s.x.max);
    s.y.target = Clamp(y, s.y.max);
    s.moves++;
}

} // namespace

int HostMotorCreate(const char *path)
{
    struct stat st;
    // lstat looks at the node itself, so a symbolic link is replaced rather than followed. An
    // existing FIFO is kept, along with any descriptor open on it.
    if (lstat(path, &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            return 0;
        unlink(path);
    }
    if (mkfifo(path, 0600) != 0)
        return -1;
    // Limit events go to the new node from now on (a process that makes a
    // second root, as the tests do, would write them into the old one).
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.eventFd >= 0)
        close(s.eventFd);
    s.eventFd = -1;
    return 0;
}

int HostMotorIoctl(int, unsigned long request, void *arg)
{
    Sim &s = TheSim();
    if (request == kMove && arg != nullptr) {
        std::function<void(int, int)> hook;
        {
            std::lock_guard<std::mutex> g(s.lock);
            // The hook is copied and run without the lock, so it may itself call
            // HostMotorGetState, which would otherwise deadlock. It sees the state before the move
            // is applied.
            hook = s.beforeMove;
        }
        if (hook)
            hook(static_cast<int32_t *>(arg)[0], static_cast<int32_t *>(arg)[1]);
    }
    std::lock_guard<std::mutex> g(s.lock);
    StartTicking(s);
    Advance(s);
    int32_t *a = static_cast<int32_t *>(arg);
    // Only these three requests work without an argument; the others read or write through it.
    if (a == nullptr && request != kStop && request != kHome && request != kCruise) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case kStop:
        s.stops++;
        s.cruising = false;
        // Position and target both become the whole step reached, 100.7 giving 100, so the axis is
        // at rest at once.
        s.x.target = static_cast<int>(s.x.pos);
        s.y.target = static_cast<int>(s.y.pos);
        s.x.pos = s.x.target;
        s.y.pos = s.y.target;
        break;
    case kReset:
        s.cruising = false;
        s.x.max = s.physX;
        s.y.max = s.physY;
        s.x.pos = s.y.pos = 0;
        s.x.target = s.y.target = 0;
        // Calibration finishes instantly at the low end of both axes, hence both low-end events.
        // The motor then travels to the position in words 2 and 3, while words 0 and 1 return the
        // travel.
        Event(s, 0x1 | 0x4);
        Target(s, a[2], a[3]);
        a[0] = s.x.max;
        a[1] = s.y.max;
        s.calibrations++;
        break;
    case kMove:
        s.cruising = false;
        // Moves are relative to the position just advanced: at 100, a step count of -200 is
        // clamped to 0.
        Target(s, static_cast<int>(s.x.pos) + a[0], static_cast<int>(s.y.pos) + a[1]);
        break;
    case kStatus:
        a[0] = static_cast<int>(s.x.pos);
        a[1] = static_cast<int>(s.y.pos);
        a[2] = Busy(s) ? 1 : 0;
        a[3] = a[4] = 0;
        return 0;
    case kSpeed:
        // Both speeds are checked before either is stored, so a refused request changes nothing.
        if (a[0] <= 0 || a[1] <= 0) {
            errno = EINVAL;
            return -1;
        }
        s.x.speed = a[0];
        s.y.speed = a[1];
        return 0;
    case kHome:
        s.cruising = false;
        Target(s, s.x.max / 2, s.y.max / 2);
        break;
    case kCruise:
    case kCruiseParam:
        // The ends may come in either order: 2000 and 500 cruise between 500 and 2000, heading for
        // 2000 first. The plain cruise spans the full travel, keeps y where it is and never
        // touches the argument.
        s.cruiseFrom = request == kCruise ? 0 : Clamp(std::min(a[0], a[1]), s.x.max);
        s.cruiseTo = request == kCruise ? s.x.max : Clamp(std::max(a[0], a[1]), s.x.max);
        Target(s, s.cruiseTo, request == kCruise ? static_cast<int>(s.y.pos) : a[2]);
        s.cruising = true;
        break;
    default: errno = ENOTTY; return -1;
    }
    // A stop during a move is recorded as a rest here, since no later Advance would see the
    // change.
    NoteRest(s);
    WriteState(s);
    return 0;
}

std::vector<std::pair<int, int>> HostMotorRests()
{
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    Advance(s);
    return {s.rests.begin(), s.rests.end()};
}

HostMotorState HostMotorGetState()
{
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    Advance(s);
    return {static_cast<int>(s.x.pos),
            static_cast<int>(s.y.pos),
            s.x.max,
            s.y.max,
            Busy(s),
            s.x.speed,
            s.y.speed,
            s.calibrations,
            s.moves,
            s.stops};
}

void HostMotorBeforeMoves(std::function<void(int dx, int dy)> hook)
{
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    s.beforeMove = std::move(hook);
}

void HostMotorSetTravel(int maxX, int maxY)
{
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    s.physX = s.x.max = maxX;
    s.physY = s.y.max = maxY;
}

void HostMotorSetTimeScale(int factor)
{
    Sim &s = TheSim();
    std::lock_guard<std::mutex> g(s.lock);
    // Time already passed is counted at the old scale before the new one applies; factors below 1
    // become 1.
    Advance(s);
    s.scale = std::max(1, factor);
}
