// The wall clock and true UTC. The camera's clock does not hold UTC: it holds
// UTC + zone - 8 h, so that the C library's fixed local zone (UTC+8) shows
// the camera's zone's time in every local-time reader (OSD, recording names,
// schedules). Whatever is sent to a peer or compared with one (signatures,
// credential expiries, certificate validity, time stamps of cloud requests)
// must be true UTC, read here and nowhere else.
//
// The zone is the time module's setting, above this layer: it registers
// where the zone is read (WallClockSetZoneSource) before anything reads UTC.
//
// The clock and the zone move together: whoever sets the clock or changes
// the zone does it here, one at a time, and a zone change moves the clock by
// the difference of the two zones, so true UTC never jumps when only the
// zone changes. Since the clock itself keeps the zone's time (the host
// platform keeps it across a restart) and the zone is stored with the
// settings, a restarted program reads the same UTC.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>

// Registers the reader of the camera's zone, its offset east of UTC in
// seconds; nullptr takes it back. Without one the zone is UTC+8, where the
// clock holds UTC.
void WallClockSetZoneSource(int (*offsetEast)());

// Seconds east of UTC of the camera's zone.
int WallClockZoneOffset();

// True UTC now: the clock less its rule's shift (zone - 8 h). A reader never
// sees a zone change half made (the new clock with the old zone).
time_t UtcNow();
// The same in milliseconds and in microseconds.
int64_t UtcNowMs();
int64_t UtcNowUs();
// Runs read, again while a zone change met it, and gives the zone (seconds
// east of UTC) that was in force all through its last run: for readings of
// the clock that must go with the zone they were made in (a recording's
// name and its true time).
int WallClockReadInZone(const std::function<void()> &read);
// The true UTC of a reading of the clock (seconds) made under the zone
// offsetEast.
time_t UtcOfClock(time_t clock, int offsetEast);
// The camera zone's local time (fields as gmtime gives them) of a true UTC
// time: what the C library's local time of the clock reads. A time whose
// year a tm cannot hold gives all fields 0 (tm_mday 0, which no date has).
tm ZoneLocalTime(time_t utc);

// Sets the clock to the true UTC utcUs (microseconds): the clock takes
// UTC + zone - 8 h of the zone in force. 0, or -1 when the clock refuses.
int WallClockSetUtcUs(int64_t utcUs);
// Sets the clock itself to clock seconds, a time the C library's local time
// reads as the zone's time (as a local date set by hand is). 0 or -1.
int WallClockSetClock(time_t clock);
// Moves the camera to the zone newOffsetEast (seconds east of UTC) without
// moving true UTC: the clock moves by the difference of the zones, then
// store() makes the zone source read the new zone (it must not read UTC:
// readers wait for the change to end). 0; -1 when the clock refuses, and
// then store() is not called and nothing changed.
int WallClockChangeZone(int newOffsetEast, const std::function<void()> &store);

// True once the local date is in 2020 or later. The camera starts at 1970
// until NTP, the app or the LAN sets it; what needs the real date (cloud
// signatures, certificate times, the identity requests) waits for it.
inline bool WallClockSet()
{
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t.tm_year >= 120;
}

// A broken-down time of six fields: year, month 1..12, day, hour, minute,
// second (no summer time); the fields are taken as they are.
inline tm CalendarFields(const int f[6])
{
    tm t{};
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    return t;
}
