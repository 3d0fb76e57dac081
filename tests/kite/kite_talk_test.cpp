// Talk-back and voice prompts sharing the speaker: a viewer talks over the
// simulated session (the device's talk-back client on the speaker channel,
// the viewer's AV server sending A-law frames), a fence prompt comes while it
// does, and the host speaker's WAV file shows what reached the speaker.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "AlarmPush.h"
#include "VoicePrompt.h"
#include "av_sim_link.h"
#include "kite_cmd_fixture.h"
#include "sleep.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSpeakerChannel = 1;
constexpr int kFrame = 160; // bytes, and samples once decoded
constexpr size_t kPromptBytes = 4000;

class TalkBack : public KiteCmdTest {
protected:
    // The command channel's two ends, and two viewers' talk-back channels.
    TalkBack() { avChannels = 6; }
    void SetUp() override
    {
        KiteCmdTest::SetUp();
        // The test owns the session record: the talk-back thread's release
        // must not free it.
        session.owners = 1;
        WriteFile(Path("/data/config/fence_enter.g711a"), std::string(kPromptBytes, '\x55'));
    }
    void TearDown() override
    {
        StopViewer();
        KiteCmdTest::TearDown();
    }

    // The viewer's side of talk-back: serves its speaker channel and sends
    // one frame every 20 ms until stopped.
    void StartViewer(uint32_t speakerChannel = kSpeakerChannel)
    {
        viewers.emplace_back([this, speakerChannel] {
            int resend = 0;
            const int av = avServStart3(1, AnyAccount, 10, 0, uint8_t(speakerChannel), &resend);
            if (av < 0)
                return;
            const std::vector<uint8_t> frame(kFrame, 0x2A);
            const KiteFrameInfo info = KiteMakeFrameInfo(KITE_CODEC_G711A, 2, 0, 0);
            while (talking)
                if (silent || avSendAudioData(av, frame.data(), kFrame, info.bytes, sizeof info.bytes) == 0)
                    MsSleep(20);
            avServStop(av);
        });
    }
    void StopViewer()
    {
        talking = false;
        for (std::thread &v : viewers)
            if (v.joinable())
                v.join();
    }
    // Samples in the speaker WAV so far.
    size_t SpeakerSamples() const
    {
        std::error_code ec;
        const auto size = fs::file_size(Path("/tmp/speaker.wav"), ec);
        return ec || size < 44 ? 0 : size_t((size - 44) / 2);
    }
    // Whether the speaker plays at least samples more than from within waitMs.
    bool SpeakerGrows(size_t from, size_t samples, int waitMs = 10000) const
    {
        for (int i = 0; i < waitMs / 20; i++) {
            if (SpeakerSamples() >= from + samples)
                return true;
            MsSleep(20);
        }
        return false;
    }
    void Speak(uint32_t code) { Run(code, Le32Bytes({kSpeakerChannel})); }
    // Waits for the talk-back receive thread of s to let the session go.
    static void WaitTalkEnded(KiteSessionClient &s)
    {
        for (int i = 0; i < 500 && s.owners != 1; i++)
            MsSleep(20);
        EXPECT_EQ(s.owners, 1);
    }
    // Ends talk-back and waits for its receive thread to end.
    void StopTalk()
    {
        Speak(0x351);
        WaitTalkEnded(session);
    }
    // Whether a whole prompt plays on the speaker now.
    bool PromptPlaysWhole()
    {
        const size_t before = SpeakerSamples();
        Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 0);
        return SpeakerSamples() == before + kPromptBytes;
    }

    static int AnyAccount(char *, char *) { return 1; }

    std::atomic<bool> talking{true};
    // The viewers send nothing while set, their channels staying open: a
    // viewer killed while it talks, whose session has not timed out yet.
    std::atomic<bool> silent{false};
    std::vector<std::thread> viewers;
};

// A fence prompt while the viewer talks is skipped and the viewer's voice
// goes on; once talk-back stops, prompts play again.
TEST_F(TalkBack, FencePromptDuringTalkBackLeavesTheSpeakerToTheViewer)
{
    StartViewer();
    Speak(0x350);
    ASSERT_TRUE(SpeakerGrows(0, 10 * kFrame)) << "no talk-back reached the speaker";
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);

    EXPECT_EQ(Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 100000), 0);
    EXPECT_TRUE(SpeakerGrows(SpeakerSamples(), 10 * kFrame)) << "talk-back went silent after the prompt";

    StopTalk();
    StopViewer();
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    const size_t before = SpeakerSamples();
    EXPECT_EQ(Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 0), 0);
    EXPECT_EQ(SpeakerSamples(), before + kPromptBytes);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
}

// A viewer whose session drops while it talks never sends the stop: its
// receive thread ends on the lost session and lets the speaker go, so the
// alarm sounds come back and the next prompt plays whole.
TEST_F(TalkBack, SessionLostWithoutStopLeavesTheSpeakerToPrompts)
{
    StartViewer();
    Speak(0x350);
    ASSERT_TRUE(SpeakerGrows(0, 10 * kFrame)) << "no talk-back reached the speaker";
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 1);
    AvSimClose();
    StopViewer();
    WaitTalkEnded(session);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 0);
    EXPECT_TRUE(PromptPlaysWhole());
}

// A viewer killed while it talks sends no stop, and its session lives on
// until it times out: once no talk came for KITE_TALK_SILENCE_MS the receive
// thread lets the speaker go and the alarm sounds come back; a shorter pause
// keeps the speaker for the viewer.
TEST_F(TalkBack, SilentViewerLetsTheSpeakerGoAfterTheSilenceLimit)
{
    using namespace std::chrono;
    StartViewer();
    Speak(0x350);
    ASSERT_TRUE(SpeakerGrows(0, 10 * kFrame)) << "no talk-back reached the speaker";
    silent = true;
    MsSleep(KITE_TALK_SILENCE_MS / 2);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0) << "a pause let the speaker go";
    silent = false;
    ASSERT_TRUE(SpeakerGrows(SpeakerSamples(), 10 * kFrame)) << "the voice did not come back after the pause";

    silent = true;
    const auto killed = steady_clock::now();
    WaitTalkEnded(session);
    const auto held = steady_clock::now() - killed;
    printf("speaker let go %.1f s after the viewer fell silent\n", duration<double>(held).count());
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 0);
    EXPECT_TRUE(PromptPlaysWhole());
    EXPECT_GE(held, milliseconds(KITE_TALK_SILENCE_MS - 100));
}

// A start while the talk-back is open (an app repeats it) is the same talk:
// the voice goes on and the speaker stays held until the one stop.
TEST_F(TalkBack, RepeatedStartKeepsTheOneTalk)
{
    StartViewer();
    Speak(0x350);
    ASSERT_TRUE(SpeakerGrows(0, 10 * kFrame)) << "no talk-back reached the speaker";
    Speak(0x350);
    EXPECT_TRUE(SpeakerGrows(SpeakerSamples(), 50 * kFrame)) << "the voice stopped after the repeated start";
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);
    EXPECT_EQ(session.owners, 2) << "one receive thread holds the session";
    StopTalk();
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    EXPECT_TRUE(PromptPlaysWhole());
}

// Two viewers talk at once: the first to stop leaves the speaker open for the
// second, whose voice goes on; prompts play again once both stopped.
TEST_F(TalkBack, FirstOfTwoTalkersToStopLeavesTheSpeakerToTheOther)
{
    KiteAvChannel otherChannel;
    otherChannel.avIndex = server + 1; // an entry of its own; no command goes out on it
    KiteSessionClient other;
    other.sID = 0;
    other.channelCount = 1;
    other.channels = &otherChannel;
    other.owners = 1;
    constexpr uint32_t kOtherSpeaker = kSpeakerChannel + 1;
    StartViewer();
    Speak(0x350);
    ASSERT_TRUE(SpeakerGrows(0, 10 * kFrame)) << "no talk-back reached the speaker";
    StartViewer(kOtherSpeaker);
    uint8_t start[4] = {kOtherSpeaker, 0, 0, 0};
    Kite_RunCmd(otherChannel.avIndex, start, sizeof start, 0x350, &other);
    ASSERT_TRUE(SpeakerGrows(SpeakerSamples(), 20 * kFrame)) << "no talk-back reached the speaker";

    StopTalk();
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);
    EXPECT_TRUE(SpeakerGrows(SpeakerSamples(), 10 * kFrame)) << "the second viewer's voice stopped with the first";

    Kite_RunCmd(otherChannel.avIndex, start, sizeof start, 0x351, &other);
    WaitTalkEnded(other);
    StopViewer();
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    EXPECT_TRUE(PromptPlaysWhole());
}

// A prompt that is still playing when the viewer starts talking ends without
// closing the speaker under the talk-back.
TEST_F(TalkBack, PromptPlayingWhenTalkBackStartsDoesNotEndIt)
{
    // Longer than talk-back's start waits for a playing prompt.
    std::jthread prompt([] { Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 3500000); });
    ASSERT_TRUE(SpeakerGrows(0, kPromptBytes)) << "the prompt did not play";
    StartViewer();
    Speak(0x350);
    prompt.join();
    EXPECT_TRUE(SpeakerGrows(SpeakerSamples(), 10 * kFrame)) << "talk-back went silent when the prompt ended";
    StopTalk();
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
}

} // namespace
