// Frames written into the stream rings, for a look from outside: a reader per
// stream counts what arrived since the last report and writes
// "/tmp/streams.status" with one line per stream. The log says it rarely:
// once frames arrive, when a stream stops or starts again, and every ten
// minutes ("streams: main N, second N (stopped), third N video frames so
// far").
#pragma once

// Counts and writes the report; cheap enough for the supervision loop.
void Stream_Status_Report();
