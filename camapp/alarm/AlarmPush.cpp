#include "AlarmPush.h"

#include "app_log.h"

// The alarm and cloud threads are not part of this build yet.
int Alarm_Check_SoundLight_Init()
{
    APP_LOG_INFO("alarm threads: not in this build");
    return 0;
}
