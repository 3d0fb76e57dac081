// The skip list every test run ends with: skipped cases inside a shard (which
// CTest reports Passed) come out by name with their reason, and an accept
// list decides the exit status CI goes by.
#include <filesystem>
#include <string>

#include "sandbox.h"
#include "test_support.h"

namespace {

// One shard whose second case skips with a two-line reason and a single-case
// test that skips without one, as ctest writes them to LastTest.log.
const char *kLog = R"log(Start testing: Dec 16 02:14 UTC
----------------------------------------------------------
1/2 Testing: prog.shard0
1/2 Test: prog.shard0
Command: "/b/tests/prog"
Directory: /b
"prog.shard0" start time: Dec 16 02:14 UTC
Output:
----------------------------------------------------------
[==========] Running 2 tests from 1 test suite.
[ RUN      ] Net/Road.Live/Direct
[       OK ] Net/Road.Live/Direct (5 ms)
[ RUN      ] Net/Road.Live/Relay
/src/road_test.cpp:40: Skipped
needs root
for a network namespace
[  SKIPPED ] Net/Road.Live/Relay (0 ms)
[  PASSED  ] 1 test.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Net/Road.Live/Relay
<end of output>
Test time =   0.03 sec
----------------------------------------------------------
Test Passed.
"prog.shard0" end time: Dec 16 02:14 UTC
----------------------------------------------------------

2/2 Testing: Fec.Kernel
2/2 Test: Fec.Kernel
Command: "/b/tests/fec" "--gtest_filter=Fec.Kernel"
Output:
----------------------------------------------------------
[ RUN      ] Fec.Kernel
/src/fec_test.cpp:9: Skipped
gfni does not run on this CPU
[  SKIPPED ] Fec.Kernel (0 ms)
<end of output>
Test time =   0.03 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

End testing: Dec 16 02:14 UTC
)log";

// A test CTest itself skipped by its exit status.
const char *kJunit = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="0" disabled="0" skipped="2">
  <testcase name="prog.shard0" classname="prog.shard0" time="0.03" status="run"><system-out>x</system-out></testcase>
  <testcase name="Fec.Kernel" classname="Fec.Kernel" time="0.03" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>[ RUN      ] Fec.Kernel</system-out>
  </testcase>
  <testcase name="format_check" classname="format_check" time="0.01" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/><system-out>check-format: not a git checkout, skipped
</system-out>
  </testcase>
</testsuite>
)xml";

class TestSkips : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder of its own: the sanitizer trees run this program side by side.
        dir = MakeSandbox();
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directories(dir / "Testing/Temporary");
        WriteFile((dir / "Testing/Temporary/LastTest.log").string(), kLog);
        WriteFile((dir / "Testing/ctest-junit.xml").string(), kJunit);
    }
    void TearDown() override { RemoveSandbox(dir.string()); }
    std::string Run(const std::string &args, int *status)
    {
        return RunCapture(SourceDir() + "/scripts/test-skips " + dir.string() + " " + args + " 2>&1", status);
    }
    std::filesystem::path dir;
};

TEST_F(TestSkips, ListsEveryCaseByNameWithItsReason)
{
    int status = -1;
    EXPECT_EQ(Run("", &status), "== skipped: 3\n"
                                "  Fec.Kernel: gfni does not run on this CPU\n"
                                "  Net/Road.Live/Relay [prog.shard0]: needs root; for a network namespace\n"
                                "  format_check: check-format: not a git checkout, skipped\n");
    EXPECT_EQ(status, 0);
}

TEST_F(TestSkips, FailsOnASkipNoPatternAccepts)
{
    int status = -1;
    const std::string out = Run("--accept 'does not run on this CPU$' '^format_check: '", &status);
    EXPECT_NE(out.find("  Fec.Kernel: gfni does not run on this CPU  (accepted)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Net/Road.Live/Relay [prog.shard0]: needs root; for a network namespace  (NOT ACCEPTED)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("== skipped for a reason this machine should not have: 1\n"), std::string::npos) << out;
    EXPECT_EQ(status, 1);

    Run("--accept 'does not run on this CPU$' '^format_check: ' 'Road.Live/Relay: needs root'", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(TestSkips, SaysNoneWhenNothingSkipped)
{
    WriteFile((dir / "Testing/Temporary/LastTest.log").string(), "Start testing: now\nEnd testing: now\n");
    std::filesystem::remove(dir / "Testing/ctest-junit.xml");
    int status = -1;
    EXPECT_EQ(Run("--accept x", &status), "== skipped: none\n");
    EXPECT_EQ(status, 0);
}

// A ctest started inside the tree while the run went on (a test that lists
// the tree's tests, say) rewrites LastTest.log with a run of its own: the
// skips of the real run would be lost and the list would say none.
TEST_F(TestSkips, RefusesALogThatIsNotTheWholeRun)
{
    WriteFile((dir / "Testing/Temporary/LastTest.log").string(),
              "Start testing: Dec 16 02:15 UTC\n"
              "----------------------------------------------------------\n"
              "End testing: Dec 16 02:15 UTC\n");
    int status = -1;
    const std::string out = Run("--accept x", &status);
    EXPECT_EQ(out, "test-skips: " + dir.string() +
                       "/Testing/Temporary/LastTest.log holds 0 of the 1 tests the run ran: "
                       "it is not that run's log\n");
    EXPECT_EQ(status, 2);
}

} // namespace
