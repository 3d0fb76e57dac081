// The alarm settings file "Alarm.CFG" (/data/config/) and its record.
#pragma once
#include <cstdint>

#include "Cfg_Interface.h"

struct AlarmSoundLight {
    uint8_t AlarmType;   // 0 off, 1 motion, 2 person, 3 both
    uint8_t AlarmLevel;
    uint8_t AlarmManEn;
    uint8_t NightMode;   // 0 colour, 1 black and white, 2 intelligent
    int32_t OutputVol;
    uint8_t WaterflowLed_En;
};

// The AI region, in 1920 x 1080 coordinates.
struct IvpAlarmRegion {
    uint8_t EnAlarm;
    uint8_t Sensibility;
    uint8_t ivp_flag;
    uint16_t ivp_x;
    uint16_t ivp_y;
    uint16_t ivp_w;
    uint16_t ivp_h;
};

struct AlarmInfo {
    uint32_t Enable;
    uint32_t Sensibility;
    AlarmSoundLight AlarmStruct;
    IvpAlarmRegion IVP_AlarmStruct;
    int32_t AiStatus;
    char aiIdentificationUrl[256];
    char etk[256];
    int32_t endTime;
    uint32_t Intervaltime;
};

// The custom counting line.
struct CustomCfg {
    int32_t Start_x;
    int32_t Start_y;
    int32_t End_x;
    int32_t End_y;
    int32_t Entersou;
    int32_t Leavesou;
    int32_t start_time;
    int32_t end_time;
    uint8_t week;
    uint8_t EnAlarm;
    uint8_t Direction;
};

struct AlarmCfg {
    AlarmInfo alarmInfo;       // section "alarminfo"
    CustomCfg CUSTOM_Custom;   // section "CUSTOM_Custom"
};

extern AlarmCfg runAlarmCfg;

extern const CfgMapItem alarmInfoMap[];
extern const CfgMapItem customcfgMap[];

int AlarmCfgLoad();
int AlarmCfgLoadDef();
// 0 written, -1 failed.
int AlarmCfgSave();
