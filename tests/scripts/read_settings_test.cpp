// .ci/run clears, and names, every variable of its environment that the tree
// reads (scripts/read-settings), so that a setting left in the caller's
// environment changes nothing its run checks: a pace of the product, a
// switch of a test. The names are read from a checkout of the test's own,
// where each kind of reader reads one; the variables that would break the
// run if cleared stay.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "script_sandbox.h"
#include "test_support.h"

namespace {

class ReadSettings : public ScriptSandbox<> {
protected:
    void Write(const std::string &path, const std::string &text)
    {
        std::filesystem::create_directories((dir / path).parent_path());
        WriteFile((dir / path).string(), text);
    }
    // The script's output in an environment holding only PATH and the given
    // settings.
    std::string Cleared(const std::string &root, const std::string &settings)
    {
        int status = -1;
        const std::string out = RunCapture("env -i PATH=\"$PATH\" " + settings + " " + SourceDir() +
                                               "/scripts/read-settings " + root + " 2>&1",
                                           &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

TEST_F(ReadSettings, NamesWhatTheProductToolsTestsAndScriptsReadAndKeepsTheSystemsOwn)
{
    Write("Makefile", "JOBS ?= 4\nall:\n\t@echo $(CTEST_ARGS)\n");
    Write("scripts/run-it", "#!/bin/sh\necho ${BUDGET:-120}\n");
    Write("scripts/check", "#!/usr/bin/python3\nimport os\nlimit = os.environ.get(\"CHECK_LIMIT\", 9)\n");
    Write("camapp/login/login.cpp", "int Pace() { return atoi(getenv(\"KCL_PACE_MS\")); }\n"
                                    "const char *Home() { return std::getenv(\"HOME\"); }\n");
    Write("platform/host/x.c", "const char *p = secure_getenv( \"HOST_SWITCH\" );\n");
    // A helper that reads the variable its argument names, and its callers.
    Write("libs/env/env_number.cpp", "#include <cstdlib>\n\nint EnvNumber(const char *name, int otherwise)\n{\n"
                                     "    const char *text = getenv(name);\n"
                                     "    return text ? atoi(text) : otherwise;\n}\n");
    Write("pellux/model.cpp", "static const int kBatch = EnvNumber(\"PELLUX_BATCH\", 4);\n");
    Write("dettrack/track.cpp", "int Age() { return EnvNumber (\"TRACK_AGE\", 1); }\n");
    Write("tests/record/record_test.cpp", "const bool refuse = getenv(\"RECORD_REFUSE\") != nullptr;\n");
    Write("tools/peer/peer.py", "import os\nport = os.getenv('PEER_PORT')\nkey = os.environ['PEER_KEY']\n");
    Write("tools/viewer/viewer.js", "const user = process.env.VIEWER_USER || '';\n");
    // Shell scripts of the tools and the tests, by name or by their first line.
    Write("tools/peer/start.sh", "sleep ${PEER_WAIT:-3}\n");
    Write("tests/net/make-links", "#!/bin/bash\nip link add ${LINK_NAME:-veth0}\n");
    // An installed package's program: not the tree's.
    Write("tests/tools/s3rver/node_modules/dep/index.js", "const level = process.env.DEP_LEVEL;\n");
    const std::string read = "KCL_PACE_MS=1 HOST_SWITCH=1 PELLUX_BATCH=1 TRACK_AGE=1 RECORD_REFUSE=1 PEER_PORT=1 "
                             "PEER_KEY=1 VIEWER_USER=1 JOBS=1 CTEST_ARGS=-N BUDGET=1 CHECK_LIMIT=1 PEER_WAIT=1 "
                             "LINK_NAME=x DEP_LEVEL=1 ";
    // LD_AUDIT too puts code into every program, CCACHE_PREFIX runs one
    // around every compile.
    const std::string families = "GTEST_FILTER=x TESTBRIDGE_TEST_ONLY=x CTEST_PARALLEL_LEVEL=1 CMAKE_BUILD_TYPE=x "
                                 "MAKEFLAGS=x CXXFLAGS=x TSAN_OPTIONS=x CAMAPP_ANYTHING=1 LD_PRELOAD= LD_AUDIT= "
                                 "CCACHE_PREFIX=distcc TZ=UTC+5 CPATH=/i NODE_OPTIONS=x ";
    // Read by the fixture's code (HOME) or needed by the run, and a name
    // nothing reads.
    const std::string kept = "HOME=/h TMPDIR=/t XDG_CACHE_HOME=/c LANG=C.UTF-8 LC_ALL=C USER=u UNREAD_SETTING=1 "
                             "CCACHE_DIR=/c http_proxy=http://p:3128 NO_PROXY=x LD_LIBRARY_PATH=/l "
                             "SSL_CERT_FILE=/c.pem SSL_CERT_DIR=/cs NODE_EXTRA_CA_CERTS=/c.pem";
    EXPECT_EQ(
        Cleared(dir.string(), read + families + kept),
        "BUDGET\nCAMAPP_ANYTHING\nCCACHE_PREFIX\nCHECK_LIMIT\nCMAKE_BUILD_TYPE\nCPATH\nCTEST_ARGS\nCTEST_PARALLEL_"
        "LEVEL\n"
        "CXXFLAGS\nGTEST_FILTER\nHOST_SWITCH\nJOBS\nKCL_PACE_MS\nLD_AUDIT\nLD_PRELOAD\nLINK_NAME\nMAKEFLAGS\n"
        "NODE_OPTIONS\nPEER_KEY\nPEER_PORT\nPEER_WAIT\nPELLUX_BATCH\nRECORD_REFUSE\nTESTBRIDGE_TEST_ONLY\nTRACK_AGE\n"
        "TSAN_OPTIONS\nTZ\nVIEWER_USER\n");
    EXPECT_EQ(Cleared(dir.string(), kept), "");
}

// A file the names are read from that cannot be read (here a link to
// nothing) fails the script, named: taken as "no name found", it would clear
// nothing and .ci/run would say nothing was set.
TEST_F(ReadSettings, FailsWhenItCannotReadTheTree)
{
    Write("Makefile", "JOBS ?= 4\n");
    std::filesystem::create_directories(dir / "tools/peer");
    std::filesystem::create_symlink(dir / "gone.py", dir / "tools/peer/peer.py");
    int status = -1;
    const std::string out = RunCapture(SourceDir() + "/scripts/read-settings " + dir.string() + " 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("read-settings: tools/peer/peer.py: cannot be read: No such file or directory\n"),
              std::string::npos)
        << out;
}

// Each way of reading a variable in a checkout of its own, with the variable
// set beside one that nothing reads: either the script names the variable,
// or it fails, naming the file and line of a read it cannot resolve to a
// name (any other outcome would leave the setting in place, unsaid).
struct ReaderCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // path, text
    const char *settings;                                   // set beside PATH and UNREAD_SETTING
    const char *out; // standard output when it names them; else the line of its failure
    int status = 0;
};

class ReadSettingsReaders : public ReadSettings, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReadSettingsReaders, NameTheVariableOrFailAtTheRead)
{
    const ReaderCase &c = GetParam();
    for (const auto &[path, text] : c.files)
        Write(path, text);
    int status = -1;
    const std::string out = RunCapture("env -i PATH=\"$PATH\" UNREAD_SETTING=1 " + std::string(c.settings) + " " +
                                           SourceDir() + "/scripts/read-settings " + dir.string() + " 2>&1",
                                       &status);
    EXPECT_EQ(status, c.status) << out;
    if (c.status == 0)
        EXPECT_EQ(out, c.out);
    else
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
}

// The helper that hands its argument to getenv, as the tree has it.
const std::pair<std::string, std::string> kEnvHelper = {
    "camapp/libsrc/utils/src/env_setting.cpp",
    "int EnvIntInRange(const char *name, int lo, int hi, int otherwise)\n{\n    const char *text = getenv(name);\n"
    "    return text ? atoi(text) : otherwise;\n}\n"};

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadSettingsReaders,
    ::testing::Values(
        ReaderCase{"WrapperDefinedInItsClass",
                   {{"tests/support/settings.h",
                     "#pragma once\nstruct Settings {\n    static int Read(const char *name, int otherwise)\n    {\n"
                     "        const char *v = getenv(name);\n        return v ? atoi(v) : otherwise;\n    }\n};\n"
                     "class Guard {\npublic:\n    explicit Guard(const char *name) : was_(getenv(name)) {}\n"
                     "    Guard(const Guard &) = delete;\n    const char *was_;\n};\n"},
                    {"tests/net/pace_test.cpp", "const int kPace = Settings::Read(\"NET_PACE\", 5);\n"
                                                "TEST(Pace, Guarded)\n{\n    const Guard guard(\"NET_GUARD\");\n}\n"},
                    // Another class's member of that name is not the wrapper.
                    {"tests/ring/ring_test.cpp",
                     "struct Ring : ::testing::Test {\n    static int Read(void *h, int policy = 0);\n};\n"
                     "TEST_F(Ring, Reads)\n{\n    EXPECT_EQ(Read(current, 1), 0);\n}\n"}},
                   "NET_PACE=1 NET_GUARD=1",
                   "NET_GUARD\nNET_PACE\n"},
        // As clang-format breaks a call that does not fit its line.
        ReaderCase{"NameOnTheLineAfterTheCall",
                   {kEnvHelper,
                    {"camapp/alarm/delay.cpp", "static const int ms = EnvIntInRange(\n    \"ALARM_DELAY_MS\", 1000, "
                                               "kLongestDelayMs, kLongestDelayMs);\n"}},
                   "ALARM_DELAY_MS=1",
                   "ALARM_DELAY_MS\n"},
        ReaderCase{"HeaderNamedHpp",
                   {{"platform/host/clock/zone.hpp", "inline const char *Zone() { return getenv(\"HOST_ZONE\"); }\n"}},
                   "HOST_ZONE=1",
                   "HOST_ZONE\n"},
        ReaderCase{"NameHeldInAConstant",
                   {{"camapp/net/pace.cpp", "constexpr char kPaceVar[] = \"NET_PACE_MS\";\n"
                                            "int Pace() { return atoi(std::getenv(kPaceVar)); }\n"}},
                   "NET_PACE_MS=1",
                   "NET_PACE_MS\n"},
        ReaderCase{"NamePassedThroughAMacro",
                   {{"camapp/log/level.cpp",
                     "#define SETTING(n) \\\n    getenv(n)\nconst char *level = SETTING(\"LOG_LEVEL_X\");\n"}},
                   "LOG_LEVEL_X=1",
                   "LOG_LEVEL_X\n"},
        ReaderCase{"ShellExpansionsWithoutADefault",
                   {{"scripts/run-fuzz", "#!/usr/bin/env bash\n: ${FUZZ_ROUNDS:=1}\necho \"${FUZZ_EXTRA}\" $FUZZ_MORE "
                                         "$((FUZZ_JOBS + 1))\necho '$NOT_EXPANDED' # $NOR_THIS\n"}},
                   "FUZZ_ROUNDS=1 FUZZ_EXTRA=1 FUZZ_MORE=1 FUZZ_JOBS=1 NOT_EXPANDED=1 NOR_THIS=1",
                   "FUZZ_EXTRA\nFUZZ_JOBS\nFUZZ_MORE\nFUZZ_ROUNDS\n"},
        ReaderCase{"PythonFormsBesideGet",
                   {{"scripts/check",
                     "#!/usr/bin/python3\nimport os\nimport subprocess\nif \"CHECK_FAST\" in os.environ:\n    pass\n"
                     "copy = dict(os.environ).get(\"CHECK_COPY\")\nos.environ.setdefault(\"CHECK_DEFAULT\", \"1\")\n"
                     "env = {k: v for k, v in os.environ.items() if k != \"X\"}\nenv[\"CHECK_CHILD\"] = \"1\"\n"
                     "subprocess.run([\"true\"], env=env)\n"}},
                   "CHECK_FAST=1 CHECK_COPY=1 CHECK_DEFAULT=1 CHECK_CHILD=1",
                   "CHECK_CHILD\nCHECK_COPY\nCHECK_DEFAULT\nCHECK_FAST\n"},
        ReaderCase{"NodeDestructuring",
                   {{"tools/viewer/viewer.js", "const {\n  VIEWER_HOST,\n  VIEWER_PORT: port = 80,\n} = process.env;\n"
                                               "const ok = 'VIEWER_DEBUG' in process.env;\n"}},
                   "VIEWER_HOST=h VIEWER_PORT=1 VIEWER_DEBUG=1",
                   "VIEWER_DEBUG\nVIEWER_HOST\nVIEWER_PORT\n"},
        // A whole read that says which names it takes.
        ReaderCase{
            "WholeReadThatSaysWhatItTakes",
            {{"tests/support/main.cpp", "extern char **environ;\nvoid Clear()\n{\n"
                                        "    // environment read whole: TRACE_* (each taken out)\n"
                                        "    for (char **e = environ; *e != nullptr; ++e)\n        Drop(*e);\n}\n"}},
            "TRACE_LEVEL=1",
            "TRACE_LEVEL\n"},
        ReaderCase{"NameBuiltAtRunTime",
                   {{"camapp/net/pace.cpp", "std::string Name(const std::string &key) { return \"NET_\" + key; }\n"
                                            "const char *v = getenv(\n    Name(\"PACE\").c_str());\n"}},
                   "NET_PACE=1",
                   "read-settings: camapp/net/pace.cpp:2: getenv(Name(\"PACE\").c_str()): a name built at run time\n",
                   2},
        ReaderCase{"WholeReadThatDoesNotSay",
                   {{"tests/support/main.cpp", "extern char **environ;\nvoid Clear()\n{\n    for (char **e = environ; "
                                               "*e; ++e)\n        Drop(*e);\n}\n"}},
                   "",
                   "read-settings: tests/support/main.cpp:4: the environment read whole: its names cannot be known\n",
                   2},
        ReaderCase{"PythonIndexedByAVariable",
                   {{"tools/peer/peer.py", "import os\nkey = 'PEER_' + 'PORT'\nport = os.environ[key]\n"}},
                   "PEER_PORT=1",
                   "read-settings: tools/peer/peer.py:3: the environment indexed by a name that is not a literal\n",
                   2},
        ReaderCase{"ShellIndirection",
                   {{"tests/net/make-links", "#!/bin/bash\nref=LINK_NAME\nip link add \"${!ref}\"\n"}},
                   "LINK_NAME=1",
                   "read-settings: tests/net/make-links:3: ${!...}: the variable read is named at run time\n",
                   2},
        ReaderCase{"NodeIndexedByAVariable",
                   {{"tools/viewer/viewer.js", "const key = 'VIEWER_USER';\nconst user = process.env[key];\n"}},
                   "VIEWER_USER=1",
                   "read-settings: tools/viewer/viewer.js:2: the environment read in a way that gives no literal "
                   "name\n",
                   2},
        ReaderCase{"ProgramInALanguageItDoesNotRead",
                   {{"tools/peer/peer-report", "#!/usr/bin/perl\nprint $ENV{PEER_REPORT};\n"}},
                   "PEER_REPORT=1",
                   "read-settings: tools/peer/peer-report:1: a program in a language the check does not read "
                   "(#!/usr/bin/perl)\n",
                   2}),
    [](const auto &info) { return std::string(info.param.name); });

// The two this checkout's run let through: the login pace of every camapp
// a test starts, and the switch that leaves record_test on its fallback.
TEST_F(ReadSettings, ClearsTheCheckoutsOwnReadersSettings)
{
    EXPECT_EQ(Cleared(SourceDir(), "KCL_INIT_LOGIN_INTERVAL_MS=5 RECORD_TEST_REFUSE_RENAMEAT2=1 HOME=/h"),
              "KCL_INIT_LOGIN_INTERVAL_MS\nRECORD_TEST_REFUSE_RENAMEAT2\n");
}

} // namespace
