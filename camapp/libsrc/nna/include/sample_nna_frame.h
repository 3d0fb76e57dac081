// Frame fan-out for the detectors: one grabber thread per image-processor
// output (device, scaler channel) takes each frame once, wraps it in a
// reference-counted record and hands a reference to each registered consumer
// (slots 0..4) whose frame-rate limit lets the frame through. No pixels are
// copied; the last release returns the buffer to the image processor.
//
// A consumer holds at most two frames: the one it took and one waiting in
// its queue. Frames arriving while its queue is occupied are skipped for it
// alone. The consumer loop is Get, work, Release, always from one thread.
//
// Also here: the reference-counted blocks (_MAI_SMART_Ref_) and the small
// frame queue (MAI_SMART_Queue_) the fan-out is built on.
#pragma once
#include <pthread.h>
#include <sys/queue.h>

#include <cstdint>

#include "ei_nna.h"
#include "mi_vbuf.h"

constexpr int SAMPLE_NNA_FRAME_MAX_DEV = 4;
constexpr int SAMPLE_NNA_FRAME_MAX_CH = 4;
constexpr int SAMPLE_NNA_FRAME_MAX_CONSUMER = 5;

// One grabbed frame (the payload of a reference-counted block).
struct SAMPLE_NNA_FRAME_S {
    uint32_t u32Seq;   // counts every grabbed frame of all pairs, from 1
    uint64_t u64PtsUs; // wall clock, right after the frame was obtained
    VIDEO_FRAME_INFO_S stFrameInfo;
    NNA_IMAGE_S stImage;
    int32_t s32Dev;
    int32_t s32Ch;
};

// Consumer configuration: the first word is the frame rate (0: 60 per second).
struct SAMPLE_NNA_FRAME_CFG_S {
    int32_t s32FrameRate;
};

// Arms the pair (no thread yet). dev < 4, ch < 4 and a pair not armed are
// preconditions: a violation ends the process.
int SAMPLE_NNA_SmartFrame_Start(int dev, int ch);
// Registers consumer idx (0..4) and starts the pair's grabber with the first
// one; -1 for idx >= 5 or a slot already registered.
int SAMPLE_NNA_SmartFrame_Register(int dev, int ch, int idx, const SAMPLE_NNA_FRAME_CFG_S *cfg);
int SAMPLE_NNA_SmartFrame_Update(int dev, int ch, int idx, const SAMPLE_NNA_FRAME_CFG_S *cfg);
// Frees the slot and releases the frame waiting in it.
int SAMPLE_NNA_SmartFrame_UnRegister(int dev, int ch, int idx);
// Waits (once, no time limit) for the slot's next frame; 0 with a frame the
// caller now holds one reference of, -1 with *frame null when the wait
// yielded nothing.
int SAMPLE_NNA_SmartFrame_Get(int dev, int ch, int idx, SAMPLE_NNA_FRAME_S **frame);
int SAMPLE_NNA_SmartFrame_Release(SAMPLE_NNA_FRAME_S *frame);
int SAMPLE_NNA_SmartFrame_Retain(SAMPLE_NNA_FRAME_S *frame);
// Takes up to ten frames of (0, 2) and returns them; the last platform result.
int SAMPLE_NNA_SmartFrame_GetFrame(void);
// Ends the grabber, frees every slot and its frames, unmaps the buffers; 0
// also for a pair without a thread.
int SAMPLE_NNA_SmartFrame_Stop(int dev, int ch);

// Reference-counted blocks: the payload pointer is all callers see.
void *_MAI_SMART_Ref_Alloc(size_t size, void (*destructor)(void *));
void _MAI_SMART_Ref_Retain(void *payload);
void _MAI_SMART_Ref_Release(void *payload);

// A FIFO of frame pointers with a recursive mutex and a condition. A
// terminated queue refuses everything and reports INT32_MAX as its size.
struct MAI_SMART_QueueNode {
    void *frame;
    STAILQ_ENTRY(MAI_SMART_QueueNode) link;
};
struct MAI_SMART_Queue {
    int terminated;
    STAILQ_HEAD(, MAI_SMART_QueueNode) head;
    int count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};
int MAI_SMART_Queue_Init(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Destroy(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Lock(MAI_SMART_Queue *q);
int MAI_SMART_Queue_UnLock(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Signal(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Cond_Wait(MAI_SMART_Queue *q);              // caller holds the lock
int MAI_SMART_Queue_Cond_TimedWait(MAI_SMART_Queue *q, int ms); // caller holds the lock; 0
int MAI_SMART_Queue_Cond_BroadCast(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Terminate(MAI_SMART_Queue *q);
int MAI_SMART_Queue_Terminate_And_Clean(MAI_SMART_Queue *q, void (*release)(void *));
int MAI_SMART_Queue_Clean(MAI_SMART_Queue *q, void (*release)(void *));
// 0, -1 when terminated, or the error number of a failed allocation (the
// frame is then not queued: the caller still owns its reference).
int MAI_SMART_En_Queue(MAI_SMART_Queue *q, void *frame);
void *MAI_SMART_De_Queue(MAI_SMART_Queue *q);  // null when empty or terminated
int MAI_SMART_Empty_Queue(MAI_SMART_Queue *q); // 1 when empty or terminated
int MAI_SMART_Queue_Size(MAI_SMART_Queue *q);  // INT32_MAX when terminated
int MAI_SMART_Queue_Remove(MAI_SMART_Queue *q, MAI_SMART_QueueNode *node);

// Wall-clock microseconds.
uint64_t MAI_Smart_Get_Systime_us(void);
