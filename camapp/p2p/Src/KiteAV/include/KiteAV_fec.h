// FEC glue of the new AV dialect: the sender files each data shard of a group
// and makes the group's parity packets; the receiver files data and parity
// shards per group and rebuilds missing data pieces from the parity.
// Shards are 1044 bytes: the 20-byte piece header and up to 1024 payload
// bytes, zero-padded. Peer-given counts and indices are checked here before
// they reach the code.
#pragma once
#include "KiteAV_newpkt.h"
#include "kite_fifo.h"

#include <cstdint>

constexpr size_t AVFEC_SHARD_LEN = AVNEW_FEC_SHARD_LEN;  // 1044
constexpr size_t AVFEC_STORED_HEADER_LEN = 40;  // queued data piece: FEC block at 12, piece header at 20
constexpr size_t AVFEC_STORED_FEC_OFF = 12;
constexpr size_t AVFEC_STORED_PIECE_OFF = 20;
constexpr size_t AVFEC_PARITY_HEADER_LEN = AVNEW_FEC_BLOCK_LEN + AVNEW_PIECE_LEN;  // 28
constexpr size_t AVFEC_PARITY_PACKET_LEN = AVNEW_OUTER_LEN + AVFEC_PARITY_HEADER_LEN + AVFEC_SHARD_LEN;  // 1080

constexpr int AVFEC_ENCODE_ABANDONED = -30001;
constexpr int AVFEC_NOT_DECODED = 10001;

// Checksum of a piece: the field at offset 10 of the header is zeroed, then
// the 16-bit sum of the 20 header bytes and the payload bytes is stored there
// (low byte first) and returned.
uint16_t avCalculate_checksum(uint8_t *piece_header, const uint8_t *payload, uint32_t length);

// True when a FEC block describes a usable group member: 1 <= data count,
// 1 <= parity count, their sum below 256 and the index below the sum.
bool avFecBlockValid(const AVFecBlock &fec);

struct ReedSolomon;

// Sender state of one channel; one caller at a time.
struct AvFecEncoder {
    KitePacketFifo *shards;  // (group, index) -> shard, until the group completes
    KitePacketFifo *parity;  // parity nodes for the data sender: 28-byte header + 1044 bytes
    ReedSolomon *code;       // code of the last group's shape, kept while groups keep it
};
int avFecEncoderInit(AvFecEncoder *enc);  // 0, or AV_ER_OUT_OF_MEMORY
void avFecEncoderRelease(AvFecEncoder *enc);

// Files one data piece (stored header of 40 bytes with the FEC block and the
// wire piece header, payload of up to 1024 bytes). 1 while the group is
// incomplete, 0 when its parity nodes are queued, AVFEC_ENCODE_ABANDONED when
// the group cannot be encoded, AV_ER_OUT_OF_MEMORY when the shard cannot be
// filed.
int avPutEncodeDataToFifo(AvFecEncoder *enc, const uint8_t *payload, uint32_t length, const uint8_t *stored_header);

// A rebuilt data piece (piece header + payload), handed on as if received.
typedef void (*AvFecDeliver)(void *arg, const uint8_t *piece, uint32_t length);

// Receiver state of one channel.
struct AvFecDecoder {
    KitePacketFifo *data;    // data-shard store, (group, index)
    KitePacketFifo *parity;  // parity store, (group, index)
    uint32_t last_parity_ms;
    AvFecDeliver deliver;
    void *deliver_arg;
    ReedSolomon *code;  // code of the last decoded group's shape (under the stores' locks)
};
int avFecDecoderInit(AvFecDecoder *dec, AvFecDeliver deliver, void *arg);  // 0 or AV_ER_OUT_OF_MEMORY
void avFecDecoderRelease(AvFecDecoder *dec);

// Files one received shard into `store` (the data store for kinds 3..8 with
// the piece header + payload as shard; the parity store for kind 12 with the
// 1044 parity bytes). A retransmitted shard (4, 6, 8) is filed with its kind
// lowered by one, and only when no older group is stored. Duplicates and
// pieces outside FEC (parity count 0) are ignored (0). A store keeps at most
// 64 groups and 2048 shards: the oldest groups give way to a new shard, and
// a shard older than all of a full store, or whose group lies half the
// number space from those stored, is ignored (0). AV_ER_BAD_ARGUMENT for
// a shard whose FEC block or length is invalid or whose counts differ from
// those of its group; AV_ER_OUT_OF_MEMORY when it cannot be stored.
int avPutdecodeDataToFifo(KitePacketFifo *store, const uint8_t *shard, uint32_t length, const AVFecBlock *fec,
                          uint8_t kind);

// Rebuilds the group's missing data pieces when enough parity is at hand,
// verifies each (payload length 1..1024, checksum), hands the good ones to
// the decoder's deliver function and drops the group: 0. -1 when a rebuilt
// piece is bad or the group's shards disagree (group dropped).
// AVFEC_NOT_DECODED when the group is absent, complete, or short of parity.
int avCheckDecode(AvFecDecoder *dec, uint16_t group);

// Store window, run on every parity packet: drops the groups that precede
// group - r (16-bit serial order), r = 1000 / ms since the last parity packet
// held within 2..20.
void avFecParityWindow(AvFecDecoder *dec, uint16_t group, uint32_t now_ms);
