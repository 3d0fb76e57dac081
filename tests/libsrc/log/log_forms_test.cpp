/*
 * Checks where the application's log macros send their lines: console, system log or nowhere. The
 * system log functions are defined in this binary, so calls to them land in a list that TakeSyslog
 * hands out and empties, and the standard output is captured to a file. The outcome depends on
 * state shared by the whole process: the sink choice fUpLogInfo, the mask set by OpenLog, the
 * CAMAPP_LOG_LEVEL variable and a counter per call site. The fixture resets only fUpLogInfo and
 * the recorded lines, so the order of the tests matters.
 */
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <syslog.h>
#include <vector>

#include "app_log.h"
#include "elog.h"
#include "stdout_capture.h"
#include "test_support.h"

// The system log of this test binary: records instead of sending to /dev/log.
namespace {
struct SyslogLine {
    int priority;
    std::string text;
};
// Guards g_syslog only; the openlog values below are written and read without it.
std::mutex g_syslogMutex;
std::vector<SyslogLine> g_syslog;
std::string g_openIdent;
int g_openOptions = -1, g_openFacility = -1;

// The text is formatted at once, since the argument list is valid only during the call. Longer
// text is cut to 4095 characters.
void Record(int priority, const char *format, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_syslog.push_back({priority, buf});
}

// Handing out the lines also clears them, so each call returns just what came since the previous
// one. Tests also call it to throw away lines they do not check.
std::vector<SyslogLine> TakeSyslog()
{
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    return std::exchange(g_syslog, {});
}
} // namespace

// A definition in the program itself is linked ahead of the C library's, so the code under test
// reaches this one.
extern "C" void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Record(priority, format, ap);
    va_end(ap);
}
// With glibc's fortified headers a call to syslog compiles to this function, so both must record.
// The unnamed int is the fortify flag, which plays no part in the text.
extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Record(priority, format, ap);
    va_end(ap);
}
extern "C" void openlog(const char *ident, int options, int facility)
{
    // A null ident is stored as text, because building a std::string from a null pointer is
    // undefined, and so it stays distinct from an empty ident.
    g_openIdent = ident ? ident : "(null)";
    g_openOptions = options;
    g_openFacility = facility;
}
extern "C" void closelog(void) {}

class LogFormsTest : public TempRoot {
protected:
    // fUpLogInfo is a global of the code under test, so it is set back before and after each test.
    // Lines left by an earlier test are dropped here.
    void SetUp() override
    {
        TempRoot::SetUp();
        fUpLogInfo = 0;
        TakeSyslog();
    }
    void TearDown() override
    {
        fUpLogInfo = 0;
        TempRoot::TearDown();
    }
    std::string Read(const std::string &abs)
    {
        std::ifstream in(Path(abs));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// One OpenLog for the binary: the mask stays for the process (1 s wait each).
TEST_F(LogFormsTest, InfoAndErrorFormsBySink)
{
    // The macros print only the last directory and the file name of the source path.
    const std::string self = "log/log_forms_test.cpp";
    StdoutCapture out(Path("/tmp/out.txt"));
    int infoLine = __LINE__ + 1;
    APP_LOG_INFO("hello %d", 5);
    int errLine = __LINE__ + 1;
    APP_LOG_ERROR("bad %s", "thing");
    // With 1 the info form leaves the console for the system log, while the error form still
    // prints in red. With 2 the info form goes nowhere.
    fUpLogInfo = 1;
    APP_LOG_INFO("after upload command");
    int errLine2 = __LINE__ + 1;
    APP_LOG_ERROR("still printed");
    fUpLogInfo = 2;
    APP_LOG_INFO("nowhere");
    // The system log check further down holds only while OpenLog has not yet run in this process,
    // so this test must stay ahead of the one that calls it.
    std::string text = out.Stop();
    std::string want = "[APP INFO] [ " + self + ", Line: " + std::to_string(infoLine) + " ]  hello 5\n" +
                       "\033[0;31m[ERR:] [ File:" + self + ",Func:TestBody,Line:" + std::to_string(errLine) +
                       " ]  bad thing\033[0;0m\n" + "\033[0;31m[ERR:] [ File:" + self +
                       ",Func:TestBody,Line:" + std::to_string(errLine2) + " ]  still printed\033[0;0m\n";
    EXPECT_EQ(text, want);
    // The mask is 0 until OpenLog: SysLog writes nothing.
    EXPECT_TRUE(TakeSyslog().empty());
}

// The console shows CAMAPP_LOG_LEVEL and above, info when unset or unknown:
// the debug lines (per frame, per packet) only on request; errors always.
TEST_F(LogFormsTest, ConsoleLevelComesFromTheEnvironment)
{
    // A null level stands for an unset variable; the two flags say whether debug and info lines
    // are expected on the console.
    struct Case {
        const char *level;
        bool debug, info;
    };
    for (const Case &c : {Case{nullptr, false, true}, Case{"debug", true, true}, Case{"DEBUG", true, true},
                          Case{"warn", false, false}, Case{"loud", false, true}}) {
        // The variable changes between rounds of one process, so the level must be looked up anew
        // and not kept from the first line.
        if (c.level != nullptr)
            setenv("CAMAPP_LOG_LEVEL", c.level, 1);
        else
            unsetenv("CAMAPP_LOG_LEVEL");
        StdoutCapture out(Path("/tmp/out.txt"));
        APP_LOG_DEBUG("per frame %d", 1);
        // Priority 3 follows the debug setting, and priority 6 further down must show at every
        // level, even at "warn".
        __android_log_print(3, "common", "md proc %d", 2);
        APP_LOG_INFO("event %d", 3);
        __android_log_print(6, "common", "failure %d", 4);
        const std::string text = out.Stop();
        const char *name = c.level ? c.level : "(unset)";
        // Debug lines carry the [APP INFO] prefix too, so the message text is needed to tell them
        // from info lines.
        EXPECT_EQ(text.find("[APP INFO] [ log/log_forms_test.cpp, Line: ") != std::string::npos &&
                      text.find("]  per frame 1\n") != std::string::npos,
                  c.debug)
            << name << "\n"
            << text;
        EXPECT_EQ(text.find("md proc 2\n") != std::string::npos, c.debug) << name << "\n" << text;
        EXPECT_EQ(text.find("]  event 3\n") != std::string::npos, c.info) << name << "\n" << text;
        EXPECT_NE(text.find("failure 4\n"), std::string::npos) << name << "\n" << text;
    }
    unsetenv("CAMAPP_LOG_LEVEL");
}

TEST_F(LogFormsTest, OpenLogStartsSyslogdThroughStandinsAndOpensTheMask)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(OpenLog("/logs", "cam.log", "UID42", 64, 256), 0);
    out.Stop();
    EXPECT_TRUE(std::filesystem::is_directory(Path("/logs")));
    EXPECT_EQ(Read("/tmp/standins.log"), "killall -9 syslogd\nsyslogd -L -O " + Path("/logs") + "/cam.log -l 8 -s 64 -b 1\n");
    EXPECT_EQ(g_openIdent, "");
    EXPECT_EQ(g_openOptions, LOG_PID | LOG_CONS | LOG_NDELAY | LOG_PERROR);
    EXPECT_EQ(g_openFacility, LOG_SYSLOG);
    auto lines = TakeSyslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(lines[0].text, "UID=UID42 Ver:V1.0.0.2019.10.22\n");

    // Mask 256: every priority; the forms' lines reach the system log as text.
    StdoutCapture out2(Path("/tmp/out2.txt"));
    fUpLogInfo = 1;
    int infoLine = __LINE__ + 1;
    // The percent signs are in the arguments and must arrive unchanged, which shows that the
    // finished text is not used as a format a second time.
    APP_LOG_INFO("rate %s", "50%d %s done");
    APP_LOG_ERROR("%s", "100%n%s");
    out2.Stop();
    lines = TakeSyslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(lines[0].text, "File:log/log_forms_test.cpp,Func:TestBody, Line:" + std::to_string(infoLine) + " rate 50%d %s done");
    EXPECT_EQ(lines[1].priority, LOG_USER | LOG_ERR);
    EXPECT_NE(lines[1].text.find(" 100%n%s"), std::string::npos);

    // A mask of bits lets only those priorities through.
    StdoutCapture out3(Path("/tmp/out3.txt"));
    // Null names and size 0 select defaults: /var/log/, app.log and 10. The mask is 1 << 3 = 8, so
    // LOG_ERR passes and LOG_INFO, whose bit is 64, does not.
    ASSERT_EQ(OpenLog(nullptr, nullptr, nullptr, 0, 1 << LOG_ERR), 0);
    out3.Stop();
    EXPECT_NE(Read("/tmp/standins.log").find("syslogd -L -O " + Path("/var/log/") + "/app.log -l 8 -s 10 -b 1\n"),
              std::string::npos);
    // Drops anything OpenLog itself logged, so that the count below covers only the two calls that
    // follow.
    TakeSyslog();
    SysLog(LOG_INFO, "info %d", 1);
    SysLog(LOG_ERR, "error %d", 2);
    lines = TakeSyslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "error 2");
    EXPECT_EQ(CloseLog(), 0);
}

TEST_F(LogFormsTest, LongMessagesAreCutNotOverflowed)
{
    StdoutCapture out(Path("/tmp/out.txt"));
    std::string big(5000, 'z');
    APP_LOG_INFO("%s", big.c_str());
    APP_LOG_ERROR("%s", big.c_str());
    std::string text = out.Stop();
    // The newline has to survive the cut, for the info line as well as for the red one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Uncut, the two messages alone would be 10000 characters.
    EXPECT_LT(text.size(), 2100u);
}

// A line that can repeat is said at its level once, then held back within
// the minute: every event still shows on a console at debug level, and the
// next line said stands for the events held back. Each call site counts
// for itself.
TEST_F(LogFormsTest, RepeatingLinesAreSaidOnceAMinutePerCallSite)
{
    const std::string self = "log/log_forms_test.cpp";
    // Both runs go through this one lambda so that they hit the same two call sites and share
    // their counters. Writing the macros out twice would make new sites that speak again. It is
    // also why the function name printed is operator().
    auto repeat = [](int n) {
        for (int i = 0; i < n; i++) {
            APP_LOG_ERROR_LIMITED("store refused try %d", i);
            APP_LOG_INFO_LIMITED("waiting for credentials %d\n", i);
        }
    };
    unsetenv("CAMAPP_LOG_LEVEL");
    StdoutCapture info(Path("/tmp/info.txt"));
    repeat(50);
    std::string text = info.Stop();
    // 50 rounds over two sites give two lines, both from round 0. The info format brings its own
    // newline and the error format does not, yet each line ends with exactly one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("\033[0;31m[ERR:] [ File:" + self + ",Func:operator(),Line:"), std::string::npos) << text;
    EXPECT_NE(text.find(" ]  store refused try 0\033[0;0m\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[APP INFO] [ " + self + ", Line: "), std::string::npos) << text;
    EXPECT_NE(text.find(" ]  waiting for credentials 0\n"), std::string::npos) << text;

    // The same sites within their minute: debug lines only.
    setenv("CAMAPP_LOG_LEVEL", "debug", 1);
    StdoutCapture debug(Path("/tmp/debug.txt"));
    repeat(10);
    text = debug.Stop();
    unsetenv("CAMAPP_LOG_LEVEL");
    // Held back, even the error form loses its red, as it is now a debug line. This relies on both
    // runs falling within the same minute.
    EXPECT_EQ(text.find("\033[0;31m"), std::string::npos) << text;
    for (int i = 0; i < 10; i++) {
        EXPECT_NE(text.find(" ]  store refused try " + std::to_string(i) + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" ]  waiting for credentials " + std::to_string(i) + "\n"), std::string::npos) << text;
    }
    // Ten rounds over two sites, with nothing left out and nothing said twice.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20) << text;
}

// The line that stands for several events ends with when those held back
// came and their number, on the message's own line, whatever the
// message's length; held back, the message is a debug line.
TEST_F(LogFormsTest, RepeatedLineEndsWithItsCount)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The debug level is needed for the report with count 0, which is printed as a held back line.
    setenv("CAMAPP_LOG_LEVEL", "debug", 1);
    StdoutCapture out(Path("/tmp/out.txt"));
    // The report holds the number of events and how long ago the first and last of those held back
    // came. A count of 1 stands for this event alone, so no note is added.
    AppLogRepeated(AppLogLevel::Info, LogReport{1, {}, {}}, "/x/a/b.cpp", "F", 7, "once %s\n", "only");
    // 17 events are this one and 16 held back. The format's newline has to move behind the note.
    AppLogRepeated(AppLogLevel::Info, LogReport{17, seconds(59), seconds(2)}, "/x/a/b.cpp", "F", 8, "queue full %d\n",
                   4);
    // Times are cut to whole seconds, not rounded: 18000999 ms reads 18000 s. The note stands
    // inside the red part.
    AppLogRepeated(AppLogLevel::Error, LogReport{3, seconds(18030), milliseconds(18000999)}, "/x/a/b.cpp", "F", 9,
                   "refused %s", "again");
    // Count 0 marks an event being held back, so it prints as a plain debug line although the
    // level is Error.
    AppLogRepeated(AppLogLevel::Error, LogReport{0, {}, {}}, "/x/a/b.cpp", "F", 10, "held %d", 5);
    const std::string big(600, 'z');
    AppLogRepeated(AppLogLevel::Info, LogReport{123456, seconds(60), seconds(0)}, "/x/a/b.cpp", "F", 11, "%s",
                   big.c_str());
    const std::string text = out.Stop();
    unsetenv("CAMAPP_LOG_LEVEL");
    const std::string bigNote = " (123455 held back from 60 s to 0 s ago) (123456 times since the last report)";
    // Message and note together keep to 511 characters, and the message gives way: the note takes
    // 77, which leaves 434 of the 600 z's.
    const std::string cut(511 - bigNote.size(), 'z');
    EXPECT_EQ(text, "[APP INFO] [ a/b.cpp, Line: 7 ]  once only\n"
                    "[APP INFO] [ a/b.cpp, Line: 8 ]  queue full 4 (16 held back from 59 s to 2 s ago) (17 times "
                    "since the last report)\n"
                    "\033[0;31m[ERR:] [ File:a/b.cpp,Func:F,Line:9 ]  refused again (2 held back from 18030 s to "
                    "18000 s ago) (3 times since the last report)"
                    "\033[0;0m\n"
                    "[APP INFO] [ a/b.cpp, Line: 10 ]  held 5\n"
                    "[APP INFO] [ a/b.cpp, Line: 11 ]  " +
                        cut + bigNote + "\n");
}
