// Sound level and noise rule, speaker (prompts, talk-back bounds).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "host_media.h"
#include "media_fixture.h"
#include "mid_audio.h"

namespace {

AUDIO_FRAME_S Frame(std::vector<int16_t> &pcm)
{
    AUDIO_FRAME_S f{};
    f.pu8VirAddr = reinterpret_cast<EI_U8 *>(pcm.data());
    f.u32Len = EI_U32(pcm.size() * 2);
    return f;
}

std::vector<int16_t> Sine(double amplitude)
{
    std::vector<int16_t> pcm(320);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(amplitude * std::sin(2 * M_PI * 400.0 * double(i) / 8000.0));
    return pcm;
}

// Samples in the speaker WAV, read through sox.
long SpeakerSamples(const std::string &wav)
{
    int status = -1;
    std::string out = RunCapture("sox --i -s '" + wav + "' 2>/dev/null", &status);
    return status == 0 ? atol(out.c_str()) : -1;
}

} // namespace

TEST(MediaSoundLevel, LevelsOfSilenceFullScaleAndTone)
{
    uint32_t db = 77;
    std::vector<int16_t> silent(320, 0);
    AUDIO_FRAME_S f = Frame(silent);
    EXPECT_EQ(MAI_Smart_NOISE_DetGetResults(nullptr, &f, &db), -1);
    EXPECT_EQ(db, 0u);

    std::vector<int16_t> full(320, 32767);
    f = Frame(full);
    EXPECT_EQ(MAI_Smart_NOISE_DetGetResults(nullptr, &f, &db), 0);
    EXPECT_EQ(db, 90u);

    std::vector<int16_t> tone = Sine(1414.2); // RMS 1000: 60 dB
    f = Frame(tone);
    EXPECT_EQ(MAI_Smart_NOISE_DetGetResults(nullptr, &f, &db), 0);
    EXPECT_NEAR(int(db), 60, 1);

    EXPECT_EQ(MAI_Smart_NOISE_DetGetResults(nullptr, nullptr, &db), -1);
    EXPECT_EQ(MAI_Smart_NOISE_DetGetResults(nullptr, &f, nullptr), -1);
}

// The flag follows loud frames and clears itself after the hold time, or at
// once when detection is off: one loud frame never latches it.
TEST(MediaNoiseRule, SetHoldAndClear)
{
    struct Step {
        uint32_t db;
        int on;
        uint64_t ms;
        int flag;
    } steps[] = {
        {40, 1, 0, 0},                       // quiet
        {70, 1, 40, 1},                      // loud: set
        {40, 1, 80, 1},                      // quiet within the hold time
        {40, 1, 40 + NOISE_HOLD_MS - 1, 1},  // still held
        {40, 1, 40 + NOISE_HOLD_MS, 0},      // hold over: cleared
        {65, 1, 5000, 1},                    // at the threshold counts as loud
        {70, 0, 5040, 0},                    // detection off: cleared even when loud
        {40, 0, 5080, 0},
    };
    NoiseState st{0, 0};
    for (const Step &s : steps) {
        Audio_NoiseUpdate(&st, s.db, 65, s.on, s.ms);
        EXPECT_EQ(st.flag, s.flag) << "db " << s.db << " on " << s.on << " at " << s.ms;
    }
}

class MediaSpeaker : public MediaRoot {};

TEST_F(MediaSpeaker, PromptIsPlayedIntoTheSpeakerWav)
{
    ASSERT_TRUE(MakeAlawFile(Path("/app/prompt.alaw"), 1000));
    ASSERT_EQ(MID_AUDIO_Speaker_Open(), 0);
    EXPECT_EQ(MID_AUDIO_PlayFile_Bydir("/app/prompt.alaw"), 0);
    EXPECT_EQ(MID_AUDIO_PlayFile_Bydir("/app/missing.alaw"), -1);
    EXPECT_EQ(MID_AUDIO_PlayFile_Bydir(nullptr), -1);
    ASSERT_EQ(MID_AUDIO_Speaker_Close(), 0);

    std::string wav = HOST_MEDIA_SpeakerPath();
    EXPECT_EQ(wav, Path("/tmp/speaker.wav"));
    std::string info = RunCapture("sox --i '" + wav + "'");
    EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
    EXPECT_EQ(SpeakerSamples(wav), 1000);
    // The tone survives the round trip: loud, not silence.
    std::string stat = RunCapture("sox '" + wav + "' -n stat 2>&1");
    double rms = 0;
    auto at = stat.find("RMS     amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    rms = atof(stat.c_str() + at + strlen("RMS     amplitude:"));
    EXPECT_GT(rms, 0.05);

    // A second prompt is appended, the file stays one valid WAV.
    ASSERT_EQ(MID_AUDIO_Speaker_Open(), 0);
    EXPECT_EQ(MID_AUDIO_PlayFile_Bydir("/app/prompt.alaw"), 0);
    ASSERT_EQ(MID_AUDIO_Speaker_Close(), 0);
    EXPECT_EQ(SpeakerSamples(wav), 2000);
}

TEST_F(MediaSpeaker, TalkBackFramesAreBoundedAndFailuresReported)
{
    std::vector<uint8_t> data(1001, 0xD5);
    // Speaker closed: nothing can play, and the callers hear so.
    EXPECT_EQ(MID_AUDIO_WriteFrame(data.data(), 160), -1);
    EXPECT_EQ(WriteAudioData(data.data(), 320), -1);

    ASSERT_EQ(MID_AUDIO_Speaker_Open(), 0);
    EXPECT_NE(MID_AUDIO_Speaker_Open(), 0); // already open
    EXPECT_EQ(MID_AUDIO_WriteFrame(data.data(), 160), 0);
    EXPECT_EQ(MID_AUDIO_WriteFrame(data.data(), 161), -1);  // would overrun the 160-byte frame
    EXPECT_EQ(MID_AUDIO_WriteFrame(data.data(), 1000), -1);
    EXPECT_EQ(MID_AUDIO_WriteFrame(nullptr, 10), -1);
    EXPECT_EQ(WriteAudioData(data.data(), 1000), 0);
    EXPECT_EQ(WriteAudioData(data.data(), 1001), -1);
    EXPECT_EQ(WriteAudioData(data.data(), 0), 0);
    EXPECT_EQ(AO_WriteData(data.data(), 40), 0);
    EXPECT_EQ(MID_AUDIO_Set_Volume(-6), 0);
    EXPECT_NE(MID_AUDIO_Set_Volume(100), 0);
    ASSERT_EQ(MID_AUDIO_Speaker_Close(), 0);
    EXPECT_EQ(SpeakerSamples(HOST_MEDIA_SpeakerPath()), 160 + 1000 + 40);
}

// Closing a speaker that is not open fails at its first step (nothing is
// linked) and takes nothing else down: the speaker still opens, and a close
// releases all of it, so that it opens again.
TEST_F(MediaSpeaker, CloseReportsTheFirstFailingStepAndReleasesAllOnSuccess)
{
    EXPECT_NE(MID_AUDIO_Speaker_Close(), 0);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(MID_AUDIO_Speaker_Open(), 0) << round;
        ASSERT_EQ(MID_AUDIO_Speaker_Close(), 0) << round;
    }
    EXPECT_NE(MID_AUDIO_Speaker_Close(), 0);
}
