// One log line standing for many events of a kind that a peer can repeat at
// will (refused requests, say): the first event is said at once, later ones
// are counted and said together at most once per interval, so a flood cannot
// fill the console or rotate the file log's history away.
//
// LogLimit is not locked: the caller holds its own lock around each call;
// LogSiteLimit is one call site's, locked.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimit(Clock::duration every) : every_(every) {}

    // Counts one event at now. The number of events the line due now stands
    // for (this one and those held back since the last line), or 0 when a
    // line was said less than an interval ago: the event is held back.
    uint64_t Note(Clock::time_point now)
    {
        held_++;
        return Due(now);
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
        return n;
    }

private:
    Clock::duration every_;
    Clock::time_point last_{};
    bool said_ = false;
    uint64_t held_ = 0;
};

// One call site of a line that can repeat: its first event is said at once,
// later ones at most once a minute, the line then standing for every event
// held back since the last one said. The threads that pass the site share it.
class LogSiteLimit {
public:
    static constexpr std::chrono::seconds kInterval{60};

    // The number of events a line said at now stands for (this one and those
    // held back), or 0: the line is held back.
    uint64_t Note(LogLimit::Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return limit_.Note(now);
    }

private:
    std::mutex mutex_;
    LogLimit limit_{kInterval};
};
