// New AV dialect on a channel: the per-channel state of both halves (send
// queues, pacing and congestion control, FEC, receive stores, IO-control
// reassembly) and the entry points the channel object reaches through its
// KiteAvNewDialect seam. KiteAV_newsend.cpp is the sending half,
// KiteAV_newrecv.cpp the receiving half.
//
// Locking: everything here is guarded by the channel lock (av->lock). The
// 10 ms send task runs on the task manager's thread, which holds the session
// lock; it only tries the channel lock and skips a tick when the channel is
// busy, so the order channel lock -> session lock (transport writes, task
// creation and deletion under the channel lock) cannot deadlock.
#pragma once
#include <cstdint>
#include <deque>
#include <set>

#include "KiteAV_bbr.h"
#include "KiteAV_ctrlreq.h"
#include "KiteAV_fec.h"
#include "KiteAV_newpkt.h"
#include "KiteAV_object.h"
#include "kite_fifo.h"

struct KiteTask;

// One record per data piece sent, in sending order.
struct AvNewSentRecord {
    uint16_t number;
    uint8_t kind;
    uint32_t ms;
    uint32_t counter; // per-kind frame counter
};

// A control request waiting for its answer (the waiting call owns it).
struct AvNewPending {
    uint32_t msg;
    int64_t serial;
    AvCtrlRequest *req;
    uint8_t done;
};

struct AvNewChannel {
    // ---- send side ----
    KitePacketFifo *avSend = nullptr;    // list: queued pieces, stored header of 40 bytes
    KitePacketFifo *ioSend = nullptr;    // list: queued IO-control pieces
    KitePacketFifo *immediate = nullptr; // list: ready-made packets (reports, late start replies)
    KitePacketFifo *unacked = nullptr;   // ordered, 16-bit: (number AND 0xFFF0, number AND 0xF)
    KitePacketFifo *resendQ = nullptr;   // ordered, 16-bit: as unacked
    KitePacketFifo *ioUnacked = nullptr; // list: IO pieces sent, keyed by IO packet number
    KitePacketFifo *ioResend = nullptr;  // list: IO pieces due again
    std::deque<AvNewSentRecord> sentLog;
    uint16_t nextTransport = 0;
    uint16_t nextData = 0;
    uint16_t nextIo = 1;
    uint32_t nextFrame = 1;
    uint32_t frameKey = 0;
    uint32_t audioCounter = 0;
    uint32_t videoCounter = 0;
    uint32_t curFrame = 0; // numbers of the frame being sent
    uint32_t curCounter = 0;
    uint32_t nextIoMsg = 1;
    uint32_t lastReportReqMs = 0;
    uint32_t lastReportMs = 0;   // last report received
    uint16_t lastReportEcho = 0; // the request time (low 16 bits of ms) that report echoed
    uint8_t reportSeen = 0;
    uint16_t srtt = 100;
    uint16_t rto = 200;
    uint16_t lossPercent = 0;
    uint16_t ioResendMs = 50;
    uint64_t lastDoSendUs = 0;
    uint32_t lastProbeMs = 0;
    uint32_t last250Ms = 0;
    uint32_t last1000Ms = 0;
    uint32_t ackedBytesSec = 0;
    uint32_t kbps = 0;
    uint8_t aslDue = 0; // a statistics record began since the last level check
    // FEC of the sender.
    uint8_t fecOn = 0;
    uint16_t fecGroup = 0;
    uint8_t fecIndex = 0;
    uint8_t fecSize = 20;
    uint8_t fecParity = 1;
    AvFecEncoder enc{};
    AvFecDecoder dec{};
    // IO-control message in flight.
    uint8_t ioInFlight = 0;
    uint8_t ioAcked = 0;
    uint16_t ioLastPiece = 0;
    uint32_t ioMsg = 0;
    uint32_t ioType = 0;
    // Buffer reset (server) and clean (client) exchanges.
    uint16_t resetSerial = 0;
    uint8_t resetPending = 0;
    uint16_t cleanSerial = 0;
    uint8_t cleanPending = 0;
    int32_t peerResetSerial = -1;
    int32_t peerCleanSerial = -1;
    std::deque<AvNewPending *> pending; // control requests in the order sent
    int64_t nextSerial = 1;
    BbrState bbr{};
    uint8_t bbrReady = 0;
    PacingSender pacer{};
    KiteTask *task = nullptr;

    // ---- receive side ----
    KitePacketFifo *frames = nullptr;     // ordered: (frame number, piece index)
    KitePacketFifo *videoReady = nullptr; // ordered by frame number
    KitePacketFifo *audioReady = nullptr;
    KitePacketFifo *ioStore = nullptr; // ordered: (IO message number, piece index)
    KitePacketFifo *ioReady = nullptr; // list: joined user messages
    std::deque<uint16_t> missing;      // in serial order
    std::set<uint16_t> ioAhead;        // IO packet numbers received past ioAck
    uint16_t highest = 0xFFFF;
    uint16_t ackBase = 0xFFFF; // base of the last acknowledgement
    uint16_t peerSrtt = 0;     // the sender's RTT from its report requests
    uint16_t ioAck = 0;
    uint32_t ioDelivered = 0; // last IO message number delivered
    uint32_t lastTaken = 0;   // last frame number moved to a ready queue
    uint32_t videoSerial = 0; // frames handed out per kind
    uint32_t audioSerial = 0;
    uint16_t rxCount = 0;
    uint16_t dupCount = 0;
    uint16_t discardCount = 0;
    uint16_t lastReportReqPkt = 0;
    uint8_t reportReqSeen = 0;
    uint8_t newSinceAck = 0;
    uint8_t ackNow = 0;
    uint32_t storedSinceAck = 0;
    uint16_t highestAtLastAck = 0xFFFF;
    uint32_t lastAckMs = 0;
    uint16_t ackSerial = 0;
    uint32_t recvLimit = 0; // bytes, from the server's resend buffer size; 0 until it tells
};

// IO message store cap: pieces of later messages beyond it are discarded
// unstored (and so never acknowledged: the sender's IO resend brings them
// again). The ready queue takes complete messages up to its own cap; the
// next one waits in the store until the application reads.
constexpr uint32_t AVNEW_IO_STORE_CAP = 0x40000;
constexpr uint32_t AVNEW_IO_READY_CAP = 0x1FFFF;

// The seam's table (installed by avInitialize).
const KiteAvNewDialect *avNewDialectOps();

// ---- shared between the halves (lock held) ----
AvNewChannel *avNewOf(IKiteAV *av);
// Writes one packet on the transport; -> transport result.
int avNewWrite(IKiteAV *av, const uint8_t *pkt, size_t len);
// Queues one message (subtype 16 internal, 112 user) -> 0 or AV_ER_OUT_OF_MEMORY.
int avPutDataToIOFrameFifo(IKiteAV *av, uint32_t type, const uint8_t *data, uint32_t len, uint32_t msgNo,
                           uint8_t subtype, uint16_t *firstNo, uint16_t *lastNo);
// Queues one piece of a frame of `kind` (3 audio, 5 key video, 7 video) under
// the sender's frame key: index is the piece's place in the frame data
// followed by its frame-info block, the piece count that data's length over
// 1024 taken upwards; the last piece carries the frame-info length as its
// index. -> 0, or AV_ER_OUT_OF_MEMORY after dropping the frame's queued pieces.
int avPutDataToAVFrameFifo(IKiteAV *av, const uint8_t *piece, uint32_t len, uint32_t key, uint32_t frameLen,
                           uint32_t infoLen, uint32_t index, uint8_t kind);
// Queues an internal message with the next message number.
int avNewSendInternal(IKiteAV *av, uint32_t type, const uint8_t *data, uint32_t len);
// Queues the client-buffer size message (internal type 64, uint32 kb) that
// sets the peer's receive limit. -> 0, or AV_ER_OUT_OF_MEMORY with the
// message number taken back.
int _avSetClientMaxBufSize(IKiteAV *av, uint32_t kb);
// Distinct frames among the pieces in the sent log, audio (kinds 3 and 4)
// and video (the others). -> 0, or AV_ER_OUT_OF_MEMORY.
int _avGetResendQueueFrameCount(IKiteAV *av, uint32_t *video, uint32_t *audio);
// Sender's handling of an acknowledgement and a report.
void avNewOnAck(IKiteAV *av, const AVNewAck &ack);
void avNewOnReport(IKiteAV *av, const AVNewReport &r);
// Acknowledgement generation (the send task, each cycle).
void avNewMaybeAck(IKiteAV *av, uint32_t nowMs);
// Empties the data queues of the sender (reset and clean).
void avNewDropSendQueues(AvNewChannel *nd);
// One pacing step of the send task.
void avNewSendStep(IKiteAV *av);
// The channel's 10 ms send task (user: the channel): one pacing step; a tick
// is skipped while the channel lock is busy or the channel is not started.
void KAV_BBR_SendTask(KiteTask *task, uint32_t interval, uint16_t arg, void *user, int expired);
// Pacing sender's callback: user is the channel.
int KAV_BBR_DoSend(void *user, uint32_t budget);
// A data piece rebuilt by the FEC decoder (arg: the channel).
void avNewFecDeliver(void *arg, const uint8_t *piece, uint32_t length);
// Drops a message's pieces from the IO queues and queues its cancel piece.
void avNewCancelMessage(IKiteAV *av, uint32_t type, uint32_t msg, uint16_t first, uint16_t last);
// Requester's handling of an answer (types 39..57) to a control request.
void avNewRequestAnswer(IKiteAV *av, uint32_t type, const uint8_t *body, size_t len);
// Receive side's handling of one IO-control message that is internal.
void avNewInternalMessage(IKiteAV *av, uint32_t type, const uint8_t *body, size_t len);

// ---- the dialect's operations behind the channel's slots ----
void _doAVTransNew(IKiteAV *av, const uint8_t *pkt, int len);
int avNewSendFrame(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize);
int avRecvData_new(IKiteAV *av, int which, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out);
int avSendIOCtrlFrame(IKiteAV *av, uint32_t type, const void *data, int len, uint8_t subtype);
int avRecvIOCtrl_new(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs);
int _avNewServResetBuffer(IKiteAV *av, int what, unsigned timeoutMs);
int avClientCleanBufNew(IKiteAV *av, int video, int audio, int full);
// Frames a read can take now, per kind (complete frames in sequence move to
// the ready queues first, as a read would move them).
void avCheckAVFrameBuf_new(IKiteAV *av, uint32_t *audio, uint32_t *video);
// Bytes held by the frame store and both ready queues over the receive
// limit, at most 1; 0 while there is no limit.
float avClientRecvBufUsageRate_new(IKiteAV *av);
int _avStatusCheck(IKiteAV *av, uint8_t *record);
// A control request (record: AvCtrlRequest) sent and waited for; -> the
// answer's error or an AV_ER code.
int avSendRequest(IKiteAV *av, AvCtrlRequest *req, unsigned timeoutMs);
