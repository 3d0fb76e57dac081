#include "TimeProcess.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "Cfg_Change.h"
#include "Cfg_System.h"
#include "app_log.h"
#include "mid_utils.h"
#include "osd.h"
#include "root_path.h"
#include "shell_quote.h"
#include "wall_clock.h"

TimezoneConfig stTimezoneConfig;

namespace {

// The configured index, read while a zone change may store it.
int ConfiguredIndex() { return std::atomic_ref<int32_t>(runSystemCfg.Timezone.TimeZone).load(); }

// t moved by seconds, across day, month and year ends.
void Shift(CalendarTime *t, int seconds)
{
    const int fields[6] = {t->year, t->month, t->day, t->hour, t->minute, t->second};
    tm f = CalendarFields(fields);
    const time_t moved = timegm(&f) + seconds;
    gmtime_r(&moved, &f);
    *t = {f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec};
}

// Seconds east of UTC of the configured zone; false (logged) when the index
// is outside the table.
bool ConfiguredOffset(int *east)
{
    const int zone = ConfiguredIndex();
    if (zone >= 0 && zone < TIME_ZONE_COUNT) {
        *east = ZoneOffsetEast(zone);
        return true;
    }
    APP_LOG_ERROR("Timezone range is (0~%d).Current timezone is %d\n", TIME_ZONE_COUNT - 1, zone);
    return false;
}

// The camera's zone moved to index: the clock keeps true UTC. 0, or -1.
int MoveZone(int index)
{
    return WallClockChangeZone(ZoneOffsetEast(index),
                               [index] { std::atomic_ref<int32_t>(runSystemCfg.Timezone.TimeZone).store(index); });
}

} // namespace

int CameraZoneOffset() { return ZoneOffsetEast(ConfiguredIndex()); }

int SetCameraZone(int index)
{
    if (index < 0 || index >= TIME_ZONE_COUNT)
        return -1;
    const int before = ConfiguredIndex();
    if (index != before && MoveZone(index) != 0)
        return -1;
    Orv_SaveTimeZoneToTZ(index);
    // The zone moves with the clock, so it is not one of the change's fields:
    // the change saves and says a failure.
    if (CfgChange().Save(CFG_SYSTEM_FILE))
        return 0;
    // A zone the system file cannot keep is not taken: the camera's clock
    // and zone file go back to the zone it holds.
    if (index != before)
        MoveZone(before);
    Orv_SaveTimeZoneToTZ(before);
    return -1;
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
    return WallClockSetClock(t);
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
    int east = 0;
    if (ConfiguredOffset(&east))
        Shift(t, east);
    return 0;
}

int Change_RealTime_to_UTCTime(CalendarTime *t)
{
    if (t == nullptr)
        return 1;
    int east = 0;
    if (ConfiguredOffset(&east))
        Shift(t, -east);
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
