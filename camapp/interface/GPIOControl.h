// The camera's small hardware: LEDs, IR and white lights, IR-cut filter,
// reset key and day/night switching.
#pragma once

// Starts the GPIO thread (reset key, day/night) and the LED thread; 1.
int Gpio_Init();
// 1 done, 0 when the line cannot be set or is unknown.
int GPIO_SetPinVal(unsigned id, int value);
// IR-cut filter to its day or night position.
int Orv_IrcutDay();
int Orv_IrcutNight();
