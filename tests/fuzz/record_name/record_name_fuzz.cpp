// The card's recording names (anyone with the card in a PC can name files):
// each line of the input becomes a file of a day folder, and the listing the
// search, the deletion and the recorder share must hold exactly the names that
// parse, by start time, each read back to the name it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "../fuzz_require.h"
#include "record_layout.h"

namespace {

std::string gDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char shm[] = "/dev/shm/cam-fuzz-recname-XXXXXX";
    char tmp[] = "/tmp/cam-fuzz-recname-XXXXXX";
    char *dir = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (dir == nullptr)
        abort();
    gDir = std::string(dir) + "/20261216";
    static std::string keep = dir;
    atexit([] { std::filesystem::remove_all(keep); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::filesystem::remove_all(gDir);
    std::filesystem::create_directories(gDir);
    std::set<std::string> parsed;
    std::istringstream lines(std::string(reinterpret_cast<const char *>(data), size));
    for (std::string name; std::getline(lines, name);) {
        if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || name == "." || name == "..")
            continue;
        FILE *f = fopen((gDir + "/" + name).c_str(), "wb");
        if (f == nullptr)
            continue;
        fclose(f);
        record_layout::RecName r;
        if (record_layout::ParseRecording(name, &r)) {
            require(record_layout::RecordingName(r) == name);
            require(r.type == 0 || r.type == 1);
            parsed.insert(name);
        }
        int day = 0;
        if (record_layout::ParseDay(name, &day)) {
            char again[16];
            snprintf(again, sizeof again, "%08d", day);
            require(name == again);
        }
    }
    bool ok = false;
    const auto recs = record_layout::SortedRecordings(gDir, &ok);
    require(ok && recs.size() == parsed.size());
    for (size_t i = 0; i < recs.size(); i++) {
        require(parsed.count(recs[i].name) == 1);
        require(i == 0 || recs[i - 1].rec.start <= recs[i].rec.start);
    }
    return 0;
}
