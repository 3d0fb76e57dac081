// Queues, pool, semaphore, clocks, debug levels and the stopwatch.
#include "pellux/buffer_pool.h"
#include "pellux_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs a zero wait (call) on a thread of its own beside a one-second wait
// of the queue's own kind, begun after it on another empty queue (timed):
// true when call returned first. A zero wait must not wait at all; measured
// against the wait it is a form of, machine load delays both alike, while
// one that waited even a second fails. One still waiting (a wait for what
// never comes) is freed by unblock.
bool EndsBeforeASecondsWait(const std::function<void()> &call, const std::function<void()> &timed,
                            const std::function<void()> &unblock)
{
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread caller([&] {
        call();
        done.set_value();
    });
    timed();
    const bool first = returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    while (returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        unblock();
    caller.join();
    return first;
}

// The monotonic clock (the stopwatch's) in nanoseconds.
long long MonoNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// ms (a stopwatch's reading) lies between the spans of the clock read
// around it, in nanoseconds: the least and the most that can have passed.
::testing::AssertionResult Between(double ms, long long leastNs, long long mostNs)
{
    if (ms >= leastNs / 1e6 - 1e-6 && ms <= mostNs / 1e6 + 1e-6)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ms << " ms, not between " << leastNs / 1e6 << " and " << mostNs / 1e6;
}

TEST(PxRingQueue, HoldsAtMost127AndKeepsOrder) {
    ax_queue_t q;
    ASSERT_EQ(queue_init(&q), 0);
    static int items[128];
    for (int i = 0; i < 127; i++) ASSERT_EQ(ax_queue(&q, &items[i]), 0);
    EXPECT_EQ(ax_queue(&q, &items[127]), -1);
    EXPECT_EQ(getquenelem(&q), 127);
    EXPECT_EQ(dequeue_async(&q), &items[0]);
    EXPECT_EQ(dequeue(&q, 0), &items[1]);
    EXPECT_EQ(ax_queue(&q, &items[127]), 0);
    for (int i = 2; i < 128; i++) ASSERT_EQ(dequeue(&q, 0), &items[i]);
    EXPECT_EQ(dequeue_async(&q), nullptr);
    EXPECT_EQ(ax_queue(&q, nullptr), -1);
    queue_deinit(&q);
}

TEST(PxRingQueue, SignalWakesAWaitingConsumerWithoutTakingASlot) {
    ax_queue_t q;
    ASSERT_EQ(queue_init(&q), 0);
    // A zero wait on the empty queue ends at once: nothing is queued and
    // no one signals.
    void *got = &q;
    ax_queue_t other;
    ASSERT_EQ(queue_init(&other), 0);
    EXPECT_TRUE(EndsBeforeASecondsWait([&] { got = dequeue(&q, 0); },
                                       [&] { EXPECT_EQ(dequeue(&other, 1000), nullptr); }, [&] { queue_signal(&q); }));
    EXPECT_EQ(got, nullptr);
    queue_deinit(&other);
    std::atomic<bool> back{false};
    std::thread consumer([&] {
        EXPECT_EQ(dequeue(&q, -1), nullptr);
        back = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(back);
    queue_signal(&q);
    consumer.join();
    int item = 1;
    ASSERT_EQ(ax_queue(&q, &item), 0);
    EXPECT_EQ(getquenelem(&q), 1);
    EXPECT_EQ(dequeue(&q, 0), &item);  // the wake-up left no empty slot ahead
    queue_deinit(&q);
}

TEST(PxElementQueue, DepthOneKeepsTheNewestCopy) {
    multi_queue_t q;
    ASSERT_EQ(multi_queue_init(&q, 1, sizeof(int)), 0);
    int a = 1, b = 2;
    multi_queue_in(&q, &a);
    multi_queue_in(&q, &b);
    b = 99;  // the queue holds a copy
    int *got = static_cast<int *>(multi_dequeue(&q, 0));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 2);
    EXPECT_EQ(multi_dequeue(&q, 0), nullptr);
    multi_queue_deinit(&q);
}

TEST(PxElementQueue, SignalDeliversOneNull) {
    multi_queue_t q;
    ASSERT_EQ(multi_queue_init(&q, 4, 8), 0);
    std::atomic<int> woke{0};
    std::thread consumer([&] {
        void *v = multi_dequeue(&q, -1);
        woke = v == nullptr ? 1 : 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    multi_queue_signal(&q);
    consumer.join();
    EXPECT_EQ(woke, 1);
    // The next zero wait gives the null entry if the woken consumer left it,
    // and the one after finds the queue empty: both end at once.
    multi_queue_t other;
    ASSERT_EQ(multi_queue_init(&other, 4, 8), 0);
    for (int i = 0; i < 2; i++) {
        void *got = &q;
        EXPECT_TRUE(EndsBeforeASecondsWait([&] { got = multi_dequeue(&q, 0); },
                                           [&] { EXPECT_EQ(multi_dequeue(&other, 1000), nullptr); },
                                           [&] { multi_queue_signal(&q); }))
            << "the zero wait outlasted a one-second wait begun after it, round " << i;
        EXPECT_EQ(got, nullptr) << i;
    }
    multi_queue_deinit(&other);
    multi_queue_deinit(&q);
}

TEST(PxPool, SlotsComeAroundInTurn) {
    ax_pool_t *p = ax_pool_create(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(ax_pool_get(p, 30)) - p->buffer, 0);
    EXPECT_EQ(static_cast<unsigned char *>(ax_pool_get(p, 30)) - p->buffer, 30);
    EXPECT_EQ(static_cast<unsigned char *>(ax_pool_get(p, 30)) - p->buffer, 60);
    EXPECT_EQ(static_cast<unsigned char *>(ax_pool_get(p, 30)) - p->buffer, 0);
    EXPECT_DEATH(ax_pool_get(p, 101), "len <= pool->buffer_len");
    ax_pool_release(p);
    ax_pool_release(nullptr);
}

TEST(PxSemaphore, TimedDownTimesOutAndKeepsTheCount) {
    tsem_t s;
    ASSERT_EQ(tsem_init(&s, 0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(tsem_timed_down(&s, 40), ETIMEDOUT);
    EXPECT_GE(MsSince(t0), 35);
    EXPECT_EQ(s.count, 0u);
    tsem_up(&s);
    tsem_down(&s);  // does not block
    tsem_up(&s);
    tsem_up(&s);
    tsem_reset(&s);
    EXPECT_EQ(tsem_timed_down(&s, 1), ETIMEDOUT);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tsem_up(&s);
    });
    EXPECT_EQ(tsem_timed_down(&s, 5000), 0);
    t.join();
    tsem_deinit(&s);
}

TEST(PxThreads, StartJoinAndRejectANullId) {
    ClearLogs();
    EXPECT_EQ(nn_thread_init(nullptr, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(CountLogs("thread is NULL"), 1);
    unsigned long id = 0;
    static std::atomic<int> ran{0};
    ASSERT_EQ(nn_thread_init(&id, [](void *) -> void * { ran = 1; return nullptr; }, nullptr, 0x8000, 20), 0);
    EXPECT_EQ(nn_thread_exit(&id), 0);
    EXPECT_EQ(id, 0ul);
    EXPECT_EQ(ran, 1);
}

TEST(PxFrameRate, FirstCallSeedsThenAverages) {
    fps_stat_t f{0, 0};
    EXPECT_EQ(fps_stat_update_at(&f, 5000.0), 0.0f);
    EXPECT_EQ(f.fps, 15.0f);
    // 0.9 x 15 + 0.1 x 1000 / 50 ms, then 0.9 x 15.5 + 0.1 x 1000 / 100 ms.
    EXPECT_NEAR(fps_stat_update_at(&f, 5050.0), 15.5f, 1e-4);
    EXPECT_NEAR(fps_stat_update_at(&f, 5150.0), 14.95f, 1e-4);
    // A clock step backwards, or no time passed, gives no infinite rate.
    EXPECT_NEAR(fps_stat_update_at(&f, 5100.0), 14.95f, 1e-4);
    EXPECT_NEAR(fps_stat_update_at(&f, 5150.0), 14.95f, 1e-4);
    EXPECT_NEAR(fps_stat_update_at(&f, 5350.0), 0.9f * 14.95f + 0.5f, 1e-4);
    // The plain form reads the wall clock.
    fps_stat_t g{0, 0};
    double before = get_time_ms();
    EXPECT_EQ(fps_stat_update(&g), 0.0f);
    EXPECT_GE(g.last_ms, before);
    EXPECT_LE(g.last_ms, get_time_ms());
}

// Each reading is bounded by the clock read around the stopwatch's calls, so
// a thread kept from its core for long moves the bounds with it.
TEST(PxStopWatch, ReportsTheElapsedTimeAndRestarts) {
    AXTimer t;
    const long long startBefore = MonoNs();
    t.start();
    const long long startAfter = MonoNs();
    nn_sleepms(30);
    ClearLogs();
    const long long stopBefore = MonoNs();
    double ms = t.stop("step", true);
    const long long stopAfter = MonoNs();
    EXPECT_GE(ms, 29.0);
    EXPECT_TRUE(Between(ms, stopBefore - startAfter, stopAfter - startBefore));
    EXPECT_EQ(CountLogs("step, "), 1);
    // Restarted within the stop: the next reading counts from there.
    const long long againBefore = MonoNs();
    double again = t.stop("again", false);
    const long long againAfter = MonoNs();
    EXPECT_TRUE(Between(again, againBefore - stopAfter, againAfter - stopBefore));
    // Started at x.9 s of the previous second: the nanoseconds wrap.
    const long long wrapBefore = MonoNs();
    t.sec = wrapBefore / 1000000000LL - 1;
    t.nsec = 900000000;
    const long long started = t.sec * 1000000000LL + t.nsec;
    double wrap = t.stop("wrap", false);
    const long long wrapAfter = MonoNs();
    EXPECT_TRUE(Between(wrap, wrapBefore - started, wrapAfter - started));
}

TEST(PxDebugLevel, ReadsOneInteger) {
    std::string dir = MakeTempDir();
    std::ofstream(dir + "/lvl") << "3\n";
    std::ofstream(dir + "/junk") << "abc";
    EXPECT_EQ(get_debug_level((dir + "/lvl").c_str()), 3);
    EXPECT_EQ(get_debug_level((dir + "/junk").c_str()), 0);
    EXPECT_EQ(get_debug_level((dir + "/missing").c_str()), 0);
    RemoveTree(dir);
}

TEST(PxStateWord, LockedReadAndWrite) {
    nn_state_t s;
    ASSERT_EQ(nn_state_init(&s), 0);
    EXPECT_EQ(nn_get_state(&s), 0);
    nn_set_state(&s, 2);
    EXPECT_EQ(nn_get_state(&s), 2);
    nn_state_release(&s);
}

}  // namespace
