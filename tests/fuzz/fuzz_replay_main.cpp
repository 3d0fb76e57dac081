// The random-input driver of a fuzz harness for builds without libFuzzer:
// replays the kept corpus (in the order of its files' names), then feeds
// mutations of it (fixed seed, so a failure repeats) for the given number of
// inputs. It fails (status 1) on an empty or missing corpus, and when the
// process ends before the replay did: a harness that calls exit(0), even
// before its first input, would otherwise pass with nothing tried. An
// _exit(0) or quick_exit(0) runs no exit handler: the test that runs it
// (scripts/fuzz-replay-check) also requires the last line, "... handled".
//
//   <harness>-replay CORPUS_DIR [INPUTS]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

long gHandled = 0;   // inputs the harness returned from
long gPlanned = 0;   // corpus files and mutated inputs, once the corpus is read
bool gEnded = false; // main is returning its own status

// Registered before any other constructor of the program runs (the lowest
// priority a program may use), so it runs after every other exit handler
// (the harnesses' own clean up their files there) and sees any exit: from an
// input, from the harness's set-up, or from a constructor before main.
__attribute__((constructor(101))) void FailAnEarlyExit()
{
    atexit([] {
        if (gEnded)
            return;
        if (gPlanned == 0)
            fprintf(stderr, "fuzz replay: the process ended (exit) before the first input: no input was tried\n");
        else
            fprintf(stderr,
                    "fuzz replay: the process ended (exit) after %ld of %ld inputs: a harness must return, "
                    "and the inputs after it were never tried\n",
                    gHandled, gPlanned);
        fflush(stderr);
        _exit(1);
    });
}

int Replay(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [INPUTS]\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    long inputs = argc > 2 ? atol(argv[2]) : 20000;
    std::vector<std::string> names;
    if (DIR *d = opendir(argv[1])) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // The folder's own order differs between file systems: sorted, the same
    // seed gives the same inputs everywhere.
    std::sort(names.begin(), names.end());
    std::vector<std::vector<uint8_t>> corpus;
    for (const std::string &name : names) {
        std::ifstream f(std::string(argv[1]) + "/" + name, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) {
        fprintf(stderr, "%s: empty corpus %s\n", argv[0], argv[1]);
        return 1;
    }
    gPlanned = long(corpus.size()) + inputs;
    for (const auto &c : corpus) {
        LLVMFuzzerTestOneInput(c.data(), c.size());
        gHandled++;
    }
    std::mt19937 rng(12345);
    for (long i = 0; i < inputs; i++) {
        std::vector<uint8_t> in = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits; k++) {
            switch (rng() % 4) {
            case 0:
                if (!in.empty())
                    in[rng() % in.size()] = static_cast<uint8_t>(rng());
                break;
            case 1:
                if (in.size() > 1)
                    in.resize(rng() % in.size());
                break;
            case 2:
                in.insert(in.end(), 1 + rng() % 64, static_cast<uint8_t>(rng()));
                break;
            default:
                if (in.size() > 4) {
                    size_t at = rng() % (in.size() - 4);
                    uint32_t v = rng();
                    for (int b = 0; b < 4; b++)
                        in[at + b] = static_cast<uint8_t>(v >> (8 * b));
                }
            }
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
        gHandled++;
    }
    printf("%zu corpus files and %ld mutated inputs handled\n", corpus.size(), inputs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int status = Replay(argc, argv);
    gEnded = true;
    return status;
}
