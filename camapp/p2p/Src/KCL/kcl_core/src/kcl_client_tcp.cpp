// The TCP road of a viewer's connect, for networks that let no UDP reach
// the masters: the device query over TCP connections to the masters, TCP
// connections to the servers of the device's group, the pre-check over them
// and the relay request, after which a relay carries the session over the
// connection the request went on (path 3). It runs beside the UDP road of
// kcl_client_road.cpp and takes the connect over only when no master
// answered by UDP, when the UDP road got no pre-check answer within 5 s of
// this road's, or when the UDP road failed.
//
// One task per connecting session walks the TCP path state; it polls the
// connections' states, so no connection callback touches a session.
#include "kcl_internal.h"

namespace {

constexpr uint32_t kTcpTickMs = 20;
constexpr uint32_t kStepLimitMs = 60000;
constexpr uint32_t kQueryEveryMs = 60000;
constexpr uint32_t kPreCheckEveryMs = 1000;
constexpr uint32_t kDeviceCheckEveryMs = 100;
constexpr uint8_t kDeviceCheckVersion = 25;
constexpr uint32_t kRelayEveryMs = 2000;
constexpr uint32_t kUdpGraceMs = 5000;
constexpr uint32_t kResolveLimitMs = 59000;
constexpr int kMaxMasters = 12;

bool up(const TConnection *c) { return c != nullptr && c->state == TCONN_STATE_READY; }

bool pending(const TConnection *c)
{
    return c != nullptr && (c->state == TCONN_STATE_NEW || c->state == TCONN_STATE_CONNECTING);
}

void sendOn(TConnection *c, const netaddr &to, uint8_t *msg, int len)
{
    char text[64];
    uint16_t port = 0;
    kcl_NetaddrText(&to, text, sizeof text, &port);
    kcl_SendMessage(c, msg, len, text, port);
}

void step(KCLSession *s, int state, uint32_t now)
{
    s->tcpPathState = state;
    s->tcpStepMs = now;
    s->tcpStampMs = 0;
}

// Opens one connection per master, on a port chosen by the master's index.
void openMasters(KCLSession *s)
{
    netaddr masters[kMaxMasters];
    int n = kcl_MasterList(masters, kMaxMasters);
    for (int i = 0; i < n; i++) {
        char text[64];
        kcl_NetaddrText(&masters[i], text, sizeof text, nullptr);
        s->masterTcp[i] = kcl_OpenMasterTcp(text, kKclMasterTcpPorts[i % 5], nullptr, nullptr, nullptr);
    }
}

void sendQueries(KCLSession *s)
{
    uint8_t msg[64];
    int len = kcl_BuildDeviceQuery(msg, s->pre.uid);
    for (TConnection *c : s->masterTcp)
        if (up(c))
            kcl_SendMessage(c, msg, len, "", 0);
}

// Opens one connection per server of the group, the port list entered at a
// random offset.
void openGroup(KCLSession *s)
{
    uint32_t offset = kcl_Random32() % 5;
    for (int i = 0; i < s->serverCount; i++) {
        KCLServerEntry &e = s->servers[i];
        char text[64];
        kcl_NetaddrText(&e.addr, text, sizeof text, nullptr);
        e.conn = kcl_OpenMasterTcp(text, kKclMasterTcpPorts[(static_cast<uint32_t>(i) + offset) % 5], nullptr, nullptr,
                                   nullptr);
    }
}

// Marks the group connections that came up; -> whether any is up, and in
// *open whether any may still come up.
bool markGroup(KCLSession *s, bool *open)
{
    bool any = false;
    *open = false;
    for (int i = 0; i < s->serverCount; i++) {
        KCLServerEntry &e = s->servers[i];
        if (up(e.conn) && e.state < KCL_ENTRY_TCP_UP)
            e.state = KCL_ENTRY_TCP_UP;
        any = any || up(e.conn);
        *open = *open || pending(e.conn);
    }
    return any;
}

void sendPreChecks(KCLSession *s)
{
    uint8_t msg[64];
    int len = kcl_ClientBuildPreCheck(s, msg);
    for (int i = 0; i < s->serverCount; i++)
        if (up(s->servers[i].conn) && s->servers[i].state == KCL_ENTRY_TCP_UP)
            sendOn(s->servers[i].conn, s->servers[i].addr, msg, len);
}

// A device check: the hello over every connection that is up, and the
// device check to the servers whose hello answer showed a version that
// knows it.
void sendDeviceChecks(KCLSession *s)
{
    char key[9] = {};
    if (s->keyGiven)
        memcpy(key, s->key, 8);
    uint8_t hello[64];
    uint8_t check[64];
    int helloLen = kcl_BuildHello(hello, 0, gKcl.shortRandomId, 0);
    int checkLen = kcl_BuildDeviceCheck(check, s->pre.uid, s->keyGiven ? key : nullptr);
    for (int i = 0; i < s->serverCount; i++) {
        KCLServerEntry &e = s->servers[i];
        if (!up(e.conn) || e.state == KCL_ENTRY_CHECKED)
            continue;
        sendOn(e.conn, e.addr, hello, helloLen);
        if (e.protoVersion >= kDeviceCheckVersion)
            sendOn(e.conn, e.addr, check, checkLen);
    }
}

// The relay request over every connection that is up, at most every 2 s each.
void sendRelayRequests(KCLSession *s, uint32_t now)
{
    uint8_t msg[64];
    for (int i = 0; i < s->serverCount; i++) {
        KCLServerEntry &e = s->servers[i];
        if (!up(e.conn) || (e.state != KCL_ENTRY_TCP_UP && e.state != KCL_ENTRY_PRECHECKED) ||
            (e.stampMs != 0 && now - e.stampMs < kRelayEveryMs))
            continue;
        e.stampMs = now;
        sendOn(e.conn, e.addr, msg, kcl_ClientBuildRelayRequest(s, e.protoVersion, msg));
    }
}

bool lanOver(const KCLSession *s) { return s->lanState == KCL_LAN_ENDED || s->lanState == KCL_LAN_OFF; }

// Whether the relay over TCP takes the connect over: at once when the
// layer works through TCP, as no UDP road runs.
bool takeOver(KCLSession *s, uint32_t now)
{
    if (kcl_WorksThroughTcp())
        return true;
    if (s->connectMode != 1 && !lanOver(s))
        return false;
    if (!s->masterHeard || kcl_ClientRoadCheck(s) < 0)
        return true;
    return now - s->tcpStepMs > kUdpGraceMs && s->masterState != KCL_MASTER_PRECHECKED;
}

void tcpRoadTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTING || s->pre.deviceSide != 0 || expired) {
        if (s != nullptr)
            SessionTaskDeleteNode(&s->pre.tasks, task, expired ? 0 : 1);
        return;
    }
    uint32_t now = kcl_NowMs();
    uint32_t inStep = now - s->tcpStepMs;
    bool open = false;
    uint16_t vpg[3];
    switch (s->tcpPathState) {
    case KCL_TCP_MASTERS: {
        // While the names are being resolved it waits, as the UDP road does.
        int n = kcl_MasterList(nullptr, 0);
        if (n == -2 || (n == -1 && now - s->connectStartMs > kResolveLimitMs))
            step(s, KCL_TCP_MASTERS_FAILED, now);
        if (n < 0)
            return;
        openMasters(s);
        step(s, KCL_TCP_MASTERS_WAIT, now);
        return;
    }
    case KCL_TCP_MASTERS_WAIT:
        for (TConnection *c : s->masterTcp) {
            if (up(c)) {
                step(s, KCL_TCP_QUERY, now);
                return;
            }
            open = open || pending(c);
        }
        if (!open || inStep > kStepLimitMs)
            step(s, KCL_TCP_MASTERS_FAILED, now);
        return;
    case KCL_TCP_QUERY:
        if (kcl_ClientFreshGroup(s->pre.uid, vpg) && kcl_ClientCopyGroup(s, vpg)) {
            for (TConnection *&c : s->masterTcp)
                kcl_CloseTcp(&c);
            step(s, KCL_TCP_GROUP, now);
        } else if (inStep > kStepLimitMs) {
            step(s, KCL_TCP_QUERY_FAILED, now);
        } else if (s->tcpStampMs == 0 || now - s->tcpStampMs >= kQueryEveryMs) {
            s->tcpStampMs = now;
            sendQueries(s);
        }
        return;
    case KCL_TCP_GROUP:
        openGroup(s);
        step(s, KCL_TCP_GROUP_WAIT, now);
        return;
    case KCL_TCP_GROUP_WAIT:
        if (markGroup(s, &open))
            step(s, KCL_TCP_PRECHECK, now);
        else if (!open || inStep > kStepLimitMs)
            step(s, KCL_TCP_GROUP_FAILED, now);
        return;
    case KCL_TCP_PRECHECK:
        markGroup(s, &open);
        if (inStep > kStepLimitMs) {
            step(s, KCL_TCP_PRECHECK_FAILED, now);
        } else if (s->tcpStampMs == 0 ||
                   now - s->tcpStampMs >= (s->deviceCheck ? kDeviceCheckEveryMs : kPreCheckEveryMs)) {
            s->tcpStampMs = now;
            if (s->deviceCheck)
                sendDeviceChecks(s);
            else
                sendPreChecks(s);
        }
        return;
    case KCL_TCP_PRECHECKED:
        if (!s->pre.onlineCheck && takeOver(s, now))
            step(s, KCL_TCP_RELAY, now);
        return;
    case KCL_TCP_RELAY:
        if (inStep > kStepLimitMs)
            step(s, KCL_TCP_RELAY_FAILED, now);
        else
            sendRelayRequests(s, now);
        return;
    case KCL_TCP_RELAY_ANSWERED:
        // Each repeat has the relay send its allocation again: a lost one
        // is made up.
        if (inStep > kStepLimitMs)
            step(s, KCL_TCP_RELAY_LOST, now);
        else
            sendRelayRequests(s, now);
        return;
    default: SessionTaskDeleteNode(&s->pre.tasks, task, 1); return;
    }
}

} // namespace

int kcl_ClientTcpRoadStart(KCLSession *s, int sid)
{
    uint16_t vpg[3];
    step(s, kcl_ClientFreshGroup(s->pre.uid, vpg) && kcl_ClientCopyGroup(s, vpg) ? KCL_TCP_GROUP : KCL_TCP_MASTERS,
         kcl_NowMs());
    KiteTask *t = kite_TaskMng_Create(kTcpTickMs, 0, sid, tcpRoadTask, nullptr);
    if (t == nullptr)
        return KCL_ER_FAIL_CREATE_TASK;
    SessionTaskAddNode(&s->pre.tasks, KCL_TASK_TCP_ROAD, t);
    return 0;
}

bool kcl_WorksThroughTcp() { return gTcpMode || gKcl.tcpRelayOnly; }

int CheckTCPConnectState(const KCLSession *s)
{
    bool tcpOnly = kcl_WorksThroughTcp();
    switch (s->tcpPathState) {
    case KCL_TCP_RELAY_CONNECTED: return s->pre.inUse == KCL_SESSION_CONNECTED ? 1 : 0;
    case KCL_TCP_MASTERS_FAILED: return tcpOnly ? KCL_ER_TCP_MASTERS : KCL_ER_TCP_NO_CONNECTION;
    case KCL_TCP_GROUP_FAILED: return KCL_ER_TCP_NO_CONNECTION;
    case KCL_TCP_QUERY_FAILED: return tcpOnly ? KCL_ER_TCP_MASTERS : KCL_ER_NO_QUERY_ANSWER;
    case KCL_TCP_PRECHECK_FAILED: return kcl_ClientNoRelayServer(s) ? KCL_ER_NO_RELAY_SERVER : KCL_ER_TCP_NO_PRECHECK;
    case KCL_TCP_RELAY_FAILED:
    case KCL_TCP_RELAY_LOST: return KCL_ER_NO_P2P_OR_RELAY;
    default: return 0;
    }
}

void kcl_OnTcpRelayAnswered(KCLSession *s)
{
    if (s->tcpPathState == KCL_TCP_RELAY)
        step(s, KCL_TCP_RELAY_ANSWERED, kcl_NowMs());
}
