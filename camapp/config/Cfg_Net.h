// The network settings file "NetCfgParam.CFG" (/data/config/) and its record.
// The NetStatus bits (NetStatusBits) are the network supervisor's.
#pragma once
#include <cstdint>

#include "Cfg_Interface.h"

struct NetPublicInfo {
    int32_t HttpPort;
    uint8_t EnDHCP;
    uint8_t EnNetLight;
    uint8_t NetType;         // 1 wired, 2 wireless, other values both
    uint32_t NetStatus;      // NetStatusBits
    uint32_t NetAudioEnable;
};

struct NetRj45Info {
    char MacAddr[20];
    char IPAddr[16];
    char NetMask[16];
    char Gateway[16];
    char Dns[20];            // the file keeps at most 15 characters
};

struct NetWifiInfo {
    char Ssid[33];           // up to 32 bytes
    char Passwd[65];         // WPA pass phrases run to 63 characters
    uint8_t Mode;
    uint8_t Enctype;
    uint8_t Signal;
    uint8_t Status;
    char MacAddr[20];
    char IPAddr[16];
    char NetMask[16];
    char Gateway[16];
    char Dns[16];
    char ApPasswd[65];       // pass phrase of the camera's own access point
    char PairPasswd[65];     // pass phrase of recorder pairing over Wi-Fi
};

struct NetCfg {
    NetPublicInfo PublicInfo;  // section "PublicInfo"
    NetRj45Info RJ45Info;      // section "Rj45Info"
    NetWifiInfo WifiInfo;      // section "WifiInfo"
    uint8_t Reserved[88];
};

extern NetCfg runNetCfg;

extern const CfgMapItem NetPublicInfoMap[];
extern const CfgMapItem Rj45InfoMap[];
extern const CfgMapItem WifiInfoMap[];

int NetCfgLoad();
int NetCfgLoadDef();
// 0 written, -1 failed.
int NetCfgSave();
