/*
 * Drives the LEDs, plain pins and reset key through sysfs and the IR-cut filter through the Ez
 * calls, and runs the loop that reacts to key and light. Gpio_Init starts two threads;
 * GPIOProc_Thread calls Start once, which puts the hardware in the day state, and then Pass about
 * every 500 ms. Pass checks the reset key first, then weighs the light reading against the timers
 * and the switch count before ToNight or ToDay changes the hardware. The GpioProc state has no
 * lock, so one object belongs to one thread.
 */
#include "GPIOControl.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "AlarmPush.h"
#include "Alexa_Push.h"
#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "cfg_common.h"
#include "ez_image.h"
#include "ez_video.h"
#include "libSDCardRecordMp4.h"
#include "mid_utils.h"
#include "root_path.h"
#include "sleep.h"

namespace {

constexpr int kIspDev = 0;
constexpr const char *kResetKeyFile = "/sys/class/gpio-in/reset-key/level_value";
constexpr const char *kIrLightFile = "/sys/class/leds/ir_light/brightness";
// First kernel GPIO number of each pin group.
constexpr int gpio_group[10] = {0, 5, 15, 43, 59, 70, 86, 110, 118, 122};
// The board's plain pins behind ids 1..3: group 3, pins 0..2.
constexpr int kPlainPinGroup = 3;

// Null for an id without an LED-class file, which GPIO_SetPinVal answers with 0.
const char *LedFile(unsigned id)
{
    switch (id) {
    case GPIO_NET_LED: return "/sys/class/leds/net_work/brightness";
    case GPIO_WHITE_LIGHT: return "/sys/class/leds/white_light/brightness";
    case GPIO_IR_LIGHT: return kIrLightFile;
    case GPIO_LED_RED: return "/sys/class/leds/led_red/brightness";
    case GPIO_LED_BLUE: return "/sys/class/leds/led_blue/brightness";
    case GPIO_LED_YELLOW: return "/sys/class/leds/led_yellow/brightness";
    default: return nullptr;
    }
}

// "%d" of value into a sysfs file; 1, or 0 when it cannot be written.
int WriteNumber(const std::string &path, int value)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return 0;
    int ok = fprintf(f, "%d", value) > 0;
    // The text may leave the stdio buffer only at fclose, so a write the kernel refuses can first
    // show up here; both results count.
    return fclose(f) == 0 && ok ? 1 : 0;
}

int WriteText(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return 0;
    int ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok ? 1 : 0;
}

// The first `max` characters of a sysfs file as a decimal number; 1 or 0.
int ReadNumber(const std::string &path, int max, int *value)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    // max may be 7 at most, leaving room for the terminator. An empty file reads as 0 and still
    // returns 1.
    char text[8] = {};
    size_t n = fread(text, 1, static_cast<size_t>(max), f);
    fclose(f);
    text[n] = '\0';
    *value = atoi(text);
    return 1;
}

std::string PinPath(int number, const char *leaf)
{
    return RootPath("/sys/class/gpio/gpio" + std::to_string(number) + "/" + leaf);
}

} // namespace

int GPIO_Open(int number) { return WriteNumber(RootPath("/sys/class/gpio/export"), number); }

int GPIO_Close(int number) { return WriteNumber(RootPath("/sys/class/gpio/unexport"), number); }

int GPIO_GetGpioVal(GpioPin *pin)
{
    // Group 3, pin 2 is 43 + 2, so gpio45. The group indexes gpio_group directly and must be 0 to
    // 9; the pin must be exported already.
    return ReadNumber(PinPath(gpio_group[pin->group] + pin->pin, "value"), 3, &pin->value);
}

int GPIO_SetGpioVal(const GpioPin *pin)
{
    return WriteNumber(PinPath(gpio_group[pin->group] + pin->pin, "value"), pin->value == 1 ? 1 : 0);
}

int Gpio_PinInit(const uint8_t groupPin[2], int out, int value)
{
    int number = gpio_group[groupPin[0]] + groupPin[1];
    // Export comes first, as the pin's folder with direction and value appears only then. The
    // kernel refuses a pin that is already exported, so a second call without GPIO_Close returns
    // 0.
    if (GPIO_Open(number) == 0 || WriteText(PinPath(number, "direction"), out ? "out" : "in") == 0)
        return 0;
    if (!out)
        return 1;
    GpioPin pin{groupPin[0], groupPin[1], value};
    return GPIO_SetGpioVal(&pin);
}

int GPIO_SetPinVal(unsigned id, int value)
{
    if (id == 7 || id == 13)
        return 1;
    if (id >= GPIO_PIN_1 && id <= GPIO_PIN_3) {
        GpioPin pin{kPlainPinGroup, static_cast<int>(id - GPIO_PIN_1), value};
        return GPIO_SetGpioVal(&pin);
    }
    const char *file = LedFile(id);
    return file != nullptr ? WriteNumber(RootPath(file), value == 1 ? 1 : 0) : 0;
}

int GPIO_GetPinVal(unsigned id, int *value)
{
    switch (id) {
    case GPIO_RESET_KEY: return ReadNumber(RootPath(kResetKeyFile), 2, value);
    // While light_open is 1 the answer is daylight whatever the ISP sees, so Pass does not go to
    // night under the white light.
    case GPIO_DAY_NIGHT: *value = light_open == 1 || Ez_Get_Isp_Cds() == 1 ? 1 : 0; return 1;
    case GPIO_IR_LIGHT:
        if (ReadNumber(RootPath(kIrLightFile), 7, value) == 0)
            return 0;
        __android_log_print(3, "gpio", "%d::------------------atoi(value_str)=%d", 350, *value);
        return 1;
    default: return 0;
    }
}

int LED_Close()
{
    // Joined with &= rather than &&: a failed write must not keep the other LEDs from being put
    // out.
    int ok = GPIO_SetPinVal(GPIO_LED_YELLOW, 1);
    ok &= GPIO_SetPinVal(GPIO_LED_BLUE, 1);
    ok &= GPIO_SetPinVal(GPIO_LED_RED, 1);
    return ok;
}

int LED_Display(int value) { return value; }
int LED_Display_back(int value) { return value; }

int Orv_LightOn(unsigned id) { return GPIO_SetPinVal(id, 0); }
int Orv_LightOff(unsigned id) { return GPIO_SetPinVal(id, 1); }

void *LED_Display_Thread(void *)
{
    prctl(PR_SET_NAME, "LED_Display_Thread");
    LED_Close();
    for (;;)
        MsSleep(100);
    return nullptr;
}

int Orv_IrcutDay() { return Ez_Set_Ir_cut(1); }

int Orv_IrcutNight() { return Ez_Set_Ir_cut(0); }

int Orv_Reset_Ipc(int factory)
{
    if (factory == 1) {
        APP_ELOG_ERROR("\n>>>>1111111>>>>>>>>>rm -rf /data/config/*<<<<<<<<<<<<<<<<<<<<<<<\n");
        // Threads keep saving while the reset runs (prompt, shadow update,
        // delay): the store is closed first, so nothing old is written back
        // into the emptied folder before the reboot.
        CfgWritesBlock();
        std::string rm = "rm -rf " + RootCmdPath("/data/config") + "/*";
        MID_UTILS_EXEC_CMD_EX(rm.c_str(), "", nullptr);
        // Flushes the deletions to storage ahead of the reboot.
        MID_UTILS_EXEC_CMD_EX("sync", "", nullptr);
        Orv_PlayAudioFile(PROMPT_RESET_WAIT, 3000000);
        Record_StopRecord();
        ORV_DeviceShade_Update(1);
    }
    MsSleep(1000);
    APP_ELOG_ERROR("\n>>>>>>>>>>>>>Orv_Reset_Ipc<<<<<<<<<<<<<<<<<<<<<<<\n");
    return MID_UTILS_EXEC_CMD_EX("reboot", "", nullptr);
}

// Has to run before the first Pass: the choice between ToNight and ToDay rests on night_, which
// matches the hardware only once both are set here.
void GpioProc::Start()
{
    GPIO_SetPinVal(GPIO_IR_LIGHT, 0);
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_BAW, 0);
    Orv_IrcutDay();
    night_ = false;
    pressedAt_.reset();
    nightTimer_.reset();
    dayTimer_.reset();
    switches_ = window_ = lock_ = 0;
}

void GpioProc::ResetKey(uint64_t nowMs)
{
    int level = 1;
    // A failed read changes nothing, so a hold already being timed goes on.
    if (GPIO_GetPinVal(GPIO_RESET_KEY, &level) == 0)
        return;
    if (level != 0) {
        pressedAt_.reset();
        resetRun_ = false;
        return;
    }
    // Timing runs from the first pass that sees the key down: seen at 10000, the reset runs on the
    // first pass at 14000 or later (4000 > 3999).
    if (!pressedAt_) {
        pressedAt_ = nowMs;
        return;
    }
    // Once per hold: the reset ends in a reboot, and a key still held
    // meanwhile must not run it again.
    if (nowMs - *pressedAt_ > 3999 && !resetRun_) {
        resetRun_ = true;
        reset_(1);
    }
}

// Runs once in each pass that gets past the IRstatue test, so the limits are pass counts: at 500
// ms a pass, 240 are about two minutes and 7200 about an hour. The window opens with the first
// switch, and later switches do not restart it.
void GpioProc::CountSwitches(bool bawNightMode)
{
    if (!bawNightMode) {
        switches_ = window_ = lock_ = 0;
        return;
    }
    // A sixth switch to night within two minutes holds night mode for an hour.
    if (switches_ >= 1 && switches_ <= 5 && ++window_ > 240)
        window_ = switches_ = 0;
    if (switches_ > 5 && ++lock_ > 7200)
        switches_ = window_ = lock_ = 0;
}

void GpioProc::ToNight()
{
    __android_log_print(3, "gpio", "%d::------------------night", 589);
    // Black-and-white goes on before the IR light, and ToDay brings colour back only after the
    // light is out and the filter moved, so neither switch asks for colour under IR light.
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_BAW, 1);
    GPIO_SetPinVal(GPIO_IR_LIGHT, 1);
    Orv_IrcutNight();
    Ez_Set_Isp_IdrAttr();
    night_ = true;
    // Only switches to night are counted, not those back to day.
    switches_++;
}

void GpioProc::ToDay()
{
    __android_log_print(3, "gpio", "%d::------------------day", 616);
    GPIO_SetPinVal(GPIO_IR_LIGHT, 0);
    Orv_IrcutDay();
    Ez_Isp_SetlmgParam(kIspDev, IMAGE_PARAM_BAW, 0);
    Ez_Set_Isp_IdrAttr();
    night_ = false;
}

void GpioProc::Pass(uint64_t nowMs)
{
    // Ahead of the IRstatue test, so the reset key is still watched while day/night switching is
    // suspended.
    ResetKey(nowMs);
    if (IRstatue == 1)
        return;
    int daylight = 1;
    GPIO_GetPinVal(GPIO_DAY_NIGHT, &daylight);
    const bool bawNightMode = runAlarmCfg.alarmInfo.AlarmStruct.NightMode == 1;
    const uint64_t delayMs = uint64_t(runVideoCfg.VideoInfo.CDSDelay) * 1000;
    CountSwitches(bawNightMode);

    if (!daylight && !night_) {
        if (!nightTimer_)
            nightTimer_ = nowMs;
        // The delay applies only with NightMode 1; otherwise the switch comes on the first dark
        // pass. With CDSDelay 10 and darkness first seen at 20000 it comes at 30000 or later, and
        // a daylight pass in between starts the wait again.
        if (!(nowMs - *nightTimer_ < delayMs && bawNightMode))
            ToNight();
        dayTimer_.reset();
        return;
    }
    nightTimer_.reset();
    // More than five switches block only the way back to day; CountSwitches lifts this by zeroing
    // switches_.
    if (!daylight || !night_ || switches_ > 5) {
        dayTimer_.reset();
        return;
    }
    if (!dayTimer_)
        dayTimer_ = nowMs;
    if (!(nowMs - *dayTimer_ < delayMs && bawNightMode)) {
        ToDay();
        dayTimer_.reset();
    }
}

void *GPIOProc_Thread(void *)
{
    prctl(PR_SET_NAME, "GPIOProc_Thread");
    GpioProc proc;
    // The IR-cut filter's driver comes up with the sensor input, which the
    // media bring-up started after this thread sets up: the first day
    // position waits for it (10 s at most, then it is tried and any failure
    // logged).
    for (int i = 0; i < 100 && Ez_Video_StreamUp(0) == 0; ++i)
        MsSleep(100);
    proc.Start();
    MsSleep(5000);
    for (;;) {
        proc.Pass(uint64_t(SteadyMs()));
        MsSleep(500);
    }
    return nullptr;
}

int Gpio_Init()
{
    // Nobody joins these threads, hence the detach. One that cannot be started is passed over and
    // the result is still 1.
    pthread_t tid;
    if (pthread_create(&tid, nullptr, GPIOProc_Thread, nullptr) == 0)
        pthread_detach(tid);
    if (pthread_create(&tid, nullptr, LED_Display_Thread, nullptr) == 0)
        pthread_detach(tid);
    return 1;
}
