/*
 * Defines opendir, rename and write for the whole program, each of which finds the C library's own
 * function with dlsym(RTLD_NEXT) and passes the call on to it. A test leaves a path suffix through
 * Arm, OnRename or ShortWrite, and the first call that matches clears it, so each setting acts
 * once. For opendir the order is Arm, WaitHeld, Release. The opendir and rename state share mu,
 * while write has a lock of its own.
 */
#include "held_walk.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace held_walk {
namespace {
std::mutex mu;
std::condition_variable cv;
std::string suffix;
bool held = false, released = false;
std::string renameSuffix;
std::function<int(const char *, const char *)> renameInstead;
// Guarded by writeMu; armed tells a write whether to look (every write of
// the program comes here).
std::mutex writeMu;
std::atomic<bool> writeArmed{false};
std::string writeSuffix;
size_t writeKeep = 0;
} // namespace

void Arm(const std::string &s)
{
    std::lock_guard<std::mutex> lk(mu);
    suffix = s;
    // A released left true by an earlier round would let the next held opendir through at once.
    held = released = false;
}

bool WaitHeld(std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [] { return held; });
}

void Release()
{
    std::lock_guard<std::mutex> lk(mu);
    // An opendir that has not come yet then passes without waiting.
    suffix.clear();
    released = true;
    cv.notify_all();
}

void OnRename(const std::string &s, std::function<int(const char *, const char *)> instead)
{
    std::lock_guard<std::mutex> lk(mu);
    renameSuffix = s;
    renameInstead = std::move(instead);
}

int RealRename(const char *from, const char *to)
{
    using RenameFn = int (*)(const char *, const char *);
    static const auto real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

void ShortWrite(const std::string &s, size_t keep)
{
    std::lock_guard<std::mutex> lk(writeMu);
    writeSuffix = s;
    writeKeep = keep;
    writeArmed = !s.empty();
}

} // namespace held_walk

extern "C" ssize_t write(int fd, const void *data, size_t n)
{
    using WriteFn = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    if (held_walk::writeArmed) {
        using namespace held_walk;
        char path[PATH_MAX];
        // readlink adds no terminating zero, so the path is taken by its length.
        const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
        std::lock_guard<std::mutex> lk(writeMu);
        // The suffix is tested again under the lock, since another thread's write may have used it
        // up after writeArmed was read.
        if (len > 0 && !writeSuffix.empty() && std::string_view(path, size_t(len)).ends_with(writeSuffix)) {
            writeSuffix.clear();
            writeArmed = false;
            // With keep 100, a write of 4096 bytes stores 100, and one of 60 stores all 60.
            n = std::min(n, writeKeep);
        }
    }
    return real(fd, data, n);
}

extern "C" int rename(const char *from, const char *to)
{
    std::function<int(const char *, const char *)> instead;
    {
        using namespace held_walk;
        std::lock_guard<std::mutex> lk(mu);
        if (!renameSuffix.empty() && std::string_view(from).ends_with(renameSuffix)) {
            renameSuffix.clear();
            // Moved out here and called after mu is freed, so the step may itself call rename or
            // Arm without a deadlock.
            instead = std::move(renameInstead);
        }
    }
    return instead ? instead(from, to) : held_walk::RealRename(from, to);
}

extern "C" DIR *opendir(const char *path)
{
    using OpenDirFn = DIR *(*)(const char *);
    static const auto real = reinterpret_cast<OpenDirFn>(dlsym(RTLD_NEXT, "opendir"));
    {
        using namespace held_walk;
        std::unique_lock<std::mutex> lk(mu);
        if (!suffix.empty() && std::string_view(path).ends_with(suffix)) {
            // Cleared before the wait, so other threads' opendirs of the same folder are not held
            // too.
            suffix.clear();
            held = true;
            cv.notify_all();
            cv.wait(lk, [] { return released; });
        }
    }
    return real(path);
}
