/*
 * Ties runDeviceCfg to its settings file through one key map, which loading, defaulting and saving
 * all follow. A load that was not whole is saved again at once.
 */
#include "Cfg_Deviceinfo.h"

#include "Cfg_File.h"

DeviceCfg runDeviceCfg;

const CfgMapItem ORVInfoMap[] = {
    // A brand code in the first byte; the default text converts to 0.
    CfgRow("Manufacturer", runDeviceCfg.Manufacturer, CFG_TYPE_UINT8, "ORV", 0, 100, "brand code"),
    CfgRow("Language", &runDeviceCfg.Language, CFG_TYPE_UINT8, "1", 0, 100, "voice-prompt language"),
    CfgRow("EnableLogo", &runDeviceCfg.EnableLogo, CFG_TYPE_UINT8, "1", 0, 100, "1 enable, 2 disable"),
    CfgRow("LogoPathChange", &runDeviceCfg.LogoPathChange, CFG_TYPE_UINT8, "0", 0, 100,
           "0 logos from /app/, 1 from /data/"),
    kCfgMapEnd,
};

namespace {
constexpr const char *kFile = "DeviceCfg.CFG";
const CfgFileSection kSections[] = {{"Deviceinfo", ORVInfoMap}};
} // namespace

int DeviceCfgLoad()
{
    CfgFileLoadResult r = CfgFileLoad(kFile, kSections);
    if (r == CfgFileLoadResult::Failed)
        DeviceCfgLoadDef();
    // Failed comes here too, after its defaults are set, so the save writes those; the save's
    // result is not passed on.
    if (r != CfgFileLoadResult::Loaded)
        DeviceCfgSave();
    return 0;
}

int DeviceCfgLoadDef()
{
    CfgFileLoadDef(kSections);
    return 0;
}

// Turns CfgFileSave's 0 into 1 and its -1 into 0, the reverse of NetCfgSave and SysCfgSave.
int DeviceCfgSave() { return CfgFileSave(kFile, kSections) == 0 ? 1 : 0; }
