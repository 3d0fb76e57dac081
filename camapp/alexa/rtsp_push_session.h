// The push client's inner steps, from which rtsp_push.h is built: the RTSP
// session (its settings, the connection and the recording requests), the RTP
// session with its sender thread, the frame queue, the RTP packetisers
// (H.264 as single NAL units and FU-A fragments, G.711 A-law, AAC with AU
// headers), the RTCP sender report and the SDP of the ANNOUNCE. Open to the
// module's tests; the program goes through rtsp_push.h.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtsp_push.h"

// Media kinds and transport modes of rtsp_session_cfg_t.
constexpr int RTSP_PUSH_VIDEO_H264 = 1;
constexpr int RTSP_PUSH_AUDIO_AAC = 1;
constexpr int RTSP_PUSH_AUDIO_PCMA = 2;
constexpr int RTSP_PUSH_TRANSPORT_TCP = 0; // RTP interleaved on the RTSP connection

// Bytes of media in one RTP packet.
constexpr size_t RTSP_PUSH_VIDEO_PAYLOAD_MAX = 1466; // a NAL unit sent whole
constexpr size_t RTSP_PUSH_AUDIO_PAYLOAD_MAX = 1420;

// A queued frame.
struct RtpPacket_t {
    std::vector<uint8_t> data;
    int kind = RTSP_PUSH_VIDEO; // or RTSP_PUSH_AUDIO
    uint32_t timeMs = 0;        // capture time
};

// Sending state of one RTP stream.
struct RtpState {
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t clockRate = 0; // Hz
    int channels = 1;
    uint32_t packets = 0;
    uint32_t octets = 0; // payload bytes sent
};

// What rtsp_session_create is given.
struct rtsp_session_cfg_t {
    std::string serverAddr; // dotted IPv4
    std::string url;
    int port = 0;
    int transportMode = RTSP_PUSH_TRANSPORT_TCP;
    int audioKind = RTSP_PUSH_AUDIO_PCMA;
    int videoKind = RTSP_PUSH_VIDEO_H264;
    int aacSampleRate = 8000; // AAC audio only
    int aacChannels = 1;
};

// The RTP side of a session: the streams' states and the sender thread,
// which waits for the start signal after RECORD.
struct rtp_session_typedef {
    int sock = -1; // the RTSP connection (owned by the RTSP session)
    int videoKind = RTSP_PUSH_VIDEO_H264;
    int audioKind = RTSP_PUSH_AUDIO_PCMA;
    uint32_t ssrcBase = 0;
    RtpState video;
    RtpState audio;
    bool iframeTx = false; // a key frame went out: video may follow
    bool haveOrigin = false;
    uint32_t originMs = 0; // frame time of the first RTP time
    std::thread sender;
    std::mutex startMutex;
    std::condition_variable startCond;
    bool started = false;          // under startMutex
    std::atomic<bool> stop{false}; // set under startMutex
    std::atomic<bool> dead{false}; // a send failed or the server closed
};

struct rtsp_session {
    rtsp_session_cfg_t cfg;
    int sock = -1;
    int cseq = 0;          // of the last request sent
    std::string sessionId; // from the server's first reply that has one
    rtp_session_typedef *rtp = nullptr;
};

// RTSP session. init: false (nothing kept) for an address that is not
// dotted IPv4, a port outside 1..65535 or a transport or media kind not
// built. create: connected, recorded and its sender running, or null with
// everything released. start: ANNOUNCE, SETUP of both streams and RECORD,
// then the sender is released; false at the first request refused or cut.
bool rtsp_session_init(rtsp_session *s, const rtsp_session_cfg_t &cfg);
rtsp_session *rtsp_session_create(const rtsp_session_cfg_t &cfg);
bool rtsp_session_start(rtsp_session *s);
void rtsp_session_destroy(rtsp_session *s);
// One request and its reply each: true for "200 OK". The CSeq goes up by
// one before each; the first Session id a reply gives is kept.
bool rtsp_session_push_Options(rtsp_session *s);
bool rtsp_session_push_Announce(rtsp_session *s);
bool rtsp_session_push_Setup(rtsp_session *s, int stream);
bool rtsp_session_push_Record(rtsp_session *s);

// RTP session. init: the streams' states from a random SSRC base (video
// base + 1, payload type 96, 90 kHz; audio base + 2, PCMA type 8 at 8 kHz or
// AAC), random first sequence numbers; false for an AAC rate or channel
// count the AAC configuration cannot name. create: initialised, its sender
// thread waiting for the start signal; null on failure.
bool rtp_session_init(rtp_session_typedef *r, int sock, const rtsp_session_cfg_t &cfg);
rtp_session_typedef *rtp_session_create(int sock, const rtsp_session_cfg_t &cfg);
void rtp_session_sender(rtp_session_typedef *r);

// The frame queue (kept across sessions, at most RTSP_PUSH_QUEUE_MAX frames,
// the oldest dropped): a video access unit (whose parameter sets are kept
// for the next ANNOUNCE), an A-law frame; the oldest frame, false when none.
void put_rtp_h264_data(const uint8_t *frame, size_t length, uint32_t timeMs);
void rtp_raw_process_data(const uint8_t *frame, size_t length, uint32_t timeMs);
bool pop_rtp_data_from_queue(RtpPacket_t *out);

// Sends one frame with the stream's packetiser: false when the connection is
// dead (marked so then).
bool send_rtp(rtp_session_typedef *r, const RtpPacket_t &p);
// H.264: an Annex-B access unit as its NAL units, nothing before the first
// key frame; one NAL unit in one packet or as FU-A fragments; the FU
// indicator and header of one fragment; one video packet. The marker goes on
// the access unit's last packet. False when a send failed.
bool p_rtp_h264_video_tx(rtp_session_typedef *r, const RtpPacket_t &p);
bool p_rtp_h264_video_pkt_tx(rtp_session_typedef *r, const uint8_t *nal, size_t length, bool marker, uint32_t ts);
bool p_rtp_h264_fu_split(rtp_session_typedef *r, const uint8_t *nal, size_t length, bool marker, uint32_t ts);
void p_rtp_h264_single_fu_build(uint8_t nalHeader, bool first, bool last, uint8_t fu[2]);
bool p_rtp_h264_tx(rtp_session_typedef *r, bool marker, uint32_t ts, const uint8_t *fu, size_t fuLength,
                   const uint8_t *payload, size_t length);
// Audio: A-law bytes in pieces of at most RTSP_PUSH_AUDIO_PAYLOAD_MAX; an
// AAC access unit (raw or ADTS) behind its 4-byte AU header, cut the same
// way (a unit over 8191 bytes is dropped). False when a send failed.
bool p_rtp_audio_tx(rtp_session_typedef *r, const RtpPacket_t &p);
bool p_rtp_aac_audio_tx(rtp_session_typedef *r, const RtpPacket_t &p);
// The interleave prefix ('$', channel 0 or 2, length) and RTP header of the
// stream's next packet into head, counting the packet.
void p_rtp_video_build(rtp_session_typedef *r, bool marker, uint32_t ts, size_t payloadLength, uint8_t head[16]);
void p_rtp_audio_build(rtp_session_typedef *r, bool marker, uint32_t ts, size_t payloadLength, uint8_t head[16]);
// Writes one interleaved packet whole: false when the send failed.
bool p_rtp_tcp_tx(int sock, const uint8_t head[16], const uint8_t *prefix, size_t prefixLength, const uint8_t *payload,
                  size_t length);
// An RTCP sender report for the stream of kind (RTSP_PUSH_VIDEO or
// RTSP_PUSH_AUDIO) on its RTCP channel (1 or 3), with the NTP time given and
// the stream's counts: false when the send failed.
bool p_rtp_rtcp_tx(rtp_session_typedef *r, int kind, uint64_t ntp, uint32_t rtpTime);

// AAC stream state (SSRC base + 2, payload type 97, the sample rate as RTP
// clock): false for a rate without an AAC frequency index or channels
// outside 1..7.
bool rtp_aac_create(RtpState *st, uint32_t ssrcBase, int sampleRate, int channels);

// SDP: the session part for a server address followed by the media; the
// session's media (video, then its audio kind); the H.264 section (the
// parameter sets, without start codes, named when known); the PCMA section;
// the AAC section with its AudioSpecificConfig.
std::string rstp_session_sdp_build(const std::string &serverAddr, const std::string &media);
std::string rtp_session_sdp_build(const rtp_session_typedef &r, const std::string &sps, const std::string &pps);
std::string rtp_h264_sdp_build(const std::string &sps, const std::string &pps);
std::string rtp_raw_sdp_build();
std::string rtp_aac_sdp_build(const RtpState &aac);
// Standard base64 with '=' padding.
std::string base64_encode(const void *data, size_t length);
