// Device login: master domain names and their resolution, the device query,
// hello and registration with the masters (UDP, with a TCP fallback), and
// the periodic tasks that keep the device registered.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_wakeup.h"
#include "kite_platform.h"

std::atomic<unsigned> gLoginFlags{0};
std::atomic<int> gLoginReplyCounter{0};
std::atomic<int> gUidRefused{0};
std::atomic<int> gLoginOffline{0};
std::atomic<int> gLoginAdvanceRefused{0};
std::atomic<int> gDailyUpdate{0};
std::atomic<int> gTcpMode{0};
std::atomic<int> gLoginRunning{0};
int gAuthMode = -1;
char gAuthKey[9];

namespace {

constexpr int kMaxMasters = 12;
constexpr uint32_t kReloginMs = 40000;
constexpr uint32_t kResolveMs = 43200000;
constexpr uint32_t kDailyMs = 86400000;
constexpr uint32_t kDailyQueryMs = 20000;
constexpr uint32_t kKeepNatMs = 5000;
constexpr uint32_t kGroupRetryMs = 300000;
constexpr uint32_t kGroupWaitMs = 90010; // 9001 checks 10 ms apart
constexpr uint32_t kQueryWatchMs = 30;
constexpr uint32_t kQueryWatchLifeMs = 30000;
constexpr const char *kRegionWords[5] = {"all", "cn", "eu", "us", "asia"};
constexpr const char *kServiceWords[5] = {"c-master", "d-master", "p2pod-master", "nbl-gateway", "p2pod-portal"};
// Suffixes of names built from a realm without a '.': reserved names that
// never resolve, so only a configured realm reaches a master.
constexpr const char *kSuffixA = ".kite-master.invalid";
constexpr const char *kSuffixB = ".kite-service.invalid";
constexpr const char *kSuffixC = ".kite-cn.invalid";

struct KCLMasterAddr {
    uint16_t family;
    uint16_t port;  // network order
    char addr[46];
};

struct Fallback {
    int region;
    KCLMasterAddr addr;
};

TtkMutex gResolveLock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, "kcl_resolve", 1};
KCLMasterAddr gP2PMasterAddrv6[kMaxMasters];
int gMasterCount;
int gResolveState;  // 0 not resolved, 1 resolved, 2 lookup failed
char gRealm[128];
int gRegion;
Fallback gFallback[8];
int gFallbackCount;
char gCacheName[512];
uint32_t gCacheMs;
KclHostList *gCache4;
KclHostList *gCache6;

std::atomic<int> gInvalidUidCount{0};
std::atomic<int> gResolverThreads{0};
void (*gLoginCallback)(int flags);
// The registration's counter and the local address it carries: written by
// the manager thread (hello replies), read by every sender.
std::atomic<uint32_t> gRegCounter{0};
std::atomic<uint32_t> gLocalIp{0};    // network order
std::atomic<uint16_t> gLocalPort{0};  // network order
uint32_t gReloginTotalMs;

KiteTask *gReloginTask;
KiteTask *gResolveTask;
KiteTask *gDailyTask;
KiteTask *gDailyQueryTask;
KiteTask *gKeepNatTask;
KiteTask *gQueryWatchTask; // the daily query's TCP connections
KiteTask *gGroupWatchTask; // a group connection attempt of the TCP mode
KiteTask *gGroupRetryTask; // the retry after an attempt where every connection failed

// TCP connections to masters: the query connections (one per master of the
// list), the connections of a group attempt (one per master of the group)
// and the group connection of the TCP mode, the first of an attempt that
// came up. Connections and pointers change under gTcpMutex, which is taken
// after gSessionLock when both are held.
enum { kTcpNone = 0, kTcpConnecting = 1, kTcpUp = 2, kTcpFailed = 3 };
struct TcpSlot {
    TConnection *conn;
    std::atomic<int> state;
};
std::mutex gTcpMutex;
TcpSlot gTcpSlots[kMaxMasters];
TcpSlot gGroupSlots[kMaxMasters];
TConnection *gMasterTcp;

void sleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// ---- master list -----------------------------------------------------------------------------------

int masterSnapshot(KCLMasterAddr *out)
{
    ScopedLock<TtkMutex> lock(&gResolveLock);
    memcpy(out, gP2PMasterAddrv6, sizeof gP2PMasterAddrv6);
    return gMasterCount;
}

void setResolveState(int state)
{
    ScopedLock<TtkMutex> lock(&gResolveLock);
    gResolveState = state;
    if (state == 0) {
        memset(gP2PMasterAddrv6, 0, sizeof gP2PMasterAddrv6);
        gMasterCount = 0;
    }
}

void takeFallbacks()
{
    ScopedLock<TtkMutex> lock(&gResolveLock);
    for (int i = 0; i < gFallbackCount && gMasterCount < kMaxMasters; i++)
        if (gFallback[i].region == gRegion)
            gP2PMasterAddrv6[gMasterCount++] = gFallback[i].addr;
}

// The master-list refresh of one service.
int refreshMasterList(int service)
{
    setResolveState(0);
    if (gRealm[0] == '\0') {
        // No realm: the configured fallback masters of the region, if any.
        takeFallbacks();
        ScopedLock<TtkMutex> lock(&gResolveLock);
        gResolveState = gMasterCount > 0 ? 1 : 2;
        return gMasterCount > 0 ? 0 : -1005;
    }
    char *name = nullptr;
    int ret = CreateDomainName(service, &name);
    if (ret != 0)
        return ret;
    ScopedLock<TtkMutex> lock(&gResolveLock);
    uint32_t now = kcl_NowMs();
    if (gCache4 == nullptr || strcmp(gCacheName, name) != 0 || now - gCacheMs > 4000 ||
        gCache4->count + (gCache6 ? gCache6->count : 0) == 0) {
        KclHostList *v4 = nullptr;
        KclHostList *v6 = nullptr;
        if (kcl_lookup_host(name, &v4, &v6) != 0) {
            gResolveState = 2;
            free(name);
            APP_LOG_ERROR("kcl: master name lookup failed");
            return -1;
        }
        kcl_free_host_list(gCache4);
        kcl_free_host_list(gCache6);
        gCache4 = v4;
        gCache6 = v6;
        snprintf(gCacheName, sizeof gCacheName, "%s", name);
        gCacheMs = now;
    }
    free(name);
    // A name may have IPv4 or IPv6 answers or both: masters of either family.
    int count = 0;
    kcl_update_ip(gCache4, gP2PMasterAddrv6, kMaxMasters, &count);
    kcl_update_ip(gCache6, gP2PMasterAddrv6, kMaxMasters, &count);
    gMasterCount = count;
    gResolveState = 1;
    return 0;
}

// The thread "kcl_rslv_mstr": one refresh of the master list, then it ends.
void kcl_thread_resolve_master_name(int service)
{
    kite_platform_set_thread_name("kcl_rslv_mstr");
    refreshMasterList(service);
    gResolverThreads--;
}

// ---- messages to masters -------------------------------------------------------------------------------

void masterText(const netaddr &a, char *text, uint16_t *port)
{
    kcl_NetaddrText(&a, text, 64, port);
}

void sendQuery(TConnection *conn, const char *dest, uint16_t port)
{
    uint8_t msg[64];
    int len = kcl_BuildDeviceQuery(msg, gDeviceUid);
    kcl_SendMessage(conn, msg, len, dest, port);
}

void sendHello(TConnection *conn, const char *dest, uint16_t port)
{
    uint8_t msg[64];
    int len = kcl_BuildHello(msg, 0, gKcl.shortRandomId, 0);
    kcl_SendMessage(conn, msg, len, dest, port);
}

bool answered(uint8_t version)
{
    return gAuthMode == 0 ? version > 22 : version != 0;
}

// Calls fn(address text, port, protocol version) for every master of the
// UID's group (by default the device's own) that has a port; -> how many.
template <class Fn>
int forEachGroupMaster(Fn fn, const char *uid = gDeviceUid)
{
    netaddr masters[64];
    uint8_t versions[64];
    int n = kcl_GroupMasters(uid, masters, versions, 64);
    int called = 0;
    for (int i = 0; i < n; i++) {
        char text[64];
        uint16_t port = 0;
        masterText(masters[i], text, &port);
        if (port != 0) {
            fn(text, port, versions[i]);
            called++;
        }
    }
    return called;
}

// One round to the device's group: the registration to masters that
// answered the hello, the hello again to the others.
void groupRound()
{
    forEachGroupMaster([](const char *text, uint16_t port, uint8_t version) {
        if (answered(version))
            kcl_SendRegistration(gKcl.udp, text, port);
        else
            sendHello(gKcl.udp, text, port);
    });
}

bool groupKnown()
{
    uint16_t vpg[3];
    if (!kcl_DeviceInfoGroup(gDeviceUid, vpg))
        return false;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    return kcl_FindGroup(vpg) != nullptr;
}

// ---- TCP fallback ------------------------------------------------------------------------------------------

void tcpConnected(TConnection *, void *user, int)
{
    static_cast<TcpSlot *>(user)->state = kTcpUp;
}

void tcpFailed(TConnection *, void *user, int)
{
    static_cast<TcpSlot *>(user)->state = kTcpFailed;
}

// A connection that came up and broke again before anyone took it: a master
// that was going away when the attempt began accepts and then resets it. The
// attempt must not take it for a live one.
void tcpBroken(TConnection *, int, void *user) { static_cast<TcpSlot *>(user)->state = kTcpFailed; }

TConnection *openTcp(const char *host, uint16_t portHost, TcpSlot *slot)
{
    slot->state = kTcpConnecting;
    TConnection *c = kcl_OpenMasterTcp(host, portHost, tcpConnected, tcpFailed, slot);
    if (c == nullptr)
        slot->state = kTcpFailed;
    else
        c->setErrorCallback(tcpBroken, slot);
    return c;
}

void closeSlots(TcpSlot *slots)
{
    for (int i = 0; i < kMaxMasters; i++) {
        kcl_CloseTcp(&slots[i].conn);
        slots[i].state = kTcpNone;
    }
}

void closeQueryConnections()
{
    std::lock_guard<std::mutex> lock(gTcpMutex);
    closeSlots(gTcpSlots);
}

// Opens the query connections without waiting (under gTcpMutex); -> the
// number opened.
int openQueryConnections(KCLMasterAddr *masters, int n)
{
    closeSlots(gTcpSlots);
    int opened = 0;
    for (int i = 0; i < n; i++) {
        gTcpSlots[i].conn = openTcp(masters[i].addr, kKclMasterTcpPorts[i % 5], &gTcpSlots[i]);
        opened += gTcpSlots[i].conn != nullptr;
    }
    return opened;
}

// Sends the device query over every query connection that is up and not
// yet queried (sent: per master).
void queryOverTcp(const KCLMasterAddr *masters, int n, bool *sent)
{
    std::lock_guard<std::mutex> lock(gTcpMutex);
    for (int i = 0; i < n; i++) {
        TcpSlot &s = gTcpSlots[i];
        if (s.state == kTcpUp && s.conn != nullptr && !sent[i]) {
            sendQuery(s.conn, masters[i].addr, htons(kKclMasterTcpPorts[i % 5]));
            sent[i] = true;
        }
    }
}

// The device query over TCP: one connection per master; -> 0 when the
// answer arrived.
int KCL_TcpConnectToMaster()
{
    KCLMasterAddr masters[kMaxMasters];
    int n = masterSnapshot(masters);
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        openQueryConnections(masters, n);
    }
    bool sent[kMaxMasters] = {};
    for (int waited = 0; waited < 10000 && kcl_Running(); waited += 30) {
        queryOverTcp(masters, n, sent);
        bool pending = false;
        for (int i = 0; i < n; i++)
            pending = pending || gTcpSlots[i].state == kTcpConnecting || gTcpSlots[i].state == kTcpUp;
        if (groupKnown() || !pending || _IsStopSearchDevice(nullptr) != 0)
            break;
        sleepMs(30);
    }
    closeQueryConnections();
    return groupKnown() ? 0 : -1;
}

// The query connections of the daily group update: the query goes over each
// as it comes up; they go once the answer came (the update flag cleared) or
// at the end of the task's life.
KCLMasterAddr gQueryMasters[kMaxMasters];
int gQueryMasterCount;
bool gQuerySent[kMaxMasters];

void queryWatchTask(KiteTask *task, uint32_t, uint16_t, void *, int expired)
{
    queryOverTcp(gQueryMasters, gQueryMasterCount, gQuerySent);
    if (gDailyUpdate && !expired)
        return;
    closeQueryConnections();
    kite_TaskMng_Delete(task);
    gQueryWatchTask = nullptr;
}

// -> 0 when query connections were opened (caller holds gSessionLock).
int KCL_TcpConnectToMasterNB()
{
    kite_TaskMng_DeleteIfExist(&gQueryWatchTask);
    gQueryMasterCount = masterSnapshot(gQueryMasters);
    memset(gQuerySent, 0, sizeof gQuerySent);
    int opened;
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        opened = openQueryConnections(gQueryMasters, gQueryMasterCount);
    }
    if (opened > 0)
        gQueryWatchTask = kite_TaskMng_Create(kQueryWatchMs, kQueryWatchLifeMs, 0, queryWatchTask, nullptr);
    if (gQueryWatchTask == nullptr) {
        closeQueryConnections();
        return -1;
    }
    return 0;
}

// ---- the group connection of the TCP mode ----

// Opens one connection per master of the group without waiting (under
// gTcpMutex); -> the number opened.
int startGroupAttempt()
{
    closeSlots(gGroupSlots);
    netaddr masters[kMaxMasters];
    int n = kcl_GroupMasters(gDeviceUid, masters, nullptr, kMaxMasters);
    int offset = static_cast<int>(kcl_Random32() % 5);
    int opened = 0;
    for (int i = 0; i < n; i++) {
        char text[64];
        masterText(masters[i], text, nullptr);
        gGroupSlots[i].conn = openTcp(text, kKclMasterTcpPorts[(i + offset) % 5], &gGroupSlots[i]);
        opened += gGroupSlots[i].conn != nullptr;
    }
    return opened;
}

void groupTcpError(TConnection *conn, int, void *);

// Looks at the running attempt (under gTcpMutex): the first connection up
// becomes the group connection and the others go (1); with none pending, or
// when the caller gives up, every one goes (-1); else 0.
int settleGroupAttempt(bool giveUp)
{
    int up = -1;
    bool pending = false;
    for (int i = 0; i < kMaxMasters && up < 0; i++) {
        if (gGroupSlots[i].conn != nullptr && gGroupSlots[i].state == kTcpUp)
            up = i;
        pending = pending || (gGroupSlots[i].conn != nullptr && gGroupSlots[i].state == kTcpConnecting);
    }
    if (up < 0 && pending && !giveUp)
        return 0;
    if (up >= 0) {
        kcl_CloseTcp(&gMasterTcp);
        gMasterTcp = gGroupSlots[up].conn;
        gGroupSlots[up].conn = nullptr;
        gMasterTcp->setErrorCallback(groupTcpError, nullptr);
    }
    closeSlots(gGroupSlots);
    return up >= 0 ? 1 : -1;
}

// The group connection of the login: waits for the attempt. -> 0 when one
// came up.
int openGroupConnection()
{
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        if (startGroupAttempt() == 0)
            return -1;
    }
    int settled = 0;
    for (uint32_t waited = 0; settled == 0; waited += 10) {
        if (waited >= kGroupWaitMs || !kcl_Running()) {
            std::lock_guard<std::mutex> lock(gTcpMutex);
            settled = settleGroupAttempt(true);
            break;
        }
        sleepMs(10);
        std::lock_guard<std::mutex> lock(gTcpMutex);
        settled = settleGroupAttempt(false);
    }
    return settled > 0 ? 0 : -1;
}

void sendOverGroupTcp(bool registration)
{
    std::lock_guard<std::mutex> lock(gTcpMutex);
    if (gMasterTcp == nullptr)
        return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gMasterTcp->target.sin_addr, text, sizeof text);
    if (registration)
        kcl_SendRegistration(gMasterTcp, text, gMasterTcp->target.sin_port);
    else
        sendHello(gMasterTcp, text, gMasterTcp->target.sin_port);
}

void reconnectGroup();

// Watches a reconnect attempt: a connection that came up carries a
// registration at once; when every one failed the retry waits its time.
void groupWatchTask(KiteTask *task, uint32_t, uint16_t, void *, int expired)
{
    int settled;
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        settled = settleGroupAttempt(expired != 0);
    }
    if (settled == 0)
        return;
    kite_TaskMng_Delete(task);
    gGroupWatchTask = nullptr;
    if (settled > 0) {
        sendOverGroupTcp(true);
        return;
    }
    APP_LOG_INFO("kcl: no master of the group took a TCP connection; retrying in %u ms", kcl_Scaled(kGroupRetryMs));
    gGroupRetryTask = kite_TaskMng_Create(
        kcl_Scaled(kGroupRetryMs), kcl_Scaled(kGroupRetryMs), 0,
        [](KiteTask *, uint32_t, uint16_t, void *, int last) {
            if (!last)
                return;
            gGroupRetryTask = nullptr; // deleted after this call
            reconnectGroup();
        },
        nullptr);
}

// A new group connection of the TCP mode without waiting for it (caller
// holds gSessionLock).
void reconnectGroup()
{
    kite_TaskMng_DeleteIfExist(&gGroupRetryTask);
    kite_TaskMng_DeleteIfExist(&gGroupWatchTask);
    if (!gTcpMode || !kcl_Running())
        return;
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        if (gMasterTcp != nullptr)
            return;
        startGroupAttempt();
    }
    // With nothing opened the first look finds every connection failed and
    // asks for the retry.
    gGroupWatchTask = kite_TaskMng_Create(10, kGroupWaitMs, 0, groupWatchTask, nullptr);
}

// The group connection broke: it goes, and in TCP mode a new one is sought
// at once. Runs on the connection manager's thread.
void groupTcpError(TConnection *conn, int, void *)
{
    ScopedLock<TtkMutex> session(&gSessionLock);
    {
        std::lock_guard<std::mutex> lock(gTcpMutex);
        if (conn != gMasterTcp)
            return;
        kcl_CloseTcp(&gMasterTcp);
    }
    APP_LOG_INFO("kcl: TCP connection to the master lost");
    reconnectGroup();
}

} // namespace

const uint16_t kKclMasterTcpPorts[5] = {80, 443, 21047, 8080, 8000};

TConnection *kcl_OpenMasterTcp(const char *host, uint16_t portHost, TConnConnectedCallback connected,
                               TConnSetupFailCallback failed, void *user)
{
    TConnection *c = nullptr;
    if (gKcl.mgr == nullptr || gKcl.mgr->createConnection(TCONN_TCP, TCONN_CLIENT, 0, &c) != 0)
        return nullptr;
    int size = KCL_HEADER_SIZE;
    c->setOption(TCONN_OPT_RECV_SIZE, &size);
    c->setMessageCallback(kcl_TCPMessageCallback, nullptr);
    uint16_t port = htons(portHost);
    if (c->open(host, &port, nullptr, connected, user, failed, user) != 0)
        kcl_CloseTcp(&c);
    return c;
}

void kcl_CloseTcp(TConnection **c)
{
    if (*c == nullptr)
        return;
    if (gKcl.mgr != nullptr)
        gKcl.mgr->removeConnection(*c);
    (*c)->decRef();
    *c = nullptr;
}

namespace {

// ---- login steps -----------------------------------------------------------------------------------------------

int loginAbort()
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (gUidRefused)
        return KCL_ER_INVALID_UID;
    if (gLoginOffline)
        return KCL_ER_DEVICE_OFFLINE;
    return 0;
}

int deviceQuery()
{
    if (!gKcl.tcpRelayOnly) {
        KCLMasterAddr masters[kMaxMasters];
        int n = masterSnapshot(masters);
        int next = n > 0 ? static_cast<int>(kcl_Random32() % static_cast<uint32_t>(n)) : 0;
        for (int check = 0; check < 50; check++) {
            if (check % 5 == 0) {
                for (int k = 0; k < 3 && n > 0; k++, next = (next + 1) % n)
                    sendQuery(gKcl.udp, masters[next].addr, masters[next].port);
            }
            sleepMs(100);
            if (int abort = loginAbort())
                return abort;
            if (groupKnown())
                return 0;
        }
    }
    if (KCL_TcpConnectToMaster() == 0)
        return 0;
    if (int abort = loginAbort())
        return abort;
    return KCL_ER_NO_QUERY_ANSWER;
}

// Hello answers of the group: 1 success, -54 every answer too old, 0 not yet.
int helloOutcome(bool final)
{
    netaddr masters[64];
    uint8_t versions[64];
    int n = kcl_GroupMasters(gDeviceUid, masters, versions, 64);
    int any = 0;
    int all = n > 0;
    for (int i = 0; i < n; i++) {
        if (answered(versions[i]))
            return 1;
        any |= versions[i] != 0;
        all &= versions[i] != 0;
    }
    if (gAuthMode == 0 && (all || (final && any)))
        return KCL_ER_MASTER_TOO_OLD;
    return 0;
}

int hello()
{
    if (!gKcl.tcpRelayOnly) {
        for (int check = 0; check < 50; check++) {
            if (check % 10 == 0)
                forEachGroupMaster([](const char *text, uint16_t port, uint8_t) { sendHello(gKcl.udp, text, port); });
            sleepMs(100);
            if (int abort = loginAbort())
                return abort;
            if (int r = helloOutcome(false))
                return r > 0 ? 0 : r;
        }
        if (int r = helloOutcome(true))
            return r > 0 ? 0 : r;
    }
    if (openGroupConnection() != 0)
        return KCL_ER_LOGIN_FAILED;
    gTcpMode = 1;
    sendOverGroupTcp(false);
    for (int check = 0; check < 50; check++) {
        sleepMs(100);
        if (int abort = loginAbort())
            return abort;
        if (int r = helloOutcome(false))
            return r > 0 ? 0 : r;
    }
    return helloOutcome(true) < 0 ? KCL_ER_MASTER_TOO_OLD : KCL_ER_LOGIN_FAILED;
}

struct RegistrationTiming {
    uint32_t initialMs;
    uint32_t pollMs;
    int polls;
};

RegistrationTiming registrationTiming()
{
    const char *env = getenv("KCL_INIT_LOGIN_INTERVAL_MS");
    long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    if (v <= 0)
        return {500, 100, 600};
    if (v < 100)
        return {100, 100, 600};
    if (v > 10000)
        return {10000, 10000, 6};
    return {static_cast<uint32_t>(v), static_cast<uint32_t>(v), static_cast<int>(60000 / v)};
}

int registration()
{
    RegistrationTiming t = registrationTiming();
    if (gTcpMode)
        sendOverGroupTcp(true);
    uint32_t next = 0;
    uint32_t interval = t.initialMs;
    for (int poll = 0; poll < t.polls; poll++) {
        uint32_t elapsed = static_cast<uint32_t>(poll) * t.pollMs;
        while (elapsed >= next) {
            if (!gTcpMode)
                groupRound();
            next += interval;
            interval = interval * 2 > 10000 ? 10000 : interval * 2;
        }
        sleepMs(static_cast<int>(t.pollMs));
        if (int abort = loginAbort())
            return abort;
        if (gLoginFlags & KCL_LOGIN_REGISTERED)
            return 0;
    }
    return KCL_ER_LOGIN_FAILED;
}

// ---- periodic tasks ---------------------------------------------------------------------------------------------

bool sessionsBusy()
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        int st = gKcl.sessions[i].pre.inUse;
        if (st == KCL_SESSION_CONNECTING || st == KCL_SESSION_CONNECTED)
            return true;
    }
    return false;
}

void reloginTask(KiteTask *task, uint32_t interval, uint16_t, void *, int)
{
    gReloginTotalMs += interval;
    if (gKcl.listenRefused)
        return;
    int missed = ++gLoginReplyCounter;
    if (missed == 6)
        kcl_SetLoginFlags(0, KCL_LOGIN_REGISTERED);
    if (missed > 149 && !gKcl.portFixed && !gTcpMode && !sessionsBusy()) {
        // 100 minutes unheard: a new port may get through where the old mapping died.
        if (ReopenP2PSocket(0) == 0)
            kcl_WanAddressClear();
    }
    if (gUidRefused) {
        kite_TaskMng_Delete(task);
        gReloginTask = nullptr;
        return;
    }
    if (!groupKnown())
        return;
    if (gTcpMode) {
        if (gReloginTotalMs >= kcl_Scaled(3600000)) {
            gReloginTotalMs = 0;
            groupRound();
        }
        sendOverGroupTcp(true);
        return;
    }
    groupRound();
}

void dailyQueryTask(KiteTask *task, uint32_t, uint16_t, void *, int)
{
    if (!gDailyUpdate) {
        kite_TaskMng_Delete(task);
        gDailyQueryTask = nullptr;
        return;
    }
    if (gTcpMode) {
        // Masters unreachable over UDP are asked over TCP: over every query
        // connection that is up, whether queried already or not. While none
        // is open (the master list was being refreshed, or the last ones
        // went unanswered) they are opened again.
        if (gQueryWatchTask == nullptr) {
            KCL_TcpConnectToMasterNB();
            return;
        }
        bool sent[kMaxMasters] = {};
        queryOverTcp(gQueryMasters, gQueryMasterCount, sent);
        return;
    }
    KCLMasterAddr masters[kMaxMasters];
    int n = masterSnapshot(masters);
    for (int i = 0; i < n; i++)
        sendQuery(gKcl.udp, masters[i].addr, masters[i].port);
}

void dailyTask(KiteTask *, uint32_t, uint16_t, void *user, int)
{
    auto *firstDone = static_cast<bool *>(user);
    if (!*firstDone) {
        *firstDone = true;
        return;
    }
    gDailyUpdate = 1;
    kite_TaskMng_DeleteIfExist(&gDailyQueryTask);
    gDailyQueryTask = kite_TaskMng_Create(kcl_Scaled(kDailyQueryMs), kcl_Scaled(kDailyMs), 0, dailyQueryTask, nullptr);
}

void keepNatTask(KiteTask *, uint32_t, uint16_t, void *, int)
{
    if (gTcpMode || gKcl.udp == nullptr)
        return;
    static const uint8_t kKeepNat[4] = {0xCC, 0xAA, 0xAB, 0xAB};
    forEachGroupMaster([](const char *text, uint16_t port, uint8_t) {
        int len = sizeof kKeepNat;
        gKcl.udp.load()->sendTo(text, port, kKeepNat, &len);
    });
}

bool gResolveFirst;
bool gDailyFirst;

// The task pointers change under gSessionLock, so a de-initialisation never
// meets a half-made set (and none is made once it began).
int createTasks()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    kite_TaskMng_DeleteIfExist(&gReloginTask);
    kite_TaskMng_DeleteIfExist(&gResolveTask);
    kite_TaskMng_DeleteIfExist(&gDailyTask);
    kite_TaskMng_DeleteIfExist(&gKeepNatTask);
    gResolveFirst = false;
    gDailyFirst = false;
    gReloginTask = kite_TaskMng_Create(kcl_Scaled(kReloginMs), 0, 0, reloginTask, nullptr);
    gResolveTask = kite_TaskMng_Create(kcl_Scaled(kResolveMs), 0, 0, [](KiteTask *, uint32_t, uint16_t, void *u, int) {
        auto *first = static_cast<bool *>(u);
        if (!*first) {
            *first = true;
            return;
        }
        KCL_Resolve_MasterServer_Name(1);
    }, &gResolveFirst);
    gDailyTask = kite_TaskMng_Create(kcl_Scaled(kDailyMs), 0, 0, dailyTask, &gDailyFirst);
    gKeepNatTask = kite_TaskMng_Create(kKeepNatMs, 0, 0, keepNatTask, nullptr);
    return gReloginTask && gResolveTask && gDailyTask && gKeepNatTask ? 0 : KCL_ER_FAIL_CREATE_MANAGER;
}

void deleteTasks()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    kite_TaskMng_DeleteIfExist(&gReloginTask);
    kite_TaskMng_DeleteIfExist(&gResolveTask);
    kite_TaskMng_DeleteIfExist(&gDailyTask);
    kite_TaskMng_DeleteIfExist(&gDailyQueryTask);
    kite_TaskMng_DeleteIfExist(&gKeepNatTask);
    kite_TaskMng_DeleteIfExist(&gQueryWatchTask);
    kite_TaskMng_DeleteIfExist(&gGroupWatchTask);
    kite_TaskMng_DeleteIfExist(&gGroupRetryTask);
}

void failLogin()
{
    gLoginRunning = 0;
    gTcpMode = 0;
    DeviceCloseServerConnection();
    std::lock_guard<std::mutex> lock(gTcpMutex);
    closeSlots(gGroupSlots);
}

bool validKey(const char *key)
{
    if (key == nullptr)
        return false;
    for (int i = 0; i < 8; i++)
        if (!isalnum(static_cast<unsigned char>(key[i])))
            return false;
    return key[8] == '\0';
}

int login(const char *uid)
{
    if (gInvalidUidCount >= 3)
        return KCL_ER_INVALID_UID;
    if (!kcl_ValidUid(uid)) {
        gInvalidUidCount++;
        return KCL_ER_INVALID_UID;
    }
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    int expected = 0;
    if (!gLoginRunning.compare_exchange_strong(expected, 1))
        return KCL_ER_LOGIN_ALREADY_CALLED;
    {
        // Written again at every attempt while the connection thread reads it
        // (LAN requests and their answers) under the session lock.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        for (int i = 0; i < KCL_UID_SIZE; i++)
            gDeviceUid[i] = static_cast<char>(toupper(static_cast<unsigned char>(uid[i])));
        gDeviceUid[KCL_UID_SIZE] = '\0';
    }
    if (kcl_CreateMainSocket() != 0 || kcl_CreateLanSocket() != 0) {
        gLoginRunning = 0;
        return KCL_ER_FAIL_CREATE_SOCKET;
    }
    gUidRefused = 0;
    gLoginOffline = 0;
    gLoginAdvanceRefused = 0;
    gLoginReplyCounter = 0;
    kcl_SetLoginFlags(KCL_LOGIN_STARTED, 0);
    refreshMasterList(1);
    int ret = deviceQuery();
    if (ret == 0)
        ret = hello();
    if (ret == 0)
        ret = registration();
    if (ret == 0) {
        kcl_LearnLocalAddress();
        ret = createTasks();
    }
    if (ret != 0) {
        // Every attempt while no master answers (every 10-15 s): the
        // caller, which knows what still works, reports it.
        APP_LOG_DEBUG("kcl: device login failed (%d)", ret);
        failLogin();
        return ret;
    }
    kcl_SetLoginFlags(KCL_LOGIN_COMPLETED, 0);
    return 0;
}

} // namespace

// ---- domain names ------------------------------------------------------------------------------------------------

int CreateDomainName(int service, char **out)
{
    if (out == nullptr || service < 0 || service > 4)
        return KCL_ER_INVALID_ARG;
    if (gRealm[0] == '\0')
        return -1005;
    char *name = static_cast<char *>(malloc(512));
    if (name == nullptr)
        return KCL_ER_FAIL_MALLOC;
    const char *region = kRegionWords[gRegion];
    if (strchr(gRealm, '.') != nullptr) {
        snprintf(name, 512, "%s-%s-%s", region, kServiceWords[service], gRealm);
    } else {
        const char *suffix = gRegion == 1 ? kSuffixC : service <= 1 ? kSuffixA : kSuffixB;
        snprintf(name, 512, "%s-%s-%s%s", region, kServiceWords[service], gRealm, suffix);
    }
    *out = name;
    return 0;
}

int GetMasterDomainName(int flag, int kind, char **out)
{
    if (flag)
        return CreateDomainName(2, out);
    if (kind != 0 && kind != 1)
        return -1;
    return CreateDomainName(kind, out);
}

int GetRiruriGatewayDomainName(char **out)
{
    return CreateDomainName(3, out);
}

int GetRentalDomainName(char **out)
{
    return CreateDomainName(4, out);
}

int KCL_Set_Realm(const char *realm)
{
    if (realm == nullptr || strlen(realm) >= sizeof gRealm)
        return KCL_ER_INVALID_ARG;
    ScopedLock<TtkMutex> lock(&gResolveLock);
    snprintf(gRealm, sizeof gRealm, "%s", realm);
    return 0;
}

int SetMasterRegion(int region)
{
    if (region < 0 || region > 4)
        return -1002;
    gRegion = region;
    return 0;
}

int KCL_Set_Master_Region(int region)
{
    return SetMasterRegion(region);
}

int KITE_SDK_Set_Region(int region)
{
    return SetMasterRegion(region);
}

int KCL_Add_Master_Fallback(int region, const char *ip)
{
    struct in_addr a;
    if (region < 1 || region > 4 || ip == nullptr || inet_pton(AF_INET, ip, &a) != 1)
        return KCL_ER_INVALID_ARG;
    ScopedLock<TtkMutex> lock(&gResolveLock);
    if (gFallbackCount >= 8)
        return KCL_ER_FAIL_MALLOC;
    Fallback &f = gFallback[gFallbackCount++];
    f.region = region;
    f.addr.family = 0;
    f.addr.port = htons(KCL_MASTER_PORT);
    snprintf(f.addr.addr, sizeof f.addr.addr, "%s", ip);
    return 0;
}

void KCL_Clear_Master_Fallback()
{
    ScopedLock<TtkMutex> lock(&gResolveLock);
    gFallbackCount = 0;
}

void kcl_update_ip(KclHostList *list, void *records, int capacity, int *count)
{
    auto *out = static_cast<KCLMasterAddr *>(records);
    if (list == nullptr || list->head == nullptr)
        return;
    ScopedLock<TtkMutex> lock(&list->lock);
    KclHostNode *n = list->head;
    do {
        if (*count >= capacity)
            break;
        KCLMasterAddr &m = out[(*count)++];
        memset(&m, 0, sizeof m);
        m.family = n->addr.family;
        m.port = htons(KCL_MASTER_PORT);
        kcl_netaddr_get_content(&n->addr, sizeof m.addr, m.addr, nullptr, nullptr);
        n = n->next;
    } while (n != list->head);
}

void KCL_Resolve_MasterServer_Name(int service)
{
    setResolveState(0);
    gResolverThreads++;
    try {
        std::thread(kcl_thread_resolve_master_name, service).detach();
    } catch (...) {
        gResolverThreads--;
    }
}

void kcl_StopResolver()
{
    // The resolver uses the layer's globals: wait for a running one.
    for (int i = 0; i < 1000 && gResolverThreads > 0; i++)
        sleepMs(10);
}

int kcl_MasterList(netaddr *out, int capacity)
{
    ScopedLock<TtkMutex> lock(&gResolveLock);
    if (gResolveState == 0)
        return -1;
    if (gResolveState == 2)
        return -2;
    if (out == nullptr)
        return gMasterCount;
    int n = 0;
    for (int i = 0; i < gMasterCount && n < capacity; i++)
        if (kcl_netaddr_put_content(gP2PMasterAddrv6[i].addr, gP2PMasterAddrv6[i].port, &out[n]) == 0)
            n++;
    return n;
}

bool kcl_IsMasterAddress(const char *addrText)
{
    // By address, not text: an IPv6 master is listed in the long form and a
    // message's source comes in the short one.
    netaddr from;
    if (kcl_netaddr_put_content(addrText, 0, &from) != 0)
        return false;
    ScopedLock<TtkMutex> lock(&gResolveLock);
    for (int i = 0; i < gMasterCount; i++) {
        netaddr master;
        if (kcl_netaddr_put_content(gP2PMasterAddrv6[i].addr, 0, &master) == 0 && master.family == from.family &&
            memcmp(master.address, from.address, sizeof from.address) == 0)
            return true;
    }
    return false;
}

bool kcl_IsMasterConnection(TConnection *conn)
{
    if (conn == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(gTcpMutex);
    if (conn == gMasterTcp)
        return true;
    for (const TcpSlot *slots : {gTcpSlots, gGroupSlots})
        for (int i = 0; i < kMaxMasters; i++)
            if (slots[i].conn == conn)
                return true;
    return false;
}

// ---- registration and login state ----------------------------------------------------------------------------------

int kcl_SendRegistrationEx(TConnection *conn, const char *dest, uint16_t destPort, uint32_t sleepFlags,
                           uint32_t sleepId)
{
    if (conn == nullptr)
        return 0;
    KCLRegistration r{};
    r.uid = gDeviceUid;
    uint32_t localIp = gLocalIp;
    uint16_t localPort = gLocalPort;
    r.localAddr[0] = AF_INET & 0xFF;
    memcpy(r.localAddr + 2, &localPort, 2);
    memcpy(r.localAddr + 4, &localIp, 4);
    r.natType = static_cast<uint32_t>(gNatType.load());
    uint8_t wan[128];
    uint32_t changes[8];
    kcl_WanAddressCopy(wan, changes);
    r.wanList = wan;
    r.wanChanges = changes;
    r.key = gAuthMode == 0 ? gAuthKey : nullptr;
    r.sleepFlags = sleepFlags;
    r.counter = sleepFlags != 0 ? sleepId : gRegCounter++;
    r.shortRandomId = gKcl.shortRandomId;
    r.localValid = localIp != 0;
    r.localIp = localIp;
    r.localPort = localPort;
    uint8_t msg[KCL_MAX_MESSAGE];
    int len = kcl_BuildRegistration(msg, &r);
    if (sleepFlags == 0)
        kcl_WakeUpCapture(msg, len, dest, destPort, conn != gKcl.udp);
    return kcl_SendMessage(conn, msg, len, dest, destPort);
}

int kcl_SendRegistration(TConnection *conn, const char *dest, uint16_t destPort)
{
    return kcl_SendRegistrationEx(conn, dest, destPort, 0, 0);
}

// ---- the bed task of a device going to sleep -------------------------------------------------------

namespace {

KiteTask *gBedTask;
void (*gBedCallback)(void *arg);
void *gBedArg;
bool gBedDone;
uint32_t gBedFlags;
uint32_t gBedId;

void bedTask(KiteTask *task, uint32_t, uint16_t, void *, int expired)
{
    netaddr servers[32];
    int n = kcl_GroupMasters(gDeviceUid, servers, nullptr, 32);
    if (gTcpMode && gMasterTcp != nullptr) {
        kcl_SendRegistrationEx(gMasterTcp, "0.0.0.0", 0, gBedFlags, gBedId);
    } else {
        for (int i = 0; i < n; i++) {
            char text[64];
            uint16_t port = 0;
            masterText(servers[i], text, &port);
            kcl_SendRegistrationEx(gKcl.udp, text, port, gBedFlags, gBedId);
        }
    }
    if (gBedDone || (!expired && (n == 0 || KCL_WakeUp_ResponsedServerNum() < n)))
        return;
    gBedDone = true;
    gBedTask = nullptr;
    kite_TaskMng_Delete(task);
    if (gBedCallback != nullptr)
        gBedCallback(gBedArg);
}

} // namespace

int KCL_Replace_LoginThread_With_OMWBedThread(void (*cb)(void *arg), void *arg, uint32_t lifetimeMs, uint32_t flags,
                                              uint32_t sleepId)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    kite_TaskMng_DeleteIfExist(&gReloginTask);
    kite_TaskMng_DeleteIfExist(&gBedTask);
    gBedCallback = cb;
    gBedArg = arg;
    gBedDone = false;
    gBedFlags = flags;
    gBedId = sleepId;
    gBedTask = kite_TaskMng_Create(200, lifetimeMs, 0, bedTask, nullptr);
    return gBedTask != nullptr ? 0 : KCL_ER_FAIL_CREATE_TASK;
}

void kcl_LearnLocalAddress()
{
    if (gKcl.udp == nullptr)
        return;
    char text[INET_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (gKcl.udp.load()->getLocalAddress(text, &port) != 0)
        return;
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) == 1)
        gLocalIp = a.s_addr;
    gLocalPort = port;
}

void kcl_SetLoginFlags(unsigned set, unsigned clear)
{
    unsigned old = gLoginFlags.load();
    unsigned now;
    do {
        now = (old | set) & ~clear;
    } while (!gLoginFlags.compare_exchange_weak(old, now));
    if (now != old && gLoginCallback != nullptr)
        gLoginCallback(static_cast<int>(now));
}

void kcl_LoginReset()
{
    gLoginFlags = 0;
    gLoginReplyCounter = 0;
    gUidRefused = 0;
    gLoginOffline = 0;
    gLoginAdvanceRefused = 0;
    gDailyUpdate = 0;
    gTcpMode = 0;
    gLoginRunning = 0;
    gInvalidUidCount = 0;
    gAuthMode = -1;
    memset(gAuthKey, 0, sizeof gAuthKey);
    gLocalIp = 0;
    gLocalPort = 0;
    gReloginTotalMs = 0;
    ScopedLock<TtkMutex> lock(&gResolveLock);
    setResolveState(0);
    kcl_free_host_list(gCache4);
    kcl_free_host_list(gCache6);
    gCache4 = nullptr;
    gCache6 = nullptr;
    gCacheName[0] = '\0';
}

void kcl_LoginDeInit()
{
    deleteTasks();
    kite_TaskMng_DeleteIfExist(&gBedTask);
    DeviceCloseServerConnection();
    std::lock_guard<std::mutex> lock(gTcpMutex);
    closeSlots(gTcpSlots);
    closeSlots(gGroupSlots);
}

void DeviceCloseServerConnection()
{
    std::lock_guard<std::mutex> lock(gTcpMutex);
    kcl_CloseTcp(&gMasterTcp);
}

// ---- API --------------------------------------------------------------------------------------------------------------

int _IsStopSearchDevice(const KCLSession *s)
{
    bool stopped = s != nullptr && s->hasOwnStop ? s->stop != 0 : gKcl.connectStop != 0;
    return stopped ? 2 : 0;
}

int KCL_Send_WakeUp_Internal(const char *uid, uint32_t guard)
{
    if (uid == nullptr)
        return KCL_ER_INVALID_ARG;
    if (guard != KCL_INTERNAL_GUARD || !kcl_ValidUid(uid))
        return -1;
    uint8_t msg[64];
    int len = kcl_BuildWakeUp(msg, uid);
    int sent = 0;
    int masters = forEachGroupMaster(
        [&](const char *text, uint16_t port, uint8_t) { sent = kcl_SendMessage(gKcl.udp, msg, len, text, port); }, uid);
    return masters > 0 ? sent : -1;
}

int KCL_Device_Login(const char *uid, const char *, const char *)
{
    return login(uid);
}

int KCL_Device_LoginEx(const char *uid, const KCLLoginKey *key)
{
    if (key == nullptr || key->size != 16 || key->keyType != 0 || !validKey(key->key))
        return KCL_ER_INVALID_ARG;
    gAuthMode = 0;
    snprintf(gAuthKey, sizeof gAuthKey, "%s", key->key);
    return login(uid);
}

int KCL_Device_Update_Authkey(const char *key)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (gAuthMode != 0)
        return KCL_ER_NOT_KEY_LOGIN;
    if (!validKey(key))
        return KCL_ER_INVALID_ARG;
    {
        // The re-login task builds its registrations from the key under
        // the session lock, as the LAN connect check reads it.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        snprintf(gAuthKey, sizeof gAuthKey, "%s", key);
    }
    if (!groupKnown())
        return 0;
    for (int i = 0; i < 3; i++) {
        if (gTcpMode)
            sendOverGroupTcp(true);
        else
            groupRound();
        if (gTcpMode)
            break;
        sleepMs(10);
    }
    return 0;
}

int KCL_Get_Login_Info(unsigned *flags)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (flags != nullptr)
        *flags = gLoginFlags;
    return gLoginReplyCounter;
}

void KCL_Get_Login_Info_ByCallBackFn(void (*fn)(int flags))
{
    if (fn != nullptr)
        gLoginCallback = fn;
}

int GetMasterFallbackIp(void *out, int capacity)
{
    if (gRealm[0] != '\0' || out == nullptr)
        return 0;
    auto *list = static_cast<KCLMasterAddr *>(out);
    ScopedLock<TtkMutex> lock(&gResolveLock);
    int n = 0;
    for (int i = 0; i < gFallbackCount && n < capacity; i++)
        if (gFallback[i].region == gRegion)
            list[n++] = gFallback[i].addr;
    return n;
}
