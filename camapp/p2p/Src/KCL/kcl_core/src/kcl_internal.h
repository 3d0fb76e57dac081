// Internal records of the connection layer, shared by its source files: the
// session table, pre-sessions, connection IDs, the layer's sockets and
// settings, and the caches that masters fill.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>

#include "kcl_api.h"
#include "kcl_message.h"
#include "kcl_netaddr.h"
#include "kite_taskmng.h"
#include "le_bytes.h"
#include "tconn_manager.h"

struct KclRx;

// The packet dispatcher: msg is the unscrambled header and payload;
// transport KCL_TRANSPORT_UDP or KCL_TRANSPORT_TCP.
void _KCL_Packet_Handler(uint8_t *msg, const char *src, uint16_t srcPort, TConnection *conn, int transport);
// The dispatcher of IPv6 packets: the layer speaks IPv4 only, so it drops
// them (no reply, no state change).
void _KCL_Packet_Handler_V6(uint8_t *msg, const char *src, uint16_t srcPort, TConnection *conn, int transport);
// Message callbacks of the layer's UDP sockets and of TCP connections to
// masters: both end in _KCL_Packet_Handler.
void kcl_UDPMessageCallback(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                            void *user);
void kcl_TCPMessageCallback(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                            void *user);

// ---- connection IDs ---------------------------------------------------------
enum { KCL_ID_FULL = 0, KCL_ID_SHORT = 1 };

struct RandomID {
    uint32_t w1;
    uint32_t w2;
    int32_t kind;  // KCL_ID_FULL: both words; KCL_ID_SHORT: low 16 bits of w1
};

void RandomIDValueUpdate(RandomID *id, int kind, uint32_t w1, uint32_t w2);
// 1 when kinds match and the words the kind carries are equal.
int RandomIDCompare(const RandomID *a, const RandomID *b);

// Recently refused or closed connection IDs, forgotten after 20 s.
void kcl_RecentIdAdd(const RandomID *id);
int kcl_RecentIdContains(const RandomID *id);
void kcl_RecentIdClear();
void PrintRecentRandomID();

// A token bucket: at most `burst` events, refilled at `perSecond`.
class KclRateLimit {
public:
    KclRateLimit(int burst, int perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}
    bool take();
    void reset();

private:
    int burst_;
    int perSecond_;
    int tokens_;
    uint32_t lastMs_ = 0;
};

// ---- sessions -------------------------------------------------------------------
enum {
    KCL_MAX_PRESESSIONS = 128,
    KCL_SESSION_FREE = 0,
    KCL_SESSION_CONNECTING = 1,
    KCL_SESSION_CONNECTED = 2,
    KCL_SESSION_CLOSED_BY_PEER = 3,
    KCL_SESSION_PEER_TIMEOUT = 4,
};
enum { KCL_PATH_NONE = -1, KCL_PATH_LAN = 0, KCL_PATH_P2P = 1, KCL_PATH_UDP_RELAY = 2, KCL_PATH_TCP_RELAY = 3 };
enum { KCL_MODE_P2P = 0, KCL_MODE_RELAY = 1, KCL_MODE_LAN = 2 };
enum { KCL_LANMODE_GRANTED = 5, KCL_LANMODE_CONNECTED = 6 };
// Session task kinds.
enum {
    KCL_TASK_RELAY_INFO = 3,
    KCL_TASK_CONNECT = 4,
    KCL_TASK_CONNECT_WAIT = 10,
    KCL_TASK_LAN_SEARCH = 11,
    KCL_TASK_MASTER_ROAD = 12,
    KCL_TASK_TCP_ROAD = 13,
    KCL_TASK_ONLINE_CHECK = 14,
    KCL_TASK_P2P = 15,
    KCL_TASK_KNOCK_REPEAT = 16
};
// Client master states and P2P connect states.
enum {
    KCL_MASTER_START = 0,
    KCL_MASTER_QUERYING = 1,
    KCL_MASTER_GROUP_KNOWN = 2,
    KCL_MASTER_HELLO_SENT = 3,
    KCL_MASTER_ANSWERED = 4,
    KCL_MASTER_PRECHECK_SENT = 5,
    KCL_MASTER_PRECHECKED = 6,
    KCL_MASTER_ENDED = -1
};
enum { KCL_P2P_NONE = 0, KCL_P2P_RUNNING = 1, KCL_P2P_GIVEN_UP = 2, KCL_P2P_CONNECTED = 3, KCL_P2P_ENDED = -1 };
// Client UDP relay states.
enum {
    KCL_RELAY_NONE = 0,
    KCL_RELAY_REQUESTED = 1,
    KCL_RELAY_ANSWERED = 3,
    KCL_RELAY_CONNECTED = 5,
    KCL_RELAY_FAILED = -1
};
// Client TCP path states (the TCP road of kcl_client_tcp.cpp): connections
// to the masters and the device query over them, connections to the device's
// group and the pre-check over them, then the relay over TCP. 3, 6, 9, 12,
// 15 and 18 are failures.
enum {
    KCL_TCP_NONE = 0,
    KCL_TCP_MASTERS = 1,
    KCL_TCP_MASTERS_WAIT = 2,
    KCL_TCP_MASTERS_FAILED = 3,
    KCL_TCP_QUERY = 4,
    KCL_TCP_GROUP = 5,
    KCL_TCP_QUERY_FAILED = 6,
    KCL_TCP_GROUP_WAIT = 7,
    KCL_TCP_GROUP_FAILED = 9,
    KCL_TCP_PRECHECK = 10,
    KCL_TCP_PRECHECKED = 11,
    KCL_TCP_PRECHECK_FAILED = 12,
    KCL_TCP_RELAY = 13,
    KCL_TCP_RELAY_FAILED = 15,
    KCL_TCP_RELAY_ANSWERED = 16,
    KCL_TCP_RELAY_LOST = 18,
    KCL_TCP_RELAY_CONNECTED = 19
};
// States of a client's server entry reached over TCP.
enum { KCL_ENTRY_TCP_UP = 10, KCL_ENTRY_PRECHECKED = 13, KCL_ENTRY_CHECKED = 24 };
// Client LAN states.
enum { KCL_LAN_NONE = 0, KCL_LAN_SEARCHING = 1, KCL_LAN_OFF = 2, KCL_LAN_PUNCHED = 3, KCL_LAN_REQUESTED = 4,
       KCL_LAN_CONNECTED = 6, KCL_LAN_ENDED = -1 };
// Caps of one channel's read queue; messages beyond them are dropped.
enum { KCL_READ_QUEUE_MAX_MSGS = 1024, KCL_READ_QUEUE_MAX_BYTES = 1024 * 1024 };

struct KCLSessionTask {
    KiteTask *task;
    int kind;
    KCLSessionTask *next;
};

struct KCLTaskList {
    KCLSessionTask *head;
};

// The part of a session that a pre-session entry holds.
struct KCLPreSession {
    char uid[KCL_UID_SIZE];
    uint8_t preSession;     // 1 for an entry of the pre-session table
    uint8_t inUse;          // KCL_SESSION_*
    uint8_t peerNat;
    uint8_t peerVersion;    // peer protocol version
    int32_t deviceSide;     // 1 when this end is the device
    RandomID id;
    KCLTaskList tasks;
    netaddr lanAddr;        // where a LAN connect request came from
    int32_t lanMode;        // KCL_LANMODE_*
    uint32_t peerSdkVersion;
    uint8_t onlineCheck;
    uint16_t requestedPort;
    // In the pre-session table: the viewer's address (port 0; all zero
    // while it is not known: a master's connect request names no viewer,
    // its punch announcement does), its keyed hash (which finds the
    // address's count of recent requests) and the order of arrival (lower:
    // older), by which a full table gives way.
    netaddr source;
    uint64_t sourceKey;
    uint32_t arrival;
};

struct KCLPath {
    netaddr addr;
    TConnection *conn;  // not referenced: the layer's sockets outlive the paths
};

struct KCLReadNode {
    uint16_t len;
    uint16_t seq;
    uint32_t counter;
    uint32_t dataType;
    KCLReadNode *next;
    uint8_t data[];
};

// One server of a client session's connect (filled by the client roads).
// Server entry types: a master (also what a 0x229 answer says), an entry
// whose pre-check was answered, a relay (a 0x227 answer).
enum { KCL_SERVER_MASTER = 192, KCL_SERVER_RELAY = 237, KCL_SERVER_ANSWERED = 255 };

struct KCLServerEntry {
    TConnection *conn; // the entry's TCP connection (owned), or null
    netaddr addr;
    int32_t state;
    uint8_t protoVersion;
    uint8_t type;
    int32_t delay;
    uint32_t stampMs;       // last relay request over the connection
    uint32_t checkWords[2]; // a device check's answer: flags, last seen
};

// Error flags of a client connect, read by the connect loop.
struct KCLClientFlags {
    int peerNoFree;
    int peerBusy;
    int uidRefused;
    int advanceRefused;
    int offline;
    int peerRefused;
    int relayEnd;  // 2 wrong key, 3 key not used
    int relayRefused;
    int relayBusy;
};

struct KCLSession {
    KCLPreSession pre;
    uint16_t expectSeq[KCL_MAX_CHANNELS];
    uint32_t sendCount[KCL_MAX_CHANNELS];
    uint32_t recvCount[KCL_MAX_CHANNELS];
    uint8_t chOn[KCL_MAX_CHANNELS];
    uint16_t queued[KCL_MAX_CHANNELS];
    uint32_t queuedBytes[KCL_MAX_CHANNELS];
    uint32_t dropped[KCL_MAX_CHANNELS];
    KCLReadNode *qHead[KCL_MAX_CHANNELS];
    KCLReadNode *qTail[KCL_MAX_CHANNELS];
    // Order across the move from a relay to a direct path (kcl_session.cpp):
    // per channel, the sequence next due from the peer, whether the data
    // that set it came through a relay, and the direct data held (by
    // sequence) while the relay still brings the older messages.
    uint16_t arrivalSeq[KCL_MAX_CHANNELS];
    uint8_t arrivalRelayed[KCL_MAX_CHANNELS];
    KCLReadNode *held[KCL_MAX_CHANNELS];
    uint16_t heldCount[KCL_MAX_CHANNELS];
    uint32_t heldSinceMs[KCL_MAX_CHANNELS];
    uint16_t relaySessionId;
    KCLRecvCb rcvCb[KCL_MAX_CHANNELS];
    KCLRecvCb rcvIdleCb[KCL_MAX_CHANNELS];
    uint8_t received[KCL_MAX_CHANNELS];  // data reached the receive callback since the last idle call
    KCLCloseCb closeCb[KCL_MAX_CHANNELS];
    KCLCloseCbArg closeCbArg[KCL_MAX_CHANNELS];
    void *closeArg[KCL_MAX_CHANNELS];
    void (*statusCb)(int sid, int status);
    uint8_t peerPartial;
    uint8_t partialOn;
    uint8_t closing;
    uint8_t handedOut;
    KCLPath paths[4];
    int32_t pathKind;       // KCL_PATH_*
    KCLPath cur;            // current send path
    int32_t connectionMode; // KCL_MODE_*
    int32_t connectState;   // KCL_P2P_*
    uint32_t idleSeconds;
    uint32_t alivePace;
    // Device side, under the login deadline: whether the application logged
    // the peer in or refused its login, the order of arrival (lower:
    // older), when it connected and when its first data came (its login
    // under way; kcl_NowMs).
    uint8_t loggedIn;
    uint8_t loginRefused;
    uint8_t loginBegun;
    uint32_t serial;
    uint32_t connectedMs;
    uint32_t loginBegunMs;
    uint8_t keepaliveSeen;
    uint32_t rttMs;
    uint32_t rttStamp;
    uint16_t listenPort;
    int32_t peerAuthType;
    // Client role.
    int32_t lanState;
    uint8_t deviceHeard;
    uint8_t pathCompleted;
    uint8_t hasOwnStop;
    int32_t stop;
    uint8_t keyGiven;
    char key[8];
    KCLClientFlags flags;
    uint32_t connectStartMs;
    KCLServerEntry servers[32];
    int32_t serverCount;
    int32_t servedBy; // 1 + the index of the server entry that served the connect, 0 none
    // Internet road of a client connect (states of kcl_client_road.cpp).
    int32_t masterState;
    int32_t connectMode; // 1 parallel, 2 sequential (0 not chosen)
    uint8_t masterHeard;
    uint32_t roadStampMs; // when the road's current step began
    uint32_t queryIndex;
    // From the punch announcement, for the connection report.
    uint8_t punched;
    uint8_t peerCandidates[8][16];
    uint8_t peerLanAddrs[4][16];
    uint32_t punchWords[8];
    uint16_t connSeq; // header sequence of knocks, answers, confirmations
    // Relay paths.
    int32_t udpRelayState;      // KCL_RELAY_*
    int32_t tcpPathState;       // KCL_TCP_*
    uint32_t tcpStepMs;         // when the TCP road's current step began
    uint32_t tcpStampMs;        // its last send
    TConnection *masterTcp[12]; // the TCP road's query connections (owned)
    uint8_t relayVersion;
    uint8_t relayPeerAddr[16]; // the peer's public address as the relay saw it
    uint32_t p2pStartMs;
    uint32_t p2pPunchStep; // the step (of 500 ms, 200 in turns) of the last request after the punch
    int32_t p2pTurn;       // the server entry next in turn (connection option 2)
    uint32_t relayStartMs;
    uint32_t relayStampMs;
    // On-line checks (kcl_client_check.cpp).
    uint8_t deviceCheck; // KCL_Check_Device_OnlineEx: the masters are asked, no connect
    KCLOnlineCallback onlineCb;
    void *onlineUser;
};

// ---- layer state ------------------------------------------------------------------
enum { KCL_LAYER_DOWN = 0, KCL_LAYER_UP = 2, KCL_LAYER_CLOSING = 3 };
enum { KCL_DEFAULT_LANSEARCH_PORT = 32761, KCL_MASTER_PORT = 10240 };

struct KCLLayer {
    std::atomic<int> state{KCL_LAYER_DOWN};
    int maxSessions = 128;      // of the next initialisation
    int sessionCount = 0;       // of the table in use
    int loginDeadline = 0;      // seconds (KCL_Set_Login_Deadline), of the next initialisation
    int pendingCap = 0;         // sessions not logged in at most
    bool loginRules = false;    // the table in use keeps the login deadline
    uint32_t nextSerial = 0;
    KCLSession *sessions = nullptr;
    KCLPreSession *pre = nullptr;
    TConnManager *mgr = nullptr;
    // Set under gSessionLock (the handlers read them under it); read
    // atomically by the login thread.
    std::atomic<TConnection *> udp{nullptr};      // main socket
    std::atomic<TConnection *> lanSock{nullptr};  // LAN-search socket
    uint16_t port = 0;                 // main socket port, network order
    bool portFixed = false;
    uint16_t lanPort = KCL_DEFAULT_LANSEARCH_PORT;  // host order
    char deviceName[129] = {};
    uint16_t shortRandomId = 0;
    uint32_t lanGroup = 0;             // 1..15, matched by grouped searches
    bool noTimeout = false;            // "notimeout" in the working directory
    int aliveTimeout = 60;
    int lanTimeout = -1;
    int p2pTimeout = -1;
    std::atomic<bool> tcpRelayOnly{false};
    int advanceMode = 0;
    std::atomic<int> liteMode{0};
    std::atomic<int> natPending{1};
    std::atomic<int> listenExit{0};
    std::atomic<int> listenRefused{0};
    KiteTask *aliveTask = nullptr;
    uint16_t listenPorts[32] = {};
    int listenPortCount = 0;
    uint8_t connectOption[4] = {};
    std::atomic<int> connectStop{0};
};

extern KCLLayer gKcl;

// Device identity (set at login, upper-cased; empty before).
extern char gDeviceUid[KCL_UID_SIZE + 1];

// The internal-caller guard word.
extern const uint32_t KCL_INTERNAL_GUARD;

// Timers: the long periodic timers of the layer are divided by the scale so
// tests need not wait hours (1 = real time).
void kcl_SetTimerScale(uint32_t divisor);
uint32_t kcl_Scaled(uint32_t ms);
uint32_t kcl_NowMs();
// Unpredictable numbers for IDs and counters' first values.
uint32_t kcl_Random32();

// Layer running (initialised and not closing).
bool kcl_Running();
// The main UDP socket and the LAN-search socket; -> 0 or -6.
int kcl_CreateMainSocket();
int kcl_CreateLanSocket();

// UID checks: 20 letters or digits; own = equal to the device UID up to 20
// characters or the end of the text.
bool kcl_ValidUid(const char *uid);
bool kcl_UidEquals(const char *a, const char *b);
bool kcl_IsOwnUid(const char *uid);

// ---- sessions (callers hold gSessionLock unless noted) ---------------------------
KCLSession *kcl_Session(int sid);  // null when out of range or no table
// The SID of a record of the session table; -1 for any other record.
int FindSID_BySessionInfo(const KCLSession *s);
// A peer's AV start error, by SID or by session record: accepted and nothing
// is sent. -> 0, or KCL_ER_INVALID_SID for a record or SID outside the table.
int SendConnectErrorCode_inner(int sid, int error);
int SendConnectErrorCodeBySID(int sid, int error);
int SendConnectErrorCodeBySession(const KCLSession *s, int error);
void kcl_SessionReset(KCLSession *s);
int kcl_FindSessionById(const RandomID *id, int mode);  // 0 connecting, 1 connected, 2 any
int kcl_FindSessionByAddr(const netaddr *addr);          // connected, current peer address
int kcl_FindSessionByUid(const char *uid, int inUse);
KCLPreSession *kcl_FindPreSessionById(const RandomID *id);
// An entry of the pre-session table for a newcomer from source (the
// viewer's address, or null while it is not known). A full table gives
// way: of the source that weighs most (the more of its requests the table
// holds or the more it sent in the last seconds, whichever is more; one
// whose viewer is not known weighs as one request), the entry that has
// waited longest is cleared for the newcomer; among sources weighing as
// much, the entry that has waited longest of all. Null only when there is
// no table.
KCLPreSession *kcl_AllocPreSession(const netaddr *source);
// The viewer's address of a held entry, once a master names it; an entry
// keeps the first it was given, and its request counts as one the address
// sent.
void kcl_PreSessionSource(KCLPreSession *p, const netaddr *source);
// At each start of the layer: the counts of recent requests forgotten and
// a new key drawn for their hash.
void kcl_PreSessionsStart();
void kcl_ClearPreSession(KCLPreSession *p);
bool kcl_FreeSessionExists();
int kcl_AllocSession();  // first free slot, now connecting; -1 when none
// Moves a pre-session into the first free session slot (its type-10 tasks
// deleted); -> SID or -48.
int kcl_PromotePreSession(KCLPreSession *p);
// Registers a path the peer was heard on; a lower path number becomes current.
void kcl_RegisterPath(KCLSession *s, int kind, const netaddr *addr, TConnection *conn);
// A session a LAN connect request was granted to (being set up, LAN mode 5)
// becomes connected on the LAN path to addr (LAN mode 6); nothing is sent.
// -> false, changing nothing, for any other session. The caller checks that
// addr is where the request came from.
bool _KCL_LAN_Connection_Check(int sid, TConnection *conn, const netaddr *addr);
// Full-ID traffic from a new address moves the current path there.
void kcl_UpdatePeerAddress(KCLSession *s, const netaddr *addr, TConnection *conn);
void kcl_ClosedByPeer(KCLSession *s);
// Queues (or hands to the channel's receive callback) one data message that
// came directly or through a relay, in the order the peer sent it across
// its move from a relay to a direct path.
void kcl_DeliverData(KCLSession *s, const KCLHeader *h, const uint8_t *data, int len, bool relayed);
// Hands on the data held for order whose wait is over.
void kcl_ReleaseOverdue(KCLSession *s);
int __Fill_ReadBuf(int sid, const uint8_t *data, int len, uint16_t seq, uint8_t channel, uint32_t dataType);
void kcl_ClearArrivalChannel(KCLSession *s, int channel);
// Sends on the session's current path (a keep-alive or close of the session).
int kcl_SendSessionControl(KCLSession *s, uint16_t devCmd, uint16_t cliCmd, uint16_t relayDevCmd,
                           uint16_t relayCliCmd);
int kcl_SessionStatus(int sid);
bool kcl_PortAccepted(uint16_t port);

// Session task list (the task deletions run after the list is changed).
void SessionTaskAddNode(KCLTaskList *list, int kind, KiteTask *task);
void SessionTaskDeleteNode(KCLTaskList *list, KiteTask *task, int deleteTask);
void SessionTaskCleanNodesWithType(KCLTaskList *list, int kind);
void SessionTaskCleanAllNodes(KCLTaskList *list);

// The 1000 ms keep-alive and time-out task.
void kcl_SessionAliveTask(KiteTask *task, uint32_t interval, uint16_t arg, void *user, int expired);
// The connection manager's idle callback: receive-idle notification of channels.
void breakTimeCallBack(TConnManager *mgr, void *arg);
void kcl_MarkReceived(KCLSession *s, int channel);
void setIdleTimeOut(int ms);

// Device-side LAN connect wait task (pre-sessions that are never confirmed).
int kcl_StartConnectWait(KCLPreSession *p);

// Peer-is-local test on an address text.
bool kcl_IsLocalAddress(const char *text);
// On one of the device's own subnets, loopback, or a private range.
bool kcl_IsLanSender(const char *text);
void kcl_NetaddrText(const netaddr *a, char *text, size_t size, uint16_t *port);

// ---- server caches ------------------------------------------------------------
struct KCLServerGroup {
    uint16_t vid, pid, gid;
    uint16_t count;
    uint32_t stampMs;
    struct Entry {
        uint8_t reported[16];   // the device's public address as this server reported it
        netaddr addr;
        int32_t portChanges;
        uint8_t protoVersion;   // 0 until the server answers a hello
    } *entries;
};
enum { KCL_DEVICE_INFO_SLOTS = 64, KCL_SERVER_GROUPS = 32 };

extern TtkMutex gServerListLock;
extern KCLServerGroup VPGServerList[KCL_SERVER_GROUPS];
// What the query-server replies that arrive by UDP tell of the device's
// network (guarded by gServerListLock): whether the last one came from a
// NAT64 address, and that address's /96 prefix, under which a device with
// no IPv4 route reaches the IPv4 servers the replies list.
struct KCLProcEnv {
    bool nat64;
    uint8_t nat64Prefix[12];
};
extern KCLProcEnv gProcEnvVar;
// The device-information record for a UID (84 bytes: UID, triple at 68..73).
bool kcl_DeviceInfoGroup(const char *uid, uint16_t vpg[3]);
void kcl_DeviceInfoInsert(const uint8_t record[84]);
void kcl_DeviceInfoForget(const char *uid);
// Merges 16-byte IPv4 socket addresses into the group of the triple, in
// their IPv6 form behind NAT64 (gProcEnvVar); -> 0, -1.
int kcl_ServerListMerge(const uint16_t vpg[3], int count, const uint8_t *list);
KCLServerGroup *kcl_FindGroup(const uint16_t vpg[3]);  // under gServerListLock
void kcl_DropGroup(const uint16_t vpg[3]);
// The group of a UID (gDeviceUid: the device's own): a copy of its entries'
// addresses and protocol versions (versions may be null); -> the count, 0
// when the UID's group is unknown.
int kcl_GroupMasters(const char *uid, netaddr *out, uint8_t *versions, int capacity);
void KCL_Update_Server_ProtoVer(const char *addrText, uint8_t version);
bool kcl_IsKnownServerAddress(const char *addrText);
void kcl_ResetCaches();

// ---- NAT view and local network ------------------------------------------------
enum { KCL_WAN_ENTRIES = 8 };
extern std::atomic<int> gNatType;
extern std::atomic<int> gOpenMarker;
extern std::atomic<int> gReceiveIdle;
struct KCLLocalNetworkInfo {
    int present;
    int count;
    uint8_t addr[10][16];  // IPv4 socket address with the device's UDP port
    uint32_t hwid32;
    uint16_t hwid16;
    uint8_t mac[10][6];
};
extern KCLLocalNetworkInfo gsLocalNetworkInfo;
void kcl_RefreshLocalNetworkInfo();
void UpdateLocalNetworkInfo();
void UpdateLocalPort();
void kcl_WanAddressUpdate(const uint8_t reported[16]);
void kcl_WanAddressCopy(uint8_t list[128], uint32_t changes[8]);
void kcl_WanAddressClear();
bool kcl_WanAddressHolds(uint32_t ipNetworkOrder);
void kcl_NatViewUpdate(const uint8_t reported[16]);
// The public address a server reports, kept in its entry of VPGServerList:
// -> 0 the same as before; 2 the same address with another port (the
// entry's port-change count grows and goes to *count; the stored address
// stays); 1 the first report, 3 another address (either is stored); -1 the
// server is in no group. The Locked form runs under gServerListLock.
int _CheckDeviceWANAddr(const char *server, uint16_t port, const uint8_t reported[16], int *count);
int _CheckDeviceWANAddrLocked(const netaddr *server, const uint8_t reported[16], int *count);
void kcl_ResetNatView();
int SendConnectResult(int sid, int32_t result, int mode, const char *relayAddr, uint16_t relayPort, int tcp);
// The connect success 0x801 to the server that served a client's connect when
// it is of version 11 or below (newer ones get the connection report).
void SendConnectSuccess(KCLSession *s);
int ReopenP2PSocket(uint16_t port);
void KCLReceiveErrorCallBack(TConnection *conn, int code, void *user);
uint16_t GenShortRandomID();
extern std::atomic<int> gMaxPortChanges;

// ---- login --------------------------------------------------------------------------
extern std::atomic<unsigned> gLoginFlags;
extern std::atomic<int> gLoginReplyCounter;  // missed answers of the re-login task
extern std::atomic<int> gUidRefused;
extern std::atomic<int> gLoginOffline;
extern std::atomic<int> gLoginAdvanceRefused;
extern std::atomic<int> gDailyUpdate;
extern std::atomic<int> gTcpMode;
extern std::atomic<int> gLoginRunning;
extern int gAuthMode;     // -1 no key, 0 key mode
extern char gAuthKey[9];
void kcl_SetLoginFlags(unsigned set, unsigned clear);
bool kcl_IsMasterConnection(TConnection *conn);
// TCP connections to masters, on one of these ports, with the KCL stream
// reader; the callbacks may be null (the owner then polls the state).
extern const uint16_t kKclMasterTcpPorts[5];
TConnection *kcl_OpenMasterTcp(const char *host, uint16_t portHost, TConnConnectedCallback connected,
                               TConnSetupFailCallback failed, void *user);
// Removes the connection from the manager and drops the reference.
void kcl_CloseTcp(TConnection **conn);
// Whether the numeric text names a master of the resolved list (by address).
bool kcl_IsMasterAddress(const char *addrText);
int kcl_SendRegistration(TConnection *conn, const char *dest, uint16_t destPort);
// The registration in its sleep form (flags word at 204, the sleep ID at 220).
int kcl_SendRegistrationEx(TConnection *conn, const char *dest, uint16_t destPort, uint32_t sleepFlags,
                           uint32_t sleepId);
// Hands a registration about to go out to the wake-up capture.
void kcl_WakeUpCapture(const uint8_t *msg, int len, const char *dest, uint16_t destPort, int tcp);
// A registration reply with the sleep notice.
void kcl_WakeUpSleepReply(const char *src, uint16_t srcPort);
// Ends the login task and sends the sleep registrations every 200 ms until
// every server of the group answered or the lifetime ends; then calls cb once.
int KCL_Replace_LoginThread_With_OMWBedThread(void (*cb)(void *arg), void *arg, uint32_t lifetimeMs, uint32_t flags,
                                              uint32_t sleepId);
void kcl_LoginReset();
void kcl_LoginDeInit();
// Removes the TCP connection to the master of the TCP mode and drops it.
void DeviceCloseServerConnection();
void kcl_StopResolver();
void kcl_LearnLocalAddress();
extern uint32_t gTrialCounter;
int CreateDomainName(int service, char **out);
// The resolved master list (out null: only the count): -> the count, -1
// while no lookup has ended, -2 when it failed.
int kcl_MasterList(netaddr *out, int capacity);
// The registration towards a master's trial port after a punch announcement.
void kcl_SendTrialRegistration(const KclRx &rx);
// The trial port a viewer's P2P request is copied to on a master's address:
// above the port of the first group server other than that master (10002
// and up when there is none); host order.
uint16_t kcl_ClientTrialPort(const netaddr &master);
// After a direct connect in which the device was not heard yet: the knock
// answer repeated every 500 ms for 5 s until it is.
void kcl_ClientKnockRepeatStart(KCLSession *s);
// Whether the layer works through TCP (the device's login went over TCP, or
// KCL_TCPRelayOnly_TurnOn): a viewer's connect then takes the TCP road alone.
bool kcl_WorksThroughTcp();
// Starts the refresh of the master list of a service (0 viewer, 1 device)
// on the thread "kcl_rslv_mstr".
void KCL_Resolve_MasterServer_Name(int service);
// Appends each host of the list as a master record with port 10240.
void kcl_update_ip(KclHostList *list, void *records, int capacity, int *count);

// ---- client (viewer) side ----------------------------------------------------------
void kcl_ClientLanAnswer(const KCLHeader *h, const uint8_t *p, int len, const char *src, uint16_t srcPort,
                         TConnection *conn);
void kcl_ClientDeInit();
// The internet road of a client connect (master, hello, pre-check, P2P).
int kcl_ClientRoadStart(KCLSession *s, int sid);
// The road's checks, each -> 1 connected, 0 still trying, negative: the road
// ended with that error. CheckPreConnectState: the masters' part (their
// names, the device's group, hello and pre-check) ended or ran out of time.
// The UDP checks: P2P and relay. In the parallel mode both run: the road
// ends once the relay failed and P2P is over; in the sequential mode the
// relay follows P2P, and the road ends once the relay failed.
int CheckPreConnectState(const KCLSession *s);
int CheckUDPParellelConnectState(const KCLSession *s);
int CheckUDPSequentialConnectState(const KCLSession *s);
// The road as a whole: connected, else the masters' part's end, else the
// UDP check of the session's connect mode.
int kcl_ClientRoadCheck(const KCLSession *s);
// The TCP road of a client connect (kcl_client_tcp.cpp); CheckTCPConnectState
// -> as the road's checks.
int kcl_ClientTcpRoadStart(KCLSession *s, int sid);
int CheckTCPConnectState(const KCLSession *s);
// A TCP connection a connecting viewer opened to a server (under gSessionLock).
bool kcl_ClientOwnsConnection(const TConnection *conn);
// Sets up a client session taken for uid and starts its roads (the LAN
// search when asked and allowed, UDP and TCP); -> 0, or an error after which
// the session is released.
int kcl_ClientPrepare(KCLSession *s, const char *uid, uint16_t port, const char *key, uint32_t startMs, bool lanSearch);
// The connect loop's checks. CheckConnectErrors: the layer's state, a stop
// and the session's error flags, in that order: -> 0 or the error that ends
// the connect.
int CheckConnectErrors(KCLSession *s);
// Whether a connect was stopped: the session's own stop flag when it has one
// (a reserved SID), else the layer's (s may be null, as for the device's
// login); -> 2 stopped, 0 not.
int _IsStopSearchDevice(const KCLSession *s);
// The relay-answer check without a time limit (the pre-check over TCP failed).
bool kcl_ClientNoRelayServer(const KCLSession *s);
// The internet roads: 1 connected, 0 going on, negative: both ended with
// that error.
int kcl_ClientInternetCheck(KCLSession *s);
void kcl_OnDeviceCheckAnswer(const KclRx &rx);
// Closes the session's TCP connections to servers but keep (may be null).
void kcl_ClientCloseConnections(KCLSession *s, TConnection *keep);
// The device's group is known and fresh (updated within the hour).
bool kcl_ClientFreshGroup(const char *uid, uint16_t vpg[3]);
// The group's servers become the session's server table unless it has one.
bool kcl_ClientCopyGroup(KCLSession *s, const uint16_t vpg[3]);
// Pre-check (0x211/0x214) of a session; its relay request to a server of
// that protocol version: 0x207 to version 20 and above while the auto
// wake-up setting is on, else 0x205; 0x20A with a requested port or a key.
int kcl_ClientBuildPreCheck(const KCLSession *s, uint8_t *msg);
int kcl_ClientBuildRelayRequest(const KCLSession *s, uint8_t serverVersion, uint8_t *msg);
// A query reply named a client session's UID; vpg is the group it stored.
void kcl_ClientGroupKnown(const char *uid, const uint16_t vpg[3], bool udp);
// A relay answered the relay request that went over TCP.
void kcl_OnTcpRelayAnswered(KCLSession *s);
void kcl_ClientHelloReply(const KclRx &rx);
// A master answered the client sessions' hello (a hello reply, or a second
// hello reply): those that sent it go on to the pre-check.
void kcl_ClientMastersAnswered();
// Completes a direct connection whose peer answered a knock or confirmed
// one; report sends the connection report.
void kcl_ConnectSteps(KCLSession *s, const KclRx &rx, bool report);

// ---- dispatch helpers ------------------------------------------------------------
// Bounded little-endian reads of a payload: bytes beyond it read as 0.
struct KclPayload {
    const uint8_t *p;
    int len;
    bool has(int off, int n) const { return off >= 0 && off + n <= len; }
    uint8_t u8(int off) const { return has(off, 1) ? p[off] : 0; }
    uint16_t u16(int off) const { return has(off, 2) ? LeGet16(p + off) : 0; }
    uint32_t u32(int off) const { return has(off, 4) ? LeGet32(p + off) : 0; }
    // A fixed text field copied with a terminator (out has n + 1 bytes).
    void text(int off, int n, char *out) const
    {
        int i = 0;
        for (; i < n && has(off + i, 1) && p[off + i] != 0; i++)
            out[i] = static_cast<char>(p[off + i]);
        out[i] = '\0';
    }
};

struct KclRx {
    const KCLHeader *h;
    KclPayload pl;
    const char *src;
    uint16_t srcPort;  // network order
    TConnection *conn;
    int transport;
    netaddr from;
};

// The 16-byte IPv4 socket address of the wire (family 2, port and address in
// network order, 8 zero bytes).
void kcl_MakeSockaddr16(const char *ip, uint16_t portNet, uint8_t out[16]);
// Text and network-order port of a 16-byte socket address; false unless IPv4.
bool kcl_ParseSockaddr16(const uint8_t in[16], char *text, size_t size, uint16_t *portNet);

// Message handlers (run by _KCL_Packet_Handler under gSessionLock).
void kcl_OnData(const KclRx &rx);
void kcl_OnKeepAlive(const KclRx &rx);
void kcl_OnClose(const KclRx &rx);
void kcl_OnRelayedData(const KclRx &rx);
void kcl_OnRelayedClose(const KclRx &rx);
void kcl_OnRelayedKeepAlive(const KclRx &rx);
void kcl_OnLanRequest(const KclRx &rx);
void kcl_OnLanGroupRequest(const KclRx &rx);
void kcl_OnLanAnswer(const KclRx &rx);
void kcl_OnUidRefused(const KclRx &rx);
void kcl_OnOffline(const KclRx &rx);
void kcl_OnQueryReply00C(const KclRx &rx);
void kcl_OnQueryReply1005(const KclRx &rx);
void kcl_OnQueryReply1008(const KclRx &rx);
void kcl_OnNatNotice(const KclRx &rx);
void kcl_OnRegisteredOld(const KclRx &rx);
void kcl_OnConnectRequest(const KclRx &rx);
void kcl_OnRegistrationReply(const KclRx &rx);
void kcl_OnMasterNotice(const KclRx &rx);
void kcl_OnPunch(const KclRx &rx);
void kcl_OnHelloReply(const KclRx &rx);
void kcl_OnHello2Reply(const KclRx &rx);
void kcl_OnProbe(const KclRx &rx);
void kcl_OnPunchFull(const KclRx &rx);
// Records a short knock sent for a master's short announcement: short-form
// answers from that address are taken for a while.
void kcl_NoteShortKnock(const char *ip, uint16_t portNet);
// The client session being set up for the UID, or null.
KCLSession *kcl_ConnectingClient(const char *uid);
// A client's short knock (its ID turned into the short form) to a device
// that a master's short announcement or a LAN answer named.
void kcl_ClientShortKnock(KCLSession *s, const char *ip, uint16_t portNet);
void kcl_ForgetShortKnocks();
void kcl_OnKnock(const KclRx &rx);
void kcl_OnKnockAnswer(const KclRx &rx);
void kcl_OnConfirm(const KclRx &rx);
void kcl_OnPreCheckAnswer(const KclRx &rx);
// The session the sender relays under the relay's short session ID (the
// path of the arrival transport), or null.
KCLSession *kcl_SessionByRelay(const KclRx &rx, uint16_t relaySid);
void kcl_OnRelayAlloc(const KclRx &rx);
void kcl_OnRelayResult(const KclRx &rx);
void kcl_OnRelaySessionAnswer(const KclRx &rx);
void kcl_OnRelayRefusal(const KclRx &rx);
void kcl_OnRelayEnd(const KclRx &rx);
void kcl_OnProbeAnswer(const KclRx &rx);
