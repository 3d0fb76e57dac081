/*
 * Takes size figures from statfs or, when a simulated size is set, from that size less the files
 * below the path.
 */
#include "plat_storage.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/statfs.h>

namespace {

// The simulated size in MB, or -1 when none is set.
long long SimulatedMB()
{
    const char *root = std::getenv("CAMAPP_ROOT");
    if (root == nullptr || *root == '\0')
        return -1;
    std::string path = std::string(root) + "/tmp/standins/statfs.total_mb";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    long long mb = -1;
    // Text that is no number, or a negative one, counts as no simulation.
    if (fscanf(f, "%lld", &mb) != 1 || mb < 0)
        mb = -1;
    fclose(f);
    return mb;
}

} // namespace

int PLAT_StatFs(const char *path, uint64_t *totalBytes, uint64_t *freeBytes)
{
    struct statfs st {};
    // Runs for a simulated medium too, so a missing path fails with errno either way.
    if (statfs(path, &st) != 0)
        return -1;
    long long mb = SimulatedMB();
    if (mb < 0) {
        *totalBytes = uint64_t(st.f_blocks) * uint64_t(st.f_bsize);
        *freeBytes = uint64_t(st.f_bfree) * uint64_t(st.f_bsize);
        return 0;
    }
    // For 32000 MB the total is 32000 << 20 = 33,554,432,000 bytes; once used reaches that, free
    // is 0 instead of wrapping round.
    uint64_t used = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe))
            used += it->file_size(fe);
    }
    *totalBytes = uint64_t(mb) << 20;
    *freeBytes = used < *totalBytes ? *totalBytes - used : 0;
    return 0;
}
