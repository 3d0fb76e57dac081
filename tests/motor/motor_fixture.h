// A sandbox root with the simulated pan/tilt driver running fast, and waits
// on its state.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "host_devices.h"
#include "motor.h"
#include "motor_sim.h"
#include "test_support.h"

class MotorTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        HostDevicesCreate();
        // The simulated mechanics outlive a case: back to the camera's.
        HostMotorSetTravel(3200, 1200);
        HostMotorSetTimeScale(kScale);
    }
    void TearDown() override
    {
        motor_release();
        TempRoot::TearDown();
    }
    // Motion runs this many times faster than on the camera.
    static constexpr int kScale = 25;

    static bool WaitFor(const std::function<bool()> &cond, int seconds = 30)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static bool At(int x, int y)
    {
        HostMotorState s = HostMotorGetState();
        return !s.busy && s.x == x && s.y == y;
    }
    // Calibrated through motor_init with handle 0 and at rest.
    static void InitAndCalibrate(int baseX = 1, int mirror = 0, int resume = 0)
    {
        unsigned before = HostMotorGetState().calibrations;
        motor_init(1, 3200, 1200, 400, 400, 1, baseX, 0, mirror, 0, resume);
        WaitCalibrated(before);
    }
    static void WaitCalibrated(unsigned before)
    {
        MotorHandle h0 = motor_get_handle(0);
        ASSERT_TRUE(WaitFor([&] {
            HostMotorState s = HostMotorGetState();
            return s.calibrations == before + 1 && !s.busy && h0->motor_is_idle(h0) == 1;
        }));
    }
};
