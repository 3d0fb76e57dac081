// A small FIFO of fixed-size records for the uploader's queues: each record is
// a heap copy of the bytes pushed, and the queue holds at most
// FQUEUE_CAPACITY of them whatever its creator asks. Not locked: the owner
// of a queue guards it with its own mutex.
#pragma once

constexpr int FQUEUE_CAPACITY = 4;

struct FQueue;

// A new, empty queue (spare: bytes its creator reserves beside the records,
// zeroed and otherwise unused); null when memory is short.
FQueue *Orv_CreateFQueue(int spare);
// Frees the queue and every record in it; null is ignored.
void DestroyFQueue(FQueue *q);

// 0 when the queue holds 1 to FQUEUE_CAPACITY - 1 records, -2 when it is
// empty, -3 when it is full, -1 without a queue.
int Orv_FQueueIsEmpty(const FQueue *q);
// Records held now (0 without a queue).
int FQueueLen(const FQueue *q);

// Appends a copy of length bytes of record: 0; -1 when the queue is full, or
// the queue or record is missing, or length is not positive.
int InFQueue(FQueue *q, const void *record, int length);
// Moves the oldest record out: copies it into buffer (at most length bytes)
// and frees it: 0; -1 when the queue is empty or missing, or the buffer is
// (the buffer is then left as it was).
int OutFQueue(FQueue *q, void *buffer, int length);
// InFQueue and OutFQueue with a log line on failure.
int Orv_PushQueue(FQueue *q, const void *record, int length);
int Orv_PopQueue(FQueue *q, void *buffer, int length);

// Calls match on each record, oldest first, until it returns true: 1 when
// one did, else 0.
int FQueueAny(const FQueue *q, bool (*match)(const void *record, int length, const void *ctx), const void *ctx);
