#include "GPIOControl.h"

#include "app_log.h"

// The GPIO lines are not part of this build yet: calls are logged only.
int Gpio_Init()
{
    APP_LOG_INFO("GPIO threads: not in this build");
    return 1;
}

int GPIO_SetPinVal(unsigned id, int value)
{
    APP_LOG_INFO("GPIO line %u = %d: not in this build", id, value);
    return 0;
}

int Orv_IrcutDay()
{
    APP_LOG_INFO("IR-cut filter day: not in this build");
    return 0;
}

int Orv_IrcutNight()
{
    APP_LOG_INFO("IR-cut filter night: not in this build");
    return 0;
}
