// KCL messages: the 16-byte little-endian header, the packet scrambler, the
// common send function, the cutting of messages out of datagrams and TCP
// streams, and the builders of the fixed-layout messages.
#pragma once
#include <cstdint>

class TConnection;

enum : uint16_t { KCL_MAGIC = 0x0204 };
enum : uint8_t { KCL_PROTO_VERSION = 25 };
enum : uint32_t { KCL_STACK_VERSION = 0x03030400 };
enum {
    KCL_HEADER_SIZE = 16,
    KCL_MAX_MESSAGE = 1416,   // header, 12-byte session block, 1388 data bytes
    KCL_MAX_DATA = 1388,
    KCL_UID_SIZE = 20,
    KCL_PARTIAL_SPAN = 64,    // bytes scrambled with KCL_FLAG_PARTIAL
};
enum : uint8_t {
    KCL_FLAG_PARTIAL = 0x01,  // only the first 64 bytes are scrambled
    KCL_FLAG_SENT = 0x02,     // set on every message sent
    KCL_FLAG_CONNID = 0x08,   // payload starts with the connection ID
};
enum : int { KCL_TRANSPORT_UDP = 0, KCL_TRANSPORT_TCP = 1 };

#pragma pack(push, 1)
struct KCLHeader {
    uint16_t magic;       // KCL_MAGIC
    uint8_t version;      // KCL_PROTO_VERSION
    uint8_t flags;        // KCL_FLAG_*
    uint16_t payloadLen;  // bytes after the header
    uint16_t seq;         // per-channel counter of data messages
    uint16_t cmd;
    uint16_t route;       // sender nibble, receiver nibble; notice bits above
    uint16_t sessionId;
    uint8_t channel;
    uint8_t dataType;
};
#pragma pack(pop)
static_assert(sizeof(KCLHeader) == KCL_HEADER_SIZE);

// Commands of the messages built here (device side first of each pair).
enum KCLCommand : uint16_t {
    KCL_CMD_QUERY_OLD = 0x000B,
    KCL_CMD_CONNECT_ANSWER = 0x0103,
    KCL_CMD_CONNECT_ANSWER_ID = 0x010C,
    KCL_CMD_SESSION_INFO_REQ = 0x0209,
    KCL_CMD_WAKEUP = 0x0228,
    KCL_CMD_RELAY_ANSWER = 0x030C,
    KCL_CMD_KNOCK = 0x0401,
    KCL_CMD_KNOCK_PORT = 0x0403,
    KCL_CMD_KNOCK_ANSWER = 0x0402,
    KCL_CMD_KNOCK_ANSWER_PORT = 0x0405,
    KCL_CMD_CONFIRM = 0x0404,
    KCL_CMD_CONFIRM_PORT = 0x0406,
    KCL_CMD_P2P_REQUEST = 0x0203,
    KCL_CMD_PRECHECK = 0x0211,
    KCL_CMD_PRECHECK_KEY = 0x0214,
    KCL_CMD_RELAY_PROBE_ANSWER = 0x0227,
    KCL_CMD_MASTER_PROBE_ANSWER = 0x0229,
    KCL_CMD_RELAY_END = 0x022E,
    KCL_CMD_DEVICE_CHECK = 0x0231,
    KCL_CMD_DEVICE_CHECK_ANSWER = 0x0232,
    KCL_CMD_PUNCH = 0x0301,
    KCL_CMD_RELAY_REQUEST = 0x0205,
    KCL_CMD_RELAY_REQUEST2 = 0x0207,
    KCL_CMD_RELAY_REQUEST_PORT = 0x020A,
    KCL_CMD_RELAY_SESSION_ACK = 0x0209,
    KCL_CMD_RELAY_ALLOC = 0x0303,
    KCL_CMD_DATA_DEV = 0x0408,
    KCL_CMD_DATA_CLI = 0x0407,
    KCL_CMD_CLOSE_DEV = 0x0418,
    KCL_CMD_CLOSE_CLI = 0x0417,
    KCL_CMD_ALIVE_DEV = 0x0428,
    KCL_CMD_ALIVE_CLI = 0x0427,
    KCL_CMD_RELAY_DATA_DEV = 0x0502,
    KCL_CMD_RELAY_DATA_CLI = 0x0504,
    KCL_CMD_RELAY_CLOSE_DEV = 0x0512,
    KCL_CMD_RELAY_CLOSE_CLI = 0x0514,
    KCL_CMD_RELAY_ALIVE_DEV = 0x0522,
    KCL_CMD_RELAY_ALIVE_CLI = 0x0524,
    KCL_CMD_LAN_SEARCH = 0x0601,
    KCL_CMD_LAN_SEARCH_ANSWER = 0x0602,
    KCL_CMD_LAN_SEARCH_GROUP = 0x0603,
    KCL_CMD_LAN_SEARCH_PORT = 0x0604,
    KCL_CMD_REGISTER = 0x0105,
    KCL_CMD_REGISTER_KEY = 0x0115,
    KCL_CMD_CONNECT_REPORT = 0x0804,
    KCL_CMD_CONNECT_SUCCESS = 0x0801,
    KCL_CMD_HELLO2 = 0x0A01,
    KCL_CMD_PROBE_ANSWER = 0x0A08,
    KCL_CMD_QUERY = 0x1007,
    KCL_CMD_HELLO = 0x8003,
};

// Byte-order hooks: the wire is little-endian, like the device.
KCLHeader *KCL_Data_hton(KCLHeader *h);
KCLHeader *KCL_Data_ntoh(KCLHeader *h);

// Scrambler. src and dst are different buffers; span > len means len; a
// negative length or span touches nothing.
void kcl_Scramble(const uint8_t *src, uint8_t *dst, int len, int span);
void kcl_Unscramble(const uint8_t *src, uint8_t *dst, int len, int span);
// Exported entries: act only with the stack's guard word and a length and
// span of 0 or more, else return src untouched.
extern const uint32_t KCL_GUARD;
const uint8_t *Luffy(const uint8_t *src, uint8_t *dst, int len, int span, uint32_t guard);
const uint8_t *Zoro(const uint8_t *src, uint8_t *dst, int len, int span, uint32_t guard);

// Sets KCL_FLAG_SENT, scrambles and sends in one call; port in network order.
// -> bytes sent, 0 when not sent (also for any null pointer and for a
// message outside 16..KCL_MAX_MESSAGE bytes, which every receiver drops).
int kcl_SendMessage(TConnection *conn, uint8_t *msg, int len, const char *dest, uint16_t destPort);

// A dispatcher of unscrambled messages (header and payload).
typedef void (*KCLDispatchFn)(uint8_t *msg, const char *src, uint16_t srcPort, TConnection *conn,
                              int transport);

// One message per datagram; wrong sizes and magic are dropped.
void kcl_ReceiveDatagram(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                         KCLDispatchFn dispatch);
// Cuts messages out of a stream chunk, steering the connection's receive size
// and keeping an incomplete message for the next read.
void kcl_ReceiveStream(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                       KCLDispatchFn dispatch);
// Builders: each fills out (at least the returned size) and returns the
// message's total length. uid is 20 characters (no terminator needed).
void kcl_FillHeader(KCLHeader *h, uint16_t cmd, uint16_t route, uint16_t payloadLen);
// 0x8003, or 0xA01 when secondKind; one post-incremented counter per command.
int kcl_BuildHello(uint8_t *out, int secondKind, uint16_t shortRandomId, uint8_t value);
int kcl_BuildDeviceQuery(uint8_t *out, const char *uid);
int kcl_BuildOldDeviceQuery(uint8_t *out, const char *uid, uint8_t value);
int kcl_BuildWakeUp(uint8_t *out, const char *uid);
// cmd KCL_CMD_KNOCK (port ignored) or KCL_CMD_KNOCK_PORT.
int kcl_BuildKnock(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t connId[2], uint16_t port);
// Knock answer (0x402, 0x405) and confirmation (0x404, 0x406), route 0x33
// (0x233 when noFreeSession): UID, connection ID, at 28 the 16-bit value
// (a flag byte or the accepted port), SDK version at 32; payload 36 in the
// long form, else 24.
int kcl_BuildKnockReply(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t connId[2], uint16_t at28,
                        bool longForm, int noFreeSession);
// Relay request: 0x205 with the UID alone, or with connId also the ID and
// the uint32 60000 (payload 32); 0x207 (relay servers of version 20 and
// above): UID, ID, 60, 5 (payload 36). With a requested port (not 0) or a
// key (8 characters, else null) either becomes 0x20A: its fields, then the
// port at 36 and the key at 40 (payload 48).
int kcl_BuildRelayRequest(uint8_t *out, uint16_t cmd, const char *uid, const uint32_t *connId, uint16_t port,
                          const char *key);
// 0x209, the answer to a relay session answer: UID and ID (payload 24).
int kcl_BuildRelaySessionAck(uint8_t *out, const char *uid, const uint32_t connId[2]);
// Pre-check request: 0x211 with the UID alone, 0x214 with the key at 24
// (null: zeros).
int kcl_BuildPreCheck(uint8_t *out, const char *uid, const char *key);
// Connect success 0x801 (route 0x24) for servers of version 11 and below:
// UID, the peer's address in the short form, peer NAT type, own NAT type,
// connection mode, a zero byte (payload 40).
int kcl_BuildConnectSuccess(uint8_t *out, const char *uid, const uint8_t peerShort[16], uint8_t peerNat, uint8_t ownNat,
                            uint8_t mode);
// Device check 0x231 (route 0x24): UID and the 8-character key (null: zeros),
// payload 28.
int kcl_BuildDeviceCheck(uint8_t *out, const char *uid, const char *key);
// P2P connect request 0x203 (route 0x34): UID, four local addresses, the
// connection ID at 84, own NAT type at 92; with wanList (servers above
// version 10) also the public addresses at 96, their change words at 224
// and the key at 256; with uidOnly (a peer of the older protocol) the UID
// and 16 zero bytes (payload 36).
struct KCLP2PRequest {
    const char *uid;
    const uint8_t (*localAddrs)[16]; // 4 entries, or null for zeros
    uint32_t connId[2];
    uint32_t natType;
    const uint8_t *wanList; // 128 bytes, or null for the short form
    const uint32_t *wanChanges;
    const char *key; // 8 characters or null
    bool uidOnly;
};
int kcl_BuildP2PRequest(uint8_t *out, const KCLP2PRequest *r);
// connId may be null (zero words).
int kcl_BuildLanSearchAnswer(uint8_t *out, const char *uid, const char *deviceName,
                             const uint32_t connId[2], int32_t result);
// 60 bytes when peerVersion > 9, else 36.
int kcl_BuildSessionInfoRequest(uint8_t *out, const char *uid, uint32_t id1, uint32_t id2,
                                uint8_t value, int peerVersion, uint32_t loginId);
int kcl_BuildRelayAnswer(uint8_t *out, int deviceSide, const char *uid, const uint32_t connId[2],
                         uint16_t relaySessionId);
// cmd KCL_CMD_CONNECT_ANSWER (connId optional) or KCL_CMD_CONNECT_ANSWER_ID.
int kcl_BuildConnectAnswer(uint8_t *out, uint16_t cmd, const char *uid, int32_t result,
                           const uint32_t *connId);
int kcl_BuildProbeAnswer(uint8_t *out, const char *probeUid, const uint32_t masterWords[2],
                         uint32_t clockMs);
// Keep-alive and close (cmd and route of the table); connId optional.
int kcl_BuildSessionControl(uint8_t *out, uint16_t cmd, uint16_t route, const uint32_t *connId);
// Session data: the 12-byte session block when connId is given; data at most
// KCL_MAX_DATA bytes (-1 when longer).
int kcl_BuildSessionData(uint8_t *out, uint16_t cmd, uint16_t route, uint16_t seq, uint16_t sessionId,
                         uint8_t channel, uint8_t dataType, const uint32_t *connId, const uint8_t *data,
                         int len);

// Short knock 0x401 (payload 24: UID and the session's ID word 1), route
// 0x33, with 0x200 when the sender has no free session.
int kcl_BuildShortKnock(uint8_t *out, const char *uid, uint32_t word1, int noFreeSession);

// A viewer's punch 0x301 to a device that answered its LAN search (route
// 0x21, payload 36): the UID and the 16 bytes at 20 of the device's answer.
int kcl_BuildViewerPunch(uint8_t *out, const char *uid, const uint8_t addr[16]);

// LAN-search short answer 0x602 (payload 168): device UID, the requester's
// 16-byte IPv4 socket address, device name.
int kcl_BuildLanShortAnswer(uint8_t *out, const char *uid, const uint8_t requester[16], const char *deviceName);

// LAN search and LAN connect requests (0x601, 0x603, 0x604; route 0x21).
// A plain search has a 40-byte payload (no kind); the others 72 bytes: UID,
// SDK version at 36, connection ID at 40, kind at 48, group at 52, port at
// 56 and the 8-character key at 58 (zeros without key).
struct KCLLanRequest {
    uint16_t cmd;
    bool plain;
    const char *uid;       // may be null (search for any device)
    uint32_t connId[2];
    uint32_t kind;         // 0 search, 1 connect request, 2 connect confirm
    uint32_t group;        // 0x603 only
    uint16_t port;
    const char *key;       // 8 characters or null
    uint8_t searchMode;    // header data-type byte
};
int kcl_BuildLanRequest(uint8_t *out, const KCLLanRequest *r);

// Registration 0x105 (payload 272) or, in key mode, 0x115 (payload 228).
struct KCLRegistration {
    const char *uid;
    uint8_t localAddr[16];     // the device's local IPv4 socket address
    uint32_t natType;
    const uint8_t *wanList;    // 128 bytes, or null for zeros
    const uint32_t *wanChanges;
    uint32_t sleepFlags;       // 0 on the login road
    const char *key;           // key mode: 8 characters; null without key
    uint32_t counter;
    uint16_t shortRandomId;
    int localValid;            // without key: the local network information is valid
    uint32_t localIp;          // network order
    uint16_t localPort;        // network order
};
int kcl_BuildRegistration(uint8_t *out, const KCLRegistration *r);

// Connection report 0x804 (route 0x24, payload 528).
struct KCLConnectReport {
    char uid[KCL_UID_SIZE];
    uint8_t peerAddr[16];      // short address form
    uint8_t peerNat;
    uint8_t ownNat;
    uint8_t mode;
    int32_t result;
    uint32_t peerSdkVersion;
    uint32_t connId[2];
    uint8_t localAddrs[4][16];
    uint8_t wanList[8][16];
    uint8_t peerLanAddrs[4][16];
    uint8_t peerCandidates[8][16];
    uint32_t wanChanges[8];
    uint32_t punchWords[8];
    uint8_t relayAddr[16];
    uint32_t elapsedMs;
};
int kcl_BuildConnectionReport(uint8_t *out, const KCLConnectReport *r);
