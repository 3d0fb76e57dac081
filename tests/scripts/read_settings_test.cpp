// .ci/run clears, and names, every variable of its environment that the tree
// reads (scripts/read-settings), so that a setting left in the caller's
// environment changes nothing its run checks: a pace of the product, a
// switch of a test. The names are read from a checkout of the test's own,
// where each kind of reader reads one; the variables that would break the
// run if cleared stay.
#include <filesystem>
#include <string>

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
    const std::string families = "GTEST_FILTER=x TESTBRIDGE_TEST_ONLY=x CTEST_PARALLEL_LEVEL=1 CMAKE_BUILD_TYPE=x "
                                 "MAKEFLAGS=x CXXFLAGS=x TSAN_OPTIONS=x CAMAPP_ANYTHING=1 LD_PRELOAD= TZ=UTC+5 "
                                 "CPATH=/i NODE_OPTIONS=x ";
    // Read by the fixture's code (HOME) or needed by the run, and a name
    // nothing reads.
    const std::string kept = "HOME=/h TMPDIR=/t XDG_CACHE_HOME=/c LANG=C.UTF-8 LC_ALL=C USER=u UNREAD_SETTING=1 "
                             "CCACHE_DIR=/c http_proxy=http://p:3128 NO_PROXY=x LD_LIBRARY_PATH=/l "
                             "SSL_CERT_FILE=/c.pem SSL_CERT_DIR=/cs NODE_EXTRA_CA_CERTS=/c.pem";
    EXPECT_EQ(
        Cleared(dir.string(), read + families + kept),
        "BUDGET\nCAMAPP_ANYTHING\nCHECK_LIMIT\nCMAKE_BUILD_TYPE\nCPATH\nCTEST_ARGS\nCTEST_PARALLEL_LEVEL\nCXXFLAGS\n"
        "GTEST_FILTER\nHOST_SWITCH\nJOBS\nKCL_PACE_MS\nLD_PRELOAD\nLINK_NAME\nMAKEFLAGS\nNODE_OPTIONS\nPEER_KEY\n"
        "PEER_PORT\n"
        "PEER_WAIT\nPELLUX_BATCH\nRECORD_REFUSE\nTESTBRIDGE_TEST_ONLY\nTRACK_AGE\nTSAN_OPTIONS\nTZ\nVIEWER_USER\n");
    EXPECT_EQ(Cleared(dir.string(), kept), "");
}

// A file the names are read from that cannot be read (here the scripts
// folder is missing) fails the script, named: with grep's failure taken as
// "no name found", it cleared nothing and .ci/run said nothing was set.
TEST_F(ReadSettings, FailsWhenItCannotReadTheTree)
{
    Write("Makefile", "JOBS ?= 4\n");
    int status = -1;
    const std::string out = RunCapture(SourceDir() + "/scripts/read-settings " + dir.string() + " 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("read-settings: grep "), std::string::npos) << out;
}

// The two this checkout's run let through: the login pace of every camapp
// a test starts, and the switch that leaves record_test on its fallback.
TEST_F(ReadSettings, ClearsTheCheckoutsOwnReadersSettings)
{
    EXPECT_EQ(Cleared(SourceDir(), "KCL_INIT_LOGIN_INTERVAL_MS=5 RECORD_TEST_REFUSE_RENAMEAT2=1 HOME=/h"),
              "KCL_INIT_LOGIN_INTERVAL_MS\nRECORD_TEST_REFUSE_RENAMEAT2\n");
}

} // namespace
