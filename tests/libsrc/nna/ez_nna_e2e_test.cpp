// Detection end to end on the synthetic scene with the scripted detectors:
// the media bring-up starts the supervisor, which starts every detector.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "ez_nna.h"
#include "fence.h"
#include "host_clock.h"
#include "host_media.h"
#include "media_fixture.h"
#include "mpp_sdk.h"
#include "sample_nna_frame.h"

namespace {

// The walker crosses the 352 x 288 detection picture left to right in about
// 7 s, then comes back.
class Detection : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        UseSmallStreams();
    }
    void Start()
    {
        // No prompt player is registered with the fence engine: the fence
        // thread is not held up for seconds by each prompt.
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    }
    // Polls getter every 50 ms until it reads want, at most seconds; whether it did.
    static bool WaitFor(int (*getter)(int *), int want, int seconds)
    {
        for (int i = 0; i < seconds * 20; i++) {
            int v = -1;
            getter(&v);
            if (v == want)
                return true;
            usleep(50 * 1000);
        }
        return false;
    }
};

void SetFencePoints(int first, std::initializer_list<std::pair<int, int>> pts)
{
    int i = first;
    for (auto [x, y] : pts)
        runVideoCfg.FenceInfo.FencePoint[i++] = {uint32_t(x), uint32_t(y)};
}

TEST_F(Detection, WalkerThroughTheMotionAreaRaisesThenClearsMotion)
{
    // Only a middle strip of cells (x 144..215 of 352) is watched.
    memset(ext_MotionData, 0, sizeof ext_MotionData);
    for (int row = 0; row < 36; row++)
        for (int col = 18; col < 27; col++)
            ext_MotionData[row * 6 + col / 8] |= 0x80 >> (col % 8);
    Start();
    ASSERT_TRUE(WaitFor(Get_BMotion, 1, 20)) << "walker in the strip";
    HOST_SCENE_TRUTH_S t{};
    ASSERT_EQ(HOST_MEDIA_GetSceneTruth(HOST_SCENE_NEWEST, &t), 0);
    double centre = (t.stWalker.s32X + t.stWalker.u32Width / 2.0) / t.u32SensorWidth;
    EXPECT_GT(centre, 0.30);
    EXPECT_LT(centre, 0.75);
    EXPECT_TRUE(WaitFor(Get_BMotion, 0, 10)) << "walker gone from the strip";
}

// A truth rectangle (sensor pixels) in the pixels of a scaler frame that
// came from it: mirrored, flipped and scaled as the scaler made the frame.
void InFrame(const HOST_RECT_S &r, const HOST_SCENE_TRUTH_S &t, const HOST_FRAME_ORIGIN_S &o, int w, int h,
             int32_t out[4])
{
    int32_t x = o.bMirror ? int32_t(t.u32SensorWidth) - r.s32X - int32_t(r.u32Width) : r.s32X;
    int32_t y = o.bFlip ? int32_t(t.u32SensorHeight) - r.s32Y - int32_t(r.u32Height) : r.s32Y;
    double sx = double(w) / t.u32SensorWidth, sy = double(h) / t.u32SensorHeight;
    out[0] = int32_t(x * sx), out[1] = int32_t(y * sy);
    out[2] = int32_t((x + int32_t(r.u32Width)) * sx), out[3] = int32_t((y + int32_t(r.u32Height)) * sy);
}

float Iou(const int32_t *a, const int32_t *b)
{
    int32_t ix = std::max(0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    int32_t iy = std::max(0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    float inter = float(ix) * iy, ua = float(a[2] - a[0]) * (a[3] - a[1]), ub = float(b[2] - b[0]) * (b[3] - b[1]);
    return inter / (ua + ub - inter);
}

TEST_F(Detection, HumanBoxesFollowTheWalker)
{
    Start();
    ASSERT_TRUE(WaitFor(Get_BCustom, 1, 20)) << "the human/face thread sees the walker";
    EXPECT_TRUE(WaitFor(Get_BSmd, 1, 10)) << "a moving human";
    // Frames of a consumer of the test's own through the same detector channel.
    SAMPLE_NNA_FRAME_CFG_S cfg{30};
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 2, 0, &cfg), 0);
    int frames = 0, good = 0;
    auto *result = new NNA_HFD_RESULT_S{};
    while (frames < 60) {
        SAMPLE_NNA_FRAME_S *f = nullptr;
        if (SAMPLE_NNA_SmartFrame_Get(0, 2, 0, &f) != 0)
            continue;
        HOST_FRAME_ORIGIN_S o{};
        HOST_SCENE_TRUTH_S t{};
        ASSERT_EQ(HOST_MEDIA_GetFrameOrigin(f->stImage.ulVirAddr[0], &o), 0);
        ASSERT_EQ(HOST_MEDIA_GetSceneTruth(o.u32FrameSeq, &t), 0);
        ASSERT_EQ(MAI_Smart_HumanfaceDetGetResults(0, &f->stImage, result), 0);
        int32_t truth[4];
        InFrame(t.stWalker, t, o, f->stImage.s32Width, f->stImage.s32Height, truth);
        frames++;
        good += result->s32HumNum == 1 && Iou(result->astHuman[0].s32Box, truth) > 0.5f;
        SAMPLE_NNA_SmartFrame_Release(f);
    }
    delete result;
    EXPECT_GE(good * 10, frames * 9) << good << " of " << frames;
    // The published centre lies on the walker's row band.
    EXPECT_GT(ivpY, 288 * 45 / 100);
    EXPECT_LT(ivpY, 288 * 90 / 100);
    int hand = -1;
    Get_BHand(&hand);
    EXPECT_EQ(hand, 0);
}

// The scene's record of its last frames (it keeps 64), oldest first.
std::vector<HOST_SCENE_TRUTH_S> KeptTruth()
{
    std::vector<HOST_SCENE_TRUTH_S> kept;
    HOST_SCENE_TRUTH_S newest{};
    if (HOST_MEDIA_GetSceneTruth(HOST_SCENE_NEWEST, &newest) != 0)
        return kept;
    for (uint32_t seq = newest.u32FrameSeq - std::min(newest.u32FrameSeq, 63u); seq <= newest.u32FrameSeq; seq++) {
        HOST_SCENE_TRUTH_S t{};
        if (HOST_MEDIA_GetSceneTruth(seq, &t) == 0)
            kept.push_back(t);
    }
    return kept;
}

// The moving human's box is drawn into the second stream (layer 1, green,
// 2 pixels wide): the green outline in a decoded frame stands where the
// walker was in the frame the box was found in, a few frames before. Both
// frames are told by the scene's record: the decoded one by its time stamp,
// the box's by where the walker stood.
TEST_F(Detection, MovingHumanBoxesShowInTheDecodedSecondStream)
{
    Start();
    ASSERT_TRUE(WaitFor(Get_BSmd, 1, 20)) << "a moving human";
    const int w = int(runVideoCfg.SecondStream.Width), h = int(runVideoCfg.SecondStream.Height);
    uint64_t lastPtsMs = 0;
    std::string rec = RecordStream(1, 500, nullptr, &lastPtsMs);
    // Read at once: the record moves on with every frame.
    const std::vector<HOST_SCENE_TRUTH_S> kept = KeptTruth();
    std::vector<uint8_t> px = LastFrameRgb(rec, 0, 0, w, h);
    ASSERT_EQ(px.size(), size_t(w) * h * 3);
    auto shown = std::find_if(kept.begin(), kept.end(),
                              [&](const HOST_SCENE_TRUTH_S &t) { return t.u64PTS / 1000 == lastPtsMs; });
    ASSERT_NE(shown, kept.end()) << "the decoded frame is no longer in the scene's record";
    // The walker in this picture's pixels (the default setting mirrors and
    // flips the sensor's picture upright).
    const HOST_FRAME_ORIGIN_S upright{0, EI_TRUE, EI_TRUE};
    auto walker = [&](const HOST_SCENE_TRUTH_S &t) {
        std::array<int32_t, 4> r{};
        InFrame(t.stWalker, t, upright, w, h, r.data());
        return r;
    };
    // Nothing in the scene is this green (its ground is 90, 110, 80).
    auto green = [&](int x, int y) {
        const uint8_t *p = &px[(size_t(y) * w + x) * 3];
        return p[1] >= 150 && p[0] <= 110 && p[2] <= 110;
    };
    int x0 = w, y0 = h, x1 = -1, y1 = -1, count = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (green(x, y)) {
                count++;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    // The walker's shirt (40, 60, 160): no other colour of the scene is this
    // blue. Where most of its pixels are (coding blurs some edges towards it).
    std::vector<int> xs, ys;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *p = &px[(size_t(y) * w + x) * 3];
            if (p[2] >= 120 && p[0] <= 80 && p[2] - p[1] >= 60)
                xs.push_back(x), ys.push_back(y);
        }
    ASSERT_GE(xs.size(), 20u) << "no walker in the picture";
    std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
    std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
    const int sx = xs[xs.size() / 2], sy = ys[ys.size() / 2];
    ASSERT_GT(count, 0) << "no box drawn";
    // The frame whose walker the box fits best: the one it was found in (the
    // newest of equals: the walker turning back stands again where it stood).
    const int32_t box[4] = {x0, y0, x1, y1};
    auto found = shown;
    for (auto t = shown;; --t) {
        if (Iou(walker(*t).data(), box) > Iou(walker(*found).data(), box))
            found = t;
        if (t == kept.begin())
            break;
    }
    const auto now = walker(*shown), then = walker(*found);
    SCOPED_TRACE("green " + std::to_string(x0) + "," + std::to_string(y0) + " - " + std::to_string(x1) + "," +
                 std::to_string(y1) + ", shirt at " + std::to_string(sx) + "," + std::to_string(sy) +
                 "; decoded frame " + std::to_string(shown->u32FrameSeq) + " walker at " + std::to_string(now[0]) +
                 ".." + std::to_string(now[2]) + ", box's frame " + std::to_string(found->u32FrameSeq) +
                 " walker at " + std::to_string(then[0]) + ".." + std::to_string(then[2]));
    // The decoded picture is the frame its time stamp names: the shirt (the
    // walker's middle, two fifths down) stands where the record says.
    EXPECT_NEAR(sx, (now[0] + now[2]) / 2.0, 3);
    EXPECT_NEAR(sy, now[1] + (now[3] - now[1]) * 0.4, 3);
    // The box stands around the walker of its frame (45 % of the picture
    // high, a third of that wide): drawn in the picture's own place and size.
    EXPECT_GT(Iou(then.data(), box), 0.7f);
    EXPECT_NEAR(y1 - y0, h * 0.45, 6);
    EXPECT_NEAR(x1 - x0, then[2] - then[0], (then[2] - then[0]) / 3.0);
    // Found in a frame of the last second of the scene (25 frames a second;
    // a few frames on an idle machine): a box older than that is a stale one.
    EXPECT_LE(shown->u32FrameSeq - found->u32FrameSeq, 25u);
    // An outline: its sides are mostly there, its inside is the walker.
    EXPECT_GE(count, (y1 - y0) * 2) << count;
    EXPECT_FALSE(green((x0 + x1) / 2, (y0 + y1) / 2));
}

struct MirrorCase {
    const char *name;
    uint8_t mirror;            // the setting: 0 mirror and flip (default), 1 mirror, 2 flip, 3 neither
    bool clockTop, clockRight; // where the scene's clock shows in the picture
};

void PrintTo(const MirrorCase &c, std::ostream *os) { *os << c.name; }

class DetectionMirror : public Detection, public ::testing::WithParamInterface<MirrorCase> {};

// Picture and detections agree for every mirror setting: a frame's human box
// covers the walker's shirt in that frame's own pixels. The default setting
// shows the scene upright (its clock top right), as a camera's sensor module
// is mounted.
TEST_P(DetectionMirror, HumanBoxCoversTheWalkerInThePicture)
{
    runVideoCfg.VideoInfo.Mirror = GetParam().mirror;
    Start();
    ASSERT_TRUE(WaitFor(Get_BCustom, 1, 20)) << "the human/face thread sees the walker";
    SAMPLE_NNA_FRAME_CFG_S cfg{30};
    ASSERT_EQ(SAMPLE_NNA_SmartFrame_Register(0, 2, 0, &cfg), 0);
    auto *result = new NNA_HFD_RESULT_S{};
    int frames = 0, covered = 0;
    double clockX = 0, clockY = 0;
    for (int tries = 0; frames < 30 && tries < 600; tries++) {
        SAMPLE_NNA_FRAME_S *f = nullptr;
        if (SAMPLE_NNA_SmartFrame_Get(0, 2, 0, &f) != 0)
            continue;
        const VIDEO_FRAME_S &v = f->stFrameInfo.stVFrame;
        const int w = int(v.u32Width), h = int(v.u32Height);
        auto *luma = reinterpret_cast<const uint8_t *>(v.ulPlaneVirAddr[0]);
        auto *cb = reinterpret_cast<const uint8_t *>(v.ulPlaneVirAddr[1]);
        ASSERT_EQ(MAI_Smart_HumanfaceDetGetResults(0, &f->stImage, result), 0);
        // The shirt (luma 72, Cb 175) and the clock's black box (luma 16), in
        // the frame's pixels.
        int shirt = 0, inBox = 0, dark = 0;
        double dx = 0, dy = 0;
        const int32_t *b = result->astHuman[0].s32Box;
        for (int y = 0; y < h; y += 2)
            for (int x = 0; x < w; x += 2) {
                const uint8_t l = luma[y * v.u32PlaneStride[0] + x];
                if (l < 100 && cb[(y / 2) * v.u32PlaneStride[1] + x / 2] > 165) {
                    shirt++;
                    inBox += result->s32HumNum == 1 && x >= b[0] && x <= b[2] && y >= b[1] && y <= b[3];
                }
                if (l < 30)
                    dark++, dx += double(x) / w, dy += double(y) / h;
            }
        SAMPLE_NNA_SmartFrame_Release(f);
        ASSERT_GT(shirt, 10) << "the walker is in every frame";
        ASSERT_GT(dark, 10) << "the clock is in every frame";
        frames++;
        covered += inBox * 10 >= shirt * 9;
        clockX = dx / dark, clockY = dy / dark;
    }
    delete result;
    ASSERT_EQ(frames, 30);
    EXPECT_GE(covered, 27) << "frames whose box covers the walker";
    // The last frame was made with the setting.
    EXPECT_EQ(clockY < 0.5, GetParam().clockTop) << clockY;
    EXPECT_EQ(clockX > 0.5, GetParam().clockRight) << clockX;
}

INSTANTIATE_TEST_SUITE_P(Settings, DetectionMirror,
                         ::testing::Values(MirrorCase{"mirrorAndFlip", 0, true, true},
                                           MirrorCase{"mirror", 1, false, true}, MirrorCase{"flip", 2, true, false},
                                           MirrorCase{"neither", 3, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Detection, FenceCountingLoiteringAndUnattended)
{
    // Fence rectangle x 120..240 (entering raises), loitering region the whole
    // picture, unattended region a corner nobody walks into, counting line at x = 176.
    SetFencePoints(0, {{120, 100}, {120, 280}, {240, 280}, {240, 100}});
    SetFencePoints(8, {{0, 0}, {0, 288}, {352, 288}, {352, 0}});
    SetFencePoints(12, {{300, 0}, {300, 40}, {352, 40}, {352, 0}});
    SetFencePoints(16, {{176, 100}, {176, 280}});
    runVideoCfg.FenceInfo.lingertime = 0;
    runVideoCfg.FenceInfo.unmantime = 0;
    runVideoCfg.MotionDetect.Type = 0x00F | 0x040 | 0x080 | 0x100 | 0x200 | 0x400;
    about_start = 1;
    Start();
    EXPECT_TRUE(WaitFor(Get_BUnman, 1, 10)) << "nobody in the corner";
    EXPECT_TRUE(WaitFor(Get_BLinger, 1, 10)) << "a human in the loitering region";
    EXPECT_TRUE(WaitFor(Get_BIntrude, 1, 15)) << "the walker enters the fence";
    fence_stat s{};
    for (int i = 0; i < 300; i++) {
        {
            std::lock_guard lock(fence_svc_mutex);
            s = svc->stat();
        }
        if (s.in >= 1 && s.out >= 1)
            break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(s.in, 1) << "walking right crosses the line inwards once";
    EXPECT_EQ(s.out, 1) << "walking back crosses it outwards once";
}

// Moves the camera's clock (an offset on the host) on by the given seconds.
void AdvanceCameraClock(int seconds)
{
    int64_t before = HostClockOffsetUs();
    timeval tv{};
    ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
    tv.tv_sec += seconds;
    ASSERT_EQ(settimeofday(&tv, nullptr), 0);
    EXPECT_GE(HostClockOffsetUs() - before, int64_t(seconds - 1) * 1000000);
}

// Loitering (lingertime 1: 30 s) and unattended (unmantime 1: 30 min) wait
// their times on the camera's clock: neither fires early, each fires once its
// time has passed.
TEST_F(Detection, LoiteringAndUnattendedWaitTheirTimeOnTheCameraClock)
{
    SetFencePoints(8, {{0, 0}, {0, 288}, {352, 288}, {352, 0}});
    SetFencePoints(12, {{300, 0}, {300, 40}, {352, 40}, {352, 0}});
    runVideoCfg.FenceInfo.lingertime = 1;
    runVideoCfg.FenceInfo.unmantime = 1;
    runVideoCfg.MotionDetect.Type = 0x00F | 0x100 | 0x200;
    Start();
    ASSERT_TRUE(WaitFor(Get_BCustom, 1, 20)) << "the walker is seen";
    sleep(3);
    int linger = -1, unman = -1;
    Get_BLinger(&linger);
    Get_BUnman(&unman);
    EXPECT_EQ(linger, 0) << "loitering before its 30 s";
    EXPECT_EQ(unman, 0) << "unattended before its 30 min";

    AdvanceCameraClock(31);
    EXPECT_TRUE(WaitFor(Get_BLinger, 1, 10)) << "loitering after 30 s in the region";
    Get_BUnman(&unman);
    EXPECT_EQ(unman, 0) << "unattended after 31 s";

    AdvanceCameraClock(30 * 60);
    EXPECT_TRUE(WaitFor(Get_BUnman, 1, 10)) << "nobody in the corner for 30 min";
}

} // namespace
