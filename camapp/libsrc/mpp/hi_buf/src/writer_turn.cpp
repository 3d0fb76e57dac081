#include "writer_turn.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "sleep.h"

#if defined(__NR_membarrier)
#include <linux/membarrier.h>
#endif

namespace {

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

WriterTurn::WriterTurn() : m_processBarrier(HasProcessBarrier()) { pthread_mutex_init(&m_mutex, nullptr); }

WriterTurn::~WriterTurn() { pthread_mutex_destroy(&m_mutex); }

// The owner found another thread having or taking the turn: it steps back
// and waits behind it.
void WriterTurn::OwnerQueue()
{
    m_ownerIn.store(false, std::memory_order_release);
    pthread_mutex_lock(&m_mutex);
    m_ownerHoldsMutex = true;
}

void WriterTurn::LockOther()
{
    const void *owner = m_owner.load(std::memory_order_relaxed);
    if (!owner && m_owner.compare_exchange_strong(owner, ThreadToken(), std::memory_order_relaxed)) {
        // The first thread to take the turn owns it from now on.
        Lock();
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

void WriterTurn::UnlockQueued()
{
    if (m_owner.load(std::memory_order_relaxed) == ThreadToken())
        m_ownerHoldsMutex = false;
    else
        m_otherIn.store(false, std::memory_order_release);
    pthread_mutex_unlock(&m_mutex);
}
