// The host's wall clock. The program reads and sets the time through the C
// library as it would on the camera (time, gettimeofday, clock_gettime,
// settimeofday, clock_settime), but the PC's clock is never changed: setting
// the time keeps its difference from the PC's clock as an offset, and reading
// the wall clock adds that offset. Monotonic clocks are left alone.
//
// The offset lives in memory and, under a sandbox root, in "/etc/clock_offset"
// (microseconds as decimal text), so a restarted program keeps its time the
// way a camera's clock outlives a restart of the program. It is read once at
// process start. Linking this library is what puts the offset in effect.
#pragma once
#include <cstdint>

// Camera time minus PC time, in microseconds.
int64_t HostClockOffsetUs();
