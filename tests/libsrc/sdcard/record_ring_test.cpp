// The recorder over a stream ring small enough to lap, reading it as the
// program has it read (MID_STREAM_Copy_OneFrame): a frame whose card write
// waits while the writer comes round the ring is recorded whole, and
// recording goes on at a key frame after the frames overwritten meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hi_buf.h"
#include "record_fixture.h"

namespace {

constexpr long kHeld = 10; // the frame whose write waits: a P-frame

// The program's frame read, with the record thread stopped right after it
// has read frame kHeld, as a card write that waits stops it.
struct Reads {
    std::mutex m;
    std::condition_variable cv;
    std::vector<long> video; // frame numbers read, in order
    bool holding = false, released = false;
} g_reads;

int ReadAsTheProgram(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type, uint64_t *pts)
{
    int r = MID_STREAM_Copy_OneFrame(handle, policy, n, data, len, type, pts);
    if (r != 0 || *type == VS_FRAME_AUDIO)
        return r;
    std::unique_lock<std::mutex> lock(g_reads.m);
    g_reads.video.push_back(long(*pts / 40));
    g_reads.cv.notify_all();
    if (g_reads.video.back() == kHeld && !g_reads.released) {
        g_reads.holding = true;
        g_reads.cv.wait(lock, [] { return g_reads.released; });
    }
    return r;
}

class RecordRingTest : public RecordTest {
protected:
    // Source frame k into the ring, at 40 ms a frame.
    void Write(long k)
    {
        const TestFrame &f = stream->Frame(k);
        ASSERT_EQ(VS_BUF_WriteFrame(0, 0, f.key ? VS_FRAME_I : VS_FRAME_P, f.data.data(), int(f.data.size()),
                                    uint64_t(k) * 40, &dt),
                  0);
        written += uint32_t(f.data.size()) + VS_VIDEO_HEADER_SIZE;
    }
    template <typename Pred>
    bool WaitReads(Pred pred, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(g_reads.m);
        return g_reads.cv.wait_for(lock, wait, pred);
    }

    tagVS_DATETIME_S dt{2026, 1, 1, 0, 0, 0, 0};
    uint64_t written = 0; // bytes into the ring
};

TEST_F(RecordRingTest, FrameWhoseWriteWaitsWhileTheRingLapsIsRecordedWholeAndRecordingResumesAtAKeyFrame)
{
    uint32_t ring = 0;
    Start(1, true, "H264", 600, 2, [&] {
        // Blocks of two of the largest frames.
        size_t largest = 0;
        for (long k = 0; k < 300; k++)
            largest = std::max(largest, stream->Frame(k).data.size());
        const uint32_t block = uint32_t(2 * (largest + VS_VIDEO_HEADER_SIZE + 8)) / 8 * 8;
        ring = 4 * block;
        ASSERT_EQ(VS_BUF_Init(), 0);
        ASSERT_EQ(VS_BUF_Create(0, 0, block, 4), 0);
        Write(0); // the recorder starts at the newest key frame
        Record_SetCallBackMPP(MID_STREAM_Add_Reader, ReadAsTheProgram, nullptr);
        Record_SetCallBackDelReader(MID_STREAM_Del_Reader);
    });
    ASSERT_FALSE(HasFatalFailure());
    // One frame at a time up to the held one.
    long k = 1;
    for (; k <= kHeld; k++) {
        Write(k);
        const size_t want = size_t(k) + 1;
        ASSERT_TRUE(WaitReads([&] { return g_reads.video.size() == want; }, std::chrono::seconds(30)))
            << "frame " << k << " not read";
    }
    ASSERT_TRUE(WaitReads([] { return g_reads.holding; }, std::chrono::seconds(30)));
    // Three rings' worth of frames while the write waits.
    for (const uint64_t lapped = written + 3 * uint64_t(ring); written < lapped; k++)
        Write(k);
    {
        std::lock_guard<std::mutex> lock(g_reads.m);
        g_reads.released = true;
        g_reads.cv.notify_all();
    }
    // Frames on until the recorder has read three more; where the writer
    // stands when it reads again is not the test's to know.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!WaitReads([] { return g_reads.video.size() >= kHeld + 4; }, std::chrono::milliseconds(5)) &&
           std::chrono::steady_clock::now() < deadline)
        Write(k++);
    // The record thread reads on while it ends the segment.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (long f = k; !stop; f++) {
            Write(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    Record_StopRecord();
    Record_RecordCloseObj();
    started = false;
    stop = true;
    feeder.join();
    VS_BUF_Exit();

    std::vector<long> read;
    {
        std::lock_guard<std::mutex> lock(g_reads.m);
        read = g_reads.video;
    }
    ASSERT_GE(read.size(), size_t(kHeld) + 4);
    std::vector<File> files = Files();
    ASSERT_EQ(files.size(), 1u);
    auto samples = Samples(files[0].path);
    ASSERT_GE(samples.size(), size_t(kHeld) + 2);
    for (size_t i = 0; i < samples.size(); i++) {
        // Every sample is a source frame: the one of the same place in what
        // the recorder read.
        ASSERT_LT(i, read.size());
        ASSERT_TRUE(samples[i] == SourcePayload(read[i])) << "sample " << i << ": frame " << read[i] << " torn";
    }
    for (long i = 0; i <= kHeld; i++)
        EXPECT_EQ(read[size_t(i)], i);
    // The frames after the held one were overwritten before the recorder
    // read them: it goes on at a key frame, never at the P-frames that refer
    // to frames it never had.
    const long resumed = read[kHeld + 1];
    EXPECT_GT(resumed, kHeld);
    EXPECT_TRUE(stream->Frame(resumed).key) << "resumed at frame " << resumed;
}

} // namespace
