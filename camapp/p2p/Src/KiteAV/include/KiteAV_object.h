// AV channel object: one per started AV channel on one KCL session channel.
// It carries the fifteen operations the av* calls reach it through, the
// transport that reads and writes the channel, the receive thread's state and
// both dialects' stores. The legacy dialect lives in KiteAV_legacy.cpp,
// KiteAV_media.cpp and KiteAV_start.cpp; the newer dialect plugs in through
// KiteAvNewDialect.
//
// Locking: `lock` (recursive) guards everything below; each wait loop
// releases it while sleeping so the receive thread can deliver what the
// caller waits for. Only the receive thread reads the transport.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "KiteAV_asl.h"
#include "KiteAV_legacy.h"
#include "KiteAV_opcode.h"
#include "kcl_api.h"
#include "kite_fifo.h"
#include "kiteav_api.h"

struct IKiteAV;

// ---- session seam -------------------------------------------------------------
// The KCL calls a channel makes. The defaults are the KCL layer's; a test
// harness installs its own simulated session (null restores the defaults).
struct KiteAvSessionOps {
    // -> bytes, -13 nothing within the wait, or a KCL error; *dataType 1 marks secure-channel data.
    int (*read)(int sid, uint8_t ch, void *buf, int size, unsigned waitMs, int *dataType);
    int (*write)(int sid, uint8_t ch, const void *data, int len);
    int (*status)(int sid);                     // KCL_Check_Session_Status
    int (*info)(int sid, KCLSessionInfo *info); // KCL_Session_Check_Ex
    int (*protocolVersion)(int sid);            // KCL_Get_Remote_ProtocolVersion
    int (*channelOn)(int sid, uint8_t ch);
    int (*channelOff)(int sid, uint8_t ch);
    int (*setCloseCb)(int sid, int ch, KCLCloseCbArg fn, void *arg); // fn null unregisters
    int (*isLite)();
    int (*authType)(int sid);              // KCL_GetAuthenticationType
    int (*updateAuthKey)(const char *key); // KCL_Device_Update_Authkey
};
void kiteav_SetSessionOps(const KiteAvSessionOps *ops);
const KiteAvSessionOps &kiteav_Session();

// ---- newer-dialect seam ---------------------------------------------------------
// Installed by the newer dialect's module. Without it a packet routed to the
// newer dialect is dropped and a newer peer is never accepted. The slots of a
// channel whose start completed in the newer dialect (newerInForce) reach the
// dialect's operations through it.
struct AvBufferControl;
struct AvRecvFrameOut;
struct KiteAvNewDialect {
    void (*onPacket)(IKiteAV *av, const uint8_t *pkt, int len); // _doAVTransNew (lock held)
    int (*reset)(IKiteAV *av);    // fresh dialect state at every start (lock held) -> 0 or AV_ER_OUT_OF_MEMORY
    void (*release)(IKiteAV *av); // frees it and ends the send task
    void (*started)(IKiteAV *av); // the start completed in the dialect (lock held)
    int (*sendFrame)(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize);
    int (*recvFrame)(IKiteAV *av, int kind, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out);
    int (*sendIOCtrl)(IKiteAV *av, uint32_t type, const void *payload, int size);
    int (*recvIOCtrl)(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs);
    int (*bufferControl)(IKiteAV *av, const AvBufferControl *record);
    int (*controlRequest)(IKiteAV *av, int kind, void *record, int size, int timeoutMs);
    // Codes 2 to 6 of the information slot (0 and 1 read settings of the channel itself).
    int (*getInfo)(IKiteAV *av, int code, void *record, int size);
    // Bytes queued to send, resend or wait for their acknowledgement.
    uint32_t (*queuedBytes)(IKiteAV *av);
};
void kiteav_SetNewDialect(const KiteAvNewDialect *ops);
const KiteAvNewDialect *kiteav_NewDialect();

// ---- transport -------------------------------------------------------------------
struct KiteAvTransport {
    int (*read)(KiteAvTransport *t, void *buf, int size);
    int (*write)(KiteAvTransport *t, const void *data, int size);
    int (*handshake)(KiteAvTransport *t);
    int (*shutdown)(KiteAvTransport *t);
    int (*getSID)(KiteAvTransport *t);
    int (*getChannel)(KiteAvTransport *t);
    int (*isServer)(KiteAvTransport *t);
    void (*removePskCallbacks)(KiteAvTransport *t);
    int32_t sid;
    uint32_t channel;
    uint32_t server;
    uint32_t secure; // a KiteAvSecureTransport
};
enum { AV_ER_INTERNAL_SECURE_DATA = -20195 }; // secure-channel data on a plain read

// DTLS (sCHN) over the KCL channel, keyed by the viewer's password or token:
// the viewer's identity is "AUTHPWD_" or "AUTHTKN_" and its account, the key
// the SHA-256 of the secret. It reads and writes through the KCL layer
// itself, not through the session seam.
struct KCL_sCHN_CTX;
struct KCL_sCHN;
struct KiteAvSecureTransport {
    KiteAvTransport base;
    KCL_sCHN_CTX *ctx;
    KCL_sCHN *ch;
    IKiteAV *owner;      // handed to the key callbacks
    const char *account; // the client's, for the duration of its start
    const char *password;
    uint32_t timeoutSec; // handshake time-out, 0 none
    uint8_t pskServer;   // a server key callback is registered
    // Guards `ch` while a handshake replaces it and an exit shuts it down.
    pthread_mutex_t chLock;
};

// ---- start records --------------------------------------------------------------------
typedef int (*AvObjPasswordCheck)(IKiteAV *av, char *account, char *password);
typedef int (*AvObjSecretGetter)(IKiteAV *av, const char *name, char *out, int size);

struct AvServerStartIn {
    uint32_t size;
    uint32_t timeoutSec;
    uint32_t serverType;
    int32_t resend;
    int32_t newerAllowed; // 0, or 2 to accept the newer start
    AvObjPasswordCheck passwordCheck;
    AvObjSecretGetter passwordGetter;
    AvObjSecretGetter tokenGetter;
    AvCtrlHandlers ctrl; // the control-request callbacks (null members answer AV_ER_PEER_UNSUPPORTED)
};
struct AvServerStartOut {
    uint32_t size;
    int32_t resend;
    int32_t newerInForce;
    int32_t authKind;
    char identity[256];
};
struct AvClientStartIn {
    uint32_t size;
    uint32_t timeoutSec;
    const char *account;
    const char *password;
    int32_t resend;
    int32_t newerWanted;
    int32_t authKind;
    int32_t eighth;
};
struct AvClientStartOut {
    uint32_t size;
    uint32_t serverType;
    int32_t resend;
    int32_t newerInForce;
    int32_t eighth;
    int32_t secure;
};
struct AvRecvFrameOut {
    uint32_t frameNo;
    int32_t actualSize;
    int32_t expectedSize;
    int32_t infoSize;
};
// The record of the option and information slots: its size in bytes first
// (a slot refuses a record whose size word is not the size it is given),
// then the words of the code (at most eight; a float result is stored in
// the first word's bytes).
struct AvOptionRecord {
    uint32_t size;
    uint32_t word[8];
};
static_assert(sizeof(AvOptionRecord) == 36, "the largest record, the status of information code 6");

// Buffer control record {size, code, value}.
struct AvBufferControl {
    uint32_t size;
    uint32_t code;
    uint32_t value;
};

// ---- statistics ---------------------------------------------------------------------------
struct AvStatsRing {
    pthread_mutex_t lock;
    uint16_t count; // 10 once the first write filled the header
    uint16_t index;
    uint32_t flags;      // 3
    uint32_t recordSize; // 60 server, 64 client
    uint8_t records[10][64];
    uint32_t queuedAtEnd[10]; // server ring: resend-store bytes when each record ended
};

// ---- the object -------------------------------------------------------------------------------
enum AvStopFlag : uint8_t { AV_STOP_BY_CALL = 0x02, AV_STOP_RELEASED = 0x04 };
enum AvSlotState : uint8_t { AV_SLOT_FREE = 0, AV_SLOT_RESERVED = 1, AV_SLOT_HELD = 2, AV_SLOT_READING = 3 };
enum { AV_AUDIO_SLOTS_MAX = 256, AV_AUDIO_SLOTS_START = 128 };

struct AvAudioSlot {
    uint32_t frameNo;
    uint16_t infoLen;
    uint16_t dataLen;
    uint8_t state;
    uint8_t *buf; // frame-info then data
    uint32_t cap;
};

struct IKiteAV {
    // Operation slots.
    int (*startServer)(IKiteAV *av, const AvServerStartIn *in, AvServerStartOut *out);
    int (*startClient)(IKiteAV *av, const AvClientStartIn *in, AvClientStartOut *out);
    int (*stop)(IKiteAV *av);
    int (*exit)(IKiteAV *av);
    int (*setOption)(IKiteAV *av, int code, const void *record, int size);
    int (*getInfo)(IKiteAV *av, int code, void *record, int size);
    int (*sendFrame)(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize);
    int (*recvFrame)(IKiteAV *av, int kind, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out);
    int (*sendIOCtrl)(IKiteAV *av, uint32_t type, const void *payload, int size);
    int (*controlRequest)(IKiteAV *av, int kind, void *record, int size, int timeoutMs);
    int (*recvIOCtrl)(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs);
    int (*bufferControl)(IKiteAV *av, const AvBufferControl *record);
    int (*sendIOCtrlExit)(IKiteAV *av);
    int (*wake)(IKiteAV *av, int code);
    int (*release)(IKiteAV *av, int mode);

    KiteAvTransport *transport;

    // Identity of the started channel.
    int32_t sid;
    uint32_t serverType;
    uint32_t accountWidth;
    uint32_t passwordWidth;
    uint8_t server; // 1 server, 0 client
    uint8_t startAccepted;
    uint8_t sessionInvalid;
    uint16_t peerVersion;
    uint8_t closedByPeer;
    uint8_t peerTimedOut;
    uint8_t secureDataOnPlain;

    // Legacy stores.
    KiteBlockFifo *videoRecv;  // ordered: received pieces (client)
    KiteBlockFifo *ioctrlRecv; // plain: IO-control messages
    KiteBlockFifo *resend;     // ordered: sent pieces (server) or loss records (client)
    KiteBlockFifo *acks;       // plain: pending frame acknowledgements (client)
    KiteBlockFifo *audioAcks;  // plain: pending audio acknowledgements (client)

    // Legacy counters.
    uint32_t videoSendNo;
    uint32_t ioctrlCounter;
    uint32_t ioctrlLastRecv;
    uint32_t videoExpected;
    int32_t startResult; // -1 waiting, 0 accepted, 3 refused
    int32_t recvError;
    int32_t ioctrlRecvError;

    // Audio.
    AvAudioSlot slots[AV_AUDIO_SLOTS_MAX];
    uint32_t slotCount;
    uint32_t audioSendNo;
    uint32_t audioExpected;
    uint32_t audioDeliver;
    uint32_t audioHighest;
    uint32_t audioArrivals;
    uint8_t audioReceived; // a frame arrived since the start
    uint8_t audioFirstRead;
    uint32_t audioFramesSeen; // audio frames carried as video frames, for the video numbering

    // Flags and small state.
    uint8_t resendOn;
    uint8_t channel;
    uint8_t serverExit;
    uint8_t clientExit;
    uint8_t serverStop;
    uint8_t clientStop;
    uint8_t ioctrlInFlight;
    uint8_t ioctrlExit;
    int32_t ioctrlAwaiting;
    uint32_t ioctrlLastSent;
    uint32_t lossChecked; // highest frame number checked for loss
    uint16_t videoResendWait;
    uint32_t lossIdle; // reader calls without progress
    uint8_t reportReplySeen;
    uint8_t reportCounter;
    uint8_t reportSent;
    uint32_t reportLastRecv;
    int32_t videoResetPending;
    int32_t audioResetPending;
    uint32_t videoEpoch;
    uint32_t audioEpoch;
    OpCodeSet ownBitmap;
    OpCodeSet peerBitmap;
    uint32_t lastStartId;
    uint8_t lastStartChecked;
    int32_t closeReason;
    uint8_t resetDone;
    int32_t ioctrlResendMs;
    uint8_t peerReportsStats;
    uint8_t audioAckedMode;
    uint8_t audioAsFrames;
    uint32_t lastRepeatMs;
    uint32_t lastAudioRepeatMs;
    uint32_t lastAudioAskMs;
    uint32_t lastAudioPumpMs;
    uint8_t videoReaderActive;

    AvStatsRing serverStats;
    AvStatsRing clientStats;

    // Adaptive quality of the video sender: after a clean request (1) and the
    // buffer reset that answers it (2), the sender measures what it sends (3)
    // and holds frames back until the resend store drains to half of that (4).
    uint8_t aslCleanState;
    uint32_t aslNotedMs;
    uint32_t aslNotedSize;

    // Newer dialect (its own module fills these in).
    struct AvNewChannel *newChan;
    int32_t newerInForce;
    int32_t newerAllowed;
    uint32_t peerCaps;

    // Options.
    uint32_t recvBufSize;
    uint32_t audioLostCondition;
    uint32_t resendBufSize;
    uint16_t delayPackets;
    uint16_t delayMs;
    uint32_t recvBufFlag;

    AslConfig *asl;
    int32_t securityMode;
    pthread_mutex_t lock;
    uint32_t nextStartId;
    std::atomic<int> threadRunning;
    uint8_t started;
    uint8_t authFailures; // refused start requests of this channel
    int32_t tokenAuth;
    AvObjPasswordCheck passwordCheck;
    AvObjSecretGetter passwordGetter;
    AvObjSecretGetter tokenGetter;
    AvCtrlHandlers ctrl;
    int32_t avIndex; // the table entry holding this object (handed to the control-request callbacks)
    char *identity;

    // Peer facts read once per start.
    uint32_t peerSdk;
    int32_t peerProto;
    uint8_t peerMode;
};

// Creation and deletion. -> 0 or error; *out the new object.
int IKiteAVNew(int securityMode, int server, int sid, uint8_t channel, IKiteAV **out);
int IKiteAVDelete(IKiteAV *av);
void avConnectionLock(IKiteAV *av);
void avConnectionUnlock(IKiteAV *av);

// ---- shared inside the AV layer ----------------------------------------------------------
int _IsAvInitialized();
uint32_t avNowMs();
// The client receive limit the application fixed, in bytes (set-option 5
// with its flag, or avClientSetMaxBufSize for every channel); 0 when it left
// the limit to the channel's defaults.
uint32_t avAppRecvLimit(const IKiteAV *av);
// Sleeps ms with the channel lock released once (the caller holds it once).
void avSleepUnlocked(IKiteAV *av, int ms);
// Mode interval of the session in ms (P2P 100, relay 400, LAN 50), or an error.
int _AvModeInterval(int sid);
// Writes a packet (header + payload) on the transport; session errors set
// the channel's flags. -> transport result.
int avWritePacket(IKiteAV *av, const AvLegacyHeader &h, const void *payload, int len);
// The session flags as an AV error (0 when none is set).
int avSessionFlagError(IKiteAV *av);
// The stop or exit of the channel's own side as an AV error (0 when none).
int avStopError(IKiteAV *av);
int _AvCheckChannelLastStatus(IKiteAV *av);
// Applies a write result's session error to the flags; -> the matching AV error or 0.
int avNoteWriteResult(IKiteAV *av, int result);

// Reset and free of the channel's stores (lock held).
int avChannelReset(IKiteAV *av);
void avChannelFree(IKiteAV *av);
int avStartReceiveThread(IKiteAV *av);
void avWaitReceiveThread(IKiteAV *av);
void avSessionCloseCallBack(int sid, int channel, int reason, void *arg);

// Receive thread: one packet's handling (lock held); the fuzz harness drives it.
void avHandlePacket(IKiteAV *av, const uint8_t *pkt, int len);
// The legacy dialect's handling of one packet (the newer dialect hands back
// what a channel that stayed in the legacy dialect receives).
void avHandleLegacyPacket(IKiteAV *av, const uint8_t *pkt, int len);

// Legacy operations (KiteAV_legacy.cpp).
int avLegacySendIOCtrl(IKiteAV *av, uint32_t type, const void *payload, int size);
int avLegacyRecvIOCtrl(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs);
int avLegacyServerReset(IKiteAV *av, int what, unsigned timeoutMs);
int avLegacyClientClean(IKiteAV *av);
void avServerControl(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt);
void avClientControl(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt);
// Statistics: kind and value; server kinds 1..14, client kinds 16..29.
// -> true when the write began a new server record (the adaptive quality
// check runs once per record).
bool avStatsAdd(IKiteAV *av, int kind, uint32_t value);
void avStatsInit(AvStatsRing *ring);
// Frame bytes sent (kind 1, plus kind 5 in the newer dialect) over the server
// records that began within the last windowMs or are current; 0 when fewer
// than minRecords count.
uint32_t avStatsSentBytes(IKiteAV *av, uint32_t windowMs, int minRecords);
// The server record that covered the moment agoMs before now: its frame
// bytes and the resend-store bytes when it ended ({0, 0} when none did).
AslSlot avStatsSlotAgo(IKiteAV *av, uint32_t agoMs);
// Bytes the server's frames occupy until the viewer acknowledges them: the
// resend store, or in the newer dialect its send, resend and unacknowledged
// queues. The adaptive quality measures the send buffer by it.
uint32_t avSendQueuedBytes(IKiteAV *av);

// Adaptive quality of the video sender (KiteAV_media.cpp; lock held, resend
// on, adaptive quality enabled), shared by both dialects.
// Before a frame: its clean state -> 0 to send, AV_ER_ASL_CLEAN_BUFFER while
// a clean waits for the buffer reset, AV_ER_EXCEED_MAX_SIZE while the send
// buffer drains after it.
int avAslCleanStep(IKiteAV *av);
// Once per statistics record: -> AV_ER_ASL_CLEAN_BUFFER when the level
// calculation asks for a clean (held from then on), else 0.
int avAslCheck(IKiteAV *av);
// The viewer answered a server buffer reset: a waiting clean moves on.
void avAslResetDone(IKiteAV *av);

// Media (KiteAV_media.cpp).
int avLegacySendFrame(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize);
int avLegacyRecvFrame(IKiteAV *av, int kind, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out);
void avClientMedia(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len);
void avServerMediaFeedback(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt);
void avClientMediaFeedback(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len);
void avFreeAudioSlots(IKiteAV *av);
void avReleaseAudioSlots(IKiteAV *av);
int avHeldAudioSlots(IKiteAV *av);
int avLocalVideoClean(IKiteAV *av);
int avLocalAudioClean(IKiteAV *av);

// Start handshake (KiteAV_start.cpp).
int avClientHandshake(IKiteAV *av, const AvClientStartIn *in, AvClientStartOut *out, unsigned remainingSec);
void avServerStartRequest(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt);
void avClientStartReply(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len);
uint8_t _AvDoAuthCheck(IKiteAV *av, const uint8_t *payload, int len);
// Key callbacks of the secure transport (object: the channel). -> 32, the
// key's length, or 0 to refuse. The server's looks the secret up with the
// password or token getter and keeps the identity as the authenticated one.
int avPskClientCallBack(KCL_sCHN *ch, const char *hint, char *identity, int identitySize, unsigned char *key,
                        int keySize, void *object);
int avPskServerCallBack(KCL_sCHN *ch, const char *identity, unsigned char *key, int keySize, void *object);
