// The MP4 layer with real encoder output: files that ffprobe, ffmpeg and
// mediainfo accept, samples read back as the Annex-B that went in, sample
// durations, and the sample forms of recordings made by earlier firmware;
// the exact bytes of a file made from fixed input, and what a kill loses.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app_md5.h"
#include "libmp4mux.h"
#include "mp4_checks.h"
#include "test_support.h"
#include "test_video.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Codec {
    const char *name;   // encoder
    int videoType;      // Mp4MuxParam
    const char *tag;    // sample entry
    const char *ffname; // ffprobe codec_name
};

void PrintTo(const Codec &c, std::ostream *os) { *os << c.name; }

bool IsParamSet(int videoType, const Mp4MuxNal &n)
{
    int t = videoType == MP4MUX_VIDEO_H265 ? (n.data[0] >> 1) & 0x3F : n.data[0] & 0x1F;
    return videoType == MP4MUX_VIDEO_H265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
}

// The NAL units of an access unit other than parameter sets.
std::vector<Bytes> Payload(int videoType, const uint8_t *p, size_t n)
{
    std::vector<Mp4MuxNal> nals;
    Mp4Mux_SplitAnnexB(p, uint32_t(n), &nals);
    std::vector<Bytes> out;
    for (auto &nal : nals)
        if (!IsParamSet(videoType, nal))
            out.emplace_back(nal.data, nal.data + nal.len);
    return out;
}

std::vector<Bytes> ParamSets(int videoType, const Bytes &au)
{
    std::vector<Mp4MuxNal> nals;
    Mp4Mux_SplitAnnexB(au.data(), uint32_t(au.size()), &nals);
    std::vector<Bytes> out;
    for (auto &nal : nals)
        if (IsParamSet(videoType, nal))
            out.emplace_back(nal.data, nal.data + nal.len);
    return out;
}

Mp4MuxParam Param(const std::string &path, int videoType)
{
    Mp4MuxParam p{};
    p.path = path.c_str();
    p.width = 320;
    p.height = 240;
    p.frameRate = 25;
    p.videoType = videoType;
    p.audioSampleRate = 8000;
    p.audioChannels = 1;
    p.audioType = 0;
    return p;
}

// Frame times with jitter around 40 ms, as the capture thread stamps them.
uint64_t FrameTs(int i)
{
    static const int jitter[] = {0, 2, -1, 1, -2};
    return 1000000 + uint64_t(i) * 40 + uint64_t(jitter[i % 5] + 2);
}

class Mp4MuxTest : public TempRoot, public ::testing::WithParamInterface<Codec> {};

TEST_P(Mp4MuxTest, RecordingPlaysAndReadsBackAsWritten)
{
    const Codec &c = GetParam();
    std::vector<TestFrame> frames = EncodeTestVideo(c.name, 320, 240, 25, 75, 25);
    ASSERT_EQ(frames.size(), 75u);
    std::string path = Path("/rec.mp4");
    Mp4MuxParam param = Param(path, c.videoType);
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
    ASSERT_NE(h, nullptr);
    Bytes alaw(320);
    for (size_t i = 0; i < frames.size(); i++) {
        Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, FrameTs(int(i))};
        ASSERT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK);
        for (size_t k = 0; k < alaw.size(); k++)
            alaw[k] = uint8_t(0x55 ^ (i * 7 + k));
        Mp4MuxFrame a{alaw.data(), 320, 0, FrameTs(int(i))};
        ASSERT_EQ(MP4V2_MUX_WriteAudio(h, &a), MP4MUX_OK);
    }
    ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);

    // Real peers: clean probe, every frame decodes, A-law track.
    int st = -1;
    EXPECT_EQ(RunCapture("ffprobe -v error " + path + " 2>&1", &st), "");
    EXPECT_EQ(st, 0);
    RunCapture("ffmpeg -v error -xerror -i " + path + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(RunCapture("ffprobe -v error -select_streams v -count_frames -show_entries "
                         "stream=codec_name,codec_tag_string,nb_read_frames -of csv=p=0 " +
                         path),
              std::string(c.ffname) + "," + c.tag + ",75\n");
    EXPECT_EQ(RunCapture("mediainfo --Inform='Audio;%Format%/%Format_Profile%/%CodecID%/%SamplingRate%' " + path),
              "ADPCM/A-Law/alaw/8000\n");

    // Read back: parameter sets in front of every sync sample, then exactly
    // the NAL units that were written; durations from frame to frame.
    Mp4MuxHandle r;
    r.file = MP4Read(path.c_str());
    ASSERT_NE(r.file, nullptr);
    r.videoTrack = MP4FindTrackId(r.file, 0, MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(MP4GetTrackNumberOfSamples(r.file, r.videoTrack), 75u);
    Bytes prefix;
    for (auto &ps : ParamSets(c.videoType, frames[0].data)) {
        prefix.insert(prefix.end(), {0, 0, 0, 1});
        prefix.insert(prefix.end(), ps.begin(), ps.end());
    }
    for (uint32_t i = 0; i < 75; i++) {
        uint8_t *buf = nullptr;
        uint64_t dur = 0;
        uint8_t key = 9;
        int n = MP4V2_MUX_ReadVideo(&r, &buf, &dur, &key, i + 1);
        ASSERT_GT(n, 0) << i;
        EXPECT_EQ(key, frames[i].key ? 1 : 0) << i;
        if (key) {
            ASSERT_GE(size_t(n), prefix.size());
            EXPECT_EQ(Bytes(buf, buf + prefix.size()), prefix) << i;
        } else {
            EXPECT_EQ(Bytes(buf, buf + 4), Bytes({0, 0, 0, 1})) << i;
        }
        EXPECT_EQ(Payload(c.videoType, buf, size_t(n)),
                  Payload(c.videoType, frames[i].data.data(), frames[i].data.size()))
            << i;
        uint64_t want =
            i + 1 < 75 ? (FrameTs(int(i) + 1) - FrameTs(int(i))) * 1000 : (FrameTs(74) - FrameTs(73)) * 1000;
        EXPECT_EQ(dur, want) << i;
        free(buf);
    }
    uint8_t *buf = nullptr;
    EXPECT_EQ(MP4V2_MUX_ReadVideo(&r, &buf, nullptr, nullptr, 76), 0);
    EXPECT_EQ(buf, nullptr);
    MP4Close(r.file);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4MuxTest,
                         ::testing::Values(Codec{"libx264", MP4MUX_VIDEO_H264, "avc1", "h264"},
                                           Codec{"libx265", MP4MUX_VIDEO_H265, "hvc1", "hevc"}),
                         [](const ::testing::TestParamInfo<Codec> &i) { return std::string(i.param.tag); });

// A stream the encoder makes at another size than the settings ask for (the
// host's test picture: 960x540 for a 2880x1620 main stream): the headers
// give the size of the pictures the stream holds, as decoded, its cropping
// applied (sizes that are no multiple of the coding block are coded larger).
struct StreamSize {
    const char *name;
    Codec codec;
    int width, height;
    const char *profile = "", *params = ""; // of the encoder
};
void PrintTo(const StreamSize &c, std::ostream *os) { *os << c.name; }
class Mp4MuxHeaderSize : public TempRoot, public ::testing::WithParamInterface<StreamSize> {};

TEST_P(Mp4MuxHeaderSize, GivesTheSizeOfTheStreamsPictures)
{
    const StreamSize &c = GetParam();
    const std::vector<TestFrame> frames =
        EncodeTestVideo(c.codec.name, c.width, c.height, 25, 5, 25, c.profile, c.params);
    ASSERT_EQ(frames.size(), 5u);
    const std::string path = Path("/rec.mp4");
    Mp4MuxParam param = Param(path, c.codec.videoType);
    param.width = 2880; // the settings' size
    param.height = 1620;
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
    ASSERT_NE(h, nullptr);
    for (size_t i = 0; i < frames.size(); i++) {
        Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, FrameTs(int(i))};
        ASSERT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK);
    }
    ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);

    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const VideoSizes got = ProbeVideoSizes(path);
    EXPECT_EQ(got.decoded, size);
    EXPECT_EQ(got.header, size + " " + size);
    EXPECT_EQ(got.mediainfo, size + " x");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Mp4MuxHeaderSize,
    ::testing::Values(
        StreamSize{"avc1_320x240", {"libx264", MP4MUX_VIDEO_H264, "avc1", "h264"}, 320, 240},
        StreamSize{"avc1_330x186_cropped", {"libx264", MP4MUX_VIDEO_H264, "avc1", "h264"}, 330, 186},
        // High profile: chroma format and bit depths in the SPS.
        StreamSize{"avc1_high", {"libx264", MP4MUX_VIDEO_H264, "avc1", "h264"}, 330, 186, "high"},
        // Interlaced: coded in field pairs, cropped in their units.
        StreamSize{"avc1_interlaced", {"libx264", MP4MUX_VIDEO_H264, "avc1", "h264"}, 330, 180, "", "interlaced=1"},
        StreamSize{"hvc1_320x240", {"libx265", MP4MUX_VIDEO_H265, "hvc1", "hevc"}, 320, 240},
        StreamSize{"hvc1_330x186_cropped", {"libx265", MP4MUX_VIDEO_H265, "hvc1", "hevc"}, 330, 186}),
    [](const ::testing::TestParamInfo<StreamSize> &i) { return std::string(i.param.name); });

// Fixed input for the stored-bytes check: Annex-B access units with
// parameter sets (again at each key frame, once with a changed PPS), SEI,
// 3- and 4-byte start codes, several slices, a 1-byte NAL unit, frames from
// a few hundred bytes to one larger than any write batch, jittered and
// repeated times, and 0 to 3 audio frames of varying length between frames.
// The H.264 SPS is of 1280x720 pictures, the H.265 one of 320x240: the
// headers give those sizes whatever the caller's (320x240).
struct FixedInput {
    const char *name;
    int videoType;
    int audioType; // Mp4MuxParam
    int audioChannels;
    uint64_t size;   // of the finished file
    const char *md5; // of the finished file
};

void PrintTo(const FixedInput &c, std::ostream *os) { *os << c.name; }

class Mp4MuxStoredBytes : public TempRoot, public ::testing::WithParamInterface<FixedInput> {};

// Deterministic fill without zero bytes (no start codes inside NAL units).
void Fill(Bytes *out, size_t n, uint32_t *seed)
{
    for (size_t i = 0; i < n; i++) {
        *seed = *seed * 1664525u + 1013904223u;
        out->push_back(uint8_t(1 + (*seed >> 24) % 255));
    }
}

Bytes FixedAccessUnit(int videoType, int i, uint32_t *seed)
{
    const bool hevc = videoType == MP4MUX_VIDEO_H265;
    const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0x95, 0x98, 0x09};
    const Bytes hevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                           0x00, 0x03, 0x00, 0x3f, 0xa0, 0x0a, 0x08, 0x0f, 0x16, 0x59, 0x59, 0x52, 0x93, 0x0b,
                           0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
    const Bytes avcSps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10};
    const bool key = i % 25 == 0;
    Bytes au;
    auto nal = [&](bool longCode, const Bytes &head, size_t fill) {
        au.insert(au.end(), {0, 0});
        if (longCode)
            au.push_back(0);
        au.push_back(1);
        au.insert(au.end(), head.begin(), head.end());
        Fill(&au, fill, seed);
    };
    if (key) {
        if (hevc)
            nal(true, vps, 0);
        nal(true, hevc ? hevcSps : avcSps, 0);
        // The second key frame brings a PPS of its own: kept in its sample.
        const uint8_t ppsTail = i == 25 ? 0x41 : 0x40;
        nal(true, hevc ? Bytes{0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, ppsTail} : Bytes{0x68, 0xeb, 0xe3, 0xcb, ppsTail},
            0);
        nal(false, hevc ? Bytes{0x4e, 0x01} : Bytes{0x06}, 20); // SEI
    }
    const size_t body = i == 50 ? 300000 : key ? 30000 : 300 + size_t((i * 7919) % 24000);
    const Bytes slice = hevc ? Bytes{uint8_t(key ? 0x26 : 0x02), 0x01} : Bytes{uint8_t(key ? 0x65 : 0x41)};
    nal(true, slice, body);
    if (i % 3 == 1)
        nal(false, slice, 700); // a second slice behind a 3-byte start code
    if (i == 40)
        nal(true, Bytes{0x0a}, 0); // end of sequence: left out
    return au;
}

TEST_P(Mp4MuxStoredBytes, FixedInputGivesTheSameFile)
{
    const FixedInput &in = GetParam();
    std::string path = Path("/fixed.mp4");
    Mp4MuxParam param = Param(path, in.videoType);
    param.audioType = in.audioType;
    param.audioChannels = in.audioChannels;
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
    ASSERT_NE(h, nullptr);
    uint32_t seed = 7;
    uint64_t audioUs = 999990000;
    for (int i = 0; i < 100; i++) {
        Bytes au = FixedAccessUnit(in.videoType, i, &seed);
        // Frame 60 repeats frame 59's time: its predecessor gets the last gap.
        const uint64_t ts = FrameTs(i == 60 ? 59 : i);
        for (int k = 0; k < i % 4; k++) {
            Bytes a;
            Fill(&a, 180 + size_t((i * 31 + k * 97) % 240), &seed);
            // Back to back, as a microphone stamps them (8 kHz: 125 µs a sample).
            Mp4MuxFrame af{a.data(), int(a.size()), 0, audioUs / 1000};
            audioUs += a.size() / size_t(in.audioChannels) * 125;
            ASSERT_EQ(MP4V2_MUX_WriteAudio(h, &af), MP4MUX_OK);
        }
        Mp4MuxFrame f{au.data(), int(au.size()), i % 25 == 0 ? 1 : 0, ts};
        ASSERT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK) << i;
    }
    ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);

    const std::string b = ReadFile(path);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, b.data(), unsigned(b.size()));
    EXPECT_EQ(b.size(), in.size);
    EXPECT_EQ(MD5_FinalHex(&ctx), in.md5);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Mp4MuxStoredBytes,
    ::testing::Values(FixedInput{"h264_aac", MP4MUX_VIDEO_H264, 1, 1, 1644337, "18e97fcae70c4273214aa9efc6163888"},
                      FixedInput{"h265_aac", MP4MUX_VIDEO_H265, 1, 1, 1644634, "fd5eaa882366bd6a1c0ac349f13a1cad"},
                      FixedInput{"h265_alaw_stereo", MP4MUX_VIDEO_H265, 0, 2, 1645756,
                                 "0b028dd215cd7b52092a01b519539458"}),
    [](const ::testing::TestParamInfo<FixedInput> &i) { return std::string(i.param.name); });

class Mp4MuxEdges : public TempRoot {};

TEST_F(Mp4MuxEdges, FramesBeforeTheFirstKeyFrameLeaveNoVideo)
{
    std::vector<TestFrame> frames = EncodeTestVideo("libx264", 160, 120, 25, 30, 25);
    ASSERT_EQ(frames.size(), 30u);
    std::string path = Path("/p.mp4");
    Mp4MuxParam param = Param(path, MP4MUX_VIDEO_H264);
    Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
    ASSERT_NE(h, nullptr);
    for (int i = 1; i < 25; i++) { // P frames only
        Mp4MuxFrame f{frames[size_t(i)].data.data(), int(frames[size_t(i)].data.size()), 0, FrameTs(i)};
        EXPECT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK);
    }
    Bytes a(320, 0xD5);
    Mp4MuxFrame af{a.data(), 320, 0, 5};
    EXPECT_EQ(MP4V2_MUX_WriteAudio(h, &af), MP4MUX_OK);
    EXPECT_EQ(MP4V2_MUX_WriteVideo(h, nullptr), MP4MUX_ERR_NULL);
    ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);
    MP4FileHandle r = MP4Read(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MP4GetNumberOfTracks(r, MP4_VIDEO_TRACK_TYPE), 0u);
    EXPECT_EQ(MP4GetNumberOfTracks(r, MP4_AUDIO_TRACK_TYPE), 1u);
    MP4Close(r);
    EXPECT_EQ(MP4V2_MUX_CloseFile(nullptr), MP4MUX_ERR_NULL);
}

// A file handed over at the next one's key frame: its last frame lasts until
// that key frame (frames dropped before it leave a gap no sample of the next
// file covers); without the next frame's time, as long as the gap before it.
// A frame never spans more than 10 s (a pause of the recorder, not a frozen
// picture): one followed by a later frame or file's first only after that
// lasts as long as the gap before it.
TEST_F(Mp4MuxEdges, LastFrameLastsUntilTheNextFilesFirst)
{
    std::vector<TestFrame> frames = EncodeTestVideo("libx264", 160, 120, 25, 10, 25);
    ASSERT_EQ(frames.size(), 10u);
    // The gaps before frames 8 and 9 (the last), in 90 kHz ticks.
    const uint64_t gap8 = (FrameTs(8) - FrameTs(7)) * 90, gap9 = (FrameTs(9) - FrameTs(8)) * 90;
    struct Case {
        uint64_t next;   // the next file's first frame's time (ms), 0 none
        uint64_t gap9;   // the time (ms) from frame 8 to frame 9
        uint64_t lasts8; // frame 8's duration in ticks
        uint64_t lasts9; // frame 9's
    };
    const uint64_t at9 = FrameTs(9) - FrameTs(8);
    for (const Case &c : {Case{0, at9, gap9, gap9}, Case{FrameTs(9) + 400, at9, gap9, 400 * 90},
                          Case{FrameTs(9) + 10000, at9, gap9, 10000 * 90}, Case{FrameTs(9) + 43600, at9, gap9, gap9},
                          Case{0, 10000, 10000 * 90, 10000 * 90}, Case{0, 43600, gap8, gap8}}) {
        SCOPED_TRACE(testing::Message() << c.next << " " << c.gap9);
        const std::string path = Path("/handed.mp4");
        Mp4MuxParam param = Param(path, MP4MUX_VIDEO_H264);
        Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
        ASSERT_NE(h, nullptr);
        for (size_t i = 0; i < frames.size(); i++) {
            const uint64_t ts = i == 9 ? FrameTs(8) + c.gap9 : FrameTs(int(i));
            Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, ts};
            ASSERT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK);
        }
        if (c.next != 0)
            MP4V2_MUX_SetNextFrameTs(h, c.next);
        ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);
        MP4FileHandle r = MP4Read(path.c_str());
        ASSERT_NE(r, nullptr);
        const MP4TrackId t = MP4FindTrackId(r, 0, MP4_VIDEO_TRACK_TYPE);
        ASSERT_EQ(MP4GetTrackNumberOfSamples(r, t), 10u);
        auto duration = [&](MP4SampleId id) {
            uint8_t *sample = nullptr;
            uint32_t size = 0;
            MP4Duration d = 0;
            EXPECT_TRUE(MP4ReadSample(r, t, id, &sample, &size, nullptr, &d));
            free(sample);
            return d;
        };
        EXPECT_EQ(duration(9), c.lasts8);
        EXPECT_EQ(duration(10), c.lasts9);
        MP4Close(r);
    }
}

// Audio frames the microphone lost (the application stalled past its
// capture buffer): the A-law track gets silence for them, so what follows
// keeps time with the video; a frame a little late, a step of the clock and
// AAC (no silence frame of its own) add nothing. The same from the video's
// first frame to the first audio frame: a recording begun at a key frame
// that reached the stream buffer late (the encoder's delay, seconds at full
// size on a loaded machine) reads the audio after it, of a later moment;
// played from the file's start it ran that much ahead of the video.
TEST_F(Mp4MuxEdges, LostALawFramesBecomeSilence)
{
    struct Case {
        int audioType;
        std::vector<uint64_t> stamps; // ms
        std::vector<int> stored;      // written frame's index, -1 silence
        int64_t videoAt = -1;         // ms of a key frame written first, -1 none
    };
    auto afterSilence = [](size_t n, std::vector<int> frames) {
        frames.insert(frames.begin(), n, -1);
        return frames;
    };
    const std::vector<Case> cases = {
        // 120 ms to 360 ms: six 40-ms frames lost; 443: 3 ms late; then 20 s on.
        {0, {0, 40, 80, 360, 400, 443, 20443}, {0, 1, 2, -1, -1, -1, -1, -1, -1, 3, 4, 5, 6}},
        // 120 to 140: half a frame lost (rounded to one).
        {0, {0, 40, 80, 140}, {0, 1, 2, -1, 3}},
        {1, {0, 40, 80, 360, 400}, {0, 1, 2, 3, 4}},
        // The video 5.2 s, 12.4 s, a frame, less than a frame before the
        // audio; at the same time; after it; more than a minute before (not
        // the audio's clock); AAC.
        {0, {5200, 5240}, afterSilence(130, {0, 1}), 0},
        {0, {12400, 12440}, afterSilence(310, {0, 1}), 0},
        {0, {40, 80}, {-1, 0, 1}, 0},
        {0, {39, 79}, {0, 1}, 0},
        {0, {0, 40}, {0, 1}, 0},
        {0, {0, 40}, {0, 1}, 12},
        {0, {60040, 60080}, {0, 1}, 0},
        {1, {5200, 5240}, {0, 1}, 0},
    };
    std::vector<TestFrame> key = EncodeTestVideo("libx264", 160, 120, 25, 1, 25);
    ASSERT_EQ(key.size(), 1u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.audioType);
        SCOPED_TRACE(c.stamps.size());
        SCOPED_TRACE(testing::Message() << "audio from " << c.stamps[0] << " video at " << c.videoAt);
        const std::string path = Path("/gap.mp4");
        Mp4MuxParam param = Param(path, MP4MUX_VIDEO_H264);
        param.audioType = c.audioType;
        Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
        ASSERT_NE(h, nullptr);
        if (c.videoAt >= 0) {
            Mp4MuxFrame f{key[0].data.data(), int(key[0].data.size()), 1, 5000 + uint64_t(c.videoAt)};
            ASSERT_EQ(MP4V2_MUX_WriteVideo(h, &f), MP4MUX_OK);
        }
        for (size_t i = 0; i < c.stamps.size(); i++) {
            Bytes a(320, uint8_t(0x10 + i));
            Mp4MuxFrame af{a.data(), 320, 0, 5000 + c.stamps[i]};
            ASSERT_EQ(MP4V2_MUX_WriteAudio(h, &af), MP4MUX_OK);
        }
        ASSERT_EQ(MP4V2_MUX_CloseFile(h), MP4MUX_OK);
        MP4FileHandle r = MP4Read(path.c_str());
        ASSERT_NE(r, nullptr);
        const MP4TrackId t = MP4FindTrackId(r, 0, MP4_AUDIO_TRACK_TYPE);
        ASSERT_EQ(MP4GetTrackNumberOfSamples(r, t), c.stored.size());
        for (uint32_t id = 1; id <= c.stored.size(); id++) {
            uint8_t *sample = nullptr;
            uint32_t size = 0;
            MP4Duration d = 0;
            ASSERT_TRUE(MP4ReadSample(r, t, id, &sample, &size, nullptr, &d));
            const int from = c.stored[id - 1];
            EXPECT_EQ(Bytes(sample, sample + size), Bytes(320, from < 0 ? 0xD5 : uint8_t(0x10 + from))) << id;
            if (c.audioType == 0) {
                EXPECT_EQ(d, 320u) << id;
            }
            free(sample);
        }
        MP4Close(r);
    }
}

// Recordings of earlier firmware: H.264 samples kept as Annex-B, H.265
// samples with only their first NAL unit length-prefixed.
TEST_F(Mp4MuxEdges, ReadsTheSampleFormsOfEarlierRecordings)
{
    struct Case {
        const char *codec;
        int videoType;
    };
    for (Case cs : {Case{"libx264", MP4MUX_VIDEO_H264}, Case{"libx265", MP4MUX_VIDEO_H265}}) {
        SCOPED_TRACE(cs.codec);
        std::vector<TestFrame> frames = EncodeTestVideo(cs.codec, 160, 120, 25, 10, 5);
        ASSERT_EQ(frames.size(), 10u);
        std::vector<Bytes> ps = ParamSets(cs.videoType, frames[0].data);
        std::string path = Path(std::string("/old_") + cs.codec + ".mp4");
        MP4FileHandle f = MP4CreateEx(path.c_str());
        MP4TrackId v;
        if (cs.videoType == MP4MUX_VIDEO_H265) {
            ASSERT_EQ(ps.size(), 3u);
            v = MP4AddH265VideoTrack(f, 90000, MP4_INVALID_DURATION, 160, 120, 0, 0, 0, 3);
            MP4AddH265VideoParameterSet(f, v, ps[0].data(), uint16_t(ps[0].size()));
            MP4AddH265SequenceParameterSet(f, v, ps[1].data(), uint16_t(ps[1].size()));
            MP4AddH265PictureParameterSet(f, v, ps[2].data(), uint16_t(ps[2].size()));
        } else {
            ASSERT_EQ(ps.size(), 2u);
            v = MP4AddH264VideoTrack(f, 90000, MP4_INVALID_DURATION, 160, 120, ps[0][1], ps[0][2], ps[0][3], 3);
            MP4AddH264SequenceParameterSet(f, v, ps[0].data(), uint16_t(ps[0].size()));
            MP4AddH264PictureParameterSet(f, v, ps[1].data(), uint16_t(ps[1].size()));
        }
        std::vector<Bytes> stored;
        for (auto &fr : frames) {
            Bytes s = fr.data;
            if (cs.videoType == MP4MUX_VIDEO_H265) {
                // Cut in front of the first NAL unit that is not a parameter
                // set and give it a length prefix over the rest.
                std::vector<Mp4MuxNal> nals;
                Mp4Mux_SplitAnnexB(s.data(), uint32_t(s.size()), &nals);
                const Mp4MuxNal *first = nullptr;
                for (auto &n : nals)
                    if (!first && !IsParamSet(cs.videoType, n))
                        first = &n;
                ASSERT_NE(first, nullptr);
                size_t at = size_t(first->data - s.data()) - 4;
                s.erase(s.begin(), s.begin() + long(at));
                uint32_t len = uint32_t(s.size() - 4);
                s[0] = uint8_t(len >> 24), s[1] = uint8_t(len >> 16), s[2] = uint8_t(len >> 8), s[3] = uint8_t(len);
            }
            stored.push_back(s);
            ASSERT_TRUE(MP4WriteSample(f, v, s.data(), uint32_t(s.size()), 3600, 0, fr.key));
        }
        ASSERT_TRUE(MP4Close(f));

        Mp4MuxHandle r;
        r.file = MP4Read(path.c_str());
        ASSERT_NE(r.file, nullptr);
        r.videoTrack = v;
        Bytes prefix;
        for (auto &p : ps) {
            prefix.insert(prefix.end(), {0, 0, 0, 1});
            prefix.insert(prefix.end(), p.begin(), p.end());
        }
        for (uint32_t i = 0; i < 10; i++) {
            uint8_t *buf = nullptr;
            int n = MP4V2_MUX_ReadVideo(&r, &buf, nullptr, nullptr, i + 1);
            ASSERT_GT(n, 0);
            Bytes want = frames[i].key ? prefix : Bytes{};
            Bytes body = stored[i];
            body[0] = 0, body[1] = 0, body[2] = 0, body[3] = 1;
            want.insert(want.end(), body.begin(), body.end());
            EXPECT_EQ(Bytes(buf, buf + n), want) << i;
            free(buf);
        }
        MP4Close(r.file);
    }
}

TEST_F(Mp4MuxEdges, WriteErrorsAreReportedAndTheFileKeepsItsWholeFrames)
{
    std::vector<TestFrame> frames = EncodeTestVideo("libx264", 320, 240, 25, 100, 25);
    std::string path = Path("/full.mp4");
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            40000, 40000
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        Mp4MuxParam param = Param(path, MP4MUX_VIDEO_H264);
        Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
        int err = 0;
        for (size_t i = 0; i < frames.size() && err == 0; i++) {
            Mp4MuxFrame f{frames[i].data.data(), int(frames[i].data.size()), frames[i].key ? 1 : 0, FrameTs(int(i))};
            err = MP4V2_MUX_WriteVideo(h, &f);
        }
        int closed = MP4V2_MUX_CloseFile(h);
        _exit(err == MP4MUX_ERR_WRITE && closed == MP4MUX_ERR_WRITE ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    long n = MP4Repair(path.c_str());
    EXPECT_GT(n, 5);
    int rc = -1;
    EXPECT_EQ(RunCapture("ffprobe -v error " + path + " 2>&1", &rc), "");
    RunCapture("ffmpeg -v error -xerror -i " + path + " -f null - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
}

// A recorder killed mid-file, at a low bit rate: the repaired file keeps all
// but the frame held back for its duration and one write batch (500 ms:
// 13 frames); the audio all but the batch.
TEST_F(Mp4MuxEdges, AKillLosesOnlyTheLastHalfSecond)
{
    constexpr int kFrames = 250;
    std::vector<TestFrame> frames = EncodeTestVideo("libx264", 320, 240, 25, kFrames, 50);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    std::string path = Path("/killed.mp4");
    pid_t pid = fork();
    if (pid == 0) {
        Mp4MuxParam param = Param(path, MP4MUX_VIDEO_H264);
        Mp4MuxHandle *h = MP4V2_MUX_CreateFile(&param);
        Bytes alaw(320, 0xD5);
        for (int i = 0; i < kFrames; i++) {
            Mp4MuxFrame a{alaw.data(), 320, 0, FrameTs(i)};
            MP4V2_MUX_WriteAudio(h, &a);
            Mp4MuxFrame f{frames[size_t(i)].data.data(), int(frames[size_t(i)].data.size()), frames[size_t(i)].key,
                          FrameTs(i)};
            MP4V2_MUX_WriteVideo(h, &f);
        }
        raise(SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    ASSERT_GT(MP4Repair(path.c_str()), 0);
    MP4FileHandle r = MP4Read(path.c_str());
    ASSERT_NE(r, nullptr);
    const uint32_t videos = MP4GetTrackNumberOfSamples(r, MP4FindTrackId(r, 0, MP4_VIDEO_TRACK_TYPE));
    const uint32_t audios = MP4GetTrackNumberOfSamples(r, MP4FindTrackId(r, 0, MP4_AUDIO_TRACK_TYPE));
    MP4Close(r);
    EXPECT_GE(videos, uint32_t(kFrames - 1 - 13));
    EXPECT_GE(audios, uint32_t(kFrames - 13));
}

TEST(Mp4MuxSplit, FindsNalUnitsBehindThreeAndFourByteStartCodes)
{
    const Bytes au = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 0, 0, 3, 1, 4, 0, 0};
    std::vector<Mp4MuxNal> nals;
    Mp4Mux_SplitAnnexB(au.data(), uint32_t(au.size()), &nals);
    ASSERT_EQ(nals.size(), 3u);
    EXPECT_EQ(Bytes(nals[0].data, nals[0].data + nals[0].len), Bytes({0x67, 1, 2}));
    EXPECT_EQ(Bytes(nals[1].data, nals[1].data + nals[1].len), Bytes({0x68, 3}));
    EXPECT_EQ(Bytes(nals[2].data, nals[2].data + nals[2].len), Bytes({0x65, 0, 0, 3, 1, 4}));
}

} // namespace
