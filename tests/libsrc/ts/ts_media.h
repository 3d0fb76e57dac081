// Media for the TS tests, made and checked by the real peers (ffmpeg,
// ffprobe): coded video access units and A-law and G.726 tones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AccessUnit {
    std::vector<uint8_t> data; // Annex-B
    bool key = false;
};

// Encodes `seconds` of a test picture at 25 fps with a key frame every 2 s
// (codec "h264" or "hevc", no B-frames, parameter sets before every key
// frame) and returns its access units; empty when ffmpeg fails.
std::vector<AccessUnit> MakeVideo(const std::string &dir, const std::string &codec, double seconds);
// Writes `seconds` of a sine tone as raw G.711 A-law at 8 kHz; true when done.
bool MakeAlawTone(const std::string &path, double seconds, int frequency);
// The same tone as raw G.726 at kbps (16, 24, 32 or 40) by ffmpeg's encoder:
// codes packed most significant bit first, across bytes.
bool MakeG726Tone(const std::string &path, double seconds, int frequency, int kbps);
// What ffprobe -v error prints about a file (empty for a clean one); status
// gets its exit status.
std::string ProbeErrors(const std::string &path, int *status);
// ffmpeg -xerror decoding every stream of a file: what it printed (-v error),
// or its exit status when it failed without a word; empty for a clean file.
// (Frame times too close together for the frame rate only print: "non
// monotonically increasing dts".)
std::string DecodeErrors(const std::string &path);
