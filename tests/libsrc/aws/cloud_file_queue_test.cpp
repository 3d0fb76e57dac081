// The record FIFO under the upload queue (its fill states, copies and bound),
// and the upload queue: order, the bound of four with the oldest dropped, and
// a writer and a reader on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cloud_file_queue.h"
#include "fqueue.h"

namespace {

CloudFileInfo Record(int n)
{
    CloudFileInfo r{};
    r.type = 3;
    r.hlsIndex = n;
    snprintf(r.path, sizeof r.path, "/data/cloud/alarm/hls/ts%d.ts", n % 6);
    return r;
}

struct FQueueDeleter {
    void operator()(FQueue *q) const { DestroyFQueue(q); }
};
using FQueuePtr = std::unique_ptr<FQueue, FQueueDeleter>;

} // namespace

// Pushes n records into a new queue: what the fill state says and whether
// the last push was taken.
struct FillCase {
    int pushes;
    int state;
    int lastPush;
};

class FQueueFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(FQueueFill, StateAndBound)
{
    const FillCase c = GetParam();
    FQueuePtr q(Orv_CreateFQueue(0));
    ASSERT_NE(q, nullptr);
    int last = 0;
    for (int i = 0; i < c.pushes; i++)
        last = Orv_PushQueue(q.get(), &i, sizeof i);
    EXPECT_EQ(Orv_FQueueIsEmpty(q.get()), c.state);
    EXPECT_EQ(last, c.lastPush);
    EXPECT_EQ(FQueueLen(q.get()), std::min(c.pushes, FQUEUE_CAPACITY));
}

INSTANTIATE_TEST_SUITE_P(Counts, FQueueFill,
                         ::testing::Values(FillCase{0, -2, 0}, FillCase{1, 0, 0}, FillCase{3, 0, 0}, FillCase{4, -3, 0},
                                           FillCase{5, -3, -1}));

TEST(FQueue, RecordsAreCopiesTakenOutOldestFirst)
{
    FQueuePtr q(Orv_CreateFQueue(64));
    char record[8] = "first";
    ASSERT_EQ(InFQueue(q.get(), record, sizeof record), 0);
    strcpy(record, "second");
    ASSERT_EQ(InFQueue(q.get(), record, sizeof record), 0);
    strcpy(record, "changed");
    EXPECT_EQ(FQueueAny(
                  q.get(),
                  [](const void *r, int, const void *) { return strcmp(static_cast<const char *>(r), "second") == 0; },
                  nullptr),
              1);

    // A buffer shorter than the record gets only its own length.
    char out[6];
    memset(out, 'x', sizeof out);
    ASSERT_EQ(OutFQueue(q.get(), out, 3), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string("firxxx"));
    char whole[8] = {};
    ASSERT_EQ(Orv_PopQueue(q.get(), whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "second");

    // Empty: nothing taken, the buffer left as it was.
    EXPECT_EQ(Orv_PopQueue(q.get(), whole, sizeof whole), -1);
    EXPECT_STREQ(whole, "second");
    EXPECT_EQ(Orv_FQueueIsEmpty(q.get()), -2);
}

TEST(FQueue, MissingQueueOrRecordIsRefused)
{
    char record[4] = "abc";
    EXPECT_EQ(Orv_FQueueIsEmpty(nullptr), -1);
    EXPECT_EQ(Orv_PushQueue(nullptr, record, sizeof record), -1);
    EXPECT_EQ(Orv_PopQueue(nullptr, record, sizeof record), -1);
    FQueuePtr q(Orv_CreateFQueue(0));
    EXPECT_EQ(InFQueue(q.get(), nullptr, 4), -1);
    EXPECT_EQ(InFQueue(q.get(), record, 0), -1);
    EXPECT_EQ(Orv_FQueueIsEmpty(q.get()), -2);
    ASSERT_EQ(InFQueue(q.get(), record, sizeof record), 0);
    EXPECT_EQ(OutFQueue(q.get(), nullptr, sizeof record), -1);
    EXPECT_EQ(FQueueLen(q.get()), 1);
}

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
