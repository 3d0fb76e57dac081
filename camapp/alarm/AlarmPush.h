// The alarm module: the alarm event loop, siren and light, white-light
// timer, counting-line schedule, human auto-tracking and the cloud command
// thread.
#pragma once
#include <cstdint>

// 1 while the alarm light logic drives the white and IR lights.
extern uint8_t IRstatue;
// 1 while the alarm light threads keep the white light on.
extern uint8_t light_open;

// Starts the alarm threads and the cloud command thread; the last detach result.
int Alarm_Check_SoundLight_Init();
// The alarm event word of the last cycle (AlarmEventMask bits).
int Orv_GetAlarmStatus();
// 1 pauses the siren-and-light and schedule threads, 0 resumes; returns 0.
int ALARM_SetIStopAlarmState(int state);
// Asks the alarm thread to upload the log at its next logged-in pass; returns flag.
int Orv_SetPutLogToSer(int flag);
