// Alarm-clip bookkeeping with times set by the test: which segments an alarm
// queues, with which CloudFileInfo fields, and which segment files are kept
// while upload records still name them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud_file_queue.h"
#include "ts_clip.h"

namespace {

std::string PathOf(int n) { return "/data/cloud/alarm/hls/ts" + std::to_string(n) + ".ts"; }

class ClipBook : public ::testing::Test {
protected:
    void SetUp() override { Orv_CreateCloudFileQueue(0); }

    // A segment of `ms` closes at now: the next file is taken, written, closed.
    void Segment(int64_t now, int64_t ms = 2000)
    {
        segNo = book.TakeSlot(segNo);
        book.SegmentClosed(segNo, ms, now * 1000 - ms, now * 1000);
        segNo = (segNo + 1) % TS_SEGMENT_FILES;
        Drain();
    }
    // An alarm at steady second now, the wall clock wallShift seconds off it.
    int Open(int64_t now) { return book.Open((now + wallShift) * 1000, now * 1000); }
    // The test's consumer: takes every queued record.
    void Drain()
    {
        CloudFileInfo info;
        while (Orv_PopFromCloudFileQueue(&info) == 0) {
            records.push_back(info);
            Orv_CloudFileDone();
        }
    }
    TsClipBook book;
    int64_t wallShift = 0;
    int segNo = 0;
    std::vector<CloudFileInfo> records;
};

} // namespace

// The clock set back an hour while a clip is open: the clip still ends
// after its 28 s, its indexes stay within a clip's 16, and the next alarm's
// clip (its id an hour lower) is a clip of its own, with the pre-alarm
// segments that its distance from the last clip gives.
TEST_F(ClipBook, ClockSetBackMidClipLeavesTheClipsWindowAlone)
{
    for (int64_t t = 1000002; t <= 1000006; t += 2)
        Segment(t);
    ASSERT_EQ(Open(1000007), 0);
    ASSERT_EQ(book.ClipId(), 1000003);
    Segment(1000008);
    wallShift = -3600;
    for (int64_t t = 1000010; t <= 1000040; t += 2)
        Segment(t);
    ASSERT_EQ(records.size(), 15u);
    EXPECT_EQ(records.back().tag, 4);
    EXPECT_EQ(records.back().hlsIndex, 14);
    EXPECT_EQ(book.ClipId(), 0);
    records.clear();
    ASSERT_EQ(Open(1000041), 0);
    EXPECT_EQ(book.ClipId(), 1000041 - 3600 - 4);
    Segment(1000042);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(records[size_t(i)].clipId, 1000041 - 3600 - 4);
        EXPECT_EQ(records[size_t(i)].hlsIndex, i);
    }
    EXPECT_EQ(records[0].tag, 2);
}

// Segments of exactly 2 s, no earlier clip, an alarm between two closes: the
// clip's id lies 4 s before the alarm and it has 15 records, the two
// pre-alarm segments and the next 13.
TEST_F(ClipBook, AlarmQueuesTwoPreAlarmSegmentsAndThirteenMore)
{
    for (int64_t t = 1000002; t <= 1000006; t += 2)
        Segment(t);
    ASSERT_TRUE(records.empty());
    ASSERT_EQ(Open(1000007), 0);
    EXPECT_EQ(book.ClipId(), 1000003);
    EXPECT_EQ(Open(1000007), -2);
    for (int64_t t = 1000008; t <= 1000040; t += 2)
        Segment(t);
    ASSERT_EQ(records.size(), 15u);
    for (size_t i = 0; i < records.size(); i++) {
        const CloudFileInfo &r = records[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.duration, 2);
        EXPECT_EQ(r.durationMs, 2000);
        EXPECT_EQ(r.clipId, 1000003);
        EXPECT_EQ(r.hlsIndex, int(i));
        EXPECT_EQ(r.tag, i == 0 ? 2 : i == 14 ? 4 : 3);
        // The first pre-alarm segment is the fourth segment (ts1) of the ring.
        EXPECT_EQ(r.segNo, int(i + 1) % TS_SEGMENT_FILES);
        EXPECT_EQ(std::string(r.path), PathOf(r.segNo));
    }
    // The clip is over: later segments are not queued.
    EXPECT_EQ(book.ClipId(), 0);
    Segment(1000042);
    EXPECT_EQ(records.size(), 15u);
}

struct PreAlarmCase {
    int sincePrevious; // new clip id - previous clip id
    std::vector<int> preSegments; // ring segments queued before the clip's own (by order closed)
};

void PrintTo(const PreAlarmCase &c, std::ostream *os) { *os << "since previous " << c.sincePrevious; }

class PreAlarm : public ClipBook, public ::testing::WithParamInterface<PreAlarmCase> {};

// Segment A closes while clip P is open (A carries P), segment Z before it;
// the next clip's first close looks at A's clip id.
TEST_P(PreAlarm, DependOnHowLongAgoThePreviousClipBegan)
{
    const PreAlarmCase &c = GetParam();
    const int64_t p = 2000000;
    Segment(p - 1, 1000); // Z, no clip
    ASSERT_EQ(Open(p), 0); // id p (ring lengths: none, 0 s)
    ASSERT_EQ(book.ClipId(), p - 0);
    Segment(p + 1, 1000); // A
    book.Close();
    records.clear();
    // Ring now: (none), Z, A; the new clip's id is now - Z's 1 s.
    ASSERT_EQ(Open(p + c.sincePrevious + 1), 0);
    ASSERT_EQ(book.ClipId(), p + c.sincePrevious);
    Segment(p + c.sincePrevious + 2, 1000); // C: ring Z, A, C
    ASSERT_EQ(records.size(), c.preSegments.size() + 1);
    for (size_t i = 0; i < c.preSegments.size(); i++) {
        EXPECT_EQ(records[i].segNo, c.preSegments[i]);
        EXPECT_EQ(records[i].hlsIndex, int(i));
        EXPECT_EQ(records[i].tag, i == 0 ? 2 : 3);
        EXPECT_EQ(records[i].clipId, p + c.sincePrevious);
    }
    EXPECT_EQ(records.back().segNo, 2); // C
    EXPECT_EQ(records.back().hlsIndex, int(c.preSegments.size()));
}

INSTANTIATE_TEST_SUITE_P(TsClip, PreAlarm,
                         ::testing::Values(PreAlarmCase{34, {0, 1}}, PreAlarmCase{33, {1}}, PreAlarmCase{32, {1}},
                                           PreAlarmCase{31, {}}),
                         [](const auto &info) { return "Since" + std::to_string(info.param.sincePrevious); });

// A segment begun more than 30 s after the clip's id (recording stalled)
// ends the clip unqueued; one begun inside the window but closed after it is
// the clip's last.
TEST_F(ClipBook, SegmentBegunAfterTheWindowIsNotQueued)
{
    ASSERT_EQ(Open(3000000), 0);
    Segment(3000033, 2000);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(book.ClipId(), 0);
}

TEST_F(ClipBook, SegmentBegunInsideTheWindowIsTheLast)
{
    ASSERT_EQ(Open(3000000), 0);
    Segment(3000027, 2000);
    Segment(3000031, 4000); // 28 s < close, began at 27 s
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].tag, 4);
    EXPECT_EQ(book.ClipId(), 0);
}

TEST_F(ClipBook, ShortAndLongSegmentsRoundTheirSeconds)
{
    ASSERT_EQ(Open(4000000), 0);
    Segment(4000001, 400);  // at least 1 s
    Segment(4000003, 2500); // 500 ms do not count
    Segment(4000006, 2501);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].duration, 1);
    EXPECT_EQ(records[1].duration, 2);
    EXPECT_EQ(records[2].duration, 3);
    EXPECT_EQ(records[2].durationMs, 2501);
}

// A file still named by a queued record, or by the record the consumer holds,
// is not rewritten: the ring moves on to the next free file.
TEST_F(ClipBook, FilesWaitingForUploadAreSkipped)
{
    CloudFileInfo waiting{};
    strcpy(waiting.path, PathOf(1).c_str());
    ASSERT_EQ(Orv_PushToCloudFileQueue(&waiting), 0);
    EXPECT_EQ(book.TakeSlot(1), 2);
    CloudFileInfo taken;
    ASSERT_EQ(Orv_PopFromCloudFileQueue(&taken), 0);
    EXPECT_EQ(book.TakeSlot(1), 2); // held by the consumer
    Orv_CloudFileDone();
    EXPECT_EQ(book.TakeSlot(1), 1);
    strcpy(waiting.path, PathOf(5).c_str());
    ASSERT_EQ(Orv_PushToCloudFileQueue(&waiting), 0);
    EXPECT_EQ(book.TakeSlot(5), 0); // wraps round
}

// When every other file waits for upload, the ring reuses the file of a
// segment closed just before; that segment is then not offered as a
// pre-alarm segment, since its file holds another one now.
TEST_F(ClipBook, PreAlarmSegmentWhoseFileWasRewrittenIsNotQueued)
{
    for (int n = 2; n < 6; n++) {
        CloudFileInfo waiting{};
        strcpy(waiting.path, PathOf(n).c_str());
        ASSERT_EQ(Orv_PushToCloudFileQueue(&waiting), 0);
    }
    // Without a consumer: the queue keeps its four records.
    auto segment = [&](int64_t now) {
        segNo = book.TakeSlot(segNo);
        book.SegmentClosed(segNo, 2000, now * 1000 - 2000, now * 1000);
        segNo = (segNo + 1) % TS_SEGMENT_FILES;
        return segNo == 0 ? TS_SEGMENT_FILES - 1 : segNo - 1;
    };
    EXPECT_EQ(segment(5000002), 0); // A in ts0
    EXPECT_EQ(segment(5000004), 1); // B in ts1
    ASSERT_EQ(Open(5000005), 0);
    EXPECT_EQ(segment(5000006), 0); // C rewrites ts0: A is gone
    Drain();
    // Four records fit: the two oldest waiting ones were dropped for B and C.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(std::string(records[0].path), PathOf(4));
    EXPECT_EQ(std::string(records[1].path), PathOf(5));
    EXPECT_EQ(records[2].segNo, 1);
    EXPECT_EQ(records[2].tag, 2);
    EXPECT_EQ(records[2].hlsIndex, 0);
    EXPECT_EQ(records[3].segNo, 0);
    EXPECT_EQ(records[3].hlsIndex, 1);
}
