// AV start handshake: the client's start requests, the server's check of a
// viewer's credentials and its start reply.
//
// The password travels in clear in the start request (the peer's wire
// format) and is never logged. A token digest is sent only up to its first
// zero byte (also the wire format); the server compares exactly that much,
// in constant time.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KiteAV_object.h"
#include "kite3rd_crypto.h"
#include "kite_log.h"
#include "kite_platform.h"
#include "le_bytes.h"

namespace {

// Refused start requests a channel takes before it refuses every later one
// without asking the application (peers that are checked on every request).
constexpr uint8_t kMaxAuthFailures = 5;

// Field width for the peer: old peers have 16-byte account and password fields.
int fieldWidth(const IKiteAV *av)
{
    if (av->peerMode == 1)
        return av->peerSdk <= 0x010D04FF ? AV_FIELD_WIDTH_OLD : AV_FIELD_WIDTH;
    return av->peerProto <= 8 ? AV_FIELD_WIDTH_OLD : AV_FIELD_WIDTH;
}

bool peerIsNew(const IKiteAV *av) { return av->peerMode == 1 ? av->peerSdk > 0x030108FF : av->peerProto > 22; }

// The SHA-256 digest as the text the wire carries: its bytes up to the first zero.
void digestText(const char *secret, char out[33])
{
    uint8_t d[32];
    KITE3rdSHA256(reinterpret_cast<const uint8_t *>(secret), strlen(secret), d, sizeof d);
    memset(out, 0, 33);
    memcpy(out, d, strnlen(reinterpret_cast<const char *>(d), 32));
}

// Equal texts, compared over the whole expected field in constant time.
bool sameText(const char *expected, const char *got, size_t field)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < field; i++)
        diff |= uint8_t(expected[i] ^ got[i]);
    return diff == 0;
}

// The legacy start request and, with `newer`, the newer one (type 32) beside it.
void writeStartRequests(IKiteAV *av, const uint8_t *payload, int plen, uint32_t startId, bool resend, bool newer)
{
    AvLegacyHeader h;
    h.type = AVT_START;
    h.payloadLen = uint16_t(plen);
    h.stamp = resend ? 1 : 0;
    h.epoch = startId;
    avWritePacket(av, h, payload, plen);
    if (newer) {
        h.type = AVT_START_NEW;
        h.epoch = startId + 1;
        avWritePacket(av, h, payload, plen);
    }
}

} // namespace

int avClientHandshake(IKiteAV *av, const AvClientStartIn *in, AvClientStartOut *out, unsigned remainingSec)
{
    KCLSessionInfo info{};
    info.size = sizeof info;
    KiteAvTransport *t = av->transport;
    int q = kiteav_Session().info(t->sid, &info);
    if (q < 0)
        return q;
    av->peerSdk = info.peerSdkVersion;
    av->peerMode = info.mode;
    int proto = kiteav_Session().protocolVersion(t->sid);
    av->peerProto = proto < 0 ? 0 : proto;
    int w = fieldWidth(av);

    const char *account = in->account ? in->account : "";
    const char *password = in->password ? in->password : "";
    char digest[33];
    if (in->authKind == 1 && peerIsNew(av)) {
        if (strlen(password) > 1024 || strlen(account) > 119)
            return AV_ER_ACCOUNT_TOO_LONG;
        digestText(password, digest);
        password = digest;
    } else if (strlen(account) > size_t(w - 1) || strlen(password) > size_t(w - 1)) {
        return AV_ER_ACCOUNT_TOO_LONG;
    }

    ScopedLock<pthread_mutex_t> hold(&av->lock);
    int sid = t->sid;
    avChannelReset(av);
    av->server = 0;
    av->sid = sid;
    av->channel = uint8_t(t->channel);
    av->resendOn = in->resend ? 1 : 0;
    av->peerSdk = info.peerSdkVersion;
    av->peerMode = info.mode;
    av->peerProto = proto < 0 ? 0 : proto;
    av->tokenAuth = in->authKind;
    if (avStartReceiveThread(av) != 0)
        return AV_ER_THREAD_FAILED;
    av->newerAllowed = in->newerWanted;
    kiteav_Session().channelOff(sid, av->channel);
    kiteav_Session().channelOn(sid, av->channel);
    int m = _AvModeInterval(sid);
    av->videoResendWait = uint16_t(m < 1 ? 100 : m);
    av->ioctrlResendMs = m < 1 ? 50 : m / 2;
    int period = m < 1 ? 2 : m / 50;
    if (period < 1)
        period = 1;

    uint32_t startId = av->nextStartId;
    for (int i = 0; startId == 0 && i < 10; i++)
        startId = uint32_t(kite_platform_rand());
    if (startId == 0)
        startId = 1;
    // The newer start request goes beside the legacy one only from a side
    // that reads the newer reply. A server that gets the newer request alone
    // (the legacy one lost, e.g. emptied from the channel's queue as the
    // server turns its channel off and on) answers it in the newer dialect and
    // from then on ignores the legacy requests of that start: a side that
    // speaks only the legacy dialect would never see a reply.
    const bool offerNewer = av->resendOn != 0 && avLocalSpeaksNewer();
    av->nextStartId = startId + (offerNewer ? 2 : 1);

    AvStartRequest req{};
    req.account = account;
    req.password = password;
    req.resend = av->resendOn;
    req.bitmapCount = uint32_t(av->ownBitmap.count);
    memcpy(req.bitmap, av->ownBitmap.words, sizeof req.bitmap);
    req.authKind = uint8_t(in->authKind);
    req.newer = uint8_t(in->newerWanted ? 1 : 0);
    uint8_t payload[2 * AV_FIELD_WIDTH + 32];
    int plen = avStartRequestPut(payload, w, req);

    uint64_t limit = remainingSec == 0 ? 1 : uint64_t(remainingSec) * 1000 / 50 + 1;
    int r = AV_ER_TIME_OUT;
    for (uint64_t step = 0; step < limit; step++) {
        if (step % uint64_t(period) == 0) {
            writeStartRequests(av, payload, plen, startId, av->resendOn != 0, offerNewer);
            if ((r = avSessionFlagError(av)) != 0)
                break;
        }
        if (av->clientExit || av->clientStop) {
            r = AV_ER_CLIENT_EXITED;
            break;
        }
        if (av->secureDataOnPlain) {
            r = AV_ER_PEER_WANTS_SECURE;
            break;
        }
        if (av->startResult == 3) {
            r = AV_ER_AUTH_REFUSED;
            break;
        }
        if (av->startResult == 0) {
            r = 0;
            break;
        }
        avSleepUnlocked(av, 50);
        // The reply may have come during the last sleep.
        if (av->startResult == 0) {
            r = 0;
            break;
        }
        if (av->startResult == 3) {
            r = AV_ER_AUTH_REFUSED;
            break;
        }
        r = AV_ER_TIME_OUT;
    }
    if (r != 0) {
        kiteav_Session().channelOff(sid, av->channel);
        av->clientStop |= AV_STOP_RELEASED;
        avConnectionUnlock(av);
        avWaitReceiveThread(av);
        avConnectionLock(av);
        avChannelFree(av);
        return r;
    }
    out->serverType = av->serverType;
    kiteav_Session().setCloseCb(sid, av->channel, avSessionCloseCallBack, av);
    av->started = 1;
    if (const KiteAvNewDialect *nd = kiteav_NewDialect(); nd && av->newerInForce)
        nd->started(av);
    return 0;
}

void avClientStartReply(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len)
{
    if (av->started || len < 12)
        return;
    av->serverType = h.number;
    av->resendOn = payload[8];
    if (h.type == AVT_START_REPLY) {
        bool relay = av->peerMode == 1;
        bool statsPeer = relay ? av->peerSdk >= 0x03000000 : av->peerProto > 16;
        bool framesPeer = relay ? av->peerSdk > 0x03010414 : av->peerProto > 16;
        av->peerReportsStats = h.version > 4 && statsPeer;
        av->audioAsFrames = h.version > 7 && framesPeer;
        GetOpCodeSupportVer1(&av->peerBitmap);
    } else {
        av->peerReportsStats = h.version > 4;
        av->audioAsFrames = h.version > 7;
        if (len >= 32) {
            uint32_t words[4];
            for (int i = 0; i < 4; i++)
                words[i] = LeGet32(payload + 16 + 4 * i);
            OpCodeSetFromPeer(&av->peerBitmap, LeGet32(payload + 12), words);
        }
    }
    av->startResult = payload[0];
}

uint8_t _AvDoAuthCheck(IKiteAV *av, const uint8_t *payload, int len)
{
    int w = int(av->accountWidth);
    if (len < 2 * w)
        return 0;
    // Both fields end in a zero byte whatever the peer sent.
    char account[AV_FIELD_WIDTH + 1] = {};
    char password[AV_FIELD_WIDTH + 1] = {};
    memcpy(account, payload, size_t(w));
    memcpy(password, payload + w, size_t(w));
    account[w - 1] = '\0';
    password[w - 1] = '\0';
    switch (av->securityMode) {
    case 3: return av->passwordCheck && av->passwordCheck(av, account, password) == 1 ? 1 : 0;
    case 0: {
        char expected[1025] = {};
        bool ok;
        if (av->tokenAuth) {
            if (!av->tokenGetter || av->tokenGetter(av, account, expected, sizeof expected) != 0 ||
                strnlen(expected, sizeof expected) >= sizeof expected - 1)
                return 0;
            char digest[33];
            digestText(expected, digest);
            char got[33] = {};
            memcpy(got, password, strnlen(password, 32));
            ok = sameText(digest, got, sizeof digest);
        } else {
            if (!av->passwordGetter || av->passwordGetter(av, account, expected, 257) != 0 ||
                strnlen(expected, 257) >= 256)
                return 0;
            ok = sameText(expected, password, 257);
        }
        if (!ok)
            return 0;
        free(av->identity);
        av->identity = strdup(account);
        return 1;
    }
    default: return 1;
    }
}

namespace {

constexpr char kPwdPrefix[] = "AUTHPWD_";
constexpr char kTokenPrefix[] = "AUTHTKN_";
constexpr size_t kPrefixLen = sizeof kPwdPrefix - 1;
constexpr int kPskKeyLen = 32;

int secretKey(const char *secret, size_t len, unsigned char *key, int keySize)
{
    if (keySize < kPskKeyLen)
        return 0;
    return KITE3rdSHA256(reinterpret_cast<const uint8_t *>(secret), len, key, size_t(keySize)) == 0 ? kPskKeyLen : 0;
}

} // namespace

int avPskClientCallBack(KCL_sCHN *, const char *, char *identity, int identitySize, unsigned char *key, int keySize,
                        void *object)
{
    auto *av = static_cast<IKiteAV *>(object);
    if (!av || !av->transport->secure || identitySize < 1)
        return 0;
    const auto *t = reinterpret_cast<const KiteAvSecureTransport *>(av->transport);
    // The identity is at most 128 characters in all.
    int room = identitySize < 129 ? identitySize : 129;
    snprintf(identity, size_t(room), "%s%s", av->tokenAuth ? kTokenPrefix : kPwdPrefix, t->account ? t->account : "");
    const char *password = t->password ? t->password : "";
    return secretKey(password, strlen(password), key, keySize);
}

int avPskServerCallBack(KCL_sCHN *, const char *identity, unsigned char *key, int keySize, void *object)
{
    auto *av = static_cast<IKiteAV *>(object);
    if (!av || !identity)
        return 0;
    bool token = strncmp(identity, kTokenPrefix, kPrefixLen) == 0;
    if (!token && strncmp(identity, kPwdPrefix, kPrefixLen) != 0)
        return 0;
    AvObjSecretGetter getter = token ? av->tokenGetter : av->passwordGetter;
    int size = token ? 1025 : 257;
    char secret[1025] = {};
    const char *name = identity + kPrefixLen;
    // A secret that fills the buffer may have been cut: refused.
    if (!getter || getter(av, name, secret, size) != 0 || strnlen(secret, size_t(size)) >= size_t(size - 1)) {
        explicit_bzero(secret, sizeof secret);
        return 0;
    }
    int n = secretKey(secret, strlen(secret), key, keySize);
    explicit_bzero(secret, sizeof secret);
    if (n == 0)
        return 0;
    free(av->identity);
    av->identity = strdup(name);
    av->tokenAuth = token ? 1 : 0;
    return n;
}

void avServerStartRequest(IKiteAV *av, const AvLegacyHeader &h, const uint8_t *payload, int len, const uint8_t *pkt)
{
    KCLSessionInfo info{};
    info.size = sizeof info;
    if (kiteav_Session().info(av->sid, &info) != 0)
        return;
    if (h.version <= 2)
        av->accountWidth = av->passwordWidth = AV_FIELD_WIDTH_OLD;
    int w = int(av->accountWidth);
    if (len < 2 * w + 1)
        return;
    bool checkEvery = h.version <= 3;
    if (!checkEvery && av->lastStartChecked && h.epoch != av->lastStartId)
        return; // another start of a viewer already answered: ignored
    if (payload[2 * w] == 0)
        av->resendOn = 0;
    uint8_t type = AVT_START_REPLY;
    uint16_t plen = 12;
    if (h.version > 1) {
        type = AVT_START_REPLY_BITMAP;
        plen = 32;
        if (len >= 2 * w + 24) {
            uint32_t words[4];
            for (int i = 0; i < 4; i++)
                words[i] = LeGet32(payload + 2 * w + 8 + 4 * i);
            OpCodeSetFromPeer(&av->peerBitmap, LeGet32(payload + 2 * w + 4), words);
        }
    }
    if (checkEvery || !av->lastStartChecked) {
        if (av->authFailures >= kMaxAuthFailures) {
            av->startAccepted = 0;
        } else {
            av->startAccepted = _AvDoAuthCheck(av, payload, len);
            if (!av->startAccepted)
                av->authFailures++;
        }
        // Neither the account nor the secret goes to the log.
        KITE_LOG_MSG(KITE_LOG_AVLIB, "AV", av->startAccepted ? KITE_LOG_I : KITE_LOG_W,
                     "SID %d channel %u: viewer %s (refusals %u)", av->sid, av->channel,
                     av->startAccepted ? "accepted" : "refused", av->authFailures);
        av->lastStartId = h.epoch;
        av->lastStartChecked = 1;
    }
    if (h.version > 4)
        av->peerReportsStats = 1;
    if (h.version > 7)
        av->audioAsFrames = 1;

    AvLegacyHeader rh;
    avHeaderGet(pkt, AV_LEGACY_HEADER_SIZE, &rh);
    rh.type = type;
    rh.version = avLocalVersion();
    rh.number = av->serverType;
    rh.payloadLen = plen;
    uint8_t reply[32] = {};
    reply[0] = av->startAccepted ? 0 : 3;
    reply[8] = av->resendOn;
    if (type == AVT_START_REPLY_BITMAP) {
        LeWriter wr(reply + 12, 20);
        wr.u32(uint32_t(av->ownBitmap.count));
        for (uint32_t word : av->ownBitmap.words)
            wr.u32(word);
    }
    avWritePacket(av, rh, reply, plen);
}
