/*
 * Runs the five loads, then the five saves, and folds the save results into one code.
 */
#include "Cfg_Param.h"

#include "cfg_common.h"

int Cfg_LoadAndSaveAll()
{
    CfgRemoveLeftovers();
    DeviceCfgLoad();
    AlarmCfgLoad();
    SystemCfgLoad();
    NetCfgLoad();
    VideoCfgLoad();
    // Each later save stands left of &&, so it runs even after a failure; success is 1 for device
    // and video, 0 for the others.
    bool ok = DeviceCfgSave() == 1;
    ok = AlarmCfgSave() == 0 && ok;
    ok = SysCfgSave() == 0 && ok;
    ok = NetCfgSave() == 0 && ok;
    ok = VideoCfgSave() == 1 && ok;
    return ok ? 0 : -1;
}
