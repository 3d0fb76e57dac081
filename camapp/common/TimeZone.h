// The camera's zones: an index 0..38 into the table of "GMT+hh:mm" texts the
// phone app sends (TimeZone in the system settings, 27 = GMT+08:00 by
// default): 0..33 as the app has always known them, then -9:30, +8:45,
// +10:30, +12:45 and +14:00. Every reading of the table goes through here:
// a zone's text, its hours and minutes, its offset, and the zone of an
// offset.
#pragma once

constexpr int TIME_ZONE_COUNT = 39;
constexpr int TIME_ZONE_DEFAULT = 27; // GMT+08:00

// The zone of a text: the index of the first table text (in index order)
// found anywhere in it, else of a half or three-quarter hour zone written in
// standard notation ("GMT+05:30", "GMT+05:45"); -1 when the table holds
// neither.
int TimeZoneOfText(const char *text);
// TimeZoneOfText, 27 when the text names no zone of the table.
int Orv_TextZoneToIntZone(const char *text);
// Hours (negative west of Greenwich) and minutes (0, 30 or 45, always
// positive) of a zone; index 14 and indexes outside the table give 0 and 0.
// Returns 0.
int Dev_Get_System_TimezoneFromPara(int *hours, int *minutes, unsigned index);
// Hours and minutes of a zone with the minutes signed as the hours are
// (index 8 is -4 and -30): true; false with 0 and 0 outside the table.
bool ZoneSignedHoursMinutes(int index, int *hours, int *minutes);
// Seconds east of UTC of a zone, 0 for an index outside the table.
int ZoneOffsetEast(int index);
// The zone of hours and minutes (minutes 0, 30 or 45, unsigned, as
// Dev_Get_System_TimezoneFromPara gives them): its index, -1 when the table
// lacks it.
int ZoneOfHoursMinutes(int hours, int minutes);
