// Back-off of wrong logins, kept per source (an address, a P2P peer) so that
// a stranger's guesses slow down that stranger only and never the owner.
//
// After kFreeFailures wrong logins from a source, every login from it is
// refused without its password being checked, for a span of kFirstSpanMs
// that doubles with each further wrong one up to kMaxSpanMs. A source starts
// again from nothing when it logs in, and when its last wrong login lies
// kForgetMs back. A source without wrong logins has no record and is always
// checked while the table has room for strangers' records. At one guess
// every 20 ms, one source gets 19 checks in ten minutes.
//
// Sources are keyed by their address: an IPv4 address (an IPv4-mapped IPv6
// one as its IPv4 form), an IPv6 address by its /64, which one holder has
// whole; any other text (a P2P peer's name) as it is.
//
// A source that logged in rightly (the owner's) is trusted: kMaxTrusted of
// them, the latest, kept apart from the strangers' table (only a right
// password makes one, so no stranger pushes one out). A trusted source
// counts its wrong logins on a record of its own whatever the table holds:
// a typo costs it its own back-off, like any single source, and someone
// sharing its address gets no more checks than one source. One that logs in
// again keeps its place while it is among the latest half and goes to the
// end otherwise, so each is kept until at least kMaxTrusted / 2 new ones
// came after its last right login, and the owner on addresses taking turns
// changes nothing. Kept in a file (KeepTrustedIn), the trusted sources
// outlive a restart: after one during an attack the owner's usual address is
// checked at once, as before it, instead of waiting like a new one while the
// strangers' shared record backs off.
//
// The table holds kMaxSources records (about 170 bytes each, 700 kB full)
// and never gives one up while it backs off or is remembered (its last wrong
// login less than kForgetMs back): a stranger cannot push out its own records
// to come round unchecked. So while fewer strangers' addresses than that
// guess, every other source, a new address of the owner's too, is checked at
// once. The table's last record is shared by the sources with wrong logins
// that find the others taken, and backs off as one; while it does, every
// source that is neither trusted nor holding a record is refused unchecked,
// since it may be one of them: strangers with more addresses than the table
// get no more checks than as many as it holds. The price, only then: an
// address of the owner's never used before is checked only in the moment
// each span of the shared record ends, which the strangers' next guess
// usually takes.
//
// Times are the caller's monotonic milliseconds. Not locked: a caller that
// shares one between threads holds its own lock around each call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class LoginBackoff {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr uint64_t kFirstSpanMs = 1000;
    static constexpr uint64_t kMaxSpanMs = 60000;
    static constexpr uint64_t kForgetMs = 10 * 60000;
    static constexpr size_t kMaxSources = 4096;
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

    // From now on keeps the trusted sources in the file at path, after
    // taking back those it holds (the latest last, kMaxTrusted at most). One
    // key a line, appended at each right login that changes the order, so a
    // line cut short by a crash costs that line only; rewritten whole when it
    // holds twice kMaxTrusted lines or a cut line, and at the next change
    // after a write that stopped short (a full card). Keys of addresses only,
    // nothing secret: a source whose key the file would not take back (a
    // peer's name with blanks or of 64 characters or more) is trusted in
    // memory only. A rewrite's temporary file left by a crash is removed. A
    // file that cannot be read is taken as empty and one that cannot be
    // written costs only the keeping: logins are counted as ever. Anything
    // at path other than a regular file (a FIFO, whose open would wait for
    // a writer; a folder) is not read but set aside, moved to path.bad, and
    // a new file takes its place: true then, for the caller to say so; false
    // otherwise. Calls after the first with the same path do nothing.
    bool KeepTrustedIn(const std::string &path);

    // The key a source is counted under.
    static std::string Key(const std::string &source);

private:
    struct Record {
        int failures = 0;
        uint64_t lastMs = 0;  // the last wrong login
        uint64_t untilMs = 0; // refused before this
    };
    static bool Remembered(const Record &r, uint64_t nowMs);
    // Counts a wrong login: false when it came within a span (not checked).
    static bool Count(Record *r, uint64_t nowMs);

    // Records by key, in an order the caller keeps (the first is the one to
    // give up first).
    class Table {
    public:
        // The index points into the order's entries: moved with them, never
        // copied.
        Table() = default;
        Table(const Table &) = delete;
        Table &operator=(const Table &) = delete;
        Table(Table &&) = default;
        Table &operator=(Table &&) = default;

        Record *Find(std::string_view key);
        const Record *Find(std::string_view key) const;
        // Moves key's record to the end of the order.
        void ToEnd(std::string_view key);
        // A fresh record for key at the end of the order.
        Record *Add(const std::string &key);
        void Erase(std::string_view key);
        size_t Size() const { return index_.size(); }
        // The first record of the order, nullptr when empty.
        const Record *Front() const;
        void PopFront();
        // True when key's record is one of the last n of the order.
        bool AmongLast(std::string_view key, size_t n) const;
        // The keys in their order.
        std::vector<std::string> Keys() const;

    private:
        struct Entry {
            std::string key;
            Record record;
        };
        std::list<Entry> order_;
        std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    };

    // Strangers' records, the one whose last wrong login lies furthest back
    // first: when that one is remembered, every one is.
    Table sources_;
    Record shared_;
    // Trusts key (as the latest, or where it stands when that is among the
    // latest half); true when that changed the order.
    bool Trust(const std::string &key);
    // Writes the trusted keys whole in place of the file.
    void RewriteTrusted();

    // Sources that logged in rightly, the latest last.
    Table trusted_;
    std::string trustedPath_; // empty: kept in memory only
    size_t trustedLines_ = 0; // in the file
    bool rewriteDue_ = false; // the file may end in a cut line: rewrite it
};
