#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AlarmPush.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "VoicePrompt.h"
#include "mid_audio.h"
#include "test_support.h"

namespace {

struct PathCase {
    unsigned prompt;
    unsigned language;
    const char *path;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << "prompt " << c.prompt << " language " << c.language; }

class PromptPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PromptPathTest, FolderOfTheLanguageOrTheAbsolutePath)
{
    runSystemCfg.DeviceInfo.Language = static_cast<uint8_t>(GetParam().language);
    char path[64] = "unchanged";
    Orv_PromptPath(GetParam().prompt, path, sizeof path);
    EXPECT_STREQ(path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Prompts, PromptPathTest,
                         ::testing::Values(PathCase{0, 0, "/app/home/Chinese/ap_start.g711a"},
                                           PathCase{3, 1, "/app/home/English/reset_ok_n_wait.g711a"},
                                           PathCase{10, 2, "/app/home/Japan/alarm_3.g711a"},
                                           PathCase{15, 1, "/app/home/English/switch_succeeded.g711a"},
                                           // No folder for another language: the bare file name.
                                           PathCase{0, 3, "ap_start.g711a"},
                                           // Absolute paths whatever the language.
                                           PathCase{11, 1, "/data/config/enter.g711a"},
                                           PathCase{14, 0, "/share/failed.g711a"},
                                           PathCase{18, 2, "/data/config/fence_linger.g711a"},
                                           // Unknown codes play an empty path.
                                           PathCase{19, 1, ""}, PathCase{1000, 1, ""}),
                         [](const ::testing::TestParamInfo<PathCase> &i) {
                             return "Prompt" + std::to_string(i.param.prompt) + "Language" +
                                    std::to_string(i.param.language);
                         });

class SpeakerTest : public TempRoot {};

// A prompt while the speaker is busy (talk-back) is dropped and leaves the
// speaker to its user; a played one frees it again.
TEST_F(SpeakerTest, BusySpeakerDropsThePromptAndAPlayedOneFreesIt)
{
    Orv_SetSpeakerMute(0);
    EXPECT_EQ(Orv_PlayAudioFile(PROMPT_SUCCESS, 0), 0);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);

    Orv_SetSpeakerMute(1);
    EXPECT_EQ(Orv_PlayAudioFile(PROMPT_SUCCESS, 0), 0);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
}

// Talkers (each app viewer, an NVR) share the speaker by counted holds: it
// stays open and in use, with the alarm sounds and the sound detection
// paused, until the last of them lets go, and a prompt meanwhile is skipped
// without closing it.
TEST_F(SpeakerTest, TalkersHoldTheSpeakerUntilTheLastLetsGo)
{
    WriteFile(Path("/data/config/fence_enter.g711a"), std::string(800, '\x55'));
    const std::vector<uint8_t> frame(AUDIO_TALK_FRAME_MAX, 0x2A);
    runVideoCfg.DetEnable.SoundDetEnable = 1;
    ALARM_SetIStopAlarmState(0);
    ASSERT_EQ(Orv_SpeakerHold(), 0);
    EXPECT_EQ(Orv_SpeakerHold(), 0); // open already: not opened twice
    EXPECT_EQ(Orv_SpeakerHold(), 0);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 1);
    EXPECT_EQ(runVideoCfg.DetEnable.SoundDetEnable, 0u);
    EXPECT_EQ(Orv_SpeakerRelease(), 0);
    EXPECT_EQ(Orv_SpeakerRelease(), 0);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 1) << "one talker still talks";

    EXPECT_EQ(Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 0), 0);
    EXPECT_EQ(Orv_PromptPlaying(), 0);
    EXPECT_EQ(MID_AUDIO_WriteFrame(frame.data(), int(frame.size())), 0);

    EXPECT_EQ(Orv_SpeakerRelease(), 0);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 0);
    EXPECT_EQ(runVideoCfg.DetEnable.SoundDetEnable, 1u);
    EXPECT_EQ(MID_AUDIO_WriteFrame(frame.data(), int(frame.size())), -1); // closed
    // Only the talk-back frame reached the speaker, not the skipped prompt.
    EXPECT_EQ(std::filesystem::file_size(Path("/tmp/speaker.wav")), 44 + 2 * frame.size());

    // A release without a hold does not count below none: the next hold
    // takes the speaker again.
    EXPECT_EQ(Orv_SpeakerRelease(), 0);
    EXPECT_EQ(Orv_SpeakerHold(), 0);
    EXPECT_EQ(MID_AUDIO_WriteFrame(frame.data(), int(frame.size())), 0);
    EXPECT_EQ(Orv_SpeakerRelease(), 0);
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
}

} // namespace
