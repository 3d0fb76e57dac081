// Legacy AV video over the simulated session (50 ms one-way delay) at 0, 2,
// 5 and 10 % random loss with resend: a 2 Mbit/s, 25 fps stream (a 40 KB key
// frame every 50 frames, 8 KB frames between) is sent in real time for
// SECONDS (default 20) per loss rate.
//
//   bench_av_legacy [SECONDS]
//
// Per loss rate: delivered = frames read whole / frames sent, p99_ms = 99th
// percentile of send-to-read latency, overhead = bytes written by both ends /
// frame bytes sent. The 5 % line comes last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "av_sim_link.h"
#include "bench_cli.h"
#include "kiteav_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how video frames fare on a lossy simulated link whose server and client live in one
// process. For each loss rate, main calls run, which starts the link, brings up both ends, sends
// frames from its own thread and reads them on a second one. A frame carries its send time in its
// first eight bytes, so the reader gets the latency from the frame itself. The link starts before
// the AV library and stops after it.
int accept(char *, char *) { return 1; }

// Both threads read this one steady clock, so a stamp taken by the sender can be subtracted in the
// reader, and a change of the wall clock does not disturb it.
double nowMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

struct Result {
    double delivered, p99, overhead;
};

Result run(double loss, int seconds)
{
    AvSimConfig cfg;
    cfg.seed = 42;
    cfg.loss = loss;
    cfg.delayMs = 50;
    AvSimStart(cfg);
    avInitialize(4);
    // The server's start runs on a thread of its own so that the client's start can run beside it;
    // srv.get() then collects the server's channel.
    auto srv = std::async(std::launch::async, [] {
        int resend = 1;
        return avServStart3(0, accept, 10, 0, 0, &resend);
    });
    uint32_t type;
    int resend = 1;
    int client = avClientStart2(1, "bench", "bench", 10, &type, 0, &resend);
    int server = srv.get();
    if (client < 0 || server < 0) {
        fprintf(stderr, "start failed: server %d client %d\n", server, client);
        exit(1);
    }
    avServSetResendSize(server, 512);
    const int frames = seconds * 25;
    std::vector<double> latency;
    long whole = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(256 * 1024);
        uint8_t info[16];
        double idleSince = nowMs();
        // A lost frame keeps whole below frames for good, so 5 s of nothing but AV_ER_NO_DATA also
        // ends the loop.
        while (whole < frames && nowMs() - idleSince < 5000) {
            int actual, expected, infoSize;
            uint32_t no;
            int r = avRecvFrameData2(client, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info,
                                     &infoSize, &no);
            if (r == AV_ER_NO_DATA) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            idleSince = nowMs();
            // Errors are negative, and fewer than 8 bytes cannot hold the stamp.
            if (r >= 8) {
                double sent;
                memcpy(&sent, buf.data(), sizeof sent);
                latency.push_back(nowMs() - sent);
                whole++;
            }
        }
    });
    std::vector<uint8_t> frame(40000);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 31);
    uint64_t payload = 0;
    uint8_t info[16] = {};
    auto next = Clock::now();
    for (int i = 0; i < frames; i++) {
        int size = i % 50 == 0 ? 40000 : 8000;
        // Stamped before the retry loop, so time spent waiting for room in the send buffer counts
        // as latency.
        double stamp = nowMs();
        memcpy(frame.data(), &stamp, sizeof stamp);
        int r;
        while ((r = avSendFrameData(server, frame.data(), size, info, 16)) == AV_ER_EXCEED_MAX_SIZE)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r == 0)
            payload += uint64_t(size);
        // Steps from the last due time, not from now, so a late send does not push back the whole
        // schedule.
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
    reader.join();
    // Read before the channels stop, so the traffic of closing them stays out of the overhead.
    AvSimCounters c = AvSimGetCounters();
    avClientStop(client);
    avServStop(server);
    avDeInitialize();
    AvSimStop();
    std::sort(latency.begin(), latency.end());
    // With 500 latencies this takes index 495 of the sorted list; with none it reports 0.
    double p99 = latency.empty() ? 0 : latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
    return {double(whole) / frames, p99, double(c.bytes[0] + c.bytes[1]) / double(payload)};
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = int(BenchCommandLine(argc, argv,
                                             "Legacy AV video over a simulated session (50 ms one-way delay) at 0, 2, "
                                             "5 and 10 % loss with resend,\n"
                                             "SECONDS (20) of a 2 Mbit/s, 25 fps stream per loss rate. Last line:\n"
                                             "  av_legacy loss5 delivered=<f> p99_ms=<n> overhead=<r>",
                                             {{"SECONDS", 20, 1, 86400}})[0]);
    for (int loss : {0, 2, 10, 5}) {
        Result r = run(loss / 100.0, seconds);
        printf("av_legacy loss%d delivered=%.4f p99_ms=%.0f overhead=%.3f\n", loss, r.delivered, r.p99, r.overhead);
        fflush(stdout);
    }
    return 0;
}
