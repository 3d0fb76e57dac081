// New AV dialect, receiving half: the start answer and reply, dispatch of
// every new-dialect packet, reassembly of frames and IO-control messages,
// acknowledgements and reports, the buffer reset and clean exchanges, and the
// application's reads.
//
// Each reader has its own view: a read of video takes the oldest ready video
// frame and a read of audio the oldest ready audio frame, so neither waits
// for a frame of the other kind (the two share one frame-number sequence).
#include <algorithm>
#include <cstring>
#include <vector>

#include "KiteAV_ctrlreq.h"
#include "KiteAV_newchan.h"
#include "kite_log.h"
#include "le_bytes.h"

namespace {

// Stored header of a received piece: kind, subtype (IO), piece count,
// frame-info length (last data piece), frame or message number, counter.
constexpr uint16_t kRecvHdrLen = 16;
// A message of at most 0x1FFFF bytes after its type word.
constexpr uint16_t kMaxIoPieces = (0x1FFFF + 4 + 1023) / 1024;
// Half of the 65536 values a 16-bit packet number can take. Past this size dataPiece drops the
// oldest entry, which bounds the list after a huge jump in numbers.
constexpr size_t kMaxMissing = 0x8000;
// Bound on piece numbers remembered beyond the contiguous run. When the set is full a number goes
// unrecorded, so the acknowledgement cannot pass it until that piece comes again.
constexpr size_t kMaxIoAhead = 4096;

// Unpacked view of the first eight header bytes. infoLen is non-zero only on a frame's last piece,
// while count is repeated on each piece so that whichever one arrives first tells the size of the
// whole.
struct StoredPiece {
    uint8_t kind;
    uint8_t sub;
    uint16_t count;
    uint32_t infoLen;
};

// The offsets must stay in step with those dataPiece and ioPiece write.
StoredPiece readStored(const KitePacket *p)
{
    return {p->header[0], p->header[1], LeGet16(p->header + 2), LeGet32(p->header + 4)};
}

// Folds 4, 6 and 8 onto 3, 5 and 7, so the readers can test for audio with a single comparison
// against 3.
uint8_t filedKind(uint8_t kind) { return kind == 4 ? 3 : kind == 6 ? 5 : kind == 8 ? 7 : kind; }

// Unfinished and ready frames both count towards the receive limit. IO messages do not, as they
// have caps of their own.
uint32_t heldBytes(AvNewChannel *nd)
{
    return kite_packet_FifoSize(nd->frames) + kite_packet_FifoSize(nd->videoReady) +
           kite_packet_FifoSize(nd->audioReady);
}

// The application's own limit stands; else the one the server's resend
// buffer gives.
uint32_t recvLimit(IKiteAV *av)
{
    // A result of 0 means no limit: dataPiece then skips its size test and the usage rate reads 0.
    uint32_t app = avAppRecvLimit(av);
    return app != 0 ? app : av->newChan->recvLimit;
}

// A number that is not listed is no error: it may be a duplicate, or have fallen off the front of
// a full list.
void eraseMissing(AvNewChannel *nd, uint16_t n)
{
    auto it = std::find(nd->missing.begin(), nd->missing.end(), n);
    if (it != nd->missing.end())
        nd->missing.erase(it);
}

// ---- data pieces ---------------------------------------------------------------------

void dataPiece(IKiteAV *av, const AVNewPieceHeader &h, const uint8_t *payload, uint8_t flags)
{
    // Packet numbers are settled before frame numbers. A piece of a frame already taken still
    // leaves the missing list and moves the highest number, so the sender is not asked for it
    // again.
    AvNewChannel *nd = av->newChan;
    // The frame-info length of a last piece may exceed its payload: the block
    // can straddle the last two pieces.
    // Empty pieces carry nothing (and would make a frame of no bytes, which
    // the store cannot tell from a refused one).
    if (h.kind < 3 || h.kind > 8 || h.count == 0 || (!h.last && h.index >= h.count) || h.length == 0)
        return;
    if (flags & AVNEW_FLAG_ACK_NOW)
        nd->ackNow = 1;
    // Worked out before highest moves, because the limit test, the gap list and the update below
    // all need the old position.
    bool after = comparePacketNo(h.number, nd->highest) > 0;
    uint32_t limit = recvLimit(av);
    // At the limit only pieces beyond the highest number are refused. Those filling a gap still
    // get in, otherwise the frames occupying the store could never complete and make room. The
    // refusal comes before highest moves, so a refused number is reported neither as received nor
    // as missing. The second test drops numbers an earlier acknowledgement covered.
    if ((limit != 0 && heldBytes(nd) >= limit && after) ||
        (h.number != 0 && comparePacketNo(h.number, nd->ackBase) <= 0)) {
        nd->discardCount++;
        return;
    }
    if (av->resendOn) {
        if (after) {
            // With highest at 10 and 13 arriving, 11 and 12 are listed. The cast makes the walk
            // wrap: from 65534 to 1 it lists 65535 and 0. Appending in this order keeps the oldest
            // gap at the front, which avNewMaybeAck and advanceTo rely on.
            for (uint16_t j = uint16_t(nd->highest + 1); j != h.number; j++) {
                nd->missing.push_back(j);
                if (nd->missing.size() > kMaxMissing)
                    nd->missing.pop_front();
            }
        } else {
            eraseMissing(nd, h.number);
        }
    }
    if (after)
        nd->highest = h.number;
    // The frame was delivered or given up already. Storing the piece would start a frame behind
    // lastTaken that moveReady only throws away.
    if (compareFrmNo(h.frame_no, nd->lastTaken) <= 0) {
        nd->dupCount++;
        return;
    }
    uint8_t hdr[kRecvHdrLen] = {};
    hdr[0] = filedKind(h.kind);
    LePut16(hdr + 2, h.count);
    // In a last piece the index field holds the frame-info length, not a position. With a count of
    // 3 and an index of 40, the piece is stored with 40 here and with position 2 below.
    LePut32(hdr + 4, h.last ? h.index : 0);
    LePut32(hdr + 8, h.frame_no);
    LePut32(hdr + 12, h.counter);
    KitePacket *p = kite_packet_Alloc(payload, h.length, hdr, kRecvHdrLen, 0);
    if (!p)
        return; // comes again
    p->frm_no = h.frame_no;
    p->pos = h.last ? uint16_t(h.count - 1) : h.index;
    // A return of 0 means the store did not take the piece, so it still belongs to this function
    // and must be released here.
    if (kite_packet_FifoPutByPassSameBlock(nd->frames, p) == 0) {
        kite_packet_Release(p);
        nd->dupCount++;
        return;
    }
    // Lets avNewMaybeAck notice a filled gap, which leaves highest where it was.
    nd->storedSinceAck++;
}

// A frame's chain: pieces present, whether the last is, the count it names.
struct ChainInfo {
    // Both this and count stay 0 for a null chain, which would pass as complete. Callers that can
    // get a null chain must test for it separately.
    uint32_t present = 0;
    uint16_t count = 0;
    uint8_t kind = 0;
};

ChainInfo chainInfo(const KitePacket *chain)
{
    // Counts pieces without looking at their positions, so the result holds only as long as the
    // store keeps one piece per position.
    ChainInfo c;
    for (const KitePacket *p = chain; p; p = p->next) {
        StoredPiece s = readStored(p);
        c.present++;
        c.count = s.count;
        c.kind = s.kind;
    }
    return c;
}

// Takes over the chain whatever happens: a refused chain is released piece by piece, with each
// next pointer read before its piece goes.
void putReady(AvNewChannel *nd, KitePacket *chain, uint8_t kind)
{
    KitePacketFifo *q = kind == 3 ? nd->audioReady : nd->videoReady;
    if (kite_packet_FifoPutFrmNo(q, chain) == 0) {
        while (chain) {
            KitePacket *n = chain->next;
            kite_packet_Release(chain);
            chain = n;
        }
    }
}

// Moves complete frames, in sequence, to the ready queues. Without resend a
// frame that cannot complete is given up (moved as it is) once frames after
// the next one arrive.
void moveReady(IKiteAV *av)
{
    // Each turn of the loop deals with the frame after lastTaken and either advances lastTaken or
    // returns. It runs when the application reads or asks for buffer levels, not when packets
    // arrive.
    AvNewChannel *nd = av->newChan;
    for (;;) {
        uint32_t next = nd->lastTaken + 1;
        kite_packet_FifoRemoveAllFramesLessThanFrmNo(nd->frames, next);
        if (kite_packet_FifoCount(nd->frames) == 0)
            return;
        // This takes the chain out of the store. Each path below must hand it to a ready queue or
        // put it back, or the pieces are lost.
        KitePacket *chain = kite_packet_FifoGetByFrmNo(nd->frames, next);
        ChainInfo c = chainInfo(chain);
        if (chain && c.present >= c.count) {
            putReady(nd, chain, c.kind);
            nd->lastTaken = next;
            continue;
        }
        // With resend on, a gap holds back the frames behind it for as long as the resend takes.
        bool wait = av->resendOn;
        if (!wait) {
            uint32_t frames = kite_packet_FifoGetFrmCount(nd->frames) + (chain ? 1 : 0);
            uint32_t newest = kite_packet_FifoGetMaxFrmNo(nd->frames);
            // With lastTaken at 9, a partial frame 10 waits while 11 is the newest one held, and
            // is given up when a piece of 12 arrives. If no piece of 10 is held but 11 is, there
            // is no wait at all. A frame with 255 or more pieces present is not waited for either.
            wait = frames <= 2 && (chain || frames == 0) && compareFrmNo(newest, next + 1) <= 0 && c.present < 255;
        }
        if (wait) {
            if (chain)
                kite_packet_FifoPutFrmNo(nd->frames, chain);
            return;
        }
        // The partial frame goes to the reader as it is. avRecvData_new counts the pieces again
        // and reports it as incomplete.
        if (chain) {
            putReady(nd, chain, c.kind);
            nd->lastTaken = next;
        } else {
            // Every frame up to the oldest one held is lost: give them up in
            // one step (a peer's frame number can lie two billion ahead).
            nd->lastTaken = kite_packet_FifoGetMinFrmNo(nd->frames) - 1;
        }
    }
}

// ---- IO-control pieces and messages ------------------------------------------------------

void markIoReceived(AvNewChannel *nd, uint16_t n)
{
    // ioAck is the end of the unbroken run of received numbers and ioAhead holds those past a gap.
    if (comparePacketNo(n, nd->ioAck) <= 0)
        return;
    // With ioAck at 5 and 7 already in the set, the arrival of 6 moves ioAck to 6, then on to 7,
    // and leaves the set empty.
    if (n == uint16_t(nd->ioAck + 1)) {
        nd->ioAck = n;
        while (!nd->ioAhead.empty() && nd->ioAhead.count(uint16_t(nd->ioAck + 1))) {
            nd->ioAhead.erase(uint16_t(nd->ioAck + 1));
            nd->ioAck++;
        }
    } else if (nd->ioAhead.size() < kMaxIoAhead) {
        nd->ioAhead.insert(n);
    }
}

void examineIo(IKiteAV *av);

void ioPiece(IKiteAV *av, const AVNewPieceHeader &h, const uint8_t *payload, uint8_t subtype)
{
    AvNewChannel *nd = av->newChan;
    // Piece 0 must carry the whole four-byte type word, which is read below and again in
    // examineIo. The count limit comes to 129: 131075 bytes in pieces of 1024 fill 128 and leave 3
    // bytes over.
    if (h.count == 0 || h.count > kMaxIoPieces || h.index >= h.count || h.length == 0 ||
        (h.index == 0 && h.length < 4)) {
        nd->discardCount++;
        return;
    }
    if (h.number != 0 && comparePacketNo(h.number, nd->ioAck) <= 0) {
        // Already taken: the acknowledgement that covers it was lost.
        nd->discardCount++;
        nd->ackNow = 1;
        return;
    }
    // The message has been delivered or cancelled, but this number may still be open. Marking it
    // lets the acknowledgement move on.
    if (compareFrmNo(h.frame_no, nd->ioDelivered) <= 0) {
        nd->dupCount++;
        markIoReceived(nd, h.number);
        return;
    }
    // Bounded store: pieces of later messages beyond the cap are not kept
    // and so not acknowledged (the sender's IO resend brings them again).
    // The next message's own pieces are always kept, so it can complete.
    bool nextMsg = h.frame_no == nd->ioDelivered + 1;
    if (!nextMsg && kite_packet_FifoSize(nd->ioStore) + h.length > AVNEW_IO_STORE_CAP) {
        nd->discardCount++;
        return;
    }
    uint8_t hdr[kRecvHdrLen] = {};
    // Only piece 0 holds the type word, so later pieces of an internal message can be stored with
    // 0 here. That does no harm, since examineIo takes the answer from the first piece of the
    // chain.
    bool internal = subtype == AVNEW_SUB_IOCTRL_INTERNAL || (h.index == 0 && LeGet32(payload) < 256);
    hdr[0] = internal ? 1 : 0;
    hdr[1] = subtype;
    LePut16(hdr + 2, h.count);
    LePut32(hdr + 8, h.frame_no);
    LePut32(hdr + 12, h.number);
    KitePacket *p = kite_packet_Alloc(payload, h.length, hdr, kRecvHdrLen, 0);
    if (!p)
        return;
    p->frm_no = h.frame_no;
    p->pos = h.index;
    // A refusal has two meanings. If the same piece is already held, its number is marked as
    // received all the same; if the store would not take it, the number stays open.
    if (kite_packet_FifoPutByPassSameBlock(nd->ioStore, p) == 0) {
        kite_packet_Release(p);
        nd->dupCount++;
        // A piece whose message is out of the store's window is not taken.
        if (!kite_packet_FifoSeekByFrmNoPos(nd->ioStore, h.frame_no, h.index))
            return;
    } else {
        nd->storedSinceAck++;
    }
    // Comes after the piece is stored, since an acknowledged piece will not be sent again.
    markIoReceived(nd, h.number);
    examineIo(av);
}

void examineIo(IKiteAV *av)
{
    // Delivers messages strictly in number order, as many as are complete. Besides ioPiece, a
    // cancel and an application read call it, because either can unblock messages already held.
    AvNewChannel *nd = av->newChan;
    while (kite_packet_FifoCount(nd->ioStore) > 0) {
        uint32_t first = kite_packet_FifoGetMinFrmNo(nd->ioStore);
        if (compareFrmNo(first, nd->ioDelivered) <= 0) {
            kite_packet_FifoRemoveFrameByFrmNo(nd->ioStore, first);
            continue;
        }
        // An earlier message is still absent. Later ones wait for it, or for a cancel that steps
        // over it.
        if (first != nd->ioDelivered + 1)
            return;
        KitePacket *chain = kite_packet_FifoGetByFrmNo(nd->ioStore, first);
        ChainInfo c = chainInfo(chain);
        if (c.present < c.count) {
            kite_packet_FifoPutFrmNo(nd->ioStore, chain);
            return;
        }
        bool internal = chain->header[0] == 1;
        // Only an occupied ready queue holds a message back. With an empty one, even a message
        // larger than the cap goes through, otherwise it could never be delivered. A held message
        // also stops those behind it, internal ones included, which keeps the order.
        uint32_t bytes = 0;
        for (KitePacket *p = chain; p; p = p->next)
            bytes += p->payload_len;
        // A full ready queue holds the message back (already acknowledged,
        // so it must not be lost) until the application reads.
        if (!internal && kite_packet_FifoCount(nd->ioReady) > 0 &&
            kite_packet_FifoSize(nd->ioReady) + bytes > AVNEW_IO_READY_CAP) {
            kite_packet_FifoPutFrmNo(nd->ioStore, chain);
            return;
        }
        std::vector<uint8_t> whole;
        while (chain) {
            KitePacket *n = chain->next;
            whole.insert(whole.end(), chain->payload, chain->payload + chain->payload_len);
            kite_packet_Release(chain);
            chain = n;
        }
        // Moved on before the message is acted upon, so further copies of its pieces are dropped
        // as duplicates.
        nd->ioDelivered = first;
        nd->ackNow = 1;
        uint32_t type = LeGet32(whole.data());
        if (internal)
            avNewInternalMessage(av, type, whole.data() + 4, whole.size() - 4);
        else if (KitePacket *m = kite_packet_Alloc(whole.data(), uint32_t(whole.size()), nullptr, 0, 0)) {
            // The type word stays at the front of the queued message; avRecvIOCtrl_new splits it
            // off.
            kite_packet_FifoPut(nd->ioReady, m);
        }
    }
}

void cancelPiece(IKiteAV *av, const uint8_t *payload, size_t len, uint32_t msg)
{
    AvNewChannel *nd = av->newChan;
    // Only the message due next can be cancelled. Stepping over a later one would also skip the
    // messages before it.
    if (len < 12 || msg != nd->ioDelivered + 1)
        return;
    kite_packet_FifoRemoveFrameByFrmNo(nd->ioStore, msg);
    nd->ioDelivered = msg;
    uint16_t last = LeGet16(payload + 8);
    // The cancelled pieces may never arrive, so the acknowledgement jumps to the number given.
    // With ioAck at 20, a last number of 25 and 22 and 27 in the set, ioAck becomes 25, 22 is
    // erased and 27 stays.
    if (comparePacketNo(last, nd->ioAck) > 0) {
        nd->ioAck = last;
        while (!nd->ioAhead.empty() && comparePacketNo(*nd->ioAhead.begin(), last) <= 0)
            nd->ioAhead.erase(nd->ioAhead.begin());
    }
    nd->ackNow = 1;
    // Messages behind the cancelled one may have been complete all along.
    examineIo(av);
}

// Receive state advanced to a data packet number and frame number (buffer
// reset and clean replies).
void advanceTo(AvNewChannel *nd, uint16_t number, uint32_t frame)
{
    // Each position moves forward only, so a late or repeated message cannot take the receiver
    // back to numbers it has passed.
    if (comparePacketNo(number, nd->highest) > 0)
        nd->highest = number;
    if (comparePacketNo(number, nd->ackBase) > 0)
        nd->ackBase = number;
    // Gaps up to this number are no longer wanted and must not be asked for again. Stopping at the
    // first later number works because the list is in order.
    while (!nd->missing.empty() && comparePacketNo(nd->missing.front(), number) <= 0)
        nd->missing.pop_front();
    // The given frame is the first one still wanted. For 200, lastTaken becomes 199, so moveReady
    // looks for 200 next, and ready frames below 200 are dropped even if the application has not
    // read them.
    if (compareFrmNo(frame - 1, nd->lastTaken) > 0)
        nd->lastTaken = frame - 1;
    for (KitePacketFifo *f : {nd->frames, nd->videoReady, nd->audioReady})
        kite_packet_FifoRemoveAllFramesLessThanFrmNo(f, frame);
}

void queueReport(IKiteAV *av, uint16_t pktNo, const AVNewReportBlock &b)
{
    AvNewChannel *nd = av->newChan;
    // The distance between two requests in packet numbers is what should have arrived. From 65530
    // to 14 the 16-bit difference is 20, to be set against rxCount. The first request has no
    // predecessor, so expected equals received and shows no loss.
    uint16_t expected = nd->reportReqSeen ? uint16_t(pktNo - nd->lastReportReqPkt) : nd->rxCount;
    AVNewReport r = avNewMakeReport(b.ms, expected, nd->rxCount, nd->dupCount, nd->discardCount);
    uint8_t pkt[AVNEW_REPORT_LEN];
    AVNew_WriteReport(pkt, r);
    if (KitePacket *p = kite_packet_Alloc(pkt, sizeof pkt, nullptr, 0, 0))
        kite_packet_FifoPut(nd->immediate, p);
    nd->lastReportReqPkt = pktNo;
    nd->reportReqSeen = 1;
    // Each report covers just the time since the previous request.
    nd->rxCount = nd->dupCount = nd->discardCount = 0;
    // A zero leaves the earlier round-trip value in place, which avNewMaybeAck uses for its
    // timing.
    if (b.srtt)
        nd->peerSrtt = b.srtt;
}

// ---- start exchange --------------------------------------------------------------------

void startRequest(IKiteAV *av, const uint8_t *pkt, int len)
{
    // Viewer starts on the server side. Two fields of width w open the payload; the resend byte
    // follows at 2w, the bitmap count at 2w+4, its four words at 2w+8 and the capability byte at
    // 2w+28. Everything after the resend byte is optional and read only if the length covers it.
    AvLegacyHeader h;
    if (!avHeaderGet(pkt, len, &h))
        return;
    const int w = h.version <= 2 ? AV_FIELD_WIDTH_OLD : AV_FIELD_WIDTH;
    const uint8_t *payload = pkt + AV_LEGACY_HEADER_SIZE;
    const int plen = len - AV_LEGACY_HEADER_SIZE;
    if (plen < 2 * w + 1)
        return;
    bool resendAsked = payload[2 * w] != 0;
    // From version 10 the capability byte tells whether the viewer wants this dialect; before that
    // the packet type does.
    bool wants = h.version >= 10 ? plen >= 2 * w + 29 && payload[2 * w + 28] != 0 : h.type == AVT_START_NEW;
    bool newer = wants && resendAsked && av->newerAllowed && av->resendOn && h.version >= 9;
    if (!newer) {
        // A viewer that does not take the newer dialect starts in the legacy one.
        if (h.type == AVT_START && !av->newerInForce)
            avHandleLegacyPacket(av, pkt, len);
        return;
    }
    if (h.type != AVT_START_NEW)
        return; // its newer request follows
    // A repeat of the same start passes and is answered again, which helps a viewer whose first
    // reply was lost.
    if (av->lastStartChecked && h.version > 3 && h.epoch != av->lastStartId)
        return; // another start of a viewer already answered: ignored
    av->accountWidth = av->passwordWidth = uint32_t(w);
    if (plen >= 2 * w + 24) {
        uint32_t words[4];
        for (int i = 0; i < 4; i++)
            words[i] = LeGet32(payload + 2 * w + 8 + 4 * i);
        OpCodeSetFromPeer(&av->peerBitmap, LeGet32(payload + 2 * w + 4), words);
    }
    if (plen >= 2 * w + 29)
        av->peerCaps = payload[2 * w + 28];
    // The check runs once for a start and its repeats reuse the result, so resending one wrong
    // password adds a single failure. After five failures the start is refused without a check.
    if (!av->lastStartChecked || h.version <= 3) {
        av->startAccepted = av->authFailures >= 5 ? 0 : _AvDoAuthCheck(av, payload, plen);
        if (!av->startAccepted)
            av->authFailures++;
        KITE_LOG_MSG(KITE_LOG_AVLIB, "AV", av->startAccepted ? KITE_LOG_I : KITE_LOG_W,
                     "SID %d channel %u: viewer %s in the newer dialect (refusals %u)", av->sid, av->channel,
                     av->startAccepted ? "accepted" : "refused", av->authFailures);
        av->lastStartId = h.epoch;
        av->lastStartChecked = 1;
    }
    av->peerVersion = h.version;
    av->peerReportsStats = 1;
    av->audioAsFrames = 1;
    // A refused viewer still gets a reply below, but the channel does not switch dialect for it.
    if (av->startAccepted) {
        __atomic_store_n(&av->newerInForce, 1, __ATOMIC_RELEASE); // read by the senders without the lock
        av->newChan->fecOn = av->resendOn;
    }
    uint8_t reply[AV_LEGACY_HEADER_SIZE + 36] = {};
    // Fields not overwritten below go back to the viewer exactly as it sent them.
    memcpy(reply, pkt, AV_LEGACY_HEADER_SIZE);
    reply[1] = AVNEW_SUB_START_REPLY;
    LePut16(reply + 2, AVNEW_VERSION);
    LePut32(reply + 4, av->serverType);
    LePut16(reply + 16, 36);
    uint8_t *r = reply + AV_LEGACY_HEADER_SIZE;
    r[0] = av->startAccepted ? 0 : 3;
    // The firmware version's bytes, last first.
    const uint32_t firm = 0x00010001;
    // The value 0x00010001 goes out as the bytes 0, 1, 0, 1.
    for (int i = 0; i < 4; i++)
        r[4 + i] = uint8_t(firm >> (8 * (3 - i)));
    r[8] = av->resendOn;
    LePut32(r + 12, uint32_t(av->ownBitmap.count));
    for (int i = 0; i < 4; i++)
        LePut32(r + 16 + 4 * i, av->ownBitmap.words[i]);
    r[32] = 1;
    // Before the channel has started the reply is written directly; afterwards, as for a repeated
    // start, it joins the immediate queue.
    if (!av->started) {
        avNewWrite(av, reply, sizeof reply);
    } else if (KitePacket *p = kite_packet_Alloc(reply, sizeof reply, nullptr, 0, 0)) {
        kite_packet_FifoPut(av->newChan->immediate, p);
    }
}

void startReply(IKiteAV *av, const uint8_t *pkt, int len)
{
    // Only a client still starting takes a reply, so repeats after the start change nothing. The
    // twelve bytes cover the resend flag read at r[8]; longer fields have their own length tests.
    if (av->started || av->server || len < AV_LEGACY_HEADER_SIZE + 12)
        return;
    const uint8_t *r = pkt + AV_LEGACY_HEADER_SIZE;
    av->serverType = LeGet32(pkt + 4);
    av->peerVersion = LeGet16(pkt + 2);
    // Resend stays on only if both ends have it on.
    av->resendOn = av->resendOn && r[8];
    if (len >= AV_LEGACY_HEADER_SIZE + 32) {
        uint32_t words[4];
        for (int i = 0; i < 4; i++)
            words[i] = LeGet32(r + 16 + 4 * i);
        OpCodeSetFromPeer(&av->peerBitmap, LeGet32(r + 12), words);
    }
    if (len >= AV_LEGACY_HEADER_SIZE + 33)
        av->peerCaps = r[32];
    av->peerReportsStats = 1;
    av->audioAsFrames = 1;
    if (r[0] == 0) {
        __atomic_store_n(&av->newerInForce, 1, __ATOMIC_RELEASE); // read by the senders without the lock
        av->newChan->fecOn = av->resendOn;
    }
    // Set after the negotiated fields are in place. Any refusal code from the server becomes 3.
    av->startResult = r[0] == 0 ? 0 : 3;
}

} // namespace

// ---- dispatch ------------------------------------------------------------------------------

void avNewFecDeliver(void *arg, const uint8_t *piece, uint32_t length)
{
    // Takes a piece that begins at its piece header. With no outer header there are no flags,
    // hence the 0. It then runs through dataPiece like a received one, which also clears its
    // number from the missing list.
    auto *av = static_cast<IKiteAV *>(arg);
    if (length < AVNEW_PIECE_LEN)
        return;
    AVNewPieceHeader h;
    AVNew_ReadPiece(piece, &h);
    // The length comes from the piece itself, so it must fit the bytes present before the payload
    // is used.
    if (h.length <= length - AVNEW_PIECE_LEN)
        dataPiece(av, h, piece + AVNEW_PIECE_LEN, 0);
}

void _doAVTransNew(IKiteAV *av, const uint8_t *pkt, int len)
{
    AvNewChannel *nd = av->newChan;
    if (len < 2 || !nd)
        return;
    // Start packets come before the dialect test because they are what puts the newer dialect in
    // force.
    if (pkt[0] == AVNEW_TYPE_CONTROL && (pkt[1] == AVNEW_SUB_START || pkt[1] == AVNEW_SUB_START_NEW)) {
        if (av->server)
            startRequest(av, pkt, len);
        return;
    }
    if (pkt[0] == AVNEW_TYPE_CONTROL && pkt[1] == AVNEW_SUB_START_REPLY) {
        startReply(av, pkt, len);
        return;
    }
    if (!av->newerInForce) {
        avHandleLegacyPacket(av, pkt, len);
        return;
    }
    // Nothing but a start request counts before a viewer was accepted.
    if ((av->server && !av->startAccepted) || len < int(AVNEW_OUTER_LEN))
        return;
    const uint8_t type = pkt[0];
    // Counted before any check that can drop the packet, so the report compares arrivals with
    // packet numbers; refused pieces show up separately in discardCount.
    if (type == AVNEW_TYPE_CONTROL || (type >= 3 && type <= 10) || type == AVNEW_TYPE_FEC)
        nd->rxCount++;
    AVNewOuterHeader oh;
    AVNew_ReadOuter(pkt, &oh);
    switch (type) {
    case AVNEW_TYPE_ACK: {
        AVNewAck ack;
        if (AVNew_ReadAck(pkt, size_t(len), &ack))
            avNewOnAck(av, ack);
        return;
    }
    case AVNEW_TYPE_REPORT: {
        AVNewReport r;
        if (AVNew_ReadReport(pkt, size_t(len), &r))
            avNewOnReport(av, r);
        return;
    }
    case AVNEW_TYPE_REPORT_REQUEST:
        if (len >= int(AVNEW_REPORT_REQUEST_LEN) && (oh.flags & AVNEW_FLAG_REPORT_REQUEST)) {
            AVNewReportBlock b;
            AVNew_ReadReportBlock(pkt + AVNEW_OUTER_LEN, &b);
            queueReport(av, oh.packet_no, b);
        }
        return;
    default: break;
    }
    AVNewLayout l;
    if (!AVNew_Locate(pkt, size_t(len), &l))
        return;
    nd->newSinceAck = 1;
    const uint8_t *payload = pkt + l.payload_off;
    // An IO piece under FEC has kind 0 and carries its subtype in the field that marks the last
    // piece of a frame. A plain one has it in the outer flags.
    if (type == AVNEW_TYPE_CONTROL || (type == AVNEW_TYPE_FEC && l.piece.kind == 0)) {
        uint8_t sub = type == AVNEW_TYPE_CONTROL ? oh.flags : l.piece.last;
        if (sub == AVNEW_SUB_IOCTRL_CANCEL)
            cancelPiece(av, payload, l.piece.length, l.piece.frame_no);
        else if (sub == AVNEW_SUB_IOCTRL_INTERNAL || sub == AVNEW_SUB_IOCTRL_USER)
            ioPiece(av, l.piece, payload, sub);
        return;
    }
    // rxCount already includes this packet, as does the packet-number distance, so the two sides
    // of the report agree.
    if (l.report_off) {
        AVNewReportBlock b;
        AVNew_ReadReportBlock(pkt + l.report_off, &b);
        queueReport(av, oh.packet_no, b);
    }
    if (type != AVNEW_TYPE_FEC) {
        dataPiece(av, l.piece, payload, oh.flags);
        return;
    }
    AVFecBlock fec;
    AVNew_ReadFecBlock(pkt + l.fec_off, &fec);
    // A parity piece only feeds the decoder. A data piece is filed there with its own header, so
    // that it can be matched against the group, and also goes to dataPiece at once: nothing that
    // arrived intact waits for decoding.
    if (l.piece.kind == AVNEW_TYPE_FEC) {
        avPutdecodeDataToFifo(nd->dec.parity, payload, l.piece.length, &fec, AVNEW_TYPE_FEC);
        avFecParityWindow(&nd->dec, fec.group, avNowMs());
    } else if (l.piece.kind >= 3 && l.piece.kind <= 8) {
        avPutdecodeDataToFifo(nd->dec.data, pkt + l.piece_off, uint32_t(AVNEW_PIECE_LEN + l.piece.length), &fec,
                              l.piece.kind);
        dataPiece(av, l.piece, payload, oh.flags);
    } else {
        return;
    }
    // Either a parity or a data piece can be the one that makes the group decodable, so both paths
    // end here.
    avCheckDecode(&nd->dec, fec.group);
}

// ---- internal messages ------------------------------------------------------------------------

void avNewInternalMessage(IKiteAV *av, uint32_t type, const uint8_t *body, size_t len)
{
    // Server and client accept different messages, so each case first tests the role. The serials
    // make the buffer exchanges happen once: a repeat of one already handled, or a reply to an
    // older one, is ignored.
    AvNewChannel *nd = av->newChan;
    AVNewBufferMsg m;
    uint8_t out[8];
    switch (type) {
    case AVNEW_IO_SERVER_RESET:
        if (av->server || !AVNew_ReadBufferMsg(body, len, type, &m) || m.serial == nd->peerResetSerial)
            return;
        nd->peerResetSerial = m.serial;
        // Comes before the reply, which reports the positions reached after the advance.
        advanceTo(nd, m.number, m.frame);
        avNewSendInternal(
            av, AVNEW_IO_SERVER_RESET_REPLY, out,
            uint32_t(AVNew_WriteBufferMsg(out, AVNEW_IO_SERVER_RESET_REPLY, {m.serial, nd->ackBase, nd->lastTaken})));
        return;
    case AVNEW_IO_SERVER_RESET_REPLY:
        if (AVNew_ReadBufferMsg(body, len, type, &m) && nd->resetPending && m.serial == nd->resetSerial) {
            nd->resetPending = 0;
            avAslResetDone(av);
        }
        return;
    case AVNEW_IO_CLIENT_CLEAN:
        if (!av->server || !AVNew_ReadBufferMsg(body, len, type, &m) || m.serial == nd->peerCleanSerial)
            return;
        nd->peerCleanSerial = m.serial;
        // Queued data is dropped and numbering resumes after the client's new base: for 16484 the
        // next piece is 16485. The client refuses anything at or below that base.
        avNewDropSendQueues(nd);
        nd->nextData = uint16_t(m.number + 1);
        ResetBBR(&nd->bbr);
        // Names the next frame to be sent, so the client can skip the numbers of the frames
        // dropped here.
        avNewSendInternal(
            av, AVNEW_IO_CLIENT_CLEAN_REPLY, out,
            uint32_t(AVNew_WriteBufferMsg(out, AVNEW_IO_CLIENT_CLEAN_REPLY, {m.serial, m.number, nd->nextFrame})));
        return;
    case AVNEW_IO_CLIENT_CLEAN_REPLY:
        if (av->server || !AVNew_ReadBufferMsg(body, len, type, &m) || !nd->cleanPending || m.serial != nd->cleanSerial)
            return;
        advanceTo(nd, m.number, m.frame);
        nd->cleanPending = 0;
        return;
    case AVNEW_IO_SERVER_BUF_SIZE:
        // Kept even while the application's own limit stands: recvLimit()
        // prefers that one for as long as it does.
        if (!av->server && len >= 4)
            nd->recvLimit = avNewRecvLimitFromKb(LeGet32(body));
        return;
    case AVNEW_IO_TOKEN_ACK:
    case AVNEW_IO_TOKEN_DELETE_ACK:
    case AVNEW_IO_IDENTITY_ACK:
    case AVNEW_IO_ABILITY_ACK:
    case AVNEW_IO_CHANGE_PASSWORD_ACK:
    case AVNEW_IO_SET_JSON_ACK:
    case AVNEW_IO_JSON_ACK:
        if (!av->server)
            avNewRequestAnswer(av, type, body, len);
        return;
    case AVNEW_IO_TOKEN_REQUEST:
    case AVNEW_IO_TOKEN_DELETE:
    case AVNEW_IO_IDENTITY_REQUEST:
    case AVNEW_IO_ABILITY_REQUEST:
    case AVNEW_IO_CHANGE_PASSWORD:
    case AVNEW_IO_SET_JSON:
    case AVNEW_IO_JSON_REQUEST: {
        if (!av->server || !av->startAccepted)
            return;
        // Works on a copy, so the session's key handler is filled in for this request without
        // changing the channel's own table.
        AvCtrlHandlers h = av->ctrl;
        h.updateAuthKey = kiteav_Session().updateAuthKey;
        AvCtrlAnswer a;
        if (avCtrlAnswerRequest(h, av->avIndex, av->peerVersion > 10, type, body, len, &a))
            avNewSendInternal(av, a.type, a.body.data(), uint32_t(a.body.size()));
        return;
    }
    default: return;
    }
}

void avNewRequestAnswer(IKiteAV *av, uint32_t type, const uint8_t *body, size_t len)
{
    AvNewChannel *nd = av->newChan;
    AvCtrlRequest got;
    // Stays at -1 unless the answer names its request, and so selects between the two matching
    // rules below.
    int64_t serial = -1;
    if (nd->pending.empty() || !avCtrlReadAnswer(type, av->peerVersion > 10, body, len, &serial, &got))
        return;
    // JSON answers name their request; requests before it were never answered.
    // Packed answers go to the oldest request.
    AvNewPending *p = nd->pending.front();
    if (serial >= 0) {
        // With requests 4, 5 and 6 waiting, an answer for 5 times out 4, completes 5 and leaves 6
        // at the front.
        while (p->serial < serial) {
            p->req->error = AV_ER_TIME_OUT;
            p->done = 1;
            nd->pending.pop_front();
            if (nd->pending.empty())
                return;
            p = nd->pending.front();
        }
        // The front request is newer than the one answered, so this answer is late and the front
        // one keeps waiting.
        if (p->serial != serial)
            return;
    }
    nd->pending.pop_front();
    AvCtrlRequest &r = *p->req;
    r.error = got.error;
    r.status = got.status;
    r.token = std::move(got.token);
    r.identities = std::move(got.identities);
    r.ability = std::move(got.ability);
    r.key = std::move(got.key);
    r.jsonResponse = std::move(got.jsonResponse);
    // Set after all results have been moved in, since it marks the request as ready to be read.
    p->done = 1;
}

// ---- acknowledgements ---------------------------------------------------------------------------

void avNewMaybeAck(IKiteAV *av, uint32_t nowMs)
{
    AvNewChannel *nd = av->newChan;
    if (!nd->newSinceAck && !nd->ackNow && !nd->cleanPending)
        return;
    // Ordinary acknowledgements are at least 100 ms apart; an urgent one or a pending clean goes
    // out at once.
    if (nowMs - nd->lastAckMs < 100 && !nd->ackNow && !nd->cleanPending)
        return;
    bool nothingNew = nd->highest == nd->highestAtLastAck && nd->storedSinceAck == 0;
    if (nothingNew && !nd->ackNow && !nd->cleanPending) {
        uint32_t rtt = nd->peerSrtt ? nd->peerSrtt : nd->srtt;
        // Without progress the acknowledgement is repeated after half a round trip, at most 500
        // ms: 150 ms for 300, 500 ms for 2400. Only the flag is set here, so it leaves on the next
        // call.
        if (nowMs - nd->lastAckMs >= std::min<uint32_t>(rtt, 1000) / 2)
            nd->ackNow = 1;
        return;
    }
    static_assert(AVNEW_ACK_MAX_ENTRIES < 0x10000, "offsets are 16-bit");
    AVNewAck ack;
    // The base is the last number before the first gap. With highest at 20 and 12 and 15 missing,
    // the base is 11 and the entries are 1 and 4.
    ack.base = nd->missing.empty() ? nd->highest : uint16_t(nd->missing.front() - 1);
    ack.highest = nd->highest;
    for (uint16_t n : nd->missing) {
        if (ack.count == AVNEW_ACK_MAX_ENTRIES) {
            // The list is full, so highest is lowered to the last gap listed. Otherwise the gaps
            // left out would read as received.
            ack.highest = uint16_t(ack.base + ack.missing[ack.count - 1]);
            break;
        }
        ack.missing[ack.count++] = uint16_t(n - ack.base);
    }
    ack.io_ack = nd->ioAck;
    ack.clean_pending = nd->cleanPending;
    ack.serial = nd->ackSerial++;
    ack.ms = uint16_t(nowMs);
    AVNewOuterHeader oh;
    oh.type = AVNEW_TYPE_ACK;
    oh.packet_no = nd->nextTransport++;
    uint8_t pkt[AVNEW_ACK_FIXED_LEN + 2 * AVNEW_ACK_MAX_ENTRIES];
    size_t n = AVNew_WriteAck(pkt, sizeof pkt, oh, ack);
    avNewWrite(av, pkt, n);
    // From here on dataPiece refuses numbers up to this base as already acknowledged.
    nd->ackBase = ack.base;
    nd->ackNow = 0;
    nd->newSinceAck = 0;
    nd->storedSinceAck = 0;
    nd->highestAtLastAck = nd->highest;
    nd->lastAckMs = nowMs;
}

// ---- application reads ----------------------------------------------------------------------------

namespace {

// The first failing check decides the result, and 0 means the read may go on. Called with the
// channel lock held.
int readChecks(IKiteAV *av)
{
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    int r = avSessionFlagError(av);
    if (r == 0)
        r = _AvCheckChannelLastStatus(av);
    if (r == 0 && av->clientStop)
        r = AV_ER_CLIENT_EXITED;
    return r;
}

} // namespace

// A value of 1 for which reads audio and 2 reads whichever kind has the older frame; other values
// read video. An incomplete frame is still copied out, but returns an error code instead of its
// length.
int avRecvData_new(IKiteAV *av, int which, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (!buf || size < 1 || !info || infoSize < 1)
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    int r = readChecks(av);
    if (r != 0)
        return r;
    AvNewChannel *nd = av->newChan;
    moveReady(av);
    KitePacketFifo *q = which == 1 ? nd->audioReady : nd->videoReady;
    // Audio is chosen if there is no video or if its oldest frame number comes first. The shared
    // numbering makes the two comparable.
    if (which == 2 && (kite_packet_FifoCount(q) == 0 ||
                       (kite_packet_FifoCount(nd->audioReady) > 0 &&
                        compareFrmNo(kite_packet_FifoGetMinFrmNo(nd->audioReady), kite_packet_FifoGetMinFrmNo(q)) < 0)))
        q = nd->audioReady;
    if (kite_packet_FifoCount(q) == 0)
        return AV_ER_NO_DATA;
    uint32_t frame = kite_packet_FifoGetMinFrmNo(q);
    KitePacket *chain = kite_packet_FifoGetByFrmNo(q, frame);
    ChainInfo c = chainInfo(chain);
    bool complete = c.present >= c.count;
    // Bytes of the frame: the pieces end to end, the last one carrying the
    // frame-info block.
    uint32_t infoLen = 0, end = 0;
    // Three pieces with 500 bytes in the last end at 2 * 1024 + 500 = 2548; 40 bytes of frame info
    // leave 2508 of data. If the last piece is missing, infoLen stays 0 and everything counts as
    // data. The min keeps the subtraction below from wrapping.
    for (KitePacket *p = chain; p; p = p->next) {
        end = std::max<uint32_t>(end, uint32_t(p->pos) * 1024 + p->payload_len);
        if (p->pos + 1 == c.count)
            infoLen = std::min<uint32_t>(readStored(p).infoLen, end);
    }
    uint32_t dataLen = end - infoLen;
    if (dataLen > uint32_t(size) || infoLen > uint32_t(infoSize)) {
        // The frame goes back whole, so the caller can read it again with larger buffers.
        kite_packet_FifoPutFrmNo(q, chain);
        return AV_ER_BUFFER_TOO_SMALL;
    }
    auto *b = static_cast<uint8_t *>(buf);
    auto *inf = static_cast<uint8_t *>(info);
    memset(b, 0, dataLen);
    // Starts zero-filled, so the place of a missing piece reads as zeros. The detour through one
    // block also rejoins frame info split across two pieces.
    std::vector<uint8_t> whole(end);
    while (chain) {
        KitePacket *n = chain->next;
        memcpy(whole.data() + uint32_t(chain->pos) * 1024, chain->payload, chain->payload_len);
        kite_packet_Release(chain);
        chain = n;
    }
    memcpy(b, whole.data(), dataLen);
    memcpy(inf, whole.data() + dataLen, infoLen);
    bool audio = q == nd->audioReady;
    if (out) {
        // Audio and video are numbered separately for the application, unlike the shared numbers
        // on the wire. The counters advance only when the caller passes out.
        out->frameNo = audio ? nd->audioSerial++ : nd->videoSerial++;
        out->actualSize = int32_t(dataLen);
        out->expectedSize = int32_t(dataLen);
        out->infoSize = int32_t(infoLen);
    }
    if (!complete)
        return audio ? AV_ER_FRAME_DROPPED : AV_ER_FRAME_INCOMPLETE;
    return int(dataLen);
}

// A timeout of 0 makes a single attempt; otherwise the queue is polled until a message, an error
// or the time limit.
int avRecvIOCtrl_new(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (!buf || size < 0 || !type)
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    uint32_t start = avNowMs();
    for (;;) {
        // Repeated in each round because the channel can be stopped or lost during the sleep
        // below.
        int r = readChecks(av);
        if (r == 0)
            r = avStopError(av);
        if (r != 0)
            return r;
        AvNewChannel *nd = av->newChan;
        if (KitePacket *p = kite_packet_FifoGet(nd->ioReady)) {
            int n = int(p->payload_len) - 4;
            if (n > size) {
                // Back at the front, so a retry with a larger buffer gets the same message and the
                // order holds.
                kite_packet_FifoPrepend(nd->ioReady, p);
                return AV_ER_BUFFER_TOO_SMALL;
            }
            *type = LeGet32(p->payload);
            memcpy(buf, p->payload + 4, size_t(n));
            kite_packet_Release(p);
            // The read freed room in the ready queue, so a message held back for lack of space can
            // move up now.
            examineIo(av);
            nd->ackNow = 1;
            avNewMaybeAck(av, avNowMs());
            return n;
        }
        if (timeoutMs == 0)
            return AV_ER_NO_DATA;
        // The unsigned difference stays right when the millisecond clock wraps.
        if (avNowMs() - start >= timeoutMs)
            return AV_ER_TIME_OUT;
        avSleepUnlocked(av, 10);
    }
}

namespace {

// Frame numbers from the oldest to the newest frame of a ready queue.
uint32_t readySpan(KitePacketFifo *q)
{
    // A span, not a count: a queue holding frames 10 and 13 gives 4, including numbers lost or
    // used by the other kind. An empty queue has no oldest or newest frame, hence the early
    // return.
    if (kite_packet_FifoCount(q) == 0)
        return 0;
    return kite_packet_FifoGetMaxFrmNo(q) - kite_packet_FifoGetMinFrmNo(q) + 1;
}

} // namespace

void avCheckAVFrameBuf_new(IKiteAV *av, uint32_t *audio, uint32_t *video)
{
    AvNewChannel *nd = av->newChan;
    moveReady(av);
    // With resend on, complete frames behind a missing one wait in the
    // frame store: they are buffered all the same.
    uint32_t stored[2] = {};
    // Partial frames are left out, as they may still complete or be given up. Slot 0 counts audio
    // and slot 1 everything else.
    kite_packet_FifoForEachFrame(nd->frames, [&](const KitePacket *chain) {
        ChainInfo c = chainInfo(chain);
        if (c.present >= c.count)
            stored[c.kind == 3 ? 0 : 1]++;
    });
    *audio = readySpan(nd->audioReady) + stored[0];
    *video = readySpan(nd->videoReady) + stored[1];
}

// Capped at 1 because gap-filling pieces are accepted over the limit, so the bytes held can exceed
// it.
float avClientRecvBufUsageRate_new(IKiteAV *av)
{
    uint32_t limit = recvLimit(av);
    return limit != 0 ? std::min(1.0f, float(heldBytes(av->newChan)) / float(limit)) : 0.0f;
}

// Without full, only frames ready to be read are dropped, and the server is not told. With full,
// the unfinished frames go too and the call waits until the server confirms.
int avClientCleanBufNew(IKiteAV *av, int video, int audio, int full)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    AvNewChannel *nd = av->newChan;
    if (nd->cleanPending)
        return AV_ER_CLEAN_BUSY;
    if (!full) {
        if (video)
            kite_packet_FifoEmpty(nd->videoReady);
        if (audio)
            kite_packet_FifoEmpty(nd->audioReady);
        return 0;
    }
    kite_packet_FifoEmpty(nd->frames);
    kite_packet_FifoEmpty(nd->videoReady);
    kite_packet_FifoEmpty(nd->audioReady);
    // Jumps a quarter of the number space ahead to shut out packets still on their way. From 100
    // the base becomes 16484: a late 101 is refused as already acknowledged, while the server's
    // next piece, 16485, is taken.
    uint16_t base = uint16_t(nd->highest + 0x4000);
    nd->highest = nd->ackBase = nd->highestAtLastAck = base;
    nd->missing.clear();
    nd->cleanSerial++;
    nd->cleanPending = 1;
    uint8_t body[4];
    AVNewBufferMsg m;
    m.serial = nd->cleanSerial;
    m.number = base;
    int r = avNewSendInternal(av, AVNEW_IO_CLIENT_CLEAN, body,
                              uint32_t(AVNew_WriteBufferMsg(body, AVNEW_IO_CLIENT_CLEAN, m)));
    if (r != 0) {
        nd->cleanPending = 0;
        return r;
    }
    // There is no time limit here. The wait ends when avNewInternalMessage clears the flag on the
    // matching reply, or when a check reports an error. Meanwhile the flag makes avNewMaybeAck
    // send on each call.
    for (;;) {
        if (!nd->cleanPending)
            return 0;
        if ((r = readChecks(av)) != 0 || (r = avStopError(av)) != 0)
            break;
        avSleepUnlocked(av, 50);
    }
    nd->cleanPending = 0;
    return r;
}
