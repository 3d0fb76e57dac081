// The video and audio pipeline in process on the host platform: frames land
// in the stream rings, key-frame requests, snapshots, the overlay hook and the
// noise flag from a loud microphone.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "Cfg_Alarm.h"
#include "ez_video.h"
#include "hi_buf.h"
#include "host_media.h"
#include "media_fixture.h"
#include "mi_ippu.h"
#include "mi_mbase.h"
#include "mi_venc.h"
#include "mid_audio.h"
#include "mpp_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
    int video = 0, keys = 0, audio = 0;
    uint64_t firstVideoMs = 0, lastVideoMs = 0; // the video's time stamps
    uint64_t lastAudioMs = 0;                   // on the same clock
    // The media time the video read spans.
    uint64_t VideoMs() const { return video > 0 ? lastVideoMs - firstVideoMs : 0; }
};

// Only a pipeline that stopped makes a read wait this long: a read waits for
// the frames it needs, however slowly a loaded machine makes them.
constexpr auto kSafety = std::chrono::seconds(60);

// Reads on from where the reader stands until enough(seen) holds, or
// f(type, data, len, pts) returns false, or the safety deadline passes.
template <typename Enough, typename F>
Seen ReadFrom(void *reader, Enough enough, F f)
{
    Seen seen;
    for (auto end = Clock::now() + kSafety; !enough(seen) && Clock::now() < end;) {
        int type = -1;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        uint64_t pts = 0;
        int ret = VS_BUF_GetFramePtr(reader, 0, 0, &type, &data, nullptr, &len, &pts, nullptr, nullptr, nullptr, 0);
        if (ret == VS_BUF_ERR_NO_FRAME) {
            usleep(3300);
            continue;
        }
        if (ret != 0)
            break;
        if (type == 3) {
            seen.audio++;
            seen.lastAudioMs = pts;
        } else {
            if (seen.video++ == 0)
                seen.firstVideoMs = pts;
            seen.lastVideoMs = pts;
            seen.keys += type == 0;
        }
        if (!f(type, data, len, pts))
            break;
    }
    return seen;
}

template <typename Enough>
Seen ReadFrom(void *reader, Enough enough)
{
    return ReadFrom(reader, enough, [](int, uint8_t *, uint32_t, uint64_t) { return true; });
}

// The same with a reader of its own on a stream ring.
template <typename Enough, typename F>
Seen ReadRing(int stream, Enough enough, F f)
{
    void *reader = nullptr;
    if (MID_STREAM_Add_Reader(stream, &reader) != 0)
        return Seen{};
    Seen seen = ReadFrom(reader, enough, f);
    MID_STREAM_Del_Reader(reader);
    return seen;
}

template <typename Enough>
Seen ReadRing(int stream, Enough enough)
{
    return ReadRing(stream, enough, [](int, uint8_t *, uint32_t, uint64_t) { return true; });
}

// Until f stops the read.
bool Never(const Seen &) { return false; }

class MediaPipeline : public MediaRoot {
protected:
    void Start()
    {
        UseSmallStreams();
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    }
};

std::atomic<int> g_hookCalls[8];
std::atomic<uint32_t> g_hookWidth[8];

void CountingHook(EI_S32 chn, VIDEO_FRAME_S *frame, EI_VOID *)
{
    if (chn >= 0 && chn < 8) {
        g_hookCalls[chn]++;
        g_hookWidth[chn] = frame->u32Width;
    }
    // Draw a white block where the OSD would go.
    uint8_t *y = reinterpret_cast<uint8_t *>(frame->ulPlaneVirAddr[0]);
    for (uint32_t r = 0; r < 16 && r < frame->u32Height; r++)
        memset(y + r * frame->u32PlaneStride[0], 235, 32);
}

} // namespace

TEST_F(MediaPipeline, EveryStreamLandsInItsRingWithKeyFramesAndAudio)
{
    Start();
    for (int s = 0; s < 3; s++) {
        bool first = true;
        int firstType = -1;
        auto enough = [](const Seen &seen) { return seen.video > 10 && seen.keys >= 1 && seen.audio > 10; };
        Seen seen = ReadRing(s, enough, [&](int type, uint8_t *data, uint32_t len, uint64_t) {
            if (type != 3 && first) {
                first = false;
                firstType = type;
                // Annex-B with the parameter sets in-band.
                EXPECT_GE(len, 4u);
                EXPECT_EQ(memcmp(data, "\0\0\0\1", 4), 0);
            }
            return true;
        });
        EXPECT_GT(seen.video, 10) << "stream " << s;
        EXPECT_GE(seen.keys, 1) << "stream " << s;
        EXPECT_EQ(firstType, 0) << "stream " << s;
        EXPECT_GT(seen.audio, 10) << "stream " << s;
        EXPECT_GT(Ez_Get_Frame_Count(s), 0u);
    }
}

TEST_F(MediaPipeline, AudioOnlyInTheStreamsThatCarryIt)
{
    runVideoCfg.SecondStream.EncodeAudio = 0;
    runVideoCfg.ThirdStream.EncodeVideo = 0;
    Start();
    void *reader = nullptr;
    EXPECT_EQ(MID_STREAM_Add_Reader(2, &reader), VS_BUF_ERR_NOT_CREATED);
    Seen main = ReadRing(0, [](const Seen &seen) { return seen.audio > 10; });
    // The second stream's video up to a second past audio the main stream
    // had, with no audio beside it.
    Seen second = ReadRing(1, [&](const Seen &seen) {
        return seen.video > 10 && seen.VideoMs() >= 1000 && seen.lastVideoMs >= main.lastAudioMs + 1000;
    });
    EXPECT_GT(main.audio, 10);
    EXPECT_EQ(second.audio, 0);
    EXPECT_GT(second.video, 10);
    EXPECT_EQ(EZ_VENC_GetFd(2), -1);
}

// A key frame comes right after the request, long before the interval's next.
TEST_F(MediaPipeline, KeyFrameRequestYieldsAnImmediateKeyFrame)
{
    runVideoCfg.MainStream.MaxKeyInterval = 50;
    Start();
    int sinceKey = -1, keyAfterRequest = -1, requestedAt = -1;
    ReadRing(0, Never, [&](int type, uint8_t *, uint32_t, uint64_t) {
        if (type == 3)
            return true;
        if (type == 0 && sinceKey < 0) {
            sinceKey = 0;
            return true;
        }
        if (sinceKey < 0)
            return true;
        sinceKey++;
        if (sinceKey == 10) {
            EXPECT_EQ(MID_MPP_Venc_RequestIDR(0, 0), 0);
            requestedAt = sinceKey;
        }
        if (requestedAt > 0 && type == 0) {
            keyAfterRequest = sinceKey;
            return false;
        }
        return true;
    });
    ASSERT_GT(requestedAt, 0);
    ASSERT_GT(keyAfterRequest, 0);
    EXPECT_LT(keyAfterRequest, 40) << "the key frame came with the regular interval, not the request";
}

// An encoder three times slower than the source (a loaded machine) drops
// source frames; key frames still come once per interval of source frames,
// so a viewer that starts at the newest key frame starts at most one
// interval back, not once per interval of frames the encoder managed.
// Counted in sensor frame numbers, not milliseconds: on a loaded machine the
// host sensor itself misses slots, and an interval of its frames then spans
// more than a second.
namespace {

struct SlowEncoder {
    std::mutex m;
    std::map<uint64_t, uint32_t> seqOfPtsMs; // the main stream's frames, by their ring time stamp
};

// Holds each main-stream frame until the sensor has made three more frames
// than it had when the frame reached the encoder (two seconds at most).
void SlowMainStream(EI_S32 chn, VIDEO_FRAME_S *frame, EI_VOID *user)
{
    if (chn != 0)
        return;
    auto *slow = static_cast<SlowEncoder *>(user);
    {
        std::lock_guard lock(slow->m);
        slow->seqOfPtsMs[frame->u64PTS / 1000] = frame->u32FrameSeq;
    }
    auto newest = [] {
        HOST_SCENE_TRUTH_S t{};
        return HOST_MEDIA_GetSceneTruth(HOST_SCENE_NEWEST, &t) == 0 ? t.u32FrameSeq : 0u;
    };
    const uint32_t until = newest() + 3;
    for (auto end = Clock::now() + std::chrono::seconds(2); newest() < until && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

TEST_F(MediaPipeline, KeyFramesKeepTheSourcesPaceWhenTheEncoderFallsBehind)
{
    const int gop = 25;
    runVideoCfg.MainStream.MaxKeyInterval = gop;
    SlowEncoder slow;
    HOST_MEDIA_SetOverlayHook(SlowMainStream, &slow);
    Start();
    struct Interval {
        uint32_t sourceFrames = 0; // sensor frames from one key frame to the next
        int frames = 0;            // frames encoded in that span
    };
    std::vector<Interval> whole;
    int frames = 0;
    int64_t keySeq = -1;
    bool unknown = false;
    ReadRing(0, Never, [&](int type, uint8_t *, uint32_t, uint64_t pts) {
        if (type == 3)
            return true;
        if (type == 0) {
            std::lock_guard lock(slow.m);
            auto it = slow.seqOfPtsMs.find(pts);
            unknown |= it == slow.seqOfPtsMs.end();
            if (unknown)
                return false;
            if (keySeq >= 0)
                whole.push_back({uint32_t(it->second - keySeq), frames});
            keySeq = it->second;
            frames = 0;
        }
        frames += keySeq >= 0;
        return whole.size() < 4;
    });
    HOST_MEDIA_SetOverlayHook(nullptr, nullptr);
    ASSERT_FALSE(unknown) << "a key frame the encoder's hook never saw";
    ASSERT_EQ(whole.size(), 4u);
    for (const Interval &i : whole) {
        // The encoder fell behind (else this shows nothing) ...
        ASSERT_GE(i.sourceFrames, uint32_t(i.frames) * 2) << i.frames << " frames";
        // ... and the key frame came after one interval of source frames,
        // with room for the frames dropped while the key frame was due (an
        // encoder counting only its own frames makes it 75).
        EXPECT_GE(i.sourceFrames, uint32_t(gop)) << i.frames << " frames";
        EXPECT_LT(i.sourceFrames, uint32_t(gop * 3 / 2)) << i.frames << " frames";
    }
}

TEST_F(MediaPipeline, SnapshotJpegFromTheSecondStreamAndOverlayHook)
{
    HOST_MEDIA_SetOverlayHook(CountingHook, nullptr);
    Start();
    ASSERT_EQ(EI_MI_IPPU_TriggerSnapFrame(Ez_Get_Ippu_Dev(), 1, 1), 0);
    VENC_STREAM_S st{};
    ASSERT_EQ(EI_MI_VENC_GetStream(EZ_SNAP_VENC_CHN, &st, 2000), 0);
    ASSERT_EQ(st.enFrameType, VENC_FRAME_TYPE_JPEG);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, st.pu8Addr[0], st.u32Len[0], &w, &h, &sub, &cs), 0);
    tjDestroy(tj);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_EQ(EI_MI_VENC_ReleaseStream(EZ_SNAP_VENC_CHN, &st), 0);
    // Without a trigger no further JPEG is made.
    EXPECT_NE(EI_MI_VENC_GetStream(EZ_SNAP_VENC_CHN, &st, 300), 0);

    for (int chn = 0; chn < 3; chn++) {
        for (auto end = Clock::now() + kSafety; g_hookCalls[chn] == 0 && Clock::now() < end;)
            usleep(10 * 1000);
        EXPECT_GT(g_hookCalls[chn].load(), 0) << chn;
    }
    EXPECT_EQ(g_hookWidth[0].load(), 640u);
    EXPECT_EQ(g_hookWidth[1].load(), 320u);
    EXPECT_EQ(g_hookWidth[2].load(), 352u);
    HOST_MEDIA_SetOverlayHook(nullptr, nullptr);
}

// Removing the overlay hook waits for a call in flight: the caller may then
// let go of what the hook uses (a test's hook data on its stack).
TEST_F(MediaPipeline, RemovingTheOverlayHookWaitsForItsCallInFlight)
{
    struct Gate {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false}, removing{false}, removed{false}, removedWhileInside{false};
    } gate;
    // The first call stays until the removal has begun and then as long as
    // a removal that did not wait would take to return.
    auto hook = [](EI_S32, VIDEO_FRAME_S *, EI_VOID *user) {
        auto *g = static_cast<Gate *>(user);
        if (g->calls++ > 0)
            return;
        g->inside = true;
        while (!g->removing)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 200 && !g->removed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g->removedWhileInside = g->removed.load();
        g->inside = false;
    };
    HOST_MEDIA_SetOverlayHook(hook, &gate);
    struct Unhook { // however the test ends
        Gate &g;
        ~Unhook()
        {
            g.removing = true;
            HOST_MEDIA_SetOverlayHook(nullptr, nullptr);
        }
    } unhook{gate};
    Start();
    for (auto end = Clock::now() + std::chrono::seconds(30); !gate.inside && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(gate.inside);
    gate.removing = true;
    HOST_MEDIA_SetOverlayHook(nullptr, nullptr);
    gate.removed = true;
    EXPECT_FALSE(gate.inside);
    EXPECT_FALSE(gate.removedWhileInside);
}

TEST_F(MediaPipeline, ScalerFramesForDetectorsAreMirroredOnRequest)
{
    Start();
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(EI_MI_IPPU_GetChnFrame(0, 2, &f, 2000), 0);
    EXPECT_EQ(f.stVFrame.u32Width, 352u);
    EXPECT_EQ(f.stVFrame.u32Height, 288u);
    EXPECT_EQ(EI_MI_VBUF_FrameMmap(&f, 0), 0);
    EXPECT_NE(f.stVFrame.ulPlaneVirAddr[0], 0u);
    EXPECT_EQ(EI_MI_IPPU_ReleaseChnFrame(0, 2, &f), 0);
    EXPECT_NE(EI_MI_IPPU_ReleaseChnFrame(0, 2, &f), 0); // once only
    // Default Mirror 0: mirrored and flipped.
    IPPU_CHN_ATTR_S attr{};
    ASSERT_EQ(EI_MI_IPPU_GetChnAttr(0, 0, &attr), 0);
    EXPECT_TRUE(attr.bMirror);
    EXPECT_TRUE(attr.bFlip);
}

TEST_F(MediaPipeline, LoudMicrophoneSetsTheNoiseFlag)
{
    setenv("CAMAPP_AUDIO_SOURCE", "tone:20000:500", 1);
    runVideoCfg.MotionDetect.Type |= 0x20;
    runVideoCfg.DetEnable.SoundDetEnable = 1;
    runVideoCfg.DetEnable.SoundDetThreshold = 65;
    Start();
    int flag = 0;
    for (int i = 0; i < 100 && flag == 0; i++) {
        usleep(50 * 1000);
        Get_BNoise(&flag);
    }
    EXPECT_EQ(flag, 1);
    // Detection switched off: the flag drops without waiting for the hold time.
    runVideoCfg.DetEnable.SoundDetEnable = 0;
    for (int i = 0; i < 40 && flag == 1; i++) {
        usleep(50 * 1000);
        Get_BNoise(&flag);
    }
    EXPECT_EQ(flag, 0);
    unsetenv("CAMAPP_AUDIO_SOURCE");
}

TEST_F(MediaPipeline, QuietMicrophoneLeavesTheNoiseFlagClear)
{
    runVideoCfg.MotionDetect.Type |= 0x20;
    Start();
    usleep(1000 * 1000);
    int flag = 1;
    Get_BNoise(&flag);
    EXPECT_EQ(flag, 0);
}

TEST_F(MediaPipeline, MainStreamAloneMakesNoSecondChannelOrSnapshotEncoder)
{
    runVideoCfg.SecondStream.EncodeVideo = 0;
    runVideoCfg.ThirdStream.EncodeVideo = 0;
    Start();
    void *reader = nullptr;
    EXPECT_EQ(MID_STREAM_Add_Reader(1, &reader), VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(reader, nullptr);
    IPPU_CHN_ATTR_S attr{};
    EXPECT_NE(EI_MI_IPPU_GetChnAttr(0, 1, &attr), 0);
    EXPECT_EQ(EI_MI_VENC_GetFd(EZ_SNAP_VENC_CHN), -1);
    EXPECT_GT(EZ_VENC_GetFd(0), 0);
    Seen main = ReadRing(0, [](const Seen &seen) { return seen.video > 10; });
    EXPECT_GT(main.video, 10);
}

// A stream its encoder refuses stays down and is never polled: polling it
// logged two errors per try, about 90 lines a second.
TEST_F(MediaPipeline, StreamTheEncoderRefusesIsNotPolled)
{
    UseSmallStreams();
    runVideoCfg.ThirdStream.Framerate = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    // A second of the main stream: polling the refused one would log about
    // 90 lines meanwhile.
    Seen main = ReadRing(0, [](const Seen &seen) { return seen.video > 10 && seen.VideoMs() >= 1000; });
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_GT(main.video, 10);
    EXPECT_EQ(Ez_Video_StreamUp(0), 1);
    EXPECT_EQ(Ez_Video_StreamUp(2), 0);
    size_t lines = 0;
    for (const char *what : {"HI_MPI_VENC_Query", "query status", "get stream"})
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            lines++;
    EXPECT_EQ(lines, 0u) << out;
    EXPECT_NE(out.find("stream 2 (352x288 at 0 fps) did not come up"), std::string::npos) << out;
}

// Closing the microphone stops the audio; the input thread waits instead of
// ending, so audio comes back when the microphone opens again.
TEST_F(MediaPipeline, AudioCaptureOutlivesAClosedMicrophone)
{
    Start();
    void *reader = nullptr;
    ASSERT_EQ(MID_STREAM_Add_Reader(0, &reader), 0);
    EXPECT_GT(ReadFrom(reader, [](const Seen &seen) { return seen.audio > 5; }).audio, 5);
    ASSERT_EQ(MID_AUDIO_MIC_Close(), 0);
    EI_U64 closedUs = 0;
    ASSERT_EQ(EI_MI_MBASE_GetCurPTS(&closedUs), 0);
    // Audio records the reader meets, going on from where it stands (behind
    // the live frames on a loaded machine), up to video of ms after the
    // close by the frames' time stamps (the video's clock).
    auto audioUpTo = [reader, closedMs = closedUs / 1000](uint64_t ms) {
        return ReadFrom(reader, [&](const Seen &seen) { return seen.video > 0 && seen.lastVideoMs >= closedMs + ms; })
            .audio;
    };
    audioUpTo(1500); // the input thread meets closed and timed-out waits
    EXPECT_LE(audioUpTo(2500), 1);
    ASSERT_EQ(MID_AUDIO_MIC_Open(), 0);
    EXPECT_GT(ReadFrom(reader, [](const Seen &seen) { return seen.audio > 0; }).audio, 0);
    MID_STREAM_Del_Reader(reader);
}

// The scene's ground truth matches the scaler's picture: the walker's shirt
// is where the truth puts it, after the default mirror and flip.
TEST_F(MediaPipeline, SceneTruthLocatesTheWalkerInScalerFrames)
{
    Start();
    // Mirror and flip are applied once the channels run: the frames kept
    // (two) and the one being scaled then may predate them.
    const int kBeforeMirror = 3;
    bool checked = false;
    for (int i = 0; i < 20 + kBeforeMirror && !checked; i++) {
        VIDEO_FRAME_INFO_S f{};
        ASSERT_EQ(EI_MI_IPPU_GetChnFrame(0, 2, &f, 2000), 0);
        HOST_SCENE_TRUTH_S t{};
        if (i >= kBeforeMirror && HOST_MEDIA_GetSceneTruth(f.stVFrame.u32FrameSeq, &t) == 0) {
            checked = true;
            // The 2880x1620 sensor mode as the tests make it.
            EXPECT_EQ(t.u32SensorWidth, kTestPictureWidth);
            EXPECT_EQ(t.u32SensorHeight, kTestPictureHeight);
            EXPECT_NEAR(double(t.stWalker.u32Height) / t.u32SensorHeight, 0.45, 0.02);
            EXPECT_GE(t.stWalker.s32X, 0);
            EXPECT_LE(t.stWalker.s32X + int(t.stWalker.u32Width), int(t.u32SensorWidth));
            // Shirt centre in sensor pixels (where the scene stands on its
            // head: the shirt in the walker's lower half), then mirrored,
            // flipped and scaled.
            int cx = t.stWalker.s32X + int(t.stWalker.u32Width) / 2;
            int cy = t.stWalker.s32Y + int(t.stWalker.u32Height) * 3 / 5;
            uint32_t w = f.stVFrame.u32Width, h = f.stVFrame.u32Height;
            uint32_t x = (t.u32SensorWidth - 1 - cx) * w / t.u32SensorWidth;
            uint32_t y = (t.u32SensorHeight - 1 - cy) * h / t.u32SensorHeight;
            auto *luma = reinterpret_cast<const uint8_t *>(f.stVFrame.ulPlaneVirAddr[0]);
            auto *cb = reinterpret_cast<const uint8_t *>(f.stVFrame.ulPlaneVirAddr[1]);
            EXPECT_NEAR(luma[y * f.stVFrame.u32PlaneStride[0] + x], 72, 12) << x << "," << y;
            EXPECT_GT(cb[(y / 2) * f.stVFrame.u32PlaneStride[1] + x / 2], 165);
        }
        EI_MI_IPPU_ReleaseChnFrame(0, 2, &f);
    }
    EXPECT_TRUE(checked);
    HOST_SCENE_TRUTH_S newest{}, again{};
    ASSERT_EQ(HOST_MEDIA_GetSceneTruth(HOST_SCENE_NEWEST, &newest), 0);
    EXPECT_NE(HOST_MEDIA_GetSceneTruth(newest.u32FrameSeq + 1000, &again), 0);
}
