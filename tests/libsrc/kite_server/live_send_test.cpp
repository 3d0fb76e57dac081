// The live sending thread over two in-process AV endpoints: frames of a
// reader of the test's own go out on the server channel, and a viewer takes
// them as the app does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KiteAV_legacy.h"
#include "av_test_util.h"
#include "kite_internal.h"
#include "le_bytes.h"

namespace {

// Groups of ten frames, the first a key frame, each frame carrying its
// sequence number in its first four bytes; one frame every 15 ms at the
// most: below 640 KB a second.
constexpr uint32_t kGroup = 10;
constexpr uint32_t kKeyBytes = 24000, kOtherBytes = 8000;

int ReadFrame(void *, int, int, uint8_t **data, uint32_t *len, int *type, uint64_t *pts, uint32_t *seq)
{
    static std::vector<uint8_t> frame; // only the sending thread reads
    static uint32_t next = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const bool key = next % kGroup == 0;
    frame.assign(key ? kKeyBytes : kOtherBytes, uint8_t(next));
    LePut32(frame.data(), next);
    *data = frame.data();
    *len = uint32_t(frame.size());
    *type = key ? 0 : 1;
    *pts = 0;
    *seq = next++;
    return 0;
}

int NoCommand(int, const void *, int, int, KiteSessionClient *) { return 0; }
int NoRelease(void *) { return 0; }

class LiveSend : public AvPair {
protected:
    void TearDown() override
    {
        if (session != nullptr) {
            // The sending thread ends and lets go of the session first.
            session->isVideoThreadExe = 0;
            kite::WaitWorkers();
            EXPECT_EQ(session->owners, 1);
            kite::SessionRelease(session);
        }
        AvPair::TearDown();
    }

    // Arms live view of server's channel for a session of the test's own.
    void StartLive()
    {
        ASSERT_EQ(Kite_SetCallback(NoCommand, ReadFrame), 1);
        kite::gDelReader = NoRelease;
        session = new KiteSessionClient;
        session->channels = new KiteAvChannel[1];
        session->channelCount = 1;
        session->channels[0].avIndex = server;
        session->sID = 0;
        session->Count = 1;
        kite::SessionHold(session);
        static int reader;
        KiteFrameInfo info{};
        Kite_StartSteamOut(server, session, &reader, info, info);
    }

    KiteSessionClient *session = nullptr;
};

// The viewer acknowledges nothing: the resend buffer only fills. With a
// megabyte of it and less than that offered a second, a statistics record
// begins while it is between half and full, and the adaptive level asks for
// a clean before the buffer refuses a frame: the AV layer then holds every
// frame until the sender resets the buffer. The stream must go on, each run
// of frames starting at a key frame.
TEST_F(LiveSend, CleanRequestOfTheAdaptiveLevelResetsTheBufferAndTheViewResumesAtAKeyFrame)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    AvSimDropIf([](int from, const uint8_t *p, int len) {
        return from == 1 && len >= AV_LEGACY_HEADER_SIZE && p[1] == AVT_ACK;
    });
    avServSetResendSize(server, 1024);
    ASSERT_EQ(avASLSetting(server, 1, 3, 50, 5, 3, 50, 0), 0);
    StartLive();
    // The clean comes before frame 107 (a full megabyte): a key frame past
    // 300 lies well after it. Without the reset the viewer waits in vain.
    auto seq = [](const Received &r) -> uint32_t { return r.data.size() >= 4 ? LeGet32(r.data.data()) : 0; };
    auto got = ReadFrames([&](const std::vector<Received> &sofar, Idle idle) {
        return (!sofar.empty() && seq(sofar.back()) >= 300 && seq(sofar.back()) % kGroup == 0) ||
               idle >= std::chrono::seconds(20);
    });
    ASSERT_FALSE(got.empty());
    EXPECT_GE(seq(got.back()), 300u) << got.size() << " frames";
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_GE(got[i].result, 0) << "read " << i;
        const uint32_t n = seq(got[i]);
        EXPECT_EQ(got[i].data.size(), n % kGroup == 0 ? kKeyBytes : kOtherBytes) << "frame " << n;
        // Every run of frames begins at a key frame.
        if (i == 0 || n != seq(got[i - 1]) + 1) {
            EXPECT_EQ(n % kGroup, 0u) << "frame " << n << (i > 0 ? " after " + std::to_string(seq(got[i - 1])) : "");
        }
    }
}

} // namespace
