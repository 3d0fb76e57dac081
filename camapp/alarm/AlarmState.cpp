#include "AlarmPush.h"

#include <atomic>

#include "app_log.h"

uint8_t IRstatue = 0;
uint8_t light_open = 0;

namespace {
std::atomic<int> g_alarmStatus{0};
std::atomic<int> g_stopAlarm{0};
std::atomic<int> g_putLogToSer{0};
} // namespace

int Orv_GetAlarmStatus() { return g_alarmStatus.load(); }

int ALARM_SetIStopAlarmState(int state)
{
    g_stopAlarm = state;
    return 0;
}

int Orv_SetPutLogToSer(int flag)
{
    g_putLogToSer = flag;
    return flag;
}
