#include "TimeZone.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

struct Zone {
    const char *text;
    int hours;   // signed
    int minutes; // 0, 30 or 45, written unsigned but counted in the direction of the hours
};

// ":50" is the app's way of writing half an hour and ":70" three quarters,
// except in "GMT-04:30". The first 34 rows are the indexes the app and the
// stored settings have always used; the rows after them hold the zones in
// use that those lack, in the same form.
constexpr Zone kZones[TIME_ZONE_COUNT] = {
    {"GMT-12:00", -12, 0}, {"GMT-11:00", -11, 0}, {"GMT-10:00", -10, 0}, {"GMT-09:00", -9, 0},  {"GMT-08:00", -8, 0},
    {"GMT-07:00", -7, 0},  {"GMT-06:00", -6, 0},  {"GMT-05:00", -5, 0},  {"GMT-04:30", -4, 30}, {"GMT-04:00", -4, 0},
    {"GMT-03:50", -3, 30}, {"GMT-03:00", -3, 0},  {"GMT-02:00", -2, 0},  {"GMT-01:00", -1, 0},  {"GMT+00:00", 0, 0},
    {"GMT+01:00", 1, 0},   {"GMT+02:00", 2, 0},   {"GMT+03:00", 3, 0},   {"GMT+03:50", 3, 30},  {"GMT+04:00", 4, 0},
    {"GMT+04:50", 4, 30},  {"GMT+05:00", 5, 0},   {"GMT+05:50", 5, 30},  {"GMT+05:70", 5, 45},  {"GMT+06:00", 6, 0},
    {"GMT+06:50", 6, 30},  {"GMT+07:00", 7, 0},   {"GMT+08:00", 8, 0},   {"GMT+09:00", 9, 0},   {"GMT+09:50", 9, 30},
    {"GMT+10:00", 10, 0},  {"GMT+11:00", 11, 0},  {"GMT+12:00", 12, 0},  {"GMT+13:00", 13, 0},  {"GMT-09:50", -9, 30},
    {"GMT+08:70", 8, 45},  {"GMT+10:50", 10, 30}, {"GMT+12:70", 12, 45}, {"GMT+14:00", 14, 0},
};

// A zone in standard notation, "GMT+05:30" or "GMT-09:30": the index of
// its offset, -1 when the text holds none or the table lacks it. Only half
// and three-quarter hours come here: whole hours are table texts already.
int ZoneOfStandardText(const char *text)
{
    const char *at = strstr(text, "GMT");
    if (at == nullptr)
        return -1;
    at += 3;
    const bool digits = (at[0] == '+' || at[0] == '-') && isdigit(static_cast<unsigned char>(at[1])) &&
                        isdigit(static_cast<unsigned char>(at[2])) && at[3] == ':' &&
                        isdigit(static_cast<unsigned char>(at[4])) && isdigit(static_cast<unsigned char>(at[5]));
    if (!digits)
        return -1;
    const int hours = (at[1] - '0') * 10 + (at[2] - '0'), minutes = (at[4] - '0') * 10 + (at[5] - '0');
    if (minutes != 30 && minutes != 45)
        return -1;
    return ZoneOfHoursMinutes(at[0] == '-' ? -hours : hours, minutes);
}

} // namespace

int TimeZoneOfText(const char *text)
{
    for (int i = 0; i < TIME_ZONE_COUNT; ++i)
        if (strstr(text, kZones[i].text) != nullptr)
            return i;
    return ZoneOfStandardText(text);
}

int Orv_TextZoneToIntZone(const char *text)
{
    printf("Zone:%s\n", text);
    const int zone = TimeZoneOfText(text);
    return zone >= 0 ? zone : TIME_ZONE_DEFAULT;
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

bool ZoneSignedHoursMinutes(int index, int *hours, int *minutes)
{
    const bool known = index >= 0 && index < TIME_ZONE_COUNT;
    *hours = known ? kZones[index].hours : 0;
    *minutes = !known ? 0 : kZones[index].hours < 0 ? -kZones[index].minutes : kZones[index].minutes;
    return known;
}

int ZoneOffsetEast(int index)
{
    int h = 0, m = 0;
    ZoneSignedHoursMinutes(index, &h, &m);
    return h * 3600 + m * 60;
}

int ZoneOfHoursMinutes(int hours, int minutes)
{
    for (int i = 0; i < TIME_ZONE_COUNT; ++i)
        if (kZones[i].hours == hours && kZones[i].minutes == minutes)
            return i;
    return -1;
}
