/*
 * Ties the members of runAlarmCfg to keys in the alarm settings file. Each table row gives a key,
 * the member's address and its default, and the two tables form the file's two sections. Load,
 * defaults and save all pass the same section list to the shared file functions, so a setting
 * added as a row is covered by all three.
 */
#include "Cfg_Alarm.h"

#include "Cfg_File.h"

AlarmCfg runAlarmCfg;

namespace {
// Cfg_Change.cpp repeats this name in its own table for its failure message, so a rename has to be
// made in both.
constexpr const char *kFile = "Alarm.CFG";
// References, not copies: an address such as &info.Enable in a row is that of the live member in
// runAlarmCfg.
constexpr AlarmInfo &info = runAlarmCfg.alarmInfo;
constexpr CustomCfg &custom = runAlarmCfg.CUSTOM_Custom;
} // namespace

// Two rows share the key "Sensibility": both are written under it, and each
// reads back its own member (see CfgCjsonToDataByMap).
const CfgMapItem alarmInfoMap[] = {
    CfgRow("Enable", &info.Enable, CFG_TYPE_UINT32, "0", 0, 10, "motion alarm"),
    CfgRow("Sensibility", &info.Sensibility, CFG_TYPE_UINT32, "50", 0, 255, "motion sensitivity"),
    CfgRow("AlarmType", &info.AlarmStruct.AlarmType, CFG_TYPE_UINT8, "3", 0, 10,
           "0 off, 1 motion, 2 person, 3 both"),
    CfgRow("AlarmLevel", &info.AlarmStruct.AlarmLevel, CFG_TYPE_UINT8, "0", 0, 10, "siren and light pattern"),
    CfgRow("AlarmManEn", &info.AlarmStruct.AlarmManEn, CFG_TYPE_UINT8, "0", 0, 10, "sound-and-light alarm"),
    CfgRow("NightMode", &info.AlarmStruct.NightMode, CFG_TYPE_UINT8, "1", 0, 10,
           "0 colour, 1 black and white, 2 intelligent"),
    CfgRow("OutputVol", &info.AlarmStruct.OutputVol, CFG_TYPE_INT32, "0", -120, 10, "speaker volume"),
    CfgRow("WaterflowLed_En", &info.AlarmStruct.WaterflowLed_En, CFG_TYPE_UINT8, "1", -120, 10,
           "running-light LED"),
    CfgRow("EnAlarm", &info.IVP_AlarmStruct.EnAlarm, CFG_TYPE_UINT8, "1", -30, 10, "AI-region alarm"),
    CfgRow("ivp_flag", &info.IVP_AlarmStruct.ivp_flag, CFG_TYPE_UINT8, "0", -30, 10, "AI region set"),
    CfgRow("Sensibility", &info.IVP_AlarmStruct.Sensibility, CFG_TYPE_UINT8, "0", -30, 100,
           "AI-region sensitivity"),
    CfgRow("ivp_x", &info.IVP_AlarmStruct.ivp_x, CFG_TYPE_UINT16, "0", 0, 1920, "AI region left"),
    CfgRow("ivp_y", &info.IVP_AlarmStruct.ivp_y, CFG_TYPE_UINT16, "0", 0, 1080, "AI region top"),
    CfgRow("ivp_w", &info.IVP_AlarmStruct.ivp_w, CFG_TYPE_UINT16, "1920", 0, 1920, "AI region width"),
    CfgRow("ivp_h", &info.IVP_AlarmStruct.ivp_h, CFG_TYPE_UINT16, "1080", 0, 1080, "AI region height"),
    CfgRow("AiStatus", &info.AiStatus, CFG_TYPE_INT32, "0", 0, 10, "cloud AI recognition"),
    CfgStrRow("aiIdentificationUrl", info.aiIdentificationUrl, 256, "0", "cloud AI identification URL"),
    CfgStrRow("etk", info.etk, 256, "0", "cloud token"),
    CfgRow("endTime", &info.endTime, CFG_TYPE_INT32, "0", 0, 100000000000.0, "cloud AI service end"),
    CfgRow("Intervaltime", &info.Intervaltime, CFG_TYPE_UINT32, "60", 0, 10000, "interval in seconds"),
    kCfgMapEnd,
};

// The default line runs level from (0, 180) to (360, 180). The default week of 127 has bits 0 to 6
// set, one for each weekday. New rows go before kCfgMapEnd, which closes the table.
const CfgMapItem customcfgMap[] = {
    CfgRow("Start_x", &custom.Start_x, CFG_TYPE_INT32, "0", 0, 2160, "line start x"),
    CfgRow("Start_y", &custom.Start_y, CFG_TYPE_INT32, "180", 0, 2160, "line start y"),
    CfgRow("End_x", &custom.End_x, CFG_TYPE_INT32, "360", 0, 2160, "line end x"),
    CfgRow("End_y", &custom.End_y, CFG_TYPE_INT32, "180", 0, 2160, "line end y"),
    CfgRow("Entersou", &custom.Entersou, CFG_TYPE_INT32, "0", 0, 100, "voice on entering"),
    CfgRow("Leavesou", &custom.Leavesou, CFG_TYPE_INT32, "0", 0, 100, "voice on leaving"),
    CfgRow("start_time", &custom.start_time, CFG_TYPE_INT32, "0", 0, 100000000000.0, "daily start, s"),
    CfgRow("end_time", &custom.end_time, CFG_TYPE_INT32, "0", 0, 100000000000.0, "daily end, s"),
    CfgRow("week", &custom.week, CFG_TYPE_UINT8, "127", 0, 200, "weekday mask"),
    CfgRow("EnAlarm", &custom.EnAlarm, CFG_TYPE_UINT8, "0", -30, 10, "counting-line alarm"),
    CfgRow("Direction", &custom.Direction, CFG_TYPE_UINT8, "1", 0, 10, "counted direction"),
    kCfgMapEnd,
};

namespace {
// The key "EnAlarm" stands in both tables, and the section names keep the two apart in the file.
const CfgFileSection kSections[] = {{"alarminfo", alarmInfoMap}, {"CUSTOM_Custom", customcfgMap}};
} // namespace

// Returns 0 whatever the outcome, so a caller cannot tell from it whether the file was read or
// defaults were taken.
int AlarmCfgLoad()
{
    CfgFileLoadResult r = CfgFileLoad(kFile, kSections);
    // Defaults are taken only on Failed, and before the save below, so that the file written holds
    // them.
    if (r == CfgFileLoadResult::Failed)
        AlarmCfgLoadDef();
    // A plain Loaded leaves the file untouched. Any other result writes the record back.
    if (r != CfgFileLoadResult::Loaded)
        AlarmCfgSave();
    return 0;
}

// Does not call AlarmCfgSave itself: a caller that wants the defaults kept in the file saves
// afterwards, as AlarmCfgLoad does.
int AlarmCfgLoadDef()
{
    CfgFileLoadDef(kSections);
    return 0;
}

// CfgChange::Save takes 0 as success and anything else as failure. After a failure it can call
// this again to write the restored values, so saving must stay repeatable.
int AlarmCfgSave() { return CfgFileSave(kFile, kSections); }
