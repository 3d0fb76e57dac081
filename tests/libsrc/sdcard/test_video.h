// Encoded test video for the recording tests and the MP4 benchmark: access
// units as the host encoders deliver them (Annex-B, parameter sets and SEI
// in-band before every IDR, no B-frames).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TestFrame {
    std::vector<uint8_t> data;
    bool key;
};

// frames access units of a moving test picture; codec "libx264" or "libx265".
// Empty when the encoder is missing. profile and params (x264-params form)
// add to the encoder's options.
std::vector<TestFrame> EncodeTestVideo(const std::string &codec, int width, int height, int fps, int frames, int gop,
                                       const std::string &profile = "", const std::string &params = "");
