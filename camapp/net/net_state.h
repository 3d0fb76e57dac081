// Network state shared by the network middleware, the supervisor and their
// readers (start-up, supervision loop, NTP, LED, status queries): the status
// word, the pending Wi-Fi credentials, the wireless address rule and the pass
// phrases. It sits below both, so neither reaches into the other for it.
#pragma once
#include <cstdint>

// NetStatus bits
enum NetStatusBits : uint32_t {
    NET_STATUS_WIRED = 0x01,
    NET_STATUS_WIFI_LOST = 0x04,
    NET_STATUS_WIFI_LINKED = 0x08,
    NET_STATUS_WIFI_READY = 0x10,
    NET_STATUS_RESTART_STREAMS = 0x20,
    NET_STATUS_AP = 0x40,
};

// Atomic changes of runNetCfg.PublicInfo.NetStatus: several threads change
// different bits of the word. Clear returns the word as it was, so a reader
// can consume a request bit and act on it without losing a new one.
void NetStatus_Set(uint32_t bits);
uint32_t NetStatus_Clear(uint32_t bits);
uint32_t NetStatus_Get();

// Pending Wi-Fi credentials that Wifi_Check joins (at most 63-character pass phrases).
extern char Ap_Qr_Ssid[33];
extern char Ap_Qr_Passwd[65];

// The wireless rule: a wired address in 192.168.147.x (recorder pairing over
// Wi-Fi) is applied as 192.168.138.x on a "wireless" model; addr is changed in place.
void NetApplyWirelessRule(char *addr);

// Pass phrases of the own access point and of recorder pairing (settings).
const char *NetSoftApPassphrase();
const char *NetPairPassphrase();

