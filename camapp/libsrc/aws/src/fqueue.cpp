/*
 * A bounded first-in, first-out queue of byte records, each with its own length. InFQueue and
 * OutFQueue do the work, while Orv_PushQueue and Orv_PopQueue wrap them and log failures. Nothing
 * here locks, so callers sharing a queue between threads must serialise their calls.
 */
#include "fqueue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "app_log.h"

struct FQueue {
    std::vector<char> spare;
    std::deque<std::vector<char>> records;
};

FQueue *Orv_CreateFQueue(int spare)
{
    try {
        auto *q = new FQueue;
        // A negative size counts as 0; the cast alone would make it enormous.
        q->spare.assign(static_cast<size_t>(std::max(spare, 0)), 0);
        return q;
    } catch (const std::bad_alloc &) {
        APP_LOG_ERROR("malloc memory failed");
        return nullptr;
    }
}

void DestroyFQueue(FQueue *q) { delete q; }

// Gives a state, not a yes or no: -1 for no queue, -2 empty, -3 full, 0 when it holds records and
// has room.
int Orv_FQueueIsEmpty(const FQueue *q)
{
    if (q == nullptr) {
        APP_LOG_ERROR("Queue is none");
        return -1;
    }
    if (q->records.empty())
        return -2;
    return q->records.size() >= FQUEUE_CAPACITY ? -3 : 0;
}

int FQueueLen(const FQueue *q) { return q == nullptr ? 0 : static_cast<int>(q->records.size()); }

int InFQueue(FQueue *q, const void *record, int length)
{
    if (q == nullptr || record == nullptr || length <= 0 || q->records.size() >= FQUEUE_CAPACITY) {
        APP_LOG_DEBUG("InFQueue  qh is null ");
        return -1;
    }
    const char *bytes = static_cast<const char *>(record);
    // The bytes are copied, so the caller may reuse its buffer at once.
    q->records.emplace_back(bytes, bytes + length);
    return 0;
}

int OutFQueue(FQueue *q, void *buffer, int length)
{
    if (q == nullptr || buffer == nullptr || length < 0 || q->records.empty())
        return -1;
    const std::vector<char> &oldest = q->records.front();
    // Copies the smaller of both sizes: a 12-byte record read into 8 bytes loses its last 4, and a
    // shorter record leaves the buffer's tail untouched.
    memcpy(buffer, oldest.data(), std::min(oldest.size(), static_cast<size_t>(length)));
    // Must follow the copy, because oldest refers into this element.
    q->records.pop_front();
    return 0;
}

int Orv_PushQueue(FQueue *q, const void *record, int length)
{
    if (InFQueue(q, record, length) != 0) {
        APP_LOG_ERROR("InFQueue failed !");
        return -1;
    }
    return 0;
}

int Orv_PopQueue(FQueue *q, void *buffer, int length)
{
    if (OutFQueue(q, buffer, length) != 0) {
        APP_LOG_ERROR("OutFQueue failed !");
        return -1;
    }
    return 0;
}

// Returns 1 at the first match, oldest record first, else 0, also for a null queue.
int FQueueAny(const FQueue *q, bool (*match)(const void *record, int length, const void *ctx), const void *ctx)
{
    if (q == nullptr || match == nullptr)
        return 0;
    for (const std::vector<char> &r : q->records)
        if (match(r.data(), static_cast<int>(r.size()), ctx))
            return 1;
    return 0;
}
