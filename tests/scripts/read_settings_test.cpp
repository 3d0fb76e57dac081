// .ci/run clears, and names, every variable of its environment that the tree
// reads (scripts/read-settings), so that a setting left in the caller's
// environment changes nothing its run checks: a pace of the product, a
// switch of a test. The names are read from a checkout of the test's own,
// where each kind of reader reads one; the variables that would break the
// run if cleared stay.
#include <filesystem>
#include <string>

#include "sandbox.h"
#include "test_support.h"

namespace {

class ReadSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeSandbox();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { RemoveSandbox(dir.string()); }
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
    std::filesystem::path dir;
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
    const std::string read = "KCL_PACE_MS=1 HOST_SWITCH=1 PELLUX_BATCH=1 TRACK_AGE=1 RECORD_REFUSE=1 PEER_PORT=1 "
                             "PEER_KEY=1 VIEWER_USER=1 JOBS=1 CTEST_ARGS=-N BUDGET=1 CHECK_LIMIT=1 ";
    const std::string families = "GTEST_FILTER=x TESTBRIDGE_TEST_ONLY=x CTEST_PARALLEL_LEVEL=1 CMAKE_BUILD_TYPE=x "
                                 "MAKEFLAGS=x CXXFLAGS=x TSAN_OPTIONS=x CAMAPP_ANYTHING=1 ";
    // Read by the fixture's code (HOME) or needed by the run, and a name
    // nothing reads.
    const std::string kept = "HOME=/h TMPDIR=/t XDG_CACHE_HOME=/c LANG=C.UTF-8 LC_ALL=C USER=u UNREAD_SETTING=1";
    EXPECT_EQ(Cleared(dir.string(), read + families + kept),
              "BUDGET\nCAMAPP_ANYTHING\nCHECK_LIMIT\nCMAKE_BUILD_TYPE\nCTEST_ARGS\nCTEST_PARALLEL_LEVEL\nCXXFLAGS\n"
              "GTEST_FILTER\nHOST_SWITCH\nJOBS\nKCL_PACE_MS\nMAKEFLAGS\nPEER_KEY\nPEER_PORT\nPELLUX_BATCH\n"
              "RECORD_REFUSE\nTESTBRIDGE_TEST_ONLY\nTRACK_AGE\nTSAN_OPTIONS\nVIEWER_USER\n");
    EXPECT_EQ(Cleared(dir.string(), kept), "");
}

// The two this checkout's run let through: the login pace of every camapp
// a test starts, and the switch that leaves record_test on its fallback.
TEST_F(ReadSettings, ClearsTheCheckoutsOwnReadersSettings)
{
    EXPECT_EQ(Cleared(SourceDir(), "KCL_INIT_LOGIN_INTERVAL_MS=5 RECORD_TEST_REFUSE_RENAMEAT2=1 HOME=/h"),
              "KCL_INIT_LOGIN_INTERVAL_MS\nRECORD_TEST_REFUSE_RENAMEAT2\n");
}

} // namespace
