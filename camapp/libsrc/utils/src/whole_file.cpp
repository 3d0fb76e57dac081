/*
 * Replaces a file in one step, so that a reader of path finds either the old content or the
 * complete new one. WriteFileWhole fills a temporary file beside the target and renames it over
 * path; with sync set, the data is flushed before the rename and the folder after it. A run cut
 * short can leave the temporary behind, and RemoveWholeWriteLeftovers deletes those. It does not
 * take g_wholeWrites, so it must not overlap a write in the same folder.
 */
#include "whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Serialises the process's whole writes: one temporary name per file.
std::mutex g_wholeWrites;

bool WriteAll(int fd, const char *p, size_t left)
{
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero return sets no errno, and the caller reports errno.
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a/b" gives "/a", while "/b" gives "/" rather than an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int WriteFileWhole(const std::string &path, const void *data, size_t len, mode_t mode, bool sync)
{
    std::lock_guard<std::mutex> lock(g_wholeWrites);
    const std::string tmp = path + kWholeWriteSuffix;
    // Made anew: whatever a cut write or anyone else left under the name (a
    // link, a FIFO that would block the open) is not written through.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // The umask may clear bits of the mode given to open; fchmod sets it exactly.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, static_cast<const char *>(data), len) && (!sync || fsync(fd) == 0);
    // Saved because close and unlink may overwrite the errno of the first failure.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    if (sync) {
        // The rename itself is on the disk only with its folder.
        const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return 0;
}

std::vector<std::string> RemoveWholeWriteLeftovers(const std::string &folder)
{
    std::vector<std::string> removed;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return removed;
    const size_t suffix = strlen(kWholeWriteSuffix);
    while (const dirent *e = readdir(dir)) {
        const size_t n = strlen(e->d_name);
        if (n <= suffix || strcmp(e->d_name + n - suffix, kWholeWriteSuffix) != 0)
            continue;
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + e->d_name;
        struct stat st {};
        // lstat does not follow a link, so links and folders with the suffix stay.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    closedir(dir);
    return removed;
}
