/*
 * Holds the words through which the alarm threads and their callers signal each other without a
 * lock, each in an atomic of its own.
 */
#include "AlarmPush.h"

#include <atomic>

#include "app_log.h"

uint8_t IRstatue = 0;
uint8_t light_open = 0;

namespace {
std::atomic<int> g_alarmStatus{0};
std::atomic<int> StopAlarm{0};
std::atomic<int> g_putLogToSer{0};
std::atomic<int (*)()> g_networkStatus{nullptr};
} // namespace

int Orv_GetAlarmStatus() { return g_alarmStatus.load(); }

int ALARM_SetIStopAlarmState(int state)
{
    StopAlarm = state;
    return 0;
}

int ALARM_GetIStopAlarmState() { return StopAlarm.load(); }

int Orv_SetPutLogToSer(int flag)
{
    g_putLogToSer = flag;
    return flag;
}

void Alarm_SetEventWord(int word) { g_alarmStatus = word; }

// The exchange reads and clears in one step, so a request made in between cannot be lost. Any
// value other than 1 is cleared too and yields 0.
int Alarm_TakePutLogRequest() { return g_putLogToSer.exchange(0) == 1 ? 1 : 0; }

void Alarm_SetNetworkStatusFn(int (*fn)()) { g_networkStatus = fn; }

int (*Alarm_GetNetworkStatusFn())() { return g_networkStatus.load(); }
