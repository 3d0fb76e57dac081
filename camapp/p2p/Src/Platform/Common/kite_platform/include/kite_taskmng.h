// Timed task manager: every periodic job of the P2P stack runs on the one
// thread "kcl_taskmgr" under gSessionLock. Times are monotonic milliseconds.
#pragma once
#include <cstdint>

#include "ttk_mutex.h"

struct KiteTask;
// (task, interval ms, argument low 16 bits, user data, expired 0/1). Expired 1
// is the last call: the task is deleted after it.
typedef void (*KiteTaskCallback)(KiteTask *task, uint32_t interval, uint16_t arg, void *user,
                                 int expired);

struct KiteTask {
    int32_t id;          // 1-based, lowest free id at creation
    uint32_t firstRun;   // ms, 0 = not run yet
    uint32_t lastRun;    // ms, 0 = run on the next pass
    uint32_t lifetime;   // ms, 0 = unlimited
    uint32_t interval;   // ms
    int32_t arg;
    KiteTaskCallback callback;  // null once deleted
    void *user;
};

// The stack's recursive session lock (valid from program start).
extern TtkMutex gSessionLock;

// Monotonic clock in ms (wraps at 2^32), -1 when the clock cannot be read.
uint32_t kite_platform_GetTickMs();

// -> 0, -2 when the thread cannot start.
int kite_TaskMng_Init();
void kite_TaskMng_DeInit();
KiteTask *kite_TaskMng_Create(uint32_t interval, uint32_t lifetime, int32_t arg,
                              KiteTaskCallback cb, void *user);
// -> 1 when the task was live, else 0. Safe from inside any callback.
int kite_TaskMng_Delete(KiteTask *task);
int kite_TaskMng_Delete_Now(KiteTask *task);
void kite_TaskMng_DeleteIfExist(KiteTask **task);
int kite_TaskMng_ResetTimeCounter(KiteTask *task);
// Sleep of the task thread when it has nothing due (ms).
uint32_t kite_TaskMng_IdlePeriod();
