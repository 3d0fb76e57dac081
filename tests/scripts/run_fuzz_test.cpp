// make fuzz (scripts/run-fuzz) runs every harness of the checkout, each a
// folder under tests/fuzz/: one without its binary in the tree or without an
// input in its corpus fails the run, named, where it used to be passed over.
// The script runs from a copy in a checkout of the test's own, whose two
// harnesses a and b are stand-ins that report the inputs they ran.
#include <filesystem>
#include <string>

#include "script_sandbox.h"
#include "test_support.h"

namespace {

struct FuzzTreeCase {
    const char *name;
    const char *change; // a shell command run in the checkout first
    const char *names;  // the harnesses named (FUZZERS), or ""
    int status;
    const char *said; // the start of a line of the output
};

class RunFuzz : public ScriptSandbox<::testing::TestWithParam<FuzzTreeCase>> {
protected:
    void SetUp() override
    {
        ScriptSandbox::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir / "scripts");
        std::filesystem::copy_file(SourceDir() + "/scripts/run-fuzz", dir / "scripts/run-fuzz");
        for (const char *h : {"a", "b"}) {
            std::filesystem::create_directories(dir / "tests/fuzz" / h / "corpus");
            WriteFile((dir / "tests/fuzz" / h / "corpus/seed").string(), "1");
            const std::filesystem::path exe = dir / "build-asan/bin" / (std::string("fuzz_") + h);
            std::filesystem::create_directories(exe.parent_path());
            WriteFile(exe.string(), "#!/bin/sh\necho 'stat::number_of_executed_units: 7'\n");
            std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        }
    }
};

TEST_P(RunFuzz, RunsEveryHarnessOrFailsNamingIt)
{
    const FuzzTreeCase &c = GetParam();
    int status = -1;
    // Each line starts after a line end.
    const std::string out = "\n" + RunCapture("cd " + dir.string() + " && " + c.change +
                                                  " && scripts/run-fuzz build-asan 1 2 " + c.names + " 2>&1",
                                              &status);
    EXPECT_NE(out.find(std::string("\n") + c.said), std::string::npos) << out;
    EXPECT_EQ(status, c.status) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Checkouts, RunFuzz,
    ::testing::Values(
        FuzzTreeCase{"EveryHarnessRuns", "true", "", 0, "fuzz b: ok, 7 runs in 1 s"},
        // cam_add_fuzz taken out of b's CMakeLists.txt: the tree builds no fuzz_b.
        FuzzTreeCase{"NoBinary", "rm build-asan/bin/fuzz_b", "", 1, "run-fuzz: tests/fuzz/b: no binary /"},
        FuzzTreeCase{"NoCorpus", "rm -r tests/fuzz/b/corpus", "", 1, "run-fuzz: tests/fuzz/b: no input in its corpus/"},
        FuzzTreeCase{"EmptyCorpus", "rm tests/fuzz/b/corpus/seed", "", 1,
                     "run-fuzz: tests/fuzz/b: no input in its corpus/"},
        FuzzTreeCase{"NamedHarnessWithoutBinary", "rm build-asan/bin/fuzz_b", "a b", 1,
                     "run-fuzz: tests/fuzz/b: no binary"},
        FuzzTreeCase{"NamedHarnessThatIsNone", "true", "a c", 1, "run-fuzz: tests/fuzz/c: no such harness"},
        // b exits 0 in its set-up (LLVMFuzzerInitialize), where
        // libFuzzer reports no exit: no input ran, no stats came.
        FuzzTreeCase{"HarnessThatRanNoInput", "printf '#!/bin/sh\\nexit 0\\n' >build-asan/bin/fuzz_b", "", 1,
                     "fuzz b: FAILED, it ran no input"}),
    [](const auto &info) { return std::string(info.param.name); });

// The test fuzz_replay.<name> runs its harness through
// scripts/fuzz-replay-check, which passes only a run that exited 0 and
// counted at least one input: libFuzzer's final stats, or the replay
// driver's last line.
struct ReplayRun {
    const char *name;
    const char *harness; // the stand-in's shell script
    int status;
};

using FuzzReplayCheck = ScriptSandbox<::testing::TestWithParam<ReplayRun>>;

TEST_P(FuzzReplayCheck, PassesOnlyAReplayThatRanAnInput)
{
    const std::filesystem::path exe = dir / "fuzz_a";
    WriteFile(exe.string(), std::string("#!/bin/sh\n") + GetParam().harness + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    int status = -1;
    const std::string out =
        RunCapture(SourceDir() + "/scripts/fuzz-replay-check " + exe.string() + " -runs=10 corpus 2>&1", &status);
    EXPECT_EQ(status, GetParam().status) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Harnesses, FuzzReplayCheck,
    ::testing::Values(ReplayRun{"LibFuzzerCounted", "echo 'stat::number_of_executed_units: 7'", 0},
                      ReplayRun{"DriverCounted", "echo '2 corpus files and 10 mutated inputs handled'", 0},
                      // The harness's own output left its last line open.
                      ReplayRun{"DriverCountedAfterAnOpenLine",
                                "printf ' GET X=1600'; echo ' 2 corpus files and 10 mutated inputs handled'", 0},
                      // An exit(0) in LLVMFuzzerInitialize: libFuzzer says nothing.
                      ReplayRun{"NoCount", "echo 'INFO: Seed: 1'", 1},
                      ReplayRun{"NoneRun", "echo 'stat::number_of_executed_units: 0'", 1},
                      ReplayRun{"CountedButFailed", "echo 'stat::number_of_executed_units: 7'; exit 1", 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
