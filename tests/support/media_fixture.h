// A sandbox root with the video settings loaded (defaults, then the test's
// changes) and helpers shared by the media tests.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Cfg_Video.h"
#include "test_picture.h"
#include "test_support.h"

class MediaRoot : public TempRoot {
protected:
    void SetUp() override;
    void TearDown() override;
    // Small, fast streams: main 640x360 H.264, second 320x180 H.265, third 352x288 H.264.
    void UseSmallStreams();
    // Starts the command-executor service for this root (killed at tear-down).
    void StartExecutor();
    std::string ReadFile(const std::string &abs) const;
    // Records about ms of a stream's video, from a key frame asked for now on, from
    // the stream's ring to a file (path returned); lastAt, when given, gets
    // the wall-clock second its last frame was read in, lastPtsMs its time
    // stamp (its sensor frame's, in milliseconds).
    std::string RecordStream(int stream, int ms, time_t *lastAt = nullptr, uint64_t *lastPtsMs = nullptr);
    // The last frame ffmpeg decodes from a recording, cropped to w x h at
    // (x, y), as RGB bytes; empty when it cannot be decoded.
    std::vector<uint8_t> LastFrameRgb(const std::string &file, int x, int y, int w, int h);
    void WriteFile(const std::string &abs, const std::vector<uint8_t> &bytes) const;
    pid_t executor = -1;
};

// Writes n bytes of a 1 kHz A-law tone to the file with ffmpeg; true when done.
bool MakeAlawFile(const std::string &path, size_t bytes);
