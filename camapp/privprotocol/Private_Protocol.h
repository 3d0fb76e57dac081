// The LAN UDP private protocol of the PC tool and network video recorders.
//
// Three sockets, each bound to the wildcard address: the discovery port 32520
// (search, time, network; replies broadcast to 255.255.255.255:32521), the
// settings port 32540 (replies to the sender's port 32541) and the event
// broadcaster on 32530 (alarm, link and time-request broadcasts to
// 255.255.255.255:32521). Every message starts with the 32-byte PrivMsgHead;
// all integers are little-endian, texts are NUL-padded fixed-width fields.
//
// The protocol carries no login. Replies never carry the login password or
// the Wi-Fi pass phrase: those fields go out empty.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "le_bytes.h"

enum PrivPort : uint16_t {
    PRIV_PORT_DISCOVERY = 32520,
    PRIV_PORT_SETTINGS = 32540,
    PRIV_PORT_EVENTS = 32530,
    PRIV_PORT_BROADCAST_DEST = 32521, // where broadcasts and discovery replies go
    PRIV_PORT_REPLY = 32541,          // where settings replies go
};

enum PrivCmd : uint32_t {
    CMD_SEARCH_DEV = 1,
    CMD_GET_TIME = 2,
    CMD_SYN_TIME = 3,
    CMD_GET_NET_PARAM = 4,
    CMD_SET_NET_PARAM = 5,
    CMD_GET_DEVICE_INFO = 6,
    CMD_SET_DEVICE_INFO = 7,
    CMD_GET_WIFI_RSSI = 8,
    CMD_GET_OSD = 9,
    CMD_SET_OSD = 10,
    CMD_GET_COLOR = 11,
    CMD_SET_COLOR = 12,
    CMD_GET_MOTION_STATUS = 13,
    CMD_SET_MOTION = 14,
    CMD_GET_VIDEO = 15,
    CMD_SET_VIDEO = 16,
    CMD_RESET_DEVICE = 17, // also the completion message of an upload
    CMD_NVR_UPDATE = 18,   // also the acknowledgement of each upload chunk
    CMD_CLEAN_CONFIG = 19,
    CMD_LINK_STATE = 20,
    CMD_REQUEST_TIME = 21,
    CMD_GET_CAPABILITIES = 22,
    CMD_PC_UPDATE = 23,
    CMD_GET_IVP = 25,
    CMD_SET_IVP = 26,
    CMD_GET_ALARM_SOUND = 27,
    CMD_SET_ALARM_SOUND = 28,
    CMD_AUDIO_TALK = 29,
    CMD_SPEAK_START = 30,
    CMD_SPEAK_STOP = 31,
    CMD_GET_SCENE = 33,
    CMD_SET_SCENE = 34,
    CMD_PTZ = 35,
    CMD_TEST_IR = 36,
    CMD_FORMAT_SD = 37,
    CMD_GET_SERIAL = 38,
    CMD_SET_SERIAL = 39,
    CMD_CLEAN_UID = 40,
    CMD_GET_LANGUAGE = 56,
    CMD_SET_LANGUAGE = 57,
    CMD_GET_SHELTER = 58,
    CMD_SET_SHELTER = 59,
    CMD_GET_OSD_POSITION = 60,
    CMD_SET_OSD_POSITION = 61,
    CMD_GET_HUMAN_TRACK = 62,
    CMD_SET_HUMAN_TRACK = 63,
};

constexpr size_t PRIV_HEAD_LEN = 32;
constexpr size_t PRIV_ACK_LEN = 40;
constexpr size_t PRIV_DEVICE_INFO_LEN = 180;
constexpr size_t PRIV_NET_INFO_LEN = 180;
constexpr size_t PRIV_SD_INFO_LEN = 20;
constexpr size_t PRIV_SEARCH_REPLY_LEN = PRIV_HEAD_LEN + PRIV_DEVICE_INFO_LEN + PRIV_NET_INFO_LEN + PRIV_SD_INFO_LEN;
// Receive buffers of the discovery and settings ports.
constexpr size_t PRIV_BROADCAST_BUF = 512;
constexpr size_t PRIV_SETTINGS_BUF = 20992;

struct PrivMsgHead {
    uint32_t Head;
    uint32_t Cmd;
    uint32_t Len;
    uint32_t Flag;
    uint32_t Resv1;
    uint32_t Resv2;
    uint64_t Stamp;
};

// The acknowledgement of a command that returns no data: the header (Len 0,
// Flag 1 when the command was done, Resv1 1) and 8 zero bytes.
struct PrivAck {
    PrivMsgHead Head;
};

// The request fields of PrivNetInfo (network setting, command 5). Texts are
// terminated; a 32-byte network name fits whole.
struct PrivNetInfo {
    uint32_t NetType;
    char MacAddr[21];
    char IpAddr[17];
    char NetMask[17];
    char Gateway[17];
    char Dns[17];
    uint8_t DHCPFlag;
    char WifiName[33];
    char WifiPasswd[33];
};

// One received datagram and where its replies go.
struct PrivRequest {
    int sock;
    sockaddr_in to;
    PrivMsgHead head;
    const uint8_t *msg;   // the whole datagram, header included
    size_t len;           // its received length; fields past it read as zero
    in_addr_t sender = 0; // the sender's IPv4 address (network order; 0 unknown)
};

// ---- The command table -----------------------------------------------------
// A command acts only on a request whose header agrees with what arrived (Len
// is the payload that came) and whose payload holds at least what the command
// reads; bytes after that are left alone. Anything else is refused (counted
// and logged, see Priv_Refuse) and not answered. What follows the fixed part
// of a payload:
enum class PrivTail : uint8_t {
    NONE,     // nothing the command reads
    ANY,      // the command reads nothing of the datagram: any datagram is
              // carried out, whatever its Len and size (missing bytes read
              // as zero)
    LENGTH32, // at least as many bytes as the uint32 at lengthAt (in the
              // message) says
    CHUNK,    // an upload chunk: the upload checks its length field and
              // answers a wrong one as a failed chunk
};

struct PrivCmdSpec {
    uint32_t cmd;
    uint16_t port;  // PRIV_PORT_DISCOVERY or PRIV_PORT_SETTINGS
    uint16_t fixed; // payload bytes before the tail
    PrivTail tail;
    uint16_t lengthAt; // LENGTH32: offset of the length field in the message
    int (*handler)(const PrivRequest &rq);
    // When set, the payload bytes the command reads, judged on the datagram
    // that came (len bytes at msg), in place of fixed: a record whose size
    // follows a field of its own or ends at a text's terminating NUL.
    size_t (*needs)(const uint8_t *msg, size_t len) = nullptr;
};

// The command cmd of port, or nullptr for a code the port does not serve.
const PrivCmdSpec *Priv_FindCmd(uint16_t port, uint32_t cmd);
// nullptr when rq may be carried out as spec reads it; else why not.
const char *Priv_SizeProblem(const PrivCmdSpec &spec, const PrivRequest &rq);
// What the dispatchers did with a datagram.
enum PrivOutcome : int {
    PRIV_REFUSED = -1, // a known command refused the request (Priv_Refuse):
                       // its header, its size or a field (some commands then
                       // answer that they failed)
    PRIV_UNKNOWN = 0,  // a code the port does not serve
    PRIV_HANDLED = 1,  // its command ran
};
// Runs rq's command of port when rq passes Priv_SizeProblem; else refuses it
// (an unknown code only on the settings port). A PrivOutcome.
int Priv_Dispatch(uint16_t port, const PrivRequest &rq);

// ---- Refusals --------------------------------------------------------------
// A flood of bad requests must not flood the log: refusals are counted, the
// first is said at once and the rest at most once a minute, in one line with
// their number and the last one's reason, command, Len, size and sender.
constexpr int PRIV_REFUSAL_REPORT_SEC = 60;
void Priv_Refuse(const PrivRequest &rq, const char *reason);
// Says the refusals held back once their minute is over; the receive loops
// call it on every pass.
void Priv_ReportRefusals();
// Requests refused since the start.
uint64_t Priv_RefusedTotal();

// ---- Wire records ---------------------------------------------------------
void PrivPutHead(LeWriter &w, const PrivMsgHead &h);
// The header of a datagram of len bytes; missing bytes read as zero.
PrivMsgHead PrivGetHead(const uint8_t *msg, size_t len);
// PrivAck for cmd into out (PRIV_ACK_LEN bytes): Flag 1 when ok, else 0.
size_t PrivBuildAck(uint8_t *out, uint32_t cmd, uint64_t stamp, bool ok);
// The request block of command 5 at offset 32 of msg.
PrivNetInfo PrivGetNetInfo(const uint8_t *msg, size_t len);
// Device-type code of the search reply for a device name (7: none of the models).
uint32_t PrivDeviceTypeCode(const char *deviceName);
// PrivDeviceInfo from the settings: the search reply's form (device-type code,
// net type 1, word 20) or command 6's (code 0, net type by NetType, word 10).
void PrivPutDeviceInfo(LeWriter &w, bool forSearch);
// PrivNetInfo of the interface netStatus (Get_Network_Status) names;
// forGetNetParam marks command 4's form (byte 110 = 1).
void PrivPutNetInfo(LeWriter &w, int netStatus, bool forGetNetParam);
// The 412-byte search reply; its length.
size_t PrivBuildSearchReply(uint8_t *out);

// Event broadcasts and reports. head is 1 for broadcasts, 0 for the reports
// to a recorder. Each returns the message length.
size_t PrivBuildAlarmMsg(uint8_t *out, uint32_t head, uint64_t stamp, int event);     // 35 bytes
size_t PrivBuildRssiMsg(uint8_t *out, uint32_t head, uint32_t resv1, uint64_t stamp); // 36 bytes
size_t PrivBuildLinkMsg(uint8_t *out, bool wired);                                    // 40 bytes
size_t PrivBuildTimeRequest(uint8_t *out);                                            // 32 bytes

// ---- Sockets, threads and shared state ------------------------------------
extern int hSocket_P;
// 1 while the discovery and settings receive threads are to run: set before
// they start, cleared by Stop_Private_Protocol from another thread.
extern std::atomic<int> Broad_Thread_Exist;
extern std::atomic<int> Private_Thread_Exist;
extern pthread_mutex_t cfg_priv_send_mutex;
extern pthread_mutex_t cfg_broad_send_mutex;
extern pthread_mutex_t cfg_priv_setting_mutex;

// Creates the three sockets and starts a thread on each valid one; the
// result carries no meaning.
int UDP_InitServer();
// A UDP socket bound to the wildcard address and port (SO_BROADCAST when
// broadcast is 1), or -1.
int UDP_CreateSocketServer(int port, int broadcast);
// One datagram under cfg_priv_send_mutex; the sendto result.
int Private_Packet_Sendto(int sock, const void *data, int length, const sockaddr_in *to);
// Ends the three threads and waits for them (a receive thread ends within
// PRIV_RECEIVE_WAIT_MS, or once the command it is carrying out is done); their
// sockets are closed and hSocket_P is -1. 0.
int Stop_Private_Protocol();
// How long a receive thread waits for a datagram before it looks whether it
// is to stop.
constexpr int PRIV_RECEIVE_WAIT_MS = 200;
// One datagram into buf and its sender: its whole length, which is more than
// size for a datagram that did not fit (only size bytes are in buf), or -1
// when none came within PRIV_RECEIVE_WAIT_MS (or the receive failed).
ssize_t Priv_Receive(int sock, uint8_t *buf, size_t size, sockaddr_in *from);
// Rewrites gateway (16 bytes) into the subnet of ip and mask, keeping its own
// last number (1 when that is 0 or negative); 0.
int ORV_Check_Gateway_Format(const char *ip, const char *mask, char *gateway);
// One-shot reports to a recorder at 192.168.147.1:32541; 0 sent, -1 failed.
int UDP_AlarmReport();
int UDP_RssiReport();

void *Thread_BroadCast(void *sock);
void *Thread_PrivateProtocol(void *sock);
void *Thread_BroadSendMsg(void *sock);

// ---- The older settings protocol -------------------------------------------
// One socket of the caller's; each datagram starts with a 16-bit message type
// and names its target camera by the wired MAC or IP address inside it.
// Replies are broadcast to 255.255.255.255: search replies to port 18153,
// the others to 18155. Nothing starts these loops.
enum SinfferMsg : uint32_t {
    SINFFER_SEARCH = 0xA851,
    SINFFER_CHANGE_NETWORK = 0xA861,
    SINFFER_TIME_PATTERN = 0xA862,
    SINFFER_GET_SCENE = 0xA863,
    SINFFER_SET_SCENE = 0xA864,
    SINFFER_SET_WIFI = 0xA871,
    SINFFER_OSD_NAME = 0xA872,
    SINFFER_STATUS = 0xA873,
    SINFFER_NVR_UPDATE = 0xA876,
    SINFFER_NVR_UPDATE_REPLY = 0x5A876,
    SINFFER_SET_MOTION = 0xA880,
};
constexpr uint16_t SINFFER_PORT_SEARCH_REPLY = 18153;
constexpr uint16_t SINFFER_PORT_REPLY = 18155;
constexpr size_t SINFFER_BUF = 1024;
constexpr size_t SINFFER_SEARCH_REPLY_LEN = 292;   // also the status reply
constexpr size_t SINFFER_SEARCH_REPLY_P_LEN = 516; // also the update and motion replies
constexpr size_t SINFFER_SCENE_REPLY_LEN = 536;
// Search requests seen by SinfferSocket and SinfferSocket_p; the first after
// the start is not answered.
extern uint8_t sinfferflag;
extern uint8_t sinfferflag1;
// The search reply from the wired settings: 292 bytes, or 516 for the
// extended loop; its length.
size_t SinfferBuildSearchReply(uint8_t *out, bool extended);
// One datagram of len bytes; extended selects SinfferSocket_p's messages.
// Unknown types and requests for another camera are ignored.
void Sinffer_Handle(int sock, const uint8_t *msg, size_t len, bool extended);
// Receive loops on an already bound socket (SO_BROADCAST for the replies):
// one datagram at a time, a second apart. They never return.
[[noreturn]] void SinfferSocket(int socket);
[[noreturn]] void SinfferSocket_p(int socket);

// ---- Overlays and streams shared with the ONVIF OSD hook and the upload ---
struct OsdInfoCfg;
// Takes the channel, the time and name switches, the time format, the name
// position and the 32-byte name from info into runVideoCfg.OsdInfo; a null
// record or a negative channel is logged and changes nothing.
void setOsdInfo(const OsdInfoCfg *info, int channel);
// Rebuilds every overlay around setOsdInfo(info, info->Channel): -1 for a
// null record, else 0.
int ORV_ResetOsd(const OsdInfoCfg *info);
// ORV_ResetOsd under cfg_priv_setting_mutex.
void ORV_Video_ModifyOsd(const OsdInfoCfg *info);
// Place the time, name or logo overlay on streams 0 and 1 from the settings
// (the logo one first switches the logo on and saves that); 0.
int ORV_Open_TimeOsd();
int ORV_Open_ChnOsd();
int ORV_Open_LogoOsd();
// Main stream size, bit rate and format of a stream-format bit (0x80,
// 0x1000 ... 0x10000); other values change nothing. 0.
int ORV_SetStreamFormat(uint32_t bit);
const char *Orv_GetUidString();

// ---- Commands -------------------------------------------------------------
// Discovery port: one datagram of len bytes (from: its sender, when known);
// replies are broadcast on sock. Unknown codes are dropped silently (other
// tools' broadcasts reach this port too). A PrivOutcome.
int Priv_HandleBroadcast(int sock, const uint8_t *msg, size_t len, const sockaddr_in *from = nullptr);
int UDP_SearchDev(const PrivRequest &rq);
int UDP_SynTime(const PrivRequest &rq);
int UDP_SetNetParam(const PrivRequest &rq);

// Settings port: one datagram from the sender, answered at its port 32541. A
// PrivOutcome; unknown codes are refused as malformed requests are.
int Priv_HandleSettings(int sock, const sockaddr_in &from, const uint8_t *msg, size_t len);
