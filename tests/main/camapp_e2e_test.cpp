// camapp and camapp-exec together in a sandbox root for a few seconds: the
// settings and identity files, the named threads, the periodic cache drop
// and the stream rings, then a clean stop; and `make run`'s script on a fresh
// root, stopped as a Ctrl-C stops it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "ntp_responder.h"
#include "test_support.h"

namespace {

bool WaitFor(const std::function<bool()> &cond, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return cond();
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

} // namespace

class CamappE2E : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
    }
    void TearDown() override
    {
        KillCamapp(&app);
        ExecutorTest::TearDown();
    }
    // netns: the named network namespace to run in; by default (as root) a
    // new one of camapp's own.
    void StartApp(const std::string &netns = "")
    {
        logPath = Path("/tmp/camapp.out");
        app = SpawnCamapp(root, logPath, netns);
        ASSERT_GT(app, 0);
    }
    // Signals camapp and returns its exit status (-1 when it did not end).
    int Stop(int sig)
    {
        kill(app, sig);
        int st = 0;
        bool ended = WaitFor([&] { return waitpid(app, &st, WNOHANG) == app; }, 20);
        app = -1;
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string Threads() { return RunCapture("ps -T -o comm= -p " + std::to_string(app)); }
    std::string Out() { return ReadFile(logPath); }

    pid_t app = -1;
    std::string logPath;
};

TEST_F(CamappE2E, StartsFillsAndStops)
{
    StartApp();
    const char *files[] = {"/data/config/SystemCfg.CFG", "/data/config/NetCfgParam.CFG", "/data/config/VideoCfg.CFG",
                           "/data/config/Alarm.CFG",     "/data/DeviceCfg.CFG",          "/data/uid_mac/random_uid",
                           "/data/uid_mac/random_mac",   "/tmp/camapp.pid"};
    for (const char *f : files)
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Path(f)); }, 30)) << f << "\n" << Out();
    EXPECT_EQ(ReadFile(Path("/tmp/camapp.pid")), std::to_string(app) + "\n");
    std::string uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
    EXPECT_NE(ReadFile(Path("/data/config/SystemCfg.CFG")).find(uid), std::string::npos);

    // Named threads of the modules started so far.
    EXPECT_TRUE(WaitFor([&] { return Threads().find("SDCard_Manage") != std::string::npos; }, 30)) << Threads();

    // The first cache drop comes on the 11th pass of the loop (about 5.5 s).
    EXPECT_TRUE(WaitFor([&] { return Count(StandinsLog(), "sync") >= 1; }, 60)) << StandinsLog();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(Path("/proc/sys/vm/drop_caches")) == "3\n"; }, 30));
    EXPECT_NE(Out().find("Main daemon end"), std::string::npos);
    EXPECT_NE(ReadFile(Path("/data/ipc.log")).find("systen start running"), std::string::npos);
    // The lines said before the settings are loaded are in the file log too.
    EXPECT_NE(ReadFile(Path("/data/ipc.log")).find("camapp started, root"), std::string::npos);
    EXPECT_NE(ReadFile(Path("/data/ipc.log")).find("first start: no settings stored yet"), std::string::npos);
    // Each drop comes with a report of the frames written per stream.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(Path("/tmp/streams.status")).find("main video=") == 0; }, 30))
        << ReadFile(Path("/tmp/streams.status"));
    // The media pipeline fills all three rings.
    auto filled = [&] {
        std::istringstream in(ReadFile(Path("/tmp/streams.status")));
        std::string line;
        int streams = 0;
        while (std::getline(in, line)) {
            size_t pos = line.find("total_video=");
            if (pos != std::string::npos && std::stoul(line.substr(pos + 12)) > 0)
                streams++;
        }
        return streams == 3;
    };
    EXPECT_TRUE(WaitFor(filled, 60)) << ReadFile(Path("/tmp/streams.status"));
    // The watchdog is enabled with its 60 s time-out and fed with the cache drop.
    // (one feed per cache drop so far: how many by now depends on the machine's load)
    const std::string wdog = ReadFile(Path("/tmp/watchdog.state"));
    EXPECT_EQ(wdog.substr(0, 27), "enabled=1 timeout=60 feeds=") << Out();
    EXPECT_GE(atoi(wdog.c_str() + std::min<size_t>(27, wdog.size())), 1) << wdog;
    // The stand-ins report a wired link: the supervisor asks once for the
    // RTSP and ONVIF servers, and the loop starts them once.
    EXPECT_TRUE(WaitFor([&] { return Count(Out(), "app rtsp server init") >= 1; }, 60)) << Out();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // a few more passes
    EXPECT_EQ(Count(Out(), "app rtsp server init"), 1u) << Out();

    EXPECT_EQ(Stop(SIGINT), 0) << Out();
    EXPECT_FALSE(std::filesystem::exists(Path("/tmp/camapp.pid")));
}

// Two cameras on one root (a second `make run` beside the first): the second
// ends at once, saying which camapp runs there, before it touches anything
// of the root's; the first one's open recording is neither renamed nor
// indexed under it, and the pid file still names the first.
TEST_F(CamappE2E, ASecondCamappOnTheRootRefusesAndTouchesNothing)
{
    namespace fs = std::filesystem;
    std::ofstream(Path("/dev/mmcblk0")).flush();
    std::ofstream(Path("/dev/mmcblk0p1")).flush();
    fs::create_directories(Path("/tmp/standins"));
    std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    auto recordings = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(Path("/mnt/sdcard/video"), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".mp4")
                names.insert(it->path().string());
        return names;
    };
    auto open = [&] {
        for (const std::string &name : recordings())
            if (name.find("-000000-") != std::string::npos)
                return name;
        return std::string();
    };
    StartApp();
    ASSERT_TRUE(WaitWhileCamappRuns(
        app, [&] { return !open().empty(); }, std::chrono::seconds(120)))
        << Out();
    const std::string writing = open();
    const std::set<std::string> before = recordings();

    const std::string secondOut = Path("/tmp/second.out");
    const auto started = std::chrono::steady_clock::now();
    pid_t second = SpawnCamapp(root, secondOut);
    ASSERT_GT(second, 0);
    int st = 0;
    const bool ended = WaitFor([&] { return waitpid(second, &st, WNOHANG) == second; }, 15);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!ended)
        KillCamapp(&second);
    ASSERT_TRUE(ended) << "the second camapp still runs after 15 s\n" << ReadFile(secondOut);
    printf("second camapp on the root: status %d after %lld ms\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
           static_cast<long long>(ms));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    EXPECT_EQ(ReadFile(secondOut),
              "camapp: another camapp (pid " + std::to_string(app) + ") runs on " + root + ": not started\n");
    EXPECT_EQ(ReadFile(Path("/tmp/camapp.pid")), std::to_string(app) + "\n");
    EXPECT_TRUE(fs::exists(writing)) << writing;
    EXPECT_EQ(recordings(), before);
    EXPECT_EQ(ReadFile(Path("/data/ipc.log")).find("unfinished recording"), std::string::npos);

    // The first one runs on, and its stop removes its pid file.
    EXPECT_TRUE(CamappRunning(app));
    EXPECT_EQ(Stop(SIGINT), 0) << Out();
    EXPECT_FALSE(fs::exists(Path("/tmp/camapp.pid")));
}

// A motion grid cut short (a full flash, a write that never ended): the start
// selects every cell rather than none, writes the grid back with its copy and
// says so on the console and in ipc.log, though the settings load before the
// camera's other modules start.
TEST_F(CamappE2E, ShortMotionGridIsReplacedAndSaidInTheFileLog)
{
    int st = -1;
    RunCapture("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only 2>&1", &st);
    ASSERT_EQ(st, 0);
    const std::string grid = Path("/data/config/MdAreaCfg.bin");
    std::filesystem::resize_file(grid, 100);
    std::filesystem::remove(grid + ".bak");
    std::filesystem::remove(Path("/data/ipc.log"));
    StartApp();
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(Path("/data/ipc.log")).find("systen start running") != std::string::npos; }, 60))
        << Out();
    EXPECT_EQ(ReadFile(grid), std::string(216, '\xff'));
    EXPECT_EQ(ReadFile(grid + ".bak"), std::string(216, '\xff'));
    EXPECT_EQ(std::filesystem::file_size(grid + ".bad"), 100u);
    const std::string log = ReadFile(Path("/data/ipc.log"));
    for (const char *line : {"camapp started, root", "MdAreaCfg.bin cannot be read as settings: moved aside",
                             "no motion grid in MdAreaCfg.bin or its copy: every cell selected"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_NE(Out().find(line), std::string::npos) << line << "\n" << Out();
    }
    EXPECT_EQ(Stop(SIGINT), 0) << Out();
}

// A firmware download or upload cut short by the program's end (killed, or
// the power gone) leaves its package unfinished: the next start removes it.
// A checked package stays for the boot loader.
TEST_F(CamappE2E, StartRemovesAnUnfinishedUpdatePackage)
{
    std::filesystem::create_directories(Path("/data"));
    const std::string checked = Path("/data/dravelpak-" + std::string(32, 'c') + ".zip");
    std::ofstream(Path("/data/update.zip")) << std::string(327680, 'P');
    std::ofstream(checked) << "checked package";
    StartApp();
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(Path("/data/ipc.log")).find("systen start running") != std::string::npos; }, 60))
        << Out();
    EXPECT_FALSE(std::filesystem::exists(Path("/data/update.zip")));
    EXPECT_EQ(ReadFile(checked), "checked package");
    EXPECT_EQ(Stop(SIGINT), 0) << Out();
}

TEST_F(CamappE2E, RecordedRebootEndsWithItsStatus)
{
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return Out().find("Main daemon end") != std::string::npos; }, 60)) << Out();
    std::ofstream(Path("/tmp/reboot.request")) << "test\n";
    EXPECT_EQ(Stop(SIGTERM), 3) << Out();
}

// The run script (`make run`) on root in a process group of its own (a
// Ctrl-C reaches all of it), its console in outPath, at the default log
// level; as root in a network namespace of its own. -> its pid.
pid_t StartRunScript(const std::string &root, const std::string &outPath)
{
    const std::string script = SourceDir() + "/scripts/run", build = BuildDir();
    pid_t run = fork();
    if (run == 0) {
        setsid();
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("CAMAPP_ROOT", root.c_str(), 1);
        unsetenv("CAMAPP_LOG_LEVEL");
        setenv("BUILD", build.c_str(), 1);
        if (geteuid() == 0)
            execl("/usr/bin/unshare", "unshare", "-n", "--", script.c_str(), nullptr);
        execl(script.c_str(), "run", nullptr);
        _exit(127);
    }
    return run;
}

// A new user's first `make run`: the script on an empty root until the cable
// prompt has played (RTSP and P2P started), then a Ctrl-C, which the terminal
// sends to the whole process group. A first start with no settings says so
// once, and nothing it finds missing, nor the stop, is logged as an error.
TEST(CamappFirstRun, FirstStartAndCtrlCLogNoError)
{
    char tmpl[] = "/tmp/camapp-first-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl, outPath = root + ".out";
    pid_t run = StartRunScript(root, outPath);
    ASSERT_GT(run, 0);
    auto out = [&] { return ReadFile(outPath); };
    const bool started =
        WaitFor([&] { return out().find("PlayDir=/app/home/English/cable_con_ok.g711a") != std::string::npos; }, 90);
    kill(-run, SIGINT);
    int st = 0;
    const bool ended = WaitFor([&] { return waitpid(run, &st, WNOHANG) == run; }, 30);
    if (!ended) {
        kill(-run, SIGKILL);
        waitpid(run, &st, 0);
    }
    const std::string text = out();
    EXPECT_TRUE(started) << text;
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << text;
    EXPECT_NE(text.find("camapp stopped"), std::string::npos) << text;
    EXPECT_EQ(Count(text, "first start: no settings stored yet"), 1u) << text;
    for (const char *bad : {"[ERR:]", "not there yet", "No such file", "cannot"})
        EXPECT_EQ(Count(text, bad), 0u) << bad << "\n" << text;
    std::error_code ec;
    if (!::testing::Test::HasFailure()) {
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(outPath, ec);
    }
}

namespace {

// "M-D h:m:s" as the program's log shows a wall-clock second.
std::string LogTime(int64_t sec)
{
    time_t t = static_cast<time_t>(sec);
    tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "[%d-%d %d:%d:%d]", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace

// The time NTP sets is an offset kept under the root and read at start: a
// restarted camapp keeps its time with no server to ask.
TEST_F(CamappE2E, ClockSetByNtpSurvivesRestart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the time server lives in camapp's own network namespace";
    // camapp and the server share a namespace of the test's own, so camapp's
    // first query (as soon as the link is up) finds the server there.
    const std::string ns = "clockptz-" + std::to_string(getpid());
    ASSERT_EQ(system(("ip netns add " + ns).c_str()), 0);
    struct NsGone {
        std::string ns;
        ~NsGone() { [[maybe_unused]] int rc = system(("ip netns delete " + ns).c_str()); }
    } gone{ns};
    constexpr int kPort = 12300;
    constexpr int64_t kAheadUs = 3LL * 86400 * 1000000 + 1234567;
    // Zone 8 (GMT-04:30) shifted from the camera C library's +8.
    const int64_t want = kAheadUs + (-12LL * 3600 - 30 * 60) * 1000000;
    std::filesystem::create_directories(Path("/data/config"));
    std::ofstream(Path("/data/config/SystemCfg.CFG"))
        << R"({"Timezone": {"TimeZone": 8, "NtpServer1": "127.0.0.1:)" << kPort << R"("}})";

    NtpResponder server;
    NtpResponder::Options o;
    o.offsetUs = kAheadUs;
    o.port = kPort;
    o.netns = "/run/netns/" + ns;
    ASSERT_TRUE(server.Start(o));
    StartApp(ns);
    auto offset = [&] { return atoll(ReadFile(Path("/etc/clock_offset")).c_str()); };
    ASSERT_TRUE(WaitFor([&] { return offset() != 0; }, 60)) << Out();
    EXPECT_NEAR(static_cast<double>(offset()), static_cast<double>(want), 1e6);
    EXPECT_EQ(Stop(SIGINT), 0) << Out();
    server.Stop();

    const int64_t kept = offset();
    const int64_t before = (PcNowUs() + kept) / 1000000;
    StartApp(ns);
    const std::string started = "] systen start running";
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(Path("/data/ipc.log")), started) == 2; }, 30))
        << ReadFile(Path("/data/ipc.log"));
    const int64_t after = (PcNowUs() + kept) / 1000000;
    // The second run's start line carries the camera's time.
    std::string log = ReadFile(Path("/data/ipc.log"));
    size_t end = log.rfind(started);
    std::string line = log.substr(log.rfind('[', end), end - log.rfind('[', end) + 1);
    bool match = false;
    for (int64_t s = before - 1; s <= after + 1 && !match; s++)
        match = line.find(LogTime(s)) != std::string::npos;
    EXPECT_TRUE(match) << line << " not within " << LogTime(before) << ".." << LogTime(after);
    EXPECT_EQ(offset(), kept);
}

// The reset key held on a running camapp: the settings folder is emptied
// once, nothing is written back into it, and the reboot ends the program.
TEST_F(CamappE2E, ResetKeyHeldRestoresFactorySettingsOnce)
{
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return Threads().find("GPIOProc_Thread") != std::string::npos; }, 60)) << Out();
    ASSERT_TRUE(WaitFor([&] { return Out().find("Main daemon end") != std::string::npos; }, 60)) << Out();
    ASSERT_TRUE(std::filesystem::exists(Path("/data/config/SystemCfg.CFG")));
    std::ofstream(Path("/sys/class/gpio-in/reset-key/level_value")) << "0\n";

    int st = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(app, &st, WNOHANG) == app; }, 90)) << Out();
    app = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st << "\n" << Out();
    EXPECT_TRUE(std::filesystem::is_empty(Path("/data/config"))) << Out();
    EXPECT_TRUE(std::filesystem::exists(Path("/data/DeviceCfg.CFG")));
    EXPECT_EQ(Count(ReadFile(Path("/data/ipc.log")), "rm -rf /data/config/*"), 1u);
    EXPECT_EQ(Count(StandinsLog(), "reboot\n"), 1u) << StandinsLog();
}

// `make run` on a fresh root as a person watches it: the console shows the
// camera's events, not its frames. Over the first minute and more, with the
// streams running and the P2P login tried again and again (no master to
// reach here), it prints few lines, the RTSP and ONVIF addresses near the
// top, no per-frame line, the streams' report at their start only, and no
// red line but the failed login's, which says in words what failed and what
// still works, once a minute with the count of tries; <root>/data/ipc.log
// tells the same story (start, link, services, streams).
TEST(CamappFirstRun, ConsoleIsShortAndIpcLogTellsTheStory)
{
    char tmpl[] = "/tmp/camapp-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl, outPath = root + ".out";
    pid_t run = StartRunScript(root, outPath);
    ASSERT_GT(run, 0);
    auto out = [&] { return ReadFile(outPath); };
    auto ipcLog = [&] { return ReadFile(root + "/data/ipc.log"); };
    // Detection has run on many frames (each would have printed lines) once
    // the sub stream, which feeds it, has 250 frames.
    auto subFrames = [&] {
        const std::string status = ReadFile(root + "/tmp/streams.status");
        const size_t second = status.find("second ");
        const size_t pos = second == std::string::npos ? second : status.find("total_video=", second);
        return pos == std::string::npos ? 0 : atoi(status.c_str() + pos + 12);
    };
    const std::string login = "phone app over the internet: the P2P masters cannot be reached";
    const auto start = std::chrono::steady_clock::now();
    // The login's second report, a minute after its first, with the count.
    const bool ran = WaitFor(
        [&] {
            const std::string text = out();
            const size_t first = text.find(login);
            return first != std::string::npos && text.find(login, first + 1) != std::string::npos &&
                   text.find("ONVIF: serving on") != std::string::npos && subFrames() >= 250;
        },
        150);
    kill(-run, SIGINT);
    int st = 0;
    if (!WaitFor([&] { return waitpid(run, &st, WNOHANG) == run; }, 30)) {
        kill(-run, SIGKILL);
        waitpid(run, &st, 0);
    }
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    const std::string text = out(), log = ipcLog();
    ASSERT_TRUE(ran) << text;

    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    EXPECT_LT(lines.size(), 200u) << text;
    auto lineOf = [&](const std::string &what) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(what) != std::string::npos)
                return i + 1;
        return size_t{0};
    };
    const size_t rtsp = lineOf("RTSP: serving on"), onvif = lineOf("ONVIF: serving on");
    EXPECT_TRUE(rtsp > 0 && rtsp <= 100) << rtsp << "\n" << text;
    EXPECT_TRUE(onvif > 0 && onvif <= 100) << onvif << "\n" << text;
    for (const char *perFrame : {"u32Num", "md proc", "have hum move", "FPS:", "mdresult num", "Alarm1 st="})
        EXPECT_EQ(Count(text, perFrame), 0u) << perFrame;
    // Red only for what failed: here the login, with no master to reach (once
    // a minute, however many attempts the loop made), and on a loaded machine
    // a periodic snapshot whose picture took longer than its 1 s. The login's
    // line says what still works, and its second the tries since the first.
    std::vector<std::string> logins;
    for (const std::string &line : lines) {
        if (line.find("\033[0;31m") != std::string::npos || line.find("\033[31") != std::string::npos) {
            if (line.find(login) != std::string::npos)
                logins.push_back(line);
            else
                EXPECT_NE(line.find("TakeSnapFrame"), std::string::npos) << line;
        }
    }
    ASSERT_GE(logins.size(), 2u) << text;
    EXPECT_LE(logins.size(), 1u + minutes.count()) << text;
    for (const std::string &line : logins)
        EXPECT_NE(line.find("the phone app still reaches the camera on the local network"), std::string::npos) << line;
    EXPECT_TRUE(std::regex_search(logins[1], std::regex(R"(\(([2-9]|\d\d+) times since the last report\))")))
        << logins[1];
    // The streams' report: when they start (the third may start a report
    // later), not every few seconds.
    EXPECT_GE(Count(text, "streams: main"), 1u) << text;
    EXPECT_LE(Count(text, "streams: main"), 2u) << text;

    for (const char *story :
         {"systen start running", "cable_con_ok", "Orv_KiteInit", "RTSP: serving on", "streams: main"})
        EXPECT_NE(log.find(story), std::string::npos) << story << "\n" << log;
    // The file takes info and above, never the per-frame lines.
    EXPECT_EQ(Count(log, "md proc"), 0u);
    std::error_code ec;
    if (!::testing::Test::HasFailure()) {
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(outPath, ec);
    }
}
