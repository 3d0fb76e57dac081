// RTP packetising (RFC 3550) of H.264 (RFC 6184), H.265 (RFC 7798) and G.711,
// RTCP sender reports and the SDP attributes of each payload format.
#pragma once
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NalUnit {
    const uint8_t *data;
    size_t len;
};

// Splits an Annex-B stream into NAL units (start codes dropped, trailing
// zero bytes of each unit trimmed).
std::vector<NalUnit> SplitAnnexB(const uint8_t *data, size_t len);

// NAL type of a unit of the given kit video codec.
int NalType(int codec, const NalUnit &nal);
bool NalIsParameterSet(int codec, int type);
bool NalIsKeyFrame(int codec, int type); // IDR / IRAP slice
bool NalIsSlice(int codec, int type);

constexpr size_t kRtpMaxPayload = 1400;

// One frame's RTP payloads, made once and shared by every session that sends
// the frame: its bytes, and per packet where the payload lies in them, the
// fragmentation-unit bytes in front of it and the marker bit. Sessions put
// their own headers (sequence number, time, SSRC) in front of the same
// payloads, so a frame is copied and split once however many watch it.
struct RtpFrame {
    struct Packet {
        uint32_t offset, len; // payload within data
        uint8_t prefix[3];    // FU indicator and header: 2 bytes for H.264, 3 for H.265
        uint8_t prefixLen;
        bool marker;
    };
    std::vector<uint8_t> data;
    std::vector<Packet> packets;
    size_t octets = 0; // payload bytes of all packets, FU bytes included
    bool key = false;  // video whose first slice is a key frame
};

// One access unit of H.264 or H.265 (kit codec numbers), one NAL unit a
// packet or fragmentation units for the longer ones; the marker bit is set on
// its last packet.
std::shared_ptr<const RtpFrame> PacketizeVideo(int codec, const uint8_t *au, size_t len);
// One audio frame in one packet.
std::shared_ptr<const RtpFrame> PacketizeAudio(const uint8_t *data, size_t len);

// A frame's packets as one session sends them, two buffers a packet: the
// session's own header bytes (the interleaved framing over TCP, the RTP
// header, the FU bytes) and the shared payload. Kept by the session and
// filled again for each frame.
struct RtpBatch {
    static constexpr size_t kHeadRoom = 4 + 12 + 3;
    std::vector<uint8_t> heads; // kHeadRoom bytes a packet
    std::vector<iovec> iov;     // head, payload; head, payload; ...
    size_t packets = 0;
};

// The RTP stream of one session's track: its payload type, SSRC, sequence
// numbers and the counts its sender reports give.
class RtpStream {
public:
    RtpStream(int payloadType, uint32_t ssrc, uint16_t firstSeq);
    // Fills the batch with the frame's packets at RTP time ts, each framed
    // for the given interleaved channel (negative: none, for UDP); the
    // packets take the stream's next sequence numbers.
    void Stamp(const RtpFrame &frame, uint32_t ts, int channel, RtpBatch *batch);
    // Compound RTCP packet for the given wall-clock time and RTP time: a
    // sender report and the source's CNAME, then a BYE when the stream ends.
    std::vector<uint8_t> SenderReport(uint64_t ntp, uint32_t rtpTs, const std::string &cname, bool bye = false) const;

    // The next packet's sequence number; read by PLAY while the session's
    // sender may be stamping.
    uint16_t seq() const { return m_seq.load(std::memory_order_relaxed); }
    uint32_t ssrc() const { return m_ssrc; }

private:
    int m_pt;
    uint32_t m_ssrc;
    std::atomic<uint16_t> m_seq;
    uint32_t m_packets = 0;
    uint32_t m_octets = 0;
};

// Whether a datagram is a compound RTCP packet (RFC 3550 6.1 and A.2) with a
// report on the stream of source ssrc: version 2 throughout, led by a sender
// or receiver report without padding, each packet within the datagram and
// their lengths adding up to it, padding on the last one only, every report
// long enough for its blocks, and one of those blocks on ssrc.
bool RtcpReportsOn(const uint8_t *data, size_t len, uint32_t ssrc);

// NTP time (RFC 5905 64-bit format) of the wall clock now.
uint64_t NtpNow();

std::string Base64(const uint8_t *data, size_t len);

// "a=rtpmap"/"a=fmtp" lines of a video track; parameter sets may be empty.
std::string VideoSdpAttributes(int codec, int pt, const std::vector<std::string> &paramSets);

// Looks at the units before the first slice of an access unit: returns true
// when that slice is a key frame; the parameter sets met on the way are
// appended to paramSets when given.
bool ScanAccessUnit(int codec, const uint8_t *data, size_t len, std::vector<std::string> *paramSets);
