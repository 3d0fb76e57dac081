#include "Cfg_Param.h"

int Cfg_LoadAndSaveAll()
{
    DeviceCfgLoad();
    AlarmCfgLoad();
    SystemCfgLoad();
    NetCfgLoad();
    VideoCfgLoad();
    bool ok = DeviceCfgSave() == 1;
    ok = AlarmCfgSave() == 0 && ok;
    ok = SysCfgSave() == 0 && ok;
    ok = NetCfgSave() == 0 && ok;
    ok = VideoCfgSave() == 1 && ok;
    return ok ? 0 : -1;
}
