// Device, stream, Wi-Fi, clock, time-zone and pan-tilt commands: request
// bytes in, reply bytes out at the viewer, the settings files and the
// platform (stand-in log, motor simulator) afterwards.
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "PTZ_Control.h"
#include "host_clock.h"
#include "host_devices.h"
#include "kite_cmd_fixture.h"
#include "le_bytes.h"
#include "motor_sim.h"
#include "net_state.h"

namespace {

// Each row of the table below runs as a test of its own with a fresh SetUp, so a setter in one row
// cannot change what the next row finds.
class DeviceCommands : public KiteCmdTest, public ::testing::WithParamInterface<Exchange> {
protected:
    void SetUp() override
    {
        // The base loads the camera's settings and the alarm defaults, so it has to run before the
        // values below or it would overwrite them.
        KiteCmdTest::SetUp();
        // Values the defaults do not have, so a reply that reads the wrong
        // field or a default shows.
        runVideoCfg.VideoInfo.SceneMode = 3;
        runVideoCfg.VideoInfo.Mirror = 1;
        runSystemCfg.RecordInfo.RecordMode = 1;
        runSystemCfg.Timezone.TimeZone = 30;
        // The Wi-Fi row reads these four back as the last bytes of its reply, 2, 4, 77, 1 in this
        // order. They all differ, so two swapped fields would show.
        runNetCfg.WifiInfo.Mode = 2;
        runNetCfg.WifiInfo.Enctype = 4;
        runNetCfg.WifiInfo.Signal = 77;
        runNetCfg.WifiInfo.Status = 1;
        // Check looks in the files before it sends anything, so they must hold the starting values
        // by then. With Mirror 1 on file, MirrorSet (expects 2) takes the timed path through
        // SavedWhenAnswered, while MirrorQuery (expects 1) is simply run.
        SysCfgSave();
        VideoCfgSave();
        NetCfgSave();
        // The StreamInUse row expects 1 in its second word with this selection; setting it here
        // keeps the row independent of any stream chosen earlier.
        LiveStreamSel = 0;
    }
};

// For a row with reply code -1, Check waits only 300 ms and passes when nothing arrives. Its reply
// bytes must then be empty, as KiteReply starts out that way.
TEST_P(DeviceCommands, ReplyAndSettings) { Check(GetParam()); }

// Words in requests and replies are little-endian. StreamList, for example, is the word 4 followed
// by four 8-byte records, 36 bytes in all. Rows that are refused or ignored name the value set in
// SetUp (Mirror 1, RecordMode 1, TimeZone 30) to prove that the file did not change. Each row's
// name becomes part of its test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCommands,
    ::testing::Values(
        Exchange{"StreamList", 0x328, {}, 0x329, Bytes{4, 0,    0,  0, 0, 0,    0,  0, 0, 0xB4, 15, 0,
                                                       1, 0,    1,  0, 0, 0xB4, 15, 0, 2, 0,    2,  0,
                                                       0, 0xB4, 15, 0, 3, 0,    3,  0, 0, 0xB4, 15, 0}},
        Exchange{"StreamInUseEchoesTheChannel", 0x322, Le32Bytes({2}), 0x323, Bytes{2, 0, 0, 0, 1, 0, 0, 0}},
        Exchange{"AudioFormat", 0x32A, Le32Bytes({1}), 0x32B, Bytes{1, 0, 0, 0, 138, 0, 0, 0, 0, 1, 0, 0}},
        Exchange{"CurrentStreamSendsNothing", 0x392, {}, -1, {}},
        Exchange{"DeviceInfoWithoutCard",
                 0x330,
                 {},
                 0x331,
                 Concat({Text("IPC", 16), Text("Orvane", 16), Bytes{2, 0, 0, 3}, Zeros(20)})},
        Exchange{"MirrorQueryKeepsTheStoredValue", 0x3320, Bytes{0x0A}, 0x3321, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                 "VideoCfg.CFG", "Mirror", "1"},
        Exchange{"MirrorSet", 0x3320, Bytes{2}, 0x3321, Bytes{2, 0, 0, 0, 0, 0, 0, 0}, "VideoCfg.CFG", "Mirror", "2"},
        // Values past 3 are no picture setting: answered like a query, nothing stored.
        Exchange{"MirrorOutOfRangeIsRefused", 0x3320, Bytes{0x0B}, 0x3321, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                 "VideoCfg.CFG", "Mirror", "1"},
        Exchange{"SceneQuery", 0x5002, {}, 0x5003, Bytes{0, 0, 0, 0, 3, 0, 0, 0}},
        Exchange{"SceneSetEchoesTheFirstWord", 0x5004, Bytes{4, 3, 2, 1, 2}, 0x5005, Bytes{4, 3, 2, 1, 0, 0, 0, 0},
                 "VideoCfg.CFG", "SceneMode", "2"},
        Exchange{"RecordModeAlarm", 0x310, Le32Bytes({0, 2}), 0x311, Zeros(8), "SystemCfg.CFG", "RecordMode", "2"},
        Exchange{"RecordModeOff", 0x310, Le32Bytes({0, 0}), 0x311, Zeros(8), "SystemCfg.CFG", "EnableRecord", "0"},
        Exchange{"RecordModeOutOfRangeIsIgnored", 0x310, Le32Bytes({0, 3}), -1, {}, "SystemCfg.CFG", "RecordMode", "1"},
        Exchange{"RecordModeUnderTheOtherCodeIsIgnored",
                 0xB025,
                 Le32Bytes({0, 2}),
                 -1,
                 {},
                 "SystemCfg.CFG",
                 "RecordMode",
                 "1"},
        Exchange{"RecordModeQuery", 0x312, {}, 0x313, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        Exchange{"Versions", 0x331B, {}, 0x331C, Concat({Text("V1.2", 32), Text("H3", 32)})},
        Exchange{"DeviceType", 0x333A, {}, 0x333B, Bytes{33, 0, 0, 0}},
        Exchange{"WifiSettingsWithoutThePassPhrase",
                 0x344,
                 {},
                 0x345,
                 Concat({Text("HomeNet", 32), Zeros(32), Bytes{2, 4, 77, 1}})},
        Exchange{"TimeZoneQuery", 0x332C, {}, 0x332D, Bytes{30, 0, 0, 0, 0, 0, 0, 0}},
        Exchange{"TimeZoneSet", 0x332E, TextAt({}, 0, "GMT-05:00"), 0x332F, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                 "SystemCfg.CFG", "TimeZone", "7"},
        Exchange{"TimeZoneFourteenHoursEast", 0x332E, TextAt({}, 0, "GMT+14:00"), 0x332F, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                 "SystemCfg.CFG", "TimeZone", "38"},
        // A zone the camera cannot keep is refused and changes nothing.
        Exchange{"TimeZoneUnknownTextIsRefused", 0x332E, TextAt({}, 0, "Mars/Olympus"), 0x332F,
                 Bytes{0, 0, 0, 0, 0, 0, 0, 0}, "SystemCfg.CFG", "TimeZone", "30"},
        Exchange{"TimeZoneBeyondFourteenIsRefused", 0x332E, TextAt({}, 0, "GMT+14:30"), 0x332F,
                 Bytes{0, 0, 0, 0, 0, 0, 0, 0}, "SystemCfg.CFG", "TimeZone", "30"},
        // A text that fills the whole request without its NUL still ends at the buffer's end.
        Exchange{"TimeZoneTextWithoutNul", 0x332E, TextAt({}, 0, std::string(1014, 'x') + "GMT+09:00"), 0x332F,
                 Bytes{1, 0, 0, 0, 0, 0, 0, 0}, "SystemCfg.CFG", "TimeZone", "28"}),
    [](const ::testing::TestParamInfo<Exchange> &i) { return std::string(i.param.name); });

// The app's text is not plain hours and minutes: its ":50" means half an hour, so "GMT+05:50" must
// reach the zone file as 5:30.
TEST_F(KiteCmdTest, TimeZoneGoesToTheZoneFileThroughTheRunner)
{
    Run(0x332E, TextAt({}, 0, "GMT+05:50"));
    // The zone file is read below without any waiting, so it must be written by the time this
    // reply arrives.
    ASSERT_EQ(Reply().code, 0x332F);
    EXPECT_EQ(ReadFile(Path("/etc/TZ")), "GMT+5:30\n");
}

TEST_F(KiteCmdTest, StreamSelectionDecidesTheStreamInUse)
{
    for (uint8_t quality : {0, 1, 2}) {
        // The quality is the fifth byte, after a 4-byte word. Its reply is taken before the next
        // command, or the query below would read this answer instead of its own.
        Run(0x320, Bytes{0, 0, 0, 0, quality});
        ASSERT_EQ(Reply().code, 0x321);
        Run(0x322, Le32Bytes({0}));
        KiteReply r = Reply();
        ASSERT_EQ(r.code, 0x323);
        // Byte 4 is the low byte of the reply's second word, the stream in use. Only quality 1
        // gives 1; both 0 and 2 give 0.
        EXPECT_EQ(r.data[4], quality == 1 ? 1 : 0) << int(quality);
    }
}

TEST_F(KiteCmdTest, DeviceTimeIsSetAsLocalTimeAndReadBack)
{
    const int64_t offset = HostClockOffsetUs();
    Run(0x331E, TextAt({}, 0, "2031-2-3-4-5-6"));
    KiteReply set = Reply();
    Run(0x3310);
    KiteReply got = Reply();
    // Back to the PC's time for the other tests of this process.
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Taking off the present offset and adding the one from before the command undoes the jump but
    // keeps the time that has passed since. If the offset was 0 and the command made it 1000 s,
    // the clock less 1000 s is the PC's time again.
    int64_t pcUs = int64_t(now.tv_sec) * 1000000 + now.tv_usec - HostClockOffsetUs() + offset;
    struct timeval back = {time_t(pcUs / 1000000), suseconds_t(pcUs % 1000000)};
    settimeofday(&back, nullptr);

    EXPECT_EQ(set.code, 0x331F);
    EXPECT_EQ(set.data, Zeros(8));
    // The clock is already back by now, because a failing ASSERT leaves the test at once.
    ASSERT_EQ(got.code, 0x331A);
    ASSERT_EQ(got.data.size(), 36u);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + 4), Zeros(4));
    std::string text(reinterpret_cast<const char *>(got.data.data() + 4));
    // Only 18 of the 19 characters are compared, leaving out the last digit of the seconds: the
    // clock runs on between set and query, so 06 may already read 07.
    EXPECT_EQ(text.substr(0, 18), "2031-02-03-04-05-0") << text;
}

// Orderly changes from the app are no failure: no red line on the console.
TEST_F(KiteCmdTest, RecordModeAndTimeChangesPrintNoRedLine)
{
    const int64_t offset = HostClockOffsetUs();
    // Both replies are read before the capture ends, so what the commands print before answering
    // is in it.
    testing::internal::CaptureStdout();
    Run(0x310, Le32Bytes({0, 2}));
    const KiteReply mode = Reply();
    Run(0x331E, TextAt({}, 0, "2031-2-3-4-5-6"));
    const KiteReply time = Reply();
    const std::string out = testing::internal::GetCapturedStdout();
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t pcUs = int64_t(now.tv_sec) * 1000000 + now.tv_usec - HostClockOffsetUs() + offset;
    struct timeval back = {time_t(pcUs / 1000000), suseconds_t(pcUs % 1000000)};
    settimeofday(&back, nullptr);
    EXPECT_EQ(mode.code, 0x311);
    EXPECT_EQ(time.code, 0x331F);
    // This line must be there to show that the capture caught the camera's output; without it,
    // finding no red line would prove nothing.
    EXPECT_NE(out.find("Orv_SetDevTime"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033[0;31m"), std::string::npos) << out;
}

// Three fields instead of six: the command is still answered with the usual code, but the date
// must not be taken over.
TEST_F(KiteCmdTest, MalformedDeviceTimeLeavesTheClock)
{
    time_t before = time(nullptr);
    Run(0x331E, TextAt({}, 0, "2031-2-3"));
    EXPECT_EQ(Reply().code, 0x331F);
    // The few seconds allow for the command itself; a clock set to 2031 would be off by far more.
    EXPECT_LT(std::abs(time(nullptr) - before), 5);
}

class WifiSet : public KiteCmdTest {
protected:
    // The request is two 32-byte fields, network name at 0 and pass phrase at 32. TextAt adds no
    // NUL, so a name of 32 characters runs straight into the pass phrase.
    KiteReply Set(const std::string &ssid, const std::string &pass)
    {
        Run(0x342, TextAt(TextAt(Zeros(64), 0, ssid), 32, pass));
        return Reply();
    }
};

TEST_F(WifiSet, NewNetworkIsHandedToTheSupervisorAndTheLinkRestarted)
{
    // Turned off first, so that the 1 found in the file below can only come from the command.
    runNetCfg.PublicInfo.NetAudioEnable = 0;
    KiteReply r = Set("Cafe Net", "cafe-pass-123");
    EXPECT_EQ(r.code, 0x343);
    EXPECT_EQ(r.data, Zeros(8));
    EXPECT_STREQ(Ap_Qr_Ssid, "Cafe Net");
    EXPECT_STREQ(Ap_Qr_Passwd, "cafe-pass-123");
    EXPECT_TRUE(Saved("NetCfgParam.CFG", "NetAudioEnable", "1"));
    std::string log = StandinsLog();
    size_t down = log.find("ifconfig wlan0 down"), up = log.find("ifconfig wlan0 up");
    ASSERT_NE(down, std::string::npos) << log;
    // find returns npos, the largest size_t, for a missing text, so without this check the order
    // test below would pass even if the link never came up again.
    EXPECT_NE(up, std::string::npos);
    EXPECT_LT(down, up);
}

TEST_F(WifiSet, EchoedEmptyPassPhraseKeepsTheStoredOneAndLongFieldsAreCut)
{
    // HomeNet is the network already stored. The settings reply (0x345) leaves the pass phrase
    // blank, so an app that sends those settings back sends an empty one, which must not erase the
    // stored phrase.
    Set("HomeNet", "");
    EXPECT_STREQ(Ap_Qr_Ssid, "HomeNet");
    EXPECT_STREQ(Ap_Qr_Passwd, "wifi-secret");
    // An empty pass phrase for another network is an open network.
    Set("Open", "");
    EXPECT_STREQ(Ap_Qr_Passwd, "");
    // 32 bytes without a NUL: 31 characters are kept.
    Set(std::string(32, 's'), std::string(32, 'p'));
    // The name stops at its own field: read as a plain C string, it would have gone on into the
    // p's.
    EXPECT_EQ(std::string(Ap_Qr_Ssid), std::string(31, 's'));
    EXPECT_EQ(std::string(Ap_Qr_Passwd), std::string(31, 'p'));
}

// The pan-tilt head on the motor simulator, the monitor running.
class PtzCommands : public KiteCmdTest {
protected:
    void SetUp() override
    {
        KiteCmdTest::SetUp();
        HostDevicesCreate();
        HostMotorSetTimeScale(25);
        runVideoCfg.VideoInfo.Mirror = 0;
        // The monitor calibrates the head when it starts; then it rests at a known place.
        unsigned before = HostMotorGetState().calibrations;
        // The calibration count is taken before the start, because the calibration could be over
        // before the first poll; the wait then looks for exactly one more.
        ASSERT_EQ(PTZ_Control_init(), 0);
        ASSERT_TRUE(WaitFor([&] {
            HostMotorState s = HostMotorGetState();
            return motorHandl.load() != nullptr && s.calibrations == before + 1 && !s.busy;
        }));
        // The calibration holds the head until it has saved where it ended,
        // a moment after the driver comes to rest: until then a move is refused.
        MotorHandle h = motorHandl;
        // The condition is the move itself, tried again until it is accepted. WaitFor stops at the
        // first success, so the head is sent off only once.
        ASSERT_TRUE(WaitFor([h] { return h->motor_set_preset_pos(h, 1600, 600, nullptr) == 0; }));
        // Accepted does not mean arrived. The tests rely on this resting place: the pan test waits
        // for x to pass 1700, and the preset test expects 1600 to be stored.
        ASSERT_TRUE(WaitFor([] {
            HostMotorState s = HostMotorGetState();
            return !s.busy && s.x == 1600 && s.y == 600;
        }));
    }
    void TearDown() override
    {
        // The next start of the monitor opens and calibrates the head afresh.
        PTZ_Control_exit();
        motor_release();
        KiteCmdTest::TearDown();
    }
    // Polls every 5 ms for up to 30 s. The steady clock is not moved by setting the time, so the
    // limit holds whatever a test does to the camera's clock.
    static bool WaitFor(const std::function<bool()> &cond)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Returns the reply's code, -1 if none came, so that the caller can ASSERT on it; the eight
    // zero bytes are checked here for every control.
    int Control(uint8_t control, uint8_t speed = 0, uint8_t point = 0)
    {
        Run(0x1001, Bytes{control, speed, point, 0});
        KiteReply r = Reply();
        EXPECT_EQ(r.data, Zeros(8));
        return r.code;
    }
    uint32_t Status()
    {
        Run(0x1101);
        KiteReply r = Reply();
        EXPECT_EQ(r.code, 0x1102);
        // 99 is none of the states the tests expect, so a reply of the wrong length fails the
        // caller's comparison too.
        return r.data.size() == 8 ? LeGet32(r.data.data()) : 99;
    }
};

TEST_F(PtzCommands, PanMovesTheHeadStopHoldsItAndThePositionIsSaved)
{
    // Protocol 4 pans towards the far end of the travel.
    ASSERT_EQ(Control(4), 0x1011);
    ASSERT_TRUE(WaitFor([] { return HostMotorGetState().x > 1700; }));
    ASSERT_EQ(Control(0), 0x1011);
    // The head may still be coming to rest when the stop is answered, so its position is only
    // taken once the driver is idle.
    ASSERT_TRUE(WaitFor([] { return !HostMotorGetState().busy; }));
    HostMotorState stopped = HostMotorGetState();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(HostMotorGetState().x, stopped.x);
    EXPECT_EQ(Status(), 0u);
    // The saved position is where the head was when the stop was handled.
    int saved = runSystemCfg.PTZInfo.PTZPresetPosion.x;
    // The stop was sent after the head had passed 1700, so a smaller value would be an old
    // position and not the one at the stop.
    EXPECT_GT(saved, 1700);
    EXPECT_TRUE(Saved("SystemCfg.CFG", "PTZPresetPosion.x", std::to_string(saved))) << Settings("SystemCfg.CFG");
}

// Control 11 reports state 2 and control 12 state 1. They are sent without a stop between them, so
// the second must replace the first.
TEST_F(PtzCommands, TourAndPatrolAreReportedUntilAnotherControl)
{
    ASSERT_EQ(Control(11), 0x1011);
    EXPECT_EQ(Status(), 2u);
    ASSERT_EQ(Control(12), 0x1011);
    EXPECT_EQ(Status(), 1u);
    ASSERT_EQ(Control(0), 0x1011);
    EXPECT_EQ(Status(), 0u);
}

TEST_F(PtzCommands, PresetStoreRunsTwiceWhenNewAndOnceWhenRepeated)
{
    // With the slot cleared the preset counts as new, and the x of 1600 found below can only be
    // the head's resting place from SetUp.
    runSystemCfg.PTZInfo.PTZPresetPos2 = {0, 0, 0};
    // Speed byte 2 is the preset number, point byte 1 its enable flag.
    ASSERT_EQ(Control(15, 2, 1), 0x1011);
    EXPECT_EQ(PTZ_cmd_status, 15);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos2.x, 1600);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos2.reserve, 1);
    EXPECT_TRUE(Saved("SystemCfg.CFG", "PTZPresetPos2.reserve", "1")) << Settings("SystemCfg.CFG");
    // The same store again, now that the preset's flag is 1: it must be answered as before.
    ASSERT_EQ(Control(15, 2, 1), 0x1011);
    EXPECT_EQ(PTZ_cmd_status, 15);
}

} // namespace
