/*
 * Puts a named pthread mutex with a valid mark, and malloc and free, behind calls that return
 * status codes. Init sets the mark and destroy clears it; between the two, lock and unlock reach
 * the mutex, and otherwise they return -1.
 */
#include "ttk_mutex.h"

#include <cstdlib>
#include <cstring>

int ttk_mutex_init(TtkMutex *m, const char *name)
{
    InitRecursiveMutex(&m->mutex);
    // Clearing the whole field and copying at most one byte less than its size keeps a cut name
    // NUL-terminated.
    memset(m->name, 0, sizeof m->name);
    if (name != nullptr)
        strncpy(m->name, name, sizeof m->name - 1);
    m->valid = 1;
    return 0;
}

int ttk_mutex_destroy(TtkMutex *m)
{
    pthread_mutex_destroy(&m->mutex);
    memset(m->name, 0, sizeof m->name);
    m->valid = 0;
    return 0;
}

int ttk_mutex_lock(TtkMutex *m, int wait)
{
    if (m == nullptr || m->valid != 1)
        return -1;
    // A held mutex makes the trylock branch return EBUSY at once, so callers must check for 0
    // before entering the guarded section.
    return wait ? pthread_mutex_lock(&m->mutex) : pthread_mutex_trylock(&m->mutex);
}

int ttk_mutex_unlock(TtkMutex *m)
{
    if (m == nullptr || m->valid != 1)
        return -1;
    return pthread_mutex_unlock(&m->mutex);
}

int ttk_mem_alloc(size_t size, void **out)
{
    *out = malloc(size);
    return *out == nullptr ? -58 : 0;
}

int ttk_mem_free(void **p)
{
    free(*p);
    *p = nullptr;
    return 0;
}
