// The writers' turn on one stream ring: one writer at a time.
//
// Each ring has two writers, the video capture thread and the audio thread,
// and takes the turn for every record. A mutex costs the writer a locked
// instruction per record, and a locked instruction waits until every store
// before it has left the store buffer: the record's bytes, and the published
// position, whose line up to eight readers poll and so is rarely the
// writer's to store into.
//
// The turn is biased instead: it belongs to the first thread that takes it,
// which enters with a plain store and a plain load. Any other thread takes a
// mutex, says it is entering, and waits for the owner to be out; the system's
// process-wide barrier (membarrier) stands in for the fence the owner leaves
// out, so that either the owner sees the other thread entering or the other
// thread sees the owner in (an asymmetric Dekker lock). Where the system
// lacks that barrier, both sides fence.
#pragma once
#include <pthread.h>

#include <atomic>

#include "scoped_lock.h"

class WriterTurn {
public:
    WriterTurn();
    ~WriterTurn();
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;

    // Returns once the calling thread has the turn; the same thread gives it
    // back with Unlock. The owner's way in and out is inline: it is taken
    // for every record.
    void Lock()
    {
        if (m_owner.load(std::memory_order_relaxed) == ThreadToken()) {
            m_ownerIn.store(true, std::memory_order_relaxed);
            OwnerFence();
            if (!m_otherIn.load(std::memory_order_acquire))
                return;
            OwnerQueue();
            return;
        }
        LockOther();
    }
    void Unlock()
    {
        if (!UnlockOwner())
            UnlockQueued();
    }
    // The owner's way out of Unlock; false (nothing done) for any other
    // thread, and for the owner that queued behind one.
    bool UnlockOwner()
    {
        if (m_owner.load(std::memory_order_relaxed) != ThreadToken() || m_ownerHoldsMutex)
            return false;
        m_ownerIn.store(false, std::memory_order_release);
        return true;
    }

private:
    // A token of the calling thread: no two live threads share it.
    static const void *ThreadToken()
    {
        static thread_local char token;
        return &token;
    }
    // With the process barrier, only the compiler must keep the owner's
    // store before its load.
    void OwnerFence() const
    {
        if (m_processBarrier)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    void OwnerQueue();
    void LockOther();
    void UnlockQueued();

    std::atomic<const void *> m_owner{nullptr}; // the owning thread's token, set once
    std::atomic<bool> m_ownerIn{false};         // the owner has the turn (the owner writes it)
    std::atomic<bool> m_otherIn{false};         // another thread has or is taking the turn
    bool m_ownerHoldsMutex = false;             // the owner found another thread in and took the mutex
    const bool m_processBarrier;                // the system's process-wide barrier stands in for the owner's fence
    pthread_mutex_t m_mutex;                    // held by a thread other than the owner while it has the turn
};

template <>
struct ScopedLockOps<WriterTurn> {
    static void Lock(WriterTurn *t) { t->Lock(); }
    static void Unlock(WriterTurn *t) { t->Unlock(); }
};
