// What stands between a client and the login checks: the time window of a
// token's Created, the nonces of accepted tokens, and the back-off of each
// source after repeated wrong logins.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// n decimal digits at text[*pos], *pos moved past them: false when there
// are fewer (*pos then at the first character that is not one).
bool Digits(const std::string &text, size_t *pos, int n, int *value)
{
    *value = 0;
    for (int i = 0; i < n; i++, (*pos)++) {
        if (*pos >= text.size() || text[*pos] < '0' || text[*pos] > '9')
            return false;
        *value = *value * 10 + (text[*pos] - '0');
    }
    return true;
}

bool Char(const std::string &text, size_t *pos, char c)
{
    if (*pos >= text.size() || text[*pos] != c)
        return false;
    (*pos)++;
    return true;
}

} // namespace

LoginGuard g_login;

bool ParseDateTime(const std::string &text, time_t *utc)
{
    size_t p = 0;
    struct tm tm {};
    int year, month, day, hour, minute, second;
    if (!Digits(text, &p, 4, &year) || !Char(text, &p, '-') || !Digits(text, &p, 2, &month) || !Char(text, &p, '-') ||
        !Digits(text, &p, 2, &day) || !Char(text, &p, 'T') || !Digits(text, &p, 2, &hour) || !Char(text, &p, ':') ||
        !Digits(text, &p, 2, &minute) || !Char(text, &p, ':') || !Digits(text, &p, 2, &second))
        return false;
    if (Char(text, &p, '.')) {
        int digit;
        if (!Digits(text, &p, 1, &digit))
            return false;
        while (Digits(text, &p, 1, &digit)) {
        }
    }
    int east = 0;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        int sign = text[p++] == '-' ? -1 : 1, h, m;
        if (!Digits(text, &p, 2, &h) || !Char(text, &p, ':') || !Digits(text, &p, 2, &m) || h > 14 || m > 59)
            return false;
        east = sign * (h * 3600 + m * 60);
    } else {
        Char(text, &p, 'Z');
    }
    if (p != text.size() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = timegm(&tm);
    // timegm carries a day past the month's end into the next one.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day)
        return false;
    *utc = t - east;
    return true;
}

LoginGuard::LoginGuard() : clockMs(MonotonicMs) {}

bool LoginGuard::BackingOff(const std::string &source) const { return backoff_.BackingOff(source, clockMs()); }

void LoginGuard::Failed(const std::string &source) { backoff_.Failed(source, clockMs()); }

void LoginGuard::Passed(const std::string &source) { backoff_.Passed(source); }

void LoginGuard::LetGoFirst()
{
    const Kept &k = kept_.front();
    auto span = std::find_if(spans_.begin(), spans_.end(), [&k](const Span &s) { return s.epoch == k.epoch; });
    if (span != spans_.end()) {
        span->first = std::min(span->first, k.created);
        span->last = std::max(span->last, k.created);
    } else {
        spans_.push_back(Span{k.epoch, k.created, k.created});
    }
    if (spans_.size() > kMaxSpans) {
        // Too many settings of the clock: the two spans nearest each other
        // become one (more is refused, nothing let go is accepted again).
        std::sort(spans_.begin(), spans_.end(), [](const Span &a, const Span &b) { return a.first < b.first; });
        size_t best = 0;
        for (size_t i = 1; i + 1 < spans_.size(); i++)
            if (spans_[i + 1].first - spans_[i].last < spans_[best + 1].first - spans_[best].last)
                best = i;
        Span &a = spans_[best];
        const Span &b = spans_[best + 1];
        a.last = std::max(a.last, b.last);
        a.epoch = std::max(a.epoch, b.epoch);
        spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    nonces_.erase(k.nonce);
    kept_.pop_front();
}

bool LoginGuard::WithinSpanLetGo(time_t created) const
{
    return std::any_of(spans_.begin(), spans_.end(),
                       [created](const Span &s) { return created >= s.first && created <= s.last; });
}

bool LoginGuard::FreshNonce(const std::string &nonce, time_t created, time_t now)
{
    uint64_t mono = clockMs();
    int64_t offset = static_cast<int64_t>(now) * 1000 - static_cast<int64_t>(mono);
    if (haveOffset_ && std::llabs(offset - offsetMs_) > kClockStepMs)
        epoch_++;
    haveOffset_ = true;
    offsetMs_ = offset;
    while (!kept_.empty() && mono - kept_.front().acceptedMs >= kNonceKeepMs)
        LetGoFirst();
    if (nonces_.count(nonce) != 0 || WithinSpanLetGo(created))
        return false;
    if (kept_.size() >= kMaxNonces) {
        LetGoFirst();
        if (WithinSpanLetGo(created))
            return false;
    }
    kept_.push_back(Kept{mono, nonce, created, epoch_});
    nonces_.insert(nonce);
    return true;
}

} // namespace onvifkit
