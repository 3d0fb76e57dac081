#include "record_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "app_log.h"
#include "root_path.h"
#include "wall_clock.h"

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

struct DirEntry {
    std::string name;
    bool isDir; // else a regular file
    long long size;
};

// Entries of a folder that are folders or regular files; other kinds are
// skipped.
bool List(const std::string &dir, std::vector<DirEntry> *out)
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
            out->push_back({name, S_ISDIR(st.st_mode), static_cast<long long>(st.st_size)});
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

std::string MadeZoneLine(int east)
{
    const int a = east < 0 ? -east : east;
    char line[32];
    snprintf(line, sizeof line, "zone %c%02d:%02d", east < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
    return line;
}

bool ParseMadeZoneLine(const std::string &line, int *east)
{
    int h = 0, m = 0;
    if (line.size() != 11 || line.compare(0, 5, "zone ") != 0 || (line[5] != '+' && line[5] != '-') ||
        !Digits(line, 6, 2, &h) || line[8] != ':' || !Digits(line, 9, 2, &m) || m > 59)
        return false;
    const int a = h * 3600 + m * 60;
    if (a > kMaxZoneEast || (line[5] == '-' && a == 0))
        return false;
    *east = line[5] == '-' ? -a : a;
    return true;
}

namespace {

bool IsEntry(const std::string &line)
{
    int day = 0;
    RecName r;
    return line.size() == 31 && line[8] == '/' && ParseDay(line.substr(0, 8), &day) &&
           ParseRecording(line.substr(9), &r);
}

// Calls f(line, offset of it) for each entry and zone line of text, whose
// first byte is at offset base of the list; a last line without its end
// counts only with whole. -> the bytes read (up to the last line end read).
size_t ParseLines(const std::string &text, uint64_t base, bool whole,
                  const std::function<void(const std::string &, uint64_t)> &f)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            if (!whole)
                break;
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        int east = 0;
        if (IsEntry(line) || ParseMadeZoneLine(line, &east))
            f(line, base + at);
        at = std::min(end + 1, text.size());
    }
    return at;
}

} // namespace

std::vector<std::string> ParseMadeOrder(const std::string &text, std::vector<int> *zones)
{
    std::vector<std::string> entries;
    int zone = kNoZone;
    ParseLines(text, 0, true, [&](const std::string &line, uint64_t) {
        if (ParseMadeZoneLine(line, &zone))
            return;
        entries.push_back(line);
        if (zones != nullptr)
            zones->push_back(zone);
    });
    return entries;
}

bool CutLastLine(const std::string &tail, bool atStart, std::string *cut)
{
    cut->clear();
    if (tail.empty() || tail.back() == '\n')
        return false;
    const size_t lineEnd = tail.rfind('\n');
    if (lineEnd == std::string::npos && !atStart)
        return true; // longer than an entry's line
    const size_t begin = lineEnd == std::string::npos ? 0 : lineEnd + 1, n = tail.size() - begin;
    int day = 0;
    // (The day is checked: the cut names a folder to look in.)
    if (n > 8 && n < kMadeLineBytes && tail[begin + 8] == '/' && ParseDay(tail.substr(begin, 8), &day))
        *cut = tail.substr(begin);
    return true;
}

bool CutBegins(const std::string &cut, const std::string &entry)
{
    return cut.size() > 8 && cut.size() <= entry.size() && entry.compare(0, cut.size(), cut) == 0;
}

int64_t MadeKey(const std::string &entry)
{
    int day = 0;
    RecName r;
    if (entry.size() != 31 || !ParseDay(entry.substr(0, 8), &day) || !ParseRecording(entry.substr(9), &r))
        return 0;
    return int64_t(day) * 1000000 + r.start;
}

bool PackMadeEntry(const std::string &entry, uint64_t *out)
{
    int day = 0;
    RecName r;
    if (entry.size() != 31 || !ParseDay(entry.substr(0, 8), &day) || !ParseRecording(entry.substr(9), &r))
        return false;
    const uint64_t months = uint64_t(day / 10000 - 1970) * 12 + uint64_t(day / 100 % 100 - 1);
    const uint64_t days = months * 31 + uint64_t(day % 100 - 1);
    const uint64_t number = uint64_t(r.type + 2 * r.copy);
    if (days >= (1u << 18) || number >= (1u << 12))
        return false;
    auto secs = [](int t) { return uint64_t(t / 10000 * 3600 + t / 100 % 100 * 60 + t % 100); };
    *out = days << 46 | secs(r.start) << 29 | secs(r.end) << 12 | number;
    return true;
}

std::string UnpackMadeEntry(uint64_t k)
{
    const uint64_t days = k >> 46, months = days / 31;
    char day[16];
    snprintf(day, sizeof day, "%04d%02d%02d", int(1970 + months / 12), int(months % 12 + 1), int(days % 31 + 1));
    auto hms = [](uint64_t s) { return int(s / 3600 * 10000 + s / 60 % 60 * 100 + s % 60); };
    const int number = int(k & 0xfff);
    return MadeEntry(day, RecordingName({hms(k >> 29 & 0x1ffff), hms(k >> 12 & 0x1ffff), number % 2, number / 2}));
}

namespace {

// Writes all of text to fd; false with errno set (ENOSPC for a short write).
bool WriteAll(int fd, const std::string &text)
{
    const ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0 && size_t(n) != text.size())
        errno = ENOSPC;
    return n >= 0 && size_t(n) == text.size();
}

// Bytes [from, to) of fd; false when they cannot all be read.
bool ReadRange(int fd, uint64_t from, uint64_t to, std::string *out)
{
    out->assign(to - from, '\0');
    size_t got = 0;
    while (got < out->size()) {
        const ssize_t n = pread(fd, out->data() + got, out->size() - got, off_t(from + got));
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// The list as the deletion knows it: the file's lines up to its last line
// end, each at a sequence number that only grows (also over a new read of
// the file). Guarded by g_madeMu.
struct MadeImage {
    struct Entry {
        uint64_t key;    // PackMadeEntry
        uint64_t offset; // of its line, less shift
        bool gone = false;
        int32_t zone = kNoZone; // its name's
    };
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;       // 0: no list on the card
    uint64_t parsed = 0; // bytes read: up to the last line end
    uint64_t size = 0;   // of the file when last read; more than parsed past an unfinished line
    bool torn = false;   // an unfinished last line not yet looked at
    uint64_t shift = 0;  // bytes the compactions cut from the front
    std::deque<Entry> entries;
    uint64_t first = 0;                          // sequence number of entries.front()
    std::unordered_map<uint64_t, uint64_t> last; // entry -> its last place
    int zone = kNoZone;                          // told last: the next entries'
    int firstZone = kNoZone;                     // the earliest told

    // Adds an entry's or a zone line's line at offset.
    void Add(const std::string &line, uint64_t offset)
    {
        if (ParseMadeZoneLine(line, &zone)) {
            if (firstZone == kNoZone)
                firstZone = zone;
            return;
        }
        uint64_t key = 0;
        if (!PackMadeEntry(line, &key))
            return;
        last[key] = first + entries.size();
        entries.push_back({key, offset + shift, false, zone});
    }
    // The zone the list tells for entry, kNoZone for none.
    int ZoneOf(const std::string &entry)
    {
        uint64_t key = 0;
        if (!PackMadeEntry(entry, &key))
            return kNoZone;
        auto it = last.find(key);
        const Entry *e = it != last.end() ? At(it->second) : nullptr;
        return e != nullptr ? e->zone : kNoZone;
    }
    // Entry at sequence number seq, or null when it left the list.
    Entry *At(uint64_t seq) { return seq >= first && seq - first < entries.size() ? &entries[seq - first] : nullptr; }
    // Whether seq holds its name's recording: not taken, nor made again later.
    bool Live(uint64_t seq)
    {
        const Entry *e = At(seq);
        return e != nullptr && !e->gone && last[e->key] == seq;
    }
    // Whether the list holds entry at a place that counts.
    bool Holds(const std::string &entry)
    {
        uint64_t key = 0;
        if (!PackMadeEntry(entry, &key))
            return false;
        auto it = last.find(key);
        return it != last.end() && Live(it->second);
    }
    // Drops what no longer counts from the front: the file keeps those lines
    // until a compaction.
    void DropDead()
    {
        while (!entries.empty() && !Live(first)) {
            auto it = last.find(entries.front().key);
            if (it != last.end() && it->second == first)
                last.erase(it);
            entries.pop_front();
            first++;
        }
    }
    // Bytes of the file before the first line that counts.
    uint64_t DeadBytes() const { return entries.empty() ? parsed : entries.front().offset - shift; }
};

// Held by the naming of a recording (its rename and its line) and by the
// deletion's reads and changes of the list, never across a wait for the disk
// nor a walk of the card (but for the day folder a line cut by a power cut
// names, once).
std::mutex g_madeMu;
MadeImage g_made;
// While a compaction moves its copy over the list (outside g_madeMu), each
// line goes to the list and to the copy, which then end alike: the one that
// holds the name after a power cut holds the line. -1 otherwise. Guarded by
// g_madeMu.
int g_swapOld = -1, g_swapNew = -1;
// What the copy lacks: the text of an append whose write to the copy failed
// or fell short, and of every append after it (so that the lines keep their
// order). The copy is then not moved in, or, where the move came first, the
// text is added to it after the move. Guarded by g_madeMu.
std::string g_swapMissed;
// Held by the one who reads the whole list again or compacts it (outside
// g_madeMu): one at a time.
std::mutex g_reloadMu;

// The list as the file holds it now, its entries numbered from first; valid
// false when it cannot be read (a missing list reads as an empty one).
MadeImage ReadImage(uint64_t first)
{
    MadeImage fresh;
    fresh.valid = true;
    fresh.path = MadeOrderPath();
    fresh.first = first;
    int fd = open(fresh.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    std::string text;
    if (fd >= 0 && fstat(fd, &st) == 0 && ReadRange(fd, 0, uint64_t(st.st_size), &text)) {
        fresh.dev = st.st_dev;
        fresh.ino = st.st_ino;
        fresh.parsed = ParseLines(text, 0, false, [&](const std::string &e, uint64_t at) { fresh.Add(e, at); });
        fresh.size = text.size();
        fresh.torn = fresh.size > fresh.parsed;
    } else if (fd >= 0) {
        fresh.valid = false;
    }
    if (fd >= 0)
        close(fd);
    return fresh;
}

// Brings the image up to date with the file where the file only grew (g_madeMu
// held). -> false when the file must be read again as a whole.
bool SyncLocked()
{
    const std::string path = MadeOrderPath();
    if (!g_made.valid || g_made.path != path)
        return g_made.valid = false;
    if (g_swapOld >= 0) // the appends keep the image as the list while its copy is moved in
        return true;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return g_made.valid = errno == ENOENT && g_made.ino == 0;
    if (st.st_dev != g_made.dev || st.st_ino != g_made.ino || uint64_t(st.st_size) < g_made.parsed)
        return g_made.valid = false;
    if (uint64_t(st.st_size) == g_made.size)
        return true;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string tail;
    const bool read = fd >= 0 && ReadRange(fd, g_made.parsed, uint64_t(st.st_size), &tail);
    if (fd >= 0)
        close(fd);
    if (!read)
        return g_made.valid = false;
    g_made.parsed +=
        ParseLines(tail, g_made.parsed, false, [](const std::string &e, uint64_t at) { g_made.Add(e, at); });
    g_made.size = uint64_t(st.st_size);
    g_made.torn = g_made.size > g_made.parsed;
    return true;
}

// What ends the unfinished last line of the list fd of size bytes (g_madeMu
// held; listed tells whether the list holds an entry): "" when its last line
// is whole. A line cut by a power cut while a recording was listed names
// that recording, the last made, and is completed in place, so that it keeps
// its place in the order made (were it left out, a clock set back could give
// it a name older than all listed ones and make it go first): when the line
// names its day folder (CutLastLine) and begins the entry of exactly one
// finished recording in that folder that the list lacks, its rest and a line
// end. Otherwise (junk, a line of a recording gone, one cut before its day
// folder's '/') a line end alone: a shorter cut would have the whole card
// walked under the naming lock. *ended: the line the end makes whole (the
// entry completed, or the bytes cut, which a power cut right before their
// line end leaves a whole entry or zone line), "" when they are longer than
// any line. -> false (errno set) when the list cannot be read.
bool TornLineEnd(int fd, uint64_t size, const std::function<bool(const std::string &)> &listed, std::string *end,
                 std::string *ended)
{
    end->clear();
    ended->clear();
    if (size == 0)
        return true;
    const uint64_t from = size > kMadeLineBytes ? size - kMadeLineBytes : 0;
    std::string tail, cut;
    if (!ReadRange(fd, from, size, &tail))
        return false;
    if (!CutLastLine(tail, from == 0, &cut))
        return true;
    *end = "\n";
    const size_t lineEnd = tail.rfind('\n');
    if (lineEnd != std::string::npos || from == 0)
        *ended = tail.substr(lineEnd == std::string::npos ? 0 : lineEnd + 1);
    if (cut.empty())
        return true;
    const std::string day = cut.substr(0, 8);
    int found = 0;
    std::string completed;
    for (const Recording &r : SortedRecordings(Root() + "/" + day)) {
        const std::string e = MadeEntry(day, r.name);
        if (r.rec.end != 0 && CutBegins(cut, e) && !listed(e) && found++ == 0)
            completed = e;
    }
    if (found == 1) {
        *end = completed.substr(cut.size()) + "\n";
        *ended = completed;
    }
    return true;
}

// Adds entry, named in zone, at the list's end (g_madeMu held; entry ""
// adds none), first ending an unfinished last line (TornLineEnd) and telling
// the zone where the list does not, in one write: a power cut leaves the
// lines whole or the last a fragment. -> false (errno set) when it cannot be
// written.
bool AppendLocked(const std::string &entry, int zone)
{
    bool synced = SyncLocked();
    const bool swapping = g_swapOld >= 0;
    int fd = swapping ? g_swapOld : open(MadeOrderPath().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string end, ended;
    // The recording being listed is on the card already: not the cut line's.
    auto listed = [&](const std::string &e) { return e == entry || (synced && g_made.Holds(e)); };
    bool ok = fstat(fd, &st) == 0 && TornLineEnd(fd, uint64_t(st.st_size), listed, &end, &ended);
    if (ok && !end.empty() && !synced && !swapping) {
        // A cut line found before the list was read (the first recording
        // after a start): what it lists tells which recording the line is.
        // Read whole once: the line is ended by this append.
        MadeImage fresh = ReadImage(g_made.first + g_made.entries.size());
        if (fresh.valid) {
            g_made = std::move(fresh);
            synced = SyncLocked();
            ok = TornLineEnd(fd, uint64_t(st.st_size), listed, &end, &ended);
        }
    }
    // Not known to be the list's zone: told again. The line ended here may
    // be a zone line the list tells from now on.
    int told = g_made.zone;
    ParseMadeZoneLine(ended, &told);
    const std::string zoneLine =
        !entry.empty() && zone != kNoZone && (!synced || told != zone) ? MadeZoneLine(zone) + "\n" : "";
    const std::string text = end + zoneLine + (entry.empty() ? "" : entry + "\n");
    ok = ok && (text.empty() || WriteAll(fd, text));
    const int err = errno;
    if (ok && swapping && !text.empty() && (!g_swapMissed.empty() || !WriteAll(g_swapNew, text))) {
        g_swapMissed += text; // the image stays the old list's: the compaction's end sees to it
    }
    if (!swapping)
        close(fd);
    const uint64_t size = uint64_t(st.st_size);
    if (ok && synced && (swapping || g_made.ino == st.st_ino || (g_made.ino == 0 && size == 0))) {
        if (!swapping) {
            g_made.dev = st.st_dev;
            g_made.ino = st.st_ino;
        }
        if (!ended.empty()) // as a later read of the list takes it
            g_made.Add(ended, size - (ended.size() + 1 - end.size()));
        if (!zoneLine.empty())
            g_made.Add(zoneLine.substr(0, zoneLine.size() - 1), size + end.size());
        if (!entry.empty())
            g_made.Add(entry, size + end.size() + zoneLine.size());
        g_made.size = g_made.parsed = size + text.size();
        g_made.torn = false;
    } else {
        g_made.valid = false;
    }
    errno = err;
    return ok;
}

// Takes g_madeMu with the image up to date, reading the whole list outside
// the lock when it must be read again (an unreadable list reads as empty).
// An unfinished last line found is ended (and completed where it can be) at
// once, so that a deletion before the next recording is named goes by it.
std::unique_lock<std::mutex> LockSynced()
{
    for (int tries = 0;; tries++) {
        std::unique_lock<std::mutex> lk(g_madeMu);
        if (SyncLocked() || tries == 3) {
            if (g_made.valid && g_made.torn && g_swapOld < 0) {
                g_made.torn = false; // looked at once, also when it cannot be ended
                if (!AppendLocked("", kNoZone))
                    APP_LOG_ERROR("cannot end the last line of %s: %s", g_made.path.c_str(), strerror(errno));
            }
            return lk;
        }
        const uint64_t next = g_made.first + g_made.entries.size();
        lk.unlock();
        std::lock_guard<std::mutex> reload(g_reloadMu);
        MadeImage fresh = ReadImage(next);
        // A copy a compaction cut short (no compaction runs while
        // g_reloadMu is held).
        unlink((fresh.path + ".new").c_str());
        lk.lock();
        if (!g_made.valid || g_made.path != fresh.path) {
            g_made = std::move(fresh);
            if (!g_made.valid) { // an unreadable list: empty for this pass
                g_made.valid = true;
                g_made.ino = 0;
                return lk;
            }
        }
    }
}

// Rewrites the list without the lines of deleted recordings at its front once
// they outgrow the rest. The copy is made and made durable outside g_madeMu,
// which is held only to add to it what was appended meanwhile; from then on
// the appends go to both files while the copy is moved over the list, so
// that the naming never waits for the disk, and a power cut at any point
// leaves a list that holds every line: the old one or its copy.
void CompactMadeOrder()
{
    constexpr uint64_t kMinDeadBytes = 64 * 1024;
    std::lock_guard<std::mutex> reload(g_reloadMu);
    std::unique_lock<std::mutex> lk(g_madeMu);
    if (!SyncLocked() || g_made.ino == 0)
        return;
    const uint64_t cut = g_made.DeadBytes(), upTo = g_made.parsed;
    if (cut < kMinDeadBytes || cut * 2 < upTo)
        return;
    // The zone lines cut would take the zone of the lines kept with them:
    // the copy tells it first.
    const int keptZone = g_made.entries.empty() ? g_made.zone : g_made.entries.front().zone;
    const std::string head = keptZone != kNoZone ? MadeZoneLine(keptZone) + "\n" : "";
    const std::string path = g_made.path, fresh = path + ".new";
    lk.unlock();
    std::string text;
    int in = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    int out = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0 && ReadRange(in, cut, upTo, &text) && WriteAll(out, head + text) && fsync(out) == 0;
    struct stat was {};
    if (ok) {
        lk.lock();
        ok = SyncLocked() && fstat(in, &was) == 0 && was.st_dev == g_made.dev && was.st_ino == g_made.ino &&
             ReadRange(in, upTo, uint64_t(was.st_size), &text) && WriteAll(out, text);
        if (ok) {
            g_swapOld = in;
            g_swapNew = out;
        }
        lk.unlock();
    }
    bool moved = ok && fsync(out) == 0;
    if (moved) {
        lk.lock();
        moved = g_swapMissed.empty(); // a copy that lacks a line stays out
        lk.unlock();
    }
    moved = moved && rename(fresh.c_str(), path.c_str()) == 0;
    if (ok) {
        lk.lock();
        g_swapOld = g_swapNew = -1;
        std::string missed;
        missed.swap(g_swapMissed);
        struct stat now {};
        if (moved && !missed.empty()) {
            // A write to the copy failed after it was checked: the lines
            // went to the old list only. After a line a short write cut.
            char last = '\n';
            if (fstat(out, &now) != 0 || (now.st_size > 0 && pread(out, &last, 1, now.st_size - 1) != 1) ||
                !WriteAll(out, (last == '\n' ? "" : "\n") + missed))
                APP_LOG_ERROR("%s lacks lines its compaction missed: %s", path.c_str(), strerror(errno));
            g_made.valid = false;
        } else if (moved && g_made.valid && g_made.ino == was.st_ino && fstat(out, &now) == 0) {
            g_made.ino = now.st_ino;
            g_made.dev = now.st_dev;
            g_made.shift += cut - head.size();
            g_made.parsed -= cut - head.size();
            g_made.size -= cut - head.size();
        } else if (moved) {
            g_made.valid = false;
        }
        lk.unlock();
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (!moved) {
        unlink(fresh.c_str());
        APP_LOG_ERROR("cannot compact %s", path.c_str());
    }
}

} // namespace

namespace {

enum class Answer { Skip, Took, Stop };

// Offers the listed recordings still on the card, oldest made first, to
// visit until it answers Took (the recording was removed: it leaves the list)
// or Stop; those found gone leave the list on the way. -> the last answer
// (Skip when none was left).
Answer VisitMade(const std::function<Answer(const std::string &)> &visit)
{
    for (uint64_t seq = 0;; seq++) {
        uint64_t key = 0;
        {
            std::unique_lock<std::mutex> lk = LockSynced();
            g_made.DropDead();
            const uint64_t end = g_made.first + g_made.entries.size();
            for (seq = std::max(seq, g_made.first); seq < end && !g_made.Live(seq);)
                seq++;
            if (seq == end)
                return Answer::Skip;
            key = g_made.At(seq)->key;
        }
        const std::string name = UnpackMadeEntry(key);
        struct stat st {};
        const bool there = lstat((Root() + "/" + name).c_str(), &st) == 0 || errno != ENOENT;
        const Answer a = there ? visit(name) : Answer::Took;
        if (a == Answer::Skip)
            continue;
        if (a == Answer::Took) {
            std::lock_guard<std::mutex> lk(g_madeMu);
            if (MadeImage::Entry *e = g_made.At(seq); e != nullptr && e->key == key)
                e->gone = true;
            g_made.DropDead();
        }
        if (there)
            return a;
    }
}

} // namespace

bool OldestMade(std::string *entry)
{
    return VisitMade([&](const std::string &e) {
               *entry = e;
               return Answer::Stop;
           }) == Answer::Stop;
}

bool IsMade(const std::string &entry)
{
    std::unique_lock<std::mutex> lk = LockSynced();
    return g_made.Holds(entry);
}

bool TakeOldestMade(const std::function<MadeVisit(const std::string &entry)> &visit)
{
    const bool took = VisitMade([&](const std::string &e) {
                          return visit(e) == MadeVisit::Took ? Answer::Took : Answer::Skip;
                      }) == Answer::Took;
    if (took)
        CompactMadeOrder();
    return took;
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

std::string MoveToFreeName(const std::string &from, const std::string &dir, RecName r, int zone)
{
    // Named and listed as one step: the deletion never finds the recording
    // under its final name but missing from the list, which it would take
    // for one made before the list was kept.
    std::lock_guard<std::mutex> lk(g_madeMu);
    for (r.copy = 0; r.type + 2 * r.copy <= 9999; r.copy++) {
        const std::string name = RecordingName(r), to = dir + "/" + name;
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
            ((errno == EINVAL || errno == ENOSYS) && MoveToReservedName(from, to))) {
            const std::string day = dir.substr(dir.rfind('/') + 1);
            if (!AppendLocked(MadeEntry(day, name), zone))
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
    std::vector<DirEntry> entries;
    bool read = List(root, &entries);
    if (ok)
        *ok = read;
    std::vector<DayFolder> days;
    for (auto &e : entries) {
        int day = 0;
        if (e.isDir && ParseDay(e.name, &day))
            days.push_back({day, e.name});
    }
    std::sort(days.begin(), days.end(), [](const DayFolder &a, const DayFolder &b) { return a.day < b.day; });
    return days;
}

std::vector<Recording> SortedRecordings(const std::string &dir, bool *ok)
{
    std::vector<DirEntry> entries;
    bool read = List(dir, &entries);
    if (ok)
        *ok = read;
    std::vector<Recording> recs;
    for (auto &e : entries) {
        RecName r;
        if (!e.isDir && ParseRecording(e.name, &r))
            recs.push_back({r, e.name, e.size});
    }
    std::sort(recs.begin(), recs.end(), [](const Recording &a, const Recording &b) {
        return a.rec.start != b.rec.start ? a.rec.start < b.rec.start : a.name < b.name;
    });
    return recs;
}

std::vector<int> MadeZones(const std::vector<std::string> &entries, int otherwise)
{
    std::unique_lock<std::mutex> lk = LockSynced();
    const int fallback = g_made.firstZone != kNoZone ? g_made.firstZone : otherwise;
    std::vector<int> zones;
    zones.reserve(entries.size());
    for (const std::string &e : entries) {
        const int z = g_made.ZoneOf(e);
        zones.push_back(z != kNoZone ? z : fallback);
    }
    return zones;
}

void CleanMadeOrder() { LockSynced(); }

int64_t UtcOfName(int day, int hhmmss, int east)
{
    const int f[6] = {day / 10000, day / 100 % 100, day % 100, hhmmss / 10000, hhmmss / 100 % 100, hhmmss % 100};
    tm t = CalendarFields(f);
    return int64_t(timegm(&t)) - east;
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
