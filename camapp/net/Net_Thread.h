// Network supervisor: brings the camera onto the wired or wireless network,
// runs its own access point for provisioning, and publishes NetStatus.
#pragma once
#include <cstdint>
#include <string>

#include "net_state.h"

// Result of Get_Network_Status
enum NetworkStatusCode { NETWORK_WIFI = 0, NETWORK_WIRED = 1, NETWORK_NONE = 2 };

// Pending settings request (Net_Setting_Cmd)
enum NetSettingCmd { NET_SET_NONE = 0, NET_SET_ETH0 = 1, NET_SET_WLAN0 = 2, NET_SET_WIFI_NEW = 3 };

int Net_Init();
int Get_Network_Status();
// The camera's address on the link Get_Network_Status reports: wlan0's when
// Wi-Fi is ready and no cable is up, eth0's otherwise; "" when that
// interface has no address.
std::string get_local_ip();
int Net_Setting_Cmd(int cmd);
int Swith_Onvif();
int Net_Light_Status();

// Supervisor steps
int Init_NetWork();
int Ethenet_Check();
int Get_Ssid_Check();
int Wifi_Check();
int Net_Setting_Process();
int Eth0_Set_And_Get_Ip();
int Eth0_Save_Default_Gateway();
int Wait_Wifi_Link();
int Wlan0_Wait_ConnectStatus();
int Wlan0_Save_Default_Gateway();
int Net_Set_Eth0_Default_Gateway();
int Net_Set_Wlan0_Default_Gateway();
int Wifi_Wpa_Init();
int Wifi_Ap_Start();
// The card's "/mnt/sdcard/wifi.txt": the first word of line 1 becomes the
// pending network, that of line 2 its pass phrase (none without a line 2).
// 0 when a network is pending, -1 without the file or a network in it.
int Get_Sdcard_Wifi();
int Orv_Scan_QRcode();
// The decoded QR text: recorder pairing ("111A") or "sid=\"<ssid>\" psk=<pass>x";
// fills the pending credentials. 0 when the text carried a network.
int Orv_Parse_QRText(const char *line);
int Manual_Set_Dhcp(const char *ifname);
int ipv4_str2prefixlen(const char *mask);
int ipv4_prefixlen2str(int len, char *out);
