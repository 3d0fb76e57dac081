// Back-off of wrong logins, kept per source (an address, a P2P peer) so that
// a stranger's guesses slow down that stranger only and never the owner.
//
// After kFreeFailures wrong logins from a source, every login from it is
// refused without its password being checked, for a span of kFirstSpanMs
// that doubles with each further wrong one up to kMaxSpanMs. A source starts
// again from nothing when it logs in, and when its last wrong login lies
// kForgetMs back. A source without wrong logins has no record and is always
// checked while the table has room for strangers' records.
//
// Sources are keyed by their address: an IPv4 address (an IPv4-mapped IPv6
// one as its IPv4 form), an IPv6 address by its /64, which one holder has
// whole; any other text (a P2P peer's name) as it is.
//
// The table holds kMaxSources records of their own and never gives one up
// while it backs off or is remembered (its last wrong login less than
// kForgetMs back): a stranger cannot push out its own records to come round
// unchecked. Sources with wrong logins that find the table full are counted
// on one shared record, which backs off as one; while it does, every source
// without a record of its own is refused unchecked, since it may be one of
// them: a stranger with more addresses than the table gains no more than
// one more source's checks. The owner's addresses are not among them: a
// source that logged in rightly is trusted (kMaxTrusted of them, the latest;
// only a right password makes one, so no stranger can push one out) and is
// checked as long as it has no wrong login since. The price: the owner's
// first login from an address never used before waits for the shared
// record's span (a minute at most) while more strangers than the table
// holds guess at once.
//
// Times are the caller's monotonic milliseconds. Not locked: a caller that
// shares one between threads holds its own lock around each call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class LoginBackoff {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr uint64_t kFirstSpanMs = 1000;
    static constexpr uint64_t kMaxSpanMs = 60000;
    static constexpr uint64_t kForgetMs = 10 * 60000;
    static constexpr size_t kMaxSources = 256;
    static constexpr size_t kMaxTrusted = 256;

    // True while logins from source are refused unchecked.
    bool BackingOff(const std::string &source, uint64_t nowMs) const;
    // A wrong login from source; not counted while it backs off (it was not
    // checked).
    void Failed(const std::string &source, uint64_t nowMs);
    // A right login from source: its count starts again and it is trusted
    // (the shared record's count does not: it stands for the other sources
    // as well).
    void Passed(const std::string &source);

    // The key a source is counted under.
    static std::string Key(const std::string &source);

private:
    struct Record {
        int failures = 0;
        uint64_t lastMs = 0;  // the last wrong login
        uint64_t untilMs = 0; // refused before this
    };
    static bool Remembered(const Record &r, uint64_t nowMs);
    static void Count(Record *r, uint64_t nowMs);
    // Makes room for a record of its own; false when every record is held.
    bool RoomForOwn(uint64_t nowMs);

    std::unordered_map<std::string, Record> sources_;
    Record shared_;
    // Sources that logged in rightly, the latest last, with their place in
    // that order.
    std::list<std::string> trustedOrder_;
    std::unordered_map<std::string, std::list<std::string>::iterator> trusted_;
};
