#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <linux/watchdog.h>
#include <sys/msg.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_Video.h"
#include "Cfg_System.h"
#include "Net_Thread.h"
#include "Private_Protocol.h"
#include "PTZ_Control.h"
#include "Random_Uid_Mac.h"
#include "RtspServer.h"
#include "rtsp_kit.h"
#include "app_main.h"
#include "exec_queue.h"
#include "executor_fixture.h"
#include "mid_utils.h"
#include "host_devices.h"
#include "watchdog.h"
#include "watchdog_sim.h"

// Polls cond (once true, never again: it may consume what it finds).
static bool WaitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 300; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class StartUpTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        HostDevicesCreate();
        std::filesystem::create_directories(Path("/proc/sys/vm"));
    }
    void TearDown() override
    {
        Stop_Private_Protocol();
        if (watchdog != nullptr)
            watchdog_deinit();
        ExecutorTest::TearDown();
    }
    // The daemon's preparation opens the LAN protocol's ports on the
    // wildcard address: in a namespace of the test's own, never the host's.
    void Prepare()
    {
        ASSERT_TRUE(EnterOwnNetns()) << "needs root for a network namespace";
        Main_Daemon_Prepare();
    }
    void Write(const std::string &abs, const std::string &text) { std::ofstream(Path(abs)) << text; }
    std::string StoredPair(const char *file) { return ReadFile(Path(std::string("/data/uid_mac/") + file)).substr(0, file[7] == 'u' ? 20 : 17); }
};

TEST_F(StartUpTest, FreshRootGetsSettingsFilesAndIdentity)
{
    Orv_LoadConfigInit();
    for (const char *f : {"/data/config/SystemCfg.CFG", "/data/config/NetCfgParam.CFG", "/data/config/VideoCfg.CFG",
                          "/data/config/Alarm.CFG", "/data/DeviceCfg.CFG"})
        EXPECT_TRUE(std::filesystem::exists(Path(f))) << f;
    std::string uid = StoredPair("random_uid");
    std::string mac = StoredPair("random_mac");
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, uid.c_str());
    EXPECT_STREQ(runNetCfg.RJ45Info.MacAddr, mac.c_str());
    EXPECT_TRUE(Mac_Text_Valid(runNetCfg.RJ45Info.MacAddr));
    EXPECT_NE(ReadFile(Path("/data/config/SystemCfg.CFG")).find(uid), std::string::npos);
    EXPECT_NE(ReadFile(Path("/data/config/NetCfgParam.CFG")).find(mac), std::string::npos);

    // A second start keeps the identity.
    Orv_LoadConfigInit();
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, uid.c_str());
    EXPECT_STREQ(runNetCfg.RJ45Info.MacAddr, mac.c_str());
}

// Stored values that the start rules mend (none of them the defaults).
TEST_F(StartUpTest, StartRulesMendStoredValues)
{
    Orv_LoadConfigInit();
    snprintf(runSystemCfg.DeviceInfo.SoftwareVer, sizeof runSystemCfg.DeviceInfo.SoftwareVer, "V0.0.1");
    runSystemCfg.CloudAlexa.CloudEnable = 1;
    runSystemCfg.CloudAlexa.CloudTokenUrl[0] = '\0';
    SysCfgSave();
    runDeviceCfg.Language = 3;
    runDeviceCfg.LogoPathChange = 1;
    DeviceCfgSave();
    Orv_LoadConfigInit();
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SoftwareVer, APP_SOFTWARE_VERSION);
    EXPECT_NE(ReadFile(Path("/data/config/SystemCfg.CFG")).find(APP_SOFTWARE_VERSION), std::string::npos);
    EXPECT_EQ(runSystemCfg.CloudAlexa.CloudEnable, 0); // no token address: the cloud stays off
    EXPECT_EQ(runSystemCfg.DeviceInfo.Language, 3);
    EXPECT_STREQ(runVideoCfg.OsdInfo.LogoFile, "/data/tulm.png");
    EXPECT_STREQ(runVideoCfg.OsdInfo.SubLogoFile, "/data/tulm_sub.png");

    // With a token address the cloud setting is the user's.
    runSystemCfg.CloudAlexa.CloudEnable = 1;
    snprintf(runSystemCfg.CloudAlexa.CloudTokenUrl, sizeof runSystemCfg.CloudAlexa.CloudTokenUrl, "https://t.example");
    SysCfgSave();
    Orv_LoadConfigInit();
    EXPECT_EQ(runSystemCfg.CloudAlexa.CloudEnable, 1);
}

TEST_F(StartUpTest, IdentityFilesFillEmptyFieldsWithoutLineEnds)
{
    Write("/data/random_Number", "SN0123456789\n");
    Write("/data/random_UID", "ABCDEFGHIJ0123456789\r\n");
    Orv_LoadConfigInit();
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SerialNumber, "SN0123456789");
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, "ABCDEFGHIJ0123456789");
    // With a serial-number file the stored pair's MAC wins.
    EXPECT_STREQ(runNetCfg.RJ45Info.MacAddr, StoredPair("random_mac").c_str());
}

// Writes killed in the middle leave their temporaries: the start's load
// removes them.
TEST_F(StartUpTest, StartRemovesTemporariesOfCutWrites)
{
    Orv_LoadConfigInit();
    Write("/data/config/VideoCfg.CFG.tmp", "");
    Write("/data/uid_mac/random_uid.tmp", "");
    Orv_LoadConfigInit();
    EXPECT_FALSE(std::filesystem::exists(Path("/data/config/VideoCfg.CFG.tmp")));
    EXPECT_FALSE(std::filesystem::exists(Path("/data/uid_mac/random_uid.tmp")));
}

TEST_F(StartUpTest, StoredMacIsKeptOnlyWhenValid)
{
    Orv_LoadConfigInit();
    std::string pairMac = StoredPair("random_mac");
    struct { const char *stored; bool kept; } cases[] = {
        {"02:AA:BB:CC:DD:EE", true},
        {"0A:AA:BB:CC:DD:EE", true},
        {"01:00:5E:00:00:01", false},   // multicast
        {"02:AA:BB:CC:DD", false},      // short
        {"02;reboot;CC:DD:EE", false},  // not an address
    };
    for (auto &c : cases) {
        snprintf(runNetCfg.RJ45Info.MacAddr, sizeof runNetCfg.RJ45Info.MacAddr, "%s", c.stored);
        NetCfgSave();
        Orv_LoadConfigInit();
        EXPECT_STREQ(runNetCfg.RJ45Info.MacAddr, c.kept ? c.stored : pairMac.c_str()) << c.stored;
    }
    // A serial-number file makes the pair's MAC win even over a valid one.
    Write("/data/random_Number", "SN1\n");
    snprintf(runNetCfg.RJ45Info.MacAddr, sizeof runNetCfg.RJ45Info.MacAddr, "02:AA:BB:CC:DD:EE");
    NetCfgSave();
    Orv_LoadConfigInit();
    EXPECT_STREQ(runNetCfg.RJ45Info.MacAddr, pairMac.c_str());
}

TEST_F(StartUpTest, LinkBitsAreClearedAtLoad)
{
    Orv_LoadConfigInit();
    NetStatus_Set(0x7D);
    NetCfgSave();
    Orv_LoadConfigInit();
    EXPECT_EQ(NetStatus_Get() & 0x51u, 0u);
}

TEST_F(StartUpTest, EleventhPassFeedsTheWatchdogAndDropsCaches)
{
    Orv_LoadConfigInit();
    // A time-out left by an earlier user of the device: the loop sets its own.
    int old = 7;
    ASSERT_EQ(HostWatchdogIoctl(-1, WDIOC_SETTIMEOUT, &old), 0);
    Prepare();
    ASSERT_NE(watchdog, nullptr);
    EXPECT_TRUE(HostWatchdogGetState().enabled);
    EXPECT_EQ(HostWatchdogGetState().timeout, WATCHDOG_TIMEOUT_S);
    unsigned feeds = HostWatchdogGetState().feeds;
    DaemonState st;
    for (int i = 0; i < 10; i++)
        Main_Daemon_Pass(st);
    EXPECT_EQ(HostWatchdogGetState().feeds, feeds);
    EXPECT_EQ(StandinsLog().find("sync"), std::string::npos);
    Main_Daemon_Pass(st);
    EXPECT_EQ(HostWatchdogGetState().feeds, feeds + 1);
    st.cacheDrop.Wait();
    EXPECT_EQ(ReadFile(Path("/proc/sys/vm/drop_caches")), "3\n");
    EXPECT_NE(StandinsLog().find("sync"), std::string::npos);
    for (int i = 0; i < 11; i++)
        Main_Daemon_Pass(st);
    EXPECT_EQ(HostWatchdogGetState().feeds, feeds + 2);
}

// The threads of this process named as the cache drop's.
std::vector<std::string> CacheDropThreads()
{
    std::vector<std::string> tids;
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "cache_drop")
            tids.push_back(t.path().filename());
    }
    return tids;
}

// Every cache drop runs on the one thread that stays beside the loop: one
// started for each drop came and went every 5.5 s, and camapp's thread count
// never held still while a drop waited for the executor.
TEST_F(StartUpTest, CacheDropsShareOneLastingThread)
{
    Orv_LoadConfigInit();
    Prepare();
    DaemonState st;
    st.feedCounter = 10;
    Main_Daemon_Pass(st);
    st.cacheDrop.Wait();
    const std::vector<std::string> first = CacheDropThreads();
    EXPECT_EQ(first.size(), 1u);
    auto syncs = [this] {
        const std::string log = StandinsLog();
        size_t n = 0;
        for (size_t at = log.find("sync"); at != std::string::npos; at = log.find("sync", at + 1))
            n++;
        return n;
    };
    const size_t synced = syncs();
    EXPECT_GE(synced, 1u);
    for (int i = 0; i < 11; i++)
        Main_Daemon_Pass(st);
    st.cacheDrop.Wait();
    EXPECT_GT(syncs(), synced) << "no second drop";
    EXPECT_EQ(CacheDropThreads(), first);
}

// The command executor can be slow (a long line of another caller): the pass
// feeds and returns while the cache drop still waits for its reply.
TEST_F(StartUpTest, FeedNeverWaitsForTheCacheDrop)
{
    Orv_LoadConfigInit();
    Prepare();
    ASSERT_NE(watchdog, nullptr);
    // A queue nobody serves yet: the test answers by hand after the pass.
    StopExecutor();
    int qid = ExecQueueCreate();
    ASSERT_NE(qid, -1);
    const int before = MID_UTILS_SetExecReplyLimit(20000);
    auto answer = [&](const ExecServerMsg &req) {
        ExecServerMsg reply{};
        reply.mtype = ExecReplyTypeOf(req);
        snprintf(reply.mtext, sizeof reply.mtext, "0");
        return msgsnd(qid, &reply, sizeof reply.mtext, 0) == 0;
    };
    unsigned feeds = HostWatchdogGetState().feeds;
    DaemonState st;
    st.feedCounter = 10;
    Main_Daemon_Pass(st);
    EXPECT_EQ(HostWatchdogGetState().feeds, feeds + 1);
    // Other callers share the queue (the LAN event broadcaster checks the
    // link through it): they are answered as they come.
    ExecServerMsg drop{};
    ASSERT_TRUE(WaitFor([&] {
        while (msgrcv(qid, &drop, sizeof drop.mtext, kExecServerRequestType, IPC_NOWAIT) >= 0) {
            if (std::string(drop.mtext).find("drop_caches") != std::string::npos)
                return true;
            answer(drop);
        }
        return false;
    }));
    ASSERT_TRUE(answer(drop));
    st.cacheDrop.Wait();
    // Taken by the caller: it was still waiting after the pass had returned
    // (one that had given up would have left the reply in the queue).
    ExecServerMsg left{};
    EXPECT_EQ(msgrcv(qid, &left, sizeof left.mtext, ExecReplyTypeOf(drop), IPC_NOWAIT), -1);
    EXPECT_EQ(errno, ENOMSG);
    MID_UTILS_SetExecReplyLimit(before);
    // The broadcaster may be waiting on the queue for its link check: it is
    // answered while the LAN protocol stops and joins it.
    std::atomic<bool> stopped{false};
    std::thread server([&] {
        ExecServerMsg req{};
        while (!stopped.load())
            if (msgrcv(qid, &req, sizeof req.mtext, kExecServerRequestType, IPC_NOWAIT) >= 0)
                answer(req);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Stop_Private_Protocol();
    stopped = true;
    server.join();
}

TEST_F(StartUpTest, WdogMarkerKeepsTheWatchdogOff)
{
    Write("/data/wdog", "");
    Orv_LoadConfigInit();
    unsigned feeds = HostWatchdogGetState().feeds; // counted since the process started
    Prepare();
    EXPECT_EQ(watchdog, nullptr);
    DaemonState st;
    for (int i = 0; i < 22; i++)
        Main_Daemon_Pass(st);
    EXPECT_FALSE(HostWatchdogGetState().enabled);
    EXPECT_EQ(HostWatchdogGetState().feeds, feeds);
    st.cacheDrop.Wait();
    EXPECT_NE(StandinsLog().find("sync"), std::string::npos); // caches are still dropped
}

TEST_F(StartUpTest, P2PServiceStartsOnceOnLinkAndRetriesAFailedStart)
{
    Write("/data/wdog", "");
    Orv_LoadConfigInit();
    std::string uid = runSystemCfg.DeviceInfo.UID;
    DaemonState st;
    for (int i = 0; i < 5; i++)
        Main_Daemon_Pass(st);
    EXPECT_FALSE(st.kiteStarted); // no link yet

    // A device without a UID cannot log in: the start fails and is tried again.
    runSystemCfg.DeviceInfo.UID[0] = '\0';
    NetStatus_Set(NET_STATUS_WIRED);
    Main_Daemon_Pass(st);
    EXPECT_FALSE(st.kiteStarted);
    EXPECT_EQ(st.kiteRetryPasses, KITE_RETRY_PASSES);
    snprintf(runSystemCfg.DeviceInfo.UID, sizeof runSystemCfg.DeviceInfo.UID, "%s", uid.c_str());
    for (int i = 0; i < KITE_RETRY_PASSES; i++)
        Main_Daemon_Pass(st);
    EXPECT_FALSE(st.kiteStarted);
    Main_Daemon_Pass(st);
    EXPECT_TRUE(st.kiteStarted);

    // Losing and regaining the link does not start it again.
    NetStatus_Clear(NET_STATUS_WIRED);
    Main_Daemon_Pass(st);
    NetStatus_Set(NET_STATUS_AP);
    Main_Daemon_Pass(st);
    EXPECT_TRUE(st.kiteStarted);
    EXPECT_EQ(st.kiteRetryPasses, 0);
}

TEST_F(StartUpTest, PtzResumesOnceOnThe96thPassByPriority)
{
    Orv_LoadConfigInit();
    struct {
        int limit, preset, cmd;
    } cases[] = {
        {1, 1, PTZ_CMD_PATROL_LIMITS},
        {0, 1, PTZ_CMD_TOUR_PRESET},
        {0, 0, PTZ_CMD_GO_SAVED_POSITION},
    };
    for (auto &c : cases) {
        runSystemCfg.PTZInfo.PTZTourLimitEn = c.limit;
        runSystemCfg.PTZInfo.PTZTourPresetEn = c.preset;
        ptz_cmd = PTZ_CMD_IDLE;
        DaemonState st;
        for (int pass = 2; pass < PTZ_RESUME_PASS; pass++)
            Main_Daemon_AfterSleep(st);
        EXPECT_EQ(ptz_cmd.load(), PTZ_CMD_IDLE);
        Main_Daemon_AfterSleep(st);
        EXPECT_EQ(ptz_cmd.load(), c.cmd);
        ptz_cmd = PTZ_CMD_IDLE;
        for (int i = 0; i < 200; i++)
            Main_Daemon_AfterSleep(st);
        EXPECT_EQ(ptz_cmd.load(), PTZ_CMD_IDLE); // once per process
    }
}

static size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// Bit 0x20 asks for the RTSP and ONVIF servers: the next pass starts them
// once and consumes the bit; a later request restarts them.
TEST_F(StartUpTest, RestartBitStartsTheServersOnce)
{
    Write("/data/wdog", "");
    Orv_LoadConfigInit();
    // The server kit reads config.xml from the working folder: loopback, any free port.
    ASSERT_EQ(chdir(root.c_str()), 0);
    Write("/config.xml", "<config><serverip>127.0.0.1</serverip></config>");
    RtspSetPort(0);
    DaemonState st;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        Main_Daemon_Pass(st);
    NetStatus_Set(NET_STATUS_RESTART_STREAMS);
    for (int i = 0; i < 3; i++)
        Main_Daemon_Pass(st);
    EXPECT_EQ(NetStatus_Get() & NET_STATUS_RESTART_STREAMS, 0u);
    NetStatus_Set(NET_STATUS_RESTART_STREAMS);
    Main_Daemon_Pass(st);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(NetStatus_Get() & NET_STATUS_RESTART_STREAMS, 0u);
    EXPECT_EQ(Count(out, "app rtsp server init"), 1u) << out;
    EXPECT_EQ(Count(out, "Init onvif and rtsp..2nd!"), 1u) << out;
    rtsp_stop();
    Stop_Rtsp_Server(1);
}
