#include "writer_turn.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "sleep.h"

#if defined(__NR_membarrier)
#include <linux/membarrier.h>
#endif

namespace {

// A token of the calling thread: no two live threads share it.
const void *ThreadToken()
{
    static thread_local char token;
    return &token;
}

// Whether the system runs a full barrier on every running thread of the
// process on request; asked once, so that all turns use one scheme.
bool HasProcessBarrier()
{
#if defined(__NR_membarrier)
    static const bool registered = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
#else
    return false;
#endif
}

// The owner's side: with the process barrier, only the compiler must keep the
// store before the load.
void OwnerFence()
{
    if (HasProcessBarrier())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void OtherFence()
{
#if defined(__NR_membarrier)
    // Registered, the call cannot fail.
    if (HasProcessBarrier()) {
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        return;
    }
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace

WriterTurn::WriterTurn()
{
    HasProcessBarrier();
    pthread_mutex_init(&m_mutex, nullptr);
}

WriterTurn::~WriterTurn() { pthread_mutex_destroy(&m_mutex); }

void WriterTurn::Lock()
{
    const void *self = ThreadToken();
    const void *owner = m_owner.load(std::memory_order_relaxed);
    if (!owner && m_owner.compare_exchange_strong(owner, self, std::memory_order_relaxed))
        owner = self;
    if (owner == self) {
        m_ownerIn.store(true, std::memory_order_relaxed);
        OwnerFence();
        if (!m_otherIn.load(std::memory_order_acquire))
            return;
        // Another thread has the turn or is taking it: wait behind it.
        m_ownerIn.store(false, std::memory_order_release);
        pthread_mutex_lock(&m_mutex);
        m_ownerHoldsMutex = true;
        return;
    }
    pthread_mutex_lock(&m_mutex);
    m_otherIn.store(true, std::memory_order_relaxed);
    OtherFence();
    // The owner is within one record (a zero-copy frame's copy at most).
    for (int polls = 0; m_ownerIn.load(std::memory_order_acquire); polls++) {
        if (polls < 100)
            std::this_thread::yield();
        else
            UsSleep(100);
    }
}

void WriterTurn::Unlock()
{
    if (m_owner.load(std::memory_order_relaxed) == ThreadToken()) {
        if (!m_ownerHoldsMutex) {
            m_ownerIn.store(false, std::memory_order_release);
            return;
        }
        m_ownerHoldsMutex = false;
    } else {
        m_otherIn.store(false, std::memory_order_release);
    }
    pthread_mutex_unlock(&m_mutex);
}
