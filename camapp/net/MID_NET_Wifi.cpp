/*
 * Configures the wired and wireless interfaces: addresses, routes, name servers, DHCP clients,
 * joining a network and running an access point. Addresses and link state go through netif_ioctl;
 * most other work runs shell commands through Run, and probes send their output to a scratch file
 * that is parsed under that file's lock. Joining writes a supplicant file and then enables the
 * station library, whose events arrive in Ez_Wifi_Event_Callback and fill the shared scan list.
 * g_Wifi_Mode records whether station or access point was last enabled, so it has to follow each
 * switch.
 */
#include "MID_NET_Wifi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GPIOControl.h"
#include "net_state.h"
#include "Random_Uid_Mac.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "mid_utils.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "netif.h"
#include "root_path.h"
#include "shell_quote.h"
#include "softap.h"
#include "wifi_sta.h"
#include "sleep.h"

// Changes only after the library call for the new mode; MID_NET_Wifi_Set_Wpa reads it to decide
// whether a station must be disabled first.
static int g_Wifi_Mode = WIFI_MODE_AP_STOPPED;
// Calls of MID_NET_Wifi_Retset that still pass without a check.
static int wifi_cnt = 5;

// Scan results last delivered to the station call-back; replaced on the
// library's thread while a scan list may be read.
static std::mutex g_scanLock;
static scan_info g_scanInfo;

static const char *kWpaConf = "/data/wifi/wpa_supplicant.conf";

namespace {

int Run(const std::string &cmd, const char *pattern = "")
{
    int found = 0;
    return MID_UTILS_EXEC_CMD_EX(cmd.c_str(), pattern, &found);
}

// A sandbox path quoted for a command line.
std::string Q(const char *absPath) { return ShellQuote(RootCmdPath(absPath)); }

FILE *OpenRooted(const char *absPath, const char *mode) { return fopen(RootPath(absPath).c_str(), mode); }

// Each probe's scratch file under /tmp is shared by every thread that runs the
// probe (the supervisor, the status light, the servers): a probe holds the
// file's lock from the command that writes it to the end of its read, or
// another thread's `cmd > file` empties it mid-read (a plugged-in cable then
// reads as pulled out and every server restarts).
std::mutex &ScratchLock(const std::string &absPath)
{
    static std::mutex mapLock;
    static std::map<std::string, std::mutex> locks;
    std::lock_guard<std::mutex> g(mapLock);
    // The map creates a missing lock on first use and never moves or removes an entry, so the
    // reference stays valid after mapLock is dropped.
    return locks[absPath];
}

void FillIfName(struct ifreq &ifr, const char *name)
{
    memset(&ifr, 0, sizeof ifr);
    // Names are cut to IFNAMSIZ - 1 characters; the cleared structure supplies the terminator that
    // strncpy leaves out for a long name.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
}

// First line of a file containing needle: 1 found, 0 not, -1 unreadable.
int FileHasLine(const char *absPath, const char *needle)
{
    FILE *f = OpenRooted(absPath, "r");
    if (f == nullptr)
        return -1;
    char line[256];
    int found = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, needle) != nullptr) {
            found = 1;
            break;
        }
    fclose(f);
    return found;
}

// A text that goes into a supplicant or hostapd configuration line must not
// be able to end the line or the quoted value and add directives.
bool PrintableAscii(const char *s, bool allowQuote)
{
    // Control characters, line breaks and bytes above 0x7e are refused, and quotes too unless the
    // caller allows them. An empty text passes.
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c > 0x7e || (!allowQuote && c == '"'))
            return false;
    }
    return true;
}

// ssid="name" when the name is plain text, else the hex form the supplicant
// also accepts (ssid=4142...), so any SSID of up to 32 bytes can be joined.
std::string SupplicantSsid(const char *ssid)
{
    // A quote or backslash in the name also leads to the hex form: the three characters a"b become
    // ssid=612262, without quotes.
    if (PrintableAscii(ssid, false) && strchr(ssid, '\\') == nullptr)
        return std::string("ssid=\"") + ssid + "\"";
    std::string hex = "ssid=";
    char b[3];
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(ssid); *p; ++p) {
        snprintf(b, sizeof b, "%02x", *p);
        hex += b;
    }
    return hex;
}

// The supplicant and access-point files hold keys: owner only, as the
// settings files.
int WriteWholeFile(const char *absPath, const std::string &text)
{
    const std::string path = RootPath(absPath);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The mode given to open counts only for a file it creates, so fchmod narrows one that already
    // existed. A short write counts as failure, and as the file was emptied at open, its old
    // content is gone by then.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the expression so that the descriptor is closed even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

// The psk line: a pass phrase of 8 to 63 characters quoted, or the raw key as
// 64 hex digits unquoted; the supplicant refuses the whole file for anything
// else. Empty when the key is neither.
std::string SupplicantPsk(const char *key)
{
    const size_t len = strlen(key);
    if (len >= 8 && len <= 63)
        return std::string("psk=\"") + key + "\"";
    if (len == 64 && std::all_of(key, key + len, [](char c) { return isxdigit(static_cast<unsigned char>(c)); }))
        return std::string("psk=") + key;
    return {};
}

int ParseQuality(const char *line)
{
    const char *q = strstr(line, "Quality=");
    int a = 0, b = 0;
    if (q == nullptr || sscanf(q + 8, "%d/%d", &a, &b) != 2)
        return -1;
    // Turns a fraction into a percentage. The added 1 prevents a division by zero and keeps a full
    // reading just under 100: 70/70 gives 7000 / 71 = 98.
    return a * 100 / (b + 1);
}

} // namespace

int MID_NET_Is_Valid_Ip(const char *ip)
{
    in_addr a;
    return ip != nullptr && inet_pton(AF_INET, ip, &a) == 1 ? 1 : 0;
}

// Accepts a run of ones followed by zeros, with at least one of each. Returns 1 or 0.
int MID_NET_Is_Valid_Netmask(const char *mask)
{
    if (mask == nullptr || strcmp(mask, "0.0.0.0") == 0 || strcmp(mask, "255.255.255.255") == 0)
        return 0;
    // Rejects text that is no address, such as a number above 255, which the scan below would let
    // spill into its neighbour.
    if (inet_addr(mask) == INADDR_NONE)
        return 0;
    unsigned a, b, c, d;
    if (sscanf(mask, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return 0;
    uint32_t m = (a << 24) | (b << 16) | (c << 8) | d;
    uint32_t inv = ~m + 1;    // a run of leading ones leaves a single bit
    return inv != 0 && (inv & (inv - 1)) == 0 ? 1 : 0;
}

// The request selects address, netmask or broadcast address. One routine serves all three because
// ifreq keeps them in the same union. out needs INET_ADDRSTRLEN bytes and is left untouched on
// failure.
int get_ip_address(const char *name, char *out, unsigned long request)
{
    struct ifreq ifr;
    FillIfName(ifr, name);
    ifr.ifr_addr.sa_family = AF_INET;
    if (netif_ioctl(request, &ifr) < 0) {
        APP_LOG_ERROR("get ip err!");
        return -1;
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    inet_ntop(AF_INET, &sin->sin_addr, out, INET_ADDRSTRLEN);
    return 0;
}

// Counterpart of get_ip_address for the three set requests. It checks only that the text is an
// IPv4 address; whether it makes a netmask is the caller's test.
int set_ip_addr(const char *name, const char *ip, unsigned long request)
{
    if (!MID_NET_Is_Valid_Ip(ip)) {
        APP_LOG_ERROR("ip was invalid!");
        return -1;
    }
    APP_LOG_INFO("ip is valid and to set!");
    struct ifreq ifr;
    FillIfName(ifr, name);
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    if (netif_ioctl(request, &ifr) < 0) {
        APP_LOG_ERROR("ioctl:set ip error!");
        return -1;
    }
    return 0;
}

// Returns -1 from the function that uses it. The do/while form makes it a single statement, so it
// also works in an unbraced if.
#define NET_ARGS_OR_FAIL(cond)                       \
    do {                                             \
        if (!(cond)) {                               \
            APP_LOG_ERROR("invalid argument");       \
            return -1;                               \
        }                                            \
    } while (0)

int MID_NET_Eth_Wifi_Get_Ip(const char *name, char *out)
{
    NET_ARGS_OR_FAIL(name && out);
    return get_ip_address(name, out, SIOCGIFADDR);
}

int MID_NET_Eth_Wifi_Get_MaskIp(const char *name, char *out)
{
    NET_ARGS_OR_FAIL(name && out);
    return get_ip_address(name, out, SIOCGIFNETMASK);
}

int MID_NET_Eth_Wifi_Get_BroadCastIp(const char *name, char *out)
{
    NET_ARGS_OR_FAIL(name && out);
    return get_ip_address(name, out, SIOCGIFBRDADDR);
}

int MID_NET_Eth_Wifi_Set_Ip(const char *name, const char *ip)
{
    NET_ARGS_OR_FAIL(name && ip);
    return set_ip_addr(name, ip, SIOCSIFADDR);
}

int MID_NET_Eth_Wifi_Set_MaskIp(const char *name, const char *mask)
{
    NET_ARGS_OR_FAIL(name && mask);
    if (!MID_NET_Is_Valid_Netmask(mask)) {
        APP_LOG_ERROR("net mask ip_addr is invalid!");
        return -1;
    }
    return set_ip_addr(name, mask, SIOCSIFNETMASK);
}

int MID_NET_Eth_Wifi_Set_BroadCastIp(const char *name, const char *ip)
{
    NET_ARGS_OR_FAIL(name && ip);
    return set_ip_addr(name, ip, SIOCSIFBRDADDR);
}

// Writes up to 24 bytes to out, so a buffer for just the 17 characters and the terminator is below
// the size given to snprintf. Null arguments give -2, a failed request -1.
int MID_NET_Eth_Wifi_Get_Mac(const char *name, char *out)
{
    if (name == nullptr || out == nullptr)
        return -2;
    struct ifreq ifr;
    FillIfName(ifr, name);
    // The flags themselves are not used: the request shows that the interface can be queried
    // before the address is asked for.
    if (netif_ioctl(SIOCGIFFLAGS, &ifr) < 0) {
        APP_LOG_ERROR("--Get mac ifr failed --! .");
        return -1;
    }
    if (netif_ioctl(SIOCGIFHWADDR, &ifr) < 0) {
        APP_LOG_ERROR("--Get mac name failed --! .");
        return -1;
    }
    const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    snprintf(out, 24, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

// Asks the driver for the link through ethtool: 1 with a link, 0 without, negative when the
// request fails. Callers must not treat a non-zero result as a link.
int MID_NET_Eth_Link_Status()
{
    struct ifreq ifr;
    FillIfName(ifr, "eth0");
    ethtool_value edata{};
    edata.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char *>(&edata);
    int rc = netif_ioctl(SIOCETHTOOL, &ifr);
    if (rc < 0) {
        APP_LOG_ERROR("-%s get eth status failed -!", "eth0");
        return rc;
    }
    return static_cast<int>(edata.data);
}

// 1 up, 0 down or unknown, or the runner's non-zero status.
static int InterfaceIsUp(const char *ifname)
{
    char sys[64], tmp[64];
    snprintf(sys, sizeof sys, "/sys/class/net/%s/operstate", ifname);
    snprintf(tmp, sizeof tmp, "/tmp/%s_status.txt", ifname);
    // Taken before the command that fills the file and held until the return, after the file has
    // been read.
    std::lock_guard<std::mutex> g(ScratchLock(tmp));
    int rc = Run("cat " + Q(sys) + " > " + Q(tmp), "TOPARSE");
    if (rc != 0)
        return rc;
    FILE *f = OpenRooted(tmp, "r");
    if (f == nullptr)
        return 0;
    char line[256];
    int up = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        // The first line with either word decides. Since a failed command returns its own status,
        // callers compare the result with 1.
        if (strstr(line, "up") != nullptr) {
            up = 1;
            break;
        }
        if (strstr(line, "down") != nullptr)
            break;
    }
    fclose(f);
    return up;
}

int MID_NET_Eth0_Is_Up() { return InterfaceIsUp("eth0"); }
int MID_NET_Wifi_Is_Up() { return InterfaceIsUp("wlan0"); }

// Takes the first route that is both up and through a gateway. Without one the call still returns
// 0 and out holds the all-zero address, so a caller has to look at the text. out needs 16 bytes.
int MID_NET_Get_GateWay(char *out)
{
    FILE *f = OpenRooted("/proc/net/route", "r");
    if (f == nullptr) {
        APP_LOG_ERROR("fopen failed,INET (IPv4) not configured in this system!err!");
        return -1;
    }
    strcpy(out, "0.0.0.0");
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        char ifname[64];
        unsigned long dest = 0, gw = 0;
        unsigned flags = 0;
        // The table's heading does not scan as four fields and is passed over like a route without
        // a gateway.
        if (sscanf(line, "%63s\t%08lX\t%08lX\t%8X\t", ifname, &dest, &gw, &flags) == 4 &&
            (flags & (RTF_UP | RTF_GATEWAY)) == (RTF_UP | RTF_GATEWAY)) {
            in_addr a;
            // The kernel prints the address as a number in host order of the stored bytes, so the
            // parsed value is already in network order and needs no htonl.
            a.s_addr = static_cast<in_addr_t>(gw);
            strcpy(out, inet_ntoa(a));
            break;
        }
        APP_LOG_INFO("net search gateway failed!");
    }
    fclose(f);
    return 0;
}

// No name-server file yet (a first start) is nothing to report.
int MID_NET_Clean_Dns() { return Run("rm -f " + Q("/etc/resolv.conf")); }

int MID_NET_Set_Dns(const char *dns)
{
    if (dns == nullptr) {
        APP_LOG_ERROR("-%s param failed -!", __func__);
        return -1;
    }
    // A dotted IPv4 address has at most 15 characters, so 16 hold any valid one and the cleared
    // last byte ends the text.
    char ip[17] = {};
    strncpy(ip, dns, 16);
    if (!MID_NET_Is_Valid_Ip(ip)) {
        APP_LOG_ERROR("-%s param failed -!", __func__);
        return -1;
    }
    char text[64];
    // The given server comes first and the public one second, as a fallback for the resolver.
    snprintf(text, sizeof text, "nameserver %s \r\nnameserver 8.8.8.8", ip);
    if (WriteWholeFile("/etc/resolv.conf", text) != 0) {
        APP_LOG_ERROR("-%s open file failed -!", __func__);
        return -1;
    }
    APP_LOG_INFO("Set dns =%s, 8.8.8.8 ", ip);
    return 0;
}

int MID_NET_Get_Dns(char *out)
{
    if (out == nullptr) {
        APP_LOG_ERROR("-%s param failed -!", __func__);
        return -1;
    }
    FILE *f = OpenRooted("/etc/resolv.conf", "r");
    if (f == nullptr) {
        // No file: no name server was set yet (every LAN search asks).
        if (errno == ENOENT)
            APP_LOG_DEBUG("-%s fopen failed -!", __func__);
        else
            APP_LOG_ERROR_LIMITED("-%s fopen failed -! %s", __func__, strerror(errno));
        return -1;
    }
    char line[256] = {};
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "nameserver", 10) == 0)
            break;
    fclose(f);
    // out needs 16 bytes. It is cleared first, so it ends up empty when nothing follows the
    // keyword; 11 is the length of "nameserver " with its blank.
    memset(out, 0, 16);
    if (strlen(line) > 11)
        snprintf(out, 16, "%.15s", line + 11);
    return 0;
}

int MID_NET_Eth_Set_Up() { return Run("ifconfig eth0 up"); }
int MID_NET_Eth_Set_Down() { return Run("ifconfig eth0 down"); }
int MID_NET_Wifi_Set_Up() { return Run("ifconfig wlan0 up"); }
int MID_NET_Wifi_Set_Down() { return Run("ifconfig wlan0 down"); }

int MID_NET_Eth_Set_Mac(const char *mac)
{
    // The text comes from settings that outside commands can write, and it
    // ends up on a command line.
    if (mac == nullptr || !Mac_Text_Valid(mac)) {
        APP_LOG_ERROR("--MID_NET_Eth_Set_Mac- invalid mac");
        return -1;
    }
    std::string cmd = std::string("ifconfig eth0 hw ether ") + mac;
    APP_LOG_ERROR("--MID_NET_Eth_Set_Mac- Cmd=%s", cmd.c_str());
    return Run(cmd);
}

// The status of the route command is dropped, as there may be no default route to delete. The
// client runs in the background, so the result tells of its start and not of an address received.
int MID_NET_Eth_Dhcpc_Start()
{
    Run("route del default");
    return Run("udhcpc -b -i eth0 &");
}

int MID_NET_Wifi_Dhcpc_Start()
{
    Run("killall -9 udhcpc &");
    // The kill runs in the background; without this pause it could hit the client started next. It
    // also ends a client that serves eth0.
    MsSleep(200);
    int rc = Run("udhcpc -b -i wlan0 &");
    MsSleep(20);
    APP_LOG_INFO("---b- wifi dhcpc ---ret=%d.", rc);
    return rc;
}

int MID_NET_Dhcpc_Stop() { return Run("killall -9 udhcpc"); }

int MID_NET_Eth_Stop_Service()
{
    // Joined with | and not ||, so a failing command does not keep the others from running; the
    // result is non-zero if any of them was.
    return Run("ifconfig eth0 down") | Run("killall -9 udhcpd") | Run("ifconfig eth0 up");
}

// Ends the daemons of both Wi-Fi roles, access point and station, and leaves wlan0 down and eth0
// up. Callers that want wlan0 again have to raise it.
int MID_NET_Wifi_Stop_Service()
{
    int rc = Run("killall -9 udhcpd") | Run("killall -9 hostapd") | Run("killall -9 wpa_supplicant") |
             Run("ifconfig wlan0 down") | Run("ifconfig eth0 up");
    sleep(1);
    return rc;
}

int MID_NET_Wifi_Wpa_Stop()
{
    int rc = Run("ifconfig wlan0 down");
    MsSleep(100);
    rc |= Run("killall -9 wpa_supplicant") | Run("killall -9 udhcpc");
    if (rc != 0)
        APP_LOG_ERROR("Stop wpa failed!!!!");
    return rc;
}

// wlan0 is brought up for any mode; only mode 1 adds a cycle of down, sta_scan and up.
int MID_NET_Wifi_Mode_Set(int mode)
{
    int rc = Run("ifconfig wlan0 up");
    if (mode == 1)
        rc |= Run("ifconfig wlan0 down") | Run("sta_scan") | Run("ifconfig wlan0 up");
    return rc;
}

// Registers the event callback with the station library. The mode changes only on success, so a
// failed start leaves the earlier mode recorded.
int Ez_Wifi_Init()
{
    if (sta_enable(Ez_Wifi_Event_Callback) == -1) {
        APP_LOG_ERROR("enable sta failed!");
        return -1;
    }
    g_Wifi_Mode = WIFI_MODE_STA;
    APP_LOG_INFO("enable sta successed!");
    return 0;
}

int Ez_Get_Wifi_Mode() { return g_Wifi_Mode; }

void Ez_Wifi_Event_Callback(int event, int)
{
    static const char *const texts[] = {
        "wifi disconnected!", "go to scan_result!!", "start dhcp!", "network is not exist!",
        "password is wrong!", "connection is rejected!", "connection is aborted!", "unknown wifi event!",
    };
    // Keeps the index inside the eight texts.
    if (event < 0 || event > 7)
        return;
    APP_LOG_INFO("%s", texts[event]);
    // Only this event does more than log: the results are fetched into g_scanInfo, from which
    // MID_NET_Wifi_All_Ap_Scan copies.
    if (event == 1) {
        printf("------> go to scan_result\n");
        std::lock_guard<std::mutex> g(g_scanLock);
        sta_scan_results(&g_scanInfo);
    }
}

// Writes the file for the chosen security (0 WEP, 1 WPA, 2 open) and restarts the station.
// Everything is checked before the write, so a refused setting leaves both the old file and the
// running connection as they were.
int MID_NET_Wifi_Set_Wpa(const char *ifname, int security, const char *ssid, const char *key)
{
    // Only an open network may come without a key.
    if (ifname == nullptr || ssid == nullptr || (security != 2 && key == nullptr)) {
        APP_LOG_ERROR("Please assign dev essid and key for WPA setting.");
        return -1;
    }
    if (strlen(ssid) > 32 || (key != nullptr && !PrintableAscii(key, true))) {
        APP_LOG_ERROR("refused Wi-Fi settings: ssid or key not valid");
        return -1;
    }
    const char *path;
    std::string text;
    switch (security) {
    case 1: {
        std::string psk = SupplicantPsk(key);
        if (psk.empty()) {
            APP_LOG_ERROR("refused Wi-Fi settings: a key has 8 to 63 characters or 64 hex digits");
            return -1;
        }
        path = kWpaConf;
        text = "ctrl_interface=/data/wifi/wpa_supplicant\nupdate_config=1\nnetwork={\n" + SupplicantSsid(ssid) +
               "\npriority=1\n" + psk + "\n}\n";
        break;
    }
    case 0:
        path = "/etc/wpa-wep.conf";
        text = "ctrl_interface=/data/wifi/wpa_supplicant\nnetwork={\n" + SupplicantSsid(ssid) +
               "\nkey_mgmt=NONE\nwep_key0=\"" + key +
               "\"\nwep_key1=\nwep_key2=\nwep_tx_keyidx=0\npriority=5\nauth_alg=SHARED OPEN\n}\n";
        break;
    case 2:
        path = "/etc/wpa-none.conf";
        text = "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n" + SupplicantSsid(ssid) +
               "\nkey_mgmt=NONE\n}\n";
        break;
    default:
        APP_LOG_ERROR("unsupport wpa type!");
        return -1;
    }
    if (WriteWholeFile(path, text) != 0) {
        static const char *const errs[] = {"open file: wpa-wep.conf failed..",
                                           "open file: wpa-psk.conf failed..",
                                           "open file: wpa-none.conf failed.."};
        // security can index the texts because the switch has already returned for values outside
        // 0 to 2.
        APP_LOG_ERROR("%s", errs[security]);
        return -1;
    }
    if (security == 1)
        APP_LOG_INFO("....Connect wifi  =wpa_supplicant -B -Dnl80211 -i%s -c %s.", ifname, kWpaConf);
    // A running station is disabled first, so that the enable below starts it anew after the file
    // has changed.
    if (g_Wifi_Mode == WIFI_MODE_STA)
        sta_disable();
    int rc = Ez_Wifi_Init();
    printf("...Ez_Wifi_Init  =%d.\n", rc);
    return rc;
}

// While the marker file exists, the connect and failure prompts stay silent.
static bool SoftRestartMarked()
{
    return access(RootPath("/data/config/Soft_Restart").c_str(), F_OK) == 0;
}

// Joins the network held in Ap_Qr_Ssid and Ap_Qr_Passwd. A result of 0 means that the station was
// started; whether it joined is for MID_NET_Wifi_Is_Link to tell.
int MID_NET_Wifi_Connect()
{
    if (MID_NET_Wifi_Set_Wpa("wlan0", 1, Ap_Qr_Ssid, Ap_Qr_Passwd) != 0) {
        MID_NET_Wifi_Stop_Service();
        return -1;
    }
    Run("echo connect > " + Q("/tmp/net_status"));
    if (!SoftRestartMarked() && runNetCfg.PublicInfo.NetAudioEnable != 0)
        Orv_PlayAudioFile(PROMPT_WIFI_WAIT, 1000000);
    return 0;
}

int MID_NET_Wifi_OnDisConnect()
{
    NetStatus_Clear(NET_STATUS_WIFI_READY);
    NetStatus_Set(NET_STATUS_WIFI_LOST);
    MID_NET_Wifi_Stop_Service();
    sleep(1);
    return 0;
}

// Ends a failed attempt and prepares the next: the credentials in use are replaced by the saved
// ones, or left empty when no network is saved. The result is -1 in either case.
int MID_NET_Wifi_DisConnect()
{
    MID_NET_Wifi_Stop_Service();
    MsSleep(10);
    MID_NET_Wifi_Set_Up();
    if (!SoftRestartMarked() && runNetCfg.PublicInfo.NetAudioEnable != 0)
        Orv_PlayAudioFile(PROMPT_WIFI_FAILED, 1000000);
    Ap_Qr_Ssid[0] = '\0';
    Ap_Qr_Passwd[0] = '\0';
    if (runNetCfg.WifiInfo.Ssid[0] != '\0') {
        // Comes after the prompt above, so this failure is still announced and later attempts with
        // the saved network are quiet.
        runNetCfg.PublicInfo.NetAudioEnable = 0;
        snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", runNetCfg.WifiInfo.Ssid);
        snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", runNetCfg.WifiInfo.Passwd);
    }
    return -1;
}

// 1 when the supplicant reports a completed connection, 0 when it does not, -1 when the command
// fails or its output cannot be read.
int MID_NET_Wifi_Is_Link()
{
    std::string cmd = "wpa_cli -p " + Q("/data/wifi/wpa_supplicant") + " -iwlan0 status > " +
                      Q("/tmp/wlan0_link_st.txt");
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/wlan0_link_st.txt"));
    if (Run(cmd, "TOPARSE") != 0)
        return -1;
    return FileHasLine("/tmp/wlan0_link_st.txt", "COMPLETED");
}

int MID_NET_Wifi_Retset()
{
    // The first five calls only count down and report 0. The counter then stays at 0, so from the
    // sixth call on the adapter is really looked at.
    if (wifi_cnt != 0) {
        wifi_cnt--;
        return 0;
    }
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/wifi_exit.txt"));
    Run("ifconfig -a\t> " + Q("/tmp/wifi_exit.txt"), "TOPARSE");
    FILE *f = OpenRooted("/tmp/wifi_exit.txt", "r");
    if (f == nullptr) {
        APP_LOG_ERROR("%s  %d, error: %s", __func__, __LINE__, strerror(errno));
        return -1;
    }
    int rc = 0;
    // Takes a second scratch lock while the first is held. Code that needs both must keep this
    // order, or two threads could block each other. Only a clear "not linked" goes further; a
    // failed query is left as 0.
    if (MID_NET_Wifi_Is_Link() == 0) {
        rc = -1;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            if (strstr(line, "wlan0") != nullptr) {
                printf("wlan0 exit! \n");
                rc = 0;
                break;
            }
            printf("8188GTVU is bad  \n");
            GPIO_SetPinVal(13, 0);
            sleep(2);
            GPIO_SetPinVal(13, 1);
            break;
        }
    }
    fclose(f);
    return rc;
}

int MID_NET_Signal_Quality(int s)
{
    if (s >= -40)
        return 100;
    if (s >= -70)
        return (s + 70) * 26 / 10 + 20;
    if (s >= -90)
        return (s + 90) * 26 / 10;
    return 0;
}

// list needs room for MID_NET_WIFI_AP_MAX entries; further networks are dropped. The entries come
// from the last results the callback stored, so a failed scan still returns the earlier list.
int MID_NET_Wifi_All_Ap_Scan(WifiApEntry *list, int *count)
{
    if (list == nullptr || count == nullptr)
        return -2;
    *count = 0;
    printf("----> MID_NET_Wifi_All_Ap_Scan\n");
    APP_LOG_INFO(sta_scan() == -1 ? "scan failed!" : "scan ok!");
    // Taken only after sta_scan has returned, because the callback needs the same lock to store
    // new results.
    std::lock_guard<std::mutex> g(g_scanLock);
    printf("------> hotspot num: %d\n", g_scanInfo.num);
    int n = 0;
    for (int i = 0; i < g_scanInfo.num && n < MID_NET_WIFI_AP_MAX; i++) {
        const scan_entry &e = g_scanInfo.entries[i];
        WifiApEntry &out = list[n++];
        out.Channel = static_cast<uint8_t>(e.channel);
        out.Quality = static_cast<uint8_t>(MID_NET_Signal_Quality(e.signal));
        snprintf(out.Ssid, sizeof out.Ssid, "%s", e.ssid);
    }
    *count = n;
    return 0;
}

int MID_NET_Wifi_All_Ap_Scan2(WifiApEntry *list, int *count)
{
    if (list == nullptr || count == nullptr)
        return -2;
    *count = 0;
    printf("sta_enable wlan0 scan start\r");
    return 0;
}

// Despite the name, out receives the percentage from ParseQuality. With no quality line in the
// output the call still returns 0 and leaves out unchanged, so callers should set it beforehand.
int MID_NET_Wifi_Station_Get_Rssi(uint8_t *out)
{
    if (out == nullptr)
        return -2;
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/wifi_rssi.txt"));
    if (Run("iwconfig wlan0 >  " + Q("/tmp/wifi_rssi.txt"), "TOPARSE") != 0)
        return -1;
    FILE *f = OpenRooted("/tmp/wifi_rssi.txt", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        int q = ParseQuality(line);
        if (q >= 0) {
            *out = static_cast<uint8_t>(q);
            break;
        }
    }
    fclose(f);
    return 0;
}

// Looks for one network in a full scan and gives its quality in percent. As with the station's own
// value, 0 is also returned when the network is not found, with out untouched. Both functions
// share a scratch file and therefore a lock.
int MID_NET_Wifi_Get_Rssi(const char *ssid, uint8_t *out)
{
    if (ssid == nullptr || out == nullptr)
        return -2;
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/wifi_rssi.txt"));
    if (Run("iwlist wlan0 scan > " + Q("/tmp/wifi_rssi.txt"), "TOPARSE") != 0)
        return -1;
    FILE *f = OpenRooted("/tmp/wifi_rssi.txt", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    bool inCell = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        const char *e = strstr(line, "ESSID:\"");
        if (e != nullptr) {
            // Skips the 7 characters of ESSID:" and cuts at the next quote, so the comparison is
            // with the whole name and not a part of it.
            std::string name(e + 7);
            name = name.substr(0, name.find('"'));
            // Each name line switches the state, so a quality line counts only while the wanted
            // network was the last one named.
            inCell = name == ssid;
            if (inCell)
                APP_LOG_INFO("----- scan essid %s ok---!!", ssid);
            continue;
        }
        int q = inCell ? ParseQuality(line) : -1;
        if (q >= 0) {
            *out = static_cast<uint8_t>(q);
            break;
        }
    }
    fclose(f);
    return 0;
}

// Gives 1 for monitor, 3 for master and 2 for anything else. 2 is stored first and therefore also
// stands when the command fails or shows no mode.
int MID_NET_Wifi_Mode_Get(int *mode)
{
    if (mode == nullptr)
        return -2;
    *mode = 2;
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/wifi_mode.txt"));
    int rc = Run("iwconfig wlan0 > " + Q("/tmp/wifi_mode.txt"), "TOPARSE");
    if (rc != 0)
        return rc;
    FILE *f = OpenRooted("/tmp/wifi_mode.txt", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        const char *m = strstr(line, "Mode:");
        if (m == nullptr)
            continue;
        m += 5;
        if (strncasecmp(m, "Monitor", 7) == 0)
            *mode = 1;
        else if (strncasecmp(m, "Master", 6) == 0)
            *mode = 3;
        break;
    }
    fclose(f);
    return 0;
}

// Scans four times, keeps the strongest network that fits the name pattern and makes it the one to
// join, with the pairing pass phrase and a fixed address. Without a match the settings stay as
// they are, and the result is 0 as well. The call blocks for all four scans and one more second.
int MID_NET_Wifi_Get_Strongest_signal()
{
    std::string best;
    // Lower than any real level, so the first match always wins.
    int bestLevel = -1000;
    for (int round = 0; round < 4; round++) {
        FILE *p = popen("iwlist wlan0 scan", "r");
        if (p == nullptr) {
            printf("popen fails\r");
            return -1;
        }
        char line[256];
        std::string cell;
        while (fgets(line, sizeof line, p) != nullptr) {
            const char *e = strstr(line, "ESSID:\"");
            if (e != nullptr) {
                std::string name(e + 7);
                name = name.substr(0, name.find('"'));
                // Only names of exactly 23 characters that start with NVR qualify; for others cell
                // is emptied, so their level lines are ignored.
                cell = (name.rfind("NVR", 0) == 0 && name.size() == 23) ? name : "";
                continue;
            }
            const char *lv = strstr(line, "level=");
            if (!cell.empty() && lv != nullptr) {
                int level = atoi(lv + 6);
                if (level > bestLevel) {
                    bestLevel = level;
                    best = cell;
                }
                // One level per name: further level lines are skipped until the next matching
                // name.
                cell.clear();
            }
        }
        pclose(p);
    }
    if (!best.empty()) {
        snprintf(runNetCfg.WifiInfo.Ssid, sizeof runNetCfg.WifiInfo.Ssid, "%s", best.c_str());
        snprintf(runNetCfg.WifiInfo.Passwd, sizeof runNetCfg.WifiInfo.Passwd, "%s", NetPairPassphrase());
        // The same credentials go to the pair that MID_NET_Wifi_Connect reads, so the next connect
        // uses this network.
        snprintf(Ap_Qr_Ssid, sizeof Ap_Qr_Ssid, "%s", runNetCfg.WifiInfo.Ssid);
        snprintf(Ap_Qr_Passwd, sizeof Ap_Qr_Passwd, "%s", runNetCfg.WifiInfo.Passwd);
        snprintf(runNetCfg.WifiInfo.IPAddr, sizeof runNetCfg.WifiInfo.IPAddr, "192.168.147.100");
        snprintf(runNetCfg.WifiInfo.Gateway, sizeof runNetCfg.WifiInfo.Gateway, "192.168.147.1");
    }
    sleep(1);
    return 0;
}

int MID_NET_Wifi_Ap_Start(SoftApParam *ap)
{
    if (ap == nullptr)
        return -2;
    // Quotes are allowed because these lines are written without quoting; a line break is what
    // could add a directive, and that is refused.
    if (!PrintableAscii(ap->Ssid, true) || !PrintableAscii(ap->Passwd, true)) {
        APP_LOG_ERROR("refused access point settings: not plain text");
        return -1;
    }
    std::string text = std::string("interface=wlan0\nctrl_interface=/data/wifi/hostapd\nssid=") + ap->Ssid +
                       "\nwpa_passphrase=" + ap->Passwd +
                       "\ndriver=nl80211\nhw_mode=g\nignore_broadcast_ssid=0\nieee80211n=1\n"
                       "rsn_pairwise=CCMP\nchannel=1\nmacaddr_acl=0\ndtim_period=1\nauth_algs=1 \n"
                       "wpa=2\nwpa_key_mgmt=WPA-PSK\n";
    if (WriteWholeFile("/data/wifi/hostapd.conf", text) != 0)
        return -1;
    int rc = softap_set_ip_range("192.168.5.1", "192.168.5.100", "192.168.5.200");
    if (rc != 0) {
        APP_LOG_ERROR("set ip range failed, ret=%d", rc);
        return -1;
    }
    rc = softap_enable();
    // Only -1 counts as failure. Other values are returned as they are, with the mode already
    // switched to access point.
    if (rc == -1) {
        APP_LOG_ERROR("enable softap failed!");
        return rc;
    }
    g_Wifi_Mode = WIFI_MODE_AP;
    APP_LOG_INFO("enable softap successed!");
    return rc;
}

int MID_NET_Wifi_Ap_Stop()
{
    // Here 0 means that the access point is running; anything else leaves nothing to stop, and
    // g_Wifi_Mode keeps its value.
    if (is_softap_already_enabled() != 0)
        return 0;
    APP_LOG_INFO("hostapd and dnsmasq are running");
    int rc = softap_disable();
    g_Wifi_Mode = WIFI_MODE_AP_STOPPED;
    return rc;
}

// The gateway text comes from settings: only a valid address reaches the
// command line.
int MID_NET_Add_Default_Route(const char *gw, const char *ifname)
{
    if (!MID_NET_Is_Valid_Ip(gw)) {
        APP_LOG_ERROR("gw ip is err!");
        return -1;
    }
    return Run(std::string("route add default gw ") + gw + " " + ifname);
}

// Replaces the default route. The delete may fail when there is none, and that status stays in the
// result even if the new route was added.
int MID_NET_Set_Default_Route(const char *gw, const char *ifname)
{
    return Run("route del default") | MID_NET_Add_Default_Route(gw, ifname);
}

// Guesses the gateway from the interface's own address by replacing the last number with 1, which
// suits networks where the router has that place.
int MID_NET_Eth_Wifi_Set_GateWay(const char *ifname)
{
    char ip[INET_ADDRSTRLEN] = {};
    int rc = MID_NET_Eth_Wifi_Get_Ip(ifname, ip);
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d);
    APP_LOG_INFO("-- get gw ip=%s,%u:%u:%u:%u.", ip, a, b, c, d);
    // A failed address query leaves ip empty and a at 0, so it ends here before the route is
    // touched.
    if (a == 0 || a > 255 || b > 255 || c > 255)
        return -1;
    char gw[INET_ADDRSTRLEN];
    snprintf(gw, sizeof gw, "%u.%u.%u.1", a, b, c);
    return rc | MID_NET_Set_Default_Route(gw, ifname);
}

// Rewrites an address in plain form: leading zeros go (010 becomes 10), numbers keep their low 8
// bits (256 becomes 0), and missing ones become 0. out needs 16 bytes.
static int Normalise(const char *in, char *out)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(in, "%u.%u.%u.%u", &a, &b, &c, &d);
    snprintf(out, 16, "%u.%u.%u.%u", a & 0xff, b & 0xff, c & 0xff, d & 0xff);
    return 0;
}

// Derives the gateway from a device address, again with 1 as the last number, and returns in out
// the one in use. Under DHCP the route table is only read, since the client manages it; with fixed
// settings the default route is set here, and the name server where needed.
int MID_NET_Eth_Wifi_Set_GateWay_Ip(const char *ifname, const char *ip, char *out)
{
    unsigned a = 0, b = 0, c = 0;
    if (ifname == nullptr || ip == nullptr || out == nullptr || sscanf(ip, "%u.%u.%u", &a, &b, &c) != 3 || a == 0 ||
        a > 255 || b > 255 || c > 255) {
        APP_LOG_ERROR("gw ip is err!");
        return -1;
    }
    char gw[INET_ADDRSTRLEN];
    snprintf(gw, sizeof gw, "%u.%u.%u.1", a, b, c);
    if (MID_NET_Eth0_Is_Up() == 1)
        NetApplyWirelessRule(gw);
    char dns[17] = {};
    int rc = MID_NET_Get_Dns(dns);
    APP_LOG_INFO("..strlen(dns_ip)=%zu..Get dns =%s, gw=%s, ret=%d.", strlen(dns), dns, gw, rc);
    if (runNetCfg.PublicInfo.EnDHCP) {
        // Overwrites the derived gateway with the one from the route table, so out reports what
        // DHCP installed.
        rc |= MID_NET_Get_GateWay(gw);
    } else {
        int routeRc = MID_NET_Set_Default_Route(gw, ifname);
        rc |= routeRc;
        // The shortest IPv4 address has 7 characters, so 6 or fewer means that no usable name
        // server was read; the gateway then takes that role.
        if (routeRc != 0 || rc != 0 || strlen(dns) <= 6)
            rc |= MID_NET_Set_Dns(gw);
    }
    Normalise(gw, out);
    return rc;
}

// Unlike MID_NET_Eth_Wifi_Set_GateWay_Ip it takes the gateway as given and sets route and name
// server without looking at the DHCP setting.
int MID_NET_Eth_Wifi_Set_GateWay_Ip_Onvif(const char *ifname, const char *gw, char *out)
{
    unsigned a = 0;
    if (ifname == nullptr || gw == nullptr || out == nullptr || sscanf(gw, "%u", &a) != 1 || a == 0) {
        APP_LOG_ERROR("gw ip is err!");
        return -1;
    }
    int rc = Run("route del default");
    // From here on out serves as the working text too, so the route, the name server and the
    // caller all get the same rewritten address.
    Normalise(gw, out);
    if (MID_NET_Eth0_Is_Up() == 1)
        NetApplyWirelessRule(out);
    rc |= MID_NET_Add_Default_Route(out, ifname);
    rc |= MID_NET_Set_Dns(out);
    APP_LOG_INFO("add gw ip is =%s,ret=%d.", out, rc);
    return rc;
}

// Runs a command and sets found to 1 when a line of its output contains pattern. 0 means that the
// command could be started: neither its exit status nor a missing match changes the result.
int MID_NET_Exec_Cmd_Ex(const char *cmd, const char *pattern, int *found)
{
    if (cmd == nullptr || pattern == nullptr || found == nullptr) {
        APP_LOG_ERROR("-- EXEC CMD Ex PARAM ERR --! .");
        return -1;
    }
    APP_LOG_INFO(" Mid Net Exec----> : %s", cmd);
    FILE *p = popen(cmd, "r");
    if (p == nullptr) {
        APP_LOG_ERROR("exec cmd %s popen failed!", cmd);
        return -1;
    }
    *found = 0;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr)
        if (strstr(line, pattern) != nullptr) {
            *found = 1;
            // One match is enough; pclose then waits for the command to end, so a long-running one
            // still holds up the caller.
            break;
        }
    pclose(p);
    APP_LOG_INFO(*found ? ">>>>INFO:  EXEC CMD SUCCESS: %s" : ">>>>EXEC CMD SUCCESS: %s", cmd);
    return 0;
}

// Process names only: the name is placed on a shell command line.
static bool IsProcessName(const char *name)
{
    if (*name == '\0' || strlen(name) > 32)
        return false;
    for (const char *p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("._-", *p) == nullptr)
            return false;
    return true;
}

// 0 when the process is listed, -1 when it is not, when the name is refused or when the command
// fails.
int MID_PROCESS_EXIST(const char *name)
{
    if (name == nullptr || !IsProcessName(name))
        return -1;
    std::string cmd = std::string("ps ef |grep ") + name + " > " + Q("/tmp/process_exist.txt");
    std::lock_guard<std::mutex> g(ScratchLock("/tmp/process_exist.txt"));
    if (system(cmd.c_str()) != 0)
        return -1;
    FILE *f = OpenRooted("/tmp/process_exist.txt", "r");
    if (f == nullptr)
        return -1;
    char line[256] = {};
    int rc = -1;
    bool matched = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, name) != nullptr) {
            // The grep that filters the list carries the name in its own command line. The first
            // matching line decides, and if that is grep's, the process counts as not running.
            rc = strstr(line, "grep") != nullptr ? -1 : 0;
            matched = true;
            break;
        }
    }
    fclose(f);
    if (!matched)
        APP_LOG_INFO("%s", line);
    return rc;
}
