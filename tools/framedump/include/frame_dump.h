// Frame-dump reader: registers a reader on a stream buffer and writes the
// stream's video as an Annex-B elementary stream and its audio as raw A-law,
// for a number of frames or a time.
//
// The video file is kept decodable: it starts at a key frame, and after a gap
// (the reader was lapped, or a frame was overwritten while it was copied out)
// video frames are skipped up to the next key frame. Audio is written from
// the first video frame on (from the start when no video file is asked for).
#pragma once
#include <stdint.h>

#include <functional>
#include <string>

struct FrameDumpResult {
    uint32_t framesRead = 0;    // frames the reader handed out
    uint32_t videoFrames = 0;   // video frames written
    uint32_t audioFrames = 0;   // audio frames written
    uint32_t skippedFrames = 0; // video frames read but not written (waiting for a key frame)
    uint32_t gaps = 0;          // breaks in the video or audio sequence numbers
    uint32_t tornFrames = 0;    // frames the writer overwrote while they were copied out
    uint32_t idlePolls = 0;     // polls without a frame since the last frame
};

struct FrameDumpParam {
    int stream = 0;         // 0 main, 1 second, 2 third
    int firstPolicy = 0;    // read policy of the first read; 4 joins on the newest key frame
    std::string videoPath;  // empty: video not written
    std::string audioPath;  // empty: audio not written
    uint32_t maxVideoFrames = 0; // 0: no limit
    uint32_t maxMs = 0;          // 0: no limit
    // Asked before every read with the counts so far; false ends the dump.
    std::function<bool(const FrameDumpResult &)> proceed;
};

// Runs the dump on the calling thread. Returns 0, or the reader interface's
// error code, or -1 when a file cannot be written.
int FrameDump_Run(const FrameDumpParam &param, FrameDumpResult *result);
