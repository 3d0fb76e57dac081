// Frame fan-out: reference counts, the frame queue, and consumers at
// different rates on the running media pipeline.
#include "sample_nna_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "Cfg_Alarm.h"
#include "host_media.h"
#include "media_fixture.h"
#include "mpp_sdk.h"

namespace {

int g_destroyed;
void CountDestroy(void *) { g_destroyed++; }

TEST(SmartRef, DestructorRunsOnceAtTheLastRelease)
{
    g_destroyed = 0;
    void *p = _MAI_SMART_Ref_Alloc(448, CountDestroy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(p)[447], 0) << "payload is zero-filled";
    _MAI_SMART_Ref_Retain(p);
    _MAI_SMART_Ref_Release(p);
    EXPECT_EQ(g_destroyed, 0);
    _MAI_SMART_Ref_Release(p);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(SmartQueue, FifoCleanAndTerminate)
{
    MAI_SMART_Queue q;
    MAI_SMART_Queue_Init(&q);
    int a, b, c;
    EXPECT_EQ(MAI_SMART_Empty_Queue(&q), 1);
    EXPECT_EQ(MAI_SMART_En_Queue(&q, &a), 0);
    EXPECT_EQ(MAI_SMART_En_Queue(&q, &b), 0);
    EXPECT_EQ(MAI_SMART_Queue_Size(&q), 2);
    EXPECT_EQ(MAI_SMART_De_Queue(&q), &a);
    g_destroyed = 0;
    MAI_SMART_Queue_Clean(&q, CountDestroy);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(MAI_SMART_Queue_Size(&q), 0);
    EXPECT_EQ(MAI_SMART_En_Queue(&q, &c), 0) << "a cleaned queue stays usable";
    MAI_SMART_Queue_Terminate_And_Clean(&q, CountDestroy);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(MAI_SMART_Queue_Size(&q), INT32_MAX);
    EXPECT_EQ(MAI_SMART_En_Queue(&q, &a), -1);
    EXPECT_EQ(MAI_SMART_De_Queue(&q), nullptr);
    EXPECT_EQ(MAI_SMART_Empty_Queue(&q), 1);
    MAI_SMART_Queue_Destroy(&q);
}

TEST(SmartFrame, RegistrationErrorsAndIdleStop)
{
    SAMPLE_NNA_FRAME_CFG_S cfg{30};
    EXPECT_EQ(SAMPLE_NNA_SmartFrame_Start(1, 3), 0);
    EXPECT_EQ(SAMPLE_NNA_SmartFrame_Register(1, 3, 5, &cfg), -1);
    EXPECT_EQ(SAMPLE_NNA_SmartFrame_Stop(1, 3), 0) << "no consumer ever: nothing to stop";
    EXPECT_DEATH(SAMPLE_NNA_SmartFrame_Start(4, 0), "dev < SAMPLE_NNA_FRAME_MAX_DEV");
}

// The sensor frame number of a frame still handed out by the platform, or -1.
long HeldSeq(const SAMPLE_NNA_FRAME_S *f)
{
    HOST_FRAME_ORIGIN_S o;
    return HOST_MEDIA_GetFrameOrigin(f->stFrameInfo.stVFrame.ulPlaneVirAddr[0], &o) == EI_SUCCESS ? long(o.u32FrameSeq)
                                                                                                  : -1;
}

// The first stretch of a consumer's frames (the fan-out's times, us) that
// holds more than one frame per interval of its time plus two: its first and
// last frame; {0, 0} when there is none.
std::pair<size_t, size_t> StretchOverRate(const std::vector<uint64_t> &us, uint64_t intervalUs)
{
    for (size_t to = 1; to < us.size(); to++)
        for (size_t from = 0; from < to; from++)
            if (to - from + 1 > (us[to] - us[from]) / intervalUs + 2)
                return {from, to};
    return {0, 0};
}

// The frames a consumer at intervalUs should have had of those another one
// had (their own numbers and the fan-out's times), between its first and its
// last: each that came at least an interval after the consumer had taken its
// previous frame. The fan-out then held no frame for it, and its rate let
// the frame through: its grid is at most one interval ahead of the last
// frame it let through, which was offered before the consumer took it (and
// any let through after that was dropped with the queue full). -> how many
// such frames there were, and those it had not (with the times involved).
std::pair<int, std::string> WithheldFrames(const std::vector<uint32_t> &seqs, const std::vector<uint64_t> &gotUs,
                                           const std::vector<uint32_t> &otherSeqs, const std::vector<uint64_t> &otherUs,
                                           uint64_t intervalUs)
{
    // A millisecond for the rate's clock (monotonic) beside the fan-out's.
    const uint64_t margin = 1000;
    int compared = 0;
    std::string withheld;
    for (size_t i = 0; i < otherSeqs.size(); i++) {
        auto at = std::lower_bound(seqs.begin(), seqs.end(), otherSeqs[i]);
        if (at == seqs.begin() || at == seqs.end())
            continue;
        const size_t prev = size_t(at - seqs.begin()) - 1;
        if (otherUs[i] < gotUs[prev] + intervalUs + margin)
            continue;
        compared++;
        if (*at != otherSeqs[i])
            withheld += " " + std::to_string(otherSeqs[i]) + " (" + std::to_string((otherUs[i] - gotUs[prev]) / 1000) +
                        " ms after the previous was taken)";
    }
    return {compared, withheld};
}

class FanOut : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        UseSmallStreams();
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    }
    void TearDown() override
    {
        SAMPLE_NNA_SmartFrame_Stop(0, 1);
        MediaRoot::TearDown();
    }
};

// Consumer 0 at 30 fps, 1 at 10 fps, 2 stalls after its first frame, and
// 3, far faster than any channel, shows which frames the fan-out grabbed; on
// scaler channel 1, whose consumers the detectors leave free.
TEST_F(FanOut, RatesStallAndHeldFrames)
{
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Start(0, 1), 0);
    SAMPLE_NNA_FRAME_CFG_S fast{30}, slow{10}, stall{5}, all{1000};
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 0, &fast), 0);
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 0, &fast), -1) << "registered already";
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 1, &slow), 0);
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 2, &stall), 0);
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 3, &all), 0);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> reached0{0}; // the sensor frame consumer 0 got last
    std::atomic<int> finished{0};      // consumers out of their loop
    struct Tally {
        int frames = 0;
        uint32_t firstSeq = 0, lastSeq = 0, lastFanOutSeq = 0;
        uint64_t firstUs = 0, lastUs = 0;
        std::vector<uint64_t> us;    // the fan-out's time of each frame
        std::vector<uint32_t> seqs;  // its own number of each
        std::vector<uint64_t> gotUs; // when the consumer had each, on the fan-out's clock
        bool ordered = true;
    } tally[3]; // consumers 0, 1 and 3
    auto consume = [&](int idx) {
        Tally &t = tally[std::min(idx, 2)];
        while (!stop) {
            SAMPLE_NNA_FRAME_S *f = nullptr;
            if (SAMPLE_NNA_SmartFrame_Get(0, 1, idx, &f) != 0)
                continue;
            t.gotUs.push_back(MAI_Smart_Get_Systime_us());
            t.seqs.push_back(f->u32Seq);
            // Sensor frame numbers: the fan-out's own count spans every pair.
            uint32_t seq = f->stFrameInfo.stVFrame.u32FrameSeq;
            if (t.frames++ == 0)
                t.firstSeq = seq, t.firstUs = f->u64PtsUs;
            t.ordered &= f->u32Seq > t.lastFanOutSeq;
            t.lastFanOutSeq = f->u32Seq;
            t.lastSeq = seq, t.lastUs = f->u64PtsUs;
            t.us.push_back(f->u64PtsUs);
            if (idx == 0)
                reached0 = seq;
            EXPECT_EQ(f->stImage.s32Width % 32, 0);
            EXPECT_EQ(f->stImage.s32Roi[2], f->stImage.s32Width - 1);
            SAMPLE_NNA_SmartFrame_Release(f);
        }
        finished++;
    };
    SAMPLE_NNA_FRAME_S *held = nullptr;
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Get(0, 1, 2, &held), 0);
    long heldSeq = HeldSeq(held);
    ASSERT_GE(heldSeq, 0);
    std::thread c0(consume, 0), c1(consume, 1), c3(consume, 3);
    // The others go on meanwhile, for three seconds of frames.
    bool wentOn = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !wentOn && std::chrono::steady_clock::now() < end; wentOn = reached0 > uint32_t(heldSeq) + 75)
        usleep(20 * 1000);
    EXPECT_TRUE(wentOn) << "consumer 0 reached frame " << reached0 << ", the stalled one holds " << heldSeq;
    // The stalled consumer's frame is still out, though the others are done with it.
    EXPECT_EQ(HeldSeq(held), heldSeq);
    SAMPLE_NNA_FRAME_S *queued = nullptr;
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Get(0, 1, 2, &queued), 0);
    stop = true;
    // The consumers' last waits end with their next frames; unregistered
    // before that, a consumer would wait for ever.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         finished < 3 && std::chrono::steady_clock::now() < end;)
        usleep(20 * 1000);
    EXPECT_EQ(finished, 3);
    SAMPLE_NNA_SmartFrame_UnRegister(0, 1, 0);
    SAMPLE_NNA_SmartFrame_UnRegister(0, 1, 1);
    SAMPLE_NNA_SmartFrame_UnRegister(0, 1, 3);
    c0.join();
    c1.join();
    c3.join();

    EXPECT_TRUE(tally[0].ordered && tally[1].ordered && tally[2].ordered);
    // The stalled consumer gets the oldest frame it was not given, not a fresh one.
    uint32_t heldFrame = held->stFrameInfo.stVFrame.u32FrameSeq, queuedFrame = queued->stFrameInfo.stVFrame.u32FrameSeq;
    // Counted in the fan-out's own numbers (a loaded machine's grabber may
    // miss sensor frames in the 200 ms between the two). The held frame is
    // the slot's first, the two frames its channel kept come right behind
    // it, then 200 ms of frames at 25 fps (5 or 6 on the slot's grid): 7-8 on
    // an idle machine. The numbers count every pair's frames, and the
    // detectors' pair grabs as many once the bring-up's detector thread has
    // registered, whenever that is: up to 16 in all, far below the 75 by
    // which a fresh frame lies ahead.
    EXPECT_GT(queued->u32Seq, held->u32Seq);
    EXPECT_LT(queued->u32Seq, held->u32Seq + 20);
    EXPECT_GT(queuedFrame, heldFrame);
    EXPECT_GT(tally[0].lastSeq, queuedFrame + 20) << "the others went on meanwhile";
    // Consumer 0 is faster than the channel: the fan-out hands it every
    // frame it grabbed, but for one that came while consumer 0 had not yet
    // taken its previous frame (its queue holds one) or within its interval
    // after that (its rate).
    auto [compared, withheld] = WithheldFrames(tally[0].seqs, tally[0].gotUs, tally[2].seqs, tally[2].us, 1000000 / 30);
    EXPECT_EQ(withheld, "") << "consumer 0 had " << tally[0].frames << " frames";
    EXPECT_GT(compared, 0) << "no frame came while consumer 0 waited for one";
    // Consumer 1 never beats its rate: at most one frame per 100 ms of frame time, plus the first.
    double seconds1 = double(tally[1].lastUs - tally[1].firstUs) / 1e6;
    EXPECT_LE(tally[1].frames, int(seconds1 * 10) + 2);
    EXPECT_GT(tally[1].frames, 3);
    // Nor over any stretch of its frames: wherever the channel ran faster
    // than that (at 25 fps; a loaded machine's sensor may make fewer, or
    // only now and then), consumer 1 missed frames consumer 0 got.
    auto [from, to] = StretchOverRate(tally[1].us, 100000);
    EXPECT_EQ(to, 0u) << "consumer 1 got " << to - from + 1 << " frames (" << from << " to " << to << ") in "
                      << (tally[1].us[to] - tally[1].us[from]) / 1000 << " ms, consumer 0 "
                      << std::count_if(tally[0].us.begin(), tally[0].us.end(),
                                       [&](uint64_t t) { return t >= tally[1].us[from] && t <= tally[1].us[to]; });
    SAMPLE_NNA_SmartFrame_Release(held);
    SAMPLE_NNA_SmartFrame_Release(queued);
}

// Every pair's grabber maps its buffers through one cache. Stopping one pair
// unmaps only that pair's buffers: the other pair's grabber goes on mapping
// (and its consumers reading) meanwhile.
TEST_F(FanOut, StoppingOnePairLeavesTheOtherPairsFramesMapped)
{
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Start(0, 1), 0);
    SAMPLE_NNA_FRAME_CFG_S rate{25};
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 1, 0, &rate), 0);
    constexpr int kFree = SAMPLE_NNA_FRAME_MAX_CONSUMER - 1; // no detector uses it
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 2, kFree, &rate), 0);

    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0}, unmapped{0};
    std::thread reader([&] {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             afterStop < 10 && std::chrono::steady_clock::now() < end;) {
            SAMPLE_NNA_FRAME_S *f = nullptr;
            if (SAMPLE_NNA_SmartFrame_Get(0, 2, kFree, &f) != 0)
                continue;
            const bool wasStopped = stopped;
            if (f->stImage.ulVirAddr[0] == 0 || HeldSeq(f) < 0)
                unmapped++;
            afterStop += wasStopped;
            SAMPLE_NNA_SmartFrame_Release(f);
        }
    });
    for (int got = 0; got < 5;) {
        SAMPLE_NNA_FRAME_S *f = nullptr;
        if (SAMPLE_NNA_SmartFrame_Get(0, 1, 0, &f) == 0) {
            got++;
            SAMPLE_NNA_SmartFrame_Release(f);
        }
    }
    SAMPLE_NNA_SmartFrame_UnRegister(0, 1, 0);
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Stop(0, 1), 0);
    stopped = true;
    reader.join();
    SAMPLE_NNA_SmartFrame_UnRegister(0, 2, kFree);
    EXPECT_EQ(afterStop, 10);
    EXPECT_EQ(unmapped, 0);
}

} // namespace
