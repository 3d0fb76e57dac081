// KCL connection layer: start-up of the P2P stack, device login to the
// master servers, sessions with 32 channels each, LAN search and LAN
// connect. The AV layer and the remote-app service build on these calls.
//
// Every call returns 0 or a non-negative value on success and a negative
// KCL_ER_ code on failure. Sessions are addressed by their slot index (SID).
#pragma once
#include <cstdint>

// Error codes of the connection layer.
enum KCLErrorCode : int {
    KCL_ER_NoERROR = 0,
    KCL_ER_LOGIN_FAILED = -1,   // no master answered the hello or registration
    KCL_ER_RESOLVE_FAILED = -2, // master names could not be resolved (viewer)
    KCL_ER_ALREADY_INITIALIZED = -3,
    KCL_ER_FAIL_CREATE_TASK = -5,
    KCL_ER_FAIL_CREATE_SOCKET = -6,
    KCL_ER_INVALID_UID = -10, // invalid, too many invalid, or refused by a master
    KCL_ER_LOGIN_ALREADY_CALLED = -11,
    KCL_ER_NOT_INITIALIZED = -12, // also while de-initialising
    KCL_ER_TIMEOUT = -13,
    KCL_ER_INVALID_SID = -14, // out of range, not connected or being released
    KCL_ER_EXCEED_MAX_SESSION = -18,
    KCL_ER_TCP_NO_PRECHECK = -19, // the pre-check over TCP went unanswered (viewer)
    KCL_ER_SESSION_CLOSE_BY_REMOTE = -22,
    KCL_ER_REMOTE_TIMEOUT_DISCONNECT = -23,
    KCL_ER_DEVICE_NOT_LISTENING = -24,
    KCL_ER_CH_NOT_ON = -26,
    KCL_ER_CONNECT_STOPPED = -27,
    KCL_ER_NO_FREE_CHANNEL = -31,
    KCL_ER_TCP_MASTERS = -32,       // working through TCP: no master connection or query answer (viewer)
    KCL_ER_TCP_NO_CONNECTION = -33, // no TCP connection to a master came up (viewer)
    KCL_ER_LISTEN_EXIT = -39,
    KCL_ER_DEVICE_OFFLINE = -40,
    KCL_ER_NO_P2P_OR_RELAY = -42, // neither a direct path nor a relay came up
    KCL_ER_RELAY_BUSY = -43,
    KCL_ER_RELAY_REFUSED = -45,
    KCL_ER_INVALID_ARG = -46,
    KCL_ER_NO_PARTIAL_SUPPORT = -47,
    KCL_ER_CHECK_ABORTED = -52,      // a device check stopped by the caller's flag
    KCL_ER_DEVICE_MAX_SESSION = -48, // no free session for a connecting peer, or busy
    KCL_ER_MASTER_TOO_OLD = -54,
    KCL_ER_NO_PATH = -55,
    KCL_ER_NO_SEARCH = -56,
    KCL_ER_SEARCH_RUNNING = -57,
    KCL_ER_FAIL_MALLOC = -58,
    KCL_ER_DEVICE_REFUSED = -59, // the masters refused the device
    KCL_ER_NO_QUERY_ANSWER = -60,
    KCL_ER_FAIL_CREATE_MANAGER = -61, // connection manager or task failure
    KCL_ER_NO_RELAY_SERVER = -64,     // only masters answered the relay request (viewer)
    KCL_ER_PEER_REFUSED = -67,
    KCL_ER_WRONG_KEY = -68,
    KCL_ER_KEY_NOT_USED = -69,
    KCL_ER_NOT_KEY_LOGIN = -71,
    KCL_ER_ONLY_RELAYS = -90, // only relay servers answered a device check
};

// KCLLoginFlags: the login state word; 7 means on line.
enum KCLLoginFlags : unsigned {
    KCL_LOGIN_STARTED = 0x1,
    KCL_LOGIN_COMPLETED = 0x2,
    KCL_LOGIN_REGISTERED = 0x4,
    KCL_LOGIN_MASTER_NOTICE = 0x8,
};

enum { KCL_MAX_CHANNELS = 32, KCL_STACK_VERSION_WORD = 0x03030400 };

// Session information filled by KCL_Session_Check_Ex (92 or 156 bytes,
// little-endian; only the first `size` bytes are written).
#pragma pack(push, 1)
struct KCLSessionInfo {
    uint32_t size;          // 92 or 156, set by the caller
    uint8_t mode;           // 0 P2P, 1 relay, 2 LAN, 255 not connected
    uint8_t isDevice;       // 1 when the local end is the device
    char peerUid[20];
    uint8_t zero1;
    char peerAddr[47];
    uint16_t peerPort;
    uint32_t sentCount;     // sum of the send counters of the channels that are on
    uint32_t recvCount;
    uint32_t peerSdkVersion;
    uint16_t vpg[3];        // the peer UID's server-group key, when known
    uint8_t zero2;
    uint8_t natType;        // 156-byte form only
    uint8_t peerNatType;
    uint8_t relayKind;      // 0 none, 1 UDP relay, 2 TCP relay
    uint16_t zero3;
    uint32_t flags;         // bit 0: NAT type not yet confirmed by a master (156 only)
    char peerLanAddr[47];
    uint8_t zero4;
    uint16_t peerLanPort;
    uint16_t zero5;
};
#pragma pack(pop)
static_assert(sizeof(KCLSessionInfo) == 156);

// Older 92-byte session record of KCL_Session_Check.
#pragma pack(push, 1)
struct KCLSessionInfoOld {
    uint8_t mode;
    uint8_t isDevice;
    char peerUid[20];
    uint8_t zero1;
    char peerAddr[47];
    uint16_t peerPort;
    uint32_t sentCount;
    uint32_t recvCount;
    uint32_t peerSdkVersion;
    uint16_t vpg[3];
    uint8_t peerNatType;
    uint8_t zero2;
};
#pragma pack(pop)
static_assert(sizeof(KCLSessionInfoOld) == 92);

// Key record of KCL_Device_LoginEx.
struct KCLLoginKey {
    uint32_t size;     // 16
    int32_t keyType;   // 0
    const char *key;   // 8 letters or digits
};

// LAN search result records.
struct KCLLanSearchInfo {      // KCL_Lan_Search
    char uid[21];
    char ip[17];
    uint16_t port;             // host order
};
struct KCLLanSearchInfo2 {     // KCL_Lan_Search2 and _Ex
    char uid[21];
    char ip[17];
    uint16_t port;
    char deviceName[132];
};
struct KCLSearchDeviceInfo {   // KCL_Search_Device_Result
    char uid[21];
    char ip[47];
    uint16_t port;
    char deviceName[132];
    int32_t newFlag;
};

// Guard word of the internal-caller entries (callback setters and friends).
extern const uint32_t KCL_INTERNAL_GUARD;

// ---- start and stop -------------------------------------------------------
// -> n; stored when above 0, used by the next KCL_Initialize2.
int KCL_Set_Max_Session_Number(int n);
// Device side: the application logs each session's peer in and says so
// (KCL_Session_Logged_In, or KCL_Session_Login_Refused). From the next
// KCL_Initialize2 on, a session not logged in `seconds` after it connected
// is ended (its peer told, its status then that of a session closed by the
// peer), and sessions not logged in have places of their own,
// KCL_PENDING_PLACES times the maximum: a newcomer never takes a logged-in
// viewer's place, silent or not. KCL_Listen hands out such a session only
// once its peer's first data (its login) came; one that ends before is
// freed without the application. While those places are full a newcomer takes the place of one not
// logged in: one whose login was refused, else one that has sent nothing,
// else one whose login has run for seconds, from the source holding the
// most such sessions, the oldest; a session whose login is under way (its
// peer's first data came) never gives way. A source holding more than
// KCL_PENDING_PER_SOURCE sessions not logged in, counted when KCL_Listen
// hands out its newest, gives up one of them in the same order (none while
// each is logging in). The table keeps places, as many as the maximum, for
// ended sessions the application has not closed yet, so their slots are not
// reused under it. 0 (the default): none of this.
// -> 0, KCL_ER_INVALID_ARG for a negative time.
int KCL_Set_Login_Deadline(int seconds);
constexpr int KCL_PENDING_PER_SOURCE = 2;
constexpr int KCL_PENDING_PLACES = 4;
// UDP port of the device socket, 0 = any. -> 0, -3, -58, -61.
int KCL_Initialize2(uint16_t udpPort);
int KCL_Initialize();
// -> 0, -12 not initialised.
int KCL_DeInitialize();
// Version 3.3.4.0 as one uint32; returns its argument.
uint32_t *KCL_Get_Version(uint32_t *out);
const char *KCL_Get_Version_String();

// ---- device login --------------------------------------------------------
// Where the masters are: the realm the master domain names are built from
// (no realm: the names cannot be built), the region word, and fallback
// master addresses per region (none by default) used while no realm is set.
int KCL_Set_Realm(const char *realm);
int SetMasterRegion(int region);  // 0..4 -> 0, -1002 above 4
int KCL_Set_Master_Region(int region);
int KITE_SDK_Set_Region(int region);
// region 1..4, dotted IPv4 text; at most 8 entries. -> 0, -46, -58 (full).
int KCL_Add_Master_Fallback(int region, const char *ip);
void KCL_Clear_Master_Fallback();

// Blocks until the device is registered or the attempt failed; name and
// password are ignored. -> 0, -1, -6, -10, -11, -12, -40, -54, -60, -61.
int KCL_Device_Login(const char *uid, const char *name, const char *password);
int KCL_Device_LoginEx(const char *uid, const KCLLoginKey *key);
int KCL_Device_Update_Authkey(const char *key);
// -> the missed-answer count of the re-login task, or -12; writes the flags.
int KCL_Get_Login_Info(unsigned *flags);
void KCL_Get_Login_Info_ByCallBackFn(void (*fn)(int flags));
// Asks every master of the UID's server group (known from a query answer)
// to wake that device (0x228). -> the last send's result (bytes sent, 0
// when it failed), -1 for a wrong guard word or a UID whose group is
// unknown, KCL_ER_INVALID_ARG for a null UID.
int KCL_Send_WakeUp_Internal(const char *uid, uint32_t guard);

// ---- listening and sessions ---------------------------------------------
// time-out ms, 0 = forever. -> SID, -12, -13, -18, -39, -59. Sessions are
// handed out in the order their logins began (without the login rules, the
// order their connects began), whatever their slots.
int KCL_Listen(unsigned timeoutMs);
// The listen of one requested port (guard word required, else 9999).
int KCL_Listen_ByPort_Internal(unsigned timeoutMs, uint16_t port, uint32_t guard);
void KCL_Listen_Exit();
int KCL_Check_Session_Status(int sid);  // 0, -14, -22, -23, -12
int KCL_Session_Check_Ex(int sid, KCLSessionInfo *info);
int KCL_Session_Check(int sid, KCLSessionInfoOld *info);
// The peer's own address of a connected session as text, without a port:
// the address its path reaches, or on a relay path the peer's public address
// as the relay reported it (the path itself reaches the relay). What defences
// keyed by peer go by. -> 0, or the status code of KCL_Session_Check_Ex
// (the text then "").
int KCL_Session_Peer_Address(int sid, char *text, int size);
// How long a connected session has not heard its peer: the session alive
// task's passes (one a second) since the last message from it, data or
// keep-alive. What tells a viewer that went away from one that is there
// while its session waits out the alive time-out. Stays 0 while session
// time-outs are off ("notimeout"). -> seconds, or the status code of
// KCL_Check_Session_Status when the session is not connected.
int KCL_Session_Idle_Seconds(int sid);
// The idle seconds from which a peer is silent: a peer that is there is
// heard every second or two (its keep-alives, the other end's every other
// second). From here on the session sends its keep-alive every second and
// logs "kcl: session SID silent" once.
constexpr int KCL_SESSION_SILENT_SECONDS = 5;
// The application logged the session's peer in: the session no longer has
// a deadline and never gives its place to a newcomer. -> 0, or the status code of
// KCL_Check_Session_Status when the session is not connected.
int KCL_Session_Logged_In(int sid);
// The application refused the session's login: the session is the first
// to give its place to a newcomer. -> as KCL_Session_Logged_In.
int KCL_Session_Login_Refused(int sid);
int KCL_Session_CheckCb(int sid, void (*fn)(int sid, int status));
int KCL_Session_Check_ByCallBackFn(int sid, void (*fn)(int sid, int status));
int KCL_Get_Remote_ProtocolVersion(int sid);
int KCL_GetAuthenticationType(int sid);
// -> 0, or the SID unchanged when out of range or not initialised.
int KCL_Session_Close(int sid);

// ---- data and channels ----------------------------------------------------
// -> data bytes sent, -12, -59, -46 (len > 1388), -14/-22/-23, -26, -55.
int KCL_Session_Write_Data_And_Datatype(int sid, const void *data, int len, uint8_t channel,
                                        int dataType);
int KCL_Session_Write(int sid, const void *data, int len, uint8_t channel);
int KCL_Session_Write_DTLS(int sid, const void *data, int len, uint8_t channel);
// -> bytes read, 0 (nothing within time-out 0), -12, -13, -14, -22, -23, -26, -59.
// A message longer than size is cut; lost is 1 when sequence numbers skipped.
int KCL_Session_Read_Check_Lost_Data_And_Datatype(int sid, void *buf, int size, unsigned timeoutMs,
                                                  uint16_t *seq, int *lost, uint8_t channel,
                                                  int *dataType);
int KCL_Session_Read_Check_Lost(int sid, void *buf, int size, unsigned timeoutMs, uint16_t *seq,
                                int *lost, uint8_t channel);
int KCL_Session_Read_Data_And_Datatype(int sid, void *buf, int size, unsigned timeoutMs,
                                       uint8_t channel, int *dataType);
int KCL_Session_Read(int sid, void *buf, int size, unsigned timeoutMs, uint8_t channel);

int KCL_Session_Channel_ON(int sid, uint8_t channel);
int KCL_Session_Channel_OFF(int sid, uint8_t channel);
int KCL_Session_Channel_Check_ON_OFF(int sid, uint8_t channel);
int KCL_Session_Get_Free_Channel(int sid);

// Callbacks of the AV layer (guard word required; ignored, returning the SID,
// when the stack is down or SID/channel are out of range).
typedef void (*KCLCloseCb)(int sid, int channel, int reason, void *session);
typedef void (*KCLCloseCbArg)(int sid, int channel, int reason, void *arg);
// status 0, or -22/-23 with null data when the session closed or went silent.
typedef void (*KCLRecvCb)(int sid, int channel, const uint8_t *data, int len, int status);
int KCL_Session_Set_CloseCb(int sid, int channel, KCLCloseCb fn, uint32_t guard);
int KCL_Session_Set_CloseCb_With_Arg(int sid, int channel, KCLCloseCbArg fn, uint32_t guard, void *arg);
int KCL_Session_Set_Channel_RcvCb(int sid, int channel, KCLRecvCb fn, uint32_t guard);
int KCL_Session_Set_Channel_RcvIdleCb(int sid, int channel, KCLRecvCb fn, uint32_t guard);

// An AV start error of the peer: accepted, nothing is sent. -> 0 or -14.
int KCL_SendErrorCode(int sid, int error, const char *caller, int unused);

// Session probes (guard word required): RT -> the session's round trip in
// ms clamped to 10..500 (0 when not connected, 99999 with a wrong guard);
// AT -> its connection mode (255 with a wrong guard or SID); XD -> -1.
int RT(int sid, uint32_t guard);
int AT(int sid, uint32_t guard);
int XD();

// gSessionLock for multi-step work of the AV layer (recursive).
void KCL_Session_Lock();
void KCL_Session_unLock();

// ---- settings ---------------------------------------------------------------
const char *KCL_Set_Device_Name(const char *name);
int KCL_Set_Partial_Encryption(int sid, int on);
int KCL_Setup_LANConnection_Timeout(int value);
int KCL_Setup_P2PConnection_Timeout(int value);
int KCL_Setup_Session_Alive_Timeout(int seconds);
void KCL_TCPRelayOnly_TurnOn();
void KCL_Set_Anvance_Mode(uint32_t guard, int value);
int KCL_IsLiteMode(uint32_t guard);
// LAN-search port of the next socket set-up and of the searches' broadcasts
// (32761 by default): -> 0, or -46 for a port outside 1..65535.
int KCL_Set_LanSearchPort(int port);
int KCL_Get_Nat_Type(uint32_t guard);
int KCL_SetMACAddr(const char *mac, uint32_t guard);
int KCL_ReInitSocket(uint16_t port);
// The layer's long timers (re-login 40 s, master refresh 12 h, daily group
// update 24 h, pre-session 60 s, refused-ID memory 20 s) run divisor times
// faster; 1 (the default) is real time. For tests and demos.
void kcl_SetTimerScale(uint32_t divisor);

// ---- viewer side: LAN search and connect ----------------------------------------
int KCL_Lan_Search(KCLLanSearchInfo *entries, int capacity, int timeoutMs);
int KCL_Lan_Search2(KCLLanSearchInfo2 *entries, int capacity, int timeoutMs);
int KCL_Lan_Search2_Ex(KCLLanSearchInfo2 *entries, int capacity, int timeoutMs, int intervalMs);
int KCL_Search_Device_Start(int durationMs, int intervalMs);
int KCL_Search_Device_Start_ByPort(int durationMs, int intervalMs, uint16_t port);
// mode 0 new entries only, 1 all. -> entries copied, -46, -56.
int KCL_Search_Device_Result(KCLSearchDeviceInfo *buf, int capacity, int mode);
int KCL_Search_Device_Stop();

// Connects to a device by UID. -> SID, or -2, -10, -12, -13, -14, -18, -27,
// -46, -48, -67, -68, -69.
int KCL_Connect_ByUID(const char *uid);
// Connect options: size 20, a zero word, the device's 8-character key, and a
// time-out in seconds (0 none).
struct KCLConnectOptions {
    uint32_t size;
    uint32_t zero;
    char key[8];
    int32_t timeoutSeconds;
};
// sid: a slot reserved with KCL_Get_SessionID, or -1 for a new one.
// -> as KCL_Connect_ByUID, -46 for bad options.
int KCL_Connect_ByUIDEx(const char *uid, int sid, const KCLConnectOptions *options);
// The connect all the above make: sid a reserved slot or negative (a new
// slot), the requested port, options or null (no key, no time-out).
int KCL_Connect_UDP(const char *uid, int sid, uint16_t port, const KCLConnectOptions *options);
int KCL_Connect_ByUID_Parallel(const char *uid, int sid);
int KCL_Connect_ByUID_Parallel_ByPort(const char *uid, int sid, uint16_t port);
int KCL_Get_SessionID();
int KCL_Set_Connection_Option(const uint8_t option[4]);
void KCL_Connect_Stop();
int KCL_Connect_Stop_BySID(int sid);

// Whether a device is on line, asked the way a connect asks (LAN search and
// the pre-check of its masters, by UDP and TCP). Returns at once: 0, or -6,
// -10, -12, -18, -46 (no callback or time-out not positive), -58; the
// callback then gets, once, on the layer's task thread: 0 (on line), -13
// (no answer within timeoutMs) or the connect error that ended the check
// (-40 off line, -10 refused UID, ...).
typedef void (*KCLOnlineCallback)(int result, void *user);
int KCL_Check_Device_On_Line(const char *uid, int timeoutMs, KCLOnlineCallback cb, void *user);
// Options of KCL_Check_Device_OnlineEx: size 16, a zero word, the device's
// 8-character key.
struct KCLCheckOptions {
    uint32_t size;
    uint32_t zero;
    char key[8];
};
// Asks the masters of the device's group over TCP (device check 0x231).
// Blocks until every master answered or failed, timeoutMs passed or
// *abortFlag (may be null) became non-zero. -> 0 with result[1] the latest
// last-seen value the masters gave and result[0] 1 when that answer says on
// line, 0 when it says neither on line nor sleeping (unchanged when it says
// sleeping); or -10, -12, -18, -46, -52 (aborted), -54 (every master asked is
// too old), -90 (only relays answered), -13 (no master answered).
int KCL_Check_Device_OnlineEx(const char *uid, const KCLCheckOptions *options, int32_t result[2], int timeoutMs,
                              const volatile int *abortFlag);
