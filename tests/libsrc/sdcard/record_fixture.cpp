/*
 * Runs the recorder against a fake video stream and a fake card, and reads back what it wrote so
 * that tests can compare it with the source frames. Start encodes the test video, installs the
 * stream and then starts the recorder, whose card queries CardInfo answers from static values a
 * test may change at any time. Files and Samples turn the finished folders into frame payloads,
 * which SourcePayload, SourceIndex and ExpectHandedFromFirstKey match against the frames the
 * stream handed out.
 */
#include "record_fixture.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

std::atomic<uint32_t> RecordTest::cardState{0x13}, RecordTest::cardFree{5000};
std::atomic<int> RecordTest::cardReads{0};
// Not atomic, unlike the figures above: set it before the recorder starts, since the recorder's
// threads call it.
std::function<void()> RecordTest::onCardRead;

namespace {

// The hook runs before the figures are loaded, so a change it makes counts for this very reading.
// cardReads goes up last: a test that sees the new count knows the figures were taken.
int CardInfo(SDCardInfo *out)
{
    if (RecordTest::onCardRead)
        RecordTest::onCardRead();
    out->totalMB = 8000;
    out->freeMB = RecordTest::cardFree;
    out->state = RecordTest::cardState;
    RecordTest::cardReads++;
    return 1;
}

constexpr long kLoop = 300; // 12 s of distinct frames

} // namespace

std::vector<RecordDayFile> ListedIn(int date)
{
    tm t{};
    // 20240101 gives tm_year 124, tm_mon 0 and tm_mday 1.
    t.tm_year = date / 10000 - 1900, t.tm_mon = date / 100 % 100 - 1, t.tm_mday = date % 100;
    const int64_t day = timegm(&t);
    std::vector<RecordDayFile> all, in;
    // Folders are named by local date, while the search goes by UTC, so the span is wider than the
    // day and the folder name in the path decides.
    PlayBack_ListFiles(day - 2 * 86400, day + 3 * 86400, &all);
    for (auto &f : all)
        if (f.path.find("/" + std::to_string(date) + "/") != std::string::npos)
            in.push_back(f);
    return in;
}

void RecordTest::SetUp()
{
    TempRoot::SetUp();
    std::ofstream(Path("/dev/mmcblk0")).flush();
    // Statics outlive a test, so they are set anew here. cardReads is not: compare it with an
    // earlier reading.
    cardState = 0x13;
    cardFree = 5000;
    onCardRead = nullptr;
    Record_SetCallBackSDCard(nullptr, CardInfo);
}

void RecordTest::TearDown()
{
    if (started)
        Record_RecordCloseObj();
    TempRoot::TearDown();
}

void RecordTest::Start(int mode, bool enable, const char *codec, int contSec, int alarmSec,
                       const std::function<void()> &beforeRecording)
{
    bool h265 = std::string(codec) == "H265";
    videoType = h265 ? MP4MUX_VIDEO_H265 : MP4MUX_VIDEO_H264;
    std::vector<TestFrame> frames = EncodeTestVideo(h265 ? "libx265" : "libx264", 320, 240, 25, int(kLoop), 25);
    ASSERT_EQ(frames.size(), size_t(kLoop));
    stream = std::make_unique<FakeStream>(std::move(frames), 25);
    stream->Install();
    RecordInitParam p{};
    p.recordEnable = enable ? 1 : 0;
    p.recordMode = uint32_t(mode);
    p.normalSegSec = uint32_t(contSec);
    p.alarmSegSec = uint32_t(alarmSec);
    p.autoDeleteMB = 300;
    p.audioSampleRate = 8000;
    p.audioChannels = 1;
    p.videoWidth = 320;
    p.videoHeight = 240;
    p.videoFramerate = uint32_t(declaredFps);
    snprintf(p.codec, sizeof p.codec, "%s", codec);
    // Runs after Install and before the recorder's threads exist, so it can set up holds and
    // stalls or replace the stream's callbacks.
    if (beforeRecording)
        beforeRecording();
    ASSERT_EQ(Record_ParamInit(&p), 1);
    started = true;
}

std::vector<RecordTest::File> RecordTest::Files()
{
    std::vector<File> out;
    std::string root = Path("/mnt/sdcard/video");
    std::error_code ec;
    std::vector<std::string> days;
    for (auto &e : std::filesystem::directory_iterator(root, ec))
        if (e.is_directory())
            days.push_back(e.path().filename());
    // Directory order is unspecified; with fixed-width digits, name order is date and time order.
    std::sort(days.begin(), days.end());
    for (auto &d : days) {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(root + "/" + d, ec))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            out.push_back({d, n, root + "/" + d + "/" + n});
    }
    return out;
}

bool RecordTest::StopAtTheHold()
{
    if (!WaitFor([this] { return stream->Held(); }, 60))
        return false;
    // The stop needs its own thread: it waits for the record thread, which is stuck at the hold
    // until Release.
    std::thread stop(Record_StopRecord);
    const bool stopAsked = WaitFor([] { return Record_GetRecordFlag() == 0; }, 10);
    stream->Release();
    stop.join();
    return stopAsked;
}

bool RecordTest::StopRecording()
{
    Record_StopRecord();
    return WaitFor(
        [this] {
            // HHMMSS-HHMMSS-NNNN.mp4 has 22 characters, with the end time at 7. The size check
            // also keeps compare from throwing on shorter names.
            for (auto &f : Files())
                if (f.name.size() == 22 && f.name.compare(7, 6, "000000") == 0)
                    return false;
            return true;
        },
        60);
}

namespace {

std::vector<std::vector<uint8_t>> Payload(int videoType, const uint8_t *p, size_t n)
{
    std::vector<Mp4MuxNal> nals;
    Mp4Mux_SplitAnnexB(p, uint32_t(n), &nals);
    std::vector<std::vector<uint8_t>> out;
    for (auto &nal : nals) {
        // An H.265 first byte of 0x40 gives type 32, an H.264 one of 0x67 gives 7: both parameter
        // sets, left out.
        int t = videoType == MP4MUX_VIDEO_H265 ? (nal.data[0] >> 1) & 0x3F : nal.data[0] & 0x1F;
        bool ps = videoType == MP4MUX_VIDEO_H265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
        if (!ps)
            out.emplace_back(nal.data, nal.data + nal.len);
    }
    return out;
}

} // namespace

std::vector<std::vector<std::vector<uint8_t>>> RecordTest::Samples(const std::string &path)
{
    std::vector<std::vector<std::vector<uint8_t>>> out;
    Mp4MuxHandle h;
    if (PlayBack_OpenRecordFileByName_MP4(&h, path.c_str()) != 1)
        return out;
    uint32_t n = MP4GetTrackNumberOfSamples(h.file, h.videoTrack);
    for (uint32_t i = 1; i <= n; i++) {
        uint8_t *buf = nullptr;
        int len = PlayBack_ReadRecordVideoData(&h, &buf, nullptr, nullptr, i);
        // An unreadable sample stays as an empty entry, so later ones keep their positions.
        out.push_back(len > 0 ? Payload(videoType, buf, size_t(len)) : std::vector<std::vector<uint8_t>>{});
        free(buf);
    }
    PlayBack_CloseRecordFile(&h);
    return out;
}

std::vector<std::vector<uint8_t>> RecordTest::SourcePayload(long k)
{
    const TestFrame &f = stream->Frame(k);
    return Payload(videoType, f.data.data(), f.data.size());
}

long RecordTest::SourceIndex(const std::vector<std::vector<uint8_t>> &sample)
{
    for (long k = 0; k < kLoop; k++)
        if (SourcePayload(k) == sample)
            return k;
    return -1;
}

bool RecordTest::WaitFor(const std::function<bool()> &cond, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look, for a condition met during the final sleep.
    return cond();
}

void RecordTest::ExpectHandedFromFirstKey(const std::vector<std::vector<std::vector<uint8_t>>> &samples)
{
    std::vector<long> handed = stream->Handed();
    size_t first = 0;
    while (first < handed.size() && !stream->Frame(handed[first]).key)
        first++;
    // With three frames handed out before the first key frame, the samples must number three fewer
    // than the frames handed out.
    ASSERT_EQ(samples.size(), handed.size() - first);
    for (size_t i = 0; i < samples.size(); i++)
        ASSERT_EQ(samples[i], SourcePayload(handed[first + i])) << i;
}
