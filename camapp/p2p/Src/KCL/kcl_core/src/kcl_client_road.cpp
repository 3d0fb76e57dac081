// The internet road of a viewer's connect: the device's server group from
// the masters, hello and pre-check to the group's servers, then the P2P
// connect request (0x203), which has a master forward the connect to the
// device and announce each side's addresses to the other (the knock
// exchange of kcl_connect.cpp then completes the session), and the relay
// request, which has a relay server allocate a relayed session
// (kcl_relay.cpp).
//
// One task per connecting session walks the master states; the handlers of
// the servers' answers move them on.
#include <arpa/inet.h>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_wakeup.h"

namespace {

constexpr uint32_t kRoadTickMs = 100;
constexpr uint32_t kQueryEveryMs = 500;
constexpr uint32_t kHelloEveryMs = 1000;
constexpr uint32_t kPreCheckEveryMs = 500;
constexpr uint32_t kP2PEveryMs = 200;
constexpr uint32_t kP2PTurnEveryMs = 50;
constexpr uint32_t kBothChangingP2PMs = 400;
constexpr uint32_t kStepLimitMs = 60000;
constexpr uint32_t kRelayEveryMs = 500;
constexpr uint32_t kParallelP2PMs = 60000;
constexpr uint32_t kSequentialP2PMs = 6000;
constexpr uint32_t kGroupFreshMs = 3600000;
constexpr uint32_t kParallelSdk = 0x010E0000;
constexpr int kQueriedMasters = 3;

void sendTo(const netaddr &a, uint8_t *msg, int len)
{
    char text[64];
    uint16_t port = 0;
    kcl_NetaddrText(&a, text, sizeof text, &port);
    if (port != 0)
        kcl_SendMessage(gKcl.udp, msg, len, text, port);
}

void sendQueries(KCLSession *s)
{
    netaddr masters[12];
    int n = kcl_MasterList(masters, 12);
    if (n <= 0)
        return;
    uint8_t msg[64];
    int len = kcl_BuildDeviceQuery(msg, s->pre.uid);
    for (int k = 0; k < kQueriedMasters && k < n; k++)
        sendTo(masters[s->queryIndex++ % static_cast<uint32_t>(n)], msg, len);
}

void sendToServers(KCLSession *s, uint8_t *msg, int len)
{
    for (int i = 0; i < s->serverCount; i++)
        sendTo(s->servers[i].addr, msg, len);
}

void sendHellos(KCLSession *s)
{
    uint8_t msg[64];
    int len = kcl_BuildHello(msg, 0, gKcl.shortRandomId, 0);
    sendToServers(s, msg, len);
}

void sendPreChecks(KCLSession *s)
{
    uint8_t msg[64];
    sendToServers(s, msg, kcl_ClientBuildPreCheck(s, msg));
}

// One P2P connect request to a server: the UID alone for a peer of the
// older protocol, the public addresses too for servers above version 10.
// A copy goes to a trial port on the server's address, where a master
// learns the public port this end's NAT gives a new destination (not from
// a port-changing NAT, where that port tells nothing).
void sendP2PRequest(const KCLSession *s, const KCLServerEntry &e)
{
    uint8_t wan[128];
    uint32_t changes[8];
    kcl_WanAddressCopy(wan, changes);
    uint8_t local[4][16] = {};
    if (gsLocalNetworkInfo.present && gKcl.lanTimeout != 0)
        for (int i = 0; i < 4 && i < gsLocalNetworkInfo.count; i++)
            memcpy(local[i], gsLocalNetworkInfo.addr[i], 16);
    char key[9] = {};
    if (s->keyGiven)
        memcpy(key, s->key, 8);
    KCLP2PRequest r{};
    r.uid = s->pre.uid;
    r.localAddrs = local;
    r.connId[0] = s->pre.id.w1;
    r.connId[1] = s->pre.id.w2;
    r.natType = static_cast<uint32_t>(gNatType.load());
    r.wanList = e.protoVersion > 10 ? wan : nullptr;
    r.wanChanges = changes;
    r.key = s->keyGiven ? key : nullptr;
    r.uidOnly = s->pre.peerVersion < 10;
    uint8_t msg[KCL_MAX_MESSAGE];
    int len = kcl_BuildP2PRequest(msg, &r);
    sendTo(e.addr, msg, len);
    if (gKcl.connectOption[1] || gNatType == 3 || e.addr.port == 0)
        return;
    char text[64];
    kcl_NetaddrText(&e.addr, text, sizeof text, nullptr);
    kcl_SendMessage(gKcl.udp, msg, len, text, htons(kcl_ClientTrialPort(e.addr)));
}

bool every(KCLSession *s, uint32_t now, uint32_t period)
{
    if (now - s->roadStampMs < period)
        return false;
    s->roadStampMs = now;
    return true;
}

int natSum(const KCLSession *s) { return gNatType + s->pre.peerNat; }

// Connection option 2 asks the servers in turn; at 50 ms a run when the
// first four entries all have an address.
bool fastTurns(const KCLSession *s)
{
    if (!gKcl.connectOption[2] || s->serverCount < 4)
        return false;
    for (int i = 0; i < 4; i++)
        if (s->servers[i].addr.port == 0)
            return false;
    return true;
}

// One run of the P2P connect: once the device has punched, requests go
// only on whole 500 ms steps (200 ms in turns); between one port-keeping
// and one port-changing NAT only the group's first server brokers.
void p2pTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return;
    if (expired || s->pre.inUse != KCL_SESSION_CONNECTING || s->connectState != KCL_P2P_RUNNING) {
        if (s->connectState == KCL_P2P_RUNNING)
            s->connectState = KCL_P2P_ENDED;
        SessionTaskDeleteNode(&s->pre.tasks, task, expired ? 0 : 1);
        return;
    }
    bool turns = gKcl.connectOption[2] != 0;
    if (s->punched) {
        uint32_t step = (kcl_NowMs() - s->p2pStartMs) / (turns ? 200 : 500);
        if (step == s->p2pPunchStep)
            return;
        s->p2pPunchStep = step;
    }
    if (natSum(s) == 5) {
        if (s->serverCount > 0)
            sendP2PRequest(s, s->servers[0]);
        return;
    }
    if (s->pre.peerVersion < 10)
        return;
    if (turns) {
        int i = s->p2pTurn < s->serverCount && s->servers[s->p2pTurn].addr.port != 0 ? s->p2pTurn : 0;
        if (s->servers[i].addr.port != 0 && s->servers[i].protoVersion >= 10)
            sendP2PRequest(s, s->servers[i]);
        s->p2pTurn = i + 1;
        return;
    }
    for (int i = 0; i < s->serverCount; i++)
        if (s->servers[i].addr.port != 0 && s->servers[i].protoVersion >= 10)
            sendP2PRequest(s, s->servers[i]);
}

uint32_t p2pLimit(const KCLSession *s)
{
    if (natSum(s) == 6)
        return kBothChangingP2PMs;
    if (gKcl.p2pTimeout > 0)
        return static_cast<uint32_t>(gKcl.p2pTimeout);
    return s->connectMode == 1 ? kParallelP2PMs : kSequentialP2PMs;
}

// The P2P connect starts with a request to the first server; it is given
// up at once where no punch can work: P2P switched off, a device that works
// through TCP (parallel mode), NATs that change ports (sequential mode), or
// a port-changing NAT with a peer of the older protocol.
void p2pStart(KCLSession *s, int sid, uint32_t now)
{
    int sum = natSum(s);
    bool hopeless = s->connectMode == 1 ? s->pre.peerNat == 10 : sum > 4;
    if (gKcl.p2pTimeout == 0 || hopeless || ((sum == 5 || sum == 6) && s->pre.peerVersion < 10) ||
        s->serverCount == 0) {
        s->connectState = KCL_P2P_GIVEN_UP;
        return;
    }
    KiteTask *t = kite_TaskMng_Create(fastTurns(s) ? kP2PTurnEveryMs : kP2PEveryMs, p2pLimit(s),
                                      static_cast<uint16_t>(sid), p2pTask, nullptr);
    if (t == nullptr) {
        s->connectState = KCL_P2P_GIVEN_UP;
        return;
    }
    SessionTaskAddNode(&s->pre.tasks, KCL_TASK_P2P, t);
    s->connectState = KCL_P2P_RUNNING;
    s->p2pStartMs = now;
    s->p2pPunchStep = 0;
    s->p2pTurn = 1;
    sendP2PRequest(s, s->servers[0]);
}

void sendRelayRequests(KCLSession *s)
{
    uint8_t msg[64];
    for (int i = 0; i < s->serverCount; i++)
        if (s->pre.peerVersion != 10 || s->servers[i].protoVersion >= 10)
            sendTo(s->servers[i].addr, msg, kcl_ClientBuildRelayRequest(s, s->servers[i].protoVersion, msg));
}

// The relay request: beside the P2P connect in parallel mode, after it
// otherwise; every 500 ms until a relay allocates the session or 60 s pass.
void relayStep(KCLSession *s, uint32_t now)
{
    bool p2pOver = s->connectState == KCL_P2P_GIVEN_UP || s->connectState == KCL_P2P_ENDED;
    if (s->udpRelayState == KCL_RELAY_NONE) {
        if (s->connectMode != 1 && !p2pOver)
            return;
        s->udpRelayState = KCL_RELAY_REQUESTED;
        s->relayStartMs = now;
        s->relayStampMs = now;
        sendRelayRequests(s);
    } else if (s->udpRelayState == KCL_RELAY_REQUESTED || s->udpRelayState == KCL_RELAY_ANSWERED) {
        if (now - s->relayStartMs > kStepLimitMs) {
            s->udpRelayState = KCL_RELAY_FAILED;
        } else if (now - s->relayStampMs >= kRelayEveryMs) {
            s->relayStampMs = now;
            sendRelayRequests(s);
        }
    }
}

// The road's task: one step of the session's master state per run.
void roadTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTING || s->pre.deviceSide != 0 || expired) {
        if (s != nullptr)
            SessionTaskDeleteNode(&s->pre.tasks, task, expired ? 0 : 1);
        return;
    }
    uint32_t now = kcl_NowMs();
    switch (s->masterState) {
    case KCL_MASTER_START: {
        uint16_t vpg[3];
        if (kcl_ClientFreshGroup(s->pre.uid, vpg) && kcl_ClientCopyGroup(s, vpg)) {
            s->masterState = KCL_MASTER_GROUP_KNOWN;
            return;
        }
        int n = kcl_MasterList(nullptr, 0);
        if (n == -2 || (n == -1 && now - s->connectStartMs > 59000)) {
            s->masterState = KCL_MASTER_ENDED;
            return;
        }
        if (n < 0)
            return;
        s->queryIndex = kcl_Random32() + now / 1000;
        s->masterState = KCL_MASTER_QUERYING;
        s->roadStampMs = now;
        sendQueries(s);
        return;
    }
    case KCL_MASTER_QUERYING:
        if (every(s, now, kQueryEveryMs))
            sendQueries(s);
        return;
    case KCL_MASTER_GROUP_KNOWN:
        // A device check asks the group over TCP only.
        if (s->deviceCheck)
            return;
        s->masterState = KCL_MASTER_HELLO_SENT;
        s->roadStampMs = now;
        sendHellos(s);
        return;
    case KCL_MASTER_HELLO_SENT:
        if (every(s, now, kHelloEveryMs))
            sendHellos(s);
        return;
    case KCL_MASTER_ANSWERED:
        s->masterState = KCL_MASTER_PRECHECK_SENT;
        s->roadStampMs = now;
        sendPreChecks(s);
        return;
    case KCL_MASTER_PRECHECK_SENT:
        if (every(s, now, kPreCheckEveryMs))
            sendPreChecks(s);
        return;
    case KCL_MASTER_PRECHECKED:
        // The TCP road took the connect over (no UDP answer from the masters
        // in time), or an on-line check has its answer: nothing more starts
        // here.
        if (s->tcpPathState >= KCL_TCP_RELAY || s->pre.onlineCheck)
            return;
        if (s->connectState == KCL_P2P_NONE)
            p2pStart(s, sid, now);
        relayStep(s, now);
        return;
    default: return;
    }
}

// Connected through P2P or the UDP relay.
bool udpConnected(const KCLSession *s)
{
    return s->pre.inUse == KCL_SESSION_CONNECTED &&
           (s->connectState == KCL_P2P_CONNECTED || s->udpRelayState == KCL_RELAY_CONNECTED);
}

// The server entry of a message's sender: over TCP the entry whose
// connection it came on.
KCLServerEntry *senderEntry(KCLSession *s, const KclRx &rx)
{
    KCLServerEntry *entry = nullptr;
    for (int k = 0; k < s->serverCount; k++)
        if (rx.transport == KCL_TRANSPORT_TCP ? s->servers[k].conn == rx.conn
                                              : kcl_netaddr_equal(&s->servers[k].addr, &rx.from))
            entry = &s->servers[k];
    return entry;
}

} // namespace

KCLSession *kcl_ConnectingClient(const char *uid)
{
    int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
    if (sid < 0 || gKcl.sessions[sid].pre.deviceSide != 0)
        return nullptr;
    return &gKcl.sessions[sid];
}

bool kcl_ClientCopyGroup(KCLSession *s, const uint16_t vpg[3])
{
    if (s->serverCount > 0)
        return true;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    KCLServerGroup *g = kcl_FindGroup(vpg);
    if (g == nullptr)
        return false;
    int n = 0;
    for (int i = 0; i < g->count && n < 32; i++, n++) {
        KCLServerEntry &e = s->servers[n];
        e = KCLServerEntry{};
        e.addr = g->entries[i].addr;
        e.protoVersion = g->entries[i].protoVersion;
        e.type = KCL_SERVER_MASTER;
        e.delay = -1;
    }
    s->serverCount = n;
    return n > 0;
}

bool kcl_ClientFreshGroup(const char *uid, uint16_t vpg[3])
{
    if (!kcl_DeviceInfoGroup(uid, vpg))
        return false;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    KCLServerGroup *g = kcl_FindGroup(vpg);
    return g != nullptr && kcl_NowMs() - g->stampMs < kGroupFreshMs;
}

int kcl_ClientBuildPreCheck(const KCLSession *s, uint8_t *msg)
{
    char key[9] = {};
    if (s->keyGiven)
        memcpy(key, s->key, 8);
    return kcl_BuildPreCheck(msg, s->pre.uid, s->keyGiven ? key : nullptr);
}

int kcl_ClientBuildRelayRequest(const KCLSession *s, uint8_t serverVersion, uint8_t *msg)
{
    uint32_t id[2] = {s->pre.id.w1, s->pre.id.w2};
    char key[9] = {};
    memcpy(key, s->key, 8);
    uint16_t cmd = KCL_Get_Auto_WakeUp() != 0 && serverVersion >= 20 ? KCL_CMD_RELAY_REQUEST2 : KCL_CMD_RELAY_REQUEST;
    bool withId = cmd == KCL_CMD_RELAY_REQUEST2 || s->pre.peerVersion == 10;
    return kcl_BuildRelayRequest(msg, cmd, s->pre.uid, withId ? id : nullptr, s->pre.requestedPort,
                                 s->keyGiven ? key : nullptr);
}

bool kcl_ClientOwnsConnection(const TConnection *conn)
{
    if (conn == nullptr)
        return false;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        const KCLSession &s = gKcl.sessions[i];
        if (s.pre.inUse == KCL_SESSION_FREE || s.pre.deviceSide != 0)
            continue;
        for (const TConnection *c : s.masterTcp)
            if (c == conn)
                return true;
        for (int k = 0; k < s.serverCount; k++)
            if (s.servers[k].conn == conn)
                return true;
    }
    return false;
}

void kcl_ClientCloseConnections(KCLSession *s, TConnection *keep)
{
    for (TConnection *&c : s->masterTcp)
        kcl_CloseTcp(&c);
    for (KCLServerEntry &e : s->servers)
        if (e.conn != keep)
            kcl_CloseTcp(&e.conn);
}

int kcl_ClientRoadStart(KCLSession *s, int sid)
{
    s->masterState = KCL_MASTER_START;
    s->connectState = KCL_P2P_NONE;
    KiteTask *t = kite_TaskMng_Create(kRoadTickMs, 0, sid, roadTask, nullptr);
    if (t == nullptr)
        return KCL_ER_FAIL_CREATE_TASK;
    SessionTaskAddNode(&s->pre.tasks, KCL_TASK_MASTER_ROAD, t);
    return 0;
}

int CheckPreConnectState(const KCLSession *s)
{
    if (s->masterState == KCL_MASTER_ENDED)
        return KCL_ER_RESOLVE_FAILED;
    uint32_t elapsed = kcl_NowMs() - s->connectStartMs;
    if (s->masterState >= KCL_MASTER_QUERYING && s->masterState < KCL_MASTER_PRECHECKED && elapsed > kStepLimitMs)
        return s->masterState == KCL_MASTER_QUERYING ? KCL_ER_TIMEOUT : KCL_ER_NO_P2P_OR_RELAY;
    return 0;
}

int CheckUDPParellelConnectState(const KCLSession *s)
{
    if (udpConnected(s))
        return 1;
    bool p2pOver = s->connectState == KCL_P2P_GIVEN_UP || s->connectState == KCL_P2P_ENDED;
    return s->udpRelayState == KCL_RELAY_FAILED && p2pOver ? KCL_ER_NO_P2P_OR_RELAY : 0;
}

int CheckUDPSequentialConnectState(const KCLSession *s)
{
    if (udpConnected(s))
        return 1;
    return s->udpRelayState == KCL_RELAY_FAILED ? KCL_ER_NO_P2P_OR_RELAY : 0;
}

int kcl_ClientRoadCheck(const KCLSession *s)
{
    int udp = s->connectMode == 1 ? CheckUDPParellelConnectState(s) : CheckUDPSequentialConnectState(s);
    if (udp == 1)
        return 1;
    int pre = CheckPreConnectState(s);
    return pre != 0 ? pre : udp;
}

void kcl_ClientGroupKnown(const char *uid, const uint16_t vpg[3], bool udp)
{
    KCLSession *s = kcl_ConnectingClient(uid);
    if (s == nullptr)
        return;
    if (udp)
        s->masterHeard = 1;
    if (s->masterState == KCL_MASTER_QUERYING && kcl_ClientCopyGroup(s, vpg))
        s->masterState = KCL_MASTER_GROUP_KNOWN;
}

void kcl_ClientHelloReply(const KclRx &rx)
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse != KCL_SESSION_CONNECTING || s->pre.deviceSide != 0)
            continue;
        if (rx.transport == KCL_TRANSPORT_UDP)
            s->masterHeard = 1;
        for (int k = 0; k < s->serverCount; k++)
            if (memcmp(s->servers[k].addr.address, rx.from.address, 16) == 0)
                s->servers[k].protoVersion = rx.h->version;
    }
    kcl_ClientMastersAnswered();
}

void kcl_ClientMastersAnswered()
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse == KCL_SESSION_CONNECTING && s->pre.deviceSide == 0 && s->masterState == KCL_MASTER_HELLO_SENT)
            s->masterState = KCL_MASTER_ANSWERED;
    }
}

void kcl_OnPreCheckAnswer(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    KCLSession *s = kcl_ConnectingClient(uid);
    if (s == nullptr)
        return;
    bool tcp = rx.transport == KCL_TRANSPORT_TCP;
    KCLServerEntry *entry = senderEntry(s, rx);
    if (tcp && entry == nullptr)
        return;
    if (entry != nullptr) {
        if (s->servedBy == 0)
            s->servedBy = static_cast<int32_t>(entry - s->servers) + 1;
        entry->protoVersion = rx.h->version;
        entry->type = KCL_SERVER_ANSWERED;
        entry->delay = static_cast<int32_t>(rx.pl.u32(20) * 1000);
    }
    s->pre.peerNat = rx.pl.u8(36);
    s->pre.peerSdkVersion = rx.pl.u32(40);
    if (s->connectMode == 0 && (s->masterState == KCL_MASTER_PRECHECK_SENT || s->tcpPathState == KCL_TCP_PRECHECK)) {
        bool parallel = rx.h->version >= 10 && s->pre.peerSdkVersion >= kParallelSdk;
        s->connectMode = parallel ? 1 : 2;
        s->pre.peerVersion = parallel ? 10 : 0;
    }
    if (!tcp) {
        if (s->masterState == KCL_MASTER_PRECHECK_SENT)
            s->masterState = KCL_MASTER_PRECHECKED;
        return;
    }
    if (entry->state == KCL_ENTRY_TCP_UP)
        entry->state = KCL_ENTRY_PRECHECKED;
    if (s->tcpPathState == KCL_TCP_PRECHECK) {
        s->tcpPathState = KCL_TCP_PRECHECKED;
        s->tcpStepMs = kcl_NowMs();
    }
}

void kcl_OnProbeAnswer(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    KCLSession *s = kcl_ConnectingClient(uid);
    KCLServerEntry *entry = s != nullptr ? senderEntry(s, rx) : nullptr;
    if (entry == nullptr)
        return;
    bool relay = rx.h->cmd == KCL_CMD_RELAY_PROBE_ANSWER;
    entry->delay = !relay && rx.pl.len >= 28 ? static_cast<int32_t>(rx.pl.u32(24) * 1000) : -1;
    entry->protoVersion = rx.h->version;
    entry->type = relay ? KCL_SERVER_RELAY : KCL_SERVER_MASTER;
}
