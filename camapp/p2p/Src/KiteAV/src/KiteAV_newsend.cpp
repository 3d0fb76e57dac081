// New AV dialect, sending half: frames and IO-control messages are cut into
// pieces and queued; the channel's 10 ms send task asks the pacing sender for
// a budget and writes IO-control pieces, acknowledgements, retransmissions
// and new data (with FEC parity) within it. Also the IO-control send with its
// wait and cancel, the server buffer reset and the status record.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "KiteAV_newchan.h"
#include "kite_taskmng.h"
#include "le_bytes.h"
#include "sleep.h"

namespace {

// Stored header of a queued data piece: send time, resent marker, FEC block
// at 12, the wire piece header at 20.
constexpr size_t kStoredLen = AVFEC_STORED_HEADER_LEN;
// A 32-bit time in ms, written at each transmission. The same value goes into the piece's sentLog
// record, and sendResends compares the two to tell a current record from a stale one.
constexpr size_t kStoredTime = 0;
// A 16-bit mark that becomes 1 on the first retransmission and stays so. avNewOnAck reads it when
// it decides whether the stored time can serve as a reference.
constexpr size_t kStoredResent = 4;
// Stored header of an IO piece: send time, then the wire piece header.
constexpr size_t kIoStoredLen = 4 + AVNEW_PIECE_LEN;
// The sum of every optional block plus a full FEC shard, so the stack buffers of the piece writers
// hold any combination without a length check.
constexpr size_t kMaxPacket =
    AVNEW_OUTER_LEN + AVNEW_REPORT_BLOCK_LEN + AVNEW_FEC_BLOCK_LEN + AVNEW_PIECE_LEN + AVNEW_FEC_SHARD_LEN;

// Maps 3 to 4, 5 to 6 and 7 to 8 and leaves other values alone, so a piece that is resent several
// times keeps its resend kind.
uint8_t retransmitKind(uint8_t kind) { return kind == 3 || kind == 5 || kind == 7 ? uint8_t(kind + 1) : kind; }

// Clears the low four bits of a piece number: 0x1237 gives 0x1230. The unacked and resendQ queues
// are keyed by this group plus the low four bits as position, here 7.
uint16_t groupOf(uint16_t n) { return uint16_t(n & 0xFFF0); }

// Decodes the wire header kept inside the queued packet. The result is a copy, so a caller that
// changes it must write it back, as sendNewData does.
AVNewPieceHeader storedPiece(const KitePacket *p)
{
    AVNewPieceHeader h;
    AVNew_ReadPiece(p->header + AVFEC_STORED_PIECE_OFF, &h);
    return h;
}

// Counts new, waiting-to-resend and unacknowledged data together, which is what avNewSendFrame
// holds against resendBufSize. The IO queues are left out.
uint32_t bytesQueued(AvNewChannel *nd)
{
    return kite_packet_FifoSize(nd->avSend) + kite_packet_FifoSize(nd->resendQ) + kite_packet_FifoSize(nd->unacked);
}

// Writes a data piece: outer header, optional report block, optional FEC
// block, piece header, payload.
int writeDataPiece(IKiteAV *av, KitePacket *p, uint8_t type, uint8_t flags, uint32_t nowMs)
{
    AvNewChannel *nd = av->newChan;
    uint8_t pkt[kMaxPacket];
    AVNewOuterHeader oh;
    // The transport number is drawn for each packet written, so a retransmission gets a fresh one
    // while the piece number in its header stays the same.
    oh.packet_no = nd->nextTransport++;
    size_t off = AVNEW_OUTER_LEN;
    // At most one report request per 200 ms rides on data. The unsigned difference stays right
    // when the millisecond clock wraps.
    if (nowMs - nd->lastReportReqMs >= 200) {
        flags |= AVNEW_FLAG_REPORT_REQUEST;
        nd->lastReportReqMs = nowMs;
        // Only the low 16 bits of the clock travel. The report brings them back as echo_ms, and
        // avNewOnReport subtracts them from its own clock.
        AVNew_WriteReportBlock(pkt + off, {uint16_t(nowMs), nd->srtt});
        off += AVNEW_REPORT_BLOCK_LEN;
    }
    uint8_t *piece = p->header + AVFEC_STORED_PIECE_OFF;
    piece[0] = type;
    // A zero byte at offset 4 of the stored FEC block means the piece goes out without one. With a
    // block, the outer type becomes the FEC type and the real kind is found only in the piece
    // header, set just above.
    if (nd->fecOn && p->header[AVFEC_STORED_FEC_OFF + 4] != 0) {
        oh.type = AVNEW_TYPE_FEC;
        memcpy(pkt + off, p->header + AVFEC_STORED_FEC_OFF, AVNEW_FEC_BLOCK_LEN);
        off += AVNEW_FEC_BLOCK_LEN;
    } else {
        oh.type = type;
    }
    oh.flags = flags;
    AVNew_WriteOuter(pkt, oh);
    memcpy(pkt + off, piece, AVNEW_PIECE_LEN);
    memcpy(pkt + off + AVNEW_PIECE_LEN, p->payload, p->payload_len);
    return avNewWrite(av, pkt, off + AVNEW_PIECE_LEN + p->payload_len);
}

// Writes one IO piece and stamps its send time, so the timeout in sendResends runs from the latest
// transmission. The packet stays the caller's, which must put it on ioUnacked.
int writeIoPiece(IKiteAV *av, KitePacket *p)
{
    AvNewChannel *nd = av->newChan;
    uint8_t pkt[kMaxPacket];
    AVNewOuterHeader oh;
    oh.packet_no = nd->nextTransport++;
    const uint8_t *piece = p->header + 4;
    size_t off = AVNEW_OUTER_LEN;
    if (nd->fecOn) {
        oh.type = AVNEW_TYPE_FEC;
        // IO pieces belong to no FEC group. While FEC is on they still carry the block, all zero,
        // so that the piece header sits at the same offset as in data packets.
        memset(pkt + off, 0, AVNEW_FEC_BLOCK_LEN);
        off += AVNEW_FEC_BLOCK_LEN;
    } else {
        oh.flags = piece[1];
    }
    AVNew_WriteOuter(pkt, oh);
    memcpy(pkt + off, piece, AVNEW_PIECE_LEN);
    memcpy(pkt + off + AVNEW_PIECE_LEN, p->payload, p->payload_len);
    LePut32(p->header, avNowMs());
    return avNewWrite(av, pkt, off + AVNEW_PIECE_LEN + p->payload_len);
}

// IO sender: at least one piece per run, then up to the budget.
uint32_t sendIoPieces(IKiteAV *av, uint32_t budget)
{
    // The budget is tested after the write, so a budget of 0 still sends one piece.
    // avSendIOCtrlFrame relies on that to start a message at once.
    AvNewChannel *nd = av->newChan;
    uint32_t sent = 0;
    while (KitePacket *p = kite_packet_FifoGet(nd->ioSend)) {
        writeIoPiece(av, p);
        sent += AVNEW_OUTER_LEN + AVNEW_PIECE_LEN + p->payload_len;
        // The piece moves to ioUnacked as soon as it is written, whatever the write returned; a
        // lost or failed one comes back through the IO timeout.
        kite_packet_FifoPut(nd->ioUnacked, p);
        if (sent > budget)
            break;
    }
    return sent;
}

// The FEC group of the next piece; the group size follows the loss every
// 100 groups.
void fecAssign(AvNewChannel *nd, KitePacket *p)
{
    // The size changes only at index 0, so all pieces of a group agree on it. Examples: no loss
    // gives 25 data pieces, 3 % gives 33 clamped to 20, 7 % gives 14, and 15 % gives 6 raised to
    // 10. Higher loss means smaller groups and so more parity per piece.
    if (nd->fecIndex == 0 && nd->fecGroup % 100 == 0) {
        nd->fecSize = nd->lossPercent == 0 ? 25 : uint8_t(std::clamp(100 / int(nd->lossPercent), 10, 20));
        nd->fecParity = 1;
    }
    AVFecBlock b;
    b.group = nd->fecGroup;
    b.index = nd->fecIndex;
    b.data_count = nd->fecSize;
    b.parity_count = nd->fecParity;
    AVNew_WriteFecBlock(p->header + AVFEC_STORED_FEC_OFF, b);
    // The block above carries the old index; only then does the counter move on. After the last
    // index of a group the next piece opens a new group at 0.
    if (++nd->fecIndex >= nd->fecSize) {
        nd->fecIndex = 0;
        nd->fecGroup++;
    }
    avCalculate_checksum(p->header + AVFEC_STORED_PIECE_OFF, p->payload, p->payload_len);
}

// Drains the parity the encoder has produced. Parity packets take transport numbers but no piece
// numbers, are released once written and so are not retransmitted, and their bytes are not counted
// in sendNewData's result.
void writeParity(IKiteAV *av)
{
    AvNewChannel *nd = av->newChan;
    uint8_t pkt[AVFEC_PARITY_PACKET_LEN];
    while (KitePacket *q = kite_packet_FifoGet(nd->enc.parity)) {
        AVNewOuterHeader oh;
        oh.type = AVNEW_TYPE_FEC;
        oh.packet_no = nd->nextTransport++;
        AVNew_WriteOuter(pkt, oh);
        memcpy(pkt + AVNEW_OUTER_LEN, q->header, AVFEC_PARITY_HEADER_LEN);
        memcpy(pkt + AVNEW_OUTER_LEN + AVFEC_PARITY_HEADER_LEN, q->payload, q->payload_len);
        avNewWrite(av, pkt, AVNEW_OUTER_LEN + AVFEC_PARITY_HEADER_LEN + q->payload_len);
        kite_packet_Release(q);
    }
}

// New data up to budget (-1: no limit). -> bytes written.
int64_t sendNewData(IKiteAV *av, int64_t budget)
{
    AvNewChannel *nd = av->newChan;
    uint32_t now = avNowMs();
    int64_t sent = 0;
    while (KitePacket *p = kite_packet_FifoGet(nd->avSend)) {
        AVNewPieceHeader h = storedPiece(p);
        // Piece numbers are given at sending, not at queuing, so pieces dropped from avSend before
        // this point leave no gap in the sequence.
        h.number = nd->nextData++;
        // Position 0 marks the first piece of a frame. The frame number and counter live in the
        // channel because the budget may end a call in mid-frame and the next call must continue
        // with the same values. Audio and video have separate counters.
        if (p->pos == 0) {
            nd->curFrame = nd->nextFrame++;
            nd->curCounter = h.kind == AVNEW_TYPE_AUDIO ? ++nd->audioCounter : ++nd->videoCounter;
        }
        h.frame_no = nd->curFrame;
        h.counter = nd->curCounter;
        // The header must be complete before fecAssign and the write below, as both work on the
        // stored bytes and not on h.
        AVNew_WritePiece(p->header + AVFEC_STORED_PIECE_OFF, h);
        if (nd->fecOn)
            fecAssign(nd, p);
        uint32_t bytes = uint32_t(AVNEW_OUTER_LEN + AVNEW_PIECE_LEN + p->payload_len);
        uint8_t flags = h.last ? AVNEW_FLAG_LAST_PIECE : 0;
        // Asks for an immediate acknowledgement on the piece that empties the queue or uses up the
        // budget, since no further piece follows in this run to prompt one.
        if (kite_packet_FifoCount(nd->avSend) == 0 || (budget >= 0 && sent + bytes >= budget))
            flags |= AVNEW_FLAG_ACK_NOW;
        writeDataPiece(av, p, h.kind, flags, now);
        sent += bytes;
        // The same value of now is stored here and in the sentLog record below. If they differed,
        // sendResends would take the record for stale and the piece would miss its timeout.
        LePut32(p->header + kStoredTime, now);
        if (av->resendOn)
            OnSend(&nd->bbr, h.number, bytes, GetTimeInMicroSecond());
        // The encoder gets the piece with its stored header. A result of 0 is the signal that
        // there is parity to write.
        if (nd->fecOn && nd->fecParity != 0 &&
            avPutEncodeDataToFifo(&nd->enc, p->payload, p->payload_len, p->header) == 0)
            writeParity(av);
        if (av->resendOn) {
            // Until here frm_no held the frame key and pos the piece's place in the frame. Now
            // they become the piece number in two parts, so that an acknowledgement can find the
            // packet: number 0x1237 is stored under 0x1230 and 7. The test for position 0 above
            // has to come before this.
            p->frm_no = groupOf(h.number);
            p->pos = uint16_t(h.number & 0xF);
            kite_packet_FifoPut(nd->unacked, p);
            nd->sentLog.push_back({h.number, h.kind, now, h.counter});
        } else {
            // Without resending nothing can ask for the piece again, so it is freed at once and
            // leaves no sentLog record.
            kite_packet_Release(p);
        }
        // Both limits are tested after a piece has gone, so a call with data queued sends at least
        // one piece, even when unacked is already full.
        if ((av->resendOn && kite_packet_FifoSize(nd->unacked) >= av->resendBufSize) || (budget >= 0 && sent >= budget))
            break;
    }
    return sent;
}

// Takes a packet that the caller has already removed from unacked. Its key is unchanged, so a late
// acknowledgement can still find and free it in resendQ.
void moveToResend(AvNewChannel *nd, KitePacket *p)
{
    p->header[AVFEC_STORED_PIECE_OFF] = retransmitKind(p->header[AVFEC_STORED_PIECE_OFF]);
    kite_packet_FifoPut(nd->resendQ, p);
}

// Retransmissions up to budget; then the IO and data timeouts.
int64_t sendResends(IKiteAV *av, int64_t budget)
{
    AvNewChannel *nd = av->newChan;
    uint32_t now = avNowMs();
    int64_t sent = 0;
    // A budget of 0 skips both sending loops but not the timeouts below; a negative budget means
    // no limit.
    if (budget != 0) {
        // IO retransmissions are not held back by the budget, but they count towards it, so less
        // is left for data in the loop that follows.
        while (KitePacket *p = kite_packet_FifoGet(nd->ioResend)) {
            writeIoPiece(av, p);
            sent += AVNEW_OUTER_LEN + AVNEW_PIECE_LEN + p->payload_len;
            kite_packet_FifoPut(nd->ioUnacked, p);
        }
        while (sent < budget || budget < 0) {
            KitePacket *p = kite_packet_FifoGet(nd->resendQ);
            if (!p)
                break;
            // The header still has the piece number, frame and counter of the first transmission;
            // moveToResend changed only its kind.
            AVNewPieceHeader h = storedPiece(p);
            uint8_t flags = h.last ? AVNEW_FLAG_LAST_PIECE : 0;
            if (kite_packet_FifoCount(nd->resendQ) == 0)
                flags |= AVNEW_FLAG_ACK_NOW;
            // A retransmission goes out plain: its FEC group is long gone.
            p->header[AVFEC_STORED_FEC_OFF + 4] = 0;
            writeDataPiece(av, p, h.kind, flags, now);
            sent += AVNEW_OUTER_LEN + AVNEW_PIECE_LEN + p->payload_len;
            if (av->resendOn)
                OnReSend(&nd->bbr, h.number, GetTimeInMicroSecond());
            LePut16(p->header + kStoredResent, 1);
            LePut32(p->header + kStoredTime, now);
            // Back to unacked with a new stored time. The second sentLog record matches that time;
            // the first one no longer does and is skipped when its turn comes.
            kite_packet_FifoPut(nd->unacked, p);
            nd->sentLog.push_back({h.number, h.kind, now, h.counter});
        }
    }
    // IO timeouts.
    bool any = false;
    // Turns the queue exactly once: the count is fixed at the start, each packet is taken from the
    // front and either moved to ioResend or put at the back. The order is kept, and pieces put
    // back are not looked at twice.
    for (uint32_t n = kite_packet_FifoCount(nd->ioUnacked); n > 0; n--) {
        KitePacket *p = kite_packet_FifoGet(nd->ioUnacked);
        if (now - LeGet32(p->header) >= nd->ioResendMs) {
            kite_packet_FifoPut(nd->ioResend, p);
            any = true;
        } else {
            kite_packet_FifoPut(nd->ioUnacked, p);
        }
    }
    // The IO timeout doubles in a run that found a late piece, up to 65535 ms. A run without one
    // halves it while it is above 50, so 120 becomes 60, then 30, and stays there.
    if (any)
        nd->ioResendMs = uint16_t(std::min(2 * nd->ioResendMs, 0xFFFF));
    else if (nd->ioResendMs > 50)
        nd->ioResendMs = uint16_t(nd->ioResendMs / 2);
    // Data timeouts: records are in sending order; one whose packet was sent
    // again since (its stored time is newer) is stale.
    uint32_t wait = 100 + std::max(nd->srtt, nd->rto);
    bool moved = false;
    // The first record that is young enough ends the walk, since those behind it are younger
    // still. With srtt 60 and rto 200 a piece is late after 100 + 200 = 300 ms.
    while (!nd->sentLog.empty() && now - nd->sentLog.front().ms >= wait) {
        AvNewSentRecord r = nd->sentLog.front();
        nd->sentLog.pop_front();
        KitePacket *p = kite_packet_FifoSeekByFrmNoPos(nd->unacked, groupOf(r.number), uint16_t(r.number & 0xF));
        // No packet in unacked means it was acknowledged or already waits in resendQ. Looking
        // before taking leaves a packet with a stale record where it is.
        if (!p || LeGet32(p->header + kStoredTime) != r.ms)
            continue;
        p = kite_packet_FifoGetByFrmNoPos(nd->unacked, groupOf(r.number), uint16_t(r.number & 0xF));
        moveToResend(nd, p);
        moved = true;
    }
    // One doubling per run, however many pieces were late, so a burst of losses counts once.
    // avNewOnReport brings the value down again.
    if (moved)
        nd->rto = uint16_t(std::min(2 * uint32_t(nd->rto), 30000u));
    return sent;
}

// A request sent on its own, for times when no data packet carries the report block. It sets the
// same time stamp as writeDataPiece, so the two together keep to the 200 ms interval.
void writeReportRequest(IKiteAV *av, uint32_t now)
{
    AvNewChannel *nd = av->newChan;
    uint8_t pkt[AVNEW_REPORT_REQUEST_LEN];
    AVNew_WriteReportRequest(pkt, nd->nextTransport++, {uint16_t(now), nd->srtt});
    nd->lastReportReqMs = now;
    avNewWrite(av, pkt, sizeof pkt);
}

// Whether the reports fall behind: the last request went out before the last
// report came, yet that report answered an earlier one, and more than an RTT
// has passed since it. A report that answers the newest request, or one
// still on its way for a request sent since, says nothing of the RTT: on a
// link with a round trip far below the 200-ms request interval the time
// since the last report is mostly that interval.
bool reportOverdue(const AvNewChannel *nd, uint32_t now)
{
    // Without a first report there is nothing to measure from, and within one RTT of the last
    // report silence is normal.
    if (!nd->reportSeen || now - nd->lastReportMs <= nd->srtt)
        return false;
    // The signed difference orders the two times correctly across a clock wrap. Example: requests
    // at 1000 and 1200, a report at 1250 that echoes 1000, srtt 100. At 1400 the request at 1200
    // is still unanswered, so the reports are overdue.
    const bool requestBeforeReport = int32_t(nd->lastReportMs - nd->lastReportReqMs) >= 0;
    // The echo has only 16 bits, so the request time is cut to 16 bits for the comparison.
    return requestBeforeReport && nd->lastReportEcho != uint16_t(nd->lastReportReqMs);
}

// Bookkeeping after every data send: report requests, the RTT without
// reports, the acknowledged rate.
void dataBookkeeping(IKiteAV *av)
{
    AvNewChannel *nd = av->newChan;
    uint32_t now = avNowMs();
    // Reached only if no data packet has carried a request for 200 ms, which is the case on an
    // idle channel.
    if (av->resendOn && now - nd->lastReportReqMs >= 200)
        writeReportRequest(av, now);
    if (now - nd->last250Ms >= 250) {
        // On the first pass last250Ms is 0 and the difference would be the whole clock value, so
        // nothing is added to the RTT.
        uint32_t elapsed = nd->last250Ms == 0 ? 0 : now - nd->last250Ms;
        nd->last250Ms = now;
        // Grown only while data waits for its first report.
        if (!nd->reportSeen && av->resendOn && !nd->sentLog.empty())
            nd->srtt = uint16_t(std::min(uint32_t(nd->srtt) + elapsed, 30000u));
        else if (reportOverdue(nd, now))
            nd->srtt = uint16_t(std::min((nd->srtt * 1.5 + (now - nd->lastReportMs) * 8.5) / 10, 30000.0));
    }
    // The rate is in KiB per window of at least one second and is averaged with the previous
    // figure: 100 before and 200 now gives 150. The first non-zero sample is taken as it is.
    // avNewOnAck fills the byte count that is cleared here.
    if (now - nd->last1000Ms >= 1000) {
        nd->last1000Ms = now;
        uint32_t kb = nd->ackedBytesSec / 1024;
        nd->kbps = nd->kbps == 0 ? kb : (nd->kbps + kb) / 2;
        nd->ackedBytesSec = 0;
    }
}

} // namespace

// The periodic task made by newStarted, with the channel as its user pointer. A tick that finds
// the lock taken is skipped; the queues keep their content and a later tick sends it.
void KAV_BBR_SendTask(KiteTask *, uint32_t, uint16_t, void *user, int)
{
    auto *av = static_cast<IKiteAV *>(user);
    // Never wait for the channel here: see the locking note of the header.
    if (pthread_mutex_trylock(&av->lock) != 0)
        return;
    if (av->newChan && av->started)
        avNewSendStep(av);
    pthread_mutex_unlock(&av->lock);
}

// The callback that newReset gives to the pacer; avNewSendStep reaches it through TrySend, with
// av->lock held. Returns the bytes written, or -1 when it was called too early and did nothing.
int KAV_BBR_DoSend(void *user, uint32_t budget)
{
    auto *av = static_cast<IKiteAV *>(user);
    AvNewChannel *nd = av->newChan;
    uint64_t now = GetTimeInMicroSecond();
    // Both the task and avNewSendFrame drive this function, so frames in quick succession would
    // otherwise cause a run each. The limit keeps runs at least 5001 us apart.
    if (now - nd->lastDoSendUs < 5001)
        return -1;
    nd->lastDoSendUs = now;
    int64_t sent = sendIoPieces(av, budget);
    // These packets are complete: the payload is written as it stands, with no outer header and no
    // transport number drawn here.
    while (KitePacket *p = kite_packet_FifoGet(nd->immediate)) {
        avNewWrite(av, p->payload, p->payload_len);
        sent += p->payload_len;
        kite_packet_Release(p);
    }
    // Without resending there is no window to respect, so all queued data goes out. sendResends
    // still has to run, because IO messages are acknowledged and resent in this mode too.
    if (!av->resendOn) {
        sent += sendNewData(av, -1);
        sent += sendResends(av, -1);
        avNewMaybeAck(av, avNowMs());
        dataBookkeeping(av);
        return int(std::min<int64_t>(sent, INT32_MAX));
    }
    avNewMaybeAck(av, avNowMs());
    uint32_t half = GetMss(&nd->bbr) / 2;
    if (budget != 0) {
        // Retransmissions come first and new data gets what they leave: a budget of 6000 with 2000
        // resent allows 4000 of new data. The bytes already sent for IO and immediate packets are
        // not taken off.
        int64_t r = sendResends(av, budget);
        sent += r;
        if (r < budget)
            sent += sendNewData(av, budget - r);
    } else {
        // With no budget a trickle still goes out. Each loop writes at least one piece before half
        // an MSS stops it, so losses can be repaired while the window is closed.
        sent += sendResends(av, half);
        uint32_t ms = avNowMs();
        // New data in this state is limited to one small burst per RTT, and not more often than
        // every 200 ms. Its acknowledgements show whether the path has recovered.
        if (ms - nd->lastProbeMs > std::max<uint32_t>(nd->srtt, 200)) {
            nd->lastProbeMs = ms;
            sent += sendNewData(av, half);
        }
    }
    dataBookkeeping(av);
    return int(std::min<int64_t>(sent, INT32_MAX));
}

// Hands the current window, rate, in-flight and MSS of the congestion state to the pacer, which
// calls KAV_BBR_DoSend. Needs av->lock and an existing channel.
void avNewSendStep(IKiteAV *av)
{
    AvNewChannel *nd = av->newChan;
    BbrState *b = &nd->bbr;
    int limited =
        TrySend(&nd->pacer, GetCwnd(b), GetPacingRate(b), GetInFlight(b), GetMss(b), 0, GetTimeInMicroSecond());
    // The state is told when the amount sent did not test the link, so that low delivery rates
    // from such a phase are not read as its bandwidth.
    if (limited || GetMode(b) == BBR_PROBE_RTT)
        OnAppLimited(b);
}

// Empties the data queues only; IO messages and the number counters stay. The sentLog goes too,
// because its records refer to packets that have just been freed.
void avNewDropSendQueues(AvNewChannel *nd)
{
    for (KitePacketFifo *f : {nd->avSend, nd->resendQ, nd->unacked})
        kite_packet_FifoEmpty(f);
    nd->sentLog.clear();
}

// The way out for every packet built here. The callers in the send loops ignore the result: a
// piece whose write failed is still queued as unacknowledged and is sent again on timeout.
int avNewWrite(IKiteAV *av, const uint8_t *pkt, size_t len)
{
    int r = av->transport->write(av->transport, pkt, int(len));
    avNoteWriteResult(av, r);
    return r;
}

// Cuts a message into numbered IO pieces and queues them all or none. It neither writes nor waits,
// and firstNo and lastNo tell a caller which numbers to cancel later.
int avPutDataToIOFrameFifo(IKiteAV *av, uint32_t type, const uint8_t *data, uint32_t len, uint32_t msgNo,
                           uint8_t subtype, uint16_t *firstNo, uint16_t *lastNo)
{
    AvNewChannel *nd = av->newChan;
    // The first piece also carries the 4-byte type, so its data room is AVNEW_IO_FIRST_MAX; the
    // rest is cut by 1024. A length of that maximum plus 1025 gives 1 + (1025 + 1023) / 1024 = 3
    // pieces. An empty message still gives one piece, with just the type.
    uint32_t count = len <= AVNEW_IO_FIRST_MAX ? 1 : 1 + (len - AVNEW_IO_FIRST_MAX + 1023) / 1024;
    // Pieces are collected here first. If an allocation fails, nothing has reached ioSend and
    // nextIo has not moved, so the peer sees no partial message and no gap.
    std::vector<KitePacket *> made;
    uint32_t off = 0;
    uint16_t no = nd->nextIo;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t room = i == 0 ? AVNEW_IO_FIRST_MAX : AVNEW_MAX_PAYLOAD;
        uint32_t n = std::min(room, len - off);
        uint8_t body[AVNEW_MAX_PAYLOAD];
        uint32_t blen = 0;
        if (i == 0) {
            LePut32(body, type);
            blen = 4;
        }
        if (n > 0)
            memcpy(body + blen, data + off, n);
        blen += n;
        off += n;
        uint8_t hdr[kIoStoredLen] = {};
        AVNewPieceHeader ph;
        ph.kind = 0;
        // IO pieces use the last-piece field for the message subtype. The end of the message
        // follows from count and index.
        ph.last = subtype;
        ph.number = uint16_t(no + i);
        ph.count = uint16_t(count);
        ph.index = uint16_t(i);
        ph.length = uint16_t(blen);
        // All pieces of a message share the message number in the frame field.
        ph.frame_no = msgNo;
        AVNew_WritePiece(hdr + 4, ph);
        KitePacket *p = kite_packet_Alloc(body, blen, hdr, kIoStoredLen, 0);
        if (!p) {
            for (KitePacket *q : made)
                kite_packet_Release(q);
            return AV_ER_OUT_OF_MEMORY;
        }
        // The whole piece number is the key here, not a group and position as for data, because
        // the IO queues are scanned and not searched.
        p->frm_no = ph.number;
        made.push_back(p);
    }
    for (KitePacket *p : made)
        kite_packet_FifoPut(nd->ioSend, p);
    nd->nextIo = uint16_t(no + count);
    if (firstNo)
        *firstNo = no;
    if (lastNo)
        *lastNo = uint16_t(no + count - 1);
    return 0;
}

// For messages the channel sends on its own. They go out with a coming send step, and this call
// does not wait for the acknowledgement.
int avNewSendInternal(IKiteAV *av, uint32_t type, const uint8_t *data, uint32_t len)
{
    return avPutDataToIOFrameFifo(av, type, data, len, av->newChan->nextIoMsg++, AVNEW_SUB_IOCTRL_INTERNAL, nullptr,
                                  nullptr);
}

int _avSetClientMaxBufSize(IKiteAV *av, uint32_t kb)
{
    uint8_t body[4];
    LePut32(body, kb);
    AvNewChannel *nd = av->newChan;
    // The message number is passed first and counted up only on success, so a failed attempt
    // leaves it for the next message.
    int r = avPutDataToIOFrameFifo(av, AVNEW_IO_SERVER_BUF_SIZE, body, sizeof body, nd->nextIoMsg,
                                   AVNEW_SUB_IOCTRL_INTERNAL, nullptr, nullptr);
    if (r == 0)
        nd->nextIoMsg++;
    return r;
}

// Counts distinct frames, not pieces: a frame of five pieces, two of them resent, has up to seven
// records but one counter. Audio and video use separate sets because their counters run separately
// and can be equal.
int _avGetResendQueueFrameCount(IKiteAV *av, uint32_t *video, uint32_t *audio)
{
    try {
        std::set<uint32_t> a, v;
        for (const AvNewSentRecord &r : av->newChan->sentLog)
            (r.kind == AVNEW_TYPE_AUDIO || r.kind == AVNEW_TYPE_AUDIO_RESEND ? a : v).insert(r.counter);
        *video = uint32_t(v.size());
        *audio = uint32_t(a.size());
        return 0;
    } catch (const std::bad_alloc &) {
        return AV_ER_OUT_OF_MEMORY;
    }
}

// ---- acknowledgements and reports at the sender --------------------------------------

void avNewOnAck(IKiteAV *av, const AVNewAck &ack)
{
    AvNewChannel *nd = av->newChan;
    // Numbers past the last one sent name nothing: the walks below and the
    // sample recorder's stay within what was sent, whatever the peer claims.
    const uint16_t lastSent = uint16_t(nd->nextData - 1);
    // Example: with nextData at 100, a claimed base of 5000 is cut to 99.
    const uint16_t a = comparePacketNo(ack.base, lastSent) > 0 ? lastSent : ack.base;
    const uint16_t b = comparePacketNo(ack.highest, lastSent) > 0 ? lastSent : ack.highest;
    const uint16_t n = ack.io_ack;
    uint32_t freed = 0;
    // Trims only the front. A covered record behind an uncovered one may stay; sendResends drops
    // it later, when it finds no packet for it.
    while (!nd->sentLog.empty() && comparePacketNo(nd->sentLog.front().number, a) <= 0)
        nd->sentLog.pop_front();
    // Whole groups below the base's own go first. For a base of 0x1237 that is everything under
    // 0x1230; the loop further down then takes 0x1230 to 0x1237 one by one. resendQ is treated
    // alike, since a piece may be acknowledged while it waits to be resent.
    freed += uint32_t(kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(nd->unacked, groupOf(a)));
    freed += uint32_t(kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(nd->resendQ, groupOf(a)));
    // What the base covers inside its own group.
    for (uint16_t j = groupOf(a); comparePacketNo(j, a) <= 0; j++) {
        for (KitePacketFifo *f : {nd->unacked, nd->resendQ}) {
            if (KitePacket *p = kite_packet_FifoGetByFrmNoPos(f, groupOf(j), uint16_t(j & 0xF))) {
                freed += p->payload_len;
                kite_packet_Release(p);
            }
        }
    }
    // The IO acknowledgement is cumulative: pieces up to n are freed and the others put back in
    // order. The numbers have 16 bits and wrap, hence comparePacketNo and not a plain comparison.
    for (KitePacketFifo *f : {nd->ioUnacked, nd->ioResend}) {
        for (uint32_t c = kite_packet_FifoCount(f); c > 0; c--) {
            KitePacket *p = kite_packet_FifoGet(f);
            if (comparePacketNo(uint16_t(p->frm_no), n) <= 0) {
                freed += p->payload_len;
                kite_packet_Release(p);
            } else {
                kite_packet_FifoPut(f, p);
            }
        }
    }
    nd->ackedBytesSec += freed;
    // Done means that every IO piece queued so far is acknowledged, not just this message: with
    // nextIo at 8, n must be 7. While the peer reports a pending clean the waiting sender is held.
    // avSendIOCtrlFrame polls the flag.
    if (nd->ioInFlight && comparePacketNo(uint16_t(n + 1), nd->nextIo) >= 0 && !ack.clean_pending)
        nd->ioAcked = 1;

    uint32_t now = avNowMs();
    // Beyond the base the acknowledgement is selective. It covers the range up to b, apart from
    // the pieces it lists as missing.
    if (comparePacketNo(b, a) > 0) {
        // The 16-bit subtraction handles the wrap: a = 65534 and b = 2 give a span of 4.
        uint32_t span = uint16_t(b - a);
        // The missing entries are distances from a, and those beyond the span are ignored. With a
        // = 100, b = 105 and entries 2 and 3, pieces 102 and 103 are missing while 101, 104 and
        // 105 have arrived.
        std::vector<uint8_t> listed(span + 1, 0);
        for (uint16_t i = 0; i < ack.count; i++)
            if (ack.missing[i] <= span)
                listed[ack.missing[i]] = 1;
        // Reference time: when b was sent, unless it was sent again lately.
        bool haveRef = false;
        uint32_t ref = now;
        for (KitePacketFifo *f : {nd->unacked, nd->resendQ}) {
            if (KitePacket *p = kite_packet_FifoSeekByFrmNoPos(f, groupOf(b), uint16_t(b & 0xF))) {
                uint32_t t = LeGet32(p->header + kStoredTime);
                // If b was resent within the last RTT, the acknowledgement may belong to its
                // earlier transmission, so the stored time would mislead. The reference then stays
                // at the current time.
                if (LeGet16(p->header + kStoredResent) == 0 || now - t > nd->srtt) {
                    ref = t;
                    haveRef = true;
                }
                break;
            }
        }
        if (!haveRef && ack.count == 0)
            ref = 0;
        for (uint32_t off = 1; off <= span; off++) {
            uint16_t j = uint16_t(a + off);
            if (listed[off]) {
                KitePacket *p = kite_packet_FifoSeekByFrmNoPos(nd->unacked, groupOf(j), uint16_t(j & 0xF));
                // A missing piece is resent only if it left clearly before the reference, which
                // allows for packets that overtake each other. With srtt 80 the margin is 20 ms: a
                // piece sent at 1000 stays for a reference of 1015 and moves for 1025. One already
                // in resendQ is not found here and so not moved twice.
                if (p && ref != 0 && int32_t(ref - LeGet32(p->header + kStoredTime)) > nd->srtt / 4)
                    moveToResend(nd, kite_packet_FifoGetByFrmNoPos(nd->unacked, groupOf(j), uint16_t(j & 0xF)));
                continue;
            }
            // Not listed means received, so the piece is freed from whichever queue holds it and
            // counted towards the acknowledged rate.
            for (KitePacketFifo *f : {nd->unacked, nd->resendQ}) {
                if (KitePacket *p = kite_packet_FifoGetByFrmNoPos(f, groupOf(j), uint16_t(j & 0xF))) {
                    nd->ackedBytesSec += p->payload_len;
                    kite_packet_Release(p);
                }
            }
        }
    }
    // The congestion state gets the limited a and b, not the raw values of the message.
    if (av->resendOn)
        OnACK(&nd->bbr, a, b, GetTimeInMicroSecond(), ack.count, ack.missing);
}

void avNewOnReport(IKiteAV *av, const AVNewReport &r)
{
    AvNewChannel *nd = av->newChan;
    uint32_t now = avNowMs();
    // Both clocks are cut to 16 bits and so is the difference: 10 now against an echo of 65530
    // gives 16 ms.
    uint32_t sample = uint16_t(uint16_t(now) - r.echo_ms);
    // The first report replaces the starting values, including an RTT that dataBookkeeping has let
    // grow in the meantime.
    if (!nd->reportSeen) {
        nd->srtt = uint16_t(std::max<uint32_t>(sample, 20));
        nd->lossPercent = r.loss_percent;
    } else {
        // The new sample weighs 85 %, and 20 ms are added on top: a sample of 40 with srtt 100
        // gives (340 + 150) / 10 + 20 = 69.
        double v = (sample * 8.5 + nd->srtt * 1.5) / 10 + 20;
        nd->srtt = uint16_t(std::clamp(v, 20.0, 30000.0));
        // The new loss weighs 60 %, rounded by the added 5: 10 % after 0 % gives 65 / 10 = 6.
        // fecAssign uses the result to size its groups.
        nd->lossPercent = uint16_t((r.loss_percent * 6 + nd->lossPercent * 4 + 5) / 10);
    }
    // Moves a tenth of the way towards the RTT: rto 400 with an RTT of 100 gives (100 + 3420) / 10
    // + 20 = 372. The lower limit of 200 also keeps rto - 20 from wrapping below zero at the next
    // report.
    uint32_t t = (std::max<uint32_t>(sample, nd->srtt) + 9 * (uint32_t(nd->rto) - 20)) / 10 + 20;
    nd->rto = uint16_t(std::clamp<uint32_t>(t, 200, 30000));
    nd->reportSeen = 1;
    // These two feed reportOverdue, which needs to know when the last report came and which
    // request it answered.
    nd->lastReportMs = now;
    nd->lastReportEcho = r.echo_ms;
}

// ---- application calls ---------------------------------------------------------------

int avPutDataToAVFrameFifo(IKiteAV *av, const uint8_t *piece, uint32_t len, uint32_t key, uint32_t frameLen,
                           uint32_t infoLen, uint32_t index, uint8_t kind)
{
    AvNewChannel *nd = av->newChan;
    const uint32_t count = (frameLen + infoLen + 1023) / 1024;
    uint8_t hdr[kStoredLen] = {};
    AVNewPieceHeader ph;
    ph.kind = kind;
    ph.last = index + 1 == count ? 1 : 0;
    ph.count = uint16_t(count);
    // The last piece does not need its index, which is count - 1, so the field carries the length
    // of the frame info instead. avNewSendFrame refuses info above 0xFFFF bytes, so it fits.
    ph.index = ph.last ? uint16_t(infoLen) : uint16_t(index);
    ph.length = uint16_t(len);
    AVNew_WritePiece(hdr + AVFEC_STORED_PIECE_OFF, ph);
    LePut32(hdr + kStoredTime, avNowMs());
    KitePacket *p = kite_packet_Alloc(piece, len, hdr, kStoredLen, 0);
    if (!p) {
        // No partial frame stays queued.
        for (uint32_t c = kite_packet_FifoCount(nd->avSend); c > 0; c--) {
            // One turn of the queue: pieces of this frame are freed and those of other frames keep
            // their order. The caller holds the lock for the whole frame, so none of its pieces
            // has been sent yet.
            KitePacket *q = kite_packet_FifoGet(nd->avSend);
            if (q->frm_no == key)
                kite_packet_Release(q);
            else
                kite_packet_FifoPut(nd->avSend, q);
        }
        return AV_ER_OUT_OF_MEMORY;
    }
    // Temporary key for the time in avSend: the frame key serves the clean-up above, and position
    // 0 tells sendNewData where a frame begins. Both are replaced at sending.
    p->frm_no = key;
    p->pos = uint16_t(index);
    kite_packet_FifoPut(nd->avSend, p);
    return 0;
}

int avNewSendFrame(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    // Kind 0 is video and 1 is audio; other kinds are accepted and ignored.
    if (kind != 0 && kind != 1)
        return 0;
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (!data || size < 1 || infoSize < 0 || (infoSize > 0 && !info))
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_NOT_STARTED;
    int r = avSessionFlagError(av);
    if (r == 0)
        r = _AvCheckChannelLastStatus(av);
    if (r == 0)
        r = avStopError(av);
    if (r != 0)
        return r;
    AvNewChannel *nd = av->newChan;
    const auto *d = static_cast<const uint8_t *>(data);
    const auto *inf = static_cast<const uint8_t *>(info);
    // Video without at least three bytes of info is sent as a key frame, as is video whose third
    // info byte is 1.
    uint8_t type =
        kind == 1 ? AVNEW_TYPE_AUDIO : (infoSize < 3 || inf[2] == 1 ? AVNEW_TYPE_VIDEO_KEY : AVNEW_TYPE_VIDEO);
    uint32_t total = uint32_t(size) + uint32_t(infoSize > 0 ? infoSize : 0);
    const bool asl = kind == 0 && av->resendOn && is_ASL_enabled(av->asl);
    // The queue level is tested without the new frame, so an accepted frame may lift it above the
    // limit: with room for 1000 KB and 900 queued, a frame of 500 still gets in. The next one then
    // waits until the level has fallen.
    if (bytesQueued(nd) >= av->resendBufSize || total >= av->resendBufSize || infoSize > 0xFFFF) {
        r = AV_ER_EXCEED_MAX_SIZE;
    } else if (asl && (r = avAslCleanStep(av)) != 0) {
        // A clean holds video until the buffer reset and the drain after it.
    } else {
        uint32_t count = (total + 1023) / 1024;
        uint32_t key = ++nd->frameKey;
        // Data and info are joined first, because the cut at every 1024 bytes may put the end of
        // one and the start of the other into the same piece.
        std::vector<uint8_t> whole(d, d + size);
        if (infoSize > 0)
            whole.insert(whole.end(), inf, inf + infoSize);
        for (uint32_t i = 0; i < count && r == 0; i++) {
            uint32_t off = i * 1024;
            r = avPutDataToAVFrameFifo(av, whole.data() + off, std::min<uint32_t>(1024, total - off), key,
                                       uint32_t(size), uint32_t(infoSize > 0 ? infoSize : 0), i, type);
        }
        // The pieces under this key have been removed from avSend, so the key can be used again.
        if (r != 0)
            nd->frameKey--;
    }
    // Runs for refused frames as well, so that a full queue gets a chance to drain before the
    // caller tries again.
    avNewSendStep(av);
    if (r != 0)
        return r;
    // Audio shares the send buffer, so both kinds count and either may begin
    // a record; the level is worked out on the next video frame.
    if (avStatsAdd(av, kind == 1 ? 5 : 1, uint32_t(size)))
        nd->aslDue = 1;
    // Audio can set the flag but leaves it for the next video frame. The frame is already queued
    // at this point, so an error from avAslCheck does not mean that it was dropped.
    if (asl && nd->aslDue) {
        nd->aslDue = 0;
        return avAslCheck(av);
    }
    return 0;
}

// Queues a message and blocks until the peer has acknowledged it. There is no time limit: the wait
// ends by acknowledgement, by a session, stop or channel error, or by ioctrlExit. One message at a
// time may be in flight.
int avSendIOCtrlFrame(IKiteAV *av, uint32_t type, const void *data, int len, uint8_t subtype)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (len < 0 || len > 0x1FFFF || (len > 0 && !data))
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    AvNewChannel *nd = av->newChan;
    if (nd->ioInFlight)
        return AV_ER_IOCTRL_BUSY;
    // Only user messages are refused during a clean; internal ones may pass.
    if (subtype == AVNEW_SUB_IOCTRL_USER && nd->cleanPending)
        return AV_ER_CLEAN_BUSY;
    int r = _AvCheckChannelLastStatus(av);
    if (r != 0)
        return r;
    uint32_t msg = nd->nextIoMsg++;
    uint16_t first = 0, last = 0;
    r = avPutDataToIOFrameFifo(av, type, static_cast<const uint8_t *>(data), uint32_t(len), msg, subtype, &first,
                               &last);
    if (r != 0) {
        nd->nextIoMsg--;
        return r;
    }
    // Set before the first sleep, because avNewOnAck reports completion only while a message is in
    // flight.
    nd->ioInFlight = 1;
    nd->ioAcked = 0;
    nd->ioMsg = msg;
    nd->ioType = type;
    nd->ioLastPiece = last;
    av->ioctrlAwaiting = -1;
    av->ioctrlExit = 0;
    sendIoPieces(av, 0);
    for (;;) {
        // Tested first, so a message that was acknowledged counts as sent even if the session
        // failed or a cancel came at the same moment.
        if (nd->ioAcked) {
            r = 0;
            break;
        }
        if ((r = avSessionFlagError(av)) != 0 || (r = avStopError(av)) != 0 || (r = _AvCheckChannelLastStatus(av)) != 0)
            break;
        if (av->ioctrlExit) {
            r = AV_ER_IOCTRL_CANCELLED;
            avNewCancelMessage(av, type, msg, first, last);
            break;
        }
        // The lock is given up while sleeping. The send task and the handling of acknowledgements
        // need it, so without this the wait could not end.
        avSleepUnlocked(av, 5);
    }
    nd->ioInFlight = 0;
    av->ioctrlAwaiting = 0;
    return r;
}

// Withdraws a message by its range of piece numbers: what is still queued is freed, and one cancel
// piece is queued to tell the peer. Needs av->lock.
void avNewCancelMessage(IKiteAV *av, uint32_t type, uint32_t msg, uint16_t first, uint16_t last)
{
    AvNewChannel *nd = av->newChan;
    // The peer drops what it has of the message.
    uint8_t body[12];
    LePut32(body, type);
    LePut32(body + 4, msg);
    LePut16(body + 8, last);
    LePut16(body + 10, 0);
    for (KitePacketFifo *f : {nd->ioSend, nd->ioUnacked, nd->ioResend}) {
        for (uint32_t c = kite_packet_FifoCount(f); c > 0; c--) {
            KitePacket *p = kite_packet_FifoGet(f);
            // The range is inclusive at both ends and compared with wrap in mind, since a message
            // may run from 65534 to 1.
            if (comparePacketNo(uint16_t(p->frm_no), first) >= 0 && comparePacketNo(uint16_t(p->frm_no), last) <= 0)
                kite_packet_Release(p);
            else
                kite_packet_FifoPut(f, p);
        }
    }
    uint8_t hdr[kIoStoredLen] = {};
    AVNewPieceHeader ph;
    ph.last = AVNEW_SUB_IOCTRL_CANCEL;
    // The cancel piece takes the number of the message's last piece, so nextIo does not move and
    // the usual IO acknowledgement frees it.
    ph.number = last;
    ph.count = 1;
    ph.length = sizeof body;
    ph.frame_no = msg;
    AVNew_WritePiece(hdr + 4, ph);
    if (KitePacket *p = kite_packet_Alloc(body, sizeof body, hdr, kIoStoredLen, 0)) {
        p->frm_no = last;
        kite_packet_FifoPut(nd->ioSend, p);
    }
}

// Sends a client's request and waits for the answer, not just for the acknowledgement. The answer
// arrives through the record in nd->pending, which lives on this call's stack and so has to leave
// the list before the return.
int avSendRequest(IKiteAV *av, AvCtrlRequest *req, unsigned timeoutMs)
{
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (!req)
        return AV_ER_BAD_ARGUMENT;
    switch (req->type) {
    case AVNEW_IO_TOKEN_REQUEST:
    case AVNEW_IO_TOKEN_DELETE:
    case AVNEW_IO_IDENTITY_REQUEST:
    case AVNEW_IO_ABILITY_REQUEST:
    case AVNEW_IO_CHANGE_PASSWORD:
    case AVNEW_IO_JSON_REQUEST: break;
    default: return AV_ER_BAD_ARGUMENT;
    }
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    if (av->server)
        return AV_ER_UNSUPPORTED;
    if (req->type == AVNEW_IO_CHANGE_PASSWORD) {
        // Only a device that logs in with an authentication key has one to change.
        int kind = kiteav_Session().authType(av->sid);
        // Three outcomes: -1 is unsupported, 0 goes on to send the request, and other values
        // return success with nothing sent.
        if (kind == -1)
            return AV_ER_UNSUPPORTED;
        if (kind != 0)
            return 0;
    }
    AvNewChannel *nd = av->newChan;
    // The message number is only read here and counted up once the pieces are queued; the serial
    // is used up either way.
    AvNewPending rec{nd->nextIoMsg, nd->nextSerial++, req, 0};
    std::vector<uint8_t> body;
    avCtrlBuildRequest(*req, av->peerVersion > 10, rec.serial, &body);
    uint16_t first = 0, last = 0;
    int r = avPutDataToIOFrameFifo(av, req->type, body.data(), uint32_t(body.size()), rec.msg,
                                   AVNEW_SUB_IOCTRL_INTERNAL, &first, &last);
    if (r != 0)
        return r;
    nd->nextIoMsg++;
    // Entered before the lock is first released, so even a quick answer finds the record.
    nd->pending.push_back(&rec);
    uint32_t start = avNowMs();
    for (;;) {
        if (rec.done) {
            r = req->error;
            break;
        }
        if ((r = avSessionFlagError(av)) != 0 || (r = avStopError(av)) != 0)
            break;
        // A timeout of 0 means no limit. As the loop sleeps 50 ms at a time, a limit of 120 ms is
        // noticed at about 150.
        if (timeoutMs != 0 && avNowMs() - start >= timeoutMs) {
            avNewCancelMessage(av, req->type, rec.msg, first, last);
            r = AV_ER_TIME_OUT;
            break;
        }
        avSleepUnlocked(av, 50);
    }
    // The channel may have been released while this call slept.
    if (av->newChan == nd) {
        auto it = std::find(nd->pending.begin(), nd->pending.end(), &rec);
        if (it != nd->pending.end())
            nd->pending.erase(it);
    }
    return r;
}

// Discards the data that is queued or unacknowledged, tells the peer where the sequence goes on
// and waits until resetPending is cleared. The second argument is not used.
int _avNewServResetBuffer(IKiteAV *av, int, unsigned timeoutMs)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    AvNewChannel *nd = av->newChan;
    if (nd->resetPending)
        return AV_ER_CLEAN_BUSY;
    avNewDropSendQueues(nd);
    nd->resetSerial++;
    AVNewBufferMsg m;
    m.serial = nd->resetSerial;
    // The reset takes a data number of its own: with nextData at 500 it is 500 and the next piece
    // is 501. The peer can thus tell pieces before the reset from those after it. nextFrame is
    // only announced, not used up.
    m.number = nd->nextData++;
    m.frame = nd->nextFrame;
    // The packets the congestion state was tracking have just been dropped and will not be sent
    // again, so it starts afresh.
    ResetBBR(&nd->bbr);
    // Set before the message is queued and taken back if that fails, so that a failed attempt does
    // not block later resets.
    nd->resetPending = 1;
    uint8_t body[8];
    size_t n = AVNew_WriteBufferMsg(body, AVNEW_IO_SERVER_RESET, m);
    int r = avNewSendInternal(av, AVNEW_IO_SERVER_RESET, body, uint32_t(n));
    if (r != 0) {
        nd->resetPending = 0;
        return r;
    }
    uint32_t start = avNowMs();
    for (;;) {
        if (!nd->resetPending)
            return 0;
        if ((r = avSessionFlagError(av)) != 0 || (r = avStopError(av)) != 0)
            break;
        if (timeoutMs != 0 && avNowMs() - start >= timeoutMs) {
            r = AV_ER_TIME_OUT;
            break;
        }
        avSleepUnlocked(av, 50);
    }
    nd->resetPending = 0;
    return r;
}

// Fills bytes 4 to 35 of the record and leaves the first four alone, so the caller must provide at
// least 36 bytes.
int _avStatusCheck(IKiteAV *av, uint8_t *record)
{
    if (!record)
        return AV_ER_BAD_ARGUMENT;
    if (!__atomic_load_n(&av->newerInForce, __ATOMIC_ACQUIRE) || !av->newChan)
        return AV_ER_UNSUPPORTED;
    AvNewChannel *nd = av->newChan;
    uint32_t dbg[5];
    GetDebugInfo(&nd->bbr, dbg);
    LePut32(record + 4, 0x03030400);
    LePut16(record + 8, nd->srtt);
    LePut16(record + 10, nd->lossPercent);
    // The rate is wider than its 16-bit field, so it is capped at 65535 instead of being cut.
    LePut16(record + 12, uint16_t(std::min<uint32_t>(nd->kbps, 0xFFFF)));
    LePut16(record + 14, 0);
    for (int i = 0; i < 5; i++)
        LePut32(record + 16 + 4 * i, dbg[i]);
    return 0;
}

// ---- the seam --------------------------------------------------------------------------

namespace {

// Builds a new channel in place of the old one. The order matters: the old one is released first,
// and the pacer gets its callback last, when all that KAV_BBR_DoSend uses exists.
int newReset(IKiteAV *av)
{
    const KiteAvNewDialect *ops = avNewDialectOps();
    ops->release(av);
    auto *nd = new (std::nothrow) AvNewChannel;
    if (!nd)
        return AV_ER_OUT_OF_MEMORY;
    // Attached before the queues are made, so that after a failure part-way a later release still
    // reaches what was allocated.
    av->newChan = nd;
    nd->avSend = kite_packet_FifoNew(KITE_FIFO_LIST);
    nd->ioSend = kite_packet_FifoNew(KITE_FIFO_LIST);
    nd->immediate = kite_packet_FifoNew(KITE_FIFO_LIST);
    // These two are looked up by group and position, so they are ordered, with 16-bit keys to
    // match the piece numbers. avSend and the IO sending queues are lists, worked from the front.
    nd->unacked = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    nd->resendQ = kite_packet_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    nd->ioUnacked = kite_packet_FifoNew(KITE_FIFO_LIST);
    nd->ioResend = kite_packet_FifoNew(KITE_FIFO_LIST);
    nd->frames = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    nd->videoReady = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    nd->audioReady = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    nd->ioStore = kite_packet_FifoNew(KITE_FIFO_ORDERED);
    nd->ioReady = kite_packet_FifoNew(KITE_FIFO_LIST);
    for (KitePacketFifo *f : {nd->avSend, nd->ioSend, nd->immediate, nd->unacked, nd->resendQ, nd->ioUnacked,
                              nd->ioResend, nd->frames, nd->videoReady, nd->audioReady, nd->ioStore, nd->ioReady})
        if (!f)
            return AV_ER_OUT_OF_MEMORY;
    if (avFecEncoderInit(&nd->enc) != 0 || avFecDecoderInit(&nd->dec, avNewFecDeliver, av) != 0)
        return AV_ER_OUT_OF_MEMORY;
    if (InitBBR(&nd->bbr) != 0)
        return AV_ER_OUT_OF_MEMORY;
    // Tells newRelease that InitBBR succeeded and DeinitBBR is due.
    nd->bbrReady = 1;
    InitPacingSender(&nd->pacer);
    SetSendInferface(&nd->pacer, KAV_BBR_DoSend, av);
    return 0;
}

// Does nothing without a channel, so newReset can call it at any time.
void newRelease(IKiteAV *av)
{
    AvNewChannel *nd = av->newChan;
    if (!nd)
        return;
    // The task goes first, as its ticks use the queues and state that are freed below.
    kite_TaskMng_DeleteIfExist(&nd->task);
    for (KitePacketFifo *f : {nd->avSend, nd->ioSend, nd->immediate, nd->unacked, nd->resendQ, nd->ioUnacked,
                              nd->ioResend, nd->frames, nd->videoReady, nd->audioReady, nd->ioStore, nd->ioReady})
        kite_packet_FifoRelease(f);
    avFecEncoderRelease(&nd->enc);
    avFecDecoderRelease(&nd->dec);
    if (nd->bbrReady)
        DeinitBBR(&nd->bbr);
    delete nd;
    av->newChan = nullptr;
}

// A second call finds the task and returns, so each channel gets one task and at most one buffer
// size message from here.
void newStarted(IKiteAV *av)
{
    AvNewChannel *nd = av->newChan;
    if (!nd || nd->task)
        return;
    nd->task = kite_TaskMng_Create(10, 0, 0, KAV_BBR_SendTask, av);
    // The peer's receive limit follows this side's resend buffer.
    if (av->server)
        _avSetClientMaxBufSize(av, av->resendBufSize / 1024);
}

int newSendIOCtrl(IKiteAV *av, uint32_t type, const void *payload, int size)
{
    return avSendIOCtrlFrame(av, type, payload, size, AVNEW_SUB_IOCTRL_USER);
}

// The size check comes before the cast, since the record arrives untyped. A negative timeout
// becomes 0, which means waiting without limit.
int newControlRequest(IKiteAV *av, int, void *record, int size, int timeoutMs)
{
    if (!record || size != int(sizeof(AvCtrlRequest)))
        return AV_ER_BAD_ARGUMENT;
    return avSendRequest(av, static_cast<AvCtrlRequest *>(record), unsigned(timeoutMs < 0 ? 0 : timeoutMs));
}

// Codes 0 to 2 all reset the server buffer, with the value as timeout in ms; the others clean on
// the client side and differ only in the flags, 3 and 5 being the same.
int newBufferControl(IKiteAV *av, const AvBufferControl *rec)
{
    switch (rec->code) {
    case 0:
    case 1:
    case 2: return _avNewServResetBuffer(av, int(rec->code), rec->value);
    case 3:
    case 5: return avClientCleanBufNew(av, 1, 1, 1);
    case 4:
    case 7: return avClientCleanBufNew(av, 0, 1, 0);
    case 6: return avClientCleanBufNew(av, 1, 0, 0);
    case 8: return avClientCleanBufNew(av, 1, 1, 0);
    default: return AV_ER_UNSUPPORTED;
    }
}

uint32_t newQueuedBytes(IKiteAV *av) { return bytesQueued(av->newChan); }

// Results go to the second word of the record; the first is not written. Code 6 fills a longer
// record, see _avStatusCheck.
int newGetInfo(IKiteAV *av, int code, void *record, int)
{
    auto *w = static_cast<uint32_t *>(record);
    AvNewChannel *nd = av->newChan;
    switch (code) {
    case 2: {
        // The ratio is capped at 1 because an accepted frame can lift the queue above the buffer
        // size. A size of 0 gives 0 and avoids the division.
        float rate = av->resendBufSize ? std::min(1.0f, float(bytesQueued(nd)) / float(av->resendBufSize)) : 0;
        // The float is copied bit by bit into the integer word, so the reader has to take it out
        // the same way.
        memcpy(&w[1], &rate, sizeof rate);
        return 0;
    }
    case 3: {
        uint32_t video = 0, audio = 0;
        int r = _avGetResendQueueFrameCount(av, &video, &audio);
        w[1] = video + audio;
        return r;
    }
    case 4: {
        uint32_t video = 0;
        avCheckAVFrameBuf_new(av, &w[1], &video);
        return 0;
    }
    case 5: {
        float rate = avClientRecvBufUsageRate_new(av);
        memcpy(&w[1], &rate, sizeof rate);
        return 0;
    }
    case 6: return _avStatusCheck(av, static_cast<uint8_t *>(record));
    default: return AV_ER_UNSUPPORTED;
    }
}

// The entries are matched by position, so their order has to follow the fields of
// KiteAvNewDialect.
const KiteAvNewDialect kOps = {_doAVTransNew,    newReset,          newRelease,    newStarted,
                               avNewSendFrame,   avRecvData_new,    newSendIOCtrl, avRecvIOCtrl_new,
                               newBufferControl, newControlRequest, newGetInfo,    newQueuedBytes};

} // namespace

const KiteAvNewDialect *avNewDialectOps() { return &kOps; }
