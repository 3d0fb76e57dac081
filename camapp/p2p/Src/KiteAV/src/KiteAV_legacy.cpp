// Legacy AV dialect: the header, the receive thread's dispatch, IO-control
// messages with their acknowledgement and resend, control reports, the
// buffer reset and clean exchanges, and the per-second statistics.
#include <atomic>
#include <cstring>

#include "KiteAV_object.h"
#include "le_bytes.h"

// ---- header ---------------------------------------------------------------------

namespace {
// Atomic, so that the version can be set while another thread is building or judging packets.
std::atomic<uint16_t> gLocalVersion{AV_LEGACY_VERSION};
}

uint16_t avLocalVersion() { return gLocalVersion; }
void avSetLocalVersion(uint16_t version) { gLocalVersion = version; }
bool avLocalSpeaksNewer() { return avLocalVersion() > 9; }

// Nothing to swap: avHeaderPut and avHeaderGet fix the byte order field by field.
void AVPacket_Header_Swap(AvLegacyHeader *) {}

// The fields fill 24 bytes, with number at offset 4, payloadLen at 16 and epoch at 20. avHeaderGet
// reads them in the same order, so a change here needs the same change there.
void avHeaderPut(uint8_t out[AV_LEGACY_HEADER_SIZE], const AvLegacyHeader &h)
{
    LeWriter w(out, AV_LEGACY_HEADER_SIZE);
    w.u8(h.flag).u8(h.type).u16(h.version).u32(h.number).u32(h.total).u16(h.position).u16(h.infoLen);
    w.u16(h.payloadLen).u16(h.stamp).u32(h.epoch);
}

// Returns false and leaves *h untouched when fewer than AV_LEGACY_HEADER_SIZE bytes are given.
bool avHeaderGet(const uint8_t *in, int len, AvLegacyHeader *h)
{
    if (len < AV_LEGACY_HEADER_SIZE)
        return false;
    LeReader r(in, AV_LEGACY_HEADER_SIZE);
    h->flag = r.u8();
    h->type = r.u8();
    h->version = r.u16();
    h->number = r.u32();
    h->total = r.u32();
    h->position = r.u16();
    h->infoLen = r.u16();
    h->payloadLen = r.u16();
    h->stamp = r.u16();
    h->epoch = r.u32();
    return true;
}

// The buffer must hold 2 * w + 32 bytes, which is 160 for w = 64. Of the fixed 32, resend and the
// bitmap count take 8, authKind and newer take 8, and 16 are left for the bitmap.
int avStartRequestPut(uint8_t *out, int w, const AvStartRequest &r)
{
    LeWriter wr(out, size_t(2 * w + 32));
    wr.text(r.account, size_t(w)).text(r.password, size_t(w)).u8(r.resend).zeros(3).u32(r.bitmapCount);
    for (uint32_t word : r.bitmap)
        wr.u32(word);
    wr.u8(r.authKind).zeros(3).u8(r.newer).zeros(3);
    return 2 * w + 32;
}

// ---- statistics -------------------------------------------------------------------

namespace {

// Record sizes match the last field of each layout: the pair at 56 ends a server record at 60, and
// the pair at 60 ends a client record at 64.
enum { STATS_RECORDS = 10, SERVER_RECORD = 60, CLIENT_RECORD = 64 };

struct StatsField {
    uint16_t offset;
    uint8_t width; // 4 counter, 2 count, 0 min/max pair
};

// Field of a kind inside its ring's record (after start and end times).
StatsField statsField(int kind)
{
    // Kinds map to consecutive 32-bit counters after the two time stamps: kind 1 lies at offset 8
    // and kind 5 at 24, which are the two places frameBytes reads.
    if (kind >= 1 && kind <= 8)
        return {uint16_t(8 + 4 * (kind - 1)), 4};
    switch (kind) {
    case 11: return {48, 4};
    case 12: return {52, 2};
    case 13: return {54, 2};
    case 14: return {56, 0};
    case 28: return {56, 4};
    case 29: return {60, 0};
    default: break;
    }
    if (kind >= 16 && kind <= 25)
        return {uint16_t(8 + 4 * (kind - 16)), 4};
    // Width 255 marks a kind without a field; avStatsAdd tests for it before touching a record.
    return {0, 255};
}

} // namespace

// A count of 0 marks the ring as unused, and the first avStatsAdd then sets it up. The ring's
// mutex must already be initialised.
void avStatsInit(AvStatsRing *ring)
{
    ScopedLock<pthread_mutex_t> hold(&ring->lock);
    ring->count = 0;
    ring->index = 0;
    memset(ring->records, 0, sizeof ring->records);
    memset(ring->queuedAtEnd, 0, sizeof ring->queuedAtEnd);
}

// Adds a sample to the server ring (kinds below 16) or the client ring. Returns true only when the
// sample opened a new server record, so false does not tell an unknown kind from an ordinary
// addition.
bool avStatsAdd(IKiteAV *av, int kind, uint32_t value)
{
    bool server = kind < 16;
    AvStatsRing *ring = server ? &av->serverStats : &av->clientStats;
    StatsField f = statsField(kind);
    if (f.width == 255)
        return false;
    ScopedLock<pthread_mutex_t> hold(&ring->lock);
    uint32_t now = avNowMs();
    // The count becomes 10 at once although one record is in use; a start time of 0 tells the
    // readers which records were never begun.
    if (ring->count == 0) {
        ring->count = STATS_RECORDS;
        ring->index = 0;
        ring->flags = 3;
        ring->recordSize = server ? SERVER_RECORD : CLIENT_RECORD;
        memset(ring->records[0], 0, sizeof ring->records[0]);
        LePut32(ring->records[0], now);
    }
    uint8_t *rec = ring->records[ring->index];
    // Server records advance only on kinds 1 and 5, and client records only when peerReportsStats
    // is set. Other samples go into the current record even if it is older than a second.
    bool moves = server ? (kind == 1 || kind == 5) : av->peerReportsStats != 0;
    bool began = false;
    // Unsigned subtraction keeps the age right when the millisecond clock wraps.
    if (moves && now - LeGet32(rec) >= 1000) {
        if (server) {
            LePut32(rec + 4, now);
            // Closing a server record keeps its end time and the bytes queued at that moment, the
            // two things avStatsSlotAgo looks up later.
            ring->queuedAtEnd[ring->index] = avSendQueuedBytes(av);
        }
        began = server;
        // After record 9 comes 0, so the oldest record is overwritten. The sample that caused the
        // move is counted in the new record.
        ring->index = uint16_t((ring->index + 1) % STATS_RECORDS);
        rec = ring->records[ring->index];
        memset(rec, 0, sizeof ring->records[0]);
        LePut32(rec, now);
    }
    uint8_t *p = rec + f.offset;
    if (f.width == 4) {
        LePut32(p, LeGet32(p) + value);
    } else if (f.width == 2) {
        LePut16(p, uint16_t(LeGet16(p) + value));
    } else {
        // The pair holds the minimum first and the maximum two bytes on. A minimum of 0 means no
        // sample yet: 30, 10 and 50 end as 10 and 50. Larger values are capped at 65535 to fit.
        uint16_t v = uint16_t(value > 0xFFFF ? 0xFFFF : value);
        if (LeGet16(p) == 0 || v < LeGet16(p))
            LePut16(p, v);
        if (v > LeGet16(p + 2))
            LePut16(p + 2, v);
    }
    // Frame counts beside the byte counters.
    if (kind == 1 || kind == 5)
        LePut16(rec + 44 + (kind == 5 ? 2 : 0), uint16_t(LeGet16(rec + 44 + (kind == 5 ? 2 : 0)) + 1));
    return began;
}

namespace {

// The kind 5 bytes count only while the newer dialect is in force. The sum is formed in 64 bits
// and capped rather than allowed to wrap.
uint32_t frameBytes(const IKiteAV *av, const uint8_t *rec)
{
    uint64_t sum = uint64_t(LeGet32(rec + 8)) + (av->newerInForce ? LeGet32(rec + 24) : 0);
    return sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}

} // namespace

// Adds the current record to those begun within windowMs. With starts 200, 1200, 2200 and 3200 ms
// ago and a window of 3000, three records count. Fewer than minRecords gives 0, so a caller cannot
// tell too little history from nothing sent.
uint32_t avStatsSentBytes(IKiteAV *av, uint32_t windowMs, int minRecords)
{
    AvStatsRing *ring = &av->serverStats;
    ScopedLock<pthread_mutex_t> hold(&ring->lock);
    if (ring->count == 0)
        return 0;
    uint32_t now = avNowMs();
    uint64_t sum = 0;
    int n = 0;
    for (int i = 0; i < STATS_RECORDS; i++) {
        const uint8_t *rec = ring->records[i];
        uint32_t start = LeGet32(rec);
        bool current = i == ring->index;
        // A record never begun has no start time.
        if (!current && (start == 0 || now - start > windowMs))
            continue;
        n++;
        sum += frameBytes(av, rec);
    }
    if (n < minRecords)
        return 0;
    return sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}

// Looks for the finished server record that covers the moment agoMs ago. The current record is
// passed over because it has no end time yet; without a match both values are 0.
AslSlot avStatsSlotAgo(IKiteAV *av, uint32_t agoMs)
{
    AvStatsRing *ring = &av->serverStats;
    ScopedLock<pthread_mutex_t> hold(&ring->lock);
    uint32_t moment = avNowMs() - agoMs;
    for (int i = 0; ring->count != 0 && i < STATS_RECORDS; i++) {
        const uint8_t *rec = ring->records[i];
        uint32_t start = LeGet32(rec), end = LeGet32(rec + 4);
        if (i == ring->index || start == 0)
            continue;
        // Start is inclusive and end exclusive, since one record ends at the same millisecond the
        // next begins. The signed differences keep the order across a clock wrap.
        if (int32_t(moment - start) >= 0 && int32_t(end - moment) > 0)
            return {ring->queuedAtEnd[i], frameBytes(av, rec)};
    }
    return {0, 0};
}

namespace {

// Peer status records: kind 1 replaces the server ring, kind 2 the client ring.
void applyStatusRecord(IKiteAV *av, const uint8_t *p, int len)
{
    if (len < 4)
        return;
    uint32_t kind = LeGet32(p);
    if (kind == AV_REPORT_DELAY) {
        // Only a server takes the delay, and it is capped: a report of 700 ms is stored as 500.
        if (av->server && len >= 6) {
            uint16_t ms = LeGet16(p + 4);
            av->delayMs = ms > 500 ? 500 : ms;
        }
        return;
    }
    if (kind != AV_REPORT_SEND_STATS && kind != AV_REPORT_RECV_STATS)
        return;
    if (len < 16)
        return;
    AvStatsRing *ring = kind == AV_REPORT_SEND_STATS ? &av->serverStats : &av->clientStats;
    uint32_t maxSize = kind == AV_REPORT_SEND_STATS ? SERVER_RECORD : CLIENT_RECORD;
    // The record starts with kind, count at 4, current index at 6, flags at 8 and record size at
    // 12; the records follow from 16.
    uint16_t count = LeGet16(p + 4);
    uint32_t recSize = LeGet32(p + 12);
    if (count > STATS_RECORDS)
        count = STATS_RECORDS;
    if (recSize > maxSize || recSize == 0)
        return;
    // Count and record size were bounded above, so the product stays small. Ten records of 60
    // bytes need 616 bytes, and a shorter message changes nothing in the ring.
    if (16 + int(count * recSize) > len)
        return;
    ScopedLock<pthread_mutex_t> hold(&ring->lock);
    ring->count = count;
    // Reduced to 0 to 9 because the other functions use it directly as an index into records.
    ring->index = uint16_t(LeGet16(p + 6) % STATS_RECORDS);
    ring->flags = LeGet32(p + 8);
    ring->recordSize = recSize;
    // Cleared first so that records the peer did not send have start time 0 and count as never
    // begun.
    memset(ring->records, 0, sizeof ring->records);
    memset(ring->queuedAtEnd, 0, sizeof ring->queuedAtEnd);
    for (int i = 0; i < count; i++)
        memcpy(ring->records[i], p + 16 + i * int(recSize), recSize);
}

// Reply with the received header under another type and no payload.
void echoHeader(IKiteAV *av, const uint8_t *pkt, uint8_t type)
{
    // Number and epoch go back unchanged: the sender matches the number to its message and works
    // out the round trip from its own time stamp. The packet must hold a full header.
    AvLegacyHeader h;
    avHeaderGet(pkt, AV_LEGACY_HEADER_SIZE, &h);
    h.type = type;
    h.payloadLen = 0;
    // The echo speaks for this side: with the sender's version a legacy
    // viewer's acknowledgement would look like a newer-dialect packet to a
    // newer server, which then never sees its message acknowledged.
    h.version = avLocalVersion();
    avWritePacket(av, h, nullptr, 0);
}

void roundTripFrom(IKiteAV *av, uint32_t sentMs)
{
    if (sentMs == 0)
        return;
    // sentMs is this side's own clock, returned in the peer's echo, so the two clocks need not
    // agree.
    int32_t rtt = int32_t(avNowMs() - sentMs);
    int half = _AvModeInterval(av->sid);
    half = half < 1 ? 50 : half / 2;
    // Sets the pause before a resend. With a mode interval of 200, half is 100: a round trip of 60
    // ms gives 60, while 0 or 250 ms falls back to 100.
    av->ioctrlResendMs = (rtt < 1 || rtt > half * 2) ? half : rtt;
}

void ioctrlReceive(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt)
{
    // Messages come one at a time in number order: anything at or below the
    // last number taken is a repeat, acknowledged again but not queued.
    if (h.number > av->ioctrlLastRecv && len >= 4) {
        uint32_t type = LeGet32(payload);
        // A message that cannot be kept is not acknowledged, so its sender
        // keeps resending instead of taking it as delivered.
        if (kite_block_FifoSize(av->ioctrlRecv) >= av->recvBufSize) {
            av->ioctrlRecvError = AV_ER_EXCEED_MAX_SIZE;
            return;
        }
        // Types below 256 are status records for this layer. They are applied at once and never
        // reach avLegacyRecvIOCtrl.
        if (type < 256) {
            applyStatusRecord(av, payload + 4, len - 4);
        } else {
            // The block keeps the 4-byte type in front of the body; avLegacyRecvIOCtrl splits them
            // again.
            KiteBlock *b = kite_block_Alloc(payload, uint32_t(len), nullptr, 0);
            if (!b) {
                av->ioctrlRecvError = AV_ER_OUT_OF_MEMORY;
                return;
            }
            b->frm_no = h.number;
            b->frame_size = h.total;
            b->pos = h.position;
            kite_block_FifoPut(av->ioctrlRecv, b);
            av->ioctrlRecvError = 0;
        }
        // Moves on only after the message was applied or queued. The early returns above leave it
        // alone, so the peer's resend of the same number is still accepted.
        av->ioctrlLastRecv = h.number;
    }
    echoHeader(av, pkt, AVT_IOCTRL_ACK);
}

// Any acknowledgement updates the round trip, but only the one for the latest message ends the
// wait in avLegacySendIOCtrl.
void ioctrlAck(IKiteAV *av, const AvLegacyHeader &h)
{
    roundTripFrom(av, h.epoch);
    if (h.number == av->ioctrlLastSent)
        av->ioctrlAwaiting = 0;
}

void serverReport(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt)
{
    // A repeated report is answered again without being applied twice. Number 0 is always applied
    // and sets the last number back to 0.
    if (h.number > av->reportLastRecv || h.number == 0) {
        av->reportLastRecv = h.number;
        uint32_t kind = len >= 4 ? LeGet32(payload) : 0;
        if (kind == AV_REPORT_CLEAN) {
            if (av->resendOn && len >= 12) {
                // What a clean changes depends on the peer's version: below 4 the frame number
                // restarts at 0, 4 and 5 only raise the epoch, and from 6 on the client also names
                // the frame number to continue with.
                if (av->peerVersion < 4) {
                    av->videoSendNo = 0;
                } else {
                    uint32_t epoch = LeGet32(payload + 4);
                    if (epoch > av->videoEpoch)
                        av->videoEpoch = epoch;
                    if (av->peerVersion > 5)
                        av->videoSendNo = LeGet32(payload + 8);
                }
                kite_block_FifoEmpty(av->videoRecv);
                kite_block_FifoEmpty(av->resend);
            }
        } else {
            applyStatusRecord(av, payload, len);
        }
    }
    echoHeader(av, pkt, AVT_REPORT_REPLY);
}

// Buffer reset of the server, taken by the client.
void clientReset(IKiteAV *av, const uint8_t *payload, int len)
{
    if (len < 12)
        return;
    uint32_t what = LeGet32(payload);
    uint32_t v = LeGet32(payload + 4);
    uint32_t a = LeGet32(payload + 8);
    if (what > 2)
        return;
    // The reply asks the server to go on from videoExpected, so held frames with that number or
    // above would clash with the new ones. With 120 expected, frames 120 and up go. A repeat of
    // the same reset has no higher epoch and discards nothing here.
    if (v > av->videoEpoch) {
        kite_block_FifoRemoveAllFramesBiggerThanFrmNo(av->videoRecv, av->videoExpected - 1);
        kite_block_FifoRemoveAllFramesBiggerThanFrmNo(av->resend, av->videoExpected - 1);
        kite_block_FifoEmpty(av->acks);
    }
    if (a > av->audioEpoch) {
        for (uint32_t i = 0; i < av->slotCount; i++) {
            AvAudioSlot &s = av->slots[i];
            // Audio follows the same rule as video; the signed difference keeps the comparison
            // right when frame numbers wrap.
            if (s.state == AV_SLOT_HELD && int32_t(s.frameNo - (av->audioExpected - 1)) > 0)
                s.state = AV_SLOT_FREE;
        }
    }
    // Epochs are raised after the discarding above, which compares against the old values.
    if ((what == 0 || what == 2) && v > av->videoEpoch)
        av->videoEpoch = v;
    if ((what == 1 || what == 2) && a > av->audioEpoch)
        av->audioEpoch = a;
    kite_block_FifoEmpty(av->resend);
    // Sent for a repeated reset as well, since the earlier reply may have been lost. The expected
    // frame numbers at offsets 12 and 16 are what serverResetReply resumes from.
    uint8_t reply[20];
    LeWriter(reply, sizeof reply)
        .u32(what)
        .u32(av->videoEpoch)
        .u32(av->audioEpoch)
        .u32(av->videoExpected)
        .u32(av->audioExpected);
    AvLegacyHeader h;
    h.type = AVT_RESET_REPLY;
    h.payloadLen = sizeof reply;
    avWritePacket(av, h, reply, sizeof reply);
}

void serverResetReply(IKiteAV *av, const uint8_t *payload, int len)
{
    if (len < 20)
        return;
    uint32_t what = LeGet32(payload);
    uint32_t v = LeGet32(payload + 4);
    uint32_t a = LeGet32(payload + 8);
    // Epochs that differ from the current ones belong to another reset, so such a reply must not
    // end the wait or change the numbering.
    if ((what == 0 && v != av->videoEpoch) || (what == 1 && a != av->audioEpoch) ||
        (what == 2 && (v != av->videoEpoch || a != av->audioEpoch)))
        return;
    if (av->videoResetPending) {
        av->videoSendNo = LeGet32(payload + 12);
        // For 0 and 2 the epochs were found equal above. Otherwise the client's video epoch was
        // not compared, and a higher one is adopted.
        if (what != 0 && what != 2 && v > av->videoEpoch)
            av->videoEpoch = v;
        av->videoResetPending = 0;
    }
    if (av->audioResetPending) {
        av->audioSendNo = LeGet32(payload + 16);
        if (a > av->audioEpoch)
            av->audioEpoch = a;
        av->audioResetPending = 0;
    }
    avAslResetDone(av);
}

// Once the newer dialect is in force, or when a packet opens with bytes 00 21, the header version
// no longer matters. Before that, the peer's SDK, its protocol and the header version must all be
// high enough. A local version of 9 or less rules the newer dialect out.
bool toNewerDialect(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *pkt)
{
    if (!avLocalSpeaksNewer())
        return false;
    if (av->newerInForce || (pkt[0] == 0x00 && pkt[1] == 0x21))
        return true;
    bool newPeer = av->peerSdk > 0x030108FF && av->peerProto > 22 && h.version > 9;
    return newPeer;
}

} // namespace

void avServerControl(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt)
{
    // Nothing but a start request counts before a viewer was accepted.
    if (!av->startAccepted && h.type != AVT_START)
        return;
    switch (h.type) {
    case AVT_START: avServerStartRequest(av, h, payload, len, pkt); break;
    case AVT_AUDIO_RESEND:
    case AVT_AUDIO_ACKED_RESEND:
    case AVT_LOSS:
    case AVT_ACK:
    case AVT_AUDIO_ACK: avServerMediaFeedback(av, h, payload, len, pkt); break;
    case AVT_REPORT: serverReport(av, h, payload, len, pkt); break;
    case AVT_RESET_REPLY: serverResetReply(av, payload, len); break;
    case AVT_IOCTRL: ioctrlReceive(av, h, payload, len, pkt); break;
    case AVT_IOCTRL_ACK: ioctrlAck(av, h); break;
    default: break;
    }
}

// Start and report replies are handled before the client has started, because a start reply is
// what it is waiting for. Resets and IO-control messages are ignored until then.
void avClientControl(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt)
{
    switch (h.type) {
    case AVT_START_REPLY:
    case AVT_START_REPLY_BITMAP: avClientStartReply(av, h, payload, len); break;
    case AVT_REPORT_REPLY:
        roundTripFrom(av, h.epoch);
        if (h.number == av->reportSent)
            av->reportReplySeen = 1;
        break;
    case AVT_RESET:
        if (av->started)
            clientReset(av, payload, len);
        break;
    case AVT_IOCTRL:
        if (av->started)
            ioctrlReceive(av, h, payload, len, pkt);
        break;
    case AVT_IOCTRL_ACK: ioctrlAck(av, h); break;
    default: break;
    }
}

// Sorts each packet into the newer or the legacy dialect. Eight bytes are enough here because a
// newer packet may be shorter than a legacy header; the legacy path checks for its full header
// itself.
void avHandlePacket(IKiteAV *av, const uint8_t *pkt, int len)
{
    if (len < 8)
        return;
    AvLegacyHeader h;
    uint8_t padded[AV_LEGACY_HEADER_SIZE] = {};
    // Short packets are padded with zeros so that the header can be parsed without reading past
    // the packet.
    memcpy(padded, pkt, size_t(len < AV_LEGACY_HEADER_SIZE ? len : AV_LEGACY_HEADER_SIZE));
    avHeaderGet(padded, AV_LEGACY_HEADER_SIZE, &h);
    bool newer = toNewerDialect(av, h, pkt) ||
                 (av->server && h.version > 8 && h.flag == 0 && (h.type == AVT_START || h.type == AVT_START_NEW) &&
                  av->newerAllowed == 2 && av->resendOn);
    if (newer) {
        // A packet judged newer ends here even when no handler is installed; it is never tried as
        // a legacy one.
        const KiteAvNewDialect *nd = kiteav_NewDialect();
        if (nd && nd->onPacket)
            nd->onPacket(av, pkt, len);
        return;
    }
    avHandleLegacyPacket(av, pkt, len);
}

void avHandleLegacyPacket(IKiteAV *av, const uint8_t *pkt, int len)
{
    if (len < AV_LEGACY_HEADER_SIZE)
        return;
    AvLegacyHeader h;
    avHeaderGet(pkt, len, &h);
    // The payload is what the packet carries, whatever its length field says.
    const uint8_t *payload = pkt + AV_LEGACY_HEADER_SIZE;
    int plen = len - AV_LEGACY_HEADER_SIZE;
    // Refreshed by each legacy packet before dispatch, so serverReport judges a clean by the
    // version of the packet that carries it.
    av->peerVersion = h.version;
    // Flag 0 is control and flag 1 media. Only a started client takes media; a server drops
    // everything but control.
    if (!av->server) {
        if (h.flag == 0)
            avClientControl(av, h, payload, plen, pkt);
        else if (h.flag == 1 && av->started)
            avClientMedia(av, h, payload, plen);
    } else if (h.flag == 0) {
        avServerControl(av, h, payload, plen, pkt);
    }
}

// ---- IO-control ----------------------------------------------------------------------

int avLegacySendIOCtrl(IKiteAV *av, uint32_t type, const void *payload, int size)
{
    // Sends one message and blocks, resending it until it is acknowledged. There is no time limit:
    // apart from the acknowledgement, only a write, session or stop error or a set ioctrlExit ends
    // the loop.
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (size < 0 || size > AV_IOCTRL_MAX)
        return AV_ER_EXCEED_MAX_SIZE;
    avConnectionLock(av);
    int r = 0;
    if (!av->started) {
        r = AV_ER_BAD_ARGUMENT;
    } else if (av->ioctrlInFlight) {
        // One message at a time: the loop sleeps with the lock released, so a second caller can
        // get here, and there is a single ioctrlAwaiting for both.
        r = AV_ER_IOCTRL_BUSY;
    } else if ((r = _AvCheckChannelLastStatus(av)) == 0) {
        av->ioctrlInFlight = 1;
        uint8_t body[4 + AV_IOCTRL_MAX];
        LePut32(body, type);
        // With a null payload the message still has its full size, filled with zeros.
        if (payload && size > 0)
            memcpy(body + 4, payload, size_t(size));
        else
            memset(body + 4, 0, size_t(size));
        AvLegacyHeader h;
        h.type = AVT_IOCTRL;
        // The receiver drops numbers at or below the last one it took, so each message needs a
        // higher one. Resends keep the same number and are recognised as repeats.
        h.number = ++av->ioctrlCounter;
        av->ioctrlLastSent = h.number;
        h.payloadLen = uint16_t(size + 4);
        // Set before the first write, so that a quick acknowledgement is not overwritten.
        av->ioctrlAwaiting = -1;
        av->ioctrlExit = 0;
        // -1 makes the first pass write at once. After that time is counted in steps of 20, so a
        // resend pause of 50 ms takes effect at 60.
        int sinceWrite = -1;
        for (;;) {
            if (sinceWrite < 0 || sinceWrite >= av->ioctrlResendMs) {
                // Stamped anew for each copy, so the echoed time measures that copy and not the
                // first one.
                h.epoch = avNowMs();
                int w = avWritePacket(av, h, body, size + 4);
                sinceWrite = 0;
                if ((r = avNoteWriteResult(av, w)) != 0)
                    break;
            }
            if ((r = avSessionFlagError(av)) != 0 || (r = avStopError(av)) != 0)
                break;
            if (av->ioctrlExit) {
                av->ioctrlExit = 0;
                r = AV_ER_IOCTRL_CANCELLED;
                break;
            }
            avSleepUnlocked(av, 20);
            sinceWrite += 20;
            if (av->ioctrlAwaiting != -1) {
                r = 0;
                break;
            }
        }
        // Each way out of the loop is a break that leads here. A direct return would leave the
        // flag set, and later calls would get AV_ER_IOCTRL_BUSY.
        av->ioctrlInFlight = 0;
    }
    avConnectionUnlock(av);
    return r;
}

// Returns the body length, which is 0 for a message with a type and no body, or an error code.
int avLegacyRecvIOCtrl(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (!buf || !type)
        return AV_ER_BAD_ARGUMENT;
    int r = _AvCheckChannelLastStatus(av);
    if (r != 0)
        return r;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    // One poll per 40 ms, rounded up: 100 ms gives 3, which means three sleeps, about 120 ms,
    // before the time-out.
    unsigned tries = timeoutMs / 40 + 1;
    for (unsigned i = 0;; i++) {
        // The queue is tried before the session state, so a message that arrived just before a
        // close inside this loop is still returned.
        KiteBlock *b = kite_block_FifoGet(av->ioctrlRecv);
        if (b) {
            int msg = int(b->length) - 4;
            if (msg > size) {
                // Kept at the head: the caller can retry with a larger buffer.
                kite_block_FifoPrepend(av->ioctrlRecv, b);
                return AV_ER_BUFFER_TOO_SMALL;
            }
            *type = LeGet32(b->data);
            memcpy(buf, b->data + 4, size_t(msg));
            kite_block_Release(b);
            return msg;
        }
        int st = kiteav_Session().status(av->sid);
        if (st == KCL_ER_SESSION_CLOSE_BY_REMOTE || av->closedByPeer)
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        if (st == KCL_ER_REMOTE_TIMEOUT_DISCONNECT || av->peerTimedOut)
            return AV_ER_PEER_TIMED_OUT;
        if (st == KCL_ER_INVALID_SID || av->sessionInvalid)
            return AV_ER_SESSION_INVALID;
        if ((r = avStopError(av)) != 0)
            return r;
        // A zero timeout makes one pass, and session or stop errors win over AV_ER_NO_DATA.
        if (timeoutMs == 0)
            return AV_ER_NO_DATA;
        if (i >= tries)
            return AV_ER_TIME_OUT;
        avSleepUnlocked(av, 40);
    }
}

// ---- buffer reset and clean ---------------------------------------------------------------

int avLegacyServerReset(IKiteAV *av, int what, unsigned timeoutMs)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    if (!av->server)
        return AV_ER_PEER_LACKS_OPCODE;
    // A stream that is not being reset sends epoch 0, which is never higher than the client's own,
    // so the client leaves that stream alone.
    uint32_t v = 0, a = 0;
    if (what == 0 || what == 2) {
        av->videoResetPending = 1;
        v = ++av->videoEpoch;
        kite_block_FifoEmpty(av->resend);
    }
    if (what == 1 || what == 2) {
        av->audioResetPending = 1;
        a = ++av->audioEpoch;
        avReleaseAudioSlots(av);
    }
    // An invalid value matched neither branch above, so nothing has been changed when it is
    // refused.
    if (what < 0 || what > 2)
        return AV_ER_BAD_ARGUMENT;
    uint8_t body[12];
    LeWriter(body, sizeof body).u32(uint32_t(what)).u32(v).u32(a);
    AvLegacyHeader h;
    h.type = AVT_RESET;
    h.payloadLen = sizeof body;
    // The step is both the sleep and the pause between resends. Each repeat carries the same
    // epochs, so the client applies the reset once.
    int step = _AvModeInterval(av->sid);
    if (step < 1)
        step = 100;
    unsigned writes = 0;
    int r = 0;
    for (;;) {
        int w = avWritePacket(av, h, body, sizeof body);
        writes++;
        if ((r = avNoteWriteResult(av, w)) != 0 || (r = avSessionFlagError(av)) != 0)
            break;
        if (av->clientStop) {
            r = AV_ER_CLIENT_EXITED;
            break;
        }
        if (av->serverStop) {
            r = AV_ER_SERVER_EXITED;
            break;
        }
        avSleepUnlocked(av, step);
        if (!av->videoResetPending && !av->audioResetPending)
            return 0;
        // With a timeout of 1000 and a step of 100 this gives up after the eleventh write, at
        // about 1100 ms. A timeout of 0 sets no limit.
        if (timeoutMs > 0 && writes > timeoutMs / unsigned(step)) {
            r = AV_ER_TIME_OUT;
            break;
        }
    }
    // Dropping the pending marks keeps a late reply from changing the send numbers. The raised
    // epochs stay.
    av->videoResetPending = av->audioResetPending = 0;
    return r;
}

int avLegacyClientClean(IKiteAV *av)
{
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    if (!av->started)
        return AV_ER_BAD_ARGUMENT;
    if (av->server)
        return AV_ER_UNSUPPORTED;
    // Without resending there is no exchange with the server, and emptying the local receive queue
    // is the whole clean.
    if (av->resendOn) {
        if (av->peerSdk > 0x02010002)
            av->videoEpoch++;
        uint8_t body[12];
        // serverReport reads the epoch at offset 4 and the next frame number at 8, so this order
        // is fixed.
        LeWriter(body, sizeof body).u32(AV_REPORT_CLEAN).u32(av->videoEpoch).u32(av->videoExpected);
        AvLegacyHeader h;
        h.type = AVT_REPORT;
        h.number = ++av->reportCounter;
        av->reportSent = uint8_t(h.number);
        h.payloadLen = sizeof body;
        av->reportReplySeen = 0;
        // Bounded: a server that never answers does not hold the caller for good.
        for (int waited = 0, sinceWrite = -1; !av->reportReplySeen; waited += 20) {
            if (sinceWrite < 0 || sinceWrite >= av->ioctrlResendMs) {
                h.epoch = avNowMs();
                avWritePacket(av, h, body, sizeof body);
                sinceWrite = 0;
            }
            int r = avSessionFlagError(av);
            if (r == 0)
                r = avStopError(av);
            if (r != 0)
                return r;
            // Counts sleep time only. On this return the local queues are still full, but the
            // video epoch may already have been raised.
            if (waited >= 10000)
                return AV_ER_TIME_OUT;
            avSleepUnlocked(av, 20);
            sinceWrite += 20;
        }
        // Emptied after the reply rather than before the request, so frames that came in during
        // the wait go too.
        kite_block_FifoEmpty(av->videoRecv);
        kite_block_FifoEmpty(av->resend);
        kite_block_FifoEmpty(av->acks);
        av->resetDone = 1;
        if (av->peerSdk > 0x02010002)
            av->lossIdle = 0;
    }
    kite_block_FifoEmpty(av->videoRecv);
    return 0;
}
