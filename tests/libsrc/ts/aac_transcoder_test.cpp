// The G.711-to-AAC transcoder: G.711 expansion against ffmpeg's tables, ADTS
// framing, a tone through A-law -> AAC -> faad and ffmpeg keeping its pitch
// and length, the bounded call and the output timestamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "aac_encoder_api.h"
#include "g711.h"
#include "test_support.h"
#include "ts_check.h"
#include "ts_media.h"

namespace {

using Bytes = std::vector<uint8_t>;

void WriteBytes(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// The ADTS frames of a stream; empty when a header is malformed.
struct Adts {
    int profile, freqIndex, channels, length;
};
std::vector<Adts> ParseAdts(const Bytes &s)
{
    std::vector<Adts> frames;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 7)
            return {};
        const uint8_t *p = &s[pos];
        // syncword, ID 1 (MPEG-2), layer 0, no CRC; full buffer; one raw block.
        if (p[0] != 0xFF || p[1] != 0xF9 || (p[5] & 0x1F) != 0x1F || p[6] != 0xFC)
            return {};
        Adts a{p[2] >> 6, (p[2] >> 2) & 0x0F, ((p[2] & 1) << 2) | (p[3] >> 6),
               ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5)};
        if (a.length < 7 || pos + size_t(a.length) > s.size())
            return {};
        frames.push_back(a);
        pos += size_t(a.length);
    }
    return frames;
}

// Transcodes A-law in 40 ms calls (320 bytes), as the recorder does.
Bytes Transcode(const Bytes &alaw, size_t call = 320)
{
    G7ToAac *h = Orv_EasyG711ToAcc_Init();
    EXPECT_NE(h, nullptr);
    Bytes aac;
    for (size_t off = 0; off < alaw.size(); off += call) {
        uint8_t out[2048];
        int outLen = 0;
        int n = int(std::min(call, alaw.size() - off));
        EXPECT_EQ(Orv_EasyG711ToAcc(h, alaw.data() + off, n, out, &outLen), 0);
        aac.insert(aac.end(), out, out + outLen);
    }
    Easy_AACEncoder_Release(h);
    return aac;
}

// A figure of sox's stat over the first channel: the number after "key:".
double SoxStat(const std::string &wav, const std::string &key)
{
    std::string out = RunCapture("sox '" + wav + "' -n remix 1 stat 2>&1");
    size_t at = out.find(key + ":");
    return at == std::string::npos ? NAN : std::atof(out.c_str() + at + key.size() + 1);
}

// The frequency of the strongest bin of sox's power spectrum.
double SoxPeakFrequency(const std::string &wav)
{
    std::istringstream in(RunCapture("sox '" + wav + "' -n remix 1 stat -freq 2>&1"));
    double best = -1, freq = NAN;
    std::string line;
    while (std::getline(in, line)) {
        double f = 0, power = 0;
        char rest = 0;
        if (sscanf(line.c_str(), "%lf %lf %c", &f, &power, &rest) == 2 && power > best) {
            best = power;
            freq = f;
        }
    }
    return freq;
}

struct LawCase {
    const char *name;
    const char *ffmpegFormat;
    int16_t (*expand)(uint8_t);
};

void PrintTo(const LawCase &c, std::ostream *os) { *os << c.name; }

class G711Expansion : public TempRoot, public ::testing::WithParamInterface<LawCase> {};

} // namespace

TEST_P(G711Expansion, AllCodesMatchFfmpeg)
{
    const LawCase &c = GetParam();
    Bytes codes(256);
    for (int i = 0; i < 256; i++)
        codes[size_t(i)] = uint8_t(i);
    WriteBytes(root + "/codes", codes);
    int status = -1;
    RunCapture(std::string("ffmpeg -v error -y -f ") + c.ffmpegFormat + " -ar 8000 -ac 1 -i '" + root +
                   "/codes' -f s16le '" + root + "/pcm' 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    Bytes pcm = ReadBytes(root + "/pcm");
    ASSERT_EQ(pcm.size(), 512u);
    for (int i = 0; i < 256; i++) {
        int16_t ref;
        memcpy(&ref, &pcm[size_t(2 * i)], 2);
        ASSERT_EQ(c.expand(uint8_t(i)), ref) << "code " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Transcoder, G711Expansion,
                         ::testing::Values(LawCase{"ALaw", "alaw", alaw2linear}, LawCase{"ULaw", "mulaw", ulaw2linear}),
                         [](const auto &info) { return std::string(info.param.name); });

class AacTone : public TempRoot {};

TEST_F(AacTone, ToneKeepsPitchAndLengthThroughFaadAndFfmpeg)
{
    const double seconds = 10;
    ASSERT_TRUE(MakeAlawTone(root + "/tone.alaw", seconds, 1000));
    Bytes aac = Transcode(ReadBytes(root + "/tone.alaw"));
    std::vector<Adts> frames = ParseAdts(aac);
    ASSERT_FALSE(frames.empty());
    for (const Adts &f : frames) {
        ASSERT_EQ(f.profile, 1); // Low Complexity
        ASSERT_EQ(f.freqIndex, 11); // 8000 Hz
        ASSERT_EQ(f.channels, 1);
    }
    WriteBytes(root + "/tone.aac", aac);

    int status = -1;
    RunCapture("faad -q -o '" + root + "/faad.wav' '" + root + "/tone.aac' 2>&1", &status);
    ASSERT_EQ(status, 0);
    RunCapture("ffmpeg -v error -xerror -y -i '" + root + "/tone.aac' '" + root + "/ff.wav' 2>&1", &status);
    ASSERT_EQ(status, 0);

    // The decoded tone: its pitch (sox's rough zero-crossing figure and the
    // peak of its spectrum) and its level, 1/8 of full scale as made.
    for (const char *wav : {"/faad.wav", "/ff.wav"}) {
        SCOPED_TRACE(wav);
        EXPECT_NEAR(SoxPeakFrequency(root + wav), 1000, 10);
        EXPECT_NEAR(SoxStat(root + wav, "Rough   frequency"), 1000, 50);
        EXPECT_NEAR(SoxStat(root + wav, "RMS     amplitude"), 0.125 / std::sqrt(2), 0.01);
    }
    // Length: ffmpeg plays the encoder's priming frame, faad leaves it out.
    // The stream lacks the PCM still gathering for the next frame and the
    // frames the encoder holds: within two frames of the input.
    const double frame = 1024.0 / 8000;
    double ffLength = SoxStat(root + "/ff.wav", "Length (seconds)");
    EXPECT_NEAR(ffLength, seconds, 2 * frame);
    EXPECT_NEAR(SoxStat(root + "/faad.wav", "Length (seconds)"), ffLength - frame, 0.001);
}

TEST(AacTranscoder, FirstFramesWaitForTheEncoderAndComeWithTheirTime)
{
    Bytes alaw(320 * 100);
    for (size_t i = 0; i < alaw.size(); i++) // a little noise, so frames are not all alike
        alaw[i] = uint8_t(0xD5 ^ (i * 37 % 7));
    G7ToAac *h = Orv_EasyG711ToAcc_Init();
    ASSERT_NE(h, nullptr);
    std::vector<int64_t> times;
    std::vector<int> calls;
    for (int i = 0; i < 100; i++) {
        uint8_t out[2048];
        int outLen = 0;
        int64_t outMs = -2;
        int n = Easy_AACEncoder_EncodeEx(h, &alaw[size_t(320 * i)], 320, 1000 + 40 * i, out, sizeof out, &outLen, &outMs);
        ASSERT_EQ(n, outLen);
        ASSERT_LE(outLen, int(sizeof out));
        if (outLen > 0) {
            ASSERT_EQ(ParseAdts(Bytes(out, out + outLen)).size(), 1u);
            times.push_back(outMs);
            calls.push_back(i);
        } else {
            ASSERT_EQ(outMs, -1);
        }
    }
    Easy_AACEncoder_Release(h);
    // The first PCM frame is complete in the 4th call, the second in the
    // 7th, when the encoder lets the first out: 1024 samples of priming
    // before the first input sample (1000 ms - 128 ms).
    ASSERT_GE(calls.size(), 20u);
    EXPECT_EQ(calls[0], 6);
    for (size_t k = 0; k < times.size(); k++)
        ASSERT_EQ(times[k], 872 + 128 * int64_t(k)) << k;
}

// Capture times jitter; the AAC frames' times follow the sample count, until
// input goes missing and the times jump.
TEST(AacTranscoder, OutputTimesFollowTheSamplesNotTheJitter)
{
    G7ToAac *h = Orv_EasyG711ToAcc_Init();
    ASSERT_NE(h, nullptr);
    uint8_t alaw[320];
    memset(alaw, 0xD5, sizeof alaw);
    std::vector<int64_t> times;
    int64_t jitter[] = {0, 90, -60, 200, 30, -100};
    for (int i = 0; i < 200; i++) {
        int64_t t = 1000 + 40 * i + jitter[i % 6] + (i >= 100 ? 5000 : 0); // 5 s lost before call 100
        uint8_t out[2048];
        int outLen = 0;
        int64_t outMs = -1;
        ASSERT_GE(Easy_AACEncoder_EncodeEx(h, alaw, sizeof alaw, t, out, sizeof out, &outLen, &outMs), 0);
        if (outLen > 0)
            times.push_back(outMs);
    }
    Easy_AACEncoder_Release(h);
    ASSERT_GT(times.size(), 40u);
    int jumps = 0;
    for (size_t k = 1; k < times.size(); k++) {
        int64_t step = times[k] - times[k - 1];
        if (step != 128) {
            EXPECT_NEAR(step, 5128, 200) << k;
            jumps++;
        }
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_EQ(times[0], 872);
}

TEST(AacTranscoder, BoundedCallNeverOverrunsAndLosesNothing)
{
    Bytes alaw(320 * 200);
    for (size_t i = 0; i < alaw.size(); i++)
        alaw[i] = uint8_t(i * 2654435761u >> 13);
    Bytes whole = Transcode(alaw);
    ASSERT_FALSE(whole.empty());

    G7ToAac *h = Orv_EasyG711ToAcc_Init();
    ASSERT_NE(h, nullptr);
    Bytes bounded;
    const int caps[] = {0, 100, 700, 775, 2048};
    for (size_t i = 0; i * 320 < alaw.size() + 320 * 20; i++) {
        int cap = caps[i % 5];
        std::vector<uint8_t> out(size_t(cap) + 16, 0xEE);
        int outLen = -1;
        const uint8_t *in = i * 320 < alaw.size() ? &alaw[i * 320] : nullptr;
        ASSERT_GE(Easy_AACEncoder_EncodeEx(h, in, in ? 320 : 0, 0, out.data(), cap, &outLen, nullptr), 0);
        ASSERT_LE(outLen, cap);
        for (size_t k = size_t(cap); k < out.size(); k++)
            ASSERT_EQ(out[k], 0xEE) << "written past the capacity";
        bounded.insert(bounded.end(), out.begin(), out.begin() + outLen);
    }
    Easy_AACEncoder_Release(h);
    EXPECT_EQ(bounded, whole);
}

TEST(AacTranscoder, RefusedSetUpsAndNullHandle)
{
    uint8_t in[160] = {}, out[2048];
    int outLen = 5;
    EXPECT_EQ(Easy_AACEncoder_Encode(nullptr, in, sizeof in, out, &outLen), -1);
    EXPECT_EQ(Orv_EasyG711ToAcc(nullptr, in, sizeof in, out, &outLen), 0);
    EXPECT_EQ(outLen, 0);
    EXPECT_EQ(Easy_AACEncoder_Init(0x0103, 8000, 16, 4), nullptr); // G.726
    EXPECT_EQ(Easy_AACEncoder_Init(0x0101, 8000, 8, 0), nullptr);  // 8-bit PCM
    EXPECT_EQ(Easy_AACEncoder_Init(0x0101, 8001, 16, 0), nullptr); // no AAC rate
    EXPECT_EQ(Easy_AACEncoder_Init(0x0301, 8000, 16, 0), nullptr); // three channels
    G7ToAac *ulaw = Easy_AACEncoder_Init(0x0100, 8000, 16, 0);
    EXPECT_NE(ulaw, nullptr);
    Easy_AACEncoder_Release(ulaw);
}
