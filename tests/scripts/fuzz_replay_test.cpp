// The fuzz harnesses' replay driver (tests/fuzz/fuzz_replay_main.cpp), run
// as the test fuzz_replay.<name> runs it (scripts/fuzz-replay-check), passes
// only a replay that handed the harness every input: a harness that ends the
// process (exit 0, or _exit 0, which the driver cannot see) before or
// between inputs, and a corpus with nothing in it, fail the test instead of
// passing with nothing tried.
#include <filesystem>
#include <string>
#include <vector>

#include "script_sandbox.h"
#include "test_support.h"

namespace {

struct ReplayCase {
    const char *name;
    std::vector<std::string> corpus; // file names; each file holds its own name
    bool folder;                     // the corpus folder exists
    int status;
    const char *said; // on standard output and error
};

using FuzzReplay = ScriptSandbox<::testing::TestWithParam<ReplayCase>>;

TEST_P(FuzzReplay, PassesOnlyWhenEveryInputWasHandled)
{
    const ReplayCase &c = GetParam();
    const std::filesystem::path corpus = dir / "corpus";
    if (c.folder)
        std::filesystem::create_directories(corpus);
    for (const std::string &f : c.corpus)
        WriteFile((corpus / f).string(), f);
    int status = -1;
    // As the test fuzz_replay.<name> runs it.
    const std::string out = RunCapture(SourceDir() + "/scripts/fuzz-replay-check " + BuildDir() +
                                           "/tests/fuzz_replay_probe " + corpus.string() + " 10 2>&1",
                                       &status);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, FuzzReplay,
    ::testing::Values(
        ReplayCase{"EveryInputHandled", {"a", "b"}, true, 0, "2 corpus files and 10 mutated inputs handled\n"},
        // The harness exits on the first input the replay hands it.
        ReplayCase{"ExitOnTheFirstInput",
                   {"exit"},
                   true,
                   1,
                   "fuzz replay: the process ended (exit) after 0 of 11 inputs: a harness must return, "
                   "and the inputs after it were never tried\n"},
        // Files are replayed in the order of their names: "a" is handled first.
        ReplayCase{
            "ExitBetweenInputs", {"exit", "a"}, true, 1, "fuzz replay: the process ended (exit) after 1 of 12 inputs"},
        ReplayCase{"ExitInTheHarnessSetUp",
                   {"a", "exit-in-setup"},
                   true,
                   1,
                   "fuzz replay: the process ended (exit) before the first input: no input was tried\n"},
        // _exit (and quick_exit) runs no exit handler: the driver cannot see
        // it, and only its missing last line tells.
        ReplayCase{"UnderscoreExitOnAnInput",
                   {"a", "_exit"},
                   true,
                   1,
                   "fuzz_replay_probe exited with status 0 but ran no input"},
        ReplayCase{"EmptyCorpus", {}, true, 1, "empty corpus"},
        ReplayCase{"NoCorpusFolder", {}, false, 1, "empty corpus"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
