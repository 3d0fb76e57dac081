// LAN settings commands that change the camera for good, each sent by
// lan-client to a whole camapp, with the effect read where it lands: the
// settings files, the stand-ins' log, the host platform's device files, the
// speaker's output, fake-cloud's record and the answer of a following command.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Private_Protocol.h"
#include "cloud_peers.h"
#include "lan_camapp_fixture.h"

namespace {

namespace fs = std::filesystem;

// camapp's exit status after a reboot request (the host platform's reboot).
constexpr int kRebootStatus = 3;

// Names of what /data/config holds, one a line.
std::string Listing(const std::string &dir)
{
    std::string out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out += e.path().filename().string() + "\n";
    return out;
}

// Requests the camera answers without changing who it is: the identity a
// tool sends is acknowledged and dropped, the Wi-Fi signal is a fixed zero.
struct AnswerCase {
    const char *name;
    const char *args;
    const char *answer; // lan-client's whole output
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class LanAnswers : public LanCamapp, public testing::WithParamInterface<AnswerCase> {};

TEST_P(LanAnswers, AnswerAndKeepTheIdentity)
{
    const std::string before = Command("get-device");
    ASSERT_NE(before.find("reply cmd=6 len=180 flag=1 "), std::string::npos) << before;
    int st = -1;
    const std::string out = Command(GetParam().args, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, std::string(GetParam().answer) + "\n");
    EXPECT_EQ(Command("get-device"), before);
    EXPECT_EQ(ReadFile(Path("/data/config/SystemCfg.CFG")).find("Intruder"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, LanAnswers,
                         testing::Values(AnswerCase{"SetDeviceInfo",
                                                    "set-device --type 17 --name Intruder --login root --pwd open",
                                                    "ack cmd=7 flag=1"},
                                         AnswerCase{"WifiSignal", "get-rssi", "reply cmd=8 len=4 flag=1 signal=0"}),
                         [](const testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

// The factory reset acknowledges, deletes every settings file, and reboots
// through the system's reboot tool; the camera then starts on the defaults.
TEST_F(LanCamapp, FactoryResetDeletesTheSettingsAndRebootsOntoTheDefaults)
{
    int st = -1;
    std::string out = Command("set-color --hue 255 --saturation 128 --contrast 0 --brightness 200", &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(SavedSetting(Path("/data/config/VideoCfg.CFG"), "Hue", "100"));

    out = Command("reset", &st);
    EXPECT_EQ(out, "ack cmd=17 flag=1\n");
    // The reboot tool stops camapp, which ends with the reboot status.
    EXPECT_EQ(WaitCamappExit(30000), kRebootStatus) << ReadFile(logPath);
    EXPECT_NE(("\n" + StandinsLog()).find("\nreboot\n"), std::string::npos) << StandinsLog();
    EXPECT_EQ(Listing(Path("/data/config")), "");

    StartCamera();
    out = Command("get-color --channel 0");
    EXPECT_NE(out.find(" hue=50 saturation=50 contrast=50 brightness=50 "), std::string::npos) << out;
    EXPECT_TRUE(SavedSetting(Path("/data/config/VideoCfg.CFG"), "Hue", "50"));
}

// Talk-back from a recorder: between the start and the stop command the
// speaker is held open and every talk frame reaches it; a prompt asked for
// meanwhile (the language command plays one) neither plays into it nor
// closes it. Before the start and after the stop, talk frames find the
// speaker closed and are lost, and the prompt plays. (The prompt is a
// constant, the talk-back another: their samples tell them apart.)
class LanTalkBack : public LanCamapp {
protected:
    void BeforeStart() override
    {
        fs::create_directories(Path("/app/home/English"));
        WriteFile(Path("/app/home/English/switch_succeeded.g711a"), std::string(800, char(0x2A)));
        WriteFile(Path("/talk.g711a"), std::string(1600, char(0x95)));
    }
    // The speaker's samples so far (the WAV file's data, 16-bit).
    std::vector<int16_t> Samples()
    {
        const std::string wav = ReadFile(Path("/tmp/speaker.wav"));
        std::vector<int16_t> s;
        for (size_t i = 44; i + 1 < wav.size(); i += 2)
            s.push_back(int16_t(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8));
        return s;
    }
    // Sends the talk file, then a query: its answer comes after every frame
    // before it was handled (one thread serves the port, in order).
    void Talk()
    {
        int st = -1;
        const std::string out = Client("talk --to " + std::string(kCameraIp) + " --file " + Path("/talk.g711a"), &st);
        ASSERT_EQ(out, "talk frames=5 bytes=1600\n");
        ASSERT_NE(Command("get-language").find("reply cmd=56 "), std::string::npos);
    }
};

TEST_F(LanTalkBack, SpeakerIsHeldFromStartToStopThroughAPrompt)
{
    // The start-up's last prompt (the cable's) played and the speaker closed
    // after it: talk frames are lost.
    ASSERT_TRUE(
        WaitUntil([&] { return AppLog().find("PlayDir=/app/home/English/cable_con_ok") != std::string::npos; }, 60000))
        << ReadFile(logPath);
    size_t idle = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            idle = Samples().size();
            Talk();
            return idle > 0 && Samples().size() == idle;
        },
        60000))
        << ReadFile(logPath);

    EXPECT_EQ(Command("speak-start"), "ack cmd=30 flag=1\n");
    Talk();
    std::vector<int16_t> s = Samples();
    ASSERT_EQ(s.size(), idle + 1600);
    const int16_t talk = s.back();
    EXPECT_NE(talk, 0);

    // The prompt is skipped: the speaker stays with the talk-back.
    int st = -1;
    std::string out = Command("set-language --language 1 --wait 10", &st);
    EXPECT_EQ(out, "ack cmd=57 flag=1\n");
    Talk();
    s = Samples();
    ASSERT_EQ(s.size(), idle + 3200);
    for (size_t i = idle; i < s.size(); i++)
        ASSERT_EQ(s[i], talk) << "sample " << i << " is not talk-back";

    EXPECT_EQ(Command("speak-stop"), "ack cmd=31 flag=1\n");
    Talk();
    EXPECT_EQ(Samples().size(), idle + 3200) << "talk frames after the stop reached the speaker";
    // With the speaker free the prompt plays (and the command waits for it).
    out = Command("set-language --language 1 --wait 10", &st);
    EXPECT_EQ(out, "ack cmd=57 flag=1\n");
    s = Samples();
    ASSERT_EQ(s.size(), idle + 4000);
    EXPECT_NE(s.back(), talk);
}

// The camera's start-up moves the head back to the saved position 10 s after
// the start instead of 48, so a case that waits for that move begins sooner.
class LanCamappSoonResumed : public LanCamapp {
protected:
    void BeforeStart() override { startEnv = {{"CAMAPP_PTZ_RESUME_SEC", "10"}}; }
};

// A pan command moves the motor until the stop, and the stop's position is
// the saved one.
TEST_F(LanCamappSoonResumed, PanMovesTheMotorAndTheStopSavesWhereItRests)
{
    struct Motor {
        int x = -1, y = -1, busy = -1;
    };
    auto read = [&] {
        Motor m;
        sscanf(ReadFile(Path("/tmp/motor.state")).c_str(), "x=%d y=%d busy=%d", &m.x, &m.y, &m.busy);
        return m;
    };
    // The start-up's move back to the saved position (the defaults') came
    // and ended: it would otherwise cut into the pan.
    ASSERT_TRUE(
        WaitUntil([&] { return AppLog().find("PTZ resume after start-up: command 15") != std::string::npos; }, 90000))
        << ReadFile(logPath);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("/tmp/motor.state")) == "x=1600 y=600 busy=0\n"; }, 60000))
        << ReadFile(Path("/tmp/motor.state"));
    const Motor start = read();

    // The protocol's right (4) is the motor's left: x grows.
    EXPECT_EQ(Command("ptz --command 4"), "ack cmd=35 flag=1\n");
    EXPECT_TRUE(WaitUntil([&] { return read().x > start.x + 20; }, 20000)) << ReadFile(Path("/tmp/motor.state"));
    EXPECT_EQ(Command("ptz --command 0"), "ack cmd=35 flag=1\n");
    ASSERT_TRUE(WaitUntil([&] { return read().busy == 0; }, 10000)) << ReadFile(Path("/tmp/motor.state"));
    const Motor rest = read();
    EXPECT_GT(rest.x, start.x);
    EXPECT_EQ(rest.y, start.y);
    EXPECT_TRUE(SavedSetting(Path("/data/config/SystemCfg.CFG"), "PTZPresetPosion.x", std::to_string(rest.x)))
        << ReadFile(Path("/data/config/SystemCfg.CFG"));
}

// The IR test, after its acknowledgement: IR light on, then the filter to
// night, then both back to day.
TEST_F(LanCamapp, IrTestRunsLightAndFilterThroughNightAndBack)
{
    const std::string light = Path("/sys/class/leds/ir_light/brightness"), filter = Path("/dev/ircut");
    auto state = [&] {
        std::string l = ReadFile(light), f = ReadFile(filter);
        return (l.empty() ? "?" : l.substr(0, 1)) + " " + (f.empty() ? "?" : f.substr(0, f.find('\n')));
    };
    ASSERT_TRUE(WaitUntil([&] { return state() == "0 day"; }, 30000)) << state();
    std::vector<std::string> seen{state()};
    std::mutex lock;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            const std::string s = state();
            {
                std::lock_guard g(lock);
                if (s != seen.back())
                    seen.push_back(s);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(Command("test-ir"), "ack cmd=36 flag=1\n");
    auto has = [&](size_t from, const std::string &s) {
        std::lock_guard g(lock);
        for (size_t i = from; i < seen.size(); i++)
            if (seen[i] == s)
                return i;
        return size_t(0);
    };
    const bool ended = WaitUntil([&] { return has(1, "0 day") != 0; }, 15000);
    watching = false;
    watcher.join();
    std::string all;
    for (const std::string &s : seen)
        all += "[" + s + "]";
    ASSERT_TRUE(ended) << all;
    const size_t on = has(1, "1 day"), night = has(on, "1 night"), back = has(night, "0 day");
    EXPECT_TRUE(on != 0 && night > on && back > night) << all;
}

// A flood of requests leaves the logs readable: per-datagram lines are debug
// lines, and the refused requests among them are said once at first and
// then at most once a minute, counted. (A flood of 90,000 datagrams made
// 90,000 console lines in 46 s and rotated ipc.log's history away.)
class LanFlood : public LanCamapp {
protected:
    // Lines of the LAN protocol's source among text's lines.
    static std::vector<std::string> ProtocolLines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.find("privprotocol/") != std::string::npos)
                out.push_back(line);
        return out;
    }
    static void PutLe32(std::string &d, size_t at, uint32_t v)
    {
        for (size_t i = 0; i < 4; i++)
            d[at + i] = char(v >> (8 * i));
    }
};

TEST_F(LanFlood, RefusedAndServedRequestsAddOneLineInAll)
{
    const std::string consoleBefore = ReadFile(logPath), fileBefore = ReadFile(Path("/data/ipc.log"));
    ASSERT_NE(fileBefore.find("Thread_PrivateProtocol start1"), std::string::npos) << "the history to keep";
    const int s = SocketIn(tool, AF_INET, SOCK_DGRAM);
    ASSERT_GE(s, 0);
    sockaddr_in reply{};
    reply.sin_family = AF_INET;
    reply.sin_port = htons(PRIV_PORT_REPLY);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&reply), sizeof reply), 0) << strerror(errno);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(PRIV_PORT_SETTINGS);
    inet_pton(AF_INET, kCameraIp, &port.sin_addr);
    // Rounds of refused requests (the card format of the incident, an
    // unknown code) and served ones; each round ends when its last query is
    // answered, so none is lost to a full receive queue.
    constexpr int kRounds = 40, kEach = 25;
    int served = 0;
    for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < kEach; i++) {
            std::string d(PRIV_HEAD_LEN + 44, '\0');
            PutLe32(d, 0, 0x4f00bb);
            PutLe32(d, 4, i % 2 == 0 ? uint32_t(CMD_FORMAT_SD) : 99u);
            PutLe32(d, 8, 0x2200004a);
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&port), sizeof port);
            std::string q(PRIV_HEAD_LEN, '\0');
            PutLe32(q, 0, 1);
            PutLe32(q, 4, CMD_GET_DEVICE_INFO);
            PutLe32(q, 24, uint32_t(r * kEach + i + 1));
            sendto(s, q.data(), q.size(), 0, reinterpret_cast<const sockaddr *>(&port), sizeof port);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        uint8_t buf[512];
        for (bool last = false; !last && std::chrono::steady_clock::now() < end;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 200) == 1 && recv(s, buf, sizeof buf, 0) >= int(PRIV_HEAD_LEN)) {
                served++;
                last = LeGet32(buf + 24) == uint32_t((r + 1) * kEach);
            }
        }
    }
    close(s);
    EXPECT_EQ(served, kRounds * kEach) << "every query answered, no refused request";
    // Said by now: what the console and the file got meanwhile.
    const std::string console = ReadFile(logPath).substr(consoleBefore.size());
    const std::vector<std::string> said = ProtocolLines(console);
    ASSERT_EQ(said.size(), 1u) << console.substr(0, 4000);
    EXPECT_NE(said[0].find("LAN requests refused: 1 since the last report"), std::string::npos) << said[0];
    // A client's error: information, not a red line.
    EXPECT_EQ(said[0].rfind("[APP INFO]", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("Cmd=37 Len=570425418, 76 bytes from 10.81.0.2"), std::string::npos) << said[0];
    EXPECT_EQ(ProtocolLines(AppLog()).size(), ProtocolLines(fileBefore).size() + 1) << AppLog().substr(0, 4000);
    // Nothing rotated: the start-up's lines are still in ipc.log itself.
    EXPECT_EQ(ReadFile(Path("/data/ipc.log")).rfind(fileBefore, 0), 0u);
    EXPECT_EQ(StandinsLog().find("mkfs"), std::string::npos);
}

// The card format answers only once the card was formatted and is mounted
// again: the tool's wait is the format's.
class LanSdFormat : public LanCamapp {
protected:
    void BeforeStart() override
    {
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        fs::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }
    // The card state word of the search reply (-1 without an answer).
    int CardState()
    {
        const std::string out = Client("search --wait 10 --count 1 --to " + std::string(kCameraIp));
        const std::string state = ClientField(out, "state");
        return state.empty() ? -1 : atoi(state.c_str());
    }
};

TEST_F(LanSdFormat, AnswerComesAfterTheFormatWithTheCardBack)
{
    constexpr int kReady = 0x10;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const int state = CardState();
            return state >= 0 && (state & kReady) != 0;
        },
        60000))
        << StandinsLog() << ReadFile(logPath);
    const size_t mark = StandinsLog().size();
    int st = -1;
    const std::string out = Command("format-sd --wait 45", &st);
    const std::string log = StandinsLog().substr(mark);
    EXPECT_EQ(out, "ack cmd=37 flag=1\n");
    const size_t mkfs = log.find("mkfs.vfat -F 32 "), mount = log.find("\nmount ", mkfs);
    EXPECT_NE(mkfs, std::string::npos) << log;
    EXPECT_NE(mount, std::string::npos) << "the card is not mounted again at the answer:\n" << log;
    EXPECT_NE(CardState() & kReady, 0);
}

// The UID release asks the cloud to detach the UID, drops the UID and the
// broker endpoint, notes when, answers with the serial number and ends in the
// factory reset.
class LanUidRelease : public LanCamapp {
protected:
    static constexpr int kCloudPort = 9443;
    static constexpr const char *kSerial = "SN20261214LANUID";
    void BeforeStart() override
    {
        ASSERT_TRUE(pki.Make(Path("/pki")));
        ASSERT_TRUE(cloud.Start(Path("/cloud"), kCloudPort, pki, "--uid KITE-000042-LANRELEASE", cam))
            << ReadFile(cloud.log);
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
        const std::string expr = ".CloudAlexa.CloudCaFile=\"/pki/ca.crt\" | .CloudAlexa.CloudHostAllow=\"localhost\" "
                                 "| .CloudAlexa.CloudRegionUrl1=\"https://localhost:" +
                                 std::to_string(kCloudPort) + "/device/confirmRegion\" | .Deviceinfo.SerialNumber=\"" +
                                 kSerial + "\"";
        ASSERT_TRUE(JqEdit(Path("/data/config/SystemCfg.CFG"), expr));
    }
    void TearDown() override
    {
        cloud.Stop();
        LanCamapp::TearDown();
    }
    size_t CountRequests(const std::string &what) const
    {
        size_t n = 0;
        for (const std::string &r : cloud.Requests())
            n += r.find(what) != std::string::npos;
        return n;
    }
    TestPki pki;
    TestFakeCloud cloud;
};

TEST_F(LanUidRelease, DetachesAtTheCloudDropsTheUidAndResets)
{
    // Registered: the cloud's UID is the camera's.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Path("/data/random_UID")); }, 60000))
        << ReadFile(logPath) << ReadFile(cloud.log);
    WriteFile(Path("/data/endpoint"), "broker.test\n");
    const long before = long(time(nullptr));

    int st = -1;
    const std::string out = Command("clean-uid --wait 20", &st);
    EXPECT_EQ(out, std::string("reply cmd=40 len=56 flag=1 serial=") + kSerial + "\n");
    EXPECT_EQ(CountRequests(std::string("/api/serialNumber/detachUID")), 1u);
    EXPECT_EQ(CountRequests(std::string("&serial_number=") + kSerial + "&time_stamp="), 1u);
    EXPECT_FALSE(fs::exists(Path("/data/random_UID")));
    EXPECT_FALSE(fs::exists(Path("/data/endpoint")));
    const long noted = atol(ReadFile(Path("/data/clean_UID_time")).c_str());
    EXPECT_GE(noted, before);
    EXPECT_LE(noted, long(time(nullptr)));

    EXPECT_EQ(WaitCamappExit(30000), kRebootStatus) << ReadFile(logPath);
    EXPECT_NE(("\n" + StandinsLog()).find("\nreboot\n"), std::string::npos) << StandinsLog();
    EXPECT_EQ(Listing(Path("/data/config")), "");
}

} // namespace
