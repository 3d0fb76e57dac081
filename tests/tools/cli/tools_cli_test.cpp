// The command line of every tool: --help prints the usage on standard output
// and ends with status 0; a bad argument is one line on standard error and a
// non-zero status, not the usage nor a silent start.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

struct Tool {
    const char *name;
    const char *usage; // the start of its --help text
};

std::ostream &operator<<(std::ostream &os, const Tool &t) { return os << t.name; }

class ToolCli : public ::testing::TestWithParam<Tool> {
protected:
    // The tool's standard output and error, apart.
    std::string Run(const std::string &args, std::string *err, int *status)
    {
        char tmpl[] = "/tmp/tool-cli-XXXXXX";
        const int fd = mkstemp(tmpl);
        close(fd);
        std::string out = RunCapture(BinDir() + "/" + GetParam().name + " " + args + " 2>" + tmpl, status);
        *err = ReadFile(tmpl);
        unlink(tmpl);
        return out;
    }
};

TEST_P(ToolCli, HelpPrintsTheUsage)
{
    std::string err;
    int status = -1;
    const std::string out = Run("--help", &err, &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out.rfind(GetParam().usage, 0), 0u) << out;
    EXPECT_EQ(err, "");
}

TEST_P(ToolCli, BadArgumentIsOneLineAndAFailure)
{
    std::string err;
    int status = -1;
    const std::string out = Run("--no-such-option 1", &err, &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(out, "");
    const std::string prefix = std::string(GetParam().name) + ": ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolCli,
    ::testing::Values(Tool{"lan-client", "usage: lan-client search"}, Tool{"kite-viewer", "usage: kite-viewer"},
                      Tool{"kite-master", "usage: kite-master"}, Tool{"kite-device", "usage: kite-device"},
                      Tool{"media-dump", "usage: media-dump"}, Tool{"dettrack-run", "usage: dettrack-run"},
                      Tool{"fake-cloud", "usage: fake-cloud"}, Tool{"p2p-echo", "usage: p2p-echo"}),
    [](const ::testing::TestParamInfo<Tool> &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name;
    });

} // namespace
