// The command lines of the programs a user starts by hand: --help answers
// with the usage on standard output and status 0, an option the program does
// not know is a usage error (status 2, the usage on standard error); neither
// starts anything nor writes under the sandbox root. And --help of every
// program in build/bin: the tools and the benchmarks too.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The programs in build/bin, by name: every executable file there (a
// script too), not the stand-ins' folder nor the libFuzzer harnesses of the
// fuzz tree, whose options are libFuzzer's.
std::vector<std::string> ProgramsInBin()
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(BinDir())) {
        const std::string name = e.path().filename();
        if (e.is_regular_file() && access(e.path().c_str(), X_OK) == 0 && name.rfind("fuzz_", 0) != 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Walked when the test runs, so that a program added to the tree is held to
// it with no line here: --help prints "usage: <program>" first on standard
// output and ends with status 0 at once, leaving the sandbox root, the
// temporary folder (TMPDIR) and the folder it runs in as empty as it found
// them. A benchmark that started its work on --help ran until the time-out
// killed it, or printed its figures; one that wanted a number it could not
// read ended with 2 and nothing said.
TEST(EveryProgramInBin, HelpPrintsTheUsageAndStartsNothing)
{
    const std::vector<std::string> programs = ProgramsInBin();
    for (const char *known : {"camapp", "camapp-exec", "kite-viewer", "fake-cloud"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), known), programs.end()) << known;
    std::string base = std::filesystem::temp_directory_path() / "help-walk-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    for (const std::string &name : programs) {
        SCOPED_TRACE(name);
        const std::string root = base + "/root", tmp = base + "/tmp", cwd = base + "/cwd", err = base + "/err";
        for (const std::string &dir : {root, tmp, cwd})
            std::filesystem::create_directories(dir);
        int status = -1;
        const std::string out =
            RunCapture("cd '" + cwd + "' && CAMAPP_ROOT='" + root + "' TMPDIR='" + tmp + "' timeout -s KILL 10 '" +
                           BinDir() + "/" + name + "' --help 2>'" + err + "' </dev/null",
                       &status);
        EXPECT_EQ(status, 0) << out.substr(0, 2000) << ReadFile(err).substr(0, 2000);
        const std::string usage = "usage: " + name;
        EXPECT_TRUE(out.rfind(usage, 0) == 0 && out.size() > usage.size() &&
                    (out[usage.size()] == ' ' || out[usage.size()] == '\n'))
            << out.substr(0, 2000);
        for (const std::string &dir : {root, tmp, cwd}) {
            EXPECT_TRUE(std::filesystem::is_empty(dir))
                << "written in " << dir << ": " << std::filesystem::directory_iterator(dir)->path();
            std::filesystem::remove_all(dir);
        }
        std::filesystem::remove(err);
    }
    std::filesystem::remove_all(base);
}

} // namespace
