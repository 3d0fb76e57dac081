// Direct connections over the internet, on both sides: the full punch
// announcement a master sends once it has brokered a connect, the knock
// exchange (knock, answer, confirmation) that opens both NATs, and the
// connect steps that complete the session. All handlers run under
// gSessionLock (see the dispatcher).
//
// A punch announcement makes this end send datagrams to addresses a third
// party names, so it is taken only from a master (the dispatcher checks
// the sender) and each one sends at most 1 + 4 + 7 knocks.
//
// The short forms of the knock exchange (24..27 bytes) name a session by a
// 16-bit ID anyone could guess, and an answer or confirmation in them may
// take a new session slot or complete a viewer's connect. So they are taken
// only from a connected session's current peer, or from an address this end
// sent a short knock to (for a master's short announcement, or as a viewer
// to a device that answered its LAN search), while that knock is recent; a
// new slot uses up the knock's record.
#include <arpa/inet.h>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_tryport.h"

namespace {

constexpr int kMaxCandidates = 8;
constexpr int kFullPunchMin = 116;
constexpr int kPunchWithCandidates = 292;

// Full punch announcements handled per second.
KclRateLimit gFullPunchLimit(16, 8);

constexpr int kShortForm = 24;
constexpr int kIdForm = 28;

// The short knocks sent for short announcements: where to and when.
constexpr int kShortKnockRecords = 8;
constexpr uint32_t kShortKnockLifeMs = 20000;
struct ShortKnock {
    char ip[INET_ADDRSTRLEN];
    uint16_t port; // network order; 0: free
    uint32_t sentMs;
};
ShortKnock gShortKnocks[kShortKnockRecords];

ShortKnock *shortKnockTo(const KclRx &rx)
{
    for (ShortKnock &k : gShortKnocks)
        if (k.port != 0 && k.port == rx.srcPort && strcmp(k.ip, rx.src) == 0 &&
            kcl_NowMs() - k.sentMs < kcl_Scaled(kShortKnockLifeMs))
            return &k;
    return nullptr;
}

struct Candidates {
    uint8_t addr[kMaxCandidates][16];
    int count = 0;
};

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

// The ID of a knock, answer or confirmation in its long forms; false when it
// is absent or recently refused.
bool messageId(const KclRx &rx, RandomID *id)
{
    *id = fullId(rx.pl.u32(20), rx.pl.u32(24));
    return id->w1 != 0 && !kcl_RecentIdContains(id);
}

bool hasAddress(const uint8_t a[16]) { return LeGet32(a + 4) != 0; }

// The viewer's address of a 16-byte IPv4 socket address, port 0.
bool viewerAddress(const uint8_t a[16], netaddr *out)
{
    char text[INET_ADDRSTRLEN];
    uint16_t port = 0;
    return kcl_ParseSockaddr16(a, text, sizeof text, &port) && kcl_netaddr_put_content(text, 0, out) == 0;
}

// The socket to answer from: the one the message came in on, except the
// LAN-search socket, whose answers leave from the main socket.
TConnection *replyConn(const KclRx &rx)
{
    return rx.conn == nullptr || rx.conn == gKcl.lanSock ? gKcl.udp.load() : rx.conn;
}

void sendKnockTo(const KCLPreSession &p, uint16_t seq, TConnection *conn, const uint8_t addr[16])
{
    char text[INET_ADDRSTRLEN];
    uint16_t port = 0;
    if (!kcl_ParseSockaddr16(addr, text, sizeof text, &port) || port == 0)
        return;
    uint8_t msg[64];
    uint32_t id[2] = {p.id.w1, p.id.w2};
    int len =
        kcl_BuildKnock(msg, p.requestedPort != 0 ? KCL_CMD_KNOCK_PORT : KCL_CMD_KNOCK, p.uid, id, p.requestedPort);
    auto *h = reinterpret_cast<KCLHeader *>(msg);
    h->seq = seq;
    if (p.deviceSide && !kcl_FreeSessionExists())
        h->route |= 0x200;
    kcl_SendMessage(conn != nullptr ? conn : gKcl.udp.load(), msg, len, text, port);
}

void knockPath(const KCLSession *s, const KCLPath &path)
{
    uint8_t addr[16];
    char text[64];
    uint16_t port = 0;
    kcl_NetaddrText(&path.addr, text, sizeof text, &port);
    kcl_MakeSockaddr16(text, port, addr);
    sendKnockTo(s->pre, s->connSeq, path.conn, addr);
}

void reply(const KclRx &rx, const KCLPreSession &p, uint16_t cmd, uint16_t at28, bool longForm, uint16_t seq)
{
    uint8_t msg[64];
    uint32_t id[2] = {p.id.w1, p.id.w2};
    int len = kcl_BuildKnockReply(msg, cmd, p.uid, id, at28, longForm, p.deviceSide && !kcl_FreeSessionExists());
    reinterpret_cast<KCLHeader *>(msg)->seq = seq;
    kcl_SendMessage(replyConn(rx), msg, len, rx.src, rx.srcPort);
}

// A client's answer to a knock: 0x405 with its requested port, else 0x402.
void clientAnswer(const KclRx &rx, const KCLSession *s)
{
    uint16_t port = s->pre.requestedPort;
    reply(rx, s->pre, port != 0 ? KCL_CMD_KNOCK_ANSWER_PORT : KCL_CMD_KNOCK_ANSWER, port, rx.h->version > 9,
          s->connSeq);
}

// A confirmation of an answer: 0x406 carries whether the port is taken.
void confirm(const KclRx &rx, const KCLSession *s, bool accepted)
{
    uint16_t cmd = rx.h->cmd == KCL_CMD_KNOCK_ANSWER_PORT ? KCL_CMD_CONFIRM_PORT : KCL_CMD_CONFIRM;
    bool longForm = s->pre.deviceSide ? true : rx.h->version >= 10;
    reply(rx, s->pre, cmd, accepted ? 1 : 0, longForm, s->connSeq);
}

// A peer of version 7 and above tells with route bit 0x200 that it has no
// free session.
bool peerFull(const KclRx &rx) { return rx.h->version >= 7 && (rx.h->route & 0x200); }

void gatherCandidates(const KclRx &rx, Candidates *c)
{
    auto add = [&](const uint8_t *a) {
        for (int i = 0; i < c->count; i++)
            if (memcmp(c->addr[i] + 2, a + 2, 6) == 0)
                return;
        memcpy(c->addr[c->count++], a, 16);
    };
    add(rx.pl.p + 20);
    if (rx.pl.len < kPunchWithCandidates)
        return;
    for (int i = 0; i < kMaxCandidates && c->count < kMaxCandidates; i++) {
        const uint8_t *a = rx.pl.p + 116 + 16 * i;
        if (!hasAddress(a))
            break;
        add(a);
    }
}

// What a client keeps of the announcement for its connection report.
void keepAnnouncement(KCLSession *s, const KclRx &rx, const Candidates &c)
{
    s->rttStamp = kcl_NowMs();
    memset(s->peerCandidates, 0, sizeof s->peerCandidates);
    memcpy(s->peerCandidates, c.addr, 16 * static_cast<size_t>(c.count));
    memcpy(s->peerLanAddrs, rx.pl.p + 36, sizeof s->peerLanAddrs);
    for (int i = 0; i < 8; i++)
        s->punchWords[i] = rx.pl.u32(244 + 4 * i);
    if (s->punched || gKcl.lanTimeout == 0)
        return;
    // The first announcement also searches the device on its LAN addresses.
    KCLLanRequest r{};
    r.cmd = KCL_CMD_LAN_SEARCH;
    r.uid = s->pre.uid;
    r.connId[0] = s->pre.id.w1;
    r.connId[1] = s->pre.id.w2;
    r.kind = 1;
    r.port = s->pre.requestedPort;
    uint8_t msg[128];
    int len = kcl_BuildLanRequest(msg, &r);
    for (const auto &a : s->peerLanAddrs) {
        char text[INET_ADDRSTRLEN];
        uint16_t port = 0;
        if (kcl_ParseSockaddr16(a, text, sizeof text, &port) && port != 0)
            kcl_SendMessage(gKcl.udp, msg, len, text, htons(gKcl.lanPort));
    }
}

// Port trials when one end keeps its public port and the other does not
// (NAT types 2 and 3), unless the peer shares the device's public address.
void addTrial(const KclRx &rx, const KCLSession *s, const KCLPreSession &target, const Candidates &c)
{
    bool client = s != nullptr && (!s->pre.deviceSide || s->pre.inUse == KCL_SESSION_CONNECTED);
    int peerNat = client ? rx.pl.u8(112) : rx.pl.u8(108);
    int ownNat = gNatType.load();
    if (gKcl.connectOption[1] || peerNat + ownNat != 5 || gTryPortInterface == nullptr ||
        kcl_WanAddressHolds(LeGet32(c.addr[0] + 4)))
        return;
    int r = target.deviceSide
                ? KCL_TryPortAddNode(gTryPortInterface, &target.id, 1, ownNat, c.addr[0], c.count, gDeviceUid, 0)
                : KCL_TryPortAddNode(gTryPortInterface, &target.id, 0, ownNat, c.addr[0], c.count, target.uid,
                                     target.requestedPort);
    if (r == 0)
        kcl_TryPortStartTask();
}

// The session a short-form message may act on: the first one being set up
// with the message's UID, or none. The sender must be one a short knock went
// to; a connected session is found through its current peer instead.
KCLSession *shortTarget(const KclRx &rx, const char *uid)
{
    if (shortKnockTo(rx) == nullptr)
        return nullptr;
    int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
    return sid >= 0 ? &gKcl.sessions[sid] : nullptr;
}

KCLSession *shortConnected(const KclRx &rx, const RandomID &id)
{
    int sid = kcl_FindSessionByAddr(&rx.from);
    return sid >= 0 && RandomIDCompare(&gKcl.sessions[sid].pre.id, &id) ? &gKcl.sessions[sid] : nullptr;
}

// An answer or a confirmation for the own UID that no session holds: a new
// device-side session with the kind-1 ID, which uses up the short knock.
KCLSession *shortNewSession(const KclRx &rx, const char *uid, const RandomID &id)
{
    ShortKnock *k = shortKnockTo(rx);
    if (k == nullptr || !kcl_IsOwnUid(uid) || kcl_RecentIdContains(&id))
        return nullptr;
    KCLPreSession p{};
    p.deviceSide = 1;
    memcpy(p.uid, uid, KCL_UID_SIZE);
    p.id = id;
    int sid = kcl_PromotePreSession(&p);
    if (sid < 0)
        return nullptr;
    k->port = 0;
    return &gKcl.sessions[sid];
}

RandomID shortId(const KclRx &rx)
{
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_SHORT, rx.pl.u32(20), 0);
    return id;
}

// A viewer in a short exchange goes by the short form of its ID.
void takeShortId(KCLSession *s) { RandomIDValueUpdate(&s->pre.id, KCL_ID_SHORT, s->pre.id.w1, 0); }

// A viewer answers and completes short forms while its LAN road punched
// the device, or else while its P2P connect runs.
bool clientInShortExchange(const KCLSession *s)
{
    return s->pathCompleted != 0 && (s->lanState == KCL_LAN_PUNCHED || s->connectState == KCL_P2P_RUNNING);
}

// A device that tells it has no free session makes a viewer's connect fail.
bool clientPeerBusy(KCLSession *s, const KclRx &rx)
{
    if (!peerFull(rx))
        return false;
    s->pre.peerVersion = rx.h->version;
    s->flags.peerBusy = 1;
    return true;
}

// What a short-form message or a confirmation tells besides the connect
// steps: the round trip and that no relay carries the session any more.
void heardSteps(KCLSession *s, const KclRx &rx, bool report)
{
    s->rttMs = kcl_NowMs() - s->rttStamp;
    s->relaySessionId = 0;
    kcl_ConnectSteps(s, rx, report);
}

void shortKnock(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    int sid = kcl_FindSessionByAddr(&rx.from);
    KCLSession *s = sid >= 0 ? &gKcl.sessions[sid] : nullptr;
    if (s == nullptr || strncmp(s->pre.uid, uid, KCL_UID_SIZE) != 0) {
        if ((s = shortTarget(rx, uid)) == nullptr)
            return;
        if (s->pre.deviceSide) {
            s->pre.id = shortId(rx);
        } else {
            if (!clientInShortExchange(s) || clientPeerBusy(s, rx))
                return;
            takeShortId(s);
            s->rttStamp = kcl_NowMs();
        }
    }
    reply(rx, s->pre, KCL_CMD_KNOCK_ANSWER, 0, false, s->connSeq);
}

void shortAnswer(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    RandomID id = shortId(rx);
    if (KCLSession *s = shortConnected(rx, id)) {
        if (s->connectState != KCL_P2P_CONNECTED)
            heardSteps(s, rx, true);
        reply(rx, s->pre, KCL_CMD_CONFIRM, 0, false, s->connSeq);
    } else if ((s = shortTarget(rx, uid)) != nullptr) {
        if (!s->pre.deviceSide && (!clientInShortExchange(s) || clientPeerBusy(s, rx)))
            return;
        s->connSeq = rx.h->seq;
        if (s->pre.deviceSide) {
            heardSteps(s, rx, false);
        } else {
            takeShortId(s);
            heardSteps(s, rx, true);
        }
        reply(rx, s->pre, KCL_CMD_CONFIRM, 0, false, s->connSeq);
    } else if ((s = shortNewSession(rx, uid, id)) != nullptr) {
        s->connSeq = rx.h->seq;
        heardSteps(s, rx, true);
    }
}

void shortConfirm(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    RandomID id = shortId(rx);
    KCLSession *s = shortConnected(rx, id);
    if (s != nullptr) {
        if (s->connectState != KCL_P2P_CONNECTED)
            heardSteps(s, rx, true);
    } else if ((s = shortTarget(rx, uid)) != nullptr) {
        if (s->pre.deviceSide) {
            heardSteps(s, rx, false);
        } else if (!clientPeerBusy(s, rx)) {
            takeShortId(s);
            heardSteps(s, rx, true);
        }
    } else if ((s = shortNewSession(rx, uid, id)) != nullptr) {
        heardSteps(s, rx, true);
    }
    if (s != nullptr && !s->pre.deviceSide && s->connectState == KCL_P2P_CONNECTED)
        s->deviceHeard = 1;
}

} // namespace

void kcl_NoteShortKnock(const char *ip, uint16_t portNet)
{
    ShortKnock *slot = &gShortKnocks[0];
    for (ShortKnock &k : gShortKnocks) {
        if (k.port == portNet && strcmp(k.ip, ip) == 0) {
            slot = &k;
            break;
        }
        if (k.port == 0 || static_cast<int32_t>(k.sentMs - slot->sentMs) < 0)
            slot = &k;
    }
    snprintf(slot->ip, sizeof slot->ip, "%s", ip);
    slot->port = portNet;
    slot->sentMs = kcl_NowMs();
}

void kcl_ClientShortKnock(KCLSession *s, const char *ip, uint16_t portNet)
{
    takeShortId(s);
    uint8_t msg[64];
    int len = kcl_BuildShortKnock(msg, s->pre.uid, s->pre.id.w1, 0);
    kcl_SendMessage(gKcl.udp, msg, len, ip, portNet);
    kcl_NoteShortKnock(ip, portNet);
}

void kcl_ForgetShortKnocks()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    memset(gShortKnocks, 0, sizeof gShortKnocks);
}

void kcl_ConnectSteps(KCLSession *s, const KclRx &rx, bool report)
{
    // A session already connected through a relay keeps its channels'
    // counts when a knock moves it to the direct path: they number the
    // messages the relay may still carry, by which its peer keeps their order.
    if (s->pre.inUse != KCL_SESSION_CONNECTED)
        kcl_ClearArrivalChannel(s, rx.h->channel);
    s->pre.peerVersion = rx.h->version;
    s->peerPartial = (rx.h->flags & KCL_FLAG_SENT) ? 1 : 0;
    if (kcl_IsLocalAddress(rx.src) && !gKcl.connectOption[3]) {
        s->connectionMode = KCL_MODE_LAN;
        s->pre.lanMode = KCL_LANMODE_CONNECTED;
        kcl_RegisterPath(s, KCL_PATH_LAN, &rx.from, rx.conn);
    } else {
        s->connectionMode = KCL_MODE_P2P;
        kcl_RegisterPath(s, KCL_PATH_P2P, &rx.from, rx.conn);
    }
    s->connectState = KCL_P2P_CONNECTED;
    s->pathCompleted = 2;
    SessionTaskCleanNodesWithType(&s->pre.tasks, KCL_TASK_CONNECT_WAIT);
    // A trial socket that carried the answer stays as the session's path.
    if (gTryPortInterface != nullptr) {
        if (rx.conn != gKcl.udp && kcl_TryPortOwns(rx.conn))
            KCL_TryPortRefConnection(gTryPortInterface, rx.conn);
        KCL_TryPortReleaseNode(gTryPortInterface, &s->pre.id);
    }
    if (report)
        SendConnectResult(FindSID_BySessionInfo(s), 0, s->connectionMode, nullptr, 0, 0);
}

// ---- punch announcement, full form -----------------------------------------------------------------

void kcl_OnPunchFull(const KclRx &rx)
{
    RandomID id = fullId(rx.pl.u32(100), rx.pl.u32(104));
    if (id.w1 == 0 || kcl_RecentIdContains(&id) || rx.pl.len < kFullPunchMin)
        return;
    Candidates c;
    gatherCandidates(rx, &c);
    if (!hasAddress(c.addr[0]))
        return;
    // A held request learns where its viewer is (its source in the table)
    // from every announcement, also one the budget below leaves unhandled.
    netaddr viewer;
    const netaddr *source = viewerAddress(c.addr[0], &viewer) ? &viewer : nullptr;
    KCLPreSession *held = kcl_FindPreSessionById(&id);
    if (held != nullptr && source != nullptr)
        kcl_PreSessionSource(held, source);
    if (!gFullPunchLimit.take())
        return;
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    KCLSession *s = byFullId(id, 1);
    KCLPreSession *target = nullptr;
    if (s != nullptr) {
        if (s->connectState == KCL_P2P_CONNECTED && s->paths[KCL_PATH_P2P].addr.port != 0) {
            knockPath(s, s->paths[KCL_PATH_P2P]);
            return;
        }
        target = &s->pre;
    } else if ((s = byFullId(id, 0)) != nullptr) {
        if (s->connectState == KCL_P2P_ENDED || s->connectState == KCL_P2P_GIVEN_UP)
            return;
        if (s->connectState == KCL_P2P_CONNECTED) {
            knockPath(s, s->pathKind == KCL_PATH_LAN ? s->paths[KCL_PATH_LAN] : s->paths[KCL_PATH_P2P]);
            return;
        }
        if (s->pre.deviceSide)
            s->pre.peerNat = rx.pl.u8(108);
        else
            keepAnnouncement(s, rx, c);
        s->punched = 1;
        target = &s->pre;
    } else {
        target = held;
        if (target == nullptr) {
            if (!kcl_IsOwnUid(uid) || (target = kcl_AllocPreSession(source)) == nullptr)
                return;
            if (kcl_StartConnectWait(target) != 0) {
                kcl_ClearPreSession(target);
                return;
            }
            target->deviceSide = 1;
            memcpy(target->uid, uid, KCL_UID_SIZE);
            target->id = id;
        }
        target->peerNat = rx.pl.u8(108);
    }
    addTrial(rx, s, *target, c);
    uint16_t seq = s != nullptr ? s->connSeq : 0;
    sendKnockTo(*target, seq, nullptr, c.addr[0]);
    if (gKcl.lanTimeout != 0) {
        for (int i = 0; i < 4; i++) {
            const uint8_t *a = rx.pl.p + 36 + 16 * i;
            if (LeGet16(a + 2) != 0)
                sendKnockTo(*target, seq, nullptr, a);
        }
    }
    if (!gKcl.connectOption[1])
        for (int i = 1; i < c.count; i++)
            sendKnockTo(*target, seq, nullptr, c.addr[i]);
    if (target->deviceSide && !gKcl.connectOption[1])
        kcl_SendTrialRegistration(rx);
}

// ---- knock exchange --------------------------------------------------------------------------------------

void kcl_OnKnock(const KclRx &rx)
{
    if (rx.pl.len >= kShortForm && rx.pl.len < kIdForm) {
        shortKnock(rx);
        return;
    }
    RandomID id;
    if (rx.pl.len < kIdForm || !messageId(rx, &id))
        return;
    bool withPort = rx.h->cmd == KCL_CMD_KNOCK_PORT;
    KCLSession *s = byFullId(id, 1);
    if (s == nullptr && (s = byFullId(id, 0)) != nullptr) {
        if (s->connectState == KCL_P2P_ENDED || s->connectState == KCL_P2P_GIVEN_UP)
            return;
        if (!s->pre.deviceSide && s->connectState != KCL_P2P_CONNECTED) {
            if (peerFull(rx)) {
                s->pre.peerVersion = rx.h->version;
                s->flags.peerBusy = 1;
                return;
            }
            s->rttStamp = kcl_NowMs();
        }
    }
    KCLPreSession *target = s != nullptr ? &s->pre : kcl_FindPreSessionById(&id);
    if (target == nullptr)
        return;
    if (s == nullptr) {
        if (withPort && rx.pl.len < 32)
            return;
        target->requestedPort = withPort ? rx.pl.u16(28) : 0;
    }
    if (rx.pl.len > 35)
        target->peerSdkVersion = rx.pl.u32(32);
    if (!target->deviceSide) {
        if (s != nullptr)
            clientAnswer(rx, s);
        return;
    }
    uint16_t seq = s != nullptr ? s->connSeq : 0;
    uint16_t port = withPort ? rx.pl.u16(28) : 0;
    if (!withPort && kcl_PortAccepted(0))
        reply(rx, *target, KCL_CMD_KNOCK_ANSWER, 0, true, seq);
    else if (rx.pl.len >= 32)
        reply(rx, *target, KCL_CMD_KNOCK_ANSWER_PORT, kcl_PortAccepted(port) ? 1 : 0, true, seq);
}

void kcl_OnKnockAnswer(const KclRx &rx)
{
    if (rx.pl.len >= kShortForm && rx.pl.len < kIdForm) {
        shortAnswer(rx);
        return;
    }
    RandomID id;
    if (rx.pl.len < kIdForm || !messageId(rx, &id))
        return;
    bool withPort = rx.h->cmd == KCL_CMD_KNOCK_ANSWER_PORT;
    if (KCLSession *s = byFullId(id, 1)) {
        if (s->connectState != KCL_P2P_CONNECTED)
            kcl_ConnectSteps(s, rx, true);
        confirm(rx, s, true);
        return;
    }
    if (KCLSession *s = byFullId(id, 0)) {
        s->connSeq = rx.h->seq;
        if (s->pre.deviceSide) {
            kcl_ConnectSteps(s, rx, false);
            confirm(rx, s, true);
            return;
        }
        if (s->connectState == KCL_P2P_ENDED || s->connectState == KCL_P2P_GIVEN_UP)
            return;
        if (peerFull(rx)) {
            s->pre.peerVersion = rx.h->version;
            s->flags.peerNoFree = 1;
            return;
        }
        if (rx.pl.len > 35)
            s->pre.peerSdkVersion = rx.pl.u32(32);
        if (s->connectState != KCL_P2P_CONNECTED) {
            if (withPort && rx.pl.len < 32)
                return;
            if (withPort && rx.pl.u8(28) == 0) {
                s->flags.peerRefused = 1;
                return;
            }
            kcl_ConnectSteps(s, rx, true);
        }
        confirm(rx, s, true);
        return;
    }
    KCLPreSession *p = kcl_FindPreSessionById(&id);
    if (p == nullptr || rx.pl.len < 32)
        return;
    p->requestedPort = withPort ? rx.pl.u16(28) : 0;
    bool accepted = kcl_PortAccepted(p->requestedPort);
    if (!withPort && !accepted)
        return;
    KCLSession *s = nullptr;
    if (accepted) {
        int sid = kcl_PromotePreSession(p);
        if (sid >= 0) {
            s = &gKcl.sessions[sid];
            s->connSeq = rx.h->seq;
            kcl_ConnectSteps(s, rx, false);
        }
    }
    if (s != nullptr) {
        confirm(rx, s, true);
    } else {
        // Not promoted: the entry still answers (0 for a refused port; with
        // no free slot the route bit tells the peer).
        KCLSession tmp{};
        tmp.pre = *p;
        tmp.connSeq = rx.h->seq;
        confirm(rx, &tmp, accepted);
    }
}

void kcl_OnConfirm(const KclRx &rx)
{
    if (rx.pl.len >= kShortForm && rx.pl.len < kIdForm) {
        shortConfirm(rx);
        return;
    }
    RandomID id;
    if (rx.pl.len < kIdForm || !messageId(rx, &id))
        return;
    bool withPort = rx.h->cmd == KCL_CMD_CONFIRM_PORT;
    KCLSession *s = byFullId(id, 1);
    if (s != nullptr) {
        if (s->connectState != KCL_P2P_CONNECTED)
            heardSteps(s, rx, true);
    } else if ((s = byFullId(id, 0)) != nullptr) {
        if (s->pre.deviceSide) {
            heardSteps(s, rx, false);
        } else if (s->connectState == KCL_P2P_RUNNING) {
            if (peerFull(rx)) {
                s->flags.peerBusy = 1;
            } else if (withPort && rx.pl.len < 32) {
                return;
            } else if (withPort && rx.pl.u8(28) == 0) {
                s->flags.peerRefused = 1;
            } else {
                heardSteps(s, rx, true);
            }
        }
    } else if (KCLPreSession *p = kcl_FindPreSessionById(&id)) {
        int sid = kcl_PromotePreSession(p);
        if (sid < 0)
            return;
        s = &gKcl.sessions[sid];
        heardSteps(s, rx, false);
    }
    if (s == nullptr)
        return;
    if (rx.pl.len > 35)
        s->pre.peerSdkVersion = rx.pl.u32(32);
    if (!s->pre.deviceSide && s->connectState == KCL_P2P_CONNECTED)
        s->deviceHeard = 1;
}

// ---- knock repeat ------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kKnockRepeatEveryMs = 500;
constexpr uint32_t kKnockRepeatForMs = 5000;

// The device may not have this end's confirmation (lost, or crossed by the
// device's own answer), so it may still be waiting: the knock answer goes
// again to the session's direct path until the device is heard.
void knockRepeatTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return;
    bool direct = s->pathKind == KCL_PATH_LAN || s->pathKind == KCL_PATH_P2P;
    if (expired || s->pre.inUse != KCL_SESSION_CONNECTED || s->deviceHeard || !direct) {
        SessionTaskDeleteNode(&s->pre.tasks, task, expired ? 0 : 1);
        return;
    }
    uint16_t port = s->pre.requestedPort;
    uint8_t msg[64];
    uint32_t id[2] = {s->pre.id.w1, s->pre.id.w2};
    // A short exchange repeats in the short form.
    bool longForm = s->pre.id.kind == KCL_ID_FULL && s->pre.peerVersion > 9;
    int len = kcl_BuildKnockReply(msg, port != 0 ? KCL_CMD_KNOCK_ANSWER_PORT : KCL_CMD_KNOCK_ANSWER, s->pre.uid, id,
                                  port, longForm, false);
    reinterpret_cast<KCLHeader *>(msg)->seq = s->connSeq;
    char text[64];
    uint16_t to = 0;
    kcl_NetaddrText(&s->cur.addr, text, sizeof text, &to);
    kcl_SendMessage(s->cur.conn != nullptr ? s->cur.conn : gKcl.udp.load(), msg, len, text, to);
}

} // namespace

void kcl_ClientKnockRepeatStart(KCLSession *s)
{
    bool direct = s->connectionMode == KCL_MODE_P2P || s->connectionMode == KCL_MODE_LAN;
    if (!direct || s->deviceHeard)
        return;
    KiteTask *t = kite_TaskMng_Create(kKnockRepeatEveryMs, kKnockRepeatForMs,
                                      static_cast<uint16_t>(FindSID_BySessionInfo(s)), knockRepeatTask, nullptr);
    if (t != nullptr)
        SessionTaskAddNode(&s->pre.tasks, KCL_TASK_KNOCK_REPEAT, t);
}
