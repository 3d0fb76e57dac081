// What stands between a client and the login checks: the time window of a
// token's Created, the nonces of accepted tokens, and the back-off of each
// source after repeated wrong logins.
#include <algorithm>
#include <ctime>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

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

bool LoginGuard::FreshNonce(const std::string &nonce, time_t created, time_t now)
{
    // A token created before the window is refused by its time: its nonce
    // need not be kept.
    while (!byCreated_.empty() && byCreated_.begin()->first < now - kTokenWindowS) {
        nonces_.erase(byCreated_.begin()->second);
        byCreated_.erase(byCreated_.begin());
    }
    if (nonces_.count(nonce) != 0 || created <= floor_)
        return false;
    if (nonces_.size() >= kMaxNonces) {
        // Full: the nonce created first goes, and with it every token created
        // as early, whose replay could no longer be told.
        floor_ = std::max(floor_, byCreated_.begin()->first);
        nonces_.erase(byCreated_.begin()->second);
        byCreated_.erase(byCreated_.begin());
        if (created <= floor_)
            return false;
    }
    nonces_.insert(nonce);
    byCreated_.emplace(created, nonce);
    return true;
}

} // namespace onvifkit
