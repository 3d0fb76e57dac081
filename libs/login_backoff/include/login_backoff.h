// Back-off of wrong logins, kept per source (an address, a P2P peer) so that
// a stranger's guesses slow down that stranger only and never the owner.
//
// After kFreeFailures wrong logins from a source, every login from it is
// refused without its password being checked, for a span of kFirstSpanMs
// that doubles with each further wrong one up to kMaxSpanMs. A source starts
// again from nothing when it logs in, and when its last wrong login lies
// kForgetMs back. A source without wrong logins has no record and is always
// checked, however many strangers guess at the same time.
//
// Sources are keyed by their address: an IPv4 address (an IPv4-mapped IPv6
// one as its IPv4 form), an IPv6 address by its /64, which one holder has
// whole; any other text (a P2P peer's name) as it is.
//
// The table holds kMaxSources records of their own and never gives one up
// while it backs off or is remembered (its last wrong login less than
// kForgetMs back): a stranger cannot push out its own records to come round
// unchecked. A source with wrong logins that finds the table full is counted
// on one shared record, which backs off as one for all such sources, and is
// remembered as one of them for kForgetMs. Those are kept as keyed hashes, up
// to kMaxSharedSources at a time: beyond that many, a source the class does
// not know is refused while the shared record backs off, since it could be
// one of them. So a source's first login is always checked unless strangers
// used more than kMaxSources + kMaxSharedSources addresses in kForgetMs; the
// price is that each new address of a stranger's has its one check.
//
// Times are the caller's monotonic milliseconds. Not locked: a caller that
// shares one between threads holds its own lock around each call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class LoginBackoff {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr uint64_t kFirstSpanMs = 1000;
    static constexpr uint64_t kMaxSpanMs = 60000;
    static constexpr uint64_t kForgetMs = 10 * 60000;
    static constexpr size_t kMaxSources = 256;
    static constexpr size_t kMaxSharedSources = 16384;

    LoginBackoff();

    // True while logins from source are refused unchecked.
    bool BackingOff(const std::string &source, uint64_t nowMs) const;
    // A wrong login from source; not counted while it backs off (it was not
    // checked).
    void Failed(const std::string &source, uint64_t nowMs);
    // A right login from source: its count starts again (the shared
    // record's does not: it stands for the other sources as well).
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
    uint64_t SharedHash(const std::string &key) const;
    // Lets go of the shared sources whose last wrong login lies kForgetMs back.
    void ForgetShared(uint64_t nowMs);
    // Makes room for a record of its own; false when every record is held.
    bool RoomForOwn(uint64_t nowMs);

    std::unordered_map<std::string, Record> sources_;
    Record shared_;
    // The sources counted on shared_: their hash and last wrong login, and
    // those in the order they were counted (an entry is stale when its
    // source was counted again since).
    std::unordered_map<uint64_t, uint64_t> sharedSources_;
    std::deque<std::pair<uint64_t, uint64_t>> sharedOrder_;
    uint64_t salt_[2];
};
