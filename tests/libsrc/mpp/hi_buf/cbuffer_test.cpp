// CBuffer: records, fillers and wrapping, refusal, readable bytes and
// lapping, reader slots, the key-frame index and the position policies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cbuffer.h"

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kTotal = kBlock * kBlocks;

class CBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(buf.BUF_Create(kBlock, kBlocks), 0);
        ASSERT_EQ(buf.BUF_AddReader(&reader), 0);
    }
    void TearDown() override { buf.BUF_DelReader(reader); }

    int Video(uint32_t len, tagVS_FRAME_TYPE_E type, bool withTime = true, uint64_t pts = 0)
    {
        std::vector<uint8_t> data(len, (uint8_t)(0x40 + type));
        return buf.BUF_WriteVideoData(data.data(), len, type, withTime ? &dt : nullptr, 0, pts);
    }
    // Moves the writer on by n bytes of raw data.
    void Skip(uint32_t n) { ASSERT_EQ(buf.BUF_Write(nullptr, n, HI_FALSE, nullptr), 0); }
    std::string At(uint32_t pos, size_t n) const
    {
        return std::string(reinterpret_cast<const char *>(buf.BUF_GetBufAddr() + pos), n);
    }

    CBuffer buf;
    int reader = -1;
    tagVS_DATETIME_S dt = {2026, 1, 2, 3, 4, 5, 0};
};

TEST_F(CBufferTest, RecordsCarryTheirHeadersAndPadding)
{
    tagBUF_STREAM_ATTR_S attr = {0, 640, 360, {0, 0, 0}, 0};
    ASSERT_EQ(buf.BUF_SetStreamAttr(&attr), 0);
    ASSERT_EQ(Video(13, VS_FRAME_I, true, 1000), 0);
    ASSERT_EQ(Video(16, VS_FRAME_P, true, 1040), 0);
    uint8_t pcm[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(buf.BUF_WriteAudioData(pcm, 5, 0, 1020), 0);

    // Key frame: 32-byte header, 13 bytes padded to 16.
    EXPECT_EQ(At(0, 8), "00dcH264");
    VsVideoHeader v;
    memcpy(&v, buf.BUF_GetBufAddr(), sizeof(v));
    EXPECT_EQ(v.u32Len, 13u);
    EXPECT_EQ(v.u32Seq, 0u);
    EXPECT_EQ(v.u64Pts, 1000u);
    EXPECT_EQ(At(32 + 13, 3), std::string(3, '\0'));
    // Other frame at 48, no padding.
    EXPECT_EQ(At(48, 8), "01dcH264");
    memcpy(&v, buf.BUF_GetBufAddr() + 48, sizeof(v));
    EXPECT_EQ(v.u32Seq, 1u);
    // Audio at 96: "0" channel, "0" from the stream attribute, "wb".
    EXPECT_EQ(At(96, 4), "00wb");
    VsAudioHeader a;
    memcpy(&a, buf.BUF_GetBufAddr() + 96, sizeof(a));
    EXPECT_EQ(a.u16Len, 5u);
    EXPECT_EQ(a.u16Len2, 5u);
    EXPECT_EQ(a.u32Seq, 0u);
    EXPECT_EQ(a.u64Pts, 1020u);
    EXPECT_EQ(buf.WritePos(), 96u + 24 + 8);
    // One index entry per record, header, payload and padding together.
    EXPECT_EQ(buf.BlockInfo(0).u32WriteNum, 3u);
}

// Each record counts in the block holding its first byte: after one that
// ends on a block's end, after one that crosses into the next block, and
// after the writer wraps into a new cycle.
TEST_F(CBufferTest, EachRecordCountsInTheBlockItStartsIn)
{
    ASSERT_EQ(Video(224, VS_FRAME_P), 0);  // 0..256
    ASSERT_EQ(Video(736, VS_FRAME_P), 0);  // 256..1024, block 0's end
    ASSERT_EQ(Video(224, VS_FRAME_P), 0);  // block 1
    ASSERT_EQ(Video(1000, VS_FRAME_P), 0); // 1280..2312, into block 2
    ASSERT_EQ(Video(224, VS_FRAME_P), 0);  // block 2
    EXPECT_EQ(buf.BlockInfo(0).u32WriteNum, 2u);
    EXPECT_EQ(buf.BlockInfo(1).u32WriteNum, 2u);
    EXPECT_EQ(buf.BlockInfo(2).u32WriteNum, 1u);
    Skip(kTotal - buf.WritePos()); // to the ring's end: the next cycle starts
    ASSERT_EQ(Video(224, VS_FRAME_P), 0);
    ASSERT_EQ(Video(224, VS_FRAME_P), 0);
    EXPECT_EQ(buf.BlockInfo(0).u32Cycle, 1u);
    EXPECT_EQ(buf.BlockInfo(0).u32WriteNum, 2u);
    EXPECT_EQ(buf.BlockInfo(1).u32Cycle, 0u);
    EXPECT_EQ(buf.BlockInfo(2).u32WriteNum, 2u);
}

TEST_F(CBufferTest, ConstructedAttributeIsTheDefault)
{
    CBuffer fresh;
    tagBUF_STREAM_ATTR_S attr;
    ASSERT_EQ(fresh.BUF_GetStreamAttr(&attr), 0);
    EXPECT_EQ(attr.u32Width, 704u);
    EXPECT_EQ(attr.u32Height, 576u);
    EXPECT_EQ(attr.u32AudioTag, 1u);
    uint8_t pcm[8] = {};
    EXPECT_EQ(fresh.BUF_WriteAudioData(pcm, 8, 0, 0), (int)VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(fresh.BUF_Create(kBlock, kBlocks), 0);
    EXPECT_EQ(fresh.BUF_Create(kBlock, kBlocks), (int)VS_BUF_ERR_EXIST);
    ASSERT_EQ(fresh.BUF_WriteAudioData(pcm, 8, 0, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fresh.BUF_GetBufAddr()), 4), "01wb");
    // Destroyed, the buffer refuses the writes that took the short way a
    // moment ago (they would land in the freed area).
    ASSERT_EQ(fresh.BUF_WriteAudioData(pcm, 8, 0, 0), 0);
    ASSERT_EQ(fresh.BUF_Destroy(), 0);
    EXPECT_EQ(fresh.BUF_WriteAudioData(pcm, 8, 0, 0), (int)VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(fresh.BUF_GetWriteMemPos(8), nullptr);
}

// A record of exactly the space left needs no filler; one byte more puts a
// filler at the end and the record at offset 0 of the next cycle.
TEST_F(CBufferTest, ExactFitAndFiller)
{
    Skip(3000);
    uint32_t exact = kTotal - 3000 - 32;
    ASSERT_EQ(Video(exact, VS_FRAME_P), 0);
    EXPECT_EQ(buf.WritePos(), 0u);
    EXPECT_EQ(buf.WriteCycle(), 1u);

    Skip(3000);
    ASSERT_EQ(Video(exact + 1, VS_FRAME_P), 0);
    EXPECT_EQ(At(3000, 8), "00dcdumy");
    VsDummyHeader d;
    memcpy(&d, buf.BUF_GetBufAddr() + 3000, sizeof(d));
    EXPECT_EQ(d.u32Skip, exact);
    EXPECT_EQ(At(0, 8), "01dcH264");
    EXPECT_EQ(buf.WriteCycle(), 2u);
    EXPECT_EQ(buf.WritePos(), 32 + (exact + 1 + 7) / 8 * 8);
}

TEST_F(CBufferTest, ShortTailWrapsAtOnce)
{
    Skip(1000);
    // Leaves 16 bytes before the end: no room for a header.
    ASSERT_EQ(Video(kTotal - 1000 - 32 - 16, VS_FRAME_P), 0);
    EXPECT_EQ(buf.WritePos(), 0u);
    EXPECT_EQ(buf.WriteCycle(), 1u);
    uint8_t pcm[8] = {};
    ASSERT_EQ(buf.BUF_WriteAudioData(pcm, 8, 0, 0), 0);
    EXPECT_EQ(At(2, 2), "wb");
}

TEST_F(CBufferTest, RefusesRecordsLargerThanTheRing)
{
    Skip(64);
    std::vector<uint8_t> big(kTotal, 1);
    EXPECT_EQ(buf.BUF_WriteVideoData(big.data(), kTotal - 31, VS_FRAME_I, &dt, 0, 0),
              (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(buf.BUF_WriteAudioData(big.data(), kTotal, 0, 0), (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(buf.BUF_Write(big.data(), kTotal + 1, HI_FALSE, nullptr), (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(buf.BUF_GetWriteMemPos(kTotal + 1), nullptr);
    EXPECT_EQ(buf.BUF_WriteVideoData(big.data(), 8, (tagVS_FRAME_TYPE_E)2, &dt, 0, 0),
              (int)VS_BUF_ERR_PARAM);
    // Nothing moved, nothing indexed.
    EXPECT_EQ(buf.WritePos(), 64u);
    EXPECT_EQ(buf.WriteCycle(), 0u);
    EXPECT_EQ(buf.IFrameRing().u32Count, 0u);
    // The largest record that fits is taken.
    ASSERT_EQ(buf.BUF_WriteVideoData(big.data(), kTotal - 32, VS_FRAME_I, &dt, 0, 0), 0);
    EXPECT_EQ(At(0, 8), "00dcH264");
}

TEST_F(CBufferTest, AudioLongerThanItsLengthFieldIsRefused)
{
    CBuffer large;
    ASSERT_EQ(large.BUF_Create(65536, 4), 0);
    std::vector<uint8_t> pcm(70000, 3);
    EXPECT_EQ(large.BUF_WriteAudioData(pcm.data(), 70000, 0, 0), (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(large.WritePos(), 0u);
}

// Readable bytes by the reader's cycle: the writer's cycle up to the writer;
// one cycle behind only above the writer (below it the bytes are already
// new); further behind, moved to the writer.
TEST_F(CBufferTest, ReadableBytesAndLapping)
{
    struct Case {
        uint32_t writerSkip;   // raw bytes written from the start
        uint32_t readerAdvance;
        int expect;
        uint32_t posAfter, cycleAfter;
    };
    const Case cases[] = {
        {1000, 1000, 0, 1000, 0},                 // at the writer
        {1000, 200, 32, 200, 0},                  // behind in the same cycle
        {kTotal + 1000, 3000, 32, 3000, 0},       // one cycle behind, above the writer
        {kTotal + 1000, 4080, 16, 4080, 0},       // only up to the ring's end
        {kTotal + 1000, 1000, 32, 1000, 0},       // exactly one ring behind
        {kTotal + 1000, 500, -4, 1000, 1},        // one cycle behind, overwritten
        {kTotal + 1000, 0, -4, 1000, 1},          // a fresh reader on old bytes
        {2 * kTotal + 1000, 3000, -4, 1000, 2},   // two cycles behind
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.writerSkip);
        SCOPED_TRACE(c.readerAdvance);
        CBuffer ring;
        ASSERT_EQ(ring.BUF_Create(kBlock, kBlocks), 0);
        int id;
        ASSERT_EQ(ring.BUF_AddReader(&id), 0);
        for (uint32_t left = c.writerSkip; left > 0;) {
            uint32_t n = std::min(left, kTotal);
            ASSERT_EQ(ring.BUF_Write(nullptr, n, HI_FALSE, nullptr), 0);
            left -= n;
        }
        ASSERT_EQ(ring.BUF_SetReadPtrPos(id, c.readerAdvance), 0);
        EXPECT_EQ(ring.BUF_CanRead(id, 32), c.expect);
        EXPECT_EQ(ring.ReadPos(id), c.posAfter);
        EXPECT_EQ(ring.ReadCycle(id), c.cycleAfter);
        ring.BUF_DelReader(id);
    }
}

TEST_F(CBufferTest, ReaderAheadOfWriterInItsCycle)
{
    Skip(100);
    ASSERT_EQ(buf.BUF_SetReadPtrPos(reader, 200), 0);
    EXPECT_EQ(buf.BUF_CanRead(reader, 32), -3);
    uint32_t left = 7;
    EXPECT_EQ(buf.BUF_GetReadPtrLeftNum(reader, &left), -1);
    EXPECT_EQ(left, 0u);
}

TEST_F(CBufferTest, ReaderSlots)
{
    int ids[7];
    for (int &id : ids)
        ASSERT_EQ(buf.BUF_AddReader(&id), 0);
    int ninth = 5;
    EXPECT_EQ(buf.BUF_AddReader(&ninth), (int)VS_BUF_ERR_MAX_READERS);
    EXPECT_EQ(ninth, -1);
    // A freed slot is reused and starts at offset 0, cycle 0.
    Skip(2000);
    ASSERT_EQ(buf.BUF_SetReadPtrPos(ids[2], 1000), 0);
    ASSERT_EQ(buf.BUF_DelReader(ids[2]), 0);
    EXPECT_EQ(buf.BUF_DelReader(ids[2]), (int)VS_BUF_ERR_PARAM);
    int again;
    ASSERT_EQ(buf.BUF_AddReader(&again), 0);
    EXPECT_EQ(again, ids[2]);
    EXPECT_EQ(buf.ReadPos(again), 0u);
    EXPECT_EQ(buf.ReadCycle(again), 0u);
    EXPECT_EQ(buf.BUF_DelReader(9), (int)VS_BUF_ERR_PARAM);
    // Destroying a buffer that has readers is refused and keeps the data.
    EXPECT_EQ(buf.BUF_Destroy(), -1);
    EXPECT_NE(buf.BUF_GetBufAddr(), nullptr);
    for (int id : ids)
        buf.BUF_DelReader(id);
}

TEST_F(CBufferTest, KeyFrameIndex)
{
    // Without a date-time a key frame is stored but not indexed.
    ASSERT_EQ(Video(8, VS_FRAME_I, false), 0);
    EXPECT_EQ(At(0, 8), "00dcH264");
    EXPECT_EQ(buf.IFrameRing().u32Count, 0u);
    EXPECT_EQ(buf.BlockInfo(0).u32IFrameNum, 0u);

    // Twelve indexed key frames: the twelfth replaces the oldest.
    std::vector<uint32_t> pos;
    for (int i = 0; i < 12; i++) {
        pos.push_back(buf.WritePos());
        ASSERT_EQ(Video(200, VS_FRAME_I), 0);
        ASSERT_EQ(Video(40, VS_FRAME_P), 0);
    }
    const hiIFRAME_MNG_S &ring = buf.IFrameRing();
    EXPECT_EQ(ring.u32Count, 11u);
    EXPECT_EQ(ring.pu32Pos[(ring.u32Head + 10) % 11], pos[11]);
    EXPECT_EQ(ring.pu32Pos[ring.u32Head], pos[1]);
    // Per block, each key frame's offset and the end mark after the last one.
    const VsBlockInfo &b0 = buf.BlockInfo(0);
    ASSERT_GE(b0.u32IFrameNum, 2u);
    EXPECT_EQ(b0.astIFrame[0].u32Offset, pos[0]);
    EXPECT_EQ(b0.astIFrame[b0.u32IFrameNum].u32Offset, VS_BLOCK_END_MARK);

    tagREADPTR_INFO_S info;
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_LAST_IFRAME, 0, &info), 0);
    EXPECT_EQ(info.u32Pos, pos[11] / kBlock * kBlock);
    const VsBlockInfo &blk = info.stBlockInfo;
    ASSERT_GT(blk.u32IFrameNum, 0u);
    EXPECT_EQ(blk.astIFrame[blk.u32IFrameNum - 1].u32Offset, pos[11] % kBlock);
    // More than held: the oldest held.
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_LAST_IFRAME, 50, &info), 0);
    EXPECT_EQ(info.u32Pos, pos[1] / kBlock * kBlock);
}

// A block holds at most 128 key-frame entries: the next key frame there is
// refused whole, and the index is left exactly as it was.
TEST_F(CBufferTest, KeyFrameListOfABlockIsFull)
{
    CBuffer large;
    ASSERT_EQ(large.BUF_Create(65536, 2), 0);
    uint8_t frame[8] = {};
    for (int i = 0; i < VS_BLOCK_MAX_IFRAMES; i++)
        ASSERT_EQ(large.BUF_WriteVideoData(frame, 8, VS_FRAME_I, &dt, 0, i), 0);
    const hiIFRAME_MNG_S &ring = large.IFrameRing();
    std::vector<uint32_t> before(ring.pu32Pos, ring.pu32Pos + ring.u32Capacity);
    uint32_t head = ring.u32Head, pos = large.WritePos();
    EXPECT_EQ(large.BUF_WriteVideoData(frame, 8, VS_FRAME_I, &dt, 0, 999), -3);
    EXPECT_EQ(large.WritePos(), pos);
    EXPECT_EQ(ring.u32Head, head);
    EXPECT_EQ(ring.u32Count, 11u);
    EXPECT_EQ(std::vector<uint32_t>(ring.pu32Pos, ring.pu32Pos + ring.u32Capacity), before);
    EXPECT_EQ(large.BlockInfo(0).u32IFrameNum, (uint32_t)VS_BLOCK_MAX_IFRAMES);
    // Other frames still go in.
    EXPECT_EQ(large.BUF_WriteVideoData(frame, 8, VS_FRAME_P, &dt, 0, 1000), 0);
}

TEST_F(CBufferTest, OverwrittenKeyFramesLeaveTheIndex)
{
    ASSERT_EQ(Video(100, VS_FRAME_I), 0); // block 0
    Skip(kBlock + 200);
    ASSERT_EQ(Video(100, VS_FRAME_I), 0); // block 1
    EXPECT_EQ(buf.IFrameRing().u32Count, 2u);
    // Round the ring into block 0 again: its key frame leaves the index.
    Skip(kTotal - buf.WritePos() + 8);
    EXPECT_EQ(buf.IFrameRing().u32Count, 1u);
    tagREADPTR_INFO_S info;
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_LAST_IFRAME, 0, &info), 0);
    EXPECT_EQ(info.u32Pos, kBlock);
    EXPECT_EQ(buf.ReadCycle(reader), 0u);
    // Into block 1 as well: nothing left to jump to.
    Skip(kBlock);
    EXPECT_EQ(buf.IFrameRing().u32Count, 0u);
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_LAST_IFRAME, 0, &info), -1);
}

TEST_F(CBufferTest, PositionPolicies)
{
    // Key frames in blocks 0 and 1, the writer in block 2.
    ASSERT_EQ(Video(100, VS_FRAME_I), 0);
    Skip(kBlock);
    ASSERT_EQ(Video(100, VS_FRAME_I), 0);
    Skip(kBlock - 200);
    ASSERT_EQ(buf.WritePos() / kBlock, 2u);
    uint32_t writer = buf.WritePos();
    tagREADPTR_INFO_S info;

    ASSERT_EQ(buf.BUF_SetReadPtrPos(reader, 2 * kBlock + 8), 0);
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, 1, &info), 0);
    EXPECT_EQ(info.u32Pos, kBlock);
    EXPECT_EQ(info.stBlockInfo.u32IFrameNum, 1u);
    // The walk starts at the reader's own block.
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, 2, &info), 0);
    EXPECT_EQ(info.u32Pos, 0u);
    // Not enough key frames: the position stays.
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, 3, &info), -1);
    EXPECT_EQ(buf.ReadPos(reader), 0u);
    // Forward, not into the writer's block.
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, -2, &info), 0);
    EXPECT_EQ(info.u32Pos, kBlock);
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, -2, &info), -1);

    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_WRITER_BLOCK, 0, &info), 0);
    EXPECT_EQ(info.u32Pos, 2 * kBlock);
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_WRITER_BLOCK, 1, &info), -1);
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_WRITER, 0, &info), 0);
    EXPECT_EQ(info.u32Pos, writer);
    ASSERT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_CURRENT, 0, &info), 0);
    EXPECT_EQ(info.pu8Addr, buf.BUF_GetBufAddr() + writer);
    EXPECT_EQ(info.u32TotalSize, kTotal);
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_BUTT, 0, &info), (int)VS_BUF_ERR_PARAM);
    // Ahead of the writer going back: moved to the writer.
    ASSERT_EQ(buf.BUF_SetReadPtrPos(reader, 100), 0);
    EXPECT_EQ(buf.BUF_GetReadPtrPos(reader, POSITION_POLICY_IFRAME_N, 1, &info), -1);
    EXPECT_EQ(buf.ReadPos(reader), writer);
}

// Going back from the writer's cycle continues in the previous cycle's
// blocks, no lower than the second block after the writer's.
TEST_F(CBufferTest, BackIntoThePreviousCycle)
{
    CBuffer ring;
    ASSERT_EQ(ring.BUF_Create(kBlock, 8), 0);
    int id;
    ASSERT_EQ(ring.BUF_AddReader(&id), 0);
    std::vector<uint8_t> frame(100, 1);
    for (uint32_t b = 0; b < 8; b++) {
        ring.BUF_Write(nullptr, b * kBlock + 64 - ring.WritePos(), HI_FALSE, nullptr);
        ASSERT_EQ(ring.BUF_WriteVideoData(frame.data(), 100, VS_FRAME_I, &dt, 0, 0), 0);
    }
    ring.BUF_Write(nullptr, 8 * kBlock - ring.WritePos(), HI_FALSE, nullptr);
    ring.BUF_Write(nullptr, 100, HI_FALSE, nullptr); // cycle 1, block 0
    ASSERT_EQ(ring.WriteCycle(), 1u);
    // The reader at the writer: back 1 finds nothing in block 0 of this
    // cycle, then block 7, 6 ... of cycle 0.
    tagREADPTR_INFO_S info;
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_WRITER, 0, &info), 0);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, 1, &info), 0);
    EXPECT_EQ(info.u32Pos, 7 * kBlock);
    EXPECT_EQ(ring.ReadCycle(id), 0u);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_WRITER, 0, &info), 0);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, 6, &info), 0);
    EXPECT_EQ(info.u32Pos, 2 * kBlock);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_WRITER, 0, &info), 0);
    EXPECT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, 7, &info), -1);
    // From one cycle behind, forward walks to the ring's end and then the
    // writer's cycle up to the writer's block (none here).
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_WRITER, 0, &info), 0);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, 2, &info), 0);
    EXPECT_EQ(info.u32Pos, 6 * kBlock);
    ASSERT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, -2, &info), 0);
    EXPECT_EQ(info.u32Pos, 7 * kBlock);
    EXPECT_EQ(ring.BUF_GetReadPtrPos(id, POSITION_POLICY_IFRAME_N, -3, &info), -1);
    ring.BUF_DelReader(id);
}

// A frame handed out stays intact until the writer reaches it again, also
// while the writer is still copying a frame in place.
TEST_F(CBufferTest, HeldFrameIsIntactUntilTheWriterReachesIt)
{
    ASSERT_EQ(Video(500, VS_FRAME_P), 0);
    ASSERT_EQ(buf.BUF_HoldFrame(reader, 0), 0);
    EXPECT_TRUE(buf.BUF_FrameIntact(reader));
    Skip(kTotal - buf.WritePos()); // the ring is full, the writer at offset 0
    EXPECT_TRUE(buf.BUF_FrameIntact(reader));
    ASSERT_NE(buf.BUF_GetWriteMemPos(100), nullptr); // zero-copy write begins
    EXPECT_FALSE(buf.BUF_FrameIntact(reader));
}

} // namespace
