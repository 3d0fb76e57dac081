// bench_ring: one writer and 1, 4 and 8 readers on a main-stream ring over
// camera-like frames (a 100 KB key frame and 24 P-frames of 10 KB per
// second, a 320-byte audio frame beside each video frame), written as the
// capture threads write them (video copied in place, audio appended) with no
// pause between frames. The writer's throughput is set beside a plain memcpy
// of the same bytes to the same addresses in an area of the same size, the
// physical limit; memcpy
// runs and ring runs alternate, and each figure is the median of several
// pairs (the ratio is the median of the per-pair ratios).
//
// Readers that keep up read every frame they can as soon as it is there
// (they yield the CPU between empty polls) and check each one: its sequence
// number follows the last, its stamped first and last bytes match its pts,
// and MID_STREAM_Check_OneFrame says the writer did not overwrite it while
// it was checked. Busy readers do the same and also sum every byte of every
// frame (as a consumer that copies or sends it), polling again at once when
// none is there. Readers that wait-poll read as camapp's stream readers do
// (MID_STREAM_Get_OneFrame, behind the RTSP feeders): when no frame is
// there they sleep 3.3 ms before polling again. Every frame written is
// counted for every reader as read whole, torn while checked, or missed:
// overwritten before the reader got to it, or still unread when the writer
// stopped (the frames before a reader's first and after its last).
//
// Beside the ring with 8 readers, the least ring with the same readers: the
// same copy with one release store of the written position per record and
// readers that poll it and read each record's header and stamps, with no
// writer turn, index or overwrite check: a ring that hands each record to
// readers as soon as it is written can hardly do better on this machine.
// Its runs take turns with the ring's, each after the same memcpy run.
//
// Beside each wall-clock ratio, the same ratio over the writing thread's CPU
// time: on a loaded machine the wall clock also counts the time the writer
// waited for a CPU, the CPU time only what writing cost it (cache misses on
// lines the readers hold included).
//
// Figures go to standard output; the buffer's own console lines to standard
// error. Last line:
//   ring ratio_to_memcpy=<writer with 8 readers that keep up / memcpy>
//        least_ring_ratio_to_memcpy=<least ring with 8 such readers / memcpy>
//        wait_poll_ratio_to_memcpy=<writer with 8 readers that wait-poll / memcpy>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "hi_buf.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlockSize = 819200;
constexpr uint32_t kBlockNum = 4;
constexpr uint32_t kKeyBytes = 100 * 1024;
constexpr uint32_t kPBytes = 10 * 1024;
constexpr uint32_t kAudioBytes = 320;
constexpr int kGop = 25;
constexpr double kRunSeconds = 0.2; // length of one memcpy run; sets the GOPs per run
constexpr int kPairs = 7;           // memcpy and ring runs per figure
// The pause of camapp's stream readers when no frame is there (the poll
// interval of MID_STREAM_Get_OneFrame).
constexpr std::chrono::microseconds kCamappPoll{3300};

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

uint64_t GopBytes(const std::vector<Frame> &frames)
{
    uint64_t bytes = 0;
    for (const Frame &f : frames)
        bytes += f.len;
    return bytes;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Wall-clock and calling-thread CPU seconds of one run.
struct Span {
    double wall = 0, cpu = 0;
};

class Timer {
public:
    Span Stop() const { return {Seconds(m_wall), ThreadCpuSeconds() - m_cpu}; }

private:
    Clock::time_point m_wall = Clock::now();
    double m_cpu = ThreadCpuSeconds();
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A frame's first and last 8 bytes carry its pts, so readers can tell it is
// the frame its header announces.
void Stamp(uint8_t *at, uint32_t len, uint64_t pts)
{
    memcpy(at, &pts, 8);
    memcpy(at + len - 8, &pts, 8);
}

bool Stamped(const uint8_t *at, uint32_t len, uint64_t pts)
{
    uint64_t first, last;
    memcpy(&first, at, 8);
    memcpy(&last, at + len - 8, 8);
    return first == pts && last == pts;
}

constexpr uint32_t kAreaBytes = kBlockSize * kBlockNum;

struct FreeBytes {
    void operator()(uint8_t *p) const { free(p); }
};
using Area = std::unique_ptr<uint8_t, FreeBytes>;

Area NewArea()
{
    Area area(static_cast<uint8_t *>(aligned_alloc(64, kAreaBytes)));
    memset(area.get(), 0, kAreaBytes);
    return area;
}

// The audio encoder's output buffer, filled from the source once: per frame
// only its stamps change there, and the writer copies its bytes once, into
// the ring or, in the memcpy and least-ring runs, to the same address. The
// stamps are stored just before that copy reads them in every run: a copy
// that reads bytes still in the store buffer waits for them, so a baseline
// that stamped its copies afterwards would time less work than the ring's.
struct AudioOut {
    explicit AudioOut(const std::vector<uint8_t> &src) { memcpy(bytes, src.data(), kAudioBytes); }
    uint8_t bytes[kAudioBytes];
};

// The same bytes copied and stamped into a plain area of the same size as
// the capture threads write them (video copied, then stamped in place; audio
// stamped in the encoder's buffer, then copied), each frame where the ring
// puts its payload: after room for its header, records padded to 8 bytes,
// the next lap from the start when a record does not fit.
// Both then copy to the same addresses: a copy runs much faster when source
// and destination sit at the same offset within a cache line, so frames
// packed end to end from a base at the source's offset would time a copy the
// ring's record layout never gets.
//
// With published, the least any ring must add for readers: each record's
// payload and header sizes go in front of it (0 marks a lap's unused end)
// and the linear end of the record is stored with release.
Span CopyRun(const std::vector<Frame> &frames, const std::vector<uint8_t> &src, uint8_t *area,
             std::atomic<uint64_t> *published)
{
    AudioOut audio(src);
    uint32_t pos = 0;
    uint64_t linear = 0, pts = 0;
    auto nextLap = [&] {
        if (published && kAreaBytes - pos >= 8)
            memset(area + pos, 0, 8);
        linear += kAreaBytes - pos;
        pos = 0;
    };
    const Timer timer;
    for (int g = 0; g < g_gops; g++)
        for (const Frame &f : frames) {
            const uint32_t header = f.type == VS_FRAME_AUDIO ? VS_AUDIO_HEADER_SIZE : VS_VIDEO_HEADER_SIZE;
            const uint32_t size = header + (f.len + 7) / 8 * 8;
            if (pos + size > kAreaBytes)
                nextLap();
            uint8_t *at = area + pos + header;
            if (f.type == VS_FRAME_AUDIO) {
                Stamp(audio.bytes, f.len, pts++);
                memcpy(at, audio.bytes, f.len);
            } else {
                memcpy(at, src.data(), f.len);
                Stamp(at, f.len, pts++);
            }
            pos += size;
            linear += size;
            if (published) {
                const uint32_t sizes[2] = {f.len, header};
                memcpy(at - header, sizes, sizeof(sizes));
            }
            if (kAreaBytes - pos < VS_VIDEO_HEADER_SIZE)
                nextLap();
            if (published)
                published->store(linear, std::memory_order_release);
        }
    const Span s = timer.Stop();
    volatile uint8_t sink = area[pos / 2];
    (void)sink;
    return s;
}

Span MemcpyRun(const std::vector<Frame> &frames, const std::vector<uint8_t> &src)
{
    return CopyRun(frames, src, NewArea().get(), nullptr);
}

// What ends a run. Readers load it on every pass, so it sits on a cache line
// of its own: on the writer's stack beside its loop's locals, every pass
// took that line from the writer, which with 8 readers ran at 0.7 of the
// least ring's speed (whose flag sat beside the position its writer stores
// anyway) instead of about level with it.
struct alignas(64) StopFlag {
    std::atomic<bool> raised{false};
};

// A reader of that least ring that keeps up: as soon as a record is
// published it reads its header and its stamped first and last bytes; it
// yields the CPU between empty polls and moves to the writer when lapped.
void PollAll(const uint8_t *area, const std::atomic<uint64_t> &published, const StopFlag &stop)
{
    uint64_t at = 0, sum = 0;
    while (!stop.raised.load(std::memory_order_relaxed)) {
        const uint64_t end = published.load(std::memory_order_acquire);
        if (at == end) {
            std::this_thread::yield();
            continue;
        }
        if (end - at > kAreaBytes) {
            at = end;
            continue;
        }
        const uint32_t pos = (uint32_t)(at % kAreaBytes);
        uint32_t sizes[2] = {0, 0};
        if (kAreaBytes - pos >= VS_VIDEO_HEADER_SIZE)
            memcpy(sizes, area + pos, sizeof(sizes));
        const uint64_t size = (uint64_t)sizes[1] + (sizes[0] + 7ULL) / 8 * 8;
        // A lap's end, or bytes overwritten meanwhile.
        if (sizes[0] < 8 || sizes[1] > VS_VIDEO_HEADER_SIZE || size > kAreaBytes - pos) {
            at += sizes[0] == 0 ? kAreaBytes - pos : end - at;
            continue;
        }
        uint64_t first, last;
        memcpy(&first, area + pos + sizes[1], 8);
        memcpy(&last, area + pos + sizes[1] + sizes[0] - 8, 8);
        sum += first ^ last;
        at += size;
        if (kAreaBytes - at % kAreaBytes < VS_VIDEO_HEADER_SIZE)
            at += kAreaBytes - at % kAreaBytes;
    }
    volatile uint64_t sink = sum;
    (void)sink;
}

// The least ring with readers that keep up: what any ring that publishes
// each record to readers polling for it gets at most on this machine.
Span LeastRingRun(int readerCount, const std::vector<Frame> &frames, const std::vector<uint8_t> &src)
{
    Area area = NewArea();
    alignas(64) std::atomic<uint64_t> published{0};
    StopFlag stop;
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; r++)
        readers.emplace_back([&] { PollAll(area.get(), published, stop); });
    const Span s = CopyRun(frames, src, area.get(), &published);
    stop.raised = true;
    for (auto &t : readers)
        t.join();
    return s;
}

// Writes like the capture threads: video copied in place, audio appended.
bool WriteFrame(const Frame &f, const std::vector<uint8_t> &src, AudioOut &out, uint64_t pts, tagVS_DATETIME_S *dt)
{
    if (f.type == VS_FRAME_AUDIO) {
        uint8_t *audio = out.bytes;
        Stamp(audio, f.len, pts);
        return VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, audio, (int)f.len, pts, dt) == 0;
    }
    uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, (int)f.len);
    if (!at)
        return false;
    memcpy(at, src.data(), f.len);
    Stamp(at, f.len, pts);
    return VS_BUF_ReleaseWriteMemPos(0, 0, f.type, (int)f.len, pts, dt) == 0;
}

// How a reader waits for the next frame.
enum class Pace {
    kYield,    // keeps up: yields the CPU between empty polls
    kBusy,     // sums every byte and polls again at once
    kWaitPoll, // as camapp's readers: sleeps kCamappPoll between empty polls
};

struct ReaderCounts {
    uint64_t read = 0;    // frames taken and found whole
    uint64_t missed = 0;  // frames overwritten before the reader got to them, or unread at the end
    uint64_t torn = 0;    // frames overwritten while the reader checked them
    uint64_t corrupt = 0; // frames that passed the check with wrong bytes
    uint64_t next[2] = {0, 0}; // sequence number (video, audio) after the last frame taken
};

struct RingRun {
    Span time;
    uint64_t written = 0; // frames
    ReaderCounts readers; // summed over the readers
};

// One reader: reads and checks every frame it can until stop; the frames
// it skipped count as missed (the writer numbers video and audio apart,
// each from 0). The caller adds those written after its last one.
ReaderCounts ReadAll(void *h, Pace pace, const StopFlag &stop)
{
    ReaderCounts c;
    uint64_t sum = 0;
    while (!stop.raised.load(std::memory_order_relaxed)) {
        uint8_t *data;
        uint32_t len, seq;
        int type;
        uint64_t pts;
        if (VS_BUF_GetFramePtr(h, 0, 0, &type, &data, nullptr, &len, &pts, &seq, nullptr, nullptr, 0) != 0) {
            if (pace == Pace::kYield)
                std::this_thread::yield();
            else if (pace == Pace::kWaitPoll)
                std::this_thread::sleep_for(kCamappPoll);
            continue;
        }
        int kind = type == VS_FRAME_AUDIO;
        c.missed += seq - c.next[kind];
        c.next[kind] = uint64_t(seq) + 1;
        bool stamped = Stamped(data, len, pts);
        if (pace == Pace::kBusy)
            for (uint32_t i = 0; i < len; i++)
                sum += data[i];
        if (MID_STREAM_Check_OneFrame(h) != 0) {
            c.torn++;
            continue;
        }
        c.read++;
        c.corrupt += !stamped;
    }
    volatile uint64_t sink = sum;
    (void)sink;
    return c;
}

RingRun WriterRun(int readerCount, Pace pace, const std::vector<Frame> &frames, const std::vector<uint8_t> &src)
{
    VS_BUF_Init();
    VS_BUF_Create(0, 0, kBlockSize, kBlockNum);
    StopFlag stop;
    std::atomic<int> ready{0};
    std::vector<ReaderCounts> counts(readerCount);
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; r++)
        readers.emplace_back([&, r] {
            void *h = nullptr;
            MID_STREAM_Add_Reader(0, &h);
            ready++;
            counts[r] = ReadAll(h, pace, stop);
            MID_STREAM_Del_Reader(h);
        });
    while (ready < readerCount)
        std::this_thread::yield();

    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    AudioOut audio(src);
    uint64_t pts = 0, written[2] = {0, 0}; // video, audio
    const Timer timer;
    for (int g = 0; g < g_gops; g++)
        for (const Frame &f : frames) {
            WriteFrame(f, src, audio, pts++, &dt);
            written[f.type == VS_FRAME_AUDIO]++;
        }
    RingRun run;
    run.time = timer.Stop();
    run.written = pts;
    stop.raised = true;
    for (auto &t : readers)
        t.join();
    for (const ReaderCounts &c : counts) {
        run.readers.read += c.read;
        run.readers.missed += c.missed + (written[0] - c.next[0]) + (written[1] - c.next[1]);
        run.readers.torn += c.torn;
        run.readers.corrupt += c.corrupt;
    }
    VS_BUF_Exit();
    return run;
}

// ns per call of one MID_STREAM_Get_OneFrame with a frame ready, and of one
// VS_BUF_GetFramePtr that finds none.
void ReadCostNs(const std::vector<uint8_t> &src, double *frameNs, double *emptyNs)
{
    VS_BUF_Init();
    VS_BUF_Create(0, 0, kBlockSize, kBlockNum);
    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    AudioOut audio(src);
    // Less than one ring, so a new reader finds every frame from offset 0.
    int ready = 0;
    for (uint64_t i = 0; (i + 2) * (kPBytes + VS_VIDEO_HEADER_SIZE) < kBlockSize * kBlockNum; i++, ready++)
        WriteFrame({i % kGop ? VS_FRAME_P : VS_FRAME_I, kPBytes}, src, audio, i, &dt);
    constexpr int kPasses = 2000;
    double total = 0, empty = 0;
    for (int p = 0; p < kPasses; p++) {
        void *h = nullptr;
        MID_STREAM_Add_Reader(0, &h);
        uint8_t *data;
        uint32_t len;
        int type;
        uint64_t pts;
        auto start = Clock::now();
        for (int i = 0; i < ready; i++)
            MID_STREAM_Get_OneFrame(h, 0, 0, &data, &len, &type, &pts);
        total += Seconds(start);
        start = Clock::now();
        for (int i = 0; i < ready; i++)
            VS_BUF_GetFramePtr(h, 0, 0, &type, &data, nullptr, &len, nullptr, nullptr, nullptr, nullptr, 0);
        empty += Seconds(start);
        MID_STREAM_Del_Reader(h);
    }
    VS_BUF_Exit();
    *frameNs = total * 1e9 / ((double)kPasses * ready);
    *emptyNs = empty * 1e9 / ((double)kPasses * ready);
}

} // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "One writer and 1, 4 and 8 readers on a main-stream ring over camera-like frames, against a "
                     "plain memcpy\nof the same bytes; the cost of one frame read. Last line:\n"
                     "  ring ratio_to_memcpy=<r> least_ring_ratio_to_memcpy=<r> wait_poll_ratio_to_memcpy=<r>");
    // Figures on the standard output as it was given; the buffer's console
    // lines (standard output inside the library) go to standard error.
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;
    std::vector<Frame> frames = Sequence();
    std::vector<uint8_t> src(kKeyBytes);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 131 + 7);
    g_gops = std::max(500, (int)(kRunSeconds / MemcpyRun(frames, src).wall * g_gops));
    const double mb = (double)GopBytes(frames) * g_gops / 1e6;
    const uint64_t perRun = (uint64_t)frames.size() * g_gops;

    fprintf(out, "ring %u bytes (%u x %u); per second: 1 key frame of %u B, %d P-frames of %u B, "
                 "%d audio frames of %u B\n",
            kBlockSize * kBlockNum, kBlockNum, kBlockSize, kKeyBytes, kGop - 1, kPBytes, kGop, kAudioBytes);
    fprintf(out, "%d GOPs (%.0f MB, %llu frames) a run; medians of %d alternating memcpy and ring runs\n", g_gops,
            mb, (unsigned long long)perRun, kPairs);

    // Each figure is the median over kPairs runs of the ring beside a memcpy
    // run just before it. With least, the least ring runs in the same turns
    // (memcpy, ring, least ring), so that the two rings meet the machine in
    // the same state; its ratio goes to *least.
    auto measure = [&](int readers, Pace pace, double *least = nullptr) {
        std::vector<double> ringRate, memcpyRate, ratio, cpuRatio;
        std::vector<double> leastRate, leastRatio, leastCpuRatio;
        ReaderCounts all;
        double offered = 0; // frames written x readers, over all runs
        for (int p = 0; p < kPairs; p++) {
            const Span copy = MemcpyRun(frames, src);
            RingRun run = WriterRun(readers, pace, frames, src);
            const double m = mb / copy.wall, r = mb / run.time.wall;
            memcpyRate.push_back(m);
            ringRate.push_back(r);
            ratio.push_back(r / m);
            cpuRatio.push_back(copy.cpu / run.time.cpu);
            offered += (double)run.written * readers;
            all.read += run.readers.read;
            all.missed += run.readers.missed;
            all.torn += run.readers.torn;
            all.corrupt += run.readers.corrupt;
            if (least) {
                const Span l = LeastRingRun(readers, frames, src);
                leastRate.push_back(mb / l.wall);
                leastRatio.push_back(copy.wall / l.wall);
                leastCpuRatio.push_back(copy.cpu / l.cpu);
            }
        }
        const char *who = pace == Pace::kBusy       ? "busy readers"
                          : pace == Pace::kWaitPoll ? "wait-polling"
                          : readers == 1            ? "reader"
                                                    : "readers";
        fprintf(out, "writer, %d %-12s %8.0f MB/s  memcpy %8.0f MB/s  %.3f of memcpy  (CPU time: %.3f)", readers, who,
                Median(ringRate), Median(memcpyRate), Median(ratio), Median(cpuRatio));
        if (readers > 0)
            fprintf(out,
                    "  (frames: %.1f%% read whole, %.1f%% missed, %.3f%% torn while checked, %.1f%% unaccounted, "
                    "%llu with wrong bytes)",
                    100.0 * (double)all.read / offered, 100.0 * (double)all.missed / offered,
                    100.0 * (double)all.torn / offered,
                    100.0 * (offered - double(all.read + all.missed + all.torn)) / offered,
                    (unsigned long long)all.corrupt);
        fprintf(out, "\n");
        if (least) {
            *least = Median(leastRatio);
            fprintf(out,
                    "least ring, %d readers  %8.0f MB/s  memcpy %8.0f MB/s  %.3f of memcpy  (CPU time: %.3f)  (one "
                    "release store per record; no writer turn, index or check)\n",
                    readers, Median(leastRate), Median(memcpyRate), *least, Median(leastCpuRatio));
        }
        return Median(ratio);
    };
    for (int readers : {0, 1, 4})
        measure(readers, Pace::kYield);
    double least8 = 0;
    const double ratio8 = measure(8, Pace::kYield, &least8);
    measure(8, Pace::kBusy);
    const double waitPoll8 = measure(8, Pace::kWaitPoll);
    double frameNs, emptyNs;
    ReadCostNs(src, &frameNs, &emptyNs);
    fprintf(out, "MID_STREAM_Get_OneFrame with a frame ready: %.0f ns; a poll that finds none: %.0f ns\n", frameNs,
            emptyNs);
    fprintf(out, "ring ratio_to_memcpy=%.3f least_ring_ratio_to_memcpy=%.3f wait_poll_ratio_to_memcpy=%.3f\n", ratio8,
            least8, waitPoll8);
    fclose(out);
    return 0;
}
