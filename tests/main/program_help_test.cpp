// The command lines of the programs a user starts by hand: --help answers
// with the usage on standard output and status 0, an option the program does
// not know is a usage error (status 2, the usage on standard error); neither
// starts anything nor writes under the sandbox root.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

struct HelpCase {
    const char *name;
    const char *program;
    const char *args;
    int status;
    const char *out; // the start of standard output, else of standard error (stdout empty)
    bool onStdout;
};

void PrintTo(const HelpCase &c, std::ostream *os) { *os << c.program << " " << c.args; }

class ProgramHelpTest : public ::testing::TestWithParam<HelpCase> {
protected:
    // An empty root: whatever a start would prepare (folders, settings, the
    // log, the pid file) shows as an entry.
    void SetUp() override
    {
        std::string tmpl = std::filesystem::temp_directory_path() / "help-root-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

TEST_P(ProgramHelpTest, AnswersTheCommandLineAndStartsNothing)
{
    const HelpCase &c = GetParam();
    const std::string err = root + ".err";
    int status = -1;
    const std::string out = RunCapture("CAMAPP_ROOT='" + root + "' timeout -s KILL 20 " + BinDir() + "/" + c.program +
                                           " " + c.args + " 2>'" + err + "'",
                                       &status);
    const std::string errText = ReadFile(err);
    std::filesystem::remove(err);
    EXPECT_EQ(status, c.status) << out << errText;
    if (c.onStdout) {
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(errText.rfind(c.out, 0), 0u) << errText;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root))
        << "written under the root: " << std::filesystem::directory_iterator(root)->path();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramHelpTest,
    ::testing::Values(HelpCase{"CamappHelp", "camapp", "--help", 0, "usage: camapp [", true},
                      HelpCase{"CamappUnknownOption", "camapp", "--halp", 2, "camapp: unknown argument --halp", false},
                      HelpCase{"CamappExtraArgument", "camapp", "--config-only x", 2, "camapp: unknown argument x",
                               false},
                      HelpCase{"CamappHelpAmongOthers", "camapp", "--config-only --help", 0, "usage: camapp [", true},
                      HelpCase{"ExecHelp", "camapp-exec", "--help", 0, "usage: camapp-exec [", true},
                      HelpCase{"ExecUnknownOption", "camapp-exec", "--halp", 2, "usage: camapp-exec [", false},
                      HelpCase{"ScanYuvHelp", "scan_yuv", "--help", 0, "usage: scan_yuv <", true},
                      HelpCase{"ScanYuvMissingArguments", "scan_yuv", "frame.yuv", 2, "usage: scan_yuv <", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
