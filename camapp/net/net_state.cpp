/*
 * Status changes go through atomic read-modify-write operations on the settings field itself, so
 * bits set by different threads survive; the rest is plain shared storage and settings access.
 */
#include "net_state.h"

#include <atomic>
#include <cstring>

#include "Cfg_Net.h"
#include "Cfg_System.h"

char Ap_Qr_Ssid[33];
char Ap_Qr_Passwd[65];

namespace {

std::atomic_ref<uint32_t> StatusWord() { return std::atomic_ref<uint32_t>(runNetCfg.PublicInfo.NetStatus); }

} // namespace

void NetStatus_Set(uint32_t bits) { StatusWord().fetch_or(bits); }
uint32_t NetStatus_Clear(uint32_t bits) { return StatusWord().fetch_and(~bits); }
uint32_t NetStatus_Get() { return StatusWord().load(); }

void NetApplyWirelessRule(char *addr)
{
    if (strstr(runSystemCfg.DeviceInfo.DeviceName, "wireless") != nullptr &&
        strstr(runNetCfg.RJ45Info.IPAddr, "192.168.147") != nullptr && strlen(addr) > 10) {
        addr[9] = '3';
        addr[10] = '8';
    }
}

const char *NetSoftApPassphrase() { return runNetCfg.WifiInfo.ApPasswd; }
const char *NetPairPassphrase() { return runNetCfg.WifiInfo.PairPasswd; }
