// Platform layer: task manager, lists, search tree, error codes.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kite_bst.h"
#include "kite_error.h"
#include "kite_list.h"
#include "kite_platform.h"
#include "kite_taskmng.h"

namespace {

using namespace std::chrono_literals;

// A call as the task manager saw it: the pass times it stamped on the task.
struct Call {
    // Copied out of the task during the callback, because the task record may be freed once the
    // task has been deleted or has expired.
    uint32_t ran;
    uint32_t firstRun;
    int expired;
};

// Shared between the manager's thread, which appends through recordCall, and the test thread,
// which polls.
struct Recorder {
    std::mutex m;
    std::vector<Call> calls;
    void add(const KiteTask *task, int expired)
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back({task->lastRun, task->firstRun, expired});
    }
    // Returns a copy, so the caller can examine the calls without holding the mutex and blocking
    // the next callback.
    std::vector<Call> snapshot()
    {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
};

// The user pointer given to kite_TaskMng_Create must be a Recorder that lives until the task can
// no longer be called.
void recordCall(KiteTask *task, uint32_t, uint16_t, void *user, int expired)
{
    static_cast<Recorder *>(user)->add(task, expired);
}

// Starts and stops the manager around each case, so tasks really run. The plain TEST cases on
// tasks further down skip the init and only look at bookkeeping such as ids and the idle period.
class TaskManager : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kite_TaskMng_Init(), 0); }
    void TearDown() override { kite_TaskMng_DeInit(); }

    // The cases' calls. A member, so that it outlives the case's body: a task
    // still live when the body ends is called until TearDown stops the
    // manager's thread.
    Recorder rec;

    // Polls every 2 ms until the predicate holds or the limit has passed. The predicate is tried
    // before the deadline is looked at, so it runs at least once even when the thread was held up.
    // The predicate runs on the test thread and must only read shared state in a thread-safe way.
    template <class Pred> static bool waitFor(Pred p, std::chrono::milliseconds limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!p()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST_F(TaskManager, LifetimeEndsWithOneExpiredCallAndNoMore)
{
    // Interval 20 ms, lifetime 120 ms, argument 7.
    ASSERT_NE(kite_TaskMng_Create(20, 120, 7, recordCall, &rec), nullptr);
    ASSERT_TRUE(waitFor([&] {
        auto c = rec.snapshot();
        return !c.empty() && c.back().expired == 1;
    }));
    // Passes enough for a call after the last to show.
    std::this_thread::sleep_for(150ms);
    auto calls = rec.snapshot();
    // How many calls fit in the lifetime depends on how often the thread got
    // a core; which call is the last does not: the first pass at or after
    // the lifetime, by the times the passes stamped.
    ASSERT_GE(calls.size(), 2u);
    // With punctual passes the ages are 0, 20, ... 100 with expired 0, then 120 with expired 1. If
    // the thread is held up after 100 and returns at 135, the last call has age 135 and the checks
    // still hold.
    for (size_t i = 0; i < calls.size(); i++) {
        // Unsigned subtraction gives the right age even if the tick counter wraps between the two
        // calls.
        uint32_t age = calls[i].ran - calls.front().ran;
        bool last = i + 1 == calls.size();
        EXPECT_EQ(calls[i].firstRun, calls.front().ran);
        EXPECT_EQ(calls[i].expired, last ? 1 : 0) << "call " << i;
        if (last) {
            EXPECT_GE(age, 120u);
        } else {
            EXPECT_LT(age, 120u) << "call " << i;
        }
        if (i > 0) {
            // Passes may come late but must not call a task before its interval is over, so only a
            // lower bound is checked.
            EXPECT_GE(calls[i].ran - calls[i - 1].ran, 20u) << "call " << i;
        }
    }
}

struct SelfDeleting {
    std::atomic<int> calls{0};
    std::atomic<int> id{0};
};

void deleteSelf(KiteTask *task, uint32_t, uint16_t, void *user, int)
{
    auto *s = static_cast<SelfDeleting *>(user);
    // The id is stored before the count goes up. The test waits for the count, so it can't read
    // the id while it is still 0.
    s->id = task->id;
    s->calls++;
    EXPECT_EQ(kite_TaskMng_Delete(task), 1);
}

TEST_F(TaskManager, TaskDeletedInsideItsCallbackStopsAndItsIdIsReused)
{
    SelfDeleting s;
    // The record is freed by the purge after its deletion: only the callback reads it.
    ASSERT_NE(kite_TaskMng_Create(10, 0, 0, deleteSelf, &s), nullptr);
    ASSERT_TRUE(waitFor([&] { return s.calls.load() == 1; }));
    EXPECT_EQ(s.id.load(), 1);
    // Ten intervals of 10 ms: a task that had survived its own deletion would be called again in
    // this time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.calls.load(), 1);
    KiteTask *next = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, 1);
}

TEST_F(TaskManager, CallbackGetsLowSixteenBitsOfArgument)
{
    // The object is local to the case, unlike rec. The 60 s interval keeps a second call from
    // arriving after it is gone. -1 can't be a 16-bit argument, so it marks that no call has come
    // yet.
    struct Seen {
        std::atomic<int> arg{-1};
    } seen;
    // A lambda without captures converts to the plain function pointer the manager takes; its
    // state has to come in through user.
    auto cb = [](KiteTask *, uint32_t interval, uint16_t arg, void *user, int) {
        EXPECT_EQ(interval, 60000u);
        static_cast<Seen *>(user)->arg = arg;
    };
    // Seen long before its interval: a new task runs on the next pass.
    ASSERT_NE(kite_TaskMng_Create(60000, 0, 0x12345, cb, &seen), nullptr);
    ASSERT_TRUE(waitFor([&] { return seen.arg.load() != -1; }));
    // 0x12345 cut to 16 bits is 0x2345.
    EXPECT_EQ(seen.arg.load(), 0x2345);
}

// The thread that runs the task manager's passes; -> 0 when there is none.
pid_t passThread()
{
    // Linux lists each thread of the process here as a directory named by its thread id, with the
    // thread's name in comm. The name compared below has to match the one the manager's thread
    // carries.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "kcl_taskmgr")
            return std::stoi(e.path().filename().string());
    }
    return 0;
}

// Whether the thread is blocked on a lock (in a futex wait; its pauses are sleeps).
bool waitsForLock(pid_t tid)
{
    // The file starts with the number of the system call the thread is blocked in. For a running
    // thread it holds the word "running", so reading a number fails and the answer is false, as it
    // is when the file can't be opened.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_futex;
}

TEST_F(TaskManager, TaskMadeWhileAPassWaitsForTheLockGetsNoFirstRunFromBeforeIt)
{
    auto idle = [](KiteTask *, uint32_t, uint16_t, void *, int) {};
    ASSERT_NE(kite_TaskMng_Create(1, 0, 0, idle, nullptr), nullptr); // passes every few ms
    pid_t tid = 0;
    // Polled because the thread may not have started or taken its name yet.
    ASSERT_TRUE(waitFor([&] { return (tid = passThread()) != 0; }));
    uint32_t made = 0;
    {
        // Holding the session lock forces the pass thread to stall on it. This scope must end
        // before the wait for the first call, since no pass can get through until the lock is
        // released.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        ASSERT_TRUE(waitFor([&] { return waitsForLock(tid); }, 60s));
        // The clock moves on past whatever the waiting pass may have read before it waited.
        uint32_t seen = kite_platform_GetTickMs();
        // Suppose the stalled pass read 1000 before blocking and seen is 1001. made is then at
        // least 1003, so a first run stamped with the old time would come out earlier than made.
        ASSERT_TRUE(waitFor([&] { return kite_platform_GetTickMs() - seen >= 2; }));
        made = kite_platform_GetTickMs();
        // Works with the lock already held because it is recursive.
        ASSERT_NE(kite_TaskMng_Create(60000, 0, 0, recordCall, &rec), nullptr);
    }
    ASSERT_TRUE(waitFor([&] { return !rec.snapshot().empty(); }));
    Call first = rec.snapshot().front();
    // The cast turns the unsigned difference into a signed distance: a stamp 3 ms too early gives
    // -3 and not a huge positive number, also across a wrap of the counter.
    EXPECT_GE(static_cast<int32_t>(first.firstRun - made), 0) << "first run " << first.firstRun << ", made " << made;
}

// Counts successful child creations and child calls separately. Both are atomic because callbacks
// raise them while the test thread polls.
struct Spawner {
    std::atomic<int> children{0};
    std::atomic<int> childRuns{0};
};

void childTask(KiteTask *, uint32_t, uint16_t, void *user, int expired)
{
    static_cast<Spawner *>(user)->childRuns++;
    (void)expired;
}

void spawnOnce(KiteTask *task, uint32_t, uint16_t, void *user, int)
{
    auto *s = static_cast<Spawner *>(user);
    // Creating and deleting from inside a callback: the session lock is recursive.
    if (kite_TaskMng_Create(5, 20, 0, childTask, s) != nullptr)
        s->children++;
    // The spawner has no lifetime, so without this it would make another child every 10 ms and the
    // total would pass 800.
    kite_TaskMng_Delete(task);
}

TEST_F(TaskManager, ManyThreadsCreateAndDeleteWhileTasksRun)
{
    Spawner s;
    std::vector<std::thread> threads;
    // 4 threads with 200 rounds each give 800 spawners, and so 800 children.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&s] {
            Recorder own; // its tasks are deleted before it ends
            for (int i = 0; i < 200; i++) {
                // Intervals run from 1 to 7 ms, so some of these tasks are due just as their
                // deletion comes in.
                KiteTask *a = kite_TaskMng_Create(1 + i % 7, 0, i, recordCall, &own);
                KiteTask *b = kite_TaskMng_Create(10, 0, 0, spawnOnce, &s);
                ASSERT_TRUE(a && b);
                // A pause in every third round lets passes run between creation and deletion; in
                // the other rounds the deletion follows at once.
                if (i % 3 == 0)
                    std::this_thread::sleep_for(1ms);
                kite_TaskMng_DeleteIfExist(&a);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Every spawner runs once and deletes itself; every child expires.
    ASSERT_TRUE(waitFor([&] { return s.children.load() == 800; }, 20s)) << s.children.load();
    // Spawners (10 ms) and children (5 ms) pull the period below 500 while they live. It returns
    // to 500 only when none of them counts any more.
    ASSERT_TRUE(waitFor([&] { return kite_TaskMng_IdlePeriod() == 500u; }, 10s))
        << "live tasks left: idle period " << kite_TaskMng_IdlePeriod();
    // A child may run several times within its 20 ms, so 800 is a minimum and not an exact count.
    EXPECT_GE(s.childRuns.load(), 800);
    KiteTask *t = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, 1) << "everything was purged";
}

TEST(TaskIds, LowestFreeIdIsGivenAgain)
{
    Recorder rec;
    KiteTask *a = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    KiteTask *b = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    KiteTask *c = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(c->id, 3);
    EXPECT_EQ(kite_TaskMng_Delete(a), 1);
    // The fourth task gets 1 and not 4: the lowest gap is filled before the ids grow.
    KiteTask *d = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 1);
    // kite_TaskMng_DeleteIfExist clears the pointer it is handed, so a copy is passed to observe
    // that.
    KiteTask *dd = d;
    kite_TaskMng_DeleteIfExist(&dd);
    EXPECT_EQ(dd, nullptr);
    // b and c are still registered and point at the local rec. They have to be dropped here, also
    // because the next case starts from a manager without tasks.
    kite_TaskMng_DeInit();
}

TEST(TaskIdle, PeriodIsGcdOfIntervalsAnd500)
{
    Recorder rec;
    // Without tasks the period is 500, the value that the intervals are then reduced against.
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 500u);
    KiteTask *a = kite_TaskMng_Create(1000, 0, 0, recordCall, &rec);
    kite_TaskMng_Create(5000, 0, 0, recordCall, &rec);
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 500u);
    KiteTask *c = kite_TaskMng_Create(30, 0, 0, recordCall, &rec);
    // gcd(500, 1000, 5000, 30) = 10. Removing the 30 ms task brings 500 back, so the period
    // follows the tasks that are registered now.
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 10u);
    kite_TaskMng_Delete(c);
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 500u);
    // gcd(n, 0) = n, so a task with interval 0 leaves the period alone; the 10 ms task after it is
    // what brings it down to 10.
    kite_TaskMng_Create(0, 0, 0, recordCall, &rec);
    kite_TaskMng_Create(10, 0, 0, recordCall, &rec);
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 10u);
    kite_TaskMng_Delete(a);
    kite_TaskMng_DeInit();
    EXPECT_EQ(kite_TaskMng_IdlePeriod(), 500u);
}

TEST(TaskClock, TicksFollowTheMonotonicClockNotTheWallClock)
{
    auto ms = [](clockid_t id) {
        struct timespec t;
        clock_gettime(id, &t);
        // The seconds are widened to 64 bits before the multiplication and the result is then cut
        // to 32, so the value wraps just as a 32-bit tick counter does.
        return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + t.tv_nsec / 1000000);
    };
    // Read between two readings of the monotonic clock, however long the
    // thread waited for a core between them.
    uint32_t before = ms(CLOCK_MONOTONIC);
    uint32_t tick = kite_platform_GetTickMs();
    uint32_t after = ms(CLOCK_MONOTONIC);
    uint32_t wall = ms(CLOCK_REALTIME);
    // Checks that tick lies between the two readings, even over a wrap. With before 0xFFFFFFFE,
    // tick 1 and after 3 this compares 3 with 5, whereas comparing tick with before directly would
    // fail.
    EXPECT_LE(tick - before, after - before) << "before " << before << ", after " << after << ", tick " << tick;
    // The clocks are far apart on any machine that has run for a second.
    if (wall - before > 1000u && before - wall > 1000u) {
        // The smaller of the two wrapped differences is the distance between the clocks, whichever
        // is ahead.
        EXPECT_GT(std::min(tick - wall, wall - tick), 1000u);
    }
}

TEST(ErrorCodes, ErrnoMapping)
{
    // The first row holds inputs that share one fallback code: 0, the numbers 41 and 58 that Linux
    // leaves unassigned, 125 past the upper end, and a negative value.
    struct {
        int err;
        int32_t code;
    } cases[] = {
        {0, -17826173}, {41, -17826173}, {58, -17826173}, {125, -17826173}, {-3, -17826173},
        {1, -17826048}, {2, TERROR_NOT_FOUND}, {12, TERROR_NO_MEMORY}, {22, TERROR_INVALID_ARG},
        {40, -17826087}, {42, -17826088}, {48, TERROR_INDEX_BEYOND_END}, {57, -17826103},
        {59, -17826104}, {124, -17826169}, {11, TERROR_TRY_AGAIN}, {71, TERROR_TLS_FAILURE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tos_convert_error(c.err), c.code) << "errno " << c.err;
    EXPECT_STREQ(terror_to_string(0), "TERROR_OK");
    // A known error other than 0 yields this general text, not its own name.
    EXPECT_STREQ(terror_to_string(TERROR_INVALID_ARG), "KITE ERROR");
}

// Reads the list in both directions and compares, so each use also verifies the prev links, the
// tail and the stored length after the preceding change.
std::vector<intptr_t> contents(TList *l)
{
    std::vector<intptr_t> v;
    for (TListNode *n = tlistHead(l); n != nullptr; n = n->next)
        v.push_back(reinterpret_cast<intptr_t>(n->data));
    std::vector<intptr_t> back;
    for (TListNode *n = tlistTail(l); n != nullptr; n = n->prev)
        back.push_back(reinterpret_cast<intptr_t>(n->data));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(v, back) << "prev links disagree with next links";
    EXPECT_EQ(tlistLength(l), static_cast<int>(v.size()));
    return v;
}

// Makes a recognisable payload out of a small integer. The pointers are never dereferenced, only
// cast back.
void *P(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}

TEST(TList, InsertRemoveAndIndexRules)
{
    TList *l = tlistNew();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(tlistAppend(l, P(2)), 0);
    EXPECT_EQ(tlistPrepend(l, P(1)), 0);
    EXPECT_EQ(tlistAppend(l, P(4)), 0);
    EXPECT_EQ(tlistInsert(l, P(3), 2), 0);
    EXPECT_EQ(contents(l), (std::vector<intptr_t>{1, 2, 3, 4}));
    // An insert needs an index that already exists. With 4 elements, index 4 is refused and the
    // list stays as it was; adding at the end is left to tlistAppend.
    EXPECT_EQ(tlistInsert(l, P(9), 4), TERROR_INDEX_BEYOND_END);
    EXPECT_EQ(contents(l), (std::vector<intptr_t>{1, 2, 3, 4}));
    // P(0) is a null pointer, which this list stores like other data. The contents are now 0, 1,
    // 2, 3, 4, so index 4 holds 4 and index 5 is past the end.
    EXPECT_EQ(tlistInsert(l, P(0), 0), 0);
    EXPECT_EQ(tlistAtIndex(l, 4), P(4));
    EXPECT_EQ(tlistAtIndex(l, 5), nullptr);
    EXPECT_EQ(tlistRemove(l, P(2)), 0);
    EXPECT_EQ(tlistRemove(l, P(2)), TERROR_NOT_FOUND);
    // Without the 2 the list is 0, 1, 3, 4; taking off the tail and then the head leaves 1 and 3,
    // whose sum is checked below.
    EXPECT_EQ(tlistRemoveNode(l, tlistTail(l)), 0);
    EXPECT_EQ(tlistRemoveNode(l, tlistHead(l)), 0);
    EXPECT_EQ(contents(l), (std::vector<intptr_t>{1, 3}));
    intptr_t sum = 0;
    EXPECT_EQ(tlistForeach(l, [](void *d, void *a) { *static_cast<intptr_t *>(a) += reinterpret_cast<intptr_t>(d); }, &sum), 0);
    EXPECT_EQ(sum, 4);
    EXPECT_EQ(tlistForeach(l, nullptr, nullptr), TERROR_INVALID_ARG);
    EXPECT_EQ(tlistAppend(nullptr, P(1)), TERROR_INVALID_ARG);
    EXPECT_EQ(tlistLength(nullptr), 0);
    tlistRemoveall(l);
    EXPECT_EQ(contents(l), std::vector<intptr_t>{});
    tlistDestroy(l);
}

TEST(KiteList, FifoAcrossThreads)
{
    KiteList *q = nullptr;
    ASSERT_EQ(KiteListNew(&q), 0);
    // pop returns null for an empty queue, so a null item couldn't be told apart from that and
    // push refuses it. This is also why the producer counts from 1.
    EXPECT_EQ(q->push(q, nullptr), -1002);
    EXPECT_EQ(q->pop(q), nullptr);
    constexpr intptr_t kItems = 5000;
    std::thread producer([q] {
        for (intptr_t i = 1; i <= kItems; i++)
            ASSERT_EQ(q->push(q, P(i)), 0);
    });
    intptr_t expect = 1;
    // Null only means the producer is behind, so the loop tries again. With one producer and one
    // consumer the items must arrive as 1, 2, 3 and so on, with no gap or repeat.
    while (expect <= kItems) {
        void *item = q->pop(q);
        if (item == nullptr)
            continue;
        ASSERT_EQ(reinterpret_cast<intptr_t>(item), expect);
        expect++;
    }
    // The producer has to be finished before the queue is deleted, since it uses q.
    producer.join();
    EXPECT_EQ(q->pop(q), nullptr);
    KiteListDelete(q);
}

// Subtraction gives the order by sign. It can't overflow for the values used here, which lie
// between 0 and 100.
int cmpInt(const void *a, const void *b)
{
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

TEST(KiteBst, MatchesAnOrderedSetUnderRandomInsertsAndPurges)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    for (int round = 0; round < 50; round++) {
        KiteBstNode *root = nullptr;
        std::set<int> model;
        for (int i = 0; i < 60; i++) {
            // 60 draws from 100 values produce duplicates often. The insert returns nonzero for
            // those and v stays with the test, which frees it; the model takes only what the tree
            // took.
            int *v = static_cast<int *>(malloc(sizeof(int)));
            *v = static_cast<int>(rng() % 100);
            if (kite_bst_insert(&root, cmpInt, v) == 0)
                model.insert(*v);
            else
                free(v);
        }
        // Remove a random subset through the predicate.
        static int modulus;
        // The predicate is a plain function pointer and can't capture, so the divisor is passed
        // through a static. It cycles through 2 to 6.
        modulus = 2 + round % 5;
        int removed = kite_bst_walk_purge(&root, [](void *r) { return *static_cast<int *>(r) % modulus == 0; });
        int expectRemoved = 0;
        for (auto it = model.begin(); it != model.end();) {
            if (*it % modulus == 0) {
                // Erasing invalidates the iterator, so the loop goes on from the one erase
                // returns.
                it = model.erase(it);
                expectRemoved++;
            } else {
                ++it;
            }
        }
        EXPECT_EQ(removed, expectRemoved);
        for (int k = 0; k < 100; k++) {
            // The search returns the address of a link, not a node. For an absent key that link
            // holds null, hence the extra dereference.
            bool found = *kite_bst_search(&root, cmpInt, &k) != nullptr;
            EXPECT_EQ(found, model.count(k) == 1) << k;
        }
        static std::vector<int> seen;
        seen.clear();
        // The walk adds up what the visitor returns, so returning 1 for each node gives the node
        // count.
        int counted = kite_bst_walkpre(root, [](void *r, int) { seen.push_back(*static_cast<int *>(r)); return 1; }, 0);
        EXPECT_EQ(counted, static_cast<int>(model.size()));
        // Preorder is not sorted order, so the values are sorted before they are compared with the
        // set.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, std::vector<int>(model.begin(), model.end()));
        kite_bst_walk_purge(&root, [](void *) { return true; });
        EXPECT_EQ(root, nullptr);
    }
}

TEST(KiteBst, PreorderWalkStopsOnNegativeVisit)
{
    KiteBstNode *root = nullptr;
    // Inserted in this order the values form a full tree: 50 on top, 30 over 20 and 40, 70 over 60
    // and 80. The expected walks below depend on that shape.
    static int vals[] = {50, 30, 70, 20, 40, 60, 80};
    for (int &v : vals)
        kite_bst_insert(&root, cmpInt, &v);
    static std::vector<int> order;
    order.clear();
    kite_bst_walkpre(root, [](void *r, int) { order.push_back(*static_cast<int *>(r)); return 1; }, 0);
    EXPECT_EQ(order, (std::vector<int>{50, 30, 20, 40, 70, 60, 80}));
    order.clear();
    int n = kite_bst_walkpre(root, [](void *r, int stopAt) {
        int v = *static_cast<int *>(r);
        order.push_back(v);
        return v == stopAt ? -1 : 1;
    }, 40);
    // 50, 30 and 20 contribute 1 each. The -1 for 40 ends the walk without being added, and the
    // right half is never visited.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(order, (std::vector<int>{50, 30, 20, 40}));
    // Deleting a node with two children keeps the order.
    kite_bst_delete(kite_bst_search(&root, cmpInt, &vals[0]));
    order.clear();
    kite_bst_walkpre(root, [](void *r, int) { order.push_back(*static_cast<int *>(r)); return 1; }, 0);
    EXPECT_EQ(order, (std::vector<int>{40, 30, 20, 70, 60, 80}));
    // Each deletion updates root, so the loop ends when the tree is empty.
    while (root != nullptr)
        kite_bst_delete(&root);
}

TEST(PlatformText, DirnameAndLocaltime)
{
    char out[64];
    EXPECT_EQ(ttk_dirname("abc", 3, sizeof out, out), 0);
    EXPECT_STREQ(out, ".");
    // The length 5 includes the terminating NUL, and the expected result is the whole string.
    EXPECT_EQ(ttk_dirname("/a/b", 5, sizeof out, out), 0);
    EXPECT_STREQ(out, "/a/b");
    // One byte of output has no room for a directory name and its terminator.
    EXPECT_EQ(ttk_dirname("/a/b", 4, 1, out), -46);
    EXPECT_EQ(ttk_localtime(0, nullptr), -46);
    struct tm tm {};
    EXPECT_EQ(ttk_localtime(86400 * 365, &tm), 0);
}

TEST(PlatformAddress, LookupHelpers)
{
    struct sockaddr_in a {};
    // Set beforehand so that the check below can tell whether the lookup overwrites the port.
    a.sin_port = htons(1234);
    EXPECT_EQ(ttk_lookup_hostname("127.0.0.1", &a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ntohs(a.sin_port), 1234) << "port untouched";
    // The .invalid domain is reserved and never resolves, so the failure doesn't depend on the
    // machine's network.
    EXPECT_EQ(ttk_lookup_hostname("no-such-host.invalid", &a), -2);

    struct sockaddr_storage ss {};
    // The port goes in and comes out in network byte order; the function must not convert it
    // again.
    EXPECT_EQ(ttk_host_get_sockaddr("127.0.0.1", 1, htons(8080), &ss), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_port, htons(8080));
    // Without a host name and with 0 as the second argument the result is an IPv6 address, so the
    // port has to be read through sockaddr_in6.
    EXPECT_EQ(ttk_host_get_sockaddr(nullptr, 0, htons(80), &ss), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port, htons(80));
    EXPECT_EQ(ttk_host_get_sockaddr("127.0.0.1", 2, 0, &ss), -46);
    EXPECT_EQ(ttk_host_get_sockaddr("no-such-host.invalid", 0, 0, &ss), TERROR_LOOKUP_FAILED);

    EXPECT_EQ(ttk_ipaddr_str2bin("10.1.2.3", &a), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0A010203u);
    // Three parts are refused, although inet_aton would accept such a short form.
    EXPECT_EQ(ttk_ipaddr_str2bin("10.1.2", &a), -46);
    // The longest dotted address has 15 characters, which with the NUL makes 16.
    char text[16];
    // a was last passed to the parse that failed, so this also requires a failed parse to leave
    // the earlier address in place.
    EXPECT_EQ(ttk_sockaddr_to_ip_string(&a, sizeof text, text), 0);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(ttk_sockaddr_to_ip_string(nullptr, sizeof text, text), -1);
}

}  // namespace
