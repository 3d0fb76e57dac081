// RTP packetising (RFC 3550) of H.264 (RFC 6184), H.265 (RFC 7798) and G.711,
// RTCP sender reports and the SDP attributes of each payload format.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Receives each packet as an iovec list; returns false to stop the frame.
using RtpSink = std::function<bool(const iovec *iov, int iovcnt, size_t bytes)>;

class RtpPacketizer {
public:
    static constexpr size_t kMaxPayload = 1400;

    RtpPacketizer(int payloadType, uint32_t ssrc, uint16_t firstSeq);
    // One access unit of H.264 or H.265 (kit codec numbers); the marker bit
    // is set on its last packet.
    bool SendVideo(int codec, const uint8_t *au, size_t len, uint32_t ts, const RtpSink &sink);
    // One audio frame in one packet.
    bool SendAudio(const uint8_t *data, size_t len, uint32_t ts, const RtpSink &sink);
    // Compound RTCP packet for the given wall-clock time and RTP time: a
    // sender report and the source's CNAME, then a BYE when the stream ends.
    std::vector<uint8_t> SenderReport(uint64_t ntp, uint32_t rtpTs, const std::string &cname, bool bye = false) const;

    uint16_t seq() const { return m_seq; }
    uint32_t ssrc() const { return m_ssrc; }

private:
    bool Emit(const uint8_t *prefix, size_t prefixLen, const uint8_t *payload, size_t payloadLen, uint32_t ts,
              bool marker, const RtpSink &sink);
    bool SendNal(int codec, const NalUnit &nal, uint32_t ts, bool last, const RtpSink &sink);

    int m_pt;
    uint32_t m_ssrc;
    uint16_t m_seq;
    uint32_t m_packets = 0;
    uint32_t m_octets = 0;
};

// NTP time (RFC 5905 64-bit format) of the wall clock now.
uint64_t NtpNow();

std::string Base64(const uint8_t *data, size_t len);

// "a=rtpmap"/"a=fmtp" lines of a video track; parameter sets may be empty.
std::string VideoSdpAttributes(int codec, int pt, const std::vector<std::string> &paramSets);

// Looks at the units before the first slice of an access unit: returns true
// when that slice is a key frame; the parameter sets met on the way are
// appended to paramSets when given.
bool ScanAccessUnit(int codec, const uint8_t *data, size_t len, std::vector<std::string> *paramSets);
