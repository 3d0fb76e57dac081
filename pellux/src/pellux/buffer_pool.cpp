// Queues, pool, semaphore, threads, clocks and the state word.
#include "pellux/buffer_pool.h"

#include "pellux/ax_core.h"
#include "px_log.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <sys/time.h>
#include <unistd.h>

// Hands pointers between threads through two blocking queues and supplies what surrounds them: a
// wrapping byte pool, a counting semaphore, joinable threads, clocks and a locked state word. The
// ring queue carries the caller's own pointers, while the element queue copies each element into
// its pool and queues the copy's address. Both queues return null from a call that had to wait, so
// consumers call again in a loop. Timed waits use absolute deadlines on the monotonic clock, which
// the condition variables must share. Threads have to be finished with an object before its deinit
// runs.
struct multi_queue_list_t {
    std::deque<void *> items;
};

namespace {

const char *const kTag = "AXSYSUTIL";

// The clock chosen here must match the one Deadline reads. On the default realtime clock, a
// monotonic deadline would usually lie far in the past and timed waits would end at once.
int CondInit(pthread_cond_t *c) {
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) return -1;
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int r = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return r == 0 ? 0 : -1;
}

// Carries whole seconds out of the nanosecond sum, since a timed wait rejects tv_nsec of
// 1000000000 or more. With ms = 2500 and tv_nsec = 700000000, ns is 1200000000, so tv_sec grows by
// 2 + 1 and tv_nsec becomes 200000000.
timespec Deadline(long long ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long ns = t.tv_nsec + (ms % 1000) * 1000000LL;
    t.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// One wait: forever for ms < 0, else until the deadline. Caller holds the lock.
void WaitOnce(pthread_cond_t *c, pthread_mutex_t *m, int ms) {
    if (ms < 0) {
        pthread_cond_wait(c, m);
    } else {
        timespec t = Deadline(ms);
        // The result is dropped, so callers can't tell a timeout from a signal or a spurious
        // wakeup.
        pthread_cond_timedwait(c, m, &t);
    }
}

}  // namespace

// ---- ring queue

int queue_init(ax_queue_t *q) {
    std::memset(q, 0, sizeof *q);
    if (CondInit(&q->cond) != 0) return -1;
    if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
        pthread_cond_destroy(&q->cond);
        return -1;
    }
    ax_queue_node_t *first = nullptr, *prev = nullptr;
    for (int i = 0; i < AX_QUEUE_NODES; i++) {
        // Neither value nor next is set on a fresh node, so this relies on zeroed memory: a null
        // value marks a free slot, and the cleanup walk below stops at a null next.
        auto *n = static_cast<ax_queue_node_t *>(AX_MALLOC_RECORD(sizeof(ax_queue_node_t)));
        if (!n) {
            for (ax_queue_node_t *p = first; p;) {
                ax_queue_node_t *next = p->next;
                AX_FREE_RECORD(p);
                p = next;
            }
            pthread_mutex_destroy(&q->mutex);
            pthread_cond_destroy(&q->cond);
            return -1;
        }
        if (prev) prev->next = n;
        else first = n;
        prev = n;
    }
    // Closing the ring lets head and tail advance without index arithmetic. Both start on the same
    // free slot, which is the empty state.
    prev->next = first;
    q->head = q->tail = first;
    return 0;
}

int queue_deinit(ax_queue_t *q) {
    ax_queue_node_t *n = q->head;
    // Counts nodes because a ring has no null end. The pointers still queued are not freed; they
    // remain the caller's.
    for (int i = 0; i < AX_QUEUE_NODES && n; i++) {
        ax_queue_node_t *next = n->next;
        AX_FREE_RECORD(n);
        n = next;
    }
    q->head = q->tail = nullptr;
    pthread_mutex_destroy(&q->mutex);
    return pthread_cond_destroy(&q->cond);
}

int ax_queue(ax_queue_t *q, void *value) {
    // Null can't be queued, because it marks a free slot and is also what dequeue returns for
    // nothing.
    if (!value) return -1;
    pthread_mutex_lock(&q->mutex);
    // An occupied tail slot means the ring has wrapped onto its oldest entry. The new value is
    // refused and nothing is overwritten; testing the slot instead of head == tail lets all
    // AX_QUEUE_NODES nodes be used.
    if (q->tail->value) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    q->tail->value = value;
    q->tail = q->tail->next;
    q->count++;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

// The caller must hold the mutex. Clearing the slot is what makes it free again for ax_queue.
static void *TakeHead(ax_queue_t *q) {
    void *v = q->head->value;
    if (!v) return nullptr;
    q->head->value = nullptr;
    q->head = q->head->next;
    q->count--;
    return v;
}

void *dequeue(ax_queue_t *q, int ms) {
    pthread_mutex_lock(&q->mutex);
    void *v = nullptr;
    // A pending wake goes before queued items: the call returns null at once and leaves the items
    // in place.
    if (q->wake > 0) {
        q->wake--;
    } else if (!(v = TakeHead(q))) {
        // An item that arrives during this wait stays in the ring and the call still returns null;
        // the next call takes it. A wake that ended the wait is used up here so that it doesn't
        // cut short a later call.
        WaitOnce(&q->cond, &q->mutex, ms);
        if (q->wake > 0) q->wake--;
    }
    pthread_mutex_unlock(&q->mutex);
    return v;
}

void *dequeue_async(ax_queue_t *q) {
    pthread_mutex_lock(&q->mutex);
    void *v = TakeHead(q);
    pthread_mutex_unlock(&q->mutex);
    return v;
}

void queue_signal(ax_queue_t *q) {
    pthread_mutex_lock(&q->mutex);
    // Storing the wake under the lock keeps it for a consumer that isn't waiting yet. It is set to
    // 1, not incremented, so several signals before the next dequeue merge into one.
    q->wake = 1;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

int getquenelem(ax_queue_t *q) {
    pthread_mutex_lock(&q->mutex);
    int n = q->count;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

// ---- pool

ax_pool_t *ax_pool_create(int len) {
    auto *p = static_cast<ax_pool_t *>(AX_MALLOC_RECORD(sizeof(ax_pool_t)));
    if (!p) return nullptr;
    p->buffer = static_cast<unsigned char *>(AX_MALLOC_RECORD(len));
    if (!p->buffer) {
        AX_FREE_RECORD(p);
        return nullptr;
    }
    p->buffer_len = len;
    p->offset = 0;
    return p;
}

// Hands out consecutive pieces and restarts at 0 when the next one doesn't fit. Pieces are not
// freed singly; they are overwritten after a wrap. There is no lock here, so callers must
// serialise, as multi_queue_in does with its mutex.
void *ax_pool_get(ax_pool_t *pool, int len) {
    if (len > pool->buffer_len || len < 0) {
        std::fprintf(stderr, "assertion failed: len <= pool->buffer_len\n");
        std::abort();
    }
    // With buffer_len 100 and offset 80, len 20 fits exactly and starts at 80, while len 30 would
    // end at 110, so it starts at 0 and the last 20 bytes are skipped.
    int start = pool->offset + len <= pool->buffer_len ? pool->offset : 0;
    pool->offset = start + len;
    return pool->buffer + start;
}

void ax_pool_release(ax_pool_t *pool) {
    if (!pool) return;
    AX_FREE_RECORD(pool->buffer);
    AX_FREE_RECORD(pool);
}

// ---- element queue

int multi_queue_init(multi_queue_t *q, int depth, int elem_size) {
    std::memset(q, 0, sizeof *q);
    // The product is widened to 64 bits before the comparison. An elem_size of 100000 with depth
    // 30000 gives 3001600000, which no int holds, and is rejected.
    if (depth < 1 || elem_size < 1 || static_cast<long long>(elem_size) * (depth + 16) > 0x7fff0000LL) return -1;
    if (CondInit(&q->cond) != 0) return -1;
    if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
        pthread_cond_destroy(&q->cond);
        return -1;
    }
    // Equal pieces make the pool a cycle of depth + 16 slots. At most depth entries are queued, so
    // a queued entry isn't overwritten, and a pointer just dequeued stays intact for at least 16
    // further pushes. Consumers must finish with it or copy it by then.
    q->pool = ax_pool_create(elem_size * (depth + 16));
    if (!q->pool) {
        pthread_mutex_destroy(&q->mutex);
        pthread_cond_destroy(&q->cond);
        return -1;
    }
    q->list = new multi_queue_list_t();
    q->depth = depth;
    q->elem_size = elem_size;
    return 0;
}

// Doesn't refuse on a full queue: the new entry goes in and the oldest is dropped, so at depth 2,
// pushing C onto A, B leaves B, C. A null elem takes no pool slot and is queued as a null entry.
int multi_queue_in(multi_queue_t *q, void *elem) {
    pthread_mutex_lock(&q->mutex);
    void *entry = nullptr;
    if (elem) {
        entry = ax_pool_get(q->pool, q->elem_size);
        std::memcpy(entry, elem, size_t(q->elem_size));
    }
    q->list->items.push_back(entry);
    if (static_cast<int>(q->list->items.size()) > q->depth) q->list->items.pop_front();
    q->size = static_cast<int>(q->list->items.size());
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

// The result points into the pool, so it must not be freed. Null means either a queued null entry
// or that the list was empty and the call waited; an element arriving meanwhile is left for the
// next call.
void *multi_dequeue(multi_queue_t *q, int ms) {
    pthread_mutex_lock(&q->mutex);
    void *v = nullptr;
    if (q->list->items.empty()) WaitOnce(&q->cond, &q->mutex, ms);
    else {
        v = q->list->items.front();
        q->list->items.pop_front();
        q->size = static_cast<int>(q->list->items.size());
    }
    pthread_mutex_unlock(&q->mutex);
    return v;
}

// The wake is an entry of its own and is taken after the elements ahead of it, unlike
// queue_signal, whose flag overtakes them. On a full queue it pushes out the oldest element.
void multi_queue_signal(multi_queue_t *q) { multi_queue_in(q, nullptr); }

int multi_queue_deinit(multi_queue_t *q) {
    delete q->list;
    q->list = nullptr;
    // Pointers obtained earlier from multi_dequeue become invalid here.
    ax_pool_release(q->pool);
    q->pool = nullptr;
    pthread_mutex_destroy(&q->mutex);
    return pthread_cond_destroy(&q->cond);
}

// ---- semaphore

int tsem_init(tsem_t *s, unsigned int value) {
    if (CondInit(&s->cond) != 0) return -1;
    if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
        pthread_cond_destroy(&s->cond);
        return -1;
    }
    s->count = value;
    return 0;
}

void tsem_deinit(tsem_t *s) {
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
}

// The loop rechecks count after each wakeup, since a wakeup may be spurious, come from
// tsem_signal, or find that another thread has already taken the unit.
void tsem_down(tsem_t *s) {
    pthread_mutex_lock(&s->mutex);
    while (s->count == 0) pthread_cond_wait(&s->cond, &s->mutex);
    s->count--;
    pthread_mutex_unlock(&s->mutex);
}

int tsem_timed_down(tsem_t *s, unsigned int ms) {
    // Fixed once before the loop, so repeated wakeups don't extend the total wait.
    timespec t = Deadline(ms);
    int r = 0;
    pthread_mutex_lock(&s->mutex);
    while (s->count == 0 && r == 0) r = pthread_cond_timedwait(&s->cond, &s->mutex, &t);
    // The count decides, not the wait result: a unit that arrives just as the deadline passes is
    // still taken and reported as 0. Otherwise the pthread error, such as ETIMEDOUT, is returned.
    if (s->count > 0) {
        s->count--;
        r = 0;
    }
    pthread_mutex_unlock(&s->mutex);
    return r;
}

void tsem_up(tsem_t *s) {
    pthread_mutex_lock(&s->mutex);
    s->count++;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

// Wakes nobody; threads blocked in tsem_down go on waiting for a later tsem_up.
void tsem_reset(tsem_t *s) {
    pthread_mutex_lock(&s->mutex);
    s->count = 0;
    pthread_mutex_unlock(&s->mutex);
}

// Ignores count, so units added earlier don't let it through and a signal sent before the wait
// begins is lost. It may also return on a spurious wakeup.
void tsem_wait(tsem_t *s) {
    pthread_mutex_lock(&s->mutex);
    pthread_cond_wait(&s->cond, &s->mutex);
    pthread_mutex_unlock(&s->mutex);
}

// Adds no unit: a thread in tsem_down that receives this finds count still 0 and waits again.
void tsem_signal(tsem_t *s) {
    pthread_mutex_lock(&s->mutex);
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

// ---- threads and clocks

int nn_thread_init(unsigned long *id, void *(*start)(void *), void *arg, int, int) {
    if (!id) {
        PX_LOG(kTag, "thread is NULL\n");
        return -1;
    }
    pthread_attr_t a;
    sched_param sp;
    if (pthread_attr_init(&a) != 0) {
        PX_LOG(kTag, "pthread_attr_init failed\n");
        return -1;
    }
    int r = -1;
    pthread_t t;
    if (pthread_attr_setscope(&a, PTHREAD_SCOPE_SYSTEM) != 0) PX_LOG(kTag, "pthread_attr_setscope failed\n");
    else if (pthread_attr_getschedparam(&a, &sp) != 0) PX_LOG(kTag, "pthread_attr_getschedparam failed\n");
    else if (pthread_create(&t, &a, start, arg) != 0) PX_LOG(kTag, "pthread_create failed\n");
    else {
        *id = static_cast<unsigned long>(t);
        r = 0;
    }
    pthread_attr_destroy(&a);
    return r;
}

// Blocks until the thread function returns; it doesn't ask the thread to stop, so the caller must
// arrange that first. Zeroing the id turns a repeated call into a no-op.
int nn_thread_exit(unsigned long *id) {
    if (*id != 0) {
        pthread_join(static_cast<pthread_t>(*id), nullptr);
        *id = 0;
    }
    return 0;
}

void nn_sleepms(int ms) {
    if (ms <= 0) return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // On EINTR nanosleep stores the remaining time in t, so the loop sleeps just the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Wall-clock time, which can jump when the system clock is set; AXTimer uses the monotonic clock
// for intervals.
double get_time_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

double getMicrotime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec);
}

AXTimer::AXTimer() : sec(0), nsec(0) {}

void AXTimer::start() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    sec = t.tv_sec;
    nsec = t.tv_nsec;
}

double AXTimer::stop(const char *label, bool log) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 -
    // 800 = 200 ms.
    double ms = (static_cast<long long>(t.tv_sec) - sec) * 1000.0 + (static_cast<long long>(t.tv_nsec) - nsec) / 1e6;
    if (log) PX_LOG(kTag, "%s, %.4f", label ? label : "", ms);
    // Restarting here makes successive stop calls measure consecutive laps.
    start();
    return ms;
}

float fps_stat_update(fps_stat_t *s) { return fps_stat_update_at(s, get_time_ms()); }

float fps_stat_update_at(fps_stat_t *s, double now)
{
    // last_ms of 0 marks a fresh counter, so the struct must start zeroed. The first call has no
    // interval to measure: it seeds the average with 15 but returns 0.
    if (s->last_ms == 0) {
        s->last_ms = now;
        s->fps = 15;
        return 0;
    }
    double dt = now - s->last_ms;
    // A repeated or backward time would give an infinite or negative rate. last_ms is kept, so
    // updates resume once now passes it.
    if (dt <= 0) return s->fps;
    s->last_ms = now;
    // Smooths exponentially: from 15, a 40 ms frame (25 per second) gives 0.9 * 15 + 0.1 * 25 =
    // 16.
    s->fps = 0.9f * s->fps + (1 - 0.9f) * static_cast<float>(1000.0 / dt);
    return s->fps;
}

// A null path, a file that won't open and content that isn't a number all give 0.
int get_debug_level(const char *path) {
    FILE *f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return 0;
    int v = 0;
    if (std::fscanf(f, "%d", &v) != 1) v = 0;
    std::fclose(f);
    return v;
}

int nn_state_init(nn_state_t *s) {
    // Written without the lock, so init must finish before other threads see the object.
    s->state = 0;
    return pthread_mutex_init(&s->mutex, nullptr);
}

// Returns a snapshot that another thread may change at once; a get followed by a set is not one
// atomic step.
int nn_get_state(nn_state_t *s) {
    pthread_mutex_lock(&s->mutex);
    int v = s->state;
    pthread_mutex_unlock(&s->mutex);
    return v;
}

void nn_set_state(nn_state_t *s, int state) {
    pthread_mutex_lock(&s->mutex);
    s->state = state;
    pthread_mutex_unlock(&s->mutex);
}

void nn_state_release(nn_state_t *s) { pthread_mutex_destroy(&s->mutex); }
