// RTSP live glue: starts the RTSP server with the program's settings and runs
// the three feeders that carry the encoder streams to it (main and sub) and
// to the voice-assistant push (third).
#pragma once
#include <atomic>

// Set by Stop_Rtsp_Server; the feeders (other threads) end when they see it.
extern std::atomic<int> bLiveThreadExit;

// Starts the server ("config.xml", RtspGetPort(), no authentication, "video"
// and "audio") and the three detached feeders; returns the last detach result.
int RtspServer_Init();
// Ignores SIGPIPE and starts the server kit: 1 started, 0 failed.
int RtspStart(const char *configFile, int port, int needAuth, const char *videoId, const char *audioId);
int RtspStop(const char *path);
// The port serving while the server runs (the fallback port when the set
// one could not be bound), otherwise the set port (554 at start).
int RtspGetPort();
int RtspSetPort(int port);
// Ends the feeders (before a firmware update); returns its argument.
int Stop_Rtsp_Server(int value);
// Undoes Stop_Rtsp_Server (a firmware transfer that failed): once the stopped
// feeders have ended, feeders start again when RtspServer_Init had started
// them. 1 started again, 0 none to start, -1 when the stopped ones did not end
// in time (then they stay stopped).
int Resume_Rtsp_Server();

// One encoded frame to the live source of channel 0..3: 1 handed over, 0 not.
int SetRtspVideo(int channel, char *data, int len);
int SetRtspAudio(int channel, char *data, int len, int extra);
