// The skip list every test run ends with: skipped cases inside a shard (which
// CTest reports Passed) come out by name with their reason, and an accept
// list decides the exit status CI goes by; a case the run should have run
// that neither passed nor skipped fails it, named with its program and shard,
// and so do a program whose list of cases cannot be read, a test file or
// harness the build compiles into no registered program, a file or case the
// rule that finds test files would not see, and a selection any of whose
// alternatives names a test the run did not run.
#include <filesystem>
#include <string>
#include <vector>

#include "script_sandbox.h"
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

// A tree's registry as the discovery writes it: a program's cases, which
// only a run by name runs (label case), then its shards, one run each of the
// program with GoogleTest's sharding variables. The programs are files of
// the tree (CTest lists no command for a program it cannot find).
// The program itself lists `listed` when asked (--gtest_list_tests), in
// GoogleTest's form: a suite's line, then its cases indented.
std::string Registry(const std::filesystem::path &dir, const std::string &program,
                     const std::vector<std::string> &cases, int shards, const std::vector<std::string> &listed = {})
{
    const std::string exe = (dir / "tests" / program).string();
    std::filesystem::create_directories(dir / "tests");
    std::string listing, suite;
    for (const std::string &c : listed) {
        const std::string s = c.substr(0, c.find('.') + 1);
        if (s != suite)
            listing += (suite = s) + "\n";
        listing += "  " + c.substr(s.size()) + "  # GetParam() = 1\n";
    }
    WriteFile(exe, "#!/bin/sh\n[ \"$1\" = --gtest_list_tests ] && printf '%s' '" + listing + "'\nexit 0\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::string out;
    for (const std::string &c : cases)
        out += "add_test(" + c + " " + exe + " --gtest_filter=" + c +
               " --gtest_also_run_disabled_tests)\n"
               "set_tests_properties(" +
               c + " PROPERTIES LABELS case TIMEOUT 5)\n";
    for (int i = 0; i < shards; i++) {
        const std::string name = program + ".shard" + std::to_string(i);
        out += "add_test(" + name + " " + exe + ")\nset_tests_properties(" + name +
               " PROPERTIES LABELS unit TIMEOUT 5 ENVIRONMENT \"GTEST_TOTAL_SHARDS=" + std::to_string(shards) +
               ";GTEST_SHARD_INDEX=" + std::to_string(i) + "\")\n";
    }
    return out;
}

// The build's list of its test programs' sources (test-programs.tsv, as the
// configure step writes it) for the given programs of Registry(), each
// compiled from one test file of the checkout <dir>/src, which defines a case.
void WritePrograms(const std::filesystem::path &dir, const std::vector<std::string> &programs,
                   const std::string &more = "")
{
    const std::filesystem::path src = dir / "src";
    std::string list = "source\t" + src.string() + "\n";
    for (const std::string &p : programs) {
        const std::filesystem::path file = src / "tests" / (p + "_test.cpp");
        std::filesystem::create_directories(file.parent_path());
        WriteFile(file.string(), "TEST(" + p + ", Runs)\n{\n}\n");
        list += "test\t" + p + "\tunit\t" + (dir / "tests" / p).string() + "\t" + (src / "tests").string() + "\t" +
                file.string() + "\n";
    }
    WriteFile((dir / "test-programs.tsv").string(), list + more);
}

class TestSkips : public ScriptSandbox<> {
protected:
    void SetUp() override
    {
        ScriptSandbox::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir / "Testing/Temporary");
        WriteFile((dir / "Testing/Temporary/LastTest.log").string(), kLog);
        WriteFile((dir / "Testing/ctest-junit.xml").string(), kJunit);
        WriteFile((dir / "CTestTestfile.cmake").string(),
                  Registry(dir, "prog", {"Net/Road.Live/Direct", "Net/Road.Live/Relay"}, 1) +
                      Registry(dir, "fec", {"Fec.Kernel"}, 0));
        WritePrograms(dir, {"prog", "fec"});
    }
    std::string Run(const std::string &args, int *status)
    {
        return RunCapture(SourceDir() + "/scripts/test-skips " + dir.string() + " " + args + " 2>&1", status);
    }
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
    WriteFile((dir / "Testing/Temporary/LastTest.log").string(),
              "Start testing: now\n1/1 Testing: prog.shard0\nOutput:\n"
              "[ RUN      ] Net/Road.Live/Direct\n[       OK ] Net/Road.Live/Direct (5 ms)\n"
              "[ RUN      ] Net/Road.Live/Relay\n[       OK ] Net/Road.Live/Relay (5 ms)\n"
              "<end of output>\nEnd testing: now\n");
    WriteFile((dir / "Testing/ctest-junit.xml").string(),
              "<testsuite><testcase name=\"prog.shard0\" status=\"run\"/></testsuite>\n");
    int status = -1;
    EXPECT_EQ(Run("--accept x", &status), "== skipped: none\n");
    EXPECT_EQ(status, 0);
}

// A selection that ran nothing (ctest -N only lists the tests; its JUnit
// file holds no case) checked nothing: the run fails.
TEST_F(TestSkips, FailsARunThatRanNoTest)
{
    WriteFile((dir / "Testing/Temporary/LastTest.log").string(), "Start testing: now\nEnd testing: now\n");
    WriteFile((dir / "Testing/ctest-junit.xml").string(),
              "<testsuite name=\"(empty)\" tests=\"0\" failures=\"0\"></testsuite>\n");
    int status = -1;
    EXPECT_EQ(Run("--accept x", &status), "== skipped: none\n== the run ran no test: it checked nothing\n");
    EXPECT_EQ(status, 1);
    std::filesystem::remove(dir / "Testing/ctest-junit.xml");
    EXPECT_EQ(Run("", &status), "== skipped: none\n== the run ran no test: it checked nothing\n");
    EXPECT_EQ(status, 1);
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

// A tree configured before the list of test programs' sources was written
// cannot be held to it: the check refuses to pass it unchecked.
TEST_F(TestSkips, RefusesATreeWithoutItsListOfTestPrograms)
{
    std::filesystem::remove(dir / "test-programs.tsv");
    int status = -1;
    EXPECT_EQ(Run("", &status), "test-skips: " + dir.string() +
                                    " has no list of its test programs' sources (test-programs.tsv): "
                                    "configure it again\n");
    EXPECT_EQ(status, 2);
}

// What a run covers, whatever it selected, in the tree of TestSkips (the
// programs prog and fec, each compiled from its test file) changed as each
// row says: a test file or harness the build leaves out, a program that
// registered nothing, a file or case the rule would not see, a selection
// naming a test the run did not run.
struct CoverageCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // under the checkout: path, text
    const char *programs;                                   // more lines of test-programs.tsv
    const char *registry;                                   // more lines of CTestTestfile.cmake
    const char *selection;                                  // the run's ctest selection
    const char *leftOut;                                    // the lines under "left out"; "" for none
    const char *junit = nullptr;                            // the run's JUnit file, when not kJunit
};

class TestSkipsCoverage : public TestSkips, public ::testing::WithParamInterface<CoverageCase> {};

TEST_P(TestSkipsCoverage, FailsOnWhatNoProgramOfTheRunCompiles)
{
    const CoverageCase &c = GetParam();
    for (const auto &[path, text] : c.files) {
        std::filesystem::create_directories((dir / "src" / path).parent_path());
        WriteFile((dir / "src" / path).string(), text);
    }
    std::string programs = ReadFile((dir / "test-programs.tsv").string()) + c.programs;
    for (size_t at; (at = programs.find("<dir>")) != std::string::npos;)
        programs.replace(at, 5, dir.string());
    WriteFile((dir / "test-programs.tsv").string(), programs);
    WriteFile((dir / "CTestTestfile.cmake").string(), ReadFile((dir / "CTestTestfile.cmake").string()) + c.registry);
    if (c.junit)
        WriteFile((dir / "Testing/ctest-junit.xml").string(), c.junit);
    int status = -1;
    const std::string out = Run(std::string("-- ") + c.selection, &status);
    const std::string heading = "== test files, programs and selections the run left out: ";
    const size_t at = out.find(heading);
    if (*c.leftOut == '\0') {
        EXPECT_EQ(at, std::string::npos) << out;
        EXPECT_EQ(status, 0) << out;
    } else {
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find('\n', at) + 1), c.leftOut);
        EXPECT_EQ(status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TestSkipsCoverage,
    ::testing::Values(
        CoverageCase{"EveryFileCompiled", {}, "", "", "-LE '^case$'", ""},
        // A helper linked into tests defines no case: it is no test file.
        CoverageCase{"SupportFile", {{"tests/support/helper.cpp", "int Helper() { return 1; }\n"}}, "", "", "", ""},
        // cam_add_test(login_backoff_test ...) taken out of its CMakeLists.txt.
        CoverageCase{
            "TestFileInNoProgram",
            {{"tests/auth/login_backoff_test.cpp", "#include <gtest/gtest.h>\n  TEST_F(Backoff, Waits)\n{\n}\n"}},
            "",
            "",
            "-LE '^case$' -R 'login_backoff_test|prog'",
            "  tests/auth/login_backoff_test.cpp: compiled into no test program (cam_add_test)\n"
            "  -R login_backoff_test: names no test the run ran (a program the tree does not build?)\n"},
        CoverageCase{"HarnessNoProgramBuilds",
                     {{"tests/fuzz/zone_text/zone_text_fuzz.cpp", "int LLVMFuzzerTestOneInput();\n"}},
                     "",
                     "",
                     "",
                     "  tests/fuzz/zone_text: a harness no program builds (cam_add_fuzz)\n"},
        CoverageCase{"HarnessBuilt",
                     {{"tests/fuzz/zone_text/zone_text_fuzz.cpp", "int LLVMFuzzerTestOneInput();\n"}},
                     "fuzz\tzone_text_replay\tunit,fuzz\t<dir>/tests/zone_text_replay\t<dir>/src/tests/fuzz/zone_text\t"
                     "<dir>/src/tests/fuzz/zone_text/zone_text_fuzz.cpp\n",
                     "add_test(fuzz_replay.zone_text zone_text_replay_missing)\n",
                     "",
                     ""},
        // Its cases all left out by the preprocessor: the discovery found none.
        CoverageCase{
            "ProgramThatRegisteredNoTest",
            {{"tests/empty_test.cpp", "#if 0\nTEST(Empty, Case)\n{\n}\n#endif\n"}},
            "test\tempty_test\tunit\t<dir>/tests/empty_test\t<dir>/src/tests\t<dir>/src/tests/empty_test.cpp\n",
            "",
            "",
            "  empty_test (tests/empty_test.cpp): registers no test: it listed no case\n"},
        // A sanitizer tree builds only the unit programs: the others are
        // registered as not built, and the run does not select them.
        CoverageCase{"ProgramNotBuiltInThisTree",
                     {{"tests/e2e_test.cpp", "TEST(E2e, Case)\n{\n}\n"}},
                     "test\te2e_test\te2e,netns\t<dir>/tests/e2e_test\t<dir>/src/tests\t<dir>/src/tests/e2e_test.cpp\n",
                     "add_test(e2e_test_NOT_BUILT e2e_test_NOT_BUILT)\n",
                     "-L unit",
                     ""},
        // A unit program left out of a sanitizer tree's build: every tree
        // builds those, and its cases would go unchecked.
        CoverageCase{"UnitProgramNotBuilt",
                     {{"tests/zone_test.cpp", "TEST(Zone, Case)\n{\n}\n"}},
                     "test\tzone_test\tunit,no_threads\t<dir>/tests/zone_test\t<dir>/src/tests\t"
                     "<dir>/src/tests/zone_test.cpp\n",
                     "add_test(zone_test_NOT_BUILT zone_test_NOT_BUILT)\n",
                     "-L unit",
                     "  zone_test (tests/zone_test.cpp): a unit program this tree did not build\n"},
        // -R given in each form ctest takes, and twice (ctest takes the last).
        CoverageCase{"SelectionWithoutASpace",
                     {},
                     "",
                     "",
                     "-Rlogin_backoff_test",
                     "  -R login_backoff_test: names no test the run ran (a program the tree does not build?)\n"},
        CoverageCase{"SelectionLongWithEquals",
                     {},
                     "",
                     "",
                     "--tests-regex=login_backoff_test",
                     "  -R login_backoff_test: names no test the run ran (a program the tree does not build?)\n"},
        CoverageCase{"SelectionGivenTwice",
                     {},
                     "",
                     "",
                     "-R prog -R login_backoff_test",
                     "  -R login_backoff_test: names no test the run ran (a program the tree does not build?)\n"},
        // A test the run selected but did not run (its program not found,
        // or disabled) is named in the JUnit file all the same.
        CoverageCase{"SelectionNamesOnlyATestNotRun",
                     {},
                     "",
                     "",
                     "-R 'prog|zone_test_NOT_BUILT|gone'",
                     "  -R zone_test_NOT_BUILT: names no test the run ran (a program the tree does not build?)\n"
                     "  -R gone: names no test the run ran (a program the tree does not build?)\n",
                     "<testsuite><testcase name=\"prog.shard0\" status=\"run\"/>"
                     "<testcase name=\"zone_test_NOT_BUILT\" status=\"notrun\">"
                     "<skipped message=\"Unable to find executable\"/></testcase>"
                     "<testcase name=\"gone.shard0\" status=\"disabled\"/></testsuite>\n"},
        // Alternatives inside parentheses name tests one by one too.
        CoverageCase{"SelectionNamesWhatRan", {}, "", "", "-R '(prog|Fec)\\.(shard|Kern[e]l)|format_check'", ""},
        CoverageCase{"SelectionAlternativeInsideParentheses",
                     {},
                     "",
                     "",
                     "-R '(prog|gone_test)'",
                     "  -R gone_test: names no test the run ran (a program the tree does not build?)\n"},
        CoverageCase{"SelectionAlternativeInNestedOptionalParentheses",
                     {},
                     "",
                     "",
                     "-R '(prog|Fec)\\.(shard|Kern(el|gone))?'",
                     "  -R gone: names no test the run ran (a program the tree does not build?)\n"},
        // Taken apart into alternatives, a look-ahead would no longer say
        // what it selects: such an expression is not passed unchecked.
        CoverageCase{"SelectionThatCannotBeTakenApart",
                     {},
                     "",
                     "",
                     "-R 'prog(?=\\.)|gone_test'",
                     "  -R prog(?=\\.)|gone_test: an expression the check cannot take apart into its alternatives "
                     "(a group other than a plain or named one): write them as plain alternatives\n"},
        // The tree's rule finds test files: .cpp files whose cases start
        // their lines. What the rule would not see fails, named, whether or
        // not it is compiled.
        CoverageCase{"TestFileNotNamedCpp",
                     {{"tests/auth/login_backoff_test.cc", "TEST(Backoff, Waits)\n{\n}\n"},
                      {"tests/support/backoff.hpp", "inline int Backoff() { return 1; }\n"}},
                     "",
                     "",
                     "",
                     "  tests/auth/login_backoff_test.cc: a C or C++ file under tests/ named other than .cpp (tests "
                     "and their support) or .h (headers): the check looks for test files among the .cpp files\n"
                     "  tests/support/backoff.hpp: a C or C++ file under tests/ named other than .cpp (tests and "
                     "their support) or .h (headers): the check looks for test files among the .cpp files\n"},
        CoverageCase{"CasesThroughAMacro",
                     {{"tests/auth/login_backoff_test.cpp",
                       "#define CAM_CASE(s, n) TEST(s, n)\nCAM_CASE(Backoff, Waits)\n{\n}\n"}},
                     "",
                     "",
                     "",
                     "  tests/auth/login_backoff_test.cpp:1: TEST in a macro's definition: a case the check cannot "
                     "see (each case starts its line with its macro)\n"},
        CoverageCase{"CasesThroughAMacroOfAHeaderOverTwoLines",
                     {{"tests/support/cam_case.h", "#pragma once\n#define CAM_CASE(s, n) \\\n    TEST_F(s, n)\n"},
                      {"tests/auth/login_backoff_test.cpp",
                       "#include \"cam_case.h\"\n// TEST(Backoff, Commented) is no case\n"
                       "const char *kText = \"TEST(Backoff, Quoted)\";\nCAM_CASE(Backoff, Waits)\n{\n}\n"}},
                     "",
                     "",
                     "",
                     "  tests/support/cam_case.h:3: TEST_F in a macro's definition: a case the check cannot see "
                     "(each case starts its line with its macro)\n"},
        CoverageCase{"CaseAfterOtherCodeOnItsLine",
                     {{"tests/auth/login_backoff_test.cpp", "namespace { TEST(Backoff, Waits) {} }\n"}},
                     "",
                     "",
                     "",
                     "  tests/auth/login_backoff_test.cpp:1: a case that does not start its line (TEST after other "
                     "code): the check cannot see it\n"},
        CoverageCase{"CaseInAHeader",
                     {{"tests/support/shared_cases.h", "#pragma once\n\nTEST(Shared, Case)\n{\n}\n"}},
                     "",
                     "",
                     "",
                     "  tests/support/shared_cases.h:3: a case in a header: cases are in the .cpp test files the "
                     "build compiles\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A program whose list of cases cannot be read now leaves its shards'
// cases unchecked: the run fails, naming it.
struct ListingCase {
    const char *name;
    const char *program;  // the program's script
    const char *settings; // test-skips's environment
    const char *said;     // its line under the heading
};

class TestSkipsListing : public TestSkips, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(TestSkipsListing, FailsOnAProgramWhoseListCannotBeRead)
{
    // The run ran prog's shard alone: only prog is asked for its list.
    WriteFile((dir / "Testing/ctest-junit.xml").string(),
              "<testsuite><testcase name=\"prog.shard0\" status=\"run\"/></testsuite>\n");
    const std::string exe = (dir / "tests" / "prog").string();
    WriteFile(exe, GetParam().program);
    int status = -1;
    const std::string out = RunCapture(std::string(GetParam().settings) + " " + SourceDir() + "/scripts/test-skips " +
                                           dir.string() + " 2>&1",
                                       &status);
    EXPECT_NE(out.find(std::string("== programs whose list of cases could not be read, so none of their cases was "
                                   "checked: 1\n  prog: ") +
                       GetParam().said + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(status, 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, TestSkipsListing,
                         ::testing::Values(ListingCase{"Fails", "#!/bin/sh\necho 'cannot open display' >&2\nexit 3\n",
                                                       "", "exit status 3: cannot open display"},
                                           ListingCase{"Hangs", "#!/bin/sh\nexec sleep 30\n",
                                                       "TEST_SKIPS_LIST_TIMEOUT=1", "gave no list within 1 s"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The ways a shard passes while cases it holds did not run, each in a tree
// whose program "prog" lists its cases in two shards. GoogleTest gives a
// shard the enabled cases at its index modulo the shard count, so with cases
// A.One, A.Two, A.Three shard 0 runs A.One and A.Three, shard 1 A.Two.
struct RunCase {
    const char *name;
    std::vector<std::string> cases;       // as the program lists them
    const char *shard0, *shard1;          // each shard's output
    const char *unrun;                    // the lines that name what did not run
    std::vector<std::string> listed = {}; // what the program lists now, when not `cases`
};

class TestSkipsUnrun : public ScriptSandbox<::testing::TestWithParam<RunCase>> {
protected:
    void SetUp() override
    {
        ScriptSandbox::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir / "Testing/Temporary");
        const RunCase &c = GetParam();
        WriteFile((dir / "CTestTestfile.cmake").string(),
                  Registry(dir, "prog", c.cases, 2, c.listed.empty() ? c.cases : c.listed));
        WritePrograms(dir, {"prog"});
        std::string log = "Start testing: Dec 17 03:00 UTC\n";
        int i = 0;
        for (const char *out : {GetParam().shard0, GetParam().shard1}) {
            const std::string n = std::to_string(++i);
            log += n + "/2 Testing: prog.shard" + std::to_string(i - 1) + "\n" + n + "/2 Test: prog.shard" +
                   std::to_string(i - 1) +
                   "\nOutput:\n"
                   "----------------------------------------------------------\n" +
                   out + "<end of output>\nTest Passed.\n\n";
        }
        WriteFile((dir / "Testing/Temporary/LastTest.log").string(), log + "End testing: Dec 17 03:00 UTC\n");
        WriteFile((dir / "Testing/ctest-junit.xml").string(),
                  "<testsuite><testcase name=\"prog.shard0\" status=\"run\"/>"
                  "<testcase name=\"prog.shard1\" status=\"run\"/></testsuite>\n");
    }
};

TEST_P(TestSkipsUnrun, NamesEachCaseThatDidNotRunWithItsShard)
{
    int status = -1;
    const std::string out =
        RunCapture(SourceDir() + "/scripts/test-skips " + dir.string() + " --accept 'A.Two: no camera' 2>&1", &status);
    const std::string unrun = GetParam().unrun;
    if (unrun.empty()) {
        EXPECT_EQ(out, "== skipped: 1\n  A.Two [prog.shard1]: no camera  (accepted)\n");
        EXPECT_EQ(status, 0);
    } else {
        EXPECT_NE(out.find("== cases the run should have run that neither passed nor skipped: "), std::string::npos)
            << out;
        EXPECT_EQ(out.substr(out.find('\n', out.find("== cases the run")) + 1), unrun);
        EXPECT_EQ(status, 1);
    }
}

const char kRanOneAndThree[] = "[ RUN      ] A.One\n[       OK ] A.One (1 ms)\n"
                               "[ RUN      ] A.Three\n[       OK ] A.Three (1 ms)\n[  PASSED  ] 2 tests.\n";
const char kSkippedTwo[] = "[ RUN      ] A.Two\n/src/a.cpp:9: Skipped\nno camera\n[  SKIPPED ] A.Two (0 ms)\n";
const std::vector<std::string> kThree = {"A.One", "A.Two", "A.Three"};

INSTANTIATE_TEST_SUITE_P(
    Runs, TestSkipsUnrun,
    ::testing::Values(RunCase{"EveryCasePassedOrSkipped", kThree, kRanOneAndThree, kSkippedTwo, ""},
                      // The code under test called exit(0) in the middle of A.Three: the
                      // shard ended with status 0.
                      RunCase{"ExitMidShard", kThree,
                              "[ RUN      ] A.One\n[       OK ] A.One (1 ms)\n[ RUN      ] A.Three\n", kSkippedTwo,
                              "  A.Three [prog.shard0]: started and never ended\n"},
                      // A global test environment skipped: no case starts, and GoogleTest
                      // says they passed.
                      RunCase{"SkipFromAGlobalEnvironment", kThree, kRanOneAndThree,
                              "[----------] Global test environment set-up.\n/src/env.cpp:4: Skipped\nno camera\n"
                              "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 1 test.\n",
                              "  A.Two [prog.shard1]: never started\n"},
                      // A filter in the environment left the shards nothing to run.
                      RunCase{"FilteredOut", kThree,
                              "[==========] Running 0 tests from 0 test suites.\n[  PASSED  ] 0 tests.\n", kSkippedTwo,
                              "  A.One [prog.shard0]: never started\n  A.Three [prog.shard0]: never started\n"},
                      // A disabled case is in no shard: the others move up in its place.
                      RunCase{"DisabledCase",
                              {"A.One", "A.DISABLED_Off", "A.Two", "A.Three"},
                              kRanOneAndThree,
                              kSkippedTwo,
                              "  A.DISABLED_Off [prog]: disabled: in no shard's run\n"},
                      RunCase{"FailedCase", kThree,
                              "[ RUN      ] A.One\n/src/a.cpp:3: Failure\n"
                              "[  FAILED  ] A.One, where GetParam() = 4-byte object <01-00 00-00> (1 ms)\n"
                              "[ RUN      ] A.Three\n[       OK ] A.Three (1 ms)\n",
                              kSkippedTwo, "  A.One [prog.shard0]: failed\n"},
                      // The tree's list was made by a build with GTEST_FILTER=A.One:A.Three
                      // in its environment: the shards ran all they were given.
                      RunCase{"ListNarrowedAtTheBuild",
                              {"A.One", "A.Three"},
                              "[ RUN      ] A.One\n[       OK ] A.One (1 ms)\n",
                              "[ RUN      ] A.Three\n[       OK ] A.Three (1 ms)\n",
                              "  A.Two [prog]: not in the tree's list of cases: build the program again (its list "
                              "was made in an environment that narrowed it, or before it last changed)\n",
                              kThree},
                      // The code under test left a line unfinished: GoogleTest's
                      // own lines go on from it.
                      RunCase{"UnfinishedLines", kThree,
                              "[ RUN      ] A.One\nwaiting[       OK ] A.One (1 ms)\n"
                              "half a line[ RUN      ] A.Three\n[       OK ] A.Three (1 ms)\n",
                              kSkippedTwo, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
