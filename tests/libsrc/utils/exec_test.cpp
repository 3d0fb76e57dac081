#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "exec_cmd_msg.h"
#include "exec_queue.h"
#include "executor_fixture.h"
#include "mid_utils.h"
#include "root_path.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> CaptureFilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("message", 0) == 0)
            names.push_back(e.path().filename());
    return names;
}

} // namespace

using RunnerTest = ExecutorTest;

TEST_F(RunnerTest, CommandsReachStandinsAndTheirLog)
{
    ASSERT_TRUE(StartExecutor());
    int found = -1;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("ifconfig eth0 up", "", &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("route add default gw 192.168.1.1 eth0"), 0);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("killall -9 udhcpc; mkfs.vfat -F 32 /dev/mmcblk0p1"), 0);
    EXPECT_EQ(StandinsLog(),
              "ifconfig eth0 up\n"
              "route add default gw 192.168.1.1 eth0\n"
              "killall -9 udhcpc\n"
              "mkfs.vfat -F 32 /dev/mmcblk0p1\n");
}

struct CaptureCase {
    const char *cmd;
    const char *pattern;
    int status;
    int found;
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.cmd) << " pattern " << ::testing::PrintToString(c.pattern);
}

class CaptureTest : public ExecutorTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, StatusAndPatternSearch)
{
    ASSERT_TRUE(StartExecutor());
    const CaptureCase &c = GetParam();
    int found = -1;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(c.cmd, c.pattern, &found), c.status) << c.cmd;
    EXPECT_EQ(found, c.found) << c.cmd << " / " << (c.pattern ? c.pattern : "(null)");
    EXPECT_TRUE(CaptureFilesIn(Path("/tmp")).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureTest, ::testing::Values(
    CaptureCase{"ifconfig eth0", "HWaddr", 0, 1},
    CaptureCase{"ifconfig eth0", "no such text", 0, 0},
    CaptureCase{"iwlist wlan0 scan", "ESSID:\"Neighbour\"", 0, 1},
    CaptureCase{"wpa_cli -i wlan0 status", "wpa_state=COMPLETED", 0, 1},
    CaptureCase{"printf 'a\\nb\\nthird line\\n'", "third", 0, 1},
    CaptureCase{"echo 'it''s quoted' && echo 100%", "100%", 0, 1},
    CaptureCase{"(echo found-but-failed; exit 3)", "found-but-failed", 3, 0},
    CaptureCase{"no_such_tool_here", "x", 127, 0},
    CaptureCase{"true", "TOPARSE", 0, 1},
    CaptureCase{"false", "TOPARSE", 1, 0},
    CaptureCase{"echo text", "", 0, 0},
    CaptureCase{"echo text", nullptr, 0, 0},
    CaptureCase{"kill -9 $$", "", 137, 0}),
    [](const ::testing::TestParamInfo<CaptureCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(RunnerTest, FailedCommandNeverReportsAnEarlierCapture)
{
    ASSERT_TRUE(StartExecutor());
    int found = 0;
    ASSERT_EQ(MID_UTILS_EXEC_CMD_EX("echo marker", "marker", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("exit 1", "marker", &found), 1);
    EXPECT_EQ(found, 0);
    // No capture for TOPARSE: no file exists under tmp while it runs.
    std::string noFile = "test -z \"$(ls " + Path("/tmp") + " | grep message)\"";
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(noFile.c_str(), "TOPARSE", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(CaptureFilesIn(Path("/tmp")).empty());
}

TEST_F(RunnerTest, CaptureFileIsPrivateAndUnique)
{
    ASSERT_TRUE(StartExecutor());
    int found = 0;
    // The command looks at its own capture file while it writes to it.
    std::string cmd = "stat -c 'mode=%a' " + Path("/tmp") + "/message.*";
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(cmd.c_str(), "mode=600", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(fs::exists(Path("/tmp/message.txt")));
}

TEST_F(RunnerTest, ConcurrentCallersGetTheirOwnStatusAndOutput)
{
    ASSERT_TRUE(StartExecutor());
    constexpr int kThreads = 8, kCalls = 10;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kCalls; ++i) {
                int want = (t + i) % 4;
                std::string tok = "tok-" + std::to_string(t) + "-" + std::to_string(i);
                std::string cmd = "(echo " + tok + "; exit " + std::to_string(want) + ")";
                int found = -1;
                int status = MID_UTILS_EXEC_CMD_EX(cmd.c_str(), tok.c_str(), &found);
                if (status != want || found != (want == 0 ? 1 : 0))
                    ++wrong;
                // Someone else's token must never show in this caller's capture.
                std::string other = "tok-" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(i);
                if (MID_UTILS_EXEC_CMD_EX(("echo " + tok).c_str(), other.c_str(), &found) != 0 || found != 0)
                    ++wrong;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RunnerTest, LinesThatDoNotFitAreRefused)
{
    ASSERT_TRUE(StartExecutor());
    const int max = MID_UTILS_ExecCmdMaxLen();
    ASSERT_GT(max, 250);
    std::string fits = "echo " + std::string(max - 5, 'x');
    int found = -1;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(fits.c_str(), "", &found), 0);
    std::string tooLong = "ifconfig " + std::string(max - 8, 'y');
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(tooLong.c_str(), "", &found), -1);
    EXPECT_EQ(found, 0);
    // The capture redirect counts too.
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX(fits.c_str(), "x", &found), -1);
    EXPECT_EQ(StandinsLog().find("yyy"), std::string::npos);
}

TEST_F(RunnerTest, NoExecutorGivesAnErrorInBoundedTime)
{
    auto start = std::chrono::steady_clock::now();
    int found = -1;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("ifconfig eth0 up", "TOPARSE", &found), -1);
    EXPECT_EQ(found, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(RunnerTest, ExecutorDyingMidCommandGivesAnErrorAtTheReplyLimit)
{
    // Killed, the executor leaves its queue behind: only the limit ends the wait.
    const int before = MID_UTILS_SetExecReplyLimit(2000);
    ASSERT_TRUE(StartExecutor());
    std::thread killer([this] {
        std::this_thread::sleep_for(300ms);
        KillExecutor();
    });
    auto start = std::chrono::steady_clock::now();
    std::string cmd = "echo $$ > " + Path("/tmp/cmd.pid") + "; exec sleep 60";
    EXPECT_EQ(MID_UTILS_EXEC_CMD(cmd.c_str()), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    killer.join();
    MID_UTILS_SetExecReplyLimit(before);
    // The orphaned command, when it got to run.
    std::ifstream pidFile(Path("/tmp/cmd.pid"));
    pid_t cmdPid = 0;
    if (pidFile >> cmdPid && cmdPid > 0)
        kill(cmdPid, SIGKILL);
}

TEST_F(RunnerTest, StoppedExecutorRemovesItsQueue)
{
    ASSERT_TRUE(StartExecutor());
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    int qid = msgget(ExecQueueKey(), 0);
    ASSERT_NE(qid, -1);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600);
    EXPECT_EQ(StopExecutor(), 0);
    EXPECT_EQ(msgget(ExecQueueKey(), 0), -1);
}

namespace {

// True while thread `tid` of this process sleeps in the kernel, as a caller
// does between two looks at the queue.
bool ThreadSleeps(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return f >> nr && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep);
}

} // namespace

TEST_F(RunnerTest, QueueOpenToOthersIsNeverUsed)
{
    // Someone else's queue at the root's key, open to everyone.
    int foreign = -1;
    for (int i = 0; i < 8 && foreign == -1; i++)
        if ((foreign = msgget(ExecQueueKey(), IPC_CREAT | IPC_EXCL | 0666)) == -1 && errno == EEXIST)
            RootRenewProfile();
    ASSERT_NE(foreign, -1);
    EXPECT_EQ(ExecQueueOpen(), -1);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), -1);

    // The executor moves the root to a key of its own: a profile file of its
    // own (the key comes from the file's inode), put in place of the one
    // whose key names the foreign queue. The test keeps that one.
    const std::string profile = Path("/etc/profile"), foreignProfile = Path("/etc/profile.foreign"),
                      ownProfile = Path("/etc/profile.own");
    const int foreignKey = ExecQueueKey();
    ASSERT_EQ(link(profile.c_str(), foreignProfile.c_str()), 0);
    ASSERT_TRUE(StartExecutor());
    EXPECT_NE(ExecQueueKey(), foreignKey);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);

    // A caller that met the foreign queue before the move (camapp starts
    // beside its executor) waits for the move like for a queue not there
    // yet, instead of failing. The move is played again here, the executor
    // being up already (an instrumented one on a loaded machine takes longer
    // to start than a caller waits, 6-9 s seen under ThreadSanitizer): the
    // root's profile is the foreign key's again until the caller has looked
    // and waits, then the executor's.
    ASSERT_EQ(link(profile.c_str(), ownProfile.c_str()), 0);
    ASSERT_EQ(rename(foreignProfile.c_str(), profile.c_str()), 0);
    ASSERT_EQ(ExecQueueKey(), foreignKey);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int status = -2;
    std::thread caller([&] {
        tid = gettid();
        status = MID_UTILS_EXEC_CMD("true");
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && !(tid != 0 && ThreadSleeps(tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const bool moved = rename(ownProfile.c_str(), profile.c_str()) == 0;
    caller.join();
    ASSERT_TRUE(moved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(foreign, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_lspid, 0) << "a request went to the foreign queue";
    msgctl(foreign, IPC_RMID, nullptr);
}

TEST_F(RunnerTest, SecondExecutorOnOneRootRefusesToStart)
{
    ASSERT_TRUE(StartExecutor());
    int status = 0;
    RunCapture(BinDir() + "/camapp-exec 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
}

// Stands in for the executor to send replies of its own choosing.
class FakeExecutor {
public:
    explicit FakeExecutor(std::string reply) : reply_(std::move(reply))
    {
        qid_ = ExecQueueCreate();
        thread_ = std::thread([this] {
            ExecServerMsg req{};
            if (msgrcv(qid_, &req, sizeof req.mtext, kExecServerRequestType, 0) < 0)
                return;
            request_ = req.mtext;
            ExecServerMsg rep{};
            rep.mtype = ExecReplyTypeOf(req);
            snprintf(rep.mtext, sizeof rep.mtext, "%s", reply_.c_str());
            msgsnd(qid_, &rep, sizeof rep.mtext, 0);
        });
    }
    ~FakeExecutor()
    {
        thread_.join();
        msgctl(qid_, IPC_RMID, nullptr);
    }
    std::string request_;

private:
    std::string reply_;
    int qid_ = -1;
    std::thread thread_;
};

TEST_F(RunnerTest, OnlyNumericRepliesCount)
{
    const struct {
        const char *reply;
        int status;
    } cases[] = {{"0", 0}, {"2", 2}, {"abc", -1}, {"", -1}, {"0x", -1}, {"12 ", -1}};
    for (const auto &c : cases) {
        int found = -1;
        int status;
        {
            FakeExecutor fake(c.reply);
            status = MID_UTILS_EXEC_CMD_EX("true", "TOPARSE", &found);
        }
        EXPECT_EQ(status, c.status) << "reply '" << c.reply << "'";
        EXPECT_EQ(found, c.status == 0 ? 1 : 0) << "reply '" << c.reply << "'";
    }
}

TEST_F(RunnerTest, RebootStandinRecordsAndStopsTheProgram)
{
    ASSERT_TRUE(StartExecutor());
    pid_t app = fork();
    if (app == 0) {
        execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    FILE *f = fopen(Path("/tmp/camapp.pid").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d\n", app);
    fclose(f);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("sync; reboot"), 0);
    int st = 0;
    ASSERT_EQ(waitpid(app, &st, 0), app);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_TRUE(fs::exists(Path("/tmp/reboot.request")));
    EXPECT_NE(StandinsLog().find("sync\nreboot\n"), std::string::npos);
}

TEST_F(RunnerTest, StandinOutputCanBeSteeredByTests)
{
    ASSERT_TRUE(StartExecutor());
    fs::create_directories(Path("/tmp/standins"));
    RunCapture("echo 'Cell 01 ESSID:\"Lab\"' > " + Path("/tmp/standins/iwlist.out"));
    RunCapture("echo 4 > " + Path("/tmp/standins/hostapd.status"));
    int found = 0;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("iwlist wlan0 scan", "ESSID:\"Lab\"", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("hostapd /data/wifi/hostapd.conf -B"), 4);
}

// The program's link-state reads (cat of a simulated interface's operstate)
// print the file as cat does, byte for byte; with anything else to read, or
// an interface the root does not simulate, the real cat runs (its error and
// status for a missing file).
TEST_F(RunnerTest, CatStandinPrintsLinkStatesAsCatDoes)
{
    ASSERT_TRUE(StartExecutor());
    const std::string eth = Path("/sys/class/net/eth0");
    fs::create_directories(eth);
    std::ofstream(eth + "/admin") << "up\n";
    std::ofstream(eth + "/carrier") << "1\n";
    std::ofstream(eth + "/link_seen") << "up 1\n";
    std::ofstream(eth + "/operstate") << " up \\t\nlast";
    std::ofstream(Path("/tmp/plain")) << "plain\n";
    struct Read {
        const char *line;
        int status;
        std::string out;
    };
    const Read reads[] = {
        {"cat sys/class/net/eth0/operstate", 0, " up \\t\nlast"},
        {"cat sys/class/net/eth0/operstate sys/class/net/eth0/operstate", 0, " up \\t\nlast up \\t\nlast"},
        {"cat tmp/plain sys/class/net/eth0/operstate", 0, "plain\n up \\t\nlast"},
        {"cat sys/class/net/eth9/operstate", 1, "/bin/cat: sys/class/net/eth9/operstate: No such file or directory\n"},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(MID_UTILS_EXEC_CMD((std::string(r.line) + " > tmp/read.out 2>&1").c_str()), r.status);
        EXPECT_EQ(ReadFile(Path("/tmp/read.out")), r.out);
    }
    // A read is not logged.
    EXPECT_EQ(StandinsLog(), "");
}

TEST_F(RunnerTest, DateStandinNeverSetsTheClock)
{
    ASSERT_TRUE(StartExecutor());
    int found = 0;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("date +%Y", "20", &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("date -s '2001-01-01 00:00:00' && date +%Y", "2001", &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_NE(StandinsLog().find("date -s 2001-01-01 00:00:00\n"), std::string::npos);
}

TEST_F(RunnerTest, ProcessesPreparingOneRootAgreeOnTheQueue)
{
    const std::string shared = Path("/shared");
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
        pid_t p = fork();
        if (p == 0) {
            setenv("CAMAPP_ROOT", shared.c_str(), 1);
            _exit(RootPrepare() == 0 ? ExecQueueKey() & 0x7f : 255);
        }
        kids.push_back(p);
    }
    std::set<int> keys;
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        keys.insert(WEXITSTATUS(st));
    }
    setenv("CAMAPP_ROOT", shared.c_str(), 1);
    int key = ExecQueueKey();
    setenv("CAMAPP_ROOT", root.c_str(), 1);
    EXPECT_EQ(keys, std::set<int>{key & 0x7f});
    int leftovers = 0;
    for (auto &e : fs::directory_iterator(shared + "/etc"))
        leftovers += e.path().filename() != "profile";
    EXPECT_EQ(leftovers, 0);
}

TEST_F(RunnerTest, StoppingTheExecutorEndsItsRunningCommand)
{
    ASSERT_TRUE(StartExecutor());
    int status = 0;
    std::thread caller([&status] { status = MID_UTILS_EXEC_CMD("sleep 60"); });
    std::this_thread::sleep_for(500ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopExecutor(), 0);
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(status, 0);
}

// Started in a script's background (scripts/run), the executor inherits SIGINT
// ignored: a Ctrl-C, which reaches the terminal's whole process group, leaves
// it serving camapp, which still runs lines while it stops; the script's
// SIGTERM ends it afterwards.
TEST_F(RunnerTest, CtrlCLeavesAnExecutorStartedWithItIgnoredServing)
{
    ASSERT_TRUE(StartExecutor({}, {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"}));
    int status = -1;
    std::thread caller([&status] { status = MID_UTILS_EXEC_CMD("sleep 1"); });
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGINT);
    caller.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    EXPECT_EQ(StopExecutor(), 0);
}

TEST_F(RunnerTest, SlowLineHoldsUpNoOtherCaller)
{
    const int before = MID_UTILS_SetExecReplyLimit(20000);
    ASSERT_TRUE(StartExecutor());
    std::atomic<bool> slowDone{false};
    int slowStatus = -1;
    std::thread slow([&] {
        slowStatus = MID_UTILS_EXEC_CMD("while [ ! -f tmp/go ]; do sleep 0.05; done");
        slowDone = true;
    });
    // Lines run one at a time would leave these waiting behind the slow one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    EXPECT_FALSE(slowDone.load());
    std::ofstream(Path("/tmp/go")).put('\n');
    slow.join();
    EXPECT_EQ(slowStatus, 0);
    MID_UTILS_SetExecReplyLimit(before);
}

TEST_F(RunnerTest, LineOverTheLimitIsKilledWithWhatItStarted)
{
    ASSERT_TRUE(StartExecutor({"--limit", "2"}));
    // The limit counts from the line's start: on a loaded machine (load 90
    // on 8 cores) the shell did not always start its child and name it
    // within a second. Such a run pins nothing, so the line runs again.
    pid_t child = 0;
    for (int run = 0; run < 10 && child <= 0; ++run) {
        fs::remove(Path("/tmp/child.pid"));
        EXPECT_EQ(MID_UTILS_EXEC_CMD("sleep 60 & echo $! > tmp/child.pid; wait"), 137);
        std::ifstream pidFile(Path("/tmp/child.pid"));
        if (!(pidFile >> child))
            child = 0;
    }
    ASSERT_GT(child, 0) << "the shell never started its child within the limit";
    // Killed with its group; the executor reaps nothing of it, so wait for it
    // to leave the process table as a zombie of init or disappear.
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        gone = !(stat >> pid >> comm >> state) || state == "Z";
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

namespace {

// A pid that no process has any more.
pid_t GonePid()
{
    pid_t p = fork();
    if (p == 0)
        _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

size_t QueuedMessages()
{
    msqid_ds ds{};
    int qid = ExecQueueOpen();
    return qid != -1 && msgctl(qid, IPC_STAT, &ds) == 0 ? ds.msg_qnum : SIZE_MAX;
}

} // namespace

TEST_F(RunnerTest, CallersThatDiedLeaveNoRepliesBehind)
{
    const int before = MID_UTILS_SetExecReplyLimit(10000);
    ASSERT_TRUE(StartExecutor());
    const long goneType = static_cast<long>(GonePid()) << 20;
    int qid = ExecQueueOpen();
    ASSERT_NE(qid, -1);
    // More requests than the queue holds replies, from a caller that is gone.
    constexpr int kRequests = 80;
    for (int i = 0; i < kRequests; ++i) {
        ExecServerMsg req{};
        req.mtype = kExecServerRequestType;
        int n = snprintf(req.mtext, sizeof req.mtext, "echo >> tmp/done");
        snprintf(req.mtext + n + 1, sizeof req.mtext - n - 1, "@%ld", goneType | i);
        ASSERT_EQ(msgsnd(qid, &req, sizeof req.mtext, 0), 0);
    }
    for (int i = 0; i < 200 && QueuedMessages() != 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    EXPECT_EQ(QueuedMessages(), 0u);
    MID_UTILS_SetExecReplyLimit(before);
}

TEST_F(RunnerTest, RepliesLeftByCallersThatDiedArePurged)
{
    const int before = MID_UTILS_SetExecReplyLimit(60000);
    ASSERT_TRUE(StartExecutor());
    const long goneType = static_cast<long>(GonePid()) << 20;
    int qid = ExecQueueOpen();
    ASSERT_NE(qid, -1);
    // Replies sent before their callers died fill the queue to the brim.
    int stale = 0;
    for (;; ++stale) {
        ExecServerMsg rep{};
        rep.mtype = goneType | stale;
        snprintf(rep.mtext, sizeof rep.mtext, "0");
        if (msgsnd(qid, &rep, sizeof rep.mtext, IPC_NOWAIT) != 0)
            break;
    }
    ASSERT_GT(stale, 10);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("true"), 0);
    EXPECT_EQ(QueuedMessages(), 0u);
    MID_UTILS_SetExecReplyLimit(before);
}

TEST_F(RunnerTest, TarStandinStaysInsideTheRoot)
{
    ASSERT_TRUE(StartExecutor());
    // The archive's one file and a folder outside the root bear names only
    // this test makes (from the root's own): a refused line that ran anyway
    // would leave that file in /tmp or beside the root, or make the folder.
    const std::string name = fs::path(root).filename().string();
    const std::string member = "member-" + name, outside = Path("/../" + name + "-outside");
    ASSERT_EQ(MID_UTILS_EXEC_CMD(("mkdir -p tmp/src tmp/out && echo data > tmp/src/" + member +
                                  " && tar -cf tmp/a.tar -C tmp/src " + member)
                                     .c_str()),
              0);
    EXPECT_EQ(MID_UTILS_EXEC_CMD("tar -xf tmp/a.tar -C tmp/out"), 0);
    EXPECT_TRUE(fs::exists(Path("/tmp/out/" + member)));
    for (const std::string &args :
         std::vector<std::string>{"-xf tmp/a.tar -C/tmp", "-xf tmp/a.tar --directory=/tmp", "-xf tmp/a.tar -C /tmp",
                                  "-xf tmp/a.tar --directory " + outside, "-xf tmp/a.tar -C ..",
                                  "-xf tmp/a.tar -C tmp/../..", "-xvC/tmp -f tmp/a.tar", "-xf /tmp/none.tar"}) {
        EXPECT_EQ(MID_UTILS_EXEC_CMD(("tar " + args).c_str()), 2) << args;
    }
    for (const std::string &dir : {std::string("/tmp"), fs::path(root).parent_path().string()})
        EXPECT_FALSE(fs::exists(dir + "/" + member)) << dir;
    EXPECT_FALSE(fs::exists(outside));
}

// Lines name the root's files relative to it: a root as long as a whole line
// leaves every line as short as on the device.
TEST_F(RunnerTest, LongRootKeepsLinesShortAndRunsThemInsideTheRoot)
{
    const std::string longRoot =
        root + "/" + std::string(90, 'a') + "/" + std::string(90, 'b') + "/" + std::string(90, 'c');
    ASSERT_GT(longRoot.size(), static_cast<size_t>(MID_UTILS_ExecCmdMaxLen()));
    setenv("CAMAPP_ROOT", longRoot.c_str(), 1);
    ASSERT_EQ(RootPrepare(), 0);
    ASSERT_TRUE(StartExecutor());
    int found = 0;
    EXPECT_EQ(MID_UTILS_EXEC_CMD_EX("pwd", longRoot.c_str(), &found), 0);
    EXPECT_EQ(found, 1);
    const std::string toFile = "echo ok > " + RootCmdPath("/tmp/out.txt");
    EXPECT_EQ(MID_UTILS_EXEC_CMD(toFile.c_str()), 0);
    std::ifstream f(longRoot + "/tmp/out.txt");
    std::string line;
    EXPECT_TRUE(std::getline(f, line) && line == "ok");
}
