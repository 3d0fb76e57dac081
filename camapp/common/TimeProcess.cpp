#include "TimeProcess.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "Cfg_System.h"
#include "app_log.h"
#include "mid_utils.h"
#include "osd.h"
#include "root_path.h"
#include "shell_quote.h"

TimezoneConfig stTimezoneConfig;

namespace {

struct Zone {
    const char *text;
    int hours;   // signed
    int minutes; // 0, 30 or 45, counted in the direction of the hours
};

// ":50" is the app's way of writing half an hour and ":70" three quarters,
// except in "GMT-04:30".
constexpr Zone kZones[TIME_ZONE_COUNT] = {
    {"GMT-12:00", -12, 0}, {"GMT-11:00", -11, 0}, {"GMT-10:00", -10, 0}, {"GMT-09:00", -9, 0},  {"GMT-08:00", -8, 0},
    {"GMT-07:00", -7, 0},  {"GMT-06:00", -6, 0},  {"GMT-05:00", -5, 0},  {"GMT-04:30", -4, 30}, {"GMT-04:00", -4, 0},
    {"GMT-03:50", -3, 30}, {"GMT-03:00", -3, 0},  {"GMT-02:00", -2, 0},  {"GMT-01:00", -1, 0},  {"GMT+00:00", 0, 0},
    {"GMT+01:00", 1, 0},   {"GMT+02:00", 2, 0},   {"GMT+03:00", 3, 0},   {"GMT+03:50", 3, 30},  {"GMT+04:00", 4, 0},
    {"GMT+04:50", 4, 30},  {"GMT+05:00", 5, 0},   {"GMT+05:50", 5, 30},  {"GMT+05:70", 5, 45},  {"GMT+06:00", 6, 0},
    {"GMT+06:50", 6, 30},  {"GMT+07:00", 7, 0},   {"GMT+08:00", 8, 0},   {"GMT+09:00", 9, 0},   {"GMT+09:50", 9, 30},
    {"GMT+10:00", 10, 0},  {"GMT+11:00", 11, 0},  {"GMT+12:00", 12, 0},  {"GMT+13:00", 13, 0},
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month)
{
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return IsLeap(year) ? 29 : 28;
    default: return 31;
    }
}

// Shifts t by h hours and m minutes (both signed, same direction).
void Shift(CalendarTime *t, int h, int m)
{
    t->minute += m;
    t->hour += h;
    if (t->minute < 0) {
        t->minute += 60;
        t->hour -= 1;
    } else if (t->minute >= 60) {
        t->minute -= 60;
        t->hour += 1;
    }
    if (t->hour < 0) {
        t->hour += 24;
        if (--t->day < 1) {
            if (--t->month < 1) {
                t->month = 12;
                t->year--;
            }
            t->day = DaysIn(t->year, t->month);
        }
    } else if (t->hour > 23) {
        t->hour -= 24;
        if (++t->day > DaysIn(t->year, t->month)) {
            t->day = 1;
            if (++t->month > 12) {
                t->month = 1;
                t->year++;
            }
        }
    }
}

// Signed hours and minutes of the configured zone; false (logged) when the
// index is outside the table.
bool ConfiguredZone(int *h, int *m)
{
    int zone = runSystemCfg.Timezone.TimeZone;
    if (zone < 0 || zone >= TIME_ZONE_COUNT) {
        APP_LOG_ERROR("Timezone range is (0~33).Current timezone is %d\n", zone);
        return false;
    }
    *h = kZones[zone].hours;
    *m = kZones[zone].hours < 0 ? -kZones[zone].minutes : kZones[zone].minutes;
    return true;
}

} // namespace

int Orv_TextZoneToIntZone(const char *text)
{
    printf("Zone:%s\n", text);
    for (int i = 0; i < TIME_ZONE_COUNT; ++i)
        if (strstr(text, kZones[i].text) != nullptr)
            return i;
    return TIME_ZONE_DEFAULT;
}

int Dev_Get_System_TimezoneFromPara(int *hours, int *minutes, unsigned index)
{
    *hours = 0;
    *minutes = 0;
    if (index < TIME_ZONE_COUNT) {
        *hours = kZones[index].hours;
        *minutes = kZones[index].minutes;
    }
    return 0;
}

int CameraZoneOffset()
{
    int h = 0, m = 0;
    Dev_Get_System_TimezoneFromPara(&h, &m, static_cast<unsigned>(runSystemCfg.Timezone.TimeZone));
    return h * 3600 + (h < 0 ? -m : m) * 60;
}

int Orv_SaveTimeZoneToTZ(int index)
{
    int h = 0, m = 0;
    Dev_Get_System_TimezoneFromPara(&h, &m, static_cast<unsigned>(index));
    char zone[32];
    if (m != 0)
        snprintf(zone, sizeof zone, "GMT%c%d:%d", h > 0 ? '+' : '-', h > 0 ? h : -h, m);
    else
        snprintf(zone, sizeof zone, "GMT%c%d", h > 0 ? '+' : '-', h > 0 ? h : -h);
    std::string cmd = std::string("echo ") + zone + " > " + ShellQuote(RootPath("/etc/TZ"));
    APP_LOG_INFO("Save time zone:%s", cmd.c_str());
    return MID_UTILS_EXEC_CMD_EX(cmd.c_str(), "", nullptr);
}

int Orv_SetDevTime(const char *text)
{
    APP_LOG_INFO("Orv_SetDevTime:%s", text);
    struct tm tm = {};
    if (sscanf(text, "%d-%d-%d-%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) !=
        6)
        return -1;
    APP_LOG_INFO("time:%d", tm.tm_mday);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return -1;
    struct timeval tv = {t, 0};
    return settimeofday(&tv, nullptr);
}

int Orv_SetSystemTime(const char *zoneText, int enNtp, int year, int month, int day, int hour, int minute, int second,
                      int fUtc)
{
    printf("Timezone:%s,EnNTP:%d\xef\xbc\x8c"
           "fUTC:%d,Time:%d-%d-%d %d:%d:%d\n",
           zoneText, enNtp, fUtc, year, month, day, hour, minute, second);
    if (enNtp == 0) {
        bool zoneChanged = runSystemCfg.Timezone.TimeZone != TIME_ZONE_DEFAULT;
        if (zoneChanged)
            runSystemCfg.Timezone.TimeZone = TIME_ZONE_DEFAULT;
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-%02d", year, month, day, hour, minute, second);
        Orv_SetDevTime(text);
        if (zoneChanged)
            SysCfgSave();
    } else if (runSystemCfg.Timezone.EnNTP != enNtp) {
        runSystemCfg.Timezone.EnNTP = enNtp;
        SysCfgSave();
    }
    return 1;
}

int Change_UTCTime_to_RealTime(CalendarTime *t)
{
    if (t == nullptr)
        return 1;
    int h = 0, m = 0;
    if (ConfiguredZone(&h, &m))
        Shift(t, h, m);
    return 0;
}

int Change_RealTime_to_UTCTime(CalendarTime *t)
{
    if (t == nullptr)
        return 1;
    int h = 0, m = 0;
    if (ConfiguredZone(&h, &m))
        Shift(t, -h, -m);
    return 0;
}

int GetCurrTime32()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<int>(tv.tv_sec);
}

void TimeToDVRTime32(int *sec, int *us)
{
    *sec += *us / 1000000;
    *us %= 1000000;
}

int time_param_init()
{
    stTimezoneConfig = {};
    stTimezoneConfig.magic = 68;
    stTimezoneConfig.zone = runSystemCfg.Timezone.TimeZone;
    Orv_SaveTimeZoneToTZ(stTimezoneConfig.zone);
    return 0;
}

int Orv_CheckDeviceTime(int value) { return value; }

int Orv_IsTimeActive()
{
    GlobalTimeValues now{};
    Get_GlobalTimeValues(&now);
    return now.year != 0 && now.year != 1970 ? 1 : 0;
}
