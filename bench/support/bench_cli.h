// The command line and the stop every benchmark shares. --help (or -h)
// prints the usage on standard output and ends with status 0 before the
// benchmark starts anything; an argument it does not take is one line on
// standard error and status 2, as with the tools (tool_cli.h). Stopped by
// SIGINT, SIGTERM or SIGHUP, a benchmark ends the programs it started
// (SpawnLogged, Sh), runs its cleanups (its namespaces) and removes its
// folders before it ends by that signal: a run cut short leaves nothing
// behind.
#pragma once
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// One whole number a benchmark takes: positional when its name is a word
// ("SECONDS"), an option followed by its value when it starts with "--"
// ("--seconds").
struct BenchNumber {
    const char *name;
    long fallback; // when not given
    long least, most;
};

// Reads the command line of a benchmark that takes the given numbers (the
// positional ones in their order): their values, each number's fallback
// where it was not given. --help prints "usage: <program> [NAME [NAME]]"
// and the summary, and exits with 0; an argument that is not one of the
// numbers within its range ends the program with status 2.
std::vector<long> BenchCommandLine(int argc, char **argv, const char *summary,
                                   std::initializer_list<BenchNumber> numbers = {});

// A cleanup that runs once: at Now(), at the end of its scope, or when the
// benchmark is stopped before, from the stop (after the programs it started
// have ended). Cleanups made later run first.
class BenchCleanup {
public:
    explicit BenchCleanup(std::function<void()> cleanup);
    ~BenchCleanup();
    BenchCleanup(const BenchCleanup &) = delete;
    BenchCleanup &operator=(const BenchCleanup &) = delete;
    void Now();

private:
    int id_;
};

// A new folder "<prefix>-XXXXXX" in the temporary folder (TMPDIR, else
// /tmp), removed with all it holds once its scope ends, at Remove() or at a
// stop (after the cleanups, once the benchmark's other threads are held
// where they are, so that none makes a file there meanwhile); kept (its
// path said on standard error) when BENCH_KEEP is set. Path() is "" when
// it could not be made.
class BenchDir {
public:
    explicit BenchDir(const char *prefix);
    ~BenchDir();
    BenchDir(const BenchDir &) = delete;
    BenchDir &operator=(const BenchDir &) = delete;
    const std::string &Path() const { return path_; }
    void Remove();

private:
    std::string path_;
    int id_;
};

// The temporary folder benchmarks work in: TMPDIR, else /tmp.
std::string BenchTempFolder();

// Starts a child through fork(): fn runs in the child, which has a process
// group of its own, and must end with an exec or _exit. The stop ends the
// child's group (SIGTERM, SIGKILL after 5 s) before the cleanups run. The
// child's pid, or -1 when it could not be started.
pid_t BenchFork(const std::function<void()> &fn);
