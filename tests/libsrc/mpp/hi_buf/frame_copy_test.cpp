// The copying frame read (MID_STREAM_Copy_OneFrame*), the read of every
// consumer that writes or sends a frame at its own pace: the bytes it hands
// out are the frame's own however far the writer has gone on meanwhile, a
// frame the writer overwrote while it was being copied is never handed out,
// and after such a frame the reader's video resumes at a key frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hi_buf.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 4;

class FrameCopy : public ::testing::Test {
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
    // Key frames at multiples of 5.
    static int TypeOf(uint64_t pts) { return pts % 5 == 0 ? VS_FRAME_I : VS_FRAME_P; }
    int Write(uint32_t len, uint64_t pts, int stream = 1)
    {
        std::vector<uint8_t> p(len);
        for (uint32_t i = 0; i < len; i++)
            p[i] = Byte(pts, i);
        return VS_BUF_WriteFrame(0, stream, TypeOf(pts), p.data(), int(len), pts, &dt);
    }

    void *reader = nullptr;
    tagVS_DATETIME_S dt = {2026, 1, 2, 3, 4, 5, 0};
};

// A viewer's send or a card write can wait while the writer goes round the
// ring several times: what it writes must still be the frame it was handed.
TEST_F(FrameCopy, HandedOutFrameOutlivesTheWriterLappingTheRing)
{
    ASSERT_EQ(Write(1000, 5), 0);
    uint8_t *data = nullptr;
    uint32_t len = 0, seq = 0;
    int type = -1;
    uint64_t pts = 0;
    ASSERT_EQ(MID_STREAM_Copy_OneFrame_Seq(reader, 0, 0, &data, &len, &type, &pts, &seq), 0);
    ASSERT_EQ(pts, 5u);
    ASSERT_EQ(len, 1000u);
    for (uint64_t p = 6; p < 6 + 3 * kBlocks * kBlock / 1000; p++)
        ASSERT_EQ(Write(1000, p), 0);
    EXPECT_TRUE(Whole(data, len, 5));
}

// The writer runs on at a stream's pace while the consumer reads and uses
// the frames, now and then held up: no frame it is handed is torn.
TEST_F(FrameCopy, FramesUsedWhileTheWriterRunsOnAreWhole)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t pts = 0; !stop; pts++) {
            ASSERT_EQ(Write(700 + uint32_t(pts % 7) * 150, pts), 0);
            // About the pace of a stream: the reader keeps up unless held up.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int whole = 0, torn = 0;
    // Each call returns once the writer has written a frame.
    for (int i = 0; i < 1000; i++) {
        uint8_t *data = nullptr;
        uint32_t len = 0, seq = 0;
        int type = -1;
        uint64_t pts = 0;
        ASSERT_EQ(MID_STREAM_Copy_OneFrame_Seq(reader, 0, 0, &data, &len, &type, &pts, &seq), 0);
        // Now and then the use waits (a full resend buffer, a slow card)
        // longer than the writer takes to go round the ring.
        if (i % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (Whole(data, len, pts) ? whole : torn)++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << whole << " whole";
    EXPECT_GT(whole, 0);
}

// The writer comes round the ring while the reader copies a frame out (a
// consumer kept from its CPU half-way through): what it copied is torn and
// is not handed out, and the read goes on at the next key frame, not at the
// P-frames between, which refer to the frame dropped. The first frame read
// is the lapped one; the cases vary its type and how the reader was placed.
struct LapCase {
    const char *name;
    int policy;
    uint64_t firstPts, lastPts; // written before the read
    uint64_t lappedPts;         // the first frame read
};

void PrintTo(const LapCase &c, std::ostream *os) { *os << c.name; }

class FrameCopyLapped : public FrameCopy, public ::testing::WithParamInterface<LapCase> {
protected:
    // The copy step: the first frame is copied half, then the writer laps
    // the ring three times, then the rest is copied.
    struct Take {
        FrameCopyLapped *test;
        std::vector<uint8_t> copy;
        std::vector<uint8_t> firstBytes; // of each frame handed to the step
        std::promise<void> lapped;
        std::atomic<uint64_t> *next;
    };
    static void TakeLappingTheFirst(void *arg, const uint8_t *data, uint32_t len)
    {
        auto *t = static_cast<Take *>(arg);
        t->firstBytes.push_back(len > 0 ? data[0] : 0);
        t->copy.assign(data, data + len / 2);
        if (t->firstBytes.size() == 1) {
            for (uint32_t written = 0; written < 3 * kBlocks * kBlock; written += kFrameBytes + VS_VIDEO_HEADER_SIZE)
                EXPECT_EQ(t->test->Write(kFrameBytes, (*t->next)++), 0);
            t->lapped.set_value();
        }
        t->copy.insert(t->copy.end(), data + len / 2, data + len);
    }
    static constexpr uint32_t kFrameBytes = 1000;
};

TEST_P(FrameCopyLapped, TornCopyIsDroppedAndVideoResumesAtAKeyFrame)
{
    const LapCase &c = GetParam();
    for (uint64_t pts = c.firstPts; pts <= c.lastPts; pts++)
        ASSERT_EQ(Write(kFrameBytes, pts), 0);
    std::atomic<uint64_t> next{c.lastPts + 1};
    Take take{this, {}, {}, {}, &next};
    std::future<void> lapped = take.lapped.get_future();
    struct Got {
        int ret = -1, type = -1;
        uint32_t len = 0;
        uint64_t pts = 0;
    };
    std::future<Got> got = std::async(std::launch::async, [&] {
        Got g;
        g.ret =
            MID_STREAM_Take_OneFrame(reader, c.policy, TakeLappingTheFirst, &take, &g.len, &g.type, &g.pts, nullptr);
        return g;
    });
    ASSERT_EQ(lapped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Frames on until the read has one: where the writer stands when the
    // reader looks again is not the test's to know.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(Write(kFrameBytes, next++), 0);
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Got g = got.get();
    ASSERT_EQ(g.ret, 0);
    ASSERT_EQ(g.len, take.copy.size());
    EXPECT_TRUE(Whole(take.copy.data(), g.len, g.pts)) << "frame " << g.pts << " handed out torn";
    EXPECT_NE(g.pts, c.lappedPts) << "the frame overwritten while copied was handed out";
    EXPECT_GT(g.pts, c.lastPts);
    EXPECT_EQ(g.type, VS_FRAME_I) << "resumed at frame " << g.pts;
    EXPECT_EQ(TypeOf(g.pts), VS_FRAME_I) << "resumed at frame " << g.pts;
    // The step was handed the frame the case laps, and at least one more.
    ASSERT_GE(take.firstBytes.size(), 2u);
    EXPECT_EQ(take.firstBytes[0], Byte(c.lappedPts, 0));
}

INSTANTIATE_TEST_SUITE_P(Reads, FrameCopyLapped,
                         ::testing::Values(
                             // The live reader's next frames, a key frame first.
                             LapCase{"KeyFrameInTurn", POSITION_POLICY_CURRENT, 0, 2, 0},
                             // ... a P-frame first.
                             LapCase{"PFrameInTurn", POSITION_POLICY_CURRENT, 1, 3, 1},
                             // The first read of the clip recorder and the
                             // live sender: the newest key frame.
                             LapCase{"NewestKeyFrame", POSITION_POLICY_LAST_IFRAME, 0, 7, 5}),
                         [](const ::testing::TestParamInfo<LapCase> &info) { return std::string(info.param.name); });

} // namespace
