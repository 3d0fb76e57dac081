/*
 * Shares the frames of an image channel among several consumers. One grabber thread per device and
 * channel pair fetches a frame, maps its planes and offers it to the pair's slots, each with its
 * own queue and frame rate. Frames are reference-counted blocks, and the last release gives the
 * buffer back to the IPPU. The order of calls is Start, then Register, whose first call launches
 * the grabber, then Get and Release in a loop, and Stop at the end. The pairs share the frame
 * counter and the mapping cache.
 */
#include "sample_nna_frame.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_log.h"
#include "mi_ippu.h"
#include "scoped_lock.h"

// Prefixes each message with thread id, function and line. The prefix is joined to fmt at compile
// time, so fmt must be a string literal.
#define FRAME_LOG(prio, tag, fmt, ...)                                                                                 \
    __android_log_print(prio, tag, "[%ld][Func]:%s [Line]:%d [Info]:" fmt, long(syscall(SYS_gettid)), __func__,        \
                        __LINE__, ##__VA_ARGS__)
#define FRAME_ERR(fmt, ...) FRAME_LOG(6, "sample_nna_frame", fmt, ##__VA_ARGS__)
#define FRAME_INFO(fmt, ...) FRAME_LOG(4, "sample_nna_frame", fmt, ##__VA_ARGS__)
#define FRAME_DEBUG(fmt, ...) FRAME_LOG(3, "sample_nna_frame", fmt, ##__VA_ARGS__)
#define QUEUE_ERR(fmt, ...) FRAME_LOG(6, "madp_smart_queue", fmt, ##__VA_ARGS__)
// A broken precondition is a programming error: say which and stop.
#define FRAME_ASSERT(cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "sample_nna_frame: assertion failed: %s\n", #cond);                                        \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

// ============================================================================
// reference-counted blocks

namespace {

// Sits directly in front of the payload callers see. The alignment rounds its size up to a
// multiple of 16, so the payload is aligned to 16 whenever the header is.
struct alignas(16) RefHeader {
    int count;
    void (*destructor)(void *);
    void *payload;
    pthread_mutex_t mutex;
};

// Valid only for pointers that came from _MAI_SMART_Ref_Alloc; any other pointer would have
// unrelated memory read as its header.
RefHeader *HeaderOf(void *payload) { return static_cast<RefHeader *>(payload) - 1; }

} // namespace

// The block starts with one reference, owned by the caller, and a payload of zeros.
// MAI_SMART_FrameDeconstruct relies on the zeros to recognise a frame that has no buffer yet.
// Returns null when memory or the mutex cannot be had.
void *_MAI_SMART_Ref_Alloc(size_t size, void (*destructor)(void *))
{
    auto *h = static_cast<RefHeader *>(calloc(1, sizeof(RefHeader) + size));
    if (h == nullptr)
        return nullptr;
    if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
        free(h);
        return nullptr;
    }
    h->count = 1;
    h->destructor = destructor;
    h->payload = h + 1;
    return h->payload;
}

// The caller must already hold a reference, or own one through a queue it has locked; otherwise
// the block may be freed before the count goes up.
void _MAI_SMART_Ref_Retain(void *payload)
{
    RefHeader *h = HeaderOf(payload);
    pthread_mutex_lock(&h->mutex);
    h->count++;
    pthread_mutex_unlock(&h->mutex);
}

void _MAI_SMART_Ref_Release(void *payload)
{
    RefHeader *h = HeaderOf(payload);
    pthread_mutex_lock(&h->mutex);
    // The decision is made under the lock, so exactly one caller sees the count reach 0. The
    // cleanup then runs unlocked, because the mutex lies in the block about to be freed.
    bool last = --h->count == 0;
    pthread_mutex_unlock(&h->mutex);
    if (!last)
        return;
    if (h->destructor != nullptr)
        h->destructor(h->payload);
    pthread_mutex_destroy(&h->mutex);
    free(h);
}

// ============================================================================
// queue

int MAI_SMART_Queue_Init(MAI_SMART_Queue *q)
{
    q->terminated = 0;
    STAILQ_INIT(&q->head);
    q->count = 0;
    // Recursive because Offer, SAMPLE_NNA_SmartFrame_Get and Terminate_And_Clean hold the lock
    // while calling queue functions that take it again; a plain mutex would deadlock there.
    InitRecursiveMutex(&q->mutex);
    pthread_cond_init(&q->cond, nullptr);
    return 0;
}

// Frees no nodes, so the queue must be cleaned first, and no thread may still be waiting on it or
// holding its lock.
int MAI_SMART_Queue_Destroy(MAI_SMART_Queue *q)
{
    pthread_cond_destroy(&q->cond);
    pthread_mutex_destroy(&q->mutex);
    return 0;
}

int MAI_SMART_Queue_Lock(MAI_SMART_Queue *q) { return pthread_mutex_lock(&q->mutex); }
int MAI_SMART_Queue_UnLock(MAI_SMART_Queue *q) { return pthread_mutex_unlock(&q->mutex); }
int MAI_SMART_Queue_Signal(MAI_SMART_Queue *q) { return pthread_cond_signal(&q->cond); }
// The caller must hold the queue lock exactly once. The wait gives up a single level of the
// recursive mutex, so with a second level held no other thread could get in to signal.
int MAI_SMART_Queue_Cond_Wait(MAI_SMART_Queue *q) { return pthread_cond_wait(&q->cond, &q->mutex); }

int MAI_SMART_Queue_Cond_TimedWait(MAI_SMART_Queue *q, int ms)
{
    // On the steady clock: the camera's clock may be set while we wait.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000;
    // Carries full nanoseconds over into the seconds. At 10.7 s with ms 1500 the sums are 11 s and
    // 1200000000 ns, which becomes 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    // The result is dropped and 0 is returned on a timeout too, so the caller has to look at the
    // queue again to learn what happened.
    pthread_cond_clockwait(&q->cond, &q->mutex, CLOCK_MONOTONIC, &ts);
    return 0;
}

int MAI_SMART_Queue_Cond_BroadCast(MAI_SMART_Queue *q)
{
    // With the lock taken, a thread that has found the queue empty is either already waiting or
    // has not yet tested, so it cannot miss the wake-up.
    MAI_SMART_Queue_Lock(q);
    int r = pthread_cond_broadcast(&q->cond);
    MAI_SMART_Queue_UnLock(q);
    return r;
}

// Closes the queue for good: adding, taking and removing single nodes are refused from here on,
// and only Clean still empties it. Waiters are not woken, so a broadcast has to follow. The count
// becomes INT32_MAX, which Queue_Size then reports.
int MAI_SMART_Queue_Terminate(MAI_SMART_Queue *q)
{
    MAI_SMART_Queue_Lock(q);
    q->terminated = 1;
    q->count = INT32_MAX;
    MAI_SMART_Queue_UnLock(q);
    return 0;
}

int MAI_SMART_Queue_Clean(MAI_SMART_Queue *q, void (*release)(void *))
{
    MAI_SMART_Queue_Lock(q);
    while (MAI_SMART_QueueNode *n = STAILQ_FIRST(&q->head)) {
        STAILQ_REMOVE_HEAD(&q->head, link);
        // The callback runs under the queue lock and takes over the queue's reference to the
        // frame. With a null callback the nodes are freed and the frames are left alone.
        if (release != nullptr)
            release(n->frame);
        free(n);
    }
    // A terminated queue keeps its INT32_MAX mark even when it is empty.
    if (!q->terminated)
        q->count = 0;
    MAI_SMART_Queue_UnLock(q);
    return 0;
}

int MAI_SMART_Queue_Terminate_And_Clean(MAI_SMART_Queue *q, void (*release)(void *))
{
    MAI_SMART_Queue_Lock(q);
    MAI_SMART_Queue_Terminate(q);
    MAI_SMART_Queue_Clean(q, release);
    MAI_SMART_Queue_UnLock(q);
    return 0;
}

// Stores the pointer without taking a reference, so the caller retains the frame first and
// releases it again on failure. Failure is -1 for a terminated queue or the positive errno of
// malloc, so test for nonzero.
int MAI_SMART_En_Queue(MAI_SMART_Queue *q, void *frame)
{
    MAI_SMART_Queue_Lock(q);
    if (q->terminated) {
        QUEUE_ERR("this queue has terminte!\n");
        MAI_SMART_Queue_UnLock(q);
        return -1;
    }
    auto *n = static_cast<MAI_SMART_QueueNode *>(malloc(sizeof(MAI_SMART_QueueNode)));
    if (n == nullptr) {
        int err = errno;
        printf("malloc failed, errno: %d (%s)", err, strerror(err));
        MAI_SMART_Queue_UnLock(q);
        return err;
    }
    n->frame = frame;
    STAILQ_INSERT_TAIL(&q->head, n, link);
    q->count++;
    MAI_SMART_Queue_UnLock(q);
    return 0;
}

// Null means either empty or terminated. A frame returned brings the queue's reference with it,
// and the caller must release it.
void *MAI_SMART_De_Queue(MAI_SMART_Queue *q)
{
    MAI_SMART_Queue_Lock(q);
    if (q->terminated) {
        QUEUE_ERR("this queue has terminte!\n");
        MAI_SMART_Queue_UnLock(q);
        return nullptr;
    }
    void *frame = nullptr;
    if (MAI_SMART_QueueNode *n = STAILQ_FIRST(&q->head)) {
        STAILQ_REMOVE_HEAD(&q->head, link);
        q->count--;
        frame = n->frame;
        free(n);
    }
    MAI_SMART_Queue_UnLock(q);
    return frame;
}

int MAI_SMART_Empty_Queue(MAI_SMART_Queue *q)
{
    MAI_SMART_Queue_Lock(q);
    // A terminated queue reports itself empty even while nodes are still waiting for Clean.
    int empty = q->terminated || STAILQ_EMPTY(&q->head);
    if (q->terminated)
        QUEUE_ERR("this queue has terminte!\n");
    MAI_SMART_Queue_UnLock(q);
    return empty;
}

int MAI_SMART_Queue_Size(MAI_SMART_Queue *q)
{
    MAI_SMART_Queue_Lock(q);
    if (q->terminated)
        QUEUE_ERR("this queue has terminte!\n");
    int n = q->count;
    MAI_SMART_Queue_UnLock(q);
    return n;
}

// Frees the node but not its frame, whose reference remains for the caller to release. The node
// must be in this very queue, since the list macro walks from the head until it meets it.
int MAI_SMART_Queue_Remove(MAI_SMART_Queue *q, MAI_SMART_QueueNode *node)
{
    MAI_SMART_Queue_Lock(q);
    if (q->terminated) {
        QUEUE_ERR("this queue has terminte!\n");
        MAI_SMART_Queue_UnLock(q);
        return -1;
    }
    STAILQ_REMOVE(&q->head, node, MAI_SMART_QueueNode, link);
    q->count--;
    free(node);
    MAI_SMART_Queue_UnLock(q);
    return 0;
}

// ============================================================================
// fan-out

namespace {

// One consumer's place in a pair. A callerTid of 0 means no thread has called Get since
// registration, and a nextSend of 0 means no frame has been timed yet.
struct Slot {
    long callerTid;
    int run;
    MAI_SMART_Queue queue;
    int frameRate;
    timespec nextSend;
};

// A pid of 0 means no grabber exists. The mutex guards registration, while run and frameRate are
// also read without it and are therefore accessed atomically there.
struct Pair {
    int dev, ch;
    pthread_t pid;
    int run;
    pthread_mutex_t mutex;
    Slot slots[SAMPLE_NNA_FRAME_MAX_CONSUMER];
};

Pair g_pairs[SAMPLE_NNA_FRAME_MAX_DEV][SAMPLE_NNA_FRAME_MAX_CH];
// Counts the frames of every pair, so the grabbers (one per pair) share it.
std::atomic<uint32_t> g_seq{0};

// Buffers mapped so far, found by the words that identify a buffer: its pool
// and its plane-0 bus address (the host platform numbers every hand-out
// anew, but its buffers keep their addresses). The grabbers of every pair
// share the cache, so it has a lock, and each entry names the pair whose
// grabber mapped it: a pair's stop unmaps only its own buffers, which no other
// pair's consumers can still be reading.
struct MapEntry {
    const Pair *owner;
    uint32_t poolId;
    uint64_t phy0;
    VIDEO_FRAME_INFO_S info;
};
constexpr int kMapCacheSize = 128;
MapEntry g_maps[kMapCacheSize];
int g_mapCount;
pthread_mutex_t g_mapLock = PTHREAD_MUTEX_INITIALIZER;

int MAI_SYS_FrameMap(const Pair &owner, VIDEO_FRAME_INFO_S *info)
{
    // Held across the lookup, the mapping call and the insertion, so grabbers of different pairs
    // cannot claim the same entry.
    ScopedLock<pthread_mutex_t> lock(&g_mapLock);
    for (int i = 0; i < g_mapCount; i++)
        if (g_maps[i].owner == &owner && g_maps[i].poolId == info->u32PoolId &&
            g_maps[i].phy0 == info->stVFrame.u64PlanePhyAddr[0]) {
            memcpy(info->stVFrame.ulPlaneVirAddr, g_maps[i].info.stVFrame.ulPlaneVirAddr,
                   sizeof info->stVFrame.ulPlaneVirAddr);
            return 0;
        }
    // A full cache would mean a buffer pool far larger than any platform
    // has: refuse rather than map without being able to unmap.
    if (g_mapCount == kMapCacheSize) {
        FRAME_ERR("mapping cache full\n");
        return -1;
    }
    if (EI_MI_VBUF_FrameMmap(info, 0) != 0) {
        FRAME_ERR("EI_MI_VBUF_FrameMmap error.\n");
        return -1;
    }
    // Copied after the mapping call, so the entry holds the plane addresses that later hits copy
    // out and the unmap hands back.
    g_maps[g_mapCount++] = {&owner, info->u32PoolId, info->stVFrame.u64PlanePhyAddr[0], *info};
    return 0;
}

// The owner's entries are unmapped and taken out; the others move up.
void MAI_SYS_FrameMunMap(const Pair &owner)
{
    ScopedLock<pthread_mutex_t> lock(&g_mapLock);
    int kept = 0;
    for (int i = 0; i < g_mapCount; i++) {
        if (g_maps[i].owner != &owner) {
            // Compacts in place; kept is at most i, so no unread entry is overwritten. With owners
            // A, B, A, B and A stopping, entries 1 and 3 move to 0 and 1, and entries 2 and 3 are
            // then cleared.
            g_maps[kept++] = g_maps[i];
            continue;
        }
        VIDEO_FRAME_INFO_S &info = g_maps[i].info;
        FRAME_INFO("try to unmap: 0x%lx\n", (unsigned long)info.stVFrame.u64PlanePhyAddr[0]);
        if (info.stVFrame.ulPlaneVirAddr[0] != 0) {
            int r = EI_MI_VBUF_FrameMunmap(&info, 0);
            if (r != 0)
                FRAME_ERR("EI_MI_VBUF_FrameMunmap s32Ret: 0x%x  0x%lx\n", r,
                          (unsigned long)info.stVFrame.ulPlaneVirAddr[0]);
        } else {
            FRAME_ERR("ulPlaneVirAddr[0]:0x%lx\n", (unsigned long)info.stVFrame.ulPlaneVirAddr[0]);
        }
    }
    for (int i = kept; i < g_mapCount; i++)
        g_maps[i] = {};
    g_mapCount = kept;
}

void MAI_SMART_FrameDeconstruct(void *payload)
{
    auto *f = static_cast<SAMPLE_NNA_FRAME_S *>(payload);
    // An address of 0 marks a block whose grab did not succeed, so there is no buffer to give
    // back. The block itself is freed by _MAI_SMART_Ref_Release.
    if (f->stFrameInfo.stVFrame.u64PlanePhyAddr[0] == 0)
        return;
    if (EI_MI_IPPU_ReleaseChnFrame(f->s32Dev, f->s32Ch, &f->stFrameInfo) != 0)
        FRAME_ERR("MAI_Ippu_Port_ReleaseFrame error.\n");
}

void ReleaseFrame(void *payload) { _MAI_SMART_Ref_Release(payload); }

int64_t Ns(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
timespec Ts(int64_t ns) { return {time_t(ns / 1000000000), long(ns % 1000000000)}; }

// Whether the frame is due for the slot; keeps the slot on a grid of its
// interval and re-anchors it when it falls more than one interval behind.
bool MAI_SMART_FrameRate(Slot &s)
{
    int rate = __atomic_load_n(&s.frameRate, __ATOMIC_RELAXED);
    // A rate of 15 gives 66666 microseconds. A rate of 0 or less falls back to 16666, about 60
    // frames a second.
    int64_t intervalUs = rate > 0 ? 1000000 / rate : 16666;
    timespec nowTs;
    if (clock_gettime(CLOCK_MONOTONIC, &nowTs) != 0) {
        FRAME_ERR("clock_gettime ERROR\n");
        return true;
    }
    int64_t now = Ns(nowTs), next = Ns(s.nextSend), interval = intervalUs * 1000;
    if (now <= next) {
        // A slot more than 100 intervals ahead, which is 10 s at 10 frames a second, would starve
        // its consumer. It is pulled back to now; this frame is still skipped.
        if (next - now > 100 * interval) {
            FRAME_ERR("cts:%ld.%09ld sts:%ld.%09ld step:%lld.%09lld  %s,this should not happened,update SendTs\n",
                      long(nowTs.tv_sec), nowTs.tv_nsec, long(s.nextSend.tv_sec), s.nextSend.tv_nsec,
                      (long long)(interval / 1000000000), (long long)(interval % 1000000000),
                      next < now ? "send" : "not send");
            s.nextSend = nowTs;
        }
        return false;
    }
    // The first frame sets the grid. Later, with a 100 ms interval and next at 1000 ms, a frame at
    // 1030 moves next to 1100, while one at 1250 moves it to 1250, so missed intervals are not
    // made up by a burst.
    if (next == 0)
        s.nextSend = Ts(now + interval);
    else
        s.nextSend = Ts(next + std::max(interval, now - next));
    return true;
}

void FillImage(SAMPLE_NNA_FRAME_S &f)
{
    const VIDEO_FRAME_S &v = f.stFrameInfo.stVFrame;
    int32_t w = int32_t(v.u32Width), h = int32_t(v.u32Height);
    if (v.enRotation == 1 || v.enRotation == 3)
        std::swap(w, h);
    NNA_IMAGE_S &img = f.stImage;
    img = {};
    // The width is rounded up to a multiple of 32 and doubles as the stride: 1080 becomes 1088,
    // while 640 stays.
    img.s32Width = (w + 31) / 32 * 32;
    img.s32Height = h;
    img.s32Stride = img.s32Width;
    for (int p = 0; p < 2; p++) {
        img.u64PhyAddr[p] = v.u64PlanePhyAddr[p];
        img.ulVirAddr[p] = v.ulPlaneVirAddr[p];
        img.u32Length[p] = v.u32PlaneSize[p];
    }
    // The region's corners are inclusive: a width of 1088 ends at 1087. The first corner stays at
    // 0, 0 from the reset above.
    img.s32Roi[2] = img.s32Width - 1;
    img.s32Roi[3] = img.s32Height - 1;
}

void CountFps(int ch)
{
    struct Counter {
        const char *name;
        int count;
        uint64_t since;
    };
    // Thread-local, so each grabber counts alone and needs no lock. As since starts at 0, the
    // first frame logs a rate of 1 and opens the first real one-second window.
    static thread_local Counter counters[2] = {{"GetFrame_From_CH1", 0, 0}, {"GetFrame_From_CH2", 0, 0}};
    Counter &c = counters[ch == 1 ? 0 : 1];
    c.count++;
    uint64_t now = MAI_Smart_Get_Systime_us();
    if (now - c.since > 1000000) {
        FRAME_DEBUG("[%s] FPS: %d", c.name, c.count);
        c.count = 0;
        c.since = now;
    }
}

void Offer(Pair &p, SAMPLE_NNA_FRAME_S *frame)
{
    for (Slot &s : p.slots) {
        if (!MAI_SMART_FrameRate(s))
            continue;
        pthread_mutex_lock(&p.mutex);
        int registered = s.run;
        pthread_mutex_unlock(&p.mutex);
        if (!registered)
            continue;
        MAI_SMART_Queue_Lock(&s.queue);
        // A slot holds at most one waiting frame. A slow consumer misses newer frames instead of
        // piling up buffers that the IPPU needs back.
        if (!s.queue.terminated && STAILQ_EMPTY(&s.queue.head)) {
            // The queue needs a reference of its own, because the grabber drops its own as soon as
            // Offer returns.
            _MAI_SMART_Ref_Retain(frame);
            // A refused frame would otherwise keep its buffer for ever.
            if (MAI_SMART_En_Queue(&s.queue, frame) != 0)
                _MAI_SMART_Ref_Release(frame);
        }
        MAI_SMART_Queue_Signal(&s.queue);
        MAI_SMART_Queue_UnLock(&s.queue);
    }
}

void *MAI_SMART_Frame_Thread(void *arg)
{
    Pair &p = *static_cast<Pair *>(arg);
    // Linux thread names hold 16 bytes including the terminator; snprintf cuts longer ones.
    char name[16];
    snprintf(name, sizeof name, "s_frame %d %d", p.dev, p.ch);
    prctl(PR_SET_NAME, name);
    while (__atomic_load_n(&p.run, __ATOMIC_ACQUIRE) == 1) {
        auto *f = static_cast<SAMPLE_NNA_FRAME_S *>(_MAI_SMART_Ref_Alloc(448, MAI_SMART_FrameDeconstruct));
        if (f == nullptr) {
            FRAME_ERR("alloc frame dev:%d ch:%d failed.\n", p.dev, p.ch);
            continue;
        }
        f->s32Dev = p.dev;
        f->s32Ch = p.ch;
        if (EI_MI_IPPU_GetChnFrame(p.dev, p.ch, &f->stFrameInfo, 100) != 0) {
            // A failed grab may leave the record partly filled. Clearing it keeps the destructor
            // from releasing a buffer that was not obtained.
            f->stFrameInfo = {};
            _MAI_SMART_Ref_Release(f);
            continue;
        }
        f->u64PtsUs = MAI_Smart_Get_Systime_us();
        CountFps(p.ch);
        if (MAI_SYS_FrameMap(p, &f->stFrameInfo) != 0) {
            FRAME_ERR("MAI_SYS_FrameMap error.\n");
            _MAI_SMART_Ref_Release(f);
            continue;
        }
        // Numbering starts at 1. Because all pairs draw from one counter, a consumer sees gaps
        // that do not mean lost frames.
        f->u32Seq = g_seq.fetch_add(1, std::memory_order_relaxed) + 1;
        FillImage(*f);
        Offer(p, f);
        // Drops the grabber's own reference. If no slot took the frame, its buffer goes back to
        // the IPPU right here.
        _MAI_SMART_Ref_Release(f);
    }
    return nullptr;
}

Pair &PairOf(int dev, int ch)
{
    FRAME_ASSERT(dev >= 0 && ch >= 0 && dev < SAMPLE_NNA_FRAME_MAX_DEV && ch < SAMPLE_NNA_FRAME_MAX_CH);
    return g_pairs[dev][ch];
}

} // namespace

static_assert(sizeof(SAMPLE_NNA_FRAME_S) <= 448, "the frame record fits the block the grabber asks for");

// Wall-clock time, which can jump when the clock is set. It stamps frames and serves the FPS log;
// pacing uses the monotonic clock.
uint64_t MAI_Smart_Get_Systime_us(void)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

// Only prepares the pair; no frames flow until the first Register. The pair must be unused or
// stopped, otherwise the assertions abort the program.
int SAMPLE_NNA_SmartFrame_Start(int dev, int ch)
{
    FRAME_ASSERT(dev < SAMPLE_NNA_FRAME_MAX_DEV && ch < SAMPLE_NNA_FRAME_MAX_CH);
    Pair &p = PairOf(dev, ch);
    FRAME_ASSERT(p.run == 0);
    FRAME_ASSERT(p.pid == 0);
    FRAME_ASSERT(p.dev == 0 && p.ch == 0);
    p = {};
    p.dev = dev;
    p.ch = ch;
    pthread_mutex_init(&p.mutex, nullptr);
    // Must follow the reset of p, which would wipe freshly initialised locks.
    for (Slot &s : p.slots)
        MAI_SMART_Queue_Init(&s.queue);
    return 0;
}

// Takes no lock, as Register calls it with the pair's mutex held and locking again would deadlock.
// A new rate counts from the next frame on, but a send time already set stays.
int SAMPLE_NNA_SmartFrame_Update(int dev, int ch, int idx, const SAMPLE_NNA_FRAME_CFG_S *cfg)
{
    Pair &p = PairOf(dev, ch);
    FRAME_ASSERT(__atomic_load_n(&p.run, __ATOMIC_ACQUIRE) == 1);
    FRAME_ASSERT(idx >= 0 && idx < SAMPLE_NNA_FRAME_MAX_CONSUMER && cfg != nullptr);
    __atomic_store_n(&p.slots[idx].frameRate, cfg->s32FrameRate, __ATOMIC_RELAXED);
    return 0;
}

int SAMPLE_NNA_SmartFrame_Register(int dev, int ch, int idx, const SAMPLE_NNA_FRAME_CFG_S *cfg)
{
    if (idx < 0 || idx >= SAMPLE_NNA_FRAME_MAX_CONSUMER || cfg == nullptr) {
        FRAME_ERR("Invalied");
        return -1;
    }
    Pair &p = PairOf(dev, ch);
    pthread_mutex_lock(&p.mutex);
    if (p.run == 0) {
        // Set before the thread exists, because the grabber leaves its loop at once if it finds
        // run not 1.
        __atomic_store_n(&p.run, 1, __ATOMIC_RELEASE);
        int r = pthread_create(&p.pid, nullptr, MAI_SMART_Frame_Thread, &p);
        if (r != 0) {
            p.run = 0;
            p.pid = 0;
            pthread_mutex_unlock(&p.mutex);
            return r;
        }
    }
    Slot &s = p.slots[idx];
    if (s.run) {
        pthread_mutex_unlock(&p.mutex);
        return -1;
    }
    __atomic_store_n(&s.run, 1, __ATOMIC_RELEASE);
    SAMPLE_NNA_SmartFrame_Update(dev, ch, idx, cfg);
    pthread_mutex_unlock(&p.mutex);
    return 0;
}

// Leaves the grabber running even when no consumer remains; only Stop ends it. Queued frames are
// released here, but those already handed out by Get are still the consumer's to release.
int SAMPLE_NNA_SmartFrame_UnRegister(int dev, int ch, int idx)
{
    if (idx < 0 || idx >= SAMPLE_NNA_FRAME_MAX_CONSUMER)
        return -1;
    Pair &p = PairOf(dev, ch);
    pthread_mutex_lock(&p.mutex);
    Slot &s = p.slots[idx];
    s.callerTid = 0;
    __atomic_store_n(&s.run, 0, __ATOMIC_RELEASE);
    MAI_SMART_Queue_Clean(&s.queue, ReleaseFrame);
    pthread_mutex_unlock(&p.mutex);
    return 0;
}

// Blocks without a time limit until a frame comes or Stop terminates the queue. On 0 the caller
// owns one reference and must pass the frame to SAMPLE_NNA_SmartFrame_Release; on -1 the frame is
// null.
int SAMPLE_NNA_SmartFrame_Get(int dev, int ch, int idx, SAMPLE_NNA_FRAME_S **frame)
{
    Pair &p = PairOf(dev, ch);
    FRAME_ASSERT(idx >= 0 && idx < SAMPLE_NNA_FRAME_MAX_CONSUMER && frame != nullptr);
    FRAME_ASSERT(__atomic_load_n(&p.run, __ATOMIC_ACQUIRE) == 1);
    Slot &s = p.slots[idx];
    FRAME_ASSERT(__atomic_load_n(&s.run, __ATOMIC_ACQUIRE) == 1);
    long tid = long(syscall(SYS_gettid));
    if (s.callerTid == 0)
        s.callerTid = tid;
    else if (s.callerTid != tid)
        printf("init thread [%ld] call thread [%ld] pstSampleType [%d]\n", s.callerTid, tid, idx);
    *frame = nullptr;
    // One lock spans the test, the wait and the removal, so a frame queued in between is not
    // overlooked. The wait is not repeated, so a wake-up without a frame also ends in -1.
    MAI_SMART_Queue_Lock(&s.queue);
    if (!s.queue.terminated && STAILQ_EMPTY(&s.queue.head))
        MAI_SMART_Queue_Cond_Wait(&s.queue);
    *frame = static_cast<SAMPLE_NNA_FRAME_S *>(MAI_SMART_De_Queue(&s.queue));
    MAI_SMART_Queue_UnLock(&s.queue);
    return *frame != nullptr ? 0 : -1;
}

int SAMPLE_NNA_SmartFrame_Release(SAMPLE_NNA_FRAME_S *frame)
{
    if (frame != nullptr)
        _MAI_SMART_Ref_Release(frame);
    return 0;
}

// Lets a frame outlive the holder's first Release, for example to pass it to another thread; each
// Retain needs a Release of its own.
int SAMPLE_NNA_SmartFrame_Retain(SAMPLE_NNA_FRAME_S *frame)
{
    if (frame != nullptr)
        _MAI_SMART_Ref_Retain(frame);
    return 0;
}

// Takes up to 10 frames from device 0, channel 2, holds them together, then returns them all
// unused. The result is 0 if all 10 came, else the code of the grab that failed.
int SAMPLE_NNA_SmartFrame_GetFrame(void)
{
    VIDEO_FRAME_INFO_S frames[10];
    int got = 0, r = 0;
    for (; got < 10; got++)
        if ((r = EI_MI_IPPU_GetChnFrame(0, 2, &frames[got], 1000)) != 0)
            break;
    for (int i = 0; i < got; i++)
        EI_MI_IPPU_ReleaseChnFrame(0, 2, &frames[i]);
    return r;
}

int SAMPLE_NNA_SmartFrame_Stop(int dev, int ch)
{
    Pair &p = PairOf(dev, ch);
    if (p.pid == 0)
        return 0;
    for (Slot &s : p.slots)
        if (s.run) {
            // Terminated before the broadcast, so that a consumer woken in Get finds the queue
            // closed and returns -1 instead of waiting again.
            MAI_SMART_Queue_Terminate(&s.queue);
            MAI_SMART_Queue_Cond_BroadCast(&s.queue);
        }
    __atomic_store_n(&p.run, 0, __ATOMIC_RELEASE);
    // The grabber still uses the slots and mappings until it ends, so everything below has to wait
    // for this join.
    pthread_join(p.pid, nullptr);
    p.ch = 0;
    p.pid = 0;
    p.dev = 0;
    for (Slot &s : p.slots) {
        if (s.run) {
            s.run = 0;
            MAI_SMART_Queue_Terminate_And_Clean(&s.queue, ReleaseFrame);
        }
        MAI_SMART_Queue_Destroy(&s.queue);
    }
    // Comes after the queues are emptied. A frame that a consumer still holds loses its mapping
    // here, so consumers must have finished reading before Stop is called.
    MAI_SYS_FrameMunMap(p);
    pthread_mutex_destroy(&p.mutex);
    return 0;
}
