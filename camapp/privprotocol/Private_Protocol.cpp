// LAN protocol core: wire records, the three sockets and their threads, the
// discovery commands (search, time, network) and the event broadcaster.
#include "Private_Protocol.h"

#include "Private_Handlers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "AlarmPush.h"
#include "Cfg_Alarm.h"
#include "Cfg_Change.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "MID_NET_Wifi.h"
#include "Net_Thread.h"
#include "app_log.h"
#include "cfg_common.h"
#include "ez_nna.h"
#include "libSDCardManage.h"
#include "osd.h"
#include "rtsp_live.h"
#include "scoped_lock.h"
#include "utf8_text.h"
#include "wall_clock.h"

// Negative while there is no settings socket, which SendReport checks before use. The settings
// receive thread is started with the same descriptor.
int hSocket_P = -1;
// Run flags of the two receive threads. UDP_InitServer sets each before creating its thread and
// Stop_Private_Protocol clears both.
std::atomic<int> Broad_Thread_Exist{0};
std::atomic<int> Private_Thread_Exist{0};
// Held around each send in Private_Packet_Sendto, so replies and reports sent through it go out
// one at a time.
pthread_mutex_t cfg_priv_send_mutex = PTHREAD_MUTEX_INITIALIZER;
// Held by the event broadcaster around its sends; SendBroadcast itself does not take it.
pthread_mutex_t cfg_broad_send_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cfg_priv_setting_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The event broadcaster runs until Stop_Private_Protocol: its pauses wait on
// this so a stop ends them at once, and the stop joins the thread.
struct Broadcaster {
    // Guards the other members, and the condition variable waits with it.
    std::mutex m;
    std::condition_variable cv;
    // Has to be true before the thread first pauses, because a pause ends the thread when it finds
    // this false.
    bool run = false;
    // True while there is a thread to join. The stop that clears it does the join, so a second
    // stop does not join again.
    bool started = false;
    pthread_t thread{};
} g_bsend;

// Pauses the broadcaster ms milliseconds; false once it is to stop.
bool BroadcasterPause(int ms)
{
    std::unique_lock<std::mutex> lock(g_bsend.m);
    // With a predicate, wait_for returns the predicate's value, here true for a stop, hence the
    // negation. It is tested before waiting as well, so a stop made between two pauses is not
    // missed, and a spurious wake-up does not shorten the pause.
    return !g_bsend.cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return !g_bsend.run; });
}

// A text cut to its field with room for the terminating NUL.
void PutText(LeWriter &w, const char *s, size_t field) { w.text(s, field - 1).zeros(1); }

// Address and port are given in host byte order and swapped here. Passing a value that is already
// in network order would swap it back.
sockaddr_in Ipv4Dest(uint32_t addr, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    return a;
}

sockaddr_in BroadcastDest() { return Ipv4Dest(INADDR_BROADCAST, PRIV_PORT_BROADCAST_DEST); }

// A case-sensitive match anywhere in the device name. Such models keep their wired and Wi-Fi
// settings in step and send shorter search information.
bool IsWirelessModel() { return strstr(runSystemCfg.DeviceInfo.DeviceName, "wireless") != nullptr; }

// Returns the bytes sent, or a negative value with errno set. The socket must have been opened
// with broadcasting allowed, or the system refuses the send.
int SendBroadcast(int sock, const void *data, size_t len)
{
    const sockaddr_in to = BroadcastDest();
    return int(sendto(sock, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
}

// The four numbers of a dotted text; missing ones stay 0.
void ParseDotted(const char *s, int n[4])
{
    // sscanf leaves numbers it does not reach untouched, so they are cleared first: "10.1" gives
    // 10, 1, 0, 0. The range is not checked, so 300 comes through as 300.
    n[0] = n[1] = n[2] = n[3] = 0;
    sscanf(s, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
}

// The discovery and settings receive threads. Their waits for a datagram are
// bounded (Priv_Receive), so a stop ends them without traffic and joins them.
struct ReceiveThread {
    pthread_t thread{};
    // True from a successful start until a stop claims the join.
    bool started = false;
} g_broadRx, g_privRx;
std::mutex g_rxMutex; // guards the two records

// Hands the socket over to the new thread, which closes it when it ends. If the thread cannot be
// created, nobody else would close it, so it is closed here.
void StartReceiver(ReceiveThread &rx, void *(*entry)(void *), int sock)
{
    // Held across the creation, so JoinReceiver cannot read a half-written record.
    std::lock_guard<std::mutex> lock(g_rxMutex);
    rx.started = pthread_create(&rx.thread, nullptr, entry, reinterpret_cast<void *>(intptr_t(sock))) == 0;
    if (!rx.started) {
        APP_LOG_ERROR("[%s %d] thread start failed\n", __func__, __LINE__);
        close(sock);
    }
}

// Joins a receive thread once; a thread stopping itself is not joined.
void JoinReceiver(ReceiveThread &rx)
{
    pthread_t t;
    {
        // Clearing started under the lock lets one caller claim the join. The join itself happens
        // after the lock is released, so other users of the records do not wait for the thread to
        // end.
        std::lock_guard<std::mutex> lock(g_rxMutex);
        if (!rx.started)
            return;
        rx.started = false;
        t = rx.thread;
    }
    // A thread cannot join itself. Detaching lets the system free its resources when it ends.
    if (pthread_equal(t, pthread_self()))
        pthread_detach(t);
    else
        pthread_join(t, nullptr);
}

// Undoes the cast made when the thread was created: the pointer carries the descriptor itself, not
// an address to read.
int SockArg(void *arg) { return int(reinterpret_cast<intptr_t>(arg)); }

// The wired path of command 5: false when the request is not taken (a DHCP
// switch the settings file cannot hold, or settings it could not save).
bool SetNetWired(const PrivRequest &req, const PrivNetInfo &rq)
{
    NetCfg &net = runNetCfg;
    APP_LOG_INFO("Set net recv_data->DHCPFlag=%d recv_data->IpAddr=%s recv_data->Gateway=%s", rq.DHCPFlag, rq.IpAddr,
                 rq.Gateway);
    // Tested before anything is changed, so a refusal leaves the settings as they were.
    if (!CfgValueFits(NetPublicInfoMap, &net.PublicInfo.EnDHCP, rq.DHCPFlag)) {
        Priv_Refuse(req, "a DHCP switch the settings file cannot hold");
        return false;
    }
    // The caller has already matched the request to one of the two interfaces, so a mismatch here
    // means that the Wi-Fi address was named. Only the DHCP switch is taken then.
    if (!Priv_TargetIs(rq.MacAddr, net.RJ45Info.MacAddr)) {
        net.PublicInfo.EnDHCP = rq.DHCPFlag;
        return true;
    }
    // The addresses are applied once the file holds them.
    CfgChange change;
    // Each field is handed to change.Take before anything writes to it. A field added to the
    // helpers below needs its own Take here, ahead of the call.
    change.Take(net.PublicInfo.EnDHCP) = rq.DHCPFlag;
    const bool wireless = IsWirelessModel();
    if (wireless) {
        NetWifiInfo &wifi = net.WifiInfo;
        // The pending name and pass phrase are listed too, because Priv_TakeWifiRequest writes
        // them along with the stored Wi-Fi settings.
        change.Take(Ap_Qr_Ssid);
        change.Take(Ap_Qr_Passwd);
        change.Take(wifi.Ssid);
        change.Take(wifi.Passwd);
        change.Take(wifi.IPAddr);
        change.Take(wifi.NetMask);
        change.Take(wifi.Gateway);
        Priv_TakeWifiRequest(rq);
    }
    NetRj45Info &wired = net.RJ45Info;
    change.Take(wired.IPAddr);
    change.Take(wired.NetMask);
    change.Take(wired.Gateway);
    change.Take(wired.Dns);
    Priv_CopyAddresses(rq, wired.IPAddr, wired.NetMask, wired.Gateway, wired.Dns, sizeof wired.Dns);
    // Comes after the copy, because the gateway is derived from the address and mask now in force,
    // including those the request left empty and so kept.
    ORV_Check_Gateway_Format(wired.IPAddr, wired.NetMask, wired.Gateway);
    // A failed save returns before any interface is touched, and the caller reports the failure in
    // its acknowledgement.
    if (!change.Save(CFG_NET_FILE))
        return false;
    // Without a network name there is no Wi-Fi to address, so only eth0 is set up.
    if (wireless && net.WifiInfo.Ssid[0] != '\0')
        Priv_SetWlan0Address();
    Net_Setting_Cmd(NET_SET_ETH0);
    return true;
}

void SetNetWifi(const PrivNetInfo &rq)
{
    NetCfg &net = runNetCfg;
    if (!Priv_TargetIs(rq.MacAddr, net.WifiInfo.MacAddr))
        return;
    Priv_CopyAddresses(rq, net.WifiInfo.IPAddr, net.WifiInfo.NetMask, net.WifiInfo.Gateway, net.WifiInfo.Dns,
                       sizeof net.WifiInfo.Dns);
    // Wireless models have the same addresses entered in the wired record as well.
    if (IsWirelessModel())
        Priv_CopyAddresses(rq, net.RJ45Info.IPAddr, net.RJ45Info.NetMask, net.RJ45Info.Gateway, net.RJ45Info.Dns,
                           sizeof net.RJ45Info.Dns);
    ORV_Check_Gateway_Format(net.WifiInfo.IPAddr, net.WifiInfo.NetMask, net.WifiInfo.Gateway);
    // A request with a network name sets the pending name and pass phrase and asks for a new
    // connection. Without one, only the addresses of wlan0 are applied.
    if (rq.WifiName[0] != '\0') {
        APP_LOG_INFO("[%s %d] recv_data->WifiName=%s\n", __func__, __LINE__, rq.WifiName);
        Priv_SetPendingWifi(rq);
        Net_Setting_Cmd(NET_SET_WIFI_NEW);
    } else {
        Net_Setting_Cmd(NET_SET_WLAN0);
    }
}

} // namespace

// ---- Network settings shared with the older settings loops -----------------

bool Priv_TargetIs(const char *requested, const char *own) { return own[0] != '\0' && strcmp(requested, own) == 0; }

// Checks only and stores nothing, so it can run before any setting is touched. A request fails as
// a whole on its first bad field.
bool Priv_NetRequestValid(const PrivNetInfo &rq)
{
    // An empty address passes, because Priv_CopyAddresses reads it as "keep the current one".
    for (const char *a : {rq.IpAddr, rq.NetMask, rq.Gateway, rq.Dns})
        if (a[0] != '\0' && MID_NET_Is_Valid_Ip(a) != 1)
            return false;
    if (rq.NetMask[0] != '\0' && MID_NET_Is_Valid_Netmask(rq.NetMask) != 1)
        return false;
    // A network name is bytes (routers often use GBK): any but control
    // characters, which no name shows and which could end a line of the
    // settings or supplicant files.
    for (const char *c = rq.WifiName; *c != '\0'; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    // The pass phrase is held to printable ASCII, more strictly than the network name above.
    return AsciiTextPrintable(rq.WifiPasswd, strlen(rq.WifiPasswd));
}

void Priv_CopyAddresses(const PrivNetInfo &rq, char *ip, char *mask, char *gw, char *dns, size_t dnsSize)
{
    struct {
        const char *from;
        char *to;
        size_t size;
    } const fields[] = {{rq.IpAddr, ip, 16}, {rq.NetMask, mask, 16}, {rq.Gateway, gw, 16}, {rq.Dns, dns, dnsSize}};
    for (const auto &f : fields)
        if (f.from[0] != '\0' && strcmp(f.from, f.to) != 0)
            snprintf(f.to, f.size, "%.15s", f.from);
}

void Priv_SetPendingWifi(const PrivNetInfo &rq)
{
    // A request with a name but no pass phrase reuses the stored one. This has to be read before
    // Priv_TakeWifiRequest writes the stored field, which is why that function calls this one
    // first.
    const char *pass = rq.WifiPasswd[0] != '\0' ? rq.WifiPasswd : runNetCfg.WifiInfo.Passwd;
    // Clearing the whole arrays leaves nothing of a longer earlier name or pass phrase behind the
    // new text.
    memset(Ap_Qr_Ssid, 0, sizeof Ap_Qr_Ssid);
    memset(Ap_Qr_Passwd, 0, sizeof Ap_Qr_Passwd);
    snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", rq.WifiName);
    snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", pass);
}

void Priv_TakeWifiRequest(const PrivNetInfo &rq)
{
    NetWifiInfo &wifi = runNetCfg.WifiInfo;
    Priv_SetPendingWifi(rq);
    // Taken from the pending copy rather than the request, so a pass phrase that was left out has
    // already been replaced by the stored one.
    snprintf(wifi.Ssid, sizeof wifi.Ssid, "%s", Ap_Qr_Ssid);
    snprintf(wifi.Passwd, sizeof wifi.Passwd, "%s", Ap_Qr_Passwd);
    APP_LOG_INFO("[%s %d] ok runNetCfg.WifiInfo.Ssid=%s\n", __func__, __LINE__, wifi.Ssid);
    snprintf(wifi.IPAddr, sizeof wifi.IPAddr, "%.15s", rq.IpAddr);
    snprintf(wifi.NetMask, sizeof wifi.NetMask, "%.15s", rq.NetMask);
    snprintf(wifi.Gateway, sizeof wifi.Gateway, "%.15s", rq.Gateway);
}

// The mask is tried even if setting the address failed. Failures are only logged, and the gateway
// is not touched here.
void Priv_SetWlan0Address()
{
    if (MID_NET_Eth_Wifi_Set_Ip("wlan0", runNetCfg.WifiInfo.IPAddr) != 0)
        APP_LOG_ERROR("FUN.%s LINE.%d set wlan ip fail\n", __func__, __LINE__);
    if (MID_NET_Eth_Wifi_Set_MaskIp("wlan0", runNetCfg.WifiInfo.NetMask) != 0)
        APP_LOG_ERROR("FUN.%s LINE.%d set wlan mask fail\n", __func__, __LINE__);
}

// ---- Wire records ---------------------------------------------------------

void PrivPutHead(LeWriter &w, const PrivMsgHead &h)
{
    // Six 32-bit fields and one 64-bit stamp make 32 bytes. PrivGetHead reads them in the same
    // order, so the two must change together.
    w.u32(h.Head).u32(h.Cmd).u32(h.Len).u32(h.Flag).u32(h.Resv1).u32(h.Resv2).u64(h.Stamp);
}

PrivMsgHead PrivGetHead(const uint8_t *msg, size_t len)
{
    LeReader r(msg, len);
    PrivMsgHead h;
    h.Head = r.u32();
    h.Cmd = r.u32();
    h.Len = r.u32();
    h.Flag = r.u32();
    h.Resv1 = r.u32();
    h.Resv2 = r.u32();
    h.Stamp = r.u64();
    return h;
}

// The result travels in the head's Flag field: 1 for success, 0 for failure. The request's stamp
// is sent back with it. The buffer must hold PRIV_ACK_LEN bytes.
size_t PrivBuildAck(uint8_t *out, uint32_t cmd, uint64_t stamp, bool ok)
{
    const PrivAck ack{{1, cmd, 0, ok ? 1u : 0u, 1, 0, stamp}};
    LeWriter w(out, PRIV_ACK_LEN);
    PrivPutHead(w, ack.Head);
    w.zeros(8);
    return PRIV_ACK_LEN;
}

// The last argument of each text read is the field's width on the wire, which is separate from the
// size of the member it fills. Changing a width shifts every field after it.
PrivNetInfo PrivGetNetInfo(const uint8_t *msg, size_t len)
{
    PrivNetInfo n{};
    LeReader r(msg, len);
    r.skip(PRIV_HEAD_LEN);
    n.NetType = r.u32();
    r.skip(4);
    r.text(n.MacAddr, sizeof n.MacAddr, 20);
    r.text(n.IpAddr, sizeof n.IpAddr, 16);
    r.text(n.NetMask, sizeof n.NetMask, 16);
    r.text(n.Gateway, sizeof n.Gateway, 16);
    r.text(n.Dns, sizeof n.Dns, 16);
    // Steps over the 16 bytes that PrivPutNetInfo sends as zeros. With them the DHCP switch sits
    // at byte 108 of the body and the network name at 111, in both directions.
    r.skip(16);
    n.DHCPFlag = r.u8();
    r.skip(2);
    r.text(n.WifiName, sizeof n.WifiName, 32);
    r.text(n.WifiPasswd, sizeof n.WifiPasswd, 32);
    return n;
}

// The first word found anywhere in the name decides, so the table order matters for a name
// containing two of them. A name with MR44X gives 20; one with none of the words gives 7.
uint32_t PrivDeviceTypeCode(const char *deviceName)
{
    static const struct {
        const char *word;
        uint32_t code;
    } kModels[] = {{"TB80AIR", 27}, {"TB80LAN", 33}, {"MR44X", 20}, {"HL70", 28}, {"HL60", 31}, {"PN90", 32}};
    for (const auto &m : kModels)
        if (strstr(deviceName, m.word) != nullptr)
            return m.code;
    return 7;
}

void PrivPutDeviceInfo(LeWriter &w, bool forSearch)
{
    const SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    uint32_t netType = 1;
    // The stored types are renumbered for the wire: 3 is sent as 2, 2 as 0, and anything else as
    // 1. A search reply carries 1 whatever is stored.
    if (!forSearch)
        netType = runNetCfg.PublicInfo.NetType == 3 ? 2 : runNetCfg.PublicInfo.NetType == 2 ? 0 : 1;
    w.u32(d.DeviceType).u32(forSearch ? PrivDeviceTypeCode(d.DeviceName) : 0);
    PutText(w, d.DeviceName, 32);
    w.u32(netType).u32(1);
    PutText(w, d.SoftwareVer, 32);
    PutText(w, d.HardwareVer, 32);
    PutText(w, d.UID, 24);
    w.u32(forSearch ? 20 : 10);
    PutText(w, d.LoginName, 20);
    w.zeros(20); // the login password is never sent
}

// Writes the same fields in the same order for a search reply and for a parameter query; only some
// values differ. Parts that do not apply are sent as zeros, so that later fields keep their
// offsets.
void PrivPutNetInfo(LeWriter &w, int netStatus, bool forGetNetParam)
{
    const NetCfg &net = runNetCfg;
    // With no network these stay empty strings, and their fields go out as zeros.
    const char *mac = "", *ip = "", *mask = "", *gw = "";
    char dns[16] = {};
    if (netStatus == NETWORK_WIRED) {
        mac = net.RJ45Info.MacAddr, ip = net.RJ45Info.IPAddr, mask = net.RJ45Info.NetMask;
        gw = net.RJ45Info.Gateway;
    } else if (netStatus == NETWORK_WIFI) {
        mac = net.WifiInfo.MacAddr, ip = net.WifiInfo.IPAddr, mask = net.WifiInfo.NetMask;
        gw = net.WifiInfo.Gateway;
    }
    // The name server comes from the network layer at the time of the reply, not from the stored
    // settings.
    if (netStatus != NETWORK_NONE)
        MID_NET_Get_Dns(dns);
    // Wired is 1. Wi-Fi and no network both give 0.
    const uint32_t netType = netStatus == NETWORK_WIRED ? 1 : 0;
    // Search replies of "wireless" models leave out the Wi-Fi mode.
    const bool withMode = forGetNetParam || !IsWirelessModel();
    w.u32(netType).u32(PRIV_PORT_SETTINGS);
    PutText(w, mac, 20);
    PutText(w, ip, 16);
    PutText(w, mask, 16);
    PutText(w, gw, 16);
    PutText(w, dns, 16);
    w.zeros(16).u8(net.PublicInfo.EnDHCP).u8(uint8_t(netType)).u8(forGetNetParam ? 1 : 0);
    PutText(w, net.WifiInfo.Ssid, 32);
    w.zeros(32); // the Wi-Fi pass phrase is never sent
    // The second byte tells whether the first one holds a real mode, so a left-out mode can be
    // told from a mode of 0.
    w.u8(withMode ? uint8_t(Ez_Get_Wifi_Mode()) : 0).u8(withMode ? 1 : 0).zeros(3);
}

// The buffer must hold PRIV_SEARCH_REPLY_LEN bytes. Head, device, network and card sections follow
// one another without a gap.
size_t PrivBuildSearchReply(uint8_t *out)
{
    LeWriter w(out, PRIV_SEARCH_REPLY_LEN);
    PrivPutHead(w, {1, CMD_SEARCH_DEV, PRIV_SEARCH_REPLY_LEN - PRIV_HEAD_LEN, 1, 1, 0, 0});
    PrivPutDeviceInfo(w, true);
    PrivPutNetInfo(w, Get_Network_Status(), false);
    // Both branches have to fill the same length, since the reply size is fixed. The card section
    // is five 32-bit numbers, and wireless models send it as zeros.
    if (IsWirelessModel()) {
        w.zeros(PRIV_SD_INFO_LEN);
    } else {
        SDCardInfo sd{};
        SDCard_GetSDCardInfo(&sd);
        w.u32(1).u32(sd.totalMB).u32(sd.freeMB).u32(sd.state).u32(1);
    }
    return PRIV_SEARCH_REPLY_LEN;
}

// Shared by the broadcaster, which passes head 1 and stamp 0, and by UDP_AlarmReport, which passes
// head 0 and a report stamp. The type and sensitivity come from the live motion settings.
size_t PrivBuildAlarmMsg(uint8_t *out, uint32_t head, uint64_t stamp, int event)
{
    LeWriter w(out, PRIV_HEAD_LEN + 3);
    PrivPutHead(w, {head, CMD_GET_MOTION_STATUS, 3, 1, 1, 0, stamp});
    w.u8(uint8_t(runVideoCfg.MotionDetect.Type)).u8(uint8_t(event)).u8(runVideoCfg.MotionDetect.Sensitive);
    return PRIV_HEAD_LEN + 3;
}

// The broadcaster passes head 1 with resv1 0, and UDP_RssiReport the opposite pair.
size_t PrivBuildRssiMsg(uint8_t *out, uint32_t head, uint32_t resv1, uint64_t stamp)
{
    LeWriter w(out, PRIV_HEAD_LEN + 4);
    PrivPutHead(w, {head, CMD_GET_WIFI_RSSI, 4, 1, resv1, 0, stamp});
    w.u32(0); // the signal strength is not measured
    return PRIV_HEAD_LEN + 4;
}

// The first number is 1 on a wired link and 0 otherwise, so Wi-Fi and no network look the same in
// this message.
size_t PrivBuildLinkMsg(uint8_t *out, bool wired)
{
    LeWriter w(out, PRIV_HEAD_LEN + 8);
    PrivPutHead(w, {1, CMD_LINK_STATE, 8, 1, 0, 0, 0});
    w.u32(wired ? 1 : 0).u32(0);
    return PRIV_HEAD_LEN + 8;
}

// A head with no body: the command number alone is the request.
size_t PrivBuildTimeRequest(uint8_t *out)
{
    LeWriter w(out, PRIV_HEAD_LEN);
    PrivPutHead(w, {0, CMD_REQUEST_TIME, 0, 1, 0, 0, 0});
    return PRIV_HEAD_LEN;
}

// ---- Sockets and threads --------------------------------------------------

int UDP_CreateSocketServer(int port, int broadcast)
{
    // With SOCK_CLOEXEC a program started by this process does not inherit the socket and keep the
    // port occupied.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in addr = Ipv4Dest(INADDR_ANY, uint16_t(port));
    // The tests stop at the first failure, so no option is set on an invalid socket. Without
    // SO_BROADCAST the system rejects sends to the broadcast address.
    if (s < 0 || (broadcast == 1 && setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ||
        bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        APP_LOG_ERROR("[%s %d] CreateUDPSrver fail,ServerPort:%d\n", __func__, __LINE__, port);
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Returns what sendto returns, so a negative value is a failure; it is logged here as well. The
// lock is released on every return.
int Private_Packet_Sendto(int sock, const void *data, int length, const sockaddr_in *to)
{
    ScopedLock<pthread_mutex_t> lock(&cfg_priv_send_mutex);
    int ret = int(sendto(sock, data, size_t(length), 0, reinterpret_cast<const sockaddr *>(to), sizeof *to));
    if (ret < 0)
        APP_LOG_ERROR("[%s %d] Private Packet send failed--! \n", __func__, __LINE__);
    return ret;
}

ssize_t Priv_Receive(int sock, uint8_t *buf, size_t size, sockaddr_in *from)
{
    pollfd p{sock, POLLIN, 0};
    // Timeout and poll error both give -1. The bounded wait is what lets a receive loop look at
    // its run flag again when no traffic comes.
    if (poll(&p, 1, PRIV_RECEIVE_WAIT_MS) <= 0)
        return -1;
    socklen_t fromLen = sizeof *from;
    // MSG_TRUNC makes the result the datagram's full length even when it did not fit, so a caller
    // must compare it with size before using it as a count of bytes in buf. MSG_DONTWAIT keeps the
    // thread from blocking if the datagram has gone since poll reported it.
    return recvfrom(sock, buf, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(from), &fromLen);
}

int Stop_Private_Protocol()
{
    // The flags are cleared before the joins, as the receive loops end only when they see them at
    // 0. Each join can then take about one receive wait.
    Broad_Thread_Exist = 0;
    Private_Thread_Exist = 0;
    hSocket_P = -1; // no more reports through the socket its thread closes
    JoinReceiver(g_broadRx);
    JoinReceiver(g_privRx);
    bool join;
    {
        // Taking started under the lock gives the join to a single caller.
        std::lock_guard<std::mutex> lock(g_bsend.m);
        g_bsend.run = false;
        join = g_bsend.started;
        g_bsend.started = false;
    }
    g_bsend.cv.notify_all();
    // Joined with the mutex released: the broadcaster needs it to come out of its pause, so
    // holding it here would block both for good.
    if (join)
        pthread_join(g_bsend.thread, nullptr);
    return 0;
}

// The three services start independently, so a port that cannot be opened leaves the other two
// working. The result is 0 in either case.
int UDP_InitServer()
{
    const int broad = UDP_CreateSocketServer(PRIV_PORT_DISCOVERY, 1);
    hSocket_P = UDP_CreateSocketServer(PRIV_PORT_SETTINGS, 0);
    const int events = UDP_CreateSocketServer(PRIV_PORT_EVENTS, 1);
    // Set here, not by the threads: a stop that comes before a thread runs
    // still ends it.
    if (broad >= 0) {
        Broad_Thread_Exist = 1;
        StartReceiver(g_broadRx, Thread_BroadCast, broad);
    }
    if (hSocket_P >= 0) {
        Private_Thread_Exist = 1;
        StartReceiver(g_privRx, Thread_PrivateProtocol, hSocket_P);
    }
    if (events >= 0) {
        // Held until the record is complete. The new thread needs the same mutex at its first
        // pause, so it finds run and started already settled.
        std::lock_guard<std::mutex> lock(g_bsend.m);
        g_bsend.run = true;
        g_bsend.started = pthread_create(&g_bsend.thread, nullptr, Thread_BroadSendMsg,
                                         reinterpret_cast<void *>(intptr_t(events))) == 0;
        if (!g_bsend.started) {
            APP_LOG_ERROR("[%s %d] thread start failed\n", __func__, __LINE__);
            close(events);
        }
    }
    return 0;
}

void *Thread_BroadCast(void *arg)
{
    const int sock = SockArg(arg);
    prctl(PR_SET_NAME, "Protocol_BroadCast");
    APP_LOG_INFO("[%s %d] Thread_BroadCast start2..\n", __func__, __LINE__);
    uint8_t buf[PRIV_BROADCAST_BUF];
    while (Broad_Thread_Exist) {
        Priv_ReportRefusals();
        sockaddr_in from{};
        ssize_t n = Priv_Receive(sock, buf, sizeof buf, &from);
        // A wait without a datagram comes back here too, so the run flag is tested and refusals
        // are reported even on a quiet network.
        if (n < 0)
            continue;
        APP_LOG_DEBUG("[%s %d] Broad client addr=%x.\n", __func__, __LINE__, ntohl(from.sin_addr.s_addr));
        // The length can exceed the buffer because Priv_Receive reports the datagram's full size.
        if (size_t(n) > sizeof buf) {
            // Judged whole, not on the part that fit; a command that reads
            // nothing of it (the search) is carried out all the same.
            const PrivRequest rq{sock, BroadcastDest(), PrivGetHead(buf, sizeof buf),
                                 buf,  size_t(n),       from.sin_addr.s_addr};
            const PrivCmdSpec *spec = Priv_FindCmd(PRIV_PORT_DISCOVERY, rq.head.Cmd);
            if (spec != nullptr && spec->tail != PrivTail::ANY)
                Priv_Refuse(rq, "larger than the port takes");
            if (spec == nullptr || spec->tail != PrivTail::ANY)
                continue;
            // From here on the length counts only the bytes really in the buffer, so the handler
            // does not read past its end.
            n = ssize_t(sizeof buf);
        }
        Priv_HandleBroadcast(sock, buf, size_t(n), &from);
    }
    // The socket belongs to this thread, so it is closed here and not by the stop.
    close(sock);
    return nullptr;
}

int Priv_HandleBroadcast(int sock, const uint8_t *msg, size_t len, const sockaddr_in *from)
{
    // Replies go to the broadcast address rather than to the sender, whose address is kept in a
    // field of its own and is 0 when none is given.
    const PrivRequest rq{
        sock, BroadcastDest(), PrivGetHead(msg, len), msg, len, from != nullptr ? from->sin_addr.s_addr : 0};
    APP_LOG_DEBUG("[%s %d] Broad Cmd=%x,Len=%x.\n", __func__, __LINE__, rq.head.Cmd, rq.head.Len);
    return Priv_Dispatch(PRIV_PORT_DISCOVERY, rq);
}

// ---- Discovery commands ---------------------------------------------------

int UDP_SearchDev(const PrivRequest &rq)
{
    // The agreement is not what a search asks for, so it alone is saved
    // after the reply: the save waits for the disk (the file, its copy and
    // the folder flushed), and a PC tool gives up on a search answered
    // seconds late while the card or a build keeps the disk busy. A setting
    // is saved before the answer that says it is set.
    const bool agree = runSystemCfg.DeviceInfo.AgreeMent != 1;
    // The old value is compared first, so only a search that changes it leads to a save. Later
    // searches do not touch the disk.
    runSystemCfg.DeviceInfo.AgreeMent = 1;
    uint8_t reply[PRIV_SEARCH_REPLY_LEN];
    PrivBuildSearchReply(reply);
    APP_LOG_DEBUG("File:%s,Func:%s, Line:%d DeviceType=%d  %s\n\n", __FILE__, __func__, __LINE__,
                  int(PrivDeviceTypeCode(runSystemCfg.DeviceInfo.DeviceName)), runSystemCfg.DeviceInfo.DeviceName);
    APP_LOG_DEBUG("Send Head=%x,Cmd=%x,Len=%x,Flag=%x,Stamp=%llx .\n", 1, CMD_SEARCH_DEV,
                  unsigned(PRIV_SEARCH_REPLY_LEN - PRIV_HEAD_LEN), 1, 0ULL);
    int ret = int(sendto(rq.sock, reply, sizeof reply, 0, reinterpret_cast<const sockaddr *>(&rq.to), sizeof rq.to));
    if (ret < 0)
        APP_LOG_INFO(Get_Network_Status() == NETWORK_WIRED ? "Search eth0 devices response failed--! "
                                                           : "Search wlan0 devices response failed--! ");
    APP_LOG_DEBUG("%s ret=%d.", __func__, ret);
    if (agree)
        SysCfgSave();
    return ret;
}

int UDP_SynTime(const PrivRequest &rq)
{
    LeReader r(rq.msg, rq.len);
    // After the head and four more bytes come eight 32-bit numbers: year, month, day, hour,
    // minute, second, display mode and date format.
    r.skip(PRIV_HEAD_LEN + 4);
    int32_t v[8];
    for (int32_t &x : v)
        x = int32_t(r.u32());
    const int32_t displayMode = v[6], dateFormat = v[7];
    timepattern = displayMode;
    // The wire counts formats from 1 and the setting from 0, so 3 is stored as 2. Any other number
    // keeps the current format.
    if (dateFormat >= 1 && dateFormat <= 3)
        runVideoCfg.OsdInfo.EnFormat = uint32_t(dateFormat - 1);
    APP_LOG_INFO("[%s %d] recv_data->DateFormat=%d runVideoCfg.OsdInfo.EnFormat=%d recv_data->DisplayMode=%d", __func__,
                 __LINE__, dateFormat, int(runVideoCfg.OsdInfo.EnFormat), displayMode);
    // A date the clock cannot hold is refused rather than reported as set.
    const bool fields = v[0] >= 1970 && v[0] <= 2100 && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 && v[2] <= 31 &&
                        v[3] >= 0 && v[3] <= 23 && v[4] >= 0 && v[4] <= 59 && v[5] >= 0 && v[5] <= 60;
    const int fieldsOf[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    tm t = fields ? CalendarFields(fieldsOf) : tm{};
    t.tm_isdst = 0;
    // Read as local time. Fields out of range and a failed conversion both end as -1, so the
    // single test below covers them and the clock is not set.
    const time_t when = fields ? mktime(&t) : time_t(-1);
    const bool ok = when != time_t(-1) && WallClockSetClock(when) == 0;
    uint8_t ack[PRIV_ACK_LEN];
    PrivBuildAck(ack, CMD_SYN_TIME, rq.head.Stamp, ok);
    // The acknowledgement is sent whether or not the clock was set. After a refused date or a
    // failed send, the display format is neither applied nor saved.
    if (SendBroadcast(rq.sock, ack, sizeof ack) < 0 || !ok) {
        APP_LOG_ERROR("[%s %d] Set device info cmd error!\n", __func__, __LINE__);
        return -1;
    }
    set_osd_enformt(int(runVideoCfg.OsdInfo.EnFormat));
    VideoCfgSave();
    return 0;
}

int UDP_SetNetParam(const PrivRequest &rq)
{
    const PrivNetInfo n = PrivGetNetInfo(rq.msg, rq.len);
    APP_LOG_DEBUG("[%s %d] mac=%s eth0=%s wlan0=%s\n", __func__, __LINE__, n.MacAddr, runNetCfg.RJ45Info.MacAddr,
                  runNetCfg.WifiInfo.MacAddr);
    int ip[4];
    ParseDotted(n.IpAddr, ip);
    uint8_t ack[PRIV_ACK_LEN];
    if (ip[3] < 1 || ip[3] > 254 || strstr(n.IpAddr, "127.0.0") != nullptr) {
        Priv_Refuse(rq, "UDP_SetNetParam ip error");
        PrivBuildAck(ack, CMD_SET_NET_PARAM, rq.head.Stamp, false);
        return SendBroadcast(rq.sock, ack, sizeof ack);
    }
    if (!Priv_TargetIs(n.MacAddr, runNetCfg.RJ45Info.MacAddr) && !Priv_TargetIs(n.MacAddr, runNetCfg.WifiInfo.MacAddr))
        return 0; // another camera's request
    // Judged only by the camera it names: the others stay silent.
    if (!Priv_NetRequestValid(n)) {
        Priv_Refuse(rq, "UDP_SetNetParam: an address or a Wi-Fi text it cannot store");
        PrivBuildAck(ack, CMD_SET_NET_PARAM, rq.head.Stamp, false);
        return SendBroadcast(rq.sock, ack, sizeof ack);
    }
    const int configured = runNetCfg.PublicInfo.NetType;
    bool taken = true;
    // A nonzero type takes the wired path unless the camera is configured as 2. Type 0 takes the
    // Wi-Fi path unless it is configured as 1. With 3 configured, the request's type alone
    // decides.
    if (n.NetType != 0 && configured != 2)
        taken = SetNetWired(rq, n);
    else if ((n.NetType != 0 && configured == 2) || (n.NetType == 0 && configured != 1))
        SetNetWifi(n);
    // Sent after the change has been carried out, and by broadcast, so it does not depend on the
    // requester's address.
    PrivBuildAck(ack, CMD_SET_NET_PARAM, rq.head.Stamp, taken);
    return SendBroadcast(rq.sock, ack, sizeof ack);
}

int ORV_Check_Gateway_Format(const char *ip, const char *mask, char *gateway)
{
    int i[4], m[4], g[4];
    ParseDotted(ip, i);
    ParseDotted(mask, m);
    ParseDotted(gateway, g);
    // Room for four integers of up to 11 characters, three dots and the NUL, 48 bytes in all.
    char text[64];
    snprintf(text, sizeof text, "%d.%d.%d.%d", i[0] & m[0], i[1] & m[1], i[2] & m[2], g[3] > 0 ? g[3] : 1);
    snprintf(gateway, 16, "%.15s", text); // out-of-range numbers must not overrun the field
    return 0;
}

// ---- Event broadcaster and recorder reports -------------------------------

void *Thread_BroadSendMsg(void *arg)
{
    const int sock = SockArg(arg);
    // The detection side reads the AI region from these.
    const IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    // The settings hold a corner and a size, while these hold two corners: x 10 with width 30
    // gives 10 and 40. They are copied once, when the thread starts.
    pt_x0 = ivp.ivp_x;
    pt_y0 = ivp.ivp_y;
    pt_x1 = ivp.ivp_x + ivp.ivp_w;
    pt_y1 = ivp.ivp_y + ivp.ivp_h;
    pt_flag = ivp.ivp_flag;
    bool clockKnown = false;
    uint8_t msg[PRIV_HEAD_LEN + 8];
    // With no link (a first start, a pulled cable) every send fails, five
    // times a second: the failure is said once, with its reason, until a send
    // goes through again.
    bool failing = false;
    // Sends the first len bytes of the shared msg buffer, which the Build call in the argument has
    // just filled. The failure text is a format that must take a function name and a line number,
    // in that order.
    auto broadcast = [&](size_t len, const char *failure) {
        ScopedLock<pthread_mutex_t> lock(&cfg_broad_send_mutex);
        const bool failed = SendBroadcast(sock, msg, len) < 0;
        if (failed && !failing) {
            // Saved at once, since the logging calls may change errno before it is printed.
            const int err = errno;
            APP_LOG_INFO(failure, __func__, __LINE__);
            APP_LOG_INFO("[%s %d] broadcasts fail until the network is up: %s\n", __func__, __LINE__, strerror(err));
        }
        failing = failed;
    };
    // Each round sends what applies, with a pause after each message. On a quiet wired link that
    // is one link message every 200 ms; with an alarm on Wi-Fi a round takes 500 + 500 + 200 ms. A
    // pause that returns false leaves the loop.
    for (;;) {
        const int event = Orv_GetAlarmStatus();
        if (event != 0) {
            broadcast(PrivBuildAlarmMsg(msg, 1, 0, event), "[%s %d] Alarm1 sendto erro.\n");
            APP_LOG_DEBUG("[%s %d] Alarm1 st=%d,type=%d.\n", __func__, __LINE__, event,
                          int(runVideoCfg.MotionDetect.Type));
            if (!BroadcasterPause(500))
                break;
        }
        const int status = Get_Network_Status();
        if (status == NETWORK_WIFI) {
            broadcast(PrivBuildRssiMsg(msg, 1, 0, 0), "[%s %d] CMD_GETRSSI sendto erro.\n");
            if (!BroadcasterPause(500))
                break;
        }
        broadcast(PrivBuildLinkMsg(msg, status == NETWORK_WIRED), "[%s %d] Link sendto erro.\n");
        if (!BroadcasterPause(200))
            break;
        if (!clockKnown) {
            GlobalTimeValues now{};
            Get_GlobalTimeValues(&now);
            // A year of 1970 is taken as a clock that was never set. Once another year is seen the
            // clock is not looked at again, so the time requests end.
            clockKnown = now.year != 1970;
            if (!clockKnown && first_connect == 1) {
                broadcast(PrivBuildTimeRequest(msg), "[%s %d] CMD_REQUEST_TIME sendto erro.\n");
                if (!BroadcasterPause(200))
                    break;
            }
        }
    }
    close(sock);
    return nullptr;
}

namespace {

// The report stamp: wall-clock microseconds cut to 32 bits, sign-extended,
// as recorders expect it.
uint64_t ReportStamp()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The cut keeps the low 32 bits, which wrap about every 71.6 minutes, so stamps do not always
    // grow. Low bits of 0x80000000 become 0xFFFFFFFF80000000 after the sign extension.
    const int32_t us = int32_t(uint32_t(tv.tv_sec * 1000000 + tv.tv_usec));
    return uint64_t(int64_t(us));
}

// Both texts are log formats that must take a function name and a line number. Returns 0 once the
// report is handed to the network and -1 otherwise.
int SendReport(const uint8_t *msg, size_t len, const char *noSocket, const char *failed)
{
    // This is the state before a start, after a stop, or when the settings port could not be
    // opened.
    if (hSocket_P < 0) {
        APP_LOG_ERROR(noSocket, __func__, __LINE__);
        return -1;
    }
    const sockaddr_in to = Ipv4Dest(0xC0A89301, PRIV_PORT_REPLY); // 192.168.147.1
    if (Private_Packet_Sendto(hSocket_P, msg, int(len), &to) < 0) {
        APP_LOG_ERROR(failed, __func__, __LINE__);
        return -1;
    }
    return 0;
}

} // namespace

int UDP_AlarmReport()
{
    uint8_t msg[PRIV_HEAD_LEN + 3];
    // Read once, so the message and the log line show the same event.
    const int event = Orv_GetAlarmStatus();
    size_t len = PrivBuildAlarmMsg(msg, 0, ReportStamp(), event);
    APP_LOG_INFO("%s, en=%d st=%x,sen=%d.\n", __func__, int(runVideoCfg.MotionDetect.Type), event,
                 int(runVideoCfg.MotionDetect.Sensitive));
    return SendReport(msg, len, "[%s %d] Alarm socket hd err--! \n", "[%s %d] Alarm report error!\n");
}

int UDP_RssiReport()
{
    uint8_t msg[PRIV_HEAD_LEN + 4];
    // Head 0 and a stamp mark this as a report, where the broadcaster sends head 1 with stamp 0.
    size_t len = PrivBuildRssiMsg(msg, 0, 1, ReportStamp());
    return SendReport(msg, len, "[%s %d] Rssi socket hd err--! \n", "[%s %d] Rssi report error!\n");
}
