/*
 * Turns pan/tilt commands from four handles into ioctl calls on one driver, with a single heap
 * context, g_ctx, behind them. motor_get_handle creates the context and opens the device,
 * motor_init stores the settings and starts a calibration, and motor_release takes it all down
 * again. A movement claims the motor in CheckOwner and sends speed and steps; then it either waits
 * in WaitArrival and frees the motor itself, or returns with the motor still claimed for a later
 * stop. Positions come from the driver's status and, across restarts, from a small text file.
 * Limit events reach the callbacks on a thread of their own.
 */
#include "motor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

#include "root_path.h"
#include "sleep.h"

namespace {

// Only the second column is read, by PriorityOf and FillHandle: it is the priority of the handle
// with that index.
constexpr int kPriorityTab[MOTOR_HANDLES][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
constexpr int kDefaultSpeed = 400;
// The lower bound also keeps the divisions by Speed() in the waiting times away from zero.
constexpr int kMinSpeed = 100, kMaxSpeed = 900;
constexpr int kPresetSpeed = 200;
constexpr int kCruiseSpeed = 100;
constexpr int kShyHandle = 2; // waits for others' last action to be this old
constexpr int64_t kShyWaitUs = 5000000;
constexpr int kDefaultMaxX = 8960, kDefaultMaxY = 1990;
constexpr int kPollMs = 100;        // how often a waiting move looks at the driver
constexpr int kStopSettleMs = 1000; // how long a stop waits for the driver to come to rest

enum MotionState { MOTION_IDLE = 0, MOTION_MOVING = 1, MOTION_CRUISING = 3 };

// One instance serves all handles. The atomics are read by waiting moves, the event thread and the
// calibration thread without a lock; ownerId, ownerTimeUs and busy change only under lock, and the
// callback table only under cbLock.
struct Context {
    std::mutex lock; // owner record and busy flag
    bool inited = false;
    std::atomic<bool> enabled{false};
    int fd = -1;
    MotorCtrler handles[MOTOR_HANDLES] = {};
    MotorCtrlerPriv privs[MOTOR_HANDLES] = {};

    std::atomic<bool> running{false};
    std::thread events;
    // A calibration runs on a detached thread while this is set; the flag is
    // the thread's last touch of the context, and motor_release waits for it.
    std::atomic<bool> calibrating{false};
    std::mutex cbLock;
    MotorEventCallback callbacks[MOTOR_CALLBACKS] = {};
    int cbCount = 0;

    // The handle last let in. It stays after busy drops, so handle 2 may act again at once after
    // its own action but has to wait after another handle's.
    int ownerId = 0;
    int64_t ownerTimeUs = 0;
    bool busy = false;

    std::atomic<int> maxX{0}, maxY{0};
    std::atomic<int> posX{0}, posY{0};
    std::atomic<int> motion{MOTION_IDLE};
    // Set by EndMove and consumed by op_stop, which saves the position only when it finds this
    // set.
    std::atomic<bool> moved{false};
    std::atomic<int> baseX{0}, baseY{0}, mirror{0}, flip{0};
    std::atomic<int> invX{0}, invY{0}; // base XOR mirror, base XOR flip
    int resetMode = 0;
    int resume = 0;
    // Raised by jz_motor_stop and read by WaitArrival, so a stop on one thread ends a wait on
    // another. It stays raised until a go-home, preset or reset clears it.
    std::atomic<int> stopFlag{0};
};

Context *g_ctx = nullptr;
// Covers creating and deleting g_ctx. The operations read the pointer without this lock, so none
// may be running when motor_release deletes the context.
std::mutex g_ctxLock;

bool Ready() { return g_ctx != nullptr && g_ctx->inited && g_ctx->enabled; }

// Step signs for a direction flag: S gives 1 for 0 and -1 for 1, and T is the opposite, so a set
// invX or invY turns the axis round.
int S(int flag) { return flag ? -1 : 1; }
int T(int flag) { return -S(flag); }

int Ioctl(unsigned long req, void *arg) { return ioctl(g_ctx->fd, req, arg); }

int jz_motor_stop()
{
    printf("jz_motor_stop ");
    g_ctx->stopFlag = 1;
    return Ioctl(MOTOR_IOC_STOP, nullptr);
}

int PriorityOf(int id) { return id >= 0 && id < MOTOR_HANDLES ? kPriorityTab[id][1] : 1; }

// The owner check. takeOver: a winning caller stops the owner's movement.
// motion: the state an allowed move enters (negative: unchanged).
int CheckOwner(MotorHandle h, bool takeOver, int motion)
{
    Context &c = *g_ctx;
    const MotorCtrlerPriv &me = *h->pCtrlerPriv;
    std::lock_guard<std::mutex> g(c.lock);
    int64_t now = getTimeUs();
    bool allowed;
    if (c.busy) {
        allowed = me.priority < PriorityOf(c.ownerId) || me.id == c.ownerId;
        // The stop also raises stopFlag, which ends the displaced owner's WaitArrival. That
        // owner's release then finds another ownerId and leaves busy alone.
        if (allowed && me.id != c.ownerId && takeOver)
            jz_motor_stop();
    } else {
        // A free motor is open to the handles other than 2. If another handle was let in at second
        // 10, handle 2 is refused at 14.9 and admitted from second 15.
        allowed = me.id != kShyHandle || me.id == c.ownerId || now - c.ownerTimeUs >= kShyWaitUs;
    }
    if (!allowed)
        return -2;
    c.busy = true;
    c.ownerId = me.id;
    c.ownerTimeUs = now;
    if (motion >= 0)
        c.motion = motion;
    return 0;
}

// Ends an operation: the busy flag goes unless another handle took over.
void Release(MotorHandle h)
{
    std::lock_guard<std::mutex> g(g_ctx->lock);
    if (g_ctx->ownerId == h->pCtrlerPriv->id)
        g_ctx->busy = false;
}

// Ends an operation that moved the motor: idle, and free unless another
// handle took over, in one step under the lock the owner check takes. Set
// apart, a caller that saw the motor idle (motor_is_idle) could give its
// command while the ending operation still held the motor, and be refused.
void ReleaseIdle(MotorHandle h)
{
    std::lock_guard<std::mutex> g(g_ctx->lock);
    g_ctx->motion = MOTION_IDLE;
    if (g_ctx->ownerId == h->pCtrlerPriv->id)
        g_ctx->busy = false;
}

int Speed(int v) { return std::clamp(v, kMinSpeed, kMaxSpeed); }

// Speeds are kept per handle but the request carries a single pair, so a move sends its own
// handle's speeds before its steps. Values are clamped here as well, because motor_init stores
// them as given: 1200 goes out as 900.
void SendSpeed(const MotorCtrlerPriv &p)
{
    int32_t s[2] = {Speed(p.xSpeed), Speed(p.ySpeed)};
    Ioctl(MOTOR_IOC_SPEED, s);
}

int SendMove(int dx, int dy)
{
    // A move of no steps counts as done and does not reach the driver.
    if (dx == 0 && dy == 0)
        return 0;
    int32_t d[2] = {dx, dy};
    return Ioctl(MOTOR_IOC_MOVE, d);
}

void Record(const MotorStatus &st)
{
    g_ctx->posX = st.x;
    g_ctx->posY = st.y;
}

// Waits (at most ms) until the driver is at rest or a stop came; the status
// at the end.
MotorStatus WaitArrival(int64_t ms)
{
    MotorStatus st = {};
    // The first look comes before any sleep, so a limit of 0 still yields a status. Only the
    // sleeps are counted: a limit of 1000 gives up to 11 looks, at 0, 100 and so on to 1000 ms. A
    // status request that fails reads as all zero, which counts as at rest and ends the wait.
    for (int64_t waited = 0;; waited += kPollMs) {
        jz_motor_get_status(&st, 0);
        if (!st.busy || g_ctx->stopFlag || waited >= ms)
            return st;
        MsSleep(kPollMs);
    }
}

// Slots 4..11: one relative move towards the ends of travel.
enum class Pan { None, ToMax, ToZero };
enum class Tilt { None, ToZero, ToMax };

// Shared body of the eight turn and tilt operations. It returns once the steps are sent, leaving
// the motor claimed and the motion state at moving, until op_stop ends it.
int EndMove(MotorHandle h, Pan pan, Tilt tilt, const char *name)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    MotorStatus st = {};
    jz_motor_get_status(&st, 0);
    if (pan == Pan::ToMax && tilt == Tilt::None)
        printf("%s pInst->maxPos.x:%d\n", name, c.maxX.load());
    if (CheckOwner(h, true, MOTION_MOVING) != 0)
        return -2;
    c.moved = true;
    SendSpeed(*h->pCtrlerPriv);
    // The distance is what is left to the chosen end, from the position read before the claim.
    // With a travel of 8960, x at 1000 and invX 0, ToMax gives -7960 and ToZero gives 1000; with
    // invX 1 both signs flip.
    int dx = 0, dy = 0;
    if (pan == Pan::ToMax)
        dx = T(c.invX) * (c.maxX - st.x);
    else if (pan == Pan::ToZero)
        dx = S(c.invX) * st.x;
    if (tilt == Tilt::ToZero)
        dy = T(c.invY) * st.y;
    else if (tilt == Tilt::ToMax)
        dy = S(c.invY) * (c.maxY - st.y);
    if (pan == Pan::ToMax && tilt == Tilt::None)
        printf("motor_turn_left11111111111111cur=%d   steps.x=%d\n", st.x, dx);
    if (pan == Pan::ToZero && tilt == Tilt::None)
        printf("motor_turn_right111111111111cur=%d   steps.x=%d\n", st.x, dx);
    SendMove(dx, dy);
    return 0;
}

int op_get_enable(MotorHandle) { return g_ctx != nullptr && g_ctx->inited ? g_ctx->enabled.load() : 0; }

// More than a query: success makes this handle the owner, sets busy and stops another handle's
// move, while the motion state stays as it was.
int op_check_owner(MotorHandle h)
{
    if (!Ready())
        return -1;
    return CheckOwner(h, true, -1);
}

// The owner check passes takeOver as false because the stop request follows in any case. A handle
// that may not displace the owner gets -2 and the movement goes on.
int op_stop(MotorHandle h)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    if (CheckOwner(h, false, -1) != 0)
        return -2;
    int rc = jz_motor_stop();
    if (rc != 0) {
        Release(h);
        return rc;
    }
    // The driver may still be braking: wait for it to rest so the position
    // saved below is where the motor stands.
    MotorStatus st = WaitArrival(kStopSettleMs);
    // exchange reads and clears the flag in one step, so a second stop without a new turn or tilt
    // does not write the file again.
    if (c.moved.exchange(false))
        SaveMotorResetPos(st.x, st.y, h->pCtrlerPriv);
    Record(st);
    ReleaseIdle(h);
    return 0;
}

int op_turn_left(MotorHandle h) { return EndMove(h, Pan::ToMax, Tilt::None, "motor_turn_left"); }
int op_turn_right(MotorHandle h) { return EndMove(h, Pan::ToZero, Tilt::None, "motor_turn_right"); }
int op_tilt_min(MotorHandle h) { return EndMove(h, Pan::None, Tilt::ToZero, "motor_tilt_min"); }
int op_tilt_max(MotorHandle h) { return EndMove(h, Pan::None, Tilt::ToMax, "motor_tilt_max"); }
int op_left_tilt_min(MotorHandle h) { return EndMove(h, Pan::ToMax, Tilt::ToZero, "motor_left_tilt_min"); }
int op_left_tilt_max(MotorHandle h) { return EndMove(h, Pan::ToMax, Tilt::ToMax, "motor_left_tilt_max"); }
int op_right_tilt_min(MotorHandle h) { return EndMove(h, Pan::ToZero, Tilt::ToZero, "motor_right_tilt_min"); }
int op_right_tilt_max(MotorHandle h) { return EndMove(h, Pan::ToZero, Tilt::ToMax, "motor_right_tilt_max"); }

int op_go_home(MotorHandle h)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    if (CheckOwner(h, true, MOTION_MOVING) != 0)
        return -2;
    const MotorCtrlerPriv &p = *h->pCtrlerPriv;
    SendSpeed(p);
    c.stopFlag = 0;
    Ioctl(MOTOR_IOC_HOME, nullptr);
    // The slower axis sets the time limit. With travels of 8960 and 1990 and both speeds at 400 it
    // is 8960 / 2 / 400 + 1 = 12 seconds.
    int slow = std::min(Speed(p.xSpeed), Speed(p.ySpeed));
    MotorStatus st = WaitArrival((std::max(c.maxX.load(), c.maxY.load()) / 2 / slow + 1) * 1000LL);
    Record(st);
    // Storing the position reached lets a later calibration with resume come back to it.
    SaveMotorResetPos(st.x, st.y, h->pCtrlerPriv);
    ReleaseIdle(h);
    return 0;
}

// Returns as soon as the driver has the request. The motor stays claimed and op_is_idle answers 0
// until this handle stops it or another handle takes over and finishes.
int op_cruise(MotorHandle h)
{
    if (!Ready())
        return -1;
    if (CheckOwner(h, true, MOTION_CRUISING) != 0)
        return -2;
    SendSpeed(*h->pCtrlerPriv);
    printf("motor_cruise111111111");
    return Ioctl(MOTOR_IOC_CRUISE, nullptr);
}

int op_cruise_param(MotorHandle h, int a, int b, int cc, int d)
{
    if (!Ready())
        return -1;
    if (CheckOwner(h, true, MOTION_CRUISING) != 0)
        return -2;
    MotorCtrlerPriv &p = *h->pCtrlerPriv;
    // This overwrites the handle's stored speeds, so its later moves also run at 100 until they
    // are set again.
    p.xSpeed = p.ySpeed = kCruiseSpeed;
    SendSpeed(p);
    printf("motor_cruise111111111 pCtrlerPriv->xSpeed=%d pCtrlerPriv->ySpeed=%d\n", p.xSpeed, p.ySpeed);
    int32_t args[4] = {a, b, cc, d};
    return Ioctl(MOTOR_IOC_CRUISE_PARAM, args);
}

int op_set_preset_pos(MotorHandle h, int x, int y, int *sec)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    printf("%s x:%d pInst->maxPos.x:%d\n", __func__, x, c.maxX.load());
    c.stopFlag = 0;
    if (CheckOwner(h, true, MOTION_MOVING) != 0)
        return -2;
    MotorCtrlerPriv &p = *h->pCtrlerPriv;
    // As in the cruise with parameters, the new speeds stay with the handle after this move.
    p.xSpeed = p.ySpeed = kPresetSpeed;
    SendSpeed(p);
    printf(" pCtrlerPriv->xSpeed=%d pCtrlerPriv->ySpeed=%d\n", p.xSpeed, p.ySpeed);
    MotorStatus st = {};
    jz_motor_get_status(&st, 0);
    // Targets outside the travel are pulled to its nearest end, and the steps are the difference
    // from where the motor is now. Both limits must be 0 or more for clamp to be defined.
    int dx = std::clamp(x, 0, c.maxX.load()) - st.x;
    int dy = std::clamp(y, 0, c.maxY.load()) - st.y;
    printf("%s s_motor_set.x:%d s_motor_set.y :%d\n", __func__, dx, dy);
    SendMove(dx, dy);
    int maxStep = std::max(std::abs(dx), std::abs(dy));
    // The longer axis decides: 1000 steps give (1000 / 200 + 1) * 2 = 12 seconds, and a move of no
    // steps still gets 2.
    int tSec = (maxStep / kPresetSpeed + 1) * 2;
    printf("%s t_maxstep =%d  nSpeed:%d t_sec :%d\n", __func__, maxStep, kPresetSpeed, tSec);
    // Stored before the wait, so another thread can see the expected time while this call is
    // blocked.
    if (sec != nullptr)
        *sec = tSec;
    // Waits for the arrival (the driver at rest), a stop, or the time the
    // move may take at the preset speed, whichever comes first.
    st = WaitArrival(tSec * 1000LL);
    printf("%s x:%d stopflag:%d\n", __func__, st.x, c.stopFlag.load());
    Record(st);
    ReleaseIdle(h);
    return 0;
}

int op_set_speed(MotorHandle h, int xSpeed, int ySpeed)
{
    if (!Ready())
        return -1;
    MotorCtrlerPriv &p = *h->pCtrlerPriv;
    // The stored values are already clamped, so op_get_speed afterwards returns what was really
    // sent: 50 reads back as 100.
    p.xSpeed = Speed(xSpeed);
    p.ySpeed = Speed(ySpeed);
    SendSpeed(p);
    Release(h);
    return 0;
}

int op_get_speed(MotorHandle h, int *xSpeed, int *ySpeed)
{
    if (!Ready())
        return -1;
    *xSpeed = h->pCtrlerPriv->xSpeed;
    *ySpeed = h->pCtrlerPriv->ySpeed;
    return -5;
}

int op_tilt_min_stop(MotorHandle h)
{
    int rc = op_tilt_min(h);
    // A refused tilt returns here, before the stop at the end can run.
    if (rc != 0)
        return rc;
    const MotorCtrlerPriv &p = *h->pCtrlerPriv;
    Context &c = *g_ctx;
    WaitArrival(std::max(c.maxX / Speed(p.xSpeed), c.maxY / Speed(p.ySpeed)) * 1000LL);
    return op_stop(h);
}

int op_go_default_tilt(MotorHandle h)
{
    if (!Ready())
        return -1;
    MotorStatus st = {};
    jz_motor_get_status(&st, 0);
    // Keeps x and goes to two fifths of the tilt travel, 796 for a maximum of 1990. The preset
    // move blocks and leaves the handle's speeds at 200.
    return op_set_preset_pos(h, st.x, g_ctx->maxY * 2 / 5, nullptr);
}

int op_get_pos(MotorHandle, int *x, int *y, int *maxX, int *maxY)
{
    if (!Ready())
        return -1;
    MotorStatus st = {};
    jz_motor_get_status(&st, 0);
    *x = st.x;
    *y = st.y;
    *maxX = g_ctx->maxX;
    *maxY = g_ctx->maxY;
    return 0;
}

int op_move(MotorHandle h, int xSign, int ySign)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    if (CheckOwner(h, true, MOTION_MOVING) != 0)
        return -2;
    // Asks for the full travel without reading the position. A positive xSign steps the same way
    // as a turn to 0, and a positive ySign the same way as a tilt to 0; a sign of 0 leaves that
    // axis still.
    int dx = xSign > 0 ? S(c.invX) * c.maxX : xSign < 0 ? -S(c.invX) * c.maxX : 0;
    int dy = ySign > 0 ? -S(c.invY) * c.maxY : ySign < 0 ? S(c.invY) * c.maxY : 0;
    SendSpeed(*h->pCtrlerPriv);
    SendMove(dx, dy);
    return 0;
}

int op_go_saved_pos(MotorHandle h)
{
    if (!Ready())
        return -1;
    int x = 0, y = 0;
    if (ReadMotorResetPos(&x, &y) != 0)
        return -1;
    // A readable file with unusable text has produced the middle of the travel by now, so the
    // motor goes there.
    return op_set_preset_pos(h, x, y, nullptr);
}

// Has to follow a change to any of the four inputs, as the moves read only the results. A set base
// and a set mirror cancel out: 1 ^ 1 = 0.
void Recompute(Context &c)
{
    c.invX = c.baseX ^ c.mirror;
    c.invY = c.baseY ^ c.flip;
}

int op_set_direction(MotorHandle, int x, int y)
{
    if (!Ready())
        return -1;
    g_ctx->baseX = x ? 1 : 0;
    g_ctx->baseY = y ? 1 : 0;
    Recompute(*g_ctx);
    return 0;
}

int op_set_mirror_flip(MotorHandle, int mirror, int flip)
{
    if (!Ready())
        return -1;
    printf("%s mirror:%d flip:%d\n", __func__, mirror, flip);
    g_ctx->mirror = mirror ? 1 : 0;
    g_ctx->flip = flip ? 1 : 0;
    Recompute(*g_ctx);
    return 0;
}

int op_is_idle(MotorHandle)
{
    if (!Ready())
        return -1;
    return g_ctx->motion == MOTION_IDLE ? 1 : 0;
}

int op_register_callback(MotorHandle, MotorEventCallback cb)
{
    if (!Ready())
        return -1;
    if (cb == nullptr)
        return -3;
    Context &c = *g_ctx;
    std::lock_guard<std::mutex> g(c.cbLock);
    // The whole table is searched for the function before a place is taken, so registering twice
    // does not make an event arrive twice.
    for (int i = 0; i < MOTOR_CALLBACKS; ++i)
        if (c.callbacks[i] == cb)
            return 0;
    for (int i = 0; i < MOTOR_CALLBACKS; ++i) {
        if (c.callbacks[i] == nullptr) {
            c.callbacks[i] = cb;
            c.cbCount++;
            return 0;
        }
    }
    return -4; // every entry taken: the caller learns its events will not come
}

// Calibrates and, with resume set, returns to the saved position. It blocks for the length of the
// movement: with travels of 8960 and 1990 at speed 400 the first wait may take 22 + 4 + 2 = 28
// seconds.
int op_reset(MotorHandle h, int resume)
{
    if (!Ready())
        return -1;
    Context &c = *g_ctx;
    if (CheckOwner(h, true, MOTION_MOVING) != 0)
        return -2;
    const MotorCtrlerPriv &p = *h->pCtrlerPriv;
    SendSpeed(p);
    // A first start has no saved position yet: it starts from the origin.
    const std::string path = RootPath(MOTOR_POS_FILE);
    const bool saved = access(path.c_str(), F_OK) == 0;
    int sx = 0, sy = 0;
    if (saved)
        ReadMotorResetPos(&sx, &sy);
    int mx = c.maxX ? c.maxX.load() : kDefaultMaxX, my = c.maxY ? c.maxY.load() : kDefaultMaxY;
    // The request carries the travel and a target; a saved coordinate beyond the travel is
    // replaced by 0.
    int32_t req[6] = {mx, my, sx > mx ? 0 : sx, sy > my ? 0 : sy, c.resetMode, 0};
    c.stopFlag = 0;
    int rc = Ioctl(MOTOR_IOC_RESET, req);
    // The request array is read back after the call, so limits changed by the driver become the
    // travel that later moves and file checks use.
    c.maxX = req[0];
    c.maxY = req[1];
    printf("motor reset maxpos(%d,%d)\n", req[0], req[1]);
    // The driver runs to its limits and on to the target: positions read
    // before it rests would be on the way.
    MotorStatus st = WaitArrival((c.maxX / Speed(p.xSpeed) + c.maxY / Speed(p.ySpeed) + 2) * 1000LL);
    // The file is read a second time here because its position is checked against the travel,
    // which the calibration may just have changed. With no file, the present position becomes the
    // saved one.
    if (resume) {
        if (!saved) {
            if (SaveMotorResetPos(st.x, st.y, h->pCtrlerPriv) != 0) {
                printf("save position to %s failed!\n", path.c_str());
                rc = -1;
            }
        } else if (ReadMotorResetPos(&sx, &sy) != 0) {
            printf("get position from %s failed!\n", path.c_str());
            rc = -1;
        } else {
            printf("motor resume (%d,%d)\n", sx, sy);
            int dx = sx - st.x, dy = sy - st.y;
            c.stopFlag = 0;
            SendMove(dx, dy);
            // One second on top of the slower axis: 4000 and 900 steps at speed 400 give max(10,
            // 2) * 1000 + 1000 = 11000 ms.
            WaitArrival(std::max(std::abs(dx) / Speed(p.xSpeed), std::abs(dy) / Speed(p.ySpeed)) * 1000LL + 1000);
        }
    }
    ReleaseIdle(h);
    return rc;
}

// Body of the event thread. Callbacks run on it, so a slow one delays later events, and none may
// call motor_release, which joins this very thread.
void EventLoop(Context *c)
{
    while (c->running) {
        int count;
        {
            std::lock_guard<std::mutex> g(c->cbLock);
            count = c->cbCount;
        }
        // Without a callback the device is left unread, and the loop only looks for a registration
        // five times a second.
        if (count == 0) {
            MsSleep(200);
            continue;
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(c->fd, &rd);
        // Ten milliseconds at most in select, so a cleared running flag is noticed soon.
        struct timeval tv = {0, 10000};
        int n = select(c->fd + 1, &rd, nullptr, nullptr, &tv);
        if (n < 0) {
            perror("select");
            MsSleep(10);
            continue;
        }
        uint32_t word = 0;
        if (n == 0 || read(c->fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word))
            continue;
        MotorEventCallback cbs[MOTOR_CALLBACKS];
        {
            // The table is copied and the lock dropped before the calls, so a callback can
            // register another one without locking itself out.
            std::lock_guard<std::mutex> g(c->cbLock);
            memcpy(cbs, c->callbacks, sizeof cbs);
        }
        for (MotorEventCallback cb : cbs)
            if (cb != nullptr)
                cb(word);
    }
}

void FillHandle(Context &c, int i, int xSpeed, int ySpeed)
{
    c.privs[i] = {i, xSpeed, ySpeed, kPriorityTab[i][1]};
    // The initialisers go by position and many slots share one signature, so a swapped pair would
    // compile and call the wrong operation. Keep this order equal to the one in MotorCtrler.
    c.handles[i] = {op_get_enable,
                    op_check_owner,
                    op_reset,
                    op_stop,
                    op_turn_left,
                    op_turn_right,
                    op_tilt_min,
                    op_tilt_max,
                    op_left_tilt_min,
                    op_left_tilt_max,
                    op_right_tilt_min,
                    op_right_tilt_max,
                    op_go_home,
                    op_cruise,
                    op_cruise_param,
                    op_set_preset_pos,
                    op_set_speed,
                    op_get_speed,
                    op_tilt_min_stop,
                    op_go_default_tilt,
                    op_get_pos,
                    op_move,
                    op_go_saved_pos,
                    op_set_direction,
                    op_set_mirror_flip,
                    op_is_idle,
                    op_register_callback,
                    &c.privs[i]};
}

} // namespace

// A steady clock, so setting the wall clock cannot stretch or cut handle 2's waiting time.
int64_t getTimeUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int jz_motor_get_status(MotorStatus *st, int)
{
    if (st == nullptr)
        return -3;
    // A missing device or a failed request still gives 0 with a cleared status, so callers see
    // position (0,0) at rest.
    if (g_ctx == nullptr || g_ctx->fd < 0 || Ioctl(MOTOR_IOC_STATUS, st) != 0)
        *st = {};
    return 0;
}

// Handles point into the context and stay valid until motor_release deletes it.
MotorHandle motor_get_handle(int index)
{
    if (index < 0 || index >= MOTOR_HANDLES)
        return nullptr;
    std::lock_guard<std::mutex> g(g_ctxLock);
    if (g_ctx == nullptr) {
        g_ctx = new Context;
        Context &c = *g_ctx;
        for (int i = 0; i < MOTOR_HANDLES; ++i)
            FillHandle(c, i, kDefaultSpeed, kDefaultSpeed);
        c.fd = open(RootPath("/dev/motor").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        // The context is kept when the open fails: callers still get a handle, but inited stays
        // false and its operations refuse. The open is not tried again until the context has been
        // released.
        if (c.fd < 0) {
            perror("open motor");
            printf("get handle failed! err=%d\n", -2);
        } else {
            c.running = true;
            c.events = std::thread(EventLoop, &c);
            c.inited = true;
        }
    }
    return &g_ctx->handles[index];
}

int motor_init(int enabled, int maxX, int maxY, int xSpeed, int ySpeed, int resetMode, int baseX, int baseY, int mirror,
               int flip, int resume)
{
    motor_get_handle(0);
    Context &c = *g_ctx;
    if (!c.inited)
        return 0;
    c.enabled = enabled != 0;
    c.maxX = maxX;
    c.maxY = maxY;
    c.resetMode = resetMode;
    c.baseX = baseX ? 1 : 0;
    c.baseY = baseY ? 1 : 0;
    c.mirror = mirror ? 1 : 0;
    c.flip = flip ? 1 : 0;
    c.resume = resume;
    Recompute(c);
    // The speeds of all four handles are replaced, including those set through op_set_speed.
    for (MotorCtrlerPriv &p : c.privs) {
        p.xSpeed = xSpeed;
        p.ySpeed = ySpeed;
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.motion = MOTION_IDLE;
        // Drops an old claim, so that the calibration on handle 0 starts from a free motor.
        c.busy = false;
    }
    // exchange lets just one caller start the thread. motor_init returns at once, while the
    // calibration may run on for many seconds; its priority number 0 keeps the other handles out
    // meanwhile.
    if (c.enabled && !c.calibrating.exchange(true)) {
        MotorHandle h0 = &c.handles[0];
        std::thread([&c, h0, resume] {
            h0->motor_reset(h0, resume);
            c.calibrating = false;
        }).detach();
    }
    return 0;
}

// Both threads must have ended before the descriptor is closed and the context deleted, as they
// use both. The lock is held throughout, so motor_get_handle blocks until the release is complete.
void motor_release()
{
    std::lock_guard<std::mutex> g(g_ctxLock);
    if (g_ctx == nullptr)
        return;
    g_ctx->running = false;
    while (g_ctx->calibrating)
        MsSleep(kPollMs);
    if (g_ctx->events.joinable())
        g_ctx->events.join();
    if (g_ctx->fd >= 0)
        close(g_ctx->fd);
    delete g_ctx;
    g_ctx = nullptr;
}

int MotorPosParse(const char *text, int maxX, int maxY, int *x, int *y)
{
    // Starting at -1 makes text that does not parse, or that lacks Y, fail the range test below.
    // Limits of 8960 and 1990 then give (4480, 995).
    int px = -1, py = -1;
    if (sscanf(text, "X=%d,Y=%d", &px, &py) == 2)
        printf("GET X=%d,Y=%d\n\n ", px, py);
    if (px >= 0 && px <= maxX && py >= 0 && py <= maxY) {
        *x = px;
        *y = py;
        return 0;
    }
    *x = maxX / 2;
    *y = maxY / 2;
    return -1;
}

int ReadMotorResetPos(int *x, int *y)
{
    std::string path = RootPath(MOTOR_POS_FILE);
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        perror(MOTOR_POS_FILE);
        return -1;
    }
    // One byte more than is read, so the text stays terminated when the file fills all 64.
    char buf[65] = {};
    size_t n = fread(buf, 1, 64, f);
    fclose(f);
    printf("read %s into %s with leng of %zu\n", MOTOR_POS_FILE, buf, n);
    int mx = g_ctx ? g_ctx->maxX.load() : 0, my = g_ctx ? g_ctx->maxY.load() : 0;
    // The parser's verdict is dropped: a file that opens gives 0, if need be with the middle of
    // the travel.
    MotorPosParse(buf, mx, my, x, y);
    return 0;
}

int SaveMotorResetPos(int x, int y, const MotorCtrlerPriv *priv)
{
    int mx = g_ctx ? g_ctx->maxX.load() : 0, my = g_ctx ? g_ctx->maxY.load() : 0;
    if (x < 0 || x > mx || y < 0 || y > my) {
        printf("SaveMotorResetPos para err\n");
        return -1;
    }
    // Handle 2 may move the motor but does not change where it resumes.
    if (priv != nullptr && priv->id == kShyHandle)
        return -1;
    char buf[64] = {};
    snprintf(buf, sizeof buf, "X=%d,Y=%d", x, y);
    std::string path = RootPath(MOTOR_POS_FILE);
    FILE *f = fopen(path.c_str(), "wb+e");
    if (f == nullptr)
        return -1;
    // The whole zero-padded buffer is written, so the file has 64 bytes whatever the length of the
    // numbers. fclose is checked too, since buffered data may fail only then.
    size_t n = fwrite(buf, 1, sizeof buf, f);
    int rc = fclose(f);
    printf("write %s into %s with leng of %zu\n", buf, MOTOR_POS_FILE, n);
    return n == sizeof buf && rc == 0 ? 0 : -1;
}
