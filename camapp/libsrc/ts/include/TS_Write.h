// TS file writer: one MPEG-2 transport stream file with a video stream (H.265
// or H.264) and an AAC (ADTS) audio stream, through the muxer of mpeg_ts.h.
#pragma once
#include <cstdint>

// Writer types.
constexpr int TSWRITE_TYPE_H265 = 2;
constexpr int TSWRITE_TYPE_H264 = 3;
constexpr int TSWRITE_TYPE_AAC = 4;
constexpr int TSWRITE_TYPE_AAC_ALT = 6;

struct TSWRITE_;

// Creates the file (path as given, "wb") with a video stream for type 2
// (H.265, stream type 0x24) or 3 (H.264, 0x1B), none for other types, then
// the AAC stream (0x0F). Null when the file or the muxer cannot be made.
TSWRITE_ *TSWRITE_Open(const char *path, int type);
// One access unit: types 2 and 3 to the video stream with PTS = DTS =
// tsMs x 90, types 4 and 6 to the audio stream with PTS = tsMs x 90 and no
// DTS; key 1 marks a random access point. 0, -1 (null handle, no such
// stream, muxer or file error), -4 (other types).
int TSWRITE_Write(TSWRITE_ *h, int type, const uint8_t *data, int len, uint64_t tsMs, int key);
// Flushes and fsyncs the file: 0, -1 (null handle or failure).
int TSWRITE_Sync(TSWRITE_ *h);
// Ends the file (flush, fsync, close) and frees the handle: 0, -1 (null
// handle or an error writing the file's end).
int TSWRITE_Close(TSWRITE_ *h);
