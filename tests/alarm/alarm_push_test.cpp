// The alarm push and the AI request against tools/fake-cloud, with real
// JPEG snapshots in the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AlarmCloud.h"
#include "cloud_fixture.h"
#include "ez_nna.h"
#include "fence.h"

namespace {

class AlarmPushCloud : public CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        ASSERT_TRUE(StartCloud());
        // Three different pictures in the snapshot slots.
        for (int i = 0; i < EZ_SNAP_SLOTS; ++i) {
            const std::string file = root + "/snap" + std::to_string(i) + ".jpg";
            int status = -1;
            RunCapture("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=1 -frames:v 1 -vf hue=h=" +
                           std::to_string(i * 90) + " '" + file + "'",
                       &status);
            ASSERT_EQ(status, 0);
            const std::string jpeg = ReadFile(file);
            ASSERT_LT(jpeg.size(), static_cast<size_t>(EZ_SNAP_SLOT_SIZE));
            memcpy(ez_jpeg_pVideoBuf[i], jpeg.data(), jpeg.size());
            ez_jpeg_bufSize[i] = static_cast<int>(jpeg.size());
            pictures[i] = jpeg;
        }
        runAlarmCfg.alarmInfo.Enable = 1;
    }
    void PushInfo(const std::string &path)
    {
        WriteFile(Path("/data/config/AlarmPushInfo.txt"), cloud.Base() + path + "?token=abc\n");
    }
    // The stored body of the n-th recorded PUT to path.
    std::string Stored(const std::string &path)
    {
        for (const std::string &r : cloud.Requests()) {
            if (r.find("\"method\": \"PUT\", \"path\": \"" + path + "\"") == std::string::npos)
                continue;
            const size_t at = r.find("\"stored\": \"");
            if (at == std::string::npos)
                return "";
            const size_t end = r.find('"', at + 11);
            return ReadFile(cloud.store + "/" + r.substr(at + 11, end - at - 11));
        }
        return "";
    }
    bool Decodes(const std::string &jpeg)
    {
        const std::string file = root + "/check.jpg";
        WriteFile(file, jpeg);
        int status = -1;
        RunCapture("ffmpeg -loglevel error -i '" + file + "' -f null - 2>&1", &status);
        return status == 0;
    }
    std::string pictures[EZ_SNAP_SLOTS];
};

TEST_F(AlarmPushCloud, ThreePicturesGoToTheAddressesTheCloudGives)
{
    PushInfo("/alarm/push");
    dealingsType = 2;
    ASSERT_EQ(Orv_AlarmPush(0x41, 3, 1767225600), 1);
    EXPECT_EQ(CountRequests("event_type=65&channel=1&n_time=1767225600&is_st=3&dealingsType=2&detection=1"), 1u);
    for (int i = 0; i < 3; ++i) {
        const std::string got = Stored("/img/" + std::to_string(i + 1));
        EXPECT_EQ(got, pictures[i]) << i;
        EXPECT_TRUE(Decodes(got)) << i;
    }
}

TEST_F(AlarmPushCloud, OnePictureAndEmptySlots)
{
    PushInfo("/alarm/push");
    ASSERT_EQ(Orv_AlarmPush(1, 1, 1767225600), 1);
    EXPECT_EQ(Stored("/img/1"), pictures[0]);
    // An empty slot takes no address: slot 3 goes to the second address.
    ez_jpeg_bufSize[1] = 0;
    ASSERT_EQ(Orv_AlarmPush(0x2, 3, 1767225601), 1);
    EXPECT_EQ(CountRequests("\"path\": \"/img/2\""), 1u);
    EXPECT_EQ(CountRequests("\"path\": \"/img/3\""), 0u);
}

TEST_F(AlarmPushCloud, FewerAddressesThanPicturesOverwriteNothing)
{
    PushInfo("/alarm/two");
    ASSERT_EQ(Orv_AlarmPush(0x2, 3, 1767225600), 1);
    EXPECT_EQ(CountRequests("\"method\": \"PUT\""), 2u);
    EXPECT_EQ(Stored("/img/2"), pictures[1]);
}

TEST_F(AlarmPushCloud, ExpiredServiceSwitchesPushesOffAndIsSaved)
{
    PushInfo("/alarm/expired");
    ASSERT_EQ(Orv_AlarmPush(0x2, 3, 1767225600), 1);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Enable, 0u);
    EXPECT_NE(ReadFile(Path("/data/config/Alarm.CFG")).find("\"Enable\":\t0"), std::string::npos);
    EXPECT_EQ(CountRequests("\"method\": \"PUT\""), 0u);
}

TEST_F(AlarmPushCloud, FailuresAreReportedAsSuch)
{
    unlink(Path("/data/config/AlarmPushInfo.txt").c_str());
    EXPECT_EQ(Orv_AlarmPush(1, 1, 1767225600), 0);
    PushInfo("/nowhere"); // 404 page without the keys
    EXPECT_EQ(Orv_AlarmPush(1, 1, 1767225600), -1);
    // Picture addresses off the allow-list are not used.
    snprintf(runSystemCfg.CloudAlexa.CloudHostAllow, sizeof runSystemCfg.CloudAlexa.CloudHostAllow, "*.s3.example");
    PushInfo("/alarm/push");
    EXPECT_EQ(Orv_AlarmPush(1, 1, 1767225600), -1);
    EXPECT_EQ(CountRequests("\"method\": \"PUT\""), 0u);
}

// A push that fails names its address in the log, and that log goes to the
// cloud with a log upload: as its scheme and host, without the path and
// query that hold the serial number and the token.
TEST_F(AlarmPushCloud, AFailedPushLogsItsAddressWithoutTheToken)
{
    WriteFile(Path("/data/config/AlarmPushInfo.txt"), cloud.Base() + "/alarm/push?serial=SN1&token=Zk9x7Qa2\n");
    cloud.Stop();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Orv_AlarmPush(1, 1, 1767225600), -1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("(" + cloud.Base() + "/...)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Zk9x7Qa2"), std::string::npos) << log;
    EXPECT_EQ(log.find("SN1"), std::string::npos) << log;
}

// With the cloud away every alarm's pushes fail alike: each failure line is
// said at once the first time, then at most once a minute, not at each try.
TEST_F(AlarmPushCloud, ACloudAwaySaysEachFailureOnceAMinute)
{
    WriteFile(Path("/data/config/AlarmPushInfo.txt"), cloud.Base() + "/alarm/push?serial=SN1&token=Zk9x7Qa2\n");
    cloud.Stop();
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Orv_AlarmPush(1, 1, 1767225600), -1);
    const std::string log = testing::internal::GetCapturedStdout();
    for (const std::string line : {"cloud request failed", "alarm push failed"}) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            n++;
        EXPECT_EQ(n, 1u) << line << "\n" << log;
    }
}

TEST_F(AlarmPushCloud, TheAiRequestCarriesTheTokenAndThreePictures)
{
    snprintf(runAlarmCfg.alarmInfo.etk, sizeof runAlarmCfg.alarmInfo.etk, "tok-9");
    const std::string body = Orv_AiPicData();
    EXPECT_EQ(body.rfind("etk=tok-9&fileOne=" + Base64Encode(pictures[0]) + "&fileTwo=", 0), 0u);
    EXPECT_NE(body.find("&fileThree=" + Base64Encode(pictures[2]) + "&n_time="), std::string::npos);
    EXPECT_EQ(Orv_AiPicPush((cloud.Base() + "/ai").c_str(), body), 0);
    EXPECT_EQ(CountRequests("\"method\": \"POST\", \"path\": \"/ai\""), 1u);
    EXPECT_EQ(Orv_AiPicPush("https://elsewhere.example/ai", body), -1);
}

} // namespace
