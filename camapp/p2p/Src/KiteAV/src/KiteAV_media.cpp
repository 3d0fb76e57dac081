// Legacy media transfer: video frames cut into 1024-byte pieces with their
// resend store, loss reports and acknowledgements on the client, and audio
// frames kept whole in slots with their resend.
//
// Every piece is checked against the frame it claims to belong to: its
// position and length must agree with the frame's size and frame-info
// length, and with the pieces of that frame already held, so a frame is
// never put together from pieces of two frames.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KiteAV_object.h"
#include "le_bytes.h"

namespace {

constexpr char kAudioTag[4] = {'O', 'D', 'U', 'A'};
constexpr uint32_t kMaxPieces = 0xFFFF; // positions are 16-bit

// Compares frame numbers on a circle, so the order survives the 32-bit wrap: with a = 0xFFFFFFFF
// and b = 0 the difference is -1, and a counts as earlier. It holds while the two numbers lie less
// than 2^31 apart.
bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Rounds up over data and frame info together: size 2000 with info 100 gives (2100 + 1023) / 1024
// = 3 pieces. An empty frame gives 0, which pieceReceive refuses.
uint32_t pieceCount(uint32_t size, uint32_t info) { return (size + info + AV_PIECE_SIZE - 1) / AV_PIECE_SIZE; }

// All pieces but the last are full. For 2100 bytes the lengths are 1024, 1024 and 52; for exactly
// 2048 the last piece is full too. The caller must keep pos below pieceCount, since the last-piece
// branch takes whatever else comes in.
uint32_t pieceLength(uint32_t size, uint32_t info, uint32_t pos)
{
    uint32_t total = size + info;
    uint32_t n = pieceCount(size, info);
    return pos + 1 < n ? uint32_t(AV_PIECE_SIZE) : total - AV_PIECE_SIZE * (n - 1);
}

// Copies piece `pos` of data-then-info into out; -> its length.
uint32_t cutPiece(const uint8_t *data, uint32_t size, const uint8_t *info, uint32_t infoLen, uint32_t pos, uint8_t *out)
{
    uint32_t len = pieceLength(size, infoLen, pos);
    uint32_t off = pos * AV_PIECE_SIZE;
    // A piece may straddle the end of the data. With size 2000 and info 100, piece 1 carries 976
    // data bytes and then info bytes 0 to 47, and piece 2 carries info bytes 48 to 99.
    for (uint32_t i = 0; i < len; i++, off++)
        out[i] = off < size ? data[off] : info[off - size];
    return len;
}

// Repeats the size and info length of the whole frame in the header of each piece, so the receiver
// can work out the piece count from whichever piece arrives first. The total here excludes the
// info, unlike in audio headers.
AvLegacyHeader pieceHeader(IKiteAV *av, uint8_t type, const KiteBlock *b)
{
    AvLegacyHeader h;
    h.flag = 1;
    h.type = type;
    h.number = b->frm_no;
    h.total = b->frame_size;
    h.position = b->pos;
    h.infoLen = b->info_len;
    h.payloadLen = uint16_t(b->length);
    h.epoch = av->videoEpoch;
    return h;
}

// Joins the flags kept on the channel with the live session status. The order of the tests decides
// which error is reported when several hold: a close by the peer comes before a timeout, and that
// before an invalid session.
int checkSession(IKiteAV *av)
{
    int st = kiteav_Session().status(av->sid);
    if (av->closedByPeer || st == KCL_ER_SESSION_CLOSE_BY_REMOTE)
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (av->peerTimedOut || st == KCL_ER_REMOTE_TIMEOUT_DISCONNECT)
        return AV_ER_PEER_TIMED_OUT;
    if (av->sessionInvalid || st == KCL_ER_INVALID_SID)
        return AV_ER_SESSION_INVALID;
    return 0;
}

// ---- video send (server) ---------------------------------------------------------

int sendVideoLocked(IKiteAV *av, const uint8_t *data, uint32_t size, const uint8_t *info, uint32_t infoLen)
{
    // The store may exceed its limit by the frame that crosses it, because the fill is tested
    // before the new frame is added. A single frame as large as the whole buffer is refused
    // outright.
    if (av->resendOn && (kite_block_FifoSize(av->resend) >= av->resendBufSize || size >= av->resendBufSize))
        return AV_ER_EXCEED_MAX_SIZE;
    // Runs before a frame number is taken, so a frame held back here leaves no gap in the numbers
    // for the client to report as lost.
    if (av->resendOn && is_ASL_enabled(av->asl)) {
        int r = avAslCleanStep(av);
        if (r != 0)
            return r;
    }
    // The sum is made in 64 bits so it cannot wrap. The limit is 65535 pieces of 1024 bytes,
    // 67107840 bytes, the most that 16-bit positions can address here.
    if (uint64_t(size) + infoLen > uint64_t(kMaxPieces) * AV_PIECE_SIZE)
        return AV_ER_EXCEED_MAX_SIZE;
    uint32_t n = pieceCount(size, infoLen);
    uint32_t frame = av->videoSendNo++;
    uint8_t piece[AV_PIECE_SIZE];
    // Without resend nothing is stored: the pieces are cut on the stack and written at once, and
    // the first failed write ends the frame.
    if (!av->resendOn) {
        for (uint32_t pos = 0; pos < n; pos++) {
            KiteBlock b{};
            b.frm_no = frame;
            b.frame_size = size;
            b.pos = uint16_t(pos);
            b.info_len = uint16_t(infoLen);
            b.length = cutPiece(data, size, info, infoLen, pos, piece);
            int w = avWritePacket(av, pieceHeader(av, AVT_VIDEO, &b), piece, int(b.length));
            if (w < 0) {
                // A frame of which nothing went out gives its number back; one
                // sent in part keeps it, so the viewer never mixes two frames.
                if (pos == 0)
                    av->videoSendNo--;
                return w;
            }
            avStatsAdd(av, 2, b.length + AV_LEGACY_HEADER_SIZE);
        }
        return 0;
    }
    uint32_t now = avNowMs();
    // The whole frame goes into the store before its first piece is written. A shortage of memory
    // can then undo the frame completely, with no part of it sent and its number given back.
    for (uint32_t pos = 0; pos < n; pos++) {
        uint32_t len = cutPiece(data, size, info, infoLen, pos, piece);
        KiteBlock *b = kite_block_Alloc(piece, len, nullptr, 0);
        if (!b) {
            kite_block_FifoRemoveFrameByFrmNo(av->resend, frame);
            av->videoSendNo--;
            return AV_ER_OUT_OF_MEMORY;
        }
        b->frm_no = frame;
        b->frame_size = size;
        b->pos = uint16_t(pos);
        b->info_len = uint16_t(infoLen);
        // In the resend store of the server this field is the time of the last send; lossReport
        // compares it with the resend wait.
        b->user = now;
        kite_block_FifoPut(av->resend, b);
    }
    for (uint32_t pos = 0; pos < n; pos++) {
        // The block is looked up afresh for each piece instead of keeping pointers from the loop
        // above, because the sleep below lets others change the store and release blocks.
        KiteBlock *b = kite_block_FifoSeekByFrmNoPos(av->resend, frame, uint16_t(pos));
        if (!b)
            break; // acknowledged or reset while the sender slept
        AvLegacyHeader h = pieceHeader(av, AVT_VIDEO, b);
        // The low 16 bits of the clock travel with the piece and come back in the acknowledgement,
        // where avServerMediaFeedback turns them into a round-trip time.
        h.stamp = uint16_t(avNowMs());
        b->user = avNowMs();
        // The write result is not looked at in this mode: the piece stays in the store, and a loss
        // report from the client can bring it out again.
        avWritePacket(av, h, b->data, int(b->length));
        avStatsAdd(av, 2, b->length + AV_LEGACY_HEADER_SIZE);
        // Paces large frames. With delayPackets 0 the sender sleeps after each piece; with 10 it
        // sleeps after pieces 10, 20 and so on.
        if (av->delayMs != 0 && (av->delayPackets == 0 || (pos + 1) % av->delayPackets == 0))
            avSleepUnlocked(av, av->delayMs);
    }
    // The level is recalculated when this frame opens a new statistics record. An error from
    // avAslCheck comes after the frame has been written, so it asks for a clean and does not mean
    // that this frame was refused.
    bool recordBegan = avStatsAdd(av, 1, size);
    return recordBegan && is_ASL_enabled(av->asl) ? avAslCheck(av) : 0;
}

// The checks that need no channel state, made before the lock is taken. Info may be absent, but a
// positive info size needs a pointer.
int sendChecks(IKiteAV *av, const void *data, int size, const void *info, int infoSize)
{
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (!data || size < 1 || infoSize < 0 || (infoSize > 0 && !info))
        return AV_ER_BAD_ARGUMENT;
    return 0;
}

// The checks that read channel state, so the caller must hold the lock. A client may send media
// only if newerAllowed is set.
int lockedSendChecks(IKiteAV *av)
{
    if (!av->started)
        return AV_ER_NOT_STARTED;
    int r = checkSession(av);
    if (r != 0)
        return r;
    if (!av->server && !av->newerAllowed)
        return AV_ER_PEER_LACKS_OPCODE;
    return 0;
}

// ---- audio slots ------------------------------------------------------------------

// The first free slot, else the held one with the lowest number; -1 for none.
int pickSlot(IKiteAV *av)
{
    int lowest = -1;
    for (uint32_t i = 0; i < av->slotCount; i++) {
        const AvAudioSlot &s = av->slots[i];
        if (s.state == AV_SLOT_FREE)
            return int(i);
        // Slots that are reserved or being read are passed over, so a buffer in use is not handed
        // out. When nothing is free, the oldest held frame gives way to the new one.
        if (s.state == AV_SLOT_HELD && (lowest < 0 || before(s.frameNo, av->slots[lowest].frameNo)))
            lowest = int(i);
    }
    return lowest;
}

// Unlike pickSlot this does not push out a held frame. It opens four more slots instead, until the
// maximum is reached: a count of 8 becomes 12 and slot 8 is returned. -1 means the new frame has
// no place.
int freeSlot(IKiteAV *av)
{
    for (uint32_t i = 0; i < av->slotCount; i++)
        if (av->slots[i].state == AV_SLOT_FREE)
            return int(i);
    if (av->slotCount < AV_AUDIO_SLOTS_MAX) {
        av->slotCount += 4;
        return int(av->slotCount - 4);
    }
    return -1;
}

// Finds a frame by its number among the slots in use; slots in states other than held do not count
// as a match.
int heldSlot(IKiteAV *av, uint32_t frame)
{
    for (uint32_t i = 0; i < av->slotCount; i++)
        if (av->slots[i].state == AV_SLOT_HELD && av->slots[i].frameNo == frame)
            return int(i);
    return -1;
}

// The oldest held frame by wrapping order, which may be well ahead of the one the reader expects.
int lowestHeld(IKiteAV *av)
{
    int lowest = -1;
    for (uint32_t i = 0; i < av->slotCount; i++)
        if (av->slots[i].state == AV_SLOT_HELD &&
            (lowest < 0 || before(av->slots[i].frameNo, av->slots[lowest].frameNo)))
            lowest = int(i);
    return lowest;
}

// Fills a slot with the info first and the data after it, the reverse of the order used in video
// frames. Lengths are kept in 16 bits.
bool storeSlot(AvAudioSlot &s, uint32_t frame, const uint8_t *info, uint32_t infoLen, const uint8_t *data,
               uint32_t size)
{
    // Reserved while it is filled, so the slot counts neither as free nor as a readable frame
    // until its number and lengths are set.
    s.state = AV_SLOT_RESERVED;
    // Buffers grow and are then reused by later frames. When realloc fails the old buffer and its
    // capacity remain valid, so the slot can go back to free.
    if (s.cap < infoLen + size) {
        auto *p = static_cast<uint8_t *>(realloc(s.buf, infoLen + size));
        if (!p) {
            s.state = AV_SLOT_FREE;
            return false;
        }
        s.buf = p;
        s.cap = infoLen + size;
    }
    if (infoLen)
        memcpy(s.buf, info, infoLen);
    if (size)
        memcpy(s.buf + infoLen, data, size);
    s.frameNo = frame;
    s.infoLen = uint16_t(infoLen);
    s.dataLen = uint16_t(size);
    s.state = AV_SLOT_HELD;
    return true;
}

// Hands a held slot to the reader and frees it; -> data length or error.
int deliverSlot(AvAudioSlot &s, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out)
{
    // Returning before the state changes keeps the frame in its slot, so the reader can call again
    // with a larger buffer.
    if (s.dataLen > size)
        return AV_ER_BUFFER_TOO_SMALL;
    // Info that does not fit is cut to the size of the reader's buffer, not refused; out->infoSize
    // tells how much was copied.
    int copy = s.infoLen < infoSize ? s.infoLen : infoSize;
    if (s.dataLen)
        memcpy(buf, s.buf + s.infoLen, s.dataLen);
    if (copy > 0)
        memcpy(info, s.buf, size_t(copy));
    out->infoSize = copy;
    out->frameNo = s.frameNo;
    out->actualSize = s.dataLen;
    out->expectedSize = s.dataLen;
    s.state = AV_SLOT_FREE;
    return s.dataLen;
}

int sendAudioLocked(IKiteAV *av, const uint8_t *data, uint32_t size, const uint8_t *info, uint32_t infoLen)
{
    if (size + infoLen > AV_AUDIO_MAX)
        return AV_ER_EXCEED_MAX_SIZE;
    // Here audio travels as a video frame whose info is the tag, the 4-byte length of the real
    // info, and that info. Ten bytes of info become 18. It uses the video numbers and the video
    // resend store, and isAudioFrame recognises it at the other end.
    if (av->resendOn && av->audioAsFrames) {
        uint8_t tagged[8 + AV_AUDIO_MAX];
        memcpy(tagged, kAudioTag, 4);
        LePut32(tagged + 4, infoLen);
        if (infoLen)
            memcpy(tagged + 8, info, infoLen);
        return sendVideoLocked(av, data, size, tagged, 8 + infoLen);
    }
    // The frame is stored before it is sent, because avServerMediaFeedback answers resend requests
    // from these slots.
    int i = pickSlot(av);
    if (i < 0)
        return AV_ER_BUFFER_TOO_SMALL;
    if (!storeSlot(av->slots[i], av->audioSendNo, info, infoLen, data, size))
        return AV_ER_OUT_OF_MEMORY;
    AvLegacyHeader h;
    h.flag = 1;
    h.type = av->audioAckedMode ? AVT_AUDIO_ACKED : AVT_AUDIO;
    h.number = av->audioSendNo;
    // For audio the total covers info and data together; audioReceive subtracts infoLen to get the
    // data length.
    h.total = size + infoLen;
    h.infoLen = uint16_t(infoLen);
    h.payloadLen = uint16_t(size);
    h.epoch = av->audioEpoch;
    int w = avWritePacket(av, h, av->slots[i].buf, int(size + infoLen));
    if (avNoteWriteResult(av, w) != 0)
        return w;
    avStatsAdd(av, 6, size);
    // The number moves on only after a write that was accepted, so a failed send leaves no gap
    // that the client would wait for.
    av->audioSendNo++;
    return 0;
}

// ---- client: loss records and acknowledgements -------------------------------------

// A loss record: frame, last send time, count, positions (12 bytes for a whole frame).
KiteBlock *lossRecord(IKiteAV *av, uint32_t frame)
{
    uint16_t positions[AV_LOSS_MAX_POSITIONS];
    uint32_t count = 0;
    // The list of missing positions must fit one packet, and the limit is a separate one on a
    // secure transport. The store takes the limit in bytes, hence twice the count.
    uint32_t cap = av->transport->secure ? AV_LOSS_MAX_POSITIONS_SECURE : AV_LOSS_MAX_POSITIONS;
    int r = kite_block_FifoGetLostPos(av->videoRecv, frame, &count, positions, 2 * cap);
    if (r == 0)
        return nullptr; // nothing missing
    uint8_t body[10 + 2 * AV_LOSS_MAX_POSITIONS + 2] = {};
    LeWriter w(body, sizeof body);
    w.u32(frame).u32(avNowMs()).u16(uint16_t(count));
    for (uint32_t i = 0; i < count; i++)
        w.u16(positions[i]);
    // A count of zero stands for the whole frame and is padded with two zero bytes to 12. Three
    // missing positions give 10 + 6 = 16 bytes.
    uint32_t len = count == 0 ? 12 : 10 + 2 * count;
    KiteBlock *b = kite_block_Alloc(body, len, nullptr, 0);
    if (b) {
        b->frm_no = frame;
        // Loss records share the fifo type of video pieces. With the position fixed at 0, a lookup
        // by frame and position 0 finds the record of that frame.
        b->pos = 0;
        b->user = avNowMs();
    }
    return b;
}

// Sends a record and renews its time in both places: the field that due() reads and the four bytes
// at offset 4 that go out on the wire.
void writeLoss(IKiteAV *av, KiteBlock *rec)
{
    uint32_t now = avNowMs();
    rec->user = now;
    LePut32(rec->data + 4, now);
    AvLegacyHeader h;
    h.type = AVT_LOSS;
    h.payloadLen = uint16_t(rec->length);
    avWritePacket(av, h, rec->data, int(rec->length));
    avStatsAdd(av, 20, 1);
}

// The age is cut to 16 bits, the width of the wait, which updateResendWait keeps between 10 and
// 6000 ms.
bool due(IKiteAV *av, uint32_t lastMs) { return uint16_t(avNowMs() - lastMs) >= av->videoResendWait; }

// Keeps (and sends) the loss record of a frame that lacks pieces.
void noteLoss(IKiteAV *av, uint32_t frame, bool sendNow)
{
    KiteBlock *old = kite_block_FifoSeekByFrmNoPos(av->resend, frame, 0);
    // A record sent a short while ago is left alone, so a burst of later pieces does not cause a
    // burst of reports for the same frame.
    if (old && !due(av, old->user))
        return;
    // The record is built anew because pieces may have come in since the last one. If nothing is
    // missing now, the old record is removed and none takes its place.
    KiteBlock *rec = lossRecord(av, frame);
    kite_block_FifoRemoveFrameByFrmNo(av->resend, frame);
    if (!rec)
        return;
    if (sendNow)
        writeLoss(av, rec);
    // The record goes to the store after it has been written; from here on the store holds it and
    // repeatFeedback may send it again.
    kite_block_FifoPut(av->resend, rec);
}

// The body holds the frame number and this side's clock. The server sends the same 8 bytes back,
// so the client can match the echo and time the round trip. A stamp of 0 tells the server to take
// no time from it.
void writeAck(IKiteAV *av, uint8_t type, uint32_t epoch, uint32_t frame, uint16_t stamp)
{
    uint8_t body[8];
    LePut32(body, frame);
    LePut32(body + 4, avNowMs());
    AvLegacyHeader h;
    h.type = type;
    h.payloadLen = 8;
    h.stamp = stamp;
    h.epoch = epoch;
    avWritePacket(av, h, body, 8);
}

// Remembers an acknowledgement as an empty block with a number and a time, to be repeated until
// its echo arrives. If memory is short the repeat is lost, but the acknowledgement written by the
// caller is not affected.
void keepAck(KiteBlockFifo *store, uint32_t frame)
{
    KiteBlock *b = kite_block_Alloc(nullptr, 0, nullptr, 0);
    if (!b)
        return;
    b->frm_no = frame;
    b->user = avNowMs();
    kite_block_FifoPut(store, b);
}

// Drops the records of one frame from a plain store.
void dropRecords(KiteBlockFifo *store, uint32_t frame)
{
    // The count is taken once at the start, so blocks put back into the same store are not visited
    // again and the loop ends after one round.
    for (uint32_t n = kite_block_FifoCount(store); n > 0; n--) {
        KiteBlock *b = kite_block_FifoGet(store);
        if (!b)
            break;
        if (b->frm_no == frame)
            kite_block_Release(b);
        else
            kite_block_FifoPut(store, b);
    }
}

void pieceReceive(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len)
{
    // The epoch ties a piece to the current stream; pieces still on their way from another epoch
    // are ignored.
    if (h.epoch != av->videoEpoch)
        return;
    // After a reset the first piece to arrive sets the start of the numbering, both for the reader
    // and for the loss check.
    if (av->resetDone) {
        av->resetDone = 0;
        av->videoExpected = av->lossChecked = h.number;
    }
    if (h.type == AVT_VIDEO) {
        avStatsAdd(av, 16, uint32_t(len));
        // The store limit stops new pieces, but not resent ones. Those may complete a frame
        // already held, and the reader can only empty the store by taking complete frames when
        // resend is on.
        if (kite_block_FifoSize(av->videoRecv) >= av->recvBufSize) {
            av->recvError = AV_ER_EXCEED_MAX_SIZE;
            return;
        }
    } else {
        avStatsAdd(av, 19, uint32_t(len));
    }
    // Accepts frames from the expected one to 2000 beyond it. With 100 expected, 99 and 2101 are
    // dropped and 2100 is kept.
    if (before(h.number, av->videoExpected) || h.number - av->videoExpected > 2000)
        return;
    // A frame larger than the whole receive store could never be held.
    if (uint64_t(h.total) + h.infoLen > av->recvBufSize) {
        av->recvError = AV_ER_EXCEED_MAX_SIZE;
        return;
    }
    // The piece must agree with its frame's size and with the pieces held.
    uint32_t n = pieceCount(h.total, h.infoLen);
    // n is tested first because pieceLength needs at least one piece. For a frame of 2100 bytes,
    // position 2 must carry exactly 52 bytes and position 3 is refused. takeFrame relies on this
    // when it copies by position.
    if (n == 0 || n > kMaxPieces || h.position >= n || uint32_t(len) != pieceLength(h.total, h.infoLen, h.position))
        return;
    uint32_t heldSize = 0;
    uint16_t heldInfo = 0;
    if (kite_block_FifoCountByFrmNo(av->videoRecv, h.number) > 0) {
        kite_block_FifoGetInfoByFrmNo(av->videoRecv, h.number, &heldSize, &heldInfo);
        if (heldSize != h.total || heldInfo != h.infoLen)
            return;
    }
    KiteBlock *b = kite_block_Alloc(payload, uint32_t(len), nullptr, 0);
    if (!b) {
        av->recvError = AV_ER_OUT_OF_MEMORY;
        return;
    }
    b->frm_no = h.number;
    b->frame_size = h.total;
    b->pos = h.position;
    b->info_len = h.infoLen;
    // A result of zero means the store did not take the block, which then still belongs to this
    // method and must be released here.
    if (!kite_block_FifoPutByPassSameBlock(av->videoRecv, b)) {
        avStatsAdd(av, 28, uint32_t(len));
        kite_block_Release(b);
        return;
    }
    av->recvError = 0;
    if (!av->resendOn)
        return;
    // Repeated pieces were turned away above, so n blocks mean a complete frame. It is
    // acknowledged at once, its loss record goes, and the acknowledgement is kept for repeats.
    if (kite_block_FifoCountByFrmNo(av->videoRecv, h.number) >= n) {
        writeAck(av, AVT_ACK, av->videoEpoch, h.number, h.stamp);
        kite_block_FifoRemoveFrameByFrmNo(av->resend, h.number);
        keepAck(av->acks, h.number);
    }
    if (!before(av->lossChecked, h.number)) {
        // A late piece: its frame's loss record is brought up to date.
        KiteBlock *old = kite_block_FifoSeekByFrmNoPos(av->resend, h.number, 0);
        if (old) {
            // The time of the last report is carried over to the new record. Otherwise each late
            // piece would push the next repeat further away.
            uint32_t lastSent = old->user;
            kite_block_FifoRemoveFrameByFrmNo(av->resend, h.number);
            KiteBlock *rec = lossRecord(av, h.number);
            if (rec) {
                rec->user = lastSent;
                kite_block_FifoPut(av->resend, rec);
            }
        }
        return;
    }
    // A piece of a newer frame shows that earlier ones should have arrived. With lossChecked at 10
    // and a piece of 13, frames 10, 11 and 12 are checked; 10 is included because its last pieces
    // may be missing. Frames the reader has passed are skipped.
    for (uint32_t f = av->lossChecked; before(f, h.number); f++)
        if (!before(f, av->videoExpected))
            noteLoss(av, f, true);
    av->lossChecked = h.number;
}

// Repeats due loss reports and acknowledgements (at most every 30 ms).
void repeatFeedback(IKiteAV *av)
{
    uint32_t now = avNowMs();
    if (now - av->lastRepeatMs < 30)
        return;
    av->lastRepeatMs = now;
    // Frames before the expected one have been taken or skipped, so there is no longer a reason to
    // ask for them.
    kite_block_FifoRemoveAllFramesLessThanFrmNo(av->resend, av->videoExpected);
    int records = 0;
    uint32_t positions = 0;
    uint32_t frames = kite_block_FifoGetFrmCount(av->resend);
    if (frames > 0) {
        uint32_t f = kite_block_FifoGetMinFrmNo(av->resend);
        uint32_t last = kite_block_FifoGetMaxFrmNo(av->resend);
        // The pass goes on while either limit is not yet reached. Records with 5 positions each
        // end it after six; whole-frame records add no positions, so many of them can follow one
        // another.
        for (; !before(last, f) && (records < 6 || positions < 30); f++) {
            KiteBlock *rec = kite_block_FifoSeekByFrmNoPos(av->resend, f, 0);
            if (!rec)
                continue;
            records++;
            // Offset 8 of the record body holds the count of missing positions, after the frame
            // number and the time.
            positions += LeGet16(rec->data + 8);
            if (due(av, rec->user))
                writeLoss(av, rec);
        }
    }
    for (uint32_t n = kite_block_FifoCount(av->acks); n > 0; n--) {
        KiteBlock *b = kite_block_FifoGet(av->acks);
        if (!b)
            break;
        if (due(av, b->user) && (b->frm_no - av->videoExpected <= 30 || before(b->frm_no, av->videoExpected))) {
            // A repeat carries stamp 0, because the stamp of the piece that completed the frame is
            // no longer known and would give a wrong round-trip time.
            writeAck(av, AVT_ACK, av->videoEpoch, b->frm_no, 0);
            b->user = avNowMs();
        }
        kite_block_FifoPut(av->acks, b);
    }
}

// The next expected frame after 15 reader calls without progress.
void checkExpected(IKiteAV *av)
{
    // Covers the case where no newer frame arrives and pieceReceive therefore sees no gap.
    // lossIdle is raised by recvVideoLocked and cleared when takeFrame takes a frame.
    if (av->lossIdle < 15 || kite_block_FifoSeekByFrmNoPos(av->resend, av->videoExpected, 0))
        return;
    KiteBlock *rec = lossRecord(av, av->videoExpected);
    // The record is stored without being sent. Its time is set to now, so repeatFeedback sends it
    // once the resend wait has passed.
    if (rec)
        kite_block_FifoPut(av->resend, rec);
}

// ---- video receive (client) --------------------------------------------------------------

enum class Take { Copy, Drop };

// One frame from the next expected one on, by the reader's rules; -> size,
// AV_ER_FRAME_INCOMPLETE (partial data in buf), or an error with nothing taken.
int takeFrame(IKiteAV *av, uint8_t *buf, int size, uint8_t *info, int infoSize, AvRecvFrameOut *out, Take how)
{
    uint32_t frame = av->videoExpected;
    out->frameNo = frame;
    uint32_t count = kite_block_FifoCountByFrmNo(av->videoRecv, frame);
    if (count == 0) {
        // With resend on the reader waits for the missing frame. Without it nothing will bring the
        // frame back, so it is skipped once more than four later pieces are held, and the caller
        // learns of it by AV_ER_FRAME_DROPPED.
        if (av->resendOn) {
            checkExpected(av);
            return AV_ER_NO_DATA;
        }
        if (kite_block_FifoCount(av->videoRecv) > 4) {
            av->videoExpected++;
            return AV_ER_FRAME_DROPPED;
        }
        return AV_ER_NO_DATA;
    }
    uint32_t s = 0;
    uint16_t i = 0;
    kite_block_FifoGetInfoByFrmNo(av->videoRecv, frame, &s, &i);
    uint32_t n = pieceCount(s, i);
    // The data buffer must hold data and info together, since the frame is put together there
    // before the info is copied out. Size 2000 with info 100 needs 2100 bytes.
    if (how == Take::Copy && (uint32_t(size) < s + i || uint32_t(infoSize) < i))
        return AV_ER_BUFFER_TOO_SMALL;
    bool incomplete = false;
    if (count < n) {
        if (av->resendOn) {
            checkExpected(av);
            return AV_ER_NO_DATA;
        }
        uint32_t next = kite_block_FifoCountByFrmNo(av->videoRecv, frame + 1);
        // Without resend an incomplete frame still gets time for pieces that arrive out of order.
        // It is given up once a piece of the second next frame is held, or four pieces from beyond
        // the next frame.
        if (kite_block_FifoCountByFrmNo(av->videoRecv, frame + 2) == 0 &&
            kite_block_FifoCount(av->videoRecv) - count - next < 4)
            return AV_ER_NO_DATA;
        incomplete = true;
    }
    if (av->resendOn && frame % 30 == 0)
        kite_block_FifoRemoveAllFramesLessThanFrmNo(av->resend, frame);
    // The pieces leave the store here as a linked chain, so each one must be released in the loop
    // below.
    KiteBlock *chain = kite_block_FifoGetByFrmNo(av->videoRecv, frame);
    uint32_t actual = 0;
    bool lastPresent = false;
    // The buffer is cleared first, so the places of missing pieces read as zeros and not as old
    // contents.
    if (how == Take::Copy)
        memset(buf, 0, s + i);
    while (chain) {
        KiteBlock *next = chain->next;
        if (chain->pos < n) {
            if (how == Take::Copy)
                memcpy(buf + size_t(chain->pos) * AV_PIECE_SIZE, chain->data, chain->length);
            actual += chain->length;
            lastPresent |= chain->pos == n - 1;
        }
        if (how == Take::Drop)
            avStatsAdd(av, 18, chain->length);
        kite_block_Release(chain);
        chain = next;
    }
    out->infoSize = 0;
    if (lastPresent && i > 0) {
        if (how == Take::Copy)
            memcpy(info, buf + s, i);
        // The reported size counts data alone. For size 2000 and info 100 the three pieces add up
        // to 2100, less 100 for the info; with piece 0 missing it is 1076 - 100 = 976.
        actual -= i;
        out->infoSize = i;
    }
    out->expectedSize = int32_t(s);
    out->actualSize = int32_t(actual);
    // A frame taken incomplete moves the number on as well, so pieces of it that arrive later are
    // dropped by pieceReceive.
    av->videoExpected++;
    av->lossIdle = 0;
    return incomplete ? AV_ER_FRAME_INCOMPLETE : int(actual);
}

bool isAudioFrame(const uint8_t *info, int infoSize)
{
    // The size is tested first, which keeps the read of the length within the info and the
    // subtraction from going below zero.
    return infoSize >= 8 && memcmp(info, kAudioTag, 4) == 0 && LeGet32(info + 4) <= uint32_t(infoSize - 8);
}

// Moves an audio frame carried as a video frame into a slot.
void keepAudioFrame(IKiteAV *av, const uint8_t *data, int size, const uint8_t *info)
{
    uint32_t infoLen = LeGet32(info + 4);
    // With no place left the frame is lost, yet it still takes a number and is counted, so the
    // numbers of later frames do not depend on whether it could be stored.
    int i = freeSlot(av);
    uint32_t frame = av->audioSendNo++; // the client numbers what it received
    av->audioFramesSeen++;
    if (i >= 0)
        storeSlot(av->slots[i], frame, info + 8, infoLen, data, uint32_t(size));
}

int recvChecks(IKiteAV *av)
{
    // A stored channel error wins over the session state, and that over a stop asked for by the
    // client.
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    int r = _AvCheckChannelLastStatus(av);
    if (r == 0)
        r = checkSession(av);
    if (r == 0 && av->clientStop)
        r = AV_ER_CLIENT_EXITED;
    return r;
}

int recvVideoLocked(IKiteAV *av, uint8_t *buf, int size, uint8_t *info, int infoSize, AvRecvFrameOut *out)
{
    out->frameNo = av->videoExpected;
    av->lossIdle++;
    // The expected number has no meaning between a reset and the first piece after it, so nothing
    // is read or reported in that time.
    if (av->resetDone)
        return AV_ER_NO_DATA;
    if (av->resendOn)
        repeatFeedback(av);
    int r = takeFrame(av, buf, size, info, infoSize, out, Take::Copy);
    if ((r >= 0 || r == AV_ER_FRAME_INCOMPLETE) && av->resendOn && av->audioAsFrames) {
        if (isAudioFrame(info, out->infoSize)) {
            keepAudioFrame(av, buf, out->actualSize, info);
            // To the video reader an audio frame looks like no data. out->actualSize stays set,
            // which is how pumpAudioFrames tells it from an empty store.
            return AV_ER_NO_DATA;
        }
        // Hides the numbers that audio frames used up: stream frame 12 after 5 audio frames is
        // reported as video frame 7.
        out->frameNo -= av->audioFramesSeen;
    }
    return r;
}

// Audio carried as video frames: runs the video reader until the next frame
// is missing, moving audio frames into slots (video frames read here are
// dropped: nobody reads video on this channel).
void pumpAudioFrames(IKiteAV *av)
{
    std::vector<uint8_t> buf;
    uint8_t info[8 + AV_AUDIO_MAX];
    for (;;) {
        uint32_t s = 0;
        uint16_t i = 0;
        kite_block_FifoGetInfoByFrmNo(av->videoRecv, av->videoExpected, &s, &i);
        // Sized for the next frame, with one byte more so that the buffer exists even when nothing
        // is held.
        buf.resize(s + i + 1);
        AvRecvFrameOut out{};
        int r = recvVideoLocked(av, buf.data(), int(buf.size()), info, int(sizeof info), &out);
        if (r == AV_ER_BUFFER_TOO_SMALL) {
            // A frame-info too large for an audio frame: a video frame, dropped.
            takeFrame(av, nullptr, 0, nullptr, 0, &out, Take::Drop);
            continue;
        }
        if (r < 0 && r != AV_ER_NO_DATA && r != AV_ER_FRAME_DROPPED && r != AV_ER_FRAME_INCOMPLETE)
            return;
        // No data with a size of 0 means the next frame is not ready, and the pump ends. With a
        // size above 0 an audio frame was just moved into a slot, and the next one is tried.
        if (r == AV_ER_NO_DATA && out.actualSize == 0)
            return;
    }
}

void audioResendRequest(IKiteAV *av, uint32_t from)
{
    // The unsigned difference also catches a start beyond the highest frame: it wraps to a huge
    // value and nothing is asked for.
    uint32_t span = av->audioHighest - from;
    if (span >= 256)
        return;
    uint8_t body[4 * 255];
    int count = 0;
    // Lists the gaps below the highest frame. From 10 with highest 14 and only 11 and 14 held, it
    // asks for 10, 12 and 13.
    for (uint32_t f = from; before(f, av->audioHighest) && count < 255; f++)
        if (heldSlot(av, f) < 0)
            LePut32(body + 4 * count++, f);
    if (count == 0)
        return;
    AvLegacyHeader h;
    h.type = av->audioAckedMode ? AVT_AUDIO_ACKED_RESEND : AVT_AUDIO_RESEND;
    h.payloadLen = uint16_t(4 * count);
    h.epoch = av->audioEpoch;
    avWritePacket(av, h, body, 4 * count);
    avStatsAdd(av, 25, uint32_t(count));
}

void audioReceive(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len)
{
    bool acked = h.type == AVT_AUDIO_ACKED || h.type == AVT_AUDIO_ACKED_RESEND;
    if (acked && !av->peerReportsStats)
        return;
    // Establishes the lengths that the copy below depends on: the info lies within the total, and
    // the total within the bytes received.
    if (h.epoch != av->audioEpoch || h.total > AV_AUDIO_MAX || h.infoLen > h.total || uint32_t(len) < h.total)
        return;
    bool resent = h.type == AVT_AUDIO_RESEND || h.type == AVT_AUDIO_ACKED_RESEND;
    uint32_t dataLen = h.total - h.infoLen;
    avStatsAdd(av, resent ? 24 : 21, dataLen);
    if (acked)
        av->audioAckedMode = 1;
    if (av->audioReceived && before(h.number, av->audioExpected) && (resent || acked)) {
        // The reader has passed this frame, but the server still holds it, so it is acknowledged
        // again without being stored.
        if (acked)
            writeAck(av, AVT_AUDIO_ACK, av->audioEpoch, h.number, 0);
        return;
    }
    if (heldSlot(av, h.number) >= 0)
        return;
    int i;
    // An acknowledged frame is released by the server, so one held here must not be pushed out for
    // a newer one. More slots are opened only for the frame the reader is waiting for; others get
    // no acknowledgement and can be asked for later.
    if (acked) {
        i = -1;
        for (uint32_t k = 0; k < av->slotCount; k++)
            if (av->slots[k].state == AV_SLOT_FREE) {
                i = int(k);
                break;
            }
        if (i < 0 && h.number == av->audioExpected)
            i = freeSlot(av);
    } else {
        // In the plain mode the newest audio matters more, and a full set of slots gives up its
        // oldest frame.
        i = pickSlot(av);
    }
    if (i < 0)
        return;
    if (!storeSlot(av->slots[i], h.number, payload, h.infoLen, payload + h.infoLen, dataLen))
        return;
    if (!av->audioReceived || before(av->audioHighest, h.number))
        av->audioHighest = h.number;
    av->audioReceived = 1;
    // Gaps are looked for on every fifth frame that is not a resend, which limits the number of
    // requests.
    if (!resent && ++av->audioArrivals % 5 == 0)
        audioResendRequest(av, before(h.number, av->audioExpected) ? 0 : av->audioExpected);
    if (acked) {
        // Acknowledged only after the frame is in its slot, because the server frees its own copy
        // on receipt.
        writeAck(av, AVT_AUDIO_ACK, av->audioEpoch, h.number, 0);
        keepAck(av->audioAcks, h.number);
    }
}

int recvAudioLocked(IKiteAV *av, uint8_t *buf, int size, uint8_t *info, int infoSize, AvRecvFrameOut *out)
{
    uint32_t now = avNowMs();
    if (av->resendOn && av->audioAsFrames) {
        // Pumping reads and drops video frames, so it runs only while nobody reads video;
        // otherwise recvVideoLocked moves the audio frames itself. It runs at most once in 10 ms.
        if (!av->videoReaderActive && now - av->lastAudioPumpMs >= 10) {
            av->lastAudioPumpMs = now;
            pumpAudioFrames(av);
        }
        if (!av->audioFirstRead) {
            av->audioFirstRead = 1;
            av->audioDeliver = 0;
        }
        // Delivers the next number if it is held, else the oldest frame there is. Nothing is
        // waited for here, since losses were already handled in the video store.
        int i = heldSlot(av, av->audioDeliver);
        if (i < 0)
            i = lowestHeld(av);
        if (i < 0)
            return AV_ER_NO_DATA;
        int r = deliverSlot(av->slots[i], buf, size, info, infoSize, out);
        if (r >= 0)
            av->audioDeliver = out->frameNo + 1;
        return r;
    }
    int interval = _AvModeInterval(av->sid);
    // Acknowledgements stay in the store until their echo arrives. They are scanned at most every
    // 10 ms and repeated after the interval, or after 100 ms if there is none.
    if (av->audioAckedMode && now - av->lastAudioRepeatMs >= 10) {
        av->lastAudioRepeatMs = now;
        for (uint32_t n = kite_block_FifoCount(av->audioAcks); n > 0; n--) {
            KiteBlock *b = kite_block_FifoGet(av->audioAcks);
            if (!b)
                break;
            if (int(now - b->user) > (interval < 1 ? 100 : interval)) {
                writeAck(av, AVT_AUDIO_ACK, av->audioEpoch, b->frm_no, 0);
                b->user = now;
            }
            kite_block_FifoPut(av->audioAcks, b);
        }
    }
    int i = heldSlot(av, av->audioExpected);
    if (i >= 0) {
        int r = deliverSlot(av->slots[i], buf, size, info, infoSize, out);
        if (r >= 0)
            av->audioExpected++;
        return r;
    }
    out->frameNo = av->audioExpected;
    // In this mode the reader does not skip frames by itself. It asks for the one expected frame,
    // limited by the interval, until it arrives or the server says it is gone.
    if (av->audioAckedMode) {
        if (now - av->lastAudioAskMs >= uint32_t(interval < 1 ? 30 : interval)) {
            av->lastAudioAskMs = now;
            uint8_t body[4];
            LePut32(body, av->audioExpected);
            AvLegacyHeader h;
            h.type = AVT_AUDIO_ACKED_RESEND;
            h.payloadLen = 4;
            h.epoch = av->audioEpoch;
            avWritePacket(av, h, body, 4);
        }
        return AV_ER_NO_DATA;
    }
    int c = lowestHeld(av);
    if (c < 0)
        return AV_ER_NO_DATA;
    uint32_t lowest = av->slots[c].frameNo;
    // Gives up on the gap when it is wider than the limit, or when enough frames have piled up
    // behind it. With limit 10, expected 100, lowest 105 and highest 116, 116 - 105 = 11 passes.
    // Five frames count as lost, 104 is reported as dropped, and the next call delivers 105.
    if (int32_t(lowest - av->audioExpected) > int32_t(av->audioLostCondition) ||
        (lowest != 0 && av->audioHighest != 0 &&
         int32_t(av->audioHighest - lowest) > int32_t(av->audioLostCondition))) {
        avStatsAdd(av, 23, lowest - av->audioExpected);
        av->audioExpected = lowest;
        out->frameNo = lowest - 1;
        return AV_ER_FRAME_DROPPED;
    }
    return AV_ER_NO_DATA;
}

// ---- server: feedback of the client ---------------------------------------------------------

void lossReport(IKiteAV *av, const uint8_t *payload, int len, bool &gone)
{
    if (len < 10)
        return;
    uint32_t frame = LeGet32(payload);
    // The count is bounded by the positions the packet really carries.
    uint32_t c = LeGet16(payload + 8);
    uint32_t carried = uint32_t(len - 10) / 2;
    if (c > carried)
        c = carried;
    avStatsAdd(av, 11, 1);
    // No piece is left, so the frame was acknowledged or removed. The caller then tells the
    // client, which drops its loss record.
    if (kite_block_FifoCountByFrmNo(av->resend, frame) == 0) {
        gone = true;
        return;
    }
    uint32_t s = 0;
    uint16_t info = 0;
    kite_block_FifoGetInfoByFrmNo(av->resend, frame, &s, &info);
    uint32_t n = pieceCount(s, info);
    auto resendPiece = [&](KiteBlock *b) {
        // A piece sent within the resend wait may still be on its way and is passed over. True
        // means go on with the next piece; false is returned after a failed write and ends this
        // report.
        if (int32_t(avNowMs() - b->user) <= int32_t(av->videoResendWait))
            return true;
        AvLegacyHeader h = pieceHeader(av, AVT_VIDEO_RESEND, b);
        h.stamp = uint16_t(avNowMs());
        int w = avWritePacket(av, h, b->data, int(b->length));
        b->user = avNowMs();
        avStatsAdd(av, 4, b->length + AV_LEGACY_HEADER_SIZE);
        return w >= 0;
    };
    // A request for the whole frame skips positions that are no longer stored, whereas a listed
    // position that is not stored ends the report below.
    if (c == 0) {
        for (uint32_t pos = 0; pos < n; pos++) {
            KiteBlock *b = kite_block_FifoSeekByFrmNoPos(av->resend, frame, uint16_t(pos));
            if (b && !resendPiece(b))
                return;
        }
        return;
    }
    for (uint32_t k = 0; k < c; k++) {
        uint16_t pos = LeGet16(payload + 10 + 2 * k);
        if (pos >= n)
            continue;
        KiteBlock *b = kite_block_FifoSeekByFrmNoPos(av->resend, frame, pos);
        if (!b) {
            gone = true;
            return;
        }
        if (!resendPiece(b))
            return;
    }
}

// A weighted average that settles about 20 ms above the round-trip time. With a wait of 100 and a
// sample of 60 it gives 1540 / 20 + 20 = 97, and repeated samples of 60 bring it to 80. The limits
// keep the result within 16 bits.
void updateResendWait(IKiteAV *av, int32_t rtt)
{
    // 64-bit: the sample comes from a time the peer echoes and can be anything.
    int64_t wait = (17 * int64_t(av->videoResendWait) + 3 * int64_t(rtt) - 340) / 20 + 20;
    if (wait < 10)
        wait = 10;
    if (wait > 6000)
        wait = 6000;
    av->videoResendWait = uint16_t(wait);
}

void writeGone(IKiteAV *av, uint8_t type, uint32_t epoch, uint32_t frame)
{
    uint8_t body[4];
    LePut32(body, frame);
    AvLegacyHeader h;
    h.flag = 1;
    h.type = type;
    h.epoch = epoch;
    avWritePacket(av, h, body, 4);
}

// Returns the first 8 bytes of the acknowledgement unchanged; callers must have checked that the
// payload is that long.
void writeEcho(IKiteAV *av, uint8_t type, uint32_t epoch, const uint8_t *payload)
{
    AvLegacyHeader h;
    h.flag = 1;
    h.type = type;
    h.epoch = epoch;
    avWritePacket(av, h, payload, 8);
}

} // namespace

// ---- shared with the rest of the channel -------------------------------------------------

void avFreeAudioSlots(IKiteAV *av)
{
    for (AvAudioSlot &s : av->slots) {
        free(s.buf);
        s = {};
    }
}

// Empties the slots but keeps their buffers for reuse, unlike avFreeAudioSlots.
void avReleaseAudioSlots(IKiteAV *av)
{
    for (AvAudioSlot &s : av->slots)
        s.state = AV_SLOT_FREE;
}

int avHeldAudioSlots(IKiteAV *av)
{
    int n = 0;
    for (uint32_t i = 0; i < av->slotCount; i++)
        n += av->slots[i].state == AV_SLOT_HELD;
    return n;
}

// The clean states of the video sender: a clean request holds every frame
// until the application resets the buffer; after the reset the sender notes
// what it sends in the next records and holds frames back while the resend
// buffer is above half of that, so the viewer catches up before the stream
// grows again.
int avAslCleanStep(IKiteAV *av)
{
    switch (av->aslCleanState) {
    // Frames are refused until avAslResetDone moves the state to 2, so the application has to
    // reset the buffer to go on.
    case 1: return AV_ER_ASL_CLEAN_BUFFER;
    case 2:
        av->aslCleanState = 3;
        av->aslNotedMs = avNowMs();
        return 0;
    case 3:
        // Measures what was sent since state 2 noted the time. While that is zero frames pass
        // freely; the first amount found becomes the reference and the frame at hand is held back.
        av->aslNotedSize = avStatsSentBytes(av, avNowMs() - av->aslNotedMs, 2);
        if (av->aslNotedSize == 0)
            return 0;
        av->aslCleanState = 4;
        return AV_ER_EXCEED_MAX_SIZE;
    case 4:
        // With 40000 bytes noted, frames are refused until fewer than 20000 are queued. The frame
        // that finds the queue below that is sent, and the cycle ends.
        if (avSendQueuedBytes(av) >= av->aslNotedSize / 2)
            return AV_ER_EXCEED_MAX_SIZE;
        av->aslCleanState = 0;
        return 0;
    default: return 0;
    }
}

// Once per statistics record: the level from the send buffer's fill, its
// growth since the record of 1500 ms ago and the bytes sent in the clean
// window. -> AV_ER_ASL_CLEAN_BUFFER when the calculation asks for a clean.
int avAslCheck(IKiteAV *av)
{
    AslConfig *c = av->asl;
    uint32_t now = avNowMs();
    uint32_t queued = avSendQueuedBytes(av);
    // Fill in percent. The product is made in 64 bits because a queue above about 42 million bytes
    // would overflow 32 bits, and a buffer size of 0 gives 0 instead of a division by zero.
    uint32_t fill = av->resendBufSize ? uint32_t(uint64_t(queued) * 100 / av->resendBufSize) : 0;
    uint32_t window = avStatsSentBytes(av, c->clean_cond_ms + 1000, int(c->clean_cond_ms / 1000));
    AslSlot earlier = avStatsSlotAgo(av, 1500);
    uint8_t clean = 0;
    int level = _avCaluASLLevel(c, &earlier, queued, fill, window, now, &clean);
    // A negative result leaves the level as it is.
    if (level < 0)
        return 0;
    _avSetASLLevel(c, uint32_t(level), clean, now);
    if (!clean)
        return 0;
    av->aslCleanState = 1;
    return AV_ER_ASL_CLEAN_BUFFER;
}

// Only a reset that answers a clean request starts the recovery; a reset in another state changes
// nothing here.
void avAslResetDone(IKiteAV *av)
{
    if (av->resendOn && is_ASL_enabled(av->asl) && av->aslCleanState == 1)
        av->aslCleanState = 2;
}

int avLegacySendFrame(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    // Kinds other than video (0) and audio (1) return 0 without sending.
    if (kind != 0 && kind != 1)
        return 0;
    int r = sendChecks(av, data, size, info, infoSize);
    if (r != 0)
        return r;
    // Held for the whole send. The methods named Locked below rely on it, as do the checks that
    // read channel state.
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if ((r = lockedSendChecks(av)) != 0)
        return r;
    const auto *d = static_cast<const uint8_t *>(data);
    const auto *i = static_cast<const uint8_t *>(info);
    if (kind == 1) {
        if ((r = _AvCheckChannelLastStatus(av)) != 0 || (r = avStopError(av)) != 0)
            return r;
        return sendAudioLocked(av, d, uint32_t(size), i, uint32_t(infoSize));
    }
    return sendVideoLocked(av, d, uint32_t(size), i, uint32_t(infoSize));
}

int avLegacyRecvFrame(IKiteAV *av, int kind, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    // Reading needs an info buffer as well, even for frames that carry no info.
    if (!info || infoSize < 1 || !buf || size < 1)
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    int r = recvChecks(av);
    if (r != 0)
        return r;
    auto *b = static_cast<uint8_t *>(buf);
    auto *i = static_cast<uint8_t *>(info);
    if (kind == 1)
        return recvAudioLocked(av, b, size, i, infoSize, out);
    // Once set, audio reads no longer pump the video store, which would drop frames meant for this
    // reader.
    av->videoReaderActive = 1;
    return recvVideoLocked(av, b, size, i, infoSize, out);
}

// Sorts incoming packets on the client: media goes to the stores that the reader empties, and
// answers to its own reports go to the feedback handler.
void avClientMedia(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len)
{
    switch (h.type) {
    case AVT_VIDEO:
    case AVT_VIDEO_RESEND: pieceReceive(av, h, payload, len); break;
    case AVT_AUDIO:
    case AVT_AUDIO_RESEND:
    case AVT_AUDIO_ACKED:
    case AVT_AUDIO_ACKED_RESEND: audioReceive(av, h, payload, len); break;
    case AVT_ACK_ECHO:
    case AVT_FRAME_GONE:
    case AVT_AUDIO_ACK_ECHO:
    case AVT_AUDIO_GONE: avClientMediaFeedback(av, h, payload, len); break;
    default: break;
    }
}

void avClientMediaFeedback(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len)
{
    if (len < 4)
        return;
    uint32_t frame = LeGet32(payload);
    switch (h.type) {
    case AVT_ACK_ECHO:
        if (h.epoch != av->videoEpoch || len < 8)
            return;
        // The echo proves that the server got the acknowledgement, so it need not be repeated.
        dropRecords(av->acks, frame);
        if (av->peerVersion > 6 && LeGet32(payload + 4) != 0) {
            // The echoed time is this side's own clock from writeAck, so the two clocks need not
            // agree. Negative differences are counted as 0, and only positive ones change the
            // resend wait.
            int32_t rtt = int32_t(avNowMs() - LeGet32(payload + 4));
            avStatsAdd(av, 29, uint32_t(rtt < 0 ? 0 : rtt));
            if (rtt > 0)
                updateResendWait(av, rtt);
        }
        break;
    case AVT_FRAME_GONE:
        if (h.epoch == av->videoEpoch)
            kite_block_FifoRemoveFrameByFrmNo(av->resend, frame);
        break;
    case AVT_AUDIO_ACK_ECHO:
        if (h.epoch == av->audioEpoch)
            dropRecords(av->audioAcks, frame);
        break;
    case AVT_AUDIO_GONE:
        // Steps over the lost frame only if the reader is waiting for it right now; otherwise the
        // notice has no effect.
        if (h.epoch == av->audioEpoch && frame == av->audioExpected)
            av->audioExpected++;
        break;
    default: break;
    }
}

void avServerMediaFeedback(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *)
{
    switch (h.type) {
    case AVT_LOSS: {
        if (av->videoResetPending)
            return;
        bool gone = false;
        lossReport(av, payload, len, gone);
        // The frame number can be read here because lossReport sets gone only after checking that
        // the payload has at least 10 bytes.
        if (gone)
            writeGone(av, AVT_FRAME_GONE, av->videoEpoch, LeGet32(payload));
        break;
    }
    case AVT_ACK: {
        if (av->videoResetPending || h.epoch != av->videoEpoch || len < 8)
            return;
        if (av->peerVersion > 6 && h.stamp != 0) {
            // Subtracting in 16 bits survives the wrap of the stamp: sent at 65530 and answered at
            // 10 gives 16 ms.
            uint32_t rtt = uint16_t(uint16_t(avNowMs()) - h.stamp);
            avStatsAdd(av, 14, rtt);
            if (rtt != 0)
                updateResendWait(av, int32_t(rtt));
        }
        // Echoed even when the frame is no longer stored. The client repeats its acknowledgement
        // until an echo arrives, so a lost echo must be answered again.
        writeEcho(av, AVT_ACK_ECHO, av->videoEpoch, payload);
        if (kite_block_FifoRemoveFrameByFrmNo(av->resend, LeGet32(payload)) <= 0)
            avStatsAdd(av, 12, 1);
        break;
    }
    case AVT_AUDIO_RESEND:
    case AVT_AUDIO_ACKED_RESEND:
        // The payload is a plain list of 4-byte frame numbers; leftover bytes at the end are
        // ignored, and frames no longer held are skipped.
        for (int k = 0; k + 4 <= len; k += 4) {
            int i = heldSlot(av, LeGet32(payload + k));
            if (i < 0)
                continue;
            AvAudioSlot &s = av->slots[i];
            // Marked as being read during the write, so pickSlot does not choose this slot and its
            // buffer stays as it is until the state goes back to held.
            s.state = AV_SLOT_READING;
            AvLegacyHeader r;
            r.flag = 1;
            r.type = AVT_AUDIO_RESEND;
            r.number = s.frameNo;
            r.total = uint32_t(s.infoLen) + s.dataLen;
            r.infoLen = s.infoLen;
            r.payloadLen = s.dataLen;
            r.epoch = av->audioEpoch;
            int w = avWritePacket(av, r, s.buf, int(r.total));
            s.state = AV_SLOT_HELD;
            avStatsAdd(av, 8, s.dataLen);
            if (w < 0)
                break;
        }
        break;
    case AVT_AUDIO_ACK: {
        if (av->audioResetPending || h.epoch != av->audioEpoch || len < 8)
            return;
        writeEcho(av, AVT_AUDIO_ACK_ECHO, av->audioEpoch, payload);
        int i = heldSlot(av, LeGet32(payload));
        if (i >= 0) {
            // Frees the slot for a new frame. A second acknowledgement finds no held slot and gets
            // just the echo.
            av->slots[i].state = AV_SLOT_FREE;
            avStatsAdd(av, 13, 1);
        }
        break;
    }
    default: break;
    }
}

int avLocalVideoClean(IKiteAV *av)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    if (av->server)
        return AV_ER_UNSUPPORTED;
    AvRecvFrameOut out{};
    for (;;) {
        // Every successful pass moves the expected number on, so the loop ends when the next frame
        // is not ready to be taken.
        int r = takeFrame(av, nullptr, 0, nullptr, 0, &out, Take::Drop);
        if (r < 0 && r != AV_ER_FRAME_DROPPED)
            return 0;
    }
}

int avLocalAudioClean(IKiteAV *av)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    if (av->server)
        return AV_ER_UNSUPPORTED;
    // Frees the held frames but leaves the expected number alone, so reading goes on from the same
    // point in the sequence.
    avReleaseAudioSlots(av);
    return 0;
}
