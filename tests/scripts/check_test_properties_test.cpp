// The registry check that runs as a test inside `make test`: it lists the
// tree's tests without disturbing the run it is part of, whose log the skip
// list is read from when the run ends, and refuses a test no make test runs.
#include <filesystem>
#include <string>

#include "script_sandbox.h"
#include "test_support.h"

namespace {

const char kAllRun[] = "every test has labels and a time-out, and every case runs in make test\n";
const char kNotRun[] =
    "cases no make test runs (label case, and no shard of their program that make test runs):\n  second\n";

struct RegistryCase {
    const char *name;
    const char *properties; // of the tree's second test
    int status;
    const char *output;
};

class TestRegistryCheck : public ScriptSandbox<::testing::TestWithParam<RegistryCase>> {
protected:
    void SetUp() override
    {
        ScriptSandbox::SetUp();
        if (HasFatalFailure())
            return;
        WriteFile((dir / "CTestTestfile.cmake").string(),
                  std::string("add_test(first /bin/true)\n"
                              "set_tests_properties(first PROPERTIES LABELS unit TIMEOUT 5)\n"
                              "add_test(second /bin/true)\n") +
                      GetParam().properties);
        std::filesystem::create_directories(dir / "Testing/Temporary");
        WriteFile((dir / "Testing/Temporary/LastTest.log").string(), kRunLog);
    }
    static constexpr const char *kRunLog = "Start testing: Dec 16 22:38 UTC\n1/770 Testing: first\n";
};

TEST_P(TestRegistryCheck, ListsTestsWithoutPropertiesAndLeavesTheRunsLogAlone)
{
    int status = -1;
    const std::string out =
        RunCapture("cd " + dir.string() + " && " + SourceDir() + "/scripts/check-test-properties 2>&1", &status);
    EXPECT_EQ(out, GetParam().output);
    EXPECT_EQ(status, GetParam().status);
    EXPECT_EQ(ReadFile((dir / "Testing/Temporary/LastTest.log").string()), kRunLog);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TestRegistryCheck,
    ::testing::Values(
        RegistryCase{"Complete", "set_tests_properties(second PROPERTIES LABELS e2e TIMEOUT 9)\n", 0, kAllRun},
        RegistryCase{"NoTimeOut", "set_tests_properties(second PROPERTIES LABELS e2e)\n", 1,
                     "tests without labels or a time-out:\n  second\n"},
        RegistryCase{"NoProperties", "", 1, "tests without labels or a time-out:\n  second\n"},
        // A single case (label case) that a shard of its program runs in make test.
        RegistryCase{"CaseOfAShardedProgram",
                     "set_tests_properties(second PROPERTIES LABELS case TIMEOUT 9)\n"
                     "add_test(prog.shard0 /bin/true)\n"
                     "set_tests_properties(prog.shard0 PROPERTIES LABELS unit TIMEOUT 9 ENVIRONMENT "
                     "\"GTEST_TOTAL_SHARDS=1;GTEST_SHARD_INDEX=0\")\n",
                     0, kAllRun},
        // A program registered with the label case itself: no shard, so no make test runs it.
        RegistryCase{"CaseOfAProgramWithoutShards", "set_tests_properties(second PROPERTIES LABELS case TIMEOUT 9)\n",
                     1, kNotRun},
        // A program labelled "unit case": its shards carry case too, and make
        // test, which leaves out every test labelled case, runs none of them.
        RegistryCase{"CaseOfAShardedProgramLabelledCase",
                     "set_tests_properties(second PROPERTIES LABELS case TIMEOUT 9)\n"
                     "add_test(prog.shard0 /bin/true)\n"
                     "set_tests_properties(prog.shard0 PROPERTIES LABELS \"unit;case\" TIMEOUT 9 ENVIRONMENT "
                     "\"GTEST_TOTAL_SHARDS=1;GTEST_SHARD_INDEX=0\")\n",
                     1,
                     "cases no make test runs (label case, and no shard of their program that make test runs):\n"
                     "  second\n  prog.shard0\n"},
        // CTest marks a case disabled when its suite or own name starts with
        // DISABLED_; a parameterized suite's instance puts it after a '/'.
        RegistryCase{"DisabledCase",
                     "set_tests_properties(second PROPERTIES LABELS e2e TIMEOUT 9)\n"
                     "add_test(A.Off /bin/true --gtest_filter=A.DISABLED_Off --gtest_also_run_disabled_tests)\n"
                     "set_tests_properties(A.Off PROPERTIES DISABLED TRUE LABELS e2e TIMEOUT 9)\n"
                     "add_test(Inst/S.Case /bin/true --gtest_filter=Inst/DISABLED_S.Case)\n"
                     "set_tests_properties(Inst/S.Case PROPERTIES LABELS e2e TIMEOUT 9)\n",
                     1, "disabled cases (no run runs them):\n  A.Off\n  Inst/S.Case\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
