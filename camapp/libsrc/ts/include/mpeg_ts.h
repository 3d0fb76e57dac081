// MPEG-2 transport stream muxer (ISO/IEC 13818-1): one program with a PAT and
// a PMT, PES packets with PTS/DTS, the PCR in the adaptation field of the PCR
// stream, adaptation-field stuffing so that each access unit ends exactly at
// a packet's end.
//
// The muxer does no I/O: every 188-byte packet is built in a buffer from the
// caller's allocate callback and handed to its write callback at once. The
// payload of an access unit is copied exactly once, into the packets.
//
// Beside the muxer, the section and PES-header writers it uses and readers for
// the same structures (PAT, PMT, PES header), which check what they parse.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t TS_PACKET_SIZE = 188;
// A PTS or DTS that is not there.
constexpr int64_t PTS_NO_VALUE = INT64_MIN;

constexpr int MPEG_TS_MAX_STREAMS = 16;
constexpr uint16_t TS_PID_PAT = 0x0000;
constexpr uint16_t TS_PID_PMT = 0x0100;
constexpr uint16_t TS_PID_NONE = 0x1FFF;

// Stream types this program muxes.
constexpr uint8_t PSI_STREAM_H264 = 0x1B;
constexpr uint8_t PSI_STREAM_H265 = 0x24;
constexpr uint8_t PSI_STREAM_AAC = 0x0F; // AAC in ADTS

// Flags of mpeg_ts_write.
constexpr int MPEG_FLAG_IDR_FRAME = 0x0001;             // random access point
constexpr int MPEG_FLAG_H264_H265_WITH_AUD = 0x8000;    // the access unit starts with its delimiter

// Error results.
constexpr int MPEG_TS_ERR_PID = -2;       // no stream has that PID
constexpr int MPEG_TS_ERR_NOMEM = -12;    // an allocation failed
constexpr int MPEG_TS_ERR_FULL = -28;     // 16 streams already, or the PMT would not fit one packet
constexpr int MPEG_TS_ERR_WRITE = -5;     // the write callback failed

struct mpeg_ts_func_t {
    // A packet buffer of `bytes` (always 188), or null when none can be had.
    void *(*alloc)(void *param, size_t bytes);
    // Not called: every buffer goes to write.
    void (*free)(void *param, void *packet);
    // Takes a finished packet; a negative result ends the access unit.
    int (*write)(void *param, const void *packet, size_t bytes);
};

// Stream classification by stream type: 0xE0 video, 0xC0 audio, else 0xBD.
bool mpeg_stream_type_video(int stream_type);
bool mpeg_stream_type_audio(int stream_type);

struct mpeg_ts_t;

// A new muxer for one transport stream; null when it cannot be allocated or
// the callback table is missing.
mpeg_ts_t *mpeg_ts_create(const mpeg_ts_func_t *func, void *param);
// Frees the streams' ES-info copies and the muxer; 0.
int mpeg_ts_destroy(mpeg_ts_t *ts);
// Adds an elementary stream: its PID (0x101, 0x102, ... in order of adding),
// MPEG_TS_ERR_NOMEM when the ES-info copy cannot be made, MPEG_TS_ERR_FULL when
// 16 streams exist or the PMT would outgrow one packet. Raises the PMT version
// and makes the next write emit PAT and PMT.
int mpeg_ts_add_stream(mpeg_ts_t *ts, int stream_type, const void *esinfo, size_t esinfo_len);
// Writes one access unit (pts/dts in 90 kHz units or PTS_NO_VALUE): 0,
// MPEG_TS_ERR_PID, MPEG_TS_ERR_NOMEM when a packet buffer could not be had
// (the access unit is cut short there) or MPEG_TS_ERR_WRITE.
int mpeg_ts_write(mpeg_ts_t *ts, int pid, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes);
// Forgets when PAT and PMT were last written: the next write emits them; 0.
int mpeg_ts_reset(mpeg_ts_t *ts);

// ---- Sections and PES headers ----------------------------------------------

struct pes_t {
    uint16_t pid;
    uint8_t sid;          // stream_id
    uint8_t codecid;      // stream_type
    uint8_t cc;           // continuity counter of the next packet
    bool random_access;   // the current access unit is a random access point
    int64_t pts, dts;     // of the current access unit
    uint8_t *esinfo;
    uint16_t esinfo_len;
};

struct pmt_t {
    uint16_t pid;
    uint16_t pn;          // program_number
    uint8_t ver;          // 5 bits
    uint8_t cc;
    uint16_t PCR_PID;
    const uint8_t *pminfo; // program-info descriptors (none in this program)
    uint16_t pminfo_len;
    unsigned stream_count;
    pes_t streams[MPEG_TS_MAX_STREAMS];
};

struct pat_t {
    uint16_t tsid;
    uint8_t ver;
    uint8_t cc;
    unsigned pmt_count;
    pmt_t *pmts;
};

// CRC_32 of ISO/IEC 13818-1 Annex A (MSB first, preset all ones, no final
// inversion): 0 over a whole section including its CRC field.
uint32_t mpeg_crc32(uint32_t crc, const uint8_t *data, size_t bytes);

// The PAT / PMT section (from table_id through the CRC) into data: its length,
// 0 when it needs more than `size` bytes.
size_t pat_write(const pat_t *pat, uint8_t *data, size_t size);
size_t pmt_write(const pmt_t *pmt, uint8_t *data, size_t size);
// The PES header of the stream's current access unit, PES_packet_length 0:
// its length, 0 when it needs more than `size` bytes.
size_t pes_write_header(const pes_t *pes, uint8_t *data, size_t size);
// The 6-byte PCR field: 33-bit base (pcr / 300), 6 reserved bits, 9-bit
// extension (pcr % 300). pcr is in 27 MHz units.
void pcr_write(uint8_t *data, int64_t pcr);

// ---- Readers -----------------------------------------------------------------

struct pat_info {
    uint16_t tsid;
    uint8_t ver;
    unsigned count; // programs stored (at most 4)
    struct {
        uint16_t pn, pid;
    } programs[4];
};

struct pmt_info {
    uint16_t pn;
    uint8_t ver;
    uint16_t PCR_PID;
    uint16_t pminfo_len;
    unsigned count; // streams stored (at most 16)
    struct {
        uint8_t stream_type;
        uint16_t pid;
        uint16_t esinfo_len;
    } streams[MPEG_TS_MAX_STREAMS];
};

struct pes_header_info {
    uint8_t sid;
    uint16_t len;          // PES_packet_length less the header's bytes after it (0: unbounded)
    uint8_t flags1;        // '10', scrambling, priority, data alignment, copyright, original
    uint8_t flags2;        // PTS_DTS, ESCR, ES rate, trick mode, additional copy, CRC, extension
    uint8_t header_len;    // PES_header_data_length
    int64_t pts, dts;      // PTS_NO_VALUE when absent
    int64_t escr_base;     // -1 when absent
    uint16_t escr_ext;
    int32_t es_rate;       // -1 when absent
    int16_t additional_copy; // -1 when absent
};

// Section readers over a buffer that starts with table_id: the section's
// length (section_length + 3), or -1 when the table_id, the syntax bit, the
// section numbers, the length or the CRC is wrong.
int pat_read(const uint8_t *data, size_t bytes, pat_info *pat);
int pmt_read(const uint8_t *data, size_t bytes, pmt_info *pmt);
// PES header reader: the header's length (9 + PES_header_data_length), 0 when
// the buffer is shorter than that, -1 without the start code and the '10'
// marker or when the flagged fields do not fit the header data length.
int pes_read_header(const uint8_t *data, size_t bytes, pes_header_info *pes);
