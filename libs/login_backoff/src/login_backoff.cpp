#include "login_backoff.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

std::string LoginBackoff::Key(const std::string &source)
{
    in6_addr a6{};
    if (inet_pton(AF_INET6, source.c_str(), &a6) != 1)
        return source;
    char text[INET6_ADDRSTRLEN] = "";
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        return text;
    }
    memset(&a6.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text) + "/64";
}

LoginBackoff::Record *LoginBackoff::Table::Find(std::string_view key)
{
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->record;
}

const LoginBackoff::Record *LoginBackoff::Table::Find(std::string_view key) const
{
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->record;
}

void LoginBackoff::Table::ToEnd(std::string_view key)
{
    auto it = index_.find(key);
    if (it != index_.end())
        order_.splice(order_.end(), order_, it->second);
}

LoginBackoff::Record *LoginBackoff::Table::Add(const std::string &key)
{
    auto entry = order_.insert(order_.end(), Entry{key, Record{}});
    index_.emplace(entry->key, entry);
    return &entry->record;
}

void LoginBackoff::Table::Erase(std::string_view key)
{
    auto it = index_.find(key);
    if (it == index_.end())
        return;
    auto entry = it->second;
    index_.erase(it);
    order_.erase(entry);
}

const LoginBackoff::Record *LoginBackoff::Table::Front() const
{
    return order_.empty() ? nullptr : &order_.front().record;
}

void LoginBackoff::Table::PopFront()
{
    if (!order_.empty())
        Erase(order_.front().key);
}

bool LoginBackoff::Table::AmongLast(std::string_view key, size_t n) const
{
    for (auto it = order_.rbegin(); it != order_.rend() && n > 0; ++it, n--)
        if (it->key == key)
            return true;
    return false;
}

std::vector<std::string> LoginBackoff::Table::Keys() const
{
    std::vector<std::string> keys;
    keys.reserve(order_.size());
    for (const Entry &e : order_)
        keys.push_back(e.key);
    return keys;
}

bool LoginBackoff::Remembered(const Record &r, uint64_t nowMs)
{
    return nowMs < r.untilMs || nowMs - r.lastMs < kForgetMs;
}

bool LoginBackoff::Count(Record *r, uint64_t nowMs)
{
    if (nowMs < r->untilMs)
        return false;
    if (r->failures > 0 && nowMs - r->lastMs >= kForgetMs)
        r->failures = 0;
    r->lastMs = nowMs;
    if (++r->failures >= kFreeFailures) {
        int doublings = std::min(r->failures - kFreeFailures, 6);
        r->untilMs = nowMs + std::min(kMaxSpanMs, kFirstSpanMs << doublings);
    }
    return true;
}

bool LoginBackoff::BackingOff(const std::string &source, uint64_t nowMs) const
{
    const std::string key = Key(source);
    if (const Record *r = trusted_.Find(key))
        return nowMs < r->untilMs;
    if (const Record *r = sources_.Find(key))
        return nowMs < r->untilMs;
    return nowMs < shared_.untilMs;
}

void LoginBackoff::Failed(const std::string &source, uint64_t nowMs)
{
    const std::string key = Key(source);
    if (Record *r = trusted_.Find(key)) {
        Count(r, nowMs);
        return;
    }
    if (Record *r = sources_.Find(key)) {
        if (Count(r, nowMs))
            sources_.ToEnd(key); // its last wrong login is now the latest
        return;
    }
    // The shared record is the table's last place.
    const size_t own = kMaxSources - 1;
    if (sources_.Size() >= own && !Remembered(*sources_.Front(), nowMs))
        sources_.PopFront();
    if (sources_.Size() < own)
        Count(sources_.Add(key), nowMs);
    else
        Count(&shared_, nowMs);
}

namespace {

// Keys as Key gives them, of a length an address has: anything else in the
// file was not written by us, and is not written.
bool KeptKey(const std::string &line)
{
    return !line.empty() && line.size() < 64 &&
           std::all_of(line.begin(), line.end(), [](char c) { return isgraph(static_cast<unsigned char>(c)); }) &&
           LoginBackoff::Key(line) == line;
}

} // namespace

bool LoginBackoff::Trust(const std::string &key)
{
    if (Record *r = trusted_.Find(key)) {
        *r = Record{};
        // Among the latest half it is as safe from being pushed out as at the
        // end: the owner on addresses taking turns (a recorder and a phone)
        // changes nothing, so writes nothing.
        if (trusted_.AmongLast(key, kMaxTrusted / 2))
            return false;
        trusted_.ToEnd(key);
        return true;
    }
    if (trusted_.Size() >= kMaxTrusted)
        trusted_.PopFront();
    trusted_.Add(key);
    return true;
}

void LoginBackoff::Passed(const std::string &source)
{
    const std::string key = Key(source);
    sources_.Erase(key);
    // A source the file cannot take back (no name, a peer's long name) is
    // trusted in memory only: writing it would cost a rewrite at the next
    // start.
    if (!Trust(key) || trustedPath_.empty() || !KeptKey(key))
        return;
    if (rewriteDue_ || trustedLines_ + 1 >= 2 * kMaxTrusted) {
        RewriteTrusted();
        return;
    }
    // Never waits either: on a FIFO that could not be moved aside it fails.
    const int fd =
        open(trustedPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    // One write: a crash leaves the line whole or cut, never mixed with another.
    const std::string line = key + "\n";
    const bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (whole) {
        trustedLines_++;
        return;
    }
    // A full card may have taken part of the line: the next one appended
    // would join it and both would be lost. The file is written whole, now
    // or at the next change when that fails too.
    RewriteTrusted();
}

bool LoginBackoff::KeepTrustedIn(const std::string &path)
{
    if (path.empty() || path == trustedPath_)
        return false;
    trustedPath_ = path;
    trustedLines_ = 0;
    // A rewrite cut by a crash: the file itself is whole, old or new.
    unlink((path + ".tmp").c_str());
    // Twice the lines of a full file before its rewrite, each of the longest
    // key: more was not written by us.
    constexpr size_t kMaxBytes = 2 * kMaxTrusted * 64;
    // Read as the file is written, through the descriptor alone: a start
    // may come when the process has a descriptor or two to spare. The open
    // never waits (a FIFO would hold the start until something wrote to it),
    // and only a regular file is read.
    std::string text;
    bool setAside = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        setAside = true;
        // Kept as evidence; a new file takes its place. One that cannot be
        // moved is written over at the next change.
        if (rename(path.c_str(), (path + ".bad").c_str()) != 0)
            rewriteDue_ = true;
    }
    if (fd >= 0) {
        text.resize(kMaxBytes + 1);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        text.resize(got);
    }
    // Sources trusted before (not in the file yet) are written with the rest.
    bool clean = text.size() <= kMaxBytes && trusted_.Size() == 0;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        trustedLines_++;
        if (KeptKey(line))
            Trust(line);
        else
            clean = false;
    }
    // A last line without its end was cut by a crash: the next append would
    // join it.
    if (start != text.size())
        clean = false;
    if (!clean || trustedLines_ >= 2 * kMaxTrusted)
        RewriteTrusted();
    return setAside;
}

void LoginBackoff::RewriteTrusted()
{
    const std::string temp = trustedPath_ + ".tmp";
    rewriteDue_ = true; // until the whole file is in place
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string text;
    const std::vector<std::string> keys = trusted_.Keys();
    for (const std::string &key : keys)
        text += key + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temp.c_str(), trustedPath_.c_str()) != 0) {
        unlink(temp.c_str());
        return;
    }
    trustedLines_ = keys.size();
    rewriteDue_ = false;
}
