// Frames written into the stream rings, for a look from outside: a reader per
// stream counts what arrived since the last report and writes
// "/tmp/streams.status" with one line per stream.
#pragma once

// Counts and writes the report; cheap enough for the supervision loop.
void Stream_Status_Report();
