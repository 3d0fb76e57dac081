#include "login_backoff.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>

LoginBackoff::LoginBackoff()
{
    std::random_device rd;
    for (uint64_t &s : salt_)
        s = (uint64_t(rd()) << 32) ^ rd();
}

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

// The salt is the process's own: a stranger cannot pick addresses whose
// hash is the owner's.
uint64_t LoginBackoff::SharedHash(const std::string &key) const
{
    uint64_t h = salt_[0];
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    h ^= salt_[1];
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

bool LoginBackoff::Remembered(const Record &r, uint64_t nowMs)
{
    return nowMs < r.untilMs || nowMs - r.lastMs < kForgetMs;
}

void LoginBackoff::Count(Record *r, uint64_t nowMs)
{
    if (nowMs < r->untilMs)
        return;
    if (r->failures > 0 && nowMs - r->lastMs >= kForgetMs)
        r->failures = 0;
    r->lastMs = nowMs;
    if (++r->failures >= kFreeFailures) {
        int doublings = std::min(r->failures - kFreeFailures, 6);
        r->untilMs = nowMs + std::min(kMaxSpanMs, kFirstSpanMs << doublings);
    }
}

bool LoginBackoff::BackingOff(const std::string &source, uint64_t nowMs) const
{
    const std::string key = Key(source);
    auto it = sources_.find(key);
    if (it != sources_.end())
        return nowMs < it->second.untilMs;
    if (nowMs >= shared_.untilMs)
        return false;
    auto member = sharedSources_.find(SharedHash(key));
    if (member != sharedSources_.end())
        return nowMs - member->second < kForgetMs;
    // A source with no wrong login known is checked, unless it may be one of
    // the shared sources the class had no room to remember.
    return sharedSources_.size() >= kMaxSharedSources && nowMs - sharedOrder_.front().second < kForgetMs;
}

void LoginBackoff::ForgetShared(uint64_t nowMs)
{
    while (!sharedOrder_.empty() && nowMs - sharedOrder_.front().second >= kForgetMs) {
        auto member = sharedSources_.find(sharedOrder_.front().first);
        if (member != sharedSources_.end() && member->second == sharedOrder_.front().second)
            sharedSources_.erase(member);
        sharedOrder_.pop_front();
    }
}

bool LoginBackoff::RoomForOwn(uint64_t nowMs)
{
    if (sources_.size() < kMaxSources)
        return true;
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (!Remembered(it->second, nowMs)) {
            sources_.erase(it);
            return true;
        }
    }
    return false;
}

void LoginBackoff::Failed(const std::string &source, uint64_t nowMs)
{
    const std::string key = Key(source);
    auto it = sources_.find(key);
    if (it != sources_.end()) {
        Count(&it->second, nowMs);
        return;
    }
    ForgetShared(nowMs);
    const uint64_t hash = SharedHash(key);
    auto member = sharedSources_.find(hash);
    if (member == sharedSources_.end() && RoomForOwn(nowMs)) {
        Count(&sources_[key], nowMs);
        return;
    }
    if (member != sharedSources_.end()) {
        if (nowMs < shared_.untilMs)
            return;
        member->second = nowMs;
        sharedOrder_.emplace_back(hash, nowMs);
    } else if (sharedSources_.size() < kMaxSharedSources) {
        sharedSources_.emplace(hash, nowMs);
        sharedOrder_.emplace_back(hash, nowMs);
    }
    Count(&shared_, nowMs);
}

void LoginBackoff::Passed(const std::string &source)
{
    const std::string key = Key(source);
    sources_.erase(key);
    sharedSources_.erase(SharedHash(key));
}
