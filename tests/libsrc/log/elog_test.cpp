/*
 * Checks the file log from outside. The tests start it with loginit or log_sys_init inside a
 * temporary root, write through elog_output or the error macros, then compare the log files and
 * the captured standard output with expected text, sizes and sequence numbers. The log's state
 * belongs to the process and its lock is a System V semaphore kept by the kernel, so the fixture
 * shuts the log down and removes the semaphore after each of its tests. A capture has to begin
 * before the start call for the start messages to be seen.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_log.h"
#include "elog.h"
#include "root_path.h"
#include "stdout_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;

class ElogTest : public TempRoot {
protected:
    // The log is shut down first, so this process no longer needs the lock when its semaphore
    // goes.
    void TearDown() override
    {
        elog_deinit();
        // Semaphores outlive processes: drop the root's one.
        int id = semget(ftok(RootPath("/etc/profile").c_str(), 0x91), 1, 0);
        // With flags 0 semget only looks up an existing semaphore, so a test that never made one
        // gets a negative id and nothing is removed. ftok needs the file to exist, hence the
        // lookup comes before the base class's teardown.
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
        TempRoot::TearDown();
    }
    // A file that cannot be opened reads as an empty string, while Size throws for a missing file.
    std::string Read(const std::string &abs) const
    {
        std::ifstream in(Path(abs));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    uintmax_t Size(const std::string &abs) const { return fs::file_size(Path(abs)); }
    // Writes numbered info lines of about 100 bytes each.
    void WriteLines(int from, int count, const char *who = "p")
    {
        for (int i = from; i < from + count; ++i)
            elog_output(ELOG_LVL_INFO, "common", "x.c", "f", 1, "%s seq=%06d %s", who, i, std::string(60, 'x').c_str());
    }
};

TEST_F(ElogTest, LoginitWritesFilteredLinesToTheRootsIpcLog)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    EXPECT_TRUE(fs::exists(Path("/data/ipc.log")));
    elog_output(ELOG_LVL_ERROR, "common", "a.c", "fn", 10, "an error %d", 1);
    elog_output(ELOG_LVL_WARN, "common", "a.c", "fn", 11, "a warning");
    elog_output(ELOG_LVL_INFO, "common", "a.c", "fn", 12, "some info");
    elog_output(ELOG_LVL_DEBUG, "common", "a.c", "fn", 13, "debug is filtered");
    elog_output(ELOG_LVL_VERBOSE, "common", "a.c", "fn", 14, "verbose is filtered");
    std::string console = out.Stop();
    std::string file = Read("/data/ipc.log");
    const std::string time = R"(\[\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}\] )";
    // regex_match has to cover the whole file, so a debug or verbose line that slipped through the
    // filter would fail here without a check of its own.
    EXPECT_TRUE(std::regex_match(file, std::regex("E/common +" + time + "an error 1\n"
                                                  "W/common +" + time + "a warning\n"
                                                  "I/common +" + time + "some info\n")))
        << file;
    // Standard output gets the same lines.
    EXPECT_NE(console.find(file), std::string::npos);
    EXPECT_NE(console.find("[info] [ file_Cfg bEnble 1 name /data/ipc.log max_size:102400 max_rotate 3 ]"),
              std::string::npos);
}

// The error forms are red on the console; the file gets their text without
// the colour codes.
TEST_F(ElogTest, ElogErrorFormGoesToTheFileWithItsPercentSignsIntact)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    // The macro records the line it stands on, so it must stay directly below this one; the same
    // holds for errorLine.
    int line = __LINE__ + 1;
    // The percent signs are in the argument. If the finished text were used as a format again, %s
    // would fetch an argument that was not passed and %n would write to memory.
    APP_ELOG_ERROR("disk %s", "100%s full %n");
    int errorLine = __LINE__ + 1;
    APP_LOG_ERROR("fan %s", "stopped");
    const std::string console = out.Stop();
    std::string file = Read("/data/ipc.log");
    // The info prefix is expected although both calls are error forms: the severity shows in the
    // [ERR:] text, not in the level letter.
    EXPECT_NE(file.find("I/common"), std::string::npos);
    const std::string text =
        "[ERR:] [ File:log/elog_test.cpp,Func:TestBody,Line:" + std::to_string(line) + " ]  disk 100%s full %n";
    EXPECT_NE(file.find(text + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[ERR:] [ File:log/elog_test.cpp,Func:TestBody,Line:" + std::to_string(errorLine) +
                        " ]  fan stopped"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find('\033'), std::string::npos) << file;
    EXPECT_NE(console.find("\033[0;31m" + text + "\033[0;0m"), std::string::npos) << console;
}

// An error of the file log's form said before the log starts reaches the
// console all the same.
TEST_F(ElogTest, ElogErrorBeforeTheLogStartsReachesTheConsole)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    APP_ELOG_ERROR("grid %s", "unreadable");
    std::string console = out.Stop();
    EXPECT_NE(console.find("[ERR:] [ File:log/elog_test.cpp,Func:TestBody,Line:"), std::string::npos) << console;
    EXPECT_NE(console.find("]  grid unreadable"), std::string::npos) << console;
    // Reaching the console must not start the file log as a side effect.
    EXPECT_FALSE(fs::exists(Path("/data/ipc.log")));
}

TEST_F(ElogTest, LineLayoutPerLevelAndFilters)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    LogFileCfg file{1, "/data/ipc.log", 102400, 3};
    // The tag filter need not equal the tag: "cam" lets "camera" pass and stops "other".
    LogLiveCfg live{0, 0, 44, 0, ELOG_LVL_VERBOSE, "cam"};
    ASSERT_EQ(log_sys_init(&file, &live), 1);
    elog_output(ELOG_LVL_ASSERT, "camera", "a.c", "fnA", 21, "assert");
    elog_output(ELOG_LVL_DEBUG, "camera", "a.c", "fnD", 22, "debug");
    elog_output(ELOG_LVL_INFO, "other", "a.c", "fnI", 23, "filtered by tag");
    std::string console = out.Stop();
    EXPECT_NE(console.find(" set filter_tag:cam  Line:"), std::string::npos);
    std::string text = Read("/data/ipc.log");
    const std::string time = R"(\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2})";
    // The layout depends on the level: assert shows function and line as (fnA:21), debug only the
    // line as (:22), although fnD was passed. Matching the whole text also proves that the "other"
    // line was dropped.
    EXPECT_TRUE(std::regex_match(text, std::regex("A/camera +\\[" + time + " tid:\\d{4,}\\] \\(fnA:21\\) assert\n"
                                                  "D/camera +\\[" + time + " tid:\\d{4,}\\] \\(:22\\) debug\n")))
        << text;

    // A level of 6 or more means warn.
    elog_deinit();
    // The shutdown just above is needed for these settings to count, since a file init on a
    // running log changes nothing (see SecondFileInitChangesNothing).
    LogLiveCfg loud{0, 0, 44, 0, 9, ""};
    StdoutCapture out2(Path("/tmp/out2.txt"));
    ASSERT_EQ(log_sys_init(&file, &loud), 1);
    // Clears the first half's lines after the log has started. The warning is later read from this
    // same path, so the log has to create the file anew when it writes.
    fs::remove(Path("/data/ipc.log"));
    elog_output(ELOG_LVL_INFO, "common", "a.c", "f", 1, "info dropped");
    elog_output(ELOG_LVL_WARN, "common", "a.c", "f", 1, "warn kept");
    out2.Stop();
    std::string second = Read("/data/ipc.log");
    EXPECT_EQ(second.find("info dropped"), std::string::npos);
    EXPECT_NE(second.find("warn kept"), std::string::npos);
}

TEST_F(ElogTest, RotatesAtTheLimitKeepingThreeCopies)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    // About 100 bytes a line: 5 files' worth.
    WriteLines(0, 5200);
    // 5200 lines of about 100 bytes make some 520000 bytes, while the log and its three copies
    // hold at most 4 * 102400 = 409600. The oldest lines must therefore be gone.
    out.Stop();
    for (const char *name : {"/data/ipc.log", "/data/ipc.log0", "/data/ipc.log1", "/data/ipc.log2"}) {
        ASSERT_TRUE(fs::exists(Path(name))) << name;
        EXPECT_LE(Size(name), 102400u) << name;
    }
    EXPECT_FALSE(fs::exists(Path("/data/ipc.log3")));
    // A copy is made only when the next line no longer fits, so each one is full to within a line;
    // 200 bytes leaves room for the longest line written here.
    for (const char *name : {"/data/ipc.log0", "/data/ipc.log1", "/data/ipc.log2"})
        EXPECT_GT(Size(name), 102400u - 200) << name;
    // Oldest to newest without a gap: ipc.log2, ipc.log1, ipc.log0, ipc.log.
    std::regex seq("seq=(\\d{6})");
    // -1 accepts whatever number comes first, because rotation has dropped the oldest lines. From
    // then on each number must be one more than the last, across file borders too.
    int expect = -1;
    for (const char *name : {"/data/ipc.log2", "/data/ipc.log1", "/data/ipc.log0", "/data/ipc.log"}) {
        std::istringstream in(Read(name));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, seq)) << line;
            int n = std::stoi(m[1]);
            if (expect >= 0) {
                ASSERT_EQ(n, expect) << name;
            }
            expect = n + 1;
        }
    }
    // The last line written is 5199, so the newest file must end with it. Reading no lines at all
    // would leave -1 and fail as well.
    EXPECT_EQ(expect, 5200);
}

TEST_F(ElogTest, EmptyFileNameLogsToTmpWithTheSmallLimit)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    LogFileCfg file{1, "", 102400, 2};
    LogLiveCfg live{0, 0, 44, 0, ELOG_LVL_INFO, ""};
    ASSERT_EQ(log_sys_init(&file, &live), 1);
    WriteLines(0, 250);
    std::string console = out.Stop();
    // The configured 102400 does not apply here: the start message must report 10240 together with
    // the /tmp path.
    EXPECT_NE(console.find("name /tmp/ipc.log max_size:10240 max_rotate 2 ]"), std::string::npos);
    EXPECT_LE(Size("/tmp/ipc.log"), 10240u);
    // 250 lines of about 100 bytes are some 25000 bytes, or two full files of 10240 and a
    // remainder. That gives ipc.log, ipc.log0 and ipc.log1, and no ipc.log2.
    EXPECT_GT(Size("/tmp/ipc.log0"), 10240u - 200);
    EXPECT_TRUE(fs::exists(Path("/tmp/ipc.log1")));
    EXPECT_FALSE(fs::exists(Path("/tmp/ipc.log2")));
    EXPECT_FALSE(fs::exists(Path("/data/ipc.log")));
}

TEST_F(ElogTest, SecondFileInitChangesNothing)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    LogFileCfg other{1, "/data/other.log", 1000, 1};
    EXPECT_EQ(elog_file_init(&other), 0);
    WriteLines(0, 20);
    out.Stop();
    EXPECT_FALSE(fs::exists(Path("/data/other.log")));
    // Twenty lines are about 2000 bytes. Had the second init's limit of 1000 taken effect, the
    // file would have been rotated before growing past it.
    EXPECT_GT(Size("/data/ipc.log"), 1000u);
}

TEST_F(ElogTest, ProcessesSharingTheFileKeepEveryLineWhole)
{
    constexpr int kLines = 1500;
    // Forking before loginit makes each process start its own log, so they share only the file and
    // the semaphore.
    pid_t child = fork();
    if (child == 0) {
        freopen("/dev/null", "w", stdout);
        loginit();
        WriteLines(0, kLines, "child");
        elog_deinit();
        // _exit leaves out the fixture's teardown, which would remove the semaphore while the
        // parent is still writing, and the test framework's own exit work.
        _exit(0);
    }
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    WriteLines(0, kLines, "parent");
    int st = 0;
    // The files are read only after the child has ended, otherwise its last lines could be missing
    // from the count.
    waitpid(child, &st, 0);
    out.Stop();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // A line torn or mixed with the other process's output fails this pattern, as it fixes the
    // writer, the six digits and all 60 x's up to the end.
    std::regex whole("I/common +\\[[^\\]]+\\] (child|parent) seq=\\d{6} x{60}");
    int count = 0;
    for (const char *name : {"/data/ipc.log", "/data/ipc.log0", "/data/ipc.log1", "/data/ipc.log2"}) {
        if (!fs::exists(Path(name)))
            continue;
        EXPECT_LE(Size(name), 102400u) << name;
        std::istringstream in(Read(name));
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
            ++count;
        }
    }
    // 3000 lines of a little over 100 bytes fit into the four files' 409600 bytes, so none may be
    // rotated away. A much larger kLines would break this count.
    EXPECT_EQ(count, 2 * kLines);
}

TEST_F(ElogTest, LockIsOwnerOnlyAndPerRoot)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(loginit(), 1);
    out.Stop();
    int id = semget(ftok(RootPath("/etc/profile").c_str(), 0x91), 1, 0);
    ASSERT_GE(id, 0);
    semid_ds ds{};
    // semctl takes this union as its fourth argument, and on Linux the caller has to define it.
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
    // The low nine bits are the permissions; 0600 lets only the owner use the lock.
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600);
    // At rest the semaphore is 1; a writer that failed to give the lock back would leave it at 0.
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
}

TEST(ElogPort, ProcessAndThreadInfoHoldRealIds)
{
    char want[32];
    // %04d pads to at least four digits, so process 42 reads pid:0042 and longer ids stay whole.
    snprintf(want, sizeof want, "pid:%04d", static_cast<int>(getpid()));
    EXPECT_STREQ(elog_port_get_p_info(), want);
    EXPECT_TRUE(std::regex_match(elog_port_get_t_info(), std::regex("tid:\\d{4,}")));
}
