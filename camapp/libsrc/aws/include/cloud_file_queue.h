// The upload queue of cloud files: finished alarm-clip segments (and alarm
// pictures) described by CloudFileInfo records, written by the clip
// recorder, taken out by the object-storage uploader.
//
// A FIFO of at most four records under one mutex; a writer that finds it
// full drops the oldest record (with a log line) to make room. The files the
// records name are rewritten in turn by the recorder, so the queue also tells
// which files are still wanted: every queued record's file, and the file of
// the record the consumer took last until it says it is done with it (or
// takes the next one).
#pragma once
#include <cstdint>

// One finished file for upload (92 bytes, copied by value).
struct CloudFileInfo {
    int32_t reserved;
    int32_t duration;   // whole seconds (a remainder above 500 ms counts one more), at least 1
    int32_t durationMs;
    int32_t type;       // 3 TS segment, 1 picture
    int32_t tag;        // 3 clip segment, 2 pre-alarm segment, 4 last segment, -1 picture
    char path[60];      // "/data/cloud/alarm/hls/ts%d.ts" (below the sandbox root)
    int32_t clipId;     // the clip's start, epoch seconds; 0 none
    int32_t segNo;      // n of "ts%d.ts"
    int32_t hlsIndex;   // position within the clip, from 0
};
static_assert(sizeof(CloudFileInfo) == 92, "CloudFileInfo is a 92-byte record");

constexpr int CLOUD_FILE_QUEUE_SIZE = 4;

// Creates the queue, empty (a second call empties it): 0, -1 when memory is
// short (there is then no queue).
int Orv_CreateCloudFileQueue(int spare);
// Appends a copy of the record, first dropping the oldest one when the queue
// is full. 0, -1 when the queue does not exist or the record is null.
int Orv_PushToCloudFileQueue(const CloudFileInfo *info);
// Records queued now (0 without a queue).
int Orv_CloudFileQueueLen();
// Takes the oldest record out into *info: 0; -2 when the queue is empty
// (*info untouched); -1 when the queue does not exist or info is null. The
// record's file stays wanted until Orv_CloudFileDone or the next pop.
int Orv_PopFromCloudFileQueue(CloudFileInfo *info);
// The consumer is done with the file of the record it took last.
void Orv_CloudFileDone();
// 1 when a queued record, or the one the consumer holds, names the path.
int Orv_CloudFileWanted(const char *path);
