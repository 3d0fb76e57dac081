// What stands between a client and the login checks: the time window of a
// token's Created, the nonces of accepted tokens, and the back-off of each
// source after repeated wrong logins.
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// n decimal digits at text[*pos], *pos moved past them: false when there
// are fewer (*pos then at the first character that is not one).
bool Digits(const std::string &text, size_t *pos, int n, int *value)
{
    *value = 0;
    // On failure the value holds the digits read so far, so callers use it only after true.
    for (int i = 0; i < n; i++, (*pos)++) {
        if (*pos >= text.size() || text[*pos] < '0' || text[*pos] > '9')
            return false;
        *value = *value * 10 + (text[*pos] - '0');
    }
    return true;
}

// A mismatch moves nothing, so this also serves to try an optional character.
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
    // The tests share p and run left to right, so their order is the text's format.
    if (!Digits(text, &p, 4, &year) || !Char(text, &p, '-') || !Digits(text, &p, 2, &month) || !Char(text, &p, '-') ||
        !Digits(text, &p, 2, &day) || !Char(text, &p, 'T') || !Digits(text, &p, 2, &hour) || !Char(text, &p, ':') ||
        !Digits(text, &p, 2, &minute) || !Char(text, &p, ':') || !Digits(text, &p, 2, &second))
        return false;
    // A point needs at least one digit after it; the fraction is then dropped, so 00.999 counts as
    // second 0.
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
        // Local time is ahead of UTC by this much, so it is subtracted below: +05:30 gives 19800.
        east = sign * (h * 3600 + m * 60);
    } else {
        // The result is ignored on purpose: no zone also means UTC. Other text left here fails the
        // length test below.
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
    // timegm rewrites tm with the normalised date: February 30 of 2026 comes back as March 2, and
    // the changed day gives it away.
    time_t t = timegm(&tm);
    // timegm carries a day past the month's end into the next one.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day)
        return false;
    *utc = t - east;
    return true;
}

LoginGuard::LoginGuard() : clockMs(MonotonicMs) { RAND_bytes(salt_, sizeof salt_); }

bool LoginGuard::BackingOff(const std::string &source) const { return backoff_.BackingOff(source, clockMs()); }

void LoginGuard::Failed(const std::string &source) { backoff_.Failed(source, clockMs()); }

void LoginGuard::Passed(const std::string &source) { backoff_.Passed(source); }

bool LoginGuard::KeepTrustedIn(const std::string &path) { return backoff_.KeepTrustedIn(path); }

// The first 8 bytes of SHA-256 over salt and nonce. The salt is drawn at construction, so keys
// mean nothing to another run.
uint64_t LoginGuard::Key(const std::string &nonce) const
{
    std::string material(reinterpret_cast<const char *>(salt_), sizeof salt_);
    material += nonce;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(material.data(), material.size(), d, &n, EVP_sha256(), nullptr);
    uint64_t key;
    memcpy(&key, d, sizeof key);
    return key;
}

// kept_ is in order of acceptance, so the walk can stop at the first young entry. Aged entries
// (610000 ms or more) leave only their source's count; they stay in kept_ and keys_ and still
// refuse a replay.
void LoginGuard::Age(uint64_t mono)
{
    for (; aged_ < kept_.size() && mono - kept_[aged_].acceptedMs >= kNonceKeepMs; aged_++) {
        auto it = needed_.find(kept_[aged_].source);
        if (--it->second == 0)
            needed_.erase(it);
    }
}

// A replay is looked for first, so it is refused even when its nonce has aged. A refusal stores
// nothing.
bool LoginGuard::FreshNonce(const std::string &source, const std::string &nonce)
{
    const uint64_t mono = clockMs();
    const uint64_t key = Key(nonce);
    if (keys_.count(key) != 0)
        return false;
    Age(mono);
    auto mine = needed_.find(source);
    if (mine != needed_.end() && mine->second >= kMaxNoncesPerSource)
        return false;
    if (kept_.size() >= kMaxNonces) {
        // With aged_ at 0 the oldest entry is still needed, so no place can be freed.
        if (aged_ == 0)
            return false;
        keys_.erase(kept_.front().key);
        kept_.pop_front();
        // Removing the front shifts the indexes down by one; without this step aged_ would skip an
        // entry and its source's count would stay too high.
        aged_--;
    }
    // The three change together: keys_ mirrors kept_, and needed_ must count this entry because
    // Age later takes it off again.
    kept_.push_back(Kept{mono, key, source});
    keys_.insert(key);
    needed_[source]++;
    return true;
}

} // namespace onvifkit
