// NAT port trials: when one end keeps its public port per destination (NAT
// type 2) and the other gives each destination a new one (type 3), plain
// knocking rarely meets an open mapping. The port-changing end then knocks
// from 230 sockets of its own (spray), the port-keeping end knocks at
// predicted and random ports of the peer (prediction). A node per connect;
// one task walks the nodes round-robin every 5 ms.
//
// Results: 0, or the KCL_TRY_* codes below.
#pragma once
#include <cstdint>

#include "kcl_internal.h"

enum {
    KCL_TRY_BAD_ARG = -1001,
    KCL_TRY_NOT_INIT = -1002,
    KCL_TRY_ALREADY_INIT = -1003,
    KCL_TRY_NO_SOCKETS = -1004,
    KCL_TRY_NO_NODE = -1005,
    KCL_TRY_NO_CONNECTION = -1006,
    KCL_TRY_NO_MEMORY = -1007,
    KCL_TRY_SOCKETS = 230,
    KCL_TRY_CANDIDATES = 8,
    // Knocks one node may send over its life, however often announcements
    // extend it: one announcement must not turn into tens of thousands.
    KCL_TRY_KNOCK_CAP = 4096,
};

// One knock to send.
struct KCLTryInfo {
    char identity[KCL_UID_SIZE];
    uint8_t side; // 1 device, 0 client
    RandomID id;
    char addr[46];
    uint16_t portNet;
    uint16_t requestedPort;
    TConnection *conn; // null: the main socket
    KCLTryInfo *next;
};

struct KCLTryNode;
typedef int (*KCLTryStep)(struct KCLTryPortInterface *iface, KCLTryNode *node, KCLTryInfo **out);

struct KCLTryNode {
    int32_t id;
    int32_t index; // socket index (spray) or try counter (prediction)
    uint8_t cand[KCL_TRY_CANDIDATES][16];
    int32_t ports[KCL_TRY_CANDIDATES]; // host order
    uint8_t side;
    char identity[KCL_UID_SIZE];
    int32_t passLimit;
    RandomID connId;
    int32_t passCount;
    uint32_t stampMs;
    int32_t knocks;
    KCLTryNode *next;
    uint16_t requestedPort;
    KCLTryStep step;
};

struct KCLTrySlot {
    TConnection *conn;
    int32_t refs;
};

// Datagrams received on a trial socket: (socket, sender, port, bytes).
typedef void (*KCLTryMessageCb)(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                                void *user);

struct KCLTryPortInterface {
    TConnManager *mgr;
    KCLTryNode *head, *tail, *current;
    int32_t count;
    KCLTrySlot slots[KCL_TRY_SOCKETS];
    int32_t nextId;
    uint8_t socketsCreated;
    KCLTryMessageCb cb;
};

int KCL_TryPortInitialize(TConnManager *mgr, KCLTryMessageCb cb);
int KCL_TryPortGetInterface(KCLTryPortInterface **out);
int KCL_TryPortDeInitialize();
// candidates: count 16-byte IPv4 socket addresses (the first with a port).
int KCL_TryPortAddNode(KCLTryPortInterface *iface, const RandomID *id, int side, int ownNat, const uint8_t *candidates,
                       int count, const char *identity, uint16_t requestedPort);
int KCL_TryPortGetNextTryInfoList(KCLTryPortInterface *iface, KCLTryInfo **out);
void KCL_TryPortReleaseTryInfoList(KCLTryInfo *list);
int KCL_TryPortReleaseNode(KCLTryPortInterface *iface, const RandomID *id);
int KCL_TryPortCleanAllNode(KCLTryPortInterface *iface);
int KCL_TryPortRefConnection(KCLTryPortInterface *iface, TConnection *conn);
int KCL_TryPortReleaseConnection(KCLTryPortInterface *iface, TConnection *conn);
int KCL_TryPortReleaseUselessConnections(KCLTryPortInterface *iface);
int KCL_TryPortReleaseAllConnection(KCLTryPortInterface *iface);
// True when the connection is one of the trial sockets.
bool kcl_TryPortOwns(TConnection *conn);

// The layer's interface (null before initialisation) and the port-try task.
extern KCLTryPortInterface *gTryPortInterface;
// Starts the task (every 5 ms, 60 s) unless it runs.
void kcl_TryPortStartTask();
// The knock of one try entry (0x401 device side, 0x403 client side).
int kcl_BuildTrialKnock(uint8_t *out, const KCLTryInfo *e);
