// Checks of a recording's layout that players depend on, shared by the
// recorder's tests.
#pragma once
#include <gtest/gtest.h>
#include <string>

// The largest distance in media time between the video and the audio track
// at any point of the file, read in file order (s): how much of one track a
// player that reads the file in order must hold before it reaches the
// other's. 1e9 for a file that cannot be read.
double InterleaveDistance(const std::string &path);

// The queues before GStreamer's decoders: of the default limits (1 s, 200
// buffers), where a demuxer that reads the file in order stalls once a track
// lies more than a queue's worth ahead of the other in the file, or without
// limits.
enum class GstQueues { Default, Unbounded };
// GStreamer plays an H.264 and A-law recording to its end through two
// branches behind queues: its demuxer reads it, each of its video samples
// is decoded (and scaled to 16x16 I420, 384 bytes) and its audio too. A
// failure when it failed, hung (given up after 60 s) or decoded another count.
::testing::AssertionResult GstPlaysToItsEnd(const std::string &path, GstQueues queues);

// A recording's picture size: as its video headers give it (track header and
// sample entry, read from the file's bytes: "WxH WxH", "" when one is
// missing), as mediainfo reads it (its size and the original size it finds
// in the stream where that differs: "WxH x" when none does) and as ffprobe
// decodes the first frame ("WxH").
struct VideoSizes {
    std::string header, mediainfo, decoded;
};
VideoSizes ProbeVideoSizes(const std::string &path);
