// PES packet headers and the PCR field.
#include "mpeg_ts.h"
#include "mpeg_ts_bits.h"

namespace {

constexpr uint8_t kSidVideo = 0xE0;

// The 5-byte form of a 33-bit timestamp with its 4-bit prefix and marker bits.
void PutTimestamp(uint8_t *p, uint8_t prefix, int64_t value)
{
    // The 33 bits are split 3, 15 and 15, each group followed by a marker bit, and higher bits are
    // dropped so the time wraps. With prefix 2, 90000 becomes 21 00 05 BF 21 in hex.
    uint64_t v = uint64_t(value) & 0x1FFFFFFFFull;
    p[0] = uint8_t((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t(((v >> 14) & 0xFE) | 1);
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t(((v << 1) & 0xFE) | 1);
}

// Reverses PutTimestamp; the prefix and the marker bits are masked away without being checked.
int64_t GetTimestamp(const uint8_t *p)
{
    return (int64_t(p[0] & 0x0E) << 29) | (int64_t(p[1]) << 22) | (int64_t(p[2] & 0xFE) << 14) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

} // namespace

// Returns the header's size: 9 bytes without a timestamp, 14 with a PTS, 19 with both, or 0 when
// it does not fit into size.
size_t pes_write_header(const pes_t *pes, uint8_t *data, size_t size)
{
    int64_t pts = pes->pts;
    int64_t dts = pes->dts;
    // A DTS alone is not a legal header ('01' is forbidden): it is the PTS.
    if (pts == PTS_NO_VALUE) {
        pts = dts;
        dts = PTS_NO_VALUE;
    }
    // Only video may carry a PTS that differs from its DTS.
    if (pes->sid != kSidVideo || dts == pts)
        dts = PTS_NO_VALUE;
    uint8_t flags = 0x00;
    uint8_t header_len = 0;
    if (pts != PTS_NO_VALUE && dts != PTS_NO_VALUE) {
        flags = 0xC0;
        header_len = 10;
    } else if (pts != PTS_NO_VALUE) {
        flags = 0x80;
        header_len = 5;
    }
    size_t len = 9 + size_t(header_len);
    if (len > size)
        return 0;
    data[0] = 0x00;
    data[1] = 0x00;
    data[2] = 0x01;
    data[3] = pes->sid;
    data[4] = 0x00; // PES_packet_length: filled by the caller
    data[5] = 0x00;
    data[6] = pes->random_access ? 0x84 : 0x80; // '10', data_alignment_indicator on key frames
    data[7] = flags;
    data[8] = header_len;
    if (flags == 0xC0) {
        // The prefix repeats the flags: 3 then 1 when both timestamps follow, 2 for a PTS alone.
        PutTimestamp(data + 9, 0x3, pts);
        PutTimestamp(data + 14, 0x1, dts);
    } else if (flags == 0x80) {
        PutTimestamp(data + 9, 0x2, pts);
    }
    return len;
}

void pcr_write(uint8_t *data, int64_t pcr)
{
    // The input counts at 27 MHz and is stored as a 33-bit 90 kHz base plus a remainder of 0 to
    // 299. For 27000450 that is base 90001 and extension 150.
    uint64_t base = (uint64_t(pcr) / 300) & 0x1FFFFFFFFull;
    uint32_t ext = uint32_t(uint64_t(pcr) % 300);
    data[0] = uint8_t(base >> 25);
    data[1] = uint8_t(base >> 17);
    data[2] = uint8_t(base >> 9);
    data[3] = uint8_t(base >> 1);
    // This byte holds the base's last bit, six reserved ones and the extension's ninth bit.
    data[4] = uint8_t(((base & 1) << 7) | 0x7E | (ext >> 8));
    data[5] = uint8_t(ext);
}

// Returns the offset of the payload, 0 when more bytes are needed to hold the whole header, or -1
// when it is malformed. A -1 found after the first checks leaves *pes partly filled.
int pes_read_header(const uint8_t *data, size_t bytes, pes_header_info *pes)
{
    if (bytes < 9)
        return 0;
    if (data[0] != 0x00 || data[1] != 0x00 || data[2] != 0x01 || (data[6] & 0xC0) != 0x80)
        return -1;
    size_t header_len = data[8];
    size_t len = 9 + header_len;
    if (bytes < len)
        return 0;
    *pes = pes_header_info{};
    pes->sid = data[3];
    pes->flags1 = data[6];
    pes->flags2 = data[7];
    pes->header_len = uint8_t(header_len);
    pes->pts = PTS_NO_VALUE;
    pes->dts = PTS_NO_VALUE;
    pes->escr_base = -1;
    pes->es_rate = -1;
    pes->additional_copy = -1;
    uint16_t packet_len = GetBe16(data + 4);
    // Bytes after PES_packet_length that belong to the header.
    size_t after = 3 + header_len;
    // A length of 0 means unbounded and passes; any other must at least cover the header's own
    // bytes. With packet_len 100 and header_len 5, 8 bytes belong to the header and 92 are
    // payload.
    if (packet_len != 0 && packet_len < after)
        return -1;
    pes->len = packet_len == 0 ? 0 : uint16_t(packet_len - after);

    const uint8_t *p = data + 9;
    const uint8_t *end = p + header_len;
    // Optional fields follow one another in fixed order, so each must be stepped over even when
    // its value is not kept; this check keeps p within header_len.
    auto need = [&](size_t n) { return size_t(end - p) >= n; };
    uint8_t pts_dts = data[7] >> 6;
    if (pts_dts == 1)
        return -1; // forbidden
    if (pts_dts & 2) {
        if (!need(5))
            return -1;
        pes->pts = GetTimestamp(p);
        p += 5;
    }
    if (pts_dts == 3) {
        if (!need(5))
            return -1;
        pes->dts = GetTimestamp(p);
        p += 5;
    }
    if (data[7] & 0x20) { // ESCR
        if (!need(6))
            return -1;
        // The 33-bit base is cut by marker bits after bits 30 and 15, so the first and third bytes
        // each contribute two separate pieces.
        pes->escr_base = (int64_t(p[0] & 0x38) << 27) | (int64_t(p[0] & 0x03) << 28) | (int64_t(p[1]) << 20) |
                         (int64_t(p[2] & 0xF8) << 12) | (int64_t(p[2] & 0x03) << 13) | (int64_t(p[3]) << 5) |
                         (p[4] >> 3);
        pes->escr_ext = uint16_t(((p[4] & 0x03) << 7) | (p[5] >> 1));
        p += 6;
    }
    if (data[7] & 0x10) { // ES_rate
        if (!need(3))
            return -1;
        pes->es_rate = int32_t(((p[0] & 0x7F) << 15) | (p[1] << 7) | (p[2] >> 1));
        p += 3;
    }
    if (data[7] & 0x08) { // DSM trick mode
        if (!need(1))
            return -1;
        p += 1;
    }
    if (data[7] & 0x04) { // additional_copy_info
        if (!need(1))
            return -1;
        pes->additional_copy = int16_t(p[0] & 0x7F);
        p += 1;
    }
    if (data[7] & 0x02) { // previous_PES_CRC
        if (!need(2))
            return -1;
        p += 2;
    }
    // Taken from header_len and not from p, so an extension or stuffing after the parsed fields is
    // skipped too.
    return int(len);
}
