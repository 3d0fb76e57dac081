// The older LAN settings protocol: one socket, a 16-bit message type at the
// start of each datagram, the target camera named by its MAC or IP address
// inside the request, every reply broadcast (search replies to port 18153,
// the others to 18155). The program starts neither loop; the commands run
// through the same engines as the settings port's.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "Cfg_Alarm.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "MdArea.h"
#include "Net_Thread.h"
#include "Private_Handlers.h"
#include "app_log.h"
#include "osd.h"
#include "scoped_lock.h"
#include "sleep.h"

// Loop receives a datagram and passes it to Sinffer_Handle, which picks a handler by type and by
// which of the two loops is running. A handler that changes addresses, Wi-Fi, the name, the scene
// or motion first compares the target in the request with the wired settings, then checks the
// values, and only then touches the running configuration. Requests are read through At, which
// respects the received length; replies start as a zeroed block from ReplyHead and are filled at
// fixed offsets. The work runs on the receiving thread, so a slow handler delays the next
// datagram.
uint8_t sinfferflag = 0;
uint8_t sinfferflag1 = 0;

namespace {

// Request offsets. The recorder's update carries the recorder's address where
// the others carry the netmask.
constexpr size_t kOffNvrAddr = 92, kOffTimeFlag = 2, kOffTargetIp = 16, kOffScene = 32, kOffStandard = 33, kOffMac = 52,
                 kOffIp = 76, kOffMask = 92, kOffGateway = 108, kOffDns = 152, kOffWebPort = 186, kOffDhcp = 188,
                 kOffOsdName = 192, kOffSsid = 228, kOffPass = 260, kOffMotionLevel = 293, kOffGridWidth = 294,
                 kOffGrid = 298;

// A reader of the request's bytes from off on (none when off is past its end).
LeReader At(const uint8_t *msg, size_t len, size_t off)
{
    // The test comes before the subtraction because both values are unsigned: with 100 bytes
    // received and off 188, len - off would wrap to a huge size and the reader would run far past
    // the datagram.
    return off <= len ? LeReader(msg + off, len - off) : LeReader(msg, 0);
}

// The text field of n bytes at off, terminated (cut to dstSize - 1).
void TextAt(const uint8_t *msg, size_t len, size_t off, size_t n, char *dst, size_t dstSize)
{
    At(msg, len, off).text(dst, dstSize, n);
}

bool MacIsOurs(const uint8_t *msg, size_t len)
{
    // One byte more than the 24-byte field, so a field filled to its end still gets a terminator.
    char mac[25];
    TextAt(msg, len, kOffMac, 24, mac, sizeof mac);
    return Priv_TargetIs(mac, runNetCfg.RJ45Info.MacAddr);
}

// The offset is a parameter because the scene setting carries its target at 16, while the extended
// name, update and motion requests carry it at 76.
bool IpIsOurs(const uint8_t *msg, size_t len, size_t off)
{
    char ip[17];
    TextAt(msg, len, off, 16, ip, sizeof ip);
    return Priv_TargetIs(ip, runNetCfg.RJ45Info.IPAddr);
}

// The addresses, Wi-Fi block and DHCP switch of a request, in the record the
// current protocol's network setting uses.
PrivNetInfo NetRequest(const uint8_t *msg, size_t len)
{
    // NetType stays 0, since nothing in this message is read into it. Each text is cut to its
    // member: the 24-byte MAC field keeps 20 characters, enough for the 17 of a colon-separated
    // address, and a full 32-byte network name fits in 33.
    PrivNetInfo n{};
    TextAt(msg, len, kOffMac, 24, n.MacAddr, sizeof n.MacAddr);
    TextAt(msg, len, kOffIp, 16, n.IpAddr, sizeof n.IpAddr);
    TextAt(msg, len, kOffMask, 16, n.NetMask, sizeof n.NetMask);
    TextAt(msg, len, kOffGateway, 16, n.Gateway, sizeof n.Gateway);
    TextAt(msg, len, kOffDns, 16, n.Dns, sizeof n.Dns);
    n.DHCPFlag = At(msg, len, kOffDhcp).u8();
    TextAt(msg, len, kOffSsid, 32, n.WifiName, sizeof n.WifiName);
    TextAt(msg, len, kOffPass, 32, n.WifiPasswd, sizeof n.WifiPasswd);
    return n;
}

// The socket needs SO_BROADCAST, or sendto fails. The result goes back to the callers because
// SetScene and NvrUpdate go on only when the reply went out. data must hold at least 4 bytes, as
// the error line reads the type from it.
int Broadcast(int sock, const uint8_t *data, size_t len, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(port);
    const int ret = int(sendto(sock, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    if (ret < 0)
        APP_LOG_ERROR("[%s %d] sinffer reply 0x%x sendto error\n", __func__, __LINE__, unsigned(LeGet32(data)));
    return ret;
}

// A zeroed reply of total bytes starting with its type and total - 16.
LeWriter ReplyHead(uint8_t *out, size_t total, uint32_t type)
{
    // Callers pass uninitialised stack buffers, so without this clearing, old stack contents would
    // be broadcast in the unused bytes. The second word is 276 for a 292-byte reply, 500 for 516
    // and 520 for 536.
    memset(out, 0, total);
    LeWriter w(out, total);
    w.u32(type).u32(uint32_t(total - 16));
    return w;
}

// Writing stops one byte short of the field, so its last byte keeps the zero from ReplyHead and
// the text stays terminated. A 16-byte field holds 15 characters, just enough for 255.255.255.255.
void PutText(uint8_t *out, size_t off, const char *s, size_t field) { LeWriter(out + off, field).text(s, field - 1); }

void Search(int sock, bool extended)
{
    uint8_t &count = extended ? sinfferflag1 : sinfferflag;
    if (count != 0) {
        // Saved only when the flag really changes, so repeated searches don't rewrite the system
        // configuration.
        if (runSystemCfg.DeviceInfo.AgreeMent != 0) {
            runSystemCfg.DeviceInfo.AgreeMent = 0;
            SysCfgSave();
        }
        uint8_t reply[SINFFER_SEARCH_REPLY_P_LEN];
        // The reply is built before the two-second wait and shows the settings as they were when
        // the search arrived, but the network status is looked up after the wait and decides
        // whether it is sent.
        const size_t len = SinfferBuildSearchReply(reply, extended);
        MsSleep(2000);
        if (Get_Network_Status() == NETWORK_WIRED)
            Broadcast(sock, reply, len, SINFFER_PORT_SEARCH_REPLY);
    }
    count++;
}

void ChangeNetwork(const uint8_t *msg, size_t len)
{
    if (!MacIsOurs(msg, len))
        return;
    const PrivNetInfo n = NetRequest(msg, len);
    // The whole request is checked before the first assignment, so a refused one leaves the
    // running settings untouched.
    if (!Priv_NetRequestValid(n)) {
        APP_LOG_ERROR("[%s %d] network request refused: an address or a Wi-Fi text is not usable\n", __func__,
                      __LINE__);
        return;
    }
    NetCfg &net = runNetCfg;
    net.PublicInfo.EnDHCP = n.DHCPFlag;
    Priv_CopyAddresses(n, net.RJ45Info.IPAddr, net.RJ45Info.NetMask, net.RJ45Info.Gateway, net.RJ45Info.Dns,
                       sizeof net.RJ45Info.Dns);
    const uint16_t port = At(msg, len, kOffWebPort).u16();
    // The search reply reports port 8080 whatever the setting is, so a tool that sends this number
    // back gets port 80. Another value, such as 8000, is stored as it came.
    net.PublicInfo.HttpPort = port == 8080 ? 80 : port;
    Net_Setting_Cmd(NET_SET_ETH0);
}

void SetWifi(const uint8_t *msg, size_t len)
{
    if (!MacIsOurs(msg, len))
        return;
    const PrivNetInfo n = NetRequest(msg, len);
    if (!Priv_NetRequestValid(n)) {
        APP_LOG_ERROR("[%s %d] Wi-Fi request refused: an address or a Wi-Fi text is not usable\n", __func__, __LINE__);
        return;
    }
    NetRj45Info &wired = runNetCfg.RJ45Info;
    Priv_TakeWifiRequest(n);
    // A copy is needed because n is const; only the copy loses its name server.
    PrivNetInfo addresses = n;
    addresses.Dns[0] = '\0'; // this message sets no name server
    Priv_CopyAddresses(addresses, wired.IPAddr, wired.NetMask, wired.Gateway, wired.Dns, sizeof wired.Dns);
    Priv_SetWlan0Address();
    ORV_Check_Gateway_Format(wired.IPAddr, wired.NetMask, wired.Gateway);
    if (runSystemCfg.DeviceInfo.AgreeMent == 1) {
        runSystemCfg.DeviceInfo.AgreeMent = 0;
        SysCfgSave();
    }
    Net_Setting_Cmd(NET_SET_ETH0);
}

void SetOsdName(const uint8_t *msg, size_t len, bool extended)
{
    if (extended ? !IpIsOurs(msg, len, kOffIp) : !MacIsOurs(msg, len))
        return;
    // The name is put into a copy, so a refused name never reaches the running overlay settings;
    // the rebuild call then receives the finished record.
    OsdInfoCfg copy = runVideoCfg.OsdInfo;
    uint8_t field[PRIV_OSD_NAME_LEN];
    At(msg, len, kOffOsdName).bytes(field, sizeof field);
    if (!Priv_TakeOsdName(field, copy.OsdName)) {
        APP_LOG_ERROR("[%s %d] camera name refused: a control character\n", __func__, __LINE__);
        return;
    }
    if (extended)
        ORV_Video_ModifyOsd(&copy);
    else
        Priv_RebuildNameOsd(copy);
    // Taken only after the rebuild, because ORV_Video_ModifyOsd locks the same mutex itself;
    // holding it around that call would block this thread on its own lock unless the mutex were
    // recursive.
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_setting_mutex);
    VideoCfgSave();
}

// Reads nothing of the request. As the reply is broadcast, the address at offset 16 tells the
// receiver which camera it describes.
void GetScene(int sock)
{
    uint8_t reply[SINFFER_SCENE_REPLY_LEN];
    ReplyHead(reply, sizeof reply, SINFFER_GET_SCENE);
    PutText(reply, kOffTargetIp, runNetCfg.RJ45Info.IPAddr, 16);
    reply[kOffScene] = runVideoCfg.VideoInfo.SceneMode;
    reply[kOffStandard] = runVideoCfg.VideoInfo.VideoStandard;
    Broadcast(sock, reply, sizeof reply, SINFFER_PORT_REPLY);
}

void SetScene(int sock, const uint8_t *msg, size_t len)
{
    if (!IpIsOurs(msg, len, kOffTargetIp))
        return;
    LeReader r = At(msg, len, kOffScene);
    // The two reads advance one reader, so their order matters: byte 32 is the scene and byte 33
    // the video standard.
    const uint8_t scene = r.u8(), standard = r.u8();
    if (!Priv_SceneFits(scene, standard)) {
        APP_LOG_ERROR("[%s %d] scene %d, video standard %d refused\n", __func__, __LINE__, scene, standard);
        return;
    }
    Priv_SetScene(scene, standard);
    uint8_t reply[SINFFER_SCENE_REPLY_LEN];
    ReplyHead(reply, sizeof reply, SINFFER_SET_SCENE);
    PutText(reply, kOffTargetIp, runNetCfg.RJ45Info.IPAddr, 16);
    // The scene is already in effect here; it is saved only once the reply has gone out, so after
    // a failed send this function leaves the stored configuration as it was.
    if (Broadcast(sock, reply, sizeof reply, SINFFER_PORT_REPLY) >= 0)
        VideoCfgSave();
}

void Status(int sock)
{
    uint8_t reply[SINFFER_SEARCH_REPLY_LEN];
    ReplyHead(reply, sizeof reply, SINFFER_STATUS);
    // Apart from the type and length, only this word and the one at 148 are set; no setting of the
    // camera goes into the reply.
    LePut32(reply + 16, 0x54530304);
    LePut32(reply + 148, 50);
    Broadcast(sock, reply, sizeof reply, SINFFER_PORT_REPLY);
}

// The recorder's address must be a dotted IPv4 text within its 16 bytes: it
// is written to the file the updater reads.
void NvrUpdate(int sock, const uint8_t *msg, size_t len)
{
    if (!IpIsOurs(msg, len, kOffIp))
        return;
    uint8_t field[16] = {};
    At(msg, len, kOffNvrAddr).bytes(field, sizeof field);
    char ip[17] = {};
    memcpy(ip, field, sizeof field);
    in_addr parsed{};
    if (memchr(field, 0, sizeof field) == nullptr || inet_pton(AF_INET, ip, &parsed) != 1) {
        APP_LOG_ERROR("[%s %d] recorder address refused\n", __func__, __LINE__);
        return;
    }
    // The order is record, answer, start: the updater reads the recorded address, so it must be
    // stored first, and a failure to record or to answer ends the request before the updater
    // starts.
    if (Priv_RecordRecorder(ip) != 0)
        return;
    uint8_t reply[SINFFER_SEARCH_REPLY_P_LEN];
    // The reply type needs more than 16 bits; its low half, 0xA876, is the type of the request.
    ReplyHead(reply, sizeof reply, SINFFER_NVR_UPDATE_REPLY);
    reply[8] = 1;
    if (Broadcast(sock, reply, sizeof reply, SINFFER_PORT_REPLY) < 0)
        return;
    Priv_StartRecorderUpdater();
}

void SetMotion(int sock, const uint8_t *msg, size_t len)
{
    if (IpIsOurs(msg, len, kOffIp)) {
        const uint8_t level = At(msg, len, kOffMotionLevel).u8();
        const uint16_t width = At(msg, len, kOffGridWidth).u16();
        uint8_t grid[MD_AREA44_SIZE] = {};
        // The width selects how much grid is read: 22 takes the smaller size, 25 or more the
        // larger. The array is zeroed beforehand, so cells beyond the smaller grid are 0.
        At(msg, len, kOffGrid).bytes(grid, width < 25 ? MD_AREA22_SIZE : MD_AREA44_SIZE);
        if (Priv_SetMotionArea(level, width, grid))
            Priv_SaveAlarmAndVideo();
        else
            APP_LOG_ERROR("[%s %d] motion level %d refused\n", __func__, __LINE__, level);
    }
    // The reply carries no result: everything after the type and length is zero.
    uint8_t reply[SINFFER_SEARCH_REPLY_P_LEN];
    ReplyHead(reply, sizeof reply, SINFFER_SET_MOTION);
    Broadcast(sock, reply, sizeof reply, SINFFER_PORT_REPLY);
}

[[noreturn]] void Loop(int sock, bool extended, const char *name)
{
    uint8_t buf[SINFFER_BUF];
    for (;;) {
        // The debug line reads the type and the port at 186 even from a short datagram; without
        // clearing, it would show bytes left by the previous one.
        memset(buf, 0, sizeof buf);
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            APP_LOG_ERROR("[%s %d] %s ------>recvfrom error\n", __func__, __LINE__, name);
        } else {
            APP_LOG_DEBUG("[%s %d] msg_type=0x%x web_port=%d\n", __func__, __LINE__, LeGet16(buf),
                          LeGet16(buf + kOffWebPort));
            Sinffer_Handle(sock, buf, size_t(n), extended);
        }
        // The pause also follows a failed receive, so a socket that keeps failing doesn't turn the
        // loop into a busy spin.
        MsSleep(1000);
    }
}

} // namespace

size_t SinfferBuildSearchReply(uint8_t *out, bool extended)
{
    // out must have room for this many bytes. The two forms carry the same fields at the same
    // offsets; the extended one differs only in its length word and its longer zero tail.
    const size_t total = extended ? SINFFER_SEARCH_REPLY_P_LEN : SINFFER_SEARCH_REPLY_LEN;
    const SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    const NetRj45Info &wired = runNetCfg.RJ45Info;
    ReplyHead(out, total, SINFFER_SEARCH);
    LePut32(out + 16, 0x54530304);
    PutText(out, 28, d.DeviceName, 24);
    PutText(out, 52, wired.MacAddr, 24);
    PutText(out, 76, wired.IPAddr, 16);
    PutText(out, 92, wired.NetMask, 16);
    PutText(out, 108, wired.Gateway, 16);
    PutText(out, 124, d.SoftwareVer, 24);
    LePut16(out + 184, 1);
    LePut16(out + 186, 8080);
    PutText(out, 192, "POE", 24);
    LePut16(out + 216, 1);
    LePut16(out + 218, 0x4851);
    LePut16(out + 224, 0x3200);
    out[226] = 1;
    memset(out + 228, 0x01, 8);
    return total;
}

void Sinffer_Handle(int sock, const uint8_t *msg, size_t len, bool extended)
{
    const uint16_t type = At(msg, len, 0).u16();
    switch (type) {
    case SINFFER_SEARCH: Search(sock, extended); return;
    case SINFFER_CHANGE_NETWORK: ChangeNetwork(msg, len); return;
    // The flag is the 16-bit value right after the type: 1 gives the 12-hour pattern, 0 the
    // 24-hour one. It is set without a target check, and nothing is saved here.
    case SINFFER_TIME_PATTERN: timepattern = At(msg, len, kOffTimeFlag).u16() != 0 ? 12 : 24; return;
    case SINFFER_OSD_NAME: SetOsdName(msg, len, extended); return;
    default: break;
    }
    // The types above are common to both loops. From here they part: the Wi-Fi setting belongs to
    // the plain loop alone, and the scene, status, update and motion messages to the extended one.
    if (!extended) {
        if (type == SINFFER_SET_WIFI)
            SetWifi(msg, len);
        return;
    }
    switch (type) {
    case SINFFER_GET_SCENE: GetScene(sock); break;
    case SINFFER_SET_SCENE: SetScene(sock, msg, len); break;
    case SINFFER_STATUS: Status(sock); break;
    case SINFFER_NVR_UPDATE: NvrUpdate(sock, msg, len); break;
    case SINFFER_SET_MOTION: SetMotion(sock, msg, len); break;
    default: break;
    }
}

// Each loop occupies its calling thread for good, so running both takes two threads; each counts
// its searches separately.
[[noreturn]] void SinfferSocket(int socket) { Loop(socket, false, "SinfferSocket"); }

[[noreturn]] void SinfferSocket_p(int socket) { Loop(socket, true, "SinfferSocket_p"); }
