// Handlers of the messages exchanged with peers: session data, keep-alive
// and close (direct and relayed), and the device's side of LAN search and
// LAN connect. All run under gSessionLock (see the dispatcher).
//
// A session's send path follows its peer only on messages that carry the
// full 64-bit connection ID; a 16-bit short ID is found in at most 65,535
// guesses, so messages that carry one never move the path.
#include <cctype>

#include "app_log.h"
#include "kcl_internal.h"

namespace {

constexpr uint16_t kFlagNoSession = 0x04;
constexpr uint32_t kLanAccepted = 1;
constexpr uint32_t kLanNoFreeSession = 3;
constexpr uint32_t kLanPortRefused = 4;
constexpr uint32_t kLanWrongKey = 5;
constexpr uint32_t kLanKeyNotUsed = 6;

RandomID fullId(uint32_t w1, uint32_t w2)
{
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_FULL, w1, w2);
    return id;
}

KCLSession *byFullId(const RandomID &id, int mode)
{
    int sid = kcl_FindSessionById(&id, mode);
    return sid >= 0 ? &gKcl.sessions[sid] : nullptr;
}

KCLSession *byShortIdOrAddress(const KclRx &rx)
{
    int sid;
    if (rx.h->sessionId != 0) {
        RandomID id;
        RandomIDValueUpdate(&id, KCL_ID_SHORT, rx.h->sessionId, 0);
        sid = kcl_FindSessionById(&id, 1);
    } else {
        sid = kcl_FindSessionByAddr(&rx.from);
    }
    return sid >= 0 ? &gKcl.sessions[sid] : nullptr;
}

// The session of a relayed message without ID: relay address and short ID.
KCLSession *byRelay(const KclRx &rx) { return kcl_SessionByRelay(rx, rx.h->sessionId); }

bool sameAddress(const netaddr &a, const netaddr &b)
{
    return kcl_netaddr_equal(&a, &b);
}

void takePeerHeader(KCLSession *s, const KclRx &rx)
{
    s->pre.peerVersion = rx.h->version;
    s->peerPartial = (rx.h->flags & KCL_FLAG_SENT) ? 1 : 0;
}

// A LAN connect granted by kind 1 that its requester has not completed yet.
bool lanGranted(const KCLSession *s)
{
    return s->pre.inUse == KCL_SESSION_CONNECTING && s->pre.lanMode == KCL_LANMODE_GRANTED;
}

// A held connect whose first data or keep-alive arrives: the pre-session
// becomes a session at once. -> null when no slot is free.
KCLSession *promoteOnTraffic(KCLPreSession *p, const KclRx &rx)
{
    int sid = kcl_PromotePreSession(p);
    if (sid < 0)
        return nullptr;
    KCLSession *s = &gKcl.sessions[sid];
    if (kcl_IsLocalAddress(rx.src) && !gKcl.connectOption[3]) {
        kcl_RegisterPath(s, KCL_PATH_LAN, &rx.from, rx.conn);
        s->pre.lanMode = KCL_LANMODE_CONNECTED;
        s->connectionMode = KCL_MODE_LAN;
    } else {
        kcl_RegisterPath(s, KCL_PATH_P2P, &rx.from, rx.conn);
        s->connectionMode = KCL_MODE_P2P;
    }
    s->connectState = 3;
    s->relaySessionId = 0;
    kcl_ClearArrivalChannel(s, rx.h->channel);
    takePeerHeader(s, rx);
    return s;
}

// The session a full-ID message of a viewer names: a session in any slot
// (one granted by a LAN request first completes its LAN connect, from the
// requester's address only), else the held pre-session, promoted.
KCLSession *viewerSessionById(const RandomID &id, const KclRx &rx)
{
    if (KCLSession *s = byFullId(id, 2)) {
        if (lanGranted(s) && !sameAddress(s->pre.lanAddr, rx.from))
            return nullptr;
        _KCL_LAN_Connection_Check(FindSID_BySessionInfo(s), rx.conn, &rx.from);
        return s;
    }
    KCLPreSession *p = kcl_FindPreSessionById(&id);
    if (p == nullptr || p->deviceSide != 1)
        return nullptr;
    if (p->lanMode == KCL_LANMODE_GRANTED && !sameAddress(p->lanAddr, rx.from))
        return nullptr;
    return promoteOnTraffic(p, rx);
}

// A device's full-ID message names a connected client session, or one being
// set up, which it completes.
KCLSession *deviceSessionById(const RandomID &id, const KclRx &rx)
{
    if (kcl_RecentIdContains(&id))
        return nullptr;
    if (KCLSession *s = byFullId(id, 1))
        return s;
    KCLSession *s = byFullId(id, 0);
    if (s == nullptr || s->pre.deviceSide != 0)
        return nullptr;
    s->rttMs = kcl_NowMs() - s->rttStamp;
    s->relaySessionId = 0;
    kcl_ConnectSteps(s, rx, true);
    return s;
}

// The ID block of a message with flag 0x08: data messages carry {offset,
// id1, id2}, keep-alive and close messages the two ID words alone.
bool blockId(const KclRx &rx, int at, RandomID *id)
{
    if (!(rx.h->flags & KCL_FLAG_CONNID) || rx.pl.len < at + 8)
        return false;
    *id = fullId(rx.pl.u32(at), rx.pl.u32(at + 4));
    return id->w1 != 0;
}

// The 12-byte block of a data message with flag 0x08: {data offset, ID word
// 1, ID word 2}. The offset must lie inside the payload. -> false when the
// block is missing, malformed or carries no ID.
bool dataBlock(const KclRx &rx, RandomID *id, const uint8_t **data, int *len)
{
    if (rx.pl.len < 12)
        return false;
    uint32_t offset = rx.pl.u32(0);
    if (offset < 12 || offset > static_cast<uint32_t>(rx.pl.len))
        return false;
    *id = fullId(rx.pl.u32(4), rx.pl.u32(8));
    *data = rx.pl.p + offset;
    *len = rx.pl.len - static_cast<int>(offset);
    return id->w1 != 0;
}

void sendLanAnswer(const KclRx &rx, const RandomID *id, uint32_t result)
{
    uint8_t msg[256];
    uint32_t words[2] = {id ? id->w1 : 0, id ? id->w2 : 0};
    int len = kcl_BuildLanSearchAnswer(msg, gDeviceUid, gKcl.deviceName, words, static_cast<int32_t>(result));
    kcl_SendMessage(gKcl.udp, msg, len, rx.src, rx.srcPort);
}

void sendShortLanAnswer(const KclRx &rx)
{
    uint8_t msg[256];
    uint8_t requester[16];
    kcl_MakeSockaddr16(rx.src, rx.srcPort, requester);
    int len = kcl_BuildLanShortAnswer(msg, gDeviceUid, requester, gKcl.deviceName);
    kcl_SendMessage(gKcl.udp, msg, len, rx.src, rx.srcPort);
}

// Search requests are answered only on the LAN-search socket and only to
// senders on the local network: an answer 4 to 12 times the size of the
// request must not be reflected to any address of the internet.
bool searchAllowed(const KclRx &rx)
{
    return rx.conn != nullptr && rx.conn == gKcl.lanSock && kcl_IsLanSender(rx.src);
}

bool alnum8(const uint8_t *p)
{
    for (int i = 0; i < 8; i++)
        if (!isalnum(p[i]))
            return false;
    return true;
}

// The UID and connection ID of a LAN connect; false unless the UID is the
// device's and the ID is present and not recently refused.
bool lanConnectId(const KclRx &rx, char uid[KCL_UID_SIZE + 1], RandomID *id)
{
    rx.pl.text(0, KCL_UID_SIZE, uid);
    *id = fullId(rx.pl.u32(40), rx.pl.u32(44));
    return kcl_IsOwnUid(uid) && id->w1 != 0 && !kcl_RecentIdContains(id);
}

void lanConnectRequest(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    RandomID id;
    if (!lanConnectId(rx, uid, &id))
        return;
    if (gAuthMode == 0) {
        if (rx.pl.len < 72)
            return;
        if (memcmp(rx.pl.p + 58, gAuthKey, 8) != 0) {
            sendLanAnswer(rx, &id, kLanWrongKey);
            return;
        }
    } else if (rx.pl.len >= 72 && alnum8(rx.pl.p + 58)) {
        sendLanAnswer(rx, &id, kLanKeyNotUsed);
        return;
    }
    if (KCLSession *s = byFullId(id, 2)) {
        if (s->pre.inUse != KCL_SESSION_CLOSED_BY_PEER && s->pre.inUse != KCL_SESSION_PEER_TIMEOUT)
            sendLanAnswer(rx, &id, kLanAccepted);
        return;
    }
    if (KCLPreSession *p = kcl_FindPreSessionById(&id)) {
        if (p->lanMode == KCL_LANMODE_GRANTED)
            sendLanAnswer(rx, &id, kLanAccepted);
        return;
    }
    uint16_t port = rx.pl.len > 71 ? rx.pl.u16(56) : 0;
    if (!kcl_PortAccepted(port)) {
        kcl_RecentIdAdd(&id);
        sendLanAnswer(rx, &id, kLanPortRefused);
        return;
    }
    // No budget shared by all requests: strangers who spent it kept the
    // owner's request unanswered. The pre-session table gives way instead,
    // the sender's address its source. Without a session slot no entry is
    // taken, so none gives way for nothing.
    KCLPreSession *p = kcl_FreeSessionExists() ? kcl_AllocPreSession(&rx.from) : nullptr;
    if (p == nullptr) {
        sendLanAnswer(rx, &id, kLanNoFreeSession);
        return;
    }
    if (kcl_StartConnectWait(p) != 0) {
        kcl_ClearPreSession(p);
        return;
    }
    p->lanMode = KCL_LANMODE_GRANTED;
    p->peerSdkVersion = rx.pl.u32(36);
    p->peerVersion = rx.h->version;
    p->deviceSide = 1;
    p->requestedPort = port;
    memcpy(p->uid, uid, KCL_UID_SIZE);
    p->id = id;
    p->lanAddr = rx.from;
    sendLanAnswer(rx, &id, kLanAccepted);
}

// Kind 2 completes only a connect that kind 1 granted, and only for the
// address kind 1 came from.
void lanConnectConfirm(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    RandomID id;
    if (!lanConnectId(rx, uid, &id))
        return;
    if (KCLSession *s = byFullId(id, 2)) {
        if (sameAddress(s->pre.lanAddr, rx.from))
            _KCL_LAN_Connection_Check(FindSID_BySessionInfo(s), rx.conn, &rx.from);
        return;
    }
    KCLPreSession *p = kcl_FindPreSessionById(&id);
    if (p == nullptr || p->lanMode != KCL_LANMODE_GRANTED || !sameAddress(p->lanAddr, rx.from))
        return;
    int sid = kcl_PromotePreSession(p);
    if (sid < 0)
        return;
    KCLSession *s = &gKcl.sessions[sid];
    _KCL_LAN_Connection_Check(sid, rx.conn, &rx.from);
    takePeerHeader(s, rx);
    s->pre.peerSdkVersion = rx.pl.u32(36);
    s->relaySessionId = 0;
    kcl_ClearArrivalChannel(s, rx.h->channel);
}

}  // namespace

bool _KCL_LAN_Connection_Check(int sid, TConnection *conn, const netaddr *addr)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || !lanGranted(s))
        return false;
    kcl_RegisterPath(s, KCL_PATH_LAN, addr, conn);
    s->pre.lanMode = KCL_LANMODE_CONNECTED;
    s->connectionMode = KCL_MODE_LAN;
    s->connectState = KCL_P2P_CONNECTED;
    return true;
}

KCLSession *kcl_SessionByRelay(const KclRx &rx, uint16_t relaySid)
{
    int path = rx.transport == KCL_TRANSPORT_TCP ? KCL_PATH_TCP_RELAY : KCL_PATH_UDP_RELAY;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse != KCL_SESSION_FREE && s->relaySessionId == relaySid &&
            kcl_netaddr_equal(&s->paths[path].addr, &rx.from))
            return s;
    }
    return nullptr;
}

// ---- session data, keep-alive and close -------------------------------------------------------

void kcl_OnData(const KclRx &rx)
{
    if (rx.h->flags & kFlagNoSession)
        return;
    bool fromDevice = rx.h->cmd == KCL_CMD_DATA_DEV;
    KCLSession *s = nullptr;
    const uint8_t *data = rx.pl.p;
    int len = rx.pl.len;
    bool followPeer = false;
    if (rx.h->flags & KCL_FLAG_CONNID) {
        RandomID id;
        if (!dataBlock(rx, &id, &data, &len))
            return;
        s = fromDevice ? deviceSessionById(id, rx) : viewerSessionById(id, rx);
        followPeer = true;
    } else {
        s = byShortIdOrAddress(rx);
    }
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTED || rx.h->channel >= KCL_MAX_CHANNELS)
        return;
    if (fromDevice)
        s->deviceHeard = 1;
    kcl_DeliverData(s, rx.h, data, len, false);
    if (followPeer)
        kcl_UpdatePeerAddress(s, &rx.from, rx.conn);
}

void kcl_OnKeepAlive(const KclRx &rx)
{
    bool fromDevice = rx.h->cmd == KCL_CMD_ALIVE_DEV;
    RandomID id;
    KCLSession *s;
    bool followPeer = blockId(rx, 0, &id);
    if (followPeer)
        s = fromDevice ? deviceSessionById(id, rx) : viewerSessionById(id, rx);
    else
        s = byShortIdOrAddress(rx);
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTED)
        return;
    s->idleSeconds = 0;
    if (followPeer)
        kcl_UpdatePeerAddress(s, &rx.from, rx.conn);
    if (fromDevice) {
        s->deviceHeard = 1;
    } else {
        s->keepaliveSeen = 1;
        s->rttMs = kcl_NowMs() - s->rttStamp;
    }
}

void kcl_OnClose(const KclRx &rx)
{
    RandomID id;
    KCLSession *s = blockId(rx, 0, &id) ? byFullId(id, 1) : byShortIdOrAddress(rx);
    if (s != nullptr)
        kcl_ClosedByPeer(s);
}

void kcl_OnRelayedData(const KclRx &rx)
{
    KCLSession *s;
    const uint8_t *data = rx.pl.p;
    int len = rx.pl.len;
    if (rx.h->flags & KCL_FLAG_CONNID) {
        RandomID id;
        if (!dataBlock(rx, &id, &data, &len))
            return;
        s = byFullId(id, 1);
    } else {
        s = byRelay(rx);
    }
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTED || rx.h->channel >= KCL_MAX_CHANNELS)
        return;
    kcl_DeliverData(s, rx.h, data, len, true);
}

void kcl_OnRelayedClose(const KclRx &rx)
{
    KCLSession *s = rx.pl.len == 8 ? byFullId(fullId(rx.pl.u32(0), rx.pl.u32(4)), 1) : byRelay(rx);
    if (s != nullptr)
        kcl_ClosedByPeer(s);
}

void kcl_OnRelayedKeepAlive(const KclRx &rx)
{
    RandomID id;
    KCLSession *s = blockId(rx, 0, &id) ? byFullId(id, 1) : byRelay(rx);
    if (s != nullptr && s->pre.inUse == KCL_SESSION_CONNECTED)
        s->idleSeconds = 0;
}

// ---- LAN search and LAN connect (device side) -------------------------------------------------

void kcl_OnLanRequest(const KclRx &rx)
{
    if (gKcl.udp == nullptr)
        return;
    if (rx.pl.len < 52) {
        if (searchAllowed(rx))
            sendShortLanAnswer(rx);
        return;
    }
    switch (rx.pl.u32(48)) {
    case 0: {
        uint16_t port = rx.pl.len > 71 ? rx.pl.u16(56) : 0;
        if (searchAllowed(rx) && kcl_PortAccepted(port)) {
            RandomID id = fullId(rx.pl.u32(40), rx.pl.u32(44));
            sendLanAnswer(rx, &id, 0);
        }
        return;
    }
    case 1:
        lanConnectRequest(rx);
        return;
    case 2:
        lanConnectConfirm(rx);
        return;
    default:
        return;
    }
}

void kcl_OnLanGroupRequest(const KclRx &rx)
{
    if (rx.pl.u32(52) == gKcl.lanGroup)
        kcl_OnLanRequest(rx);
}
