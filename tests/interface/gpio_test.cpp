/*
 * Drives the pin functions, day/night switching, the reset key and the device reset against plain
 * files under a temporary root. Tests write the light and key files, call a pin function or step
 * GpioProc through simulated time, then read back the output files. Program globals outlive a
 * test, so the GpioTest set-up puts those it depends on back to known values. The reset cases run
 * with the executor started and judge the outcome by the settings folder and the log of commands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "AlarmPush.h"
#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "executor_fixture.h"
#include "ez_video.h"
#include "GPIOControl.h"
#include "host_devices.h"
#include "mi_isp.h"
#include "mi_viss.h"
#include "test_support.h"
#include "VoicePrompt.h"

namespace {

constexpr const char *kIrLight = "/sys/class/leds/ir_light/brightness";
constexpr const char *kResetKey = "/sys/class/gpio-in/reset-key/level_value";

class GpioTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        HostDevicesCreate();
        // The IR-cut driver as start-up registers it.
        ASSERT_EQ(EI_MI_VISS_RegisterExtDev(Ez_Get_Viss_Dev(), &stExtDevIrCutObj), 0);
        ASSERT_EQ(EI_MI_VISS_ExtDevInit(Ez_Get_Viss_Dev()), 0);
        // Other tests here set IRstatue and light_open to 1; left over, the first would freeze
        // day/night switching and the second would make darkness read as daylight.
        IRstatue = 0;
        light_open = 0;
        runAlarmCfg.alarmInfo.AlarmStruct.NightMode = 1;
        // In seconds: with NightMode 1, a change of light must last this long before the outputs
        // switch.
        runVideoCfg.VideoInfo.CDSDelay = 3;
    }
    std::string Line(const char *abs) const { return ReadFile(Path(abs)); }
    void SetLight(bool day) { WriteFile(Path("/dev/daynight"), day ? "day\n" : "night\n"); }
    // The key is active low: pressed reads 0.
    void SetKey(bool pressed) { WriteFile(Path(kResetKey), pressed ? "0\n" : "1\n"); }
    // Passes every 500 ms for ms milliseconds, as the thread runs them.
    void Run(GpioProc &proc, int ms)
    {
        // The last pass comes 500 ms before the span ends: Run(proc, 4000) from 1000 passes at
        // 1000 up to 4500, only 3.5 s apart, and leaves now at 5000 for the next call.
        for (int t = 0; t < ms; t += 500) {
            proc.Pass(now);
            now += 500;
        }
    }
    // The picture's black-and-white mode shows as saturation 0.
    bool BlackAndWhite()
    {
        ISP_EFFECT_ATTR_S e{};
        EXPECT_EQ(EI_MI_ISP_GetEffectAttr(0, &e), 0);
        return e.u8Saturation == 0;
    }
    // Night as every output shows it, checked to agree.
    bool NightOutputs()
    {
        // The IR-cut filter gives the answer; the IR light and the picture are compared with it by
        // EXPECT, so a mismatch fails the test but the caller still gets the filter's state. Tests
        // call this after proc.Start().
        bool night = Line("/dev/ircut") == "night\n";
        EXPECT_EQ(Line(kIrLight), night ? "1" : "0");
        EXPECT_EQ(BlackAndWhite(), night);
        return night;
    }
    // Simulated milliseconds, carried over between Run calls, so holds add up without real
    // waiting.
    uint64_t now = 1000;
};

// One GPIO_SetPinVal call: result is its return value, 1 for accepted and 0 for refused, and text
// is the exact content the file must hold afterwards, newline included.
struct PinCase {
    unsigned id;
    int value;
    int result;
    const char *file; // nullptr: nothing written
    const char *text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PinCase's namespace.
void PrintTo(const PinCase &c, std::ostream *os) { *os << "id " << c.id << " value " << c.value; }

class GpioPinTest : public GpioTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(GpioPinTest, SetWritesTheLineFile)
{
    const PinCase &c = GetParam();
    EXPECT_EQ(GPIO_SetPinVal(c.id, c.value), c.result);
    // A written level has no newline, so the reset key's "1\n" shows that the refused call left
    // the file alone.
    if (c.file != nullptr) {
        EXPECT_EQ(Line(c.file), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, GpioPinTest,
                         ::testing::Values(PinCase{0, 1, 1, "/sys/class/leds/net_work/brightness", "1"},
                                           PinCase{8, 1, 1, "/sys/class/leds/white_light/brightness", "1"},
                                           PinCase{9, 1, 1, kIrLight, "1"},
                                           // Any value but 1 is 0.
                                           PinCase{9, 2, 1, kIrLight, "0"},
                                           PinCase{10, 0, 1, "/sys/class/leds/led_red/brightness", "0"},
                                           PinCase{11, 0, 1, "/sys/class/leds/led_blue/brightness", "0"},
                                           PinCase{12, 0, 1, "/sys/class/leds/led_yellow/brightness", "0"},
                                           PinCase{1, 1, 1, "/sys/class/gpio/gpio43/value", "1"},
                                           PinCase{3, 1, 1, "/sys/class/gpio/gpio45/value", "1"},
                                           // Accepted without effect, and inputs refused.
                                           PinCase{7, 1, 1, nullptr, nullptr}, PinCase{13, 1, 1, nullptr, nullptr},
                                           PinCase{5, 1, 0, kResetKey, "1\n"}, PinCase{6, 1, 0, nullptr, nullptr},
                                           PinCase{14, 1, 0, nullptr, nullptr}),
                         [](const ::testing::TestParamInfo<PinCase> &info) {
                             // Names must be unique, and id 9 is tested with two values, hence
                             // Id9Value1 and Id9Value2. A negative value would put a '-' in the
                             // name, which GoogleTest does not accept.
                             return "Id" + std::to_string(info.param.id) + "Value" + std::to_string(info.param.value);
                         });

TEST_F(GpioTest, InputsReadTheirLines)
{
    int v = -1;
    SetKey(true);
    ASSERT_EQ(GPIO_GetPinVal(GPIO_RESET_KEY, &v), 1);
    EXPECT_EQ(v, 0);
    WriteFile(Path(kIrLight), "1");
    ASSERT_EQ(GPIO_GetPinVal(GPIO_IR_LIGHT, &v), 1);
    EXPECT_EQ(v, 1);

    SetLight(false);
    ASSERT_EQ(GPIO_GetPinVal(GPIO_DAY_NIGHT, &v), 1);
    EXPECT_EQ(v, 0);
    light_open = 1; // the white light on counts as daylight
    ASSERT_EQ(GPIO_GetPinVal(GPIO_DAY_NIGHT, &v), 1);
    EXPECT_EQ(v, 1);

    // The 7 must survive both failures: a refused id and a missing line file return 0 without
    // touching the caller's value.
    v = 7;
    EXPECT_EQ(GPIO_GetPinVal(4, &v), 0);
    std::filesystem::remove(Path(kResetKey));
    EXPECT_EQ(GPIO_GetPinVal(GPIO_RESET_KEY, &v), 0);
    EXPECT_EQ(v, 7);
}

TEST_F(GpioTest, PinInitExportsAndSetsDirection)
{
    const uint8_t out[2] = {3, 1}, in[2] = {3, 2};
    ASSERT_EQ(Gpio_PinInit(out, 1, 1), 1);
    EXPECT_EQ(Line("/sys/class/gpio/export"), "44");
    EXPECT_EQ(Line("/sys/class/gpio/gpio44/direction"), "out");
    EXPECT_EQ(Line("/sys/class/gpio/gpio44/value"), "1");
    // The second argument picks the direction. For an input the level 1 is not written: the value
    // file keeps its "0\n".
    ASSERT_EQ(Gpio_PinInit(in, 0, 1), 1);
    EXPECT_EQ(Line("/sys/class/gpio/gpio45/direction"), "in");
    EXPECT_EQ(Line("/sys/class/gpio/gpio45/value"), "0\n");
    GpioPin pin{3, 2, -1};
    ASSERT_EQ(GPIO_GetGpioVal(&pin), 1);
    EXPECT_EQ(pin.value, 0);
    // A pin the board has no line for.
    const uint8_t missing[2] = {9, 0};
    EXPECT_EQ(Gpio_PinInit(missing, 1, 1), 0);
}

TEST_F(GpioTest, LedCloseTurnsColourLedsOff)
{
    // Colour LEDs light at 0, so they are lit first; the 1 read back can then only come from
    // LED_Close.
    for (unsigned id : {10u, 11u, 12u})
        GPIO_SetPinVal(id, 0);
    EXPECT_EQ(LED_Close(), 1);
    EXPECT_EQ(Line("/sys/class/leds/led_red/brightness"), "1");
    EXPECT_EQ(Line("/sys/class/leds/led_blue/brightness"), "1");
    EXPECT_EQ(Line("/sys/class/leds/led_yellow/brightness"), "1");
}

TEST_F(GpioTest, ColourLedsLightAtZero)
{
    EXPECT_EQ(Orv_LightOn(GPIO_LED_BLUE), 1);
    EXPECT_EQ(Line("/sys/class/leds/led_blue/brightness"), "0");
    EXPECT_EQ(Orv_LightOff(GPIO_LED_BLUE), 1);
    EXPECT_EQ(Line("/sys/class/leds/led_blue/brightness"), "1");
    EXPECT_EQ(Orv_LightOn(GPIO_RESET_KEY), 0) << "an input";
}

TEST_F(GpioTest, DayNightWaitsForSteadyLight)
{
    // GpioProc calls this for a held reset key; the day/night tests give one that does nothing.
    GpioProc proc([](int) { return 0; });
    SetLight(false);
    // Start sets the day outputs even though it is already dark; night has to be earned by later
    // passes.
    proc.Start();
    EXPECT_FALSE(NightOutputs());

    Run(proc, 2000); // two seconds of darkness: too short
    SetLight(true);
    Run(proc, 5000);
    EXPECT_FALSE(NightOutputs());

    // Passes run from 8000 to 11000 ms, so the seventh sees 3 s of darkness and switches. The way
    // back is the same: light from 11500 is too short at 13500 and long enough by 14500.
    SetLight(false);
    Run(proc, 3500);
    EXPECT_TRUE(NightOutputs());
    SetLight(true);
    Run(proc, 2500);
    EXPECT_TRUE(NightOutputs());
    Run(proc, 1000);
    EXPECT_FALSE(NightOutputs());
}

TEST_F(GpioTest, ColourNightModeFollowsLightAtOnce)
{
    // With NightMode 0 the delay is not waited for: a single pass switches either way.
    runAlarmCfg.alarmInfo.AlarmStruct.NightMode = 0;
    GpioProc proc([](int) { return 0; });
    proc.Start();
    SetLight(false);
    Run(proc, 500);
    EXPECT_TRUE(NightOutputs());
    SetLight(true);
    Run(proc, 500);
    EXPECT_FALSE(NightOutputs());
}

TEST_F(GpioTest, SixthSwitchHoldsNightForAnHour)
{
    GpioProc proc([](int) { return 0; });
    proc.Start();
    // Each round takes 8 s, so the sixth night begins 40 s after the first, well inside the
    // two-minute window, and is the one that locks.
    for (int i = 0; i < 5; i++) {
        SetLight(false);
        Run(proc, 4000);
        ASSERT_TRUE(proc.Night());
        SetLight(true);
        Run(proc, 4000);
        ASSERT_FALSE(proc.Night());
    }
    SetLight(false);
    Run(proc, 4000);
    ASSERT_TRUE(NightOutputs());
    SetLight(true);
    Run(proc, 3500 * 1000); // under the hour since the lock began
    EXPECT_TRUE(NightOutputs());
    // This brings the light to 3610 s, past the hour, and the steady daylight takes effect again.
    Run(proc, 110 * 1000);
    EXPECT_FALSE(NightOutputs());
}

TEST_F(GpioTest, SwitchesSpreadOverMinutesDoNotLock)
{
    GpioProc proc([](int) { return 0; });
    proc.Start();
    for (int i = 0; i < 6; i++) {
        SetLight(false);
        Run(proc, 4000);
        SetLight(true);
        Run(proc, 30000); // the two-minute window runs out after each fifth
        // Nights begin 34 s apart, so the fifth comes 136 s after the first. A lock would show
        // here as night still on after 30 s of light.
        ASSERT_FALSE(proc.Night()) << "switch " << i;
    }
}

TEST_F(GpioTest, AlarmLightsFreezeDayNightButNotTheKey)
{
    int resets = 0;
    GpioProc proc([&](int factory) {
        resets += factory;
        return 0;
    });
    proc.Start();
    IRstatue = 1;
    SetLight(false);
    SetKey(true);
    // Five seconds would be enough for both: night needs 3 s and is held off by IRstatue, while
    // the key needs 4 s and still triggers its reset.
    Run(proc, 5000);
    EXPECT_FALSE(NightOutputs());
    EXPECT_EQ(resets, 1);
}

TEST_F(GpioTest, ResetKeyHeldFourSecondsResetsOncePerHold)
{
    int resets = 0;
    GpioProc proc([&](int factory) {
        // Adds the argument, so only calls that ask for a factory reset are counted.
        resets += factory;
        return 0;
    });
    proc.Start();
    SetKey(true);
    Run(proc, 4000); // held 3.5 s at the last pass
    SetKey(false);
    Run(proc, 500);
    EXPECT_EQ(resets, 0);

    SetKey(true);
    Run(proc, 4000);
    EXPECT_EQ(resets, 0);
    Run(proc, 500); // the pass after the 4-s mark
    EXPECT_EQ(resets, 1);
    Run(proc, 10000); // still held while the reset runs
    EXPECT_EQ(resets, 1);

    // One pass with the key released is enough to arm the next reset; the nine passes after it
    // reach exactly 4 s on the last.
    SetKey(false);
    Run(proc, 500);
    SetKey(true);
    Run(proc, 4500);
    EXPECT_EQ(resets, 2);
}

class ResetTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
    }
    void FactoryResetAgainstSavers();
};

// The settings folder is emptied while another thread keeps saving: nothing
// it writes may land in the folder before the reboot.
void ResetTest::FactoryResetAgainstSavers()
{
    SysCfgLoadDef();
    DeviceCfgLoadDef();
    // The two saves report success differently, SysCfgSave with 0 and DeviceCfgSave with 1. The
    // folder must hold something here, or finding it empty later would prove nothing.
    ASSERT_EQ(SysCfgSave(), 0);
    ASSERT_EQ(DeviceCfgSave(), 1);
    ASSERT_FALSE(std::filesystem::is_empty(Path("/data/config")));

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0}, refused{0};
    std::thread saver([&] {
        while (!stop) {
            // Counted before saves goes up, so whoever sees a new saves value also finds that
            // save's result in refused.
            refused += SysCfgSave() != 0;
            saves++;
        }
    });
    Orv_SetSpeakerMute(0); // speaker busy: no prompt wait
    // EXPECT rather than ASSERT while the saver runs: an early return would destroy a joinable
    // std::thread, which ends the process.
    EXPECT_EQ(Orv_Reset_Ipc(1), 0);
    // Waits until three more saves have finished after the reset returned, so the closed store has
    // really been tried.
    for (int until = saves + 3; saves < until;)
        std::this_thread::yield();
    stop = true;
    // Joined before the folder is checked, so no save is still under way.
    saver.join();
    EXPECT_GE(refused, 3);

    EXPECT_TRUE(std::filesystem::is_empty(Path("/data/config")));
    EXPECT_TRUE(std::filesystem::exists(Path("/data/DeviceCfg.CFG")));
    EXPECT_TRUE(std::filesystem::exists(Path("/tmp/reboot.request")));
    std::string log = StandinsLog();
    EXPECT_NE(log.find("sync\n"), std::string::npos);
    // The sync has to come before the reboot, so that the emptied folder reaches the storage
    // first.
    EXPECT_LT(log.find("sync\n"), log.find("reboot\n"));
}

// The factory reset closes the settings store until the process ends (the
// camera reboots next): it runs in a child of its own, so that later cases
// in this process find the store open.
TEST_F(ResetTest, FactoryResetEmptiesSettingsAgainstSavers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the child starts afresh
    // The parent sees only the child's exit status, so recorded failures are turned into 1. _Exit
    // runs no destructors or exit handlers, which is why TearDown is called by hand.
    EXPECT_EXIT(
        {
            FactoryResetAgainstSavers();
            bool failed = HasFailure();
            TearDown();
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ResetTest, PlainResetKeepsSettings)
{
    SysCfgLoadDef();
    ASSERT_EQ(SysCfgSave(), 0);
    EXPECT_EQ(Orv_Reset_Ipc(0), 0);
    EXPECT_FALSE(std::filesystem::is_empty(Path("/data/config")));
    // A plain reset leaves the store open, so this case needs no child process.
    EXPECT_EQ(SysCfgSave(), 0);
    EXPECT_EQ(StandinsLog(), "reboot\n");
}

} // namespace
