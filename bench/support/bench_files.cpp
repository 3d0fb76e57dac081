/*
 * Syncs or unlinks a file by its path.
 */
#include "bench_files.h"

#include <fcntl.h>
#include <unistd.h>

bool SyncFileData(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fdatasync(fd) == 0;
    // close comes first so that a failed sync still releases fd.
    return close(fd) == 0 && ok;
}

void RemoveOldOutput(const std::string &path) { unlink(path.c_str()); }
