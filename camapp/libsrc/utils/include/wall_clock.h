// The wall clock and true UTC. The camera's clock does not hold UTC: it holds
// UTC + zone - 8 h, so that the C library's fixed local zone (UTC+8) shows
// the camera's zone's time in every local-time reader (OSD, recording names,
// schedules). Whatever is sent to a peer or compared with one (signatures,
// credential expiries, certificate validity, time stamps of cloud requests)
// must be true UTC, read here and nowhere else.
//
// The zone is the time module's setting, above this layer: it registers
// where the zone is read (WallClockSetZoneSource) before anything reads UTC.
#pragma once
#include <cstdint>
#include <ctime>

// Registers the reader of the camera's zone, its offset east of UTC in
// seconds; nullptr takes it back. Without one the zone is UTC+8, where the
// clock holds UTC.
void WallClockSetZoneSource(int (*offsetEast)());

// Seconds east of UTC of the camera's zone.
int WallClockZoneOffset();

// True UTC now: the clock less its rule's shift (zone - 8 h).
time_t UtcNow();
// The same in milliseconds and in microseconds.
int64_t UtcNowMs();
int64_t UtcNowUs();
// The camera zone's local time (fields as gmtime gives them) of a true UTC
// time: what the C library's local time of the clock reads.
tm ZoneLocalTime(time_t utc);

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
