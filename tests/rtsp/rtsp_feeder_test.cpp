// The RTSP feeder over a ring small enough to lap: a session's call-back
// that waits (a TCP client's send) while the writer comes round the ring
// still sends the frame it was handed, and the feeder's video goes on at a
// key frame after the frames the writer overwrote meanwhile.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "Cfg_Video.h"
#include "RtspServer.h"
#include "hi_buf.h"
#include "rtsp_live.h"
#include "test_support.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kFrameBytes = 1000;
constexpr uint64_t kHeld = 7; // the frame whose send waits: a P-frame

// Frame n: its number in the first 8 bytes, then bytes that follow from it;
// a key frame every fifth.
std::vector<uint8_t> FrameBytes(uint64_t n)
{
    std::vector<uint8_t> f(kFrameBytes);
    memcpy(f.data(), &n, sizeof n);
    for (uint32_t i = sizeof n; i < kFrameBytes; i++)
        f[i] = uint8_t(n * 13 + i);
    return f;
}

bool IsKey(uint64_t n) { return n % 5 == 0; }

// What the session's call-back was handed, in order.
struct Session {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> frames; // by number
    std::vector<uint64_t> torn;   // numbers whose bytes were not the frame's
    bool holding = false, released = false;

    template <typename Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), pred);
    }
};

void OnVideo(unsigned char *frame, int length, void *user)
{
    auto *s = static_cast<Session *>(user);
    uint64_t n = 0;
    if (length >= int(sizeof n))
        memcpy(&n, frame, sizeof n);
    std::unique_lock<std::mutex> lock(s->m);
    if (n == kHeld && !s->released) {
        // The send waits while the writer laps the ring.
        s->holding = true;
        s->cv.notify_all();
        s->cv.wait(lock, [s] { return s->released; });
    }
    if (length != int(kFrameBytes) || memcmp(frame, FrameBytes(n).data(), kFrameBytes) != 0)
        s->torn.push_back(n);
    s->frames.push_back(n);
    s->cv.notify_all();
}

class RtspFeederTest : public TempRoot {};

TEST_F(RtspFeederTest, SendThatWaitsWhileTheRingLapsSendsTheWholeFrameAndVideoResumesAtAKeyFrame)
{
    ASSERT_EQ(VS_BUF_Init(), 0);
    ASSERT_EQ(VS_BUF_Create(0, 0, kBlock, kBlocks), 0);
    runVideoCfg.MainStream.EncodeVideo = 1;
    runVideoCfg.MainStream.CompressionType = 264;
    runVideoCfg.SecondStream.EncodeVideo = 0;
    runVideoCfg.ThirdStream.EncodeVideo = 0;

    // A session of the main stream, as the kit registers one.
    Session session;
    CLiveVideo *video = CLiveVideo::getInstance(0);
    video->initCapture(RTSP_VIDEO_H264, 320, 180, 25, 0);
    video->startCapture();
    video->addCallback(OnVideo, &session);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::ofstream("config.xml") << "<config><serverip>127.0.0.1</serverip></config>";
    RtspSetPort(0);
    RtspServer_Init();

    tagVS_DATETIME_S dt{2026, 1, 1, 0, 0, 0, 0};
    uint64_t n = 0;
    auto write = [&] {
        std::vector<uint8_t> f = FrameBytes(n);
        int r = VS_BUF_WriteFrame(0, 0, IsKey(n) ? VS_FRAME_I : VS_FRAME_P, f.data(), int(f.size()), n * 40, &dt);
        n++;
        return r;
    };
    // One frame at a time up to the held one.
    for (; n <= kHeld;) {
        ASSERT_EQ(write(), 0);
        uint64_t want = n;
        ASSERT_TRUE(session.WaitFor([&] { return session.frames.size() == want || session.holding; }))
            << "frame " << n - 1 << " not handed to the session";
    }
    ASSERT_TRUE(session.WaitFor([&] { return session.holding; }));
    // Three rings' worth of frames while the send waits.
    for (uint32_t written = 0; written < 3 * kBlock * kBlocks; written += kFrameBytes + VS_VIDEO_HEADER_SIZE)
        ASSERT_EQ(write(), 0);
    {
        std::lock_guard<std::mutex> lock(session.m);
        session.released = true;
        session.cv.notify_all();
    }
    // Frames on until the session has had three more; where the writer
    // stands when the feeder reads again is not the test's to know.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(session.m);
            if (session.cv.wait_for(lock, std::chrono::milliseconds(5),
                                    [&] { return session.frames.size() >= kHeld + 4; }) ||
                std::chrono::steady_clock::now() > deadline)
                break;
        }
        ASSERT_EQ(write(), 0);
    }

    {
        std::lock_guard<std::mutex> lock(session.m);
        EXPECT_TRUE(session.torn.empty()) << "frame " << session.torn.front() << " sent torn";
        ASSERT_GE(session.frames.size(), kHeld + 4);
        for (uint64_t i = 0; i <= kHeld; i++)
            EXPECT_EQ(session.frames[i], i);
        // The frames after the held one were overwritten before the feeder
        // read them: it goes on at a key frame, never at the P-frames that
        // refer to frames the session never got.
        uint64_t resumed = session.frames[kHeld + 1];
        EXPECT_TRUE(IsKey(resumed)) << "resumed at frame " << resumed;
        for (size_t i = kHeld + 2; i < session.frames.size(); i++)
            EXPECT_EQ(session.frames[i], session.frames[i - 1] + 1);
    }

    Stop_Rtsp_Server(0);
    video->delCallback(OnVideo, &session);
    video->stopCapture();
    video->freeInstance(0);
    rtsp_stop();
    // The feeder ends at its next frame; the ring stays for it until the
    // process ends.
}

} // namespace
