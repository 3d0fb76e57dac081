/*
 * Cuts encoded frames into RTP packets and builds the RTCP reports and SDP lines that go with
 * them. A frame is copied once into an RtpFrame whose packets are offsets into that copy, and an
 * RtpStream then puts its own headers in front without copying the payload again. Stamp also
 * advances the counters that SenderReport sends. The start-code scanning serves both the
 * packetising and the collection of parameter sets, which VideoSdpAttributes turns into text.
 * RtcpReportsOn covers the opposite direction and checks reports that come in.
 */
#include "rtp.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "rtsp_kit.h"

// The units point into data, so the buffer must outlive them. Bytes before the first start code
// are skipped.
std::vector<NalUnit> SplitAnnexB(const uint8_t *data, size_t len)
{
    std::vector<NalUnit> out;
    size_t i = 0;
    auto findStart = [&](size_t from) -> size_t {
        for (size_t k = from; k + 3 <= len; k++) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        }
        return len;
    };
    i = findStart(0);
    while (i < len) {
        size_t begin = i + 3;
        size_t next = findStart(begin);
        size_t end = next;
        // Zeros before the next start code are not part of the unit; they include the first byte
        // of a four-byte start code. In 00 00 00 01 67 42 00 00 00 01 68 the first unit is 67 42.
        while (end > begin && data[end - 1] == 0)
            end--;
        if (end > begin)
            out.push_back({data + begin, end - begin});
        i = next;
    }
    return out;
}

// H.265 keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x40 gives 32 and
// 0x67 gives 7. The -1 for an empty unit matches none of the tests below.
int NalType(int codec, const NalUnit &nal)
{
    if (nal.len == 0)
        return -1;
    if (codec == RTSP_VIDEO_H265)
        return (nal.data[0] >> 1) & 0x3f;
    return nal.data[0] & 0x1f;
}

bool NalIsParameterSet(int codec, int type)
{
    // 32, 33 and 34 are VPS, SPS and PPS; in H.264, 7 is SPS and 8 is PPS.
    if (codec == RTSP_VIDEO_H265)
        return type == 32 || type == 33 || type == 34;
    return type == 7 || type == 8;
}

bool NalIsKeyFrame(int codec, int type)
{
    // 16 to 21 are the H.265 pictures decoding can start from (BLA, IDR and CRA); 5 is the H.264
    // IDR slice.
    if (codec == RTSP_VIDEO_H265)
        return type >= 16 && type <= 21;
    return type == 5;
}

bool NalIsSlice(int codec, int type)
{
    if (codec == RTSP_VIDEO_H265)
        return type >= 0 && type <= 31;
    return type >= 1 && type <= 5;
}

namespace {

// The payload must lie inside f->data, because only its offset is stored. The octet count takes in
// the prefix but not the RTP header, which is how sender reports count.
void AddPacket(RtpFrame *f, const uint8_t *prefix, uint8_t prefixLen, const uint8_t *payload, size_t len, bool marker)
{
    RtpFrame::Packet p{};
    p.offset = static_cast<uint32_t>(payload - f->data.data());
    p.len = static_cast<uint32_t>(len);
    if (prefixLen > 0)
        memcpy(p.prefix, prefix, prefixLen);
    p.prefixLen = prefixLen;
    p.marker = marker;
    f->packets.push_back(p);
    f->octets += prefixLen + len;
}

void AddNal(RtpFrame *f, int codec, const NalUnit &nal, bool last)
{
    if (nal.len <= kRtpMaxPayload) {
        AddPacket(f, nullptr, 0, nal.data, nal.len, last);
        return;
    }
    // Fragmentation units: FU-A (type 28) for H.264, FU (type 49) for H.265.
    uint8_t prefix[3];
    uint8_t prefixLen;
    size_t headerLen;
    int type = NalType(codec, nal);
    if (codec == RTSP_VIDEO_H265) {
        // The unit's header is kept except for its type, which becomes 49: a first byte of 0x26
        // (type 19) turns into 0x62. The real type travels in the third prefix byte.
        prefix[0] = static_cast<uint8_t>((nal.data[0] & 0x81) | (49 << 1));
        prefix[1] = nal.data[1];
        prefixLen = 3;
        headerLen = 2;
    } else {
        // The same for H.264: 0x65 becomes 0x7C, and the original type 5 goes into the byte after
        // it.
        prefix[0] = static_cast<uint8_t>((nal.data[0] & 0xe0) | 28);
        prefixLen = 2;
        headerLen = 1;
    }
    // The original header is left out, since the receiver rebuilds it from the prefix.
    const uint8_t *p = nal.data + headerLen;
    size_t left = nal.len - headerLen;
    size_t chunk = kRtpMaxPayload - prefixLen;
    bool first = true;
    while (left > 0) {
        size_t n = left < chunk ? left : chunk;
        bool end = n == left;
        // Start bit, end bit and type. A unit that gets here is longer than one payload, so it
        // makes at least two fragments and no packet carries both bits.
        prefix[prefixLen - 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
        AddPacket(f, prefix, prefixLen, p, n, last && end);
        p += n;
        left -= n;
        first = false;
    }
}

} // namespace

std::shared_ptr<const RtpFrame> PacketizeVideo(int codec, const uint8_t *au, size_t len)
{
    auto f = std::make_shared<RtpFrame>();
    // The copy comes first because packets store offsets into it; the caller may reuse au
    // afterwards.
    f->data.assign(au, au + len);
    f->key = ScanAccessUnit(codec, f->data.data(), len, nullptr);
    std::vector<NalUnit> nals = SplitAnnexB(f->data.data(), len);
    // A unit needs its header, one or two bytes, and at least one byte after it. Shorter ones are
    // skipped.
    size_t minLen = codec == RTSP_VIDEO_H265 ? 3 : 2;
    for (size_t i = 0; i < nals.size(); i++) {
        if (nals[i].len >= minLen)
            AddNal(f.get(), codec, nals[i], i + 1 == nals.size());
    }
    return f;
}

// The whole buffer becomes one packet whatever its length, so the caller decides the packet size.
std::shared_ptr<const RtpFrame> PacketizeAudio(const uint8_t *data, size_t len)
{
    auto f = std::make_shared<RtpFrame>();
    f->data.assign(data, data + len);
    AddPacket(f.get(), nullptr, 0, f->data.data(), len, true);
    return f;
}

RtpStream::RtpStream(int payloadType, uint32_t ssrc, uint16_t firstSeq)
    : m_pt(payloadType), m_ssrc(ssrc), m_seq(firstSeq)
{
}

// Fills two iovecs per packet, one for the headers and one for the payload. They point into
// batch->heads and frame.data, so both must stay alive and unchanged until the batch is sent.
void RtpStream::Stamp(const RtpFrame &frame, uint32_t ts, int channel, RtpBatch *batch)
{
    const size_t n = frame.packets.size();
    batch->packets = n;
    // Sized once before the loop, as growing it later would move the headers that the iovecs point
    // to.
    batch->heads.resize(n * RtpBatch::kHeadRoom);
    batch->iov.resize(2 * n);
    const uint32_t nts = htonl(ts), nssrc = htonl(m_ssrc);
    for (size_t i = 0; i < n; i++) {
        const RtpFrame::Packet &p = frame.packets[i];
        uint8_t *h = batch->heads.data() + i * RtpBatch::kHeadRoom;
        uint8_t *at = h;
        size_t bytes = 12 + p.prefixLen + p.len;
        // Over the RTSP connection each packet follows a four-byte frame with the channel and the
        // length, which leaves out those four bytes: 160 payload bytes without a prefix give 172,
        // sent as 00 AC.
        if (channel >= 0) {
            *at++ = '$';
            *at++ = static_cast<uint8_t>(channel);
            *at++ = static_cast<uint8_t>(bytes >> 8);
            *at++ = static_cast<uint8_t>(bytes);
        }
        at[0] = 0x80;
        at[1] = static_cast<uint8_t>((p.marker ? 0x80 : 0) | (m_pt & 0x7f));
        // The number goes up by one per packet and wraps from 65535 to 0, as RTP expects.
        uint16_t seq = htons(m_seq.fetch_add(1, std::memory_order_relaxed));
        memcpy(at + 2, &seq, 2);
        memcpy(at + 4, &nts, 4);
        memcpy(at + 8, &nssrc, 4);
        memcpy(at + 12, p.prefix, p.prefixLen);
        at += 12 + p.prefixLen;
        batch->iov[2 * i] = {h, static_cast<size_t>(at - h)};
        batch->iov[2 * i + 1] = {const_cast<uint8_t *>(frame.data.data()) + p.offset, p.len};
    }
    m_packets += static_cast<uint32_t>(n);
    m_octets += static_cast<uint32_t>(frame.octets);
}

// Builds one compound packet: sender report, then SDES with the CNAME, then BYE if asked for. The
// packet and octet totals are those Stamp has counted so far.
std::vector<uint8_t> RtpStream::SenderReport(uint64_t ntp, uint32_t rtpTs, const std::string &cname, bool bye) const
{
    std::vector<uint8_t> out;
    auto word = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    };
    // Header of a packet of `words` 32-bit words after it.
    auto header = [&](int count, int type, size_t words) {
        word(0x80000000u | static_cast<uint32_t>(count) << 24 | static_cast<uint32_t>(type) << 16 |
             static_cast<uint32_t>(words));
    };
    header(0, 200, 6);
    for (uint32_t v :
         {m_ssrc, static_cast<uint32_t>(ntp >> 32), static_cast<uint32_t>(ntp), rtpTs, m_packets, m_octets})
        word(v);
    // SDES: one chunk with the CNAME item, ended by at least one zero
    // byte and padded to a word.
    size_t len = std::min<size_t>(cname.size(), 255);
    // Room for the SSRC, two item bytes, the name and at least one zero, rounded up to words. A
    // name of 5 bytes takes 3 words with one zero; 6 bytes take 4 words with four zeros. The name
    // is cut at 255 because its length is a single byte.
    size_t chunkWords = (4 + 2 + len + 1 + 3) / 4;
    header(1, 202, chunkWords);
    word(m_ssrc);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<long>(len));
    out.resize(out.size() + chunkWords * 4 - (4 + 2 + len), 0);
    if (bye) {
        header(1, 203, 1);
        word(m_ssrc);
    }
    return out;
}

namespace {
// Atomic, so the clock can be changed while another thread is reading the time.
std::atomic<int64_t (*)()> g_utcClock{nullptr};
} // namespace

void rtsp_kit_set_utc_clock(int64_t (*utcNowUs)()) { g_utcClock = utcNowUs; }

uint64_t NtpNow()
{
    int64_t us;
    if (int64_t(*utc)() = g_utcClock.load(); utc != nullptr) {
        us = utc();
    } else {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    // NTP counts from 1900 and Unix time from 1970, 2208988800 seconds later.
    uint64_t secs = static_cast<uint64_t>(us / 1000000) + 2208988800ULL;
    // Microseconds become 1/2^32 parts of a second: 500000 gives 0x80000000.
    uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000ULL;
    return (secs << 32) | frac;
}

std::string Base64(const uint8_t *data, size_t len)
{
    // EVP_EncodeBlock also writes a closing zero, hence the extra byte. The returned length leaves
    // it out, and the resize drops it.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Parameter sets must come without start codes, as ScanAccessUnit stores them, because the type is
// read from their first byte.
std::string VideoSdpAttributes(int codec, int pt, const std::vector<std::string> &paramSets)
{
    char line[128];
    std::string out;
    if (codec == RTSP_VIDEO_H265) {
        snprintf(line, sizeof line, "a=rtpmap:%d H265/90000\r\n", pt);
        out += line;
        std::string vps, sps, pps;
        for (const std::string &ps : paramSets) {
            NalUnit nal{reinterpret_cast<const uint8_t *>(ps.data()), ps.size()};
            std::string b64 = Base64(nal.data, nal.len);
            switch (NalType(codec, nal)) {
            case 32: vps = b64; break;
            case 33: sps = b64; break;
            case 34: pps = b64; break;
            }
        }
        // The fmtp line is written only when all three sets are known. If a type occurs more than
        // once, the last one is used.
        if (!vps.empty() && !sps.empty() && !pps.empty()) {
            snprintf(line, sizeof line, "a=fmtp:%d ", pt);
            out += line + ("sprop-vps=" + vps + ";sprop-sps=" + sps + ";sprop-pps=" + pps + "\r\n");
        }
        return out;
    }
    snprintf(line, sizeof line, "a=rtpmap:%d H264/90000\r\n", pt);
    out += line;
    std::string sets, profile;
    for (const std::string &ps : paramSets) {
        NalUnit nal{reinterpret_cast<const uint8_t *>(ps.data()), ps.size()};
        int type = NalType(codec, nal);
        // The three bytes after the SPS header are profile, constraint flags and level: 67 42 00
        // 1F gives 42001F.
        if (type == 7 && nal.len >= 4) {
            snprintf(line, sizeof line, "%02X%02X%02X", nal.data[1], nal.data[2], nal.data[3]);
            profile = line;
        }
        if (type == 7 || type == 8)
            sets += (sets.empty() ? "" : ",") + Base64(nal.data, nal.len);
    }
    snprintf(line, sizeof line, "a=fmtp:%d packetization-mode=1", pt);
    out += line;
    if (!profile.empty())
        out += ";profile-level-id=" + profile;
    if (!sets.empty())
        out += ";sprop-parameter-sets=" + sets;
    out += "\r\n";
    return out;
}

// Stops at the first slice, whose type decides the result, so the bulk of the picture is not
// scanned. Parameter sets found before it are appended to paramSets, which is not cleared first.
// Without a slice the answer is false.
bool ScanAccessUnit(int codec, const uint8_t *data, size_t len, std::vector<std::string> *paramSets)
{
    size_t i = 0;
    auto next = [&](size_t from) -> size_t {
        for (size_t k = from; k + 3 <= len; k++) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        }
        return len;
    };
    i = next(0);
    while (i < len) {
        size_t begin = i + 3;
        if (begin >= len)
            break;
        NalUnit head{data + begin, len - begin};
        int type = NalType(codec, head);
        if (NalIsSlice(codec, type))
            return NalIsKeyFrame(codec, type);
        size_t end = next(begin);
        // The next position is saved before the trimming below moves end back.
        i = end;
        if (paramSets != nullptr && NalIsParameterSet(codec, type)) {
            while (end > begin && data[end - 1] == 0)
                end--;
            paramSets->emplace_back(reinterpret_cast<const char *>(data + begin), end - begin);
        }
    }
    return false;
}

bool RtcpReportsOn(const uint8_t *p, size_t n, uint32_t ssrc)
{
    constexpr uint8_t kSr = 200, kRr = 201;
    constexpr size_t kBlock = 24;
    // A compound packet must begin with a sender or receiver report of version 2 without padding.
    if (n < 8 || (p[0] & 0xE0) != 0x80 || (p[1] != kSr && p[1] != kRr))
        return false;
    bool reported = false;
    // The walk goes on after a match, so a malformed packet later in the buffer still rejects the
    // whole.
    for (size_t off = 0; off < n;) {
        if (n - off < 4 || (p[off] >> 6) != 2)
            return false;
        // The length field counts words less one: 7 means 32 bytes, a receiver report with one
        // block.
        const size_t len = ((static_cast<size_t>(p[off + 2]) << 8) | p[off + 3]) * 4 + 4;
        if (len > n - off)
            return false;
        const bool padded = (p[off] & 0x20) != 0;
        // Padding is accepted only on the last packet, and its final byte, the padding size, must
        // be nonzero and fit behind the header.
        if (padded && (off + len != n || p[n - 1] == 0 || p[n - 1] > len - 4))
            return false;
        const size_t count = p[off] & 0x1F;
        const uint8_t type = p[off + 1];
        if (type == kSr || type == kRr) {
            // Report blocks start after the header and SSRC, 8 bytes, and in a sender report after
            // 20 more bytes of sender information. Each block begins with the SSRC it reports on.
            const size_t blocks = off + (type == kSr ? 28 : 8);
            if (blocks + count * kBlock > off + len)
                return false;
            for (size_t b = 0; b < count; b++) {
                const uint8_t *q = p + blocks + b * kBlock;
                reported =
                    reported || (uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]) == ssrc;
            }
        }
        off += len;
    }
    return reported;
}
