// The five settings files and the motion grid, loaded and saved in-process.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Cfg_Param.h"
#include "MdArea.h"
#include "cfg_common.h"
#include "cfg_test_util.h"
#include "test_support.h"

namespace {

const char *const kJsonFiles[] = {
    "/data/DeviceCfg.CFG",          "/data/config/Alarm.CFG",    "/data/config/SystemCfg.CFG",
    "/data/config/NetCfgParam.CFG", "/data/config/VideoCfg.CFG",
};

class CfgFiles : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        ClearRecords();
    }
    static void ClearRecords()
    {
        memset(&runSystemCfg, 0, sizeof(runSystemCfg));
        memset(&runNetCfg, 0, sizeof(runNetCfg));
        memset(&runVideoCfg, 0, sizeof(runVideoCfg));
        memset(&runAlarmCfg, 0, sizeof(runAlarmCfg));
        memset(&runDeviceCfg, 0, sizeof(runDeviceCfg));
        memset(cfg_MotionArea, 0, sizeof(cfg_MotionArea));
        memset(ext_MotionData, 0, sizeof(ext_MotionData));
    }
    cJSON *ParseFile(const std::string &abs)
    {
        return cJSON_Parse(ReadFile(Path(abs)).c_str());
    }
    unsigned Mode(const std::string &abs)
    {
        struct stat st {};
        EXPECT_EQ(stat(Path(abs).c_str(), &st), 0) << abs;
        return st.st_mode & 0777;
    }
};

TEST_F(CfgFiles, EmptyRootGetsEveryFileWithDefaults)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    for (const char *f : kJsonFiles) {
        cJSON *root = ParseFile(f);
        EXPECT_NE(root, nullptr) << f;
        cJSON_Delete(root);
        // Settings hold secrets: owner only.
        EXPECT_EQ(Mode(f), 0600u) << f;
    }
    EXPECT_EQ(Mode("/data/config"), 0700u);
    EXPECT_EQ(std::filesystem::file_size(Path("/data/config/MdAreaCfg.bin")), 216u);
    EXPECT_EQ(ReadFile(Path("/data/config/MdAreaCfg.bin")), std::string(216, '\xff'));

    EXPECT_STREQ(runSystemCfg.DeviceInfo.LoginPwd, "qelto");
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SoftwareVer, APP_SOFTWARE_VERSION);
    EXPECT_NE(strstr(runSystemCfg.DeviceInfo.DeviceName, "TB80LAN"), nullptr);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 27);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos4.x, 1600);
    EXPECT_EQ(runSystemCfg.CloudAlexa.AlexaEnable, 1);
    EXPECT_EQ(runNetCfg.PublicInfo.HttpPort, 80);
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "192.168.2.100");
    EXPECT_EQ(runNetCfg.WifiInfo.Enctype, 3);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 50u);
    EXPECT_EQ(runAlarmCfg.alarmInfo.IVP_AlarmStruct.ivp_w, 1920);
    EXPECT_STREQ(runAlarmCfg.alarmInfo.etk, "0");
    EXPECT_EQ(runAlarmCfg.CUSTOM_Custom.week, 127);
    EXPECT_EQ(runVideoCfg.MainStream.Width, 2880u);
    EXPECT_EQ(runVideoCfg.ThirdStream.CompressionType, 264u);
    EXPECT_EQ(runVideoCfg.ShelterInfo.Rect[4].c, 50u);
    EXPECT_FLOAT_EQ(runVideoCfg.OsdInfo.NameTopLeftY, 0.902f);
    EXPECT_STREQ(runVideoCfg.OsdInfo.SubLogoFile, "/app/tulm_sub.png");
    EXPECT_EQ(runVideoCfg.FenceInfo.lingertime, 1u);
    EXPECT_EQ(runDeviceCfg.EnableLogo, 1);
    EXPECT_EQ(ext_MotionData[215], 0xFF);

    // The device file is written as a number, 0 from the text "ORV".
    cJSON *dev = ParseFile("/data/DeviceCfg.CFG");
    cJSON *m = cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "Deviceinfo"), "Manufacturer");
    ASSERT_TRUE(cJSON_IsNumber(m));
    EXPECT_EQ(m->valueint, 0);
    cJSON_Delete(dev);
}

TEST_F(CfgFiles, SectionsAndKeysComeInFileOrder)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    auto names = [](cJSON *obj) {
        std::string s;
        cJSON *c = nullptr;
        cJSON_ArrayForEach(c, obj) s += std::string(c->string) + ",";
        return s;
    };
    cJSON *sys = ParseFile("/data/config/SystemCfg.CFG");
    EXPECT_EQ(names(sys), "Deviceinfo,Recordinfo,Timezone,PTZInfo,CloudAlexa,");
    EXPECT_EQ(names(cJSON_GetObjectItem(sys, "Deviceinfo")),
              "DeviceName,Manufacturer,HardwareVer,SoftwareVer,DeviceType,LoginName,LoginPwd,UID,SensorType,"
              "Language,DevScene,AgreeMent,HumanTrac,SerialNumber,");
    EXPECT_EQ(names(cJSON_GetObjectItem(sys, "PTZInfo")).substr(0, 64),
              "PTZPresetPos1.x,PTZPresetPos1.y,PTZPresetPos1.reserve,PTZPresetP");
    cJSON_Delete(sys);
    cJSON *video = ParseFile("/data/config/VideoCfg.CFG");
    EXPECT_EQ(names(video), "Deviceinfo,ShelterInfo,MontionInf,OsdInfo,MainStream,SecondStream,ThirdStream,"
                            "DetEnableInf,DrawBoxInfo,FenceInfo,");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(video, "ShelterInfo")), 27);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(video, "FenceInfo")), 42);
    EXPECT_EQ(names(cJSON_GetObjectItem(video, "MainStream")),
              "EncodeVideo,EncodeAudio,CompressionType,Framerate,StreamFormat,Height,Width,BitRate,"
              "MaxKeyInterval,RateType,ImageQuality,");
    EXPECT_EQ(names(cJSON_GetObjectItem(video, "SecondStream")),
              "EncodeVideo,EncodeAudio,CompressionType,Framerate,StreamFormat,Height,Width,RateType,BitRate,"
              "MaxKeyInterval,ImageQuality,");
    cJSON_Delete(video);
    cJSON *net = ParseFile("/data/config/NetCfgParam.CFG");
    EXPECT_EQ(names(cJSON_GetObjectItem(net, "WifiInfo")).rfind(
                  "Ssid,Passwd,Enctype,Mode,Signal,Status,MacAddr,IPAddr,NetMask,Gateway,Dns,", 0),
              0u);
    cJSON_Delete(net);
    cJSON *alarm = ParseFile("/data/config/Alarm.CFG");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(alarm, "alarminfo")), 20);
    cJSON_Delete(alarm);
}

TEST_F(CfgFiles, ValuesSurviveSaveAndLoad)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    strcpy(runNetCfg.WifiInfo.Ssid, "home net");
    strcpy(runNetCfg.WifiInfo.Passwd, "p\"a\\ss");
    runSystemCfg.PTZInfo.PTZPresetPosion = {123, 456};
    runSystemCfg.Timezone.TimeZone = 700;  // passes the range check
    runVideoCfg.ShelterInfo.Rect[2].w = 0.5f;
    runVideoCfg.ThirdStream.Width = 352;
    runVideoCfg.ThirdStream.Height = 288;
    runAlarmCfg.CUSTOM_Custom.start_time = 3600;
    ASSERT_EQ(NetCfgSave(), 0);
    ASSERT_EQ(SysCfgSave(), 0);
    ASSERT_EQ(VideoCfgSave(), 1);
    ASSERT_EQ(AlarmCfgSave(), 0);
    ClearRecords();
    NetCfgLoad();
    SystemCfgLoad();
    VideoCfgLoad();
    AlarmCfgLoad();
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, "home net");
    EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, "p\"a\\ss");
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPosion.y, 456);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 700);
    EXPECT_FLOAT_EQ(runVideoCfg.ShelterInfo.Rect[2].w, 0.5f);
    EXPECT_EQ(runVideoCfg.ThirdStream.Width, 352u);
    EXPECT_EQ(runVideoCfg.ThirdStream.Height, 288u);
    EXPECT_EQ(runAlarmCfg.CUSTOM_Custom.start_time, 3600);
    EXPECT_NE(ReadFile(Path("/data/config/VideoCfg.CFG")).find("\"Rect2w\":\t0.500000"), std::string::npos);
}

TEST_F(CfgFiles, ThirdStreamSizeAboveItsRangeComesBackAsDefault)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    runVideoCfg.ThirdStream.Width = 704;
    runVideoCfg.ThirdStream.Height = 576;
    ASSERT_EQ(VideoCfgSave(), 1);
    ClearRecords();
    VideoCfgLoad();
    EXPECT_EQ(runVideoCfg.ThirdStream.Width, 640u);
    EXPECT_EQ(runVideoCfg.ThirdStream.Height, 360u);
}

TEST_F(CfgFiles, SharedKeysKeepBothFields)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    runAlarmCfg.alarmInfo.Sensibility = 80;
    runAlarmCfg.alarmInfo.IVP_AlarmStruct.Sensibility = 30;
    runVideoCfg.FenceInfo.lingertime = 4;
    runVideoCfg.FenceInfo.lingertime2 = 1;  // counting-line direction
    ASSERT_EQ(AlarmCfgSave(), 0);
    ASSERT_EQ(VideoCfgSave(), 1);
    ClearRecords();
    AlarmCfgLoad();
    VideoCfgLoad();
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 80u);
    EXPECT_EQ(runAlarmCfg.alarmInfo.IVP_AlarmStruct.Sensibility, 30);
    EXPECT_EQ(runVideoCfg.FenceInfo.lingertime, 4u);
    EXPECT_EQ(runVideoCfg.FenceInfo.lingertime2, 1u);
}

TEST_F(CfgFiles, AFileWithOneSensibilityGivesItToBothFields)
{
    WriteFile(Path("/data/config/Alarm.CFG"), R"({"alarminfo":{"Sensibility":80},"CUSTOM_Custom":{}})");
    AlarmCfgLoad();
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 80u);
    EXPECT_EQ(runAlarmCfg.alarmInfo.IVP_AlarmStruct.Sensibility, 80);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Intervaltime, 60u);  // missing key: default
}

TEST_F(CfgFiles, OlderFileWithoutASectionGetsItsDefaultsAndIsCompleted)
{
    WriteFile(Path("/data/config/SystemCfg.CFG"),
              R"({"Deviceinfo":{"LoginName":"root","LoginPwd":"secret"},"Timezone":{"TimeZone":5}})");
    runSystemCfg.CloudAlexa.AlexaEnable = 0;
    SystemCfgLoad();
    EXPECT_STREQ(runSystemCfg.DeviceInfo.LoginName, "root");
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 5);
    EXPECT_EQ(runSystemCfg.CloudAlexa.AlexaEnable, 1);
    EXPECT_EQ(runSystemCfg.RecordInfo.EnableRecord, 1);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos1.y, 600);
    cJSON *root = ParseFile("/data/config/SystemCfg.CFG");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(root), 5);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "Deviceinfo"), "LoginPwd")->valuestring, "secret");
    cJSON_Delete(root);
}

TEST_F(CfgFiles, CorruptFilesAreReplacedByDefaults)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    const std::string good = ReadFile(Path("/data/config/NetCfgParam.CFG"));
    const std::string broken[] = {
        "", good.substr(0, good.size() / 2), std::string("\0\x01garbage", 9), "null", "[1,2]",
    };
    for (const std::string &text : broken) {
        for (const char *f : kJsonFiles)
            WriteFile(Path(f), text);
        ClearRecords();
        runNetCfg.PublicInfo.HttpPort = 1234;
        ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
        EXPECT_EQ(runNetCfg.PublicInfo.HttpPort, 80);
        EXPECT_EQ(runVideoCfg.MainStream.BitRate, 2304u);
        EXPECT_EQ(runDeviceCfg.Language, 1);
        for (const char *f : kJsonFiles) {
            cJSON *root = ParseFile(f);
            EXPECT_TRUE(cJSON_IsObject(root)) << f;
            cJSON_Delete(root);
        }
    }
}

TEST_F(CfgFiles, GridIsReadWithTheVideoFileAndTheMaskDerived)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    uint8_t grid[216] = {};
    grid[10 * 6 + 2] = 0x08;  // column 20, row 10
    ASSERT_EQ(Orv_SetMdAreaCfg(grid), 1);
    ClearRecords();
    VideoCfgLoad();
    EXPECT_EQ(memcmp(cfg_MotionArea, grid, 216), 0);
    uint8_t mask[216];
    Motion_Area_Extend(grid, mask);
    EXPECT_EQ(memcmp(ext_MotionData, mask, 216), 0);

    // A short grid file leaves the grid as it was.
    WriteFile(Path("/data/config/MdAreaCfg.bin"), std::string(100, '\x55'));
    memset(cfg_MotionArea, 0x11, 216);
    EXPECT_EQ(Orv_GetMdAreaCfg(cfg_MotionArea), 0);
    EXPECT_EQ(cfg_MotionArea[0], 0x11);
    EXPECT_EQ(Orv_GetMdAreaCfg(nullptr), 0);

    // A good video file without a grid file: nothing selected.
    std::filesystem::remove(Path("/data/config/MdAreaCfg.bin"));
    ClearRecords();
    VideoCfgLoad();
    EXPECT_EQ(cfg_MotionArea[0], 0);
    EXPECT_EQ(ext_MotionData[0], 0);
    EXPECT_EQ(runVideoCfg.MainStream.BitRate, 2304u);
}

TEST_F(CfgFiles, FailedJsonSaveLeavesTheGridFileAlone)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    memset(cfg_MotionArea, 0, 216);
    std::filesystem::create_directory(Path("/data/config/VideoCfg.CFG.tmp"));
    EXPECT_EQ(VideoCfgSave(), 0);
    EXPECT_EQ(ReadFile(Path("/data/config/MdAreaCfg.bin")), std::string(216, '\xff'));

    std::filesystem::create_directory(Path("/data/config/SystemCfg.CFG.tmp"));
    const std::string before = ReadFile(Path("/data/config/SystemCfg.CFG"));
    strcpy(runSystemCfg.DeviceInfo.LoginPwd, "changed");
    EXPECT_EQ(SysCfgSave(), -1);
    EXPECT_EQ(ReadFile(Path("/data/config/SystemCfg.CFG")), before);
    EXPECT_EQ(Cfg_LoadAndSaveAll(), -1);
}

TEST_F(CfgFiles, LooseModesOfAnOlderFirmwareAreTightened)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    chmod(Path("/data/config").c_str(), 0777);
    chmod(Path("/data/config/NetCfgParam.CFG").c_str(), 0666);
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    EXPECT_EQ(Mode("/data/config"), 0700u);
    EXPECT_EQ(Mode("/data/config/NetCfgParam.CFG"), 0600u);
}

TEST_F(CfgFiles, PrintedMapsHideSecrets)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    strcpy(runSystemCfg.DeviceInfo.LoginPwd, "hunter2secret");
    strcpy(runSystemCfg.DeviceInfo.LoginName, "operator7");
    testing::internal::CaptureStdout();
    CfgPrintMap(DeviceInfoMap);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hunter2secret"), std::string::npos) << out;
    if (!out.empty()) {
        EXPECT_NE(out.find("operator7"), std::string::npos) << out;
    }
}

} // namespace
