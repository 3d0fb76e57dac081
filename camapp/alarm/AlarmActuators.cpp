// The alarm module's local side: siren and white light, the white-light
// timer, the counting-line schedule and the human auto-tracking.
#include <pthread.h>

#include <ctime>

#include "AlarmPush.h"
#include "env_setting.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "GPIOControl.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "ez_nna.h"
#include "fence.h"
#include "wall_clock.h"

namespace {

constexpr int kStartDelayMs = 30000;

// The actuator threads' start delay: kStartDelayMs, or what the environment
// asks for (tests, see AlarmPush.h).
int StartDelayMs()
{
    static const int ms = EnvIntInRange("CAMAPP_ALARM_START_DELAY_MS", 1000, kStartDelayMs, kStartDelayMs);
    return ms;
}
constexpr int kPausedMs = 10000;
constexpr int kPauseStepMs = 200;
constexpr int kManualCycles = 30;
constexpr uint32_t kDetectBits = ALARM_EV_FACE | ALARM_EV_VEHICLE | ALARM_EV_HUMAN | ALARM_EV_MOTION;

enum PtzCode : unsigned { PTZ_STOP = 0, PTZ_UP = 1, PTZ_DOWN = 2, PTZ_LEFT = 3, PTZ_RIGHT = 4, PTZ_HOME = 15 };

void Light(const AlarmDeps &d, int on) { d.setPin(GPIO_WHITE_LIGHT, on); }

// One flash: light on (unless it is on as a light), the prompt or a plain
// wait, light off again unless it is on as a light.
void Flash(const AlarmDeps &d, int prompt, int extraUs, int onMs)
{
    if (light_open == 0)
        Light(d, 1);
    IRstatue = 1;
    if (prompt >= 0)
        d.playPrompt(static_cast<unsigned>(prompt), extraUs);
    else
        d.sleepMs(onMs);
    if (light_open == 0)
        Light(d, 0);
    d.sleepMs(50);
}

int Flag(int (*get)(int *))
{
    int v = 0;
    get(&v);
    return v;
}

void LevelAction(const AlarmDeps &d, int level, int alarmType)
{
    const bool motionType = alarmType == 1 || alarmType == 3;
    switch (level) {
    case 1:
    case 2:
        for (int i = 0; i < (motionType ? 4 : 1); ++i)
            Flash(d, level == 1 ? PROMPT_ALARM_1 : PROMPT_ALARM_2, level == 1 ? 100000 : 1000000, 0);
        if (motionType)
            d.sleepMs(5000);
        break;
    case 3:
        d.playPrompt(PROMPT_ALARM_1, 10000);
        d.sleepMs(10);
        break;
    case 4:
        d.playPrompt(PROMPT_ALARM_2, 10000);
        d.sleepMs(2000);
        break;
    case 5:
        for (int i = 0; i < 7; ++i)
            Flash(d, -1, 0, 1000);
        d.sleepMs(5000);
        break;
    default: break;
    }
}

// Waits while the actuators are paused (up to kPausedMs, in steps, so that
// the end of a pause, a talk-back that let the speaker go, is seen at once);
// false while paused.
bool Running(const AlarmDeps &d)
{
    if (ALARM_GetIStopAlarmState() != 1)
        return true;
    for (int waited = 0; waited < kPausedMs && ALARM_GetIStopAlarmState() == 1; waited += kPauseStepMs)
        d.sleepMs(kPauseStepMs);
    return false;
}

} // namespace

int GET_Time_Week() { return ZoneLocalTime(static_cast<time_t>(Alarm_Deps().now())).tm_wday; }

int GPIO_GetIRLightState()
{
    int v = 0;
    return Alarm_Deps().getPin(GPIO_IR_LIGHT, &v) == 1 ? v : 0;
}

int Night_Vision_Mode(int mode)
{
    const AlarmDeps &d = Alarm_Deps();
    IRstatue = 0;
    if (mode == 0 && GPIO_GetIRLightState() == 1 && light_open == 0) {
        Light(d, 1);
        light_open = 1;
        d.sleepMs(5000);
        return 0;
    }
    if (mode == 1 && light_open == 1) {
        APP_LOG_INFO("GPIO_WHITELIGHT close");
        Light(d, 0);
        light_open = 0;
        d.sleepMs(5000);
    }
    const uint32_t type = runVideoCfg.MotionDetect.Type;
    if (mode == 2) {
        bool seen = false;
        const std::pair<uint32_t, int (*)(int *)> typed[] = {{ALARM_EV_FACE, d.getFace},
                                                             {ALARM_EV_VEHICLE, d.getPnv},
                                                             {ALARM_EV_HUMAN, d.getSmd},
                                                             {ALARM_EV_MOTION, d.getMotion}};
        for (const auto &[bit, get] : typed)
            seen = seen || ((type & bit) != 0 && Flag(get) == 1);
        if (seen && GPIO_GetIRLightState() == 1 && light_open == 0) {
            APP_LOG_INFO("intelligent 11111 IRst=%d,lht_open=%d.", IRstatue, light_open);
            Light(d, 1);
            light_open = 1;
            d.sleepMs(5000);
            return 0;
        }
    }
    const bool motion = Flag(d.getMotion) == 1;
    const bool other = Flag(d.getSmd) == 1 || Flag(d.getPnv) == 1 || Flag(d.getFace) == 1;
    const AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    const bool fire =
        (a.AlarmType == 1 && motion) || (a.AlarmType == 2 && other) || (a.AlarmType == 3 && motion && other);
    uint32_t &soundDet = runVideoCfg.DetEnable.SoundDetEnable;
    if (!fire) {
        soundDet = 1;
        return 0;
    }
    if (a.AlarmLevel == 0) {
        if ((type & ALARM_EV_COUNT) == 0)
            soundDet = 1;
        return 0;
    }
    // Sound detection stays off while the action runs (the siren would trip it).
    soundDet = 0;
    if ((type & ALARM_EV_COUNT) != 0)
        return 0;
    LevelAction(d, a.AlarmLevel, a.AlarmType);
    soundDet = 1;
    return 0;
}

void Alarm_ManualSirenCycle(int *cycles)
{
    const AlarmDeps &d = Alarm_Deps();
    Light(d, 1);
    IRstatue = 1;
    d.playPrompt(PROMPT_ALARM_3, 10000);
    d.sleepMs(1000);
    if (light_open == 0)
        Light(d, 0);
    d.sleepMs(50);
    if (++*cycles < kManualCycles)
        return;
    runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn = 0;
    AlarmCfgSave();
    IRstatue = 0;
    if (light_open == 0)
        Light(d, 0);
    d.sleepMs(5000);
    *cycles = 0;
}

void *Alarm_SoundLight_Thread(void *)
{
    pthread_setname_np(pthread_self(), "Alarm_SoundLigh");
    const AlarmDeps &d = Alarm_Deps();
    d.sleepMs(StartDelayMs());
    int cycles = 0;
    for (;; d.sleepMs(200)) {
        if (!Running(d))
            continue;
        if (runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn == 1) {
            Alarm_ManualSirenCycle(&cycles);
            continue;
        }
        cycles = 0;
        Night_Vision_Mode(runAlarmCfg.alarmInfo.AlarmStruct.NightMode);
    }
    return nullptr;
}

void White_Light_Step(int *counter)
{
    const AlarmDeps &d = Alarm_Deps();
    if (light_open == 1) {
        ++*counter;
        APP_LOG_INFO("light_cnt=%d", *counter);
    }
    switch (runAlarmCfg.alarmInfo.AlarmStruct.NightMode) {
    case 0:
        if (*counter > 3600) {
            ALARM_SetIStopAlarmState(1);
            Light(d, 0);
            light_open = 0;
            ALARM_SetIStopAlarmState(0);
            *counter = 0;
        }
        break;
    case 2:
        if (*counter > 30) {
            ALARM_SetIStopAlarmState(1);
            light_open = 0;
            Light(d, 0);
            d.sleepMs(15000);
            ALARM_SetIStopAlarmState(0);
            *counter = 0;
        }
        break;
    default: *counter = 0; break;
    }
}

void *White_Light_Thread(void *)
{
    pthread_setname_np(pthread_self(), "White_Light__Th");
    int counter = 0;
    for (;;) {
        Alarm_Deps().sleepMs(1000);
        White_Light_Step(&counter);
    }
    return nullptr;
}

int Alarm_CustomWindowOpen()
{
    const CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    const int day = GET_Time_Week();
    const int dayBit = day == 0 ? 6 : day - 1; // bit 0 Monday .. bit 6 Sunday
    if (c.week != 127 && (c.week & (1u << dayBit)) == 0)
        return 0;
    const tm t = ZoneLocalTime(static_cast<time_t>(Alarm_Deps().now()));
    const int s = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    if (c.end_time > c.start_time)
        return s > c.start_time && s < c.end_time ? 1 : 0;
    return s > c.start_time || s < c.end_time ? 1 : 0;
}

void *Alarm_Custom_Thread(void *)
{
    pthread_setname_np(pthread_self(), "Alarm_Custom__T");
    const AlarmDeps &d = Alarm_Deps();
    d.sleepMs(StartDelayMs());
    APP_LOG_INFO("runAlarmCfg.CUSTOM_Custom.EnAlarm=%d ", runAlarmCfg.CUSTOM_Custom.EnAlarm);
    // The state as first seen and each change are logged: whether crossings
    // count is otherwise known only from the counts themselves.
    int logged = -1;
    for (;; d.sleepMs(300)) {
        if (!Running(d))
            continue;
        const int counting =
            (runVideoCfg.MotionDetect.Type & ALARM_EV_COUNT) != 0 && Alarm_CustomWindowOpen() == 1 ? 1 : 0;
        // One store: the fence thread never sees the open window closed for a moment.
        about_start = counting;
        if (counting != logged) {
            APP_LOG_INFO("counting line: counting %s", counting == 1 ? "on" : "off");
            logged = counting;
        }
    }
    return nullptr;
}

int Alarm_CustomLineSide(const CustomCfg &line, int x, int y)
{
    auto sign = [](long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    if (line.Start_x == line.End_x)
        return sign(x - line.Start_x);
    if (line.Start_y == line.End_y)
        return sign(y - line.Start_y);
    // Which side of the line through both points, in the picture's axes
    // (y down): the sign of the cross product of the line and the point.
    const long long dx = line.End_x - line.Start_x, dy = line.End_y - line.Start_y;
    return sign(dx * (y - line.Start_y) - dy * (x - line.Start_x));
}

int Custom_Alarm()
{
    const AlarmDeps &d = Alarm_Deps();
    if (runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn == 1 || Flag(d.getCustom) != 1)
        return 0;
    const CustomCfg &line = runAlarmCfg.CUSTOM_Custom;
    // The side the centre is on; a point on the line keeps the side it came
    // from, so stepping onto the line and off again the same way is no crossing.
    int from = Alarm_CustomLineSide(line, CustomX, CustomY);
    for (int check = 0; check < 15; check++) {
        d.sleepMs(300);
        const int side = Alarm_CustomLineSide(line, CustomX, CustomY);
        if (side == 0 || side == from)
            continue;
        if (from != 0) {
            const bool enter = (from < 0) != (line.Direction == 1);
            d.playPrompt(enter ? PROMPT_ENTER : PROMPT_LEAVE, 1000000);
            return 0;
        }
        from = side;
    }
    return 0;
}

void Alarm_HumanStep(HumanTrackState *s)
{
    const AlarmDeps &d = Alarm_Deps();
    if (Flag(d.getCustom) != 1) {
        if (++s->absent > 200) {
            d.ptz(PTZ_HOME);
            d.sleepMs(10000);
            s->absent = 0;
        }
        return;
    }
    s->absent = 0;
    const int x = ivpX;
    const int y = ivpY;
    const uint8_t mirror = runVideoCfg.VideoInfo.Mirror;
    const bool mirrored = mirror == 2 || mirror == 3;
    const bool flipped = mirror == 1 || mirror == 3;
    auto move = [&](unsigned code) {
        d.ptz(code);
        d.sleepMs(100);
        d.ptz(PTZ_STOP);
    };
    if (x != s->lastX) {
        if (x <= 215)
            move(mirrored ? PTZ_LEFT : PTZ_RIGHT);
        else if (x > 384)
            move(mirrored ? PTZ_RIGHT : PTZ_LEFT);
        s->lastX = x;
    }
    if (y != s->lastY) {
        if (y <= 100)
            move(flipped ? PTZ_UP : PTZ_DOWN);
        else if (y >= 260)
            move(flipped ? PTZ_DOWN : PTZ_UP);
        s->lastY = y;
    }
}

void *Alarm_Human_Thread(void *)
{
    pthread_setname_np(pthread_self(), "Alarm_Human_Thr");
    APP_LOG_INFO("Alarm_Human_Thread ");
    const AlarmDeps &d = Alarm_Deps();
    d.sleepMs(StartDelayMs());
    HumanTrackState state;
    for (;; d.sleepMs(50))
        if (runSystemCfg.DeviceInfo.HumanTrac == 1)
            Alarm_HumanStep(&state);
    return nullptr;
}
