// Network middleware: interface addresses, routes, name server, DHCP client,
// Wi-Fi station and access point, scans. Shell commands go through the
// command runner; interface addresses through the platform's interface calls.
#pragma once
#include <cstdint>

// Wi-Fi mode (g_Wifi_Mode)
enum WifiMode { WIFI_MODE_STA = 0, WIFI_MODE_AP = 1, WIFI_MODE_AP_STOPPED = 2 };

// One 43-byte entry of the access-point list of the remote-app Wi-Fi list command.
#pragma pack(push, 1)
struct WifiApEntry {
    uint8_t Resv[6];
    uint8_t Channel;
    uint8_t Quality;    // 0..100
    uint8_t Resv2;
    char Ssid[34];
};
#pragma pack(pop)
static_assert(sizeof(WifiApEntry) == 43, "access-point list entry is 43 bytes");

// The access-point record handed to MID_NET_Wifi_Ap_Start.
struct SoftApParam {
    char Ssid[34];
    char Passwd[78];
};

int get_ip_address(const char *name, char *out, unsigned long request);
int set_ip_addr(const char *name, const char *ip, unsigned long request);
int MID_NET_Is_Valid_Ip(const char *ip);
int MID_NET_Is_Valid_Netmask(const char *mask);

int MID_NET_Eth_Wifi_Get_Ip(const char *name, char *out);
int MID_NET_Eth_Wifi_Get_MaskIp(const char *name, char *out);
int MID_NET_Eth_Wifi_Get_BroadCastIp(const char *name, char *out);
int MID_NET_Eth_Wifi_Set_Ip(const char *name, const char *ip);
int MID_NET_Eth_Wifi_Set_MaskIp(const char *name, const char *mask);
int MID_NET_Eth_Wifi_Set_BroadCastIp(const char *name, const char *ip);
int MID_NET_Eth_Wifi_Get_Mac(const char *name, char *out);
int MID_NET_Eth_Link_Status();

int MID_NET_Eth0_Is_Up();
int MID_NET_Wifi_Is_Up();

int MID_NET_Get_GateWay(char *out);
int MID_NET_Clean_Dns();
int MID_NET_Set_Dns(const char *dns);
int MID_NET_Get_Dns(char *out);

int MID_NET_Eth_Set_Up();
int MID_NET_Eth_Set_Down();
int MID_NET_Wifi_Set_Up();
int MID_NET_Wifi_Set_Down();
int MID_NET_Eth_Set_Mac(const char *mac);
int MID_NET_Eth_Dhcpc_Start();
int MID_NET_Wifi_Dhcpc_Start();
int MID_NET_Dhcpc_Stop();
int MID_NET_Eth_Stop_Service();
int MID_NET_Wifi_Stop_Service();
int MID_NET_Wifi_Wpa_Stop();
int MID_NET_Wifi_Mode_Set(int mode);

int Ez_Wifi_Init();
int Ez_Get_Wifi_Mode();
void Ez_Wifi_Event_Callback(int event, int unused);
int MID_NET_Wifi_Set_Wpa(const char *ifname, int security, const char *ssid, const char *key);
int MID_NET_Wifi_Connect();
int MID_NET_Wifi_OnDisConnect();
int MID_NET_Wifi_DisConnect();
int MID_NET_Wifi_Is_Link();
int MID_NET_Wifi_Retset();

// The list must hold MID_NET_WIFI_AP_MAX entries; further hotspots are left out.
enum { MID_NET_WIFI_AP_MAX = 25 };
int MID_NET_Wifi_All_Ap_Scan(WifiApEntry *list, int *count);
int MID_NET_Wifi_All_Ap_Scan2(WifiApEntry *list, int *count);
int MID_NET_Wifi_Station_Get_Rssi(uint8_t *out);
int MID_NET_Wifi_Get_Rssi(const char *ssid, uint8_t *out);
int MID_NET_Wifi_Mode_Get(int *mode);
int MID_NET_Wifi_Get_Strongest_signal();
// Signal quality 0..100 of a scan entry's dBm value.
int MID_NET_Signal_Quality(int dbm);

int MID_NET_Wifi_Ap_Start(SoftApParam *ap);
int MID_NET_Wifi_Ap_Stop();

// "route add default gw <gw> <if>" for a valid address only; Set_ runs
// "route del default" first. The runner's status, -1 for a bad address.
int MID_NET_Add_Default_Route(const char *gw, const char *ifname);
int MID_NET_Set_Default_Route(const char *gw, const char *ifname);

int MID_NET_Eth_Wifi_Set_GateWay(const char *ifname);
int MID_NET_Eth_Wifi_Set_GateWay_Ip(const char *ifname, const char *ip, char *out);
int MID_NET_Eth_Wifi_Set_GateWay_Ip_Onvif(const char *ifname, const char *gw, char *out);

int MID_NET_Exec_Cmd_Ex(const char *cmd, const char *pattern, int *found);
int MID_PROCESS_EXIST(const char *name);
