// The device's view of its own network position: NAT type, the public
// addresses servers report, the local interfaces and hardware ID; the
// connection report; and the upkeep of the main UDP socket.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "kcl_internal.h"
#include "kcl_tryport.h"
#include "kite_platform.h"

// Server reports enter through kcl_NatViewUpdate, which compares each with the last port and the
// front of WANAddressList, adjusts gNatType and then files the address. SendConnectResult and
// SendConnectSuccess turn that state and a session's fields into messages for servers or relays.
// ReopenP2PSocket detaches the sessions from the main socket, removes it and creates the next one.
// Ports here stay in network byte order, gWanMutex guards the address list, and gSessionLock may
// be held when gWanMutex is taken, so the reverse order must be avoided.
std::atomic<int> gNatType{0};
std::atomic<int> gOpenMarker{0};
std::atomic<int> gReceiveIdle{0};
std::atomic<int> gMaxPortChanges{0};
KCLLocalNetworkInfo gsLocalNetworkInfo;

namespace {

constexpr int kTcpErrorBadDescriptor = -17826056;

// Network byte order. Zero means there is no earlier report to compare with, so the next one
// cannot change gNatType.
std::atomic<int> gLastPublicPort{0};
std::mutex gWanMutex;
// The device's public addresses as servers report them, newest first, and
// their change flags (guarded by gWanMutex).
struct {
    // An entry whose IP is zero is unused and ends the search in kcl_WanAddressUpdate.
    uint8_t addr[KCL_WAN_ENTRIES][16];
    uint32_t changes[KCL_WAN_ENTRIES];
} WANAddressList;
char gMacText[19];
bool gMacSet;

// The 16 bytes are a sockaddr_in: family at 0, port at 2, IPv4 address at 4. The value keeps
// network byte order, which is enough for comparing; memcpy avoids an unaligned read.
uint32_t ipOf(const uint8_t a[16])
{
    uint32_t v;
    memcpy(&v, a + 4, 4);
    return v;
}

uint16_t portOf(const uint8_t a[16])
{
    uint16_t v;
    memcpy(&v, a + 2, 2);
    return v;
}

// Accepts any single character as separator. "00:1A:2B:3C:4D:5E" yields six numbers and five
// separators, the 11 conversions required; with fewer, mac is left untouched.
bool parseMac(const char *text, uint8_t mac[6])
{
    unsigned v[6];
    char sep[5];
    if (text == nullptr || sscanf(text, "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &v[0], &sep[0], &v[1], &sep[1], &v[2],
                                  &sep[2], &v[3], &sep[3], &v[4], &sep[4], &v[5]) != 11)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

}  // namespace

void kcl_MakeSockaddr16(const char *ip, uint16_t portNet, uint8_t out[16])
{
    memset(out, 0, 16);
    // The family is written low byte first whatever the host's byte order, as kcl_ParseSockaddr16
    // reads it back.
    out[0] = AF_INET & 0xFF;
    out[1] = AF_INET >> 8;
    memcpy(out + 2, &portNet, 2);
    struct in_addr a {};
    if (ip != nullptr)
        inet_pton(AF_INET, ip, &a);
    memcpy(out + 4, &a, 4);
}

bool kcl_ParseSockaddr16(const uint8_t in[16], char *text, size_t size, uint16_t *portNet)
{
    if ((in[0] | in[1] << 8) != AF_INET)
        return false;
    // Fails when size is too small for the dotted text; portNet is then not written.
    if (inet_ntop(AF_INET, in + 4, text, static_cast<socklen_t>(size)) == nullptr)
        return false;
    if (portNet != nullptr)
        *portNet = portOf(in);
    return true;
}

uint16_t GenShortRandomID()
{
    // The remainder is 0 to 65534 and 0 becomes 1, so the result is never 0, which message headers
    // use for "no short ID". A sum of 65535 gives 0, hence 1.
    uint32_t v = (kcl_Random32() + static_cast<uint32_t>(time(nullptr))) % 65535;
    return v == 0 ? 1 : static_cast<uint16_t>(v);
}

// ---- local network -------------------------------------------------------------------------------

void kcl_RefreshLocalNetworkInfo()
{
    KiteNetInterfaceInfo info;
    int n = kite_Net_GetInterfaceInfo(&info);
    // Built in a local copy and published in one assignment under gSessionLock, so readers holding
    // the lock never see a half-filled table.
    KCLLocalNetworkInfo out{};
    out.present = 1;
    out.count = n;
    for (int i = 0; i < n; i++) {
        out.addr[i][0] = AF_INET & 0xFF;
        memcpy(out.addr[i] + 2, &gKcl.port, 2);
        memcpy(out.addr[i] + 4, &info.ip[i], 4);
        memcpy(out.mac[i], info.mac[i], 6);
    }
    uint8_t mac[6] = {};
    // A MAC set through KCL_SetMACAddr wins over the first interface's. If neither is available,
    // mac stays zero and the random values below stand in.
    if (!(gMacSet && parseMac(gMacText, mac)) && n > 0)
        memcpy(mac, info.mac[0], 6);
    // 00:1A:2B:3C:4D:5E gives hwid32 0x2B3C4D5E and hwid16 0x001A.
    out.hwid32 = static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5];
    out.hwid16 = static_cast<uint16_t>(mac[0] << 8 | mac[1]);
    // GenShortRandomID never returns 0, so one pass is enough.
    while (out.hwid32 == 0)
        out.hwid32 = static_cast<uint32_t>(GenShortRandomID()) << 16 | GenShortRandomID();
    if (out.hwid16 == 0)
        out.hwid16 = GenShortRandomID();
    ScopedLock<TtkMutex> lock(&gSessionLock);
    gsLocalNetworkInfo = out;
}

// Queries the interfaces if no table exists yet or the port is known; with port 0 an existing
// table is kept.
void UpdateLocalNetworkInfo()
{
    if (!gsLocalNetworkInfo.present || gKcl.port != 0)
        kcl_RefreshLocalNetworkInfo();
}

// Rewrites the ports alone, without querying the interfaces again.
void UpdateLocalPort()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    for (int i = 0; i < gsLocalNetworkInfo.count; i++)
        memcpy(gsLocalNetworkInfo.addr[i] + 2, &gKcl.port, 2);
}

// Checks just the length. The text is parsed at the next kcl_RefreshLocalNetworkInfo, and one that
// does not parse then falls back to the first interface.
int KCL_SetMACAddr(const char *mac, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return 9999;
    // 18 characters plus the terminator fill gMacText.
    if (mac == nullptr || strlen(mac) > 18)
        return KCL_ER_INVALID_ARG;
    snprintf(gMacText, sizeof gMacText, "%s", mac);
    gMacSet = true;
    return 0;
}

// ---- public addresses and NAT type ---------------------------------------------------------------

void kcl_WanAddressUpdate(const uint8_t reported[16])
{
    std::lock_guard<std::mutex> lock(gWanMutex);
    for (int i = 0; i < KCL_WAN_ENTRIES && ipOf(WANAddressList.addr[i]) != 0; i++) {
        if (ipOf(WANAddressList.addr[i]) != ipOf(reported))
            continue;
        if (portOf(WANAddressList.addr[i]) == portOf(reported))
            return;
        // With type 3 the public port varies, so the entry for this IP takes the latest port
        // instead of letting one address fill the list. With other types a new port becomes a new
        // entry.
        if (gNatType == 3) {
            memcpy(WANAddressList.addr[i], reported, 16);
            WANAddressList.changes[i] |= 1;
            return;
        }
    }
    // Makes room at the front and drops the oldest entry; the regions overlap, hence memmove.
    memmove(WANAddressList.addr[1], WANAddressList.addr[0], 16 * (KCL_WAN_ENTRIES - 1));
    memcpy(WANAddressList.addr[0], reported, 16);
}

// The copy length follows KCL_WAN_ENTRIES, so the caller's arrays must hold that many entries; 128
// bytes are eight of 16.
void kcl_WanAddressCopy(uint8_t list[128], uint32_t changes[8])
{
    std::lock_guard<std::mutex> lock(gWanMutex);
    memcpy(list, WANAddressList.addr, sizeof WANAddressList.addr);
    memcpy(changes, WANAddressList.changes, sizeof WANAddressList.changes);
}

void kcl_WanAddressClear()
{
    std::lock_guard<std::mutex> lock(gWanMutex);
    memset(WANAddressList.addr, 0, sizeof WANAddressList.addr);
    memset(WANAddressList.changes, 0, sizeof WANAddressList.changes);
}

bool kcl_WanAddressHolds(uint32_t ipNetworkOrder)
{
    std::lock_guard<std::mutex> lock(gWanMutex);
    // Empty entries are skipped, so asking for address 0 returns false.
    for (auto &e : WANAddressList.addr)
        if (ipOf(e) != 0 && ipOf(e) == ipNetworkOrder)
            return true;
    return false;
}

// The first report is just recorded. A repeat of port and IP gives type 2, a difference type 3,
// which then stays until a reset: ports 5000, 5000, 5001, 5001 from one IP give 0, 2, 3, 3.
void kcl_NatViewUpdate(const uint8_t reported[16])
{
    uint16_t port = portOf(reported);
    if (gLastPublicPort != 0) {
        uint32_t first;
        {
            // The scope must end before kcl_WanAddressUpdate, which locks the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> lock(gWanMutex);
            first = ipOf(WANAddressList.addr[0]);
        }
        if (port == gLastPublicPort && ipOf(reported) == first) {
            // An open marker of 1 protects a type that is already set; type 0 still becomes 2.
            if (!(gNatType == 3 || (gOpenMarker == 1 && gNatType != 0)))
                gNatType = 2;
        } else {
            gNatType = 3;
        }
    }
    gLastPublicPort = port;
    // Comes last because it may change the front entry compared above and chooses between
    // replacing and adding by the new gNatType.
    kcl_WanAddressUpdate(reported);
}

int _CheckDeviceWANAddr(const char *server, uint16_t port, const uint8_t reported[16], int *count)
{
    netaddr key;
    if (kcl_netaddr_put_content(server, port, &key) != 0)
        return -1;
    ScopedLock<TtkMutex> lock(&gServerListLock);
    return _CheckDeviceWANAddrLocked(&key, reported, count);
}

// Caller holds gServerListLock. Returns 0 for an unchanged address, 1 for the server's first
// report, 2 for a new port on the same IP, 3 for a new IP and -1 for an unknown server. count is
// written for result 2 alone.
int _CheckDeviceWANAddrLocked(const netaddr *server, const uint8_t reported[16], int *count)
{
    for (auto &g : VPGServerList) {
        for (int i = 0; i < g.count; i++) {
            KCLServerGroup::Entry &e = g.entries[i];
            if (!kcl_netaddr_equal(&e.addr, server))
                continue;
            bool had = portOf(e.reported) != 0;
            if (had && ipOf(e.reported) == ipOf(reported)) {
                if (portOf(e.reported) == portOf(reported))
                    return 0;
                // The stored address is kept, so later reports are still measured against it: with
                // 5000 stored, 5001, 5000, 5001 return 2, 0, 2 and count two changes.
                e.portChanges++;
                if (count != nullptr)
                    *count = e.portChanges;
                return 2;
            }
            memcpy(e.reported, reported, 16);
            return had ? 3 : 1;
        }
    }
    return -1;
}

// Unlike KCL_ReInitSocket, this also forgets the address list and gMaxPortChanges.
void kcl_ResetNatView()
{
    gNatType = 0;
    gOpenMarker = 0;
    gLastPublicPort = 0;
    gMaxPortChanges = 0;
    kcl_WanAddressClear();
}

int KCL_Get_Nat_Type(uint32_t guard)
{
    return guard == KCL_INTERNAL_GUARD ? gNatType.load() : 99999;
}

// ---- connection report -----------------------------------------------------------------------------

int SendConnectResult(int sid, int32_t result, int mode, const char *relayAddr, uint16_t relayPort, int tcp)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return 0;
    KCLConnectReport r{};
    memcpy(r.uid, s->pre.uid, KCL_UID_SIZE);
    kcl_netaddr_to_short(&s->cur.addr, r.peerAddr);
    r.peerNat = s->pre.peerNat;
    r.ownNat = static_cast<uint8_t>(gNatType.load());
    r.mode = static_cast<uint8_t>(mode);
    r.result = result;
    r.peerSdkVersion = s->pre.peerSdkVersion;
    r.connId[0] = s->pre.id.w1;
    r.connId[1] = s->pre.id.w2;
    for (int i = 0; i < 4 && i < gsLocalNetworkInfo.count; i++)
        memcpy(r.localAddrs[i], gsLocalNetworkInfo.addr[i], 16);
    kcl_WanAddressCopy(r.wanList[0], r.wanChanges);
    memcpy(r.peerLanAddrs, s->peerLanAddrs, sizeof r.peerLanAddrs);
    memcpy(r.peerCandidates, s->peerCandidates, sizeof r.peerCandidates);
    memcpy(r.punchWords, s->punchWords, sizeof r.punchWords);
    if (relayAddr != nullptr)
        kcl_MakeSockaddr16(relayAddr, relayPort, r.relayAddr);
    r.elapsedMs = s->connectStartMs != 0 ? kcl_NowMs() - s->connectStartMs : kcl_NowMs();
    uint8_t msg[KCL_MAX_MESSAGE];
    int len = kcl_BuildConnectionReport(msg, &r);
    int sent = 0;
    for (const KCLServerEntry &e : s->servers) {
        // Servers up to version 11 get no report; SendConnectSuccess covers them.
        if (e.protoVersion <= 11 || e.addr.port == 0)
            continue;
        char text[64];
        uint16_t port = 0;
        kcl_NetaddrText(&e.addr, text, sizeof text, &port);
        // Without a connection of its own, a server is reached over the main UDP socket even when
        // tcp is set.
        if (tcp && e.conn != nullptr)
            sent = kcl_SendMessage(e.conn, msg, len, relayAddr != nullptr ? relayAddr : text, port);
        else
            sent = kcl_SendMessage(gKcl.udp, msg, len, text, port);
    }
    return sent;
}

// Tells a server or relay of version 11 or lower that the connect succeeded. A connected TCP relay
// is the sole candidate; otherwise the server that served the session decides, and in relay mode
// the message goes to the UDP relay's address.
void SendConnectSuccess(KCLSession *s)
{
    uint8_t peer[16];
    kcl_netaddr_to_short(&s->cur.addr, peer);
    uint8_t msg[64];
    int len = kcl_BuildConnectSuccess(msg, s->pre.uid, peer, s->pre.peerNat, static_cast<uint8_t>(gNatType.load()),
                                      static_cast<uint8_t>(s->connectionMode));
    char text[64];
    uint16_t port = 0;
    if (s->tcpPathState == KCL_TCP_RELAY_CONNECTED) {
        if (s->relayVersion <= 11) {
            kcl_NetaddrText(&s->paths[KCL_PATH_TCP_RELAY].addr, text, sizeof text, &port);
            kcl_SendMessage(s->paths[KCL_PATH_TCP_RELAY].conn, msg, len, text, port);
        }
        return;
    }
    // servedBy counts from 1, so 2 means servers[1]; 0 or less means no server.
    if (s->servedBy <= 0 || s->servedBy > s->serverCount)
        return;
    const KCLServerEntry &e = s->servers[s->servedBy - 1];
    if (e.protoVersion > 11 || e.addr.port == 0)
        return;
    const netaddr &to = s->connectionMode == KCL_MODE_RELAY ? s->paths[KCL_PATH_UDP_RELAY].addr : e.addr;
    kcl_NetaddrText(&to, text, sizeof text, &port);
    kcl_SendMessage(gKcl.udp, msg, len, text, port);
}

// ---- socket upkeep -------------------------------------------------------------------------------------

int ReopenP2PSocket(uint16_t port)
{
    if (gKcl.mgr == nullptr)
        return KCL_ER_FAIL_CREATE_SOCKET;
    TConnection *old;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        gKcl.port = port;
        for (int i = 0; i < gKcl.sessionCount; i++) {
            KCLSession *s = &gKcl.sessions[i];
            // Paths may point to the old socket or to trial sockets released below, so every
            // pointer is cleared before either goes away.
            for (KCLPath &p : s->paths)
                p.conn = nullptr;
            s->cur.conn = nullptr;
            s->pathKind = KCL_PATH_NONE;
        }
        old = gKcl.udp;
        gKcl.udp = nullptr;
        // The paths are gone: so are the trial sockets they could hold.
        if (gTryPortInterface != nullptr)
            KCL_TryPortReleaseAllConnection(gTryPortInterface);
    }
    if (old != nullptr) {
        // Runs with gSessionLock released. If removal fails, the old socket goes back into
        // gKcl.udp and keeps its reference.
        if (gKcl.mgr->removeConnection(old) != 0) {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            gKcl.udp = old;
            return KCL_ER_FAIL_CREATE_SOCKET;
        }
        old->decRef();
    }
    return kcl_CreateMainSocket();
}

// Takes the port in host byte order. The NAT type belonged to the old socket's mapping and must be
// learned again.
int KCL_ReInitSocket(uint16_t port)
{
    gNatType = 0;
    gLastPublicPort = 0;
    gOpenMarker = 0;
    return ReopenP2PSocket(htons(port));
}

// Reacts to one error code, and just for the main socket. gKcl.port is already in network byte
// order, so it is passed on without htons.
void KCLReceiveErrorCallBack(TConnection *conn, int code, void *)
{
    if (code != kTcpErrorBadDescriptor || conn != gKcl.udp)
        return;
    gNatType = 0;
    gLastPublicPort = 0;
    gOpenMarker = 0;
    ReopenP2PSocket(gKcl.port);
}
