/*
 * Describes the network record as three key maps, for common, wired and wireless settings, and
 * lists them as the sections of one file. The rows hold the addresses of fields in runNetCfg, so
 * loading, defaulting and saving work directly on that one record. A load without a readable file
 * takes the defaults, and a load that had to repair something writes the file again.
 */
#include "Cfg_Net.h"

#include "Cfg_File.h"

NetCfg runNetCfg;

namespace {
constexpr const char *kFile = "NetCfgParam.CFG";
constexpr NetPublicInfo &pub = runNetCfg.PublicInfo;
constexpr NetRj45Info &rj45 = runNetCfg.RJ45Info;
constexpr NetWifiInfo &wifi = runNetCfg.WifiInfo;
} // namespace

const CfgMapItem NetPublicInfoMap[] = {
    CfgRow("HttpPort", &pub.HttpPort, CFG_TYPE_INT32, "80", 1, 65535, "HTTP port"),
    CfgRow("EnDHCP", &pub.EnDHCP, CFG_TYPE_UINT8, "1", 0, 1, "wired DHCP client"),
    CfgRow("EnNetLight", &pub.EnNetLight, CFG_TYPE_UINT8, "1", 0, 1, "network LED"),
    CfgRow("NetType", &pub.NetType, CFG_TYPE_UINT8, "1", 0, 32, "1 wired, 2 wireless, other both"),
    CfgRow("NetStatus", &pub.NetStatus, CFG_TYPE_UINT32, "0", 0, 1000, "network status bits"),
    CfgRow("NetAudioEnable", &pub.NetAudioEnable, CFG_TYPE_UINT32, "1", 0, 1000, "network voice prompts"),
    kCfgMapEnd,
};

const CfgMapItem Rj45InfoMap[] = {
    CfgStrRow("MacAddr", rj45.MacAddr, 20, "", "wired MAC"),
    CfgStrRow("IPAddr", rj45.IPAddr, 16, "192.168.138.100", "static address"),
    CfgStrRow("NetMask", rj45.NetMask, 16, "255.255.255.0", "static mask"),
    CfgStrRow("Gateway", rj45.Gateway, 16, "192.168.138.1", "static gateway"),
    CfgStrRow("Dns", rj45.Dns, 16, "192.168.138.1", "DNS server"),
    kCfgMapEnd,
};

// MacAddr, IPAddr, NetMask, Gateway and Dns are keys of the wired map too; the separate sections
// keep the two sets apart.
const CfgMapItem WifiInfoMap[] = {
    CfgStrRow("Ssid", wifi.Ssid, sizeof wifi.Ssid, "", "network name"),
    CfgStrRow("Passwd", wifi.Passwd, sizeof wifi.Passwd, "", "pass phrase"),
    CfgRow("Enctype", &wifi.Enctype, CFG_TYPE_UINT8, "3", 0, 6, "encryption type"),
    CfgRow("Mode", &wifi.Mode, CFG_TYPE_UINT8, "1", 0, 2, "Wi-Fi mode"),
    CfgRow("Signal", &wifi.Signal, CFG_TYPE_UINT8, "0", 1, 16, "signal level"),
    CfgRow("Status", &wifi.Status, CFG_TYPE_UINT8, "0", 1, 16, "connection status"),
    CfgStrRow("MacAddr", wifi.MacAddr, 20, "", "wireless MAC"),
    CfgStrRow("IPAddr", wifi.IPAddr, 16, "192.168.2.100", "static address"),
    CfgStrRow("NetMask", wifi.NetMask, 16, "255.255.255.0", "static mask"),
    CfgStrRow("Gateway", wifi.Gateway, 16, "192.168.2.1", "static gateway"),
    CfgStrRow("Dns", wifi.Dns, 16, "192.168.2.1", "DNS server"),
    CfgStrRow("ApPasswd", wifi.ApPasswd, sizeof wifi.ApPasswd, "wbn90817263", "own access point pass phrase"),
    CfgStrRow("PairPasswd", wifi.PairPasswd, sizeof wifi.PairPasswd, "40960513", "recorder pairing pass phrase"),
    kCfgMapEnd,
};

namespace {
// Sections are looked up by these names: after a renaming, existing files would lack the section
// and its settings would fall back to defaults.
const CfgFileSection kSections[] = {
    {"PublicInfo", NetPublicInfoMap}, {"Rj45Info", Rj45InfoMap}, {"WifiInfo", WifiInfoMap}};
} // namespace

int NetCfgLoad()
{
    CfgFileLoadResult r = CfgFileLoad(kFile, kSections);
    // Failed passes both tests, so the defaults are in the record before the save writes it;
    // Repaired takes the save alone.
    if (r == CfgFileLoadResult::Failed)
        NetCfgLoadDef();
    if (r != CfgFileLoadResult::Loaded)
        NetCfgSave();
    return 0;
}

int NetCfgLoadDef()
{
    CfgFileLoadDef(kSections);
    return 0;
}

int NetCfgSave() { return CfgFileSave(kFile, kSections); }
