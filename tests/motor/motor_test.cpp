/*
 * Drives the pan/tilt motor through its handles and checks the outcome on the simulated driver's
 * state, in the saved position file and in return codes. A fixture case first prepares what the
 * start will read (travel, position file), then calibrates with InitAndCalibrate, and only then
 * takes a handle and moves. Motion runs in the background, so moves that do not wait for their end
 * are followed with WaitFor, while a bare At() also asserts that the call returned with the motor
 * at rest. The parsing of the file's text is checked last, with no motor at all.
 */
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "motor_fixture.h"
#include "test_support.h"

namespace {

std::string PosFileText(int x, int y)
{
    // The tests compare the whole file for equality, so the NUL padding counts: "X=0,Y=0" is 7
    // characters followed by 57 NULs.
    std::string text = "X=" + std::to_string(x) + ",Y=" + std::to_string(y);
    text.resize(64, '\0');
    return text;
}

TEST_F(MotorTest, CalibrationTakesTheMeasuredTravelAndGoesToTheSavedPosition)
{
    // Must come before the calibration. InitAndCalibrate still passes 3200 and 1200 to motor_init,
    // so reading back 3000 and 1000 shows that the measured travel replaces the configured one.
    HostMotorSetTravel(3000, 1000);
    WriteFile(Path(MOTOR_POS_FILE), PosFileText(2500, 700));
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(1);
    int x, y, mx, my;
    ASSERT_EQ(h->motor_get_pos(h, &x, &y, &mx, &my), 0);
    EXPECT_EQ(mx, 3000);
    EXPECT_EQ(my, 1000);
    EXPECT_TRUE(WaitFor([] { return At(2500, 700); }));
}

TEST_F(MotorTest, ResumeFromAPositionOutsideTheTravelGoesToTheMiddle)
{
    // Only X is out of range (5000 > 3200), yet both axes go to the middle: 3200 / 2 = 1600 and
    // 1200 / 2 = 600, not Y = 10.
    WriteFile(Path(MOTOR_POS_FILE), PosFileText(5000, 10));
    InitAndCalibrate(1, 0, 1);
    EXPECT_TRUE(At(1600, 600));
}

TEST_F(MotorTest, ResumeWithoutAFileSavesWhereTheMotorStands)
{
    InitAndCalibrate(1, 0, 1);
    EXPECT_EQ(ReadFile(Path(MOTOR_POS_FILE)), PosFileText(0, 0));
}

TEST_F(MotorTest, AbsoluteMoveArrivesClampedAndReportsItsTimeAllowance)
{
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(1);
    int sec = 0;
    ASSERT_EQ(h->motor_set_preset_pos(h, 1000, 500, &sec), 0);
    // Integer arithmetic on the longer axis: 1000 / 200 + 1 = 6, doubled gives 12. The position is
    // then checked without a wait, so the call has to block until the move is over.
    EXPECT_EQ(sec, (1000 / 200 + 1) * 2);
    EXPECT_TRUE(At(1000, 500));
    // The time output is optional, hence the null pointer. Each axis is clamped on its own: 5000
    // down to 3200, -20 up to 0.
    ASSERT_EQ(h->motor_set_preset_pos(h, 5000, -20, nullptr), 0);
    EXPECT_TRUE(At(3200, 0));
    EXPECT_EQ(h->motor_is_idle(h), 1);
}

// baseX, mirror -> where "turn left" ends: the inversion flag X is their XOR.
class TurnLeft : public MotorTest, public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

TEST_P(TurnLeft, DirectionFollowsTheBaseDirectionAndTheMirror)
{
    auto [baseX, mirror, endX] = GetParam();
    // Starting in the middle makes both ends a real move; from the zero corner, a turn ending at 0
    // would pass without any motion.
    WriteFile(Path(MOTOR_POS_FILE), PosFileText(1600, 600));
    InitAndCalibrate(baseX, mirror);
    MotorHandle h = motor_get_handle(1);
    ASSERT_EQ(h->motor_turn_left(h), 0);
    // From the middle the remaining travel is 1600 either way.
    EXPECT_TRUE(WaitFor([&] { return At(endX, 600); }));
}

INSTANTIATE_TEST_SUITE_P(Flags, TurnLeft,
                         ::testing::Values(std::make_tuple(1, 0, 3200), std::make_tuple(0, 0, 0),
                                           std::make_tuple(1, 1, 0), std::make_tuple(0, 1, 3200)));

TEST_F(MotorTest, StopAfterAnEndOfTravelMoveSavesWhereTheMotorCameToRest)
{
    WriteFile(Path(MOTOR_POS_FILE), PosFileText(1600, 600));
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(1);
    // A plain absolute move followed by a stop leaves the file alone.
    ASSERT_EQ(h->motor_set_preset_pos(h, 800, 600, nullptr), 0);
    ASSERT_EQ(h->motor_stop(h), 0);
    EXPECT_EQ(ReadFile(Path(MOTOR_POS_FILE)), PosFileText(1600, 600));

    ASSERT_EQ(h->motor_tilt_max(h), 0);
    // Waits until the tilt has visibly left 600, so that the stop meets a move under way. Where it
    // comes to rest depends on timing, so the file is compared with the driver's state and not
    // with fixed numbers.
    ASSERT_TRUE(WaitFor([] { return HostMotorGetState().y > 700; }));
    ASSERT_EQ(h->motor_stop(h), 0);
    HostMotorState s = HostMotorGetState();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(ReadFile(Path(MOTOR_POS_FILE)), PosFileText(s.x, s.y));
    EXPECT_EQ(h->motor_is_idle(h), 1);
}

TEST_F(MotorTest, PositionSavedByAStopSurvivesARestart)
{
    // The simulated driver outlives the case, so its counter is taken as a baseline; the two
    // starts below add one each.
    unsigned calibrations = HostMotorGetState().calibrations; // counted since the process started
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(1);
    ASSERT_EQ(h->motor_turn_left(h), 0);
    ASSERT_TRUE(WaitFor([] { return At(3200, 0); }));
    ASSERT_EQ(h->motor_stop(h), 0);
    motor_release();

    // A new start calibrates (running to the zero corner) and returns there.
    InitAndCalibrate();
    EXPECT_EQ(HostMotorGetState().calibrations, calibrations + 2);
    EXPECT_TRUE(WaitFor([] { return At(3200, 0); }));
}

TEST_F(MotorTest, HandlesAreArbitratedByPriority)
{
    InitAndCalibrate();
    // Slowed only after the calibration, which stays fast. At the fixture's scale the pan could
    // reach its end before the other handles have tried to interrupt it.
    HostMotorSetTimeScale(1); // a pan across the travel now takes seconds
    MotorHandle h0 = motor_get_handle(0), h1 = motor_get_handle(1), h2 = motor_get_handle(2), h3 = motor_get_handle(3);
    ASSERT_EQ(h1->motor_turn_left(h1), 0); // keeps the motor until a stop
    EXPECT_EQ(h2->motor_turn_right(h2), -2);
    EXPECT_EQ(h3->motor_check_owner(h3), -2);
    EXPECT_EQ(h2->motor_stop(h2), -2);
    // The higher priority takes over and stops the running move first.
    ASSERT_EQ(h0->motor_check_owner(h0), 0);
    EXPECT_TRUE(WaitFor([] { return !HostMotorGetState().busy; }));
    // Short of the end of travel: the takeover cut the pan off, it did not just wait for it to
    // finish.
    EXPECT_LT(HostMotorGetState().x, 3200);
    EXPECT_EQ(h1->motor_tilt_max(h1), -2);
    ASSERT_EQ(h0->motor_stop(h0), 0);
    // Once free: handle 2 still waits for the last owner's action to age.
    EXPECT_EQ(h2->motor_check_owner(h2), -2);
    EXPECT_EQ(h3->motor_check_owner(h3), 0);
}

TEST_F(MotorTest, LimitEventsReachEveryRegisteredCallbackAndTheTableIsBounded)
{
    // Static because the callbacks are plain function pointers: a lambda converts to one only if
    // it captures nothing, and statics need no capture.
    static std::atomic<uint32_t> seenA{0}, seenB{0};
    auto a = [](uint32_t e) { seenA |= e; };
    auto b = [](uint32_t e) { seenB |= e; };
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(1);
    EXPECT_EQ(h->motor_register_callback(h, nullptr), -3);
    ASSERT_EQ(h->motor_register_callback(h, a), 0);
    ASSERT_EQ(h->motor_register_callback(h, a), 0); // no second entry
    ASSERT_EQ(h->motor_register_callback(h, b), 0);
    // Moves off both upper limits, so that the turn and the tilt below each have to run into
    // theirs to raise an event.
    ASSERT_EQ(h->motor_set_preset_pos(h, 1000, 500, nullptr), 0);
    ASSERT_EQ(h->motor_turn_left(h), 0);
    EXPECT_TRUE(WaitFor([] { return (seenA & MOTOR_EVENT_X_MAX) && (seenB & MOTOR_EVENT_X_MAX); }));
    ASSERT_EQ(h->motor_tilt_max(h), 0);
    EXPECT_TRUE(WaitFor([] { return (seenA & MOTOR_EVENT_Y_MAX) != 0; }));

    // Eight more fill the table; the eleventh has no room.
    static std::atomic<int> calls{0};
    // Nine separate lambdas although their bodies are alike: each has its own address, so none is
    // taken for a repeat of another as the second registration of a was.
    std::vector<MotorEventCallback> more = {
        [](uint32_t) { calls++; }, [](uint32_t) { calls++; }, [](uint32_t) { calls++; },
        [](uint32_t) { calls++; }, [](uint32_t) { calls++; }, [](uint32_t) { calls++; },
        [](uint32_t) { calls++; }, [](uint32_t) { calls++; }, [](uint32_t) { calls++; }};
    // a and b hold two entries and these make ten. Had the repeated a taken an entry too, the last
    // of the eight would be refused.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h->motor_register_callback(h, more[i]), 0) << i;
    EXPECT_EQ(h->motor_register_callback(h, more[8]), -4);
}

TEST_F(MotorTest, SpeedsAreClampedOnBothSides)
{
    InitAndCalibrate();
    MotorHandle h = motor_get_handle(3);
    ASSERT_EQ(h->motor_set_speed(h, 0, 5000), 0);
    int xs = 0, ys = 0;
    // The call returns -5 here but still fills in both speeds, already clamped: 0 became 100 and
    // 5000 became 900.
    EXPECT_EQ(h->motor_get_speed(h, &xs, &ys), -5);
    EXPECT_EQ(xs, 100);
    EXPECT_EQ(ys, 900);
    ASSERT_EQ(h->motor_tilt_min_stop(h), 0); // waits by the speed: no division by zero
    EXPECT_EQ(HostMotorGetState().xSpeed, 100);
    EXPECT_EQ(HostMotorGetState().ySpeed, 900);
}

TEST_F(MotorTest, WithoutADeviceEveryOperationRefuses)
{
    unlink(Path("/dev/motor").c_str());
    // Called directly because InitAndCalibrate would wait for a calibration that cannot happen
    // without the device. The start still returns 0 and hands out handles; the refusal shows in
    // each operation's -1.
    EXPECT_EQ(motor_init(1, 3200, 1200, 400, 400, 1, 1, 0, 0, 0, 0), 0);
    MotorHandle h = motor_get_handle(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->motor_get_enable(h), 0);
    EXPECT_EQ(h->motor_turn_left(h), -1);
    EXPECT_EQ(h->motor_set_preset_pos(h, 1, 1, nullptr), -1);
    EXPECT_EQ(h->motor_stop(h), -1);
    EXPECT_EQ(motor_get_handle(4), nullptr);
}

TEST(MotorPos, FileTextInsideTheTravelIsKeptAnythingElseGivesTheMiddle)
{
    // Both limits are inclusive (3200 and 1200 are kept). On failure the result is -1 but the
    // outputs are still set, and to the middle as a pair: "X=10" does not keep its 10.
    const struct {
        const char *text;
        int rc, x, y;
    } cases[] = {
        {"X=100,Y=200", 0, 100, 200}, {"X=3200,Y=1200", 0, 3200, 1200}, {"X=5000,Y=10", -1, 1600, 600},
        {"X=-1,Y=10", -1, 1600, 600}, {"X=10", -1, 1600, 600},          {"", -1, 1600, 600},
    };
    for (const auto &c : cases) {
        int x = 0, y = 0;
        EXPECT_EQ(MotorPosParse(c.text, 3200, 1200, &x, &y), c.rc) << c.text;
        EXPECT_EQ(x, c.x) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
    }
}

} // namespace
