// NAT port trials (see kcl_tryport.h). The interface is guarded by its own
// recursive lock; the task runs on the task manager's thread, the
// references and releases on the connection manager's thread.
#include "kcl_tryport.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include "app_log.h"

// Points at gIface from KCL_TryPortInitialize until KCL_TryPortDeInitialize and is null outside
// that span.
KCLTryPortInterface *gTryPortInterface;

namespace {

constexpr uint32_t kTaskIntervalMs = 5;
constexpr uint32_t kTaskLifetimeMs = 60000;
constexpr uint32_t kSprayPauseMs = 4000;
constexpr int kTries = 1024;
// With 1024 tries the offsets reach 342 above and 341 below the base, so these bounds keep each
// predicted port valid: 65193 + 342 = 65535 and 1366 - 341 = 1025. Changing kTries means
// recomputing both.
constexpr int kPortLow = 1366;
constexpr int kPortHigh = 65193;
// Spray knocks get a short hop limit, so routers drop them after 12 hops. KCL_TryPortRefConnection
// puts a socket back to kNormalTtl once a session takes it.
constexpr int kTrialTtl = 12;
constexpr int kNormalTtl = 128;

// Must be recursive: cleanUp and KCL_TryPortDeInitialize hold it while calling public functions
// that lock it again.
std::recursive_mutex gLock;
bool gInitialised;
KCLTryPortInterface gIface;
KiteTask *gTryPortTask;
bool isTryPortTaskStarted;

// A candidate is 16 bytes with the port at offset 2 and the IPv4 address at offset 4. A zero
// address marks an unused entry, and the loops over candidates stop at the first one.
bool hasAddress(const uint8_t a[16]) { return LeGet32(a + 4) != 0; }

// The port bytes are in network order: on a little-endian host 1F 90 is read as 0x901F and swapped
// to 0x1F90, port 8080.
uint16_t portOf(const uint8_t a[16]) { return ntohs(static_cast<uint16_t>(a[2] | a[3] << 8)); }

// Scales a 31-bit random number to 0..65535 and draws again until it exceeds 1024, so results lie
// in 1025..65535. The 64-bit product keeps the multiplication from overflowing.
int randomPort()
{
    int port;
    do
        port = static_cast<int>(static_cast<uint64_t>(kcl_Random32() & 0x7FFFFFFF) * 65535 / 2147483647);
    while (port <= 1024);
    return port;
}

// Appends one knock to the list held by head and tail, and counts it in n->knocks, which
// KCL_TryPortGetNextTryInfoList checks against KCL_TRY_KNOCK_CAP. Both list pointers must start
// out null. On a failed allocation the list stays as it was and the caller still owns it.
bool addEntry(KCLTryNode *n, const uint8_t cand[16], int port, TConnection *conn, KCLTryInfo **head, KCLTryInfo **tail)
{
    auto *e = static_cast<KCLTryInfo *>(calloc(1, sizeof(KCLTryInfo)));
    if (e == nullptr)
        return false;
    memcpy(e->identity, n->identity, KCL_UID_SIZE);
    e->side = n->side;
    e->id = n->connId;
    inet_ntop(AF_INET, cand + 4, e->addr, sizeof e->addr);
    e->portNet = htons(static_cast<uint16_t>(port));
    e->requestedPort = n->requestedPort;
    // A null conn makes the task send this knock from the main UDP socket.
    e->conn = conn;
    (*tail != nullptr ? (*tail)->next : *head) = e;
    *tail = e;
    n->knocks++;
    return true;
}

// Spray: one round of knocks from the next trial socket; a pass walks all
// 230, later passes only after a pause of 4 s.
int sprayStep(KCLTryPortInterface *iface, KCLTryNode *n, KCLTryInfo **out)
{
    KCLTryInfo *head = nullptr, *tail = nullptr;
    uint32_t now = kcl_NowMs();
    // The first pass starts at once. stampMs changes only when a pass ends, so after the pause a
    // later pass runs through without stopping. The unsigned difference survives a clock wrap:
    // 0x00001000 - 0xFFFFFF00 = 4352 ms, which is over 4000.
    if (n->passCount == 0 || now - n->stampMs > kSprayPauseMs) {
        TConnection *conn = iface->slots[n->index].conn;
        if (conn != nullptr) {
            conn->setTTL(kTrialTtl);
            for (int i = 0; i < KCL_TRY_CANDIDATES && hasAddress(n->cand[i]); i++) {
                if (!addEntry(n, n->cand[i], portOf(n->cand[i]), conn, &head, &tail)) {
                    *out = head;
                    // Returns before the index moves on, so the next turn repeats this socket.
                    // Entries already built are handed out and still get sent.
                    return KCL_TRY_NO_MEMORY;
                }
            }
        }
        // An empty slot also uses up a turn, so a pass always takes KCL_TRY_SOCKETS steps.
        if (++n->index >= KCL_TRY_SOCKETS) {
            n->index = 0;
            n->passCount++;
            n->stampMs = now;
        }
    }
    *out = head;
    return 0;
}

// Prediction: around each candidate's port, alternately above and below,
// every third try a random port; a pass is 1024 tries.
int predictionStep(KCLTryPortInterface *, KCLTryNode *n, KCLTryInfo **out)
{
    KCLTryInfo *head = nullptr, *tail = nullptr;
    int c = n->index;
    for (int i = 0; i < KCL_TRY_CANDIDATES && hasAddress(n->cand[i]); i++) {
        // Clamping moves the base rather than the resulting port, so the tries near either end of
        // the range stay distinct.
        int base = n->ports[i] < kPortLow ? kPortLow : n->ports[i] > kPortHigh ? kPortHigh : n->ports[i];
        // With base 5000, c = 0, 1, 2, 3, 4 gives 5001, 4999, a random port, 5002, 4998. The base
        // itself is not tried by this formula.
        int port = c % 3 == 0 ? base + c / 3 + 1 : c % 3 == 1 ? base - c / 3 - 1 : randomPort();
        if (!addEntry(n, n->cand[i], port, nullptr, &head, &tail)) {
            *out = head;
            return KCL_TRY_NO_MEMORY;
        }
    }
    if (++n->index >= kTries) {
        n->index = 0;
        // Chooses the bases for the next pass, with passCount still holding the pass just
        // finished. After passes 0, 1 and 3 the candidates' own ports return; after 2 and 4 one
        // random port serves all candidates. A node left at its starting limit of 3 ends before it
        // uses a random base.
        if (n->passCount <= 1 || n->passCount % 2 == 1) {
            for (int i = 0; i < KCL_TRY_CANDIDATES; i++)
                n->ports[i] = portOf(n->cand[i]);
        } else {
            int port = randomPort();
            for (int &p : n->ports)
                p = port;
        }
        n->passCount++;
    }
    *out = head;
    return 0;
}

// Drops the connection from the manager before giving up the slot's own reference, then empties
// the slot. It ignores refs, so callers must decide beforehand that the socket may go. An empty
// slot is accepted.
void removeSlot(KCLTryPortInterface *iface, KCLTrySlot &slot)
{
    if (slot.conn != nullptr) {
        iface->mgr->removeConnection(slot.conn);
        slot.conn->decRef();
    }
    slot = KCLTrySlot{};
}

// Fills the empty slots, then adds one reference to each open socket. Sockets still held from an
// earlier round are kept, and socketsCreated skips the filling until a release clears it.
int createSockets(KCLTryPortInterface *iface)
{
    if (!iface->socketsCreated) {
        // Remembers which slots this call filled, so that a failure closes only those and leaves
        // sockets that sessions already hold.
        bool made[KCL_TRY_SOCKETS] = {};
        for (int i = 0; i < KCL_TRY_SOCKETS; i++) {
            if (iface->slots[i].conn != nullptr)
                continue;
            TConnection *c = nullptr;
            uint16_t port = 0;
            // Messages are up to 1416 bytes: receive them whole.
            int size = KCL_MAX_MESSAGE;
            // The comma expression sets the receive size and the callback before open, so both are
            // in place when the socket starts receiving. c can be non-null on failure, hence the
            // check below.
            if (iface->mgr->createConnection(TCONN_UDP, TCONN_SERVER, 0, &c) != 0 ||
                (c->setOption(TCONN_OPT_RECV_SIZE, &size), c->setMessageCallback(iface->cb, iface),
                 c->open(nullptr, &port, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)) {
                if (c != nullptr) {
                    iface->mgr->removeConnection(c);
                    c->decRef();
                }
                for (int k = 0; k < KCL_TRY_SOCKETS; k++)
                    if (made[k])
                        removeSlot(iface, iface->slots[k]);
                return KCL_TRY_NO_SOCKETS;
            }
            iface->slots[i] = KCLTrySlot{c, 0};
            made[i] = true;
        }
        iface->socketsCreated = 1;
    }
    for (KCLTrySlot &s : iface->slots)
        if (s.conn != nullptr)
            s.refs++;
    return 0;
}

// Compares the six bytes of port and address; the first two and the last eight bytes of the entry
// are ignored.
bool sameCandidate(const uint8_t a[16], const uint8_t b[16]) { return memcmp(a + 2, b + 2, 6) == 0; }

bool nodeHolds(const KCLTryNode *n, const uint8_t cand[16])
{
    for (int i = 0; i < KCL_TRY_CANDIDATES && hasAddress(n->cand[i]); i++)
        if (sameCandidate(n->cand[i], cand))
            return true;
    return false;
}

// Removes n from the list and frees it, so n must be in the list and must not be touched
// afterwards. head is updated before current, so removing the last remaining node leaves head,
// tail and current all null.
void unlink(KCLTryPortInterface *iface, KCLTryNode *n)
{
    KCLTryNode *prev = nullptr;
    for (KCLTryNode *p = iface->head; p != nullptr && p != n; p = p->next)
        prev = p;
    (prev != nullptr ? prev->next : iface->head) = n->next;
    if (iface->tail == n)
        iface->tail = prev;
    if (iface->current == n)
        iface->current = n->next != nullptr ? n->next : iface->head;
    iface->count--;
    free(n);
}

// The clean-up at the task's end: every node freed, sockets no session
// holds closed.
void cleanUp()
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return;
    // Nodes go first, then one reference is taken from each socket. Clearing the flag and the task
    // pointer lets kcl_TryPortStartTask create a new task later.
    KCL_TryPortCleanAllNode(&gIface);
    KCL_TryPortReleaseUselessConnections(&gIface);
    isTryPortTaskStarted = false;
    gTryPortTask = nullptr;
}

// Each run sends the knocks of one node's step. Running out of memory still sends the partial list
// and keeps the task alive; expiry, an empty node list or a stopped library ends it through
// cleanUp.
void _KCL_callback_Try_Port(KiteTask *task, uint32_t, uint16_t, void *, int expired)
{
    KCLTryInfo *list = nullptr;
    int r = expired ? KCL_TRY_NO_NODE : KCL_TRY_NOT_INIT;
    if (!expired && kcl_Running()) {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        r = gInitialised ? KCL_TryPortGetNextTryInfoList(&gIface, &list) : KCL_TRY_NOT_INIT;
    }
    if (r == 0 || r == KCL_TRY_NO_MEMORY) {
        uint8_t msg[64];
        for (KCLTryInfo *e = list; e != nullptr; e = e->next)
            kcl_SendMessage(e->conn != nullptr ? e->conn : gKcl.udp.load(), msg, kcl_BuildTrialKnock(msg, e), e->addr,
                            e->portNet);
        KCL_TryPortReleaseTryInfoList(list);
        return;
    }
    cleanUp();
    kite_TaskMng_Delete(task);
}

} // namespace

// A nonzero side sends KCL_CMD_KNOCK with port 0; side zero sends KCL_CMD_KNOCK_PORT with the
// requested port. The identity is copied into a longer zeroed buffer because the entry's field may
// fill all KCL_UID_SIZE bytes without a terminator.
int kcl_BuildTrialKnock(uint8_t *out, const KCLTryInfo *e)
{
    uint32_t id[2] = {e->id.w1, e->id.w2};
    char uid[KCL_UID_SIZE + 1] = {};
    memcpy(uid, e->identity, KCL_UID_SIZE);
    return kcl_BuildKnock(out, e->side ? KCL_CMD_KNOCK : KCL_CMD_KNOCK_PORT, uid, id, e->side ? 0 : e->requestedPort);
}

int KCL_TryPortInitialize(TConnManager *mgr, KCLTryMessageCb cb)
{
    if (mgr == nullptr || cb == nullptr)
        return KCL_TRY_BAD_ARG;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gInitialised)
        return KCL_TRY_ALREADY_INIT;
    gIface = KCLTryPortInterface{};
    gIface.mgr = mgr;
    gIface.cb = cb;
    gInitialised = true;
    gTryPortInterface = &gIface;
    return 0;
}

int KCL_TryPortGetInterface(KCLTryPortInterface **out)
{
    if (out == nullptr)
        return KCL_TRY_BAD_ARG;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    *out = &gIface;
    return 0;
}

int KCL_TryPortDeInitialize()
{
    // The task and the handlers take the session lock before this one.
    ScopedLock<TtkMutex> sessions(&gSessionLock);
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    // The task is deleted before the nodes and sockets it works on are released.
    kite_TaskMng_DeleteIfExist(&gTryPortTask);
    isTryPortTaskStarted = false;
    KCL_TryPortCleanAllNode(&gIface);
    for (KCLTrySlot &s : gIface.slots)
        removeSlot(&gIface, s);
    gIface = KCLTryPortInterface{};
    gInitialised = false;
    gTryPortInterface = nullptr;
    return 0;
}

// Registers a connect for trials, or extends one already known. ownNat 3 selects the spray from
// the trial sockets, 2 the port prediction, and other values are refused. Only the first
// candidate's port is checked for zero, and candidates beyond KCL_TRY_CANDIDATES are dropped.
int KCL_TryPortAddNode(KCLTryPortInterface *iface, const RandomID *id, int side, int ownNat, const uint8_t *candidates,
                       int count, const char *identity, uint16_t requestedPort)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr || id == nullptr || candidates == nullptr || identity == nullptr || count <= 0 ||
        portOf(candidates) == 0 || (ownNat != 2 && ownNat != 3))
        return KCL_TRY_BAD_ARG;
    if (count > KCL_TRY_CANDIDATES)
        count = KCL_TRY_CANDIDATES;
    if (ownNat == 3) {
        int r = createSockets(iface);
        if (r != 0)
            return r;
    }
    for (KCLTryNode *n = iface->head; n != nullptr; n = n->next) {
        if (!RandomIDCompare(&n->connId, id) || strncmp(n->identity, identity, KCL_UID_SIZE) != 0)
            continue;
        // The same connect announced again: new candidates are tried first.
        for (int k = 0; k < count; k++) {
            const uint8_t *c = candidates + 16 * k;
            if (nodeHolds(n, c))
                continue;
            // Shifts candidates and base ports together so that their indexes keep matching; the
            // last entry falls off when the table is full.
            memmove(n->cand[1], n->cand[0], 16 * (KCL_TRY_CANDIDATES - 1));
            memmove(&n->ports[1], &n->ports[0], sizeof(int32_t) * (KCL_TRY_CANDIDATES - 1));
            memcpy(n->cand[0], c, 16);
            n->ports[0] = portOf(c);
            // Counts from the passes already done, so a new candidate gets fresh ones: with
            // passCount 1 and ownNat 2 the limit becomes 4.
            n->passLimit = n->passCount + (ownNat == 2 ? 3 : 1);
        }
        if (ownNat == 3)
            n->passLimit++;
        return 0;
    }
    // A different connect that shares a candidate with a queued node gets no node of its own, so
    // the same address and port are not tried twice in parallel. The first match ends the search.
    for (KCLTryNode *n = iface->head; n != nullptr; n = n->next) {
        for (int k = 0; k < count; k++) {
            if (nodeHolds(n, candidates + 16 * k)) {
                if (ownNat == 3)
                    n->passLimit++;
                return 0;
            }
        }
    }
    auto *n = static_cast<KCLTryNode *>(calloc(1, sizeof(KCLTryNode)));
    if (n == nullptr)
        return KCL_TRY_NO_MEMORY;
    memcpy(n->cand, candidates, 16 * static_cast<size_t>(count));
    for (int k = 0; k < count; k++)
        n->ports[k] = portOf(n->cand[k]);
    n->side = static_cast<uint8_t>(side);
    // Copies at most KCL_UID_SIZE bytes; calloc has already zeroed whatever a shorter identity
    // leaves.
    memcpy(n->identity, identity, strnlen(identity, KCL_UID_SIZE));
    n->connId = *id;
    n->requestedPort = requestedPort;
    n->id = iface->nextId++;
    n->stampMs = kcl_NowMs();
    n->step = ownNat == 3 ? sprayStep : predictionStep;
    n->passLimit = ownNat == 3 ? 1 : 3;
    (iface->tail != nullptr ? iface->tail->next : iface->head) = n;
    iface->tail = n;
    if (iface->current == nullptr)
        iface->current = n;
    iface->count++;
    return 0;
}

// Runs one step of the current node and moves on, so nodes take turns. With three nodes each gets
// every third task run. The caller owns the list in out and frees it with
// KCL_TryPortReleaseTryInfoList, also after KCL_TRY_NO_MEMORY.
int KCL_TryPortGetNextTryInfoList(KCLTryPortInterface *iface, KCLTryInfo **out)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr || out == nullptr)
        return KCL_TRY_BAD_ARG;
    *out = nullptr;
    if (iface->head == nullptr)
        return KCL_TRY_NO_NODE;
    KCLTryNode *n = iface->current;
    if (n == nullptr)
        return KCL_TRY_BAD_ARG;
    int r = n->step(iface, n, out);
    // Must advance before the unlink below, which frees n. If n is the only node, current points
    // back at it here and unlink then clears it.
    iface->current = n->next != nullptr ? n->next : iface->head;
    if (n->passCount >= n->passLimit || n->knocks >= KCL_TRY_KNOCK_CAP)
        unlink(iface, n);
    return r;
}

void KCL_TryPortReleaseTryInfoList(KCLTryInfo *list)
{
    while (list != nullptr) {
        KCLTryInfo *next = list->next;
        free(list);
        list = next;
    }
}

// Drops the node of a connect without touching socket references. An unknown id also returns 0.
int KCL_TryPortReleaseNode(KCLTryPortInterface *iface, const RandomID *id)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr || id == nullptr)
        return KCL_TRY_BAD_ARG;
    for (KCLTryNode *n = iface->head; n != nullptr; n = n->next) {
        if (RandomIDCompare(&n->connId, id)) {
            unlink(iface, n);
            // The loop has to stop here, as n is already freed and n->next can no longer be read.
            break;
        }
    }
    return 0;
}

int KCL_TryPortCleanAllNode(KCLTryPortInterface *iface)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr)
        return KCL_TRY_BAD_ARG;
    while (iface->head != nullptr) {
        KCLTryNode *next = iface->head->next;
        free(iface->head);
        iface->head = next;
    }
    iface->tail = iface->current = nullptr;
    iface->count = 0;
    return 0;
}

// Takes a further reference for a session that uses a trial socket and restores the normal hop
// limit. A connection that is not a trial socket is left alone and 0 is returned.
int KCL_TryPortRefConnection(KCLTryPortInterface *iface, TConnection *conn)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr || conn == nullptr)
        return KCL_TRY_BAD_ARG;
    for (KCLTrySlot &s : iface->slots) {
        if (s.conn == conn) {
            s.refs++;
            conn->setTTL(kNormalTtl);
        }
    }
    return 0;
}

// Returns the references left, 0 once the socket is closed, or KCL_TRY_NO_CONNECTION if conn is in
// no slot.
int KCL_TryPortReleaseConnection(KCLTryPortInterface *iface, TConnection *conn)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr || conn == nullptr)
        return KCL_TRY_BAD_ARG;
    for (KCLTrySlot &s : iface->slots) {
        if (s.conn != conn)
            continue;
        int refs = --s.refs;
        if (refs <= 0) {
            removeSlot(iface, s);
            // Makes the next createSockets call look for the gap and refill it.
            iface->socketsCreated = 0;
        }
        return refs < 0 ? 0 : refs;
    }
    return KCL_TRY_NO_CONNECTION;
}

// Takes one reference from each open socket and closes those that reach zero; a socket with 2
// references stays open with 1.
int KCL_TryPortReleaseUselessConnections(KCLTryPortInterface *iface)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr)
        return KCL_TRY_BAD_ARG;
    for (KCLTrySlot &s : iface->slots)
        if (s.conn != nullptr && --s.refs <= 0)
            removeSlot(iface, s);
    iface->socketsCreated = 0;
    return 0;
}

// Closes the sockets whatever their reference counts. The first failing removal is returned at
// once, with that slot and the later ones still filled.
int KCL_TryPortReleaseAllConnection(KCLTryPortInterface *iface)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised)
        return KCL_TRY_NOT_INIT;
    if (iface == nullptr)
        return KCL_TRY_BAD_ARG;
    for (KCLTrySlot &s : iface->slots) {
        if (s.conn == nullptr)
            continue;
        int r = iface->mgr->removeConnection(s.conn);
        if (r != 0)
            return r;
        s.conn->decRef();
        s = KCLTrySlot{};
    }
    iface->socketsCreated = 0;
    return 0;
}

// Tells whether conn is one of the trial sockets; false for null or before initialisation.
bool kcl_TryPortOwns(TConnection *conn)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gInitialised || conn == nullptr)
        return false;
    for (const KCLTrySlot &s : gIface.slots)
        if (s.conn == conn)
            return true;
    return false;
}

void kcl_TryPortStartTask()
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (isTryPortTaskStarted)
        return;
    gTryPortTask = kite_TaskMng_Create(kTaskIntervalMs, kTaskLifetimeMs, 0, _KCL_callback_Try_Port, nullptr);
    // If the task could not be created the flag stays false, so the next call tries again.
    isTryPortTaskStarted = gTryPortTask != nullptr;
}
