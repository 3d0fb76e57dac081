#include "login_backoff.h"

#include <algorithm>

bool LoginBackoff::BackingOff(const std::string &source, uint64_t nowMs) const
{
    auto it = sources_.find(source);
    return it != sources_.end() && nowMs < it->second.untilMs;
}

void LoginBackoff::Failed(const std::string &source, uint64_t nowMs)
{
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= kMaxSources) {
            // The source quiet longest makes room: it is the one most likely
            // done, and a stranger needs more addresses than the table holds
            // to win back any tries by it.
            auto quietest = std::min_element(sources_.begin(), sources_.end(), [](const auto &a, const auto &b) {
                return a.second.lastMs < b.second.lastMs;
            });
            sources_.erase(quietest);
        }
        it = sources_.emplace(source, Record{}).first;
    }
    Record &r = it->second;
    if (nowMs < r.untilMs)
        return;
    if (r.failures > 0 && nowMs - r.lastMs >= kForgetMs)
        r.failures = 0;
    r.lastMs = nowMs;
    if (++r.failures >= kFreeFailures) {
        int doublings = std::min(r.failures - kFreeFailures, 6);
        r.untilMs = nowMs + std::min(kMaxSpanMs, kFirstSpanMs << doublings);
    }
}

void LoginBackoff::Passed(const std::string &source) { sources_.erase(source); }
