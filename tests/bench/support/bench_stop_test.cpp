// A benchmark stopped halfway (Ctrl-C, a kill) by SIGINT or SIGTERM ends the
// programs it started and removes what it made before it ends by that
// signal: its temporary folder (TMPDIR, a folder of the test's own) is
// empty again and nothing that was started from it still runs. A card of
// 100,000 recordings left behind was hundreds of MB of /tmp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct StopCase {
    const char *name;
    const char *bench;
    int sig;
    size_t entries; // under TMPDIR once it is at its work: then it is stopped
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.bench << " " << strsignal(c.sig); }

// Files and folders under dir (0 when it cannot be read).
size_t Entries(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n++;
    return n;
}

// Processes whose environment names dir: started from the benchmark, which
// gave each of them TMPDIR.
std::vector<std::string> StartedFrom(const std::string &dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &p : fs::directory_iterator("/proc", ec)) {
        const std::string pid = p.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid()))
            continue;
        if (ReadFile(p.path() / "environ").find("TMPDIR=" + dir) != std::string::npos)
            found.push_back(pid + " " + ReadFile(p.path() / "comm"));
    }
    return found;
}

class BenchStop : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override
    {
        std::string tmpl = fs::temp_directory_path() / "bench-stop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        tmp = tmpl;
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    std::string tmp;
    pid_t pid = -1;
};

TEST_P(BenchStop, LeavesNothingBehind)
{
    const StopCase &c = GetParam();
    const std::string program = BinDir() + "/" + c.bench, log = tmp + ".log";
    pid = fork();
    if (pid == 0) {
        // As a shell starts it: the stop signals at their defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        setenv("TMPDIR", tmp.c_str(), 1);
        freopen(log.c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool working = false;
    while (!working && std::chrono::steady_clock::now() < until && waitpid(pid, &status, WNOHANG) == 0) {
        working = Entries(tmp) >= c.entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(working) << Entries(tmp) << " entries\n" << ReadFile(log);
    kill(pid, c.sig);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    fs::remove(log);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_EQ(Entries(tmp), 0u) << fs::recursive_directory_iterator(tmp)->path();
    EXPECT_EQ(StartedFrom(tmp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Benches, BenchStop,
                         ::testing::Values(StopCase{"RecordDeleteInterrupted", "bench_record_delete", SIGINT, 200},
                                           StopCase{"RecordDeleteTerminated", "bench_record_delete", SIGTERM, 200},
                                           // its input being made by ffmpeg, a child of a shell of its own
                                           StopCase{"TsMuxWhileFfmpegEncodes", "bench_ts_mux", SIGTERM, 2},
                                           // a child benchmark holding a sandbox root of its own
                                           StopCase{"DetectWithItsChild", "bench_detect", SIGTERM, 3},
                                           StopCase{"Mp4MuxInterrupted", "bench_mp4_mux", SIGINT, 1},
                                           StopCase{"OnvifAcceptServing", "bench_onvif_accept", SIGTERM, 1}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

} // namespace
