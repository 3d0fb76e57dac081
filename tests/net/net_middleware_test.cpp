// Network middleware against the host platform: simulated interfaces under
// the sandbox root, the command-executor service and its stand-ins.
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/sockios.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Cfg_Net.h"
#include "MID_NET_Wifi.h"
#include "Net_Thread.h"
#include "executor_fixture.h"
#include "net_test_util.h"
#include "netif.h"
#include "wifi_sta.h"

namespace {

bool IsRoot() { return geteuid() == 0; }

} // namespace

TEST(NetAddressRules, NetmaskAndAddressValidation)
{
    struct {
        const char *mask;
        int valid;
    } masks[] = {
        {"255.255.255.0", 1}, {"255.255.255.252", 1}, {"255.0.0.0", 1}, {"255.255.0.255", 0},
        {"0.0.0.0", 0},       {"255.255.255.255", 0}, {"255.255.255", 0}, {"abc", 0},
    };
    for (const auto &m : masks)
        EXPECT_EQ(MID_NET_Is_Valid_Netmask(m.mask), m.valid) << m.mask;
    EXPECT_EQ(MID_NET_Is_Valid_Ip("192.168.1.10"), 1);
    EXPECT_EQ(MID_NET_Is_Valid_Ip("300.1.1.1"), 0);
    EXPECT_EQ(MID_NET_Is_Valid_Ip("1.2.3.4; reboot"), 0);

    char text[20];
    for (int len : {0, 8, 24, 30, 32}) {
        ASSERT_EQ(ipv4_prefixlen2str(len, text), 0);
        EXPECT_EQ(ipv4_str2prefixlen(text), len) << text;
    }
    EXPECT_EQ(ipv4_prefixlen2str(33, text), -1);
}

TEST(NetAddressRules, SignalQualityFromDbm)
{
    struct {
        int dbm, quality;
    } table[] = {{-30, 100}, {-40, 100}, {-55, 59}, {-70, 20}, {-71, 49}, {-80, 26}, {-90, 0}, {-95, 0}};
    for (const auto &t : table)
        EXPECT_EQ(MID_NET_Signal_Quality(t.dbm), t.quality) << t.dbm;
}

using NetIfTest = TempRoot;

TEST_F(NetIfTest, AddressesMaskAndMacOfSimulatedInterface)
{
    char out[32] = {};
    ASSERT_EQ(MID_NET_Eth_Wifi_Set_Ip("eth0", "10.20.30.40"), 0);
    ASSERT_EQ(MID_NET_Eth_Wifi_Set_MaskIp("eth0", "255.255.255.0"), 0);
    ASSERT_EQ(MID_NET_Eth_Wifi_Get_Ip("eth0", out), 0);
    EXPECT_STREQ(out, "10.20.30.40");
    ASSERT_EQ(MID_NET_Eth_Wifi_Get_MaskIp("eth0", out), 0);
    EXPECT_STREQ(out, "255.255.255.0");

    EXPECT_EQ(MID_NET_Eth_Wifi_Set_Ip("eth0", "300.1.1.1"), -1);
    EXPECT_EQ(MID_NET_Eth_Wifi_Set_MaskIp("eth0", "255.255.0.255"), -1);
    EXPECT_EQ(MID_NET_Eth_Wifi_Get_Ip("eth9", out), -1);

    ASSERT_EQ(MID_NET_Eth_Wifi_Get_Mac("eth0", out), 0);
    EXPECT_STREQ(out, "02:CA:00:00:00:01");
    EXPECT_EQ(MID_NET_Eth_Link_Status(), 1);
}

TEST_F(NetIfTest, GatewayFromRouteTable)
{
    char gw[20];
    EXPECT_EQ(MID_NET_Get_GateWay(gw), -1);    // no route table

    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    WriteFile(Path("/proc/net/route"), header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    ASSERT_EQ(MID_NET_Get_GateWay(gw), 0);
    EXPECT_STREQ(gw, "0.0.0.0");

    WriteFile(Path("/proc/net/route"), header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
                                           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    ASSERT_EQ(MID_NET_Get_GateWay(gw), 0);
    EXPECT_STREQ(gw, "192.168.1.1");
}

TEST_F(NetIfTest, NameServerFileRoundTrip)
{
    char dns[16];
    ASSERT_EQ(MID_NET_Set_Dns("10.0.0.53"), 0);
    EXPECT_EQ(ReadFile(Path("/etc/resolv.conf")), "nameserver 10.0.0.53 \r\nnameserver 8.8.8.8");
    ASSERT_EQ(MID_NET_Get_Dns(dns), 0);
    EXPECT_EQ(std::string(dns), "10.0.0.53 \r\n");

    // Text from outside never adds lines to the file.
    EXPECT_EQ(MID_NET_Set_Dns("1.1.1.1\nsearch evil"), -1);
    EXPECT_EQ(ReadFile(Path("/etc/resolv.conf")), "nameserver 10.0.0.53 \r\nnameserver 8.8.8.8");
}

// Every LAN search reads the name server. A camera without a name server
// yet (no resolv.conf) answers without one and no failure is logged (a red
// line per search, at debug level now); a file that cannot be read is one.
TEST_F(NetIfTest, NoNameServerFileYetIsNoFailure)
{
    char dns[16] = "unchanged";
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(MID_NET_Get_Dns(dns), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(dns, "unchanged");

    setenv("CAMAPP_LOG_LEVEL", "debug", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MID_NET_Get_Dns(dns), -1);
    const std::string debug = testing::internal::GetCapturedStdout();
    unsetenv("CAMAPP_LOG_LEVEL");
    EXPECT_NE(debug.find("-MID_NET_Get_Dns fopen failed -!"), std::string::npos) << debug;

    // /etc is a file: the name server cannot be read, which is a failure.
    std::filesystem::remove_all(Path("/etc"));
    WriteFile(Path("/etc"), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MID_NET_Get_Dns(dns), -1);
    const std::string failed = testing::internal::GetCapturedStdout();
    std::filesystem::remove(Path("/etc"));
    EXPECT_NE(failed.find("\033[0;31m"), std::string::npos) << failed;
    EXPECT_NE(failed.find("-MID_NET_Get_Dns fopen failed -! Not a directory"), std::string::npos) << failed;
}

TEST_F(NetIfTest, SupplicantFileCarriesExactlyTheNetwork)
{
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "CamLab", "camlab-pass"), 0);
    const std::string conf = Path("/data/wifi/wpa_supplicant.conf");
    EXPECT_EQ(ReadFile(conf), "ctrl_interface=/data/wifi/wpa_supplicant\nupdate_config=1\nnetwork={\n"
                              "ssid=\"CamLab\"\npriority=1\npsk=\"camlab-pass\"\n}\n");
    sta_disable();

    // A quote or a line end in the name cannot add directives.
    const char *hostile = "x\"\nkey_mgmt=NONE\n#";
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, hostile, "camlab-pass"), 0);
    std::string text = ReadFile(conf);
    EXPECT_EQ(text.find("key_mgmt=NONE"), std::string::npos) << text;
    // A name that is not plain ASCII (a router's GBK name) goes in the hex
    // form, byte for byte.
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "\xbc\xd2\xc0\xef", "camlab-pass"), 0);
    EXPECT_NE(ReadFile(conf).find("\nssid=bcd2c0ef\n"), std::string::npos) << ReadFile(conf);
    // A 63-character pass phrase is kept whole; a line end in it is refused.
    std::string longPass(63, 'p');
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "CamLab", longPass.c_str()), 0);
    EXPECT_NE(ReadFile(conf).find("psk=\"" + longPass + "\""), std::string::npos);
    EXPECT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "CamLab", "pass\nkey_mgmt=NONE"), -1);
    sta_disable();

    if (!IsRoot())
        GTEST_SKIP() << "the supplicant check needs a network namespace";
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, hostile, "camlab-pass"), 0);
    EXPECT_EQ(SupplicantParse(conf, "id=0 ssid='.*'"), "id=0 ssid='x\\\"\\nkey_mgmt=NONE\\n#'");
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "\xbc\xd2\xc0\xef", "camlab-pass"), 0);
    EXPECT_EQ(SupplicantParse(conf, "id=0 ssid='.*'"), "id=0 ssid='\\xbc\\xd2\\xc0\\xef'");
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "Cafe Wi-Fi", "camlab-pass"), 0);
    EXPECT_EQ(SupplicantParse(conf, "id=0 ssid='.*'"), "id=0 ssid='Cafe Wi-Fi'");
    sta_disable();
}

// The supplicant refuses the whole file for a key it cannot take: 8 to 63
// characters go quoted, 64 hex digits (the raw key) unquoted, nothing else.
TEST_F(NetIfTest, KeysAreWrittenInTheFormsTheSupplicantTakes)
{
    const std::string conf = Path("/data/wifi/wpa_supplicant.conf");
    const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    const struct {
        std::string key;
        const char *line; // nullptr: refused
    } cases[] = {
        {"12345678", "psk=\"12345678\""},
        {std::string(63, 'k'), nullptr}, // filled in below
        {hex64, nullptr},
        {"1234567", nullptr},
        {std::string(64, 'k'), nullptr},
        {hex64 + "0", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string want = cases[i].line ? cases[i].line : "";
        if (i == 1)
            want = "psk=\"" + cases[i].key + "\"";
        if (i == 2)
            want = "psk=" + hex64;
        unlink(conf.c_str());
        int rc = MID_NET_Wifi_Set_Wpa("wlan0", 1, "CamLab", cases[i].key.c_str());
        sta_disable();
        if (want.empty()) {
            EXPECT_EQ(rc, -1) << cases[i].key;
            EXPECT_NE(access(conf.c_str(), F_OK), 0) << cases[i].key;
            continue;
        }
        ASSERT_EQ(rc, 0) << cases[i].key;
        EXPECT_NE(ReadFile(conf).find("\n" + want + "\n"), std::string::npos) << ReadFile(conf);
        if (IsRoot()) {
            EXPECT_EQ(SupplicantParse(conf, "id=0 ssid='.*'"), "id=0 ssid='CamLab'") << cases[i].key;
        }
    }
}

// Files with keys are the owner's alone, as the settings files.
TEST_F(NetIfTest, FilesWithKeysAreOwnerOnly)
{
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 1, "CamLab", "camlab-pass"), 0);
    sta_disable();
    ASSERT_EQ(MID_NET_Wifi_Set_Wpa("wlan0", 0, "CamLab", "wep-key-1234"), 0);
    sta_disable();
    SoftApParam ap{};
    strcpy(ap.Ssid, "IPC_AP_X");
    strcpy(ap.Passwd, "wbn90817263");
    MID_NET_Wifi_Ap_Start(&ap);
    for (const char *f : {"/data/wifi/wpa_supplicant.conf", "/etc/wpa-wep.conf", "/data/wifi/hostapd.conf"}) {
        struct stat st {};
        ASSERT_EQ(stat(Path(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(NetIfTest, MacAndAccessPointTextsAreValidated)
{
    EXPECT_EQ(MID_NET_Eth_Set_Mac("02:11:22:33:44:55; reboot"), -1);
    EXPECT_EQ(MID_NET_Eth_Set_Mac("02:11:22:33:44"), -1);

    SoftApParam ap{};
    strcpy(ap.Ssid, "IPC_AP_X\nwpa=0");
    strcpy(ap.Passwd, "wbn90817263");
    EXPECT_EQ(MID_NET_Wifi_Ap_Start(&ap), -1);
    EXPECT_NE(access(Path("/data/wifi/hostapd.conf").c_str(), F_OK), 0);
}

// The card's wifi.txt names the network and its pass phrase; a file without
// a pass phrase line names an open network, whatever was pending before.
TEST_F(NetIfTest, CardWifiFileGivesTheNetworkAndOnlyItsPassPhrase)
{
    std::filesystem::create_directories(Path("/mnt/sdcard"));
    const std::string file = Path("/mnt/sdcard/wifi.txt");
    WriteFile(file, "Home Net\r\nsecret99 trailing\r\nignored\n");
    ASSERT_EQ(Get_Sdcard_Wifi(), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "Home");
    EXPECT_STREQ(Ap_Qr_Passwd, "secret99");
    WriteFile(file, "OpenNet\n");
    ASSERT_EQ(Get_Sdcard_Wifi(), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "OpenNet");
    EXPECT_STREQ(Ap_Qr_Passwd, "");
    WriteFile(file, " \nsecret99\n");
    EXPECT_EQ(Get_Sdcard_Wifi(), -1);
    EXPECT_STREQ(Ap_Qr_Ssid, "");
}

TEST(NetQrText, ProvisioningAndPairingTexts)
{
    NetCfgLoadDef();
    ASSERT_EQ(Orv_Parse_QRText("WIFI:T:WPA;S:x;sid=\"Home Net\" psk=secret99X"), 0);
    EXPECT_STREQ(Ap_Qr_Ssid, "Home Net");
    EXPECT_STREQ(Ap_Qr_Passwd, "secret99");

    EXPECT_EQ(Orv_Parse_QRText(""), -1);
    EXPECT_EQ(Orv_Parse_QRText("nothing here"), -1);

    // "111A" always means recorder pairing.
    runNetCfg.PublicInfo.EnDHCP = 1;
    ASSERT_EQ(Orv_Parse_QRText("111A\"ABCDEFGHIJKLMNOPQRST-rest sid=\"x\" psk=y"), 0);
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, "LINKRXABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(Ap_Qr_Ssid, "LINKRXABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, "40960513");
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "192.168.147.100");
    EXPECT_EQ(runNetCfg.PublicInfo.EnDHCP, 0);
}
