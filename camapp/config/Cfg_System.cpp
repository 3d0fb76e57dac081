/*
 * Lays out the system settings as five key maps over runSystemCfg and lists them as the sections
 * of one file. Loading, defaulting and saving share these maps, so a member without a row takes no
 * part in any of the three. SystemCfgLoad falls back to the defaults when neither the file nor its
 * kept copy can be read, and saves unless everything came whole from the file. Callers reach the
 * same live record through runSystemCfg or Orv_CfgGet, and what they change there reaches the file
 * with the next SysCfgSave.
 */
#include "Cfg_System.h"

#include "Cfg_File.h"

SystemCfg runSystemCfg;

namespace {
constexpr const char *kFile = "SystemCfg.CFG";
// Constexpr references to static storage: they shorten the rows below and still leave the field
// addresses constant expressions.
constexpr SysDeviceInfo &dev = runSystemCfg.DeviceInfo;
constexpr SysPTZInfo &ptz = runSystemCfg.PTZInfo;
constexpr SysCloudAlexa &cloud = runSystemCfg.CloudAlexa;
} // namespace

// RegionId has no row, so a load or a return to defaults leaves it as it is. The SoftwareVer row
// supplies the built-in version as a default; a file that already has the key brings its own text
// into the record.
const CfgMapItem DeviceInfoMap[] = {
    CfgStrRow("DeviceName", dev.DeviceName, 32, "TB80LAN-PTZ-4MP", "camera name"),
    CfgStrRow("Manufacturer", dev.Manufacturer, 12, "Orv", "maker"),
    CfgStrRow("HardwareVer", dev.HardwareVer, 32, "SC401AI_EI6510_V1.0", "image sensor and board"),
    CfgStrRow("SoftwareVer", dev.SoftwareVer, 32, APP_SOFTWARE_VERSION, "firmware version"),
    CfgRow("DeviceType", &dev.DeviceType, CFG_TYPE_UINT32, "0", 0, 12, "0 IPC, 1 NVR, 2 DVR, 3 XVR"),
    CfgStrRow("LoginName", dev.LoginName, 16, "admin", "login user name"),
    CfgStrRow("LoginPwd", dev.LoginPwd, 16, "qelto", "login password"),
    CfgStrRow("UID", dev.UID, 32, "", "P2P UID"),
    CfgRow("SensorType", &dev.SensorType, CFG_TYPE_UINT32, "2", 0, 10, "image sensor code"),
    CfgRow("Language", &dev.Language, CFG_TYPE_UINT8, "1", 0, 10, "0 Chinese, 1 English, 2 Japanese"),
    CfgRow("DevScene", &dev.DevScene, CFG_TYPE_INT32, "0", 0, 10, "0 outdoor, 1 indoor"),
    CfgRow("AgreeMent", &dev.AgreeMent, CFG_TYPE_INT32, "1", 0, 10, "protocol generation: 0 old, 1 new"),
    CfgRow("HumanTrac", &dev.HumanTrac, CFG_TYPE_INT8, "0", 0, 10, "human auto-tracking"),
    CfgStrRow("SerialNumber", dev.SerialNumber, 32, "", "serial number"),
    kCfgMapEnd,
};

// Rows find their members by address, so their order need not follow SysRecordInfo, where
// RecordStream stands before RecordMode.
const CfgMapItem RecordInfoMap[] = {
    CfgRow("EnableRecord", &runSystemCfg.RecordInfo.EnableRecord, CFG_TYPE_UINT8, "1", 0, 1, "SD-card recording"),
    CfgRow("EnableRecordAudio", &runSystemCfg.RecordInfo.EnableRecordAudio, CFG_TYPE_UINT8, "1", 0, 1,
           "record audio"),
    CfgRow("RecordMode", &runSystemCfg.RecordInfo.RecordMode, CFG_TYPE_UINT8, "1", 0, 10, "2 alarm recording"),
    CfgRow("RecordStream", &runSystemCfg.RecordInfo.RecordStream, CFG_TYPE_UINT8, "0", 0, 1, "0 main, 1 sub"),
    CfgRow("PreRecordTime", &runSystemCfg.RecordInfo.PreRecordTime, CFG_TYPE_UINT32, "0", 0, 100,
           "pre-record time"),
    CfgRow("RecordDuration", &runSystemCfg.RecordInfo.RecordDuration, CFG_TYPE_UINT32, "0", 0, 10000,
           "recording duration"),
    kCfgMapEnd,
};

// The keys count from 1 and the array from 0: "NtpServer1" is NtpServer[0]. Raising
// SYS_NTP_SERVERS adds no row, so a fifth server would also need its own line here.
const CfgMapItem TimezoneCfgMap[] = {
    CfgRow("EnNTP", &runSystemCfg.Timezone.EnNTP, CFG_TYPE_INT32, "1", 0, 1, "NTP synchronisation"),
    CfgRow("TimeZone", &runSystemCfg.Timezone.TimeZone, CFG_TYPE_INT32, "27", -720, 720, "time-zone index"),
    CfgStrRow("NtpServer1", runSystemCfg.Timezone.NtpServer[0], 64, "pool.ntp.org", "first NTP server"),
    CfgStrRow("NtpServer2", runSystemCfg.Timezone.NtpServer[1], 64, "time.nist.gov", "second NTP server"),
    CfgStrRow("NtpServer3", runSystemCfg.Timezone.NtpServer[2], 64, "time.windows.com", "third NTP server"),
    CfgStrRow("NtpServer4", runSystemCfg.Timezone.NtpServer[3], 64, "time.apple.com", "fourth NTP server"),
    kCfgMapEnd,
};

// The number is pasted into both the key and the member name: PTZ_PRESET_ROWS(2) gives
// "PTZPresetPos2.x" with &ptz.PTZPresetPos2.x, and likewise y and reserve. It must therefore be a
// plain digit that names an existing member, not a variable or an expression.
#define PTZ_PRESET_ROWS(n)                                                                             \
    CfgRow("PTZPresetPos" #n ".x", &ptz.PTZPresetPos##n.x, CFG_TYPE_INT32, "1600", 0, 1000000, "preset x"), \
        CfgRow("PTZPresetPos" #n ".y", &ptz.PTZPresetPos##n.y, CFG_TYPE_INT32, "600", 0, 1000000, "preset y"), \
        CfgRow("PTZPresetPos" #n ".reserve", &ptz.PTZPresetPos##n.reserve, CFG_TYPE_INT32, "0", 0, 1000000,  \
               "1 = preset set")

// The defaults give the four presets the position 1600, 600 with reserve 0, so none of them counts
// as set until a command stores one.
const CfgMapItem PTZInfoMap[] = {
    PTZ_PRESET_ROWS(1),
    PTZ_PRESET_ROWS(2),
    PTZ_PRESET_ROWS(3),
    PTZ_PRESET_ROWS(4),
    CfgRow("PTZPresetPosion.x", &ptz.PTZPresetPosion.x, CFG_TYPE_INT32, "1600", 0, 1000000, "saved position x"),
    CfgRow("PTZPresetPosion.y", &ptz.PTZPresetPosion.y, CFG_TYPE_INT32, "600", 0, 1000000, "saved position y"),
    CfgRow("PTZTourLimitEn", &ptz.PTZTourLimitEn, CFG_TYPE_INT32, "0", 0, 12, "limit patrol active"),
    CfgRow("PTZTourPresetEn", &ptz.PTZTourPresetEn, CFG_TYPE_INT32, "0", 0, 12, "preset tour active"),
    kCfgMapEnd,
};

// The sizes are plain numbers rather than sizeof, so a change to an array in SysCloudAlexa has to
// be repeated in its row: a row larger than its field would describe memory beyond it.
const CfgMapItem CloudAlexaCfgMap[] = {
    CfgStrRow("CloudTokenUrl", runSystemCfg.CloudAlexa.CloudTokenUrl, 256, "", "cloud token URL"),
    CfgStrRow("CloudPostUrl", runSystemCfg.CloudAlexa.CloudPostUrl, 256, "", "cloud post URL"),
    CfgRow("CloudEnable", &runSystemCfg.CloudAlexa.CloudEnable, CFG_TYPE_INT32, "0", 0, 1, "cloud clip upload"),
    CfgRow("AlexaEnable", &runSystemCfg.CloudAlexa.AlexaEnable, CFG_TYPE_INT32, "1", 0, 1, "voice-assistant streaming"),
    // Cloud hosts end in ".invalid" (they never resolve) until a product build or the tests set them.
    CfgStrRow("CloudRegionUrl1", cloud.CloudRegionUrl[0], 128, "https://region-cn.cloud.invalid/device/confirmRegion",
              "first region-confirm address"),
    CfgStrRow("CloudRegionUrl2", cloud.CloudRegionUrl[1], 128, "https://region-us.cloud.invalid/device/confirmRegion",
              "second region-confirm address"),
    CfgStrRow("CloudRegionUrl3", cloud.CloudRegionUrl[2], 128, "https://region-eu.cloud.invalid/device/confirmRegion",
              "third region-confirm address"),
    CfgStrRow("CloudRegionUrl4", cloud.CloudRegionUrl[3], 128, "https://region-sg.cloud.invalid/device/confirmRegion",
              "fourth region-confirm address"),
    CfgStrRow("CloudLogUrlCn", cloud.CloudLogUrlCn, 128, "https://log-cn.cloud.invalid", "log upload base (Chinese)"),
    CfgStrRow("CloudLogUrlEn", cloud.CloudLogUrlEn, 128, "https://log-en.cloud.invalid", "log upload base (English)"),
    CfgStrRow("CloudCaFile", cloud.CloudCaFile, 128, "/etc/ssl/certs/ca-certificates.crt",
              "CA bundle of the cloud's HTTPS servers"),
    CfgStrRow("CloudHostAllow", cloud.CloudHostAllow, 256, "*.amazonaws.com *.amazonaws.com.cn",
              "hosts the cloud may send API requests, pictures and AI requests to"),
    CfgStrRow("RtspHostAllow", cloud.RtspHostAllow, 256, "*.amazonaws.com *.amazonaws.com.cn",
              "hosts the cloud may send RTSP pushes to"),
    CfgRow("MqttPort", &cloud.MqttPort, CFG_TYPE_INT32, "8883", 1, 65535, "command broker port"),
    CfgStrRow("CloudShadowUrl", cloud.CloudShadowUrl, 128, "https://shadow.cloud.invalid", "device-shadow service"),
    kCfgMapEnd,
};

namespace {
// The sections are written in this order, which differs from the member order of SystemCfg; each
// map carries its own addresses, so the two need not agree. "Deviceinfo" is a section name in the
// device and video files too, with other keys in each.
const CfgFileSection kSections[] = {
    {"Deviceinfo", DeviceInfoMap}, {"Recordinfo", RecordInfoMap}, {"Timezone", TimezoneCfgMap},
    {"PTZInfo", PTZInfoMap},       {"CloudAlexa", CloudAlexaCfgMap},
};
} // namespace

int SystemCfgLoad()
{
    CfgFileLoadResult r = CfgFileLoad(kFile, kSections);
    // Defaults are loaded here just for a file that could not be read at all; single missing
    // sections or settings already got theirs inside CfgFileLoad, which reports them as Repaired.
    if (r == CfgFileLoadResult::Failed)
        SysCfgLoadDef();
    if (r != CfgFileLoadResult::Loaded)
        SysCfgSave();
    return 0;
}

int SysCfgLoadDef()
{
    // Changes the record alone; the file keeps its old content until SysCfgSave is called.
    CfgFileLoadDef(kSections);
    return 0;
}

// The file is built anew from all five sections, so saving after a change to one field also writes
// whatever else has changed in the record.
int SysCfgSave() { return CfgFileSave(kFile, kSections); }

// Hands out the live record, not a copy: a write through the pointer is seen at once by the other
// users of runSystemCfg, but is lost at a restart unless saved.
SystemCfg *Orv_CfgGet() { return &runSystemCfg; }
