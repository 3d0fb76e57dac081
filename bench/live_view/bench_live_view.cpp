// Live view to 1, 3 and 6 viewers (the application's maximum) of the main
// stream: the P2P server of the program (its command table, stream-out and
// the stream ring) runs in this process inside a network namespace of its
// own with kite-master; each viewer is a kite-viewer process in the same
// namespace. A writer puts 25 frames a second (about 2 Mbit/s, a key frame
// every 2 s) and 25 A-law frames into the ring, each video frame carrying
// its entry time; the viewers note when each frame arrives. The latency is
// taken from 2 s after a viewer's first frame on (before that it is the
// backlog since the key frame the view starts at).
//
// Per run: this process's CPU per viewer (above the idle run's), its resident
// memory, and the p99 time from a frame's entry into the ring to its arrival
// at a viewer. Last line:
//   live_view viewers6 cpu_per_viewer=<percent> rss_mb=<n> p99_ms=<n>
//
//   bench_live_view [SECONDS]   (10 by default; needs root for the namespace)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Cfg_Video.h"
#include "Kite_ProcRcvCmd.h"
#include "hi_buf.h"
#include "kcl_api.h"
#include "kite_server.h"

namespace {

constexpr char kUid[] = "BENCHLIVEVIEW0000001";
std::string gBin, gNs;

int Sh(const std::string &cmd) { return system(cmd.c_str()); }

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RssMb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atof(line.c_str() + 6) / 1024.0;
    return 0;
}

std::atomic<bool> gWriting{true};

// 25 video frames a second with their entry time after the start code,
// key frames every 50, and 25 audio frames.
void Writer()
{
    std::vector<uint8_t> frame(10000, 0x5A);
    std::vector<uint8_t> audio(320, 0xD5);
    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; gWriting; n++) {
        bool key = n % 50 == 0;
        const uint8_t head[5] = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)};
        memcpy(frame.data(), head, 5);
        uint64_t now = NowUs();
        memcpy(frame.data() + 5, &now, sizeof now);
        VS_BUF_WriteFrame(0, 0, key ? VS_FRAME_I : VS_FRAME_P, frame.data(), int(frame.size()), now / 1000, &dt);
        VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, audio.data(), int(audio.size()), now / 1000, &dt);
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
}

void Feedback(int, int, const char *) {}

struct Run {
    double cpuPercent;
    double rssMb;
    double p99Ms;
};

Run Measure(int viewers, int seconds)
{
    std::vector<FILE *> procs;
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < viewers; i++) {
        std::string dir = "/tmp/bench-live-" + std::to_string(getpid()) + "-" + std::to_string(i);
        Sh("/bin/mkdir -p " + dir);
        std::string cmd = "/usr/sbin/ip netns exec " + gNs + " " + gBin + "/kite-viewer live " + kUid + " --seconds " +
                          std::to_string(seconds) + " --out " + dir + " --no-audio --arrivals " + dir + "/arrivals >" +
                          dir + ".out 2>&1";
        procs.push_back(popen(cmd.c_str(), "r"));
    }
    if (viewers == 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double rss = RssMb();
    for (FILE *p : procs)
        pclose(p);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = (CpuSeconds() - cpu0) / wall * 100.0;
    std::vector<double> lat;
    for (int i = 0; i < viewers; i++) {
        std::string dir = "/tmp/bench-live-" + std::to_string(getpid()) + "-" + std::to_string(i);
        std::ifstream f(dir + "/arrivals");
        std::string hex;
        unsigned long long arrived, first = 0;
        while (f >> arrived >> hex) {
            // The first 2 s are the backlog since the key frame the view
            // starts at, sent at once: the steady state is measured.
            first = first == 0 ? arrived : first;
            if (arrived - first < 2000000)
                continue;
            if (hex.size() < 26)
                continue;
            uint8_t b[13];
            for (int k = 0; k < 13; k++)
                b[k] = uint8_t(strtoul(hex.substr(size_t(k) * 2, 2).c_str(), nullptr, 16));
            uint64_t entered;
            memcpy(&entered, b + 5, sizeof entered);
            if (arrived >= entered)
                lat.push_back(double(arrived - entered) / 1000.0);
        }
        if (getenv("BENCH_KEEP") == nullptr)
            Sh("/bin/rm -rf " + dir + " " + dir + ".out");
    }
    std::sort(lat.begin(), lat.end());
    double p99 = lat.empty() ? -1 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return {cpu, rss, p99};
}

} // namespace

int main(int argc, char **argv)
{
    // The program's modules put their stand-ins first in PATH: the real
    // tools are named by their paths.
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    gBin = std::string(self).substr(0, std::string(self).rfind('/'));
    gBin = gBin.substr(0, gBin.rfind('/')) + "/bin";
    gNs = "remoteapp-bench-" + std::to_string(getpid());
    if (Sh("/usr/sbin/ip netns add " + gNs + " && /usr/sbin/ip -n " + gNs + " link set lo up && /usr/sbin/ip -n " +
           gNs + " link add v0 type veth peer name v1 && /usr/sbin/ip -n " + gNs +
           " addr add 10.80.0.1/24 dev v0 && /usr/sbin/ip -n " + gNs + " link set v0 up && /usr/sbin/ip -n " + gNs +
           " link set v1 up && /bin/mkdir -p /etc/netns/" + gNs) != 0) {
        fprintf(stderr, "bench_live_view: needs root and network namespaces\n");
        return 1;
    }
    std::ofstream("/etc/netns/" + gNs + "/hosts") << "10.80.0.1 all-d-master-kite.test\n";
    FILE *master = popen(
        ("/usr/sbin/ip netns exec " + gNs + " " + gBin + "/kite-master --listen 10.80.0.1 >/dev/null 2>&1").c_str(),
        "r");
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + gNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0)
        return 1;
    close(target);
    KCL_Add_Master_Fallback(1, "10.80.0.1");

    VS_BUF_Init();
    VS_BUF_Create(0, 0, 819200, 4);
    runVideoCfg.MainStream.CompressionType = 264;
    LiveStreamSel = 0;
    std::thread writer(Writer);
    KiteServerParam p{};
    snprintf(p.Uid, sizeof p.Uid, "%s", kUid);
    snprintf(p.UserName, sizeof p.UserName, "admin");
    snprintf(p.Password, sizeof p.Password, "qelto");
    p.MaxClientNum = 6;
    p.MaxChannelNum = 1;
    p.Region = 1;
    if (Kite_SeverInit(&p, Kite_RunCmd, MID_STREAM_Get_OneFrame, MID_STREAM_Del_Reader, Feedback) != 1)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));

    Run idle = Measure(0, seconds);
    std::vector<std::pair<int, Run>> runs;
    for (int viewers : {1, 3, 6}) {
        Run r = Measure(viewers, seconds);
        runs.emplace_back(viewers, r);
        std::this_thread::sleep_for(std::chrono::seconds(3)); // sessions close
    }
    Kite_ServerExit();
    gWriting = false;
    writer.join();
    for (auto &[viewers, r] : runs)
        printf("live_view viewers%d cpu_per_viewer=%.2f rss_mb=%.1f p99_ms=%.1f\n", viewers,
               std::max(0.0, r.cpuPercent - idle.cpuPercent) / viewers, r.rssMb, r.p99Ms);
    fflush(stdout);
    // Out of the namespace first, so the clean-up ends only what runs in it.
    setns(home, CLONE_NEWNET);
    Sh("/usr/sbin/ip netns pids " + gNs + " | xargs -r /bin/kill; /usr/sbin/ip netns del " + gNs +
       "; /bin/rm -rf /etc/netns/" + gNs);
    pclose(master);
    return 0;
}
