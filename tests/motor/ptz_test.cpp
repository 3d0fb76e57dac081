#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "motor_fixture.h"
#include "PTZ_Control.h"
#include "test_support.h"

namespace {

class PtzTest : public MotorTest {
protected:
    void SetUp() override
    {
        MotorTest::SetUp();
        SysCfgLoadDef();
        runVideoCfg.VideoInfo.Mirror = 0;
        // The monitor's motor_init calibrates once more.
        unsigned before = HostMotorGetState().calibrations;
        ASSERT_EQ(PTZ_Control_init(), 0);
        ASSERT_TRUE(WaitFor([] { return motorHandl.load() != nullptr; }));
        WaitCalibrated(before);
    }
    void TearDown() override
    {
        PTZ_Control_exit();
        MotorTest::TearDown();
    }
    // Threads of this process that carry the monitor's name.
    static int MonitorThreads()
    {
        int n = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
            n += ReadFile((task.path() / "comm").string()).rfind("PTZ_Control_Mon", 0) == 0;
        return n;
    }
    std::string SysFile() { return ReadFile(Path("/data/config/SystemCfg.CFG")); }
    static void SetPreset(PTZPresetPos &p, int x, int y, int enabled) { p = {x, y, enabled}; }

    // Records, from before a command is given, which of the points the motor
    // comes to rest at, in order.
    // The first n places the motor comes to rest at after the first
    // `after` rests it recorded (fewer when they do not come within a
    // minute). The motor records each rest as it happens: a patrol turns at
    // a pan limit without a pause, too briefly for a look at the position to
    // see it on a loaded machine.
    static std::vector<std::pair<int, int>> RestsAfter(size_t after, size_t n)
    {
        WaitFor([&] { return HostMotorRests().size() >= after + n; }, 60);
        std::vector<std::pair<int, int>> rests = HostMotorRests();
        rests.erase(rests.begin(), rests.begin() + std::min(after, rests.size()));
        rests.resize(std::min(n, rests.size()));
        return rests;
    }
};

TEST_F(PtzTest, PresetsStoredAndRecalledLandOnTheStoredPositions)
{
    MotorHandle h = motorHandl;
    ASSERT_EQ(h->motor_set_preset_pos(h, 1000, 300, nullptr), 0);
    PTZ_SendCmd(PTZ_CMD_SET_PRESET1);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos1.x, 1000);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos1.y, 300);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPos1.reserve, 1);
    // Position and enable flag reach the file together.
    EXPECT_NE(SysFile().find("\"PTZPresetPos1.reserve\":\t1"), std::string::npos) << SysFile();
    EXPECT_NE(SysFile().find("\"PTZPresetPos1.x\":\t1000"), std::string::npos);

    ASSERT_EQ(h->motor_set_preset_pos(h, 2500, 1100, nullptr), 0);
    PTZ_SendCmd(PTZ_CMD_SET_PRESET2);
    uint8_t store3[3] = {PTZ_REQ_SET_POINT, 3, 1};
    ASSERT_EQ(h->motor_set_preset_pos(h, 200, 900, nullptr), 0);
    PTZ_Control(store3);
    EXPECT_NE(SysFile().find("\"PTZPresetPos3.reserve\":\t1"), std::string::npos);

    // The command entries return before the motor arrives; the monitor moves it.
    PTZ_SendCmd(PTZ_CMD_GO_PRESET1);
    EXPECT_TRUE(WaitFor([] { return At(1000, 300); }));
    PTZ_SendCmd(PTZ_CMD_GO_PRESET2);
    EXPECT_TRUE(WaitFor([] { return At(2500, 1100); }));
    uint8_t go3[3] = {PTZ_REQ_GO_POINT, 3, 0};
    PTZ_Control(go3);
    EXPECT_TRUE(WaitFor([] { return At(200, 900); }));
    motor_record();
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZPresetPosion.x, 200);
    ASSERT_EQ(h->motor_set_preset_pos(h, 3000, 0, nullptr), 0);
    PTZ_SendCmd(PTZ_CMD_GO_SAVED_POSITION);
    EXPECT_TRUE(WaitFor([] { return At(200, 900); }));
}

TEST_F(PtzTest, TourVisitsTheEnabledPresetsInOrder)
{
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos1, 100, 100, 0);
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos2, 800, 200, 1);
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos3, 1500, 300, 0);
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos4, 2900, 1000, 1);
    const size_t before = HostMotorRests().size();
    PTZ_SendCmd(PTZ_CMD_TOUR_PRESET);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZTourPresetEn, 1);
    EXPECT_NE(SysFile().find("\"PTZTourPresetEn\":\t1"), std::string::npos);
    EXPECT_NE(SysFile().find("\"PTZTourLimitEn\":\t0"), std::string::npos);
    // Where the motor came to rest, in order.
    ASSERT_TRUE(WaitFor([&] { return HostMotorRests().size() >= before + 4; }, 60));
    using Points = std::vector<std::pair<int, int>>;
    Points rests = HostMotorRests();
    EXPECT_EQ(Points(rests.begin() + before, rests.begin() + before + 4),
              (Points{{800, 200}, {2900, 1000}, {800, 200}, {2900, 1000}}));
    PTZ_SendCmd(PTZ_CMD_STOP);
    EXPECT_EQ(runSystemCfg.PTZInfo.PTZTourPresetEn, 0);
}

TEST_F(PtzTest, PatrolRunsBetweenThePanLimitsAtTheSavedTilt)
{
    runSystemCfg.PTZInfo.PTZPresetPosion = {1000, 450};
    const size_t before = HostMotorRests().size();
    PTZ_SendCmd(PTZ_CMD_PATROL_LIMITS);
    EXPECT_NE(SysFile().find("\"PTZTourLimitEn\":\t1"), std::string::npos);
    EXPECT_EQ(RestsAfter(before, 3), (std::vector<std::pair<int, int>>{{0, 450}, {3200, 450}, {0, 450}}));
}

TEST_F(PtzTest, TourThatEndsAPatrolIsNotLost)
{
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos2, 1234, 567, 1);
    const size_t before = HostMotorRests().size();
    PTZ_SendCmd(PTZ_CMD_PATROL_LIMITS);
    ASSERT_EQ(RestsAfter(before, 1), (std::vector<std::pair<int, int>>{{0, 600}}));
    PTZ_SendCmd(PTZ_CMD_TOUR_PRESET);
    EXPECT_TRUE(WaitFor([] { return At(1234, 567); }, 60));
    EXPECT_EQ(ptz_cmd.load(), PTZ_CMD_TOUR_PRESET);
}

TEST_F(PtzTest, StopEndsThePatrolAndTheMonitorAndAStartDrivesTheHeadAgain)
{
    // Threads started from the monitor (the motor layer's, the simulator's)
    // carry its name too: counted once the monitor and the layer are gone.
    PTZ_Control_exit();
    motor_release();
    const int others = MonitorThreads();
    unsigned before = HostMotorGetState().calibrations;
    ASSERT_EQ(PTZ_Control_init(), 0);
    ASSERT_EQ(PTZ_Control_init(), 0); // already running: no second monitor
    ASSERT_TRUE(WaitFor([] { return motorHandl.load() != nullptr; }));
    WaitCalibrated(before);
    const size_t rested = HostMotorRests().size();
    PTZ_SendCmd(PTZ_CMD_PATROL_LIMITS);
    ASSERT_EQ(RestsAfter(rested, 1), (std::vector<std::pair<int, int>>{{0, 600}}));
    PTZ_Control_exit();
    EXPECT_EQ(motorHandl.load(), nullptr);
    EXPECT_EQ(ptz_cmd.load(), PTZ_CMD_IDLE);
    EXPECT_FALSE(HostMotorGetState().busy);
    motor_release();
    // A thread that has been joined may still be listed for a moment while
    // the kernel finishes its exit (long, for a starved process): one left
    // running never goes.
    EXPECT_TRUE(WaitFor([&] { return MonitorThreads() == others; }, 60)) << MonitorThreads() << " of " << others;

    before = HostMotorGetState().calibrations;
    ASSERT_EQ(PTZ_Control_init(), 0);
    ASSERT_TRUE(WaitFor([] { return motorHandl.load() != nullptr; }));
    WaitCalibrated(before);
    SetPreset(runSystemCfg.PTZInfo.PTZPresetPos1, 700, 800, 1);
    PTZ_SendCmd(PTZ_CMD_GO_PRESET1);
    EXPECT_TRUE(WaitFor([] { return At(700, 800); }));
}

// A stop that comes while the patrol starts its next leg (after the patrol
// looked at the command, before the leg's move reached the driver) still
// stops the head: the control ends with the motor at rest.
TEST_F(PtzTest, StopWhileAPatrolLegStartsLeavesTheHeadAtRest)
{
    std::atomic<bool> holding{false}, released{false};
    HostMotorBeforeMoves([&](int dx, int) {
        if (dx > 0 && !holding.exchange(true)) // the leg to the far end
            while (!released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    PTZ_SendCmd(PTZ_CMD_PATROL_LIMITS);
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }, 60));
    const unsigned stops = HostMotorGetState().stops;
    std::thread exit(PTZ_Control_exit);
    // The control's stop reaches the driver while the leg's move waits.
    const bool stopped = WaitFor([&] { return HostMotorGetState().stops > stops; }, 60);
    released = true;
    exit.join();
    HostMotorBeforeMoves(nullptr);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(HostMotorGetState().busy);
}

TEST_F(PtzTest, CommandThatChangesNothingStoredDoesNotRewriteTheFile)
{
    unsigned moves = HostMotorGetState().moves; // counted since the process started
    PTZ_SendCmd(PTZ_CMD_STOP);
    unlink(Path("/data/config/SystemCfg.CFG").c_str());
    PTZ_SendCmd(9);
    EXPECT_EQ(ptz_cmd.load(), 9);
    PTZ_SendCmd(PTZ_CMD_STOP);
    EXPECT_NE(access(Path("/data/config/SystemCfg.CFG").c_str(), F_OK), 0);
    EXPECT_EQ(HostMotorGetState().moves, moves);
}

// Mirror setting, protocol request -> command run.
class PtzMirror : public TempRoot, public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

TEST_P(PtzMirror, ProtocolDirectionsAreSwappedThenRemappedForTheMirror)
{
    auto [mirror, request, run] = GetParam();
    runVideoCfg.VideoInfo.Mirror = static_cast<uint8_t>(mirror);
    uint8_t req[3] = {static_cast<uint8_t>(request), 0, 0};
    PTZ_Control(req);
    EXPECT_EQ(req[0], run);
}

INSTANTIATE_TEST_SUITE_P(Table, PtzMirror,
                         ::testing::Values(std::make_tuple(0, 1, 2), std::make_tuple(0, 3, 4), std::make_tuple(1, 1, 1),
                                           std::make_tuple(1, 2, 2), std::make_tuple(1, 3, 4), std::make_tuple(2, 3, 3),
                                           std::make_tuple(2, 4, 4), std::make_tuple(2, 1, 2), std::make_tuple(3, 1, 1),
                                           std::make_tuple(3, 3, 3), std::make_tuple(7, 4, 3),
                                           std::make_tuple(2, 12, 12)));

TEST_F(PtzTest, MirroredRequestPansTheWayTheScreenShows)
{
    runVideoCfg.VideoInfo.Mirror = 2;
    uint8_t req[3] = {3, 0, 0};
    PTZ_Control(req);
    EXPECT_EQ(req[0], PTZ_CMD_PAN_MAX);
    EXPECT_TRUE(WaitFor([] { return HostMotorGetState().x == 3200; }));
}

TEST_F(PtzTest, ManualControlPausesAutoTrackingAndAStopResumesIt)
{
    runSystemCfg.DeviceInfo.HumanTrac = 1;
    uint8_t left[3] = {4, 0, 0};
    PTZ_Control(left);
    EXPECT_EQ(runSystemCfg.DeviceInfo.HumanTrac, 0);
    EXPECT_EQ(humanstatus.load(), 1);
    ASSERT_TRUE(WaitFor([] { return HostMotorGetState().busy; }));
    uint8_t stop[3] = {0, 0, 0};
    PTZ_Control(stop);
    EXPECT_EQ(runSystemCfg.DeviceInfo.HumanTrac, 1);
    EXPECT_EQ(humanstatus.load(), 0);
    EXPECT_FALSE(HostMotorGetState().busy);
    MotorHandle h = motorHandl;
    EXPECT_EQ(h->motor_is_idle(h), 1);
}

} // namespace
