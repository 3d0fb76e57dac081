// Named recursive mutex and the memory wrapper of the P2P stack.
#pragma once
#include <pthread.h>
#include <cstddef>

#include "scoped_lock.h"

struct TtkMutex {
    pthread_mutex_t mutex;
    char name[65];
    int valid;  // 1 after ttk_mutex_init, 0 after ttk_mutex_destroy
};

int ttk_mutex_init(TtkMutex *m, const char *name);
int ttk_mutex_destroy(TtkMutex *m);
// wait 0: try once. -> 0, -1 when not valid, else the errno of the failure.
int ttk_mutex_lock(TtkMutex *m, int wait);
int ttk_mutex_unlock(TtkMutex *m);

// -> 0 or -58 (out of memory).
int ttk_mem_alloc(size_t size, void **out);
// Frees *p and clears it; -> 0.
int ttk_mem_free(void **p);

// ScopedLock<TtkMutex> holds a TtkMutex for one scope (waiting for it).
template <> struct ScopedLockOps<TtkMutex> {
    static void Lock(TtkMutex *m) { ttk_mutex_lock(m, 1); }
    static void Unlock(TtkMutex *m) { ttk_mutex_unlock(m); }
};
