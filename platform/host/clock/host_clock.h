// The host's wall clock. The program reads and sets the time through the C
// library as it would on the camera (time, gettimeofday, clock_gettime,
// settimeofday, clock_settime, clock_adjtime's step ADJ_SETOFFSET), but the
// PC's clock is never changed: setting the time keeps its difference from
// the PC's clock as an offset, and reading the wall clock adds that offset.
// Monotonic clocks are left alone.
//
// The offset lives in memory and, under a sandbox root, in "/etc/clock_offset"
// (microseconds as decimal text), so a restarted program keeps its time the
// way a camera's clock outlives a restart of the program. It is read once at
// process start. Linking this library is what puts the offset in effect.
//
// Local time: the camera's C library keeps its local time 8 hours ahead of
// its clock (UTC+8) whatever zone the camera is set to, since the program
// keeps the zone in the clock itself (it sets the clock to UTC plus the zone
// less 8 hours). Linking this library gives the process that same fixed local
// zone, HOST_CLOCK_LOCAL_ZONE as TZ, in place of the PC's own (its TZ or
// /etc/localtime): localtime, mktime and strftime then read the camera's
// clock as the camera does, and the PC's zone never shows in the camera's
// local time.
#pragma once
#include <cstdint>

// The camera C library's local zone, as a POSIX TZ text.
#define HOST_CLOCK_LOCAL_ZONE "CST-8"

// Camera time minus PC time, in microseconds.
int64_t HostClockOffsetUs();
