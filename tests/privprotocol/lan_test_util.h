// Settings of a known camera for the LAN protocol tests.
#pragma once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <cstring>
#include <sstream>
#include <vector>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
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

// Writes the five settings files (and the motion grid) from the records.
inline bool SaveAllSettings()
{
    return DeviceCfgSave() == 1 && AlarmCfgSave() == 0 && SysCfgSave() == 0 && NetCfgSave() == 0 && VideoCfgSave() == 1;
}

// The settings files as they are, by their text.
inline std::vector<std::string> StoredSettings(const std::string &root)
{
    std::vector<std::string> texts;
    for (const char *f : {"/data/DeviceCfg.CFG", "/data/config/SystemCfg.CFG", "/data/config/NetCfgParam.CFG",
                          "/data/config/VideoCfg.CFG", "/data/config/Alarm.CFG", "/data/config/MdAreaCfg.bin"})
        texts.push_back(ReadFile(root + f));
    return texts;
}

// The settings records and the motion grid as bytes: what the camera runs with.
struct RunningSettings {
    RunningSettings()
    {
        memcpy(&sys, &runSystemCfg, sizeof sys);
        memcpy(&net, &runNetCfg, sizeof net);
        memcpy(&video, &runVideoCfg, sizeof video);
        memcpy(&alarm, &runAlarmCfg, sizeof alarm);
        memcpy(&device, &runDeviceCfg, sizeof device);
        memcpy(grid, cfg_MotionArea, sizeof grid);
    }
    // Member by member: the bytes between members are no one's.
    bool operator==(const RunningSettings &o) const
    {
        return memcmp(&sys, &o.sys, sizeof sys) == 0 && memcmp(&net, &o.net, sizeof net) == 0 &&
               memcmp(&video, &o.video, sizeof video) == 0 && memcmp(&alarm, &o.alarm, sizeof alarm) == 0 &&
               memcmp(&device, &o.device, sizeof device) == 0 && memcmp(grid, o.grid, sizeof grid) == 0;
    }
    SystemCfg sys;
    NetCfg net;
    VideoCfg video;
    AlarmCfg alarm;
    DeviceCfg device;
    uint8_t grid[MD_AREA44_SIZE];
};

// The red lines of console output that name a settings file (a failed save
// says itself in one).
inline size_t SettingsErrorLines(const std::string &out)
{
    size_t n = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        n += line.find("[ERR:]") != std::string::npos &&
                     (line.find(".CFG") != std::string::npos || line.find("MdAreaCfg.bin") != std::string::npos)
                 ? 1
                 : 0;
    return n;
}
