// camapp --config-only with the files read and edited by jq, and a saver
// killed while it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "Cfg_Param.h"
#include "test_support.h"

namespace {

const char *const kJsonFiles[] = {
    "/data/DeviceCfg.CFG",          "/data/config/Alarm.CFG",    "/data/config/SystemCfg.CFG",
    "/data/config/NetCfgParam.CFG", "/data/config/VideoCfg.CFG",
};

class CfgCli : public TempRoot {
protected:
    static bool WaitForFile(const std::string &path)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::filesystem::exists(path);
    }
    int ConfigOnly()
    {
        int status = -1;
        RunCapture(BinDir() + "/camapp --config-only >/dev/null 2>&1", &status);
        return status;
    }
    std::string Jq(const std::string &filter, const std::string &abs)
    {
        int status = -1;
        std::string out = RunCapture("jq -r '" + filter + "' " + Path(abs) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << filter << ": " << out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void JqEdit(const std::string &filter, const std::string &abs)
    {
        const std::string f = Path(abs);
        int status = -1;
        std::string out = RunCapture("jq '" + filter + "' " + f + " > " + f + ".new 2>&1 && mv " + f + ".new " + f,
                                     &status);
        ASSERT_EQ(status, 0) << filter << ": " << out;
    }
    // Section and key names in file order: "Sec:k1,k2;Sec2:..." (a complete
    // file has the same shape as a fresh one).
    std::string Shape(const std::string &abs)
    {
        cJSON *root = cJSON_Parse(ReadFile(Path(abs)).c_str());
        if (!cJSON_IsObject(root)) {
            cJSON_Delete(root);
            return "unparsable";
        }
        std::string shape;
        cJSON *sec = nullptr;
        cJSON_ArrayForEach(sec, root) {
            shape += std::string(sec->string) + ":";
            cJSON *key = nullptr;
            cJSON_ArrayForEach(key, sec) shape += std::string(key->string) + ",";
            shape += ";";
        }
        cJSON_Delete(root);
        return shape;
    }
};

TEST_F(CfgCli, EmptyRootGetsPrettyFilesThatJqReads)
{
    std::filesystem::remove_all(Path("/data/config"));
    ASSERT_EQ(ConfigOnly(), 0);
    for (const char *f : kJsonFiles) {
        std::string text = ReadFile(Path(f));
        EXPECT_EQ(text.rfind("{\n\t\"", 0), 0u) << f << " is not tab-indented";
        EXPECT_EQ(Jq("type", f), "object") << f;
    }
    EXPECT_EQ(Jq(".Deviceinfo.LoginPwd", "/data/config/SystemCfg.CFG"), "qelto");
    EXPECT_EQ(Jq(".OsdInfo.TimeTopLeftX", "/data/config/VideoCfg.CFG"), "0.01388");
    EXPECT_EQ(Jq(".Deviceinfo.Manufacturer", "/data/DeviceCfg.CFG"), "0");
    EXPECT_EQ(std::filesystem::file_size(Path("/data/config/MdAreaCfg.bin")), 216u);
    EXPECT_NE(ReadFile(Path("/data/config/VideoCfg.CFG")).find("\"TimeTopLeftX\":\t0.013880,"), std::string::npos);
    // A second run changes nothing.
    const std::string before = ReadFile(Path("/data/config/VideoCfg.CFG"));
    ASSERT_EQ(ConfigOnly(), 0);
    EXPECT_EQ(ReadFile(Path("/data/config/VideoCfg.CFG")), before);
}

struct EditCase {
    const char *file;
    const char *edit;    // jq filter applied to the file
    const char *read;    // jq filter read back after camapp --config-only
    const char *expect;
};
void PrintTo(const EditCase &c, std::ostream *os) { *os << c.file << ": " << c.edit; }

// One case per test. The files start as written by the loader camapp
// --config-only runs, here run in the test itself: a camapp start loads the
// whole program's libraries (about 170, most of its start-up time), which on
// a loaded machine takes seconds. The repair is camapp's own run.
class CfgCliEdit : public CfgCli, public ::testing::WithParamInterface<EditCase> {};

TEST_P(CfgCliEdit, ValueEditedWithJqComesBackRepaired)
{
    const EditCase &c = GetParam();
    ASSERT_EQ(Cfg_LoadAndSaveAll(), 0);
    JqEdit(c.edit, c.file);
    ASSERT_EQ(ConfigOnly(), 0) << c.edit;
    EXPECT_EQ(Jq(c.read, c.file), c.expect) << c.file << ": " << c.edit;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, CfgCliEdit,
    ::testing::Values(
        EditCase{"/data/config/NetCfgParam.CFG", ".PublicInfo.HttpPort = 0", ".PublicInfo.HttpPort", "80"},
        EditCase{"/data/config/NetCfgParam.CFG", ".PublicInfo.HttpPort = 8080", ".PublicInfo.HttpPort", "8080"},
        EditCase{"/data/config/NetCfgParam.CFG", ".WifiInfo.Signal = 17", ".WifiInfo.Signal", "0"},
        EditCase{"/data/config/NetCfgParam.CFG", ".WifiInfo.Signal = 16", ".WifiInfo.Signal", "16"},
        EditCase{"/data/config/NetCfgParam.CFG", ".PublicInfo.EnDHCP = \"no\"", ".PublicInfo.EnDHCP", "1"},
        EditCase{"/data/config/NetCfgParam.CFG", ".Rj45Info.IPAddr = 5", ".Rj45Info.IPAddr", "192.168.138.100"},
        EditCase{"/data/config/NetCfgParam.CFG", ".WifiInfo.Ssid = null", ".WifiInfo.Ssid", ""},
        EditCase{"/data/config/NetCfgParam.CFG", ".Rj45Info.Dns = \"10.20.30.40.50.60.70\"", ".Rj45Info.Dns",
                 "10.20.30.40.50."},
        EditCase{"/data/config/SystemCfg.CFG", ".Timezone.TimeZone = 700", ".Timezone.TimeZone", "700"},
        EditCase{"/data/config/SystemCfg.CFG", ".Timezone.TimeZone = -721", ".Timezone.TimeZone", "27"},
        EditCase{"/data/config/SystemCfg.CFG", ".Deviceinfo.LoginPwd = \"0123456789abcdefXYZ\"", ".Deviceinfo.LoginPwd",
                 "0123456789abcde"},
        EditCase{"/data/config/SystemCfg.CFG", ".Deviceinfo.HumanTrac = -1", ".Deviceinfo.HumanTrac", "0"},
        EditCase{"/data/config/SystemCfg.CFG", "del(.Recordinfo.RecordMode)", ".Recordinfo.RecordMode", "1"},
        EditCase{"/data/config/SystemCfg.CFG", "del(.CloudAlexa)", ".CloudAlexa.AlexaEnable", "1"},
        EditCase{"/data/config/SystemCfg.CFG", ".Deviceinfo.UID = \"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\"",
                 ".Deviceinfo.UID", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        EditCase{"/data/config/SystemCfg.CFG", ".PTZInfo[\"PTZPresetPos2.x\"] = 1000001",
                 ".PTZInfo[\"PTZPresetPos2.x\"]", "1600"},
        EditCase{"/data/config/Alarm.CFG", ".alarminfo.Enable = 200", ".alarminfo.Enable", "0"},
        EditCase{"/data/config/Alarm.CFG", ".alarminfo.OutputVol = -120", ".alarminfo.OutputVol", "-120"},
        EditCase{"/data/config/Alarm.CFG", ".alarminfo.ivp_w = 1921", ".alarminfo.ivp_w", "1920"},
        EditCase{"/data/config/Alarm.CFG", ".CUSTOM_Custom.week = 201", ".CUSTOM_Custom.week", "127"},
        EditCase{"/data/config/VideoCfg.CFG", ".ThirdStream.Height = 576", ".ThirdStream.Height", "360"},
        EditCase{"/data/config/VideoCfg.CFG", ".ThirdStream.Width = 352", ".ThirdStream.Width", "352"},
        EditCase{"/data/config/VideoCfg.CFG", ".OsdInfo.TimeFormat = 201", ".OsdInfo.TimeFormat", "0"},
        EditCase{"/data/config/VideoCfg.CFG", ".OsdInfo.TimeFormat = 5", ".OsdInfo.TimeFormat", "5"},
        EditCase{"/data/config/VideoCfg.CFG", ".OsdInfo.TimeTopLeftX = -0.5", ".OsdInfo.TimeTopLeftX", "0.01388"},
        EditCase{"/data/config/VideoCfg.CFG", ".ShelterInfo.Rect1x = 0.25", ".ShelterInfo.Rect1x", "0.25"},
        EditCase{"/data/config/VideoCfg.CFG", ".MainStream.BitRate = 0", ".MainStream.BitRate", "2304"},
        EditCase{"/data/config/VideoCfg.CFG", ".MontionInf.Type = 2049", ".MontionInf.Type", "15"},
        EditCase{"/data/config/VideoCfg.CFG", ".FenceInfo[\"FencePoint3.y\"] = 77", ".FenceInfo[\"FencePoint3.y\"]",
                 "77"},
        EditCase{"/data/DeviceCfg.CFG", ".Deviceinfo.EnableLogo = 101", ".Deviceinfo.EnableLogo", "1"},
        EditCase{"/data/DeviceCfg.CFG", ".Deviceinfo.Language = 2", ".Deviceinfo.Language", "2"}));

TEST_F(CfgCli, CorruptAndEmptyFilesAreRewrittenWithDefaults)
{
    ASSERT_EQ(ConfigOnly(), 0);
    WriteFile(Path("/data/config/SystemCfg.CFG"), "{\"Deviceinfo\":{\"LoginName\":");
    WriteFile(Path("/data/config/Alarm.CFG"), "");
    WriteFile(Path("/data/DeviceCfg.CFG"), "\x89PNG binary");
    ASSERT_EQ(ConfigOnly(), 0);
    EXPECT_EQ(Jq(".Deviceinfo.LoginName", "/data/config/SystemCfg.CFG"), "admin");
    EXPECT_EQ(Jq(".alarminfo.Intervaltime", "/data/config/Alarm.CFG"), "60");
    EXPECT_EQ(Jq(".Deviceinfo.EnableLogo", "/data/DeviceCfg.CFG"), "1");
}

// Something other than a file in a settings file's place (a FIFO, whose
// open would wait for a writer) is set aside as a damaged file is, and the
// copy kept at the last save is loaded: the load never waits on it.
TEST_F(CfgCli, AFifoInASettingsFilesPlaceIsSetAside)
{
    ASSERT_EQ(ConfigOnly(), 0);
    JqEdit(".MainStream.BitRate = 3000", "/data/config/VideoCfg.CFG");
    ASSERT_EQ(ConfigOnly(), 0);
    const std::string file = Path("/data/config/VideoCfg.CFG");
    ASSERT_TRUE(std::filesystem::remove(file));
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    int status = -1;
    const std::string out = RunCapture("timeout -s KILL 60 " + BinDir() + "/camapp --config-only 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::is_fifo(file + ".bad"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(Jq(".MainStream.BitRate", "/data/config/VideoCfg.CFG"), "3000");
}

TEST_F(CfgCli, SaverKilledAtAnyMomentLeavesCompleteFiles)
{
    ASSERT_EQ(ConfigOnly(), 0);
    std::string shapes[std::size(kJsonFiles)];
    for (size_t i = 0; i < std::size(kJsonFiles); i++)
        shapes[i] = Shape(kJsonFiles[i]);

    std::mt19937 rng(12345);
    const std::string ready = Path("/tmp/cfg_loop.ready"), saved = Path("/tmp/cfg_loop.saved");
    const std::string saveLoop = BuildDir() + "/tests/cfg_save_loop";
    for (int round = 0; round < 30; round++) {
        std::filesystem::remove(ready);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(saveLoop.c_str(), saveLoop.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // A start loads the program's libraries and saves every file, which on
        // a loaded machine takes seconds.
        ASSERT_TRUE(WaitForFile(ready)) << "saver did not start";
        // On a loaded machine a kill within 30 ms may come before the saver's
        // first own values: the last round lets it save them at least once.
        if (round == 29) {
            ASSERT_TRUE(WaitForFile(saved)) << "saver did not save";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "saver stopped on its own: " << status;

        for (size_t i = 0; i < std::size(kJsonFiles); i++)
            ASSERT_EQ(Shape(kJsonFiles[i]), shapes[i]) << kJsonFiles[i] << " after round " << round;
        ASSERT_EQ(std::filesystem::file_size(Path("/data/config/MdAreaCfg.bin")), 216u);
    }
    // What is left loads as saved (not as defaults) and the next run is clean:
    // the temporaries of the saves killed midway are gone.
    NetCfgLoad();
    EXPECT_EQ(strncmp(runNetCfg.WifiInfo.Ssid, "net-", 4), 0) << runNetCfg.WifiInfo.Ssid;
    EXPECT_EQ(ConfigOnly(), 0);
    for (const char *folder : {"/data", "/data/config"})
        for (const auto &e : std::filesystem::directory_iterator(Path(folder)))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

} // namespace
