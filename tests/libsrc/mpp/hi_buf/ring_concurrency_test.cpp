// The stream buffer under concurrent use: readers never wait for the
// buffer's lock to read on, poll or be moved past a lap; the writer's copy
// runs outside that lock while the other writer waits for its turn; lap lines
// are rate-limited; and two writers with several readers never hand out a
// frame whose bytes are not the ones its header announces.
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

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 4;
constexpr auto kPatience = 5s; // far longer than any step here takes unblocked

class RingConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        VS_BUF_Init();
        ASSERT_EQ(VS_BUF_Create(0, 0, kBlock, kBlocks), 0);
    }
    void TearDown() override
    {
        for (void *h : readers)
            MID_STREAM_Del_Reader(h);
        VS_BUF_Exit();
    }
    void *AddReader()
    {
        void *h = nullptr;
        EXPECT_EQ(MID_STREAM_Add_Reader(0, &h), 0);
        readers.push_back(h);
        return h;
    }
    // Payload bytes derived from the frame's pts, checked by readers.
    static uint8_t Byte(uint64_t pts, uint32_t i) { return (uint8_t)(pts * 7 + i); }
    static std::vector<uint8_t> Payload(uint32_t len, uint64_t pts)
    {
        std::vector<uint8_t> p(len);
        for (uint32_t i = 0; i < len; i++)
            p[i] = Byte(pts, i);
        return p;
    }
    int WriteVideo(uint32_t len, int type, uint64_t pts)
    {
        uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, (int)len);
        if (!at)
            return -1;
        auto p = Payload(len, pts);
        memcpy(at, p.data(), len);
        return VS_BUF_ReleaseWriteMemPos(0, 0, type, (int)len, pts, &dt);
    }
    int WriteAudio(uint32_t len, uint64_t pts)
    {
        auto p = Payload(len, pts);
        return VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, p.data(), (int)len, pts, &dt);
    }
    struct Frame {
        int ret = 0, type = -1;
        uint8_t *data = nullptr;
        uint32_t len = 0, seq = 0;
        uint64_t pts = 0;
    };
    static Frame Read(void *h, int policy = 0)
    {
        Frame f;
        f.ret = VS_BUF_GetFramePtr(h, policy, 0, &f.type, &f.data, nullptr, &f.len, &f.pts, &f.seq, nullptr,
                                   nullptr, 0);
        return f;
    }

    std::vector<void *> readers;
    tagVS_DATETIME_S dt = {2026, 1, 2, 3, 4, 5, 0};
};

// Runs fn on another thread; false if it has not finished within kPatience
// (it is then left to finish once the test releases what blocks it).
template <class Fn>
bool FinishesAlone(std::future<void> *done, Fn fn)
{
    *done = std::async(std::launch::async, fn);
    return done->wait_for(kPatience) == std::future_status::ready;
}

// With the buffer's lock held elsewhere, a reader still takes the frames that
// are there, finds out there are no more, and a lapped reader is moved on.
TEST_F(RingConcurrency, ReadersNeverWaitForTheLock)
{
    void *lapped = AddReader(); // at offset 0 of cycle 0
    for (uint64_t pts = 0; pts < 40; pts++)
        ASSERT_EQ(WriteVideo(1000, pts % 10 ? VS_FRAME_P : VS_FRAME_I, pts), 0);
    void *current = AddReader();
    ASSERT_EQ(Read(current, POSITION_POLICY_WRITER).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(300, VS_FRAME_P, 40), 0);
    ASSERT_EQ(WriteAudio(320, 41), 0);

    ASSERT_EQ(BUF_Lock(0, 0), 0);
    Frame video, audio, none, lap;
    std::future<void> done;
    bool finished = FinishesAlone(&done, [&] {
        video = Read(current);
        audio = Read(current);
        none = Read(current);
        lap = Read(lapped);
    });
    ASSERT_EQ(BUF_UnLock(0, 0), 0);
    done.wait();
    ASSERT_TRUE(finished) << "a reader waited for the buffer's lock";
    ASSERT_EQ(video.ret, 0);
    EXPECT_EQ(video.pts, 40u);
    ASSERT_EQ(audio.ret, 0);
    EXPECT_EQ(audio.type, VS_FRAME_AUDIO);
    EXPECT_EQ(none.ret, (int)VS_BUF_ERR_NO_FRAME);
    EXPECT_EQ(lap.ret, (int)VS_BUF_ERR_NO_FRAME);
    // The lapped reader now stands at the writer: it gets the next key frame.
    ASSERT_EQ(WriteVideo(64, VS_FRAME_I, 42), 0);
    Frame next = Read(lapped);
    ASSERT_EQ(next.ret, 0);
    EXPECT_EQ(next.pts, 42u);
}

// While the capture thread copies a frame in place, readers read on and can
// be placed by the key-frame index (which takes the lock); the audio writer
// waits for the video writer's turn to end, then its record follows.
TEST_F(RingConcurrency, WriterCopiesOutsideTheLock)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(500, VS_FRAME_I, 0), 0);
    ASSERT_EQ(WriteVideo(200, VS_FRAME_P, 1), 0);

    void *joiner = AddReader();
    uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, 700);
    ASSERT_NE(at, nullptr);
    std::atomic<bool> audioDone{false};
    std::thread audio([&] {
        EXPECT_EQ(WriteAudio(320, 3), 0);
        audioDone = true;
    });
    Frame first, joined;
    tagBUF_STREAM_ATTR_S attr;
    std::future<void> done;
    bool finished = FinishesAlone(&done, [&] {
        first = Read(h);
        joined = Read(joiner, POSITION_POLICY_LAST_IFRAME);
        VS_BUF_GetStreamAttr(0, 0, &attr);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(audioDone) << "the audio writer did not wait for the video writer's turn";
    auto p = Payload(700, 2);
    memcpy(at, p.data(), 700);
    ASSERT_EQ(VS_BUF_ReleaseWriteMemPos(0, 0, VS_FRAME_P, 700, 2, &dt), 0);
    audio.join();
    done.wait();
    ASSERT_TRUE(finished) << "readers waited while the writer copied";
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(first.pts, 0u);
    ASSERT_EQ(joined.ret, 0);
    EXPECT_EQ(joined.type, VS_FRAME_I);
    EXPECT_EQ(joined.pts, 0u);
    // Then frame 1, the frame copied in place, and the audio after it.
    for (uint64_t pts : {1, 2, 3}) {
        Frame f = Read(h);
        ASSERT_EQ(f.ret, 0) << pts;
        EXPECT_EQ(f.pts, pts);
        EXPECT_EQ(memcmp(f.data, Payload(f.len, pts).data(), f.len), 0) << pts;
    }
}

// A reader that cannot keep up is moved past every lap, but the lap line is
// printed at most about once a second, not at every poll.
TEST_F(RingConcurrency, LapLinesAreRateLimited)
{
    void *h = AddReader();
    constexpr int kLaps = 50;
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int moved = 0;
    for (int lap = 0; lap < kLaps; lap++) {
        for (int i = 0; i < 3 * (int)kBlocks; i++)
            ASSERT_EQ(WriteVideo(kBlock - 64, VS_FRAME_P, (uint64_t)i), 0);
        moved += Read(h).ret == (int)VS_BUF_ERR_NO_FRAME;
    }
    std::string out = testing::internal::GetCapturedStdout();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(moved, kLaps);
    int lines = 0;
    for (size_t at = out.find("Invalid position 2!"); at != std::string::npos;
         at = out.find("Invalid position 2!", at + 1))
        lines++;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1 + (int)seconds);
}

// The video and audio capture threads write at full speed round a small ring
// while readers take frames (one of them jumping back to the newest key frame
// now and then, through the index): every frame a reader gets whose check
// after use passes holds exactly the bytes its header announces, and each
// stream's sequence numbers only go forward between jumps.
TEST_F(RingConcurrency, TwoWritersAndReadersNeverSeeAWrongFrame)
{
    constexpr uint64_t kVideo = 20000, kAudio = 20000;
    std::atomic<int> writing{2};
    std::atomic<uint64_t> whole{0}, torn{0}, wrong{0}, backwards{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; r++) {
        void *h = AddReader();
        threads.emplace_back([&, h, r] {
            uint32_t last[2] = {0, 0};
            bool seen[2] = {false, false};
            std::vector<uint8_t> copy;
            for (uint64_t n = 1;; n++) {
                bool finished = writing == 0;
                bool jump = r == 0 && n % 64 == 0;
                if (jump)
                    seen[0] = seen[1] = false;
                Frame f = Read(h, jump ? POSITION_POLICY_LAST_IFRAME : POSITION_POLICY_CURRENT);
                if (f.ret != 0) {
                    if (finished)
                        break;
                    std::this_thread::yield();
                    continue;
                }
                copy.assign(f.data, f.data + f.len);
                if (MID_STREAM_Check_OneFrame(h) != 0) {
                    torn++;
                    continue;
                }
                whole++;
                int kind = f.type == VS_FRAME_AUDIO;
                if (seen[kind] && f.seq <= last[kind])
                    backwards++;
                seen[kind] = true;
                last[kind] = f.seq;
                if (copy != Payload(f.len, f.pts))
                    wrong++;
            }
        });
    }
    // Video pts are even, audio pts odd, so a frame with the other stream's
    // bytes shows. On a loaded machine the writers may finish their quota
    // before any reader ran, leaving every reader lapped and moved to the end:
    // they then go on, giving the processor up after each frame, until some
    // reader took a whole frame (for at most a minute: a count of frames is
    // no bound on a machine that runs the readers late).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto more = [&](uint64_t i, uint64_t quota) {
        if (i < quota)
            return true;
        std::this_thread::yield();
        return whole == 0 && std::chrono::steady_clock::now() < giveUp;
    };
    threads.emplace_back([&] {
        for (uint64_t i = 0; more(i, kVideo); i++)
            if (WriteVideo(100 + (uint32_t)(i % 13) * 70, i % 25 ? VS_FRAME_P : VS_FRAME_I, 2 * i) != 0) {
                ADD_FAILURE() << "video write " << i;
                break;
            }
        writing--;
    });
    threads.emplace_back([&] {
        for (uint64_t i = 0; more(i, kAudio); i++)
            if (WriteAudio(160 + (uint32_t)(i % 3) * 80, 2 * i + 1) != 0) {
                ADD_FAILURE() << "audio write " << i;
                break;
            }
        writing--;
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0u) << whole << " whole, " << torn << " torn";
    EXPECT_EQ(backwards, 0u);
    EXPECT_GT(whole, 0u);
}

} // namespace
