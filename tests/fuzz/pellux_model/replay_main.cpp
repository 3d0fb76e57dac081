// Without libFuzzer (a GCC build) the harness replays its kept corpus.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    int n = 0;
    // Entries are taken without descending into subdirectories; a path that is not a directory
    // throws.
    for (int i = 1; i < argc; i++)
        for (auto &e : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream f(e.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            n++;
        }
    std::printf("replayed %d inputs\n", n);
    // With no directories given, or only empty ones, n stays 0 and the exit status is 1, so a run
    // that replayed nothing counts as a failure.
    return n > 0 ? 0 : 1;
}
