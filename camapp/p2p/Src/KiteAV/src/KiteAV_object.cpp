// AV channel object: creation, transports, server and client starts, stop,
// exit, wake and release, the channel's reset and free, and the option,
// information and buffer-control dispatch.
#include <mbedtls/ssl.h>

#include <cstdlib>
#include <cstring>

#include "KiteAV_object.h"
#include "kcl_schn.h"
#include "kite_log.h"
#include "kite_platform.h"
#include "kite_taskmng.h"
#include "scoped_lock.h"
#include "sleep.h"

namespace {

// ---- session seam: the KCL layer by default ------------------------------------

int kclRead(int sid, uint8_t ch, void *buf, int size, unsigned waitMs, int *dataType)
{
    return KCL_Session_Read_Data_And_Datatype(sid, buf, size, waitMs, ch, dataType);
}
int kclWrite(int sid, uint8_t ch, const void *data, int len) { return KCL_Session_Write(sid, data, len, ch); }
int kclSetCloseCb(int sid, int ch, KCLCloseCbArg fn, void *arg)
{
    return KCL_Session_Set_CloseCb_With_Arg(sid, ch, fn, KCL_INTERNAL_GUARD, arg);
}
int kclIsLite() { return KCL_IsLiteMode(KCL_INTERNAL_GUARD); }

// The entries fill KiteAvSessionOps by position, so a member added or moved there has to be
// matched here. The adapters above exist where the KCL argument order differs or an internal guard
// value has to be passed.
const KiteAvSessionOps kKclOps = {kclRead,
                                  kclWrite,
                                  KCL_Check_Session_Status,
                                  KCL_Session_Check_Ex,
                                  KCL_Get_Remote_ProtocolVersion,
                                  KCL_Session_Channel_ON,
                                  KCL_Session_Channel_OFF,
                                  kclSetCloseCb,
                                  kclIsLite,
                                  KCL_GetAuthenticationType,
                                  KCL_Device_Update_Authkey};
// Both tables are swapped by storing a pointer and nothing is copied, so a table handed to a
// setter must stay alive for as long as channels may use it.
std::atomic<const KiteAvSessionOps *> gOps{&kKclOps};
std::atomic<const KiteAvNewDialect *> gNewDialect{nullptr};

// ---- plain transport ----------------------------------------------------------

int plainRead(KiteAvTransport *t, void *buf, int size)
{
    int type = 0;
    // The 20 ms wait bounds each plain read, which lets the receive thread come back and look at
    // the stop flags; plainShutdown cannot wake it.
    int n = kiteav_Session().read(t->sid, uint8_t(t->channel), buf, size, 20, &type);
    // Data of type 1 is replaced by a marker code, so its bytes are not parsed as a plain packet.
    // The receive thread decides by side what the marker means.
    if (n > 0 && type == 1)
        return AV_ER_INTERNAL_SECURE_DATA;
    return n;
}
int plainWrite(KiteAvTransport *t, const void *data, int size)
{
    return kiteav_Session().write(t->sid, uint8_t(t->channel), data, size);
}
// Plain has nothing to negotiate: the channel is turned on and the result is 0, so the starts can
// treat both transports alike.
int plainHandshake(KiteAvTransport *t)
{
    kiteav_Session().channelOn(t->sid, uint8_t(t->channel));
    return 0;
}
int plainShutdown(KiteAvTransport *) { return 0; }
int plainSID(KiteAvTransport *t) { return t->sid; }
int plainChannel(KiteAvTransport *t) { return int(t->channel); }
int plainIsServer(KiteAvTransport *t) { return int(t->server); }
void plainRemovePsk(KiteAvTransport *) {}

KiteAvTransport *newPlainTransport(int sid, uint8_t channel, int server)
{
    // The initializer below goes by position. Its last value is the secure flag, and secureOf
    // relies on that 0 to tell this smaller block from a secure one.
    auto *t = static_cast<KiteAvTransport *>(calloc(1, sizeof(KiteAvTransport)));
    if (!t)
        return nullptr;
    *t = {plainRead,
          plainWrite,
          plainHandshake,
          plainShutdown,
          plainSID,
          plainChannel,
          plainIsServer,
          plainRemovePsk,
          sid,
          channel,
          uint32_t(server ? 1 : 0),
          0};
    return t;
}

// ---- secure transport ------------------------------------------------------------

KiteAvSecureTransport *secureOf(KiteAvTransport *t)
{
    // The cast holds only while base stays the first member of KiteAvSecureTransport. A plain
    // transport gives null, which callers use as the test for secure mode.
    return t && t->secure ? reinterpret_cast<KiteAvSecureTransport *>(t) : nullptr;
}

int secureRead(KiteAvTransport *t, void *buf, int size) { return KCL_sCHN_read(secureOf(t)->ch, buf, size); }
int secureWrite(KiteAvTransport *t, const void *data, int size) { return KCL_sCHN_write(secureOf(t)->ch, data, size); }

// A fresh DTLS channel each run (a server runs it again after a plain viewer).
int secureHandshake(KiteAvTransport *t)
{
    KiteAvSecureTransport *s = secureOf(t);
    kiteav_Session().channelOn(t->sid, uint8_t(t->channel));
    KCL_sCHN *ch;
    {
        // chLock covers the swap of s->ch, because secureShutdown may run from another thread. The
        // accept or connect below runs outside the lock, so a shutdown can reach a handshake that
        // is still waiting.
        ScopedLock<pthread_mutex_t> hold(&s->chLock);
        KCL_sCHN_free(s->ch);
        ch = s->ch = s->ctx ? KCL_sCHN_new(s->ctx, t->sid, uint8_t(t->channel)) : nullptr;
        // Without a channel the context is dropped as well, so a later run finds ctx null and
        // fails with the same code instead of trying again.
        if (!ch) {
            KCL_sCHN_CTX_free(s->ctx);
            s->ctx = nullptr;
            return AV_ER_SECURE_CHANNEL_FAILED;
        }
    }
    uint64_t ms = uint64_t(s->timeoutSec) * 1000;
    // The product is taken in 64 bits so that it cannot wrap. 30 s gives 30000, while 0 s, or
    // 2147484 s and above, does not fit the int and is passed as -1.
    KCL_sCHN_set_dtls_connect_timeout_ms(ch, s->timeoutSec == 0 || ms > INT32_MAX ? -1 : int(ms));
    if (t->server)
        return KCL_sCHN_accept(ch);
    // The client's key callback has to be on the context before the connect starts. It is handed
    // the owning object, whose transport holds the account and password for just this handshake.
    int r = KCL_sCHN_CTX_set_psk_client_callback(s->ctx, avPskClientCallBack, s->owner);
    return r != 0 ? r : KCL_sCHN_connect(ch);
}
int secureShutdown(KiteAvTransport *t)
{
    KiteAvSecureTransport *s = secureOf(t);
    // Taken so that the channel being shut down is not freed and replaced by secureHandshake at
    // the same moment.
    ScopedLock<pthread_mutex_t> hold(&s->chLock);
    return KCL_sCHN_shutdown(s->ch);
}
void secureRemovePsk(KiteAvTransport *t)
{
    KiteAvSecureTransport *s = secureOf(t);
    // The callback is registered under the owner's pointer, so it has to go before the owner is
    // freed. The flag makes repeated calls from exit, release and freeTransport remove it once.
    if (s->pskServer)
        KCL_sCHN_CTX_remove_psk_server_callback(s->owner);
    s->pskServer = 0;
}

// -> the transport, or null with *err (AV_ER_OUT_OF_MEMORY, AV_ER_SECURE_CHANNEL_FAILED).
KiteAvTransport *newSecureTransport(IKiteAV *owner, int sid, uint8_t channel, int server, int *err)
{
    auto *s = static_cast<KiteAvSecureTransport *>(calloc(1, sizeof(KiteAvSecureTransport)));
    if (!s) {
        *err = AV_ER_OUT_OF_MEMORY;
        return nullptr;
    }
    // The first argument is the role: 0 for a server, 1 for a client.
    int r = KCL_sCHN_CTX_new(server ? 0 : 1, &s->ctx);
    if (r != 0) {
        // The lock is not yet initialised here, so freeing the block is all the undoing needed.
        free(s);
        *err = r == KCL_SCHN_ER_NO_MEMORY ? AV_ER_OUT_OF_MEMORY : AV_ER_SECURE_CHANNEL_FAILED;
        return nullptr;
    }
    // Set on the context before any channel is made from it, leaving a single pre-shared-key suite
    // to negotiate.
    KCL_sCHN_CTX_set_cipher_list(s->ctx, "PSK-AES128-CBC-SHA256");
    pthread_mutex_init(&s->chLock, nullptr);
    s->base = {
        secureRead,      secureWrite, secureHandshake, secureShutdown,           plainSID, plainChannel, plainIsServer,
        secureRemovePsk, sid,         channel,         uint32_t(server ? 1 : 0), 1};
    s->owner = owner;
    return &s->base;
}

// Takes things down in reverse order of use: the callback that points at the owner, the channel,
// the context it was made from, then the lock. The final free also covers a secure transport,
// because base sits at its start.
void freeTransport(KiteAvTransport *t)
{
    if (KiteAvSecureTransport *s = secureOf(t)) {
        secureRemovePsk(t);
        KCL_sCHN_free(s->ch);
        KCL_sCHN_CTX_free(s->ctx);
        pthread_mutex_destroy(&s->chLock);
    }
    free(t);
}

// A client in mode 2 whose peer has no secure transport goes on in plain.
int fallBackToPlain(IKiteAV *av)
{
    // The plain transport is made first, so running out of memory leaves the old one in place.
    // After success the old pointer is dead and callers must read av->transport again.
    KiteAvTransport *old = av->transport;
    KiteAvTransport *t = newPlainTransport(old->sid, uint8_t(old->channel), int(old->server));
    if (!t)
        return AV_ER_OUT_OF_MEMORY;
    av->transport = t;
    freeTransport(old);
    av->securityMode = 0;
    return 0;
}

// ---- helpers --------------------------------------------------------------------

int sessionStatusError(int status)
{
    // Codes outside these three, 0 included, pass through unchanged.
    switch (status) {
    case KCL_ER_SESSION_CLOSE_BY_REMOTE: return AV_ER_SESSION_CLOSE_BY_REMOTE;
    case KCL_ER_REMOTE_TIMEOUT_DISCONNECT: return AV_ER_PEER_TIMED_OUT;
    case KCL_ER_INVALID_SID: return AV_ER_SESSION_INVALID;
    default: return status;
    }
}

// A failed handshake as an AV error. The secure layer passes the TLS
// library's codes moved by KCL_SCHN_MBEDTLS_BASE; those that show the two
// ends hold different keys become the wrong-key code on the client and the
// authentication failure on the server. Other codes below -50000 move up by
// 30000; session ends map as for a status.
int handshakeError(int r, bool server)
{
    for (int e : {MBEDTLS_ERR_SSL_INVALID_MAC, MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY, MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE}) {
        if (r == KCL_SCHN_MBEDTLS_BASE + e)
            return server ? AV_ER_SECURE_AUTH_FAILED : AV_ER_SECURE_WRONG_KEY;
    }
    if (r == KCL_ER_TIMEOUT)
        return AV_ER_TIME_OUT;
    // For example -50001 becomes -20001, while -50000 itself is not moved and goes through the
    // session mapping.
    return r < -50000 ? r + 30000 : sessionStatusError(r);
}

// The newer dialect's operations for a channel that started in it, else null.
const KiteAvNewDialect *newerOps(IKiteAV *av)
{
    // Callers such as slotSendFrame arrive without av->lock, so the flag is loaded atomically and
    // ahead of newChan. Null means the legacy functions serve the call.
    const KiteAvNewDialect *nd = kiteav_NewDialect();
    return __atomic_load_n(&av->newerInForce, __ATOMIC_ACQUIRE) && av->newChan && nd ? nd : nullptr;
}

void releaseStores(IKiteAV *av)
{
    // Tests newChan directly instead of using newerOps, because the dialect's part can exist on a
    // channel whose newerInForce is 0 and must be released all the same.
    if (const KiteAvNewDialect *nd = kiteav_NewDialect(); nd && av->newChan)
        nd->release(av);
    // Each pointer is nulled after its release, so a later run, such as a delete after a stop,
    // does not release the same queue again.
    for (KiteBlockFifo **f : {&av->videoRecv, &av->ioctrlRecv, &av->resend, &av->acks, &av->audioAcks}) {
        kite_block_FifoRelease(*f);
        *f = nullptr;
    }
    avFreeAudioSlots(av);
}

// Clears the state from the SID up to the options, keeping what survives a
// free (side, started, newer dialect in force).
void clearState(IKiteAV *av)
{
    // A SID of -1 marks the channel as not in use: avChannelFree returns on it, slotRelease skips
    // its session calls and the close callback no longer matches.
    av->sid = -1;
    av->startResult = -1;
    av->startAccepted = 0;
    av->sessionInvalid = av->closedByPeer = av->peerTimedOut = av->secureDataOnPlain = 0;
    av->peerVersion = 0;
    av->videoSendNo = av->ioctrlCounter = av->ioctrlLastRecv = av->videoExpected = 0;
    av->recvError = av->ioctrlRecvError = 0;
    av->audioSendNo = av->audioExpected = av->audioDeliver = av->audioHighest = av->audioArrivals = 0;
    av->audioReceived = av->audioFirstRead = 0;
    av->audioFramesSeen = 0;
    av->resendOn = 0;
    av->ioctrlInFlight = av->ioctrlExit = 0;
    av->ioctrlAwaiting = 0;
    av->ioctrlLastSent = av->lossChecked = av->lossIdle = 0;
    av->reportReplySeen = av->reportCounter = av->reportSent = 0;
    av->reportLastRecv = 0;
    av->videoResetPending = av->audioResetPending = 0;
    av->videoEpoch = av->audioEpoch = 0;
    av->lastStartId = 0;
    av->lastStartChecked = 0;
    av->closeReason = 0;
    av->resetDone = 0;
    av->peerReportsStats = av->audioAckedMode = av->audioAsFrames = 0;
    av->lastRepeatMs = av->lastAudioRepeatMs = av->lastAudioAskMs = av->lastAudioPumpMs = 0;
    av->videoReaderActive = 0;
    av->authFailures = 0;
    av->aslCleanState = 0;
    av->aslNotedMs = av->aslNotedSize = 0;
}

void applyStopSide(IKiteAV *av, uint8_t flag)
{
    // The bits are added, not assigned, so a stop by call and a release can both be on record.
    // avChannelReset clears them for a new start.
    if (av->server)
        av->serverStop |= flag;
    else
        av->clientStop |= flag;
}

void setExitSide(IKiteAV *av)
{
    // Neither avChannelReset nor clearState takes this flag back, so once it is set, later starts
    // on the object are refused.
    if (av->server)
        av->serverExit = 1;
    else
        av->clientExit = 1;
}

// Reads the peer's versions once per start.
void queryPeer(IKiteAV *av)
{
    // The size field must be set before the call. If the lookup fails, peerSdk and peerMode keep
    // their earlier values, while a failed version query below is stored as 0.
    KCLSessionInfo info{};
    info.size = sizeof(info);
    if (kiteav_Session().info(av->sid, &info) == 0) {
        av->peerSdk = info.peerSdkVersion;
        av->peerMode = info.mode;
    }
    int proto = kiteav_Session().protocolVersion(av->sid);
    av->peerProto = proto < 0 ? 0 : proto;
}

// ---- operation slots --------------------------------------------------------------

int slotStartServer(IKiteAV *av, const AvServerStartIn *in, AvServerStartOut *out)
{
    // The server needs either the check function, or both the password getter and the token
    // getter; one getter alone is refused.
    if (!in->passwordCheck && (!in->passwordGetter || !in->tokenGetter))
        return AV_ER_BAD_ARGUMENT;
    if (av->serverExit)
        return AV_ER_SERVER_EXITED;
    // Mode 2 may fall back to plain, a choice made by the client side, so a server start does not
    // accept it.
    if (av->securityMode == 2)
        return AV_ER_BAD_ARGUMENT;
    KiteAvTransport *t = av->transport;
    KiteAvSecureTransport *sec = secureOf(t);
    unsigned timeout = in->timeoutSec;
    // The key callback must be registered before the handshake, which needs it to find the
    // viewer's key. pskServer records the registration for secureRemovePsk.
    if (sec) {
        sec->timeoutSec = timeout;
        int r = KCL_sCHN_CTX_set_psk_server_callback(sec->ctx, avPskServerCallBack, av);
        if (r != 0)
            return handshakeError(r, true);
        sec->pskServer = 1;
    }
    // Stored before the handshake, because the key callback is given av and can run while the
    // handshake is under way.
    av->passwordCheck = in->passwordCheck;
    av->passwordGetter = in->passwordGetter;
    av->tokenGetter = in->tokenGetter;
    av->ctrl = in->ctrl;

    uint32_t t0 = avNowMs();
    int r = t->handshake(t);
    // A viewer speaking plain is told so on the secure path (its secure-data
    // check ends its plain start) and the handshake waits for the next one.
    while (sec && r == KCL_SCHN_ER_PLAIN_PEER) {
        KCLSessionInfo info{};
        info.size = sizeof info;
        // Whole seconds, rounded down: 1900 ms counts as 1.
        uint32_t spent = (avNowMs() - t0) / 1000;
        if (av->serverExit)
            r = AV_ER_SERVER_EXITED;
        else if (kiteav_Session().info(t->sid, &info) != 0)
            r = AV_ER_PEER_NO_SECURE;
        else if (timeout != 0 && spent >= timeout)
            r = KCL_ER_TIMEOUT;
        if (r != KCL_SCHN_ER_PLAIN_PEER)
            break;
        static const char kDtls[] = "recv dtls data!";
        // 15 is the length of the text without its closing zero.
        KCL_Session_Write_DTLS(t->sid, kDtls, 15, uint8_t(t->channel));
        // With a limit of 30 s and 12 spent, the next run gets 18. The result cannot reach 0 by
        // subtraction, since spent >= timeout has already ended the loop; that matters because 0
        // stands for no limit.
        sec->timeoutSec = timeout == 0 ? 0 : timeout - spent;
        r = t->handshake(t);
    }
    if (r < 0) {
        t->shutdown(t);
        // slotExit shuts the transport down under a waiting handshake, which then fails with some
        // transport code. The exit flag therefore takes precedence over that code.
        return av->serverExit ? AV_ER_SERVER_EXITED : handshakeError(r, true);
    }
    if (timeout != 0) {
        uint32_t spent = (avNowMs() - t0) / 1000;
        if (spent >= timeout) {
            t->shutdown(t);
            return AV_ER_TIME_OUT;
        }
    }
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;

    // Held from here to the end of the start, apart from the sleeps in the wait loop and the wait
    // for the thread on failure.
    avConnectionLock(av);
    int sid = t->sid;
    avChannelReset(av);
    // Has to follow the reset, which sets av->sid to -1 and clears the options; the same goes for
    // the fields written below.
    av->sid = sid;
    // The object was made a server's (av->server); an exit looks that up
    // under the table's lock alone, so it is not written again here.
    av->serverType = in->serverType;
    av->channel = uint8_t(t->channel);
    av->resendOn = in->resend ? 1 : 0;
    av->accountWidth = av->passwordWidth = AV_FIELD_WIDTH;
    queryPeer(av);
    // Gives 400, 50 or 100 by session mode, and a failed lookup becomes 100. At 400 the IO-control
    // resend interval is 200 ms and the video resend wait 400 ms.
    int m = _AvModeInterval(sid);
    if (m < 1)
        m = 100;
    av->ioctrlResendMs = m / 2;
    av->videoResendWait = uint16_t(m);
    av->newerAllowed = in->newerAllowed;

    int result = 0;
    // The lock is still held, so the new thread can read a packet but blocks before handling it
    // until the loop below first sleeps.
    if (avStartReceiveThread(av) != 0) {
        result = AV_ER_THREAD_FAILED;
    } else {
        kiteav_Session().channelOff(sid, av->channel);
        kiteav_Session().channelOn(sid, av->channel);
        // The session now holds a pointer to av, so each way out of a started channel has to clear
        // this callback before av can be freed.
        kiteav_Session().setCloseCb(sid, av->channel, avSessionCloseCallBack, av);
        // Wait in 50 ms steps; a refused viewer does not end the wait.
        uint64_t steps = 0;
        // 10 s gives 200 steps.
        uint64_t limit = uint64_t(timeout) * 1000 / 50;
        for (;;) {
            // The order of the tests decides between events seen in one pass: a session end comes
            // before an exit, an exit before an accepted viewer, and an accepted viewer before the
            // time limit.
            int st = kiteav_Session().status(sid);
            if (av->closedByPeer || st == KCL_ER_SESSION_CLOSE_BY_REMOTE) {
                result = AV_ER_SESSION_CLOSE_BY_REMOTE;
            } else if (av->peerTimedOut || st == KCL_ER_REMOTE_TIMEOUT_DISCONNECT) {
                result = AV_ER_PEER_TIMED_OUT;
            } else if (av->sessionInvalid || st == KCL_ER_INVALID_SID) {
                result = AV_ER_SESSION_INVALID;
            } else if (av->serverExit || av->serverStop) {
                result = AV_ER_SERVER_EXITED;
            } else if (av->startAccepted) {
                break;
            } else if (timeout != 0 && timeout <= 4294967u && steps > limit) {
                // With a 10 s limit this is reached at step 201. A timeout above 4294967 s, whose
                // milliseconds would not fit 32 bits, is waited out without a limit.
                result = AV_ER_TIME_OUT;
            }
            if (result != 0)
                break;
            // The lock is free only during this sleep, and that is when the receive thread handles
            // packets and slotExit or slotWake can set their flags.
            avSleepUnlocked(av, 50);
            steps++;
        }
    }
    if (result != 0) {
        // The order matters: detach from the session, set the stop flag, then release the lock,
        // since the thread has to take it to see the flag. The channel is freed once the thread is
        // gone, because the thread uses the same queues.
        kiteav_Session().setCloseCb(sid, av->channel, nullptr, nullptr);
        kiteav_Session().channelOff(sid, av->channel);
        applyStopSide(av, AV_STOP_RELEASED);
        avConnectionUnlock(av);
        avWaitReceiveThread(av);
        avConnectionLock(av);
        avChannelFree(av);
        avConnectionUnlock(av);
        t->shutdown(t);
        out->resend = 0;
        return result;
    }
    // Set last and under the lock. Until then, slotExit and slotRelease leave the freeing of the
    // channel to this start.
    av->started = 1;
    if (const KiteAvNewDialect *nd = newerOps(av))
        nd->started(av);
    out->resend = av->resendOn;
    out->newerInForce = av->newerInForce;
    out->authKind = av->tokenAuth;
    // A longer identity is cut to the size of the field and still ends in a zero.
    if (av->identity)
        snprintf(out->identity, sizeof(out->identity), "%s", av->identity);
    avConnectionUnlock(av);
    return 0;
}

int slotStartClient(IKiteAV *av, const AvClientStartIn *in, AvClientStartOut *out)
{
    if (!in->account || !in->password)
        return AV_ER_BAD_ARGUMENT;
    int mode = av->securityMode;
    int sid = av->transport->sid;
    if (mode == 1) {
        // Secure-only mode takes an account of 1 to 120 bytes and a password of 1 to 1025. These
        // limits are not applied here in the other modes.
        size_t a = strlen(in->account), p = strlen(in->password);
        if (a == 0 || a > 120 || p == 0 || p >= 1026)
            return AV_ER_BAD_ARGUMENT;
        // 23 is the lowest protocol version taken as able to do secure. A negative error from the
        // query also lands here.
        if (kiteav_Session().protocolVersion(sid) <= 22)
            return AV_ER_PEER_NO_SECURE;
    }
    if (av->clientExit)
        return AV_ER_CLIENT_EXITED;
    // In mode 2 an old peer is spared the secure attempt. This replaces av->transport, so it must
    // come before t is read below.
    if (mode == 2 && kiteav_Session().protocolVersion(sid) <= 22 && fallBackToPlain(av) != 0)
        return AV_ER_OUT_OF_MEMORY;
    av->tokenAuth = in->authKind;
    uint32_t t0 = avNowMs();
    KiteAvTransport *t = av->transport;
    if (KiteAvSecureTransport *sec = secureOf(t)) {
        // These point at the caller's strings without a copy and are cleared right after the
        // handshake, so they do not outlive the call.
        sec->account = in->account;
        sec->password = in->password;
        sec->timeoutSec = in->timeoutSec;
        int r = t->handshake(t);
        sec->account = sec->password = nullptr;
        // The peer answered in plain. Mode 2 starts over on a new plain transport, and t is read
        // again because the old one has been freed; mode 1 reports that the peer has no secure
        // transport.
        if (r == KCL_SCHN_ER_PLAIN_PEER && mode == 2) {
            if (fallBackToPlain(av) != 0)
                return AV_ER_OUT_OF_MEMORY;
            t = av->transport;
            t->handshake(t);
        } else if (r < 0) {
            t->shutdown(t);
            return r == KCL_SCHN_ER_PLAIN_PEER ? AV_ER_PEER_NO_SECURE : handshakeError(r, false);
        }
    } else {
        t->handshake(t);
    }
    unsigned remaining = in->timeoutSec;
    if (in->timeoutSec != 0) {
        // The handshake's time comes off the login's limit: 20 s with 7 spent leaves 13. Equality
        // counts as a timeout, so a limited start does not pass on 0.
        uint32_t spent = (avNowMs() - t0) / 1000;
        if (spent >= in->timeoutSec) {
            t->shutdown(t);
            return AV_ER_TIME_OUT;
        }
        remaining = in->timeoutSec - spent;
    }
    int r = avClientHandshake(av, in, out, remaining);
    if (r != 0) {
        out->resend = 0;
        t->shutdown(t);
        return r;
    }
    out->resend = av->resendOn;
    out->newerInForce = av->newerInForce;
    // Read from av->transport, not from the requested mode, since the start may have gone on in
    // plain.
    out->secure = av->transport->secure ? 1 : 0;
    return 0;
}

// Stop (mode 2) and release (mode 4 from the module's teardown).
int slotRelease(IKiteAV *av, int mode)
{
    avConnectionLock(av);
    // A SID of -1 means there is no session channel to detach from.
    if (av->sid >= 0)
        kiteav_Session().setCloseCb(av->sid, av->channel, nullptr, nullptr);
    av->transport->removePskCallbacks(av->transport);
    uint8_t &flags = av->server ? av->serverStop : av->clientStop;
    if (mode == 2) {
        // A second stop by call is refused, but the module's release may still follow a stop.
        if (flags & AV_STOP_BY_CALL) {
            avConnectionUnlock(av);
            return AV_ER_BAD_ARGUMENT;
        }
        flags |= AV_STOP_BY_CALL;
    } else {
        flags |= AV_STOP_RELEASED;
    }
    // The start has not finished: the flag set above ends its wait, and the start frees the
    // channel itself. Here it is enough to wait for the receive thread.
    if (!av->started) {
        avConnectionUnlock(av);
        avWaitReceiveThread(av);
        return AV_ER_BAD_ARGUMENT;
    }
    // Shut down before the wait, because a secure read may be blocked until then.
    av->transport->shutdown(av->transport);
    if (av->sid >= 0)
        kiteav_Session().channelOff(av->sid, av->channel);
    // The receive thread takes this lock on each round, so waiting for it with the lock held would
    // not end.
    avConnectionUnlock(av);
    avWaitReceiveThread(av);
    // started survives the free, so a release after a stop comes this way again; avChannelFree
    // then finds SID -1 and returns at once.
    avConnectionLock(av);
    avChannelFree(av);
    avConnectionUnlock(av);
    return 0;
}

int slotStop(IKiteAV *av) { return slotRelease(av, 2); }

int slotExit(IKiteAV *av)
{
    avConnectionLock(av);
    // Set ahead of the started test, so the flag stays set even when the call is refused.
    setExitSide(av);
    if (av->started) {
        avConnectionUnlock(av);
        return AV_ER_BAD_ARGUMENT;
    }
    av->transport->removePskCallbacks(av->transport);
    // Breaks off a secure handshake the start may still be blocked in.
    av->transport->shutdown(av->transport);
    avConnectionUnlock(av);
    // The waiting start sees the exit flag, ends its thread and frees the channel.
    return 0;
}

int slotWake(IKiteAV *av, int code)
{
    // Code 1000 ends the channel; other codes do nothing and still return 0. Both flags are
    // needed, since the receive thread ignores the exit flag once the channel has started but
    // obeys the stop flag.
    if (code == 1000) {
        avConnectionLock(av);
        setExitSide(av);
        applyStopSide(av, AV_STOP_RELEASED);
        avConnectionUnlock(av);
    }
    return 0;
}

int slotSendIOCtrlExit(IKiteAV *av)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    avConnectionLock(av);
    // The exit is noted only while ioctrlAwaiting is -1. At other times the call returns 0 and
    // leaves no mark, so it does not affect a later send.
    int r = 0;
    if (!av->started)
        r = AV_ER_BAD_ARGUMENT;
    else if (av->ioctrlAwaiting == -1)
        av->ioctrlExit = 1;
    avConnectionUnlock(av);
    return r;
}

int slotSetOption(IKiteAV *av, int code, const void *record, int size)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    // A record's first word holds its own size in bytes and must equal the size argument. It is
    // read before the size is checked per code, so at least four bytes must be readable.
    const auto *w = static_cast<const uint32_t *>(record);
    if (!record || int(w[0]) != size)
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    switch (code) {
    case 0:
        if (size != 8)
            return AV_ER_BAD_ARGUMENT;
        if (av->newerInForce)
            return AV_ER_UNSUPPORTED;
        av->audioLostCondition = w[1];
        return 0;
    case 3:
        if (size != 8)
            return AV_ER_BAD_ARGUMENT;
        // Given in units of 1024 bytes: 256 yields 262144, the value IKiteAVNew starts with.
        av->resendBufSize = w[1] * 1024;
        return 0;
    case 4: {
        if (size != 8)
            return AV_ER_BAD_ARGUMENT;
        if (av->newerInForce)
            return AV_ER_UNSUPPORTED;
        // The word carries two 16-bit values, low byte first, whatever the host's byte order.
        // Bytes 2C 01 give 300.
        const auto *b = static_cast<const uint8_t *>(record) + 4;
        av->delayPackets = uint16_t(b[0] | (b[1] << 8));
        av->delayMs = uint16_t(b[2] | (b[3] << 8));
        return 0;
    }
    case 5:
        if (size != 12)
            return AV_ER_BAD_ARGUMENT;
        av->recvBufSize = w[1] * 1024;
        av->recvBufFlag = w[2];
        return 0;
    case 1:
    case 2: {
        // Code 1 carries one value after the size word and code 2 carries seven, hence 8 and 32
        // bytes.
        if (size != (code == 1 ? 8 : 32))
            return AV_ER_BAD_ARGUMENT;
        int err = 0;
        // Depends on the side and on whether resend is on; err then holds the reason for the
        // refusal.
        if (!_can_use_ASL(av->transport->isServer(av->transport), av->resendOn, &err))
            return err;
        if (code == 1)
            return _avResetASLLevel(av->asl, w[1], avNowMs());
        return _avASLSetting(av->asl, int(w[1]), w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    default: return AV_ER_UNSUPPORTED;
    }
}

int slotGetInfo(IKiteAV *av, int code, void *record, int size)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    auto *w = static_cast<uint32_t *>(record);
    // Code 6 takes a 36-byte record and the other codes 8 bytes. The switch can therefore write
    // w[1] without further checks.
    if (!record || int(w[0]) != size || (code != 6 && size != 8) || (code == 6 && size != 36))
        return AV_ER_BAD_ARGUMENT;
    ScopedLock<pthread_mutex_t> hold(&av->lock);
    // The newer dialect answers codes 2 and up, with av->lock held during its call. Codes 0 and 1
    // are answered below in both dialects.
    if (const KiteAvNewDialect *nd = newerOps(av); nd && code >= 2)
        return nd->getInfo(av, code, record, size);
    switch (code) {
    case 0: {
        int err = 0;
        if (!_can_use_ASL(av->transport->isServer(av->transport), av->resendOn, &err))
            return err;
        uint8_t clean = 0;
        int level = _avGetASLLevel(av->asl, &clean);
        if (level < 0)
            return level;
        // Written only after the level proved not negative; on failure the record is left as it
        // was.
        w[1] = uint32_t(level);
        return 0;
    }
    case 1: w[1] = av->resendBufSize / 1024; return 0;
    case 2: {
        float rate = 0;
        if (av->resendBufSize != 0) {
            // The filled share of the buffer: 65536 queued of 262144 gives 0.25. The queue can
            // hold more than the configured size, hence the cap at 1.
            rate = float(kite_block_FifoSize(av->resend)) / float(av->resendBufSize);
            if (rate > 1.0f)
                rate = 1.0f;
        }
        // The float's bits go into the word unconverted, so the caller has to read that word back
        // as a float.
        memcpy(&w[1], &rate, sizeof rate);
        return 0;
    }
    case 3: w[1] = av->server ? kite_block_FifoGetFrmCount(av->resend) : 0; return 0;
    case 4: w[1] = uint32_t(avHeldAudioSlots(av)); return 0;
    case 5: {
        float rate = 0;
        if (av->recvBufSize != 0) {
            rate = float(kite_block_FifoSize(av->videoRecv)) / float(av->recvBufSize);
            if (rate > 1.0f)
                rate = 1.0f;
        }
        memcpy(&w[1], &rate, sizeof rate);
        return 0;
    }
    default: return AV_ER_UNSUPPORTED; // the status record: newer dialect
    }
}

int slotBufferControl(IKiteAV *av, const AvBufferControl *rec)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (!rec || rec->size != sizeof(AvBufferControl))
        return AV_ER_BAD_ARGUMENT;
    const KiteAvNewDialect *nd = newerOps(av);
    // The newer dialect takes codes above 2 whole. Codes 0 to 2 first pass the peer check and
    // level restart below, and are handed to it afterwards.
    if (nd && rec->code > 2)
        return nd->bufferControl(av, rec);
    switch (rec->code) {
    case 0:
    case 1:
    case 2:
        if (IsOpCodeSupported(&av->peerBitmap, AVT_RESET) != 1)
            return AV_ER_PEER_LACKS_OPCODE;
        avConnectionLock(av);
        // Restarts the level control at the level it already has, so its history from before the
        // reset does not count afterwards. The lock is released again before the reset call.
        if (is_ASL_enabled(av->asl))
            _avResetASLLevel(av->asl, av->asl->level, avNowMs());
        avConnectionUnlock(av);
        return nd ? nd->bufferControl(av, rec) : avLegacyServerReset(av, int(rec->code), rec->value);
    case 3: return avLegacyClientClean(av);
    case 4:
    case 7: return avLocalAudioClean(av);
    // Code 5 is code 3 followed by code 4, and code 8 below is 6 followed by 7. The second part is
    // skipped when the first fails, and the first is not undone.
    case 5: {
        int r = avLegacyClientClean(av);
        return r != 0 ? r : avLocalAudioClean(av);
    }
    case 6: return avLocalVideoClean(av);
    case 8: {
        int r = avLocalVideoClean(av);
        return r != 0 ? r : avLocalAudioClean(av);
    }
    default: return AV_ER_UNSUPPORTED;
    }
}

int slotControlRequest(IKiteAV *av, int kind, void *record, int size, int timeoutMs)
{
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    const KiteAvNewDialect *nd = newerOps(av);
    return nd ? nd->controlRequest(av, kind, record, size, timeoutMs) : AV_ER_UNSUPPORTED;
}

// Media and IO-control slots: the dialect the start settled on.
int slotSendFrame(IKiteAV *av, int kind, const void *data, int size, const void *info, int infoSize)
{
    // The dialect is looked up on each call, and av->lock is not taken here, unlike in
    // slotSetOption and slotGetInfo.
    const KiteAvNewDialect *nd = newerOps(av);
    return nd ? nd->sendFrame(av, kind, data, size, info, infoSize)
              : avLegacySendFrame(av, kind, data, size, info, infoSize);
}
int slotRecvFrame(IKiteAV *av, int kind, void *buf, int size, void *info, int infoSize, AvRecvFrameOut *out)
{
    const KiteAvNewDialect *nd = newerOps(av);
    return nd ? nd->recvFrame(av, kind, buf, size, info, infoSize, out)
              : avLegacyRecvFrame(av, kind, buf, size, info, infoSize, out);
}
int slotSendIOCtrl(IKiteAV *av, uint32_t type, const void *payload, int size)
{
    const KiteAvNewDialect *nd = newerOps(av);
    return nd ? nd->sendIOCtrl(av, type, payload, size) : avLegacySendIOCtrl(av, type, payload, size);
}
int slotRecvIOCtrl(IKiteAV *av, void *buf, int size, uint32_t *type, unsigned timeoutMs)
{
    const KiteAvNewDialect *nd = newerOps(av);
    return nd ? nd->recvIOCtrl(av, buf, size, type, timeoutMs) : avLegacyRecvIOCtrl(av, buf, size, type, timeoutMs);
}

// Declared early because avStartReceiveThread passes it on before its body appears at the end.
void *receiveThreadEntry(void *arg);

} // namespace

// ---- seams --------------------------------------------------------------------------

void kiteav_SetSessionOps(const KiteAvSessionOps *ops) { gOps = ops ? ops : &kKclOps; }
// Cannot be null: the setter replaces null with the KCL table, which is also the initial value.
const KiteAvSessionOps &kiteav_Session() { return *gOps.load(); }
void kiteav_SetNewDialect(const KiteAvNewDialect *ops) { gNewDialect = ops; }
// May be null, and then each channel runs the legacy functions.
const KiteAvNewDialect *kiteav_NewDialect() { return gNewDialect.load(); }

// ---- shared helpers -------------------------------------------------------------------

uint32_t avNowMs() { return kite_platform_GetTickMs(); }

uint32_t avSendQueuedBytes(IKiteAV *av)
{
    // Bytes, not frames. The legacy queue is null until the first reset, and that counts as 0.
    if (const KiteAvNewDialect *nd = newerOps(av))
        return nd->queuedBytes(av);
    return av->resend ? kite_block_FifoSize(av->resend) : 0;
}

void avConnectionLock(IKiteAV *av) { pthread_mutex_lock(&av->lock); }
void avConnectionUnlock(IKiteAV *av) { pthread_mutex_unlock(&av->lock); }

void avSleepUnlocked(IKiteAV *av, int ms)
{
    // The caller must hold the lock exactly once. It is recursive, so a second hold would keep
    // other threads out during the sleep. Anything read before the call may have changed after it.
    avConnectionUnlock(av);
    MsSleep(ms);
    avConnectionLock(av);
}

int _AvModeInterval(int sid)
{
    if (sid < 0)
        return -1;
    // A failed lookup returns its negative code rather than a default; slotStartServer turns it
    // into 100.
    KCLSessionInfo info{};
    info.size = sizeof(info);
    int r = kiteav_Session().info(sid, &info);
    if (r < 0)
        return r;
    switch (info.mode) {
    case 1: return 400;
    case 2: return 50;
    default: return 100;
    }
}

int avNoteWriteResult(IKiteAV *av, int result)
{
    // The three session ends set flags that stay until the next clearState, so later calls fail
    // through avSessionFlagError. Other results, negative ones included, set nothing and return 0.
    switch (result) {
    case KCL_ER_SESSION_CLOSE_BY_REMOTE: av->closedByPeer = 1; return AV_ER_SESSION_CLOSE_BY_REMOTE;
    case KCL_ER_REMOTE_TIMEOUT_DISCONNECT: av->peerTimedOut = 1; return AV_ER_PEER_TIMED_OUT;
    case KCL_ER_INVALID_SID: av->sessionInvalid = 1; return AV_ER_SESSION_INVALID;
    default: return 0;
    }
}

int avWritePacket(IKiteAV *av, const AvLegacyHeader &h, const void *payload, int len)
{
    uint8_t pkt[AV_LEGACY_MAX_PACKET];
    // Keeps the copy inside the stack buffer. A length of 0 is fine, and payload is then not
    // touched.
    if (len < 0 || len > AV_LEGACY_MAX_PACKET - AV_LEGACY_HEADER_SIZE)
        return AV_ER_EXCEED_MAX_SIZE;
    avHeaderPut(pkt, h);
    if (len > 0)
        memcpy(pkt + AV_LEGACY_HEADER_SIZE, payload, size_t(len));
    int r = av->transport->write(av->transport, pkt, AV_LEGACY_HEADER_SIZE + len);
    avNoteWriteResult(av, r);
    // The transport's own code is returned, not the AV code; the AV meaning is kept in the flags
    // noted above.
    return r;
}

int avSessionFlagError(IKiteAV *av)
{
    // If several flags are set, a close by the peer is reported first, then a timeout, then an
    // invalid session.
    if (av->closedByPeer)
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (av->peerTimedOut)
        return AV_ER_PEER_TIMED_OUT;
    if (av->sessionInvalid)
        return AV_ER_SESSION_INVALID;
    return 0;
}

int avStopError(IKiteAV *av)
{
    // A stop flag counts by itself, since applyStopSide sets just the object's own side. The
    // server's side is looked at first.
    if (av->serverStop || (av->server && av->serverExit))
        return AV_ER_SERVER_EXITED;
    if (av->clientStop || (!av->server && av->clientExit))
        return AV_ER_CLIENT_EXITED;
    return 0;
}

int _AvCheckChannelLastStatus(IKiteAV *av)
{
    // The reason is left here by avSessionCloseCallBack, which stores just 1 or 2.
    switch (av->closeReason) {
    case 1: return AV_ER_KCL_DEINITIALIZED;
    case 2: return AV_ER_SESSION_CLOSED;
    default: return 0;
    }
}

int avChannelReset(IKiteAV *av)
{
    // Old queues go first, so the function also works on a channel that was used before.
    releaseStores(av);
    av->videoRecv = kite_block_FifoNew(KITE_FIFO_ORDERED);
    av->ioctrlRecv = kite_block_FifoNew(KITE_FIFO_LIST);
    av->resend = kite_block_FifoNew(KITE_FIFO_ORDERED);
    av->acks = kite_block_FifoNew(KITE_FIFO_LIST);
    av->audioAcks = kite_block_FifoNew(KITE_FIFO_LIST);
    clearState(av);
    // Cleared here and not in clearState, because avChannelFree runs that too, and these must
    // still be readable after a free.
    av->newerInForce = 0;
    av->peerCaps = 0;
    av->serverStop = av->clientStop = 0;
    av->accountWidth = av->passwordWidth = AV_FIELD_WIDTH;
    av->slotCount = AV_AUDIO_SLOTS_START;
    GetOpCodeSupportCurrent(&av->ownBitmap);
    // The peer counts as having the version 1 set until it says otherwise, while the own side
    // starts from the current one.
    GetOpCodeSupportVer1(&av->peerBitmap);
    avStatsInit(&av->serverStats);
    avStatsInit(&av->clientStats);
    // Tested after the fields are set, so a failed reset still leaves defined values. Queues that
    // were made stay until the next releaseStores.
    if (!av->videoRecv || !av->ioctrlRecv || !av->resend || !av->acks || !av->audioAcks)
        return AV_ER_OUT_OF_MEMORY;
    const KiteAvNewDialect *nd = kiteav_NewDialect();
    return nd ? nd->reset(av) : 0;
}

void avChannelFree(IKiteAV *av)
{
    // Makes a second free return without effect.
    if (av->sid == -1)
        return;
    releaseStores(av);
    clearState(av);
    // Set after the clearing, so calls that arrive later get the exited error from avStopError.
    applyStopSide(av, AV_STOP_RELEASED);
    setExitSide(av);
}

int avStartReceiveThread(IKiteAV *av)
{
    uint32_t status = 0;
    // Set before the task exists, so avWaitReceiveThread cannot miss a thread that has been
    // created but has not yet run. On failure it must go back to 0, or that wait would not end.
    av->threadRunning = 1;
    kite_platform_CreateTask(&status, receiveThreadEntry, av, 1, 0);
    if (status == uint32_t(-1)) {
        av->threadRunning = 0;
        return -1;
    }
    return 0;
}

void avWaitReceiveThread(IKiteAV *av)
{
    // A secure read waits for data until its transport is shut down.
    if (av->threadRunning.load())
        av->transport->shutdown(av->transport);
    // The caller must have set a stop flag or had the session end, and must not hold av->lock,
    // since the thread takes it on its way out. A plain transport's shutdown does nothing, so
    // there the flag alone ends the thread.
    while (av->threadRunning.load())
        MsSleep(1);
}

void avSessionCloseCallBack(int sid, int channel, int reason, void *arg)
{
    auto *av = static_cast<IKiteAV *>(arg);
    // A late call for a freed channel finds av->sid at -1 and is ignored, as is one for another
    // SID or channel.
    if (!_IsAvInitialized() || (reason != 1 && reason != 2) || !av || av->sid != sid || av->channel != channel)
        return;
    kiteav_Session().setCloseCb(sid, channel, nullptr, nullptr);
    kiteav_Session().channelOff(sid, uint8_t(channel));
    av->closeReason = reason;
}

int IKiteAVNew(int securityMode, int server, int sid, uint8_t channel, IKiteAV **out)
{
    if (kiteav_Session().isLite())
        return AV_ER_LITE_MODE;
    if (!_IsAvInitialized())
        return AV_ER_NOT_READY;
    if (!out)
        return AV_ER_BAD_ARGUMENT;
    int st = kiteav_Session().status(sid);
    if (st != 0)
        return sessionStatusError(st);
    if (securityMode < 0 || securityMode > 3)
        return AV_ER_BAD_ARGUMENT;
    auto *av = static_cast<IKiteAV *>(calloc(1, sizeof(IKiteAV)));
    if (!av)
        return AV_ER_OUT_OF_MEMORY;
    // The value for a failed plain allocation; newSecureTransport overwrites it with its own
    // reason.
    int err = AV_ER_OUT_OF_MEMORY;
    if (securityMode == 1 || securityMode == 2)
        av->transport = newSecureTransport(av, sid, channel, server, &err);
    // Mode 2 goes on in plain when the secure context cannot be made.
    if (!av->transport && securityMode == 2 && err == AV_ER_SECURE_CHANNEL_FAILED)
        securityMode = 0;
    // Must come after the fallback above, which turns mode 2 into 0. Modes 1 and 2 do not fall
    // back when memory runs out, and mode 3 is plain but keeps its number.
    if (securityMode == 0 || securityMode == 3)
        av->transport = newPlainTransport(sid, channel, server);
    if (!av->transport) {
        free(av);
        return err;
    }
    av->startServer = slotStartServer;
    av->startClient = slotStartClient;
    av->stop = slotStop;
    av->exit = slotExit;
    av->setOption = slotSetOption;
    av->getInfo = slotGetInfo;
    av->sendFrame = slotSendFrame;
    av->recvFrame = slotRecvFrame;
    av->sendIOCtrl = slotSendIOCtrl;
    av->controlRequest = slotControlRequest;
    av->recvIOCtrl = slotRecvIOCtrl;
    av->bufferControl = slotBufferControl;
    av->sendIOCtrlExit = slotSendIOCtrlExit;
    av->wake = slotWake;
    av->release = slotRelease;
    // The session's SID is already in the transport; here it stays -1 until a start takes the
    // channel into use.
    av->sid = -1;
    av->server = uint8_t(server ? 1 : 0);
    av->channel = channel;
    av->recvBufSize = 0x100000;
    av->audioLostCondition = 25;
    av->resendBufSize = 0x40000;
    // Comes before the locks are initialised, so undoing it needs no destroy calls.
    if (__initASLConfig(&av->asl, avNowMs()) != 0) {
        freeTransport(av->transport);
        free(av);
        return AV_ER_OUT_OF_MEMORY;
    }
    av->securityMode = securityMode;
    av->slotCount = AV_AUDIO_SLOTS_START;
    av->startResult = -1;
    // Recursive, so a function that takes the lock may be called by one that already holds it.
    InitRecursiveMutex(&av->lock);
    pthread_mutex_init(&av->serverStats.lock, nullptr);
    pthread_mutex_init(&av->clientStats.lock, nullptr);
    *out = av;
    return 0;
}

int IKiteAVDelete(IKiteAV *av)
{
    if (!av)
        return AV_ER_BAD_ARGUMENT;
    av->stop(av);
    // Needed although stop also waits: a stop refused as a repeat returns without waiting, and the
    // thread must be gone before the queues and transport are freed.
    avWaitReceiveThread(av);
    // Covers a channel that was reset but whose stop returned before avChannelFree.
    releaseStores(av);
    freeTransport(av->transport);
    free(av->identity);
    __releaseASLConfig(&av->asl);
    pthread_mutex_destroy(&av->serverStats.lock);
    pthread_mutex_destroy(&av->clientStats.lock);
    pthread_mutex_destroy(&av->lock);
    free(av);
    return 0;
}

namespace {

void *receiveThreadEntry(void *arg)
{
    auto *av = static_cast<IKiteAV *>(arg);
    kite_platform_set_thread_name("avConnReadThread");
    uint8_t pkt[AV_LEGACY_MAX_PACKET];
    for (;;) {
        // Read without the lock, so senders and a stop can go on while this waits.
        int n = av->transport->read(av->transport, pkt, sizeof pkt);
        avConnectionLock(av);
        // The exit flag ends the thread only before the channel has started; a stop flag ends it
        // at any time. A packet read in the meantime is dropped. Each break leaves with the lock
        // held, and it is released once after the loop.
        bool stopping = av->server ? (av->serverStop || (!av->started && av->serverExit))
                                   : (av->clientStop || (!av->started && av->clientExit));
        if (stopping)
            break;
        if (n == KCL_ER_SESSION_CLOSE_BY_REMOTE || n == KCL_ER_REMOTE_TIMEOUT_DISCONNECT || n == KCL_ER_INVALID_SID) {
            avNoteWriteResult(av, n);
            break;
        }
        // A plain client gives up, leaving secureDataOnPlain as the reason. A server sends the
        // notice and keeps reading.
        if (n == AV_ER_INTERNAL_SECURE_DATA) {
            if (!av->server) {
                av->secureDataOnPlain = 1;
                break;
            }
            static const char kDtls[] = "recv dtls data!";
            av->transport->write(av->transport, kDtls, 15);
        } else if (n > 0) {
            // Runs with av->lock held. A result of 0 or another negative code, such as an elapsed
            // wait, falls through to the next read.
            avHandlePacket(av, pkt, n);
        }
        // Catches a session end noted by a write, whether made while handling this packet or by
        // another thread.
        if (avSessionFlagError(av) != 0)
            break;
        avConnectionUnlock(av);
    }
    avConnectionUnlock(av);
    // Must be the last use of av: as soon as this reads 0, avWaitReceiveThread returns and the
    // object may be freed.
    av->threadRunning = 0;
    return nullptr;
}

} // namespace
