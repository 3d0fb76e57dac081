// The alarm event loop and the actuator steps over recorded stand-ins for the
// flags, the recorder, the cloud push, the lights, the speaker and the head.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "AlarmPush.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "ez_nna.h"
#include "fence.h"
#include "test_support.h"
#include "wall_clock.h"

namespace {

struct Push {
    int word;
    int pictures;
    long time;
};

struct World {
    int flags[11] = {}; // motion, smd, pnv, face, noise, intrude, leave, linger, unman, about, custom
    int getterCalls = 0;
    int records = 0;
    int clips = 0;
    std::vector<int> snaps;
    bool flagsGoAtThirdPicture = false; // a flag held only for a moment
    unsigned login = 7;
    int shadows = 0;
    std::vector<Push> pushes;
    std::vector<int> pushResults; // consumed in order; 1 once empty
    int aiPushes = 0;
    long now = 1767225600; // 2026-01-01 00:00:00 UTC
    long slept = 0;
    std::vector<std::pair<unsigned, int>> pins;
    int irLight = 0;
    std::vector<std::pair<unsigned, int>> prompts;
    std::vector<unsigned> ptz;
};
World w;

template <int N>
int Get(int *f)
{
    ++w.getterCalls;
    *f = w.flags[N];
    return 0;
}

AlarmDeps Fakes()
{
    AlarmDeps d{};
    d.getMotion = Get<0>;
    d.getSmd = Get<1>;
    d.getPnv = Get<2>;
    d.getFace = Get<3>;
    d.getNoise = Get<4>;
    d.getIntrude = Get<5>;
    d.getLeave = Get<6>;
    d.getLinger = Get<7>;
    d.getUnman = Get<8>;
    d.getAbout = Get<9>;
    d.getCustom = Get<10>;
    d.startRecord = [] { return ++w.records; };
    d.clipStart = [](int seconds, const void *, int) { return seconds == 25 ? (++w.clips, 0) : -1; };
    d.snapshot = [](int slot) {
        w.snaps.push_back(slot);
        if (slot == 3 && w.flagsGoAtThirdPicture)
            std::fill(std::begin(w.flags), std::end(w.flags), 0);
        return 0;
    };
    d.loginInfo = [](unsigned *f) { return *f = w.login, 0; };
    d.shadowUpdate = [](int) { return ++w.shadows; };
    d.alarmPush = [](int word, int n, long t) {
        w.pushes.push_back({word, n, t});
        if (w.pushResults.empty())
            return 1;
        int r = w.pushResults.front();
        w.pushResults.erase(w.pushResults.begin());
        return r;
    };
    d.aiPush = [] { return ++w.aiPushes, 0; };
    d.setPin = [](unsigned pin, int v) { return w.pins.push_back({pin, v}), 1; };
    d.getPin = [](unsigned pin, int *v) { return *v = pin == 9 ? w.irLight : 0, 1; };
    d.playPrompt = [](unsigned p, int us) { return w.prompts.push_back({p, us}), 0; };
    d.ptz = [](unsigned c) { return w.ptz.push_back(c), 0; };
    d.sleepMs = [](int ms) { w.slept += ms; };
    d.now = [] { return w.now; };
    return d;
}

class AlarmLoop : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        w = World{};
        SysCfgLoadDef();
        AlarmCfgLoadDef();
        VideoCfgLoadDef();
        runVideoCfg.MotionDetect.Type = 0x7EF; // every detection but the hand
        runAlarmCfg.alarmInfo.Enable = 1;
        runSystemCfg.RecordInfo.RecordMode = 2;
        runSystemCfg.CloudAlexa.CloudEnable = 1;
        Alarm_SetDeps(Fakes());
        push_devic_information = 1;
        light_open = 0;
        IRstatue = 0;
        ALARM_SetIStopAlarmState(0);
    }
    void Cycles(int n)
    {
        for (int i = 0; i < n; ++i)
            Alarm_CheckCycle(&state);
    }
    AlarmCheckState state;
};

TEST_F(AlarmLoop, OnlyEnabledFlagsThatReadExactlyOneSetBits)
{
    for (int &f : w.flags)
        f = 1;
    w.flags[0] = 2; // motion reads 2: no bit
    EXPECT_EQ(Alarm_PollEventWord(), 0x7EE);
    runVideoCfg.MotionDetect.Type = 0x041;
    EXPECT_EQ(Alarm_PollEventWord(), 0x040);
    runVideoCfg.MotionDetect.Type = 0;
    w.getterCalls = 0;
    Cycles(3);
    EXPECT_EQ(w.getterCalls, 0);
    EXPECT_EQ(Orv_GetAlarmStatus(), 0);
    EXPECT_EQ(w.records + w.clips + static_cast<int>(w.pushes.size()), 0);
}

TEST_F(AlarmLoop, MotionRecordsPushesOnceAndRearmsAfterSixtySeconds)
{
    w.flags[0] = 1;
    Cycles(1);
    EXPECT_EQ(Orv_GetAlarmStatus(), 1);
    EXPECT_EQ(w.records, 1);
    EXPECT_EQ(w.clips, 1);
    ASSERT_EQ(w.pushes.size(), 1u);
    EXPECT_EQ(w.pushes[0].word, 1);
    EXPECT_EQ(w.pushes[0].pictures, 1);
    EXPECT_EQ(w.pushes[0].time, w.now);
    EXPECT_EQ(w.shadows, 2); // the first logged-in cycle updates the shadow twice

    w.now += 60; // still held off
    Cycles(5);
    EXPECT_EQ(w.pushes.size(), 1u);
    EXPECT_EQ(w.clips, 6); // every cycle with an event starts the clip
    w.now += 1;            // re-armed, then pushed again on the next cycle
    Cycles(2);
    EXPECT_EQ(w.pushes.size(), 2u);
    EXPECT_EQ(w.shadows, 2);
}

TEST_F(AlarmLoop, AFenceEventBreaksTheHoldOffOnceWithThreePictures)
{
    w.flags[0] = 1;
    Cycles(1);
    w.flags[5] = 1; // fence entered with the motion: 0x41
    w.snaps.clear();
    Cycles(1);
    ASSERT_EQ(w.pushes.size(), 2u);
    EXPECT_EQ(w.pushes[1].word, 0x41);
    EXPECT_EQ(w.pushes[1].pictures, 3);
    EXPECT_EQ(w.snaps, (std::vector<int>{1, 1, 2, 3})); // the clip's picture, then three for the push
    Cycles(3);
    EXPECT_EQ(w.pushes.size(), 2u);
}

// A counting-line crossing raises its flag only for a moment: gone by the
// time the three pictures are taken, it still names the push, and the next
// crossing within the hold-off is the same event, not a new one.
TEST_F(AlarmLoop, AMomentaryFlagStillNamesItsPushAndHoldsOff)
{
    w.flagsGoAtThirdPicture = true;
    w.flags[9] = 1;
    w.pushResults = {-1};
    Cycles(1);
    ASSERT_EQ(w.pushes.size(), 2u);
    EXPECT_EQ(w.pushes[0].word, 0x400);
    EXPECT_EQ(w.pushes[1].word, 0x400); // the retry too
    w.flags[9] = 1;
    Cycles(3);
    EXPECT_EQ(w.pushes.size(), 2u);
}

TEST_F(AlarmLoop, FailedPushesAreTriedThreeTimesWithTheWordOfTheMoment)
{
    w.flags[1] = 1; // a moving human: three pictures
    w.pushResults = {-1, 0, -1};
    Cycles(1);
    ASSERT_EQ(w.pushes.size(), 3u);
    EXPECT_EQ(w.pushes[0].word, 0x2);
    Cycles(1);
    EXPECT_EQ(w.pushes.size(), 3u); // marked pushed all the same
}

TEST_F(AlarmLoop, PlainMotionGoesToTheAiServiceOnlyWhilePaidFor)
{
    runAlarmCfg.alarmInfo.AiStatus = 1;
    runAlarmCfg.alarmInfo.endTime = static_cast<int32_t>(w.now - 1);
    w.flags[0] = 1;
    Cycles(2);
    EXPECT_EQ(w.aiPushes, 0);
    EXPECT_TRUE(w.pushes.empty());
    EXPECT_EQ(w.clips, 2);
    runAlarmCfg.alarmInfo.endTime = static_cast<int32_t>(w.now);
    Cycles(2);
    EXPECT_EQ(w.aiPushes, 1);
    EXPECT_TRUE(w.pushes.empty());
    // Motion with a human is a normal push, AI or not.
    w.now += 61;
    Cycles(1);
    w.flags[1] = 1;
    Cycles(1);
    ASSERT_EQ(w.pushes.size(), 1u);
    EXPECT_EQ(w.pushes[0].word, 0x3);
}

// With no cloud set the device shadow is not posted (its address is the
// placeholder nobody answers); it is once a cloud is set.
TEST_F(AlarmLoop, NoCloudMeansNoShadowRequestUntilOneIsSet)
{
    runSystemCfg.CloudAlexa.CloudEnable = 0;
    Cycles(3);
    EXPECT_EQ(w.shadows, 0);
    runSystemCfg.CloudAlexa.CloudEnable = 1;
    Cycles(1);
    EXPECT_EQ(w.shadows, 2);
}

TEST_F(AlarmLoop, OffLineOrDisabledMeansNoPush)
{
    w.flags[0] = 1;
    w.login = 3;
    Cycles(2);
    EXPECT_TRUE(w.pushes.empty());
    EXPECT_EQ(w.clips, 2);
    EXPECT_EQ(w.shadows, 0);
    w.login = 7;
    runAlarmCfg.alarmInfo.Enable = 0;
    Cycles(2);
    EXPECT_TRUE(w.pushes.empty());
}

TEST_F(AlarmLoop, AnUnsetClockEndsTheHoldOffEveryCycle)
{
    w.now = 1000;
    w.flags[0] = 1;
    Cycles(4);
    EXPECT_EQ(w.pushes.size(), 2u); // push, re-arm, push, re-arm
}

TEST_F(AlarmLoop, ALogRequestIsConsumedEvenWithoutABase)
{
    runSystemCfg.DeviceInfo.Language = 2;
    Orv_SetPutLogToSer(1);
    Cycles(1);
    EXPECT_EQ(Alarm_TakePutLogRequest(), 0);
}

struct LevelCase {
    int alarmType;
    int level;
    uint32_t type;
    int prompts;       // prompts played
    int firstPrompt;   // -1 none
    int flashes;       // white light switched on
    long pauseAtLeast; // ms slept
    uint32_t soundDet; // SoundDetEnable afterwards
};

void PrintTo(const LevelCase &c, std::ostream *os)
{
    *os << "alarm " << c.alarmType << " level " << c.level << " detection " << std::hex << c.type << std::dec;
}

class AlarmLevels : public AlarmLoop, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(AlarmLevels, ActionOfTheLevel)
{
    const LevelCase &c = GetParam();
    runAlarmCfg.alarmInfo.AlarmStruct.AlarmType = static_cast<uint8_t>(c.alarmType);
    runAlarmCfg.alarmInfo.AlarmStruct.AlarmLevel = static_cast<uint8_t>(c.level);
    runVideoCfg.MotionDetect.Type = c.type;
    runVideoCfg.DetEnable.SoundDetEnable = 7;
    w.flags[0] = 1; // motion
    w.flags[1] = 1; // human
    Night_Vision_Mode(1);
    EXPECT_EQ(static_cast<int>(w.prompts.size()), c.prompts);
    if (c.firstPrompt >= 0 && !w.prompts.empty()) {
        EXPECT_EQ(static_cast<int>(w.prompts[0].first), c.firstPrompt);
    }
    int ons = 0;
    for (auto [pin, v] : w.pins)
        ons += pin == 8 && v == 1;
    EXPECT_EQ(ons, c.flashes);
    EXPECT_GE(w.slept, c.pauseAtLeast);
    EXPECT_LT(w.slept, c.pauseAtLeast + 2100);
    EXPECT_EQ(runVideoCfg.DetEnable.SoundDetEnable, c.soundDet);
}

INSTANTIATE_TEST_SUITE_P(Levels, AlarmLevels,
                         ::testing::Values(LevelCase{2, 1, 0x3EF, 1, 8, 1, 50, 1},     // one flash, no pause
                                           LevelCase{1, 1, 0x3EF, 4, 8, 4, 5200, 1},   // four flashes and 5 s
                                           LevelCase{3, 2, 0x3EF, 4, 9, 4, 5200, 1},   // prompt 9
                                           LevelCase{1, 3, 0x3EF, 1, 8, 0, 10, 1},     // prompt only
                                           LevelCase{1, 4, 0x3EF, 1, 9, 0, 2000, 1},   // prompt, 2 s
                                           LevelCase{1, 5, 0x3EF, 0, -1, 7, 12350, 1}, // seven silent flashes
                                           LevelCase{1, 1, 0x7EF, 0, -1, 0, 0, 0},   // counting line in use: no action
                                           LevelCase{1, 0, 0x3EF, 0, -1, 0, 0, 1},   // level 0
                                           LevelCase{0, 1, 0x3EF, 0, -1, 0, 0, 1})); // alarm type off

TEST_F(AlarmLoop, NightModesDriveTheWhiteLight)
{
    w.irLight = 1;
    Night_Vision_Mode(0); // colour at night: light on and kept
    EXPECT_EQ(light_open, 1);
    EXPECT_EQ(w.pins, (std::vector<std::pair<unsigned, int>>{{8, 1}}));
    int counter = 0;
    runAlarmCfg.alarmInfo.AlarmStruct.NightMode = 0;
    for (int i = 0; i < 3600; ++i)
        White_Light_Step(&counter);
    EXPECT_EQ(light_open, 1);
    White_Light_Step(&counter); // the 3601st second switches it off
    EXPECT_EQ(light_open, 0);
    EXPECT_EQ(w.pins.back(), (std::pair<unsigned, int>{8, 0}));
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 0);
    light_open = 1;
    w.pins.clear();
    Night_Vision_Mode(1); // black and white: light off
    EXPECT_EQ(light_open, 0);
    EXPECT_EQ(w.pins.front(), (std::pair<unsigned, int>{8, 0}));
}

TEST_F(AlarmLoop, ManualSirenEndsAfterThirtyCyclesAndIsSaved)
{
    runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn = 1;
    int cycles = 0;
    for (int i = 0; i < 29; ++i)
        Alarm_ManualSirenCycle(&cycles);
    EXPECT_EQ(runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn, 1);
    Alarm_ManualSirenCycle(&cycles);
    EXPECT_EQ(runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn, 0);
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(w.prompts.size(), 30u);
    EXPECT_EQ(w.prompts[0].first, 10u);
    EXPECT_NE(ReadFile(Path("/data/config/Alarm.CFG")).find("\"AlarmManEn\":\t0"), std::string::npos);
}

class CustomWindow : public AlarmLoop {
protected:
    // The loop's now is true UTC; the window is the camera's zone's day.
    static constexpr int kZoneEast = 3600; // one hour ahead of UTC
    void SetUp() override
    {
        AlarmLoop::SetUp();
        WallClockSetZoneSource([] { return kZoneEast; });
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        AlarmLoop::TearDown();
    }
    // The UTC time of a local time of the zone on a day in December 2026
    // (13th: a Sunday).
    static long Local(int day, int h, int m, int s)
    {
        tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        return static_cast<long>(timegm(&t)) - kZoneEast;
    }
};

TEST_F(CustomWindow, WindowsAcrossMidnightAndTheLocalWeekday)
{
    CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    c.week = 127;
    c.start_time = c.end_time = 0; // open all day but at midnight exactly
    w.now = Local(13, 0, 0, 0);
    EXPECT_EQ(Alarm_CustomWindowOpen(), 0);
    w.now = Local(13, 0, 0, 1);
    EXPECT_EQ(Alarm_CustomWindowOpen(), 1);
    c.start_time = 22 * 3600; // 22:00 to 06:00
    c.end_time = 6 * 3600;
    w.now = Local(13, 23, 0, 0);
    EXPECT_EQ(Alarm_CustomWindowOpen(), 1);
    w.now = Local(13, 12, 0, 0);
    EXPECT_EQ(Alarm_CustomWindowOpen(), 0);
    // Sunday 00:30 local is still Saturday in UTC: the local day counts.
    c.week = 0x40;
    w.now = Local(13, 0, 30, 0);
    EXPECT_EQ(GET_Time_Week(), 0);
    EXPECT_EQ(Alarm_CustomWindowOpen(), 1);
    c.week = 0x20; // Saturday only
    EXPECT_EQ(Alarm_CustomWindowOpen(), 0);
}

struct TrackCase {
    int x;
    int y;
    uint8_t mirror;
    std::vector<unsigned> moves;
};

void PrintTo(const TrackCase &c, std::ostream *os)
{
    *os << "centre " << c.x << "," << c.y << " mirror " << int(c.mirror);
}

class HumanTracking : public AlarmLoop, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(HumanTracking, DeadBandAndMirroredDirections)
{
    const TrackCase &c = GetParam();
    runVideoCfg.VideoInfo.Mirror = c.mirror;
    w.flags[10] = 1;
    ivpX = c.x;
    ivpY = c.y;
    HumanTrackState s;
    Alarm_HumanStep(&s);
    EXPECT_EQ(w.ptz, c.moves);
    w.ptz.clear();
    Alarm_HumanStep(&s); // the same centre again: no move
    EXPECT_TRUE(w.ptz.empty());
}

INSTANTIATE_TEST_SUITE_P(Centres, HumanTracking,
                         ::testing::Values(TrackCase{216, 180, 0, {}}, TrackCase{384, 180, 0, {}},
                                           TrackCase{215, 180, 0, {4, 0}}, TrackCase{385, 180, 0, {3, 0}},
                                           TrackCase{215, 180, 2, {3, 0}}, TrackCase{300, 100, 0, {2, 0}},
                                           TrackCase{300, 260, 0, {1, 0}}, TrackCase{300, 100, 3, {1, 0}},
                                           TrackCase{100, 300, 0, {4, 0, 1, 0}}));

// A hand push: code 58 with one picture, retried twice at most, then 10 s.
TEST_F(AlarmLoop, HandPushTriesThreeTimesThenRests)
{
    w.pushResults = {-1, -1, -1, 1};
    EXPECT_EQ(Hand_Push(), 0);
    ASSERT_EQ(w.pushes.size(), 3u);
    for (const Push &p : w.pushes) {
        EXPECT_EQ(p.word, 58);
        EXPECT_EQ(p.pictures, 1);
        EXPECT_EQ(p.time, w.now);
    }
    EXPECT_EQ(w.snaps, (std::vector<int>{1}));
    EXPECT_EQ(w.slept, 1000 + 2 * 20 + 10000);

    w.pushes.clear();
    w.slept = 0;
    w.pushResults = {0, 1}; // no push address: tried again
    EXPECT_EQ(Hand_Push(), 0);
    EXPECT_EQ(w.pushes.size(), 2u);
    EXPECT_EQ(w.slept, 1000 + 20 + 10000);
}

// The counting-line voice: the tracked centre walks a path, one point per
// 300-ms check (the first before any check).
struct CrossCase {
    const char *name;
    int sx, sy, ex, ey; // the line
    uint8_t direction;
    std::vector<std::pair<int, int>> path;
    int prompt; // 0: none
    int checks; // checks made (300 ms each)
};

std::vector<std::pair<int, int>> g_path;
size_t g_step = 0;

class CountingLineVoice : public AlarmLoop, public ::testing::WithParamInterface<CrossCase> {
protected:
    void SetUp() override
    {
        AlarmLoop::SetUp();
        const CrossCase &c = GetParam();
        CustomCfg &line = runAlarmCfg.CUSTOM_Custom;
        line.Start_x = c.sx;
        line.Start_y = c.sy;
        line.End_x = c.ex;
        line.End_y = c.ey;
        line.Direction = c.direction;
        g_path = c.path;
        g_step = 0;
        Walk();
        AlarmDeps d = Fakes();
        d.sleepMs = [](int ms) {
            w.slept += ms;
            ++g_step;
            Walk();
        };
        Alarm_SetDeps(d);
        w.flags[10] = 1; // a human is there
    }
    static void Walk()
    {
        const auto &p = g_path[std::min(g_step, g_path.size() - 1)];
        CustomX = p.first;
        CustomY = p.second;
    }
};

TEST_P(CountingLineVoice, PromptFollowsTheSideTheCentreCameFrom)
{
    const CrossCase &c = GetParam();
    EXPECT_EQ(Custom_Alarm(), 0);
    std::vector<std::pair<unsigned, int>> want;
    if (c.prompt != 0)
        want.push_back({unsigned(c.prompt), 1000000});
    EXPECT_EQ(w.prompts, want);
    EXPECT_EQ(w.slept, 300L * c.checks);
}

std::vector<std::pair<int, int>> LeftThenRight(int leftChecks)
{
    std::vector<std::pair<int, int>> p(size_t(leftChecks) + 1, {300, 180});
    p.push_back({340, 180});
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Crossings, CountingLineVoice,
    ::testing::Values(
        CrossCase{"LeftToRight", 320, 0, 320, 360, 0, {{300, 180}, {310, 180}, {330, 180}}, 11, 2},
        CrossCase{"RightToLeft", 320, 0, 320, 360, 0, {{340, 180}, {300, 180}}, 12, 1},
        CrossCase{"LeftToRightSwapped", 320, 0, 320, 360, 1, {{300, 180}, {330, 180}}, 12, 1},
        CrossCase{"RightToLeftSwapped", 320, 0, 320, 360, 1, {{340, 180}, {300, 180}}, 11, 1},
        CrossCase{"StaysLeft", 320, 0, 320, 360, 0, {{300, 180}, {319, 10}, {0, 359}}, 0, 15},
        CrossCase{"OntoTheLineAndBack", 320, 0, 320, 360, 0, {{300, 180}, {320, 90}, {300, 180}}, 0, 15},
        CrossCase{"ThroughTheLine", 320, 0, 320, 360, 0, {{300, 180}, {320, 180}, {320, 200}, {340, 180}}, 11, 3},
        CrossCase{"StartsOnTheLine", 320, 0, 320, 360, 0, {{320, 180}, {340, 180}, {300, 180}}, 12, 2},
        CrossCase{"AboveToBelow", 0, 180, 640, 180, 0, {{100, 100}, {600, 200}}, 11, 1},
        CrossCase{"BelowToAbove", 0, 180, 640, 180, 0, {{100, 200}, {100, 179}}, 12, 1},
        CrossCase{"SlantedLine", 0, 0, 640, 360, 0, {{300, 100}, {100, 300}}, 11, 1},
        CrossCase{"SlantedLineBack", 0, 0, 640, 360, 0, {{100, 300}, {300, 100}}, 12, 1},
        CrossCase{"SlantedLineOnIt", 0, 0, 640, 360, 0, {{300, 100}, {320, 180}, {300, 100}}, 0, 15},
        CrossCase{"AtTheFifteenthCheck", 320, 0, 320, 360, 0, LeftThenRight(14), 11, 15},
        CrossCase{"AfterTheFifteenthCheck", 320, 0, 320, 360, 0, LeftThenRight(15), 0, 15}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AlarmLoop, CountingLineVoiceNeedsAHumanAndNoManualSiren)
{
    CustomCfg &line = runAlarmCfg.CUSTOM_Custom;
    line.Start_x = line.End_x = 320;
    line.Start_y = 0;
    line.End_y = 360;
    CustomX = 340; // across the line from where any watch would start
    CustomY = 180;
    w.flags[10] = 0;
    EXPECT_EQ(Custom_Alarm(), 0);
    w.flags[10] = 1;
    runAlarmCfg.alarmInfo.AlarmStruct.AlarmManEn = 1;
    EXPECT_EQ(Custom_Alarm(), 0);
    EXPECT_TRUE(w.prompts.empty());
    EXPECT_EQ(w.slept, 0);
}

TEST_F(AlarmLoop, TheHeadGoesHomeAfterTenSecondsWithoutAHuman)
{
    HumanTrackState s;
    for (int i = 0; i < 200; ++i)
        Alarm_HumanStep(&s);
    EXPECT_TRUE(w.ptz.empty());
    Alarm_HumanStep(&s);
    EXPECT_EQ(w.ptz, (std::vector<unsigned>{15}));
}

} // namespace
