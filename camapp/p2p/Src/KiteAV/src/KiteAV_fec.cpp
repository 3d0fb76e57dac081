/*
 * Protects media pieces with Reed-Solomon parity and rebuilds lost ones on the receiving side. The
 * encoder copies pieces into a per-group store and, when the group's last data index arrives,
 * turns the whole group into parity packets queued in enc->parity. The decoder files arriving
 * shards through avPutdecodeDataToFifo, and avCheckDecode then restores a group's missing pieces
 * and hands them to the deliver callback. Both sides work on shards of AVFEC_SHARD_LEN bytes that
 * start with the piece header, so header and payload are rebuilt together. avFecParityWindow
 * discards groups that have fallen too far behind.
 */
#include "KiteAV_fec.h"

#include "FEC_rs.h"
#include "le_bytes.h"
#include "kiteav_errors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The spare word of a stored shard's node: user[0] 1 for a placeholder to be
// rebuilt, user[1] = data count x 256 + parity count of its group.
constexpr int kRebuild = 0;
constexpr int kCounts = 1;

// Packs the group's shape into one word: 10 data and 3 parity shards give 10 x 256 + 3 = 2563. Two
// shards can belong to the same group only if these words are equal.
uint16_t Counts(const AVFecBlock &fec) { return uint16_t(fec.data_count << 8 | fec.parity_count); }

bool IsData(uint8_t kind) { return kind >= AVNEW_TYPE_AUDIO && kind <= AVNEW_TYPE_VIDEO_RESEND; }
bool IsResent(uint8_t kind) { return kind == 4 || kind == 6 || kind == 8; }

void FreeChain(KitePacket *n)
{
    while (n) {
        KitePacket *next = n->next;
        kite_packet_Release(n);
        n = next;
    }
}

// Bounds of each receive store, about 2 MB: the window runs only on parity
// packets, so groups a peer sends far ahead, or a stream whose parity never
// comes, would otherwise pile up. A legitimate window is some 20 groups of at
// most 26 shards.
constexpr uint32_t kStoreGroups = 64;
constexpr uint32_t kStoreShards = 2048;

// Room for one more shard of `group` (new_group: not stored yet): the oldest
// groups give way. False when the shard itself would be the one to go (its
// group is the oldest).
bool MakeRoom(KitePacketFifo *store, uint16_t group, bool new_group)
{
    // Groups leave whole, oldest first, because a group stripped of single shards might no longer
    // be recoverable. An arriving shard never pushes out its own group, nor a group newer than its
    // own.
    while (kite_packet_FifoCount(store) >= kStoreShards ||
           (new_group && kite_packet_FifoGetFrmCount(store) >= kStoreGroups)) {
        const uint16_t oldest = uint16_t(kite_packet_FifoGetMinFrmNo(store));
        if (oldest == group || (new_group && comparePacketNo(group, oldest) < 0))
            return false;
        kite_packet_FifoRemoveFrameByFrmNo(store, oldest);
    }
    return true;
}

// The code for d data and p parity shards: the one held while the shape is
// unchanged, else a new one in its place (null when it cannot be built).
ReedSolomon *CodeFor(ReedSolomon **held, int d, int p)
{
    if (*held && (*held)->data_shards == d && (*held)->parity_shards == p)
        return *held;
    // The old code goes before the new one is built, so a failed build leaves null in *held and
    // the next call tries again. On first use the release call is handed null.
    reed_solomon_release(*held);
    *held = reed_solomon_new(d, p);
    return *held;
}

}  // namespace

// Adds up header and payload bytes, keeps the low 16 bits (a sum of 70000 gives 4464) and writes
// them into the header. The field is zeroed first so that its old content does not count. A caller
// that wants to compare must therefore read the received value before calling.
uint16_t avCalculate_checksum(uint8_t *piece_header, const uint8_t *payload, uint32_t length)
{
    LePut16(piece_header + 10, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < AVNEW_PIECE_LEN; i++)
        sum += piece_header[i];
    for (uint32_t i = 0; i < length; i++)
        sum += payload[i];
    const uint16_t result = uint16_t(sum);
    LePut16(piece_header + 10, result);
    return result;
}

// Indexes run through data and then parity: with 10 data and 3 parity shards, 0 to 9 are data and
// 10 to 12 parity. Keeping the total below 256 lets each index fit in one byte.
bool avFecBlockValid(const AVFecBlock &fec)
{
    const int total = fec.data_count + fec.parity_count;
    return fec.data_count >= 1 && fec.parity_count >= 1 && total < 256 && fec.index < total;
}

int avFecEncoderInit(AvFecEncoder *enc)
{
    enc->shards = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    enc->parity = kite_packet_FifoNew(KITE_FIFO_LIST);
    // Set before the failure branch, because avFecEncoderRelease passes this pointer on to be
    // released.
    enc->code = nullptr;
    if (!enc->shards || !enc->parity) {
        avFecEncoderRelease(enc);
        return AV_ER_OUT_OF_MEMORY;
    }
    return 0;
}

void avFecEncoderRelease(AvFecEncoder *enc)
{
    kite_packet_FifoRelease(enc->shards);
    kite_packet_FifoRelease(enc->parity);
    enc->shards = enc->parity = nullptr;
    reed_solomon_release(enc->code);
    enc->code = nullptr;
}

// Returns 1 while the group is still filling, 0 once its parity is queued, AVFEC_ENCODE_ABANDONED
// when the input is unusable or the group cannot be coded, and AV_ER_OUT_OF_MEMORY when the piece
// itself cannot be stored.
int avPutEncodeDataToFifo(AvFecEncoder *enc, const uint8_t *payload, uint32_t length, const uint8_t *stored_header)
{
    if (!enc || !enc->shards || !enc->parity || !stored_header || length > AVNEW_MAX_PAYLOAD || (length && !payload))
        return AVFEC_ENCODE_ABANDONED;
    AVFecBlock fec;
    AVNew_ReadFecBlock(stored_header + AVFEC_STORED_FEC_OFF, &fec);
    if (!avFecBlockValid(fec) || fec.index >= fec.data_count)
        return AVFEC_ENCODE_ABANDONED;

    if (!kite_packet_FifoSeekByFrmNoPos(enc->shards, fec.group, fec.index)) {
        const uint32_t used = uint32_t(AVNEW_PIECE_LEN) + length;
        // The coder reads AVFEC_SHARD_LEN bytes from each shard, so short pieces get room up to
        // that length. The bytes after the payload count in the parity too and must match what the
        // decoder holds there.
        KitePacket *node = kite_packet_Alloc(nullptr, used, nullptr, 0, uint32_t(AVFEC_SHARD_LEN) - used);
        if (!node) {
            // With one piece lost the group can never become whole, so its earlier pieces go as
            // well.
            kite_packet_FifoRemoveFrameByFrmNo(enc->shards, fec.group);
            return AV_ER_OUT_OF_MEMORY;
        }
        memcpy(node->payload, stored_header + AVFEC_STORED_PIECE_OFF, AVNEW_PIECE_LEN);
        if (length)
            memcpy(node->payload + AVNEW_PIECE_LEN, payload, length);
        node->frm_no = fec.group;
        node->pos = fec.index;
        kite_packet_FifoPut(enc->shards, node);
    }
    // The last data index triggers the coding: with data_count 10, indexes 0 to 8 return here and
    // 9 goes on. Pieces therefore have to be put in index order.
    if (fec.index + 1 != fec.data_count)
        return 1;

    // Group complete: a group that never completed is of no use any more.
    kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(enc->shards, fec.group);
    // This takes the group out of the store, so the chain belongs to this function until FreeChain
    // below. A return added in between would leak it.
    KitePacket *chain = kite_packet_FifoGetByFrmNo(enc->shards, fec.group);
    std::vector<const uint8_t *> data(fec.data_count, nullptr);
    for (KitePacket *n = chain; n; n = n->next)
        if (n->pos < fec.data_count)
            data[n->pos] = n->payload;
    // A data index that was never put leaves a null entry. The group is then abandoned without
    // parity.
    const bool whole = std::find(data.begin(), data.end(), nullptr) == data.end();
    ReedSolomon *rs = whole ? CodeFor(&enc->code, fec.data_count, fec.parity_count) : nullptr;

    std::vector<KitePacket *> parity;
    for (int i = 0; rs && i < fec.parity_count; i++) {
        uint8_t hdr[AVFEC_PARITY_HEADER_LEN];
        AVFecBlock pb = fec;
        // Parity indexes continue after the data: i = 2 with 10 data shards becomes 12. The
        // decoder subtracts the data count again to find the row.
        pb.index = uint8_t(fec.data_count + i);
        AVNew_WriteFecBlock(hdr, pb);
        AVNewPieceHeader ph;
        ph.kind = AVNEW_TYPE_FEC;
        ph.length = uint16_t(AVFEC_SHARD_LEN);
        AVNew_WritePiece(hdr + AVNEW_FEC_BLOCK_LEN, ph);
        KitePacket *node = kite_packet_Alloc(nullptr, uint32_t(AVFEC_SHARD_LEN), hdr, uint16_t(sizeof hdr), 0);
        if (!node)
            break;
        node->frm_no = fec.group;
        node->pos = uint16_t(i);
        parity.push_back(node);
    }
    int result = AVFEC_ENCODE_ABANDONED;
    if (rs && int(parity.size()) == fec.parity_count) {
        std::vector<uint8_t *> out;
        for (KitePacket *n : parity)
            out.push_back(n->payload);
        // Nodes are queued only after all were allocated and the encoding succeeded, so
        // enc->parity receives a group's full parity set or nothing.
        if (reed_solomon_encode(rs, data.data(), out.data(), int(AVFEC_SHARD_LEN)) == 0) {
            for (KitePacket *n : parity)
                kite_packet_FifoPut(enc->parity, n);
            // The queue owns the nodes now; left in the vector, they would be released by the loop
            // below.
            parity.clear();
            result = 0;
        }
    }
    for (KitePacket *n : parity)
        kite_packet_Release(n);
    FreeChain(chain);
    return result;
}

int avFecDecoderInit(AvFecDecoder *dec, AvFecDeliver deliver, void *arg)
{
    dec->data = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    dec->parity = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    dec->last_parity_ms = 0;
    dec->deliver = deliver;
    dec->deliver_arg = arg;
    dec->code = nullptr;
    if (!dec->data || !dec->parity) {
        avFecDecoderRelease(dec);
        return AV_ER_OUT_OF_MEMORY;
    }
    return 0;
}

void avFecDecoderRelease(AvFecDecoder *dec)
{
    kite_packet_FifoRelease(dec->data);
    kite_packet_FifoRelease(dec->parity);
    dec->data = dec->parity = nullptr;
    reed_solomon_release(dec->code);
    dec->code = nullptr;
}

// A return of 0 does not mean the shard was stored: unprotected pieces, duplicates, late resends
// and shards too old for a full store also give 0. AV_ER_BAD_ARGUMENT marks a malformed shard or
// one whose counts contradict its group.
int avPutdecodeDataToFifo(KitePacketFifo *store, const uint8_t *shard, uint32_t length, const AVFecBlock *fec,
                          uint8_t kind)
{
    if (!store || !shard || !fec)
        return AV_ER_BAD_ARGUMENT;
    // A piece without parity is not an error, merely nothing to file. This has to precede
    // avFecBlockValid, which demands at least one parity shard.
    if (fec->parity_count == 0)
        return 0;
    if (!avFecBlockValid(*fec))
        return AV_ER_BAD_ARGUMENT;
    if (kind == AVNEW_TYPE_FEC) {
        if (fec->index < fec->data_count || length != AVFEC_SHARD_LEN)
            return AV_ER_BAD_ARGUMENT;
    } else if (!IsData(kind) || fec->index >= fec->data_count || length < AVNEW_PIECE_LEN ||
               length > AVFEC_SHARD_LEN) {
        return AV_ER_BAD_ARGUMENT;
    }

    kite_packet_FifoLock(store);
    int result = 0;
    KitePacket *node = nullptr;
    if (KitePacket *member = kite_packet_FifoSeekByFrmNoPos(store, fec->group, fec->index)) {
        result = member->user[kCounts] == Counts(*fec) ? 0 : AV_ER_BAD_ARGUMENT;
    } else if (kite_packet_FifoCount(store) && IsResent(kind) &&
               comparePacketNo(uint16_t(kite_packet_FifoGetMinFrmNo(store)), fec->group) < 0) {
        result = 0;  // its group is behind an older one still waiting: leave it to the receipt
    } else if (KitePacket *any = kite_packet_FifoGetByFrmNo(store, fec->group);
               any && any->user[kCounts] != Counts(*fec)) {
        // FifoGetByFrmNo took the whole group out merely to read its counts, so it goes back even
        // though the new shard is refused.
        kite_packet_FifoPutFrmNo(store, any);
        result = AV_ER_BAD_ARGUMENT;
    } else {
        // Put back before MakeRoom, which needs the store's real counts and its real oldest group.
        if (any)
            kite_packet_FifoPutFrmNo(store, any);
        if (!MakeRoom(store, fec->group, !any)) {
            result = 0; // older than everything a full store keeps
        } else if (!(node = kite_packet_Alloc(shard, length, nullptr, 0, uint32_t(AVFEC_SHARD_LEN) - length))) {
            result = AV_ER_OUT_OF_MEMORY;
        } else {
            // Parity covers the piece header, so a resent piece gets its first byte set back to
            // the kind one lower, for instance 8 to 7. Otherwise the shard would differ from the
            // coded one and spoil the rebuilt pieces.
            if (IsResent(kind))
                node->payload[0] = uint8_t(kind - 1);
            node->frm_no = fec->group;
            node->pos = fec->index;
            node->user[kRebuild] = 0;
            node->user[kCounts] = Counts(*fec);
            // Refused when its group lies half the number space from those stored.
            if (!kite_packet_FifoPut(store, node))
                kite_packet_Release(node);
        }
    }
    kite_packet_FifoUnlock(store);
    return result;
}

// Returns 0 after rebuilding and delivering, AVFEC_NOT_DECODED when the group stays stored to wait
// for more shards, and -1 when its shards were inconsistent or rebuilding failed and the group was
// thrown away.
int avCheckDecode(AvFecDecoder *dec, uint16_t group)
{
    if (!dec || !dec->data || !dec->parity)
        return AVFEC_NOT_DECODED;
    std::vector<KitePacket *> rebuilt;
    {
        // Both stores, data first.
        ScopedLock<KitePacketFifo> dataLock(dec->data);
        ScopedLock<KitePacketFifo> parityLock(dec->parity);
        KitePacket *dchain = kite_packet_FifoGetByFrmNo(dec->data, group);
        KitePacket *pchain = kite_packet_FifoGetByFrmNo(dec->parity, group);
        auto keep = [&] {
            if (dchain)
                kite_packet_FifoPutFrmNo(dec->data, dchain);
            if (pchain)
                kite_packet_FifoPutFrmNo(dec->parity, pchain);
            return AVFEC_NOT_DECODED;
        };
        auto drop = [&] {
            FreeChain(dchain);
            FreeChain(pchain);
            for (KitePacket *n : rebuilt)
                kite_packet_Release(n);
            rebuilt.clear();
            return -1;
        };
        if (!dchain || !pchain)
            return keep();

        // Every member was checked against its own FEC block when filed;
        // members of one group must also agree with each other.
        const uint16_t counts = dchain->user[kCounts];
        for (KitePacket *n = dchain; n; n = n->next)
            if (n->user[kCounts] != counts)
                return drop();
        for (KitePacket *n = pchain; n; n = n->next)
            if (n->user[kCounts] != counts)
                return drop();
        const int d = counts >> 8, p = counts & 0xFF;

        std::vector<uint8_t *> data(size_t(d), nullptr);
        // The position is a valid index into the table, because filing refuses a data shard whose
        // index is not below its data count.
        for (KitePacket *n = dchain; n; n = n->next)
            data[n->pos] = n->payload;
        std::vector<int> missing;
        for (int i = 0; i < d; i++)
            if (!data[i])
                missing.push_back(i);
        std::vector<const uint8_t *> parity;
        std::vector<int> rows;
        // Takes just as many parity shards as there are gaps. With 10 data shards, 2 and 7
        // missing, and parity at positions 10 and 12, missing is {2, 7} and rows is {0, 2}.
        for (KitePacket *n = pchain; n && parity.size() < missing.size(); n = n->next) {
            parity.push_back(n->payload);
            rows.push_back(n->pos - d);
        }
        if (missing.empty() || parity.size() < missing.size())
            return keep();

        // Placeholders fill the gaps in the table so that the decoder writes the rebuilt shards
        // straight into them.
        for (int i : missing) {
            KitePacket *ph = kite_packet_Alloc(nullptr, uint32_t(AVFEC_SHARD_LEN), nullptr, 0, 0);
            if (!ph)
                return drop();
            ph->frm_no = group;
            ph->pos = uint16_t(i);
            ph->user[kRebuild] = 1;
            ph->user[kCounts] = counts;
            rebuilt.push_back(ph);
            data[i] = ph->payload;
        }
        ReedSolomon *rs = CodeFor(&dec->code, d, p);
        if (!rs || reed_solomon_decode(rs, data.data(), int(AVFEC_SHARD_LEN), parity.data(), rows.data(),
                                       missing.data(), int(missing.size())) != 0)
            return drop();
        for (KitePacket *n : rebuilt) {
            uint8_t hdr[AVNEW_PIECE_LEN];
            // The checksum call rewrites the header it is given, so it works on a copy, and `sent`
            // is read from that copy beforehand.
            memcpy(hdr, n->payload, sizeof hdr);
            const uint16_t len = LeGet16(hdr + 8);
            const uint16_t sent = LeGet16(hdr + 10);
            // The rebuilt length is checked before it is used to read the payload. One bad piece
            // condemns the group, since all its gaps were solved together from the same shards.
            if (len < 1 || len > AVNEW_MAX_PAYLOAD ||
                avCalculate_checksum(hdr, n->payload + AVNEW_PIECE_LEN, len) != sent)
                return drop();
            n->payload_len = uint32_t(AVNEW_PIECE_LEN) + len;
        }
        FreeChain(dchain);
        FreeChain(pchain);
    }
    // Outside the store locks: the receipt files the pieces in other queues.
    for (KitePacket *n : rebuilt) {
        // The node is released right after the call, so the callback must copy whatever it wants
        // to keep.
        if (dec->deliver)
            dec->deliver(dec->deliver_arg, n->payload, n->payload_len);
        kite_packet_Release(n);
    }
    return 0;
}

void avFecParityWindow(AvFecDecoder *dec, uint16_t group, uint32_t now_ms)
{
    if (!dec)
        return;
    const uint32_t elapsed = now_ms - dec->last_parity_ms;
    // Estimates groups per second from the gap between calls and keeps about one second of them:
    // 100 ms gives 10, 2000 ms gives 0 and is raised to 2, and calls within the same millisecond
    // use 20.
    const uint32_t rate = elapsed ? std::clamp<uint32_t>(1000 / elapsed, 2, 20) : 20;
    dec->last_parity_ms = now_ms;
    // Wraps with the 16-bit group number: group 5 with a rate of 20 gives 65521.
    const uint16_t cutoff = uint16_t(group - rate);
    kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(dec->data, cutoff);
    kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(dec->parity, cutoff);
}
