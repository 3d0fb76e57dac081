// The owner's trusted addresses as the flash holds them (a power cut can cut
// the last line, anyone with a shell can write it): once taken back, the
// file ends with a whole line, holds fewer lines than the bound that makes a
// rewrite, each a key as the back-off writes it, and a second start leaves
// it as the first left it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz_require.h"
#include "login_backoff.h"

namespace {

std::string gDir;

const std::string &Dir()
{
    if (gDir.empty()) {
        // In memory where there is a place for it: a rewrite's fsync on a
        // disk costs milliseconds, on a loaded machine tens of them.
        const std::filesystem::path base =
            access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string tmpl = base / "fuzz-trusted-XXXXXX";
        require(mkdtemp(tmpl.data()) != nullptr);
        gDir = tmpl;
        atexit([] { std::filesystem::remove_all(gDir); });
    }
    return gDir;
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = Dir() + "/trusted";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        require(out.good());
    }
    {
        LoginBackoff b;
        b.KeepTrustedIn(path);
    }
    const std::string kept = ReadAll(path);
    require(kept.empty() || kept.back() == '\n');
    size_t lines = 0;
    for (size_t start = 0, end; (end = kept.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = kept.substr(start, end - start);
        require(!line.empty() && line.size() < 64);
        require(std::all_of(line.begin(), line.end(), [](char c) { return isgraph(static_cast<unsigned char>(c)); }));
        require(LoginBackoff::Key(line) == line);
        lines++;
    }
    require(lines < 2 * LoginBackoff::kMaxTrusted);
    {
        LoginBackoff b;
        b.KeepTrustedIn(path);
    }
    require(ReadAll(path) == kept);
    require(!std::filesystem::exists(path + ".tmp"));
    return 0;
}
