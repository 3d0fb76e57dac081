// Program association table.
#include "mpeg_ts.h"
#include "mpeg_ts_bits.h"

size_t pat_write(const pat_t *pat, uint8_t *data, size_t size)
{
    // Eight header bytes, four per program and four of CRC: one program gives 16 bytes and a
    // section_length of 13, which counts only what follows the length field.
    size_t len = 12 + 4 * size_t(pat->pmt_count);
    if (len > size)
        return 0;
    size_t section_length = len - 3;
    data[0] = 0x00; // table_id
    data[1] = uint8_t(0xB0 | (section_length >> 8)); // syntax 1, '0', reserved '11'
    data[2] = uint8_t(section_length);
    PutBe16(data + 3, pat->tsid);
    data[5] = uint8_t(0xC1 | ((pat->ver & 0x1F) << 1)); // reserved, version, current_next 1
    data[6] = 0x00; // section_number
    data[7] = 0x00; // last_section_number
    uint8_t *p = data + 8;
    for (unsigned i = 0; i < pat->pmt_count; i++, p += 4) {
        PutBe16(p, pat->pmts[i].pn);
        PutBe16(p + 2, uint16_t(0xE000 | pat->pmts[i].pid));
    }
    PutBe32(p, mpeg_crc32(0xFFFFFFFF, data, size_t(p - data)));
    return len;
}

// Accepts only a complete table held in a single section and returns its length with the CRC, or
// -1.
int pat_read(const uint8_t *data, size_t bytes, pat_info *pat)
{
    if (bytes < 3 || data[0] != 0x00 || (data[1] & 0x80) == 0)
        return -1;
    size_t section_length = ((data[1] & 0x0F) << 8) | data[2];
    size_t len = section_length + 3;
    // Header, no program, CRC: 12 bytes at least; programs are 4 bytes each.
    if (len < 12 || len > bytes || (len - 12) % 4 != 0 || data[6] != 0 || data[7] != 0)
        return -1;
    // A CRC run over a section and its own stored CRC leaves 0. The output is first touched after
    // this check, so a rejected section leaves *pat unchanged.
    if (mpeg_crc32(0xFFFFFFFF, data, len) != 0)
        return -1;
    *pat = pat_info{};
    pat->tsid = GetBe16(data + 3);
    pat->ver = (data[5] >> 1) & 0x1F;
    // Programs after the fourth are dropped, though the returned length still covers them.
    for (const uint8_t *p = data + 8; p < data + len - 4 && pat->count < 4; p += 4) {
        pat->programs[pat->count].pn = GetBe16(p);
        pat->programs[pat->count].pid = GetBe16(p + 2) & 0x1FFF;
        pat->count++;
    }
    return int(len);
}
