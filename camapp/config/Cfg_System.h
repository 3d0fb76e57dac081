// The system settings file "SystemCfg.CFG" (/data/config/) and its record.
#pragma once
#include <cstdint>

#include "Cfg_Interface.h"

// Built-in firmware version; the stored SoftwareVer is forced to it at start-up.
#define APP_SOFTWARE_VERSION "TB80LAN_V3.2.50.12"

struct SysDeviceInfo {
    char DeviceName[32];
    char Manufacturer[12];
    char SoftwareVer[32];
    char HardwareVer[32];
    uint32_t DeviceType;
    char LoginName[16];
    char LoginPwd[16];
    char UID[64];          // the file keeps at most 31 characters
    uint8_t Language;
    uint32_t SensorType;
    int32_t DevScene;
    int32_t AgreeMent;
    uint32_t RegionId; // the cloud's region of the camera; not kept in the file
    int8_t HumanTrac;
    char SerialNumber[35]; // the file keeps at most 31 characters
};

constexpr int SYS_NTP_SERVERS = 4;

struct SysTimezone {
    int32_t EnNTP;
    int32_t TimeZone;
    char NtpServer[SYS_NTP_SERVERS][64]; // "name" or "name:port", tried in order
};

struct SysRecordInfo {
    uint8_t EnableRecord;
    uint8_t EnableRecordAudio;
    uint8_t RecordStream;
    uint8_t RecordMode;
    uint32_t PreRecordTime;
    uint32_t RecordDuration;
};

constexpr int SYS_CLOUD_REGION_URLS = 4;

struct SysCloudAlexa {
    char CloudTokenUrl[256];
    char CloudPostUrl[256];
    int32_t CloudEnable;
    int32_t AlexaEnable;
    // The maker's cloud: region-confirm addresses tried in order, the log
    // upload bases by language (Chinese, English), the CA bundle every cloud
    // HTTPS request verifies against, the hosts the cloud may send the camera
    // to (pictures, AI requests; RTSP pushes) and the command broker's port.
    char CloudRegionUrl[SYS_CLOUD_REGION_URLS][128];
    char CloudLogUrlCn[128];
    char CloudLogUrlEn[128];
    char CloudCaFile[128];
    char CloudHostAllow[256];
    char RtspHostAllow[256];
    int32_t MqttPort;
    char CloudShadowUrl[128]; // device-shadow service: scheme, host and port
};

// Positions are motor steps; reserve 1 marks a preset as set.
struct PTZPresetPos {
    int32_t x;
    int32_t y;
    int32_t reserve;
};
struct PTZPosition {
    int32_t x;
    int32_t y;
};

struct SysPTZInfo {
    PTZPresetPos PTZPresetPos1;
    PTZPresetPos PTZPresetPos2;
    PTZPresetPos PTZPresetPos3;
    PTZPresetPos PTZPresetPos4;
    PTZPosition PTZPresetPosion;
    int32_t Spare;         // not kept in the file
    int32_t PTZTourLimitEn;
    int32_t PTZTourPresetEn;
};

struct SystemCfg {
    SysDeviceInfo DeviceInfo;  // section "Deviceinfo"
    SysTimezone Timezone;      // section "Timezone"
    SysRecordInfo RecordInfo;  // section "Recordinfo"
    SysCloudAlexa CloudAlexa;  // section "CloudAlexa"
    SysPTZInfo PTZInfo;        // section "PTZInfo"
};

extern SystemCfg runSystemCfg;

extern const CfgMapItem DeviceInfoMap[];
extern const CfgMapItem RecordInfoMap[];
extern const CfgMapItem TimezoneCfgMap[];
extern const CfgMapItem PTZInfoMap[];
extern const CfgMapItem CloudAlexaCfgMap[];

// Loads the file, or its defaults (then saved) when missing or unparsable;
// sections missing from the file get their defaults. Returns 0.
int SystemCfgLoad();
int SysCfgLoadDef();
// Rewrites the whole file from runSystemCfg; 0 written, -1 failed.
int SysCfgSave();
SystemCfg *Orv_CfgGet();
