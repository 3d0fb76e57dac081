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

void LoginBackoff::Passed(const std::string &source)
{
    const std::string key = Key(source);
    sources_.Erase(key);
    if (Record *r = trusted_.Find(key)) {
        *r = Record{};
        trusted_.ToEnd(key);
        return;
    }
    if (trusted_.Size() >= kMaxTrusted)
        trusted_.PopFront();
    trusted_.Add(key);
}
