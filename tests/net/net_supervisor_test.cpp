// The network supervisor's steps on the host platform: the stand-ins of
// ifconfig, udhcpc, route and wpa_cli play the interfaces, the Wi-Fi
// libraries play the air (<root>/tmp/host_wifi/networks).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "AlarmPush.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "MID_NET_Wifi.h"
#include "Net_Thread.h"
#include "executor_fixture.h"
#include "net_test_util.h"
#include "rtsp_kit.h"
#include "rtsp_live.h"
#include "softap.h"
#include "wifi_sta.h"

static size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class NetSupervisorTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        NetCfgLoadDef();
        memset(&runSystemCfg.DeviceInfo, 0, sizeof runSystemCfg.DeviceInfo);
        strcpy(runSystemCfg.DeviceInfo.UID, "TESTUID0001");
        // Prompts and the restart marker: an abnormal start plays nothing.
        std::ofstream(Path("/data/config/Soft_Restart")) << "1";
        Alarm_TakePutLogRequest(); // none left over from an earlier test
    }
    void TearDown() override
    {
        sta_disable();
        softap_disable();
        ExecutorTest::TearDown();
    }
    void SetOperState(const char *ifname, const char *state)
    {
        std::ofstream(Path(std::string("/sys/class/net/") + ifname + "/operstate")) << state << "\n";
    }
};

TEST_F(NetSupervisorTest, WiredDhcpPublishesLinkAndRequestsStreams)
{
    runNetCfg.PublicInfo.NetType = 1;
    runNetCfg.PublicInfo.EnDHCP = 1;
    ASSERT_EQ(Init_NetWork(), 0);
    EXPECT_EQ(NetStatus_Get(), 0u);
    ASSERT_EQ(Ethenet_Check(), 0);

    EXPECT_EQ(NetStatus_Get(), NET_STATUS_WIRED | NET_STATUS_RESTART_STREAMS);
    std::string log = StandinsLog();
    EXPECT_NE(log.find("udhcpc -b -i eth0"), std::string::npos) << log;
    EXPECT_EQ(log.find("wlan0 up"), log.rfind("wlan0 up")) << "Wi-Fi brought up once after the wired link";
    // The lease's address and the route table's gateway are stored and saved.
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "192.168.1.100");
    EXPECT_STREQ(runNetCfg.RJ45Info.Gateway, "192.168.1.1");
    EXPECT_NE(ReadFile(Path("/data/config/NetCfgParam.CFG")).find("\"192.168.1.100\""), std::string::npos);
    EXPECT_EQ(ReadFile(Path("/tmp/net_status")), "net\n");
    // The first connection after a forced restart consumes the marker and
    // asks the alarm thread for the log upload.
    EXPECT_NE(access(Path("/data/config/Soft_Restart").c_str(), F_OK), 0);
    EXPECT_EQ(Alarm_TakePutLogRequest(), 1);
    EXPECT_EQ(Get_Network_Status(), NETWORK_WIRED);

    // A second pass changes nothing (no second upload); an unplugged cable
    // clears the link bit.
    ASSERT_EQ(Ethenet_Check(), 0);
    EXPECT_EQ(Alarm_TakePutLogRequest(), 0);
    SetOperState("eth0", "down");
    ASSERT_EQ(Ethenet_Check(), 0);
    EXPECT_EQ(NetStatus_Get() & NET_STATUS_WIRED, 0u);
    EXPECT_EQ(Get_Network_Status(), NETWORK_NONE);
}

// The address the camera is reached at follows the link in use: the cable
// before Wi-Fi, Wi-Fi when it alone is ready, the cable's with neither.
TEST_F(NetSupervisorTest, LocalAddressIsThatOfTheLinkInUse)
{
    ASSERT_EQ(MID_NET_Eth_Wifi_Set_Ip("eth0", "10.1.2.3"), 0);
    ASSERT_EQ(MID_NET_Eth_Wifi_Set_Ip("wlan0", "10.4.5.6"), 0);
    NetStatus_Clear(~0u);
    NetStatus_Set(NET_STATUS_WIFI_READY);
    SetOperState("eth0", "up");
    EXPECT_EQ(get_local_ip(), "10.1.2.3");
    SetOperState("eth0", "down");
    EXPECT_EQ(get_local_ip(), "10.4.5.6");
    NetStatus_Clear(NET_STATUS_WIFI_READY);
    EXPECT_EQ(get_local_ip(), "10.1.2.3");
}

TEST_F(NetSupervisorTest, LaterSettingsRequestReplacesThePendingOne)
{
    runNetCfg.PublicInfo.EnDHCP = 0;
    strcpy(runNetCfg.RJ45Info.IPAddr, "10.9.8.7");
    strcpy(runNetCfg.RJ45Info.NetMask, "255.255.0.0");
    strcpy(runNetCfg.RJ45Info.Gateway, "10.9.0.1");
    strcpy(runNetCfg.RJ45Info.Dns, "10.9.0.53");
    Net_Setting_Cmd(NET_SET_ETH0);
    Net_Setting_Cmd(NET_SET_WLAN0);
    ASSERT_EQ(Net_Setting_Process(), 0);
    std::string log = StandinsLog();
    EXPECT_NE(log.find("route add default gw 192.168.2.1 wlan0"), std::string::npos) << log;
    EXPECT_EQ(log.find("gw 10.9.0.1 eth0"), std::string::npos) << log;

    Net_Setting_Cmd(NET_SET_ETH0);
    ASSERT_EQ(Net_Setting_Process(), 0);
    char ip[20] = {};
    MID_NET_Eth_Wifi_Get_Ip("eth0", ip);
    EXPECT_STREQ(ip, "10.9.8.7");
    log = StandinsLog();
    EXPECT_NE(log.find("route add default gw 10.9.0.1 eth0"), std::string::npos) << log;
    EXPECT_TRUE(NetStatus_Get() & NET_STATUS_RESTART_STREAMS);
    EXPECT_EQ(Net_Setting_Process(), 0); // done: nothing left

    // A refused address stays pending, but is not tried on every pass (each
    // try bounces the interface) ...
    strcpy(runNetCfg.RJ45Info.IPAddr, "999.1.1.1");
    Net_Setting_Cmd(NET_SET_ETH0);
    EXPECT_EQ(Net_Setting_Process(), -1);
    const size_t bounces = Count(StandinsLog(), "ifconfig eth0 down");
    EXPECT_EQ(Net_Setting_Process(), -1);
    EXPECT_EQ(Count(StandinsLog(), "ifconfig eth0 down"), bounces);
    // ... and a later request replaces it at once.
    strcpy(runNetCfg.RJ45Info.IPAddr, "10.9.8.8");
    Net_Setting_Cmd(NET_SET_ETH0);
    EXPECT_EQ(Net_Setting_Process(), 0);
    MID_NET_Eth_Wifi_Get_Ip("eth0", ip);
    EXPECT_STREQ(ip, "10.9.8.8");

    // Request 0 cancels a refused one.
    strcpy(runNetCfg.RJ45Info.IPAddr, "999.1.1.1");
    Net_Setting_Cmd(NET_SET_ETH0);
    EXPECT_EQ(Net_Setting_Process(), -1);
    Net_Setting_Cmd(NET_SET_NONE);
    EXPECT_EQ(Net_Setting_Process(), 0);
}

// A name that is not plain ASCII goes to the supplicant in hex, a key as 64
// hex digits unquoted: both must join.
TEST_F(NetSupervisorTest, HexNameAndRawKeyJoin)
{
    const std::string name = "Caf\xc3\xa9 \xe6\xb5\x8b\xe8\xaf\x95"; // "Café 测试"
    std::filesystem::create_directories(Path("/tmp/host_wifi"));
    std::ofstream(Path("/tmp/host_wifi/networks")) << name << "\tcafe-pass-1\t6\t-50\n";
    // PBKDF2-SHA1("cafe-pass-1", name, 4096, 32), as wpa_passphrase prints it.
    int status = -1;
    std::string raw = RunCapture("wpa_passphrase '" + name + "' cafe-pass-1 | sed -n 's/^\tpsk=//p'", &status);
    ASSERT_EQ(status, 0);
    while (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    ASSERT_EQ(raw.size(), 64u) << raw;
    for (const std::string &key : {std::string("cafe-pass-1"), raw}) {
        runNetCfg.PublicInfo.NetType = 2;
        snprintf(runNetCfg.WifiInfo.Ssid, sizeof runNetCfg.WifiInfo.Ssid, "%s", name.c_str());
        snprintf(runNetCfg.WifiInfo.Passwd, sizeof runNetCfg.WifiInfo.Passwd, "%s", key.c_str());
        ASSERT_EQ(Init_NetWork(), 0);
        ASSERT_EQ(Get_Ssid_Check(), 0);
        EXPECT_EQ(ReadFile(Path("/data/wifi/wpa_supplicant.conf")).find(name), std::string::npos);
        bool linked = false;
        for (int i = 0; i < 20 && !linked; i++) {
            Wifi_Check();
            linked = NetStatus_Get() & NET_STATUS_WIFI_LINKED;
        }
        EXPECT_TRUE(linked) << key;
        sta_disable();
        NetStatus_Clear(NET_STATUS_WIFI_LINKED | NET_STATUS_WIFI_READY);
    }
}

TEST_F(NetSupervisorTest, NameServerFileIsClearedWhetherOrNotThere)
{
    std::ofstream(Path("/etc/resolv.conf")) << "nameserver 10.0.0.53\n";
    EXPECT_EQ(MID_NET_Clean_Dns(), 0);
    EXPECT_NE(access(Path("/etc/resolv.conf").c_str(), F_OK), 0);
    EXPECT_EQ(MID_NET_Clean_Dns(), 0); // a first start has none
}

TEST_F(NetSupervisorTest, StoredWifiNetworkIsJoined)
{
    runNetCfg.PublicInfo.NetType = 2;
    strcpy(runNetCfg.WifiInfo.Ssid, "CamLab");
    strcpy(runNetCfg.WifiInfo.Passwd, "camlab-pass");
    ASSERT_EQ(Init_NetWork(), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "CamLab");
    ASSERT_EQ(Get_Ssid_Check(), 0);
    EXPECT_EQ(Ez_Get_Wifi_Mode(), WIFI_MODE_STA);

    ASSERT_EQ(Wifi_Check(), 0);    // joins and takes an address
    EXPECT_TRUE(NetStatus_Get() & NET_STATUS_WIFI_LINKED);
    ASSERT_EQ(Wifi_Check(), 0);    // then the route and the ready bit
    EXPECT_TRUE(NetStatus_Get() & NET_STATUS_WIFI_READY);
    EXPECT_TRUE(NetStatus_Get() & NET_STATUS_RESTART_STREAMS);
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "192.168.1.100");
    EXPECT_EQ(ReadFile(Path("/tmp/net_status")), "wifi\n");
    EXPECT_EQ(Alarm_TakePutLogRequest(), 1); // the restart marker's log upload
    SetOperState("eth0", "down");
    EXPECT_EQ(Get_Network_Status(), NETWORK_WIFI);
}

TEST_F(NetSupervisorTest, WrongPassphraseFallsBackToStoredNetwork)
{
    runNetCfg.PublicInfo.NetType = 2;
    strcpy(runNetCfg.WifiInfo.Ssid, "CamLab");
    strcpy(runNetCfg.WifiInfo.Passwd, "camlab-pass");
    ASSERT_EQ(Init_NetWork(), 0);
    strcpy(Ap_Qr_Ssid, "CamLab");
    strcpy(Ap_Qr_Passwd, "wrong-pass");
    EXPECT_EQ(Wifi_Check(), -1);
    EXPECT_EQ(NetStatus_Get() & (NET_STATUS_WIFI_LINKED | NET_STATUS_WIFI_READY), 0u);
    EXPECT_STREQ(Ap_Qr_Passwd, "camlab-pass");
    EXPECT_EQ(runNetCfg.PublicInfo.NetAudioEnable, 0u);
}

TEST_F(NetSupervisorTest, NoNetworkOpensAccessPointThenSdCardProvisions)
{
    runNetCfg.PublicInfo.NetType = 2;
    ASSERT_EQ(Init_NetWork(), 0);
    ASSERT_EQ(Ez_Get_Wifi_Mode(), WIFI_MODE_STA);
    std::ofstream(Path("/mnt/sdcard/wifi.txt")) << "CamLab\ncamlab-pass\n";
    ASSERT_EQ(Get_Ssid_Check(), 0);

    std::string hostapd = ReadFile(Path("/data/wifi/hostapd.conf"));
    EXPECT_NE(hostapd.find("ssid=IPC_AP_TESTUID0001\nwpa_passphrase=wbn90817263\n"), std::string::npos) << hostapd;
    EXPECT_STREQ(Ap_Qr_Ssid, "CamLab");
    EXPECT_STREQ(Ap_Qr_Passwd, "camlab-pass");
    // The card's network stops the access point again.
    EXPECT_NE(is_softap_already_enabled(), 0);
    EXPECT_EQ(NetStatus_Get() & NET_STATUS_AP, 0u);
}

// Pulling the cable is writing 0 to <root>/sys/class/net/eth0/carrier: the
// next pass sees the wired link down. NetType 1 (wired only) never opens the
// access point; with both kinds of network (0) and no Wi-Fi to join, the
// camera runs its access point. The cable plugged back in brings the link back.
// Each edge is one info line (console and ipc.log), on the pass that sees it.
class PulledCableTest : public NetSupervisorTest, public ::testing::WithParamInterface<int> {
protected:
    // One pass of the supervisor for the network type, as its thread runs it.
    void Pass()
    {
        if (runNetCfg.PublicInfo.NetType != 2)
            Ethenet_Check();
        if (runNetCfg.PublicInfo.NetType != 1) {
            Get_Ssid_Check();
            Wifi_Check();
        }
    }
    void Carrier(const char *value) { std::ofstream(Path("/sys/class/net/eth0/carrier")) << value << "\n"; }
};

TEST_P(PulledCableTest, LinkFollowsTheCarrier)
{
    runNetCfg.PublicInfo.NetType = uint8_t(GetParam());
    runNetCfg.PublicInfo.EnDHCP = 1;
    ASSERT_EQ(Init_NetWork(), 0);
    ASSERT_EQ(Ethenet_Check(), 0);
    ASSERT_EQ(Get_Network_Status(), NETWORK_WIRED);

    testing::internal::CaptureStdout();
    Carrier("0");
    Pass();
    const std::string pulled = testing::internal::GetCapturedStdout();
    EXPECT_EQ(NetStatus_Get() & NET_STATUS_WIRED, 0u);
    EXPECT_EQ(MID_NET_Eth0_Is_Up(), 0);
    EXPECT_EQ(Get_Network_Status(), NETWORK_NONE);
    // (0 while the access point runs)
    EXPECT_EQ(is_softap_already_enabled() == 0, GetParam() != 1) << StandinsLog();

    testing::internal::CaptureStdout();
    Ethenet_Check(); // still out: nothing more to say
    Carrier("1");
    const int plugged = Ethenet_Check();
    Ethenet_Check();
    const std::string back = testing::internal::GetCapturedStdout();
    ASSERT_EQ(plugged, 0);
    EXPECT_EQ(Get_Network_Status(), NETWORK_WIRED);
    EXPECT_NE(NetStatus_Get() & NET_STATUS_WIRED, 0u);

    EXPECT_EQ(Count(pulled, "wired link down (eth0)"), 1u) << pulled;
    EXPECT_EQ(Count(pulled, "wired link up"), 0u) << pulled;
    EXPECT_EQ(Count(back, "wired link down"), 0u) << back;
    EXPECT_EQ(Count(back, "wired link up (eth0)"), 1u) << back;
}

INSTANTIATE_TEST_SUITE_P(NetType, PulledCableTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 1 ? "Wired" : "Both"; });

// The RTSP and ONVIF start of the supervision loop, each case in a network
// namespace of its own so port 554 is the test's.
class SwithOnvifTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    std::string Console() { return ReadFile(Path("/tmp/console")); }
};

// With every port taken the server is tried again about 10 s later (20
// passes), without a new request, and then serves.
TEST_F(SwithOnvifTest, ServerWithoutPortIsTriedAgainLater)
{
    int rc = RunInOwnNetns(
        [] {
            int taken = ListenTcp(554), fallback = ListenTcp(RTSP_FALLBACK_PORT);
            if (taken < 0 || fallback < 0)
                return 10;
            NetStatus_Set(NET_STATUS_RESTART_STREAMS);
            Swith_Onvif();
            if (rtsp_kit_port() != 0 || (NetStatus_Get() & NET_STATUS_RESTART_STREAMS))
                return 11;
            close(fallback);
            for (int pass = 1; pass < 20; pass++) {
                Swith_Onvif();
                if (rtsp_kit_port() != 0)
                    return 12; // too early: every pass would log a failed bind
            }
            Swith_Onvif();
            return rtsp_kit_port() == RTSP_FALLBACK_PORT ? 0 : 13;
        },
        Path("/tmp/console"));
    EXPECT_EQ(rc, 0) << Console();
    EXPECT_NE(Console().find("RTSP: no port to serve on, trying again in 10 s"), std::string::npos) << Console();
}

// A request raised while the servers start is not wiped by the start.
TEST_F(SwithOnvifTest, RequestRaisedDuringTheStartIsKept)
{
    int rc = RunInOwnNetns(
        [] {
            NetStatus_Clear(~0u);
            NetStatus_Set(NET_STATUS_RESTART_STREAMS);
            std::thread raiser([] {
                while (rtsp_kit_port() == 0)
                    std::this_thread::yield();
                NetStatus_Set(NET_STATUS_RESTART_STREAMS);
            });
            Swith_Onvif();
            raiser.join();
            if (rtsp_kit_port() == 0)
                return 10;
            return (NetStatus_Get() & NET_STATUS_RESTART_STREAMS) ? 0 : 11;
        },
        Path("/tmp/console"));
    EXPECT_EQ(rc, 0) << Console();
}
