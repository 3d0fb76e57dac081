// The VS_BUF_ layer and the MID_STREAM_ facade: frame reads in order, across
// fillers and cycles, key-frame joins, lapped and fresh readers, garbage,
// frame validity checks and refused calls.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hi_buf.h"
#include "p2p_test_util.h"
#include "test_support.h"

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kTotal = kBlock * kBlocks;

class VsBufTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VS_BUF_Init();
        ASSERT_EQ(VS_BUF_Create(0, 0, kBlock, kBlocks), 0);
        tagBUF_STREAM_ATTR_S attr = {0, 640, 360, {0, 0, 0}, 0};
        ASSERT_EQ(VS_BUF_SetStreamAttr(0, 0, &attr), 0);
    }
    void TearDown() override
    {
        for (void *h : readers)
            MID_STREAM_Del_Reader(h);
        VS_BUF_Exit();
    }
    void *AddReader()
    {
        void *h = nullptr;
        EXPECT_EQ(MID_STREAM_Add_Reader(0, &h), 0);
        readers.push_back(h);
        return h;
    }
    // Frame payloads carry their sequence so reads can be checked.
    static std::vector<uint8_t> Payload(uint32_t len, uint32_t tag)
    {
        std::vector<uint8_t> p(len);
        for (uint32_t i = 0; i < len; i++)
            p[i] = (uint8_t)(tag + i);
        return p;
    }
    int WriteVideo(uint32_t len, int type, uint64_t pts)
    {
        auto p = Payload(len, (uint32_t)pts);
        return VS_BUF_WriteFrame(0, 0, type, p.data(), (int)len, pts, &dt);
    }
    // The capture thread's way: copy into the ring, then the header.
    int WriteVideoInPlace(uint32_t len, int type, uint64_t pts)
    {
        uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, (int)len);
        if (!at)
            return -1;
        auto p = Payload(len, (uint32_t)pts);
        if (len)
            memcpy(at, p.data(), len);
        return VS_BUF_ReleaseWriteMemPos(0, 0, type, (int)len, pts, &dt);
    }
    int WriteAudio(uint32_t len, uint64_t pts)
    {
        auto p = Payload(len, (uint32_t)pts);
        return VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, p.data(), (int)len, pts, &dt);
    }
    struct Frame {
        int ret = 0, type = -1;
        uint8_t *data = nullptr;
        uint32_t len = 0, seq = 0;
        uint64_t pts = 0;
    };
    static Frame Read(void *h, int policy = 0, int n = 0)
    {
        Frame f;
        f.ret = VS_BUF_GetFramePtr(h, policy, n, &f.type, &f.data, nullptr, &f.len, &f.pts, &f.seq,
                                   nullptr, nullptr, 0);
        return f;
    }
    static void ExpectFrame(const Frame &f, int type, uint32_t len, uint64_t pts)
    {
        ASSERT_EQ(f.ret, 0);
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(f.len, len);
        EXPECT_EQ(f.pts, pts);
        EXPECT_EQ(memcmp(f.data, Payload(len, (uint32_t)pts).data(), len), 0);
    }

    std::vector<void *> readers;
    tagVS_DATETIME_S dt = {2026, 1, 2, 3, 4, 5, 0};
};

TEST_F(VsBufTest, ReadsFramesInWriteOrder)
{
    void *h = AddReader();
    auto *rec = static_cast<VsReaderInfo *>(h);
    EXPECT_EQ(rec->u32Width, 640u);
    EXPECT_EQ(rec->u32Height, 360u);
    ASSERT_EQ(WriteVideo(101, VS_FRAME_I, 1000), 0);
    ASSERT_EQ(WriteAudio(320, 1010), 0);
    ASSERT_EQ(WriteVideoInPlace(77, VS_FRAME_P, 1040), 0);
    ASSERT_EQ(WriteVideoInPlace(0, VS_FRAME_P, 1080), 0); // nothing written

    uint8_t *data;
    uint32_t len;
    int type;
    uint64_t pts;
    ASSERT_EQ(MID_STREAM_Get_OneFrame(h, 0, 0, &data, &len, &type, &pts), 0);
    ExpectFrame({0, type, data, len, 0, pts}, VS_FRAME_I, 101, 1000);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), 0);
    ASSERT_EQ(MID_STREAM_Get_Next_FrameType(h, &type), 0);
    EXPECT_EQ(type, VS_FRAME_AUDIO);
    ExpectFrame(Read(h), VS_FRAME_AUDIO, 320, 1010);
    Frame p = Read(h);
    ExpectFrame(p, VS_FRAME_P, 77, 1040);
    EXPECT_EQ(p.seq, 1u);
    EXPECT_EQ(Read(h).ret, (int)VS_BUF_ERR_NO_FRAME);
    uint32_t left = 1;
    ASSERT_EQ(VS_BUF_GetReadPtrLeftNum(h, &left), 0);
    EXPECT_EQ(left, 0u);
}

// A reader keeping up reads every frame across fillers and many cycles.
TEST_F(VsBufTest, FollowsTheWriterRoundTheRing)
{
    void *h = AddReader();
    uint32_t sizes[] = {700, 13, 320, 1500, 64, 999, 8};
    uint32_t nextVideo = 0, nextAudio = 0;
    for (uint64_t i = 0; i < 200; i++) {
        uint32_t len = sizes[i % 7];
        bool audio = len == 320;
        ASSERT_EQ(audio ? WriteAudio(len, i) : WriteVideoInPlace(len, i % 14 ? 1 : 0, i), 0);
        Frame f = Read(h);
        ExpectFrame(f, audio ? VS_FRAME_AUDIO : (i % 14 ? VS_FRAME_P : VS_FRAME_I), len, i);
        EXPECT_EQ(f.seq, audio ? nextAudio++ : nextVideo++);
    }
}

TEST_F(VsBufTest, JoinsOnTheNewestKeyFrame)
{
    for (uint64_t i = 0; i < 12; i++)
        ASSERT_EQ(WriteVideo(150, i % 4 ? VS_FRAME_P : VS_FRAME_I, i), 0);
    void *h = AddReader();
    // Policy 4 lands on frame 8 (the newest key frame), then reads on.
    ExpectFrame(Read(h, POSITION_POLICY_LAST_IFRAME, 0), VS_FRAME_I, 150, 8);
    ExpectFrame(Read(h), VS_FRAME_P, 150, 9);
    // One key frame older.
    ExpectFrame(Read(h, POSITION_POLICY_LAST_IFRAME, 1), VS_FRAME_I, 150, 4);
    // The block's newest key frame after moving back by key frames.
    void *back = AddReader();
    ASSERT_EQ(Read(back, POSITION_POLICY_WRITER).ret, (int)VS_BUF_ERR_NO_FRAME);
    Frame f = Read(back, POSITION_POLICY_IFRAME_N, 1);
    ASSERT_EQ(f.ret, 0);
    EXPECT_EQ(f.type, VS_FRAME_I);
    // Policy 1 with n = 0 just takes the next frame.
    Frame next = Read(back, POSITION_POLICY_IFRAME_N, 0);
    ASSERT_EQ(next.ret, 0);
    EXPECT_EQ(next.pts, f.pts + 1);
}

// A reader that joins at the newest key frame before there is one (the
// recorders start with the encoder) is told that no frame is there yet, as
// while it waits for the next one: no failure to report, so no line at the
// console's level, only at debug. It joins at the first key frame once one
// is there.
TEST_F(VsBufTest, JoiningBeforeTheFirstKeyFrameIsNoError)
{
    void *h = AddReader();
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Read(h, POSITION_POLICY_LAST_IFRAME, 0).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(150, VS_FRAME_P, 1), 0);
    EXPECT_EQ(Read(h, POSITION_POLICY_LAST_IFRAME, 0).ret, (int)VS_BUF_ERR_NO_FRAME);
    int type = -1;
    EXPECT_EQ(VS_BUF_GetNextFrameType(h, POSITION_POLICY_LAST_IFRAME, 0, &type, 0), (int)VS_BUF_ERR_NO_FRAME);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    setenv("CAMAPP_LOG_LEVEL", "debug", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Read(h, POSITION_POLICY_LAST_IFRAME, 0).ret, (int)VS_BUF_ERR_NO_FRAME);
    const std::string debug = testing::internal::GetCapturedStdout();
    unsetenv("CAMAPP_LOG_LEVEL");
    EXPECT_NE(debug.find("BUF_GetDataPoint failed 1"), std::string::npos) << debug;

    ASSERT_EQ(WriteVideo(150, VS_FRAME_I, 2), 0);
    ExpectFrame(Read(h, POSITION_POLICY_LAST_IFRAME, 0), VS_FRAME_I, 150, 2);
}

// A key-frame join once the writer has gone round the ring, by a reader that
// last saw the writer long ago (or never): it reads the newest key frame's
// group once, up to the writer, and then waits for the next frame. The
// records' sizes change so that a read past the writer meets last lap's
// bytes off their record boundaries.
struct JoinCase {
    const char *name;
    uint32_t frames; // written before the join
    bool readBefore; // the reader read the first frame, then idled
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class VsBufJoin : public VsBufTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(VsBufJoin, ReadsTheNewestGroupOnceThenWaitsForTheWriter)
{
    const JoinCase &c = GetParam();
    auto len = [](uint64_t i) { return 96 + (uint32_t)(i * 40 % 136); };
    auto type = [](uint64_t i) { return i % 5 ? VS_FRAME_P : VS_FRAME_I; };
    void *h = AddReader();
    uint64_t i = 0;
    if (c.readBefore) {
        ASSERT_EQ(WriteVideo(len(i), type(i), i), 0);
        ExpectFrame(Read(h), VS_FRAME_I, len(i), i);
        i++;
    }
    for (; i < c.frames; i++)
        ASSERT_EQ(WriteVideo(len(i), type(i), i), 0);
    uint64_t key = (c.frames - 1) / 5 * 5;
    ExpectFrame(Read(h, POSITION_POLICY_LAST_IFRAME), VS_FRAME_I, len(key), key);
    for (uint64_t p = key + 1; p < c.frames; p++)
        ExpectFrame(Read(h), VS_FRAME_P, len(p), p);
    EXPECT_EQ(Read(h).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(len(i), type(i), i), 0);
    ExpectFrame(Read(h), type(i), len(i), i);
}

const JoinCase kJoins[] = {
    {"fresh_second_cycle", 30, false},
    {"fresh_fifth_cycle", 118, false},
    {"idle_since_first_cycle", 30, true},
    {"idle_for_several_cycles", 118, true},
};

INSTANTIATE_TEST_SUITE_P(Cycles, VsBufJoin, ::testing::ValuesIn(kJoins),
                         [](const ::testing::TestParamInfo<JoinCase> &info) { return info.param.name; });

// A reader the writer lapped resumes at the writer, and its video at the
// next key frame: the other frames before it lack their references. Audio
// still comes meanwhile.
TEST_F(VsBufTest, LappedReaderResumesAtTheWritersNextKeyFrame)
{
    void *slow = AddReader();
    ASSERT_EQ(WriteVideo(40, VS_FRAME_I, 0), 0);
    ExpectFrame(Read(slow), VS_FRAME_I, 40, 0);
    // Twice round the ring and past the reader: its old bytes are gone.
    for (uint64_t pts = 1; pts < 40; pts++)
        ASSERT_EQ(WriteVideo(200, VS_FRAME_P, pts), 0);
    EXPECT_EQ(Read(slow).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 500), 0);
    ASSERT_EQ(WriteAudio(320, 501), 0);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 502), 0);
    ExpectFrame(Read(slow), VS_FRAME_AUDIO, 320, 501);
    EXPECT_EQ(Read(slow).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 503), 0);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_I, 504), 0);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 505), 0);
    int type = -1;
    ASSERT_EQ(MID_STREAM_Get_Next_FrameType(slow, &type), 0);
    EXPECT_EQ(type, VS_FRAME_I);
    ExpectFrame(Read(slow), VS_FRAME_I, 40, 504);
    ExpectFrame(Read(slow), VS_FRAME_P, 40, 505);

    // A reader added now starts at offset 0 of cycle 0, overwritten long ago:
    // it must not be served those bytes, nor a frame before a key frame.
    void *fresh = AddReader();
    EXPECT_EQ(Read(fresh).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 506), 0);
    EXPECT_EQ(Read(fresh).ret, (int)VS_BUF_ERR_NO_FRAME);
    // Placed where its caller asks, it reads from there.
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 507), 0);
    ASSERT_EQ(Read(fresh, POSITION_POLICY_WRITER).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 508), 0);
    ExpectFrame(Read(fresh), VS_FRAME_P, 40, 508);
}

TEST_F(VsBufTest, FreshReaderInTheSecondCycleSkipsOverwrittenBytes)
{
    // Fill a little more than one ring: offset 0 holds cycle-1 bytes.
    for (uint64_t pts = 0; pts < 30; pts++)
        ASSERT_EQ(WriteVideo(150, pts % 10 ? VS_FRAME_P : VS_FRAME_I, pts), 0);
    void *h = AddReader();
    Frame f = Read(h);
    EXPECT_EQ(f.ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(150, VS_FRAME_P, 30), 0);
    ASSERT_EQ(WriteVideo(150, VS_FRAME_I, 31), 0);
    ExpectFrame(Read(h), VS_FRAME_I, 150, 31);
}

TEST_F(VsBufTest, GarbageBetweenKeyFramesIsSkipped)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 0), 0);
    Frame first = Read(h);
    ASSERT_EQ(first.ret, 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_P, 1), 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 2), 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_P, 3), 0);
    // Frame 1's header spoiled: the reader resumes at frame 2, the newest key frame.
    memset(first.data + 104, 'x', 8);
    ExpectFrame(Read(h), VS_FRAME_I, 100, 2);
    ExpectFrame(Read(h), VS_FRAME_P, 100, 3);
}

// Garbage also where the newest key frame was: the read fails rather than
// looping, and the reader is whole again at the next key frame.
TEST_F(VsBufTest, GarbageAtTheNewestKeyFrameFailsTheRead)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 0), 0);
    Frame first = Read(h);
    ASSERT_EQ(first.ret, 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_P, 1), 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 2), 0);
    memset(first.data + 104, 'x', 8);
    memset(first.data + 240, 'x', 8);
    EXPECT_EQ(Read(h).ret, (int)VS_BUF_ERR_READ);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 4), 0);
    ExpectFrame(Read(h, POSITION_POLICY_LAST_IFRAME), VS_FRAME_I, 100, 4);
}

// The validity check after use tells a consumer that the writer came round
// to the frame it held, also while the capture thread is copying into it.
TEST_F(VsBufTest, CheckAfterUseSeesTheWriterLapTheFrame)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(500, VS_FRAME_I, 0), 0);
    Frame f = Read(h);
    ASSERT_EQ(f.ret, 0);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), 0);
    // Up to 80 bytes before the end: the frame at offset 0 is still whole.
    uint64_t pts = 1;
    for (; pts <= 15; pts++)
        ASSERT_EQ(WriteVideo(200, VS_FRAME_P, pts), 0);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), 0);
    uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, 1000);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), (int)VS_BUF_ERR_FRAME_LAPPED);
    ASSERT_EQ(VS_BUF_ReleaseWriteMemPos(0, 0, VS_FRAME_P, 1000, pts, &dt), 0);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), (int)VS_BUF_ERR_FRAME_LAPPED);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(nullptr), (int)VS_BUF_ERR_PARAM);
}

// A frame overwritten while the consumer used it is dropped by the consumer,
// so the frames after it, though still whole, lack a reference: the reader
// resumes at the next key frame.
TEST_F(VsBufTest, FrameOverwrittenInUseHoldsBackTheFramesAfterIt)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(1000, VS_FRAME_I, 0), 0); // offsets 0..1032
    ExpectFrame(Read(h), VS_FRAME_I, 1000, 0);
    ASSERT_EQ(WriteVideo(1000, VS_FRAME_P, 1), 0);
    ASSERT_EQ(WriteVideo(1000, VS_FRAME_P, 2), 0);
    ASSERT_EQ(WriteVideo(800, VS_FRAME_P, 3), 0);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_P, 4), 0);
    // A filler, and frame 5 over the start of frame 0 only.
    ASSERT_EQ(WriteVideo(100, VS_FRAME_P, 5), 0);
    EXPECT_EQ(MID_STREAM_Check_OneFrame(h), (int)VS_BUF_ERR_FRAME_LAPPED);
    EXPECT_EQ(Read(h).ret, (int)VS_BUF_ERR_NO_FRAME);
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 6), 0);
    ExpectFrame(Read(h), VS_FRAME_I, 100, 6);
}

// Readers racing an unthrottled writer round a small ring: every frame the
// check after use passes is whole; the others are reported torn.
TEST_F(VsBufTest, FramesPassingTheCheckAreNeverTorn)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> whole{0}, torn{0}, corrupt{0};
    std::vector<std::thread> readerThreads;
    for (int r = 0; r < 3; r++) {
        void *h = AddReader();
        readerThreads.emplace_back([&, h] {
            std::vector<uint8_t> copy;
            while (!stop) {
                Frame f = Read(h);
                if (f.ret != 0) {
                    std::this_thread::yield();
                    continue;
                }
                copy.assign(f.data, f.data + f.len);
                if (MID_STREAM_Check_OneFrame(h) != 0) {
                    torn++;
                    continue;
                }
                whole++;
                if (copy != Payload(f.len, (uint32_t)f.pts))
                    corrupt++;
            }
        });
    }
    // Until the readers have had a fair number of whole frames too.
    for (uint64_t i = 0; i < 500000 && (i < 20000 || whole < 100); i++) {
        if (WriteVideoInPlace(200 + (uint32_t)(i % 7) * 90, i % 25 ? VS_FRAME_P : VS_FRAME_I, i) != 0) {
            ADD_FAILURE() << "write " << i;
            break;
        }
        if (i % 100 == 0)
            std::this_thread::yield();
    }
    stop = true;
    for (auto &t : readerThreads)
        t.join();
    EXPECT_EQ(corrupt, 0u) << whole << " whole, " << torn << " torn";
    EXPECT_GT(whole, 0u);
}

// A reader of the stream joining at the newest key frame waits for the
// encoder's first one, passing over what comes before it, as it waits for a
// frame: the first read of a recorder that starts with the encoder. Each
// write comes only once both reads are seen waiting (a read that did not
// wait has returned by then, with what it took), and the key frame only
// once each has made a try after the delta frame was written.
TEST_F(VsBufTest, GetOneFrameJoiningAtAKeyFrameWaitsForTheFirst)
{
    void *viaStream = AddReader(), *viaRing = AddReader();
    ASSERT_EQ(WriteVideo(40, VS_FRAME_P, 1), 0);
    Frame stream, ring;
    {
        WatchedCall streamRead([&] {
            stream.ret = MID_STREAM_Get_OneFrame(viaStream, POSITION_POLICY_LAST_IFRAME, 0, &stream.data, &stream.len,
                                                 &stream.type, &stream.pts);
        });
        WatchedCall ringRead([&] {
            ring.ret = VS_BUF_GetFramePtr(viaRing, POSITION_POLICY_LAST_IFRAME, 0, &ring.type, &ring.data, nullptr,
                                          &ring.len, &ring.pts, &ring.seq, nullptr, nullptr, 1);
        });
        // However the case ends, the reads get their key frame and end.
        bool keyWritten = false;
        auto writeKey = [&] {
            keyWritten = true;
            return WriteVideo(64, VS_FRAME_I, 3);
        };
        OnScopeExit release([&] {
            if (!keyWritten)
                writeKey();
        });
        const std::array<WatchedCall *, 2> reads{&streamRead, &ringRead};
        for (WatchedCall *read : reads)
            ASSERT_TRUE(WaitUntil([read] { return read->DoneOrPausing(); }));
        ASSERT_FALSE(streamRead.Done()) << "returned with a delta frame there only";
        ASSERT_FALSE(ringRead.Done()) << "returned with a delta frame there only";
        ASSERT_EQ(WriteVideo(48, VS_FRAME_P, 2), 0);
        for (WatchedCall *read : reads)
            ASSERT_TRUE(WaitUntil(read->TriedAgain()));
        ASSERT_FALSE(streamRead.Done()) << "took the delta frame written while it waited";
        ASSERT_FALSE(ringRead.Done()) << "took the delta frame written while it waited";
        ASSERT_EQ(writeKey(), 0);
    }
    ExpectFrame(stream, VS_FRAME_I, 64, 3);
    ExpectFrame(ring, VS_FRAME_I, 64, 3);
}

// A read with nothing there waits for the next whole frame, and the peek
// with waiting likewise. The frame is written only once the call is seen
// waiting: a call that did not wait has returned by then, however late its
// thread began.
TEST_F(VsBufTest, GetOneFrameWaitsForAWholeFrame)
{
    void *h = AddReader();
    Frame got;
    {
        WatchedCall read([&] { got.ret = MID_STREAM_Get_OneFrame(h, 0, 0, &got.data, &got.len, &got.type, &got.pts); });
        bool written = false;
        auto write = [&] {
            written = true;
            return WriteVideo(64, VS_FRAME_I, 7);
        };
        OnScopeExit release([&] {
            if (!written)
                write();
        });
        ASSERT_TRUE(WaitUntil([&] { return read.DoneOrPausing(); }));
        ASSERT_FALSE(read.Done()) << "returned with no frame there";
        ASSERT_EQ(write(), 0);
    }
    ExpectFrame(got, VS_FRAME_I, 64, 7);

    int peeked = -1, type = -1;
    {
        WatchedCall peek([&] { peeked = MID_STREAM_Get_Next_FrameType(h, &type); });
        bool written = false;
        auto write = [&] {
            written = true;
            return WriteAudio(320, 8);
        };
        OnScopeExit release([&] {
            if (!written)
                write();
        });
        ASSERT_TRUE(WaitUntil([&] { return peek.DoneOrPausing(); }));
        ASSERT_FALSE(peek.Done()) << "returned with no frame there";
        ASSERT_EQ(write(), 0);
    }
    ASSERT_EQ(peeked, 0);
    EXPECT_EQ(type, VS_FRAME_AUDIO);
    // The peek left the frame to be read.
    ExpectFrame(Read(h), VS_FRAME_AUDIO, 320, 8);
}

TEST_F(VsBufTest, CopyingRead)
{
    void *h = AddReader();
    ASSERT_EQ(WriteVideo(100, VS_FRAME_I, 0), 0);
    ASSERT_EQ(WriteVideo(30, VS_FRAME_P, 1), 0);
    uint8_t dst[64];
    uint32_t len = sizeof(dst);
    int type;
    EXPECT_EQ(VS_BUF_GetFrame(h, 0, 0, &type, dst, &len, nullptr, nullptr, 0), -1);
    len = sizeof(dst);
    ASSERT_EQ(VS_BUF_GetFrame(h, 0, 0, &type, dst, &len, nullptr, nullptr, 0), 0);
    EXPECT_EQ(len, 30u);
    EXPECT_EQ(memcmp(dst, Payload(30, 1).data(), 30), 0);
    len = 8;
    EXPECT_EQ(VS_BUF_GetFrame(h, 0, 0, &type, dst, &len, nullptr, nullptr, 0), (int)VS_BUF_ERR_PARAM);
}

TEST_F(VsBufTest, RefusedCalls)
{
    // Missing stream: handle untouched.
    void *h = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(MID_STREAM_Add_Reader(1, &h), (int)VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(h, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(MID_STREAM_Add_Reader(6, &h), (int)VS_BUF_ERR_PARAM);

    // Eight readers; the ninth gets -1 and a null handle.
    for (int i = 0; i < 8; i++)
        AddReader();
    VsReaderInfo before = *static_cast<VsReaderInfo *>(readers[3]);
    void *ninth = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(MID_STREAM_Add_Reader(0, &ninth), -1);
    EXPECT_EQ(ninth, nullptr);
    EXPECT_EQ(memcmp(&before, readers[3], sizeof(before)), 0);

    // A record whose buffer index is out of range touches no buffer.
    VsReaderInfo bogus = {6, 0, 0, 0};
    EXPECT_EQ(Read(&bogus).ret, (int)VS_BUF_ERR_READ);
    EXPECT_EQ(Read(readers[0], 5).ret, (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(MID_STREAM_Del_Reader(nullptr), (int)VS_BUF_ERR_PARAM);

    EXPECT_EQ(VS_BUF_Create(0, 6, kBlock, kBlocks), (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(VS_BUF_Create(0, 0, kBlock, kBlocks), (int)VS_BUF_ERR_EXIST);
    EXPECT_EQ(VS_BUF_Create(0, 1, 0, kBlocks), (int)VS_BUF_ERR_CREATE);
    EXPECT_EQ(VS_BUF_WriteFrame(0, 2, 1, nullptr, 0, 0, nullptr), (int)VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(VS_BUF_WriteFrame(0, 7, 1, nullptr, 0, 0, nullptr), (int)VS_BUF_ERR_PARAM);
    std::vector<uint8_t> big(kTotal);
    EXPECT_EQ(VS_BUF_WriteFrame(0, 0, 1, big.data(), (int)kTotal, 0, &dt), (int)VS_BUF_ERR_PARAM);
    EXPECT_EQ(VS_BUF_GetWriteMemPos(0, 0, (int)kTotal), nullptr);
    // The refused zero-copy write left the buffer unlocked.
    ASSERT_EQ(WriteVideoInPlace(16, VS_FRAME_I, 1), 0);
    EXPECT_EQ(VS_BUF_GetBufSize(0, 3), 0u);
    EXPECT_EQ(VS_BUF_GetBufIndex(readers[0]), 0);
}

} // namespace
