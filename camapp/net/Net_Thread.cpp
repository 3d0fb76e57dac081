/*
 * Keeps the camera on the network from one detached thread. Each pass checks the cable, looks for
 * Wi-Fi credentials, drives the Wi-Fi join and then applies a pending settings request. The steps
 * meet in the NetStatus bits, runNetCfg and the pair Ap_Qr_Ssid/Ap_Qr_Passwd, where a non-empty
 * name means there is a network to join. The wired bit holds the Wi-Fi join back. Completing a
 * connection raises NET_STATUS_RESTART_STREAMS, which Swith_Onvif turns into a start or restart of
 * the RTSP and ONVIF servers. A second detached thread shows the connection state on an LED.
 */
#include "Net_Thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "AlarmPush.h"
#include "GPIOControl.h"
#include "MID_NET_Wifi.h"
#include "RtspServer.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "app_main.h"
#include "ez_image.h"
#include "mid_utils.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "OnvifHooks.h"
#include "root_path.h"
#include "shell_quote.h"
#include "rtsp_kit.h"
#include "wifi_sta.h"
#include "sleep.h"

// 0 until Swith_Onvif has handled its first request; it separates the one-time initialisation from
// a later stop and start.
static int RtspOnvifInitFlag = 0;
// Supervision-loop passes until a server that could not listen is tried
// again (0: no retry due); the passes are 500 ms apart.
constexpr int kRtspRetryPasses = 20;
static int g_rtspRetryPasses = 0;
// The pending settings request: its NetSettingCmd in the low byte, above it
// a count that tells a new request from an old one. A later request replaces
// it; NET_SET_NONE cancels it.
static std::atomic<uint64_t> g_net_setting_cmd{0};
// A refused request (the interface takes neither address nor mask) is tried
// again this long after, not on every pass: each try bounces eth0.
constexpr auto kRefusedRetry = std::chrono::seconds(10);
// The wired link as the supervisor last read it (-1: not read since the
// start): a pulled or plugged cable is logged once, on the pass that sees it.
static int g_wiredLink = -1;

namespace {

constexpr unsigned kNetLed = 0;

int Run(const std::string &cmd) { return MID_UTILS_EXEC_CMD(cmd.c_str()); }

bool Exists(const char *absPath) { return access(RootPath(absPath).c_str(), F_OK) == 0; }

bool SoftRestartMarked() { return Exists("/data/config/Soft_Restart"); }

// The word goes into the shell line as it is and only the path is quoted, so callers pass plain
// literals such as "net", "wifi" or "AP".
void WriteNetStatusFile(const char *word)
{
    Run(std::string("echo ") + word + " > " + ShellQuote(RootCmdPath("/tmp/net_status")));
}

// Replaces the name and pass phrase together, cutting each to its buffer. An empty ssid means
// nothing is waiting to be joined, which Get_Ssid_Check and Wifi_Check both test.
void SetPending(const char *ssid, const char *passwd)
{
    snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", ssid);
    snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", passwd);
}

// The first completed connection after a forced restart uploads the log
// instead of greeting the user.
bool ConsumeRestartMarker()
{
    if (!SoftRestartMarked())
        return false;
    // Removing the marker makes this a one-time event: later connections in the same run get their
    // spoken prompt again.
    unlink(RootPath("/data/config/Soft_Restart").c_str());
    Orv_SetPutLogToSer(1);
    return true;
}

// Address text read from an interface; "" when it has none.
std::string ReadIp(const char *ifname)
{
    char ip[INET_ADDRSTRLEN] = {};
    if (MID_NET_Eth_Wifi_Get_Ip(ifname, ip) != 0)
        return {};
    return ip;
}

// DHCP: up to 3 reads of the address 1 s apart; the first one longer than
// 7 characters is stored. Falls back to the stored address and gateway.
void DhcpAddress(const char *ifname, char *storedIp, size_t ipSize, const char *gateway)
{
    MID_NET_Clean_Dns();
    if (strcmp(ifname, "eth0") == 0)
        MID_NET_Eth_Dhcpc_Start();
    else
        MID_NET_Wifi_Dhcpc_Start();
    MsSleep(500);
    for (int i = 0; i < 3; i++) {
        sleep(1);
        std::string ip = ReadIp(ifname);
        if (ip.size() > 7) {
            snprintf(storedIp, ipSize, "%s", ip.c_str());
            return;
        }
    }
    MID_NET_Eth_Wifi_Set_Ip(ifname, storedIp);
    MID_NET_Add_Default_Route(gateway, ifname);
}

// Works on a local copy, so the configured address or gateway in runNetCfg keeps its value while
// the interface gets the adjusted text.
std::string WiredWithRule(const char *text)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%s", text);
    NetApplyWirelessRule(buf);
    return buf;
}

// The handlers run one after another on this thread, so a slow one, such as the wait of up to 20 s
// for a Wi-Fi link, delays the others and any pending settings request.
void *net_thread(void *)
{
    pthread_setname_np(pthread_self(), "net_thread");
    Init_NetWork();
    for (;;) {
        // NetType is read again on each pass, so a changed type takes effect without a restart. In
        // the default case the cable is checked first: the wired bit it sets makes Wifi_Check
        // stand back in the same pass.
        switch (runNetCfg.PublicInfo.NetType) {
        case 1:
            Ethenet_Check();
            break;
        case 2:
            Get_Ssid_Check();
            Wifi_Check();
            break;
        default:
            Ethenet_Check();
            Get_Ssid_Check();
            Wifi_Check();
            break;
        }
        Net_Setting_Process();
        MsSleep(200);
    }
    return nullptr;
}

// The pin stays at 1 when the light is disabled and at 0 without a network. With one it spends 1 s
// at 1 and about 1.2 s at 0, the extra 200 ms being the pause at the end of the loop.
void *Network_status_light(void *)
{
    pthread_setname_np(pthread_self(), "net_light_thread");
    GPIO_SetPinVal(kNetLed, 0);
    for (;;) {
        if (runNetCfg.PublicInfo.EnNetLight == 0) {
            GPIO_SetPinVal(kNetLed, 1);
        } else if (NetStatus_Get() & (NET_STATUS_WIRED | NET_STATUS_WIFI_READY)) {
            GPIO_SetPinVal(kNetLed, 1);
            sleep(1);
            GPIO_SetPinVal(kNetLed, 0);
            sleep(1);
        } else {
            GPIO_SetPinVal(kNetLed, 0);
        }
        MsSleep(200);
    }
    return nullptr;
}

// Returns -1 when the thread cannot be created, otherwise the result of pthread_detach, 0 on
// success. Nothing joins these threads, so they are detached to let the system reclaim them.
int StartDetached(void *(*fn)(void *))
{
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, nullptr) != 0)
        return -1;
    return pthread_detach(t);
}

} // namespace

int Net_Init() { return StartDetached(net_thread); }

int Net_Light_Status() { return StartDetached(Network_status_light); }

// The cable is read live and wins over Wi-Fi, so NETWORK_WIRED can be reported before
// Ethenet_Check has given eth0 an address. Wi-Fi counts only once its ready bit is set, after the
// route is in place.
int Get_Network_Status()
{
    if (MID_NET_Eth0_Is_Up() == 1)
        return NETWORK_WIRED;
    return (NetStatus_Get() & NET_STATUS_WIFI_READY) ? NETWORK_WIFI : NETWORK_NONE;
}

// Without any network this asks eth0, and the result is "" if that has no address.
std::string get_local_ip() { return ReadIp(Get_Network_Status() == NETWORK_WIFI ? "wlan0" : "eth0"); }

// Values above NET_SET_WIFI_NEW are ignored; the argument is returned either way, so the result
// does not tell whether the request was taken.
int Net_Setting_Cmd(int cmd)
{
    uint8_t c = static_cast<uint8_t>(cmd);
    if (c > NET_SET_WIFI_NEW)
        return cmd;
    // Command and count change in one atomic step: 0x0301 with c == 2 becomes 0x0402. If another
    // thread gets in between, the exchange fails, reloads old and the sum is done again. The
    // raised count makes a repeated command look new to Net_Setting_Process.
    uint64_t old = g_net_setting_cmd.load();
    while (!g_net_setting_cmd.compare_exchange_weak(old, ((old >> 8) + 1) << 8 | c))
        ;
    return cmd;
}

// Does nothing unless a restart was requested or a retry is due. A countdown of 20 returns early
// on 19 calls and tries the RTSP server on the 20th, about 10 s later. A new request does not wait
// for the countdown.
int Swith_Onvif()
{
    // The request is consumed before the servers are touched: one raised
    // while they restart stays for the next pass.
    const bool requested = NetStatus_Clear(NET_STATUS_RESTART_STREAMS) & NET_STATUS_RESTART_STREAMS;
    if (requested) {
        if (RtspOnvifInitFlag == 0) {
            RtspServer_Init();
            MsSleep(100);
            Onvif_Init();
            onvif_start();
        } else {
            printf("Init onvif and rtsp..2nd!\n");
            onvif_stop();
            rtsp_stop();
            MsSleep(100);
            RtspStart("config.xml", RtspGetPort(), 0, "video", "audio");
            onvif_start();
        }
        RtspOnvifInitFlag = 1;
    } else if (g_rtspRetryPasses == 0 || --g_rtspRetryPasses > 0) {
        return 0;
    } else {
        // Only RTSP is started here, because the request that led to the countdown has already
        // started ONVIF.
        RtspStart("config.xml", RtspGetPort(), 0, "video", "audio");
    }
    // No port at all could be bound: try again later rather than serve
    // nothing until the next network change.
    if (rtsp_kit_port() == 0) {
        printf("RTSP: no port to serve on, trying again in %d s\n", kRtspRetryPasses / 2);
        g_rtspRetryPasses = kRtspRetryPasses;
    } else {
        g_rtspRetryPasses = 0;
    }
    return 0;
}

int Init_NetWork()
{
    if (runNetCfg.PublicInfo.NetType != 1) {
        Ez_Wifi_Init();
        APP_LOG_INFO(sta_scan() == -1 ? "scan failed!" : "scan ok!");
    }
    // The file decides which way the MAC address travels: without it the address of eth0 is read
    // into the configuration, with it the configured one is written to eth0.
    if (!Exists("/data/random_Number")) {
        MID_NET_Eth_Wifi_Get_Mac("eth0", runNetCfg.RJ45Info.MacAddr);
    } else {
        // eth0 is down while its MAC address changes, since many drivers refuse that on a running
        // interface. With no configured address the interface is only taken down and up again.
        MID_NET_Eth_Set_Down();
        if (runNetCfg.RJ45Info.MacAddr[0] != '\0')
            MID_NET_Eth_Set_Mac(runNetCfg.RJ45Info.MacAddr);
        MsSleep(100);
        MID_NET_Eth_Set_Up();
    }
    if (!SoftRestartMarked()) {
        Orv_PlayAudioFile(PROMPT_READY, 2000000);
        APP_LOG_INFO("--- Normal startup");
    } else {
        APP_LOG_INFO("--- Abnormal startup ");
    }
    NetStatus_Clear(~0u);
    g_wiredLink = -1;
    // Offering the stored network as the pending one lets the supervisor rejoin it without a card
    // or QR code. If none is stored, the name stays empty and Get_Ssid_Check opens the access
    // point.
    SetPending(runNetCfg.WifiInfo.Ssid, runNetCfg.WifiInfo.Passwd);
    return 0;
}

// Acts on the change only: once the wired bit is set, later passes return early until the link
// drops and clears it.
int Ethenet_Check()
{
    const int link = MID_NET_Eth0_Is_Up() == 1 ? 1 : 0;
    if (link != g_wiredLink) {
        g_wiredLink = link;
        APP_LOG_INFO("wired link %s (eth0)", link ? "up" : "down");
    }
    if (link == 0) {
        NetStatus_Clear(NET_STATUS_WIRED);
        return 0;
    }
    if (NetStatus_Get() & NET_STATUS_WIRED)
        return 0;
    // Wi-Fi loses its ready bit but keeps its linked bit. If the cable is pulled while wlan0 is
    // still up and linked, Wifi_Check then only has to redo the route instead of joining again.
    NetStatus_Clear(NET_STATUS_WIFI_READY);
    if (Eth0_Set_And_Get_Ip() != 0)
        return -1;
    Eth0_Save_Default_Gateway();
    return 0;
}

// With DHCP this succeeds even without a lease, as DhcpAddress falls back to the stored address.
// Only a fixed setup with an empty address returns -1; the wired bit then stays clear and the next
// pass tries again.
int Eth0_Set_And_Get_Ip()
{
    auto &rj = runNetCfg.RJ45Info;
    if (runNetCfg.PublicInfo.EnDHCP) {
        DhcpAddress("eth0", rj.IPAddr, sizeof rj.IPAddr, rj.Gateway);
    } else {
        if (rj.IPAddr[0] == '\0') {
            APP_LOG_ERROR("eth0 default ip is null no ip --!!!!!.");
            return -1;
        }
        MID_NET_Eth_Wifi_Set_Ip("eth0", WiredWithRule(rj.IPAddr).c_str());
    }
    NetStatus_Set(NET_STATUS_WIRED);
    return 0;
}

// Second half of the wired setup, run once eth0 has its address. wlan0 is taken down while the
// route is settled and brought up again near the end, except that a running access point is not
// taken down.
int Eth0_Save_Default_Gateway()
{
    auto &rj = runNetCfg.RJ45Info;
    if (Ez_Get_Wifi_Mode() != WIFI_MODE_AP)
        MID_NET_Wifi_Set_Down();
    char mac[24] = {};
    // A complete MAC address such as "aa:bb:cc:dd:ee:ff" has 17 characters, so only a missing or
    // shortened entry is filled in.
    if (MID_NET_Eth_Wifi_Get_Mac("eth0", mac) == 0 && strlen(rj.MacAddr) < 17)
        snprintf(rj.MacAddr, sizeof rj.MacAddr, "%s", mac);
    MsSleep(50);
    if (runNetCfg.PublicInfo.EnDHCP) {
        char gw[INET_ADDRSTRLEN] = {};
        MID_NET_Get_GateWay(gw);
        // The gateway also serves as name server. A text of 7 characters or fewer counts as no
        // gateway and leaves both stored values alone.
        if (strlen(gw) > 7) {
            snprintf(rj.Gateway, sizeof rj.Gateway, "%s", gw);
            snprintf(rj.Dns, sizeof rj.Dns, "%s", gw);
        }
    } else {
        MID_NET_Set_Default_Route(WiredWithRule(rj.Gateway).c_str(), "eth0");
    }
    NetStatus_Set(NET_STATUS_RESTART_STREAMS);
    WriteNetStatusFile("net");
    if (!ConsumeRestartMarker())
        Orv_PlayAudioFile(PROMPT_CABLE_CONNECTED, 2000000);
    runNetCfg.PublicInfo.NetAudioEnable = 1;
    ORV_ISP_SetAeAttr(10);
    MID_NET_Dhcpc_Stop();
    MID_NET_Wifi_Set_Up();
    // Saved last, so the file gets the gateway, name server and MAC address gathered above.
    NetCfgSave();
    return 0;
}

// The pending pair is emptied first: Get_Ssid_Check takes a pending name in access-point mode as
// the signal to stop the access point.
int Wifi_Ap_Start()
{
    Ap_Qr_Ssid[0] = '\0';
    Ap_Qr_Passwd[0] = '\0';
    SoftApParam ap{};
    // The prefix has 7 characters and at most 24 of the UID follow, so the name is at most 31
    // characters and fills the limit of 32 with its terminator.
    if (runSystemCfg.DeviceInfo.UID[0] != '\0')
        snprintf(ap.Ssid, 32, "IPC_AP_%.24s", runSystemCfg.DeviceInfo.UID);
    else
        snprintf(ap.Ssid, sizeof ap.Ssid, "AP_IPC_Gun_Test");
    snprintf(ap.Passwd, sizeof ap.Passwd, "%s", NetSoftApPassphrase());
    MID_NET_Wifi_Ap_Start(&ap);
    WriteNetStatusFile("AP");
    NetStatus_Set(NET_STATUS_AP);
    return 0;
}

// The first line gives the network name and the second the pass phrase. Only the first word of
// each line counts, so neither can contain a blank. Returns 0 only if a name was found.
int Get_Sdcard_Wifi()
{
    FILE *f = fopen(RootPath("/mnt/sdcard/wifi.txt").c_str(), "r");
    if (f == nullptr) {
        printf("fail to read wifi.txt\n");
        return -1;
    }
    // The file names the whole network: a file without a pass phrase line
    // is an open network, not one to join with a pass phrase from before.
    SetPending("", "");
    char line[256];
    char word[256];
    for (int n = 0; n < 2 && fgets(line, sizeof line, f) != nullptr; n++) {
        // sscanf leaves word untouched on a blank line. Without this reset a blank second line
        // would hand the network name on as the pass phrase.
        word[0] = '\0';
        sscanf(line, "%255s", word);
        if (n == 0)
            snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", word);
        else
            snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", word);
    }
    fclose(f);
    return Ap_Qr_Ssid[0] != '\0' ? 0 : -1;
}

// Takes one frame, lets an external decoder write its text to a file and parses the first line of
// that. The setting of 90 stays after a failed scan; it returns to 10 when a code is accepted or a
// connection completes.
int Orv_Scan_QRcode()
{
    ORV_ISP_SetAeAttr(90);
    if (EZ_MID_MPP_CAP_YUV_Frame(1, "/tmp/snap.yuv") != 0)
        return -1;
    std::string cmd = ShellQuote(RootCmdPath("/app/scan_yuv")) + " " + ShellQuote(RootCmdPath("/tmp/snap.yuv")) +
                      " 640 360 > " + ShellQuote(RootCmdPath("/tmp/wifi_info.txt"));
    if (Run(cmd) != 0)
        return -1;
    FILE *f = fopen(RootPath("/tmp/wifi_info.txt").c_str(), "r");
    if (f == nullptr) {
        APP_LOG_ERROR("QR file open failed! ");
        return -1;
    }
    char line[256] = {};
    // An empty result file means no text was decoded; the empty line then makes Orv_Parse_QRText
    // return -1.
    if (fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\r\n")] = '\0';
    return Orv_Parse_QRText(line);
}

// Accepts two kinds of text, the recorder pairing form being tested first. Pairing writes the
// Wi-Fi settings at once and switches both interfaces to fixed addresses. A plain network code
// only fills the pending pair, and Wlan0_Save_Default_Gateway stores it after the join has worked.
int Orv_Parse_QRText(const char *line)
{
    if (line == nullptr || line[0] == '\0')
        return -1;
    if (strstr(line, "111A") != nullptr) {
        // Recorder pairing: the recorder's UID follows the first quotation mark.
        const char *q = strchr(line, '"');
        if (q == nullptr || strlen(q + 1) < 20)
            return -1;
        auto &wifi = runNetCfg.WifiInfo;
        snprintf(wifi.Ssid, sizeof wifi.Ssid, "LINKRX%.20s", q + 1);
        snprintf(wifi.Passwd, sizeof wifi.Passwd, "%s", NetPairPassphrase());
        SetPending(wifi.Ssid, wifi.Passwd);
        snprintf(wifi.IPAddr, sizeof wifi.IPAddr, "192.168.147.100");
        snprintf(wifi.Gateway, sizeof wifi.Gateway, "192.168.147.1");
        snprintf(runNetCfg.RJ45Info.IPAddr, sizeof runNetCfg.RJ45Info.IPAddr, "192.168.1.100");
        snprintf(runNetCfg.RJ45Info.Gateway, sizeof runNetCfg.RJ45Info.Gateway, "192.168.1.1");
        runNetCfg.PublicInfo.EnDHCP = 0;
        return 0;
    }
    // The search also matches inside ssid=", as that contains the same characters. The name runs
    // to the next quotation mark, or to the end of the line if there is none.
    const char *sid = strstr(line, "sid=\"");
    if (sid == nullptr)
        return -1;
    sid += 5;
    size_t len = strcspn(sid, "\"");
    if (len > 159)
        len = 159;
    std::string ssid(sid, len);
    std::string psk;
    const char *p = strstr(line, "psk=");
    if (p != nullptr) {
        p += 4;
        // The value ends at a blank, a tab or the end of the line, and its last character is
        // dropped as a delimiter: psk=secret12; gives secret12. Without a psk= part the pass
        // phrase stays empty.
        psk.assign(p, strcspn(p, " \t"));
        if (!psk.empty())
            psk.pop_back();
    }
    // Names that do not fit are refused here because SetPending would cut them silently, and the
    // join would then use the wrong credentials.
    if (ssid.size() >= sizeof Ap_Qr_Ssid || psk.size() >= sizeof Ap_Qr_Passwd) {
        APP_LOG_ERROR("QR code network name or pass phrase too long");
        return -1;
    }
    SetPending(ssid.c_str(), psk.c_str());
    return 0;
}

// Makes sure there is a network to join. With a name pending it only stops a running access point,
// clearing the way for Wifi_Check. With none, station mode is turned into an access point, and
// then each pass looks for credentials on the card and, failing that, through the camera.
int Get_Ssid_Check()
{
    bool pending = Ap_Qr_Ssid[0] != '\0';
    switch (Ez_Get_Wifi_Mode()) {
    case WIFI_MODE_AP:
        if (pending) {
            MID_NET_Wifi_Ap_Stop();
            NetStatus_Clear(NET_STATUS_AP);
            return 0;
        }
        break;
    case WIFI_MODE_STA:
        if (pending)
            return 0;
        sta_disable();
        sleep(3);
        APP_LOG_INFO("-AP start!----");
        Wifi_Ap_Start();
        break;
    default:
        if (pending)
            return 0;
        break;
    }
    if (Exists("/mnt/sdcard/wifi.txt") && Get_Sdcard_Wifi() == 0) {
        Orv_PlayAudioFile(PROMPT_WIFI_RECEIVED, 1000000);
        MID_NET_Wifi_Ap_Stop();
        NetStatus_Clear(NET_STATUS_AP);
        return 0;
    }
    // With a cable plugged in the camera is not used for scanning; a card file is still accepted
    // above.
    if (MID_NET_Eth0_Is_Up() == 1)
        return 0;
    if (Orv_Scan_QRcode() != 0)
        return 0;
    Hint_StartOver();
    Orv_PlayAudioFile(PROMPT_WIFI_RECEIVED, 1000000);
    ORV_ISP_SetAeAttr(10);
    MID_NET_Wifi_Ap_Stop();
    NetStatus_Clear(NET_STATUS_AP);
    return 0;
}

int Wait_Wifi_Link()
{
    for (int i = 0; i < 20; i++) {
        if (MID_NET_Wifi_Is_Link() == 1)
            return 0;
        sleep(1);
    }
    return -1;
}

// First half of the Wi-Fi setup: waits for the link, then sets the address. It raises only the
// linked bit; a later Wifi_Check sees that bit without the ready bit and calls
// Wlan0_Save_Default_Gateway for the rest.
int Wlan0_Wait_ConnectStatus()
{
    if (Wait_Wifi_Link() != 0)
        return -1;
    auto &wifi = runNetCfg.WifiInfo;
    if (runNetCfg.PublicInfo.EnDHCP) {
        DhcpAddress("wlan0", wifi.IPAddr, sizeof wifi.IPAddr, wifi.Gateway);
    } else {
        if (wifi.IPAddr[0] == '\0') {
            APP_LOG_ERROR("wlan0 default ip is null no ip --!!!!!.");
            return -1;
        }
        MID_NET_Eth_Wifi_Set_Ip("wlan0", wifi.IPAddr);
    }
    NetStatus_Set(NET_STATUS_WIFI_LINKED);
    return 0;
}

// eth0 is down while the gateway is read and the route set, so its own default route cannot be
// picked up instead; it comes up again before the settings are saved.
int Wlan0_Save_Default_Gateway()
{
    auto &wifi = runNetCfg.WifiInfo;
    MID_NET_Eth_Set_Down();
    MsSleep(50);
    bool routed = false;
    if (runNetCfg.PublicInfo.EnDHCP) {
        char gw[INET_ADDRSTRLEN] = {};
        MID_NET_Get_GateWay(gw);
        if (strlen(gw) > 7) {
            snprintf(wifi.Gateway, sizeof wifi.Gateway, "%s", gw);
            snprintf(wifi.Dns, sizeof wifi.Dns, "%s", gw);
            routed = true;
        } else {
            APP_LOG_INFO("wpa is exit wifi is connect and etho down ");
        }
    }
    // Reached with fixed addressing and also when DHCP gave no usable gateway; both use the stored
    // one.
    if (!routed)
        MID_NET_Set_Default_Route(wifi.Gateway, "wlan0");
    char mac[24] = {};
    if (MID_NET_Eth_Wifi_Get_Mac("wlan0", mac) == 0 &&
        (strlen(wifi.MacAddr) <= 16 || strcmp(wifi.MacAddr, mac) != 0))
        snprintf(wifi.MacAddr, sizeof wifi.MacAddr, "%s", mac);
    // The credentials are stored only now that they have led to a link, so a failed join does not
    // overwrite the last working network.
    if (Ap_Qr_Ssid[0] != '\0') {
        snprintf(wifi.Passwd, sizeof wifi.Passwd, "%s", Ap_Qr_Passwd);
        snprintf(wifi.Ssid, sizeof wifi.Ssid, "%s", Ap_Qr_Ssid);
    }
    NetStatus_Set(NET_STATUS_WIFI_READY | NET_STATUS_RESTART_STREAMS);
    WriteNetStatusFile("wifi");
    // The marker is tested first, so it is used up even when the prompt is switched off.
    // NetAudioEnable at 0 silences just this connection, as it is set back to 1 below.
    if (!ConsumeRestartMarker() && runNetCfg.PublicInfo.NetAudioEnable != 0)
        Orv_PlayAudioFile(PROMPT_WIFI_CONNECTED, 2000000);
    runNetCfg.PublicInfo.NetAudioEnable = 1;
    ORV_ISP_SetAeAttr(10);
    MID_NET_Dhcpc_Stop();
    MsSleep(20);
    MID_NET_Eth_Set_Up();
    NetCfgSave();
    return 0;
}

// Moves the join one stage per pass. With wlan0 down it connects and gets an address; with wlan0
// up and only linked it sets the route; with both bits set nothing is left to do. It stays out of
// the way while the cable is in use, no name is pending or the access point runs.
int Wifi_Check()
{
    uint32_t st = NetStatus_Get();
    if ((st & NET_STATUS_WIRED) || Ap_Qr_Ssid[0] == '\0' || Ez_Get_Wifi_Mode() == WIFI_MODE_AP)
        return -1;
    switch (MID_NET_Wifi_Is_Up()) {
    case 0:
        MID_NET_Wifi_OnDisConnect();
        if (MID_NET_Wifi_Connect() != 0)
            return -1;
        if (Wlan0_Wait_ConnectStatus() == 0)
            return 0;
        printf("------> %s,%d\n", __func__, __LINE__);
        // Dropping the bit and the connection sends the next attempt through the full join again.
        NetStatus_Clear(NET_STATUS_WIFI_LINKED);
        MID_NET_Wifi_DisConnect();
        return -1;
    case 1:
        if ((st & NET_STATUS_WIFI_LINKED) && (st & NET_STATUS_WIFI_READY))
            return 0;
        if (st & NET_STATUS_WIFI_LINKED)
            return Wlan0_Save_Default_Gateway();
        // wlan0 is up but was not linked by this code, so it is taken down and a later pass starts
        // from the first case.
        MID_NET_Wifi_Set_Down();
        return 0;
    default:
        printf(" wlan0 not exit pls put wlan0 up \n");
        return 0;
    }
}

// Short form of Eth0_Save_Default_Gateway for a settings request: it plays no prompt and saves
// nothing. Under DHCP the route is left alone and the result is 0.
int Net_Set_Eth0_Default_Gateway()
{
    bool apRunning = Ez_Get_Wifi_Mode() == WIFI_MODE_AP;
    if (!apRunning)
        MID_NET_Wifi_Set_Down();
    MsSleep(50);
    int rc = 0;
    if (!runNetCfg.PublicInfo.EnDHCP)
        rc = MID_NET_Set_Default_Route(WiredWithRule(runNetCfg.RJ45Info.Gateway).c_str(), "eth0");
    NetStatus_Set(NET_STATUS_RESTART_STREAMS);
    MID_NET_Wifi_Set_Up();
    return rc;
}

int Net_Set_Wlan0_Default_Gateway()
{
    MID_NET_Eth_Set_Down();
    MsSleep(20);
    int rc = 0;
    if (!runNetCfg.PublicInfo.EnDHCP) {
        rc = MID_NET_Set_Default_Route(runNetCfg.WifiInfo.Gateway, "wlan0");
        MsSleep(20);
    }
    MID_NET_Eth_Set_Up();
    return rc;
}

int Wifi_Wpa_Init()
{
    // The next Wifi_Check joins the new network from scratch.
    MID_NET_Wifi_Set_Down();
    return 0;
}

// Request 1: stays pending when the interface refuses the address or mask.
static bool ApplyWiredSettings()
{
    auto &rj = runNetCfg.RJ45Info;
    MID_NET_Eth_Set_Down();
    MsSleep(50);
    MID_NET_Eth_Set_Up();
    if (MID_NET_Eth_Wifi_Set_Ip("eth0", WiredWithRule(rj.IPAddr).c_str()) != 0) {
        APP_LOG_ERROR("set ip fail");
        return false;
    }
    // Set as soon as the address is accepted, so that Ethenet_Check does not run its own setup
    // over it.
    NetStatus_Set(NET_STATUS_WIRED);
    if (MID_NET_Eth_Wifi_Set_MaskIp("eth0", rj.NetMask) != 0) {
        APP_LOG_ERROR("set netmask fail");
        return false;
    }
    // From here on failures are only logged: a bad name server or gateway does not keep the
    // request pending.
    if (MID_NET_Set_Dns(rj.Dns) != 0)
        APP_LOG_ERROR("set dns fail");
    if (Net_Set_Eth0_Default_Gateway() < 0)
        APP_LOG_ERROR("save eth0 gw fail");
    return true;
}

// Failures are logged and the remaining steps still run. With setIp false the address on wlan0
// stays as it is, while mask, name server and route handling still follow.
static void ApplyWifiAddressing(bool setIp)
{
    auto &wifi = runNetCfg.WifiInfo;
    if (setIp && MID_NET_Eth_Wifi_Set_Ip("wlan0", wifi.IPAddr) != 0)
        APP_LOG_ERROR("set ip fail");
    if (MID_NET_Eth_Wifi_Set_MaskIp("wlan0", wifi.NetMask) != 0)
        APP_LOG_ERROR("set netmask fail");
    if (MID_NET_Set_Dns(wifi.Dns) != 0)
        APP_LOG_ERROR("set dns fail");
    if (Net_Set_Wlan0_Default_Gateway() < 0)
        APP_LOG_ERROR("save wlan0 gw fail");
}

int Net_Setting_Process()
{
    static uint64_t refused = 0; // the request last refused, and when
    static std::chrono::steady_clock::time_point refusedAt;
    uint64_t pending = g_net_setting_cmd.load();
    const auto cmd = static_cast<uint8_t>(pending);
    if (cmd == NET_SET_NONE)
        return 0;
    const auto now = std::chrono::steady_clock::now();
    // The whole word is compared, count included, so sending the same command again is tried at
    // once instead of waiting out the 10 s.
    if (pending == refused && now - refusedAt < kRefusedRetry)
        return -1;
    // Done with this request, unless a new one came meanwhile.
    auto consume = [pending] {
        // Clears the command but keeps the count, so 0x0402 becomes 0x0400. If a newer request has
        // replaced the word, the exchange fails and that request stays for the next pass.
        uint64_t expected = pending;
        g_net_setting_cmd.compare_exchange_strong(expected, pending & ~uint64_t{0xFF});
    };
    if (cmd == NET_SET_ETH0) {
        if (!ApplyWiredSettings()) {
            // Logged on the first refusal of a request only, not on each retry.
            if (pending != refused)
                APP_LOG_ERROR("wired settings refused: tried again every %d s until replaced",
                              static_cast<int>(kRefusedRetry.count()));
            refused = pending;
            refusedAt = now;
            return -1;
        }
        consume();
    }
    if (cmd == NET_SET_WLAN0) {
        // Unlike the wired request, the Wi-Fi ones are consumed before they are applied, so they
        // are tried once whatever the outcome.
        consume();
        APP_LOG_INFO("Net Setting proc... wlan0 param start.");
        ApplyWifiAddressing(true);
        APP_LOG_INFO("Set wlan0 param end.");
    }
    if (cmd == NET_SET_WIFI_NEW) {
        consume();
        ApplyWifiAddressing(runNetCfg.PublicInfo.EnDHCP == 0);
        APP_LOG_INFO("set wifi param..ssid=%s,dhcp=%d.", Ap_Qr_Ssid, runNetCfg.PublicInfo.EnDHCP);
        // A new join is forced only when the pending name differs from the stored one. In station
        // mode wlan0 is taken down for Wifi_Check to start over; in access-point mode the pending
        // name makes Get_Ssid_Check stop the access point.
        if (Ap_Qr_Ssid[0] != '\0' && strcmp(Ap_Qr_Ssid, runNetCfg.WifiInfo.Ssid) != 0) {
            if (Ez_Get_Wifi_Mode() != WIFI_MODE_AP) {
                Wifi_Wpa_Init();
            } else {
                MID_NET_Wifi_Wpa_Stop();
                MsSleep(200);
                MID_NET_Wifi_Set_Up();
            }
        }
    }
    return 0;
}

int Manual_Set_Dhcp(const char *ifname)
{
    runNetCfg.PublicInfo.EnDHCP = 1;
    MID_NET_Eth_Dhcpc_Start();
    sleep(3);
    MID_NET_Eth_Stop_Service();
    std::string ip = ReadIp(ifname);
    if (ip.size() < 7)
        return -1;
    bool wired = strcmp(ifname, "eth0") == 0;
    char *stored = wired ? runNetCfg.RJ45Info.IPAddr : runNetCfg.WifiInfo.IPAddr;
    // Only a changed address is stored and logged. It is put on the interface either way, and the
    // function called below settles the route, requests the stream restart and saves the
    // configuration.
    if (ip != stored) {
        snprintf(stored, 16, "%s", ip.c_str());
        APP_LOG_INFO(wired ? "Manual eth0 set dhcp ip ok " : "Manual wlan0 set dhcp ip ok ");
    }
    MID_NET_Eth_Wifi_Set_Ip(ifname, stored);
    if (wired)
        Eth0_Save_Default_Gateway();
    else
        Wlan0_Save_Default_Gateway();
    return 0;
}

int ipv4_str2prefixlen(const char *mask)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (mask == nullptr || sscanf(mask, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return 0;
    uint32_t m = (a << 24) | (b << 16) | (c << 8) | d;
    int n = 0;
    // The limit on n is tested first, which keeps the shift at 31 or less; shifting a 32-bit value
    // by 32 is undefined.
    while (n < 32 && (m & (0x80000000u >> n)))
        n++;
    return n;
}

int ipv4_prefixlen2str(int len, char *out)
{
    if (out == nullptr || len > 32)
        return -1;
    uint32_t m = len <= 0 ? 0 : (len == 32 ? 0xffffffffu : ~(0xffffffffu >> len));
    sprintf(out, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
    return 0;
}

