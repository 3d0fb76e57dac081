// The random-input driver of a fuzz harness for builds without libFuzzer:
// replays the kept corpus, then feeds mutations of it (fixed seed, so a
// failure repeats) for the given number of inputs.
//
//   <harness>-replay CORPUS_DIR [INPUTS]
#include <dirent.h>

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

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [INPUTS]\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    long inputs = argc > 2 ? atol(argv[2]) : 20000;
    std::vector<std::vector<uint8_t>> corpus;
    if (DIR *d = opendir(argv[1])) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    if (corpus.empty()) {
        fprintf(stderr, "%s: empty corpus %s\n", argv[0], argv[1]);
        return 1;
    }
    for (const auto &c : corpus)
        LLVMFuzzerTestOneInput(c.data(), c.size());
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
    }
    printf("%zu corpus files and %ld mutated inputs handled\n", corpus.size(), inputs);
    return 0;
}
