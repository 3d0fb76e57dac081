// The older settings loops: each test runs in a network namespace of its own
// whose loopback carries the broadcast replies (a route for 255.255.255.255 on
// lo), with the test listening on the two reply ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "MID_NET_Wifi.h"
#include "MdArea.h"
#include "Net_Thread.h"
#include "Private_Protocol.h"
#include "executor_fixture.h"
#include "lan_test_util.h"
#include "net_state.h"
#include "osd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: Le16(0xA851) gives the bytes 51 A8. The braces build the string from two
// characters, so a zero byte is kept instead of ending it.
std::string Le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }
// No bounds check and no terminator: off plus the length of s must fit in b, and a text field ends
// only because the buffer was zeroed before.
void Put(Bytes &b, size_t off, const std::string &s) { memcpy(b.data() + off, s.data(), s.size()); }

// A request of the older protocol: the type, then zeros.
Bytes Older(uint16_t type)
{
    Bytes b(SINFFER_BUF, 0);
    Put(b, 0, Le16(type));
    return b;
}

// A reply as the camera must write it: type, length - 16, zeros.
Bytes ReplyImage(size_t total, uint32_t type)
{
    Bytes b(total, 0);
    // The length field at offset 4 follows from the total, so a 292-byte reply carries 276 and a
    // 516-byte one 500.
    Put(b, 0, Le32(type) + Le32(uint32_t(total - 16)));
    return b;
}

// Offsets of text fields that several requests share with the search reply. Not every message uses
// them for the same thing: the recorder's update carries its server address at kMask.
constexpr size_t kMac = 52, kIp = 76, kMask = 92, kGateway = 108;
constexpr const char *kOurMac = "00:11:22:33:44:55", *kOurIp = "192.168.1.20";

// One datagram with the port it arrived on. The defaulted comparison lets a test compare whole
// lists, so a wrong port, length, byte or an extra reply fails it.
struct Reply {
    uint16_t port;
    Bytes data;
    bool operator==(const Reply &) const = default;
};

// Drives the dispatcher directly, without a running loop: Ask passes a request to Sinffer_Handle
// and collects what reached the two listeners. The settings are loaded afresh for each test, so a
// test sets just the fields it looks at.
class LanOlder : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        // Comes before the route and the sockets: a socket stays in the namespace it was created
        // in, and the ip command inherits the namespace of the process that runs it.
        ASSERT_TRUE(EnterOwnNetns()) << "needs root for a network namespace";
        ASSERT_EQ(system("/usr/sbin/ip route add 255.255.255.255/32 dev lo"), 0);
        ASSERT_TRUE(StartExecutor());
        LoadLanCamera();
        DeviceCfgLoadDef();
        AlarmCfgLoadDef();
        SetEth0(root, true);
        NetStatus_Clear(~0u);
        cam = UDP_CreateSocketServer(0, 1);
        // Both listeners are bound before a request is handled, since a datagram to a port without
        // a socket is lost.
        for (int i = 0; i < 2; i++)
            ASSERT_GE(listeners[i] = UDP_CreateSocketServer(kReplyPorts[i], 0), 0);
        ASSERT_GE(cam, 0);
    }
    void TearDown() override
    {
        close(cam);
        for (int s : listeners)
            close(s);
        ExecutorTest::TearDown();
    }
    // Hands req to the loop's dispatcher; the replies it broadcast.
    std::vector<Reply> Ask(const Bytes &req, bool extended)
    {
        // The handler runs on the test's own thread and the reads below do not wait, so a reply
        // counts only if it was sent before this call returns.
        Sinffer_Handle(cam, req.data(), req.size(), extended);
        std::vector<Reply> got;
        // Replies are grouped by port, search replies first, whatever order they were sent in.
        for (int i = 0; i < 2; i++) {
            // Larger than the biggest expected image, 536 bytes, so an overlong reply shows up as
            // a mismatch instead of being cut to fit.
            uint8_t buf[2048];
            ssize_t n;
            // An empty queue gives -1 and ends the loop; a datagram of length zero gives 0 and
            // would still be recorded as a reply.
            while ((n = recv(listeners[i], buf, sizeof buf, MSG_DONTWAIT)) >= 0)
                got.push_back({kReplyPorts[i], Bytes(buf, buf + n)});
        }
        return got;
    }
    // The search reply for either loop. The last field ends at byte 236, so the 292-byte and the
    // 516-byte form differ just in the length field and the number of trailing zeros.
    Bytes SearchImage(size_t total)
    {
        Bytes e = ReplyImage(total, 0xA851);
        Put(e, 16, Le32(0x54530304));
        Put(e, 28, "IPC-TB80LAN");
        Put(e, kMac, kOurMac);
        Put(e, kIp, kOurIp);
        Put(e, kMask, "255.255.255.0");
        Put(e, kGateway, "192.168.1.1");
        Put(e, 124, "V1.2");
        Put(e, 184, Le16(1) + Le16(8080));
        Put(e, 192, "POE");
        Put(e, 216, Le16(1) + Le16(0x4851));
        // Three bytes, 00 32 01, at 224 to 226; byte 227 stays zero.
        Put(e, 224, Le16(0x3200) + "\x01");
        Put(e, 228, std::string(8, '\x01'));
        return e;
    }
    std::string ConfigFile(const char *name) { return Path(std::string("/data/config/") + name); }

    // Index i names the same port here and in listeners: 0 is the search reply port, 1 the port
    // for the other replies.
    static constexpr uint16_t kReplyPorts[2] = {SINFFER_PORT_SEARCH_REPLY, SINFFER_PORT_REPLY};
    // The -1 matters when SetUp stops early: TearDown still runs, and closing -1 merely fails
    // instead of closing a descriptor that belongs to something else.
    int cam = -1;
    int listeners[2] = {-1, -1};
};

// ---- messages both loops take --------------------------------------------------

class LanOlderBoth : public LanOlder, public ::testing::WithParamInterface<bool> {};

TEST_P(LanOlderBoth, SearchIsAnsweredFromTheSecondRequestOnAndOnlyOverTheWire)
{
    const bool extended = GetParam();
    const size_t total = extended ? 516 : 292;
    // Set to 1 so that the reset can be seen: the unanswered first search must leave it alone, the
    // answered second one clears it and saves it.
    runSystemCfg.DeviceInfo.AgreeMent = 1;
    EXPECT_TRUE(Ask(Older(0xA851), extended).empty()) << "the first search after the start";
    EXPECT_EQ(runSystemCfg.DeviceInfo.AgreeMent, 1);
    EXPECT_EQ(Ask(Older(0xA851), extended), std::vector<Reply>({{SINFFER_PORT_SEARCH_REPLY, SearchImage(total)}}));
    EXPECT_EQ(runSystemCfg.DeviceInfo.AgreeMent, 0);
    EXPECT_TRUE(SavedSetting(ConfigFile("SystemCfg.CFG"), "AgreeMent", "0"));
    SetEth0(root, false);
    EXPECT_TRUE(Ask(Older(0xA851), extended).empty()) << "no wired link";
    // The search without a link is counted too, which makes three. The values 3 and 0 hold only if
    // both counters started at zero in this process.
    EXPECT_EQ(extended ? sinfferflag1 : sinfferflag, 3);
    EXPECT_EQ(extended ? sinfferflag : sinfferflag1, 0) << "each loop counts its own";
}

TEST_P(LanOlderBoth, NetworkChangeTakesTheAddressesOfTheNamedCameraOnly)
{
    const bool extended = GetParam();
    Bytes req = Older(0xA861);
    // Differs from the camera's MAC in the last digit alone, so a comparison of just a prefix
    // would be caught.
    Put(req, kMac, "00:11:22:33:44:56");
    Put(req, kIp, "192.168.1.50");
    // The port takes bytes 186 and 187, low byte first, and the DHCP flag is byte 188: 8080 is
    // 0x1F90, so the bytes are 90 1F 01.
    Put(req, 186, Le16(8080) + "\x01");
    EXPECT_TRUE(Ask(req, extended).empty());
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, kOurIp) << "another camera's request";
    EXPECT_EQ(runNetCfg.PublicInfo.EnDHCP, 0);

    Put(req, kMac, kOurMac);
    Put(req, 152, "192.168.1.2");
    EXPECT_TRUE(Ask(req, extended).empty());
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "192.168.1.50");
    EXPECT_STREQ(runNetCfg.RJ45Info.NetMask, "255.255.255.0") << "an empty field keeps the stored text";
    EXPECT_STREQ(runNetCfg.RJ45Info.Dns, "192.168.1.2");
    EXPECT_EQ(runNetCfg.PublicInfo.HttpPort, 80) << "8080 is stored as 80";
    EXPECT_EQ(runNetCfg.PublicInfo.EnDHCP, 1);
    // Rewrites the two port bytes and leaves the rest of the request as it was, so it still names
    // this camera. 81 is stored as sent.
    Put(req, 186, Le16(81));
    Ask(req, extended);
    EXPECT_EQ(runNetCfg.PublicInfo.HttpPort, 81);
}

TEST_P(LanOlderBoth, TimePatternFollowsTheFlag)
{
    Bytes req = Older(0xA862);
    // The flag sits in bytes 2 and 3, right after the 16-bit type: 1 selects the 12-hour pattern,
    // 0 the 24-hour one.
    Put(req, 2, Le16(1));
    EXPECT_TRUE(Ask(req, GetParam()).empty());
    EXPECT_EQ(timepattern, 12);
    Put(req, 2, Le16(0));
    Ask(req, GetParam());
    EXPECT_EQ(timepattern, 24);
}

INSTANTIATE_TEST_SUITE_P(Loops, LanOlderBoth, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Extended" : "First"; });

// The OSD name: the first loop names its target by MAC, the extended one by
// IP address.
struct OsdNameCase {
    bool extended;
    const char *mac, *ip;
    bool taken;
    bool unaddressed = false; // the camera has neither a wired MAC nor an address yet
};

// GoogleTest finds this overload by argument type and uses it in failure messages; without it the
// case would be printed as raw bytes.
void PrintTo(const OsdNameCase &c, std::ostream *os)
{
    *os << (c.extended ? "extended " : "short ") << c.mac << " " << c.ip << (c.unaddressed ? " unaddressed" : "");
}

class LanOlderOsdName : public LanOlder, public ::testing::WithParamInterface<OsdNameCase> {};

TEST_P(LanOlderOsdName, NameIsTakenByTheNamedCameraAndSaved)
{
    const OsdNameCase &c = GetParam();
    runVideoCfg.OsdInfo.EnableName = 1;
    snprintf(runVideoCfg.OsdInfo.OsdName, sizeof runVideoCfg.OsdInfo.OsdName, "Garden");
    // With both stored texts empty, a plain comparison would match the empty target of the
    // request, and the name would be taken by a camera that nobody named.
    if (c.unaddressed) {
        runNetCfg.RJ45Info.MacAddr[0] = '\0';
        runNetCfg.RJ45Info.IPAddr[0] = '\0';
    }
    Bytes req = Older(0xA872);
    Put(req, kMac, c.mac);
    Put(req, kIp, c.ip);
    Put(req, 192, "Porch");
    EXPECT_TRUE(Ask(req, c.extended).empty());
    EXPECT_STREQ(runVideoCfg.OsdInfo.OsdName, c.taken ? "Porch" : "Garden");
    if (c.taken) {
        EXPECT_TRUE(SavedSetting(ConfigFile("VideoCfg.CFG"), "OsdName", "\"Porch\""));
    }
}

// Each loop gets one request where its own key matches and the other does not, and one the other
// way round. A loop that checked the wrong key, or accepted either, would fail.
INSTANTIATE_TEST_SUITE_P(Targets, LanOlderOsdName,
                         ::testing::Values(OsdNameCase{false, kOurMac, "192.168.1.99", true},
                                           OsdNameCase{false, "00:11:22:33:44:56", kOurIp, false},
                                           OsdNameCase{true, "00:11:22:33:44:56", kOurIp, true},
                                           OsdNameCase{true, kOurMac, "192.168.1.99", false},
                                           // An empty target names no camera, not one without a MAC or address.
                                           OsdNameCase{false, "", "", false, true},
                                           OsdNameCase{true, "", "", false, true}));

// ---- the first loop only -----------------------------------------------------

TEST_F(LanOlder, WifiSetTakesTheNetworkAndAddressesAndKeepsTheStoredPassPhraseWhenEmpty)
{
    runSystemCfg.DeviceInfo.AgreeMent = 1;
    Bytes req = Older(0xA871);
    Put(req, kMac, kOurMac);
    Put(req, kIp, "10.1.2.30");
    Put(req, kMask, "255.255.0.0");
    Put(req, kGateway, "10.9.9.7");
    Put(req, 228, "Office");
    // The extended loop goes first, while the stored network is still the old one; after the first
    // loop had taken the request, the two could not be told apart.
    EXPECT_TRUE(Ask(req, true).empty());
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, "HomeNet") << "the extended loop does not take it";

    EXPECT_TRUE(Ask(req, false).empty());
    EXPECT_STREQ(runNetCfg.WifiInfo.Ssid, "Office");
    // Bytes 260 onwards, the pass phrase, are still zero in this request, so the stored one has to
    // survive the change of network.
    EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, "wifi-secret");
    EXPECT_STREQ(Ap_Qr_Passwd, "wifi-secret");
    EXPECT_STREQ(runNetCfg.WifiInfo.IPAddr, "10.1.2.30");
    EXPECT_STREQ(runNetCfg.RJ45Info.IPAddr, "10.1.2.30");
    EXPECT_STREQ(runNetCfg.RJ45Info.Gateway, "10.1.0.7") << "moved into the new subnet";
    EXPECT_EQ(runSystemCfg.DeviceInfo.AgreeMent, 0);
    EXPECT_TRUE(SavedSetting(ConfigFile("SystemCfg.CFG"), "AgreeMent", "0"));
    char ip[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
    // Reads the address back from the interface itself, so storing it in the settings alone is not
    // enough to pass.
    ASSERT_EQ(MID_NET_Eth_Wifi_Get_Ip("wlan0", ip), 0);
    ASSERT_EQ(MID_NET_Eth_Wifi_Get_MaskIp("wlan0", mask), 0);
    EXPECT_STREQ(ip, "10.1.2.30") << "wlan0 gets the address at once";
    EXPECT_STREQ(mask, "255.255.0.0");

    Put(req, 260, "new-pass");
    Ask(req, false);
    EXPECT_STREQ(runNetCfg.WifiInfo.Passwd, "new-pass");
}

// ---- the extended loop only ----------------------------------------------------

TEST_F(LanOlder, StatusAndSceneRepliesHaveTheirFixedImages)
{
    Bytes status = ReplyImage(292, 0xA873);
    Put(status, 16, Le32(0x54530304));
    Put(status, 148, Le32(50));
    EXPECT_EQ(Ask(Older(0xA873), true), std::vector<Reply>({{SINFFER_PORT_REPLY, status}}));
    EXPECT_TRUE(Ask(Older(0xA873), false).empty()) << "the first loop has no status";

    runVideoCfg.VideoInfo.SceneMode = 3;
    runVideoCfg.VideoInfo.VideoStandard = 1;
    Bytes scene = ReplyImage(536, 0xA863);
    Put(scene, 16, std::string(kOurIp) + '\0');
    // Byte 32 is the scene mode and byte 33 the video standard; the set request below uses the
    // same places, with the target's address at 16.
    Put(scene, 32, "\x03\x01");
    EXPECT_EQ(Ask(Older(0xA863), true), std::vector<Reply>({{SINFFER_PORT_REPLY, scene}}));

    Bytes set = Older(0xA864);
    Put(set, 16, "192.168.1.21");
    Put(set, 32, std::string("\x01\x02", 2));
    EXPECT_TRUE(Ask(set, true).empty()) << "another camera's request";
    EXPECT_EQ(runVideoCfg.VideoInfo.SceneMode, 3);
    Put(set, 16, kOurIp);
    // The reply to a set repeats the address but not the new values: bytes 32 and 33 stay zero.
    Bytes setReply = ReplyImage(536, 0xA864);
    Put(setReply, 16, kOurIp);
    EXPECT_EQ(Ask(set, true), std::vector<Reply>({{SINFFER_PORT_REPLY, setReply}}));
    EXPECT_EQ(runVideoCfg.VideoInfo.SceneMode, 1);
    EXPECT_EQ(runVideoCfg.VideoInfo.VideoStandard, 2);
    EXPECT_TRUE(SavedSetting(ConfigFile("VideoCfg.CFG"), "SceneMode", "1"));
}

// Motion settings: taken by the named camera at levels 0..7; the reply comes
// whatever the target.
struct MotionCase {
    const char *name, *ip;
    uint8_t level;
    uint16_t width;
    bool taken;
};

void PrintTo(const MotionCase &c, std::ostream *os) { *os << c.name; }

class LanOlderMotion : public LanOlder, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(LanOlderMotion, GridAndLevelAreTakenAndTheReplyAlwaysComes)
{
    const MotionCase &c = GetParam();
    // Bit 0 is clear at the start and bit 1 set, so the expected 0x03 shows that the request adds
    // its bit and keeps the other.
    runVideoCfg.MotionDetect.Type = 0x02;
    // No accepted case ends at 10 (levels 2, 0 and 7 give 50, 70 and 0), so an unchanged value
    // cannot pass for a taken one.
    runVideoCfg.MotionDetect.Sensitive = 10;
    // Every cell starts set, so the zero expected in byte 1 later proves that the old grid was
    // replaced and not merged with the new one.
    memset(cfg_MotionArea, 0xFF, MD_AREA44_SIZE);
    Bytes req = Older(0xA880);
    Put(req, kIp, c.ip);
    req[293] = c.level;
    Put(req, 294, Le16(c.width));
    req[298] = 0x80; // the top-left cell
    const std::vector<Reply> got = Ask(req, true);
    EXPECT_EQ(got, std::vector<Reply>({{SINFFER_PORT_REPLY, ReplyImage(516, 0xA880)}}));
    if (!c.taken) {
        EXPECT_EQ(runVideoCfg.MotionDetect.Sensitive, 10);
        EXPECT_EQ(cfg_MotionArea[0], 0xFF);
        return;
    }
    EXPECT_EQ(runVideoCfg.MotionDetect.Type, 0x03u);
    EXPECT_EQ(runVideoCfg.MotionDetect.Sensitive, 70 - 10 * c.level);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 70u - 10 * c.level);
    // The 54-byte grid's cell is a 2 x 2 block of the stored one.
    EXPECT_EQ(cfg_MotionArea[0], c.width < 25 ? 0xC0 : 0x80);
    // A stored row is 6 bytes, so byte 6 begins the second row. For widths below 25 the top-left
    // cell covers two columns in two rows, 0xC0 in both; at width 44 it stays a single cell, 0x80
    // in the first row.
    EXPECT_EQ(cfg_MotionArea[6], c.width < 25 ? 0xC0 : 0x00);
    EXPECT_EQ(cfg_MotionArea[1], 0x00);
    EXPECT_NE(ext_MotionData[0], 0) << "the detector's mask follows";
    EXPECT_TRUE(SavedSetting(ConfigFile("Alarm.CFG"), "Sensibility", std::to_string(70 - 10 * c.level)));
}

// Levels 7 and 8 lie on either side of the limit: 7 gives sensitivity 0, while 8 would give -10.
// Widths 22 and 24 both use the coarse grid.
INSTANTIATE_TEST_SUITE_P(Cases, LanOlderMotion,
                         ::testing::Values(MotionCase{"Grid22", kOurIp, 2, 22, true},
                                           MotionCase{"Grid44", kOurIp, 0, 44, true},
                                           MotionCase{"Level7", kOurIp, 7, 24, true},
                                           MotionCase{"LevelAboveSeven", kOurIp, 8, 22, false},
                                           MotionCase{"OtherCamera", "192.168.1.21", 2, 22, false}),
                         [](const auto &info) { return info.param.name; });

// The recorder's update: its address bytes become the file the updater reads,
// so they must be an IPv4 address.
struct RecorderCase {
    const char *name;
    std::string address; // the 16 bytes at 92
    const char *target;
    bool started;
};

void PrintTo(const RecorderCase &c, std::ostream *os) { *os << c.name; }

class LanOlderRecorder : public LanOlder, public ::testing::WithParamInterface<RecorderCase> {};

TEST_P(LanOlderRecorder, ValidAddressIsRecordedAndTheUpdaterStarts)
{
    const RecorderCase &c = GetParam();
    Bytes req = Older(0xA876);
    Put(req, kIp, c.target);
    Put(req, kMask, c.address);
    const std::vector<Reply> got = Ask(req, true);
    const std::string file = Path("/etc/serverip.txt");
    if (!c.started) {
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(StandinsLog().find("orvane_UpdateStart"), std::string::npos);
        return;
    }
    // The reply type is larger than 16 bits, which is why ReplyImage writes it as 32: the bytes
    // are 76 A8 05 00.
    Bytes reply = ReplyImage(516, 0x5A876);
    reply[8] = 1;
    EXPECT_EQ(got, std::vector<Reply>({{SINFFER_PORT_REPLY, reply}}));
    std::string expected = c.address.substr(0, c.address.find('\0'));
    expected.resize(16, '\0');
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_NE(StandinsLog().find("orvane_UpdateStart"), std::string::npos);
}

// The longest address, 15 characters and a zero, just fills the 16-byte field, while sixteen
// digits leave no room for the terminator and are refused. An address followed by other text is
// refused whole, not cut down to its valid start.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanOlderRecorder,
    ::testing::Values(RecorderCase{"Address", std::string("192.168.1.99\0junk", 17).substr(0, 16), kOurIp, true},
                      RecorderCase{"LongestAddress", std::string("255.255.255.254") + '\0', kOurIp, true},
                      RecorderCase{"CommandAfterAddress", "1.2.3.4;reboot", kOurIp, false},
                      RecorderCase{"NoTerminator", "1111111111111111", kOurIp, false},
                      RecorderCase{"NumberTooBig", "300.1.1.1", kOurIp, false},
                      RecorderCase{"Empty", "", kOurIp, false},
                      RecorderCase{"OtherCamera", "192.168.1.99", "192.168.1.21", false}),
    [](const auto &info) { return info.param.name; });

// The loop itself, on a socket of its own: it answers datagrams as they come.
TEST_F(LanOlder, ExtendedLoopAnswersWhatArrivesOnItsSocket)
{
    // A fixed port is possible because the namespace belongs to this test, so no other program can
    // hold it.
    const int sock = UDP_CreateSocketServer(18160, 1);
    ASSERT_GE(sock, 0);
    // It never returns: the thread ends with the process.
    std::thread([sock] { SinfferSocket_p(sock); }).detach();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(18160);
    const Bytes req = Older(0xA873);
    ASSERT_EQ(sendto(cam, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(req.size()));
    // The request came from cam, but the answer is broadcast to the reply port, so that listener
    // is the one to wait on. The 30 s limit turns a loop that stays silent into a failure instead
    // of a hang.
    pollfd p{listeners[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no reply from the loop";
    uint8_t buf[1024];
    const ssize_t n = recv(listeners[1], buf, sizeof buf, 0);
    ASSERT_EQ(n, 292);
    EXPECT_EQ(LeGet32(buf), 0xA873u);
}

} // namespace
