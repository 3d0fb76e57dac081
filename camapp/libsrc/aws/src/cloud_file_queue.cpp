/*
 * Keeps one process-wide queue of files waiting for upload, plus the record the consumer is
 * working on. A record moves from push to pop, is then held, and is let go by Orv_CloudFileDone,
 * so Orv_CloudFileWanted covers waiting files and the one in progress. One mutex guards all of it,
 * since the FIFO underneath has no lock. Orv_CreateCloudFileQueue must run before pushing or
 * popping.
 */
#include "cloud_file_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app_log.h"
#include "fqueue.h"

namespace {

struct UploadQueue {
    FQueue *fifo = nullptr;
    CloudFileInfo held{}; // taken by the consumer, not done yet
    bool holding = false;
};

std::mutex up_file_queue_mut;
UploadQueue upload_file_queue;

// Bounded by the array, so a path that fills it without a terminator is not read past its end.
bool SamePath(const CloudFileInfo &r, const char *path) { return strncmp(r.path, path, sizeof r.path) == 0; }

bool RecordNamesPath(const void *record, int length, const void *path)
{
    CloudFileInfo r{};
    // Copies at most one record's size; the bytes a shorter record lacks stay zero.
    memcpy(&r, record, std::min(sizeof r, static_cast<size_t>(length)));
    return SamePath(r, static_cast<const char *>(path));
}

} // namespace

int Orv_CreateCloudFileQueue(int spare)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    // Creating again discards waiting records and the held one.
    DestroyFQueue(upload_file_queue.fifo);
    upload_file_queue = UploadQueue{};
    upload_file_queue.fifo = Orv_CreateFQueue(spare);
    if (upload_file_queue.fifo == nullptr) {
        APP_LOG_ERROR("CreateFQueue failed!");
        return -1;
    }
    APP_LOG_DEBUG("CreateFQueue succeed!!");
    return 0;
}

int Orv_PushToCloudFileQueue(const CloudFileInfo *info)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    FQueue *q = upload_file_queue.fifo;
    if (q == nullptr || info == nullptr) {
        APP_LOG_ERROR("InFQueue failed !");
        return -1;
    }
    // -3 means full: the oldest record is dropped so that the newest gets in.
    if (Orv_FQueueIsEmpty(q) == -3) {
        CloudFileInfo old{};
        Orv_PopQueue(q, &old, sizeof old);
        APP_LOG_ERROR_LIMITED("upload queue full: dropped %s (clip %d, index %d)", old.path, old.clipId, old.hlsIndex);
    }
    return Orv_PushQueue(q, info, sizeof *info);
}

int Orv_CloudFileQueueLen()
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    return FQueueLen(upload_file_queue.fifo);
}

int Orv_PopFromCloudFileQueue(CloudFileInfo *info)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    UploadQueue &q = upload_file_queue;
    if (q.fifo == nullptr || info == nullptr)
        return -1;
    // Reports an empty queue as -2 before popping, which would log an error.
    if (Orv_FQueueIsEmpty(q.fifo) == -2)
        return -2;
    if (Orv_PopQueue(q.fifo, info, sizeof *info) != 0)
        return -1;
    // Set under the same lock as the pop, so no other thread can see the file as neither queued
    // nor held.
    q.held = *info;
    q.holding = true;
    return 0;
}

void Orv_CloudFileDone()
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    upload_file_queue.holding = false;
}

int Orv_CloudFileWanted(const char *path)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    const UploadQueue &q = upload_file_queue;
    if (q.holding && SamePath(q.held, path))
        return 1;
    return FQueueAny(q.fifo, RecordNamesPath, path);
}
