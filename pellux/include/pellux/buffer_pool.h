// System utilities of pellux: a bounded ring queue of pointers, a
// depth-limited queue of element copies over a ring memory pool, a counting
// semaphore, threads, sleeps, clocks, a stopwatch, a frame-rate average, a
// debug-level file reader and a locked state word. Records are the caller's;
// each is set up by its init function and torn down by its deinit. Waits with
// a time limit run on the monotonic clock.
#pragma once

#include <pthread.h>

struct ax_queue_node_t {
    ax_queue_node_t *next;
    void *value;  // null: free slot
};

enum { AX_QUEUE_NODES = 127 };

// Ring of 127 slots for one producer and one consumer; null cannot be queued.
struct ax_queue_t {
    ax_queue_node_t *head;  // read next
    ax_queue_node_t *tail;  // written next
    int count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int wake;  // pending wake-ups from queue_signal
};

// 0, or -1 when the lock, condition or a node cannot be made.
int queue_init(ax_queue_t *q);
int queue_deinit(ax_queue_t *q);
// 0, or -1 when all 127 slots are taken or the value is null.
int ax_queue(ax_queue_t *q, void *value);
// Oldest value; when empty waits once (forever for ms < 0, else up to ms)
// and returns null whether woken or not: the caller calls again.
void *dequeue(ax_queue_t *q, int ms);
void *dequeue_async(ax_queue_t *q);
// Wakes a consumer waiting in dequeue (which then returns null) without
// taking a slot; a consumer not waiting gets null from its next dequeue.
void queue_signal(ax_queue_t *q);
int getquenelem(ax_queue_t *q);

// Ring memory pool: slots are handed out in turn and never given back.
struct ax_pool_t {
    unsigned char *buffer;
    int buffer_len;
    int offset;  // end of the slot handed out last
};
ax_pool_t *ax_pool_create(int len);
// A request larger than the pool is a caller error and stops the process.
void *ax_pool_get(ax_pool_t *pool, int len);
void ax_pool_release(ax_pool_t *pool);

struct multi_queue_list_t;
struct multi_queue_t {
    pthread_mutex_t mutex;
    multi_queue_list_t *list;  // entries oldest first
    int size;
    ax_pool_t *pool;
    int depth;
    int elem_size;
    pthread_cond_t cond;
};
// Pool of elem_size x (depth + 16) bytes; 0 or -1.
int multi_queue_init(multi_queue_t *q, int depth, int elem_size);
// Copies the element (null is queued as null); beyond depth the oldest entry
// is dropped. Returns 0.
int multi_queue_in(multi_queue_t *q, void *elem);
// Oldest entry (a copy in the pool, valid for the next depth + 15 appends, or
// a queued null); an empty queue waits once as dequeue does and gives null.
void *multi_dequeue(multi_queue_t *q, int ms);
void multi_queue_signal(multi_queue_t *q);
int multi_queue_deinit(multi_queue_t *q);

struct tsem_t {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    unsigned int count;
};
int tsem_init(tsem_t *s, unsigned int value);
void tsem_deinit(tsem_t *s);
void tsem_down(tsem_t *s);
// 0 when a unit was taken, ETIMEDOUT otherwise (count left as it is).
int tsem_timed_down(tsem_t *s, unsigned int ms);
void tsem_up(tsem_t *s);
void tsem_reset(tsem_t *s);
void tsem_wait(tsem_t *s);
void tsem_signal(tsem_t *s);

// Joinable thread with system contention scope; stack size and priority are
// advisory (the thread gets the default stack and the creator's scheduling).
int nn_thread_init(unsigned long *id, void *(*start)(void *), void *arg, int stack_size, int priority);
int nn_thread_exit(unsigned long *id);
void nn_sleepms(int ms);
double get_time_ms();   // wall clock
double getMicrotime();  // wall clock

class AXTimer {
public:
    AXTimer();
    void start();
    // Milliseconds since start (logged as "%s, %.4f" when log is set); restarts.
    double stop(const char *label, bool log);
    long long sec;
    long long nsec;
};

struct fps_stat_t {
    double last_ms;
    float fps;
};
// 0 on the first call (rate 15); then rate = 0.9 rate + 0.1 x 1000 / dt.
// A call with no time passed returns the rate unchanged.
float fps_stat_update(fps_stat_t *s);
// The same at now_ms (get_time_ms's clock).
float fps_stat_update_at(fps_stat_t *s, double now_ms);

// One decimal integer from a text file; 0 when missing or without a number.
int get_debug_level(const char *path);

struct nn_state_t {
    pthread_mutex_t mutex;
    int state;
};
int nn_state_init(nn_state_t *s);
int nn_get_state(nn_state_t *s);
void nn_set_state(nn_state_t *s, int state);
void nn_state_release(nn_state_t *s);
