// The per-second statistics rings of a channel and the adaptive stream level
// they drive in the video sender: a bare started server channel over the
// simulated session, whose ring the test ages instead of waiting.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "KiteAV_object.h"
#include "av_sim_link.h"
#include "le_bytes.h"

namespace {

class AvBareServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        AvSimStart(AvSimConfig{});
        ASSERT_EQ(avInitialize(2), 2);
        ASSERT_EQ(IKiteAVNew(3, 1, 0, 0, &av), 0);
        avConnectionLock(av);
        ASSERT_EQ(avChannelReset(av), 0);
        av->sid = 0;
        av->server = 1;
        av->resendOn = 1;
        av->started = 1;
        av->startAccepted = 1;
        av->startResult = 0;
        av->videoResendWait = 50;
        AddOpCodeSupport(&av->peerBitmap, AVT_RESET);
        avConnectionUnlock(av);
    }
    void TearDown() override
    {
        if (av)
            IKiteAVDelete(av);
        avDeInitialize();
        AvSimStop();
    }

    // The channel's times stand still between the test's steps: the time
    // that passed since the last step (a second and more on a loaded machine)
    // is added to them before the next one, so only Age and the calls' own
    // time (a few ms, as on the camera) make them older.
    void Hold()
    {
        const uint32_t now = avNowMs();
        Shift(now - heldAt);
        heldAt = now;
    }
    // Moves the channel's times ms into the past.
    void Age(uint32_t ms)
    {
        Hold();
        Shift(0u - ms);
    }
    // Adds ms to every time the channel keeps: its statistics records, the
    // sender's noted time and the adaptive level's moments.
    void Shift(uint32_t ms)
    {
        auto shift = [ms](uint32_t t) { return t != 0 ? t + ms : 0u; };
        for (AvStatsRing *ring : {&av->serverStats, &av->clientStats}) {
            for (auto &rec : ring->records) {
                for (int field : {0, 4})
                    LePut32(rec + field, shift(LeGet32(rec + field)));
            }
        }
        av->aslNotedMs = shift(av->aslNotedMs);
        if (av->asl != nullptr) {
            av->asl->last_change_ms = shift(av->asl->last_change_ms);
            av->asl->good_since_ms = shift(av->asl->good_since_ms);
        }
    }
    const uint8_t *Current(AvStatsRing &ring) { return ring.records[ring.index]; }

    // One of the channel's calls, as a step: held before, and the time it
    // took counted.
    template <class Call>
    auto Step(Call call)
    {
        Hold();
        auto r = call();
        heldAt = avNowMs();
        return r;
    }
    bool Add(int kind, uint32_t bytes)
    {
        return Step([&] { return avStatsAdd(av, kind, bytes); });
    }
    uint32_t SentBytes(uint32_t windowMs, int minRecords)
    {
        return Step([&] { return avStatsSentBytes(av, windowMs, minRecords); });
    }
    AslSlot SlotAgo(uint32_t agoMs)
    {
        return Step([&] { return avStatsSlotAgo(av, agoMs); });
    }
    int Send(uint32_t size)
    {
        std::vector<uint8_t> frame(size, 0x5a);
        return Step([&] { return av->sendFrame(av, 0, frame.data(), int(size), nullptr, 0); });
    }
    int SetAsl(std::vector<uint32_t> values)
    {
        values.insert(values.begin(), uint32_t(4 * (values.size() + 1)));
        return Step([&] { return av->setOption(av, 2, values.data(), int(4 * values.size())); });
    }
    int Level()
    {
        uint32_t rec[2] = {8, 0};
        const int r = Step([&] { return av->getInfo(av, 0, rec, 8); });
        return r < 0 ? r : int(rec[1]);
    }

    IKiteAV *av = nullptr;
    uint32_t heldAt = avNowMs();
};

TEST_F(AvBareServer, ServerRingMovesOncePerSecondOnFrameKindsOnly)
{
    EXPECT_FALSE(Add(1, 1000)); // the first write fills the header
    EXPECT_EQ(av->serverStats.count, 10);
    EXPECT_EQ(av->serverStats.recordSize, 60u);
    EXPECT_FALSE(Add(2, 1048));
    EXPECT_FALSE(Add(14, 40));
    EXPECT_FALSE(Add(14, 7));
    Age(1000);
    // Other kinds keep adding to the old record however old it is.
    EXPECT_FALSE(Add(2, 24));
    EXPECT_EQ(av->serverStats.index, 0);
    const uint8_t *r0 = Current(av->serverStats);
    EXPECT_EQ(LeGet32(r0 + 8), 1000u);  // kind 1 bytes
    EXPECT_EQ(LeGet32(r0 + 12), 1072u); // kind 2 bytes
    EXPECT_EQ(LeGet16(r0 + 44), 1);     // kind 1 count
    EXPECT_EQ(LeGet16(r0 + 56), 7);     // round-trip minimum
    EXPECT_EQ(LeGet16(r0 + 58), 40);    // and maximum
    EXPECT_EQ(LeGet32(r0 + 4), 0u);     // no end time while current

    EXPECT_TRUE(Add(1, 500));
    EXPECT_EQ(av->serverStats.index, 1);
    EXPECT_NE(LeGet32(av->serverStats.records[0] + 4), 0u); // the old record's end
    EXPECT_EQ(LeGet32(Current(av->serverStats) + 8), 500u);
    EXPECT_EQ(LeGet32(Current(av->serverStats) + 12), 0u);

    // Ten moves wrap the index and clear the reused record.
    for (int i = 0; i < 9; i++) {
        Age(1000);
        EXPECT_TRUE(Add(5, 10));
    }
    EXPECT_EQ(av->serverStats.index, 0);
    EXPECT_EQ(LeGet32(Current(av->serverStats) + 8), 0u);
    EXPECT_EQ(LeGet32(Current(av->serverStats) + 24), 10u); // kind 5 bytes
    EXPECT_EQ(LeGet16(Current(av->serverStats) + 46), 1);   // kind 5 count
}

TEST_F(AvBareServer, ClientRingMovesOnlyWhenThePeerReportsStatistics)
{
    Add(16, 1024);
    Age(2000);
    Add(28, 1024);
    EXPECT_EQ(av->clientStats.index, 0);
    EXPECT_EQ(av->clientStats.recordSize, 64u);
    EXPECT_EQ(LeGet32(Current(av->clientStats) + 8), 1024u);  // kind 16
    EXPECT_EQ(LeGet32(Current(av->clientStats) + 56), 1024u); // kind 28
    av->peerReportsStats = 1;
    Add(21, 160);
    EXPECT_EQ(av->clientStats.index, 1);
    EXPECT_EQ(LeGet32(Current(av->clientStats) + 28), 160u); // kind 21
    EXPECT_EQ(LeGet32(av->clientStats.records[0] + 4), 0u);  // the client ring keeps no end time
}

TEST_F(AvBareServer, SentBytesOverAWindowAndTheSlotOfAMomentAgo)
{
    // Three records of 1000, 2000 and 4000 frame bytes, a second apart; 3000
    // bytes waited for resend when the middle one ended.
    Add(1, 1000);
    Age(1000);
    Add(1, 2000);
    Age(1000);
    std::vector<uint8_t> stored(3000);
    KiteBlock *b = kite_block_Alloc(stored.data(), 3000, nullptr, 0);
    kite_block_FifoPut(av->resend, b);
    Add(1, 4000);
    Add(5, 800); // audio counts only in the newer dialect
    Age(200);

    EXPECT_EQ(SentBytes(5000, 3), 7000u);
    EXPECT_EQ(SentBytes(5000, 4), 0u); // fewer records than asked
    EXPECT_EQ(SentBytes(1500, 1), 6000u);
    EXPECT_EQ(SentBytes(0, 1), 4000u); // the current record always counts
    av->newerInForce = 1;
    EXPECT_EQ(SentBytes(0, 1), 4800u);
    av->newerInForce = 0;

    // 800 ms ago lies in the middle record (began 1200 ms ago, ended 200 ms
    // ago), 1500 ms ago in the first; the current record is no earlier slot.
    AslSlot s = SlotAgo(800);
    EXPECT_EQ(s.sent, 2000u);
    EXPECT_EQ(s.queued, 3000u);
    s = SlotAgo(1500);
    EXPECT_EQ(s.sent, 1000u);
    EXPECT_EQ(s.queued, 0u);
    s = SlotAgo(100);
    EXPECT_EQ(s.sent, 0u);
    s = SlotAgo(9000); // before the first record
    EXPECT_EQ(s.sent, 0u);
}

TEST_F(AvBareServer, AdaptiveLevelNeedsAServerWithResendAndValidSettings)
{
    EXPECT_EQ(Level(), AV_ER_BAD_ARGUMENT); // off until set
    uint32_t reset[2] = {8, 1};
    EXPECT_EQ(av->setOption(av, 1, reset, 8), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(SetAsl({1, 10, 50, 5, 3, 50, 2}), AV_ER_BAD_ARGUMENT); // clean condition above 9 s
    EXPECT_EQ(Level(), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(SetAsl({1, 3, 50, 5, 3, 50, 2}), 0);
    EXPECT_EQ(Level(), 2);
    EXPECT_EQ(av->setOption(av, 1, reset, 8), 0);
    EXPECT_EQ(Level(), 1);
    reset[1] = 5;
    EXPECT_EQ(av->setOption(av, 1, reset, 8), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(Level(), 1);
    uint32_t shortRecord[2] = {8, 1};
    EXPECT_EQ(av->setOption(av, 2, shortRecord, 8), AV_ER_BAD_ARGUMENT);

    av->resendOn = 0;
    EXPECT_EQ(Level(), AV_ER_BAD_ARGUMENT);
    av->resendOn = 1;
    av->transport->server = 0; // a client channel: the peer is the one that lacks it
    EXPECT_EQ(Level(), AV_ER_PEER_LACKS_OPCODE);
    EXPECT_EQ(SetAsl({1, 3, 50, 5, 3, 50, 2}), AV_ER_PEER_LACKS_OPCODE);
    av->transport->server = 1;
}

// The sender's clean cycle: a resend store past half its size asks for a
// clean, which holds every frame until the buffer reset; then the sender
// measures two records of sending and holds frames back until the store has
// drained to half of that.
TEST_F(AvBareServer, CleanRequestHoldsFramesUntilTheResetAndTheDrain)
{
    uint32_t kb[2] = {8, 16};
    ASSERT_EQ(av->setOption(av, 3, kb, 8), 0);
    ASSERT_EQ(SetAsl({1, 3, 50, 5, 3, 50, 1}), 0);
    ASSERT_EQ(Send(5000), 0);
    Age(1000);
    // The next record begins with this frame: 10000 of 16384 bytes wait.
    EXPECT_EQ(Send(5000), AV_ER_ASL_CLEAN_BUFFER);
    EXPECT_EQ(Level(), 4);
    EXPECT_EQ(Send(100), AV_ER_ASL_CLEAN_BUFFER);
    EXPECT_EQ(av->aslCleanState, 1);

    // The buffer reset, a moment later: the reply comes in while the reset waits.
    Age(100);
    auto reset = std::async(std::launch::async, [&] {
        AvBufferControl rec{sizeof(AvBufferControl), 0, 0};
        return av->bufferControl(av, &rec);
    });
    for (;;) {
        avConnectionLock(av);
        bool pending = av->videoResetPending != 0;
        if (pending) {
            uint8_t reply[24 + 20] = {};
            AvLegacyHeader h;
            h.type = AVT_RESET_REPLY;
            h.payloadLen = 20;
            avHeaderPut(reply, h);
            LeWriter(reply + 24, 20).u32(0).u32(av->videoEpoch).u32(av->audioEpoch).u32(7).u32(0);
            avHandlePacket(av, reply, sizeof reply);
        }
        avConnectionUnlock(av);
        if (pending)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(reset.get(), 0);
    EXPECT_EQ(av->aslCleanState, 2);
    EXPECT_EQ(av->videoSendNo, 7u);
    EXPECT_EQ(kite_block_FifoSize(av->resend), 0u);
    EXPECT_EQ(Level(), 4);

    // Measuring: frames flow until two records that began after the reset
    // are noted (2000 + 1500 bytes).
    EXPECT_EQ(Send(3000), 0);
    EXPECT_EQ(av->aslCleanState, 3);
    Age(1000);
    EXPECT_EQ(Send(2000), 0); // the current record began before the reset
    Age(1000);
    EXPECT_EQ(Send(1500), 0); // one record measured
    EXPECT_EQ(av->aslCleanState, 3);
    EXPECT_EQ(Send(1000), AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(av->aslCleanState, 4);
    EXPECT_EQ(av->aslNotedSize, 3500u);

    // Draining: held back while at least half the noted size waits.
    EXPECT_EQ(Send(1000), AV_ER_EXCEED_MAX_SIZE);
    kite_block_FifoEmpty(av->resend);
    EXPECT_EQ(Send(1000), 0);
    EXPECT_EQ(av->aslCleanState, 0);
}

TEST_F(AvBareServer, DisabledLevelLeavesTheSenderAlone)
{
    uint32_t kb[2] = {8, 16};
    ASSERT_EQ(av->setOption(av, 3, kb, 8), 0);
    ASSERT_EQ(Send(5000), 0);
    Age(1000);
    EXPECT_EQ(Send(5000), 0);
    EXPECT_EQ(av->aslCleanState, 0);
}

TEST(AvLog, AttributesOfTheAvChannel)
{
    EXPECT_EQ(AV_Set_Log_Attr(KiteLogAttr{nullptr, 6, 0, 0}), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(AV_Set_Log_Attr(KiteLogAttr{nullptr, 2, -1, 0}), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(AV_Set_Log_Attr(KiteLogAttr{nullptr, 2, 0, 0}), 0);
}

} // namespace
