// Live view of the main stream to 1, 3 and 6 viewers (the application's
// maximum): camapp (host platform, its command executor, a sandbox root of
// its own) runs in a network namespace with kite-master and logs in; each
// viewer is a kite-viewer process in the same namespace. The host encoder
// stamps every frame it hands to camapp (CAMAPP_VENC_STAMP=1: an SEI with the
// hand-over time, which camapp writes into the stream ring at once); the
// viewers note when each frame arrives. The latency is taken from 2 s after
// a viewer's first frame on (before that it is the backlog since the key
// frame the view starts at).
//
// Per run: the CPU per viewer of the threads a viewer's session runs on
// (its stream-out thread, its AV server thread and the AV stack's reader of
// its connection, told apart by their names), from those threads' own
// times over the same window as the latency; camapp's whole-process figure
// is dominated by the software encoders, and the difference of two such
// figures says little about the viewers. Also camapp's resident memory at
// the end of the run and the p99 time from a frame's entry into the ring
// to its arrival at a viewer. Last line:
//   live_view viewers6 send_cpu_per_viewer=<percent of one core> rss_mb=<n> p99_ms=<n>
//
//   bench_live_view [SECONDS]   (10 by default, 3 at least; needs root for the namespace)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "bench_spawn.h"

namespace {

std::string gBin, gNs, gRoot;
pid_t gApp = -1; // camapp

// Names (as the kernel keeps them, 15 characters) of the threads each
// viewer's session runs on.
const char *const kSessionThreads[] = {"Kite_Thread_Ste", "Kite_Thread_AVS", "avConnReadThrea"};

// User and system CPU seconds of each of camapp's session threads, by id.
std::map<std::string, double> SessionThreadCpu()
{
    std::map<std::string, double> cpu;
    const std::string tasks = "/proc/" + std::to_string(gApp) + "/task";
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm = ReadFile(task.path() / "comm");
        comm = comm.substr(0, comm.find('\n'));
        if (std::find(std::begin(kSessionThreads), std::end(kSessionThreads), comm) == std::end(kSessionThreads))
            continue;
        std::string stat = ReadFile(task.path() / "stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos)
            continue;
        std::istringstream in(stat.substr(at + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields after the name start at the state (3rd); utime is the 14th.
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14)
                utime = strtoull(field.c_str(), nullptr, 10);
            if (i == 15)
                stime = strtoull(field.c_str(), nullptr, 10);
        }
        cpu[task.path().filename()] = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return cpu;
}

double AppRssMb()
{
    std::istringstream f(ReadFile("/proc/" + std::to_string(gApp) + "/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// The stamp's text in hex: "camapp-stamp" and four 0x01 bytes.
const std::string kStampHex = "63616d6170702d7374616d7001010101";

// Entry time of a frame from the hex of its first bytes; 0 without a stamp.
uint64_t StampOf(const std::string &hex)
{
    size_t at = hex.find(kStampHex);
    if (at == std::string::npos || hex.size() < at + kStampHex.size() + 32)
        return 0;
    std::string digits;
    for (size_t i = at + kStampHex.size(); digits.size() < 16; i += 2)
        digits += char(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return strtoull(digits.c_str(), nullptr, 16);
}

struct Run {
    double cpuPercent;
    double rssMb;
    double p99Ms;
};

Run Measure(const std::string &uid, int viewers, int seconds)
{
    std::vector<FILE *> procs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < viewers; i++) {
        std::string dir = gRoot + "/viewer" + std::to_string(viewers) + "-" + std::to_string(i);
        Sh("/bin/mkdir -p " + dir);
        std::string cmd = "/usr/sbin/ip netns exec " + gNs + " " + gBin + "/kite-viewer --realm kite.test live " + uid +
                          " --stream main --seconds " + std::to_string(seconds) + " --out " + dir +
                          " --no-audio --arrivals " + dir + "/arrivals >" + dir + ".out 2>&1";
        procs.push_back(popen(cmd.c_str(), "r"));
    }
    // The threads' CPU from 2 s in (as the latency) to near the viewers'
    // end, with every one of them connected; threads present at both ends.
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    std::map<std::string, double> cpu0 = SessionThreadCpu();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds) - std::chrono::milliseconds(500));
    std::map<std::string, double> cpu1 = SessionThreadCpu();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rss = AppRssMb();
    for (FILE *p : procs)
        pclose(p);
    if (viewers == 0)
        std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    double busy = 0;
    for (const auto &[task, seconds1] : cpu1)
        if (auto it = cpu0.find(task); it != cpu0.end())
            busy += seconds1 - it->second;
    double cpu = busy / wall * 100.0;
    std::vector<double> lat;
    for (int i = 0; i < viewers; i++) {
        std::string dir = gRoot + "/viewer" + std::to_string(viewers) + "-" + std::to_string(i);
        std::ifstream f(dir + "/arrivals");
        std::string hex;
        unsigned long long arrived, first = 0;
        while (f >> arrived >> hex) {
            first = first == 0 ? arrived : first;
            if (arrived - first < 2000000)
                continue;
            uint64_t entered = StampOf(hex);
            if (entered != 0 && arrived >= entered)
                lat.push_back(double(arrived - entered) / 1000.0);
        }
        if (getenv("BENCH_KEEP") == nullptr)
            Sh("/bin/rm -rf " + dir + " " + dir + ".out");
    }
    std::sort(lat.begin(), lat.end());
    double p99 = lat.empty() ? -1 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return {cpu, rss, p99};
}

// Starts prefix + env + command in the root with its output to log; its pid.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string> &env, const std::vector<std::string> &command,
            const std::string &log)
{
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return SpawnLogged(argv, log, gRoot);
}

void Stop(pid_t pid, int sig)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

// Waits up to 90 s until camapp has registered at the master; its UID.
std::string WaitForLogin(const std::string &masterLog)
{
    for (int i = 0; i < 900; i++) {
        std::string uid = ReadFile(gRoot + "/data/uid_mac/random_uid").substr(0, 20);
        if (uid.size() == 20 && ReadFile(masterLog).find("register " + uid) != std::string::npos)
            return uid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = int(BenchCommandLine(argc, argv,
                                             "Live view of the main stream to 1, 3 and 6 viewers (kite-viewer) from "
                                             "camapp in a network namespace,\nSECONDS (10) each: CPU per viewer of "
                                             "its session threads, memory, p99 ring-to-viewer latency.\nNeeds root. "
                                             "Last line: live_view viewers6 send_cpu_per_viewer=<percent of one core> "
                                             "rss_mb=<n> p99_ms=<n>",
                                             {{"SECONDS", 10, 3, 86400}})[0]);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    gBin = std::string(self).substr(0, std::string(self).rfind('/'));
    gBin = gBin.substr(0, gBin.rfind('/')) + "/bin";
    gNs = "remoteapp-bench-" + std::to_string(getpid());
    gRoot = BenchTempFolder() + "/" + gNs;
    // Whatever the end, or a stop (once the programs started have ended):
    // what is left in the namespace, the namespace, the root and the logs.
    BenchCleanup teardown([] {
        Sh("/usr/sbin/ip netns pids " + gNs + " 2>/dev/null | xargs -r /bin/kill; /usr/sbin/ip netns del " + gNs +
           " 2>/dev/null; /bin/rm -rf /etc/netns/" + gNs);
        if (getenv("BENCH_KEEP") == nullptr)
            Sh("/bin/rm -rf " + gRoot + " " + gRoot + ".*");
    });
    if (Sh("/usr/sbin/ip netns add " + gNs + " && /usr/sbin/ip -n " + gNs + " link set lo up && /usr/sbin/ip -n " +
           gNs + " link add v0 type veth peer name v1 && /usr/sbin/ip -n " + gNs +
           " addr add 10.80.0.1/24 dev v0 && /usr/sbin/ip -n " + gNs + " link set v0 up && /usr/sbin/ip -n " + gNs +
           " link set v1 up && /bin/mkdir -p /etc/netns/" + gNs + " " + gRoot) != 0) {
        fprintf(stderr, "bench_live_view: needs root and network namespaces\n");
        return 1;
    }
    std::ofstream("/etc/netns/" + gNs + "/hosts") << "10.80.0.1 all-d-master-kite.test\n";
    const std::string masterLog = gRoot + ".master";
    FILE *master = popen(
        ("/usr/sbin/ip netns exec " + gNs + " " + gBin + "/kite-master --listen 10.80.0.1 >" + masterLog + " 2>&1")
            .c_str(),
        "r");

    // The executor and camapp inside the root (`ip netns exec` runs camapp
    // in its own process, so its pid is the one spawned).
    const std::vector<std::string> env = {"CAMAPP_ROOT=" + gRoot, "CAMAPP_KITE_REALM=kite.test", "CAMAPP_VENC_STAMP=1"};
    pid_t exec = Spawn({"/usr/bin/env"}, env, {gBin + "/camapp-exec"}, gRoot + ".exec");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gApp = Spawn({"/usr/sbin/ip", "netns", "exec", gNs, "/usr/bin/env"}, env, {gBin + "/camapp"}, gRoot + ".app");
    std::string uid = WaitForLogin(masterLog);
    int status = 1;
    if (uid.empty()) {
        fprintf(stderr, "bench_live_view: camapp did not log in (see %s.app)\n", gRoot.c_str());
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(3)); // encoders settle
        Run idle = Measure(uid, 0, seconds);
        std::vector<std::pair<int, Run>> runs;
        for (int viewers : {1, 3, 6}) {
            runs.emplace_back(viewers, Measure(uid, viewers, seconds));
            std::this_thread::sleep_for(std::chrono::seconds(3)); // sessions close
        }
        printf("live_view idle send_cpu=%.2f rss_mb=%.1f\n", idle.cpuPercent, idle.rssMb);
        for (auto &[viewers, r] : runs)
            printf("live_view viewers%d send_cpu_per_viewer=%.2f rss_mb=%.1f p99_ms=%.1f\n", viewers,
                   r.cpuPercent / viewers, r.rssMb, r.p99Ms);
        fflush(stdout);
        status = 0;
    }
    Stop(gApp, SIGINT); // as Ctrl-C ends it
    Stop(exec, SIGTERM);
    teardown.Now();
    pclose(master);
    return status;
}
