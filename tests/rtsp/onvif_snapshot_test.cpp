// The ONVIF snapshot over the running media pipeline and detection threads,
// with a scene in which no detector sees anything (the walker off): nothing
// else triggers the snapshot encoder, so every request must trigger its own
// picture, and alarm snapshots asked for meanwhile must still get theirs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Cfg_Alarm.h"
#include "OnvifHooks.h"
#include "ez_nna.h"
#include "media_fixture.h"
#include "mpp_sdk.h"

namespace {

class OnvifSnapshot : public MediaRoot {
protected:
    void SetUp() override
    {
        setenv("CAMAPP_DETECTOR_ROLES", "walker=off,box=off,disc=off", 1);
        MediaRoot::SetUp();
        UseSmallStreams();
        Onvif_Init();
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    }
    void TearDown() override
    {
        unsetenv("CAMAPP_DETECTOR_ROLES");
        MediaRoot::TearDown();
    }
    // One snapshot request as the kit makes it: whether it got a whole JPEG.
    static bool Jpeg()
    {
        unsigned char *jpeg = nullptr;
        int len = onvif_snapshot(1, &jpeg);
        bool whole = len > 100 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[len - 2] == 0xFF && jpeg[len - 1] == 0xD9;
        free(jpeg);
        return whole;
    }
};

TEST_F(OnvifSnapshot, EveryRequestGetsAJpeg)
{
    int got = 0;
    for (int i = 0; i < 10; i++)
        got += Jpeg();
    EXPECT_EQ(got, 10);
}

// The human/face thread serves alarm snapshot slots from the same encoder:
// with both asking at once, neither takes the other's picture.
TEST_F(OnvifSnapshot, AlarmSnapshotsAskedMeanwhileGetTheirsToo)
{
    std::atomic<bool> done{false};
    int served = 0;
    std::thread alarm([&] {
        for (int round = 0; round < 3; round++) {
            for (int slot = 1; slot <= EZ_SNAP_SLOTS; slot++) {
                __atomic_store_n(&ez_jpeg_bufSize[slot - 1], 0, __ATOMIC_RELAXED);
                setSnapNub(slot);
                // A pass takes about 100 ms; a take waits 1 s at most.
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (__atomic_load_n(&ez_jpeg_bufSize[slot - 1], __ATOMIC_RELAXED) == 0 &&
                       std::chrono::steady_clock::now() < deadline)
                    usleep(20 * 1000);
                served += __atomic_load_n(&ez_jpeg_bufSize[slot - 1], __ATOMIC_RELAXED) > 0;
            }
        }
        done = true;
    });
    int asked = 0, got = 0;
    while (!done) {
        asked++;
        got += Jpeg();
    }
    alarm.join();
    EXPECT_EQ(served, 3 * EZ_SNAP_SLOTS);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(got, asked);
}

} // namespace
