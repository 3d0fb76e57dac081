// One log line standing for many events of a kind that a peer can repeat at
// will (refused requests, say): the first event is said at once, later ones
// are counted and said together at most once per interval, so a flood cannot
// fill the console or rotate the file log's history away. A line that comes
// with a later event says when the events it stands for came.
//
// LogLimit is not locked: the caller holds its own lock around each call;
// LogSiteLimit is one call site's, locked.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimit(Clock::duration every) : every_(every) {}

    // Counts one event at now. The number of events the line due now stands
    // for (this one and those held back since the last line), or 0 when a
    // line was said less than an interval ago: the event is held back.
    uint64_t Note(Clock::time_point now)
    {
        const bool held = held_ > 0;
        const Clock::time_point from = firstHeld_, to = lastHeld_;
        if (!held)
            firstHeld_ = now;
        lastHeld_ = now;
        held_++;
        const uint64_t n = Due(now);
        // The line of this event stands for it and the ones held back
        // before it, whenever they came.
        if (n > 0) {
            lineFrom_ = held ? from : now;
            lineTo_ = held ? to : now;
        }
        return n;
    }

    // The events held back whose line is due at now (their line then counts
    // as said), or 0: none held back, or the last line is not an interval old.
    uint64_t Due(Clock::time_point now)
    {
        if (held_ == 0 || (said_ && now - last_ < every_))
            return 0;
        const uint64_t n = held_;
        held_ = 0;
        said_ = true;
        last_ = now;
        lineFrom_ = firstHeld_;
        lineTo_ = lastHeld_;
        return n;
    }

    // The first and the last of the events held back that the line taken
    // last stands for (by Note: those before the event that said it).
    Clock::time_point LineFrom() const { return lineFrom_; }
    Clock::time_point LineTo() const { return lineTo_; }

private:
    Clock::duration every_;
    Clock::time_point last_{};
    bool said_ = false;
    uint64_t held_ = 0;
    Clock::time_point firstHeld_{}, lastHeld_{}, lineFrom_{}, lineTo_{};
};

// What a call site's line is to say: how many events it stands for and,
// when more than its own, when those held back came. A line can come long
// after them (the next event may be hours later), so their count alone would
// read as recent.
struct LogReport {
    uint64_t n = 0; // this event and those held back; 0: this one is held back
    // How long before this event the first and the last held back came.
    LogLimit::Clock::duration heldFromAgo{}, heldToAgo{};
};

// When the events held back that a line of r.n > 1 stands for came,
// " (k held back from A s to B s ago)" (k = r.n - 1; whole seconds, rounded
// down); "" for r.n < 2.
inline std::string LogHeldNote(const LogReport &r)
{
    if (r.n < 2)
        return "";
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    char note[96];
    snprintf(note, sizeof note, " (%llu held back from %lld s to %lld s ago)", static_cast<unsigned long long>(r.n - 1),
             static_cast<long long>(duration_cast<seconds>(r.heldFromAgo).count()),
             static_cast<long long>(duration_cast<seconds>(r.heldToAgo).count()));
    return note;
}

// The note a line of r.n > 1 ends with: LogHeldNote(r) and " (n times since
// the last report)"; "" for r.n < 2.
inline std::string LogReportNote(const LogReport &r)
{
    if (r.n < 2)
        return "";
    return LogHeldNote(r) + " (" + std::to_string(r.n) + " times since the last report)";
}

// One call site of a line that can repeat: its first event is said at once,
// later ones at most once a minute, the line then standing for every event
// held back since the last one said. The threads that pass the site share it.
class LogSiteLimit {
public:
    static constexpr std::chrono::seconds kInterval{60};

    // The line said at now (n = 0: held back).
    LogReport Note(LogLimit::Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LogReport r;
        r.n = limit_.Note(now);
        if (r.n > 1) {
            r.heldFromAgo = now - limit_.LineFrom();
            r.heldToAgo = now - limit_.LineTo();
        }
        return r;
    }

private:
    std::mutex mutex_;
    LogLimit limit_{kInterval};
};
