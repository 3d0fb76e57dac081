// The LAN protocol on its real sockets, spoken by lan-client, inside a
// network namespace of the test's own whose loopback carries the broadcasts
// (a route for 255.255.255.255 on lo; the real ip, not the stand-in first
// on the tests' PATH). The camera runs in the child process
// that owns the namespace; lan-client runs beside it.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "AlarmPush.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Private_Protocol.h"
#include "app_md5.h"
#include "host_clock.h"
#include "lan_test_util.h"
#include "rtsp_live.h"
#include "executor_fixture.h"

namespace {

class LanNetns : public ExecutorTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        SetEth0(root, false);
    }

    // Runs body in the namespace with the camera started; fails the test with
    // the child's output when body failed.
    // epochClock starts the camera's clock in 1970 (not yet known).
    void InCamera(const std::function<void()> &body, bool epochClock = false)
    {
        const std::string out = Path("/child.out");
        int rc = RunInOwnNetns(
            [&] {
                if (system("/usr/sbin/ip route add 255.255.255.255/32 dev lo") != 0)
                    return 3;
                LoadLanCamera();
                const timeval early{86400, 0};
                if (epochClock && settimeofday(&early, nullptr) != 0)
                    return 4;
                UDP_InitServer();
                body();
                return ::testing::Test::HasFailure() ? 1 : 0;
            },
            out);
        EXPECT_EQ(rc, 0) << ReadFile(out);
    }

    std::string Client(const std::string &args, int *status = nullptr)
    {
        return RunCapture(BinDir() + "/lan-client " + args + " 2>&1", status);
    }
};

TEST_F(LanNetns, SearchFindsTheCameraWithItsDeviceInformation)
{
    InCamera([&] {
        int st = -1;
        std::string out = Client("search --wait 30 --count 1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("device len=412 stamp=0 type=17 model=33 name=IPC-TB80LAN nettype=1 sw=V1.2 hw=H3 "
                           "uid=ABCDEFGHIJKLMNOPQRSTUVW login=admin pwd= "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("ssid=HomeNet pass= "), std::string::npos) << out;
        EXPECT_TRUE(SavedSetting(Path("/data/config/SystemCfg.CFG"), "AgreeMent", "1"));
    });
}

// A search reads nothing of its request: padded, with any Len, or shorter
// than a header (read as zeros), it is answered.
struct SearchShape {
    const char *name, *args;
};

class LanSearchShapes : public LanNetns, public testing::WithParamInterface<SearchShape> {};

TEST_P(LanSearchShapes, AnySearchIsAnswered)
{
    InCamera([&] {
        int st = -1;
        const std::string out = Client(std::string("search --wait 30 --count 1 ") + GetParam().args, &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("device len=412 stamp=0 type=17 model=33 name=IPC-TB80LAN"), std::string::npos) << out;
    });
}

std::string SearchShapeName(const testing::TestParamInfo<SearchShape> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Requests, LanSearchShapes,
                         testing::Values(SearchShape{"PaddedLenZero", "--pad 16"},
                                         SearchShape{"Padded", "--pad 16 --len 16"},
                                         SearchShape{"LenContradicting", "--len 570425418"},
                                         SearchShape{"EightBytes", "--bytes 8"},
                                         SearchShape{"LargerThanItsBuffer", "--pad 600 --len 600"}),
                         SearchShapeName);

TEST_F(LanNetns, TimeCommandSetsTheClockOffsetAndSavesTheDateOrder)
{
    InCamera([&] {
        int st = -1;
        std::string out = Client("time --set \"2031-02-03 04:05:06\" --display 12 --date-format 3", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("ack cmd=3 flag=1"), std::string::npos) << out;
        tm t{};
        t.tm_year = 131, t.tm_mon = 1, t.tm_mday = 3, t.tm_hour = 4, t.tm_min = 5, t.tm_sec = 6;
        const time_t want = mktime(&t);
        EXPECT_NEAR(double(time(nullptr)), double(want), 5.0);
        EXPECT_GT(HostClockOffsetUs(), 0);
        EXPECT_EQ(runVideoCfg.OsdInfo.EnFormat, 2u);
        EXPECT_TRUE(SavedSetting(Path("/data/config/VideoCfg.CFG"), "EnFormat", "2"));
        out = Client("get-time --to 127.0.0.1", &st);
        EXPECT_NE(out.find("time=2031-02-03 04:05:"), std::string::npos) << out;
    });
}

// Each step waits for its answer, not for lan-client's default 3 s: the
// network reply reads the link state through a command the executor runs, and
// on a machine loaded by builds and other suites that round trip alone has
// taken most of those 3 s. The client stops at the answer that matches.
TEST_F(LanNetns, NetworkCommandAnswersByBroadcastAndGetNetReadsItBack)
{
    InCamera([&] {
        int st = -1;
        std::string out =
            Client("setnet --wait 60 --mac 00:11:22:33:44:55 --ip 10.1.2.3 --mask 255.255.0.0 --gateway 10.1.9.0", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_STREQ(runNetCfg.RJ45Info.Gateway, "10.1.0.1");
        out = Client("setnet --wait 60 --mac 00:11:22:33:44:55 --ip 10.1.2.0", &st);
        EXPECT_NE(out.find("ack cmd=5 flag=0"), std::string::npos) << out;
        // No link in the namespace: the block is empty and Flag says so.
        out = Client("get-net --wait 60 --to 127.0.0.1", &st);
        EXPECT_NE(out.find("reply cmd=4 len=180 flag=0 wired=0 port=32540 mac= ip= "), std::string::npos) << out;
        out = Client("get-device --wait 60 --to 127.0.0.1", &st);
        EXPECT_NE(out.find("reply cmd=6 len=180 flag=1 type=17 model=0 name=IPC-TB80LAN nettype=2"), std::string::npos)
            << out;
        EXPECT_NE(out.find("pwd=\n"), std::string::npos) << out;
    });
}

// A network request is checked whole before anything is stored: addresses
// with shell text, numbers out of range, overlong fields or a mask with holes
// are answered with Flag 0 and leave the settings in memory and on file as
// they were; the well-formed request is stored.
struct NetCase {
    const char *name;
    const char *args; // lan-client setnet options after the MAC
    bool stored;
};

void PrintTo(const NetCase &c, std::ostream *os) { *os << c.name; }

class LanNetSettings : public LanNetns, public testing::WithParamInterface<NetCase> {};

TEST_P(LanNetSettings, AddressesAreCheckedBeforeTheyAreStored)
{
    InCamera([&] {
        const NetCfg before = runNetCfg;
        const std::string file = Path("/data/config/NetCfgParam.CFG");
        const std::string fileBefore = ReadFile(file);
        int st = -1;
        const std::string out = Client(std::string("setnet --mac 00:11:22:33:44:55 ") + GetParam().args, &st);
        if (GetParam().stored) {
            EXPECT_NE(out.find("ack cmd=5 flag=1"), std::string::npos) << out;
            EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "10.9.9.7");
            EXPECT_STREQ(runNetCfg.RJ45Info.Dns, "10.9.9.53");
            // Saved after the acknowledgement.
            EXPECT_TRUE(SavedSetting(file, "IPAddr", "\"10.9.9.7\"")) << ReadFile(file);
            return;
        }
        EXPECT_NE(out.find("ack cmd=5 flag=0"), std::string::npos) << out;
        EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0) << "address now " << runNetCfg.RJ45Info.IPAddr;
        EXPECT_EQ(ReadFile(file), fileBefore);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LanNetSettings,
    testing::Values(
        NetCase{"CommandSubstitution", "--ip '10.9.9.7$(id>&2'", false},
        NetCase{"CommandAfterSemicolon", "--ip '10.9.9.7;reboot'", false},
        NetCase{"TextAfterBlank", "--ip '10.9.9.7 x'", false}, NetCase{"OctetOutOfRange", "--ip 10.9.300.7", false},
        NetCase{"FiveNumbers", "--ip 10.9.9.9.7", false},
        NetCase{"OverlongWithBlanks", "--ip '10.9.9.7        '", false},
        NetCase{"MaskWithCommand", "--ip 10.9.9.7 --mask '255.255.255.0 ;id'", false},
        NetCase{"MaskWithHoles", "--ip 10.9.9.7 --mask 255.0.255.0", false},
        NetCase{"GatewayWithBackquotes", "--ip 10.9.9.7 --gateway '10.9.9.1`id`'", false},
        NetCase{"GatewayOutOfRange", "--ip 10.9.9.7 --gateway 10.9.9.256", false},
        NetCase{"NameServerWithPipe", "--ip 10.9.9.7 --dns '10.9.9.5|sh'", false},
        NetCase{"WellFormed", "--ip 10.9.9.7 --mask 255.255.255.0 --gateway 10.9.9.1 --dns 10.9.9.53", true},
        // A router's GBK name (家里): bytes, not UTF-8.
        NetCase{"GbkWifiName", "--ip 10.9.9.7 --dns 10.9.9.53 --ssid \"$(printf '\\274\\322\\300\\357')\"", true},
        NetCase{"WifiNameWithLineEnd", "--ip 10.9.9.7 --ssid \"$(printf 'Shed\\nx')\"", false}),
    [](const testing::TestParamInfo<NetCase> &i) { return std::string(i.param.name); });

TEST_F(LanNetns, BroadcasterAsksForTheTimeUntilAClientSetsIt)
{
    InCamera(
        [&] {
            int st = -1;
            std::string out = Client("listen --count 3 --wait 3", &st);
            EXPECT_EQ(st, 0) << out;
            EXPECT_NE(out.find("link head=1 wired=0"), std::string::npos) << out;
            EXPECT_EQ(out.find("time-request"), std::string::npos) << "no stream asked yet: " << out;
            first_connect = 1;
            out = Client("listen --count 4 --wait 3", &st);
            EXPECT_NE(out.find("time-request head=0"), std::string::npos) << out;
            out = Client("time --set \"2030-01-01 00:00:00\"", &st);
            EXPECT_EQ(st, 0) << out;
            Client("listen --count 2 --wait 2"); // a request already on its way
            out = Client("listen --count 6 --wait 3", &st);
            EXPECT_NE(out.find("link head=1"), std::string::npos) << out;
            EXPECT_EQ(out.find("time-request"), std::string::npos) << out;
        },
        true);
}

TEST_F(LanNetns, AlarmEventIsBroadcastWithTheMotionSettings)
{
    InCamera([&] {
        runVideoCfg.MotionDetect.Type = 0x03;
        runVideoCfg.MotionDetect.Sensitive = 40;
        Alarm_SetEventWord(3);
        int st = -1;
        std::string out = Client("listen --count 4 --wait 3", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("alarm head=1 type=3 event=3 sensitivity=40"), std::string::npos) << out;
        Alarm_SetEventWord(0);
        Client("listen --count 2 --wait 2"); // one already on its way
        out = Client("listen --count 4 --wait 3", &st);
        EXPECT_NE(out.find("link head=1"), std::string::npos) << out;
        EXPECT_EQ(out.find("alarm"), std::string::npos) << out;
    });
}

TEST_F(LanNetns, StopEndsEveryThreadWithoutTrafficAndFreesItsPort)
{
    InCamera([&] {
        const int ports[] = {PRIV_PORT_DISCOVERY, PRIV_PORT_SETTINGS, PRIV_PORT_EVENTS};
        for (int port : ports)
            EXPECT_EQ(UDP_CreateSocketServer(port, 1), -1) << "a thread holds port " << port;
        // No datagram reaches the receive threads: the stop alone ends them,
        // and it returns only once each has ended and closed its socket.
        Stop_Private_Protocol();
        EXPECT_EQ(hSocket_P, -1);
        for (int port : ports) {
            const int again = UDP_CreateSocketServer(port, 1);
            EXPECT_GE(again, 0) << "port " << port << " still held after the stop";
            close(again);
        }
        std::string out = Client("listen --count 1 --wait 1");
        EXPECT_EQ(out.find("link"), std::string::npos) << out;
    });
}

// Each settings command as the PC tool sends it, read back with its query,
// with the value the settings file then holds.
struct SetGetCase {
    const char *set, *get, *reply, *file, *key, *value;
};

TEST_F(LanNetns, SettingsCommandsSetAndReadBackTheirFields)
{
    const SetGetCase cases[] = {
        {"set-color --hue 255 --saturation 128 --contrast 0 --brightness 200", "get-color --channel 0",
         "hue=100 saturation=50 contrast=0 brightness=78", "/data/config/VideoCfg.CFG", "Staturation", "50"},
        {"set-osd-pos --logo 0 --time 1 --name 1 --time-x 0.45 --time-y 0.5 --name-x 0.25 --name-y 0.75", "get-osd-pos",
         "time=1 name=1 time-x=0.3 time-y=0.5 name-x=0.25 name-y=0.75", "/data/config/VideoCfg.CFG", "NameTopLeftY",
         "0.75"},
        {"set-osd --name Driveway", "get-osd", "name=Driveway", "/data/config/VideoCfg.CFG", "OsdName", "\"Driveway\""},
    };
    InCamera([&] {
        runVideoCfg.OsdInfo.EnableName = 1;
        snprintf(runSystemCfg.DeviceInfo.SoftwareVer, 32, "%s", APP_SOFTWARE_VERSION);
        for (const SetGetCase &c : cases) {
            int st = -1;
            std::string out = Client(std::string(c.set) + " --to 127.0.0.1", &st);
            EXPECT_EQ(st, 0) << c.set << ": " << out;
            out = Client(std::string(c.get) + " --to 127.0.0.1", &st);
            EXPECT_NE(out.find(c.reply), std::string::npos) << c.get << ": " << out;
            EXPECT_TRUE(SavedSetting(Path(c.file), c.key, c.value)) << c.set;
        }
        int st = -1;
        std::string out = Client("get-caps --to 127.0.0.1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("settable=20480"), std::string::npos) << out;
    });
}

// lan-client uploads a firmware package in chunks over the settings port: a
// wrong digest or a chunk announced longer than it is installs nothing; the
// right package is renamed by its digest and the recorded reboot follows.
TEST_F(LanNetns, UploadInstallsOnlyTheWholePackageWithItsDigest)
{
    const std::string pkg = std::string(3000, 'P') + "ackage";
    const std::string file = Path("/firmware.bin");
    WriteFile(file, pkg);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, pkg.data(), unsigned(pkg.size()));
    const std::string installed = Path("/data/dravelpak-" + MD5_FinalHex(&ctx) + ".zip");
    const std::string upload = "upload --to 127.0.0.1 --file " + file + " --version V2.0 --chunk 700";
    const struct {
        const char *args;
        const char *last; // the line that ends lan-client's output
    } refused[] = {
        {" --md5 00112233445566778899aabbccddeeff", "chunk 5 flag=0\nupload failed\n"},
        {" --oversize 3", "chunk 3 flag=0\nupload failed\n"},
    };
    InCamera([&] {
        for (const auto &c : refused) {
            int st = -1;
            const std::string out = Client(upload + c.args, &st);
            EXPECT_EQ(st, 1) << c.args << ": " << out;
            EXPECT_TRUE(out.ends_with(c.last)) << c.args << ": " << out;
            EXPECT_FALSE(std::filesystem::exists(Path("/data/update.zip"))) << c.args;
            EXPECT_FALSE(std::filesystem::exists(installed)) << c.args;
            EXPECT_FALSE(std::filesystem::exists(Path("/dev/block/misc"))) << c.args;
        }
        EXPECT_EQ(StandinsLog().find("reboot"), std::string::npos);
        int st = -1;
        // The second chunk sent twice is acknowledged twice and written once.
        const std::string out = Client(upload + " --repeat 2", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("chunk 2 flag=1\nchunk 2 flag=1\nchunk 3 flag=1"), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("chunk 5 flag=17\nupload done\n")) << out;
        EXPECT_EQ(ReadFile(installed), pkg);
        EXPECT_FALSE(std::filesystem::exists(Path("/data/update.zip")));
        EXPECT_EQ(ReadFile(Path("/dev/block/misc")).substr(0, 4), "UPT ");
        // The reboot follows the last of the three completion messages.
        bool rebooted = false;
        for (int i = 0; i < 300 && !rebooted; i++) {
            rebooted = StandinsLog().find("reboot") != std::string::npos;
            if (!rebooted)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(rebooted);
    });
}

} // namespace
