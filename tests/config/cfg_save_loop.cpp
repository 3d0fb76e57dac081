// Saves every settings file over and over with changing values, so that a
// test can kill it at any moment. Creates <root>/tmp/cfg_loop.ready once
// every file exists and <root>/tmp/cfg_loop.saved once its own values are
// saved.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Cfg_Param.h"
#include "root_path.h"

int main()
{
    if (RootPrepare() != 0 || Cfg_LoadAndSaveAll() != 0)
        return 1;
    std::ofstream(RootPath("/tmp/cfg_loop.ready")) << "ready\n";
    for (unsigned i = 0;; i++) {
        if (Cfg_LoadAndSaveAll() != 0)
            return 1;
        snprintf(runSystemCfg.DeviceInfo.DeviceName, sizeof(runSystemCfg.DeviceInfo.DeviceName), "TB80LAN-%u", i);
        snprintf(runNetCfg.WifiInfo.Ssid, sizeof(runNetCfg.WifiInfo.Ssid), "net-%u", i);
        runAlarmCfg.alarmInfo.Intervaltime = i % 10000;
        runVideoCfg.MainStream.BitRate = 1 + i % 5000;
        runDeviceCfg.Language = static_cast<uint8_t>(i % 3);
        memset(cfg_MotionArea, static_cast<int>(i & 0xFF), sizeof(cfg_MotionArea));
        if (SysCfgSave() != 0 || NetCfgSave() != 0 || AlarmCfgSave() != 0 ||
            VideoCfgSave() != 1 || DeviceCfgSave() != 1)
            return 1;
        if (i == 0)
            std::ofstream(RootPath("/tmp/cfg_loop.saved")) << "saved\n";
    }
}
