// The viewer side of the local network: LAN search for devices, and the
// connect by UID, whose LAN road (search with the connection ID, the
// device's grant, the confirm) runs beside the internet road of
// kcl_client_road.cpp.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_wakeup.h"

namespace {

// Used when gKcl.lanTimeout is negative; a positive setting replaces it, and 0 turns the LAN road
// of a connect off.
constexpr int kLanSearchLifetimeMs = 60000;

// Results of the search that is running (under gSessionLock).
struct SearchState {
    // While this or taskRunning is set, kcl_OnLanAnswer turns search answers into results instead
    // of offering them to a connecting session, and neither kind of search can start.
    bool collecting = false;   // KCL_Lan_Search* is waiting
    bool taskRunning = false;  // KCL_Search_Device_Start*
    // Outlives the background task, so the results can still be fetched after it expires; a stop
    // or the next search empties it.
    std::vector<KCLSearchDeviceInfo> results;
    KiteTask *task = nullptr;
    uint16_t port = 0;
    uint32_t runs = 0;
};
SearchState gSearch;
// Recursive because a connect without a reserved session holds it for its whole run and locks it
// again around the socket creation.
std::recursive_mutex gConnectMutex;
// Low half of the first connection ID word. It is seeded with a random value once and then counts
// up by one per prepared connect, wrapping after 0xFFFF.
uint16_t gConnectCounter;
bool gConnectCounterSet;

void sleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

void broadcast(uint8_t *msg, int len)
{
    Broadcast_Message_By_Netmask(gKcl.udp, msg, len, htons(gKcl.lanPort), 0);
}

void sendPlainSearch()
{
    KCLLanRequest r{};
    r.cmd = KCL_CMD_LAN_SEARCH;
    r.plain = true;
    uint8_t msg[128];
    broadcast(msg, kcl_BuildLanRequest(msg, &r));
}

// One run of the device search: plain, grouped and port searches in turn.
void searchTask(KiteTask *task, uint32_t, uint16_t, void *, int expired)
{
    uint8_t msg[128];
    KCLLanRequest r{};
    // A cycle has 16 runs: run 0 sends the plain search, runs 1 to 15 ask for groups 1 to 15, and
    // run 16 is plain again. At a 50 ms interval that takes about 800 ms.
    uint32_t group = gSearch.runs % 16;
    if (group == 0) {
        r.cmd = KCL_CMD_LAN_SEARCH;
        r.plain = true;
        r.searchMode = 1;
    } else {
        r.cmd = KCL_CMD_LAN_SEARCH_GROUP;
        r.group = group;
    }
    broadcast(msg, kcl_BuildLanRequest(msg, &r));
    // The port search goes out in addition to the plain or group request, on every run.
    if (gSearch.port != 0) {
        KCLLanRequest p{};
        p.cmd = KCL_CMD_LAN_SEARCH_PORT;
        p.port = gSearch.port;
        broadcast(msg, kcl_BuildLanRequest(msg, &p));
    }
    gSearch.runs++;
    // The last run still sends its requests. Forgetting the task here keeps a later
    // KCL_Search_Device_Stop from deleting one that has ended, while the results stay readable.
    if (expired) {
        gSearch.taskRunning = false;
        gSearch.task = nullptr;
    }
    (void)task;
}

// A device answers many of the repeated requests, so an answer with the same UID, address and port
// as a stored one is dropped. The first entry stays, with its name and its newFlag.
void addResult(const KclRx &rx)
{
    KCLSearchDeviceInfo e{};
    rx.pl.text(0, KCL_UID_SIZE, e.uid);
    snprintf(e.ip, sizeof e.ip, "%s", rx.src);
    e.port = ntohs(rx.srcPort);
    rx.pl.text(36, 128, e.deviceName);
    e.newFlag = 1;
    for (const KCLSearchDeviceInfo &r : gSearch.results)
        if (strncmp(r.uid, e.uid, KCL_UID_SIZE) == 0 && strcmp(r.ip, e.ip) == 0 && r.port == e.port)
            return;
    gSearch.results.push_back(e);
}

// Runs a search of timeoutMs, a request every intervalMs, and hands the
// results to fill(i, result).
template <class Fill> int collect(int capacity, int timeoutMs, int intervalMs, Fill fill)
{
    if (capacity <= 0 || timeoutMs <= 0 || intervalMs <= 0)
        return KCL_ER_INVALID_ARG;
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (kcl_CreateMainSocket() != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    {
        // The check and the claim share one lock, so two callers cannot both start a search.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        if (gSearch.collecting || gSearch.taskRunning)
            return KCL_ER_SEARCH_RUNNING;
        gSearch.collecting = true;
        gSearch.results.clear();
    }
    // The time-out is counted in whole intervals: 120 ms with an interval of 50 sends requests at
    // 0, 50 and 100 and waits about 150 ms. The lock is released before each sleep so that answers
    // can be stored meanwhile.
    for (int waited = 0; waited < timeoutMs && kcl_Running(); waited += intervalMs) {
        {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            sendPlainSearch();
        }
        sleepMs(intervalMs);
    }
    // The lock is held from here to the return, so fill runs under it and no answer can change the
    // list during the copy. Results beyond the capacity are dropped.
    ScopedLock<TtkMutex> lock(&gSessionLock);
    gSearch.collecting = false;
    int n = 0;
    for (const KCLSearchDeviceInfo &r : gSearch.results) {
        if (n >= capacity)
            break;
        fill(n++, r);
    }
    gSearch.results.clear();
    return n;
}

// No relay server: the servers that said what they are are masters (0x229)
// and the relay request found no relay in time. Asked only once a relay
// request is out (UDP, or over TCP from state 13), so a connect that may
// still go direct is not failed by a master's answer alone.
bool noRelayServer(const KCLSession *s, uint32_t limitMs)
{
    bool tcpRelay = s->tcpPathState >= KCL_TCP_RELAY;
    // Without a relay request by either road there is nothing to time yet.
    if (s->udpRelayState == KCL_RELAY_NONE && !tcpRelay)
        return false;
    if (s->udpRelayState > 2 || s->tcpPathState == KCL_TCP_RELAY_ANSWERED ||
        s->tcpPathState == KCL_TCP_RELAY_CONNECTED || (s->pre.onlineCheck == 0 && KCL_Get_Auto_WakeUp() == 1))
        return false;
    uint32_t now = kcl_NowMs();
    // The UDP relay request sets the clock when there is one, otherwise the current TCP step does.
    // The unsigned subtraction stays right when the millisecond counter wraps.
    uint32_t t = s->udpRelayState != KCL_RELAY_NONE ? now - s->relayStartMs : now - s->tcpStepMs;
    bool anyAddress = false;
    bool allMasters = true;
    const KCLServerEntry *fastest = nullptr;
    for (int i = 0; i < s->serverCount; i++) {
        const KCLServerEntry &e = s->servers[i];
        if (e.addr.port == 0)
            continue;
        anyAddress = true;
        allMasters = allMasters && e.type == KCL_SERVER_MASTER;
        bool answered = e.type == KCL_SERVER_MASTER || e.type == KCL_SERVER_ANSWERED;
        // Only servers that answered, with a delay from 0 to 599999 ms, compete; on equal delays
        // the earlier entry stays.
        if (answered && e.delay >= 0 && e.delay < 600000 && (fastest == nullptr || e.delay < fastest->delay))
            fastest = &e;
    }
    // limitMs counts only when every server with an address is a master. A mixed list needs more
    // than 2000 ms and a master as the fastest server, whatever the limit. With no addresses at
    // all the result is false.
    if (anyAddress && allMasters)
        return t > limitMs;
    return t > 2000 && fastest != nullptr && fastest->type == KCL_SERVER_MASTER;
}

// Builds the request that carries the connection ID: kind 1 is the broadcast search, kind 2 the
// confirm that answers a device's grant.
void lanRequest(KCLSession *s, uint32_t kind, uint8_t *msg, int *len)
{
    KCLLanRequest r{};
    r.cmd = KCL_CMD_LAN_SEARCH;
    r.uid = s->pre.uid;
    r.connId[0] = s->pre.id.w1;
    r.connId[1] = s->pre.id.w2;
    r.kind = kind;
    r.port = s->pre.requestedPort;
    // The session keeps 8 key bytes; the ninth byte here terminates them. The copy only has to
    // live until the message is built, and without a key r.key stays null.
    char key[9] = {};
    if (s->keyGiven) {
        memcpy(key, s->key, 8);
        r.key = key;
    }
    *len = kcl_BuildLanRequest(msg, &r);
}

// The LAN search task of a connecting session (user data: none, the SID in
// the argument).
void lanSearchTask(KiteTask *task, uint32_t, uint16_t sid, void *, int expired)
{
    KCLSession *s = kcl_Session(sid);
    // The task knows its session only by number, and the slot may have been freed or taken by a
    // device-side session since. The task then ends without touching it.
    if (s == nullptr || s->pre.inUse == KCL_SESSION_FREE || s->pre.deviceSide != 0) {
        kite_TaskMng_Delete(task);
        return;
    }
    // Marking the LAN road as ended lets the connect loop report the internet road's error. A road
    // that has already connected keeps its state.
    if (expired) {
        if (s->lanState != KCL_LAN_CONNECTED)
            s->lanState = KCL_LAN_ENDED;
        SessionTaskDeleteNode(&s->pre.tasks, task, 0);
        return;
    }
    uint8_t msg[128];
    int len = 0;
    switch (s->lanState) {
    case KCL_LAN_SEARCHING:
    // A punched session keeps searching, since the knock exchange has not completed the connect
    // yet.
    case KCL_LAN_PUNCHED:
        lanRequest(s, 1, msg, &len);
        broadcast(msg, len);
        break;
    case KCL_LAN_CONNECTED:
        SessionTaskDeleteNode(&s->pre.tasks, task, 1);
        break;
    default:
        break;
    }
}

// The UDP and TCP roads to the masters: connected when either is, ended
// when both are, with the UDP road's error once a master answered by UDP or
// when the masters' names could not be resolved. Working through TCP only
// the TCP road runs.
int internetRoadCheck(KCLSession *s)
{
    // Both roads are checked before either result is judged, and the failure of one is held back
    // while the other still returns 0.
    int tcp = CheckTCPConnectState(s);
    if (kcl_WorksThroughTcp())
        return tcp;
    int udp = kcl_ClientRoadCheck(s);
    if (udp == 1 || tcp == 1)
        return 1;
    if (udp < 0 && tcp < 0)
        return s->masterHeard || udp == KCL_ER_RESOLVE_FAILED ? udp : tcp;
    return 0;
}

// Takes gSessionLock itself; the connect calls it after its own locked blocks have ended.
void releaseSession(int sid)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (KCLSession *s = kcl_Session(sid))
        kcl_SessionReset(s);
}

} // namespace

// Fills a fresh session and starts its roads: the LAN task first, then UDP, then TCP.
// KCL_Connect_UDP calls it under gSessionLock. A key must have at least 8 bytes. When it returns
// an error the session has already been reset, so the caller must not go on using it.
int kcl_ClientPrepare(KCLSession *s, const char *uid, uint16_t port, const char *key, uint32_t startMs, bool lanSearch)
{
    int sid = FindSID_BySessionInfo(s);
    // The UID is stored in upper case because kcl_OnLanAnswer compares it with the device's answer
    // case by case. The cast is needed since toupper is undefined for negative char values.
    for (int i = 0; i < KCL_UID_SIZE; i++)
        s->pre.uid[i] = static_cast<char>(toupper(static_cast<unsigned char>(uid[i])));
    s->pre.deviceSide = 0;
    s->pre.requestedPort = port;
    s->connectStartMs = startMs;
    if (key != nullptr) {
        s->keyGiven = 1;
        memcpy(s->key, key, 8);
    }
    if (!gConnectCounterSet) {
        gConnectCounter = GenShortRandomID();
        gConnectCounterSet = true;
    }
    // The upper half comes from hwid16 and the lower half from the counter: hwid16 0x1234 with
    // counter 5 gives 0x12340005. Successive connects thus get different IDs, and an answer can be
    // matched to its own attempt.
    uint32_t w1 = static_cast<uint32_t>(gsLocalNetworkInfo.hwid16) << 16 | gConnectCounter++;
    RandomIDValueUpdate(&s->pre.id, KCL_ID_FULL, w1, gsLocalNetworkInfo.hwid32);
    s->pathCompleted = 1;
    int lanTime = gKcl.lanTimeout;
    // KCL_LAN_OFF counts as an ended road in the connect loop, so an internet failure then ends
    // the connect at once.
    if (lanTime == 0 || !lanSearch) {
        s->lanState = KCL_LAN_OFF;
    } else {
        s->lanState = KCL_LAN_SEARCHING;
        KiteTask *t = kite_TaskMng_Create(100, lanTime > 0 ? static_cast<uint32_t>(lanTime) : kLanSearchLifetimeMs,
                                          static_cast<uint16_t>(sid), lanSearchTask, nullptr);
        if (t == nullptr) {
            kcl_SessionReset(s);
            return KCL_ER_FAIL_CREATE_TASK;
        }
        SessionTaskAddNode(&s->pre.tasks, KCL_TASK_LAN_SEARCH, t);
    }
    // The names are resolved only when no master address is known yet.
    if (kcl_MasterList(nullptr, 0) <= 0)
        KCL_Resolve_MasterServer_Name(0);
    // Working through TCP only, the UDP road is skipped and counts as started. When the UDP road
    // fails to start, TCP is not tried and the session is reset.
    int road = kcl_WorksThroughTcp() ? 0 : kcl_ClientRoadStart(s, sid);
    if (road == 0)
        road = kcl_ClientTcpRoadStart(s, sid);
    if (road != 0)
        kcl_SessionReset(s);
    return road;
}

// The order of the tests is the priority of the errors: when several flags are set, the first
// match is what the connect returns. 0 means the connect may go on.
int CheckConnectErrors(KCLSession *s)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (_IsStopSearchDevice(s) != 0)
        return KCL_ER_CONNECT_STOPPED;
    const KCLClientFlags &f = s->flags;
    // The version splits one flag into two errors: a peer below 7 is reported as not listening, a
    // newer one as out of sessions.
    if (f.peerNoFree)
        return s->pre.peerVersion < 7 ? KCL_ER_DEVICE_NOT_LISTENING : KCL_ER_DEVICE_MAX_SESSION;
    if (f.peerBusy)
        return KCL_ER_DEVICE_MAX_SESSION;
    if (f.uidRefused)
        return KCL_ER_INVALID_UID;
    if (f.advanceRefused || f.offline)
        return KCL_ER_DEVICE_OFFLINE;
    if (f.relayRefused)
        return KCL_ER_RELAY_REFUSED;
    // A busy relay is an error only once the connect has moved on to the relay; before that
    // another road may still succeed.
    if (f.relayBusy && (s->udpRelayState > 1 || s->tcpPathState > KCL_TCP_RELAY))
        return KCL_ER_RELAY_BUSY;
    if (noRelayServer(s, 2000))
        return KCL_ER_NO_RELAY_SERVER;
    if (f.peerRefused)
        return KCL_ER_PEER_REFUSED;
    if (f.relayEnd == 2)
        return KCL_ER_WRONG_KEY;
    if (f.relayEnd == 3)
        return KCL_ER_KEY_NOT_USED;
    return 0;
}

// With limit 0 a list of masters alone counts as having no relay as soon as 1 ms has passed; a
// mixed list still needs its 2000 ms.
bool kcl_ClientNoRelayServer(const KCLSession *s) { return noRelayServer(s, 0); }

int kcl_ClientInternetCheck(KCLSession *s) { return internetRoadCheck(s); }

// ---- LAN answers ------------------------------------------------------------------------------------------

namespace {

// A device that answers a search with its UID alone (36 or 168 bytes) takes
// no LAN connect: the connecting session punches it and knocks in the short
// form, and the knock exchange completes the connect.
void punchOnSearchAnswer(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    KCLSession *s = kcl_ConnectingClient(uid);
    if (s == nullptr || s->lanState == KCL_LAN_ENDED)
        return;
    // An online check only wants to know that the device answers: 2 records that, and no punch or
    // knock is sent.
    if (s->pre.onlineCheck) {
        s->pre.onlineCheck = 2;
        return;
    }
    // The state changes on the first answer only, but the knock below is sent for each later one
    // too.
    if (s->lanState == KCL_LAN_SEARCHING) {
        s->lanState = KCL_LAN_PUNCHED;
        s->alivePace = 50;
    }
    char carried[INET_ADDRSTRLEN];
    uint16_t carriedPort = 0;
    // The answer carries a socket address at offset 20. When it cannot be read, or differs from
    // where the datagram came from, a viewer punch holding those bytes goes to the real source
    // before the knock.
    if (!kcl_ParseSockaddr16(rx.pl.p + 20, carried, sizeof carried, &carriedPort) || carriedPort != rx.srcPort ||
        strcmp(carried, rx.src) != 0) {
        uint8_t msg[64];
        int len = kcl_BuildViewerPunch(msg, s->pre.uid, rx.pl.p + 20);
        kcl_SendMessage(gKcl.udp, msg, len, rx.src, rx.srcPort);
    }
    kcl_ClientShortKnock(s, rx.src, rx.srcPort);
}

} // namespace

// Sorts answers by payload length: 36 or 168 bytes is a search answer, 184 bytes a full answer
// with the connection ID at 172 and 176 and a result at 180. Result 1 is the device's grant, 3 to
// 6 are refusals. Answers that match no waiting session are dropped.
void kcl_OnLanAnswer(const KclRx &rx)
{
    uint32_t result = rx.pl.u32(180);
    bool searchForm = rx.pl.len == 36 || rx.pl.len == 168;
    if ((searchForm || (rx.pl.len == 184 && result == 0)) && (gSearch.collecting || gSearch.taskRunning)) {
        addResult(rx);
        return;
    }
    if (searchForm) {
        punchOnSearchAnswer(rx);
        return;
    }
    if (rx.pl.len != 184)
        return;
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_FULL, rx.pl.u32(172), rx.pl.u32(176));
    // A zero ID belongs to no connect, and one in the recent list must not be matched to a session
    // again.
    if (id.w1 == 0 || kcl_RecentIdContains(&id))
        return;
    int sid = kcl_FindSessionById(&id, 2);
    if (sid < 0)
        return;
    KCLSession *s = &gKcl.sessions[sid];
    char uid[KCL_UID_SIZE + 1];
    rx.pl.text(0, KCL_UID_SIZE, uid);
    // The ID alone is not enough: the session must be a viewer's and the UID must be the one it
    // asked for.
    if (s->pre.deviceSide != 0 || strncmp(s->pre.uid, uid, KCL_UID_SIZE) != 0)
        return;
    if (s->pre.onlineCheck) {
        s->pre.onlineCheck = 2;
        return;
    }
    switch (result) {
    case 1: {
        int st = s->lanState;
        // Devices may repeat the grant. Once the LAN road is connected, ended or off, a further
        // one must not send another confirm or register the path again.
        if (st == KCL_LAN_NONE || st == KCL_LAN_OFF || st == KCL_LAN_CONNECTED || st == KCL_LAN_ENDED ||
            s->pre.inUse >= KCL_SESSION_CLOSED_BY_PEER)
            return;
        // Without a key, a grant from version 22 or lower is not accepted. While still searching,
        // relayEnd 3 makes the connect fail with KCL_ER_KEY_NOT_USED.
        if (!s->keyGiven && rx.h->version <= 22) {
            if (st == KCL_LAN_SEARCHING)
                s->flags.relayEnd = 3;
            return;
        }
        // This route bit turns the grant into a refusal. Versions up to 6 set peerNoFree and later
        // ones peerBusy, which CheckConnectErrors reports as different errors.
        if (rx.h->route & 0x200) {
            if (rx.h->version <= 6)
                s->flags.peerNoFree = 1;
            else
                s->flags.peerBusy = 1;
            return;
        }
        uint8_t msg[128];
        int len = 0;
        // The confirm goes straight to the device that granted, not to the whole network.
        lanRequest(s, 2, msg, &len);
        kcl_SendMessage(gKcl.udp, msg, len, rx.src, rx.srcPort);
        s->rttMs = kcl_NowMs() - s->connectStartMs;
        s->connectionMode = kcl_IsLocalAddress(rx.src) ? KCL_MODE_LAN : KCL_MODE_P2P;
        memcpy(s->pre.uid, uid, KCL_UID_SIZE);
        s->pre.peerVersion = rx.h->version;
        s->peerPartial = (rx.h->flags & KCL_FLAG_SENT) ? 1 : 0;
        s->pre.peerSdkVersion = rx.pl.u32(168);
        kcl_ClearArrivalChannel(s, rx.h->channel);
        kcl_RegisterPath(s, KCL_PATH_LAN, &rx.from, rx.conn);
        s->pre.lanAddr = rx.from;
        // Read by two others: lanSearchTask stops broadcasting, and the connect loop takes the LAN
        // road once the session itself is connected too.
        s->lanState = KCL_LAN_CONNECTED;
        s->deviceHeard = 1;
        s->pathCompleted = 2;
        SendConnectResult(sid, 0, KCL_MODE_P2P, nullptr, 0, 0);
        return;
    }
    case 3:
    case 4:
    case 5:
    case 6:
        // A refusal counts only while nothing has answered better; after a punch or a grant it is
        // ignored.
        if (s->lanState != KCL_LAN_SEARCHING)
            return;
        s->pre.peerVersion = rx.h->version;
        // Results 5 and 6 are shifted down by 3: 5 gives relayEnd 2, reported as KCL_ER_WRONG_KEY,
        // and 6 gives relayEnd 3, reported as KCL_ER_KEY_NOT_USED.
        if (result == 3)
            s->flags.peerBusy = 1;
        else if (result == 4)
            s->flags.peerRefused = 1;
        else
            s->flags.relayEnd = static_cast<int>(result) - 3;
        return;
    default:
        return;
    }
}

// The stop ends only a background search, so the flag of a waiting KCL_Lan_Search is cleared
// separately. The stop comes first because it takes the lock itself.
void kcl_ClientDeInit()
{
    KCL_Search_Device_Stop();
    ScopedLock<TtkMutex> lock(&gSessionLock);
    gSearch.collecting = false;
    gSearch.results.clear();
}

// ---- search API ---------------------------------------------------------------------------------------------------

int KCL_Lan_Search(KCLLanSearchInfo *entries, int capacity, int timeoutMs)
{
    if (entries == nullptr)
        return KCL_ER_INVALID_ARG;
    // A negative capacity would become a huge size here, so it skips the clearing and collect()
    // refuses it.
    if (capacity > 0)
        memset(entries, 0, sizeof *entries * static_cast<size_t>(capacity));
    return collect(capacity, timeoutMs, 50, [&](int i, const KCLSearchDeviceInfo &r) {
        snprintf(entries[i].uid, sizeof entries[i].uid, "%s", r.uid);
        snprintf(entries[i].ip, sizeof entries[i].ip, "%s", r.ip);
        entries[i].port = r.port;
    });
}

int KCL_Lan_Search2_Ex(KCLLanSearchInfo2 *entries, int capacity, int timeoutMs, int intervalMs)
{
    if (entries == nullptr)
        return KCL_ER_INVALID_ARG;
    if (capacity > 0)
        memset(entries, 0, sizeof *entries * static_cast<size_t>(capacity));
    return collect(capacity, timeoutMs, intervalMs, [&](int i, const KCLSearchDeviceInfo &r) {
        snprintf(entries[i].uid, sizeof entries[i].uid, "%s", r.uid);
        snprintf(entries[i].ip, sizeof entries[i].ip, "%s", r.ip);
        entries[i].port = r.port;
        snprintf(entries[i].deviceName, sizeof entries[i].deviceName, "%s", r.deviceName);
    });
}

int KCL_Lan_Search2(KCLLanSearchInfo2 *entries, int capacity, int timeoutMs)
{
    return KCL_Lan_Search2_Ex(entries, capacity, timeoutMs, 50);
}

int KCL_Search_Device_Start_ByPort(int durationMs, int intervalMs, uint16_t port)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (durationMs < 0 || intervalMs < 0)
        return KCL_ER_INVALID_ARG;
    if (kcl_CreateMainSocket() != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (gSearch.taskRunning || gSearch.collecting)
        return KCL_ER_SEARCH_RUNNING;
    // An interval of 0 means 50 ms, and 1 to 9 are raised to 10: a caller asking for 3 gets 10.
    uint32_t interval = intervalMs == 0 ? 50 : (intervalMs < 10 ? 10 : static_cast<uint32_t>(intervalMs));
    gSearch.results.clear();
    gSearch.results.reserve(10);
    gSearch.port = port;
    gSearch.runs = 0;
    gSearch.task = kite_TaskMng_Create(interval, static_cast<uint32_t>(durationMs), 0, searchTask, nullptr);
    if (gSearch.task == nullptr)
        return KCL_ER_FAIL_MALLOC;
    gSearch.taskRunning = true;
    return 0;
}

int KCL_Search_Device_Start(int durationMs, int intervalMs)
{
    return KCL_Search_Device_Start_ByPort(durationMs, intervalMs, 0);
}

// Mode 0 returns only entries not handed out before, mode 1 returns all; both mark what they
// return as seen. It also works after the search has expired, until the results are cleared.
int KCL_Search_Device_Result(KCLSearchDeviceInfo *buf, int capacity, int mode)
{
    if (buf == nullptr || capacity <= 0 || (mode != 0 && mode != 1))
        return KCL_ER_INVALID_ARG;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (!gSearch.taskRunning && gSearch.results.empty())
        return KCL_ER_NO_SEARCH;
    int n = 0;
    // Entries that do not fit keep their flag. With 5 new results and room for 3, one mode 0 call
    // returns 3 and the next the other 2.
    for (KCLSearchDeviceInfo &r : gSearch.results) {
        if (n >= capacity)
            break;
        if (mode == 0 && !r.newFlag)
            continue;
        // Cleared before the copy, so the caller sees newFlag as 0 in each entry.
        r.newFlag = 0;
        buf[n++] = r;
    }
    return n;
}

int KCL_Search_Device_Stop()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    // A search that has expired can still be stopped, which is how its results are dropped.
    if (!gSearch.taskRunning && gSearch.results.empty())
        return KCL_ER_NO_SEARCH;
    kite_TaskMng_DeleteIfExist(&gSearch.task);
    gSearch.taskRunning = false;
    gSearch.results.clear();
    return 0;
}

// ---- connect API -------------------------------------------------------------------------------------------------

int KCL_Connect_UDP(const char *uid, int sid, uint16_t port, const KCLConnectOptions *options)
{
    // Blocks until the connect succeeds, returning the SID, or fails, returning an error with the
    // session released. A negative sid allocates a session; otherwise it must be one reserved and
    // still unused. The time-out runs from entry, so socket creation and name lookup count too.
    const char *key = options != nullptr ? options->key : nullptr;
    int timeoutSeconds = options != nullptr ? options->timeoutSeconds : 0;
    uint32_t start = kcl_NowMs();
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (!kcl_ValidUid(uid)) {
        if (sid >= 0)
            releaseSession(sid);
        return KCL_ER_INVALID_UID;
    }
    std::unique_lock<std::recursive_mutex> connectLock(gConnectMutex, std::defer_lock);
    bool reserved = sid >= 0;
    if (!reserved) {
        // Held until the function returns, so connects without a reserved session run one after
        // another. Reserved sessions do not take it for their wait and can connect in parallel.
        connectLock.lock();
        gKcl.connectStop = 0;
        ScopedLock<TtkMutex> lock(&gSessionLock);
        sid = kcl_AllocSession();
        if (sid < 0)
            return KCL_ER_EXCEED_MAX_SESSION;
    } else {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        KCLSession *s = kcl_Session(sid);
        // The slot must be reserved but not yet have a connection; otherwise it belongs to
        // something else and is left untouched.
        if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTING || s->cur.conn != nullptr)
            return KCL_ER_INVALID_SID;
        s->hasOwnStop = 1;
    }
    int ret;
    {
        std::lock_guard<std::recursive_mutex> socketLock(gConnectMutex);
        ret = kcl_CreateMainSocket();
    }
    if (ret != 0) {
        releaseSession(sid);
        return ret;
    }
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        int ret = kcl_ClientPrepare(kcl_Session(sid), uid, port, key, start, true);
        // No release here: kcl_ClientPrepare has already reset the session.
        if (ret != 0)
            return ret;
    }
    for (;;) {
        // The sleep is outside the lock, so that the LAN task and the answer handlers can advance
        // the session between two looks.
        sleepMs(10);
        int err;
        {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            KCLSession *s = kcl_Session(sid);
            if (s == nullptr)
                return KCL_ER_NOT_INITIALIZED;
            // Errors are looked at first, then success, then the time-out, so a connect that
            // completes in the same round as its deadline still succeeds.
            err = CheckConnectErrors(s);
            int road = err == 0 ? internetRoadCheck(s) : 0;
            bool lanConnected = s->lanState == KCL_LAN_CONNECTED && s->pre.inUse == KCL_SESSION_CONNECTED;
            if (err == 0 && (lanConnected || road == 1)) {
                // The search tasks go first so that they send nothing more for this session. Then
                // the peer is told, and the connections other than the chosen one are closed.
                SessionTaskCleanAllNodes(&s->pre.tasks);
                SendConnectSuccess(s);
                kcl_ClientCloseConnections(s, s->cur.conn);
                kcl_ClientKnockRepeatStart(s);
                return sid;
            }
            // The LAN and internet roads run side by side: the connect fails
            // once both have ended.
            if (err == 0 && road < 0 && (s->lanState == KCL_LAN_ENDED || s->lanState == KCL_LAN_OFF))
                err = road;
            // Elapsed time is compared in milliseconds: 30 seconds fails from 30000 ms on. 0 or a
            // negative value sets no limit.
            if (err == 0 && timeoutSeconds > 0 && kcl_NowMs() - start >= static_cast<uint32_t>(timeoutSeconds) * 1000)
                err = KCL_ER_TIMEOUT;
        }
        if (err != 0) {
            // Sent before the release, because the reset clears the session the message is about.
            SendConnectResult(sid, err, -1, nullptr, 0, 0);
            releaseSession(sid);
            return err;
        }
    }
}

int KCL_Connect_ByUID(const char *uid) { return KCL_Connect_UDP(uid, -1, 0, nullptr); }

int KCL_Connect_ByUIDEx(const char *uid, int sid, const KCLConnectOptions *options)
{
    // The size field must match this build's structure, so options laid out differently are
    // refused before any other field is read.
    if (options == nullptr || options->size != sizeof(KCLConnectOptions))
        return KCL_ER_INVALID_ARG;
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (sid >= gKcl.sessionCount)
        return KCL_ER_INVALID_SID;
    if (!kcl_ValidUid(uid)) {
        if (sid >= 0) {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            if (KCLSession *s = kcl_Session(sid))
                kcl_SessionReset(s);
        }
        return KCL_ER_INVALID_UID;
    }
    // Each byte of the key field must be a letter or digit, so a shorter key padded with NULs is
    // refused.
    for (char c : options->key)
        if (!isalnum(static_cast<unsigned char>(c)))
            return KCL_ER_INVALID_ARG;
    if (options->zero != 0)
        return KCL_ER_INVALID_ARG;
    return KCL_Connect_UDP(uid, sid < 0 ? -1 : sid, 0, options);
}

int KCL_Connect_ByUID_Parallel(const char *uid, int sid)
{
    if (sid >= gKcl.sessionCount)
        return KCL_ER_EXCEED_MAX_SESSION;
    return KCL_Connect_ByUID_Parallel_ByPort(uid, sid, 0);
}

int KCL_Connect_ByUID_Parallel_ByPort(const char *uid, int sid, uint16_t port)
{
    // -64 asks for a newly allocated session, like KCL_Connect_ByUID but with a port.
    if (sid == -64)
        return KCL_Connect_UDP(uid, -1, port, nullptr);
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        KCLSession *s = kcl_Session(sid);
        // KCL_Connect_UDP repeats this test under the lock, since the session may change once the
        // lock is released here.
        if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTING)
            return KCL_ER_INVALID_SID;
    }
    return KCL_Connect_UDP(uid, sid, port, nullptr);
}

// Reserves a session for a parallel connect. The slot stays taken until a connect uses it or it is
// released.
int KCL_Get_SessionID()
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int sid = kcl_AllocSession();
    return sid >= 0 ? sid : KCL_ER_EXCEED_MAX_SESSION;
}

int KCL_Connect_Stop_BySID(int sid)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return KCL_ER_INVALID_SID;
    // Only the flag is set: the call does not wait, and the session is not reset here.
    s->stop = 1;
    return 0;
}
