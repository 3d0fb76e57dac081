// The ISO base media writer and reader: stored bytes, read-back, repair of
// unfinished files, what batched writing may lose to a kill or a full card,
// samples built in place, and refusal of malformed files.
#include <bmff.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kRecordBytes = 20; // journal record before each sample

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xAB};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Bytes from the first occurrence of the four-character code (with its size
// field before it) on; empty when absent.
Bytes BoxAt(const Bytes &file, const char *type, size_t n)
{
    for (size_t i = 4; i + 4 <= file.size(); i++)
        if (memcmp(&file[i], type, 4) == 0 && i - 4 + n <= file.size())
            return Bytes(file.begin() + long(i - 4), file.begin() + long(i - 4 + n));
    return {};
}

// A length-prefixed sample of one NAL unit: 4-byte length, type byte, fill.
Bytes Sample(uint8_t nalType, uint32_t payload, uint8_t fill)
{
    Bytes s = {uint8_t(payload >> 24), uint8_t(payload >> 16), uint8_t(payload >> 8), uint8_t(payload), nalType};
    s.insert(s.end(), payload - 1, fill);
    return s;
}

struct Written {
    MP4TrackId audio, video;
};

// Audio track 1 ('alaw', 8000 Hz) and an H.264 track 2 with the test SPS/PPS.
Written Begin(MP4FileHandle f)
{
    Written w{};
    w.audio = MP4AddALawAudioTrack(f, 8000, 320);
    w.video = MP4AddH264VideoTrack(f, 90000, MP4_INVALID_DURATION, 320, 240, kSps[1], kSps[2], kSps[3], 3);
    MP4AddH264SequenceParameterSet(f, w.video, kSps.data(), uint16_t(kSps.size()));
    MP4AddH264PictureParameterSet(f, w.video, kPps.data(), uint16_t(kPps.size()));
    return w;
}

class BmffTest : public TempRoot {
protected:
    std::string file() const { return Path("/rec.mp4"); }
};

TEST_F(BmffTest, StoredBytesOfEntriesAndJournal)
{
    MP4FileHandle f = MP4CreateEx(file().c_str());
    ASSERT_NE(f, nullptr);
    Written w = Begin(f);
    ASSERT_EQ(w.audio, 1u);
    ASSERT_EQ(w.video, 2u);
    const Bytes five = {1, 2, 3, 4, 5};
    ASSERT_TRUE(MP4WriteSample(f, w.video, five.data(), 5, 3600, 0, true));
    const Bytes alaw(320, 0xD5);
    ASSERT_TRUE(MP4WriteSample(f, w.audio, alaw.data(), 320));
    ASSERT_TRUE(MP4Close(f));
    Bytes b = ReadAll(file());

    const Bytes avcC = {0, 0, 0,    0x1c, 'a',  'v',  'c',  'C', 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1,
                        0, 5, 0x67, 0x42, 0xC0, 0x1E, 0xAB, 1,   0, 4,    0x68, 0xCE, 0x3C, 0x80};
    EXPECT_EQ(BoxAt(b, "avcC", avcC.size()), avcC);
    const Bytes alawEntry = {0, 0, 0, 0x24, 'a', 'l', 'a', 'w', 0, 0,    0, 0, 0, 0, 0,    1,    0, 0,
                             0, 0, 0, 0,    0,   0,   0,   1,   0, 0x10, 0, 0, 0, 0, 0x1F, 0x40, 0, 0};
    EXPECT_EQ(BoxAt(b, "alaw", alawEntry.size()), alawEntry);
    // The video sample's journal record, then the sample itself.
    const Bytes record = {'s', 'm', 'p', 'l',  0,    0,    0,    5, 0, 0, 0x0e, 0x10, 0,
                          0,   2,   1,   0x8f, 0x4f, 0x4a, 0x18, 1, 2, 3, 4,    5};
    EXPECT_EQ(BoxAt(b, "mpl", record.size() + 3).size(), record.size() + 3);
    Bytes at = BoxAt(b, "mpl", record.size() + 3);
    EXPECT_EQ(Bytes(at.begin() + 3, at.end()), record);
    // ftyp first, then a 64-bit mdat whose size reaches the moov.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Bytes({0, 0, 0, 28, 'f', 't', 'y', 'p'}));
    EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 36), Bytes({0, 0, 0, 1, 'm', 'd', 'a', 't'}));
    uint64_t mdat = 0;
    for (int i = 0; i < 8; i++)
        mdat = mdat << 8 | b[36 + i];
    ASSERT_LT(28 + mdat + 8, b.size());
    EXPECT_EQ(memcmp(&b[28 + mdat + 4], "moov", 4), 0);
}

TEST_F(BmffTest, ReadsBackSamplesTimesAndParameterSets)
{
    MP4FileHandle f = MP4CreateEx(file().c_str());
    Written w = Begin(f);
    std::vector<Bytes> video;
    const uint32_t durations[] = {3600, 3690, 3510, 3600, 3600};
    for (int i = 0; i < 5; i++) {
        video.push_back(Sample(i == 0 || i == 3 ? 0x65 : 0x41, 100 + 37 * uint32_t(i), uint8_t(i)));
        ASSERT_TRUE(MP4WriteSample(f, w.video, video.back().data(), uint32_t(video.back().size()), durations[i], 0,
                                   i == 0 || i == 3));
        Bytes a(320, uint8_t(0x80 + i));
        ASSERT_TRUE(MP4WriteSample(f, w.audio, a.data(), 320));
    }
    ASSERT_TRUE(MP4Close(f));

    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MP4GetNumberOfTracks(r), 2u);
    EXPECT_EQ(MP4FindTrackId(r, 0, MP4_VIDEO_TRACK_TYPE), w.video);
    EXPECT_STREQ(MP4GetTrackType(r, w.audio), "soun");
    EXPECT_STREQ(MP4GetTrackMediaDataName(r, w.video), "avc1");
    EXPECT_STREQ(MP4GetTrackMediaDataName(r, w.audio), "alaw");
    EXPECT_EQ(MP4GetTrackVideoWidth(r, w.video), 320);
    EXPECT_EQ(MP4GetTrackDuration(r, w.video), 18000u);
    EXPECT_EQ(MP4GetTrackDuration(r, w.audio), 1600u);
    EXPECT_EQ(MP4GetTrackTimeScale(r, w.audio), 8000u);
    EXPECT_DOUBLE_EQ(MP4GetTrackVideoFrameRate(r, w.video), 25.0);
    ASSERT_EQ(MP4GetTrackNumberOfSamples(r, w.video), 5u);
    uint64_t start = 0;
    for (uint32_t i = 0; i < 5; i++) {
        uint8_t *p = nullptr;
        uint32_t n = 0;
        MP4Timestamp t = 0;
        MP4Duration d = 0;
        bool sync = false;
        ASSERT_TRUE(MP4ReadSample(r, w.video, i + 1, &p, &n, &t, &d, nullptr, &sync));
        EXPECT_EQ(Bytes(p, p + n), video[i]);
        EXPECT_EQ(d, durations[i]);
        EXPECT_EQ(t, start);
        EXPECT_EQ(sync, i == 0 || i == 3) << i;
        start += d;
        free(p);
    }
    // A caller's buffer: too small fails, the right size is filled.
    uint8_t small[100];
    uint8_t *sp = small;
    uint32_t n = sizeof small;
    EXPECT_FALSE(MP4ReadSample(r, w.audio, 1, &sp, &n));
    uint8_t big[1024];
    uint8_t *bp = big;
    n = sizeof big;
    ASSERT_TRUE(MP4ReadSample(r, w.audio, 5, &bp, &n));
    EXPECT_EQ(n, 320u);
    EXPECT_EQ(big[0], 0x84);
    uint8_t *none = nullptr;
    EXPECT_FALSE(MP4ReadSample(r, w.video, 6, &none, &n));
    EXPECT_FALSE(MP4ReadSample(r, w.video, 0, &none, &n));

    MP4ParamSets ps;
    ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(r, w.video, &ps));
    EXPECT_EQ(ps.sps, std::vector<Bytes>{kSps});
    EXPECT_EQ(ps.pps, std::vector<Bytes>{kPps});
    EXPECT_TRUE(ps.vps.empty());
    EXPECT_FALSE(MP4GetTrackH265SeqPictHeaders(r, w.video, &ps));
    MP4Close(r);
}

TEST_F(BmffTest, HevcEntryCarriesAllThreeParameterSetsAndProfile)
{
    // VPS/SPS/PPS of a Main-profile 320x240 stream (level 2.1).
    const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3f, 0x95, 0x98, 0x09};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                       0x00, 0x03, 0x00, 0x3f, 0xa0, 0x0a, 0x08, 0x0f, 0x16, 0x59, 0x59, 0x52, 0x93, 0x0b,
                       0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
    const Bytes pps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
    MP4FileHandle f = MP4CreateEx(file().c_str());
    MP4AddALawAudioTrack(f, 8000, 320);
    MP4TrackId v = MP4AddH265VideoTrack(f, 90000, MP4_INVALID_DURATION, 320, 240, 0, 0, 0, 3);
    const Bytes slice = Sample(0x26, 50, 7);
    // Without all three sets the first sample is refused.
    MP4AddH265VideoParameterSet(f, v, vps.data(), uint16_t(vps.size()));
    MP4AddH265SequenceParameterSet(f, v, sps.data(), uint16_t(sps.size()));
    EXPECT_FALSE(MP4WriteSample(f, v, slice.data(), uint32_t(slice.size()), 3600));
    MP4AddH265PictureParameterSet(f, v, pps.data(), uint16_t(pps.size()));
    MP4AddH265PictureParameterSet(f, v, pps.data(), uint16_t(pps.size())); // the same again: kept once
    ASSERT_TRUE(MP4WriteSample(f, v, slice.data(), uint32_t(slice.size()), 3600));
    ASSERT_TRUE(MP4Close(f));

    Bytes b = ReadAll(file());
    // hvcC: version 1, the 12 profile-tier-level bytes of the SPS, then
    // chroma 4:2:0, 8 bits, one temporal layer, nested, 4-byte lengths.
    const Bytes head = {1,    0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f,
                        0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 3,    0xA0, 0,    1};
    Bytes hvcc = BoxAt(b, "hvcC", 8 + head.size());
    ASSERT_EQ(hvcc.size(), 8 + head.size());
    EXPECT_EQ(Bytes(hvcc.begin() + 8, hvcc.end()), head);
    EXPECT_EQ(BoxAt(b, "hvc1", 8).size(), 8u);

    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    MP4ParamSets ps;
    ASSERT_TRUE(MP4GetTrackH265SeqPictHeaders(r, v, &ps));
    EXPECT_EQ(ps.vps, std::vector<Bytes>{vps});
    EXPECT_EQ(ps.sps, std::vector<Bytes>{sps});
    EXPECT_EQ(ps.pps, std::vector<Bytes>{pps});
    EXPECT_EQ(MP4GetTrackNalLengthSize(r, v), 4u);
    // The audio track never got a sample: no trak for it.
    EXPECT_EQ(MP4GetNumberOfTracks(r), 1u);
    MP4Close(r);
}

// Child process: writes `samples` video/audio pairs and dies without closing.
void WriteAndDie(const std::string &path, int samples)
{
    pid_t pid = fork();
    if (pid == 0) {
        MP4FileHandle f = MP4CreateEx(path.c_str());
        Written w = Begin(f);
        for (int i = 0; i < samples; i++) {
            Bytes v = Sample(i % 10 == 0 ? 0x65 : 0x41, 1000 + uint32_t(i), uint8_t(i));
            Bytes a(320, uint8_t(i));
            MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, i % 10 == 0);
            MP4WriteSample(f, w.audio, a.data(), 320);
        }
        raise(SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
}

TEST_F(BmffTest, RepairIndexesEveryWholeSampleOfAKilledWriter)
{
    WriteAndDie(file(), 30);
    EXPECT_EQ(MP4Read(file().c_str()), nullptr); // no index yet
    // The last video sample was torn by the crash: cut into it.
    Bytes b = ReadAll(file());
    b.resize(b.size() - 320 - 20 - 500);
    WriteAll(file(), b);

    EXPECT_EQ(MP4Repair(file().c_str()), 58); // 29 video + 29 audio samples
    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    MP4TrackId v = MP4FindTrackId(r, 0, MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(MP4GetTrackNumberOfSamples(r, v), 29u);
    EXPECT_EQ(MP4GetTrackDuration(r, v), 29u * 3600);
    for (uint32_t i = 1; i <= 29; i++) {
        uint8_t *p = nullptr;
        uint32_t n = 0;
        bool sync = false;
        ASSERT_TRUE(MP4ReadSample(r, v, i, &p, &n, nullptr, nullptr, nullptr, &sync));
        EXPECT_EQ(Bytes(p, p + n), Sample((i - 1) % 10 == 0 ? 0x65 : 0x41, 1000 + i - 1, uint8_t(i - 1)));
        EXPECT_EQ(sync, (i - 1) % 10 == 0);
        free(p);
    }
    MP4Close(r);
    // A second repair leaves the finished file as it is.
    Bytes before = ReadAll(file());
    EXPECT_EQ(MP4Repair(file().c_str()), 58);
    EXPECT_EQ(ReadAll(file()), before);
}

TEST_F(BmffTest, RepairStopsAtACorruptRecordAndRefusesForeignFiles)
{
    WriteAndDie(file(), 10);
    Bytes b = ReadAll(file());
    // Flip a bit in the 6th video sample's record header (after ftyp, mdat,
    // the two track records and 5 video + 5 audio samples).
    size_t pos = 0;
    int seen = 0;
    for (size_t i = 0; i + 4 <= b.size(); i++)
        if (memcmp(&b[i], "smpl", 4) == 0 && b[i + 14] == 2 && ++seen == 6)
            pos = i;
    ASSERT_GT(pos, 0u);
    b[pos + 9] ^= 0x01; // duration
    WriteAll(file(), b);
    EXPECT_EQ(MP4Repair(file().c_str()), 10); // 5 video + 5 audio before it

    WriteAll(Path("/other.mp4"), {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 9, 'm', 'd', 'a', 't', 1});
    EXPECT_EQ(MP4Repair(Path("/other.mp4").c_str()), -1);
    EXPECT_EQ(MP4Repair(Path("/missing.mp4").c_str()), -1);
}

// Every box of the type (with its size field before it), n bytes each.
std::vector<Bytes> BoxesAt(const Bytes &file, const char *type, size_t n)
{
    std::vector<Bytes> boxes;
    for (size_t i = 4; i + 4 <= file.size(); i++)
        if (memcmp(&file[i], type, 4) == 0 && i - 4 + n <= file.size())
            boxes.emplace_back(file.begin() + long(i - 4), file.begin() + long(i - 4 + n));
    return boxes;
}

// The version-1 header of an mvhd, tkhd or mdhd: size, type, version 1 and
// flags, then the creation and modification times (64-bit, seconds since
// 1904).
Bytes TimesHead(uint32_t size, const char *type, uint8_t flags, uint64_t created, uint64_t modified)
{
    Bytes b = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), {1, 0, 0, flags});
    for (uint64_t v : {created, modified})
        for (int i = 7; i >= 0; i--)
            b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// The creation time given (2024-03-15 02:13:00 UTC) is the movie's and each
// track's; their modification time is when the last sample was written, the
// whole seconds the presentation lasts later. A repaired file gets the
// creation time its repair is given; one that has its index keeps its own.
TEST_F(BmffTest, CreationTimeIsTheMoviesAndEveryTracks)
{
    constexpr uint64_t kCreated = 3793313580;
    MP4FileHandle f = MP4CreateEx(file().c_str());
    Written w = Begin(f);
    ASSERT_TRUE(MP4SetCreationTime(f, kCreated));
    for (int i = 0; i < 40; i++) { // 1.6 s
        Bytes v = Sample(i % 10 == 0 ? 0x65 : 0x41, 100, uint8_t(i));
        ASSERT_TRUE(MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, i % 10 == 0));
        Bytes a(320, uint8_t(i));
        ASSERT_TRUE(MP4WriteSample(f, w.audio, a.data(), 320));
    }
    ASSERT_TRUE(MP4Close(f));
    const Bytes b = ReadAll(file());
    EXPECT_EQ(BoxAt(b, "mvhd", 28), TimesHead(120, "mvhd", 0, kCreated, kCreated + 1));
    EXPECT_EQ(BoxesAt(b, "tkhd", 28), std::vector<Bytes>(2, TimesHead(104, "tkhd", 3, kCreated, kCreated + 1)));
    EXPECT_EQ(BoxesAt(b, "mdhd", 28), std::vector<Bytes>(2, TimesHead(44, "mdhd", 0, kCreated, kCreated + 1)));

    // Repaired: 29 video samples of 40 ms, 1.16 s.
    WriteAndDie(Path("/killed.mp4"), 30);
    Bytes k = ReadAll(Path("/killed.mp4"));
    k.resize(k.size() - 320 - 20 - 500);
    WriteAll(Path("/killed.mp4"), k);
    ASSERT_EQ(MP4Repair(Path("/killed.mp4").c_str(), kCreated), 58);
    const Bytes repaired = ReadAll(Path("/killed.mp4"));
    EXPECT_EQ(BoxAt(repaired, "mvhd", 28), TimesHead(120, "mvhd", 0, kCreated, kCreated + 1));
    EXPECT_EQ(BoxesAt(repaired, "mdhd", 28), std::vector<Bytes>(2, TimesHead(44, "mdhd", 0, kCreated, kCreated + 1)));
    ASSERT_EQ(MP4Repair(file().c_str(), kCreated + 3600), 80);
    EXPECT_EQ(ReadAll(file()), b);
}

TEST_F(BmffTest, FailingWritesKeepAFileThatEndsOnAWholeSample)
{
    // A file-size limit makes writes fail part-way, as a full card does.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            60000, 60000
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        MP4FileHandle f = MP4CreateEx(file().c_str());
        Written w = Begin(f);
        int written = 0;
        bool failed = false;
        for (int i = 0; i < 100 && !failed; i++) {
            Bytes v = Sample(0x65, 1500, uint8_t(i));
            failed = !MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, true);
            written += failed ? 0 : 1;
        }
        // Every later write fails too; the close cannot add the index.
        Bytes v = Sample(0x65, 10, 0);
        bool later = MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, true);
        bool closed = MP4Close(f);
        _exit(failed && !later && !closed && written > 10 ? written : 255);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    int written = WEXITSTATUS(st);
    ASSERT_NE(written, 255);
    EXPECT_EQ(MP4Repair(file().c_str()), written);
    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MP4GetTrackNumberOfSamples(r, 2), uint32_t(written));
    MP4Close(r);
}

// Batched writing: what a kill or a full card costs, by the batch's limits.
struct Batch {
    const char *name;
    uint32_t maxBytes, maxMs;
    uint32_t videoPayload; // NAL unit bytes of each 40 ms video sample
    uint32_t maxLost;      // samples of a track a kill may take
};

void PrintTo(const Batch &c, std::ostream *os) { *os << c.name; }

class BmffBatch : public BmffTest, public ::testing::WithParamInterface<Batch> {
protected:
    static constexpr int kPairs = 100; // 4 s of 40 ms video and audio samples
    static Bytes Video(const Batch &c, int i) { return Sample(i % 25 == 0 ? 0x65 : 0x41, c.videoPayload, uint8_t(i)); }
    static Bytes Audio(int i) { return Bytes(320, uint8_t(0x80 + i)); }

    // The first n samples of each track read back as they were written.
    void ExpectWritten(const Batch &c, uint32_t videos, uint32_t audios)
    {
        MP4FileHandle r = MP4Read(file().c_str());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(MP4GetTrackNumberOfSamples(r, 2), videos);
        ASSERT_EQ(MP4GetTrackNumberOfSamples(r, 1), audios);
        for (uint32_t i = 1; i <= videos; i++) {
            uint8_t *p = nullptr;
            uint32_t n = 0;
            ASSERT_TRUE(MP4ReadSample(r, 2, i, &p, &n));
            EXPECT_EQ(Bytes(p, p + n), Video(c, int(i - 1))) << i;
            free(p);
        }
        for (uint32_t i = 1; i <= audios; i++) {
            uint8_t *p = nullptr;
            uint32_t n = 0;
            ASSERT_TRUE(MP4ReadSample(r, 1, i, &p, &n));
            EXPECT_EQ(Bytes(p, p + n), Audio(int(i - 1))) << i;
            free(p);
        }
        MP4Close(r);
    }
};

TEST_P(BmffBatch, AKillLosesAtMostOneBatch)
{
    const Batch c = GetParam();
    pid_t pid = fork();
    if (pid == 0) {
        MP4FileHandle f = MP4CreateEx(file().c_str());
        MP4SetWriteBatch(f, c.maxBytes, c.maxMs);
        Written w = Begin(f);
        for (int i = 0; i <= kPairs; i++) {
            Bytes v = Video(c, i), a = Audio(i);
            MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, i % 25 == 0);
            if (i < kPairs) // the last video sample alone: never a whole batch
                MP4WriteSample(f, w.audio, a.data(), 320);
        }
        raise(SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    long kept = MP4Repair(file().c_str());
    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    const uint32_t videos = MP4GetTrackNumberOfSamples(r, 2), audios = MP4GetTrackNumberOfSamples(r, 1);
    MP4Close(r);
    EXPECT_EQ(kept, long(videos + audios));
    EXPECT_GE(videos + c.maxLost, uint32_t(kPairs + 1));
    EXPECT_GE(audios + c.maxLost, uint32_t(kPairs));
    // Batched, the kill came with samples still collected (else the bounds
    // above said nothing).
    if (c.maxLost > 0) {
        EXPECT_LT(videos + audios, uint32_t(2 * kPairs + 1));
    }
    ExpectWritten(c, videos, audios);
}

TEST_P(BmffBatch, AFullCardKeepsEverySampleThatFits)
{
    const Batch c = GetParam();
    constexpr rlim_t kLimit = 60000;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            kLimit, kLimit
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        MP4FileHandle f = MP4CreateEx(file().c_str());
        MP4SetWriteBatch(f, c.maxBytes, c.maxMs);
        Written w = Begin(f);
        bool failed = false;
        for (int i = 0; i < kPairs && !failed; i++) {
            Bytes v = Video(c, i), a = Audio(i);
            failed = !MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, i % 25 == 0) ||
                     !MP4WriteSample(f, w.audio, a.data(), 320);
        }
        // Every later write fails too. (The index is added by the close
        // when it fits, else by the repair.)
        Bytes a = Audio(0);
        bool later = MP4WriteSample(f, w.audio, a.data(), 320);
        MP4Close(f);
        _exit(failed && !later ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    long kept = MP4Repair(file().c_str());
    ASSERT_GT(kept, 0);
    // The media data ends on the last whole sample under the limit: the next
    // one (video when both tracks have as many) would not have fitted.
    Bytes b = ReadAll(file());
    ASSERT_GT(b.size(), 44u);
    uint64_t mdatEnd = 28;
    for (int i = 0; i < 8; i++)
        mdatEnd += uint64_t(b[36 + i]) << (56 - 8 * i);
    const uint32_t videos = uint32_t(kept + 1) / 2, audios = uint32_t(kept) / 2;
    const uint64_t next = kRecordBytes + (videos == audios ? Video(c, 0).size() : 320);
    EXPECT_LE(mdatEnd, kLimit);
    EXPECT_GT(mdatEnd + next, kLimit);
    ExpectWritten(c, videos, audios);
}

INSTANTIATE_TEST_SUITE_P(Limits, BmffBatch,
                         ::testing::Values(Batch{"unbatched", 0, 0, 1000, 0},
                                           // 500 ms: 13 samples of 40 ms.
                                           Batch{"time_bound_at_a_low_rate", 1 << 20, 500, 1000, 13},
                                           // 64 KB: 4 pairs of about 20 KB.
                                           Batch{"byte_bound_at_a_high_rate", 64 << 10, 10000, 20000, 4}),
                         [](const ::testing::TestParamInfo<Batch> &i) { return std::string(i.param.name); });

// A sample reserved and filled in place goes after the samples written until
// it is stored, also when those fill a batch while it waits.
TEST_F(BmffTest, AReservedSampleFollowsTheSamplesWrittenMeanwhile)
{
    MP4FileHandle f = MP4CreateEx(file().c_str());
    ASSERT_TRUE(MP4SetWriteBatch(f, 2000, 10000));
    Written w = Begin(f);
    std::vector<Bytes> video, audio;
    for (int i = 0; i < 4; i++) {
        audio.push_back(Bytes(320, uint8_t(0x80 + 2 * i)));
        ASSERT_TRUE(MP4WriteSample(f, w.audio, audio.back().data(), 320));
        video.push_back(Sample(i == 0 ? 0x65 : 0x41, 900 + 100 * uint32_t(i), uint8_t(i)));
        uint8_t *at = MP4ReserveSample(f, w.video, uint32_t(video.back().size()));
        ASSERT_NE(at, nullptr);
        memcpy(at, video.back().data(), video.back().size());
        // Behind the reservation: enough audio to fill the batch.
        for (int k = 0; k < 5; k++) {
            audio.push_back(Bytes(320, uint8_t(0x81 + 2 * i + 16 * k)));
            ASSERT_TRUE(MP4WriteSample(f, w.audio, audio.back().data(), 320));
        }
        ASSERT_TRUE(MP4WriteReservedSample(f, 3600, 0, i == 0));
    }
    EXPECT_FALSE(MP4WriteReservedSample(f, 3600)); // nothing reserved
    ASSERT_TRUE(MP4Close(f));

    // File order: each video sample after the audio written while it waited.
    Bytes b = ReadAll(file());
    std::string order;
    for (size_t i = 0; i + kRecordBytes <= b.size(); i++)
        if (memcmp(&b[i], "smpl", 4) == 0)
            order += b[i + 14] == 2 ? 'v' : 'a';
    EXPECT_EQ(order, "aaaaaavaaaaaavaaaaaavaaaaaav");
    MP4FileHandle r = MP4Read(file().c_str());
    ASSERT_NE(r, nullptr);
    for (uint32_t t : {w.video, w.audio}) {
        const std::vector<Bytes> &want = t == w.video ? video : audio;
        ASSERT_EQ(MP4GetTrackNumberOfSamples(r, t), want.size());
        for (uint32_t i = 1; i <= want.size(); i++) {
            uint8_t *p = nullptr;
            uint32_t n = 0;
            ASSERT_TRUE(MP4ReadSample(r, t, i, &p, &n));
            EXPECT_EQ(Bytes(p, p + n), want[i - 1]) << t << " " << i;
            free(p);
        }
    }
    MP4Close(r);
}

TEST_F(BmffTest, ReservationRefusedWhereAWriteWouldBe)
{
    MP4FileHandle f = MP4CreateEx(file().c_str());
    MP4TrackId v = MP4AddH264VideoTrack(f, 90000, MP4_INVALID_DURATION, 320, 240, kSps[1], kSps[2], kSps[3], 3);
    EXPECT_EQ(MP4ReserveSample(f, v, 10), nullptr); // no parameter sets yet
    EXPECT_EQ(MP4ReserveSample(f, v + 1, 10), nullptr);
    MP4Close(f);
}

// Damaged indexes are refused, never read from wrong places.
struct Damage {
    const char *name;
    const char *box; // four-character code whose field is changed
    size_t offset;   // from the start of the box (its size field)
    uint32_t value;  // written big-endian
};

void PrintTo(const Damage &c, std::ostream *os) { *os << c.name; }

class BmffDamage : public BmffTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(BmffDamage, IsRefused)
{
    MP4FileHandle f = MP4CreateEx(file().c_str());
    Written w = Begin(f);
    for (int i = 0; i < 3; i++) {
        Bytes v = Sample(0x65, 64, uint8_t(i));
        MP4WriteSample(f, w.video, v.data(), uint32_t(v.size()), 3600, 0, true);
    }
    ASSERT_TRUE(MP4Close(f));
    Bytes b = ReadAll(file());
    const Damage &d = GetParam();
    size_t at = 0;
    for (size_t i = 4; i + 4 <= b.size() && at == 0; i++)
        if (memcmp(&b[i], d.box, 4) == 0)
            at = i - 4;
    ASSERT_GT(at, 0u);
    for (int k = 0; k < 4; k++)
        b[at + d.offset + size_t(k)] = uint8_t(d.value >> (24 - 8 * k));
    WriteAll(file(), b);
    MP4FileHandle r = MP4Read(file().c_str());
    EXPECT_EQ(r, nullptr);
    MP4Close(r);
}

INSTANTIATE_TEST_SUITE_P(Index, BmffDamage,
                         ::testing::Values(Damage{"stsz_count_huge", "stsz", 16, 0x7FFFFFFF},
                                           Damage{"stco_count_huge", "stco", 12, 0x10000000},
                                           Damage{"stts_count_huge", "stts", 12, 0x20000000},
                                           Damage{"moov_size_past_end", "moov", 0, 0x7FFFFFF0},
                                           Damage{"trak_size_short", "trak", 0, 7},
                                           Damage{"stsc_first_chunk_zero", "stsc", 16, 0},
                                           Damage{"stsd_without_entry", "stsd", 12, 0}),
                         [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

} // namespace
