// The new AV dialect beside SRT over one lossy, rate-limited link: two
// network namespaces joined by a veth pair with 4 Mbit/s on each end and 0,
// 2, 5 and 10 % random loss (netem with 50 ms delay each way where the
// kernel has it, tried at run time; else tbf limits the rate and nftables
// drops what arrives by the veth, without the delay). The drop is on
// arrival, as a loss on a real link: dropped on the way out, a datagram
// fails its sendto with EPERM, which tells the sender of each loss at once
// (and it would not count as sent on the wire). Only the link between
// the namespaces loses: SRT's path has two plain-UDP loopback hops (feed to
// srt-live-transmit, srt-live-transmit to the sink) that nothing could
// recover, so a loss there would be the bench's, not SRT's. The same
// 2 Mbit/s H.264 stream (25 fps) goes
//   - from kite-device to kite-viewer --dialect new (resend, BBR, FEC), and
//   - through srt-live-transmit (live mode, its default 120 ms latency) from
//     a UDP feed in the device's namespace to a UDP receiver in the
//     viewer's, each frame cut into datagrams of at most 1316 bytes with a
//     12-byte header {frame, piece, pieces, frame bytes}.
// Per transport: delivered frames (whole, of those in the stream from frame
// 25 on), p99 time from a frame's due time at the sender to its arrival
// whole (frames from 25 on), and bytes on the wire (both veth ends, both
// directions) per payload byte delivered (all frames). Counting from frame
// 25 (one second into each stream) puts both transports on the same
// footing: SRT's feed starts once its connection is up, ours starts with
// its session, whose set-up the first frames would otherwise carry.
// Last line (delay is the one-way delay applied on each end, "none" without
// netem):
//   av_vs_srt loss5 delay=<50ms|none> from_frame=25 ours_delivered=<f> srt_delivered=<f> ours_p99_ms=<n>
//   srt_p99_ms=<n> ours_overhead=<r> srt_overhead=<r>
//
//   bench_av_vs_srt [SECONDS]   (20 by default; needs root for the namespaces)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "bench_spawn.h"
#include "file_source.h"
#include "rtsp_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUid[] = "AVSRTBENCHDEVICE0001";
constexpr int kFps = 25;
constexpr size_t kHeader = 12;
constexpr size_t kDatagram = 1316; // SRT's live payload size
constexpr int kFeedPort = 5400, kSrtPort = 5401, kOutPort = 5402;
constexpr unsigned long kFromFrame = 25; // delivery and latency count from here (see the top)

std::string gBin, gDir, gDev, gView, gDevIf, gViewIf;

long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the SRT path's two ends (run inside a namespace) ----------------------------

// Plays the stream's access units to the local srt-live-transmit, one frame
// every 40 ms; logs "INDEX BYTES DUE_US" per frame.
int SrtFeed(const std::string &stream, const std::string &log)
{
    std::ifstream in(stream, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<bool> key;
    auto units = SplitAccessUnits(RTSP_VIDEO_H264, all, &key);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kFeedPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FILE *out = fopen(log.c_str(), "w");
    if (fd < 0 || !out)
        return 1;
    auto due = Clock::now();
    for (size_t i = 0; i < units.size(); i++, due += std::chrono::microseconds(1000000 / kFps)) {
        std::this_thread::sleep_until(due);
        const auto &u = units[i];
        fprintf(out, "%zu %zu %lld\n", i, u.size(),
                (long long)std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count());
        const size_t room = kDatagram - kHeader;
        uint16_t pieces = uint16_t((u.size() + room - 1) / room);
        for (uint16_t p = 0; p < pieces; p++) {
            uint8_t pkt[kDatagram];
            uint32_t h[3] = {htonl(uint32_t(i)), htonl(uint32_t(p) << 16 | pieces), htonl(uint32_t(u.size()))};
            memcpy(pkt, h, kHeader);
            size_t len = std::min(room, u.size() - p * room);
            memcpy(pkt + kHeader, u.data() + p * room, len);
            sendto(fd, pkt, kHeader + len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    }
    fclose(out);
    close(fd);
    return 0;
}

// Puts frames together from what srt-live-transmit hands over; logs
// "INDEX BYTES ARRIVAL_US" per whole frame until SECONDS pass.
int SrtSink(int seconds, const std::string &log)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kOutPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FILE *out = fopen(log.c_str(), "w");
    if (fd < 0 || !out || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
        return 1;
    struct Partial {
        std::vector<bool> have;
        size_t got = 0, bytes = 0;
    };
    std::map<uint32_t, Partial> frames;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t pkt[2048];
        ssize_t n = recv(fd, pkt, sizeof pkt, 0);
        if (n < ssize_t(kHeader))
            continue;
        uint32_t h[3];
        memcpy(h, pkt, kHeader);
        uint32_t index = ntohl(h[0]), pp = ntohl(h[1]), size = ntohl(h[2]);
        uint16_t piece = uint16_t(pp >> 16), pieces = uint16_t(pp);
        Partial &f = frames[index];
        if (f.have.empty())
            f.have.assign(pieces, false);
        if (piece >= f.have.size() || f.have[piece])
            continue;
        f.have[piece] = true;
        f.got++;
        f.bytes += size_t(n) - kHeader;
        if (f.got == f.have.size() && f.bytes == size)
            fprintf(out, "%u %u %lld\n", index, size, NowUs());
    }
    fclose(out);
    close(fd);
    return 0;
}

// ---- the link ---------------------------------------------------------------------

std::string In(const std::string &ns) { return "/usr/sbin/ip netns exec " + ns + " "; }

void DelLink()
{
    Sh("/usr/sbin/ip netns pids " + gDev + " 2>/dev/null | xargs -r kill -9; /usr/sbin/ip netns pids " + gView +
       " 2>/dev/null | xargs -r kill -9; /usr/sbin/ip netns del " + gDev + " 2>/dev/null; /usr/sbin/ip netns del " +
       gView + " 2>/dev/null");
}

// The namespace pair with the loss and rate on both ends, the loss only on
// what crosses the veth; -> "netem" or "nft+tbf", or "" when it could not
// be made.
std::string MakeLink(int loss)
{
    DelLink();
    if (Sh("set -e; ip netns add " + gDev + "; ip netns add " + gView + "; ip link add " + gDevIf +
           " type veth peer name " + gViewIf + "; ip link set " + gDevIf + " netns " + gDev + "; ip link set " +
           gViewIf + " netns " + gView + "; ip -n " + gDev + " addr add 10.78.0.1/24 dev " + gDevIf + "; ip -n " +
           gView + " addr add 10.78.0.2/24 dev " + gViewIf + "; ip -n " + gDev + " link set " + gDevIf + " up; ip -n " +
           gView + " link set " + gViewIf + " up; ip -n " + gDev + " link set lo up; ip -n " + gView +
           " link set lo up") != 0)
        return "";
    std::string how = "netem";
    for (const auto &[ns, ifname] : {std::pair{gDev, gDevIf}, std::pair{gView, gViewIf}}) {
        std::string l = std::to_string(loss);
        if (Sh("tc -n " + ns + " qdisc add dev " + ifname + " root netem loss " + l +
               "% delay 50ms rate 4mbit limit 10000 2>/dev/null") == 0)
            continue;
        how = "nft+tbf";
        if (Sh(In(ns) + "nft add table inet avloss && " + In(ns) +
               "nft 'add chain inet avloss in { type filter hook input priority 0; }' && " + In(ns) +
               "nft add rule inet avloss in iifname " + ifname + " meta l4proto udp numgen random mod 100 \\< " + l +
               " drop && tc -n " + ns + " qdisc add dev " + ifname + " root tbf rate 4mbit burst 32k latency 400ms") !=
            0)
            return "";
    }
    return how;
}

// Bytes both veth ends have put on the link so far.
unsigned long long WireBytes()
{
    auto tx = [](const std::string &ns, const std::string &ifname) {
        FILE *p = popen((In(ns) + "cat /sys/class/net/" + ifname + "/statistics/tx_bytes").c_str(), "r");
        unsigned long long n = 0;
        if (p && fscanf(p, "%llu", &n) != 1)
            n = 0;
        if (p)
            pclose(p);
        return n;
    };
    return tx(gDev, gDevIf) + tx(gView, gViewIf);
}

pid_t Spawn(const std::string &ns, const std::vector<std::string> &command, const std::string &log)
{
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns};
    argv.insert(argv.end(), command.begin(), command.end());
    return SpawnLogged(argv, log);
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool WaitFor(const std::string &log, const std::string &text, int ms)
{
    for (int i = 0; i < ms / 100; i++) {
        if (ReadFile(log).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// ---- figures ------------------------------------------------------------------------

struct Figures {
    double delivered = 0;
    double p99Ms = -1;
    double overhead = 0;
};

// Sender lines "INDEX BYTES DUE_US", receiver lines "INDEX BYTES ARRIVAL_US".
// Delivery and latency count frames from kFromFrame on; the overhead
// divides all wire bytes by all payload delivered.
Figures Measure(const std::string &sentLog, const std::string &gotLog, size_t frames, unsigned long long wire)
{
    std::map<unsigned long, std::pair<unsigned long, long long>> sent;
    std::istringstream s(ReadFile(sentLog));
    unsigned long index, bytes;
    long long t;
    while (s >> index >> bytes >> t)
        sent[index] = {bytes, t};
    std::istringstream g(ReadFile(gotLog));
    std::vector<double> lat;
    unsigned long long payload = 0;
    while (g >> index >> bytes >> t) {
        auto it = sent.find(index);
        if (it == sent.end() || it->second.first != bytes)
            continue;
        payload += bytes;
        if (index >= kFromFrame)
            lat.push_back(double(t - it->second.second) / 1000.0);
    }
    Figures f;
    f.delivered = frames > kFromFrame ? double(lat.size()) / double(frames - kFromFrame) : 0;
    std::sort(lat.begin(), lat.end());
    if (!lat.empty())
        f.p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    f.overhead = payload ? double(wire) / double(payload) : 0;
    return f;
}

Figures RunOurs(const std::string &stream, int seconds, size_t frames, int loss)
{
    std::string tag = gDir + "/ours" + std::to_string(loss);
    unsigned long long wire0 = WireBytes();
    pid_t dev = Spawn(gDev,
                      {gBin + "/kite-device", "--uid", kUid, "--av-account", "admin", "--av-password", "secret",
                       "--av-video", stream, "--av-log", tag + ".sent"},
                      tag + ".device");
    if (!WaitFor(tag + ".device", "login-flags 1", 30000))
        fprintf(stderr, "kite-device did not come up: %s\n", ReadFile(tag + ".device").c_str());
    pid_t viewer = Spawn(gView,
                         {gBin + "/kite-viewer", "av", kUid, "--account", "admin", "--password", "secret", "--dialect",
                          "new", "--seconds", std::to_string(seconds + 15), "--frame-log", tag + ".got"},
                         tag + ".viewer");
    waitpid(viewer, nullptr, 0);
    Stop(dev);
    Figures f = Measure(tag + ".sent", tag + ".got", frames, WireBytes() - wire0);
    if (ReadFile(tag + ".viewer").find("dialect=new") == std::string::npos)
        fprintf(stderr, "viewer not in the new dialect: %s\n", ReadFile(tag + ".viewer").c_str());
    return f;
}

Figures RunSrt(const std::string &stream, int seconds, size_t frames, int loss)
{
    std::string tag = gDir + "/srt" + std::to_string(loss);
    const std::string self = gBin + "/bench_av_vs_srt";
    unsigned long long wire0 = WireBytes();
    pid_t sink = Spawn(gView, {self, "--srt-sink", std::to_string(seconds + 10), tag + ".got"}, tag + ".sink");
    pid_t rx =
        Spawn(gView,
              {"/usr/bin/srt-live-transmit", "-q", "srt://10.78.0.1:" + std::to_string(kSrtPort) + "?mode=caller",
               "udp://127.0.0.1:" + std::to_string(kOutPort)},
              tag + ".rx");
    pid_t tx = Spawn(gDev,
                     {"/usr/bin/srt-live-transmit", "-q", "udp://127.0.0.1:" + std::to_string(kFeedPort),
                      "srt://:" + std::to_string(kSrtPort) + "?mode=listener"},
                     tag + ".tx");
    // The caller retries until the listener is up; give the handshake time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pid_t feed = Spawn(gDev, {self, "--srt-feed", stream, tag + ".sent"}, tag + ".feed");
    waitpid(feed, nullptr, 0);
    waitpid(sink, nullptr, 0);
    Stop(tx);
    Stop(rx);
    return Measure(tag + ".sent", tag + ".got", frames, WireBytes() - wire0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--srt-feed") == 0)
        return SrtFeed(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "--srt-sink") == 0)
        return SrtSink(atoi(argv[2]), argv[3]);
    const int seconds = int(BenchCommandLine(argc, argv,
                                             "The new AV dialect (kite-device to kite-viewer) beside SRT "
                                             "(srt-live-transmit) over one veth link\n"
                                             "of 4 Mbit/s at 0, 2, 5 and 10 % loss: SECONDS (20) of a 2 Mbit/s "
                                             "stream each. Needs root (network namespaces).\n"
                                             "Last line: av_vs_srt loss5 delay=<50ms|none> from_frame=25 "
                                             "ours_delivered=<f> srt_delivered=<f> ...",
                                             {{"SECONDS", 20, 1, 86400}})[0]);
    signal(SIGPIPE, SIG_IGN);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    gBin = std::string(self).substr(0, std::string(self).rfind('/'));
    std::string pid = std::to_string(getpid());
    gDev = "avsrt-" + pid + "-d";
    gView = "avsrt-" + pid + "-v";
    gDevIf = "asd" + pid;
    gViewIf = "asv" + pid;
    const BenchDir dir("av-vs-srt");
    if (dir.Path().empty())
        return 1;
    gDir = dir.Path();
    // A stop removes the namespaces and their link too (after the programs
    // in them have ended, before the folder).
    BenchCleanup link(DelLink);
    std::string stream =
        MakeTestStream(gDir, RTSP_VIDEO_H264, 640, 360, seconds, 50, "-b:v 2M -maxrate 2M -bufsize 1M");
    std::ifstream in(stream, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<bool> key;
    size_t frames = SplitAccessUnits(RTSP_VIDEO_H264, all, &key).size();
    if (stream.empty() || frames == 0) {
        fprintf(stderr, "no test stream\n");
        return 1;
    }
    printf("stream %zu frames, %zu bytes, %d s at %d fps\n", frames, all.size(), seconds, kFps);
    int rc = 0;
    // loss5 last: its line is the one the benchmark is known by.
    for (int loss : {0, 2, 10, 5}) {
        std::string how = MakeLink(loss);
        if (how.empty()) {
            fprintf(stderr, "could not make the link (needs root and network namespaces)\n");
            rc = 1;
            break;
        }
        Figures ours = RunOurs(stream, seconds, frames, loss);
        Figures srt = RunSrt(stream, seconds, frames, loss);
        printf("link loss %d%% rate 4mbit (%s)\n", loss, how.c_str());
        printf("av_vs_srt loss%d delay=%s from_frame=%lu ours_delivered=%.3f srt_delivered=%.3f ours_p99_ms=%.0f "
               "srt_p99_ms=%.0f ours_overhead=%.3f srt_overhead=%.3f\n",
               loss, how == "netem" ? "50ms" : "none", kFromFrame, ours.delivered, srt.delivered, ours.p99Ms, srt.p99Ms,
               ours.overhead, srt.overhead);
        fflush(stdout);
    }
    return rc;
}
