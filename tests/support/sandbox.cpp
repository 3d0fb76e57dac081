#include "sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

constexpr char kDir[] = "/tmp";
constexpr char kPrefix[] = "camapp-sandbox-";

// The lock descriptor of each folder this process made.
std::mutex g_mu;
std::map<std::string, int> g_locks;

// An exclusive lock on the folder at path, checked to be still that folder
// (a sweep may have removed it between its making and the lock): -> the
// descriptor, or -1.
int LockFolder(const std::string &path, bool wait)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat held {
    }, named{};
    if (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void RemoveAbandonedSandboxes()
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(kDir, ec)) {
        if (entry.path().filename().string().rfind(kPrefix, 0) != 0 || !entry.is_directory(ec))
            continue;
        // A lock held means its test still runs (or another sweep has it).
        int fd = LockFolder(entry.path().string(), false);
        if (fd < 0)
            continue;
        std::filesystem::remove_all(entry.path(), ec);
        close(fd);
    }
}

std::string MakeSandbox()
{
    RemoveAbandonedSandboxes();
    // Bounded: a sweep takes a folder between its making and its lock only
    // when it scans at that very moment.
    for (int attempt = 0; attempt < 8; attempt++) {
        std::string dir = std::string(kDir) + "/" + kPrefix + "XXXXXX";
        if (mkdtemp(dir.data()) == nullptr)
            return "";
        int fd = LockFolder(dir, true);
        if (fd >= 0) {
            std::lock_guard<std::mutex> l(g_mu);
            g_locks[dir] = fd;
            return dir;
        }
    }
    return "";
}

void RemoveSandbox(const std::string &dir, bool keep)
{
    std::error_code ec;
    if (keep) {
        std::string kept = std::string(kDir) + "/camapp-kept-" + dir.substr(dir.rfind('-') + 1);
        std::filesystem::rename(dir, kept, ec);
        printf("test root kept in %s\n", ec ? dir.c_str() : kept.c_str());
    } else {
        std::filesystem::remove_all(dir, ec);
    }
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_locks.find(dir);
    if (it != g_locks.end()) {
        close(it->second);
        g_locks.erase(it);
    }
}
