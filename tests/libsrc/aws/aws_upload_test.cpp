// The uploader: token replies, the clip note, and uploads of alarm clips and
// pictures into the test object store with credentials and clip reports of
// fake-cloud.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Cfg_System.h"
#include "aws_put_hls.h"
#include "camera_clock.h"
#include "cloud_file_queue.h"
#include "cloud_http.h"
#include "s3_store.h"
#include "test_support.h"
#include "ts_record.h"

namespace {

int g_testClip = 0;
int TestClip() { return g_testClip; }

std::string Bytes(size_t n, int seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>(i * 31 + seed + (i >> 9));
    return s;
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A camera's main stream as the clip recorder reads it: video frames 40 ms
// apart, a key frame every 25, each handed out once the steady clock reaches
// its time.
std::atomic<int64_t> g_streamStart{0};
// Handed out by the recorder's thread; the test body waits on its count.
std::atomic<int> g_streamNext{0};
std::string g_streamFrame = Bytes(1500, 7);

int PacedFrame(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs)
{
    const int next = g_streamNext;
    if (SteadyMs() - g_streamStart < 40 * int64_t(next))
        return -1;
    *data = reinterpret_cast<uint8_t *>(g_streamFrame.data());
    *len = uint32_t(g_streamFrame.size());
    *type = next % 25 == 0 ? 0 : 1;
    *ptsMs = 1000 + 40 * uint64_t(next);
    g_streamNext = next + 1;
    return 0;
}

// Moves the camera's clock and puts it back when the test ends.
class ClockShift {
public:
    bool By(int seconds)
    {
        total_ += seconds;
        return ShiftCameraClock(seconds) == 0;
    }
    ~ClockShift() { ShiftCameraClock(-total_); }

private:
    int total_ = 0;
};

} // namespace

TEST(AwsToken, ReplyMembersAreFoundWhereverTheyAre)
{
    const std::string token(1500, 'Q');
    ASSERT_EQ(Aws_ParseToken(R"({"code": 200, "data": {"AccessKeyId": "AK", "AccessKeySecret": "SK",
        "SessionToken": ")" + token +
                             R"(", "endpoint": "s3.example.com", "bucket_name": "b",
        "storage": "cam/", "Expiration": "2024-02-28T23:30:00Z", "endTime": "1893456000",
        "bucket_mold": 1, "region": "eu-west-3"}})"),
              0);
    const AwsStorageToken t = Aws_TokenSnapshot();
    EXPECT_EQ(t.AccessKeyId, "AK");
    EXPECT_EQ(t.AccessKeySecret, "SK");
    EXPECT_EQ(t.SessionToken, token);
    EXPECT_EQ(t.endpoint, "s3.example.com");
    EXPECT_EQ(t.bucket_name, "b");
    EXPECT_EQ(t.storage, "cam/");
    EXPECT_EQ(t.region, "eu-west-3"); // last member, no comma after it: whole
    EXPECT_EQ(t.endTime, 1893456000);
    EXPECT_EQ(t.bucket_mold, 1);
    int when[6] = {};
    EXPECT_EQ(Aws_ParseAwsExpire(when, t.Expiration.c_str()), 6);
    EXPECT_EQ((std::vector<int>(when, when + 6)), (std::vector<int>{2024, 2, 28, 23, 30, 0}));
    EXPECT_LT(Aws_CompAwsExpire(), 0); // long past

    // A reply that is not JSON leaves no credentials behind.
    EXPECT_EQ(Aws_ParseToken("AccessKeyId AK storage cam/"), -1);
    EXPECT_TRUE(Aws_TokenSnapshot().storage.empty());
    EXPECT_TRUE(Aws_TokenSnapshot().AccessKeyId.empty());
}

TEST(AwsToken, ExpiryIsCountedInUtc)
{
    const time_t at = time(nullptr) + 1000;
    struct tm t {};
    gmtime_r(&at, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    ASSERT_EQ(Aws_ParseToken(std::string(R"({"Expiration": ")") + text + "\"}"), 0);
    EXPECT_NEAR(static_cast<double>(Aws_CompAwsExpire()), 1000.0, 2.0);
}

// One piece of a token or report reply into a buffer of bufLen bytes.
struct ReplyPieceCase {
    const char *piece;
    int bufLen;
    size_t taken;
    int code;
    const char *buffer; // what the buffer holds after
};

class TokenReplyPiece : public ::testing::TestWithParam<ReplyPieceCase> {};

TEST_P(TokenReplyPiece, CodeAndCopy)
{
    const ReplyPieceCase c = GetParam();
    std::string buf(static_cast<size_t>(c.bufLen), '#');
    CurlToken token{buf.data(), c.bufLen, 77};
    const std::string piece = c.piece;
    EXPECT_EQ(TokenReplyWriteFn(piece.data(), 1, piece.size(), &token), c.taken);
    EXPECT_EQ(token.nCurlRet, c.code);
    EXPECT_STREQ(std::string(buf.c_str()).c_str(), c.buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, TokenReplyPiece,
    ::testing::Values(ReplyPieceCase{R"({"code": 0, "storage": "cam/"})", 64, 30, 0,
                                     R"({"code": 0, "storage": "cam/"})"},
                      ReplyPieceCase{R"({"msg": "x", "code": 404})", 64, 0, 404,
                                     "################################################################"},
                      ReplyPieceCase{R"({"code": 403})", 64, 0, 403,
                                     "################################################################"},
                      // One blank after the colon, as the cloud writes it.
                      ReplyPieceCase{R"({"code":404})", 64, 12, 0, R"({"code":404})"},
                      // The piece and its NUL must fit.
                      ReplyPieceCase{"0123456789", 11, 10, 0, "0123456789"},
                      ReplyPieceCase{"0123456789", 10, 0, -4, "##########"}));

TEST(AwsClipNote, CountAndFourBitDurations)
{
    const int seconds[16] = {2, 3, 3, 0, 15, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 7};
    EXPECT_EQ(Aws_ClipNote(seconds, 3, 3), 0x3323u);
    // Entry 14 takes the top group; entry 15 has none (and never shifts past 64 bits).
    EXPECT_EQ(Aws_ClipNote(seconds, 15, 16), 0x9111111111F0332Fu);
    const int longOne[1] = {17};
    EXPECT_EQ(Aws_ClipNote(longOne, 1, 1), 0x11u); // cut to its group, the count untouched
}

// A sandbox root with the test CA, fake-cloud for credentials and reports,
// and the object store; the uploader started over settings of the test.
class Uploader : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        ASSERT_TRUE(pki.Make(root + "/pki"));
        snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile, "/pki/ca.crt");
        ASSERT_TRUE(store.Start(root + "/s3", pki));
        cloudPort = FreeLoopbackPort();
        snprintf(tokenUrl, sizeof tokenUrl, "https://localhost:%d/aws/token", cloudPort);
        snprintf(postUrl, sizeof postUrl, "https://localhost:%d/aws/report?uid=CAM1", cloudPort);
        RunCapture("mkdir -p '" + Path("/data/cloud/alarm/hls") + "'");
        Aws_SetClipIdFn(TestClip);
    }
    void TearDown() override
    {
        Aws_CloudStop();
        cloud.Stop();
        TempRoot::TearDown();
    }
    bool StartCloud(const std::string &extra = "")
    {
        return cloud.Start(root + "/cloud", cloudPort, pki, "--s3-endpoint " + store.Endpoint() + " " + extra);
    }
    void StartUploader() { ASSERT_EQ(Aws_CloudInit(&cloudEnable, &timeZone, tokenUrl, postUrl), 0); }
    CloudFileInfo Segment(int clip, int index, int tag, int ms, const std::string &body)
    {
        CloudFileInfo r{};
        r.duration = ms / 1000 + (ms % 1000 > 500 ? 1 : 0);
        r.durationMs = ms;
        r.type = 3;
        r.tag = tag;
        snprintf(r.path, sizeof r.path, "/data/cloud/alarm/hls/ts%d.ts", index % 6);
        r.clipId = clip;
        r.segNo = index % 6;
        r.hlsIndex = index;
        std::ofstream(Path(r.path), std::ios::binary) << body;
        return r;
    }
    std::vector<std::string> Reports() const
    {
        std::vector<std::string> out;
        for (const std::string &r : cloud.Requests())
            if (r.find("/aws/report") != std::string::npos)
                out.push_back(r);
        return out;
    }
    size_t TokenFetches() const
    {
        size_t n = 0;
        for (const std::string &r : cloud.Requests())
            n += r.find("/aws/token") != std::string::npos;
        return n;
    }
    size_t StoreRequestsFor(const std::string &key) const
    {
        size_t n = 0;
        for (const std::string &r : store.Requests())
            n += r.find("\"url\":\"/clips/" + key + "\"") != std::string::npos;
        return n;
    }
    // Waits until pred holds (the upload thread works on its own).
    template <typename Pred>
    bool Eventually(Pred pred)
    {
        for (int i = 0; i < 600 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pred();
    }

    TestPki pki;
    TestS3Store store;
    TestFakeCloud cloud;
    int cloudPort = 0;
    int cloudEnable = 1;
    int timeZone = 22;
    char tokenUrl[256] = {};
    char postUrl[256] = {};
};

// The clip recorder's records as they come: the alarm picture, then the
// clip's segments up to the last one. Every file arrives byte for byte under
// its object name and the clip is reported once with its note.
TEST_F(Uploader, AlarmClipAndPictureArriveWholeAndTheClipIsReported)
{
    ASSERT_TRUE(StartCloud());
    StartUploader();
    g_testClip = 1700000000;
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + Bytes(20000, 5);
    ASSERT_EQ(Aws_UploadAlarmPic(jpeg.data(), static_cast<int>(jpeg.size())), 0);
    const int ms[3] = {2000, 3000, 2600};
    std::string bodies[3];
    for (int i = 0; i < 3; i++) {
        bodies[i] = Bytes(188 * (1000 + 400 * i), i);
        // The recorder reuses its files: wait until the uploader has taken this one.
        ASSERT_TRUE(Eventually([&] {
            return Orv_CloudFileWanted(("/data/cloud/alarm/hls/ts" + std::to_string(i) + ".ts").c_str()) == 0;
        }));
        const CloudFileInfo r = Segment(1700000000, i, i == 2 ? 4 : 3, ms[i], bodies[i]);
        ASSERT_EQ(Orv_PushToCloudFileQueue(&r), 0);
    }
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; })) << cloud.log;
    EXPECT_EQ(store.Object("cam/1700000000/Thumb.jpeg"), jpeg);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(store.Object("cam/1700000000/ts" + std::to_string(i) + ".ts"), bodies[i]) << i;
    // 7600 ms -> 8 s (a remainder above 500 ms counts); note 3 segments of 2, 3 and 3 s.
    EXPECT_NE(Reports()[0].find(R"("query": "uid=CAM1&time=1700000000&sec=8&fg=13091")"), std::string::npos)
        << Reports()[0];
    EXPECT_EQ(TokenFetches(), 1u);
    // The credentials' long session token (over 1024 characters) went out whole.
    EXPECT_NE(store.Requests()[0].find(R"("token":"session-1-)" + std::string(1200, 'T') + "\""), std::string::npos);
}

// Records handed to the uploader one by one (the thread stays idle with cloud
// storage off and nothing queued).
class UploadRecord : public Uploader {
protected:
    void SetUp() override
    {
        Uploader::SetUp();
        ASSERT_TRUE(StartCloud());
        cloudEnable = 0;
        StartUploader();
        ASSERT_EQ(Aws_GetToken(), 0);
        ASSERT_EQ(Aws_TokenSnapshot().storage, "cam/");
    }
    CloudFileInfo Picture(int clip, const std::string &body)
    {
        std::ofstream(Path("/data/cloud/alarm/hls/Thumb.jpeg"), std::ios::binary) << body;
        CloudFileInfo r{};
        r.duration = 1;
        r.type = 1;
        r.tag = -1;
        snprintf(r.path, sizeof r.path, "/data/cloud/alarm/hls/Thumb.jpeg");
        r.clipId = clip;
        return r;
    }
};

// A newer clip's first record reports the clip left pending, in whole seconds.
TEST_F(UploadRecord, NewerClipReportsThePendingOneFirst)
{
    CloudFileInfo a = Segment(1000, 0, 3, 2400, Bytes(4000, 1));
    CloudFileInfo b = Segment(1000, 1, 3, 1600, Bytes(4000, 2));
    ASSERT_EQ(Aws_PutEven(&a), 0);
    ASSERT_EQ(Aws_PutEven(&b), 0);
    EXPECT_TRUE(Reports().empty());
    CloudFileInfo c = Segment(1005, 0, 3, 2000, Bytes(4000, 3));
    ASSERT_EQ(Aws_PutEven(&c), 0);
    ASSERT_EQ(Reports().size(), 1u);
    // 2 + 2 whole seconds; note: two segments of 2 s.
    EXPECT_NE(Reports()[0].find("time=1000&sec=4&fg=546\""), std::string::npos) << Reports()[0];
    EXPECT_EQ(store.Object("cam/1005/ts0.ts"), Bytes(4000, 3));
}

// Clip ids are start times and need not grow: the clock set back between
// two clips gives the next one a lower id, or the same one. Either is a clip
// of its own, and the clip left pending is reported first.
TEST_F(UploadRecord, ClipWithALowerOrTheSameIdIsANewClip)
{
    CloudFileInfo a = Segment(9000, 0, 3, 2000, Bytes(4000, 1));
    CloudFileInfo b = Segment(9000, 1, 3, 2000, Bytes(4000, 2));
    ASSERT_EQ(Aws_PutEven(&a), 0);
    ASSERT_EQ(Aws_PutEven(&b), 0);
    CloudFileInfo c = Segment(5400, 0, 3, 3000, Bytes(4000, 3));
    ASSERT_EQ(Aws_PutEven(&c), 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(Reports()[0].find("time=9000&sec=4&fg=546\""), std::string::npos) << Reports()[0];
    CloudFileInfo d = Segment(5400, 1, 3, 2000, Bytes(4000, 4));
    ASSERT_EQ(Aws_PutEven(&d), 0);
    EXPECT_EQ(store.Object("cam/5400/ts0.ts"), Bytes(4000, 3));
    EXPECT_EQ(store.Object("cam/5400/ts1.ts"), Bytes(4000, 4));
    // The next clip has the same id: its first segment reports this one.
    CloudFileInfo e = Segment(5400, 0, 3, 2000, Bytes(4000, 5));
    ASSERT_EQ(Aws_PutEven(&e), 0);
    ASSERT_EQ(Reports().size(), 2u);
    // 3 + 2 s; note: two segments of 3 and 2 s.
    EXPECT_NE(Reports()[1].find("time=5400&sec=5&fg=562\""), std::string::npos) << Reports()[1];
    CloudFileInfo f = Segment(5400, 1, 4, 1000, Bytes(4000, 6));
    ASSERT_EQ(Aws_PutEven(&f), 0);
    ASSERT_EQ(Reports().size(), 3u);
    EXPECT_NE(Reports()[2].find("time=5400&sec=3&fg=290\""), std::string::npos) << Reports()[2];
}

// Segments get one retry; a last segment that fails twice still reports the
// clip with what went up, and the failure is returned.
TEST_F(UploadRecord, SegmentRetriesOnceAndAFailedLastSegmentStillReportsTheClip)
{
    store.Faults("403");
    CloudFileInfo a = Segment(2000, 0, 3, 2000, Bytes(5000, 1));
    ASSERT_EQ(Aws_PutEven(&a), 0);
    EXPECT_EQ(StoreRequestsFor("cam/2000/ts0.ts"), 2u);
    EXPECT_EQ(store.Object("cam/2000/ts0.ts"), Bytes(5000, 1));
    store.Faults("403 drop");
    CloudFileInfo last = Segment(2000, 1, 4, 3000, Bytes(5000, 2));
    EXPECT_NE(Aws_PutEven(&last), 0);
    EXPECT_EQ(StoreRequestsFor("cam/2000/ts1.ts"), 2u);
    EXPECT_EQ(store.Object("cam/2000/ts1.ts"), "");
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(Reports()[0].find("time=2000&sec=2&fg=33\""), std::string::npos) << Reports()[0];
}

TEST_F(UploadRecord, PictureGetsFourAttemptsAndFilesOutsideTheLimitsAreNotSent)
{
    const std::string jpeg = "\xFF\xD8" + Bytes(3000, 9);
    store.Faults("drop 403 403");
    CloudFileInfo pic = Picture(3000, jpeg);
    ASSERT_EQ(Aws_PutEven(&pic), 0);
    EXPECT_EQ(StoreRequestsFor("cam/3000/Thumb.jpeg"), 4u);
    EXPECT_EQ(store.Object("cam/3000/Thumb.jpeg"), jpeg);

    const size_t before = store.Requests().size();
    CloudFileInfo small = Picture(3000, "123456789");
    EXPECT_EQ(Aws_PutEven(&small), -2);
    CloudFileInfo big = Segment(3000, 0, 3, 2000, std::string(AWS_PUT_MAX + 1, 'x'));
    EXPECT_EQ(Aws_PutEven(&big), -2);
    CloudFileInfo missing = Segment(3000, 1, 3, 2000, "");
    ASSERT_EQ(unlink(Path(missing.path).c_str()), 0);
    EXPECT_EQ(Aws_PutEven(&missing), -1);
    CloudFileInfo badIndex = Segment(3000, 16, 3, 2000, Bytes(100, 1));
    EXPECT_EQ(Aws_PutEven(&badIndex), -1);
    EXPECT_EQ(store.Requests().size(), before);
}

// A store whose certificate fails the check refuses every try alike: the
// segment gets its one retry and is given up at once, as a store's refusal
// is, instead of being held and tried again every second for minutes as
// for a store that gives no answer.
TEST_F(UploadRecord, StoreWithAnUntrustedCertificateRefusesTheSegment)
{
    TestPki other;
    ASSERT_TRUE(other.Make(root + "/other", "Other CA"));
    snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile, "/other/ca.crt");
    CloudFileInfo a = Segment(7000, 0, 3, 2000, Bytes(3000, 4));
    EXPECT_EQ(Aws_PutEven(&a), 25);
    EXPECT_TRUE(store.Requests().empty());
    EXPECT_EQ(store.Object("cam/7000/ts0.ts"), "");
}

// A record queued while the token address does not answer waits for
// credentials instead of being tried without them (and dropped).
TEST_F(Uploader, RecordsWaitWhileTheCloudGivesNoCredentials)
{
    StartUploader();
    CloudFileInfo a = Segment(5000, 0, 4, 2000, Bytes(3000, 3));
    ASSERT_EQ(Orv_PushToCloudFileQueue(&a), 0);
    // Let the uploader meet the missing cloud first; then the cloud comes up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(StartCloud());
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; })) << cloud.log;
    EXPECT_EQ(store.Object("cam/5000/ts0.ts"), Bytes(3000, 3));
}

// With the object store down, the record whose PUTs get no answer keeps its
// file and is tried again until the store is back (not dropped after its
// two attempts); then every record goes up once and the clip is reported
// once.
TEST_F(Uploader, RecordsWaitWhileTheStoreIsDown)
{
    ASSERT_TRUE(StartCloud());
    store.Stop();
    StartUploader();
    const CloudFileInfo a = Segment(6000, 0, 3, 2000, Bytes(3000, 1));
    const CloudFileInfo b = Segment(6000, 1, 4, 2000, Bytes(3000, 2));
    ASSERT_EQ(Orv_PushToCloudFileQueue(&a), 0);
    ASSERT_EQ(Orv_PushToCloudFileQueue(&b), 0);
    // The uploader has taken the first record and met the closed port (a
    // refused connection answers at once; the store needs longer to start).
    ASSERT_TRUE(Eventually([&] { return Orv_CloudFileQueueLen() == 1; }));
    EXPECT_EQ(Orv_CloudFileWanted(a.path), 1);
    ASSERT_TRUE(store.Restart()) << ReadFile(store.dir + "/log");
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; })) << cloud.log;
    EXPECT_EQ(store.Object("cam/6000/ts0.ts"), Bytes(3000, 1));
    EXPECT_EQ(store.Object("cam/6000/ts1.ts"), Bytes(3000, 2));
    EXPECT_EQ(StoreRequestsFor("cam/6000/ts0.ts"), 1u);
    EXPECT_EQ(StoreRequestsFor("cam/6000/ts1.ts"), 1u);
    // Two segments of 2 s.
    EXPECT_NE(Reports()[0].find("time=6000&sec=4&fg=546\""), std::string::npos) << Reports()[0];
    EXPECT_EQ(Orv_CloudFileWanted(a.path), 0);
}

// Credentials close to their expiry are fetched again before the next upload
// (at most once every 300 s of the camera's clock).
TEST_F(Uploader, CredentialsNearTheirExpiryAreRefreshed)
{
    ASSERT_TRUE(StartCloud("--token-ttl 30"));
    StartUploader();
    CloudFileInfo a = Segment(4000, 0, 3, 2000, Bytes(3000, 1));
    ASSERT_EQ(Orv_PushToCloudFileQueue(&a), 0);
    ASSERT_TRUE(Eventually([&] { return store.Object("cam/4000/ts0.ts") == Bytes(3000, 1); }));
    EXPECT_EQ(TokenFetches(), 1u);
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval later = now;
    later.tv_sec += 400;
    ASSERT_EQ(settimeofday(&later, nullptr), 0);
    CloudFileInfo b = Segment(4000, 1, 4, 2000, Bytes(3000, 2));
    ASSERT_EQ(Orv_PushToCloudFileQueue(&b), 0);
    const bool reported = Eventually([&] { return Reports().size() == 1; });
    gettimeofday(&now, nullptr);
    now.tv_sec -= 400;
    settimeofday(&now, nullptr);
    ASSERT_TRUE(reported);
    EXPECT_EQ(TokenFetches(), 2u);
    EXPECT_NE(store.Requests().back().find(R"("token":"session-2-)"), std::string::npos) << store.Requests().back();
    EXPECT_EQ(store.Object("cam/4000/ts1.ts"), Bytes(3000, 2));
}

// The clock an hour fast when an alarm comes, set right while its clip is
// open: the clip still ends after its half minute (its window is counted on
// the steady clock), and the next alarm's clip, its id now an hour lower,
// goes up and is reported as a clip of its own. The recorder with a paced
// stream of its own.
TEST_F(Uploader, NextAlarmsClipGoesUpAfterTheClockWasSetBackMidClip)
{
    ASSERT_TRUE(StartCloud());
    StartUploader();
    ClockShift clock;
    ASSERT_TRUE(clock.By(3600));
    g_streamStart = SteadyMs();
    g_streamNext = 0;
    TsRecInitParam param{&cloudEnable, 0, 96, -1, 0, PacedFrame, nullptr};
    ASSERT_EQ(TsRec_Init(&param), 0);
    struct Stop {
        ~Stop() { TsRec_Exit(); }
    } stop;
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + Bytes(2000, 3);
    ASSERT_EQ(Ts_SetRecStart(30, jpeg.data(), int(jpeg.size())), 0);
    const int first = Get_RecTsM3u8();
    ASSERT_NE(first, 0);
    // Two segments into the clip the clock is set right.
    ASSERT_TRUE(Eventually([&] { return g_streamNext > 100; }));
    ASSERT_TRUE(clock.By(-3600));
    const int64_t setBack = SteadyMs();
    // The clip's 28 s, then a segment's 2 s and the loaded machine's slack.
    bool ended = false;
    while (!(ended = Get_RecTsM3u8() == 0) && SteadyMs() - setBack < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ended) << "the clip opened at " << first << " is still open";
    ASSERT_EQ(Ts_SetRecStart(30, jpeg.data(), int(jpeg.size())), 0);
    const int next = Get_RecTsM3u8();
    EXPECT_LT(next, first - 3000);
    const std::string key = "cam/" + std::to_string(next) + "/";
    bool reported = false;
    const int64_t opened = SteadyMs();
    while (!reported && SteadyMs() - opened < 60000) {
        for (const std::string &r : Reports())
            reported = reported || r.find("time=" + std::to_string(next) + "&") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reported) << cloud.log;
    EXPECT_EQ(store.Object(key + "Thumb.jpeg"), jpeg);
    EXPECT_NE(store.Object(key + "ts0.ts"), "");
}
