// The command line of every tool: --help prints the usage on standard output
// and ends with status 0; a bad argument is one line on standard error and a
// non-zero status, not the usage nor a silent start.
#include <gtest/gtest.h>

#include <unistd.h>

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

// Arguments a tool takes for their form but cannot use: one line on
// standard error naming what is wrong, a failure status, no traceback nor
// stack, nothing sent. A command code that is not hex went out as code 0;
// a certificate or key that is not there gave a Python traceback or a Node
// stack.
struct Refusal {
    const char *name;
    const char *command; // in the build's bin folder, unless it names the checkout as "{src}"
    int status;
    const char *says; // in the one line
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.command; }

class ToolRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ToolRefusal, OneLineNamesWhatIsWrong)
{
    const Refusal &r = GetParam();
    std::string command = r.command;
    const std::string src = "{src}";
    if (const size_t at = command.find(src); at != std::string::npos)
        command.replace(at, src.size(), SourceDir());
    else
        command = BinDir() + "/" + command;
    char tmpl[] = "/tmp/tool-refusal-XXXXXX";
    close(mkstemp(tmpl));
    int status = -1;
    const std::string out = RunCapture(command + " 2>" + tmpl + " </dev/null", &status);
    const std::string err = ReadFile(tmpl);
    unlink(tmpl);
    EXPECT_EQ(status, r.status) << err;
    EXPECT_EQ(out, "");
    const std::string first = err.substr(0, err.find('\n'));
    EXPECT_NE(first.find(r.says), std::string::npos) << err;
    for (const char *trace : {"Traceback", "    at ", "Error:"})
        EXPECT_EQ(err.find(trace), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolRefusal,
    ::testing::Values(
        Refusal{"ViewerCodeNotHex", "kite-viewer --lan-time 0 cmd REMOTEAPPDEVICE00001 zz", 2,
                "kite-viewer: not a command code"},
        Refusal{"ViewerCodeTooLong", "kite-viewer --lan-time 0 cmd REMOTEAPPDEVICE00001 123456789", 2, "123456789"},
        Refusal{"ViewerPayloadNotHex", "kite-viewer --lan-time 0 cmd REMOTEAPPDEVICE00001 332C 0000zz00", 2,
                "kite-viewer: not a payload"},
        Refusal{"CloudCertMissing",
                "fake-cloud --port 1 --cert /nope.crt --key /nope.key --ca-cert /nope.ca --ca-key /nope.cakey "
                "--record /dev/null --store /nonexistent",
                2, "fake-cloud: --cert /nope.crt: no such file"},
        Refusal{"StoreKeyMissing",
                "node {src}/tests/tools/s3rver/s3_store.js --dir /nonexistent --port 1 --cert /nope.crt --key "
                "/nope.key",
                2, "s3_store.js: --key /nope.key: no such file"},
        Refusal{"FileServeUnknownOption", "rtsp-file-serve -x main.h264", 2, "rtsp-file-serve: unknown"},
        // The refused option by name, not the program's path in its place.
        Refusal{"FileServeUnknownLongOption", "rtsp-file-serve --port 8554 main.h264", 2,
                "rtsp-file-serve: unknown or incomplete argument --port ("},
        Refusal{"FileServeUnknownLetterBeforeAKnownOne", "rtsp-file-serve -xt main.h264", 2,
                "rtsp-file-serve: unknown or incomplete argument -x ("}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

} // namespace
