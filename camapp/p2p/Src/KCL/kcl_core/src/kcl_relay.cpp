// Relay paths: the relay allocation (0x303) a relay server sends both ends
// of a connect, and the client's relay request and its answers.
//
// An allocation names the relay as the session's path, so it is taken only
// for a connection ID this end holds: on the device one a master's connect
// request or punch announcement set up, on a viewer a connect that asked
// for a relay. The older form without an ID names the session by UID
// alone; it is taken only for a session being set up that a master's
// (older) connect request made on the device, or for a viewer's connect
// that asked for a relay, so a stranger cannot divert a session that is
// not waiting for a relay.
//
// Only a relay server sends it (the dispatcher takes it from servers
// alone): the viewer's address in it is the one the relay saw, and a
// relayed session is known by that address (its source for the login
// back-off). Taken from anyone, a stranger could name the owner's address
// for its own connect and spend the owner's back-off with its guesses.
#include "app_log.h"
#include "kcl_internal.h"

namespace {

constexpr int kAllocMin = 80;
constexpr int kAllocWithNat = 88;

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

// The relay answer 0x30C: the allocation's UID and the session's ID, the
// relay's short session ID in the header.
void answer(const KclRx &rx, const KCLSession *s)
{
    uint8_t msg[64];
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    uint32_t id[2] = {s->pre.id.w1, s->pre.id.w2};
    int len = kcl_BuildRelayAnswer(msg, s->pre.deviceSide, uid, id, rx.pl.u16(20));
    kcl_SendMessage(rx.transport == KCL_TRANSPORT_TCP ? rx.conn : gKcl.udp.load(), msg, len, rx.src, rx.srcPort);
}

// What a device-side session takes from the allocation about its client.
void takeClient(KCLSession *s, const KclRx &rx)
{
    s->peerPartial = (rx.h->flags & KCL_FLAG_SENT) ? 1 : 0;
    s->pre.peerSdkVersion = rx.pl.u32(64);
    s->pre.peerVersion = static_cast<uint8_t>(rx.pl.u32(72));
    if (rx.pl.len >= kAllocWithNat)
        s->pre.peerNat = rx.pl.u8(80);
    if (LeGet32(s->relayPeerAddr + 4) == 0)
        memcpy(s->relayPeerAddr, rx.pl.p + 24, 16);
}

bool relayUp(const KCLSession *s, const KclRx &rx)
{
    return rx.transport == KCL_TRANSPORT_TCP ? s->tcpPathState == KCL_TCP_RELAY_CONNECTED
                                             : s->udpRelayState == KCL_RELAY_CONNECTED;
}

// The client session being connected to the message's UID, or null.
KCLSession *connectingClient(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    return kcl_ConnectingClient(uid);
}

// A viewer takes an allocation only for the relay it asked for.
bool askedForRelay(const KCLSession *s, const KclRx &rx)
{
    return rx.transport == KCL_TRANSPORT_TCP ? s->tcpPathState >= KCL_TCP_RELAY
                                             : s->udpRelayState >= KCL_RELAY_REQUESTED;
}

// The session an allocation in the ID form is for (null: none, or a
// connected one, which was answered).
KCLSession *idFormTarget(const KclRx &rx)
{
    RandomID id = fullId(rx.pl.u32(56), rx.pl.u32(60));
    if (id.w1 == 0 || kcl_RecentIdContains(&id))
        return nullptr;
    if (KCLSession *s = byFullId(id, 1)) {
        answer(rx, s);
        return nullptr;
    }
    KCLSession *s = byFullId(id, 0);
    if (s != nullptr) {
        if (relayUp(s, rx) || (!s->pre.deviceSide && !askedForRelay(s, rx)))
            return nullptr;
        if (s->pre.deviceSide)
            takeClient(s, rx);
        return s;
    }
    KCLPreSession *p = kcl_FindPreSessionById(&id);
    if (p == nullptr)
        return nullptr;
    if (rx.pl.len >= kAllocWithNat)
        p->peerNat = rx.pl.u8(80);
    int sid = kcl_PromotePreSession(p);
    if (sid < 0)
        return nullptr;
    s = &gKcl.sessions[sid];
    takeClient(s, rx);
    return s;
}

// The session an allocation in the older form is for: none when a session
// already has this relay and short session ID (a repeat), else the first
// one being set up with the UID.
KCLSession *olderFormTarget(const KclRx &rx)
{
    if (kcl_SessionByRelay(rx, rx.pl.u16(20)) != nullptr)
        return nullptr;
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
    if (sid < 0)
        return nullptr;
    KCLSession *s = &gKcl.sessions[sid];
    if (!s->pre.deviceSide && !askedForRelay(s, rx))
        return nullptr;
    if (s->pre.deviceSide)
        s->peerPartial = (rx.h->flags & KCL_FLAG_SENT) ? 1 : 0;
    RandomIDValueUpdate(&s->pre.id, KCL_ID_SHORT, 0, 0);
    if (LeGet32(s->relayPeerAddr + 4) == 0)
        memcpy(s->relayPeerAddr, rx.pl.p + 24, 16);
    return s;
}

// A relay took the request: over TCP the relay step waits for the
// allocation on that connection.
void relayAnswered(KCLSession *s, const KclRx &rx)
{
    if (rx.transport == KCL_TRANSPORT_TCP)
        kcl_OnTcpRelayAnswered(s);
    else if (s->udpRelayState < KCL_RELAY_ANSWERED)
        s->udpRelayState = KCL_RELAY_ANSWERED;
}

} // namespace

void kcl_OnRelayAlloc(const KclRx &rx)
{
    KCLSession *s = rx.pl.len >= kAllocMin ? idFormTarget(rx) : olderFormTarget(rx);
    if (s == nullptr)
        return;
    s->idleSeconds = 0;
    s->connectionMode = KCL_MODE_RELAY;
    s->relaySessionId = rx.pl.u16(20);
    rx.pl.text(0, KCL_UID_SIZE, s->pre.uid);
    kcl_ClearArrivalChannel(s, rx.h->channel);
    s->relayVersion = rx.h->version;
    SessionTaskCleanNodesWithType(&s->pre.tasks, KCL_TASK_CONNECT_WAIT);
    if (rx.transport == KCL_TRANSPORT_TCP) {
        s->tcpPathState = KCL_TCP_RELAY_CONNECTED;
        kcl_RegisterPath(s, KCL_PATH_TCP_RELAY, &rx.from, rx.conn);
    } else {
        s->udpRelayState = KCL_RELAY_CONNECTED;
        kcl_RegisterPath(s, KCL_PATH_UDP_RELAY, &rx.from, rx.conn);
    }
    s->pathCompleted = 2;
    if (s->pre.deviceSide)
        return;
    SendConnectResult(FindSID_BySessionInfo(s), 0, KCL_MODE_RELAY, rx.src, rx.srcPort,
                      rx.transport == KCL_TRANSPORT_TCP);
    answer(rx, s);
}

void kcl_OnRelayResult(const KclRx &rx)
{
    if (rx.pl.len >= 32) {
        kcl_OnRelaySessionAnswer(rx);
        return;
    }
    KCLSession *s = connectingClient(rx);
    if (s == nullptr)
        return;
    switch (static_cast<int32_t>(rx.pl.u32(20))) {
    case 0: relayAnswered(s, rx); break;
    case -6: s->flags.relayRefused = 1; break;
    case -5: s->flags.relayBusy = 1; break;
    case -1: s->flags.peerBusy = 1; break;
    default: break;
    }
}

void kcl_OnRelaySessionAnswer(const KclRx &rx)
{
    RandomID id = fullId(rx.pl.u32(24), rx.pl.u32(28));
    if (id.w1 == 0 || kcl_RecentIdContains(&id))
        return;
    if (KCLSession *s = byFullId(id, 1)) {
        uint8_t msg[64];
        uint32_t words[2] = {id.w1, id.w2};
        int len = kcl_BuildRelaySessionAck(msg, s->pre.uid, words);
        kcl_SendMessage(rx.transport == KCL_TRANSPORT_TCP ? rx.conn : gKcl.udp.load(), msg, len, rx.src, rx.srcPort);
    }
    KCLSession *s = byFullId(id, 2);
    if (s == nullptr || s->pre.deviceSide != 0 || s->closing ||
        (s->connectMode == 2 && s->pre.inUse != KCL_SESSION_CONNECTING))
        return;
    switch (static_cast<int32_t>(rx.pl.u32(20))) {
    case 0:
    case -7: relayAnswered(s, rx); break;
    case -22: s->flags.relayEnd = 2; break;
    case -9: s->flags.peerRefused = 1; break;
    case -6: s->flags.relayRefused = 1; break;
    case -5: s->flags.relayBusy = 1; break;
    case -1: s->flags.peerBusy = 1; break;
    default: break;
    }
}

void kcl_OnRelayRefusal(const KclRx &rx)
{
    KCLSession *s = connectingClient(rx);
    if (s != nullptr && static_cast<int32_t>(rx.pl.u32(20)) == -6)
        s->flags.relayRefused = 1;
}

void kcl_OnRelayEnd(const KclRx &rx)
{
    if (KCLSession *s = connectingClient(rx))
        s->flags.relayEnd = rx.pl.u8(20);
}
