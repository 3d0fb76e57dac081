// The writers' turn: the thread it is biased to and the others never hold it
// at once, whether the owner enters on its fast path or waits behind another
// thread, and the others queue among themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "writer_turn.h"

namespace {

TEST(WriterTurn, OwnerAndOtherThreadsNeverHoldItTogether)
{
    constexpr int kOthers = 2;
    constexpr int kTurns = 10000;
    WriterTurn turn;
    uint64_t counter = 0; // plain: only the turn keeps the increments whole
    std::atomic<int> inside{0}, overlaps{0}, waiting{kOthers + 1};
    auto work = [&] {
        waiting--;
        while (waiting > 0)
            std::this_thread::yield();
        for (int i = 0; i < kTurns; i++) {
            ScopedLock<WriterTurn> hold(&turn);
            if (inside.fetch_add(1) != 0)
                overlaps++;
            uint64_t seen = counter;
            // Turns long enough for the others to come by, as a zero-copy
            // frame's copy.
            std::this_thread::yield();
            counter = seen + 1;
            inside--;
        }
    };
    // The first thread to take the turn owns it: this one.
    turn.Lock();
    turn.Unlock();
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; t++)
        others.emplace_back(work);
    work();
    for (auto &t : others)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, uint64_t(kOthers + 1) * kTurns);
}

} // namespace
