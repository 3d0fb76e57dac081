// Time zones and the clock. The camera keeps one zone (TimeZone.h, in the
// system settings). The clock runs shifted: it holds UTC plus the zone's
// offset minus 8 hours, so the C library's local time (+8 on the camera)
// shows the zone's time; modules that need UTC undo the offset.
#pragma once
#include <cstdint>

#include "CalendarTime.h"
#include "TimeZone.h"

// The zone record the remote protocols report: magic 68, the zone index.
struct TimezoneConfig {
    int32_t magic;
    int32_t zone;
    int32_t reserved[6];
};
extern TimezoneConfig stTimezoneConfig;

// Seconds east of UTC of the configured zone (0 for an index outside the
// table): the zone source of the wall clock's true UTC (wall_clock.h).
int CameraZoneOffset();
// Makes index the camera's zone without moving true UTC: the clock moves by
// the difference of the zones (see wall_clock.h), "/etc/TZ" is written and
// the system settings saved. 0; -1 for an index outside the table, a clock
// that refuses or settings that cannot be saved, and then nothing changed.
int SetCameraZone(int index);
// Writes the zone to "/etc/TZ" ("GMT+8", "GMT-3:30"...) through the command
// runner; returns the runner's status.
int Orv_SaveTimeZoneToTZ(int index);
// Sets the clock from "year-month-day-hour-minute-second" read as local time;
// 0 set, -1 for a text that does not hold six numbers or a time the clock
// cannot take.
int Orv_SetDevTime(const char *text);
// Time set from the app: with EnNTP 0 the clock is set from the fields (the
// zone goes back to 27 first); otherwise EnNTP is stored. Returns 1.
int Orv_SetSystemTime(const char *zoneText, int enNtp, int year, int month, int day, int hour, int minute, int second,
                      int fUtc);
// Adds (or takes off) the configured zone's offset in place, across day,
// month and year ends. 1 for a null pointer, else 0.
int Change_UTCTime_to_RealTime(CalendarTime *t);
int Change_RealTime_to_UTCTime(CalendarTime *t);
// Seconds of the wall clock, 0 when it cannot be read.
int GetCurrTime32();
// Carries whole seconds out of the microseconds so that *us < 1000000.
void TimeToDVRTime32(int *sec, int *us);
// Returns value (a check kept for the interface).
int Orv_CheckDeviceTime(int value);
// 1 once the OSD's clock reads a year other than 0 and 1970 (the clock has
// been set since the start), else 0.
int Orv_IsTimeActive();
// Fills stTimezoneConfig from the settings and writes "/etc/TZ"; 0.
int time_param_init();
