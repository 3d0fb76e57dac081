// The G.711/G.726-to-AAC transcoder: G.711 expansion against ffmpeg's
// tables, compression and the conversions between the laws against tables
// built from the standard's decision and reconstruction values, G.726
// decoding against sox's reference decoder with its packing, chunk sizes and
// rate codes, ADTS framing, tones through A-law or G.726 ->
// AAC -> faad and ffmpeg keeping their pitch and length, the bounded call and
// the output timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "G7ToAac.h"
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

// Transcodes the input in calls of `call` bytes and releases the transcoder.
Bytes Transcode(G7ToAac *h, const Bytes &in, size_t call)
{
    EXPECT_NE(h, nullptr);
    Bytes aac;
    for (size_t off = 0; off < in.size(); off += call) {
        uint8_t out[2048];
        int outLen = 0;
        int n = int(std::min(call, in.size() - off));
        EXPECT_EQ(Orv_EasyG711ToAcc(h, in.data() + off, n, out, &outLen), 0);
        aac.insert(aac.end(), out, out + outLen);
    }
    Easy_AACEncoder_Release(h);
    return aac;
}

// A-law in 40 ms calls (320 bytes), as the recorder does.
Bytes Transcode(const Bytes &alaw) { return Transcode(Orv_EasyG711ToAcc_Init(), alaw, 320); }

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

namespace {

// One law's 128 magnitude intervals as G.711's tables give them: per segment
// the first decision value and the interval width in the law's own unit,
// each reconstruction value in the middle of its interval. `unit` is the
// size of that unit in 16-bit samples.
struct Segment {
    int firstDecision, width;
};
struct LawTable {
    int unit;
    std::array<Segment, 8> segments;
    uint8_t (*positiveCode)(int interval);
    uint8_t (*negativeCode)(int interval);

    // The lower decision value of interval n (u-law's first starts at 0).
    int Low(int n) const
    {
        const Segment &s = segments[size_t(n / 16)];
        return std::max(0, s.firstDecision + n % 16 * s.width) * unit;
    }
    int LevelOf(int n) const
    {
        const Segment &s = segments[size_t(n / 16)];
        return (s.firstDecision + n % 16 * s.width + s.width / 2) * unit;
    }
    // The interval holding a magnitude in 16-bit samples: one on a decision
    // value belongs to the interval above it; beyond the last one, the last.
    int IntervalOf(int magnitude) const
    {
        int n = 127;
        while (n > 0 && Low(n) > magnitude)
            n--;
        return n;
    }
};

// Table 1a: 13-bit magnitudes 0..4096, decision values 0, 2, 4, ..., 64,
// 68, ..., 2048, 2176, ..., 4096; the character signal of interval n is n
// with the sign bit set for positive values, even bits inverted on the line.
const LawTable kALaw{8,
                     {{{0, 2}, {32, 2}, {64, 4}, {128, 8}, {256, 16}, {512, 32}, {1024, 64}, {2048, 128}}},
                     [](int n) { return uint8_t((0x80 | n) ^ 0x55); },
                     [](int n) { return uint8_t(n ^ 0x55); }};
// Table 2a: 14-bit magnitudes 0..8159, decision values 0, 1, 3, ..., 31, 35,
// ..., 4063, 4319, ..., 8159 (the first interval [0, 1) has level 0); the
// character signal counts down from 127 for interval 0, the sign bit set for
// positive values.
const LawTable kULaw{4,
                     {{{-1, 2}, {31, 4}, {95, 8}, {223, 16}, {479, 32}, {991, 64}, {2015, 128}, {4063, 256}}},
                     [](int n) { return uint8_t(0xFF - n); },
                     [](int n) { return uint8_t(0x7F - n); }};

struct StandardCase {
    const char *name;
    const LawTable *table;
    uint8_t (*compress)(int16_t);
    int16_t (*expand)(uint8_t);
};

void PrintTo(const StandardCase &c, std::ostream *os) { *os << c.name; }

class G711Standard : public ::testing::TestWithParam<StandardCase> {};

const StandardCase kLaws[] = {{"ALaw", &kALaw, linear2alaw, alaw2linear}, {"ULaw", &kULaw, linear2ulaw, ulaw2linear}};

} // namespace

// Every 16-bit sample gets the code of the interval holding it, a negative
// sample taken as its one's complement (so -1 is negative zero), and every
// code expands to its interval's reconstruction value.
TEST_P(G711Standard, EverySampleGetsItsIntervalsCodeAndEveryCodeItsLevel)
{
    const StandardCase &c = GetParam();
    int wrong = 0;
    for (int x = -32768; x <= 32767 && wrong < 5; x++) {
        const int n = c.table->IntervalOf(x < 0 ? -x - 1 : x);
        const uint8_t want = x < 0 ? c.table->negativeCode(n) : c.table->positiveCode(n);
        const uint8_t got = c.compress(int16_t(x));
        if (got != want) {
            ADD_FAILURE() << "sample " << x << ": " << int(got) << ", the table " << int(want);
            wrong++;
        }
    }
    for (int n = 0; n < 128; n++) {
        EXPECT_EQ(c.expand(c.table->positiveCode(n)), c.table->LevelOf(n)) << "interval " << n;
        EXPECT_EQ(c.expand(c.table->negativeCode(n)), -c.table->LevelOf(n)) << "interval " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Transcoder, G711Standard, ::testing::ValuesIn(kLaws),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct ConvertCase {
    const char *name;
    const LawTable *from, *to;
    uint8_t (*convert)(uint8_t);
};

void PrintTo(const ConvertCase &c, std::ostream *os) { *os << c.name; }

class G711LawConversion : public ::testing::TestWithParam<ConvertCase> {};

} // namespace

// Each code becomes the code of the other law's interval that holds its
// reconstruction value, with its own sign (u-law's negative zero included).
TEST_P(G711LawConversion, EveryCodeGoesToTheIntervalOfItsLevel)
{
    const ConvertCase &c = GetParam();
    for (int n = 0; n < 128; n++) {
        const int m = c.to->IntervalOf(c.from->LevelOf(n));
        EXPECT_EQ(int(c.convert(c.from->positiveCode(n))), int(c.to->positiveCode(m))) << "interval " << n;
        EXPECT_EQ(int(c.convert(c.from->negativeCode(n))), int(c.to->negativeCode(m))) << "interval " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Transcoder, G711LawConversion,
                         ::testing::Values(ConvertCase{"ALawToULaw", &kALaw, &kULaw, alaw2ulaw},
                                           ConvertCase{"ULawToALaw", &kULaw, &kALaw, ulaw2alaw}),
                         [](const auto &info) { return std::string(info.param.name); });

// Fixed codes where the nearest level and the standard's interval differ:
// the first interval of a segment lies above the segment's start.
TEST(G711Compression, SegmentStartsTakeTheIntervalAboveAndNegativeZeroKeepsItsSign)
{
    EXPECT_EQ(linear2alaw(1024), 0xE5);  // level 1056, not 1008
    EXPECT_EQ(linear2alaw(-1024), 0x7A); // taken as 1023: the interval below 1024
    EXPECT_EQ(linear2ulaw(124), 0xEF);   // level 132, not 120
    EXPECT_EQ(linear2ulaw(-1), 0x7F);
    EXPECT_EQ(linear2ulaw(-4), 0x7F);
    EXPECT_EQ(linear2ulaw(-5), 0x7E);
    EXPECT_EQ(ulaw2alaw(0x7F), 0x55);
    EXPECT_EQ(alaw2ulaw(0x8A), 0x9F); // A-law 8064 in u-law's interval from 8060
    EXPECT_EQ(alaw2ulaw(0x0A), 0x1F);
}

// The codes of silence and of both full scales.
TEST(G711Compression, SilenceAndFullScaleGiveTheLawsCodes)
{
    EXPECT_EQ(linear2alaw(0), 0xD5);
    EXPECT_EQ(linear2alaw(32767), 0xAA);
    EXPECT_EQ(linear2alaw(-32768), 0x2A);
    EXPECT_EQ(linear2ulaw(0), 0xFF);
    EXPECT_EQ(linear2ulaw(32767), 0x80);
    EXPECT_EQ(linear2ulaw(-32768), 0x00);
    EXPECT_EQ(alaw2ulaw(0xD5), 0xFE); // +8: u-law has a level there
    EXPECT_EQ(ulaw2alaw(0x00), 0x2A);
}

TEST(G711Decode, ExpandsEitherLawAndRefusesNullOrShortOutput)
{
    const uint8_t codes[] = {0x00, 0x55, 0xD5, 0x7F, 0xFF, 0x80};
    for (int ulaw : {0, 1}) {
        uint8_t out[12];
        int size = sizeof out;
        ASSERT_EQ(g711_decode(out, &size, codes, 6, ulaw), 12);
        EXPECT_EQ(size, 12);
        for (int i = 0; i < 6; i++) {
            int16_t s;
            memcpy(&s, out + 2 * i, 2);
            EXPECT_EQ(s, ulaw ? ulaw2linear(codes[i]) : alaw2linear(codes[i])) << "law " << ulaw << " code " << i;
        }
    }
    uint8_t out[12];
    int size = 11;
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(g711_decode(out, &size, codes, 6, 0), -2);
    EXPECT_EQ(size, 11);
    EXPECT_EQ(out[0], 0xAB); // nothing written
    EXPECT_EQ(g711_decode(nullptr, &size, codes, 6, 0), -1);
    EXPECT_EQ(g711_decode(out, nullptr, codes, 6, 0), -1);
    EXPECT_EQ(g711_decode(out, &size, nullptr, 6, 0), -1);
}

TEST(AudioBuffer, FilledInPlaceReadsBackAndRefusesMoreThanItsRoom)
{
    audio_buffer fifo(8);
    const uint8_t head[] = {1, 2, 3};
    ASSERT_EQ(fifo.write_data(head, 3), 3);
    int room = -1;
    uint8_t *p = fifo.get_writable_ptr(&room);
    ASSERT_EQ(room, 5);
    p[0] = 4;
    p[1] = 5;
    EXPECT_EQ(fifo.update_data_len(6), -1); // beyond the room: nothing changes
    EXPECT_EQ(fifo.update_data_len(-1), -1);
    EXPECT_EQ(fifo.size(), 3);
    ASSERT_EQ(fifo.update_data_len(2), 2);
    uint8_t got[5] = {};
    ASSERT_EQ(fifo.get_data(got, 5), 5);
    EXPECT_EQ(Bytes(got, got + 5), (Bytes{1, 2, 3, 4, 5}));
    fifo.get_writable_ptr(&room);
    EXPECT_EQ(room, 8);
}

class SelfTest : public TempRoot {};

TEST_F(SelfTest, TranscodesTheAppFileOncePerProcess)
{
    // Without its input the self-test fails; run in a child, so that this
    // process's one run is still to come.
    EXPECT_EXIT(exit(TestG711ToAAC_standard() == -1 ? 0 : 1), ::testing::ExitedWithCode(0), "");

    ASSERT_EQ(system(("mkdir -p '" + Path("/app") + "'").c_str()), 0);
    Bytes alaw(8000); // a second of a 1000 Hz tone
    for (size_t i = 0; i < alaw.size(); i++)
        alaw[i] = linear2alaw(int16_t(8000 * sin(2 * M_PI * 1000 * double(i) / 8000)));
    WriteBytes(Path("/app/input.g711a"), alaw);
    ASSERT_EQ(TestG711ToAAC_standard(), 0);
    const Bytes aac = ReadBytes(Path("/app/Easyg711.aac"));
    const std::vector<Adts> frames = ParseAdts(aac);
    // A second is 7.8 frames of 1024 samples, less the encoder's own delay.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].freqIndex, 11); // 8000 Hz
    EXPECT_EQ(frames[0].channels, 1);

    // Once per process: a second call transcodes nothing.
    ASSERT_EQ(unlink(Path("/app/Easyg711.aac").c_str()), 0);
    EXPECT_EQ(TestG711ToAAC_standard(), 0);
    EXPECT_NE(access(Path("/app/Easyg711.aac").c_str(), F_OK), 0);
}

// AAC of `seconds` of ffmpeg's 1000 Hz tone: ADTS frames of LC mono at
// 8000 Hz that faad and ffmpeg decode to the tone's pitch, length and (when
// `level`) level.
void ExpectTone(const std::string &root, const Bytes &aac, double seconds, bool level)
{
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
        if (level) {
            EXPECT_NEAR(SoxStat(root + wav, "RMS     amplitude"), 0.125 / std::sqrt(2), 0.01);
        }
    }
    // Length: ffmpeg plays the encoder's priming frame, faad leaves it out.
    // The stream lacks the PCM still gathering for the next frame and the
    // frames the encoder holds: within two frames of the input.
    const double frame = 1024.0 / 8000;
    double ffLength = SoxStat(root + "/ff.wav", "Length (seconds)");
    EXPECT_NEAR(ffLength, seconds, 2 * frame);
    EXPECT_NEAR(SoxStat(root + "/faad.wav", "Length (seconds)"), ffLength - frame, 0.001);
}

class AacTone : public TempRoot {};

TEST_F(AacTone, ToneKeepsPitchAndLengthThroughFaadAndFfmpeg)
{
    const double seconds = 10;
    ASSERT_TRUE(MakeAlawTone(root + "/tone.alaw", seconds, 1000));
    ExpectTone(root, Transcode(ReadBytes(root + "/tone.alaw")), seconds, true);
}

// ---- G.726 ----------------------------------------------------------------

namespace {

// Decodes codes with a fresh decoder for the rate code, `piece` bytes a call.
std::vector<int16_t> DecodeG726(int rateCode, const Bytes &codes, size_t piece)
{
    InAudioInfo info;
    info.codec = 3;
    info.g726Rate = uint8_t(rateCode);
    G726ToPcm d;
    EXPECT_EQ(d.Init(info), 0);
    std::vector<int16_t> samples;
    for (size_t off = 0; off < codes.size(); off += piece) {
        uint8_t out[2048];
        int size = sizeof out;
        int n = d.Decode(out, &size, codes.data() + off, int(std::min(piece, codes.size() - off)));
        EXPECT_EQ(n, size);
        for (int i = 0; i + 1 < n; i += 2) {
            int16_t v;
            memcpy(&v, out + i, 2);
            samples.push_back(v);
        }
    }
    return samples;
}

// Fixed codes and what sox's G.72x decoder (the CCITT reference code) makes
// of them, given the same codes packed least significant bit first in an .au
// file. Read most significant bit first, the 15 bytes hold whole codes at
// each rate: 3-bit codes cross byte boundaries, and so do 5-bit ones.
const Bytes kFixedCodes = {0x7B, 0x3D, 0x9E, 0x24, 0xC8, 0x5F, 0xA1, 0x36, 0xE9, 0x0C, 0x72, 0xB5, 0x48, 0xDF, 0x13};

struct ReferenceCase {
    const char *name;
    int rateCode;
    std::vector<int16_t> samples;
};

void PrintTo(const ReferenceCase &c, std::ostream *os) { *os << c.name; }

class G726Reference : public ::testing::TestWithParam<ReferenceCase> {};

} // namespace

// Any split of the input, down to single bytes, gives the same samples: a
// code's bits held at the end of a call finish with the next call's bytes.
TEST_P(G726Reference, FixedCodesGiveTheReferenceSamplesInAnyPieces)
{
    const ReferenceCase &c = GetParam();
    for (size_t piece : {15, 7, 4, 2, 1}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(DecodeG726(c.rateCode, kFixedCodes, piece), c.samples);
    }
}

// sox has no 16 kbit/s decoder: those samples are ffmpeg's but for three
// that it, not bit-exact, rounds otherwise (-16, 152, 176 for the 6th, 10th
// and 16th).
INSTANTIATE_TEST_SUITE_P(
    Transcoder, G726Reference,
    ::testing::Values(
        ReferenceCase{"Kbit16", 2, {60,     -16,   -60,    -20,    16,     -12,   -12,   60,    -100,  148,
                                    -64,    -216,  100,    -348,   576,    180,   -236,  244,   -688,  364,
                                    824,    1312,  -676,   -440,   -1644,  -2620, 1260,  3324,  1392,  -968,
                                    3492,   -6404, -1520,  -7204,  -10976, 16984, 5064,  6608,  -3272, 1560,
                                    9604,   -5432, 3400,   -10856, -13904, -4316, 15400, 26076, 30256, 7316,
                                    -25768, 4444,  -12632, 18332,  -8996,  -4568, 6228,  9996,  6428,  -5312}},
        ReferenceCase{"Kbit24", 3, {60,    -20,   -16,   64,   -24,  -20,   76,   -32,   28,   28,
                                    24,    -104,  -216,  124,  440,  -16,   -488, 4,     488,  844,
                                    1644,  3256,  -3428, 1296, 248,  4484,  264,  -184,  1632, 3328,
                                    -1320, -3132, 2976,  3532, 1284, -3092, -288, -3432, 4216, 8348}},
        ReferenceCase{"Kbit32", 4, {88,  -44, 28,    -16,  -68,  -12,   20,    44,   -32,  -112,
                                    248, 0,   -288,  64,   200,  416,   -116,  -616, 16,   -264,
                                    984, 820, -1788, 2196, 1860, -4612, -3444, 752,  1640, 3172}},
        ReferenceCase{"Kbit40", 5, {188, 132,  4,   -40,  -12,  76,   44,   68,    132,   0,     -308,  -512,
                                    808, -204, 604, 1344, 2660, 2796, -724, -3644, -7368, -5404, -4356, -9056}}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct ChunkCase {
    const char *name;
    int rateCode;
    int pcmSize;   // PCMSize()
    int room;      // PCM bytes a chunk can need
    int counts[3]; // samples of three chunks in a row
};

void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class G726Chunks : public ::testing::TestWithParam<ChunkCase> {};

} // namespace

TEST_P(G726Chunks, ChunkOf160BytesGivesTheRatesSamples)
{
    const ChunkCase &c = GetParam();
    InAudioInfo info;
    info.codec = 3;
    info.g726Rate = uint8_t(c.rateCode);
    G726ToPcm d;
    ASSERT_EQ(d.Init(info), 0);
    EXPECT_EQ(d.G7FrameSize(), 160);
    EXPECT_EQ(d.PCMSize(), c.pcmSize);

    uint8_t chunk[160];
    for (int i = 0; i < 160; i++)
        chunk[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> out(size_t(c.pcmSize));
    int size = c.room - 1;
    EXPECT_EQ(d.Decode(out.data(), &size, chunk, 160), -2);
    EXPECT_EQ(d.Decode(nullptr, &size, chunk, 160), -1);
    EXPECT_EQ(d.Decode(out.data(), &size, nullptr, 160), -1);
    // The refused calls took nothing: the chunks count from the start.
    for (int k = 0; k < 3; k++) {
        size = c.pcmSize;
        EXPECT_EQ(d.Decode(out.data(), &size, chunk, 160), 2 * c.counts[k]) << k;
        EXPECT_EQ(size, 2 * c.counts[k]) << k;
    }
}

// 24 kbit/s: 1280 bits are 426 codes and 2 bits, which the next chunk's
// first bit completes. Rate codes other than 2 to 5 are 16 kbit/s.
INSTANTIATE_TEST_SUITE_P(Transcoder, G726Chunks,
                         ::testing::Values(ChunkCase{"Kbit16", 2, 1281, 1280, {640, 640, 640}},
                                           ChunkCase{"Kbit24", 3, 854, 854, {426, 427, 427}},
                                           ChunkCase{"Kbit32", 4, 641, 640, {320, 320, 320}},
                                           ChunkCase{"Kbit40", 5, 513, 512, {256, 256, 256}},
                                           ChunkCase{"RateCode0", 0, 1281, 1280, {640, 640, 640}},
                                           ChunkCase{"RateCode1", 1, 1281, 1280, {640, 640, 640}},
                                           ChunkCase{"RateCode6", 6, 1281, 1280, {640, 640, 640}},
                                           ChunkCase{"RateCode255", 255, 1281, 1280, {640, 640, 640}}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct G726ToneCase {
    const char *name;
    int rateCode;
    int kbps;
    // ffmpeg's 40 kbit/s encoder does not follow the ITU decoder: sox's
    // reference decoder, like spandsp, makes its tone about 1.7 times as
    // loud. The decoder's arithmetic at that rate is pinned by G726Reference.
    bool level;
};

void PrintTo(const G726ToneCase &c, std::ostream *os) { *os << c.name; }

class G726Tone : public TempRoot, public ::testing::WithParamInterface<G726ToneCase> {};

} // namespace

TEST_P(G726Tone, ToneKeepsPitchAndLengthThroughFaadAndFfmpeg)
{
    const G726ToneCase &c = GetParam();
    const double seconds = 8; // whole 160-byte chunks at every rate: none waits for more input
    ASSERT_TRUE(MakeG726Tone(root + "/tone.g726", seconds, 1000, c.kbps));
    Bytes g726 = ReadBytes(root + "/tone.g726");
    ASSERT_EQ(g726.size(), size_t(seconds * c.kbps * 1000 / 8));
    // 40 ms a call, as the recorder's A-law.
    ExpectTone(root, Transcode(Easy_AACEncoder_Init(0x0103, 8000, 16, c.rateCode), g726, size_t(c.kbps * 5)), seconds,
               c.level);
}

INSTANTIATE_TEST_SUITE_P(Transcoder, G726Tone,
                         ::testing::Values(G726ToneCase{"Kbit16", 2, 16, true}, G726ToneCase{"Kbit24", 3, 24, true},
                                           G726ToneCase{"Kbit32", 4, 32, true}, G726ToneCase{"Kbit40", 5, 40, false}),
                         [](const auto &info) { return std::string(info.param.name); });

class G726RateCode : public TempRoot {};

TEST_F(G726RateCode, CodesOutsideTwoToFiveTranscodeAs16Kbit)
{
    ASSERT_TRUE(MakeG726Tone(root + "/tone.g726", 2, 1000, 16));
    Bytes g726 = ReadBytes(root + "/tone.g726");
    Bytes at16 = Transcode(Easy_AACEncoder_Init(0x0103, 8000, 16, 2), g726, 80);
    ASSERT_GT(ParseAdts(at16).size(), 10u);
    for (int code : {0, 1, 6, 255}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Transcode(Easy_AACEncoder_Init(0x0103, 8000, 16, code), g726, 80), at16);
    }
    // Read at another rate the same bytes make other AAC.
    EXPECT_NE(Transcode(Easy_AACEncoder_Init(0x0103, 8000, 16, 4), g726, 80), at16);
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

namespace {

struct TimedCase {
    const char *name;
    uint16_t codecAndChannels;
    int rateCode;
    int bytesPerCall; // 40 ms: 320 samples
};

void PrintTo(const TimedCase &c, std::ostream *os) { *os << c.name; }

class AacTimes : public ::testing::TestWithParam<TimedCase> {};

} // namespace

// 5 s of input go missing before call 101, where input that waits for a
// whole chunk is held (but at 32 kbit/s): the frames written from then on are
// 5 s later than the sample count says, to the millisecond, so the held
// input's samples were counted at the rate's bits per sample.
TEST_P(AacTimes, FramesFollowTheSampleCountAcrossALoss)
{
    const TimedCase &c = GetParam();
    G7ToAac *h = Easy_AACEncoder_Init(c.codecAndChannels, 8000, 16, c.rateCode);
    ASSERT_NE(h, nullptr);
    Bytes in(size_t(c.bytesPerCall));
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i * 2654435761u >> 13);
    int frames = 0;
    for (int i = 0; i < 200; i++) {
        const int64_t lost = i >= 101 ? 5000 : 0;
        uint8_t out[2048];
        int outLen = 0;
        int64_t outMs = -1;
        ASSERT_GE(Easy_AACEncoder_EncodeEx(h, in.data(), int(in.size()), 1000 + 40 * i + lost, out, sizeof out, &outLen,
                                           &outMs),
                  0);
        if (outLen > 0) {
            // 1024 samples of priming before the first input sample.
            ASSERT_EQ(outMs, 872 + 128 * frames + lost) << "call " << i;
            frames += int(ParseAdts(Bytes(out, out + outLen)).size());
        }
    }
    Easy_AACEncoder_Release(h);
    EXPECT_GT(frames, 40);
}

INSTANTIATE_TEST_SUITE_P(Transcoder, AacTimes,
                         ::testing::Values(TimedCase{"ALaw", 0x0101, 0, 320}, TimedCase{"G726Kbit16", 0x0103, 2, 80},
                                           TimedCase{"G726Kbit24", 0x0103, 3, 120},
                                           TimedCase{"G726Kbit32", 0x0103, 4, 160},
                                           TimedCase{"G726Kbit40", 0x0103, 5, 200}),
                         [](const auto &info) { return std::string(info.param.name); });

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
    EXPECT_EQ(Easy_AACEncoder_Init(0x0101, 8000, 8, 0), nullptr);  // 8-bit PCM
    EXPECT_EQ(Easy_AACEncoder_Init(0x0101, 8001, 16, 0), nullptr); // no AAC rate
    EXPECT_EQ(Easy_AACEncoder_Init(0x0301, 8000, 16, 0), nullptr); // three channels
    G7ToAac *ulaw = Easy_AACEncoder_Init(0x0100, 8000, 16, 0);
    EXPECT_NE(ulaw, nullptr);
    Easy_AACEncoder_Release(ulaw);
}
