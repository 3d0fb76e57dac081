#include "login_backoff.h"

#include <arpa/inet.h>

#include <algorithm>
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
    return trusted_.count(key) == 0 && nowMs < shared_.untilMs;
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
    // A wrong login ends the trust: whoever else shares the address is
    // counted like anyone.
    auto trusted = trusted_.find(key);
    if (trusted != trusted_.end()) {
        trustedOrder_.erase(trusted->second);
        trusted_.erase(trusted);
    }
    auto it = sources_.find(key);
    if (it != sources_.end())
        Count(&it->second, nowMs);
    else if (RoomForOwn(nowMs))
        Count(&sources_[key], nowMs);
    else
        Count(&shared_, nowMs);
}

void LoginBackoff::Passed(const std::string &source)
{
    const std::string key = Key(source);
    sources_.erase(key);
    auto trusted = trusted_.find(key);
    if (trusted != trusted_.end())
        trustedOrder_.erase(trusted->second);
    else if (trusted_.size() >= kMaxTrusted) {
        trusted_.erase(trustedOrder_.front());
        trustedOrder_.pop_front();
    }
    trusted_[key] = trustedOrder_.insert(trustedOrder_.end(), key);
}
