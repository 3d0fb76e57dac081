// The echo test of kite-viewer: each channel sends numbered messages whose
// bytes derive from the channel and number, and checks that the device's
// echo brings every one of them back whole and in order. The connection
// layer does not resend, so each channel keeps at most `window` bytes
// unanswered, which keeps the device's read queue below its caps.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kcl_api.h"
#include "viewer.h"

namespace {

// Switches on the channels, pings on channel 0 until the device answers, then runs one thread per
// channel. Each thread alternates between topping up its window and reading one echo, and stops at
// its first error. The threads share the session id but write separate result slots, which are
// read only after every join, so no lock guards them.
constexpr int kStallMs = 5000;
const char kPing[4] = {'P', 'I', 'N', 'G'};

// The sum wraps as unsigned and the cast keeps its low 8 bits: channel 1, seq 2, i 5 gives 131 +
// 62 + 35 = 228.
uint8_t patternByte(int ch, uint32_t seq, int i)
{
    return static_cast<uint8_t>(ch * 131 + seq * 31 + i * 7);
}

// Bytes 0-3 hold seq in host byte order, byte 4 the channel and the rest the pattern, so len must
// be at least 5.
void fill(uint8_t *buf, int len, int ch, uint32_t seq)
{
    memcpy(buf, &seq, 4);
    buf[4] = static_cast<uint8_t>(ch);
    for (int i = 5; i < len; i++)
        buf[i] = patternByte(ch, seq, i);
}

struct ChannelResult {
    long long bytesBack = 0;
    bool ok = false;
    const char *why = "";
};

ChannelResult runChannel(int sid, int ch, long long total, int window, int msgSize)
{
    ChannelResult r;
    std::vector<uint8_t> out(static_cast<size_t>(msgSize));
    uint8_t in[1500];
    long long sent = 0;
    uint32_t nextSend = 0;
    uint32_t nextRecv = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (r.bytesBack < total) {
        // Room is tested for a full msgSize: with window 4096 and msgSize 1024, four messages go
        // out and the fifth waits for an echo. A window below msgSize sends nothing and ends as a
        // stall.
        while (sent < total && sent - r.bytesBack + msgSize <= window) {
            int len = static_cast<int>(total - sent < msgSize ? total - sent : msgSize);
            // A short tail is padded, so the byte counts may pass total: 1003 bytes in messages of
            // 1000 go out as 1000 + 8.
            if (len < 8)
                len = 8;
            fill(out.data(), len, ch, nextSend);
            int w = KCL_Session_Write(sid, out.data(), len, static_cast<uint8_t>(ch));
            if (w < 0) {
                r.why = "write failed";
                return r;
            }
            sent += len;
            nextSend++;
        }
        int lost = 0;
        uint16_t seq = 0;
        int n = KCL_Session_Read_Check_Lost(sid, in, sizeof in, 10, &seq, &lost, static_cast<uint8_t>(ch));
        if (n == KCL_ER_TIMEOUT || n == 0) {
            if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(kStallMs)) {
                r.why = "stalled (message lost)";
                return r;
            }
            continue;
        }
        if (n < 0) {
            r.why = "session ended";
            return r;
        }
        // The handshake may ping several times, so late answers can still arrive on channel 0.
        // Data messages have at least 8 bytes and cannot match.
        if (n == 4 && memcmp(in, kPing, 4) == 0)
            continue;
        uint32_t got;
        memcpy(&got, in, 4);
        if (got != nextRecv || in[4] != ch) {
            // With 5 expected, 7 means a gap; a lower number, or the right one with another
            // channel byte, counts as reordered.
            r.why = got > nextRecv ? "message lost" : "reordered";
            return r;
        }
        for (int i = 5; i < n; i++) {
            if (in[i] != patternByte(ch, got, i)) {
                r.why = "corrupted";
                return r;
            }
        }
        nextRecv++;
        r.bytesBack += n;
        lastProgress = std::chrono::steady_clock::now();
    }
    r.ok = true;
    return r;
}

// Channel 0 answers once the device serves the session.
bool handshake(int sid)
{
    uint8_t in[64];
    // A timeout or any other payload leads to a new ping; other read errors end the attempts at
    // once.
    for (int tries = 0; tries < 50; tries++) {
        KCL_Session_Write(sid, kPing, sizeof kPing, 0);
        int n = KCL_Session_Read(sid, in, sizeof in, 200, 0);
        if (n == 4 && memcmp(in, kPing, 4) == 0)
            return true;
        if (n < 0 && n != KCL_ER_TIMEOUT)
            return false;
    }
    return false;
}

}  // namespace

int RunEcho(int sid, int channels, long long bytes, int window, int msgSize)
{
    for (int ch = 0; ch < channels; ch++)
        KCL_Session_Channel_ON(sid, static_cast<uint8_t>(ch));
    if (!handshake(sid)) {
        printf("echo failed: no answer on channel 0\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    // Sized before the threads start, so the slots never move while they are written.
    std::vector<ChannelResult> results(static_cast<size_t>(channels));
    std::vector<std::thread> threads;
    for (int ch = 0; ch < channels; ch++)
        threads.emplace_back([&, ch] { results[ch] = runChannel(sid, ch, bytes, window, msgSize); });
    for (auto &t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool allOk = true;
    long long total = 0;
    for (int ch = 0; ch < channels; ch++) {
        const ChannelResult &r = results[ch];
        printf("echo channel=%d bytes=%lld %s%s\n", ch, r.bytesBack, r.ok ? "ok" : "failed: ", r.ok ? "" : r.why);
        allOk = allOk && r.ok;
        total += r.bytesBack;
    }
    // The factor 2 counts both directions: 10,000,000 bytes echoed in 4 seconds print as 5.0.
    printf("echo %s channels=%d bytes=%lld seconds=%.2f mbytes_per_s=%.1f\n", allOk ? "ok" : "failed", channels,
           total, secs, secs > 0 ? 2.0 * total / secs / 1e6 : 0.0);
    fflush(stdout);
    return allOk ? 0 : 1;
}
