/*
 * Converts between packet structs and raw byte buffers at fixed offsets, and orders counters that
 * wrap around. The small block writers and readers come in pairs that must agree on every offset,
 * and the larger packet functions build on them. For incoming media and control packets,
 * AVNew_Locate checks the lengths and records where each block starts, so the block readers can
 * then be pointed at those offsets. No function keeps state between calls, and only AVNew_WriteAck
 * takes a buffer capacity; for the other writers the caller must supply enough room.
 */
#include "KiteAV_newpkt.h"

#include "le_bytes.h"

#include <cstring>

// Orders two wrapping 16-bit numbers, returning 1 when a is newer, -1 when it is older and 0 when
// equal. The result is only meaningful for numbers within half the range of each other, so it does
// not give a consistent sort order for widely spread values.
int comparePacketNo(uint16_t a, uint16_t b)
{
    if (a == b)
        return 0;
    unsigned d = a > b ? unsigned(a - b) : unsigned(b - a);
    // A gap above half the range means one number has wrapped, so the plain order is reversed: a =
    // 2, b = 65534 gives d = 65532 and the result 1, making 2 the newer. At exactly 0x8000 the
    // larger value wins, which keeps the answer opposite when the arguments are swapped.
    if (d <= 0x8000)
        return a > b ? 1 : -1;
    return a < b ? 1 : -1;
}

int compareUint32(uint32_t a, uint32_t b)
{
    if (a == b)
        return 0;
    uint32_t d = a > b ? a - b : b - a;
    // Same half-range rule as comparePacketNo, on 32 bits: a = 1 against b = 0xFFFFFFFF counts as
    // newer.
    if (d <= 0x80000000u)
        return a > b ? 1 : -1;
    return a < b ? 1 : -1;
}

int compareFrmNo(uint32_t a, uint32_t b) { return compareUint32(a, b); }

// Returns the same pointer with the header untouched; byte order is dealt with by the LePut and
// LeGet helpers when fields are copied.
AVNewOuterHeader *AVNewPacket_Header_Swap(AVNewOuterHeader *header) { return header; }

void AVNew_WriteOuter(uint8_t *out, const AVNewOuterHeader &h)
{
    out[0] = h.type;
    out[1] = h.flags;
    LePut16(out + 2, h.version);
    LePut16(out + 4, h.packet_no);
    LePut16(out + 6, h.reserved);
}

void AVNew_ReadOuter(const uint8_t *in, AVNewOuterHeader *h)
{
    h->type = in[0];
    h->flags = in[1];
    h->version = LeGet16(in + 2);
    h->packet_no = LeGet16(in + 4);
    h->reserved = LeGet16(in + 6);
}

void AVNew_WriteReportBlock(uint8_t *out, const AVNewReportBlock &b)
{
    LePut16(out, b.ms);
    LePut16(out + 2, b.srtt);
    // The last four bytes are zeroed so that stale buffer contents are not sent; the reader
    // ignores them.
    memset(out + 4, 0, 4);
}

void AVNew_ReadReportBlock(const uint8_t *in, AVNewReportBlock *b)
{
    b->ms = LeGet16(in);
    b->srtt = LeGet16(in + 2);
}

// Fills 20 bytes, with the two 32-bit fields last. AVNew_Locate relies on the matching reader to
// get the payload length.
void AVNew_WritePiece(uint8_t *out, const AVNewPieceHeader &h)
{
    out[0] = h.kind;
    out[1] = h.last;
    LePut16(out + 2, h.number);
    LePut16(out + 4, h.count);
    LePut16(out + 6, h.index);
    LePut16(out + 8, h.length);
    LePut16(out + 10, h.checksum);
    LePut32(out + 12, h.frame_no);
    LePut32(out + 16, h.counter);
}

void AVNew_ReadPiece(const uint8_t *in, AVNewPieceHeader *h)
{
    h->kind = in[0];
    h->last = in[1];
    h->number = LeGet16(in + 2);
    h->count = LeGet16(in + 4);
    h->index = LeGet16(in + 6);
    h->length = LeGet16(in + 8);
    h->checksum = LeGet16(in + 10);
    h->frame_no = LeGet32(in + 12);
    h->counter = LeGet32(in + 16);
}

void AVNew_WriteFecBlock(uint8_t *out, const AVFecBlock &b)
{
    LePut16(out, b.group);
    out[2] = b.index;
    out[3] = b.data_count;
    out[4] = b.parity_count;
    // Pads the block to eight bytes; AVNew_ReadFecBlock does not look at the padding.
    memset(out + 5, 0, 3);
}

void AVNew_ReadFecBlock(const uint8_t *in, AVFecBlock *b)
{
    b->group = LeGet16(in);
    b->index = in[2];
    b->data_count = in[3];
    b->parity_count = in[4];
}

static bool IsIoSubtype(uint8_t sub)
{
    return sub == AVNEW_SUB_IOCTRL_INTERNAL || sub == AVNEW_SUB_IOCTRL_USER || sub == AVNEW_SUB_IOCTRL_CANCEL;
}

// Walks the optional blocks in wire order: outer header, report block, FEC block, piece header,
// payload. A false result can leave out partly filled, so its contents count only after true.
bool AVNew_Locate(const uint8_t *pkt, size_t len, AVNewLayout *out)
{
    if (!pkt || !out || len < AVNEW_OUTER_LEN)
        return false;
    *out = AVNewLayout{};
    AVNew_ReadOuter(pkt, &out->outer);
    const uint8_t type = out->outer.type;
    size_t off = AVNEW_OUTER_LEN;
    if (type == AVNEW_TYPE_CONTROL) {
        // In a control packet the flags byte holds the subtype, so it is matched as a whole value
        // and never tested for the report request bit.
        if (!IsIoSubtype(out->outer.flags))
            return false;
    } else if ((type >= AVNEW_TYPE_AUDIO && type <= AVNEW_TYPE_VIDEO_RESEND) || type == AVNEW_TYPE_FEC) {
        if (out->outer.flags & AVNEW_FLAG_REPORT_REQUEST) {
            out->report_off = off;
            off += AVNEW_REPORT_BLOCK_LEN;
        }
        if (type == AVNEW_TYPE_FEC) {
            out->fec_off = off;
            off += AVNEW_FEC_BLOCK_LEN;
        }
    } else {
        return false;
    }
    // The optional blocks lie before the piece header, so this one check covers them too and must
    // come before the piece is read.
    if (len < off + AVNEW_PIECE_LEN)
        return false;
    out->piece_off = off;
    out->payload_off = off + AVNEW_PIECE_LEN;
    AVNew_ReadPiece(pkt + off, &out->piece);
    // An FEC packet may carry either parity or an ordinary piece; the inner kind tells them apart.
    // Parity must fill exactly one shard, while other pieces may be shorter than their limit.
    const bool parity = type == AVNEW_TYPE_FEC && out->piece.kind == AVNEW_TYPE_FEC;
    const size_t max_payload = parity ? AVNEW_FEC_SHARD_LEN : AVNEW_MAX_PAYLOAD;
    if (parity && out->piece.length != AVNEW_FEC_SHARD_LEN)
        return false;
    // Bytes after the declared payload are tolerated, so a packet may be longer than its contents.
    return out->piece.length <= max_payload && out->payload_off + out->piece.length <= len;
}

size_t AVNew_WriteAck(uint8_t *out, size_t cap, const AVNewOuterHeader &h, const AVNewAck &ack)
{
    if (ack.count > AVNEW_ACK_MAX_ENTRIES)
        return 0;
    // An empty list still takes one 16-bit slot, written as zero below, whereas three entries add
    // six bytes. The reader goes by count and does not require that filler.
    const size_t len = ack.count ? AVNEW_ACK_FIXED_LEN + 2 * size_t(ack.count) : AVNEW_ACK_FIXED_LEN + 2;
    if (cap < len)
        return 0;
    AVNew_WriteOuter(out, h);
    LePut16(out + 8, ack.base);
    LePut16(out + 10, ack.highest);
    LePut16(out + 12, ack.io_ack);
    LePut16(out + 14, ack.count);
    LePut16(out + 16, ack.clean_pending);
    LePut16(out + 18, ack.serial);
    LePut16(out + 20, ack.ms);
    if (!ack.count)
        LePut16(out + 22, 0);
    for (size_t i = 0; i < ack.count; i++)
        LePut16(out + AVNEW_ACK_FIXED_LEN + 2 * i, ack.missing[i]);
    return len;
}

// Leaves ack untouched on failure. The packet type is not checked, so the caller must already know
// this is an ack.
bool AVNew_ReadAck(const uint8_t *pkt, size_t len, AVNewAck *ack)
{
    if (!pkt || !ack || len < AVNEW_ACK_FIXED_LEN)
        return false;
    const uint16_t count = LeGet16(pkt + 14);
    // Count comes from the packet, so it is bounded by both the array limit and the received
    // length before any entry is copied.
    if (count > AVNEW_ACK_MAX_ENTRIES || len < AVNEW_ACK_FIXED_LEN + 2 * size_t(count))
        return false;
    ack->base = LeGet16(pkt + 8);
    ack->highest = LeGet16(pkt + 10);
    ack->io_ack = LeGet16(pkt + 12);
    ack->count = count;
    ack->clean_pending = LeGet16(pkt + 16);
    ack->serial = LeGet16(pkt + 18);
    ack->ms = LeGet16(pkt + 20);
    for (size_t i = 0; i < count; i++)
        ack->missing[i] = LeGet16(pkt + AVNEW_ACK_FIXED_LEN + 2 * i);
    return true;
}

AVNewReport avNewMakeReport(uint16_t echo_ms, uint16_t expected, uint16_t received, uint16_t duplicates,
                            uint16_t discarded)
{
    AVNewReport r;
    r.echo_ms = echo_ms;
    r.expected = expected;
    r.received = received;
    // With nothing expected the percentages are not computed, which avoids dividing by zero.
    if (expected) {
        // Loss rounds up because the received share rounds down: 2 of 3 gives 66, hence 34
        // percent. Without the first test, 11 received of 10 would make 100 - 110 wrap around as
        // unsigned.
        r.loss_percent = received >= expected ? 0 : uint16_t(100 - unsigned(received) * 100 / expected);
        r.dup_percent = uint16_t(unsigned(duplicates) * 100 / expected);
        r.discard_percent = uint16_t(unsigned(discarded) * 100 / expected);
    }
    return r;
}

size_t AVNew_WriteReport(uint8_t *out, const AVNewReport &r)
{
    AVNewOuterHeader h;
    h.type = AVNEW_TYPE_REPORT;
    AVNew_WriteOuter(out, h);
    LePut16(out + 8, r.echo_ms);
    LePut16(out + 10, r.expected);
    LePut16(out + 12, r.received);
    LePut16(out + 14, r.loss_percent);
    LePut16(out + 16, r.dup_percent);
    LePut16(out + 18, r.discard_percent);
    return AVNEW_REPORT_LEN;
}

bool AVNew_ReadReport(const uint8_t *pkt, size_t len, AVNewReport *r)
{
    if (!pkt || !r || len < AVNEW_REPORT_LEN)
        return false;
    r->echo_ms = LeGet16(pkt + 8);
    r->expected = LeGet16(pkt + 10);
    r->received = LeGet16(pkt + 12);
    r->loss_percent = LeGet16(pkt + 14);
    r->dup_percent = LeGet16(pkt + 16);
    r->discard_percent = LeGet16(pkt + 18);
    return true;
}

// The flag announces the report block that follows the outer header, the same meaning AVNew_Locate
// gives it on media packets.
size_t AVNew_WriteReportRequest(uint8_t *out, uint16_t packet_no, const AVNewReportBlock &b)
{
    AVNewOuterHeader h;
    h.type = AVNEW_TYPE_REPORT_REQUEST;
    h.flags = AVNEW_FLAG_REPORT_REQUEST;
    h.packet_no = packet_no;
    AVNew_WriteOuter(out, h);
    AVNew_WriteReportBlock(out + AVNEW_OUTER_LEN, b);
    return AVNEW_REPORT_REQUEST_LEN;
}

size_t AVNew_WriteBufferMsg(uint8_t *out, uint32_t type, const AVNewBufferMsg &m)
{
    LePut16(out, m.serial);
    LePut16(out + 2, m.number);
    // The clean message has no frame field, so it ends after four bytes; every other type takes
    // eight. The reader must be given the same type to expect the same length.
    if (type == AVNEW_IO_CLIENT_CLEAN)
        return 4;
    LePut32(out + 4, m.frame);
    return 8;
}

bool AVNew_ReadBufferMsg(const uint8_t *payload, size_t len, uint32_t type, AVNewBufferMsg *m)
{
    const size_t need = type == AVNEW_IO_CLIENT_CLEAN ? 4 : 8;
    if (!payload || !m || len < need)
        return false;
    m->serial = LeGet16(payload);
    m->number = LeGet16(payload + 2);
    // The short form sets frame to zero instead of keeping an old value.
    m->frame = need == 8 ? LeGet32(payload + 4) : 0;
    return true;
}

uint32_t avNewRecvLimitFromKb(uint32_t kb)
{
    // Multiplying in 64 bits lets the result be capped instead of wrapping: 1677721 gives
    // 4294965760, which still fits, while 1677722 is held at UINT32_MAX.
    const uint64_t bytes = uint64_t(kb) * 2560u;
    return bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
}
