// bench_ring: one writer and 1, 4 and 8 readers on a main-stream ring over
// camera-like frames (a 100 KB key frame and 24 P-frames of 10 KB per
// second, a 320-byte audio frame beside each video frame). The writer's
// throughput is set beside a plain memcpy of the same bytes into a ring of
// the same size, the physical limit. Also measured: one
// MID_STREAM_Get_OneFrame with a frame ready.
//
// At these rates readers polling like consumers are lapped at nearly every
// poll; busy readers that retry at once show the cost of contention for the
// buffer's lock, and how often a frame is overwritten while a reader holds it.
//
// Last line: ratio_to_memcpy=<writer throughput with 8 readers / memcpy throughput>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hi_buf.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlockSize = 819200;
constexpr uint32_t kBlockNum = 4;
constexpr uint32_t kKeyBytes = 100 * 1024;
constexpr uint32_t kPBytes = 10 * 1024;
constexpr uint32_t kAudioBytes = 320;
constexpr int kGop = 25;
constexpr double kRunSeconds = 0.3; // length of one memcpy run; sets the GOPs per run
constexpr int kRuns = 5;              // best of

int g_gops = 500;

struct Frame {
    int type;
    uint32_t len;
};

std::vector<Frame> Sequence()
{
    std::vector<Frame> frames;
    for (int i = 0; i < kGop; i++) {
        frames.push_back({i == 0 ? VS_FRAME_I : VS_FRAME_P, i == 0 ? kKeyBytes : kPBytes});
        frames.push_back({VS_FRAME_AUDIO, kAudioBytes});
    }
    return frames;
}

uint64_t SequenceBytes(const std::vector<Frame> &frames)
{
    uint64_t bytes = 0;
    for (const Frame &f : frames)
        bytes += f.len;
    return bytes * g_gops;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The same bytes copied into a plain ring of the same size, each frame kept
// whole as the ring keeps its records.
double MemcpyRun(const std::vector<Frame> &frames, const std::vector<uint8_t> &src)
{
    std::vector<uint8_t> ring(kBlockSize * kBlockNum);
    size_t pos = 0;
    auto start = Clock::now();
    for (int g = 0; g < g_gops; g++)
        for (const Frame &f : frames) {
            if (pos + f.len > ring.size())
                pos = 0;
            memcpy(ring.data() + pos, src.data(), f.len);
            pos += f.len;
        }
    double s = Seconds(start);
    volatile uint8_t sink = ring[pos / 2];
    (void)sink;
    return s;
}

// Writes like the capture threads: video copied in place, audio appended.
bool WriteFrame(const Frame &f, const std::vector<uint8_t> &src, uint64_t pts, tagVS_DATETIME_S *dt)
{
    if (f.type == VS_FRAME_AUDIO)
        return VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, src.data(), (int)f.len, pts, dt) == 0;
    uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, (int)f.len);
    if (!at)
        return false;
    memcpy(at, src.data(), f.len);
    return VS_BUF_ReleaseWriteMemPos(0, 0, f.type, (int)f.len, pts, dt) == 0;
}

struct RingRun {
    double seconds = 0;
    uint64_t framesRead = 0; // by all readers
    uint64_t torn = 0;       // frames overwritten while a reader held them
};

// Readers poll as consumers do (MID_STREAM_Get_OneFrame, 3.3 ms between
// polls), or, busy, try again at once: the most contention for the lock.
RingRun WriterRun(int readerCount, bool busy, int gops, const std::vector<Frame> &frames,
                  const std::vector<uint8_t> &src)
{
    VS_BUF_Init();
    VS_BUF_Create(0, 0, kBlockSize, kBlockNum);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> framesRead{0}, torn{0};
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int r = 0; r < readerCount; r++)
        readers.emplace_back([&] {
            void *h = nullptr;
            MID_STREAM_Add_Reader(0, &h);
            ready++;
            uint64_t n = 0, bad = 0;
            uint32_t sum = 0;
            while (!stop) {
                uint8_t *data;
                uint32_t len;
                int type;
                uint64_t pts;
                int ret = busy ? VS_BUF_GetFramePtr(h, 0, 0, &type, &data, nullptr, &len, &pts, nullptr,
                                                    nullptr, nullptr, 0)
                               : MID_STREAM_Get_OneFrame(h, 0, 0, &data, &len, &type, &pts);
                if (ret != 0) {
                    std::this_thread::yield();
                    continue;
                }
                // A consumer touches the frame, then checks it was not overwritten.
                sum += data[0] + data[len - 1];
                bad += MID_STREAM_Check_OneFrame(h) != 0;
                n++;
            }
            framesRead += n + (sum & 0);
            torn += bad;
            MID_STREAM_Del_Reader(h);
        });
    while (ready < readerCount)
        std::this_thread::yield();

    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    uint64_t pts = 0;
    auto start = Clock::now();
    for (int g = 0; g < gops; g++)
        for (const Frame &f : frames)
            WriteFrame(f, src, pts++, &dt);
    RingRun run;
    run.seconds = Seconds(start);
    // Readers waiting in their poll loop need one more frame to see the stop.
    stop = true;
    for (int spin = 0; spin < 10000 && framesRead.load() == 0 && readerCount > 0; spin++)
        std::this_thread::yield();
    std::atomic<bool> joined{false};
    std::thread kick([&] {
        while (!joined) {
            WriteFrame({VS_FRAME_AUDIO, kAudioBytes}, src, pts++, &dt);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &t : readers)
        t.join();
    joined = true;
    kick.join();
    run.framesRead = framesRead;
    run.torn = torn;
    VS_BUF_Exit();
    return run;
}

// One MID_STREAM_Get_OneFrame with the frame already in the ring.
double ReadCostNs(const std::vector<uint8_t> &src)
{
    VS_BUF_Init();
    VS_BUF_Create(0, 0, kBlockSize, kBlockNum);
    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    // Less than one ring, so a new reader finds every frame from offset 0.
    int ready = 0;
    for (uint64_t i = 0; (i + 2) * (kPBytes + VS_VIDEO_HEADER_SIZE) < kBlockSize * kBlockNum; i++, ready++)
        WriteFrame({i % kGop ? VS_FRAME_P : VS_FRAME_I, kPBytes}, src, i, &dt);
    constexpr int kPasses = 2000;
    double total = 0;
    for (int p = 0; p < kPasses; p++) {
        void *h = nullptr;
        MID_STREAM_Add_Reader(0, &h);
        auto start = Clock::now();
        for (int i = 0; i < ready; i++) {
            uint8_t *data;
            uint32_t len;
            int type;
            uint64_t pts;
            MID_STREAM_Get_OneFrame(h, 0, 0, &data, &len, &type, &pts);
        }
        total += Seconds(start);
        MID_STREAM_Del_Reader(h);
    }
    VS_BUF_Exit();
    return total * 1e9 / ((double)kPasses * ready);
}

} // namespace

int main()
{
    // Keep the per-reader log lines out of the figures.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    FILE *out = fdopen(dup(2), "w");
    std::vector<Frame> frames = Sequence();
    std::vector<uint8_t> src(kKeyBytes);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 131 + 7);
    g_gops = std::max(500, (int)(kRunSeconds / MemcpyRun(frames, src) * g_gops));
    double mb = SequenceBytes(frames) / 1e6;

    fprintf(out, "ring %u bytes (%u x %u); per second: 1 key frame of %u B, %d P-frames of %u B, "
                 "%d audio frames of %u B\n",
            kBlockSize * kBlockNum, kBlockNum, kBlockSize, kKeyBytes, kGop - 1, kPBytes, kGop, kAudioBytes);
    double best = 1e9;
    for (int r = 0; r < kRuns; r++)
        best = std::min(best, MemcpyRun(frames, src));
    double memcpyRate = mb / best;
    fprintf(out, "%d GOPs (%.0f MB) a run, best of %d\n", g_gops, mb, kRuns);
    fprintf(out, "memcpy of the same bytes  %8.0f MB/s\n", memcpyRate);

    // Busy readers slow the writer down a lot: a shorter single run.
    auto measure = [&](int readers, bool busy) {
        int gops = busy ? g_gops / 10 : g_gops;
        RingRun best{1e9};
        for (int r = 0; r < (busy ? 1 : kRuns); r++) {
            RingRun run = WriterRun(readers, busy, gops, frames, src);
            if (run.seconds < best.seconds)
                best = run;
        }
        double rate = mb * gops / g_gops / best.seconds;
        fprintf(out, "writer, %d %-13s %8.0f MB/s  %.2f of memcpy  (%.0f frames read per reader, %llu torn)\n",
                readers, busy ? "busy readers" : readers > 1 ? "readers" : "reader", rate, rate / memcpyRate,
                (double)best.framesRead / readers, (unsigned long long)best.torn);
        return rate / memcpyRate;
    };
    double ratio8 = 0;
    for (int readers : {1, 4, 8})
        ratio8 = measure(readers, false);
    measure(8, true);
    fprintf(out, "MID_STREAM_Get_OneFrame, frame ready: %.0f ns\n", ReadCostNs(src));
    fprintf(out, "ratio_to_memcpy=%.3f\n", ratio8);
    fclose(out);
    return 0;
}
