#include "record_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "app_log.h"
#include "root_path.h"

namespace record_layout {

namespace {

bool Digits(const std::string &s, size_t at, size_t n, int *out)
{
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

bool ValidTime(int hhmmss) { return hhmmss / 10000 < 24 && hhmmss / 100 % 100 < 60 && hhmmss % 100 < 60; }

// Entries of a folder: name and whether it is a folder (else a regular file);
// other kinds are skipped.
bool List(const std::string &dir, std::vector<std::pair<std::string, bool>> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (lstat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            out->emplace_back(name, S_ISDIR(st.st_mode));
    }
    closedir(d);
    return true;
}

} // namespace

std::string Root() { return RootPath("/mnt/sdcard/video"); }

bool ParseDay(const std::string &name, int *day)
{
    int v = 0;
    if (name.size() != 8 || !Digits(name, 0, 8, &v))
        return false;
    int m = v / 100 % 100, d = v % 100;
    if (v / 10000 < 1970 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *day = v;
    return true;
}

bool ParseRecording(const std::string &name, RecName *out)
{
    RecName r;
    int number = 0;
    if (name.size() != 22 || name[6] != '-' || name[13] != '-' || name.compare(18, 4, ".mp4") != 0 ||
        !Digits(name, 0, 6, &r.start) || !Digits(name, 7, 6, &r.end) || !Digits(name, 14, 4, &number) ||
        !ValidTime(r.start) || !ValidTime(r.end))
        return false;
    r.type = number % 2;
    r.copy = number / 2;
    *out = r;
    return true;
}

std::string RecordingName(const RecName &r)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%06d-%06d-%04d.mp4", r.start % 1000000, r.end % 1000000, (r.type + 2 * r.copy) % 10000);
    return buf;
}

std::string MadeOrderPath() { return RootPath("/mnt/sdcard/.video_order"); }

std::string MadeEntry(const std::string &day, const std::string &name) { return day + "/" + name; }

std::vector<std::string> ParseMadeOrder(const std::string &text)
{
    std::vector<std::string> entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        int day = 0;
        RecName r;
        if (line.size() == 31 && line[8] == '/' && ParseDay(line.substr(0, 8), &day) &&
            ParseRecording(line.substr(9), &r))
            entries.push_back(line);
    }
    return entries;
}

namespace {

// Held by the naming of a recording and by the deletion, which reads the
// list, walks the card and rewrites the list as one step.
std::recursive_mutex g_madeMu;

// Writes all of text to fd; false with errno set (ENOSPC for a short write).
bool WriteAll(int fd, const std::string &text)
{
    const ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0 && size_t(n) != text.size())
        errno = ENOSPC;
    return n >= 0 && size_t(n) == text.size();
}

// Adds an entry at the list's end; false (errno set) when it cannot be
// written.
bool NoteMade(const std::string &entry)
{
    int fd = open(MadeOrderPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write: a power cut leaves the line whole or a fragment that reads
    // skip.
    const bool ok = WriteAll(fd, entry + "\n");
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

} // namespace

MadeOrderHold::MadeOrderHold() : lk_(g_madeMu) {}

std::vector<std::string> ReadMadeOrder()
{
    std::lock_guard<std::recursive_mutex> lk(g_madeMu);
    std::ifstream in(MadeOrderPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMadeOrder(text.str());
}

bool WriteMadeOrder(const std::vector<std::string> &entries)
{
    std::lock_guard<std::recursive_mutex> lk(g_madeMu);
    std::string text;
    for (auto &e : entries)
        text += e + "\n";
    // Written beside it and moved over it: a power cut leaves the old list or
    // the new one.
    const std::string path = MadeOrderPath(), fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(fresh.c_str(), path.c_str()) == 0)
        return true;
    const int err = errno;
    unlink(fresh.c_str());
    errno = err;
    return false;
}

namespace {

// For a file system that cannot refuse to replace in the rename itself (vfat
// before Linux 4.9, NFS, 9p, FUSE without rename2; or a kernel without
// renameat2): the name is taken first, which succeeds only while it is free,
// and the rename then replaces that empty placeholder alone. Hard links,
// which would leave no placeholder, are what vfat lacks. -> true when moved;
// errno EEXIST when the name is taken.
bool MoveToReservedName(const std::string &from, const std::string &to)
{
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    const int err = errno;
    unlink(to.c_str());
    errno = err;
    return false;
}

} // namespace

std::string MoveToFreeName(const std::string &from, const std::string &dir, RecName r)
{
    // Named and listed as one step: the deletion never finds the recording
    // under its final name but missing from the list, which it would take
    // for one made before the list was kept.
    std::lock_guard<std::recursive_mutex> lk(g_madeMu);
    for (r.copy = 0; r.type + 2 * r.copy <= 9999; r.copy++) {
        const std::string name = RecordingName(r), to = dir + "/" + name;
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
            ((errno == EINVAL || errno == ENOSYS) && MoveToReservedName(from, to))) {
            const std::string day = dir.substr(dir.rfind('/') + 1);
            if (!NoteMade(MadeEntry(day, name)))
                APP_LOG_ERROR("cannot add %s to the order made: %s", to.c_str(), strerror(errno));
            return to;
        }
        if (errno != EEXIST)
            return "";
    }
    errno = EEXIST;
    return "";
}

std::vector<DayFolder> SortedDays(const std::string &root, bool *ok)
{
    std::vector<std::pair<std::string, bool>> entries;
    bool read = List(root, &entries);
    if (ok)
        *ok = read;
    std::vector<DayFolder> days;
    for (auto &[name, isDir] : entries) {
        int day = 0;
        if (isDir && ParseDay(name, &day))
            days.push_back({day, name});
    }
    std::sort(days.begin(), days.end(), [](const DayFolder &a, const DayFolder &b) { return a.day < b.day; });
    return days;
}

std::vector<Recording> SortedRecordings(const std::string &dir, bool *ok)
{
    std::vector<std::pair<std::string, bool>> entries;
    bool read = List(dir, &entries);
    if (ok)
        *ok = read;
    std::vector<Recording> recs;
    for (auto &[name, isDir] : entries) {
        RecName r;
        if (!isDir && ParseRecording(name, &r))
            recs.push_back({r, name});
    }
    std::sort(recs.begin(), recs.end(), [](const Recording &a, const Recording &b) {
        return a.rec.start != b.rec.start ? a.rec.start < b.rec.start : a.name < b.name;
    });
    return recs;
}

int FileNameToSec(int start, int end)
{
    auto secs = [](int t) { return t / 10000 * 3600 + t / 100 % 100 * 60 + t % 100; };
    if (end >= start || end / 10000 != 0)
        return secs(end) - secs(start);
    // Ran past midnight: right for a start in hour 23, as the recorder splits
    // segments at midnight.
    return (end / 100 % 100 * 60 + end % 100) - (start / 100 % 100 * 60 + start % 100) + 3600;
}

} // namespace record_layout
