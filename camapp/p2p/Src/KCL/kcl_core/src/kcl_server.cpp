// Handlers of the messages masters and query servers send, and the caches
// they fill: device information by UID, the server groups keyed by
// (VID, PID, GID), and through the NAT view the device's public addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "app_log.h"
#include "kcl_internal.h"

TtkMutex gServerListLock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, "kcl_server_list", 1};
KCLServerGroup VPGServerList[KCL_SERVER_GROUPS];
KCLProcEnv gProcEnvVar;
uint32_t gTrialCounter;

namespace {

constexpr int kDeviceInfoSize = 84;

uint8_t DeviceInfoCache[KCL_DEVICE_INFO_SLOTS][kDeviceInfoSize];
int gDeviceInfoNext;

// Knocks sent for short punch announcements, per second.
KclRateLimit gPunchLimit(16, 8);

bool sameIp(const netaddr &a, const netaddr &b)
{
    return memcmp(a.address, b.address, 16) == 0;
}

void uidAt(const KclRx &rx, int off, char uid[KCL_UID_SIZE + 1])
{
    rx.pl.text(off, KCL_UID_SIZE, uid);
}

KCLSession *clientSessionConnecting(const char *uid)
{
    int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
    if (sid < 0 || gKcl.sessions[sid].pre.deviceSide != 0)
        return nullptr;
    return &gKcl.sessions[sid];
}

void sendReply(const KclRx &rx, uint8_t *msg, int len)
{
    TConnection *conn = rx.transport == KCL_TRANSPORT_TCP ? rx.conn : gKcl.udp.load();
    kcl_SendMessage(conn, msg, len, rx.src, rx.srcPort);
}

// The public address a server reports for the device (UDP only).
void takeReportedAddress(const KclRx &rx, int off)
{
    if (rx.transport != KCL_TRANSPORT_UDP)
        return;
    gKcl.natPending = 0;
    if (gTcpMode) {
        gNatType = 10;
        gOpenMarker = 10;
        return;
    }
    uint8_t reported[16];
    for (int i = 0; i < 16; i++)
        reported[i] = rx.pl.u8(off + i);
    kcl_NatViewUpdate(reported);
}

// The UID of a query reply: the device's own (optionally only while a
// login runs) or a client session being set up.
bool replyUidKnown(const char *uid, bool ownNeedsLogin)
{
    if (kcl_IsOwnUid(uid))
        return !ownNeedsLogin || gLoginRunning;
    return clientSessionConnecting(uid) != nullptr;
}

// Advance-mode and lite-mode notices of a query reply; false when the reply
// is refused for the advance mode.
bool modeNotices(const KclRx &rx, const char *uid)
{
    if (gKcl.advanceMode && !(rx.h->route & 0x400)) {
        if (kcl_IsOwnUid(uid))
            gLoginAdvanceRefused = 1;
        else if (KCLSession *s = clientSessionConnecting(uid))
            s->flags.advanceRefused = 1;
        return false;
    }
    if (rx.h->route & 0x800)
        gKcl.liteMode = 1;
    return true;
}

// A query reply's server list: the device-information record (the reply's
// own first 84 bytes, or one built from UID and triple) and the group.
void storeGroup(const KclRx &rx, const char *uid, const uint16_t vpg[3], int count, const uint8_t *list,
                const uint8_t *record)
{
    if (count <= 0)
        return;
    if (kcl_IsOwnUid(uid)) {
        // The daily refresh replaces the group's old list with this one.
        int expected = 1;
        if (gDailyUpdate.compare_exchange_strong(expected, 0))
            kcl_DropGroup(vpg);
    }
    uint8_t built[kDeviceInfoSize] = {};
    if (record == nullptr) {
        memcpy(built, uid, strnlen(uid, KCL_UID_SIZE));
        for (int i = 0; i < 3; i++) {
            built[68 + 2 * i] = static_cast<uint8_t>(vpg[i]);
            built[69 + 2 * i] = static_cast<uint8_t>(vpg[i] >> 8);
        }
        record = built;
    }
    kcl_DeviceInfoInsert(record);
    kcl_ServerListMerge(vpg, count, list);
    kcl_ClientGroupKnown(uid, vpg, rx.transport == KCL_TRANSPORT_UDP);
}

// A query-server reply by UDP tells whether the device sits behind NAT64:
// its sender is then a NAT64 address, and the servers it lists (IPv4) are
// reached under that address's prefix.
void noteQuerySender(const KclRx &rx)
{
    if (rx.transport != KCL_TRANSPORT_UDP)
        return;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    gProcEnvVar.nat64 = kcl_is_nat64_text(rx.src);
    memcpy(gProcEnvVar.nat64Prefix, rx.from.address, sizeof gProcEnvVar.nat64Prefix);
}

// A received 16-byte IPv4 socket address as the device reaches the server
// (under gServerListLock): behind NAT64 the system's IPv6 form of it, or,
// where the system's resolver keeps it IPv4 (as glibc does for numeric
// addresses), the address under the NAT64 prefix the replies came from.
bool serverAddress(const uint8_t wire[16], netaddr *out)
{
    char text[INET_ADDRSTRLEN];
    uint16_t port;
    if (!kcl_ParseSockaddr16(wire, text, sizeof text, &port))
        return false;
    if (!gProcEnvVar.nat64)
        return kcl_netaddr_put_content(text, port, out) == 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    memcpy(&in.sin_addr, wire + 4, 4);
    if (kcl_sockaddr_to_ip_addr(&in, 0, out) != 0)
        return false;
    if (out->family == NETADDR_IPV4)
        kcl_netaddr_nat64(gProcEnvVar.nat64Prefix, &in, out);
    return true;
}

void natNotice(const KclRx &rx)
{
    if (rx.transport != KCL_TRANSPORT_UDP)
        return;
    int type = gTcpMode ? 10 : 1;
    gNatType = type;
    gOpenMarker = type;
    gKcl.natPending = 0;
}

} // namespace

namespace {

// One of the 300 trial ports above base, spread by the clock and a counter
// that every trial message moves on.
uint16_t trialPort(uint32_t base)
{
    uint32_t port = base + 1 + ((kcl_NowMs() % 60) * 5 + gTrialCounter % 5) % 300;
    gTrialCounter++;
    return static_cast<uint16_t>(port);
}

} // namespace

// The registration a device sends towards a master on a trial port: above
// the master's own port when it is a server of a known group.
void kcl_SendTrialRegistration(const KclRx &rx)
{
    uint16_t port;
    {
        // The counter is shared with the viewer's trial copies: under the lock.
        ScopedLock<TtkMutex> lock(&gServerListLock);
        uint16_t base = 10001;
        for (auto &g : VPGServerList)
            for (int i = 0; i < g.count; i++)
                if (kcl_netaddr_equal(&g.entries[i].addr, &rx.from))
                    base = ntohs(rx.srcPort);
        port = trialPort(base);
    }
    kcl_SendRegistration(gKcl.udp, rx.src, htons(port));
}

uint16_t kcl_ClientTrialPort(const netaddr &master)
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &g : VPGServerList)
        for (int i = 0; i < g.count; i++)
            if (!kcl_netaddr_equal(&g.entries[i].addr, &master))
                return trialPort(ntohs(g.entries[i].addr.port));
    return trialPort(10001);
}

// ---- caches ------------------------------------------------------------------------------------------

bool kcl_DeviceInfoGroup(const char *uid, uint16_t vpg[3])
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &r : DeviceInfoCache) {
        if (r[0] != 0 && strncmp(reinterpret_cast<const char *>(r), uid, KCL_UID_SIZE) == 0) {
            for (int i = 0; i < 3; i++)
                vpg[i] = static_cast<uint16_t>(r[68 + 2 * i] | r[69 + 2 * i] << 8);
            return true;
        }
    }
    return false;
}

void kcl_DeviceInfoInsert(const uint8_t record[84])
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &r : DeviceInfoCache) {
        if (r[0] != 0 && strncmp(reinterpret_cast<const char *>(r), reinterpret_cast<const char *>(record),
                                 KCL_UID_SIZE) == 0) {
            memcpy(r, record, kDeviceInfoSize);
            return;
        }
    }
    memcpy(DeviceInfoCache[gDeviceInfoNext % KCL_DEVICE_INFO_SLOTS], record, kDeviceInfoSize);
    gDeviceInfoNext++;
}

void kcl_DeviceInfoForget(const char *uid)
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &r : DeviceInfoCache)
        if (r[0] != 0 && strncmp(reinterpret_cast<const char *>(r), uid, KCL_UID_SIZE) == 0)
            memset(r, 0, kDeviceInfoSize);
}

KCLServerGroup *kcl_FindGroup(const uint16_t vpg[3])
{
    for (auto &g : VPGServerList)
        if (g.count > 0 && g.vid == vpg[0] && g.pid == vpg[1] && g.gid == vpg[2])
            return &g;
    return nullptr;
}

int kcl_ServerListMerge(const uint16_t vpg[3], int count, const uint8_t *list)
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    if (KCLServerGroup *g = kcl_FindGroup(vpg)) {
        auto *grown = static_cast<KCLServerGroup::Entry *>(
            realloc(g->entries, sizeof(KCLServerGroup::Entry) * static_cast<size_t>(g->count + count)));
        if (grown == nullptr)
            return -1;
        g->entries = grown;
        for (int i = 0; i < count; i++) {
            netaddr a;
            if (!serverAddress(list + 16 * i, &a))
                continue;
            bool known = false;
            for (int j = 0; j < g->count && !known; j++)
                known = kcl_netaddr_equal(&g->entries[j].addr, &a);
            if (!known)
                g->entries[g->count++] = KCLServerGroup::Entry{{}, a, 0, 0};
        }
        g->stampMs = kcl_NowMs();
        return 0;
    }
    for (auto &g : VPGServerList) {
        if (g.count != 0)
            continue;
        auto *entries = static_cast<KCLServerGroup::Entry *>(
            calloc(static_cast<size_t>(count), sizeof(KCLServerGroup::Entry)));
        if (entries == nullptr)
            return -1;
        int n = 0;
        for (int i = 0; i < count; i++) {
            netaddr a;
            if (!serverAddress(list + 16 * i, &a))
                continue;
            bool dup = false;
            for (int j = 0; j < n && !dup; j++)
                dup = kcl_netaddr_equal(&entries[j].addr, &a);
            if (!dup)
                entries[n++] = KCLServerGroup::Entry{{}, a, 0, 0};
        }
        if (n == 0) {
            free(entries);
            return 0;
        }
        free(g.entries);
        g.entries = entries;
        g.count = static_cast<uint16_t>(n);
        g.vid = vpg[0];
        g.pid = vpg[1];
        g.gid = vpg[2];
        g.stampMs = kcl_NowMs();
        return 0;
    }
    return -1;
}

void kcl_DropGroup(const uint16_t vpg[3])
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    if (KCLServerGroup *g = kcl_FindGroup(vpg)) {
        free(g->entries);
        *g = KCLServerGroup{};
    }
}

int kcl_GroupMasters(const char *uid, netaddr *out, uint8_t *versions, int capacity)
{
    uint16_t vpg[3];
    if (!kcl_DeviceInfoGroup(uid, vpg))
        return 0;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    KCLServerGroup *g = kcl_FindGroup(vpg);
    int n = 0;
    for (int i = 0; g != nullptr && i < g->count && n < capacity; i++, n++) {
        out[n] = g->entries[i].addr;
        if (versions != nullptr)
            versions[n] = g->entries[i].protoVersion;
    }
    return n;
}

void KCL_Update_Server_ProtoVer(const char *addrText, uint8_t version)
{
    netaddr a;
    if (kcl_netaddr_put_content(addrText, 0, &a) != 0)
        return;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &g : VPGServerList)
        for (int i = 0; i < g.count; i++)
            if (sameIp(g.entries[i].addr, a))
                g.entries[i].protoVersion = version;
}

bool kcl_IsKnownServerAddress(const char *addrText)
{
    netaddr a;
    if (kcl_netaddr_put_content(addrText, 0, &a) != 0)
        return false;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &g : VPGServerList)
        for (int i = 0; i < g.count; i++)
            if (sameIp(g.entries[i].addr, a))
                return true;
    return false;
}

void kcl_ResetCaches()
{
    ScopedLock<TtkMutex> lock(&gServerListLock);
    for (auto &g : VPGServerList) {
        free(g.entries);
        g = KCLServerGroup{};
    }
    memset(DeviceInfoCache, 0, sizeof DeviceInfoCache);
    gDeviceInfoNext = 0;
    gProcEnvVar = KCLProcEnv{};
    gPunchLimit.reset();
}

// ---- UID notices -------------------------------------------------------------------------------------------

void kcl_OnUidRefused(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (kcl_IsOwnUid(uid)) {
        gUidRefused = 1;
        kcl_SetLoginFlags(0, KCL_LOGIN_COMPLETED);
        APP_LOG_ERROR("kcl: a master refused the device UID");
    } else if (KCLSession *s = clientSessionConnecting(uid)) {
        s->flags.uidRefused = 1;
    }
}

void kcl_OnOffline(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (kcl_IsOwnUid(uid)) {
        if (gLoginRunning)
            gLoginOffline = 1;
    } else if (KCLSession *s = clientSessionConnecting(uid)) {
        s->flags.offline = 1;
    }
}

void kcl_OnRegisteredOld(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!kcl_IsOwnUid(uid))
        return;
    kcl_SetLoginFlags(KCL_LOGIN_REGISTERED, 0);
    gLoginReplyCounter = 0;
}

void kcl_OnMasterNotice(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!kcl_IsOwnUid(uid))
        return;
    if (rx.h->cmd == 0x0109)
        kcl_SetLoginFlags(KCL_LOGIN_MASTER_NOTICE, 0);
    else
        kcl_SetLoginFlags(0, KCL_LOGIN_MASTER_NOTICE);
}

void kcl_OnNatNotice(const KclRx &rx)
{
    natNotice(rx);
}

// ---- hello and registration replies, probes ------------------------------------------------------------------

void kcl_OnHelloReply(const KclRx &rx)
{
    if (rx.transport == KCL_TRANSPORT_UDP && rx.pl.len >= 16) {
        takeReportedAddress(rx, 0);
        if (!gTcpMode) {
            uint8_t reported[16];
            memcpy(reported, rx.pl.p, 16);
            _CheckDeviceWANAddr(rx.src, rx.srcPort, reported, nullptr);
        }
    } else if (rx.transport == KCL_TRANSPORT_UDP) {
        gKcl.natPending = 0;
    }
    KCL_Update_Server_ProtoVer(rx.src, rx.h->version);
    kcl_ClientHelloReply(rx);
    if (!gTcpMode)
        kcl_LearnLocalAddress();
}

void kcl_OnHello2Reply(const KclRx &rx)
{
    natNotice(rx);
    kcl_ClientMastersAnswered();
}

void kcl_OnRegistrationReply(const KclRx &rx)
{
    if (rx.h->version > 22 && gAuthMode == 0) {
        if (rx.h->cmd != 0x0116 || rx.pl.len < 228)
            return;
        if (rx.pl.u8(204) & 1) {
            kcl_WakeUpSleepReply(rx.src, rx.srcPort);
            return;
        }
    } else if (rx.pl.len >= 272) {
        if (rx.pl.u8(268) & 1)
            gKcl.listenRefused = 1;
        if (rx.pl.u8(204) & 1) {
            kcl_WakeUpSleepReply(rx.src, rx.srcPort);
            return;
        }
    }
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!kcl_IsOwnUid(uid))
        return;
    if (rx.transport == KCL_TRANSPORT_UDP) {
        uint8_t reported[16];
        for (int i = 0; i < 16; i++)
            reported[i] = rx.pl.u8(20 + i);
        kcl_WanAddressUpdate(reported);
        int count = 0;
        if (_CheckDeviceWANAddr(rx.src, rx.srcPort, reported, &count) == 2 && count > gMaxPortChanges)
            gMaxPortChanges = count;
    }
    kcl_SetLoginFlags(KCL_LOGIN_REGISTERED, 0);
    gLoginReplyCounter = 0;
    if (gTcpMode && rx.transport == KCL_TRANSPORT_UDP)
        gTcpMode = 0;
}

void kcl_OnProbe(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    uint32_t words[2] = {rx.pl.u32(20), rx.pl.u32(24)};
    uint8_t msg[128];
    int len = kcl_BuildProbeAnswer(msg, uid, words, kcl_NowMs());
    sendReply(rx, msg, len);
}

// ---- connect requests and punch announcements ------------------------------------------------------------------

// Every connect request a master forwards is taken, however many come: they
// are the viewers' own, strangers' and the owner's alike through the same
// master, so a budget shared by all of them let strangers who connect again
// and again spend it and the owner's connect was dropped unanswered (through
// a relay, its viewer then waited out its start). What they hold is bounded
// by the pre-session table, which gives way to newcomers, and by the places
// of sessions not logged in. The request names no viewer (it comes from the
// master): the entry's source is the viewer's address that the master's
// punch announcement brings.
void kcl_OnConnectRequest(const KclRx &rx)
{
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    uint8_t msg[128];
    if (rx.pl.len < 28) {
        // Older form without connection ID.
        if (!kcl_IsOwnUid(uid) || !kcl_FreeSessionExists()) {
            sendReply(rx, msg, kcl_BuildConnectAnswer(msg, KCL_CMD_CONNECT_ANSWER, uid, -1, nullptr));
            return;
        }
        int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
        if (sid < 0) {
            sid = kcl_AllocSession();
            if (sid < 0 || kcl_StartConnectWait(&gKcl.sessions[sid].pre) != 0) {
                if (sid >= 0)
                    kcl_SessionReset(&gKcl.sessions[sid]);
                return;
            }
        }
        KCLSession *s = &gKcl.sessions[sid];
        s->pre.deviceSide = 1;
        memcpy(s->pre.uid, uid, KCL_UID_SIZE);
        sendReply(rx, msg, kcl_BuildConnectAnswer(msg, KCL_CMD_CONNECT_ANSWER, uid, 0, nullptr));
        return;
    }
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_FULL, rx.pl.u32(20), rx.pl.u32(24));
    if (id.w1 == 0 || kcl_RecentIdContains(&id))
        return;
    bool withPort = rx.pl.len >= 32;
    uint16_t port = withPort ? rx.pl.u16(28) : 0;
    uint32_t words[2] = {id.w1, id.w2};
    uint16_t cmd = withPort ? KCL_CMD_CONNECT_ANSWER_ID : KCL_CMD_CONNECT_ANSWER;
    if (!kcl_PortAccepted(port)) {
        sendReply(rx, msg, kcl_BuildConnectAnswer(msg, KCL_CMD_CONNECT_ANSWER_ID, uid, -9, words));
        return;
    }
    if (!kcl_IsOwnUid(uid) || !kcl_FreeSessionExists()) {
        sendReply(rx, msg, kcl_BuildConnectAnswer(msg, cmd, uid, -1, words));
        return;
    }
    if (kcl_FindSessionById(&id, 1) >= 0)
        return;  // a repeat of a connect already made
    int sid = kcl_FindSessionById(&id, 0);
    if (sid >= 0) {
        KCLSession *s = &gKcl.sessions[sid];
        s->pre.deviceSide = 1;
        memcpy(s->pre.uid, uid, KCL_UID_SIZE);
        s->pre.requestedPort = port;
        s->listenPort = port;
    } else {
        KCLPreSession *p = kcl_FindPreSessionById(&id);
        if (p == nullptr) {
            p = kcl_AllocPreSession(nullptr);
            if (p == nullptr)
                return;
            if (kcl_StartConnectWait(p) != 0) {
                kcl_ClearPreSession(p);
                return;
            }
            p->id = id;
        }
        p->deviceSide = 1;
        memcpy(p->uid, uid, KCL_UID_SIZE);
        p->requestedPort = port;
    }
    sendReply(rx, msg, kcl_BuildConnectAnswer(msg, cmd, uid, 0, words));
}

void kcl_OnPunch(const KclRx &rx)
{
    if (rx.pl.len >= 116) {
        kcl_OnPunchFull(rx);
        return;
    }
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    KCLSession *client = kcl_ConnectingClient(uid);
    if (client == nullptr && !kcl_IsOwnUid(uid))
        return;
    char peer[INET_ADDRSTRLEN];
    uint16_t peerPort = 0;
    if (!kcl_ParseSockaddr16(rx.pl.p + 20, peer, sizeof peer, &peerPort) || peerPort == 0)
        return;
    if (!gPunchLimit.take())
        return;
    if (client != nullptr) {
        client->punched = 1;
        kcl_ClientShortKnock(client, peer, peerPort);
        return;
    }
    int sid = kcl_FindSessionByUid(uid, KCL_SESSION_CONNECTING);
    uint32_t word = sid >= 0 && gKcl.sessions[sid].pre.deviceSide == 1 ? gKcl.sessions[sid].pre.id.w1 : 0;
    uint8_t msg[64];
    int len = kcl_BuildShortKnock(msg, uid, word, !kcl_FreeSessionExists());
    kcl_SendMessage(gKcl.udp, msg, len, peer, peerPort);
    kcl_NoteShortKnock(peer, peerPort);
    kcl_SendTrialRegistration(rx);
}

// ---- query-server replies ------------------------------------------------------------------------------------

void kcl_OnQueryReply00C(const KclRx &rx)
{
    noteQuerySender(rx);
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!replyUidKnown(uid, false))
        return;
    takeReportedAddress(rx, 76);
    if (!modeNotices(rx, uid))
        return;
    int count = std::min<int>(rx.pl.u16(74), std::max(0, (rx.pl.len - 92) / 16));
    uint16_t vpg[3] = {rx.pl.u16(68), rx.pl.u16(70), rx.pl.u16(72)};
    uint8_t record[kDeviceInfoSize] = {};
    memcpy(record, rx.pl.p, static_cast<size_t>(std::min(rx.pl.len, kDeviceInfoSize)));
    storeGroup(rx, uid, vpg, count, rx.pl.p + 92, record);
}

void kcl_OnQueryReply1005(const KclRx &rx)
{
    noteQuerySender(rx);
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!replyUidKnown(uid, false))
        return;
    takeReportedAddress(rx, 28);
    if (!modeNotices(rx, uid))
        return;
    int count = std::min<int>(rx.pl.u16(26), std::max(0, (rx.pl.len - 60) / 16));
    uint16_t vpg[3] = {rx.pl.u16(20), rx.pl.u16(22), rx.pl.u16(24)};
    storeGroup(rx, uid, vpg, count, rx.pl.p + 60, nullptr);
}

void kcl_OnQueryReply1008(const KclRx &rx)
{
    noteQuerySender(rx);
    char uid[KCL_UID_SIZE + 1];
    uidAt(rx, 0, uid);
    if (!replyUidKnown(uid, true))
        return;
    takeReportedAddress(rx, 36);
    if (!modeNotices(rx, uid))
        return;
    uint16_t vpg[3] = {};
    const uint8_t *list = nullptr;
    int listCount = 0;
    int off = 56;
    for (int i = 0; i < rx.pl.u16(54); i++) {
        if (off + 4 > rx.pl.len)
            return;
        uint8_t type = rx.pl.u8(off);
        int length = rx.pl.u16(off + 2);
        if (off + 4 + length > rx.pl.len)
            return;
        if (type == 1 && length >= 6) {
            for (int k = 0; k < 3; k++)
                vpg[k] = rx.pl.u16(off + 4 + 2 * k);
        } else if (type == 2) {
            list = rx.pl.p + off + 4;
            listCount = length / 16;
        }
        off += 4 + length;
    }
    storeGroup(rx, uid, vpg, listCount, list, nullptr);
}
