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

// GStreamer's demuxer reads the recording to its end through two branches,
// video and audio, each behind a queue of the default limits (1 s, 200
// buffers): one that reads the file in order stalls once a track lies more
// than a queue's worth ahead of the other in the file (given up after 60 s).
::testing::AssertionResult GstTwoBranchesReachTheEnd(const std::string &path);
