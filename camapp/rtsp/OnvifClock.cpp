// The clock as ONVIF sets and reads it. The camera's clock runs by its clock
// rule (UTC + zone - 8 h, see TimeProcess.h); ONVIF speaks UTC and POSIX
// zone texts, mapped to the camera's zones through the ONVIF zone table.
#include <time.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "Cfg_System.h"
#include "OnvifHooks.h"
#include "TimeProcess.h"
#include "app_log.h"
#include "wall_clock.h"

namespace {

// The zone names ONVIF clients send; each row's offset is the negated
// standard offset of its POSIX text.
const char *const kZoneNames[] = {
    "DatelineStandardTime12",
    "<UTC-11>11",
    "AleutianStandardTime10DaylightTime,M3.2.0,M11.1.0",
    "HawaiianStandardTime10",
    "MarquesasStandardTime9:30",
    "AlaskanStandardTime9DaylightTime,M3.2.0,M11.1.0",
    "<UTC-09>9",
    "PacificStandardTime8DaylightTime,M3.2.0,M11.1.0",
    "PacificStandardTimeMexico8DaylightTime,M3.2.0,M11.1.0",
    "<UTC-08>8",
    "MountainStandardTimeMexico7DaylightTime,M4.1.0,M10.5.0",
    "MountainStandardTime7DaylightTime,M3.2.0,M11.1.0",
    "USMountainStandardTime7",
    "EasterIslandStandardTime6DaylightTime,M8.2.6/22,M5.2.6/22",
    "CentralStandardTimeMexico6DaylightTime,M4.1.0,M10.5.0",
    "CanadaCentralStandardTime6",
    "CentralStandardTime6DaylightTime,M3.2.0,M11.1.0",
    "CentralAmericaStandardTime6",
    "SAPacificStandardTime5",
    "EasternStandardTime5DaylightTime,M3.2.0,M11.1.0",
    "CubaStandardTime5DaylightTime,M3.2.0/0,M11.1.0/1",
    "HaitiStandardTime5DaylightTime,M3.2.0,M11.1.0",
    "EasternStandardTimeMexico5",
    "TurksAndCaicosStandardTime5DaylightTime,M3.2.0,M11.1.0",
    "USEasternStandardTime5DaylightTime,M3.2.0,M11.1.0",
    "AtlanticStandardTime4DaylightTime,M3.2.0,M11.1.0",
    "VenezuelaStandardTime4",
    "CentralBrazilianStandardTime4DaylightTime,M10.5.6/23:59:59,M2.3.6/23:59:59",
    "SAWesternStandardTime4",
    "PacificSAStandardTime4DaylightTime,M8.2.6/23:59:59,M5.2.6/23:59:59",
    "ParaguayStandardTime4DaylightTime,M10.1.6/23:59:59,M3.3.6/23:59:59",
    "NewfoundlandStandardTime3:30DaylightTime,M3.2.0,M11.1.0",
    "TocantinsStandardTime3",
    "ESouthAmericaStandardTime3DaylightTime,M10.5.6/23:59:59,M2.3.6/23:59:59",
    "ArgentinaStandardTime3",
    "GreenlandStandardTime3DaylightTime,M3.5.6/22,M10.4.6/23",
    "SAEasternStandardTime3",
    "MontevideoStandardTime3",
    "MagallanesStandardTime3",
    "BahiaStandardTime3",
    "SaintPierreStandardTime3DaylightTime,M3.2.0,M11.1.0",
    "<UTC-02>2",
    "<Mid-AtlanticStandardTime>2DaylightTime,M3.5.0,M9.5.0",
    "CapeVerdeStandardTime1",
    "UTC0",
    "GMTStandardTime0DaylightTime,M3.5.0/1,M10.5.0",
    "MoroccoStandardTime0DaylightTime,M3.5.0,M10.4.0/3",
    "GreenwichStandardTime0",
    "WEuropeStandardTime-1DaylightTime,M3.5.0,M10.5.0/3",
    "CentralEuropeStandardTime-1DaylightTime,M3.5.0,M10.5.0/3",
    "RomanceStandardTime-1DaylightTime,M3.5.0,M10.5.0/3",
    "CentralEuropeanStandardTime-1DaylightTime,M3.5.0,M10.5.0/3",
    "SaoTomeStandardTime-1",
    "WCentralAfricaStandardTime-1",
    "JordanStandardTime-2DaylightTime,M3.5.4/23:59:59,M10.5.5/1",
    "MiddleEastStandardTime-2DaylightTime,M3.5.6/23:59:59,M10.4.6/23:59:59",
    "SyriaStandardTime-2DaylightTime,M3.5.5/0,M10.5.4/23:59:59",
    "LibyaStandardTime-2",
    "SouthAfricaStandardTime-2",
    "FLEStandardTime-2DaylightTime,M3.5.0/3,M10.5.0/4",
    "EEuropeStandardTime-2DaylightTime,M3.5.0,M10.5.0/3",
    "KaliningradStandardTime-2",
    "WestBankStandardTime-2DaylightTime,M3.4.6/1,M10.5.6/1",
    "SudanStandardTime-2",
    "EgyptStandardTime-2",
    "NamibiaStandardTime-2",
    "GTBStandardTime-2DaylightTime,M3.5.0/3,M10.5.0/4",
    "IsraelStandardTime-2DaylightTime,M3.5.5,M10.5.0",
    "ArabicStandardTime-3",
    "ArabStandardTime-3",
    "BelarusStandardTime-3",
    "RussianStandardTime-3",
    "EAfricaStandardTime-3",
    "TurkeyStandardTime-3",
    "IranStandardTime-3:30DaylightTime,M3.3.6/0,M9.3.0/23:59:59",
    "ArabianStandardTime-4",
    "AstrakhanStandardTime-4",
    "CaucasusStandardTime-4",
    "AzerbaijanStandardTime-4",
    "GeorgianStandardTime-4",
    "MauritiusStandardTime-4",
    "SaratovStandardTime-4",
    "<RussiaTimeZone3>-4",
    "AfghanistanStandardTime-4:30",
    "WestAsiaStandardTime-5",
    "EkaterinburgStandardTime-5",
    "PakistanStandardTime-5",
    "IndiaStandardTime-5:30",
    "SriLankaStandardTime-5:30",
    "NepalStandardTime-5:45",
    "CentralAsiaStandardTime-6",
    "BangladeshStandardTime-6",
    "OmskStandardTime-6",
    "MyanmarStandardTime-6:30",
    "AltaiStandardTime-7",
    "WMongoliaStandardTime-7",
    "NorthAsiaStandardTime-7",
    "SEAsiaStandardTime-7",
    "TomskStandardTime-7",
    "NCentralAsiaStandardTime-7",
    "CST-8",
    "SingaporeStandardTime-8",
    "WAustraliaStandardTime-8",
    "TaipeiStandardTime-8",
    "UlaanbaatarStandardTime-8",
    "NorthAsiaEastStandardTime-8",
    "AusCentralWStandardTime-8:45",
    "TransbaikalStandardTime-9",
    "TokyoStandardTime-9",
    "NorthKoreaStandardTime-9",
    "KoreaStandardTime-9",
    "YakutskStandardTime-9",
    "CenAustraliaStandardTime-9:30DaylightTime,M10.1.0,M4.1.0/3",
    "AUSCentralStandardTime-9:30",
    "EAustraliaStandardTime-10",
    "VladivostokStandardTime-10",
    "WestPacificStandardTime-10",
    "TasmaniaStandardTime-10DaylightTime,M10.1.0,M4.1.0/3",
    "AUSEasternStandardTime-10DaylightTime,M10.1.0,M4.1.0/3",
    "LordHoweStandardTime-10:30DaylightTime-11,M10.1.0,M4.1.0",
    "BougainvilleStandardTime-11",
    "MagadanStandardTime-11",
    "NorfolkStandardTime-11",
    "<RussiaTimeZone10>-11",
    "SakhalinStandardTime-11",
    "CentralPacificStandardTime-11",
    "<RussiaTimeZone11>-12",
    "NewZealandStandardTime-12DaylightTime,M9.5.0,M4.1.0/3",
    "KamchatkaStandardTime-12DaylightTime,M3.5.0,M10.5.0/3",
    "FijiStandardTime-12DaylightTime,M11.1.0,M1.3.0/3",
    "<UTC+12>-12",
    "ChathamIslandsStandardTime-12:45DaylightTime,M9.5.0/2:45,M4.1.0/3:45",
    "TongaStandardTime-13",
    "SamoaStandardTime-13DaylightTime,M9.5.0/3,M4.1.0/4",
    "<UTC+13>-13",
    "LineIslandsStandardTime-14",
};

// The match is exact and case-sensitive, over the whole text with its daylight rule: "CST-8" is
// found, "cst-8" or "CST" is not. The callers below use the result as a yes or no, to keep
// unlisted zones apart.
const char *TableZone(const char *zone)
{
    for (const char *name : kZoneNames)
        if (strcmp(name, zone) == 0)
            return name;
    return nullptr;
}

} // namespace

// Despite the name, the result counts seconds east of UTC: "CST-8" gives 28800. get_tz_minuteswest
// relies on that sign and negates it. A null, unlisted or unreadable zone gives 0, the same as
// UTC, so a caller that must tell them apart has to check the table first.
int get_diff_secondswest(const char *zone)
{
    int east = 0;
    if (zone == nullptr || TableZone(zone) == nullptr || !onvif_kit_tz_offset(zone, &east))
        return 0;
    return east;
}

// Takes hours and minutes east of UTC and gives the camera's zone index, or 100 when the camera
// has no such zone. onvif_set_timezone tests for exactly that 100.
int ConvertTimeZone_Time2DMS(int hours, int minutes)
{
    // Only -4 and -3 have a half-hour zone beside the whole one; their
    // minutes say which, whatever their number.
    const int m = (hours == -4 || hours == -3) ? (minutes != 0 ? 30 : 0) : abs(minutes);
    // The minutes reach the lookup without a sign, as the hours carry it. An offset of -12600 s
    // arrives as -3 and -30 and is looked up as (-3, 30); 19800 s arrives as 5 and 30 and stays
    // (5, 30).
    const int index = ZoneOfHoursMinutes(hours, m);
    return index >= 0 ? index : 100;
}

// The way back from a zone index to signed hours and minutes. Either pointer may be null when the
// caller wants just the other value. Both are written for an unknown index too, so the return
// value (0 known, -1 unknown) decides whether they mean anything.
int ConvertTimeZone_DMS2Time(int index, int *hours, int *minutes)
{
    int h = 0, m = 0;
    const bool known = ZoneSignedHoursMinutes(index, &h, &m);
    if (hours != nullptr)
        *hours = h;
    if (minutes != nullptr)
        *minutes = m;
    return known ? 0 : -1;
}

// Minutes west of UTC, so zones east of it are negative: "CST-8" is 28800 s east, 480 minutes, and
// gives -480. The -1 for a null or unlisted zone cannot be mistaken for a row of the table, whose
// offsets are whole quarter hours.
int get_tz_minuteswest(const char *zone)
{
    if (zone == nullptr || TableZone(zone) == nullptr)
        return -1;
    return -(get_diff_secondswest(zone) / 60);
}

// Reads the first number in the text as the offset and ignores what follows it, such as the
// daylight rule. Results are hours and minutes east of UTC, written on success alone. Failures: -4
// for a null argument or an unknown abbreviation, -3 for a colon without a digit, -2 for 60
// minutes or more, -1 for text between the minus and the number. The hours have no upper limit
// here.
int ParseTimeZone(const char *text, int *hours, int *minutes)
{
    if (text == nullptr || hours == nullptr || minutes == nullptr)
        return -4;
    const char *p = text;
    // The cast matters: isdigit is undefined for negative values, which bytes above 127 become
    // where char is signed.
    while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        // No number: a zone abbreviation, hours east of UTC.
        static const struct {
            const char *name;
            int hours;
        } kAbbreviations[] = {{"UTC", 0},  {"GMT", 0},   {"WET", 0},   {"CET", 1},   {"EET", 2},   {"MSK", 3},
                              {"JST", 9},  {"AEST", 10}, {"NZST", 12}, {"SST", -11}, {"HST", -10}, {"AKST", -9},
                              {"PST", -8}, {"MST", -7},  {"EST", -5},  {"AST", -4}};
        for (const auto &a : kAbbreviations)
            if (strcmp(text, a.name) == 0) {
                *hours = a.hours;
                *minutes = 0;
                return 0;
            }
        printf("%s\t%d,  unknow time zone : %s\n", __func__, __LINE__, text);
        return -4;
    }
    // POSIX: "-8" is eight hours east of UTC, a plain "5" five hours west.
    const char *minus = strchr(text, '-');
    // strchr finds the first minus in the whole text, so its place is compared with the number's.
    // In "X5Y-4" the minus comes after the 5 and belongs to the daylight part: the zone is still
    // five hours west. A plus sign is skipped like a letter, so "GMT+5" is west too.
    const bool east = minus != nullptr && minus < p;
    if (east && minus + 1 != p)
        return -1; // something between '-' and the number
    int h = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++)
        h = h * 10 + (*p - '0');
    int m = 0;
    if (*p == ':') {
        // Looking at p[1] stays inside the string, since after a colon there is at least the
        // terminator. "X-5:" ends here with -3.
        if (!isdigit(static_cast<unsigned char>(p[1])))
            return -3;
        for (p++; isdigit(static_cast<unsigned char>(*p)); p++)
            m = m * 10 + (*p - '0');
        if (m >= 60)
            return -2;
    }
    *hours = east ? h : -h;
    *minutes = east ? m : -m;
    // Hours and minutes share one sign, so hours * 60 + minutes is the whole offset:
    // "NewfoundlandStandardTime3:30..." gives -3 and -30, which is -210 minutes.
    return 0;
}

// Turns a UTC date text into seconds since 1970, or returns -1 and leaves *seconds alone. The text
// must match the format to its last character, and a null text or format counts as a mismatch.
// timegm takes the fields as UTC, so the camera's own zone does not enter.
int onvif_time_str_to_second(const char *text, const char *format, long long *seconds)
{
    struct tm tm = {};
    const char *end = text != nullptr && format != nullptr ? strptime(text, format, &tm) : nullptr;
    // timegm rewrites its argument into a real date, so a copy from before shows whether it had to
    // correct anything. 2023/02/30 comes back as March 2, differs from the copy and is refused
    // instead of setting a day nobody asked for.
    struct tm want = tm;
    time_t t = end && *end == '\0' ? timegm(&tm) : -1;
    // Zero and negative times are refused as well: -1 is also timegm's error value, and a camera
    // clock has no use for 1970 or earlier.
    if (t <= 0 || tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
        tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
        return -1;
    if (seconds != nullptr)
        *seconds = t;
    return 0;
}

// Returns true UTC, not the camera's shifted clock, and optionally the zone as seconds east and as
// POSIX text. Either pointer may be null.
time_t onvif_utc_now(int *offsetEast, const char **tz)
{
    // The zone text lives in this one static buffer: *tz stays readable after the return, but the
    // next call that asks for the text overwrites it. A caller that keeps it must copy it.
    static char text[16];
    int offset = WallClockZoneOffset();
    if (offsetEast)
        *offsetEast = offset;
    if (tz) {
        // POSIX: "GMT-8" is eight hours east of UTC.
        int a = offset < 0 ? -offset : offset;
        // The sign is turned round for POSIX and the minutes appear only when there are some. An
        // offset of 28800 gives "GMT-8", -12600 gives "GMT+3:30" (12600 / 3600 = 3, the remaining
        // 1800 s are 30 minutes), and 0 gives "GMT+0".
        if (a % 3600)
            snprintf(text, sizeof text, "GMT%c%d:%02d", offset > 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        else
            snprintf(text, sizeof text, "GMT%c%d", offset > 0 ? '-' : '+', a / 3600);
        *tz = text;
    }
    return UtcNow();
}

// Sets the clock to a UTC time; 0 on success, -1 when the time is refused or setting it fails. The
// zone argument is not used, so the order in onvif_tds_SetSystemDateAndTime matters: zone first,
// then time.
int onvif_time_set_current_time_by_seconds(long long seconds, const char *)
{
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The monotonic clock counts from boot on Linux. A wanted time no later than the uptime would
    // place the boot before 1970, so it is refused before the clock is touched.
    if (mono.tv_sec >= seconds) {
        printf("%s:%d set time error\n", __func__, __LINE__);
        return -1;
    }
    // The request's zone, when the camera has it, is the camera's by now.
    if (WallClockSetUtcUs(seconds * 1000000) != 0)
        return -1;
    printf("[%s %d] set time and zone \r\n", __func__, __LINE__);
    return 0;
}

// The text is UTC in year/month/day order. Numbers without leading zeros are fine for strptime,
// which is what onvif_tds_SetSystemDateAndTime sends, such as "2024/3/5 7:8:9".
int onvif_time_set_current_time(const char *text, const char *zone)
{
    long long t = 0;
    if (onvif_time_str_to_second(text, "%Y/%m/%d %H:%M:%S", &t) != 0) {
        printf("mktime error %s %d \r\n", __func__, __LINE__);
        return -1;
    }
    return onvif_time_set_current_time_by_seconds(t, zone);
}

// Returns 0 when the camera now runs in the zone, -10 when the text is empty, unreadable or names
// an offset the camera lacks, and -1 for null or when the change fails. The text need not be in
// the zone name table; what counts is the offset read from it.
int onvif_set_timezone(const char *zone)
{
    if (zone == nullptr)
        return -1;
    int east = 0;
    if (*zone == '\0' || !onvif_kit_tz_offset(zone, &east))
        return -10;
    // Division and remainder both round toward zero, so a western offset gives two values with the
    // same sign: -12600 s become -3 hours and -30 minutes, as ConvertTimeZone_Time2DMS expects.
    const int index = ConvertTimeZone_Time2DMS(east / 3600, east % 3600 / 60);
    if (index == 100)
        return -10;
    // A new zone alone leaves true UTC where it is.
    if (index != runSystemCfg.Timezone.TimeZone && SetCameraZone(index) != 0)
        return -1;
    return 0;
}

// Runs in an order that matters: check the fields, set the zone, store the NTP choice, set the
// time, then update the ONVIF kit's copy and send the event. A bad field (-9) or a zone the camera
// lacks (-10) returns before NTP, clock or kit configuration change. With NTP chosen the date
// fields are not looked at.
int onvif_tds_SetSystemDateAndTime(OnvifDateTimeRequest *req)
{
    // The day is held to 1..31 for whatever month; a day the month lacks, such as April 31, is
    // caught later by the round trip in onvif_time_str_to_second.
    if (!req->ntp && (req->month < 1 || req->month > 12 || req->day < 1 || req->day > 31 || req->hour < 0 ||
                      req->hour > 23 || req->minute < 0 || req->minute > 59 || req->second < 0 || req->second > 61))
        return -9;
    // The request's zone becomes the camera's when the camera has it.
    if (req->tz[0]) {
        const int rc = onvif_set_timezone(req->tz);
        if (rc != 0)
            return rc;
    }
    // A manual time turns NTP off, which would otherwise set it back.
    runSystemCfg.Timezone.EnNTP = req->ntp ? 1 : 0;
    SysCfgSave();
    int ret = 0;
    if (!req->ntp) {
        char text[64];
        // The layout must stay in step with the format string in onvif_time_set_current_time,
        // which parses this text again.
        snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", req->year, req->month, req->day, req->hour, req->minute,
                 req->second);
        printf("set time: time = %s %s %d\r\n", text, req->tz, req->ntp);
        ret = onvif_time_set_current_time(text, req->tz);
    }
    // The kit keeps its own copy of these settings. A request without a zone leaves the kit's
    // earlier zone text in place, as it left the camera's.
    OnvifConfig *cfg = onvif_kit_config();
    cfg->datetime_ntp = req->ntp;
    cfg->daylight_savings = req->daylight_savings;
    if (req->tz[0])
        snprintf(cfg->tz, sizeof cfg->tz, "%s", req->tz);
    // Zeroed so that the parts not filled in, source and key, count as absent and
    // build_Message_xml leaves them out.
    OnvifNotifyMessage msg{};
    snprintf(msg.topic, sizeof msg.topic, "tns1:Monitoring/OperatingTime/LastClockSynchronization");
    // Read after the clock was set, so the event carries the new time, both as its stamp and as
    // the Status value below.
    msg.utc = onvif_utc_now(nullptr, nullptr);
    msg.has_property_operation = 1;
    snprintf(msg.property_operation, sizeof msg.property_operation, "Changed");
    msg.has_data = 1;
    msg.data_element_num = 1;
    snprintf(msg.data_elements[0].name, sizeof msg.data_elements[0].name, "Status");
    struct tm tm;
    gmtime_r(&msg.utc, &tm);
    strftime(msg.data_elements[0].value, sizeof msg.data_elements[0].value, "%Y-%m-%dT%H:%M:%SZ", &tm);
    onvif_kit_notify(&msg);
    return ret;
}
