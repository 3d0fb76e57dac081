// The five settings files and the motion grid, loaded and saved in-process.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "Cfg_Param.h"
#include "MdArea.h"
#include "cfg_common.h"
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
    // The first ':' becomes ';': one flipped bit, and the text no longer parses.
    static std::string Flipped(std::string text)
    {
        text[text.find(':')] ^= 0x01;
        return text;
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

// Names that are not UTF-8 text (a router's GBK name, the PC tool's GB2312
// camera name) keep the files UTF-8 JSON: a strict parser and jq take them,
// a jq edit keeps them, and they load back byte for byte, so the camera
// still joins that network. A file that holds such bytes raw (as files were
// written before) still loads them.
TEST_F(CfgFiles, NamesThatAreNotUtf8KeepTheFilesJsonThroughJq)
{
    const char gbkSsid[] = "\xbc\xd2\xc0\xef"; // 家里
    const char gbName[] = "\xc7\xb0\xc3\xc5";  // 前门
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    strcpy(runNetCfg.WifiInfo.Ssid, gbkSsid);
    strcpy(runVideoCfg.OsdInfo.OsdName, gbName);
    ASSERT_EQ(NetCfgSave(), 0);
    ASSERT_EQ(VideoCfgSave(), 1);
    const std::string net = Path("/data/config/NetCfgParam.CFG"), video = Path("/data/config/VideoCfg.CFG");
    EXPECT_NE(ReadFile(net).find("\"Ssid\":\t{\n"), std::string::npos) << ReadFile(net);
    for (const std::string &file : {net, video}) {
        int st = -1;
        const std::string out =
            RunCapture("python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\", "
                       "errors=\"strict\"))' '" +
                           file + "' 2>&1",
                       &st);
        EXPECT_EQ(st, 0) << file << ": " << out;
    }
    EXPECT_EQ(RunCapture("jq -r '.WifiInfo.Ssid.hex' '" + net + "'"), "bcd2c0ef\n");
    ASSERT_TRUE(JqEdit(net, ".PublicInfo.NetType = 2"));
    ASSERT_TRUE(JqEdit(video, "."));
    ClearRecords();
    NetCfgLoad();
    VideoCfgLoad();
    EXPECT_EQ(runNetCfg.PublicInfo.NetType, 2) << "the jq edit was not loaded";
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, gbkSsid);
    EXPECT_STREQ(runVideoCfg.OsdInfo.OsdName, gbName);

    // As a file of before held it: the bytes raw in the string.
    std::string text = ReadFile(net);
    const size_t at = text.find("{\n", text.find("\"Ssid\""));
    text.replace(at, text.find('}', at) + 1 - at, std::string("\"") + gbkSsid + "\"");
    WriteFile(net, text);
    ClearRecords();
    NetCfgLoad();
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, gbkSsid);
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

// Values the encoders refuse never reach them: a dead stream would be polled
// (and logged about) many times a second.
TEST_F(CfgFiles, StreamValuesTheEncodersRefuseAreMendedAtLoad)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    runVideoCfg.MainStream.Framerate = 0;
    runVideoCfg.MainStream.Width = 1921;
    runVideoCfg.MainStream.Height = 1081;
    runVideoCfg.SecondStream.Width = 8;
    runVideoCfg.SecondStream.Height = 0;
    runVideoCfg.ThirdStream.Framerate = 15;
    runVideoCfg.ThirdStream.Width = 320;
    runVideoCfg.ThirdStream.Height = 181;
    ASSERT_EQ(VideoCfgSave(), 1);
    ClearRecords();
    VideoCfgLoad();
    EXPECT_EQ(runVideoCfg.MainStream.Framerate, 25u);
    EXPECT_EQ(runVideoCfg.MainStream.Width, 1920u);
    EXPECT_EQ(runVideoCfg.MainStream.Height, 1080u);
    EXPECT_EQ(runVideoCfg.SecondStream.Width, 640u);
    EXPECT_EQ(runVideoCfg.SecondStream.Height, 360u);
    EXPECT_EQ(runVideoCfg.ThirdStream.Framerate, 15u);
    EXPECT_EQ(runVideoCfg.ThirdStream.Width, 320u);
    EXPECT_EQ(runVideoCfg.ThirdStream.Height, 180u);
    // Written back mended: the next start has nothing to say.
    cJSON *root = ParseFile("/data/config/VideoCfg.CFG");
    ASSERT_NE(root, nullptr);
    cJSON *main = cJSON_GetObjectItem(root, "MainStream");
    EXPECT_EQ(cJSON_GetObjectItem(main, "Framerate")->valueint, 25);
    EXPECT_EQ(cJSON_GetObjectItem(main, "Width")->valueint, 1920);
    cJSON_Delete(root);
}

// Two threads save one file while one of them changes it: the file ends with
// the records as the last save found them. A save that read the records before
// the last change must not be written after the save that read them after it.
// The record is changed without a lock while the other thread saves, as the
// program's writers do, so the ThreadSanitizer build leaves this case out
// (it would report that race, not the order of the writes).
#if !defined(__SANITIZE_THREAD__)
TEST_F(CfgFiles, ConcurrentSavesOfAFileEndWithTheLatestRecords)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    const std::string net = Path("/data/config/NetCfgParam.CFG");
    auto saved = [&] {
        cJSON *root = ParseFile("/data/config/NetCfgParam.CFG");
        cJSON *rj = cJSON_GetObjectItem(root, "Rj45Info");
        std::string ip = rj != nullptr && cJSON_IsString(cJSON_GetObjectItem(rj, "IPAddr"))
                             ? cJSON_GetObjectItem(rj, "IPAddr")->valuestring
                             : "";
        cJSON_Delete(root);
        return ip;
    };
    int stale = 0;
    for (int round = 0; round < 20; round++) {
        std::atomic<bool> done{false};
        std::thread other([&] {
            while (!done)
                NetCfgSave();
        });
        std::string last;
        for (int i = 0; i < 5; i++) {
            last = "10.77." + std::to_string(round) + "." + std::to_string(i);
            snprintf(runNetCfg.RJ45Info.IPAddr, sizeof runNetCfg.RJ45Info.IPAddr, "%s", last.c_str());
            ASSERT_EQ(NetCfgSave(), 0);
        }
        done = true;
        other.join();
        stale += saved() != last;
    }
    EXPECT_EQ(stale, 0) << "rounds whose file ended with an older address, of 20";
}
#endif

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

// One damaged byte must cost neither the settings (Wi-Fi credentials) nor the
// evidence: the file moves aside to .bad and the copy kept at the last save
// is loaded; only when that is damaged too do the defaults come back.
struct DamageCase {
    const char *file;
    void (*set)();
    bool (*isSet)();
    int (*save)();
    int (*load)();
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.file; }

class CfgDamage : public CfgFiles, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CfgDamage, FlippedByteLoadsTheKeptCopyAndKeepsTheEvidence)
{
    const DamageCase &c = GetParam();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    c.set();
    c.save();
    const std::string good = ReadFile(Path(c.file));
    const std::string damaged = Flipped(good);
    WriteFile(Path(c.file), damaged);

    ClearRecords();
    c.load();
    EXPECT_TRUE(c.isSet()) << c.file;
    EXPECT_EQ(ReadFile(Path(c.file) + ".bad"), damaged);
    EXPECT_EQ(ReadFile(Path(c.file)), good);

    // The kept copy damaged as well: defaults, and the evidence still kept.
    WriteFile(Path(c.file), damaged);
    WriteFile(Path(c.file) + ".bak", damaged);
    ClearRecords();
    c.set();
    c.load();
    EXPECT_FALSE(c.isSet()) << c.file;
    EXPECT_EQ(ReadFile(Path(c.file) + ".bad"), damaged);
    cJSON *root = ParseFile(c.file);
    EXPECT_TRUE(cJSON_IsObject(root));
    cJSON_Delete(root);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CfgDamage,
    ::testing::Values(
        DamageCase{"/data/config/NetCfgParam.CFG", [] { snprintf(runNetCfg.WifiInfo.Ssid, 33, "Home Net 5G"); },
                   [] { return strcmp(runNetCfg.WifiInfo.Ssid, "Home Net 5G") == 0; }, NetCfgSave, NetCfgLoad},
        DamageCase{
            "/data/config/SystemCfg.CFG",
            [] { snprintf(runSystemCfg.DeviceInfo.LoginPwd, sizeof runSystemCfg.DeviceInfo.LoginPwd, "s3cret"); },
            [] { return strcmp(runSystemCfg.DeviceInfo.LoginPwd, "s3cret") == 0; }, SysCfgSave, SystemCfgLoad},
        DamageCase{"/data/config/VideoCfg.CFG", [] { runVideoCfg.MainStream.BitRate = 3000; },
                   [] { return runVideoCfg.MainStream.BitRate == 3000u; }, VideoCfgSave, VideoCfgLoad},
        DamageCase{"/data/config/Alarm.CFG", [] { runAlarmCfg.alarmInfo.Sensibility = 77; },
                   [] { return runAlarmCfg.alarmInfo.Sensibility == 77u; }, AlarmCfgSave, AlarmCfgLoad},
        DamageCase{"/data/DeviceCfg.CFG", [] { runDeviceCfg.Language = 3; }, [] { return runDeviceCfg.Language == 3; },
                   DeviceCfgSave, DeviceCfgLoad}),
    [](const ::testing::TestParamInfo<DamageCase> &info) {
        std::string name = std::filesystem::path(info.param.file).stem().string();
        return name;
    });

// A setting taken out of its file gets its default at the next load, and the
// file and its kept copy are written with it: a later damaged file brings
// back that default, not the value taken out. A file as saved is not written
// again.
struct MissingCase {
    const char *file;
    const char *section;
    const char *key;
    void (*set)(); // a value other than the key's default
    bool (*isSet)();
    int (*save)();
    int (*load)();
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.file << " " << c.key; }

class CfgMissingSetting : public CfgFiles, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(CfgMissingSetting, TakesItsDefaultWhichIsWrittenBack)
{
    const MissingCase &c = GetParam();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    c.set();
    c.save();
    // As saved: loaded without a write (no new kept copy).
    std::filesystem::remove(Path(c.file) + ".bak");
    c.load();
    EXPECT_TRUE(c.isSet());
    EXPECT_FALSE(std::filesystem::exists(Path(c.file) + ".bak")) << c.file << " written again as it was";
    c.save();

    cJSON *root = ParseFile(c.file);
    ASSERT_NE(root, nullptr);
    cJSON *section = cJSON_GetObjectItemCaseSensitive(root, c.section);
    ASSERT_NE(cJSON_GetObjectItemCaseSensitive(section, c.key), nullptr);
    cJSON_DeleteItemFromObjectCaseSensitive(section, c.key);
    char *text = cJSON_Print(root);
    WriteFile(Path(c.file), text);
    free(text);
    cJSON_Delete(root);

    ClearRecords();
    c.load();
    EXPECT_FALSE(c.isSet()) << c.file;
    root = ParseFile(c.file);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, c.section), c.key), nullptr)
        << c.key << " not written back";
    cJSON_Delete(root);

    // The file damaged later: its kept copy holds the default too.
    WriteFile(Path(c.file), Flipped(ReadFile(Path(c.file))));
    ClearRecords();
    c.load();
    EXPECT_FALSE(c.isSet()) << c.file << ": the kept copy brought back the value taken out";
}

INSTANTIATE_TEST_SUITE_P(
    Files, CfgMissingSetting,
    ::testing::Values(MissingCase{"/data/config/Alarm.CFG", "alarminfo", "Enable",
                                  [] { runAlarmCfg.alarmInfo.Enable = 1; },
                                  [] { return runAlarmCfg.alarmInfo.Enable == 1u; }, AlarmCfgSave, AlarmCfgLoad},
                      MissingCase{"/data/config/SystemCfg.CFG", "CloudAlexa", "CloudEnable",
                                  [] { runSystemCfg.CloudAlexa.CloudEnable = 1; },
                                  [] { return runSystemCfg.CloudAlexa.CloudEnable == 1; }, SysCfgSave, SystemCfgLoad},
                      MissingCase{"/data/config/NetCfgParam.CFG", "PublicInfo", "HttpPort",
                                  [] { runNetCfg.PublicInfo.HttpPort = 8080; },
                                  [] { return runNetCfg.PublicInfo.HttpPort == 8080; }, NetCfgSave, NetCfgLoad},
                      MissingCase{"/data/config/VideoCfg.CFG", "MainStream", "BitRate",
                                  [] { runVideoCfg.MainStream.BitRate = 3000; },
                                  [] { return runVideoCfg.MainStream.BitRate == 3000u; }, VideoCfgSave, VideoCfgLoad},
                      MissingCase{"/data/DeviceCfg.CFG", "Deviceinfo", "Language", [] { runDeviceCfg.Language = 3; },
                                  [] { return runDeviceCfg.Language == 3; }, DeviceCfgSave, DeviceCfgLoad}),
    [](const ::testing::TestParamInfo<MissingCase> &info) {
        return std::filesystem::path(info.param.file).stem().string();
    });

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

    // The grid file has its copy beside it, as the settings files have.
    EXPECT_EQ(ReadFile(Path("/data/config/MdAreaCfg.bin.bak")), std::string(reinterpret_cast<char *>(grid), 216));
    EXPECT_EQ(Orv_GetMdAreaCfg(nullptr), 0);
}

// A grid file that is missing or not 216 bytes beside a good video file: the
// copy kept beside it, else the grid a first start writes (every cell
// selected; an empty grid would end every motion alarm), written back; the
// damaged file kept as evidence.
struct GridCase {
    const char *name;
    bool file; // a grid file of fileSize bytes 0x55, else none
    size_t fileSize;
    bool copy;     // a copy holding the test's grid beside it
    bool fromCopy; // the test's grid loaded, else every cell
};

void PrintTo(const GridCase &c, std::ostream *os) { *os << c.name; }

class CfgGrid : public CfgFiles, public ::testing::WithParamInterface<GridCase> {};

TEST_P(CfgGrid, DamagedGridLoadsItsCopyElseEveryCell)
{
    const GridCase &c = GetParam();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    std::string kept(216, '\0');
    kept[10 * 6 + 2] = 0x08; // column 20, row 10
    const std::string gridFile = Path("/data/config/MdAreaCfg.bin");
    std::filesystem::remove(gridFile + ".bak");
    if (c.copy)
        WriteFile(gridFile + ".bak", kept);
    const std::string damaged(c.fileSize, '\x55');
    if (c.file)
        WriteFile(gridFile, damaged);
    else
        std::filesystem::remove(gridFile);
    ClearRecords();
    VideoCfgLoad();
    const std::string want = c.fromCopy ? kept : std::string(216, '\xff');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cfg_MotionArea), 216), want);
    uint8_t mask[216];
    Motion_Area_Extend(reinterpret_cast<const uint8_t *>(want.data()), mask);
    EXPECT_EQ(memcmp(ext_MotionData, mask, 216), 0);
    EXPECT_EQ(runVideoCfg.MainStream.BitRate, 2304u);
    // Written back, with its copy; the damaged file kept.
    EXPECT_EQ(ReadFile(gridFile), want);
    EXPECT_EQ(ReadFile(gridFile + ".bak"), want);
    if (c.file) {
        EXPECT_EQ(ReadFile(gridFile + ".bad"), damaged);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, CfgGrid,
                         ::testing::Values(GridCase{"ShortNoCopy", true, 100, false, false},
                                           GridCase{"MissingNoCopy", false, 0, false, false},
                                           GridCase{"EmptyWithCopy", true, 0, true, true},
                                           GridCase{"MissingWithCopy", false, 0, true, true},
                                           GridCase{"LongWithCopy", true, 217, true, true}),
                         [](const ::testing::TestParamInfo<GridCase> &i) { return std::string(i.param.name); });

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

// A first start finds no file, which is normal: one line says so, not one per
// file. A file missing on a later start (another process: a root not seen
// before) is still named.
TEST_F(CfgFiles, FirstStartIsSaidOnceAndALaterMissingFileByName)
{
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            n++;
        return n;
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "first start: no settings stored yet"), 1u) << out;
    EXPECT_EQ(count(out, "not there yet"), 0u) << out;
    EXPECT_EQ(count(out, "[ERR:]"), 0u) << out;

    const std::string later = root + "-later";
    std::filesystem::rename(root, later);
    root = later;
    setenv("CAMAPP_ROOT", root.c_str(), 1);
    std::filesystem::remove(Path("/data/config/VideoCfg.CFG"));
    std::filesystem::remove(Path("/data/config/VideoCfg.CFG.bak"));
    testing::internal::CaptureStdout();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "first start"), 0u) << out;
    EXPECT_EQ(count(out, "not there yet"), 1u) << out;
    EXPECT_EQ(count(out, "VideoCfg.CFG not there yet"), 1u) << out;
}

// A save killed in the middle leaves its temporary beside the file (which is
// whole, old or new); so does an identity write. The next load removes them,
// each said once, and nothing else: not a file whose name only holds the
// suffix, nor a folder named like a temporary.
TEST_F(CfgFiles, LeftoversOfKilledWritesGoAtTheNextLoad)
{
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    const char *const leftovers[] = {
        "/data/config/VideoCfg.CFG.tmp", "/data/config/MdAreaCfg.bin.bak.tmp",
        "/data/DeviceCfg.CFG.tmp",       "/data/config/AlarmPushInfo.txt.tmp",
        "/data/random_Number.tmp",       "/data/uid_mac/random_uid.tmp",
    };
    for (const char *f : leftovers)
        WriteFile(Path(f), "");
    WriteFile(Path("/data/config/notes.tmp.txt"), "mine");
    std::filesystem::create_directories(Path("/data/cloud.tmp"));
    const std::string video = ReadFile(Path("/data/config/VideoCfg.CFG"));

    testing::internal::CaptureStdout();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *f : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(Path(f))) << f;
        EXPECT_EQ(Occurrences(out, Path(f) + ": left by a write cut short, removed"), 1u) << f << "\n" << out;
    }
    EXPECT_EQ(ReadFile(Path("/data/config/notes.tmp.txt")), "mine");
    EXPECT_TRUE(std::filesystem::is_directory(Path("/data/cloud.tmp")));
    EXPECT_EQ(ReadFile(Path("/data/config/VideoCfg.CFG")), video);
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
    EXPECT_NE(out.find("operator7"), std::string::npos) << out;
}

} // namespace
