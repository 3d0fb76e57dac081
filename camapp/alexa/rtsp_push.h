// RTSP push client: publishes one live stream (H.264 video, G.711 A-law
// audio) to an RTSP ingest server as a recording client (ANNOUNCE, SETUP,
// RECORD), with RTP interleaved on the RTSP TCP connection (RFC 2326,
// RFC 3550, RFC 6184 with FU-A fragmentation, PCMA).
//
// At most one push session at a time. Frames are copied into a bounded
// queue by rtsp_push_data and sent by the session's thread "rtsppush_send".
// RTP times come from the frames' times: 90 kHz for video, 8 kHz for audio.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Frame kinds of rtsp_push_data.
constexpr int RTSP_PUSH_VIDEO = 0;
constexpr int RTSP_PUSH_AUDIO = 2;
// Frames kept waiting at most (the oldest go first).
constexpr size_t RTSP_PUSH_QUEUE_MAX = 200;

// Starts a session for "rtsp://host:port/path" (the port must be named): 1
// when a session runs for the URL (also when it ran already), 0 otherwise
// (bad URL, lookup, connection or a refused request; nothing remains).
int rtsp_push_start(const char *url);
// Queues one frame (an Annex-B access unit or A-law bytes) with its time in
// ms. 1 when the session's connection was found dead and the session was
// stopped, else 0.
int rtsp_push_data(const void *frame, int length, int timeMs, int kind);
// Ends the session: 1 when one existed, else 0. Frames still queued stay for
// the next session.
int rtsp_push_stop();
// The first IPv4 address of host in dotted form into out (16 bytes): 1, or
// 0 when the name does not resolve.
int get_ip_addr(const char *host, char *out);

// A reply of the ingest server (status line and headers).
struct RtspPushReply {
    int status = 0;      // 0 when the text is not an RTSP reply
    std::string session; // the Session header's id, without ";timeout=..."
    size_t contentLength = 0;
};
// Reads the reply head in text (up to and including the blank line): true
// when it is a whole RTSP/1.0 reply head.
bool RtspPushParseReply(const char *text, size_t len, RtspPushReply *out);
