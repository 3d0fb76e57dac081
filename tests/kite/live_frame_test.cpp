// The live sender's frame read: the bytes it hands to a viewer's send are
// the frame's own however far the writer has gone on meanwhile, and a frame
// the writer overwrote while it was being taken is never handed out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Kite_ProcRcvCmd.h"
#include "hi_buf.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 4;

class LiveFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        VS_BUF_Init();
        ASSERT_EQ(VS_BUF_Create(0, 1, kBlock, kBlocks), 0);
        ASSERT_EQ(MID_STREAM_Add_Reader(1, &reader), 0);
    }
    void TearDown() override
    {
        if (reader != nullptr)
            MID_STREAM_Del_Reader(reader);
        VS_BUF_Exit();
    }
    // Every byte of a frame follows from its pts, so a frame is whole when
    // its bytes match the pts it came with.
    static uint8_t Byte(uint64_t pts, uint32_t i) { return uint8_t(pts * 7 + i); }
    static bool Whole(const uint8_t *data, uint32_t len, uint64_t pts)
    {
        for (uint32_t i = 0; i < len; i++)
            if (data[i] != Byte(pts, i))
                return false;
        return true;
    }
    int Write(uint32_t len, uint64_t pts)
    {
        std::vector<uint8_t> p(len);
        for (uint32_t i = 0; i < len; i++)
            p[i] = Byte(pts, i);
        int type = pts % 5 == 0 ? VS_FRAME_I : VS_FRAME_P;
        return VS_BUF_WriteFrame(0, 1, type, p.data(), int(len), pts, &dt);
    }

    void *reader = nullptr;
    tagVS_DATETIME_S dt = {2026, 1, 2, 3, 4, 5, 0};
};

// A viewer's send can wait on a slow link while the writer goes round the
// ring several times: what it sends must still be the frame it was handed.
TEST_F(LiveFrame, HandedOutFrameOutlivesTheWriterLappingTheRing)
{
    ASSERT_EQ(Write(1000, 5), 0);
    uint8_t *data = nullptr;
    uint32_t len = 0, seq = 0;
    int type = -1;
    uint64_t pts = 0;
    ASSERT_EQ(Kite_GetLiveFrame(reader, 0, 0, &data, &len, &type, &pts, &seq), 0);
    ASSERT_EQ(pts, 5u);
    ASSERT_EQ(len, 1000u);
    for (uint64_t p = 6; p < 6 + 3 * kBlocks * kBlock / 1000; p++)
        ASSERT_EQ(Write(1000, p), 0);
    EXPECT_TRUE(Whole(data, len, 5));
}

// The writer runs on at a stream's pace while the sender reads and sends,
// its sends now and then held up: no frame it is handed is torn (those
// overwritten while being taken are refused).
TEST_F(LiveFrame, FramesSentWhileTheWriterRunsOnAreWhole)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t pts = 0; !stop; pts++) {
            ASSERT_EQ(Write(700 + uint32_t(pts % 7) * 150, pts), 0);
            // About the pace of a stream: the reader keeps up unless held up.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int whole = 0, torn = 0, refused = 0;
    // Each call returns once the writer has written a frame.
    for (int i = 0; i < 1000; i++) {
        uint8_t *data = nullptr;
        uint32_t len = 0, seq = 0;
        int type = -1;
        uint64_t pts = 0;
        int r = Kite_GetLiveFrame(reader, 0, 0, &data, &len, &type, &pts, &seq);
        if (r == VS_BUF_ERR_FRAME_LAPPED) {
            refused++;
            continue;
        }
        ASSERT_EQ(r, 0);
        // Now and then the send waits (a full resend buffer) longer than
        // the writer takes to go round the ring.
        if (i % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (Whole(data, len, pts) ? whole : torn)++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << whole << " whole, " << refused << " refused";
    EXPECT_GT(whole, 0);
}

} // namespace
