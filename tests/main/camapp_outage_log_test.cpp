// One camapp whose cloud cannot be reached, for what an outage adds to its
// logs: every cloud address names a closed port on the camera's loopback and
// no P2P master answers, while the walker raises alarms whose clips wait for
// the cloud in the upload queue. The retries go on for as long as the
// outage; their lines must leave ipc.log (the live file and three rotated
// copies of 100 kB) room for ten minutes of it, so that the start-up's lines
// are still there, and the console (info and above) shows none of the red
// lines that report no failure.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "test_support.h"

namespace {

// The start-up's lines are in the first 100 kB written: the fourth rotation
// drops them.
constexpr double kIpcLogKeeps = 4 * 102400.0;
constexpr double kOutageMinutes = 10;
// The measure of the steady outage: long enough for each line said at most
// once a minute to be said in it again.
constexpr auto kWindow = std::chrono::seconds(75);
constexpr const char *kClosed = "https://localhost:9";

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class CamappOutage : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
        // A serial number (registration and the certificate request run),
        // cloud storage on, alarms that record and upload clips, and every
        // cloud address on a port where nothing listens.
        std::filesystem::create_directories(Path("/data"));
        WriteFile(Path("/data/random_Number"), "SN2026OUTAGE0001");
        std::string urls;
        for (int i = 1; i <= 4; i++)
            urls += ".CloudAlexa.CloudRegionUrl" + std::to_string(i) + "=\"" + kClosed + "/device/confirmRegion\" | ";
        ASSERT_TRUE(JqEdit(Path("/data/config/SystemCfg.CFG"),
                           urls +
                               ".CloudAlexa.CloudHostAllow=\"localhost\" | .CloudAlexa.CloudEnable=1 | "
                               ".CloudAlexa.CloudTokenUrl=\"" +
                               kClosed + "/aws/token\" | .CloudAlexa.CloudPostUrl=\"" + kClosed +
                               "/aws/report?uid=outage\" | .Recordinfo.RecordMode=2 | .Deviceinfo.HumanTrac=1"));
        ASSERT_TRUE(JqEdit(Path("/data/config/Alarm.CFG"), ".alarminfo.Enable=1 | .alarminfo.AlarmType=3 | "
                                                           ".alarminfo.AlarmLevel=1 | .alarminfo.NightMode=1"));
        std::ofstream(Path("/data/config/AlarmPushInfo.txt")) << kClosed << "/alarm/push?token=outage\n";
        // A card in the slot: the alarms record on it too.
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }
    void TearDown() override
    {
        KillCamapp(&app);
        ExecutorTest::TearDown();
    }

    // ipc.log and its rotated copies, oldest first.
    std::string IpcLog() const
    {
        std::string all;
        for (const char *name : {"/data/ipc.log2", "/data/ipc.log1", "/data/ipc.log0", "/data/ipc.log"})
            all += ReadFile(Path(name));
        return all;
    }
    bool Running() { return CamappRunning(app); }
    bool WaitWhileRunning(const std::function<bool()> &cond, std::chrono::seconds deadline)
    {
        return WaitWhileCamappRuns(app, cond, deadline);
    }

    pid_t app = -1;
};

// The outage in its steady state (credentials, region and certificate
// requests failing round after round, the P2P login too, the full upload
// queue pushing out a segment for each new one) is measured over a window of
// camera time, and the growth it gives ipc.log over ten minutes of outage
// from the start must stay within what the file and its copies keep.
TEST_F(CamappOutage, TenMinutesOfOutageKeepTheStartUpInIpcLog)
{
    const std::string out = Path("/tmp/camapp.out");
    const auto started = std::chrono::steady_clock::now();
    app = SpawnCamapp(root, out);
    ASSERT_GT(app, 0);
    // Clips are waiting for the cloud: the queue is full and pushes out.
    ASSERT_TRUE(WaitWhileRunning([&] { return ReadFile(out).find("upload queue full") != std::string::npos; },
                                 std::chrono::seconds(240)))
        << ReadFile(out);
    const std::string before = IpcLog();
    const auto from = std::chrono::steady_clock::now();
    WaitWhileRunning([&] { return std::chrono::steady_clock::now() - from >= kWindow; }, kWindow * 2);
    const std::string after = IpcLog();
    const auto to = std::chrono::steady_clock::now();
    ASSERT_TRUE(Running()) << ReadFile(out);
    const std::string console = ReadFile(out);
    KillCamapp(&app);

    ASSERT_EQ(after.compare(0, before.size(), before), 0) << "ipc.log rotated within the test";
    const double windowMin = std::chrono::duration<double>(to - from).count() / 60;
    const double elapsedMin = std::chrono::duration<double>(to - started).count() / 60;
    const double bytesPerMin = double(after.size() - before.size()) / windowMin;
    const double linesPerMin = double(Count(after, "\n") - Count(before, "\n")) / windowMin;
    const double tenMinutes = double(after.size()) + bytesPerMin * (kOutageMinutes - elapsedMin);
    printf("outage_log bytes_per_min=%.0f lines_per_min=%.1f start_bytes=%zu ten_min_bytes=%.0f\n", bytesPerMin,
           linesPerMin, before.size(), tenMinutes);
    EXPECT_LT(tenMinutes, kIpcLogKeeps) << after.substr(before.size());
    EXPECT_NE(after.find("systen start running"), std::string::npos);

    // At the console: no line for a try that found no frame yet, nothing in
    // red for a segment that closed as it should, and each red line at most
    // once a minute per place in the code (the minutes begun since the
    // start, and its first).
    for (const char *quiet : {"BUF_GetDataPoint failed", "MID_STREAM_Get_OneFrame_PreN 2 failed", "get srteam none",
                              "MID_NET_Get_Dns fopen failed"})
        EXPECT_EQ(Count(console, quiet), 0u) << quiet;
    static const std::regex red("\033\\[0;31m\\[ERR:\\] \\[ File:([^,]+,Func:[^,]+,Line:\\d+) \\]  ([^\n]*)");
    std::map<std::string, size_t> sites;
    for (std::sregex_iterator m(console.begin(), console.end(), red), end; m != end; ++m) {
        EXPECT_EQ((*m)[2].str().find("timeStart="), std::string::npos) << (*m)[0];
        sites[(*m)[1]]++;
    }
    for (const auto &[site, n] : sites)
        EXPECT_LE(n, size_t(elapsedMin) + 2) << site;
}

} // namespace
