// Wire formats of the new AV dialect: outer header, report-request block,
// piece header, FEC block, acknowledgement, report and the SDK-internal
// IO-control payloads, with the wrapping serial-number comparisons.
// Records are host-order; Write* lay them out little-endian, Read* check the
// length and the limits before they fill a record.
#pragma once
#include <cstddef>
#include <cstdint>

// -1, 0 or 1; 1 when a comes after b in serial order (half-range window).
int comparePacketNo(uint16_t a, uint16_t b);
int compareUint32(uint32_t a, uint32_t b);
int compareFrmNo(uint32_t a, uint32_t b);

enum : uint8_t {
    AVNEW_TYPE_CONTROL = 0,
    AVNEW_TYPE_AUDIO = 3,
    AVNEW_TYPE_AUDIO_RESEND = 4,
    AVNEW_TYPE_VIDEO_KEY = 5,
    AVNEW_TYPE_VIDEO_KEY_RESEND = 6,
    AVNEW_TYPE_VIDEO = 7,
    AVNEW_TYPE_VIDEO_RESEND = 8,
    AVNEW_TYPE_ACK = 9,
    AVNEW_TYPE_REPORT_REQUEST = 10,
    AVNEW_TYPE_REPORT = 11,
    AVNEW_TYPE_FEC = 12,
};

// Byte 1 of the outer header for types other than 0.
enum : uint8_t {
    AVNEW_FLAG_LAST_PIECE = 0x01,
    AVNEW_FLAG_ACK_NOW = 0x04,
    AVNEW_FLAG_REPORT_REQUEST = 0x08,
};

// Subtypes of control packets (type 0).
enum : uint8_t {
    AVNEW_SUB_START = 0,
    AVNEW_SUB_IOCTRL_INTERNAL = 16,
    AVNEW_SUB_START_NEW = 32,
    AVNEW_SUB_START_REPLY = 33,
    AVNEW_SUB_IOCTRL_USER = 112,
    AVNEW_SUB_IOCTRL_CANCEL = 114,
};

// SDK-internal IO-control types (below 256).
enum : uint32_t {
    AVNEW_IO_SERVER_RESET = 34,
    AVNEW_IO_SERVER_RESET_REPLY = 35,
    AVNEW_IO_CLIENT_CLEAN = 36,
    AVNEW_IO_CLIENT_CLEAN_REPLY = 37,
    AVNEW_IO_TOKEN_REQUEST = 38,
    AVNEW_IO_TOKEN_ACK = 39,
    AVNEW_IO_TOKEN_DELETE = 40,
    AVNEW_IO_TOKEN_DELETE_ACK = 41,
    AVNEW_IO_IDENTITY_REQUEST = 48,
    AVNEW_IO_IDENTITY_ACK = 49,
    AVNEW_IO_ABILITY_REQUEST = 50,
    AVNEW_IO_ABILITY_ACK = 51,
    AVNEW_IO_CHANGE_PASSWORD = 52,
    AVNEW_IO_CHANGE_PASSWORD_ACK = 53,
    AVNEW_IO_SET_JSON = 54,
    AVNEW_IO_SET_JSON_ACK = 55,
    AVNEW_IO_JSON_REQUEST = 56,
    AVNEW_IO_JSON_ACK = 57,
    AVNEW_IO_SERVER_BUF_SIZE = 64,
};

constexpr uint16_t AVNEW_VERSION = 11;
constexpr size_t AVNEW_OUTER_LEN = 8;
constexpr size_t AVNEW_REPORT_BLOCK_LEN = 8;
constexpr size_t AVNEW_PIECE_LEN = 20;
constexpr size_t AVNEW_FEC_BLOCK_LEN = 8;
constexpr size_t AVNEW_MAX_PAYLOAD = 1024;
constexpr size_t AVNEW_IO_FIRST_MAX = 1020;  // first IO piece: type word + 1020 bytes
constexpr size_t AVNEW_REPORT_REQUEST_LEN = 16;
constexpr size_t AVNEW_REPORT_LEN = 20;
constexpr size_t AVNEW_ACK_FIXED_LEN = 22;
constexpr size_t AVNEW_ACK_MAX_ENTRIES = 632;
constexpr size_t AVNEW_FEC_SHARD_LEN = AVNEW_PIECE_LEN + AVNEW_MAX_PAYLOAD;  // 1044

struct AVNewOuterHeader {
    uint8_t type = 0;
    uint8_t flags = 0;  // subtype for type 0
    uint16_t version = AVNEW_VERSION;
    uint16_t packet_no = 0;
    uint16_t reserved = 0;
};

struct AVNewReportBlock {
    uint16_t ms = 0;    // sender's wall-clock ms, low 16 bits
    uint16_t srtt = 0;  // sender's smoothed RTT in ms
};

// Data piece and IO-control piece share this layout (field meaning per kind).
struct AVNewPieceHeader {
    uint8_t kind = 0;        // 3..8 data, 0 IO-control, 12 parity
    uint8_t last = 0;        // data: 1 on the last piece; IO: subtype
    uint16_t number = 0;     // data or IO packet number
    uint16_t count = 0;      // pieces of the frame / message
    uint16_t index = 0;      // piece index, or frame-info length on the last data piece
    uint16_t length = 0;     // payload length
    uint16_t checksum = 0;
    uint32_t frame_no = 0;   // frame or IO message number
    uint32_t counter = 0;    // per-kind frame counter
};

struct AVFecBlock {
    uint16_t group = 0;
    uint8_t index = 0;
    uint8_t data_count = 0;
    uint8_t parity_count = 0;
};

struct AVNewAck {
    uint16_t base = 0;
    uint16_t highest = 0;
    uint16_t io_ack = 0;
    uint16_t count = 0;
    uint16_t clean_pending = 0;
    uint16_t serial = 0;
    uint16_t ms = 0;
    uint16_t missing[AVNEW_ACK_MAX_ENTRIES] = {};  // missing number - base
};

struct AVNewReport {
    uint16_t echo_ms = 0;
    uint16_t expected = 0;
    uint16_t received = 0;
    uint16_t loss_percent = 0;
    uint16_t dup_percent = 0;
    uint16_t discard_percent = 0;
};

// Payload of internal types 34..37 after the type word (36 has no frame word).
struct AVNewBufferMsg {
    uint16_t serial = 0;
    uint16_t number = 0;
    uint32_t frame = 0;
};

// Byte-order hook of the outer header: unchanged on this platform.
AVNewOuterHeader *AVNewPacket_Header_Swap(AVNewOuterHeader *header);

void AVNew_WriteOuter(uint8_t *out, const AVNewOuterHeader &h);
void AVNew_ReadOuter(const uint8_t *in, AVNewOuterHeader *h);
void AVNew_WriteReportBlock(uint8_t *out, const AVNewReportBlock &b);
void AVNew_ReadReportBlock(const uint8_t *in, AVNewReportBlock *b);
void AVNew_WritePiece(uint8_t *out, const AVNewPieceHeader &h);
void AVNew_ReadPiece(const uint8_t *in, AVNewPieceHeader *h);
void AVNew_WriteFecBlock(uint8_t *out, const AVFecBlock &b);
void AVNew_ReadFecBlock(const uint8_t *in, AVFecBlock *b);

// Where the parts of a received packet are; offsets 0 when absent.
struct AVNewLayout {
    AVNewOuterHeader outer;
    size_t report_off = 0;
    size_t fec_off = 0;
    size_t piece_off = 0;
    size_t payload_off = 0;
    AVNewPieceHeader piece;  // valid when piece_off != 0
};

// Splits a data, IO-control or FEC-wrapped packet (types 0 with an IO
// subtype, 3..8, 12). False when the packet is too short for its parts, a
// payload is longer than allowed or runs past the end; the caller drops it.
bool AVNew_Locate(const uint8_t *pkt, size_t len, AVNewLayout *out);

// Acknowledgement: returns the bytes written (22 + 2 x count, 24 when the
// list is empty), 0 when cap is too small or count exceeds 632.
size_t AVNew_WriteAck(uint8_t *out, size_t cap, const AVNewOuterHeader &h, const AVNewAck &ack);
// False when the packet is shorter than its declared list or the count
// exceeds 632.
bool AVNew_ReadAck(const uint8_t *pkt, size_t len, AVNewAck *ack);

// Report fields from the receiver's counters (percentages 0 when expected is 0).
AVNewReport avNewMakeReport(uint16_t echo_ms, uint16_t expected, uint16_t received,
                            uint16_t duplicates, uint16_t discarded);
size_t AVNew_WriteReport(uint8_t *out, const AVNewReport &r);  // 20 bytes
bool AVNew_ReadReport(const uint8_t *pkt, size_t len, AVNewReport *r);

// Type 10: outer header with flag 0x08 and the report-request block.
size_t AVNew_WriteReportRequest(uint8_t *out, uint16_t packet_no, const AVNewReportBlock &b);

// Internal types 34..37: 8 bytes (4 for type 36) after the type word.
size_t AVNew_WriteBufferMsg(uint8_t *out, uint32_t type, const AVNewBufferMsg &m);
bool AVNew_ReadBufferMsg(const uint8_t *payload, size_t len, uint32_t type, AVNewBufferMsg *m);

// Internal type 64: the client's receive limit in bytes for a server resend
// buffer of kb kilobytes (kb x 2560), held at the largest 32-bit value
// instead of wrapping.
uint32_t avNewRecvLimitFromKb(uint32_t kb);
