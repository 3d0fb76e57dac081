// RTSP server kit (host build): RTSP 1.0 sessions, SDP, RTP packetising of
// H.264, H.265 and G.711 over UDP or TCP-interleaved, RTCP sender reports and
// digest authentication. Live media comes in through the live-source classes
// (rtsp_live_source.h); the program registers its steps at init (RtspKitSteps).
#pragma once
#include <pthread.h>

#include <cstdint>

// Kit codec numbers.
enum RtspVideoCodec { RTSP_VIDEO_NONE = 0, RTSP_VIDEO_H264 = 1, RTSP_VIDEO_MPEG4 = 2, RTSP_VIDEO_JPEG = 3, RTSP_VIDEO_H265 = 4 };
enum RtspAudioCodec {
    RTSP_AUDIO_NONE = 0, RTSP_AUDIO_G711A = 1, RTSP_AUDIO_G711U = 2, RTSP_AUDIO_G726 = 3,
    RTSP_AUDIO_AAC = 4, RTSP_AUDIO_G722 = 5, RTSP_AUDIO_OPUS = 6
};

enum {
    RTSP_MAX_SERVER_IPS = 8,
    RTSP_MAX_USERS = 8,
    RTSP_MAX_OUTPUTS = 8,
    RTSP_MAX_SESSIONS = 4, // session slots
    RTSP_DEFAULT_PORT = 554,
};

struct RtspUser {
    char username[32];
    char password[32];
};

struct RtspOutput {
    char url[256];
    struct {
        int codec, width, height, framerate, bitrate;
    } video;
    struct {
        int codec, samplerate, channels, bitrate;
    } audio;
};

// The kit's settings: defaults overlaid by "config.xml".
struct RtspConfig {
    char serverip[RTSP_MAX_SERVER_IPS][128];
    int serverip_num;
    int serverport;
    int loop_nums;
    int multicast;
    int need_auth;
    int crypt;
    int log_enable;
    int log_level;
    RtspUser users[RTSP_MAX_USERS];
    int user_num;
    RtspOutput outputs[RTSP_MAX_OUTPUTS];
    int output_num;
    char video_id[20]; // path identifier of live video ("video")
    char audio_id[20];
};

// Fills cfg with the kit defaults, then reads the XML file over them. A
// missing or empty file keeps the defaults. Returns 0, or -1 when the file
// exists but is not well-formed XML (defaults kept).
int rtsp_config_load(const char *path, RtspConfig *cfg);
int rtsp_video_codec_from_name(const char *name);
int rtsp_audio_codec_from_name(const char *name);

// What a session's path resolves to.
struct RtspLiveParams {
    int live;
    int has_video;
    int has_audio;
    int video_index; // live channel 0..3
    int audio_index;
    int video_codec;
    int framerate;
    int audio_codec;
    int samplerate;
    int channels;
};

class CLiveVideo;
class CLiveAudio;

// The program's steps, which the kit calls: given to rtsp_kit_init, every
// member set. The kit never reaches the program by any other road.
struct RtspKitSteps {
    // Path part of a request URL as a malloc'd text (caller frees), NULL on error.
    char *(*get_url_suffix)(const char *url);
    // Resolves a session file name (path without its leading '/'); returns 1
    // for a live stream with params filled, 0 otherwise.
    int (*parse_live_suffix)(const char *name, RtspLiveParams *params);
    // Runs after every accepted PLAY of the session in slot.
    void (*play_req)(int slot);
    // Runs once a second on the kit's timer thread.
    void (*timer)(uint64_t now_ms);
    // Asks the encoder feeding a live channel (0..3) for a key frame at once.
    void (*key_frame)(int channel);
    // The live sources of a channel (0..3), as their classes' getInstance.
    CLiveVideo *(*live_video)(int channel);
    CLiveAudio *(*live_audio)(int channel);
};

// Server lifecycle, used by the program's rtsp_start.
// Takes a copy of the configuration, the session time-out in seconds and the
// program's steps. -1 when a server runs already or a step is missing.
int rtsp_kit_init(const RtspConfig *cfg, int session_timeout_s, const RtspKitSteps *steps);
// Adds a listening socket on ip ("" or "0.0.0.0": every address) and port
// (0: any free port). Returns the bound port, or -1 with errno set.
int rtsp_kit_listen(const char *ip, int port);
// Starts the accept, timer and connection threads. Returns 0 or -1.
int rtsp_kit_run();
// Ends every session and connection and closes the listeners. Returns 0 when
// a server was running, -1 otherwise.
int rtsp_stop();
// Port of the first listener (0 when not listening).
int rtsp_kit_port();
// The running server's configuration (valid between init and stop).
const RtspConfig *rtsp_kit_config();
void rtsp_kit_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Session slots, for the idle sweep.
enum {
    RTSP_SESS_INTERLEAVED = 0x40, // RTP goes over the RTSP connection
    RTSP_SESS_CONN_OPEN = 0x80,   // that connection is still open
};
struct RtspSessionInfo {
    int in_use;
    uint64_t last_active_ms; // monotonic
    uint8_t flags2;
    uint32_t dropped_frames; // lost because the client did not keep up
    char path[64];
};
int rtsp_kit_session_info(int slot, RtspSessionInfo *out);
// Ends the session in the slot (and its connection). Returns 0 or -1.
int rtsp_kit_session_close(int slot);
int rtsp_kit_session_timeout();
// How long a session may stay set up without being played before the kit
// drops it (10 s from each rtsp_kit_init until set): unauthenticated SETUPs
// alone cannot hold the slots until the session time-out.
void rtsp_kit_set_play_wait_ms(uint64_t ms);
uint64_t rtsp_kit_now_ms();
// Where the sender reports' wall-clock times are read, true UTC in
// microseconds: receivers take them as UTC, and the program's clock may hold
// another time. nullptr (the start): the wall clock as it reads.
void rtsp_kit_set_utc_clock(int64_t (*utcNowUs)());

// Capture time in ms (the encoder's clock) of the frames the calling thread
// hands over next with SetRtspVideo / SetRtspAudio; negative: none, the kit
// stamps them on arrival. Sessions map that clock onto theirs once, so the
// RTP times follow the encoder however late frames arrive.
void rtsp_kit_frame_time(int64_t ms);

// The kit's URL parser: "rtsp://host[:port]/path"; default port 554. Returns 0
// or -1.
int rtsp_parse_url(const char *url, char *host, int hostlen, int *port, char *path, int pathlen);

// The kit's thread creator (detached). Returns 0 or the error.
int rtsp_thread_create(pthread_t *tid, void *(*entry)(void *), void *arg);
