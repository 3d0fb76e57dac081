// Program map table.
#include <cstring>

#include "mpeg_ts.h"
#include "mpeg_ts_bits.h"

size_t pmt_write(const pmt_t *pmt, uint8_t *data, size_t size)
{
    // Twelve bytes up to the program descriptors, the CRC, then five bytes plus descriptors per
    // stream. Two streams without descriptors give 26 bytes and a section_length of 23.
    size_t len = 12 + size_t(pmt->pminfo_len) + 4;
    for (unsigned i = 0; i < pmt->stream_count; i++)
        len += 5 + size_t(pmt->streams[i].esinfo_len);
    // Checked before anything is written, so the copies below cannot run past size; 0 tells the
    // caller that nothing was produced.
    if (len > size || pmt->pminfo_len >= 0x400)
        return 0;
    size_t section_length = len - 3;
    data[0] = 0x02; // table_id
    data[1] = uint8_t(0xB0 | (section_length >> 8));
    data[2] = uint8_t(section_length);
    PutBe16(data + 3, pmt->pn);
    data[5] = uint8_t(0xC1 | ((pmt->ver & 0x1F) << 1));
    data[6] = 0x00;
    data[7] = 0x00;
    PutBe16(data + 8, uint16_t(0xE000 | pmt->PCR_PID));
    PutBe16(data + 10, uint16_t(0xF000 | pmt->pminfo_len));
    uint8_t *p = data + 12;
    if (pmt->pminfo_len > 0) {
        memcpy(p, pmt->pminfo, pmt->pminfo_len);
        p += pmt->pminfo_len;
    }
    for (unsigned i = 0; i < pmt->stream_count; i++) {
        const pes_t &s = pmt->streams[i];
        p[0] = s.codecid;
        PutBe16(p + 1, uint16_t(0xE000 | s.pid));
        PutBe16(p + 3, uint16_t(0xF000 | s.esinfo_len));
        p += 5;
        if (s.esinfo_len > 0) {
            memcpy(p, s.esinfo, s.esinfo_len);
            p += s.esinfo_len;
        }
    }
    PutBe32(p, mpeg_crc32(0xFFFFFFFF, data, size_t(p - data)));
    return len;
}

// Returns the section's length or -1. Only descriptor lengths are reported, not the descriptors
// themselves. A bad length found after the CRC check returns -1 with *pmt already partly filled.
int pmt_read(const uint8_t *data, size_t bytes, pmt_info *pmt)
{
    if (bytes < 3 || data[0] != 0x02 || (data[1] & 0x80) == 0)
        return -1;
    size_t len = (size_t((data[1] & 0x0F) << 8) | data[2]) + 3;
    if (len < 16 || len > bytes || data[6] != 0 || data[7] != 0)
        return -1;
    if (mpeg_crc32(0xFFFFFFFF, data, len) != 0)
        return -1;
    *pmt = pmt_info{};
    pmt->pn = GetBe16(data + 3);
    pmt->ver = (data[5] >> 1) & 0x1F;
    pmt->PCR_PID = GetBe16(data + 8) & 0x1FFF;
    pmt->pminfo_len = GetBe16(data + 10) & 0x0FFF;
    const uint8_t *end = data + len - 4; // the CRC
    const uint8_t *p = data + 12 + pmt->pminfo_len;
    // pminfo_len comes from the section itself and could point beyond the stream list.
    if (p > end)
        return -1;
    while (p < end) {
        if (end - p < 5)
            return -1;
        uint16_t esinfo_len = GetBe16(p + 3) & 0x0FFF;
        // The entry and its descriptors must end before the CRC, so p lands on end exactly when
        // the list is well formed.
        if (size_t(end - p) < 5 + size_t(esinfo_len))
            return -1;
        // Streams beyond the array's capacity are still walked and length-checked, but not stored.
        if (pmt->count < MPEG_TS_MAX_STREAMS) {
            auto &s = pmt->streams[pmt->count++];
            s.stream_type = p[0];
            s.pid = GetBe16(p + 1) & 0x1FFF;
            s.esinfo_len = esinfo_len;
        }
        p += 5 + esinfo_len;
    }
    return int(len);
}
