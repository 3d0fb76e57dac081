// The cloud clip recorder's frame source over a ring small enough to lap:
// a frame it handed out stays the frame while the recorder writes it out
// (a TS segment on flash) and the writer comes round the ring, and the next
// frame after the frames overwritten meanwhile is a key frame. Waiting for
// the stream's first key frame is no failure to report: it waits quietly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <future>
#include <utility>
#include <vector>

#include "Cloud.h"
#include "hi_buf.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kFrameBytes = 1000;

// Frame n: bytes that follow from its number; a key frame every fifth.
std::vector<uint8_t> FrameBytes(uint64_t n)
{
    std::vector<uint8_t> f(kFrameBytes);
    for (uint32_t i = 0; i < kFrameBytes; i++)
        f[i] = uint8_t(n * 13 + i);
    return f;
}

bool IsKey(uint64_t n) { return n % 5 == 0; }

class CloudFrameSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VS_BUF_Init(), 0);
        ASSERT_EQ(VS_BUF_Create(0, VS_STREAM_MAIN, kBlock, kBlocks), 0);
    }
    // Frame n with pts n x 40 ms.
    int Write()
    {
        std::vector<uint8_t> f = FrameBytes(n);
        int r = VS_BUF_WriteFrame(0, VS_STREAM_MAIN, IsKey(n) ? VS_FRAME_I : VS_FRAME_P, f.data(), int(f.size()),
                                  n * 40, &dt);
        n++;
        return r;
    }
    struct Got {
        int ret = -1, type = -1;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        uint64_t pts = 0;
        bool Is(uint64_t frame) const
        {
            return len == kFrameBytes && pts == frame * 40 && memcmp(data, FrameBytes(frame).data(), len) == 0;
        }
    };
    static Got Read()
    {
        Got g;
        g.ret = Orv_TsGetOneFrame(&g.data, &g.len, &g.type, &g.pts);
        return g;
    }

    uint64_t n = 0;
    tagVS_DATETIME_S dt{2026, 1, 1, 0, 0, 0, 0};
};

// The ring's reader stays with the process: a process per case.
TEST_F(CloudFrameSource, FrameOutlivesTheRingLapAndReadingResumesAtAKeyFrame)
{
    while (n < 8)
        ASSERT_EQ(Write(), 0);
    // The first read starts at the newest key frame.
    Got first = Read();
    ASSERT_EQ(first.ret, 0);
    ASSERT_TRUE(first.Is(5)) << "pts " << first.pts;
    EXPECT_EQ(first.type, VS_FRAME_I);
    // The segment write waits while the writer goes round the ring three times.
    for (uint32_t written = 0; written < 3 * kBlock * kBlocks; written += kFrameBytes + VS_VIDEO_HEADER_SIZE)
        ASSERT_EQ(Write(), 0);
    EXPECT_TRUE(first.Is(5)) << "the frame handed out was overwritten";

    // Frames on until the next read has one; where the writer stands when
    // the reader looks again is not the test's to know.
    // The bytes are the reading thread's until its next read: checked there.
    std::future<std::pair<Got, bool>> next = std::async(std::launch::async, [] {
        Got g = Read();
        return std::make_pair(g, g.ret == 0 && g.Is(g.pts / 40));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(Write(), 0);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto [g, whole] = next.get();
    ASSERT_EQ(g.ret, 0);
    uint64_t frame = g.pts / 40;
    EXPECT_TRUE(whole) << "frame " << frame << " torn";
    // Frames 6 and 7 were overwritten before they were read: the reader goes
    // on at a key frame, not at the P-frames that refer to what it missed.
    EXPECT_GT(frame, 7u);
    EXPECT_TRUE(IsKey(frame)) << "resumed at frame " << frame;
    EXPECT_EQ(g.type, VS_FRAME_I);
}

// Before the encoder's first key frame the source waits for it, without a
// line at the console's level (at start that was a red line per try), and
// delivers that key frame.
TEST_F(CloudFrameSource, WaitsQuietlyForTheFirstKeyFrame)
{
    std::vector<uint8_t> p = FrameBytes(1);
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    ASSERT_EQ(VS_BUF_WriteFrame(0, VS_STREAM_MAIN, VS_FRAME_P, p.data(), int(p.size()), 40, &dt), 0);
    // The bytes are the reading thread's: checked there.
    std::future<std::pair<Got, bool>> first = std::async(std::launch::async, [] {
        Got g = Read();
        return std::make_pair(g, g.ret == 0 && g.Is(5));
    });
    const bool answeredEarly = first.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    n = 5;
    ASSERT_EQ(Write(), 0);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [key, isFive] = first.get();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(answeredEarly) << "answered before there was a key frame: " << key.ret;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033[0;31m"), std::string::npos) << out;
    ASSERT_EQ(key.ret, 0);
    EXPECT_EQ(key.type, VS_FRAME_I);
    EXPECT_TRUE(isFive) << "pts " << key.pts;
}

} // namespace
