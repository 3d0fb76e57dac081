// Back-off of wrong logins, kept per source (an address, a P2P peer) so that
// a stranger's guesses slow down that stranger only and never the owner.
//
// After kFreeFailures wrong logins from a source, every login from it is
// refused without its password being checked, for a span of kFirstSpanMs
// that doubles with each further wrong one up to kMaxSpanMs. A source starts
// again from nothing when it logs in, and when its last wrong login lies
// kForgetMs back. A source without wrong logins has no record and is always
// checked. The table holds at most kMaxSources records: a new source takes
// the place of the one whose last wrong login is oldest.
//
// Times are the caller's monotonic milliseconds. Not locked: a caller that
// shares one between threads holds its own lock around each call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class LoginBackoff {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr uint64_t kFirstSpanMs = 1000;
    static constexpr uint64_t kMaxSpanMs = 60000;
    static constexpr uint64_t kForgetMs = 10 * 60000;
    static constexpr size_t kMaxSources = 256;

    // True while logins from source are refused unchecked.
    bool BackingOff(const std::string &source, uint64_t nowMs) const;
    // A wrong login from source; not counted while it backs off (it was not
    // checked).
    void Failed(const std::string &source, uint64_t nowMs);
    // A right login from source: its count starts again.
    void Passed(const std::string &source);

private:
    struct Record {
        int failures = 0;
        uint64_t lastMs = 0;  // the last wrong login
        uint64_t untilMs = 0; // refused before this
    };
    std::unordered_map<std::string, Record> sources_;
};
