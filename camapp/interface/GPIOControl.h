// The camera's small hardware: the network, colour and light LEDs through
// the kernel's LED class, plain GPIO pins through sysfs, the reset key, the
// IR-cut filter, the factory reset and the thread that watches the reset key
// and switches between day and night.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

// Ids of GPIO_SetPinVal (outputs) and GPIO_GetPinVal (inputs).
enum GpioPinId : unsigned {
    GPIO_NET_LED = 0, // out
    GPIO_PIN_1 = 1,   // out, plain pins 1..3
    GPIO_PIN_3 = 3,
    GPIO_RESET_KEY = 5,   // in, 0 pressed
    GPIO_DAY_NIGHT = 6,   // in, 1 daylight
    GPIO_WHITE_LIGHT = 8, // out, 1 on
    GPIO_IR_LIGHT = 9,    // out and in, 1 on
    GPIO_LED_RED = 10,    // out, 1 off
    GPIO_LED_BLUE = 11,
    GPIO_LED_YELLOW = 12,
};

// Starts the detached reset-key/day-night and LED threads; 1.
int Gpio_Init();
// LED-class ids write 1 for the value 1 and 0 for any other; ids 1..3 go
// through GPIO_SetGpioVal; ids 7 and 13 are accepted without effect.
// 1 done, 0 when the file cannot be opened or the id is not an output.
int GPIO_SetPinVal(unsigned id, int value);
// Id 5: the reset key's level; 6: 1 while the white light is on or the ISP
// sees daylight, else 0; 9: the IR light's brightness. 1 when *value was
// set, 0 for a file that cannot be opened or an id without input.
int GPIO_GetPinVal(unsigned id, int *value);
// Puts out the yellow, blue and red LEDs; 1, or 0 when one cannot be written.
int LED_Close();
void *LED_Display_Thread(void *arg);
// Kept for the interface: each returns value.
int LED_Display(int value);
int LED_Display_back(int value);
// A colour LED (lit at 0) on and off: GPIO_SetPinVal with 0 and with 1.
int Orv_LightOn(unsigned id);
int Orv_LightOff(unsigned id);

// IR-cut filter to its day or night position: Ez_Set_Ir_cut's result.
int Orv_IrcutDay();
int Orv_IrcutNight();

// The device reset. With factory 1 the settings folder is emptied first (and
// no settings are written again before the reboot), the reset prompt plays,
// recording stops and the cloud shadow learns of it. Then the reboot: its
// command's status.
int Orv_Reset_Ipc(int factory);

// A sysfs GPIO pin: kernel number gpio_group[group] + pin.
struct GpioPin {
    int group;
    int pin;
    int value;
};
// Each 1 done, 0 when a file cannot be opened.
int GPIO_Open(int number);
int GPIO_Close(int number);
int GPIO_GetGpioVal(GpioPin *pin);
int GPIO_SetGpioVal(const GpioPin *pin);
// Exports the pin {group, pin}, sets its direction (out when `out` is
// non-zero) and for an output its initial value.
int Gpio_PinInit(const uint8_t groupPin[2], int out, int value);

// The reset-key and day/night logic of GPIOProc_Thread, one pass at a time
// with the monotonic time in milliseconds, so its timing can be driven.
class GpioProc {
public:
    // reset: what a held key runs (Orv_Reset_Ipc with 1).
    explicit GpioProc(std::function<int(int)> reset = Orv_Reset_Ipc) : reset_(std::move(reset)) {}
    // IR light off, black-and-white off, IR-cut to day; night mode off.
    void Start();
    void Pass(uint64_t nowMs);
    bool Night() const { return night_; }

private:
    void ResetKey(uint64_t nowMs);
    void CountSwitches(bool bawNightMode);
    void ToNight();
    void ToDay();

    std::function<int(int)> reset_;
    std::optional<uint64_t> pressedAt_;
    bool resetRun_ = false;
    bool night_ = false;
    std::optional<uint64_t> nightTimer_, dayTimer_;
    int switches_ = 0, window_ = 0, lock_ = 0;
};
void *GPIOProc_Thread(void *arg);
