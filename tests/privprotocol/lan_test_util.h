// Settings of a known camera for the LAN protocol tests.
#pragma once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "test_support.h"

// Defaults under the test's root, then a camera with a wired and a Wi-Fi
// identity, a login password and a stored Wi-Fi pass phrase.
inline void LoadLanCamera()
{
    SysCfgLoadDef();
    NetCfgLoadDef();
    VideoCfgLoadDef();
    SysDeviceInfo &d = runSystemCfg.DeviceInfo;
    snprintf(d.DeviceName, sizeof d.DeviceName, "IPC-TB80LAN");
    snprintf(d.SoftwareVer, sizeof d.SoftwareVer, "V1.2");
    snprintf(d.HardwareVer, sizeof d.HardwareVer, "H3");
    snprintf(d.UID, sizeof d.UID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"); // longer than its field
    snprintf(d.LoginName, sizeof d.LoginName, "admin");
    snprintf(d.LoginPwd, sizeof d.LoginPwd, "secret");
    d.DeviceType = 0x11;
    d.AgreeMent = 0;
    NetCfg &n = runNetCfg;
    n.PublicInfo.NetType = 3;
    n.PublicInfo.EnDHCP = 0;
    snprintf(n.RJ45Info.MacAddr, sizeof n.RJ45Info.MacAddr, "00:11:22:33:44:55");
    snprintf(n.RJ45Info.IPAddr, sizeof n.RJ45Info.IPAddr, "192.168.1.20");
    snprintf(n.RJ45Info.NetMask, sizeof n.RJ45Info.NetMask, "255.255.255.0");
    snprintf(n.RJ45Info.Gateway, sizeof n.RJ45Info.Gateway, "192.168.1.1");
    snprintf(n.WifiInfo.MacAddr, sizeof n.WifiInfo.MacAddr, "66:77:88:99:AA:BB");
    snprintf(n.WifiInfo.IPAddr, sizeof n.WifiInfo.IPAddr, "192.168.5.30");
    snprintf(n.WifiInfo.NetMask, sizeof n.WifiInfo.NetMask, "255.255.255.0");
    snprintf(n.WifiInfo.Gateway, sizeof n.WifiInfo.Gateway, "192.168.5.1");
    snprintf(n.WifiInfo.Ssid, sizeof n.WifiInfo.Ssid, "HomeNet");
    snprintf(n.WifiInfo.Passwd, sizeof n.WifiInfo.Passwd, "wifi-secret");
}

// The simulated wired link's state under the sandbox root.
inline void SetEth0(const std::string &root, bool up)
{
    const std::string dir = root + "/sys/class/net/eth0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/operstate") << (up ? "up\n" : "down\n");
}

// True once the settings file holds "key": value (whitespace aside); waits
// up to waitS seconds, for saves that follow a reply: a save waits for the
// disk, which a loaded machine can keep busy for seconds.
inline bool SavedSetting(const std::string &path, const std::string &key, const std::string &value, int waitS = 30)
{
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(waitS);
    for (;;) {
        std::string text = ReadFile(path), flat;
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\n')
                flat += c;
        if (flat.find("\"" + key + "\":" + value) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > due)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
