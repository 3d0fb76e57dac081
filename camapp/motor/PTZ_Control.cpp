#include "PTZ_Control.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>

#include "Cfg_Change.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "sleep.h"

std::atomic<int> ptz_cmd{PTZ_CMD_IDLE};
std::atomic<MotorHandle> motorHandl{nullptr};
std::atomic<uint8_t> humanstatus{0};

namespace {

constexpr int kMonitorPassMs = 100;
constexpr int kIdlePollMs = 200; // a tour with nothing to visit, a refused move
constexpr int kPatrolMaxX = 3200;
constexpr int kMotorMaxX = 3200, kMotorMaxY = 1200, kMotorSpeed = 400;

// Guards the PTZ settings against the handlers' threads and the monitor.
std::mutex g_ptzLock;
std::atomic<unsigned> g_goPoint{0};

// The monitor thread; started and stopped from one thread (start-up, stop).
pthread_t g_monitor;
bool g_monitorStarted = false;
std::atomic<bool> g_monitorRun{false};

SysPTZInfo &Ptz() { return runSystemCfg.PTZInfo; }

PTZPresetPos *Preset(unsigned point)
{
    switch (point) {
    case 1: return &Ptz().PTZPresetPos1;
    case 2: return &Ptz().PTZPresetPos2;
    case 3: return &Ptz().PTZPresetPos3;
    case 4: return &Ptz().PTZPresetPos4;
    default: return nullptr;
    }
}

bool CurrentPos(int *x, int *y)
{
    MotorHandle h = motorHandl;
    int mx, my;
    return h != nullptr && h->motor_get_pos(h, x, y, &mx, &my) == 0;
}

int GoTo(int x, int y)
{
    MotorHandle h = motorHandl;
    if (h == nullptr)
        return -1;
    return h->motor_set_preset_pos(h, x, y, nullptr);
}

// Moves to stored positions: the target is read under the lock, the move
// runs outside it.
int GoToPreset(unsigned point)
{
    int x, y;
    {
        std::lock_guard<std::mutex> g(g_ptzLock);
        const PTZPresetPos *p = Preset(point);
        if (p == nullptr)
            return 0;
        x = p->x;
        y = p->y;
    }
    return GoTo(x, y);
}

int GoToSaved()
{
    int x, y;
    {
        std::lock_guard<std::mutex> g(g_ptzLock);
        x = Ptz().PTZPresetPosion.x;
        y = Ptz().PTZPresetPosion.y;
    }
    return GoTo(x, y);
}

int StorePreset(unsigned point)
{
    int x = 0, y = 0;
    CurrentPos(&x, &y);
    std::lock_guard<std::mutex> g(g_ptzLock);
    PTZPresetPos *p = Preset(point);
    p->x = x;
    p->y = y;
    SysCfgSave();
    printf("set%u %d %d\n", point, x, y);
    return 0;
}

// Which activity the settings record as running; saved only when it changed.
void RecordActivity(int cmd, bool forceSave)
{
    std::lock_guard<std::mutex> g(g_ptzLock);
    int limit = cmd == PTZ_CMD_PATROL_LIMITS ? 1 : 0, tour = cmd == PTZ_CMD_TOUR_PRESET ? 1 : 0;
    bool changed = Ptz().PTZTourLimitEn != limit || Ptz().PTZTourPresetEn != tour;
    Ptz().PTZTourLimitEn = limit;
    Ptz().PTZTourPresetEn = tour;
    if (changed || forceSave)
        SysCfgSave();
}

void motor_callback(uint32_t events)
{
    static const char *const kNames[] = {"%s X MIN\n", "%s X MAX\n", "%s Y MIN\n", "%s Y MAX\n"};
    for (int bit = 0; bit < 4; ++bit)
        if (events & (1u << bit))
            printf(kNames[bit], __func__);
}

// Moves of the monitor: a refused move (another handle owns the motor) is
// tried again after a pause instead of at once.
bool Visit(int x, int y)
{
    int rc = GoTo(x, y);
    if (rc == -2)
        MsSleep(kIdlePollMs);
    return rc != -1;
}

// Joins the thread if it ends within ms: true when joined. Timed on the
// steady clock (the camera's clock may be set meanwhile), by polling: the
// sanitizers know a thread joined by the try-join, not by a clock-join.
bool JoinWithin(pthread_t thread, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pthread_tryjoin_np(thread, nullptr) != 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        MsSleep(5);
    }
    return true;
}

void *PTZ_Control_Monitor(void *)
{
    prctl(PR_SET_NAME, "PTZ_Control_Monitor");
    motor_init(1, kMotorMaxX, kMotorMaxY, kMotorSpeed, kMotorSpeed, 1, 1, 0, 0, 0, 0);
    MotorHandle h = motor_get_handle(1);
    h->motor_register_callback(h, motor_callback);
    motorHandl = h;
    for (; g_monitorRun; MsSleep(kMonitorPassMs)) {
        int cmd = ptz_cmd;
        switch (cmd) {
        case PTZ_CMD_PATROL_LIMITS: motor_patrolmax(); break;
        case PTZ_CMD_TOUR_PRESET: motor_patrol12(); break;
        case PTZ_CMD_GO_PRESET1: GoToPreset(1); break;
        case PTZ_CMD_GO_PRESET2: GoToPreset(2); break;
        case PTZ_CMD_GO_SAVED_POSITION: GoToSaved(); break;
        case PTZ_CMD_GO_POINT: PTZ_Control_Go_Point(g_goPoint); break;
        default: break;
        }
        // Only the command just run goes idle: one that arrived meanwhile
        // (a tour that ended a patrol) runs on the next pass.
        ptz_cmd.compare_exchange_strong(cmd, PTZ_CMD_IDLE);
    }
    return nullptr;
}

} // namespace

int PTZ_Control_init()
{
    if (g_monitorStarted)
        return 0;
    g_monitorRun = true;
    if (pthread_create(&g_monitor, nullptr, PTZ_Control_Monitor, nullptr) != 0) {
        printf("Error: create PTZ_Control_Self_Check thread failed!\n");
        return -1;
    }
    g_monitorStarted = true;
    return 0;
}

void PTZ_Control_exit()
{
    if (!g_monitorStarted)
        return;
    g_monitorRun = false;
    // Ends a patrol or tour at its next check and the move under way now. A
    // move the monitor begins after a stop (it looked at the command just
    // before) would run on: the stop is repeated until the monitor has
    // ended, and once more after.
    ptz_cmd = PTZ_CMD_STOP;
    auto stop = [] {
        if (MotorHandle h = motorHandl)
            h->motor_stop(h);
    };
    stop();
    while (!JoinWithin(g_monitor, kMonitorPassMs))
        stop();
    stop();
    g_monitorStarted = false;
    motorHandl = nullptr;
    ptz_cmd = PTZ_CMD_IDLE;
}

int PTZ_SendCmd(unsigned cmd)
{
    ptz_cmd = static_cast<int>(cmd);
    MotorHandle h = motorHandl;
    switch (cmd) {
    case PTZ_CMD_SET_PRESET1:
    case PTZ_CMD_SET_PRESET2: {
        unsigned point = cmd == PTZ_CMD_SET_PRESET1 ? 1 : 2;
        {
            std::lock_guard<std::mutex> g(g_ptzLock);
            Preset(point)->reserve = 1;
        }
        RecordActivity(static_cast<int>(cmd), false);
        StorePreset(point); // saves the enable flag with the position
        break;
    }
    default: RecordActivity(static_cast<int>(cmd), false); break;
    }
    if (h != nullptr) {
        switch (cmd) {
        case PTZ_CMD_STOP: h->motor_stop(h); break;
        case PTZ_CMD_TILT_MIN: h->motor_tilt_min(h); break;
        case PTZ_CMD_TILT_MAX: h->motor_tilt_max(h); break;
        case PTZ_CMD_PAN_MAX: h->motor_turn_left(h); break;
        case PTZ_CMD_PAN_MIN: h->motor_turn_right(h); break;
        default: break; // moves to stored positions, patrol and tour: the monitor's
        }
    }
    printf("PTZ_SendCmd  end\n");
    return 0;
}

unsigned PTZ_Mirror_Remap(unsigned cmd)
{
    static const unsigned kMap[3][4] = {{2, 1, 3, 4}, {1, 2, 4, 3}, {2, 1, 4, 3}};
    unsigned mirror = runVideoCfg.VideoInfo.Mirror;
    if (cmd < 1 || cmd > 4 || mirror < 1 || mirror > 3)
        return cmd;
    return kMap[mirror - 1][cmd - 1];
}

int PTZ_Control(uint8_t *request)
{
    if (runSystemCfg.DeviceInfo.HumanTrac == 1) {
        runSystemCfg.DeviceInfo.HumanTrac = 0;
        humanstatus = 1;
    }
    unsigned cmd = request[0];
    // The protocols count directions the other way round.
    static const unsigned kSwap[5] = {0, 2, 1, 4, 3};
    if (cmd >= 1 && cmd <= 4)
        cmd = kSwap[cmd];
    if (runVideoCfg.VideoInfo.Mirror != 0)
        cmd = PTZ_Mirror_Remap(cmd);
    request[0] = static_cast<uint8_t>(cmd);
    if (cmd == PTZ_REQ_SET_POINT) {
        PTZ_Control_Set_Point_Enble(request[1], request[2]);
        PTZ_Control_Set_Point(request[1]); // saves the flag with the point
    } else if (cmd == PTZ_REQ_GO_POINT) {
        g_goPoint = request[1];
        PTZ_SendCmd(PTZ_CMD_GO_POINT);
    } else {
        PTZ_SendCmd(cmd);
    }
    if (cmd == PTZ_CMD_STOP) {
        if (humanstatus == 1) {
            humanstatus = 0;
            runSystemCfg.DeviceInfo.HumanTrac = 1;
        }
        if (MotorHandle h = motorHandl)
            h->motor_stop(h);
    }
    return 0;
}

int motor_record()
{
    int x = 0, y = 0;
    CurrentPos(&x, &y);
    std::lock_guard<std::mutex> g(g_ptzLock);
    CfgChange change;
    change.Take(Ptz().PTZPresetPosion) = {x, y};
    if (!change.Save(CFG_SYSTEM_FILE))
        return -1;
    printf("motor_record %d %d\n", x, y);
    return 0;
}

int motor_preset1() { return StorePreset(1); }
int motor_preset2() { return StorePreset(2); }
int motor_preset3() { return StorePreset(3); }
int motor_preset4() { return StorePreset(4); }

int PTZ_Control_Set_Point(unsigned point)
{
    if (Preset(point) != nullptr)
        StorePreset(point);
    return 0;
}

int PTZ_Control_Set_Point_Enble(unsigned point, int enable)
{
    std::lock_guard<std::mutex> g(g_ptzLock);
    if (PTZPresetPos *p = Preset(point))
        p->reserve = enable;
    return 0;
}

int PTZ_Control_Go_Point(unsigned point)
{
    GoToPreset(point);
    return 0;
}

int PTZ_Control_human(int cmd)
{
    printf("cmd =%d \n", cmd);
    if (runVideoCfg.VideoInfo.Mirror != 0)
        cmd = static_cast<int>(PTZ_Mirror_Remap(static_cast<unsigned>(cmd)));
    return PTZ_SendCmd_human(cmd);
}

int PTZ_SendCmd_human(int cmd)
{
    ptz_cmd = cmd;
    MsSleep(200);
    return 0;
}

int set_speed(int xSpeed, int ySpeed)
{
    MotorHandle h = motorHandl;
    return h != nullptr ? h->motor_set_speed(h, xSpeed, ySpeed) : -1;
}

void motor_patrolmax()
{
    while (ptz_cmd == PTZ_CMD_PATROL_LIMITS) {
        int y;
        {
            std::lock_guard<std::mutex> g(g_ptzLock);
            y = Ptz().PTZPresetPosion.y;
        }
        if (!Visit(0, y) || ptz_cmd != PTZ_CMD_PATROL_LIMITS)
            break;
        if (!Visit(kPatrolMaxX, y))
            break;
    }
    printf("motor_patrolmax exit end ");
}

void motor_patrol12()
{
    bool failed = false;
    while (ptz_cmd == PTZ_CMD_TOUR_PRESET && !failed) {
        bool any = false;
        for (unsigned point = 1; point <= 4 && ptz_cmd == PTZ_CMD_TOUR_PRESET; ++point) {
            int x, y;
            {
                std::lock_guard<std::mutex> g(g_ptzLock);
                const PTZPresetPos *p = Preset(point);
                if (p->reserve == 0)
                    continue;
                x = p->x;
                y = p->y;
            }
            any = true;
            if (!Visit(x, y)) {
                failed = true;
                break;
            }
        }
        if (!any)
            MsSleep(kIdlePollMs);
    }
    if (ptz_cmd == PTZ_CMD_PATROL_LIMITS)
        motor_patrolmax();
    printf("PTZ_CMD_TOUR_PRESET exit ptz_cmd=%d \n", ptz_cmd.load());
}
