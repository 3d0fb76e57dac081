// The device settings file "DeviceCfg.CFG" (/data/, kept by a factory reset).
#pragma once
#include <cstdint>

#include "Cfg_Interface.h"

struct DeviceCfg {
    char Manufacturer[12];  // the file keeps a brand code in the first byte
    uint8_t Language;
    uint8_t EnableLogo;     // 1 enable, 2 disable
    uint8_t LogoPathChange; // 0 logos from /app/, 1 from /data/
};

extern DeviceCfg runDeviceCfg;
extern const CfgMapItem ORVInfoMap[];

// Loads the file, or its defaults (then saved); returns 0.
int DeviceCfgLoad();
int DeviceCfgLoadDef();
// 1 written, 0 failed.
int DeviceCfgSave();
