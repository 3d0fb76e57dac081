// Start-up and shut-down of the connection layer, its two UDP sockets and
// its settings.
#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_schn.h"
#include "kcl_tryport.h"
#include "kite_log.h"
#include "kite_platform.h"

// Brings the connection layer up and down and holds gKcl, the state it shares with the login,
// session and socket code. KCL_Initialize2 builds the session tables, the connection manager and
// the periodic tasks; the two UDP sockets follow later, when a device login asks for them.
// KCL_DeInitialize takes it all down again, ending work that uses the tables and the manager
// before releasing them. The state goes DOWN, CLOSING, UP on a start and UP, CLOSING, DOWN on a
// stop, so kcl_Running is false during both transitions. The setters store values in gKcl, and the
// helpers at the end classify address texts as local or not.
KCLLayer gKcl;
char gDeviceUid[KCL_UID_SIZE + 1];
const uint32_t KCL_INTERNAL_GUARD = 0x4B434C47;  // "KCLG"

namespace {

// Divisor for the login timers; kept at 1 or more because kcl_Scaled divides by it.
std::atomic<uint32_t> gTimerScale{1};

void receiveError(TConnection *conn, int code, void *user)
{
    KCLReceiveErrorCallBack(conn, code, user);
}

// A UDP server socket of the layer with the KCL datagram reader. It is
// opened and published under gSessionLock, so a datagram that arrives at
// once finds the socket known to the handlers.
int openUdpSocket(uint16_t *port, std::atomic<TConnection *> &out)
{
    TConnection *c = nullptr;
    if (gKcl.mgr == nullptr || gKcl.mgr->createConnection(TCONN_UDP, TCONN_SERVER, 0, &c) != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    int size = KCL_MAX_MESSAGE;
    c->setOption(TCONN_OPT_RECV_SIZE, &size);
    c->setMessageCallback(kcl_UDPMessageCallback, nullptr);
    c->setErrorCallback(receiveError, nullptr);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (c->open(nullptr, port, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        APP_LOG_ERROR("kcl: cannot bind UDP port %u", ntohs(*port));
        // The failed socket was never published, so it is dropped here: first out of the manager,
        // then this function's own reference.
        gKcl.mgr->removeConnection(c);
        c->decRef();
        return KCL_ER_FAIL_CREATE_SOCKET;
    }
    // The reference from createConnection passes to the slot; removeSocket gives it back.
    out = c;
    return 0;
}

// Empties the slot under the session lock before the socket is released, so code that reads the
// slot under that lock gets either a live socket or null. The exchange also makes a second call
// harmless: it finds null and returns.
void removeSocket(std::atomic<TConnection *> &slot)
{
    TConnection *c;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        c = slot.exchange(nullptr);
    }
    if (c == nullptr)
        return;
    if (gKcl.mgr != nullptr)
        gKcl.mgr->removeConnection(c);
    c->decRef();
}

}  // namespace

void kcl_SetTimerScale(uint32_t divisor)
{
    gTimerScale = divisor == 0 ? 1 : divisor;
}

// Shortens a delay by the timer scale but keeps at least 1 ms. With a divisor of 1000, 40000
// becomes 40, while 500 would divide to 0 and becomes 1.
uint32_t kcl_Scaled(uint32_t ms)
{
    uint32_t v = ms / gTimerScale;
    return v == 0 ? 1 : v;
}

uint32_t kcl_NowMs()
{
    return kite_platform_GetTickMs();
}

uint32_t kcl_Random32()
{
    uint32_t v = 0;
    // A short or failed read counts as failure; the tick count is then mixed into the upper half
    // of the platform's random number.
    if (getrandom(&v, sizeof v, 0) != sizeof v)
        v = static_cast<uint32_t>(kite_platform_rand()) ^ (kcl_NowMs() << 16);
    return v;
}

bool kcl_Running()
{
    return gKcl.state == KCL_LAYER_UP;
}

// Accepts exactly KCL_UID_SIZE letters or digits followed by the terminator. A shorter text fails
// at its own terminator, which is not alphanumeric, so nothing beyond it is read.
bool kcl_ValidUid(const char *uid)
{
    if (uid == nullptr)
        return false;
    for (int i = 0; i < KCL_UID_SIZE; i++)
        if (!isalnum(static_cast<unsigned char>(uid[i])))
            return false;
    return uid[KCL_UID_SIZE] == '\0';
}

bool kcl_UidEquals(const char *a, const char *b)
{
    // An empty first UID matches nothing, otherwise two empty ones would be equal; before a login
    // gDeviceUid is empty, so no UID counts as the device's own. The comparison is case-sensitive,
    // and login stores the UID in upper case.
    return a[0] != '\0' && strncmp(a, b, KCL_UID_SIZE) == 0;
}

bool kcl_IsOwnUid(const char *uid)
{
    return kcl_UidEquals(gDeviceUid, uid);
}

// Does nothing and reports success when the socket is already there, so every login attempt may
// call it. gKcl.port is in network order; the value open leaves in the local copy is stored back.
int kcl_CreateMainSocket()
{
    if (gKcl.mgr == nullptr || gKcl.udp != nullptr)
        return 0;
    uint16_t port = gKcl.port;
    if (openUdpSocket(&port, gKcl.udp) != 0)
        return KCL_ER_FAIL_CREATE_SOCKET;
    {
        // A reopen runs on the connection thread while others read the port.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        gKcl.port = port;
    }
    UpdateLocalNetworkInfo();
    return 0;
}

int kcl_CreateLanSocket()
{
    if (gKcl.mgr == nullptr || gKcl.lanSock != nullptr)
        return 0;
    // Unlike gKcl.port, lanPort is kept in host order and converted here.
    uint16_t port = htons(gKcl.lanPort);
    return openUdpSocket(&port, gKcl.lanSock);
}

// ---- start and stop ---------------------------------------------------------------

int KCL_Set_Max_Session_Number(int n)
{
    if (n > 0)
        gKcl.maxSessions = n;
    return n;
}

// Zero turns the login rules off. KCL_Initialize2 derives loginRules and the table size from this
// value, so set it before the start.
int KCL_Set_Login_Deadline(int seconds)
{
    if (seconds < 0)
        return KCL_ER_INVALID_ARG;
    gKcl.loginDeadline = seconds;
    return 0;
}

int KCL_Initialize()
{
    return KCL_Initialize2(0);
}

int KCL_Initialize2(uint16_t udpPort)
{
    int expected = KCL_LAYER_DOWN;
    // The exchange lets one caller through; the state stays CLOSING until the end, so kcl_Running
    // is still false while the tables are being built.
    if (!gKcl.state.compare_exchange_strong(expected, KCL_LAYER_CLOSING))
        return KCL_ER_ALREADY_INITIALIZED;
    auto fail = [](int code) {
        gKcl.state = KCL_LAYER_DOWN;
        return code;
    };
    // With a port chosen by the application, the re-login task does not move to a new one after a
    // long silence.
    gKcl.portFixed = udpPort != 0;
    kite_platform_srand();
    // A new start forgets everything the last one learnt, the invalid-UID count too.
    kcl_LoginReset();
    kcl_ResetNatView();
    kcl_ResetCaches();
    kcl_RecentIdClear();
    kcl_ForgetShortKnocks();
    gDeviceUid[0] = '\0';
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        gKcl.loginRules = gKcl.loginDeadline > 0;
        // Places for logged-in viewers, four times as many for sessions not
        // logged in (most of them held without a word, which the application
        // never sees: the more of them, the longer a login has between its
        // connect and its first data), and as many again as the viewers' for
        // ended sessions, which keep their slots until the application
        // closes them.
        gKcl.pendingCap = KCL_PENDING_PLACES * gKcl.maxSessions;
        // With four pending places per viewer and maxSessions 8, this gives (4 + 2) * 8 = 48
        // slots, 32 of them the pending cap; without login rules it is just 8.
        gKcl.sessionCount = gKcl.loginRules ? (KCL_PENDING_PLACES + 2) * gKcl.maxSessions : gKcl.maxSessions;
        gKcl.sessions = static_cast<KCLSession *>(calloc(static_cast<size_t>(gKcl.sessionCount), sizeof(KCLSession)));
        gKcl.pre = static_cast<KCLPreSession *>(calloc(KCL_MAX_PRESESSIONS, sizeof(KCLPreSession)));
        if (gKcl.sessions == nullptr || gKcl.pre == nullptr) {
            free(gKcl.sessions);
            free(gKcl.pre);
            gKcl.sessions = nullptr;
            gKcl.pre = nullptr;
            return fail(KCL_ER_FAIL_MALLOC);
        }
        for (int i = 0; i < gKcl.sessionCount; i++)
            kcl_SessionReset(&gKcl.sessions[i]);
        kcl_PreSessionsStart();
        gKcl.listenPortCount = 0;
    }
    // The mere existence of this file in the working directory sets the flag; it is looked up once
    // per start.
    gKcl.noTimeout = access("notimeout", F_OK) == 0;
    gKcl.shortRandomId = GenShortRandomID();
    gKcl.port = htons(udpPort);
    kcl_RefreshLocalNetworkInfo();
    TConnManager *mgr = nullptr;
    if (TConnManager_create(&mgr) != 0)
        return fail(KCL_ER_FAIL_CREATE_MANAGER);
    gKcl.mgr = mgr;
    mgr->setIdleCallback(breakTimeCallBack, nullptr);
    mgr->setSelectTimeoutMs(500);
    // Gives 1 to 15, never 0: a random 44 leaves 14 and becomes 15.
    gKcl.lanGroup = 1 + kcl_Random32() % 15;
    if (kite_TaskMng_Init() != 0) {
        // The idle callback goes before the reference, and mgr is cleared so that the socket
        // functions see that there is no manager.
        mgr->setIdleCallback(nullptr, nullptr);
        mgr->decRef();
        gKcl.mgr = nullptr;
        return fail(KCL_ER_FAIL_CREATE_MANAGER);
    }
    gKcl.aliveTask = kite_TaskMng_Create(1000, 0, 0, kcl_SessionAliveTask, nullptr);
    if (gKcl.aliveTask == nullptr) {
        kite_TaskMng_DeInit();
        mgr->setIdleCallback(nullptr, nullptr);
        mgr->decRef();
        gKcl.mgr = nullptr;
        return fail(KCL_ER_FAIL_CREATE_MANAGER);
    }
    KCL_sCHN_initialize();
    KCL_TryPortInitialize(mgr, kcl_UDPMessageCallback);
    gKcl.listenExit = 0;
    gKcl.listenRefused = 0;
    gKcl.connectStop = 0;
    // Set last, so that whoever sees kcl_Running return true finds the tables, manager and tasks
    // ready and the stop flags cleared.
    gKcl.state = KCL_LAYER_UP;
    return 0;
}

int KCL_DeInitialize()
{
    int expected = KCL_LAYER_UP;
    // From here kcl_Running is false, which makes the waiting loops of a login in progress give
    // up.
    if (!gKcl.state.compare_exchange_strong(expected, KCL_LAYER_CLOSING))
        return KCL_ER_NOT_INITIALIZED;
    if (gKcl.mgr == nullptr)
        return KCL_ER_FAIL_CREATE_MANAGER;
    // Waits up to 1000 * 10 ms for a running resolver thread, which uses the layer's globals.
    kcl_StopResolver();
    // Must come while the manager exists, because closing the TCP connections to the masters also
    // removes them from it.
    kcl_LoginDeInit();
    kcl_ClientDeInit();
    kite_TaskMng_DeleteIfExist(&gKcl.aliveTask);
    // These settings do not survive a stop; the application has to make them again for the next
    // start.
    gKcl.lanTimeout = -1;
    gKcl.p2pTimeout = -1;
    gKcl.tcpRelayOnly = false;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        for (int i = 0; i < gKcl.sessionCount; i++) {
            KCLSession *s = &gKcl.sessions[i];
            SessionTaskCleanAllNodes(&s->pre.tasks);
            if (s->pre.inUse == KCL_SESSION_FREE)
                continue;
            // The close callbacks below run with gSessionLock held and the slot still filled, so a
            // callback must not wait for a thread that needs this lock.
            s->closing = 1;
            for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++) {
                if (s->closeCb[ch] != nullptr)
                    s->closeCb[ch](i, ch, 1, s);
                if (s->closeCbArg[ch] != nullptr)
                    s->closeCbArg[ch](i, ch, 1, s->closeArg[ch]);
            }
        }
        for (int i = 0; i < KCL_MAX_PRESESSIONS; i++)
            SessionTaskCleanAllNodes(&gKcl.pre[i].tasks);
    }
    KCL_TryPortDeInitialize();
    kite_TaskMng_DeInit();
    // The sockets go after the tasks that send through them and before the manager they are
    // registered with.
    removeSocket(gKcl.udp);
    removeSocket(gKcl.lanSock);
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        for (int i = 0; i < gKcl.sessionCount; i++)
            kcl_SessionReset(&gKcl.sessions[i]);
    }
    gKcl.mgr->setIdleCallback(nullptr, nullptr);
    gKcl.mgr->decRef();
    gKcl.mgr = nullptr;
    kcl_ResetCaches();
    kcl_RecentIdClear();
    kcl_ForgetShortKnocks();
    kcl_LoginReset();
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        // Pointers and count change together under the lock, so a later loop over the sessions
        // finds none instead of freed memory.
        free(gKcl.sessions);
        free(gKcl.pre);
        gKcl.sessions = nullptr;
        gKcl.pre = nullptr;
        gKcl.sessionCount = 0;
        gKcl.listenPortCount = 0;
    }
    gDeviceUid[0] = '\0';
    KCL_sCHN_deinitialize();
    KITE_LOG_Deinit(0);
    // Only now can KCL_Initialize2 succeed again, with everything from this run released.
    gKcl.state = KCL_LAYER_DOWN;
    return 0;
}

uint32_t *KCL_Get_Version(uint32_t *out)
{
    if (out != nullptr)
        *out = KCL_STACK_VERSION;
    return out;
}

const char *KCL_Get_Version_String()
{
    return "3.3.4.0";
}

// ---- settings ------------------------------------------------------------------------

const char *KCL_Set_Device_Name(const char *name)
{
    // Null leaves the current name in place. Otherwise the name is copied, cut to the buffer if
    // too long, and the stored copy is returned.
    if (name == nullptr)
        return nullptr;
    snprintf(gKcl.deviceName, sizeof gKcl.deviceName, "%s", name);
    return gKcl.deviceName;
}

int KCL_Setup_LANConnection_Timeout(int value)
{
    gKcl.lanTimeout = value;
    return value;
}

int KCL_Setup_P2PConnection_Timeout(int value)
{
    gKcl.p2pTimeout = value;
    return value;
}

// Returns the value in effect, not the one passed: 0 or -5 gives 1.
int KCL_Setup_Session_Alive_Timeout(int seconds)
{
    gKcl.aliveTimeout = seconds <= 0 ? 1 : seconds;
    return gKcl.aliveTimeout;
}

void KCL_TCPRelayOnly_TurnOn()
{
    gKcl.tcpRelayOnly = true;
}

void KCL_Set_Anvance_Mode(uint32_t guard, int value)
{
    if (guard == KCL_INTERNAL_GUARD)
        gKcl.advanceMode = value;
}

int KCL_IsLiteMode(uint32_t guard)
{
    // A caller without the right guard value is told 1, whatever the real mode.
    return guard == KCL_INTERNAL_GUARD ? gKcl.liteMode.load() : 1;
}

int KCL_Set_LanSearchPort(int port)
{
    if (port <= 0 || port > 65535)
        return KCL_ER_INVALID_ARG;
    gKcl.lanPort = static_cast<uint16_t>(port);
    return 0;
}

// Raises a flag that _IsStopSearchDevice reports for sessions without a stop flag of their own;
// the device query over TCP polls it too. KCL_Initialize2 clears it.
void KCL_Connect_Stop()
{
    gKcl.connectStop = 1;
}

int KCL_Set_Connection_Option(const uint8_t option[4])
{
    if (option == nullptr)
        return KCL_ER_INVALID_ARG;
    for (int i = 0; i < 4; i++) {
        if (option[i] >= 2)
            return KCL_ER_INVALID_ARG;
        gKcl.connectOption[i] = option[i];
    }
    return 0;
}

// ---- addresses ---------------------------------------------------------------------------

void kcl_NetaddrText(const netaddr *a, char *text, size_t size, uint16_t *port)
{
    // A failed conversion leaves an empty text, so callers need no check of their own; with size 0
    // nothing is written.
    if (kcl_netaddr_get_content(a, size, text, port, nullptr) != 0 && size > 0)
        text[0] = '\0';
}

namespace {

bool privateIPv4(uint32_t hostOrder)
{
    return (hostOrder >> 24) == 10 || (hostOrder >> 20) == (172u << 4 | 1u) ||
           (hostOrder >> 16) == (192u << 8 | 168u);
}

}  // namespace

bool kcl_IsLocalAddress(const char *text)
{
    if (text == nullptr)
        return false;
    struct in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1)
        return privateIPv4(ntohl(a4.s_addr));
    if (strncasecmp(text, "fe80", 4) == 0)
        return true;
    size_t n = strlen(text);
    if (n > 7 && strncasecmp(text + 2, "ffff", 4) == 0)
        return kcl_IsLocalAddress(text + 7);
    // Offset 30 is the seventh group of an IPv6 address written in full, and 9 is what follows
    // "64:ff9b::"; there the first half of an embedded IPv4 address stands in hex, such as c0a8
    // for 192.168.
    for (size_t pos : {size_t(30), size_t(9)}) {
        if (n >= pos + 4)
            for (const char *p : {"c0a8", "ac10", "a000"})
                if (strncasecmp(text + pos, p, 4) == 0)
                    return true;
    }
    return false;
}

// Takes IPv4 text only; null or IPv6 text gives false. Loopback, link-local and private ranges
// pass at once, other addresses only if they share a subnet with one of the device's interfaces.
bool kcl_IsLanSender(const char *text)
{
    struct in_addr a4;
    if (text == nullptr || inet_pton(AF_INET, text, &a4) != 1)
        return false;
    uint32_t ip = ntohl(a4.s_addr);
    if ((ip >> 24) == 127 || (ip >> 16) == (169u << 8 | 254u) || privateIPv4(ip))
        return true;
    KiteNetInterfaceInfo info;
    int n = kite_Net_GetInterfaceInfo(&info);
    for (int i = 0; i < n; i++)
        if (info.netmask[i] != 0 && (a4.s_addr & info.netmask[i]) == (info.ip[i] & info.netmask[i]))
            return true;
    return false;
}
