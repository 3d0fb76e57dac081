// Timed task manager. The task times come from the monotonic clock: the
// camera steps its wall clock at boot (NTP, app), which would stall or burst
// every periodic job.
#include "kite_taskmng.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <unistd.h>

#include "kite_bst.h"
#include "kite_platform.h"
#include "sleep.h"

// Static initialisation makes the lock usable before any function has run; the trailing 1 is the
// valid flag that ttk_mutex_lock requires.
TtkMutex gSessionLock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, "gSessionLock", 1};

namespace {

// Passed through kite_bst_walkpre as its value argument, which lets visitTask serve all three
// walks.
enum WalkKind { kWalkDeleteAll = 1, kWalkRunDue = 2, kWalkFoldIntervals = 3 };

KiteBstNode *gTaskTree;
volatile int gRunning;
pthread_t gTaskThread;
// Counts creations and never goes down, so it is an upper bound for the number of tasks in the
// tree.
int32_t gCreatedCount;
std::atomic<int32_t> gWaitingPurge;  // read without the lock to skip idle purges
// Above zero while callbacks may be running. Nodes must not be freed then, because the walk still
// reads their child links.
int gWalkDepth;
uint32_t gIntervalAcc = 500;
std::atomic<uint32_t> gIdlePeriod{500};  // read by the sleeping task thread
uint32_t gWalkNow;  // time of the current run pass

int compareTasks(const void *a, const void *b)
{
    return static_cast<const KiteTask *>(a)->id - static_cast<const KiteTask *>(b)->id;
}

int visitTask(void *record, int kind)
{
    auto *t = static_cast<KiteTask *>(record);
    switch (kind) {
    case kWalkDeleteAll:
        if (t->callback != nullptr) {
            t->callback = nullptr;
            t->user = nullptr;
            gWaitingPurge++;
        }
        return 1;
    case kWalkRunDue: {
        if (t->callback == nullptr)
            return 0;
        uint32_t now = gWalkNow;
        // Unsigned subtraction survives the clock's wrap: from 4294967290 to 4 gives 10 ms. An
        // interval of 0 makes the task due on every pass.
        if (t->lastRun != 0 && now - t->lastRun < t->interval)
            return 0;
        // Set before the callback, so a callback that resets its own counter is run again on the
        // next pass. Zero is replaced by 1 because 0 means "run at once".
        t->lastRun = now == 0 ? 1 : now;
        if (t->firstRun == 0)
            t->firstRun = now == 0 ? 1 : now;
        // Lifetime is checked only when the task is due. With interval 300 and lifetime 1000, runs
        // come at 0, 300, 600 and 900 ms after the first, and the expired call at 1200.
        if (t->lifetime == 0 || now - t->firstRun < t->lifetime) {
            t->callback(t, t->interval, static_cast<uint16_t>(t->arg), t->user, 0);
        } else {
            KiteTaskCallback cb = t->callback;
            cb(t, t->interval, static_cast<uint16_t>(t->arg), t->user, 1);
            // Does nothing more if the callback has already deleted its task; the record still
            // exists because purging waits for the walk to end.
            kite_TaskMng_Delete(t);
        }
        return 1;
    }
    case kWalkFoldIntervals:
        if (t->callback == nullptr || t->interval == 0)
            return 0;
        // 500 doubles as "nothing folded yet". Replacing it loses nothing, since
        // recomputeIdlePeriod folds 500 in at the end: intervals 200 and 300 give 100, and
        // gcd(500, 100) stays 100.
        gIntervalAcc = gIntervalAcc == 500 ? t->interval : std::gcd(gIntervalAcc, t->interval);
        return 1;
    }
    return 0;
}

// Caller holds gSessionLock.
void recomputeIdlePeriod()
{
    gIntervalAcc = 500;
    kite_bst_walkpre(gTaskTree, visitTask, kWalkFoldIntervals);
    gIdlePeriod = std::gcd(500u, gIntervalAcc);
}

bool isDeleted(void *record)
{
    return static_cast<KiteTask *>(record)->callback == nullptr;
}

void purge()
{
    if (gWaitingPurge == 0)
        return;
    // Up to ten waiting tasks are worth only one try for the lock; beyond that the caller waits
    // for it. Whatever is left goes in a later purge.
    if (ttk_mutex_lock(&gSessionLock, gWaitingPurge > 10) != 0)
        return;
    // A walk on this thread (a callback deleting a task) must finish first.
    if (gWalkDepth == 0 && gWaitingPurge > 0) {
        int freed = kite_bst_walk_purge(&gTaskTree, isDeleted);
        gWaitingPurge = 0;
        if (freed > 0)
            recomputeIdlePeriod();
    }
    ttk_mutex_unlock(&gSessionLock);
}

void *taskThread(void *)
{
    kite_platform_set_thread_name("kcl_taskmgr");
    bool everRan = false;
    int ranLastPass = 0;
    uint32_t passStart = 0;
    uint32_t passEnd = 0;
    for (;;) {
        if (ranLastPass > 0) {
            // Aims at passes about 5 ms apart while tasks are running: a pass of 2 ms is followed
            // by a sleep of 3, a longer one by 1.
            uint32_t took = passEnd - passStart;
            MsSleep(took >= 5 ? 1 : 5 - took);
        } else {
            MsSleep(everRan ? gIdlePeriod.load() : 50u);
        }
        passStart = kite_platform_GetTickMs();
        ttk_mutex_lock(&gSessionLock, 1);
        if (!gRunning) {
            ttk_mutex_unlock(&gSessionLock);
            break;
        }
        ranLastPass = 0;
        if (gTaskTree != nullptr) {
            // Read once the lock is held: a task made while the pass waited
            // for it would otherwise get a first run from before it existed,
            // and its lifetime would end that much early.
            gWalkNow = kite_platform_GetTickMs();
            gWalkDepth++;
            ranLastPass = kite_bst_walkpre(gTaskTree, visitTask, kWalkRunDue);
            gWalkDepth--;
        }
        ttk_mutex_unlock(&gSessionLock);
        if (ranLastPass > 0)
            everRan = true;
        purge();
        passEnd = kite_platform_GetTickMs();
    }
    return nullptr;
}

}  // namespace

uint32_t kite_platform_GetTickMs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return static_cast<uint32_t>(-1);
    // Keeps the low 32 bits of the milliseconds: 12 s and 345678901 ns give 12345.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

int kite_TaskMng_Init()
{
    ttk_mutex_lock(&gSessionLock, 1);
    // Must be set before the thread starts, because the thread exits as soon as it sees 0.
    gRunning = 1;
    ttk_mutex_unlock(&gSessionLock);
    uint32_t status = 0;
    gTaskThread = kite_platform_CreateTask(&status, taskThread, nullptr, 0, 0);
    if (status != 0) {
        gRunning = 0;
        return -2;
    }
    return 0;
}

// Call it from a thread other than the task thread and without holding gSessionLock: the task
// thread needs that lock to notice the stop, and is then joined.
void kite_TaskMng_DeInit()
{
    ttk_mutex_lock(&gSessionLock, 1);
    bool wasRunning = gRunning;
    gRunning = 0;
    ttk_mutex_unlock(&gSessionLock);
    if (wasRunning)
        kite_platform_WaitForTaskExit(gTaskThread);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    // Clearing every callback first makes isDeleted match each record, so the purge empties the
    // tree.
    kite_bst_walkpre(gTaskTree, visitTask, kWalkDeleteAll);
    kite_bst_walk_purge(&gTaskTree, isDeleted);
    gTaskTree = nullptr;
    gWaitingPurge = 0;
    gIdlePeriod = 500;
}

KiteTask *kite_TaskMng_Create(uint32_t interval, uint32_t lifetime, int32_t arg,
                              KiteTaskCallback cb, void *user)
{
    purge();
    auto *t = static_cast<KiteTask *>(calloc(1, sizeof(KiteTask)));
    if (t == nullptr)
        return nullptr;
    t->interval = interval;
    t->lifetime = lifetime;
    t->arg = arg;
    t->callback = cb;
    t->user = user;
    ScopedLock<TtkMutex> lock(&gSessionLock);
    KiteTask key{};
    // Takes the lowest id not in the tree: with 1, 2 and 4 present it is 3. A deleted task keeps
    // its id until it is purged. The lock is held through the insertion, so two creators cannot
    // pick the same id.
    for (key.id = 1; key.id <= gCreatedCount + 1; key.id++)
        if (*kite_bst_search(&gTaskTree, compareTasks, &key) == nullptr)
            break;
    t->id = key.id;
    if (kite_bst_insert(&gTaskTree, compareTasks, t) != 0) {
        free(t);
        return nullptr;
    }
    recomputeIdlePeriod();
    gCreatedCount++;
    return t;
}

int kite_TaskMng_Delete(KiteTask *task)
{
    if (task == nullptr)
        return 0;
    int live = 0;
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        if (task->callback != nullptr) {
            // A null callback is the deletion mark: the task no longer runs, and the memory is
            // released by a purge.
            task->callback = nullptr;
            task->user = nullptr;
            gWaitingPurge++;
            live = 1;
        }
    }
    purge();
    return live;
}

int kite_TaskMng_Delete_Now(KiteTask *task)
{
    return kite_TaskMng_Delete(task);
}

void kite_TaskMng_DeleteIfExist(KiteTask **task)
{
    if (task == nullptr || *task == nullptr)
        return;
    kite_TaskMng_Delete(*task);
    *task = nullptr;
}

int kite_TaskMng_ResetTimeCounter(KiteTask *task)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    task->lastRun = 0;
    return 1;
}

uint32_t kite_TaskMng_IdlePeriod()
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    return gIdlePeriod;
}
