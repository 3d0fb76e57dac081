// The registry check that runs as a test inside `make test`: it lists the
// tree's tests without disturbing the run it is part of, whose log the skip
// list is read from when the run ends.
#include <filesystem>
#include <string>

#include "sandbox.h"
#include "test_support.h"

namespace {

struct RegistryCase {
    const char *name;
    const char *properties; // of the tree's second test
    int status;
    const char *output;
};

class TestRegistryCheck : public ::testing::TestWithParam<RegistryCase> {
protected:
    void SetUp() override
    {
        dir = MakeSandbox();
        ASSERT_FALSE(dir.empty());
        WriteFile((dir / "CTestTestfile.cmake").string(),
                  std::string("add_test(first /bin/true)\n"
                              "set_tests_properties(first PROPERTIES LABELS unit TIMEOUT 5)\n"
                              "add_test(second /bin/true)\n") +
                      GetParam().properties);
        std::filesystem::create_directories(dir / "Testing/Temporary");
        WriteFile((dir / "Testing/Temporary/LastTest.log").string(), kRunLog);
    }
    void TearDown() override { RemoveSandbox(dir.string()); }
    static constexpr const char *kRunLog = "Start testing: Dec 16 22:38 UTC\n1/770 Testing: first\n";
    std::filesystem::path dir;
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
    ::testing::Values(RegistryCase{"Complete", "set_tests_properties(second PROPERTIES LABELS e2e TIMEOUT 9)\n", 0,
                                   "every test has labels and a time-out\n"},
                      RegistryCase{"NoTimeOut", "set_tests_properties(second PROPERTIES LABELS e2e)\n", 1,
                                   "tests without labels or a time-out:\n  second\n"},
                      RegistryCase{"NoProperties", "", 1, "tests without labels or a time-out:\n  second\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
