// A sandbox root with the video settings loaded (defaults, then the test's
// changes) and helpers shared by the media tests.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "Cfg_Video.h"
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
    void WriteFile(const std::string &abs, const std::vector<uint8_t> &bytes) const;
    pid_t executor = -1;
};

// Writes n bytes of a 1 kHz A-law tone to the file with ffmpeg; true when done.
bool MakeAlawFile(const std::string &path, size_t bytes);
