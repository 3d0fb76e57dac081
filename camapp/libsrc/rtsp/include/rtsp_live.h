// The program's side of the RTSP server kit: its start with the program's
// settings, the live URL scheme, the key-frame request on PLAY and the
// idle-session sweep. The live-source classes are declared in the kit's
// rtsp_live_source.h and implemented here too.
#pragma once
#include <cstdint>

#include "rtsp_kit.h"
#include "rtsp_live_source.h"

// Set to 1 whenever a client's request URL is parsed.
extern uint8_t first_connect;

// Starts the kit: reads the configuration file (NULL: "config.xml"), listens
// on every address of the camera at port (when the port is privileged and
// may not be bound, at 8554 instead), with digest authentication when
// need_auth is 1. Returns 1 started, 0 failed.
int rtsp_start(const char *cfgFile, int port, int need_auth, const char *videoId, const char *audioId);

// Port taken when a privileged port may not be bound (not root).
enum { RTSP_FALLBACK_PORT = 8554 };

// Collaborators, bound by the RTSP server glue.
// Kit video codec of an encoder stream (0..3), or 0 when unknown.
typedef int (*RtspStreamCodecFn)(int stream);
// Asks the encoder of a stream for a key frame at once.
typedef int (*RtspKeyFrameFn)(int stream, int ignored);
void rtsp_set_collaborators(RtspStreamCodecFn codec, RtspKeyFrameFn keyFrame);
