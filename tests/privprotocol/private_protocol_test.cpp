// LAN protocol records and discovery commands, without sockets: messages are
// compared with fixed byte images, commands run with a socket that cannot
// send (the discovery port only broadcasts, which these tests must not do).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bit>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MID_NET_Wifi.h"
#include "Net_Thread.h"
#include "Private_Protocol.h"
#include "lan_test_util.h"
#include "osd.h"
#include "camera_clock.h"
#include "cloud_peers.h"
#include "executor_fixture.h"
#include "lan_settings_fixture.h"
#include "host_clock.h"

namespace {

// Called with each datagram sent (the commands' replies), before it goes.
std::function<void(const uint8_t *data, size_t len)> g_onSend;

} // namespace

// Every sendto of this program passes here first: a case sees what was on
// disk at the moment a reply left.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen)
{
    using Send = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendto"));
    if (g_onSend)
        g_onSend(static_cast<const uint8_t *>(buf), len);
    return real(fd, buf, len, flags, to, tolen);
}

namespace {

// The executor answers the link-state queries of the reply builders.
class LanRecords : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        LoadLanCamera();
        DeviceCfgLoadDef();
        SetEth0(root, false);
        NetStatus_Clear(~0u);
    }
};

TEST(LanWire, AckAndBroadcastsHaveTheirFixedImages)
{
    uint8_t out[64];
    ASSERT_EQ(PrivBuildAck(out, 5, 0x0807060504030201ULL, false), 40u);
    const Bytes ack = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                       0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 40), ack);

    ASSERT_EQ(PrivBuildLinkMsg(out, true), 40u);
    const Bytes link = {1, 0, 0, 0, 20, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 40), link);

    ASSERT_EQ(PrivBuildTimeRequest(out), 32u);
    const Bytes timeReq = {0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                           0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 32), timeReq);

    runVideoCfg.MotionDetect.Type = 0x102; // only the low byte travels
    runVideoCfg.MotionDetect.Sensitive = 3;
    ASSERT_EQ(PrivBuildAlarmMsg(out, 1, 0, 0x204), 35u);
    const Bytes alarm = {1, 0, 0, 0, 13, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                         0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 3};
    EXPECT_EQ(Bytes(out, out + 35), alarm);

    ASSERT_EQ(PrivBuildRssiMsg(out, 0, 1, 0xFFFFFFFFFFFFFFFEULL), 36u);
    const Bytes rssi = {0, 0, 0, 0, 8, 0, 0,    0,    4,    0,    0,    0,    1,    0,    0, 0, 1, 0,
                        0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 36), rssi);
}

TEST(LanWire, ShortHeaderReadsAsZero)
{
    const uint8_t part[] = {1, 0, 0, 0, 3, 0};
    PrivMsgHead h = PrivGetHead(part, sizeof part);
    EXPECT_EQ(h.Head, 1u);
    EXPECT_EQ(h.Cmd, 0u); // only two of its four bytes arrived
    EXPECT_EQ(h.Stamp, 0u);
}

struct ModelCase {
    const char *name;
    uint32_t code;
};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

class LanDeviceType : public ::testing::TestWithParam<ModelCase> {};
TEST_P(LanDeviceType, FirstModelWordInTableOrderDecides)
{
    EXPECT_EQ(PrivDeviceTypeCode(GetParam().name), GetParam().code);
}
INSTANTIATE_TEST_SUITE_P(Models, LanDeviceType,
                         ::testing::Values(ModelCase{"IPC-TB80AIR", 27}, ModelCase{"TB80LAN", 33},
                                           ModelCase{"x-MR44X", 20}, ModelCase{"HL70", 28}, ModelCase{"HL60-2", 31},
                                           ModelCase{"PN90", 32}, ModelCase{"PN90 HL70", 28},
                                           ModelCase{"TB80AIR-TB80LAN", 27}, ModelCase{"tb80lan", 7},
                                           ModelCase{"", 7}));

struct GatewayCase {
    const char *ip, *mask, *gw, *want;
};

void PrintTo(const GatewayCase &c, std::ostream *os) { *os << c.ip << " mask " << c.mask << " gateway " << c.gw; }

class LanGateway : public ::testing::TestWithParam<GatewayCase> {};
TEST_P(LanGateway, GatewayMovesIntoTheSubnet)
{
    char gw[16];
    snprintf(gw, sizeof gw, "%s", GetParam().gw);
    EXPECT_EQ(ORV_Check_Gateway_Format(GetParam().ip, GetParam().mask, gw), 0);
    EXPECT_STREQ(gw, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Cases, LanGateway,
                         ::testing::Values(GatewayCase{"10.1.2.3", "255.255.0.0", "10.1.9.0", "10.1.0.1"},
                                           GatewayCase{"192.168.1.20", "255.255.255.0", "192.168.7.254",
                                                       "192.168.1.254"},
                                           GatewayCase{"192.168.1.20", "255.255.255.0", "", "192.168.1.1"},
                                           GatewayCase{"192.168.1.20", "255.255.255.0", "1.2.3.-5", "192.168.1.1"},
                                           // Out-of-range numbers must not overrun the 16-byte field.
                                           GatewayCase{"-2147483648.-2147483648.-2147483648.1", "-1.-1.-1.0",
                                                       "1.1.1.2147483647", "-2147483648.-21"}));

TEST_F(LanRecords, SearchReplyWithoutNetworkHasItsFixedImageAndNoSecrets)
{
    uint8_t out[PRIV_SEARCH_REPLY_LEN];
    ASSERT_EQ(PrivBuildSearchReply(out), 412u);
    Bytes want(412, 0);
    Put(want, 0, Le32(1) + Le32(1) + Le32(380) + Le32(1) + Le32(1));
    const size_t d = 32;
    Put(want, d, Le32(0x11) + Le32(33) + "IPC-TB80LAN");
    Put(want, d + 40, Le32(1) + Le32(1) + "V1.2");
    Put(want, d + 80, "H3");
    Put(want, d + 112, "ABCDEFGHIJKLMNOPQRSTUVW"); // cut to 23 characters
    Put(want, d + 136, Le32(20) + "admin");
    const size_t n = d + 180; // no link: empty addresses, NetType 0
    Put(want, n + 4, Le32(32540));
    Put(want, n + 111, "HomeNet");
    Put(want, n + 175, std::string{char(Ez_Get_Wifi_Mode()), 1});
    Put(want, n + 180, Le32(1) + Le32(0) + Le32(0) + Le32(0) + Le32(1));
    EXPECT_EQ(Bytes(out, out + 412), want);
}

TEST_F(LanRecords, WifiSearchReplyCarriesTheWifiAddressesButNotThePassPhrase)
{
    NetStatus_Set(NET_STATUS_WIFI_READY);
    uint8_t out[PRIV_SEARCH_REPLY_LEN];
    PrivBuildSearchReply(out);
    const uint8_t *n = out + 32 + 180;
    EXPECT_EQ(LeGet32(n), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(n + 8), "66:77:88:99:AA:BB");
    EXPECT_STREQ(reinterpret_cast<const char *>(n + 28), "192.168.5.30");
    EXPECT_STREQ(reinterpret_cast<const char *>(n + 60), "192.168.5.1");
    EXPECT_EQ(Bytes(n + 143, n + 175), Bytes(32, 0));
    const std::string all(reinterpret_cast<const char *>(out), sizeof out);
    EXPECT_EQ(all.find("wifi-secret"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST_F(LanRecords, WirelessModelSendsNoCardBlockAndNoWifiMode)
{
    snprintf(runSystemCfg.DeviceInfo.DeviceName, 32, "HL60 wireless");
    uint8_t out[PRIV_SEARCH_REPLY_LEN];
    PrivBuildSearchReply(out);
    EXPECT_EQ(LeGet32(out + 36), 31u);
    EXPECT_EQ(Bytes(out + 32 + 180 + 175, out + 412), Bytes(5 + 20, 0));
}

// The reply goes before the save: a save waits for the disk, and a search
// answered late is a search the PC tool gave up on.
TEST_F(LanRecords, SearchSetsTheAgreementAndSavesItAfterTheReply)
{
    const std::string file = Path("/data/config/SystemCfg.CFG");
    int replies = 0;
    bool savedBeforeReply = false;
    g_onSend = [&](const uint8_t *, size_t) {
        replies++;
        savedBeforeReply = SavedSetting(file, "AgreeMent", "1", 0);
    };
    const uint8_t req[32] = {1, 0, 0, 0, 1};
    Priv_HandleBroadcast(-1, req, sizeof req);
    g_onSend = nullptr;
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(savedBeforeReply);
    EXPECT_EQ(runSystemCfg.DeviceInfo.AgreeMent, 1);
    EXPECT_TRUE(SavedSetting(file, "AgreeMent", "1"));
}

// A settings file as it is on disk: a save renames a new file into place,
// so it tells a save even when the text stays the same.
struct OnDisk {
    ino_t ino = 0;
    timespec mtime{};
    std::string text;
    bool operator==(const OnDisk &o) const
    {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && text == o.text;
    }
};

OnDisk Look(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim, ReadFile(path)};
}

// A command the PC tool is told is done only once it is: its saves are made
// before its acknowledgement, which comes last.
struct SavedFirstCase {
    const char *name;
    uint32_t cmd;
    std::string payload;
    std::vector<const char *> files; // what it saves, under /data
    bool discovery = false;          // sent to the discovery port
    bool registered = false;         // the camera holds a UID the cloud (fake-cloud) detaches
    uint32_t query = 0;              // the command that reads the setting back (0: none)
};

void PrintTo(const SavedFirstCase &c, std::ostream *os) { *os << c.name; }

class LanSavedFirst : public LanRecords, public ::testing::WithParamInterface<SavedFirstCase> {
protected:
    void TearDown() override
    {
        cloud.Stop();
        LanRecords::TearDown();
    }
    // A provisioned camera with a UID, pointed at fake-cloud as its maker's
    // cloud.
    void Register()
    {
        // A case before in this process may have set the clock (a time
        // set): the certificates are made for the PC's time.
        ASSERT_EQ(RestoreCameraClock(0), 0);
        ASSERT_TRUE(pki.Make(root + "/pki"));
        const int port = FreeLoopbackPort();
        SysCloudAlexa &c = runSystemCfg.CloudAlexa;
        snprintf(c.CloudRegionUrl[0], sizeof c.CloudRegionUrl[0], "https://localhost:%d/device/confirmRegion", port);
        snprintf(c.CloudCaFile, sizeof c.CloudCaFile, "/pki/ca.crt");
        snprintf(c.CloudHostAllow, sizeof c.CloudHostAllow, "localhost");
        snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "SN0012345");
        snprintf(runSystemCfg.DeviceInfo.UID, sizeof runSystemCfg.DeviceInfo.UID, "KITE-000123-ABCDEFGHIJ");
        WriteFile(Path("/data/random_UID"), runSystemCfg.DeviceInfo.UID);
        ASSERT_TRUE(cloud.Start(root + "/cloud", port, pki));
    }
    TestPki pki;
    TestFakeCloud cloud;
};

TEST_P(LanSavedFirst, EverySaveIsOnDiskWhenTheAcknowledgementLeaves)
{
    const SavedFirstCase &c = GetParam();
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0'; // the camera is not provisioned yet
    if (c.registered) {
        ASSERT_NO_FATAL_FAILURE(Register());
    }
    std::vector<std::string> paths;
    std::vector<OnDisk> before, atReply;
    for (const char *f : c.files) {
        paths.push_back(Path(std::string("/data/") + f));
        before.push_back(Look(paths.back()));
    }
    int replies = 0;
    g_onSend = [&](const uint8_t *, size_t) {
        if (replies++ == 0)
            for (const std::string &p : paths)
                atReply.push_back(Look(p));
    };
    Bytes req(PRIV_HEAD_LEN + c.payload.size(), 0);
    Put(req, 0, Le32(1) + Le32(c.cmd) + Le32(uint32_t(c.payload.size())));
    Put(req, PRIV_HEAD_LEN, c.payload);
    const sockaddr_in from{};
    if (c.discovery)
        Priv_HandleBroadcast(-1, req.data(), req.size());
    else
        Priv_HandleSettings(-1, from, req.data(), req.size());
    g_onSend = nullptr;
    ASSERT_EQ(replies, 1);
    for (size_t i = 0; i < paths.size(); i++) {
        const OnDisk after = Look(paths[i]);
        EXPECT_FALSE(after == before[i]) << c.files[i] << " was not saved";
        EXPECT_TRUE(atReply[i] == after) << c.files[i] << " was saved after the acknowledgement";
    }
}

// A setting the camera cannot save is answered as failed and not taken: the
// camera goes on with what its files hold, as it would after a restart (a
// file written before the one that failed gets its old text back).
TEST_P(LanSavedFirst, NothingIsTakenWhenTheSettingsCannotBeSaved)
{
    const SavedFirstCase &c = GetParam();
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0';
    if (c.registered) {
        ASSERT_NO_FATAL_FAILURE(Register());
    }
    ASSERT_TRUE(SaveAllSettings());
    std::vector<std::string> paths;
    std::vector<std::string> before;
    for (const char *f : c.files) {
        paths.push_back(Path(std::string("/data/") + f));
        before.push_back(ReadFile(paths.back()));
    }
    std::vector<Bytes> sent;
    g_onSend = [&](const uint8_t *data, size_t len) { sent.emplace_back(data, data + len); };
    auto ask = [&](uint32_t cmd, const std::string &payload) {
        sent.clear();
        Bytes req(PRIV_HEAD_LEN + payload.size(), 0);
        Put(req, 0, Le32(1) + Le32(cmd) + Le32(uint32_t(payload.size())));
        Put(req, PRIV_HEAD_LEN, payload);
        const sockaddr_in from{};
        if (c.discovery)
            Priv_HandleBroadcast(-1, req.data(), req.size());
        else
            Priv_HandleSettings(-1, from, req.data(), req.size());
        return sent;
    };
    const std::vector<Bytes> readBefore = c.query != 0 ? ask(c.query, "") : std::vector<Bytes>{};
    const RunningSettings running;
    std::vector<Bytes> answer;
    {
        ReadOnlyFolder readOnly(Path("/data/config"));
        ASSERT_TRUE(readOnly.ok()) << "needs root for a mount namespace";
        testing::internal::CaptureStdout();
        answer = ask(c.cmd, c.payload);
        const std::string out = testing::internal::GetCapturedStdout();
        // Said once; the cloud's region reply of the UID release saves the
        // system file too, and says that it could not.
        EXPECT_EQ(SettingsErrorLines(out), c.registered ? 2u : 1u) << out;
        if (c.query != 0) {
            EXPECT_EQ(ask(c.query, ""), readBefore) << "the setting was taken";
        }
    }
    g_onSend = nullptr;
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_GE(answer[0].size(), 16u);
    EXPECT_EQ(LeGet32(answer[0].data() + 4), c.cmd);
    EXPECT_EQ(LeGet32(answer[0].data() + 12), 0u) << "answered as done";
    RunningSettings now;
    // The cloud's region, which the UID release learns on its way, is none
    // of the file's settings.
    now.sys.DeviceInfo.RegionId = running.sys.DeviceInfo.RegionId;
    EXPECT_TRUE(now == running) << "the running settings changed";
    for (size_t i = 0; i < paths.size(); i++)
        EXPECT_EQ(ReadFile(paths[i]), before[i]) << c.files[i];
    EXPECT_FALSE(std::filesystem::exists(Path("/data/random_Number"))) << "the serial number was stored";
    EXPECT_FALSE(std::filesystem::exists(Path("/tmp/reboot.request"))) << "the camera was reset";
}

// A network-setting request as the PC tool builds it.
Bytes NetRequest(uint32_t netType, const char *mac, const char *ip, const char *mask, const char *gw,
                 const char *ssid = "", const char *pass = "", uint8_t dhcp = 0)
{
    Bytes b(32 + 180, 0);
    Put(b, 0, Le32(1) + Le32(5) + Le32(180));
    Put(b, 32, Le32(netType) + Le32(32540));
    Put(b, 40, mac);
    Put(b, 60, ip);
    Put(b, 76, mask);
    Put(b, 92, gw);
    b[140] = dhcp;
    Put(b, 143, ssid);
    Put(b, 175, pass);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LanSavedFirst,
    ::testing::Values(
        // A stop: the position is recorded all the same.
        SavedFirstCase{"PanTiltRecordsThePosition", CMD_PTZ, std::string(3, '\0'), {"config/SystemCfg.CFG"}},
        SavedFirstCase{"SerialNumber",
                       CMD_SET_SERIAL,
                       std::string("SN0012345") + std::string(23, '\0') + "02:11:22:33:44:55" + std::string(7, '\0'),
                       {"config/SystemCfg.CFG"},
                       false,
                       false,
                       CMD_GET_SERIAL},
        SavedFirstCase{"Language",
                       CMD_SET_LANGUAGE,
                       std::string(1, '\3'),
                       {"DeviceCfg.CFG", "config/SystemCfg.CFG"},
                       false,
                       false,
                       CMD_GET_LANGUAGE},
        SavedFirstCase{"Covers",
                       CMD_SET_SHELTER,
                       std::string{1, 0, 0, 0} + F32(0.1f) + F32(0.2f) + F32(0.3f) + F32(0.4f) + Le32(50) +
                           std::string(80, '\0'),
                       {"config/VideoCfg.CFG"},
                       false,
                       false,
                       CMD_GET_SHELTER},
        SavedFirstCase{"OverlayPosition",
                       CMD_SET_OSD_POSITION,
                       std::string{0, 0, 1, 1} + F32(0.25f) + F32(0.5f) + F32(0.5f) + F32(0.75f) + std::string(8, '\0'),
                       {"config/VideoCfg.CFG"},
                       false,
                       false,
                       CMD_GET_OSD_POSITION},
        // The logo switched off as well: the device file too.
        SavedFirstCase{"OverlayPositionAndLogoOff",
                       CMD_SET_OSD_POSITION,
                       std::string{0, 2, 0, 1} + F32(0.25f) + F32(0.5f) + F32(0.5f) + F32(0.75f) + std::string(8, '\0'),
                       {"DeviceCfg.CFG", "config/VideoCfg.CFG"},
                       false,
                       false,
                       CMD_GET_OSD_POSITION},
        SavedFirstCase{
            "HumanTracking", CMD_SET_HUMAN_TRACK, Le32(1), {"config/SystemCfg.CFG"}, false, false, CMD_GET_HUMAN_TRACK},
        SavedFirstCase{"WiredAddresses",
                       CMD_SET_NET_PARAM,
                       [] {
                           const Bytes b =
                               NetRequest(1, "00:11:22:33:44:55", "10.1.2.3", "255.255.0.0", "10.1.9.0", "", "", 1);
                           return std::string(b.begin() + PRIV_HEAD_LEN, b.end());
                       }(),
                       {"config/NetCfgParam.CFG"},
                       true},
        // The UID the cloud detached is gone from the system file before the
        // camera says so.
        SavedFirstCase{"CleanUid", CMD_CLEAN_UID, "", {"config/SystemCfg.CFG"}, false, true, CMD_GET_DEVICE_INFO}),
    [](const ::testing::TestParamInfo<SavedFirstCase> &i) { return std::string(i.param.name); });

void Handle(const Bytes &b) { Priv_HandleBroadcast(-1, b.data(), b.size()); }

TEST_F(LanRecords, UnusableAddressesChangeNothing)
{
    const NetCfg before = runNetCfg;
    for (const char *ip : {"192.168.1.255", "192.168.1.0", "127.0.0.5", "", "10.0.0.-3"})
        Handle(NetRequest(1, "00:11:22:33:44:55", ip, "255.255.255.0", "192.168.1.1"));
    Handle(NetRequest(1, "00:11:22:33:44:56", "192.168.1.40", "255.255.255.0", "192.168.1.1")); // other camera
    EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
}

TEST_F(LanRecords, WiredRequestStoresAddressesWithCorrectedGatewayAndSaves)
{
    Handle(NetRequest(1, "00:11:22:33:44:55", "10.1.2.3", "255.255.0.0", "10.1.9.0", "", "", 1));
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "10.1.2.3");
    EXPECT_STREQ(runNetCfg.RJ45Info.NetMask, "255.255.0.0");
    EXPECT_STREQ(runNetCfg.RJ45Info.Gateway, "10.1.0.1");
    EXPECT_EQ(runNetCfg.PublicInfo.EnDHCP, 1);
    const std::string file = ReadFile(Path("/data/config/NetCfgParam.CFG"));
    EXPECT_NE(file.find("10.1.2.3"), std::string::npos);
    EXPECT_NE(file.find("10.1.0.1"), std::string::npos);
}

TEST_F(LanRecords, WifiRequestJoinsAndAnEmptyPassPhraseKeepsTheStoredOne)
{
    runNetCfg.PublicInfo.NetType = 2;
    Handle(NetRequest(0, "66:77:88:99:AA:BB", "192.168.5.31", "", "", "HomeNet", ""));
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "192.168.5.31");
    EXPECT_STREQ(runNetCfg.WifiInfo.NetMask, "255.255.255.0"); // empty fields keep theirs
    EXPECT_STREQ(Ap_Qr_Ssid, "HomeNet");
    EXPECT_STREQ(Ap_Qr_Passwd, "wifi-secret");
    Handle(NetRequest(0, "66:77:88:99:AA:BB", "192.168.5.31", "", "", "Other", "new-pass"));
    EXPECT_STREQ(Ap_Qr_Ssid, "Other");
    EXPECT_STREQ(Ap_Qr_Passwd, "new-pass");
}

TEST_F(LanRecords, WiredRequestOnWirelessModelTakesTheWifiNetworkKeepingAnEmptyPassPhrase)
{
    snprintf(runSystemCfg.DeviceInfo.DeviceName, 32, "HL70 wireless");
    Handle(NetRequest(1, "00:11:22:33:44:55", "192.168.1.21", "255.255.255.0", "192.168.1.1", "Shed", ""));
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, "Shed");
    EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, "wifi-secret");
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "192.168.1.21");
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "192.168.1.21");
}

TEST_F(LanRecords, WifiRequestOnWiredOnlyCameraChangesNothing)
{
    runNetCfg.PublicInfo.NetType = 1;
    const NetCfg before = runNetCfg;
    Handle(NetRequest(0, "66:77:88:99:AA:BB", "192.168.5.77", "", "", "", ""));
    EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
}

// A request must name this camera by a MAC it has: a camera without a Wi-Fi
// MAC is not addressed by a request that leaves the MAC out.
TEST_F(LanRecords, AnEmptyMacNamesNoCamera)
{
    Ap_Qr_Ssid[0] = '\0';
    runNetCfg.WifiInfo.MacAddr[0] = '\0';
    runNetCfg.PublicInfo.NetType = 2;
    NetCfg before = runNetCfg;
    EXPECT_EQ(Priv_HandleBroadcast(-1, NetRequest(0, "", "192.168.5.77", "", "", "Other", "new-pass").data(), 212),
              PRIV_HANDLED);
    EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
    EXPECT_STRNE(Ap_Qr_Ssid, "Other");

    runNetCfg.RJ45Info.MacAddr[0] = '\0';
    runNetCfg.PublicInfo.NetType = 3;
    before = runNetCfg;
    Handle(NetRequest(1, "", "192.168.1.77", "255.255.255.0", "192.168.1.1", "", "", 1));
    EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
}

// The Wi-Fi name is stored as the bytes it came in (routers' GBK names too)
// unless it holds a control character, the pass phrase as a WPA pass
// phrase's printable ASCII; a request with either otherwise changes nothing.
struct WifiTextCase {
    const char *name;
    const char *ssid, *pass;
    bool taken;
};

void PrintTo(const WifiTextCase &c, std::ostream *os) { *os << c.name; }

class LanWifiText : public LanRecords, public ::testing::WithParamInterface<WifiTextCase> {};

TEST_P(LanWifiText, OnlyTextOfTheFieldsEncodingIsStored)
{
    const WifiTextCase &c = GetParam();
    snprintf(runSystemCfg.DeviceInfo.DeviceName, 32, "HL70 wireless");
    Ap_Qr_Ssid[0] = '\0';
    const NetCfg before = runNetCfg;
    Handle(NetRequest(1, "00:11:22:33:44:55", "192.168.1.21", "255.255.255.0", "192.168.1.1", c.ssid, c.pass));
    if (c.taken) {
        EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, c.ssid);
        EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, c.pass);
    } else {
        EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
        EXPECT_STRNE(Ap_Qr_Ssid, c.ssid);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LanWifiText,
                         ::testing::Values(WifiTextCase{"Plain", "Shed", "pass word!", true},
                                           WifiTextCase{"Utf8Name", "Caf\xc3\xa9 \xe9\x97\xa8", "s3cret\"'", true},
                                           WifiTextCase{"NameWithNewline", "Shed\nctrl_interface=x", "password", false},
                                           WifiTextCase{"NameNotUtf8", "Shed\xff\xfe", "password", true},
                                           WifiTextCase{"NameGbk", "\xbc\xd2\xc0\xef", "password", true}, // 家里
                                           WifiTextCase{"NameWithDelete", "Shed\x7f", "password", false},
                                           WifiTextCase{"NameWithEscape", "\x1b[2JShed", "password", false},
                                           WifiTextCase{"PassWithNewline", "Shed", "pass\nword", false},
                                           WifiTextCase{"PassNotAscii", "Shed", "pass\xc3\xa9word", false}),
                         [](const ::testing::TestParamInfo<WifiTextCase> &i) { return std::string(i.param.name); });

// A request another camera is named in is that camera's to judge: this one
// stays silent whatever its texts hold.
TEST_F(LanRecords, ATextRefusalComesOnlyFromTheNamedCamera)
{
    snprintf(runSystemCfg.DeviceInfo.DeviceName, 32, "HL70 wireless");
    const NetCfg before = runNetCfg;
    const uint64_t refused = Priv_RefusedTotal();
    const Bytes other =
        NetRequest(1, "00:11:22:33:44:56", "192.168.1.21", "255.255.255.0", "192.168.1.1", "Shed\nx", "password");
    EXPECT_EQ(Priv_HandleBroadcast(-1, other.data(), other.size()), PRIV_HANDLED);
    EXPECT_EQ(Priv_RefusedTotal(), refused);
    const Bytes ours =
        NetRequest(1, "00:11:22:33:44:55", "192.168.1.21", "255.255.255.0", "192.168.1.1", "Shed\nx", "password");
    EXPECT_EQ(Priv_HandleBroadcast(-1, ours.data(), ours.size()), PRIV_REFUSED);
    EXPECT_EQ(memcmp(&before, &runNetCfg, sizeof before), 0);
}

// Discovery requests whose header contradicts itself or what came, or whose
// payload falls short of the record, are refused: no clock and no network.
TEST_F(LanRecords, DiscoveryRequestsWithAContradictingHeaderChangeNothing)
{
    Bytes time(68, 0);
    Put(time, 0, Le32(1) + Le32(3) + Le32(36));
    Put(time, 36, Le32(2031) + Le32(6) + Le32(15) + Le32(10) + Le32(20) + Le32(30) + Le32(12) + Le32(1));
    const Bytes net = NetRequest(1, "00:11:22:33:44:55", "10.1.2.3", "255.255.0.0", "10.1.9.0", "", "", 1);
    const NetCfg netBefore = runNetCfg;
    const int64_t clockBefore = HostClockOffsetUs();
    const std::string settingsBefore = ReadFile(Path("/data/config/SystemCfg.CFG"));
    for (const Bytes &good : {time, net}) {
        std::vector<Bytes> bad;
        Bytes b = good;
        Put(b, 8, Le32(0x2200004a));
        bad.push_back(b);
        b = good;
        b.push_back(0);
        bad.push_back(b); // Len one short of what came
        b = good;
        b.pop_back();
        bad.push_back(b); // Len one over
        b = good;
        b.pop_back();
        Put(b, 8, Le32(uint32_t(b.size() - 32)));
        bad.push_back(b);                                      // short of the record
        bad.push_back(Bytes(good.begin(), good.begin() + 12)); // cut in the header
        for (const Bytes &d : bad) {
            SCOPED_TRACE("command " + std::to_string(LeGet32(good.data() + 4)) + ", " + std::to_string(d.size()) +
                         " bytes");
            EXPECT_EQ(Priv_HandleBroadcast(-1, d.data(), d.size()), PRIV_REFUSED);
        }
    }
    EXPECT_EQ(memcmp(&netBefore, &runNetCfg, sizeof netBefore), 0);
    EXPECT_EQ(HostClockOffsetUs(), clockBefore);
    EXPECT_EQ(runSystemCfg.DeviceInfo.AgreeMent, 0);
    EXPECT_EQ(ReadFile(Path("/data/config/SystemCfg.CFG")), settingsBefore);
}

TEST_F(LanRecords, TimeDateFormatMapsOneToThreeAndKeepsOthers)
{
    Bytes b(68, 0);
    Put(b, 0, Le32(1) + Le32(3) + Le32(36));
    Put(b, 36, Le32(2030) + Le32(6) + Le32(15) + Le32(10) + Le32(20) + Le32(30) + Le32(12) + Le32(1));
    runVideoCfg.OsdInfo.EnFormat = 2;
    testing::internal::CaptureStdout();
    Handle(b);
    const std::string out = testing::internal::GetCapturedStdout();
    // The values taken are told as information (the acknowledgement goes
    // nowhere here: its failure is red).
    const size_t at = out.find("DateFormat=1");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at));
    EXPECT_EQ(line.find("\033[0;31m"), std::string::npos) << line;
    EXPECT_EQ(runVideoCfg.OsdInfo.EnFormat, 0u);
    EXPECT_EQ(timepattern, 12);
    Put(b, 64, Le32(4));
    runVideoCfg.OsdInfo.EnFormat = 2;
    Handle(b);
    EXPECT_EQ(runVideoCfg.OsdInfo.EnFormat, 2u);
    timepattern = 24;
}

TEST_F(LanRecords, TimeOutsideTheClocksRangeLeavesTheClockAlone)
{
    Bytes b(68, 0);
    Put(b, 0, Le32(1) + Le32(3) + Le32(36));
    Put(b, 36, Le32(uint32_t(-2000000000)) + Le32(1) + Le32(1));
    const int64_t before = HostClockOffsetUs();
    Handle(b);
    Put(b, 36, Le32(2030) + Le32(0x08000006)); // a month that folds into a far year
    Handle(b);
    EXPECT_EQ(HostClockOffsetUs(), before);
}

} // namespace
