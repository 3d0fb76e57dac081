// One lock held for one scope, whatever the lock's own interface.
//
// ScopedLock<M> takes the lock in its constructor and releases it in its
// destructor through ScopedLockOps<M>. pthread mutexes are served here; a
// module with a lock of its own kind (ring buffer, packet FIFO, P2P named
// mutex) specialises ScopedLockOps beside that type.
#pragma once
#include <pthread.h>

// Sets *m up as a recursive mutex: the thread holding it may take it again.
inline void InitRecursiveMutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

template <class M> struct ScopedLockOps;

template <> struct ScopedLockOps<pthread_mutex_t> {
    static void Lock(pthread_mutex_t *m) { pthread_mutex_lock(m); }
    static void Unlock(pthread_mutex_t *m) { pthread_mutex_unlock(m); }
};

template <class M> class ScopedLock {
public:
    explicit ScopedLock(M *m) : m_(m) { ScopedLockOps<M>::Lock(m_); }
    ~ScopedLock() { ScopedLockOps<M>::Unlock(m_); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    M *m_;
};
