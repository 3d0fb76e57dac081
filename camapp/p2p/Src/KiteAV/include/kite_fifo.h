// Packet and block FIFOs of the AV layer: self-locking queues of heap nodes,
// either a plain first-in-first-out list or an ordered store keyed by a
// frame number, several nodes per frame ordered by their position.
//
// Frame numbers are wrapping serial numbers: an ordered FIFO, the min/max
// queries and the less-than/bigger-than removals order them in serial order
// of 32 bits, or of 16 bits when the FIFO is made with KITE_FIFO_KEY16 (the
// new dialect's packet and group numbers). Keys come from peers: an ordered
// FIFO refuses (0, the node stays the caller's) a key that would spread the
// keys present over half the number space or more, where serial order could
// no longer place them.
//
// Ownership: Put, PutFrmNo, PutByPassSameBlock and Prepend hand the node to
// the FIFO (unless refused); the Get calls hand it back with its links
// cleared; Seek returns a node the FIFO still owns.
#pragma once
#include <cstdint>
#include <functional>

#include "scoped_lock.h"

// FifoNew's mode: list or ordered, 32-bit (default) or 16-bit keys.
enum : uint16_t {
    KITE_FIFO_LIST = 0,
    KITE_FIFO_ORDERED = 1,
    KITE_FIFO_KEY16 = 2,
};

// One allocation: the node, the header bytes, the payload bytes, spare bytes.
struct KitePacket {
    KitePacket *next;
    KitePacket *greater;
    KitePacket *lesser;
    uint16_t pos;
    uint16_t header_len;
    uint16_t user[2];  // not used by the FIFO (the FEC layer keeps its flags here)
    uint32_t frm_no;
    uint32_t payload_len;  // the FIFO's byte total counts this field
    uint8_t *payload;
    uint8_t *header;
    int64_t order;  // FIFO's own: the frame number unwrapped into serial order
};

// One allocation: the node, then the leading part, then the data.
struct KiteBlock {
    KiteBlock *next;
    KiteBlock *greater;
    KiteBlock *lesser;
    uint16_t pos;
    uint16_t info_len;
    uint8_t *data;
    uint32_t frm_no;
    uint32_t frame_size;
    uint32_t length;  // the FIFO's byte total counts this field
    uint32_t user;
    int64_t order;
};

struct KitePacketFifo;
struct KiteBlockFifo;

KitePacket *kite_packet_Alloc(const void *payload, uint32_t payload_len, const void *header, uint16_t header_len,
                              uint32_t spare_len);
void kite_packet_Release(KitePacket *node);
KiteBlock *kite_block_Alloc(const void *data, uint32_t data_len, const void *lead, uint32_t lead_len);
void kite_block_Release(KiteBlock *node);

// Each operation exists in both families; they take the FIFO first and return
// 0 or null for a null FIFO or node.
//   Empty: frees every node, returns the bytes freed.
//   Put: list appends; ordered inserts by frame and position (an equal pair
//     goes after the existing one). PutByPassSameBlock refuses an equal pair
//     (0, node stays the caller's). Prepend: list inserts at the head.
//   PutFrmNo: inserts a chain (linked by next) as one frame; refused (0) in
//     ordered mode when the frame is present or out of the window; else
//     returns the new size.
//   Get: the list head, or the head of the oldest frame.
//   GetByFrmNo: all nodes of the frame as a chain; GetByFrmNoPos: one node.
//   RemoveFrameByFrmNo: frees the frame, returns its bytes (-1 when empty).
//   Exist: 1 when the frame is present; else with a counter: 1 when the
//     counter is at or past frm_no, otherwise the counter steps and 0.
//   RemoveAllFrames*: free older / newer frames, return the bytes freed; the
//     Uint16 variant compares in 16-bit serial order whatever the FIFO's mode.
KitePacketFifo *kite_packet_FifoNew(uint16_t mode);
int kite_packet_FifoEmpty(KitePacketFifo *f);
void kite_packet_FifoRelease(KitePacketFifo *f);
int kite_packet_FifoPut(KitePacketFifo *f, KitePacket *node);
uint32_t kite_packet_FifoPutFrmNo(KitePacketFifo *f, KitePacket *chain);
int kite_packet_FifoPutByPassSameBlock(KitePacketFifo *f, KitePacket *node);
int kite_packet_FifoPrepend(KitePacketFifo *f, KitePacket *node);
KitePacket *kite_packet_FifoGet(KitePacketFifo *f);
KitePacket *kite_packet_FifoGetByFrmNo(KitePacketFifo *f, uint32_t frm_no);
KitePacket *kite_packet_FifoGetByFrmNoPos(KitePacketFifo *f, uint32_t frm_no, uint16_t pos);
int kite_packet_FifoRemoveFrameByFrmNo(KitePacketFifo *f, uint32_t frm_no);
KitePacket *kite_packet_FifoSeekByFrmNoPos(KitePacketFifo *f, uint32_t frm_no, uint16_t pos);
uint32_t kite_packet_FifoSize(KitePacketFifo *f);
uint32_t kite_packet_FifoCount(KitePacketFifo *f);
uint32_t kite_packet_FifoGetFirstFrmNo(KitePacketFifo *f);
uint32_t kite_packet_FifoCountByFrmNo(KitePacketFifo *f, uint32_t frm_no);
uint32_t kite_packet_FifoGetMaxFrmNo(KitePacketFifo *f);
uint32_t kite_packet_FifoGetMinFrmNo(KitePacketFifo *f);
uint32_t kite_packet_FifoGetFrmCount(KitePacketFifo *f);
int kite_packet_FifoExist(KitePacketFifo *f, uint32_t frm_no, uint32_t *counter);
int kite_packet_FifoRemoveAllFramesLessThanFrmNo(KitePacketFifo *f, uint32_t frm_no);
int kite_packet_FifoRemoveAllFramesBiggerThanFrmNo(KitePacketFifo *f, uint32_t frm_no);
int kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(KitePacketFifo *f, uint32_t frm_no);
// Ordered FIFO: calls fn with the head of every frame (its other nodes follow
// through next, in ascending position), in no particular order, under the
// FIFO's mutex; the nodes stay the FIFO's. A list FIFO visits nothing.
void kite_packet_FifoForEachFrame(KitePacketFifo *f, const std::function<void(const KitePacket *chain)> &fn);

KiteBlockFifo *kite_block_FifoNew(uint16_t mode);
int kite_block_FifoEmpty(KiteBlockFifo *f);
void kite_block_FifoRelease(KiteBlockFifo *f);
int kite_block_FifoPut(KiteBlockFifo *f, KiteBlock *node);
uint32_t kite_block_FifoPutFrmNo(KiteBlockFifo *f, KiteBlock *chain);
int kite_block_FifoPutByPassSameBlock(KiteBlockFifo *f, KiteBlock *node);
int kite_block_FifoPrepend(KiteBlockFifo *f, KiteBlock *node);
KiteBlock *kite_block_FifoGet(KiteBlockFifo *f);
KiteBlock *kite_block_FifoGetByFrmNo(KiteBlockFifo *f, uint32_t frm_no);
KiteBlock *kite_block_FifoGetByFrmNoPos(KiteBlockFifo *f, uint32_t frm_no, uint16_t pos);
int kite_block_FifoRemoveFrameByFrmNo(KiteBlockFifo *f, uint32_t frm_no);
KiteBlock *kite_block_FifoSeekByFrmNoPos(KiteBlockFifo *f, uint32_t frm_no, uint16_t pos);
uint32_t kite_block_FifoSize(KiteBlockFifo *f);
uint32_t kite_block_FifoCount(KiteBlockFifo *f);
uint32_t kite_block_FifoGetFirstFrmNo(KiteBlockFifo *f);
uint32_t kite_block_FifoCountByFrmNo(KiteBlockFifo *f, uint32_t frm_no);
uint32_t kite_block_FifoGetMaxFrmNo(KiteBlockFifo *f);
uint32_t kite_block_FifoGetMinFrmNo(KiteBlockFifo *f);
uint32_t kite_block_FifoGetFrmCount(KiteBlockFifo *f);
int kite_block_FifoExist(KiteBlockFifo *f, uint32_t frm_no, uint32_t *counter);
int kite_block_FifoRemoveAllFramesLessThanFrmNo(KiteBlockFifo *f, uint32_t frm_no);
int kite_block_FifoRemoveAllFramesBiggerThanFrmNo(KiteBlockFifo *f, uint32_t frm_no);
int kite_block_FifoRemoveAllFramesLessThanUint16FrmNo(KiteBlockFifo *f, uint32_t frm_no);

// Hold the FIFO's (recursive) mutex across several calls; -1 for null, else 0.
int kite_packet_FifoLock(KitePacketFifo *f);
int kite_packet_FifoUnlock(KitePacketFifo *f);
// ScopedLock<KitePacketFifo> holds it for one scope.
template <> struct ScopedLockOps<KitePacketFifo> {
    static void Lock(KitePacketFifo *f) { kite_packet_FifoLock(f); }
    static void Unlock(KitePacketFifo *f) { kite_packet_FifoUnlock(f); }
};

// frame_size and info_len of the frame's head node; both 0 when absent.
void kite_block_FifoGetInfoByFrmNo(KiteBlockFifo *f, uint32_t frm_no, uint32_t *frame_size, uint16_t *info_len);
// Missing positions of a frame that arrives in 1024-byte pieces, into at most
// array_bytes / 2 entries. 1 with *count > 0 when some are missing; 0 with
// *count = 0 when none is missing or the array is null or empty; 1 with
// *count = 0 when the frame is absent.
int kite_block_FifoGetLostPos(KiteBlockFifo *f, uint32_t frm_no, uint32_t *count, uint16_t *positions,
                              uint32_t array_bytes);
