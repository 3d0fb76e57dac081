// Clients that come and go must not leave camapp larger: 200 P2P viewers
// (kite-viewer through kite-master) killed in the middle of a live view and
// 200 RTSP clients that play and close, against one camapp. Afterwards its
// threads and descriptors are back where they were and its resident memory
// has grown by no more than the bound below.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "kcl_netns_fixture.h"
#include "rtsp_client.h"

namespace {

namespace fs = std::filesystem;

// What camapp holds: threads (and their names), open descriptors (and what
// they are), resident memory.
struct Usage {
    long threads = -1, fds = -1, rssKb = -1;
    std::map<std::string, int> names, kinds;
};

Usage Measure(pid_t pid)
{
    Usage u;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream status(ReadFile(proc + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            u.threads = atol(line.c_str() + 8);
        else if (line.rfind("VmRSS:", 0) == 0)
            u.rssKb = atol(line.c_str() + 6);
    }
    std::error_code ec;
    u.fds = 0;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(it->path(), lec).string();
        u.kinds[target.substr(0, target.find('['))]++;
        u.fds++;
    }
    for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = ReadFile(it->path().string() + "/comm");
        u.names[name.substr(0, name.find('\n'))]++;
    }
    return u;
}

std::string Text(const Usage &u)
{
    return "threads=" + std::to_string(u.threads) + " fds=" + std::to_string(u.fds) +
           " rss=" + std::to_string(u.rssKb) + "kB";
}

// What now holds beyond base: "name +n" for each thread name and
// descriptor kind there is more of.
std::string Extra(const Usage &base, const Usage &now)
{
    std::string out;
    auto more = [&](const std::map<std::string, int> &was, const std::map<std::string, int> &is) {
        for (const auto &[name, n] : is) {
            auto it = was.find(name);
            const int before = it == was.end() ? 0 : it->second;
            if (n > before)
                out += " '" + name + "' +" + std::to_string(n - before);
        }
    };
    more(base.names, now.names);
    more(base.kinds, now.kinds);
    return out;
}

// A kite-viewer live view in namespace ns, its output in its own folder,
// killed abruptly (no stop, no close: a phone that lost its network or its
// app) once its first video arrived.
class KilledViewer {
public:
    KilledViewer(const std::string &ns, const std::string &uid, const std::string &dir) : dir_(dir)
    {
        fs::create_directories(dir);
        const std::string line = "exec >'" + dir + "/out' 2>&1; exec ip netns exec " + ns + " " + BinDir() +
                                 "/kite-viewer --realm kite.test live " + uid + " --seconds 120 --out '" + dir + "'";
        pid_ = SpawnShellGroup(line);
        started_ = std::chrono::steady_clock::now();
    }
    ~KilledViewer() { Kill(); }
    KilledViewer(const KilledViewer &) = delete;
    KilledViewer &operator=(const KilledViewer &) = delete;

    // Video has come (either codec's file holds bytes).
    bool Viewing() const
    {
        std::error_code ec;
        return fs::file_size(dir_ + "/video.h264", ec) > 0 || fs::file_size(dir_ + "/video.h265", ec) > 0;
    }
    // Ended by itself before it was killed.
    bool Ended()
    {
        int st;
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }
    double Seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    void Kill() { KillShellGroup(pid_); }
    std::string Output() const { return ReadFile(dir_ + "/out"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
};

class Churn : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "churn-" + std::to_string(getpid());
        ASSERT_EQ(AddMasterNetns(ns, "10.79.0.1"), "");
        made = true;
        master = std::make_unique<Peer>("exec ip netns exec " + ns + " " + BinDir() +
                                        "/kite-master --listen 10.79.0.1 < /dev/null");
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        ASSERT_TRUE(StartExecutor());
        logPath = Path("/tmp/camapp.out");
        app = SpawnCamapp(root, logPath, ns, false, {{"CAMAPP_KITE_REALM", "kite.test"}});
        ASSERT_GT(app, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
                return uid.size() == 20 && master->Output().find("register " + uid) != std::string::npos;
            },
            60000))
            << master->Output() << ReadFile(logPath);
    }
    void TearDown() override
    {
        KillCamapp(&app);
        master.reset();
        if (made)
            DelMasterNetns(ns);
        ExecutorTest::TearDown();
    }

    // count viewers, `parallel` at a time, each killed once its video came;
    // -> how many were killed viewing (each failure is reported).
    int KillViewers(int count, int parallel)
    {
        std::vector<std::unique_ptr<KilledViewer>> running;
        int spawned = 0, killed = 0;
        while ((spawned < count || !running.empty()) && !HasFailure()) {
            while (spawned < count && int(running.size()) < parallel) {
                running.push_back(
                    std::make_unique<KilledViewer>(ns, uid, Path("/tmp/viewers/" + std::to_string(spawned++))));
            }
            for (auto it = running.begin(); it != running.end();) {
                KilledViewer &v = **it;
                if (v.Viewing()) {
                    v.Kill();
                    killed++;
                } else if (v.Ended() || v.Seconds() > 60) {
                    ADD_FAILURE() << "a viewer got no video: " << v.Output();
                } else {
                    ++it;
                    continue;
                }
                it = running.erase(it);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return killed;
    }

    // count RTSP clients over `parallel` threads inside camapp's namespace,
    // each playing the sub stream until a video packet came, then closing
    // (every other one without its TEARDOWN); -> how many played.
    int PlayRtspClients(int count, int parallel)
    {
        std::atomic<int> played{0}, next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < parallel; t++)
            threads.emplace_back([&] {
                int nsFd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                const bool in = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0;
                if (nsFd >= 0)
                    close(nsFd);
                for (int i; in && (i = next++) < count;) {
                    RtspClient c(554);
                    const std::string url = "rtsp://127.0.0.1:554/video2";
                    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=";
                    // The server frees a closed client's session slot once it
                    // has seen the close: until then its four slots may be
                    // full (453).
                    int setup = 0;
                    WaitUntil(
                        [&] { return (setup = c.Request("SETUP", url + "/trackID=0", tcp + "0-1\r\n").code) != 453; },
                        10000);
                    if (setup != 200 || c.Request("PLAY", url + "/", "Session: " + c.Session() + "\r\n").code != 200)
                        continue;
                    int channel = -1;
                    std::string pkt;
                    while (c.NextPacket(10000, &channel, &pkt) && channel != 0) {
                    }
                    if (channel != 0)
                        continue;
                    if (i % 2 == 0)
                        c.Send("TEARDOWN", url + "/", "Session: " + c.Session() + "\r\n");
                    played++;
                }
            });
        for (auto &t : threads)
            t.join();
        return played;
    }

    // Measures until threads and descriptors held still for 5 s (start-up
    // and the last clients' endings over); -> that measurement, or one with
    // threads -1 when they did not within 90 s.
    Usage Settled()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        Usage last = Measure(app);
        auto still = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Usage u = Measure(app);
            if (u.threads != last.threads || u.fds != last.fds)
                still = std::chrono::steady_clock::now();
            last = u;
            if (std::chrono::steady_clock::now() - still >= std::chrono::seconds(5))
                return last;
        }
        return Usage{};
    }

    // Polls until threads and descriptors are back at or below base.
    bool Returned(const Usage &base, Usage *now)
    {
        return WaitUntil(
            [&] {
                *now = Measure(app);
                return now->threads <= base.threads && now->fds <= base.fds;
            },
            120000);
    }

    std::string ns, uid, logPath;
    bool made = false;
    pid_t app = -1;
    std::unique_ptr<Peer> master;
};

TEST_F(Churn, ThreadsDescriptorsAndMemoryReturnAfterKilledViewersAndClosedRtspClients)
{
    // Registered and serving RTSP (one client played). A few clients first
    // bring in what only the first ones start (encoder readers, buffers,
    // allocator arenas), then the counts that held still are the base.
    ASSERT_TRUE(WaitUntil([&] { return PlayRtspClients(1, 1) == 1; }, 60000)) << ReadFile(logPath);
    ASSERT_EQ(KillViewers(8, 4), 8);
    ASSERT_EQ(PlayRtspClients(8, 4), 8);
    const Usage base = Settled();
    ASSERT_GT(base.threads, 0) << "threads and descriptors never held still: " << Text(Measure(app));
    printf("base: %s\n", Text(base).c_str());
    Usage now;

    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(KillViewers(200, 4), 200);
    const Usage afterViewers = Measure(app);
    ASSERT_EQ(PlayRtspClients(200, 4), 200);
    printf("churn took %.0f s; right after the viewers: %s, after the RTSP clients: %s\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), Text(afterViewers).c_str(),
           Text(Measure(app)).c_str());
    EXPECT_TRUE(Returned(base, &now)) << "after the churn: " << Text(now) << ", base " << Text(base)
                                      << "; more:" << Extra(base, now);
    printf("after: %s\n", Text(now).c_str());
    // Resident memory grew 8 to 11 MB over the churn in runs at the test
    // picture (and about 1 MB of it over the 200 viewers alone). A heap
    // profile (heaptrack attached after the first clients) holds no
    // allocation that grows with the clients: most of the growth is live
    // heap of the H.265 encoder, which keeps a cost table for each
    // quantiser it meets (about 65 kB each, allocated once for the process,
    // so bounded), and the rest glibc's arenas keeping freed memory. A
    // session left behind costs at least its buffers and thread stack
    // (well over 50 kB): 400 of them would pass 20 MB.
    constexpr long kMostGrowthKb = 20 * 1024;
    EXPECT_LE(now.rssKb - base.rssKb, kMostGrowthKb) << "base " << Text(base) << ", after " << Text(now);
}

} // namespace
