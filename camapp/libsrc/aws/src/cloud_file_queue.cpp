#include "cloud_file_queue.h"

#include <cstring>
#include <mutex>

#include "app_log.h"

namespace {

struct UploadQueue {
    bool created = false;
    CloudFileInfo records[CLOUD_FILE_QUEUE_SIZE];
    int head = 0;
    int count = 0;
    CloudFileInfo held{};  // taken by the consumer, not done yet
    bool holding = false;
};

std::mutex up_file_queue_mut;
UploadQueue upload_file_queue;

bool SamePath(const CloudFileInfo &r, const char *path) { return strncmp(r.path, path, sizeof r.path) == 0; }

} // namespace

int Orv_CreateCloudFileQueue(int)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    upload_file_queue = UploadQueue{};
    upload_file_queue.created = true;
    APP_LOG_DEBUG("CreateFQueue succeed!!");
    return 0;
}

int Orv_PushToCloudFileQueue(const CloudFileInfo *info)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    UploadQueue &q = upload_file_queue;
    if (!q.created || info == nullptr) {
        APP_LOG_ERROR("InFQueue failed !");
        return -1;
    }
    if (q.count == CLOUD_FILE_QUEUE_SIZE) {
        const CloudFileInfo &old = q.records[q.head];
        APP_LOG_ERROR_LIMITED("upload queue full: dropped %s (clip %d, index %d)", old.path, old.clipId, old.hlsIndex);
        q.head = (q.head + 1) % CLOUD_FILE_QUEUE_SIZE;
        q.count--;
    }
    q.records[(q.head + q.count) % CLOUD_FILE_QUEUE_SIZE] = *info;
    q.count++;
    return 0;
}

int Orv_CloudFileQueueLen()
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    return upload_file_queue.count;
}

int Orv_PopFromCloudFileQueue(CloudFileInfo *info)
{
    std::lock_guard<std::mutex> lock(up_file_queue_mut);
    UploadQueue &q = upload_file_queue;
    if (!q.created || info == nullptr)
        return -1;
    if (q.count == 0)
        return -2;
    *info = q.records[q.head];
    q.head = (q.head + 1) % CLOUD_FILE_QUEUE_SIZE;
    q.count--;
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
    for (int i = 0; i < q.count; i++)
        if (SamePath(q.records[(q.head + i) % CLOUD_FILE_QUEUE_SIZE], path))
            return 1;
    return 0;
}
