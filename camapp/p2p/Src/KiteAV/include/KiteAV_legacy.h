// The legacy AV dialect on the wire: the 24-byte little-endian header every
// packet of a start exchange and of an older peer begins with, its packet
// types, and the fixed payload layouts both ends build.
#pragma once
#include <cstdint>

enum : int {
    AV_LEGACY_HEADER_SIZE = 24,
    AV_LEGACY_MAX_PACKET = 1388, // one KCL write
    AV_LEGACY_VERSION = 11,      // sent in every header this side builds
    AV_PIECE_SIZE = 1024,        // video piece bytes
    AV_IOCTRL_MAX = 1020,        // IO-control message bytes after its type word
    AV_AUDIO_MAX = 1280,         // frame-info plus data of one audio packet
    AV_LOSS_MAX_POSITIONS = 677, // positions one loss report can list in one write
    AV_FIELD_WIDTH = 257,        // account and password fields
    AV_FIELD_WIDTH_OLD = 16,     // the same for peers of version 2 or less
    // A DTLS record (AES-128-CBC, SHA-256) adds at most 77 bytes to what it
    // carries: on a secure channel a loss report lists at most 638 positions.
    AV_SECURE_RECORD_OVERHEAD = 77,
    AV_LOSS_MAX_POSITIONS_SECURE = (AV_LEGACY_MAX_PACKET - AV_SECURE_RECORD_OVERHEAD - AV_LEGACY_HEADER_SIZE - 10) / 2,
};

enum AvLegacyType : uint8_t {
    AVT_START = 0,
    AVT_START_REPLY = 1,
    AVT_VIDEO = 3,
    AVT_AUDIO = 4,
    AVT_AUDIO_RESEND = 5, // flag 1: resent frame; flag 0: resend request
    AVT_VIDEO_RESEND = 6,
    AVT_LOSS = 7,
    AVT_ACK = 8,
    AVT_ACK_ECHO = 9,
    AVT_FRAME_GONE = 10,
    AVT_REPORT = 16,
    AVT_REPORT_REPLY = 17,
    AVT_RESET = 18,
    AVT_RESET_REPLY = 19,
    AVT_START_REPLY_BITMAP = 20,
    AVT_AUDIO_ACKED = 21,
    AVT_AUDIO_ACKED_RESEND = 22,
    AVT_AUDIO_ACK = 23,
    AVT_AUDIO_ACK_ECHO = 24,
    AVT_AUDIO_GONE = 25,
    AVT_START_NEW = 32,
    AVT_IOCTRL = 112,
    AVT_IOCTRL_ACK = 113,
};

// Control-report kinds (first payload word of a type 16 report, or an
// IO-control type below 256).
enum : uint32_t {
    AV_REPORT_SEND_STATS = 1,
    AV_REPORT_RECV_STATS = 2,
    AV_REPORT_CLEAN = 187,
    AV_REPORT_DELAY = 255,
};

// The version this side writes in the headers it builds: 11. A test viewer
// presents an older one to be served in this dialect by a newer server.
uint16_t avLocalVersion();
void avSetLocalVersion(uint16_t version);
// True when the version this side presents is above 9: it speaks the newer
// dialect too (a side presenting 9 or less speaks only the legacy one).
bool avLocalSpeaksNewer();

struct AvLegacyHeader {
    uint8_t flag = 0; // 1 on the server's media packets
    uint8_t type = 0;
    uint16_t version = avLocalVersion();
    uint32_t number = 0; // frame, IO-control, report number or server type
    uint32_t total = 0;  // frame length
    uint16_t position = 0;
    uint16_t infoLen = 0;
    uint16_t payloadLen = 0;
    uint16_t stamp = 0; // ms modulo 65536; byte 0 = resend asked in a start request
    uint32_t epoch = 0; // stream epoch, send time or start id, by type
};

// Byte order of the header: the identity on this little-endian build; the
// encode and decode below go through explicit little-endian fields anyway.
void AVPacket_Header_Swap(AvLegacyHeader *h);
void avHeaderPut(uint8_t out[AV_LEGACY_HEADER_SIZE], const AvLegacyHeader &h);
// -> false when fewer than 24 bytes are given.
bool avHeaderGet(const uint8_t *in, int len, AvLegacyHeader *h);

// Start request payload (account, password, resend, bitmap, kind, newer).
struct AvStartRequest {
    const char *account;
    const char *password; // or the token digest's text
    uint8_t resend;
    uint32_t bitmapCount;
    uint32_t bitmap[4];
    uint8_t authKind;
    uint8_t newer;
};
// Writes the payload for field width w into out (room for 2w + 32 bytes);
// -> its length.
int avStartRequestPut(uint8_t *out, int w, const AvStartRequest &r);
