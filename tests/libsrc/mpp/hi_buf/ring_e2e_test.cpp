// End to end: real H.264 and H.265 streams and A-law audio written through
// the writer interface, read by a fast reader, a slow reader that gets lapped
// and a late reader that joins on the newest key frame, each dumping what it
// reads; ffprobe and ffmpeg must accept every dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "frame_dump.h"
#include "hi_buf.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 100;  // 4 s at 25 frames/s
constexpr int kGop = 10;
constexpr uint32_t kAudioFrame = 320; // 40 ms of 8 kHz A-law

Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Codec {
    const char *name;
    const char *format;  // ffmpeg's raw elementary stream format
    const char *encoder; // ffmpeg encoder options
};

void PrintTo(const Codec &codec, std::ostream *os)
{
    *os << codec.name;
}

const Codec kCodecs[] = {
    {"h264", "h264", "-c:v libx264 -g 10 -bf 0"},
    {"h265", "hevc",
     "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:open-gop=0:bframes=0:repeat-headers=1:log-level=error"},
};

// One NAL unit's type, and whether it starts a new picture.
struct Nal {
    size_t start; // offset of its start code
    int type;
    bool vcl, firstSlice, key;
};

std::vector<Nal> ParseNals(const Bytes &es, bool hevc)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 < es.size(); i++) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        size_t start = i > 0 && es[i - 1] == 0 ? i - 1 : i;
        size_t h = i + 3;
        if (h + 2 >= es.size())
            break;
        Nal n{start, 0, false, false, false};
        if (hevc) {
            n.type = (es[h] >> 1) & 0x3F;
            n.vcl = n.type < 32;
            n.firstSlice = n.vcl && (es[h + 2] & 0x80);
            n.key = n.type == 19 || n.type == 20;
        } else {
            n.type = es[h] & 0x1F;
            n.vcl = n.type == 1 || n.type == 5;
            n.firstSlice = n.vcl && (es[h + 1] & 0x80); // first_mb_in_slice == 0
            n.key = n.type == 5;
        }
        nals.push_back(n);
        i = h;
    }
    return nals;
}

struct AccessUnit {
    Bytes bytes;
    bool key = false;
};

// Splits an Annex-B stream into access units: a new one begins at a
// parameter set, delimiter or SEI after a picture, or at a picture's first slice.
std::vector<AccessUnit> SplitAccessUnits(const Bytes &es, bool hevc)
{
    std::vector<Nal> nals = ParseNals(es, hevc);
    std::vector<AccessUnit> aus;
    bool hasPicture = false;
    size_t auStart = 0;
    for (size_t k = 0; k < nals.size(); k++) {
        const Nal &n = nals[k];
        bool prefix = hevc ? (n.type >= 32 && n.type <= 35) || n.type == 39
                           : n.type == 6 || n.type == 7 || n.type == 8 || n.type == 9;
        if (hasPicture && (prefix || n.firstSlice)) {
            aus.push_back({Bytes(es.begin() + auStart, es.begin() + n.start), false});
            auStart = n.start;
            hasPicture = false;
        }
        hasPicture = hasPicture || n.vcl;
    }
    aus.push_back({Bytes(es.begin() + auStart, es.end()), false});
    for (AccessUnit &au : aus)
        for (const Nal &n : ParseNals(au.bytes, hevc))
            au.key = au.key || n.key;
    return aus;
}

int FirstPictureType(const Bytes &es, bool hevc)
{
    for (const Nal &n : ParseNals(es, hevc))
        if (n.vcl)
            return n.type;
    return -1;
}

class RingE2E : public TempRoot, public ::testing::WithParamInterface<Codec> {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        const Codec &c = GetParam();
        int status = -1;
        RunCapture("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " +
                       std::to_string(kFrames) + " " + c.encoder + " -pix_fmt yuv420p -f " + c.format +
                       " " + root + "/in.es",
                   &status);
        ASSERT_EQ(status, 0);
        RunCapture("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -ac 1 -f alaw " +
                       root + "/in.alaw",
                   &status);
        ASSERT_EQ(status, 0);
        es = ReadBytes(root + "/in.es");
        alaw = ReadBytes(root + "/in.alaw");
        aus = SplitAccessUnits(es, Hevc());
        ASSERT_EQ(aus.size(), (size_t)kFrames);
        ASSERT_TRUE(aus[0].key);
        ASSERT_EQ(alaw.size(), kFrames * kAudioFrame);
    }
    void TearDown() override
    {
        VS_BUF_Exit();
        TempRoot::TearDown();
    }
    bool Hevc() const { return std::string(GetParam().format) == "hevc"; }

    // Frames ffprobe counts in a dump, or -1 when it refuses it.
    int CountFrames(const std::string &path)
    {
        int status = -1;
        std::string out = RunCapture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 -f " +
                                         std::string(GetParam().format) + " " + path + " 2>&1",
                                     &status);
        return status == 0 ? atoi(out.c_str()) : -1;
    }
    // ffmpeg's decoder output on errors; empty when the file decodes cleanly.
    std::string DecodeErrors(const std::string &format, const std::string &path)
    {
        int status = -1;
        std::string out = RunCapture("ffmpeg -v error -f " + format + " -i " + path + " -f null - 2>&1",
                                     &status);
        return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
    }

    Bytes es, alaw;
    std::vector<AccessUnit> aus;
};

TEST_P(RingE2E, FastSlowAndLateReadersDumpDecodableStreams)
{
    // A ring of about a third of the clip, so the writer goes round it three times.
    size_t total = es.size() + alaw.size() + 2 * kFrames * VS_VIDEO_HEADER_SIZE;
    size_t largest = 0;
    for (const AccessUnit &au : aus)
        largest = std::max(largest, au.bytes.size());
    uint32_t block = (uint32_t)std::max(total / 3 / 8, largest) / 8 * 8 + 8;
    VS_BUF_Init();
    ASSERT_EQ(VS_BUF_Create(0, 0, block, 8), 0);
    uint32_t ringBytes = VS_BUF_GetBufSize(0, 0);

    std::atomic<uint32_t> written{0};     // video frames written
    std::atomic<uint32_t> fastRead{0};    // records the fast reader has read
    std::atomic<bool> fastStarted{false}, slowStarted{false};
    std::atomic<bool> writerDone{false};
    // A dump ends at its first empty poll after the writer has finished.
    auto untilDrained = [&writerDone] {
        auto doneBefore = std::make_shared<bool>(false);
        return [&writerDone, doneBefore](const FrameDumpResult &r) {
            bool drained = *doneBefore && r.idlePolls > 0;
            *doneBefore = writerDone;
            return !drained;
        };
    };

    auto fastDrained = untilDrained();
    auto slowDrained = untilDrained();
    FrameDumpParam fast;
    fast.videoPath = root + "/fast.es";
    fast.audioPath = root + "/fast.alaw";
    fast.maxMs = 60000;
    fast.proceed = [&](const FrameDumpResult &r) {
        fastStarted = true;
        fastRead = r.framesRead;
        return fastDrained(r);
    };
    // The slow reader stalls after ten frames until the writer has gone more
    // than once round the ring past it. The writer waits for that stall
    // before its eleventh frame: a reader whose thread ran late would
    // otherwise reach its tenth frame with the writer past half the clip and
    // never be lapped.
    constexpr uint32_t kSlowStall = 10;
    FrameDumpParam slow = fast;
    slow.videoPath = root + "/slow.es";
    slow.audioPath = root + "/slow.alaw";
    std::atomic<bool> stalled{false};
    slow.proceed = [&](const FrameDumpResult &r) {
        slowStarted = true;
        if (r.videoFrames >= kSlowStall && !stalled) {
            stalled = true;
            uint32_t until = written + kFrames / 2;
            while (written < until && !writerDone)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return slowDrained(r);
    };
    FrameDumpParam late = fast;
    late.videoPath = root + "/late.es";
    late.audioPath = root + "/late.alaw";
    late.firstPolicy = POSITION_POLICY_LAST_IFRAME;
    late.proceed = untilDrained();

    FrameDumpResult fastResult, slowResult, lateResult;
    int fastRet = -1, slowRet = -1, lateRet = -1;
    std::thread fastThread([&] { fastRet = FrameDump_Run(fast, &fastResult); });
    std::thread slowThread([&] { slowRet = FrameDump_Run(slow, &slowResult); });
    std::thread lateThread;
    // Both readers registered before the first frame.
    for (int wait = 0; (!fastStarted || !slowStarted) && wait < 10000; wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The capture threads' way: video copied in place, audio appended.
    tagVS_DATETIME_S dt = {2026, 1, 1, 0, 0, 0, 0};
    auto writeFrame = [&](int i) {
        const AccessUnit &au = aus[i];
        uint8_t *at = VS_BUF_GetWriteMemPos(0, 0, (int)au.bytes.size());
        if (!at)
            return false;
        memcpy(at, au.bytes.data(), au.bytes.size());
        return VS_BUF_ReleaseWriteMemPos(0, 0, au.key ? VS_FRAME_I : VS_FRAME_P, (int)au.bytes.size(),
                                         (uint64_t)i * 40, &dt) == 0 &&
               VS_BUF_WriteFrame(0, 0, VS_FRAME_AUDIO, alaw.data() + i * kAudioFrame, kAudioFrame,
                                 (uint64_t)i * 40 + 20, &dt) == 0;
    };
    bool wroteAll = true;
    uint32_t records = 0;
    for (int i = 0; i < kFrames && wroteAll; i++) {
        // Paced by the fast reader only, so it never falls far behind.
        for (int wait = 0; records - fastRead > 6 && wait < 20000; wait++)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             i == int(kSlowStall) && !stalled && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wroteAll = writeFrame(i);
        records += 2;
        written = i + 1;
        if (i == kFrames * 2 / 5)
            lateThread = std::thread([&] { lateRet = FrameDump_Run(late, &lateResult); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writerDone = true;
    fastThread.join();
    slowThread.join();
    if (lateThread.joinable())
        lateThread.join();
    ASSERT_TRUE(wroteAll);
    ASSERT_EQ(fastRet, 0);
    ASSERT_EQ(slowRet, 0);
    ASSERT_EQ(lateRet, 0);
    auto show = [](const FrameDumpResult &r) {
        return "read " + std::to_string(r.framesRead) + " video " + std::to_string(r.videoFrames) +
               " audio " + std::to_string(r.audioFrames) + " skipped " + std::to_string(r.skippedFrames) +
               " gaps " + std::to_string(r.gaps) + " torn " + std::to_string(r.tornFrames);
    };
    SCOPED_TRACE("ring " + std::to_string(ringBytes) + "; fast: " + show(fastResult) +
                 "; slow: " + show(slowResult) + "; late: " + show(lateResult));

    // The fast reader got everything, byte for byte.
    EXPECT_EQ(fastResult.videoFrames, (uint32_t)kFrames);
    EXPECT_EQ(fastResult.gaps, 0u);
    EXPECT_TRUE(ReadBytes(fast.videoPath) == es);
    EXPECT_TRUE(ReadBytes(fast.audioPath) == alaw);
    EXPECT_EQ(CountFrames(fast.videoPath), kFrames);

    // The slow reader was lapped, resumed at the writer and picked up again
    // at a key frame.
    EXPECT_TRUE(stalled);
    EXPECT_GE(slowResult.gaps, 1u);
    EXPECT_GT(slowResult.videoFrames, 10u);
    EXPECT_LT(slowResult.videoFrames, (uint32_t)kFrames);
    EXPECT_EQ(CountFrames(slow.videoPath), (int)slowResult.videoFrames);

    // The late reader joined on a key frame.
    EXPECT_GT(lateResult.videoFrames, 0u);
    EXPECT_EQ(CountFrames(late.videoPath), (int)lateResult.videoFrames);
    int first = FirstPictureType(ReadBytes(late.videoPath), Hevc());
    EXPECT_TRUE(Hevc() ? first == 19 || first == 20 : first == 5) << first;

    for (const FrameDumpParam *p : {&fast, &slow, &late}) {
        EXPECT_EQ(DecodeErrors(GetParam().format, p->videoPath), "") << p->videoPath;
        EXPECT_EQ(DecodeErrors("alaw -ar 8000 -ac 1", p->audioPath), "") << p->audioPath;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RingE2E, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec> &info) { return info.param.name; });

} // namespace
