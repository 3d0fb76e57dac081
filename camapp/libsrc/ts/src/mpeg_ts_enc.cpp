// Transport stream muxer: access units into 188-byte packets.
#include <cstdlib>
#include <cstring>

#include "mpeg_ts.h"
#include "mpeg_ts_bits.h"

// All muxer state: the tables, the streams inside pmt with their continuity counters, and the
// caller's callbacks. It is allocated zeroed, so counters start at 0.
struct mpeg_ts_t {
    pat_t pat;
    pmt_t pmt; // the one program
    bool psi_written;
    int64_t psi_dts; // DTS of the last PAT/PMT (PTS_NO_VALUE: written on an AU without one)
    mpeg_ts_func_t func;
    void *param;
};

namespace {

constexpr uint8_t kSidVideo = 0xE0;
constexpr uint8_t kSidAudio = 0xC0;
constexpr uint8_t kSidPrivate1 = 0xBD;
constexpr int64_t kPsiInterval = 45000; // half a second at 90 kHz
constexpr size_t kPayloadMax = TS_PACKET_SIZE - 4;
// Section bytes that fit the one packet of a PAT or PMT (after pointer_field).
constexpr size_t kSectionMax = TS_PACKET_SIZE - 5;

constexpr uint8_t kAudH264[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr uint8_t kAudH265[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

pes_t *FindStream(mpeg_ts_t *ts, int pid)
{
    for (unsigned i = 0; i < ts->pmt.stream_count; i++)
        if (ts->pmt.streams[i].pid == pid)
            return &ts->pmt.streams[i];
    return nullptr;
}

// Sends one table section as a single packet: header, pointer_field, section, 0xFF.
int WriteSection(mpeg_ts_t *ts, uint16_t pid, uint8_t *cc, const uint8_t *section, size_t len)
{
    // The buffer belongs to the callbacks; it is filled completely and handed to write before
    // another one is requested.
    auto *pkt = static_cast<uint8_t *>(ts->func.alloc(ts->param, TS_PACKET_SIZE));
    if (pkt == nullptr)
        return MPEG_TS_ERR_NOMEM;
    pkt[0] = 0x47;
    pkt[1] = uint8_t(0x40 | (pid >> 8)); // payload_unit_start_indicator
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t(0x10 | *cc); // payload only
    *cc = (*cc + 1) & 0x0F;
    pkt[4] = 0x00; // pointer_field
    memcpy(pkt + 5, section, len);
    // Fills the rest of the packet: a 16-byte PAT leaves 167 bytes of 0xFF after the five bytes in
    // front of it.
    memset(pkt + 5 + len, 0xFF, TS_PACKET_SIZE - 5 - len);
    return ts->func.write(ts->param, pkt, TS_PACKET_SIZE) < 0 ? MPEG_TS_ERR_WRITE : 0;
}

// Sends the PAT, then the PMT it points to, each in one packet with its own continuity counter.
// The DTS is remembered as the start of the next interval.
int WritePsi(mpeg_ts_t *ts, int64_t dts)
{
    uint8_t section[kSectionMax];
    ts->psi_written = true;
    ts->psi_dts = dts;
    size_t len = pat_write(&ts->pat, section, sizeof section);
    int ret = WriteSection(ts, TS_PID_PAT, &ts->pat.cc, section, len);
    if (ret != 0)
        return ret;
    len = pmt_write(&ts->pmt, section, sizeof section);
    return WriteSection(ts, ts->pmt.pid, &ts->pmt.cc, section, len);
}

// Tables are due before the first access unit, after a reset or a new stream, and once 45000 ticks
// have passed. A unit without a DTS cannot measure the interval, so it never triggers a repeat;
// the next one with a DTS does if the last tables had none.
bool PsiDue(const mpeg_ts_t *ts, int64_t dts)
{
    if (!ts->psi_written)
        return true;
    if (dts == PTS_NO_VALUE)
        return false;
    return ts->psi_dts == PTS_NO_VALUE || dts - ts->psi_dts > kPsiInterval - 1;
}

// The PES packetiser. The first packet carries the adaptation field with the
// PCR and random_access_indicator when due, then the PES header and the
// delimiter; the last one is padded with adaptation-field stuffing so that
// the access unit ends at byte 188.
int WritePes(mpeg_ts_t *ts, pes_t *stream, bool aud_given, const uint8_t *data, size_t bytes)
{
    // PES header and delimiter, built once.
    uint8_t head[32];
    // At most 19 header bytes and a 7-byte delimiter, so head has room to spare and always fits
    // the first packet, even beside an 8-byte adaptation field.
    size_t head_len = pes_write_header(stream, head, sizeof head);
    if (!aud_given && stream->codecid == PSI_STREAM_H264) {
        memcpy(head + head_len, kAudH264, sizeof kAudH264);
        head_len += sizeof kAudH264;
    } else if (!aud_given && stream->codecid == PSI_STREAM_H265) {
        memcpy(head + head_len, kAudH265, sizeof kAudH265);
        head_len += sizeof kAudH265;
    }
    // The length counts what follows its own field, hence the 6 bytes less. Beyond 65535 it is
    // written as 0, meaning unbounded.
    size_t pes_len = head_len - 6 + bytes;
    PutBe16(head + 4, pes_len > 0xFFFF ? 0 : uint16_t(pes_len));

    bool has_pts = stream->pts != PTS_NO_VALUE;
    // The PCR follows decoding order, so the DTS is preferred and the PTS stands in when there is
    // none.
    int64_t pcr_ref = stream->dts != PTS_NO_VALUE ? stream->dts : stream->pts;
    bool pcr = stream->pid == ts->pmt.PCR_PID && pcr_ref != PTS_NO_VALUE;
    // Each audio unit with a PTS counts as a place to start decoding; other streams need the key
    // frame flag.
    bool rai = has_pts && (stream->random_access || stream->sid == kSidAudio);

    size_t left = bytes;
    bool first = true;
    // The first pass runs even with no data, so an empty access unit still sends its header.
    while (first || left > 0) {
        auto *pkt = static_cast<uint8_t *>(ts->func.alloc(ts->param, TS_PACKET_SIZE));
        if (pkt == nullptr)
            return MPEG_TS_ERR_NOMEM;
        pkt[0] = 0x47;
        pkt[1] = uint8_t((first ? 0x40 : 0x00) | (stream->pid >> 8));
        pkt[2] = uint8_t(stream->pid);
        pkt[3] = stream->cc;
        // Kept in the stream so that numbering continues from one access unit to the next.
        stream->cc = (stream->cc + 1) & 0x0F;

        // Adaptation field content of this packet before stuffing.
        size_t af = 0; // bytes including the length byte
        uint8_t af_flags = 0;
        if (first && (pcr || rai)) {
            // The length byte and the flags byte; a PCR adds six more.
            af = 2;
            if (rai)
                af_flags |= 0x40;
            if (pcr) {
                af_flags |= 0x10;
                af += 6;
            }
        }
        size_t header = first ? head_len : 0;
        size_t room = kPayloadMax - af - header;
        // With 100 bytes left in a later packet, room is 184 and take is 100, so af becomes 84:
        // the payload starts at byte 88 and ends at 188.
        size_t take = left < room ? left : room;
        af += room - take; // stuffing, so the payload ends at byte 188

        size_t pos = 4;
        if (af > 0) {
            pkt[3] |= 0x30; // adaptation field and payload
            pkt[4] = uint8_t(af - 1);
            // A field of one byte is just a zero length without flags, which is how a single byte
            // of stuffing is made.
            if (af > 1) {
                pkt[5] = af_flags;
                pos = 6;
                if (af_flags & 0x10) {
                    // Masking to 33 bits makes the clock wrap like the timestamps and keeps the
                    // product within 64 bits; the extension comes out as 0.
                    pcr_write(pkt + 6, int64_t((uint64_t(pcr_ref) & 0x1FFFFFFFFull) * 300));
                    pos = 12;
                }
                memset(pkt + pos, 0xFF, 4 + af - pos);
            }
            pos = 4 + af;
        } else {
            pkt[3] |= 0x10; // payload only
        }
        if (header > 0) {
            memcpy(pkt + pos, head, header);
            pos += header;
        }
        memcpy(pkt + pos, data, take);
        data += take;
        left -= take;
        first = false;
        if (ts->func.write(ts->param, pkt, TS_PACKET_SIZE) < 0)
            return MPEG_TS_ERR_WRITE;
    }
    return 0;
}

} // namespace

// With mpeg_stream_type_audio this picks the stream_id in mpeg_ts_add_stream, which in turn
// decides whether a DTS may be written and which stream is preferred for the PCR. A type in
// neither list goes out as private data.
bool mpeg_stream_type_video(int stream_type)
{
    switch (stream_type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x80: case 0xD1: case 0xEA:
        return true;
    default:
        return false;
    }
}

bool mpeg_stream_type_audio(int stream_type)
{
    switch (stream_type) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x8A: case 0x90:
    case 0x92: case 0x93: case 0x99: case 0x9B:
        return true;
    default:
        return false;
    }
}

// Copies the callback table but keeps param as given, so whatever param points to must outlive the
// muxer. Returns null without an alloc or write callback or when memory runs out.
mpeg_ts_t *mpeg_ts_create(const mpeg_ts_func_t *func, void *param)
{
    if (func == nullptr || func->alloc == nullptr || func->write == nullptr)
        return nullptr;
    auto *ts = static_cast<mpeg_ts_t *>(calloc(1, sizeof(mpeg_ts_t)));
    if (ts == nullptr)
        return nullptr;
    ts->func = *func;
    ts->param = param;
    ts->pat.tsid = 1;
    ts->pat.pmt_count = 1;
    // The PAT points into this same object, so an mpeg_ts_t must not be copied or moved by value.
    ts->pat.pmts = &ts->pmt;
    ts->pmt.pid = TS_PID_PMT;
    ts->pmt.pn = 1;
    ts->pmt.PCR_PID = TS_PID_NONE;
    ts->psi_dts = PTS_NO_VALUE;
    return ts;
}

int mpeg_ts_destroy(mpeg_ts_t *ts)
{
    if (ts == nullptr)
        return 0;
    // The descriptor copies made by mpeg_ts_add_stream are owned here. No packet is written at
    // this point.
    for (unsigned i = 0; i < ts->pmt.stream_count; i++)
        free(ts->pmt.streams[i].esinfo);
    free(ts);
    return 0;
}

// Returns the new stream's PID, which mpeg_ts_write expects, or an error code. The descriptors are
// copied, so the caller keeps its own buffer.
int mpeg_ts_add_stream(mpeg_ts_t *ts, int stream_type, const void *esinfo, size_t esinfo_len)
{
    if (ts->pmt.stream_count >= MPEG_TS_MAX_STREAMS || esinfo_len > 0x3FF)
        return MPEG_TS_ERR_FULL;
    // The PMT must stay one packet long with the new stream.
    size_t pmt_len = 16 + ts->pmt.pminfo_len + 5 + esinfo_len;
    for (unsigned i = 0; i < ts->pmt.stream_count; i++)
        pmt_len += 5 + ts->pmt.streams[i].esinfo_len;
    if (pmt_len > kSectionMax)
        return MPEG_TS_ERR_FULL;

    // The slot counts only once stream_count is raised below, so a failed allocation leaves the
    // stream list as it was.
    pes_t &s = ts->pmt.streams[ts->pmt.stream_count];
    s = pes_t{};
    if (esinfo_len > 0) {
        s.esinfo = static_cast<uint8_t *>(malloc(esinfo_len));
        if (s.esinfo == nullptr)
            return MPEG_TS_ERR_NOMEM;
        memcpy(s.esinfo, esinfo, esinfo_len);
        s.esinfo_len = uint16_t(esinfo_len);
    }
    // PIDs follow the PMT's in order of adding: the first stream gets TS_PID_PMT + 1, the second
    // TS_PID_PMT + 2.
    s.pid = uint16_t(TS_PID_PMT + 1 + ts->pmt.stream_count);
    s.codecid = uint8_t(stream_type);
    s.sid = mpeg_stream_type_video(stream_type)   ? kSidVideo
            : mpeg_stream_type_audio(stream_type) ? kSidAudio
                                                  : kSidPrivate1;
    s.pts = PTS_NO_VALUE;
    s.dts = PTS_NO_VALUE;
    ts->pmt.stream_count++;
    // A new version tells receivers that the stream list changed, and clearing psi_written sends
    // the tables before the next access unit.
    ts->pmt.ver = (ts->pmt.ver + 1) & 0x1F;
    ts->psi_written = false;
    return s.pid;
}

// Writes one access unit, preceded by the tables when they are due so that a receiver knows the
// PID first. Times are in 90 kHz ticks, with PTS_NO_VALUE for none. Returns 0 or an error code;
// packets sent before an error stay in the output.
int mpeg_ts_write(mpeg_ts_t *ts, int pid, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes)
{
    pes_t *stream = FindStream(ts, pid);
    if (stream == nullptr)
        return MPEG_TS_ERR_PID;
    stream->random_access = (flags & MPEG_FLAG_IDR_FRAME) != 0;
    stream->pts = pts;
    stream->dts = dts;

    int ret = 0;
    if (ts->pmt.PCR_PID == TS_PID_NONE || (stream->sid == kSidVideo && ts->pmt.PCR_PID != stream->pid)) {
        // The first stream to write, then the first video stream, carries the PCR.
        ts->pmt.PCR_PID = stream->pid;
        ret = WritePsi(ts, dts);
    } else if (PsiDue(ts, dts)) {
        ret = WritePsi(ts, dts);
    }
    if (ret != 0)
        return ret;
    return WritePes(ts, stream, (flags & MPEG_FLAG_H264_H265_WITH_AUD) != 0, static_cast<const uint8_t *>(data),
                    bytes);
}

// Makes the next write start with the tables again. Streams, PIDs, the PCR choice and the
// continuity counters are kept.
int mpeg_ts_reset(mpeg_ts_t *ts)
{
    ts->psi_written = false;
    ts->psi_dts = PTS_NO_VALUE;
    return 0;
}
