// The session table: slots, pre-sessions, paths, per-channel read queues,
// keep-alive and time-out, listening, reading, writing and closing.
//
// Every record of the table is read and changed under gSessionLock, from
// the message handlers (connection manager thread), the tasks (task
// manager thread) and the callers of the API alike, so no lookup ever sees
// a record that a close is releasing.
#include <arpa/inet.h>
#include <unistd.h>

#include <mbedtls/aes.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "app_log.h"
#include "kcl_internal.h"
#include "kcl_tryport.h"

namespace {

constexpr uint32_t kConnectWaitMs = 10000;
constexpr uint32_t kConnectWaitLifetimeMs = 60000;
constexpr int kPollMs = 10;

void sleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

void freeNodes(KCLReadNode *n)
{
    while (n != nullptr) {
        KCLReadNode *next = n->next;
        free(n);
        n = next;
    }
}

void freeQueue(KCLSession *s, int ch)
{
    freeNodes(s->qHead[ch]);
    s->qHead[ch] = nullptr;
    s->qTail[ch] = nullptr;
    s->queued[ch] = 0;
    s->queuedBytes[ch] = 0;
    freeNodes(s->held[ch]);
    s->held[ch] = nullptr;
    s->heldCount[ch] = 0;
}

bool isPreSessionEntry(const KCLPreSession *p)
{
    return gKcl.pre != nullptr && p >= gKcl.pre && p < gKcl.pre + KCL_MAX_PRESESSIONS;
}

// Ends a connect that never completed: clears the pre-session entry or
// releases the session slot it stood for.
void connectWaitTask(KiteTask *task, uint32_t, uint16_t, void *user, int expired)
{
    auto *p = static_cast<KCLPreSession *>(user);
    if (p->inUse == KCL_SESSION_CONNECTED || p->inUse == KCL_SESSION_FREE) {
        SessionTaskDeleteNode(&p->tasks, task, 1);
        return;
    }
    if (!expired || p->inUse != KCL_SESSION_CONNECTING || p->deviceSide != 1)
        return;
    SessionTaskDeleteNode(&p->tasks, task, 0);
    if (isPreSessionEntry(p))
        kcl_ClearPreSession(p);
    else
        kcl_SessionReset(reinterpret_cast<KCLSession *>(p));
}

int statusOf(const KCLSession *s)
{
    switch (s->pre.inUse) {
    case KCL_SESSION_CONNECTED:
        return s->closing ? KCL_ER_INVALID_SID : 0;
    case KCL_SESSION_CLOSED_BY_PEER:
        return KCL_ER_SESSION_CLOSE_BY_REMOTE;
    case KCL_SESSION_PEER_TIMEOUT:
        return KCL_ER_REMOTE_TIMEOUT_DISCONNECT;
    default:
        return KCL_ER_INVALID_SID;
    }
}

bool refused()
{
    return gKcl.listenRefused != 0;
}

}  // namespace

// ---- records and look-ups -----------------------------------------------------------------

KCLSession *kcl_Session(int sid)
{
    if (gKcl.sessions == nullptr || sid < 0 || sid >= gKcl.sessionCount)
        return nullptr;
    return &gKcl.sessions[sid];
}

int FindSID_BySessionInfo(const KCLSession *s)
{
    if (gKcl.sessions == nullptr || s < gKcl.sessions || s >= gKcl.sessions + gKcl.sessionCount)
        return -1;
    return static_cast<int>(s - gKcl.sessions);
}

void kcl_SessionReset(KCLSession *s)
{
    SessionTaskCleanAllNodes(&s->pre.tasks);
    // A trial socket the session kept as its path goes back to the trials.
    TConnection *p2p = s->paths[KCL_PATH_P2P].conn;
    if (gTryPortInterface != nullptr && p2p != nullptr && p2p != gKcl.udp && kcl_TryPortOwns(p2p))
        KCL_TryPortReleaseConnection(gTryPortInterface, p2p);
    kcl_ClientCloseConnections(s, nullptr);
    for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++)
        freeQueue(s, ch);
    memset(s, 0, sizeof *s);
    s->chOn[0] = 1;
    s->pathKind = KCL_PATH_NONE;
    s->peerAuthType = -1;
}

int kcl_FindSessionById(const RandomID *id, int mode)
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        const KCLSession &s = gKcl.sessions[i];
        bool stateOk = mode == 2 ? s.pre.inUse != KCL_SESSION_FREE
                                 : s.pre.inUse == (mode == 1 ? KCL_SESSION_CONNECTED : KCL_SESSION_CONNECTING);
        if (stateOk && RandomIDCompare(&s.pre.id, id))
            return i;
    }
    return -1;
}

int kcl_FindSessionByAddr(const netaddr *addr)
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        const KCLSession &s = gKcl.sessions[i];
        if (s.pre.inUse == KCL_SESSION_CONNECTED && s.pathKind != KCL_PATH_NONE &&
            kcl_netaddr_equal(&s.cur.addr, addr))
            return i;
    }
    return -1;
}

int kcl_FindSessionByUid(const char *uid, int inUse)
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        const KCLSession &s = gKcl.sessions[i];
        if (s.pre.inUse == inUse && strncmp(s.pre.uid, uid, KCL_UID_SIZE) == 0)
            return i;
    }
    return -1;
}

KCLPreSession *kcl_FindPreSessionById(const RandomID *id)
{
    if (gKcl.pre == nullptr)
        return nullptr;
    for (int i = 0; i < KCL_MAX_PRESESSIONS; i++)
        if (gKcl.pre[i].inUse != KCL_SESSION_FREE && RandomIDCompare(&gKcl.pre[i].id, id))
            return &gKcl.pre[i];
    return nullptr;
}

namespace {

// How many connect requests each address sent in the last seconds, in a
// fixed room whatever the number of addresses: four rows of counters, an
// address counted in one counter of each row, chosen by a hash keyed anew
// at each start (AES of the address under a random key), so that no sender
// can pick addresses that share counters with another's. An address's count
// is the least of its four counters: never below what it sent, above only
// when each of them is shared with a busier address. Every few seconds all
// counts are halved, so what counts is how fast an address sends now.
class RecentRequests {
public:
    // One request, in counter units: after four halvings a lone request
    // still counts more than none.
    static constexpr uint32_t kOne = 16;

    RecentRequests() { mbedtls_aes_init(&aes_); }
    ~RecentRequests() { mbedtls_aes_free(&aes_); }
    RecentRequests(const RecentRequests &) = delete;
    RecentRequests &operator=(const RecentRequests &) = delete;

    void Start()
    {
        counts_.fill(0);
        uint32_t key[4];
        for (uint32_t &k : key)
            k = kcl_Random32();
        mbedtls_aes_setkey_enc(&aes_, reinterpret_cast<const unsigned char *>(key), 128);
        halvedMs_ = kcl_NowMs();
    }

    uint64_t KeyOf(const netaddr &a)
    {
        unsigned char out[16];
        mbedtls_aes_crypt_ecb(&aes_, MBEDTLS_AES_ENCRYPT, a.address, out);
        uint64_t key;
        memcpy(&key, out, sizeof key);
        return key;
    }

    // One more request of the address with this key: of its counters only
    // those below its new count are raised to it, so that a counter it
    // shares with a busier address does not grow for both.
    void Count(uint64_t key)
    {
        Age();
        const uint32_t to = std::min<uint32_t>(Least(key) + kOne, UINT16_MAX);
        for (int row = 0; row < kRows; row++) {
            uint16_t &c = counts_[Place(key, row)];
            c = std::max<uint16_t>(c, static_cast<uint16_t>(to));
        }
    }

    // The count of the address with this key, as of the last Age().
    uint32_t Of(uint64_t key) const { return Least(key); }

    // Halves the counts once for each half-life passed since the last.
    void Age()
    {
        const uint32_t period = kcl_Scaled(kHalfLifeMs);
        const uint32_t halvings = (kcl_NowMs() - halvedMs_) / period;
        if (halvings == 0)
            return;
        halvedMs_ += halvings * period;
        const uint32_t shift = std::min<uint32_t>(halvings, 16);
        for (uint16_t &c : counts_)
            c = static_cast<uint16_t>(c >> shift);
    }

private:
    static constexpr int kRows = 4;
    static constexpr int kBits = 13; // 8,192 counters a row
    static constexpr uint32_t kHalfLifeMs = 4000;

    static size_t Place(uint64_t key, int row)
    {
        return (size_t(row) << kBits) + size_t((key >> (row * kBits)) & ((1u << kBits) - 1));
    }

    uint32_t Least(uint64_t key) const
    {
        uint32_t least = UINT16_MAX;
        for (int row = 0; row < kRows; row++)
            least = std::min<uint32_t>(least, counts_[Place(key, row)]);
        return least;
    }

    std::array<uint16_t, kRows << kBits> counts_{};
    mbedtls_aes_context aes_;
    uint32_t halvedMs_ = 0;
};

// Under gSessionLock, as the table.
RecentRequests gRecent;

bool sourceKnown(const KCLPreSession &p)
{
    static const uint8_t kNone[sizeof p.source.address] = {};
    return memcmp(p.source.address, kNone, sizeof kNone) != 0;
}

bool arrivedBefore(const KCLPreSession *a, const KCLPreSession *b)
{
    return static_cast<int32_t>(a->arrival - b->arrival) < 0;
}

// The entry of the full table that gives its place to a newcomer. Whoever
// knows the UID may send connect requests, through a master or on the LAN,
// as fast as it likes, and each one is held until its viewer comes or its
// minute ends: a table that kept its entries would answer nobody else, the
// owner included. So the source that weighs most gives up its longest
// waiting entry: the one that holds most, or that sends fastest, so that a
// stranger sending from more addresses than the table holds (each holding
// one entry at most) still gives way before an owner who sent one request;
// among sources weighing as much the longest waiting entry goes. A viewer
// that completes its connect soon after its request keeps its entry.
KCLPreSession *preSessionGivingWay()
{
    KCLPreSession *pick = nullptr;
    uint32_t pickWeight = 0;
    auto weigh = [&](KCLPreSession *oldest, uint32_t weight) {
        if (pick == nullptr || weight > pickWeight || (weight == pickWeight && arrivedBefore(oldest, pick))) {
            pick = oldest;
            pickWeight = weight;
        }
    };
    // Each known source's entries (how many, its oldest), found by its
    // key in twice as many places as there are entries.
    struct Held {
        KCLPreSession *oldest;
        uint32_t count;
    };
    constexpr size_t kPlaces = 2 * KCL_MAX_PRESESSIONS;
    Held bySource[kPlaces] = {};
    gRecent.Age();
    for (int i = 0; i < KCL_MAX_PRESESSIONS; i++) {
        KCLPreSession *p = &gKcl.pre[i];
        if (!sourceKnown(*p)) {
            weigh(p, RecentRequests::kOne);
            continue;
        }
        size_t at = p->sourceKey % kPlaces;
        while (bySource[at].oldest != nullptr && bySource[at].oldest->sourceKey != p->sourceKey)
            at = (at + 1) % kPlaces;
        Held &h = bySource[at];
        if (h.oldest == nullptr || arrivedBefore(p, h.oldest))
            h.oldest = p;
        h.count++;
    }
    for (const Held &h : bySource)
        if (h.oldest != nullptr)
            weigh(h.oldest, std::max(h.count * RecentRequests::kOne, gRecent.Of(h.oldest->sourceKey)));
    return pick;
}

} // namespace

void kcl_PreSessionsStart() { gRecent.Start(); }

KCLPreSession *kcl_AllocPreSession(const netaddr *source)
{
    if (gKcl.pre == nullptr)
        return nullptr;
    KCLPreSession *p = nullptr;
    for (int i = 0; i < KCL_MAX_PRESESSIONS && p == nullptr; i++)
        if (gKcl.pre[i].inUse == KCL_SESSION_FREE)
            p = &gKcl.pre[i];
    if (p == nullptr) {
        p = preSessionGivingWay();
        char held[64] = "an unknown viewer";
        if (sourceKnown(*p))
            kcl_NetaddrText(&p->source, held, sizeof held, nullptr);
        APP_LOG_INFO_LIMITED("kcl: a held connect of %s gives its place to a newcomer (pre-sessions full)", held);
        kcl_ClearPreSession(p);
    }
    memset(p, 0, sizeof *p);
    p->preSession = 1;
    p->inUse = KCL_SESSION_CONNECTING;
    p->arrival = ++gKcl.nextSerial;
    if (source != nullptr)
        kcl_PreSessionSource(p, source);
    return p;
}

void kcl_PreSessionSource(KCLPreSession *p, const netaddr *source)
{
    if (sourceKnown(*p))
        return;
    p->source = *source;
    p->source.port = 0;
    p->sourceKey = gRecent.KeyOf(p->source);
    gRecent.Count(p->sourceKey);
}

void kcl_ClearPreSession(KCLPreSession *p)
{
    SessionTaskCleanAllNodes(&p->tasks);
    memset(p, 0, sizeof *p);
}

namespace {

// Connecting or connected, not yet ended: what the maximum counts.
bool isLive(const KCLSession &s)
{
    return s.pre.inUse == KCL_SESSION_CONNECTING || s.pre.inUse == KCL_SESSION_CONNECTED;
}

// A viewer's session the application has not logged in.
bool isPending(const KCLSession &s) { return isLive(s) && s.pre.deviceSide == 1 && !s.loggedIn; }

bool olderThan(const KCLSession &a, const KCLSession &b) { return static_cast<int32_t>(a.serial - b.serial) < 0; }

int pendingCount()
{
    int n = 0;
    for (int i = 0; i < gKcl.sessionCount; i++)
        n += isPending(gKcl.sessions[i]) ? 1 : 0;
    return n;
}

// The source a session comes from, as text: the peer's address, on the
// relay road the one the relay saw. "" before a path is known.
void sourceText(const KCLSession *s, char *text, size_t size)
{
    text[0] = '\0';
    const uint8_t *relayed = s->relayPeerAddr + 4; // the IPv4 address, network order
    if (s->connectionMode == KCL_MODE_RELAY && LeGet32(relayed) != 0) {
        snprintf(text, size, "%u.%u.%u.%u", relayed[0], relayed[1], relayed[2], relayed[3]);
        return;
    }
    if (s->pathKind == KCL_PATH_NONE)
        return;
    uint16_t port = 0;
    kcl_NetaddrText(&s->cur.addr, text, size, &port);
}

// Sessions not logged in from the source of s, s among them (0 while its
// source is unknown).
int pendingFromSource(const KCLSession *s)
{
    char mine[64];
    sourceText(s, mine, sizeof mine);
    if (mine[0] == '\0')
        return 0;
    int n = 0;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        const KCLSession &o = gKcl.sessions[i];
        if (!isPending(o))
            continue;
        char theirs[64];
        sourceText(&o, theirs, sizeof theirs);
        n += strcmp(mine, theirs) == 0 ? 1 : 0;
    }
    return n;
}

// How readily a session not logged in gives its place, first to last: one
// whose login was refused (it only waits out its deadline), one that has
// sent nothing (held without a login), one whose login has been under way
// for longer than a login takes, one whose login is under way.
enum Yield { kRefused, kHolding, kStuck, kLoggingIn };
constexpr uint32_t kLoginUnderWayMs = 5000;

Yield yieldOf(const KCLSession &s, uint32_t now)
{
    if (s.loginRefused)
        return kRefused;
    if (!s.loginBegun)
        return kHolding;
    return now - s.loginBegunMs >= kLoginUnderWayMs ? kStuck : kLoggingIn;
}

// The session not logged in that gives its place among those `among`
// accepts, up to `last`: the one that yields most readily, then the one
// whose source holds the most such sessions, then the oldest. Null when
// none may.
template <class Among>
KCLSession *yielder(Yield last, Among among)
{
    const uint32_t now = kcl_NowMs();
    KCLSession *pick = nullptr;
    Yield pickYield = kLoggingIn;
    int pickShare = 0;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession &s = gKcl.sessions[i];
        if (!isPending(s) || !among(s))
            continue;
        const Yield y = yieldOf(s, now);
        if (y > last)
            continue;
        const int share = pendingFromSource(&s);
        if (pick == nullptr || y < pickYield || (y == pickYield && share > pickShare) ||
            (y == pickYield && share == pickShare && olderThan(s, *pick))) {
            pick = &s;
            pickYield = y;
            pickShare = share;
        }
    }
    return pick;
}

// The session that gives its place to a newcomer while the sessions not
// logged in fill their places. A logged-in viewer never does, silent or
// not (its network may be back in a moment), nor does a login under way.
KCLSession *giveWay()
{
    return yielder(kStuck, [](const KCLSession &) { return true; });
}

// When the source of s holds more than its share of sessions not logged
// in, s and those older than it counted, the one of them that goes (s
// itself, or an older one that sent nothing while s logs in); else null.
// Logins under way are not ended for it: a phone's few connects at once
// from one address log in within moments.
KCLSession *beyondShare(const KCLSession *s)
{
    char mine[64];
    sourceText(s, mine, sizeof mine);
    if (mine[0] == '\0')
        return nullptr;
    auto sameAndNotNewer = [&](const KCLSession &o) {
        if (olderThan(*s, o))
            return false;
        char theirs[64];
        sourceText(&o, theirs, sizeof theirs);
        return strcmp(mine, theirs) == 0;
    };
    int held = 0;
    for (int i = 0; i < gKcl.sessionCount; i++)
        held += isPending(gKcl.sessions[i]) && sameAndNotNewer(gKcl.sessions[i]) ? 1 : 0;
    return held > KCL_PENDING_PER_SOURCE ? yielder(kStuck, sameAndNotNewer) : nullptr;
}

// The device ends a viewer's session: its peer is told. One the
// application never received is freed at once; one it holds ends as if
// closed by the peer and keeps its slot until the application closes it,
// so the slot's id is not handed to another viewer under it.
void endSession(KCLSession *s, const char *why)
{
    int sid = FindSID_BySessionInfo(s);
    char source[64];
    sourceText(s, source, sizeof source);
    APP_LOG_INFO_LIMITED("kcl: session %d from %s ended (%s)", sid, source, why);
    if (s->pre.inUse == KCL_SESSION_CONNECTED) {
        int times = s->pathKind >= KCL_PATH_UDP_RELAY ? 5 : 3;
        for (int i = 0; i < times; i++)
            kcl_SendSessionControl(s, KCL_CMD_CLOSE_DEV, KCL_CMD_CLOSE_CLI, KCL_CMD_RELAY_CLOSE_DEV,
                                   KCL_CMD_RELAY_CLOSE_CLI);
    }
    if (!s->handedOut) {
        if (s->pre.id.w1 != 0)
            kcl_RecentIdAdd(&s->pre.id);
        kcl_SessionReset(s);
        return;
    }
    kcl_ClosedByPeer(s);
}

} // namespace

bool kcl_FreeSessionExists()
{
    bool slot = false;
    for (int i = 0; i < gKcl.sessionCount; i++)
        slot = slot || gKcl.sessions[i].pre.inUse == KCL_SESSION_FREE;
    if (!slot || !gKcl.loginRules)
        return slot;
    return pendingCount() < gKcl.pendingCap || giveWay() != nullptr;
}

int kcl_AllocSession()
{
    if (gKcl.loginRules && pendingCount() >= gKcl.pendingCap) {
        KCLSession *victim = giveWay();
        if (victim == nullptr)
            return -1;
        endSession(victim, "not logged in, for a newcomer");
    }
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse == KCL_SESSION_FREE) {
            kcl_SessionReset(s);
            s->pre.inUse = KCL_SESSION_CONNECTING;
            s->serial = ++gKcl.nextSerial;
            s->connectedMs = kcl_NowMs();
            return i;
        }
    }
    return -1;
}

int kcl_PromotePreSession(KCLPreSession *p)
{
    int sid = kcl_AllocSession();
    if (sid < 0)
        return KCL_ER_DEVICE_MAX_SESSION;
    SessionTaskCleanNodesWithType(&p->tasks, KCL_TASK_CONNECT_WAIT);
    KCLSession *s = &gKcl.sessions[sid];
    s->pre = *p;
    s->pre.preSession = 0;
    s->pre.inUse = KCL_SESSION_CONNECTING;
    s->listenPort = p->requestedPort;
    // The tasks left (if any) now belong to the session; their user data
    // pointed at the entry, so they are ended rather than moved.
    SessionTaskCleanAllNodes(&s->pre.tasks);
    memset(p, 0, sizeof *p);
    return sid;
}

void kcl_RegisterPath(KCLSession *s, int kind, const netaddr *addr, TConnection *conn)
{
    if (kind < KCL_PATH_LAN || kind > KCL_PATH_TCP_RELAY)
        return;
    if (conn == gKcl.lanSock || conn == nullptr)
        conn = gKcl.udp;
    s->paths[kind].addr = *addr;
    s->paths[kind].conn = conn;
    if (s->pathKind == KCL_PATH_NONE || kind < s->pathKind) {
        s->pathKind = kind;
        s->cur = s->paths[kind];
        if (kind == KCL_PATH_LAN)
            s->pre.peerNat = static_cast<uint8_t>(gNatType.load());
    }
    if (s->pre.inUse == KCL_SESSION_CONNECTING)
        s->pre.inUse = KCL_SESSION_CONNECTED;
}

void kcl_UpdatePeerAddress(KCLSession *s, const netaddr *addr, TConnection *conn)
{
    if (s->pathKind == KCL_PATH_NONE)
        return;
    if (conn == gKcl.lanSock || conn == nullptr)
        conn = gKcl.udp;
    if (s->pathKind > KCL_PATH_P2P)
        s->pathKind = KCL_PATH_P2P;
    s->paths[s->pathKind].addr = *addr;
    s->paths[s->pathKind].conn = conn;
    s->cur = s->paths[s->pathKind];
}

void kcl_ClosedByPeer(KCLSession *s)
{
    if (s->pre.inUse != KCL_SESSION_CONNECTED)
        return;
    s->pre.inUse = KCL_SESSION_CLOSED_BY_PEER;
    memset(s->expectSeq, 0, sizeof s->expectSeq);
    int sid = FindSID_BySessionInfo(s);
    if (s->statusCb != nullptr)
        s->statusCb(sid, KCL_ER_SESSION_CLOSE_BY_REMOTE);
    for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++)
        if (s->rcvCb[ch] != nullptr)
            s->rcvCb[ch](sid, ch, nullptr, 0, KCL_ER_SESSION_CLOSE_BY_REMOTE);
}

void kcl_ClearArrivalChannel(KCLSession *s, int channel)
{
    if (channel >= 0 && channel < KCL_MAX_CHANNELS) {
        s->sendCount[channel] = 0;
        s->recvCount[channel] = 0;
    }
}

int kcl_SessionStatus(int sid)
{
    KCLSession *s = kcl_Session(sid);
    return s == nullptr ? KCL_ER_INVALID_SID : statusOf(s);
}

bool kcl_PortAccepted(uint16_t port)
{
    for (int i = 0; i < gKcl.listenPortCount; i++)
        if (gKcl.listenPorts[i] == port)
            return true;
    return false;
}

// ---- data delivery ---------------------------------------------------------------------------

int __Fill_ReadBuf(int sid, const uint8_t *data, int len, uint16_t seq, uint8_t channel, uint32_t dataType)
{
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || channel >= KCL_MAX_CHANNELS || !s->chOn[channel])
        return -1;
    s->idleSeconds = 0;
    if (s->queued[channel] >= KCL_READ_QUEUE_MAX_MSGS ||
        s->queuedBytes[channel] + static_cast<uint32_t>(len) > KCL_READ_QUEUE_MAX_BYTES) {
        // The reader sees the gap as a lost sequence number.
        if (s->dropped[channel]++ % 256 == 0)
            APP_LOG_ERROR("kcl: session %d channel %u read queue full, message dropped", sid, channel);
        return -2;
    }
    auto *n = static_cast<KCLReadNode *>(malloc(sizeof(KCLReadNode) + static_cast<size_t>(len)));
    if (n == nullptr)
        return -2;
    n->len = static_cast<uint16_t>(len);
    n->seq = seq;
    n->counter = s->recvCount[channel]++;
    n->dataType = dataType & 0x03;
    n->next = nullptr;
    memcpy(n->data, data, static_cast<size_t>(len));
    if (s->qTail[channel] != nullptr)
        s->qTail[channel]->next = n;
    else
        s->qHead[channel] = n;
    s->qTail[channel] = n;
    s->queued[channel]++;
    s->queuedBytes[channel] += static_cast<uint32_t>(len);
    return 0;
}

namespace {

// A session moves from a relay to a direct path as soon as a knock gets
// through, while the relay, a process between the ends that a loaded
// machine or network slows, may still carry messages the peer sent before
// it moved. The direct ones that overtake them are held, by sequence, until
// the relay's have come, so each channel keeps the order it was sent in. A
// gap still open after kHoldMs, or with kHoldMaxMsgs held, is a message
// lost on the way: the held ones go on and the reader sees the gap.
constexpr uint32_t kHoldMs = 2000;
constexpr uint16_t kHoldMaxMsgs = 256;

// Sequence a relative to b, across the 16-bit wrap.
int seqAfter(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// Whether seq is the one due or later; the channel's first message sets
// where its sequence begins.
bool inOrNext(const KCLSession *s, int ch, uint16_t seq)
{
    return s->recvCount[ch] == 0 || seqAfter(seq, s->arrivalSeq[ch]) >= 0;
}

void deliverNow(KCLSession *s, int ch, uint16_t seq, uint32_t dataType, const uint8_t *data, int len)
{
    if (inOrNext(s, ch, seq))
        s->arrivalSeq[ch] = static_cast<uint16_t>(seq + 1);
    if (s->rcvCb[ch] != nullptr) {
        s->recvCount[ch]++;
        s->idleSeconds = 0;
        kcl_MarkReceived(s, ch);
        s->rcvCb[ch](FindSID_BySessionInfo(s), ch, data, len, 0);
        return;
    }
    if (len > 0)
        __Fill_ReadBuf(FindSID_BySessionInfo(s), data, len, seq, static_cast<uint8_t>(ch), dataType);
}

void hold(KCLSession *s, int ch, const KCLHeader *h, const uint8_t *data, int len)
{
    auto *n = static_cast<KCLReadNode *>(malloc(sizeof(KCLReadNode) + static_cast<size_t>(len)));
    if (n == nullptr)
        return;
    n->len = static_cast<uint16_t>(len);
    n->seq = h->seq;
    n->dataType = h->dataType;
    memcpy(n->data, data, static_cast<size_t>(len));
    if (s->held[ch] == nullptr)
        s->heldSinceMs[ch] = kcl_NowMs();
    KCLReadNode **at = &s->held[ch];
    while (*at != nullptr && seqAfter((*at)->seq, n->seq) < 0)
        at = &(*at)->next;
    n->next = *at;
    *at = n;
    s->heldCount[ch]++;
}

// Hands on the held messages now due; all of them once the gap has been
// open too long or too many wait behind it.
void releaseHeld(KCLSession *s, int ch)
{
    bool giveUp = s->heldCount[ch] > kHoldMaxMsgs || kcl_NowMs() - s->heldSinceMs[ch] >= kHoldMs;
    while (KCLReadNode *n = s->held[ch]) {
        if (!giveUp && seqAfter(n->seq, s->arrivalSeq[ch]) > 0)
            return;
        s->held[ch] = n->next;
        s->heldCount[ch]--;
        deliverNow(s, ch, n->seq, n->dataType, n->data, n->len);
        free(n);
    }
    // The order caught up: what follows comes directly.
    s->arrivalRelayed[ch] = 0;
}

} // namespace

void kcl_DeliverData(KCLSession *s, const KCLHeader *h, const uint8_t *data, int len, bool relayed)
{
    int ch = h->channel;
    if (ch >= KCL_MAX_CHANNELS)
        return;
    // A viewer's first data is its login: from here it is under way.
    if (!s->loginBegun) {
        s->loginBegun = 1;
        s->loginBegunMs = kcl_NowMs();
    }
    const bool overtakes = !relayed && s->recvCount[ch] != 0 && seqAfter(h->seq, s->arrivalSeq[ch]) > 0;
    if (overtakes && (s->held[ch] != nullptr || s->arrivalRelayed[ch])) {
        hold(s, ch, h, data, len);
        releaseHeld(s, ch);
        return;
    }
    if (s->held[ch] == nullptr && inOrNext(s, ch, h->seq))
        s->arrivalRelayed[ch] = relayed ? 1 : 0;
    deliverNow(s, ch, h->seq, h->dataType, data, len);
    if (s->held[ch] != nullptr)
        releaseHeld(s, ch);
}

void kcl_ReleaseOverdue(KCLSession *s)
{
    for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++)
        if (s->held[ch] != nullptr)
            releaseHeld(s, ch);
}

void kcl_MarkReceived(KCLSession *s, int channel)
{
    s->received[channel] = 1;
    gReceiveIdle = 1;
    setIdleTimeOut(500);
}

void setIdleTimeOut(int ms)
{
    if (gKcl.mgr != nullptr)
        gKcl.mgr->setSelectTimeoutMs(ms);
}

void breakTimeCallBack(TConnManager *, void *)
{
    int expected = 1;
    if (!gReceiveIdle.compare_exchange_strong(expected, 0))
        return;
    setIdleTimeOut(50);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++) {
            if (!s->received[ch])
                continue;
            s->received[ch] = 0;
            if (s->rcvIdleCb[ch] != nullptr)
                s->rcvIdleCb[ch](i, ch, nullptr, 0, 0);
        }
    }
}

// ---- sending on a session ------------------------------------------------------------------------

namespace {

// The session's send command by path and side.
uint16_t pick(const KCLSession *s, uint16_t devCmd, uint16_t cliCmd, uint16_t relayDevCmd, uint16_t relayCliCmd)
{
    bool relayed = s->pathKind >= KCL_PATH_UDP_RELAY;
    if (s->pre.deviceSide)
        return relayed ? relayDevCmd : devCmd;
    return relayed ? relayCliCmd : cliCmd;
}

uint16_t routeOf(const KCLSession *s)
{
    bool relayed = s->pathKind >= KCL_PATH_UDP_RELAY;
    if (s->pre.deviceSide)
        return relayed ? 0x14 : 0x12;
    return relayed ? 0x24 : 0x21;
}

uint16_t headerSessionId(const KCLSession *s)
{
    return s->pathKind >= KCL_PATH_UDP_RELAY ? s->relaySessionId : static_cast<uint16_t>(s->pre.id.w1);
}

}  // namespace

int kcl_SendSessionControl(KCLSession *s, uint16_t devCmd, uint16_t cliCmd, uint16_t relayDevCmd,
                           uint16_t relayCliCmd)
{
    if (s->pathKind == KCL_PATH_NONE || s->cur.conn == nullptr)
        return 0;
    uint8_t msg[64];
    uint32_t id[2] = {s->pre.id.w1, s->pre.id.w2};
    int len = kcl_BuildSessionControl(msg, pick(s, devCmd, cliCmd, relayDevCmd, relayCliCmd), routeOf(s),
                                      s->pre.id.kind == KCL_ID_FULL ? id : nullptr);
    reinterpret_cast<KCLHeader *>(msg)->sessionId = headerSessionId(s);
    char text[64];
    uint16_t port = 0;
    kcl_NetaddrText(&s->cur.addr, text, sizeof text, &port);
    return kcl_SendMessage(s->cur.conn, msg, len, text, port);
}

void kcl_SessionAliveTask(KiteTask *, uint32_t, uint16_t, void *, int)
{
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse != KCL_SESSION_CONNECTED)
            continue;
        if (!gKcl.noTimeout && s->idleSeconds > static_cast<uint32_t>(gKcl.aliveTimeout)) {
            s->pre.inUse = KCL_SESSION_PEER_TIMEOUT;
            s->pathKind = KCL_PATH_NONE;
            if (s->statusCb != nullptr)
                s->statusCb(i, KCL_ER_REMOTE_TIMEOUT_DISCONNECT);
            for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++)
                if (s->rcvCb[ch] != nullptr)
                    s->rcvCb[ch](i, ch, nullptr, 0, KCL_ER_REMOTE_TIMEOUT_DISCONNECT);
            continue;
        }
        // The deadline counts from the connect itself: whole alive passes
        // could end a session that logged in within its last second.
        if (gKcl.loginRules && isPending(*s) &&
            kcl_NowMs() - s->connectedMs >= static_cast<uint32_t>(gKcl.loginDeadline) * 1000u) {
            endSession(s, "no login");
            continue;
        }
        kcl_ReleaseOverdue(s);
        if (!gKcl.noTimeout && ++s->idleSeconds == static_cast<uint32_t>(KCL_SESSION_SILENT_SECONDS))
            APP_LOG_INFO("kcl: session %d silent", i);
        if (s->idleSeconds >= static_cast<uint32_t>(KCL_SESSION_SILENT_SECONDS) || s->alivePace++ % 2 == 0)
            kcl_SendSessionControl(s, KCL_CMD_ALIVE_DEV, KCL_CMD_ALIVE_CLI, KCL_CMD_RELAY_ALIVE_DEV,
                                   KCL_CMD_RELAY_ALIVE_CLI);
    }
}

int kcl_StartConnectWait(KCLPreSession *p)
{
    KiteTask *t = kite_TaskMng_Create(kcl_Scaled(kConnectWaitMs), kcl_Scaled(kConnectWaitLifetimeMs), 0,
                                      connectWaitTask, p);
    if (t == nullptr)
        return KCL_ER_FAIL_CREATE_MANAGER;
    SessionTaskAddNode(&p->tasks, KCL_TASK_CONNECT_WAIT, t);
    return 0;
}

// ---- session task lists --------------------------------------------------------------------------------

void SessionTaskAddNode(KCLTaskList *list, int kind, KiteTask *task)
{
    auto *n = static_cast<KCLSessionTask *>(malloc(sizeof(KCLSessionTask)));
    if (n == nullptr) {
        kite_TaskMng_Delete(task);
        return;
    }
    ScopedLock<TtkMutex> lock(&gSessionLock);
    n->task = task;
    n->kind = kind;
    n->next = list->head;
    list->head = n;
}

namespace {

// Unlinks the nodes the predicate picks; their tasks are deleted afterwards.
template <class Pred> void removeNodes(KCLTaskList *list, Pred pick, bool deleteTasks)
{
    KCLSessionTask *taken = nullptr;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        KCLSessionTask **link = &list->head;
        while (*link != nullptr) {
            KCLSessionTask *n = *link;
            if (pick(n)) {
                *link = n->next;
                n->next = taken;
                taken = n;
            } else {
                link = &n->next;
            }
        }
    }
    while (taken != nullptr) {
        KCLSessionTask *n = taken;
        taken = n->next;
        if (deleteTasks)
            kite_TaskMng_Delete(n->task);
        free(n);
    }
}

}  // namespace

void SessionTaskDeleteNode(KCLTaskList *list, KiteTask *task, int deleteTask)
{
    removeNodes(list, [task](const KCLSessionTask *n) { return n->task == task; }, deleteTask != 0);
}

void SessionTaskCleanNodesWithType(KCLTaskList *list, int kind)
{
    removeNodes(list, [kind](const KCLSessionTask *n) { return n->kind == kind; }, true);
}

void SessionTaskCleanAllNodes(KCLTaskList *list)
{
    removeNodes(list, [](const KCLSessionTask *) { return true; }, true);
}

// ---- listening ----------------------------------------------------------------------------------------------

namespace {

// Whether session a is ready for the application before b: under the login
// rules the one whose login began first, else the one whose connect began
// first.
bool readyBefore(const KCLSession &a, const KCLSession &b)
{
    if (gKcl.loginRules && a.loginBegunMs != b.loginBegunMs)
        return static_cast<int32_t>(a.loginBegunMs - b.loginBegunMs) < 0;
    return olderThan(a, b);
}

// The session KCL_Listen hands out next on port: of those ready, the one
// ready first, whatever its slot. By slot, the sessions a stranger makes
// again and again in the slots its last ones freed went before a viewer
// waiting in a later slot, until that viewer's login deadline ended it.
KCLSession *nextListened(uint16_t port)
{
    KCLSession *pick = nullptr;
    for (int i = 0; i < gKcl.sessionCount; i++) {
        KCLSession *s = &gKcl.sessions[i];
        if (s->pre.inUse < KCL_SESSION_CONNECTED || s->pre.deviceSide != 1 || s->handedOut || s->listenPort != port)
            continue;
        // Under the login rules a viewer reaches the application with its
        // first data (its login): a session held without a word costs the
        // application nothing, and one that ends so is freed here.
        if (gKcl.loginRules && !s->loginBegun) {
            if (s->pre.inUse != KCL_SESSION_CONNECTED)
                kcl_SessionReset(s);
            continue;
        }
        if (pick == nullptr || readyBefore(*s, *pick))
            pick = s;
    }
    return pick;
}

int takeListened(uint16_t port)
{
    // Each pass hands a session out or frees one.
    while (KCLSession *s = nextListened(port)) {
        KCLSession *goes = gKcl.loginRules && isPending(*s) ? beyondShare(s) : nullptr;
        if (goes != nullptr)
            endSession(goes, "its source waits for logins");
        if (goes == s)
            continue;
        s->handedOut = 1;
        return static_cast<int>(s - gKcl.sessions);
    }
    return -1;
}

}  // namespace

int KCL_Listen_ByPort_Internal(unsigned timeoutMs, uint16_t port, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return 9999;
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (refused())
        return KCL_ER_DEVICE_REFUSED;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        int sid = takeListened(port);
        if (sid >= 0)
            return sid;
        if (!kcl_FreeSessionExists())
            return KCL_ER_EXCEED_MAX_SESSION;
        if (!kcl_PortAccepted(port) && gKcl.listenPortCount < 32)
            gKcl.listenPorts[gKcl.listenPortCount++] = port;
    }
    gKcl.listenExit = 0;
    for (unsigned polls = 0;; polls++) {
        if (timeoutMs != 0 && polls >= timeoutMs / kPollMs)
            return KCL_ER_TIMEOUT;
        sleepMs(kPollMs);
        if (gKcl.listenExit)
            return KCL_ER_LISTEN_EXIT;
        if (refused())
            return KCL_ER_DEVICE_REFUSED;
        if (!kcl_Running())
            return KCL_ER_NOT_INITIALIZED;
        ScopedLock<TtkMutex> lock(&gSessionLock);
        int sid = takeListened(port);
        if (sid >= 0)
            return sid;
    }
}

int KCL_Listen(unsigned timeoutMs)
{
    return KCL_Listen_ByPort_Internal(timeoutMs, 0, KCL_INTERNAL_GUARD);
}

void KCL_Listen_Exit()
{
    gKcl.listenExit = 1;
}

// ---- inspection ----------------------------------------------------------------------------------------------

namespace {

// Runs fn on a connected session under gSessionLock; -> fn's result, or
// -12 when the stack is down, or the session's status code.
template <class Fn> int onConnected(int sid, Fn fn)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int status = kcl_SessionStatus(sid);
    return status != 0 ? status : fn(kcl_Session(sid));
}

}  // namespace

int KCL_Check_Session_Status(int sid)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    return kcl_SessionStatus(sid);
}

int KCL_Session_Check_Ex(int sid, KCLSessionInfo *info)
{
    if (info == nullptr || (info->size != 92 && info->size != 156))
        return KCL_ER_INVALID_ARG;
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    uint32_t size = info->size;
    KCLSessionInfo full{};
    full.size = size;
    full.mode = 255;
    int status;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        status = kcl_SessionStatus(sid);
        KCLSession *s = kcl_Session(sid);
        if (status == 0) {
            full.mode = static_cast<uint8_t>(s->connectionMode);
            full.isDevice = s->pre.deviceSide == 1;
            memcpy(full.peerUid, s->pre.uid, sizeof full.peerUid);
            kcl_NetaddrText(&s->cur.addr, full.peerAddr, sizeof full.peerAddr, &full.peerPort);
            full.peerPort = ntohs(full.peerPort);
            for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++) {
                if (s->chOn[ch]) {
                    full.sentCount += s->sendCount[ch];
                    full.recvCount += s->recvCount[ch];
                }
            }
            full.peerSdkVersion = s->pre.peerSdkVersion;
            char uid[KCL_UID_SIZE + 1] = {};
            memcpy(uid, s->pre.uid, KCL_UID_SIZE);
            kcl_DeviceInfoGroup(uid, full.vpg);
            full.natType = static_cast<uint8_t>(gNatType.load());
            full.peerNatType = s->pre.peerNat;
            full.relayKind = s->pathKind == KCL_PATH_UDP_RELAY ? 1 : s->pathKind == KCL_PATH_TCP_RELAY ? 2 : 0;
            full.flags = gKcl.natPending.load() ? 1 : 0;
            if (s->pre.lanAddr.port != 0 || s->pre.lanAddr.address[0] != 0) {
                kcl_NetaddrText(&s->pre.lanAddr, full.peerLanAddr, sizeof full.peerLanAddr, &full.peerLanPort);
                full.peerLanPort = ntohs(full.peerLanPort);
            }
        }
    }
    // The 92-byte form ends before the device NAT type.
    memcpy(info, &full, size);
    return status;
}

int KCL_Session_Peer_Address(int sid, char *text, int size)
{
    if (text == nullptr || size <= 0)
        return KCL_ER_INVALID_ARG;
    text[0] = '\0';
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int status = kcl_SessionStatus(sid);
    if (status != 0)
        return status;
    sourceText(kcl_Session(sid), text, static_cast<size_t>(size));
    return 0;
}

int KCL_Session_Logged_In(int sid)
{
    return onConnected(sid, [](KCLSession *s) {
        s->loggedIn = 1;
        return 0;
    });
}

int KCL_Session_Login_Refused(int sid)
{
    return onConnected(sid, [](KCLSession *s) {
        s->loginRefused = 1;
        return 0;
    });
}

int KCL_Session_Idle_Seconds(int sid)
{
    return onConnected(sid, [](const KCLSession *s) { return static_cast<int>(s->idleSeconds); });
}

int KCL_Session_Check(int sid, KCLSessionInfoOld *info)
{
    if (info == nullptr)
        return KCL_ER_INVALID_ARG;
    KCLSessionInfo full{};
    full.size = 92;
    int status = KCL_Session_Check_Ex(sid, &full);
    memset(info, 0, sizeof *info);
    info->mode = full.mode;
    info->isDevice = full.isDevice;
    memcpy(info->peerUid, full.peerUid, sizeof info->peerUid);
    memcpy(info->peerAddr, full.peerAddr, sizeof info->peerAddr);
    info->peerPort = full.peerPort;
    info->sentCount = full.sentCount;
    info->recvCount = full.recvCount;
    info->peerSdkVersion = full.peerSdkVersion;
    memcpy(info->vpg, full.vpg, sizeof info->vpg);
    KCLSession *s = nullptr;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        s = kcl_Session(sid);
        if (status == 0 && s != nullptr)
            info->peerNatType = s->pre.peerNat;
    }
    return status;
}

int KCL_Session_CheckCb(int sid, void (*fn)(int sid, int status))
{
    return onConnected(sid, [fn](KCLSession *s) {
        s->statusCb = fn;
        return 0;
    });
}

int KCL_Session_Check_ByCallBackFn(int sid, void (*fn)(int sid, int status))
{
    return KCL_Session_CheckCb(sid, fn);
}

int KCL_Get_Remote_ProtocolVersion(int sid)
{
    return onConnected(sid, [](KCLSession *s) { return static_cast<int>(s->pre.peerVersion); });
}

int KCL_GetAuthenticationType(int sid)
{
    return onConnected(sid, [](KCLSession *s) { return s->pre.deviceSide ? gAuthMode : s->peerAuthType; });
}

int KCL_Set_Partial_Encryption(int sid, int on)
{
    return onConnected(sid, [on](KCLSession *s) {
        if (!s->peerPartial)
            return static_cast<int>(KCL_ER_NO_PARTIAL_SUPPORT);
        s->partialOn = on ? 1 : 0;
        return 0;
    });
}

// ---- data ------------------------------------------------------------------------------------------------

namespace {

constexpr int kStreamWaitMs = 2000;

// A TCP relay path takes a message only once the stream holds no rest of an
// earlier one: wait for the manager thread to drain it, as a blocking socket
// would, for a bounded time.
int sendData(TConnection *conn, uint8_t *msg, int len, const char *dest, uint16_t port)
{
    int sent = kcl_SendMessage(conn, msg, len, dest, port);
    for (int waited = 0; sent == 0 && conn->kind == TCONN_TCP && conn->state == TCONN_STATE_READY &&
                         waited < kStreamWaitMs && kcl_Running();
         waited++) {
        sleepMs(1);
        sent = kcl_SendMessage(conn, msg, len, dest, port);
    }
    return sent;
}

// The session of sid with channel on, or nullptr with *status set to why not
// (caller holds gSessionLock).
KCLSession *openChannel(int sid, uint8_t channel, int *status)
{
    *status = kcl_SessionStatus(sid);
    if (*status != 0)
        return nullptr;
    KCLSession *s = kcl_Session(sid);
    if (channel >= KCL_MAX_CHANNELS || !s->chOn[channel]) {
        *status = KCL_ER_CH_NOT_ON;
        return nullptr;
    }
    return s;
}

} // namespace

int KCL_Session_Write_Data_And_Datatype(int sid, const void *data, int len, uint8_t channel, int dataType)
{
    if (!kcl_Running())
        return KCL_ER_NOT_INITIALIZED;
    if (refused())
        return KCL_ER_DEVICE_REFUSED;
    if (len < 0 || len > KCL_MAX_DATA || (data == nullptr && len > 0))
        return KCL_ER_INVALID_ARG;
    uint8_t msg[KCL_MAX_MESSAGE];
    int total;
    int block;
    char dest[64];
    uint16_t port = 0;
    TConnection *conn;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        int status;
        KCLSession *s = openChannel(sid, channel, &status);
        if (s == nullptr)
            return status;
        if (s->pathKind == KCL_PATH_NONE || s->cur.conn == nullptr)
            return KCL_ER_NO_PATH;
        uint32_t id[2] = {s->pre.id.w1, s->pre.id.w2};
        bool full = s->pre.id.kind == KCL_ID_FULL;
        block = full ? 12 : 0;
        total = kcl_BuildSessionData(msg, pick(s, KCL_CMD_DATA_DEV, KCL_CMD_DATA_CLI, KCL_CMD_RELAY_DATA_DEV,
                                               KCL_CMD_RELAY_DATA_CLI),
                                     routeOf(s), static_cast<uint16_t>(s->sendCount[channel]++), headerSessionId(s),
                                     channel, static_cast<uint8_t>(dataType), full ? id : nullptr,
                                     static_cast<const uint8_t *>(data), len);
        if (s->partialOn)
            reinterpret_cast<KCLHeader *>(msg)->flags |= KCL_FLAG_PARTIAL;
        kcl_NetaddrText(&s->cur.addr, dest, sizeof dest, &port);
        conn = s->cur.conn;
        conn->incRef();
    }
    int sent = sendData(conn, msg, total, dest, port);
    conn->decRef();
    if (sent <= 0)
        return KCL_ER_NO_PATH;
    return sent - KCL_HEADER_SIZE - block;
}

int KCL_Session_Write(int sid, const void *data, int len, uint8_t channel)
{
    return KCL_Session_Write_Data_And_Datatype(sid, data, len, channel, 0);
}

int KCL_Session_Write_DTLS(int sid, const void *data, int len, uint8_t channel)
{
    return KCL_Session_Write_Data_And_Datatype(sid, data, len, channel, 1);
}

int KCL_Session_Read_Check_Lost_Data_And_Datatype(int sid, void *buf, int size, unsigned timeoutMs,
                                                  uint16_t *seq, int *lost, uint8_t channel, int *dataType)
{
    if (buf == nullptr && size > 0)
        return KCL_ER_INVALID_ARG;
    for (unsigned polls = 0;; polls++) {
        if (!kcl_Running())
            return polls == 0 ? KCL_ER_NOT_INITIALIZED : KCL_ER_TIMEOUT;
        if (refused())
            return KCL_ER_DEVICE_REFUSED;
        KCLReadNode *n = nullptr;
        {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            int status;
            KCLSession *s = openChannel(sid, channel, &status);
            if (s == nullptr)
                return status;
            if (s->qHead[channel] == nullptr && s->held[channel] != nullptr)
                releaseHeld(s, channel);
            n = s->qHead[channel];
            if (n != nullptr) {
                s->qHead[channel] = n->next;
                if (s->qHead[channel] == nullptr)
                    s->qTail[channel] = nullptr;
                s->queued[channel]--;
                s->queuedBytes[channel] -= n->len;
                if (lost != nullptr)
                    *lost = n->seq != s->expectSeq[channel];
                s->expectSeq[channel] = static_cast<uint16_t>(n->seq + 1);
            }
        }
        if (n != nullptr) {
            int count = n->len < size ? n->len : (size > 0 ? size : 0);
            if (count > 0)
                memcpy(buf, n->data, static_cast<size_t>(count));
            if (seq != nullptr)
                *seq = n->seq;
            if (dataType != nullptr)
                *dataType = static_cast<int>(n->dataType);
            free(n);
            return count;
        }
        if (timeoutMs == 0)
            return 0;
        if (polls > timeoutMs / kPollMs)
            return KCL_ER_TIMEOUT;
        sleepMs(kPollMs);
    }
}

int KCL_Session_Read_Check_Lost(int sid, void *buf, int size, unsigned timeoutMs, uint16_t *seq, int *lost,
                                uint8_t channel)
{
    return KCL_Session_Read_Check_Lost_Data_And_Datatype(sid, buf, size, timeoutMs, seq, lost, channel, nullptr);
}

int KCL_Session_Read_Data_And_Datatype(int sid, void *buf, int size, unsigned timeoutMs, uint8_t channel,
                                       int *dataType)
{
    return KCL_Session_Read_Check_Lost_Data_And_Datatype(sid, buf, size, timeoutMs, nullptr, nullptr, channel,
                                                         dataType);
}

int KCL_Session_Read(int sid, void *buf, int size, unsigned timeoutMs, uint8_t channel)
{
    return KCL_Session_Read_Check_Lost_Data_And_Datatype(sid, buf, size, timeoutMs, nullptr, nullptr, channel,
                                                         nullptr);
}

// ---- channels ------------------------------------------------------------------------------------------------

int KCL_Session_Channel_ON(int sid, uint8_t channel)
{
    if (channel >= KCL_MAX_CHANNELS)
        return kcl_Running() ? KCL_ER_CH_NOT_ON : KCL_ER_NOT_INITIALIZED;
    return onConnected(sid, [channel](KCLSession *s) {
        s->chOn[channel] = 1;
        return 0;
    });
}

int KCL_Session_Channel_OFF(int sid, uint8_t channel)
{
    if (channel >= KCL_MAX_CHANNELS)
        return kcl_Running() ? KCL_ER_CH_NOT_ON : KCL_ER_NOT_INITIALIZED;
    return onConnected(sid, [channel](KCLSession *s) {
        if (channel == 0)
            return 0;
        s->expectSeq[channel] = 0;
        s->chOn[channel] = 0;
        s->rcvCb[channel] = nullptr;
        s->rcvIdleCb[channel] = nullptr;
        s->received[channel] = 0;
        freeQueue(s, channel);
        return 0;
    });
}

int KCL_Session_Channel_Check_ON_OFF(int sid, uint8_t channel)
{
    if (channel >= KCL_MAX_CHANNELS)
        return kcl_Running() ? KCL_ER_INVALID_ARG : KCL_ER_NOT_INITIALIZED;
    return onConnected(sid, [channel](KCLSession *s) { return static_cast<int>(s->chOn[channel]); });
}

int KCL_Session_Get_Free_Channel(int sid)
{
    return onConnected(sid, [sid](KCLSession *s) {
        for (uint8_t ch = 1; ch < KCL_MAX_CHANNELS; ch++) {
            if (!s->chOn[ch]) {
                KCL_Session_Channel_OFF(sid, ch);
                s->chOn[ch] = 1;
                return static_cast<int>(ch);
            }
        }
        return static_cast<int>(KCL_ER_NO_FREE_CHANNEL);
    });
}

// ---- callbacks ------------------------------------------------------------------------------------------------

namespace {

// Runs set on the session when the stack is up and SID and channel are in
// range; -> 0, or the SID when ignored.
template <class Fn> int withSessionChannel(int sid, int channel, Fn set)
{
    if (!kcl_Running() || channel < 0 || channel >= KCL_MAX_CHANNELS)
        return sid;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return sid;
    set(s);
    return 0;
}

}  // namespace

int KCL_Session_Set_CloseCb(int sid, int channel, KCLCloseCb fn, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return sid;
    return withSessionChannel(sid, channel, [&](KCLSession *s) { s->closeCb[channel] = fn; });
}

int KCL_Session_Set_CloseCb_With_Arg(int sid, int channel, KCLCloseCbArg fn, uint32_t guard, void *arg)
{
    if (guard != KCL_INTERNAL_GUARD)
        return sid;
    return withSessionChannel(sid, channel, [&](KCLSession *s) {
        s->closeCbArg[channel] = fn;
        s->closeArg[channel] = arg;
    });
}

int KCL_Session_Set_Channel_RcvCb(int sid, int channel, KCLRecvCb fn, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return sid;
    return withSessionChannel(sid, channel, [&](KCLSession *s) { s->rcvCb[channel] = fn; });
}

int KCL_Session_Set_Channel_RcvIdleCb(int sid, int channel, KCLRecvCb fn, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return sid;
    return withSessionChannel(sid, channel, [&](KCLSession *s) {
        s->rcvIdleCb[channel] = fn;
        s->received[channel] = 0;
    });
}

void KCL_Session_Lock()
{
    ttk_mutex_lock(&gSessionLock, 1);
}

void KCL_Session_unLock()
{
    ttk_mutex_unlock(&gSessionLock);
}

// ---- closing ----------------------------------------------------------------------------------------------------

int KCL_Session_Close(int sid)
{
    if (!kcl_Running())
        return sid;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr)
        return sid;
    if (s->pre.inUse == KCL_SESSION_FREE)
        return 0;
    if (s->pre.inUse == KCL_SESSION_CONNECTED) {
        int times = s->pathKind >= KCL_PATH_UDP_RELAY ? 5 : 3;
        for (int i = 0; i < times; i++)
            kcl_SendSessionControl(s, KCL_CMD_CLOSE_DEV, KCL_CMD_CLOSE_CLI, KCL_CMD_RELAY_CLOSE_DEV,
                                   KCL_CMD_RELAY_CLOSE_CLI);
    }
    s->closing = 1;
    for (int ch = 0; ch < KCL_MAX_CHANNELS; ch++) {
        if (s->closeCb[ch] != nullptr)
            s->closeCb[ch](sid, ch, 2, s);
        if (s->closeCbArg[ch] != nullptr)
            s->closeCbArg[ch](sid, ch, 2, s->closeArg[ch]);
    }
    if (s->pre.id.w1 != 0)
        kcl_RecentIdAdd(&s->pre.id);
    kcl_SessionReset(s);
    return 0;
}

// An AV start error of the peer: accepted, nothing is sent (the viewer
// learns of it from the AV layer's own answer).
int SendConnectErrorCode_inner(int sid, int error)
{
    (void)error;
    return sid >= 0 ? 0 : KCL_ER_INVALID_SID;
}

int SendConnectErrorCodeBySID(int sid, int error) { return SendConnectErrorCode_inner(sid, error); }

int SendConnectErrorCodeBySession(const KCLSession *s, int error)
{
    return SendConnectErrorCode_inner(s != nullptr ? FindSID_BySessionInfo(s) : KCL_ER_INVALID_SID, error);
}

int KCL_SendErrorCode(int sid, int error, const char *caller, int)
{
    (void)caller;
    return SendConnectErrorCodeBySID(sid, error);
}

// Small session probes with the guard word; nothing in the program calls them.
int RT(int sid, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return 99999;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    if (s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTED)
        return 0;
    uint32_t v = s->rttMs;
    return static_cast<int>(v < 10 ? 10 : v > 500 ? 500 : v);
}

int AT(int sid, uint32_t guard)
{
    if (guard != KCL_INTERNAL_GUARD)
        return 255;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KCLSession *s = kcl_Session(sid);
    return s == nullptr ? 255 : s->connectionMode;
}

int XD()
{
    return -1;
}
