// The program's side of the RTSP server kit: its start with the program's
// settings, the live URL scheme, the key-frame request on PLAY and the
// idle-session sweep. The live-source classes are declared in the kit's
// rtsp_live_source.h and implemented here too.
#pragma once
#include <atomic>
#include <cstdint>

#include "rtsp_kit.h"
#include "rtsp_live_source.h"

// Set to 1 whenever a client's request URL is parsed (on a connection's
// thread; the LAN protocol's broadcaster reads it on its own).
extern std::atomic<uint8_t> first_connect;

// Starts the kit: reads the configuration file (NULL: "config.xml"), listens
// on every address of the camera at port (when that port cannot be bound, at
// RTSP_FALLBACK_PORT instead; the console says which), with digest
// authentication when need_auth is 1. Returns 1 started, 0 failed (no port).
int rtsp_start(const char *cfgFile, int port, int need_auth, const char *videoId, const char *audioId);

// The steps rtsp_start registers with the kit (RtspKitSteps).
// Path part of a request URL as a malloc'd text (caller frees), NULL on error.
char *rtsp_get_url_suffix(const char *url);
// Resolves a session file name (path without its leading '/'); returns 1 for
// a live stream with params filled, 0 otherwise.
int rtsp_parse_live_suffix(const char *name, RtspLiveParams *params);
// Runs after every accepted PLAY: both encoders send a key frame.
void rtsp_play_req(int slot);
// Asks the encoder of a live channel for a key frame (a DESCRIBE waits for
// its parameter sets).
void rtsp_key_frame(int channel);
// Runs once a second on the kit's timer thread: ends idle sessions.
void rtsp_timer(uint64_t now_ms);
// The whole table, for rtsp_kit_init.
const RtspKitSteps *rtsp_program_steps();

// Port taken when the configured one cannot be bound.
enum { RTSP_FALLBACK_PORT = 8554 };

// Collaborators, bound by the RTSP server glue.
// Kit video codec of an encoder stream (0..3), or 0 when unknown.
typedef int (*RtspStreamCodecFn)(int stream);
// Asks the encoder of a stream for a key frame at once.
typedef int (*RtspKeyFrameFn)(int stream, int ignored);
void rtsp_set_collaborators(RtspStreamCodecFn codec, RtspKeyFrameFn keyFrame);
