// The upload queue: order, the bound of four with the oldest dropped, and a
// writer and a reader on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_file_queue.h"

namespace {

CloudFileInfo Record(int n)
{
    CloudFileInfo r{};
    r.type = 3;
    r.hlsIndex = n;
    snprintf(r.path, sizeof r.path, "/data/cloud/alarm/hls/ts%d.ts", n % 6);
    return r;
}

} // namespace

TEST(CloudFileQueue, FullQueueDropsItsOldestRecord)
{
    ASSERT_EQ(Orv_CreateCloudFileQueue(0), 0);
    for (int i = 0; i < 5; i++) {
        CloudFileInfo r = Record(i);
        ASSERT_EQ(Orv_PushToCloudFileQueue(&r), 0);
    }
    EXPECT_EQ(Orv_CloudFileWanted("/data/cloud/alarm/hls/ts0.ts"), 0); // dropped
    EXPECT_EQ(Orv_CloudFileWanted("/data/cloud/alarm/hls/ts4.ts"), 1);
    CloudFileInfo out{};
    for (int i = 1; i < 5; i++) {
        ASSERT_EQ(Orv_PopFromCloudFileQueue(&out), 0);
        EXPECT_EQ(out.hlsIndex, i);
    }
    out.hlsIndex = 99;
    EXPECT_EQ(Orv_PopFromCloudFileQueue(&out), -2);
    EXPECT_EQ(out.hlsIndex, 99);
    EXPECT_EQ(Orv_PopFromCloudFileQueue(nullptr), -1);
    EXPECT_EQ(Orv_PushToCloudFileQueue(nullptr), -1);
    // The last record taken stays wanted until the consumer is done with it.
    EXPECT_EQ(Orv_CloudFileWanted("/data/cloud/alarm/hls/ts4.ts"), 1);
    Orv_CloudFileDone();
    EXPECT_EQ(Orv_CloudFileWanted("/data/cloud/alarm/hls/ts4.ts"), 0);
}

TEST(CloudFileQueue, WriterAndReaderOnTwoThreadsKeepOrder)
{
    ASSERT_EQ(Orv_CreateCloudFileQueue(0), 0);
    constexpr int kRecords = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRecords; i++) {
            CloudFileInfo r = Record(i);
            Orv_PushToCloudFileQueue(&r);
            Orv_CloudFileWanted(r.path);
        }
        done = true;
    });
    int last = -1, taken = 0;
    for (;;) {
        bool finished = done;
        CloudFileInfo r{};
        if (Orv_PopFromCloudFileQueue(&r) == 0) {
            ASSERT_GT(r.hlsIndex, last); // drops skip records, never reorder them
            last = r.hlsIndex;
            taken++;
            Orv_CloudFileDone();
        } else if (finished) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(last, kRecords - 1);
    EXPECT_GT(taken, 0);
}
