// Registration against tools/fake-cloud: region discovery, UID attach and
// detach, and cloud answers that must fail cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "camera_clock.h"
#include "cloud_fixture.h"
#include "libuid.h"
#include "wall_clock.h"

namespace {

constexpr const char *kUid = "KITE-000123-ABCDEFGHIJ";
int g_hookCalls = 0;
int Hook() { return ++g_hookCalls; }

int g_resetPending = 0;
int ResetPending() { return g_resetPending; }

class Registration : public CloudFixture {};

TEST_F(Registration, AttachStoresTheUidAndRegionAndDetachIsHeldOff)
{
    ASSERT_TRUE(StartCloud(std::string("--region-id 42 --uid ") + kUid));
    g_hookCalls = 0;
    Uid_SetChangedHook(Hook);
    char base[128];
    ASSERT_EQ(Get_Server_URL(base, sizeof base), 1);
    EXPECT_EQ(std::string(base), cloud.Base() + "/api/");
    EXPECT_EQ(runSystemCfg.DeviceInfo.RegionId, 42u);
    EXPECT_EQ(CountRequests(std::string("/device/confirmRegionV2\", \"query\": \"serial_number=") + kSerial), 1u);

    // A UID file the camera cannot take (too short) is replaced whole, by a
    // new file renamed in place: a power cut in the middle leaves the old
    // file or the new one, never the camera without its UID.
    WriteFile(Path("/data/random_UID"), "OLDUID");
    HeldFile old(Path("/data/random_UID"));
    ASSERT_EQ(Dev_Get_Uid_thread(), 1);
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, kUid);
    EXPECT_EQ(ReadFile(Path("/data/random_UID")), kUid);
    EXPECT_EQ(old.Bytes(), "OLDUID");
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_NE(ReadFile(Path("/data/config/SystemCfg.CFG")).find(kUid), std::string::npos); // saved
    // The attach body as the cloud reads it.
    EXPECT_EQ(CountRequests(std::string("\"body\": \"serial_number=") + kSerial + "&token="), 1u);
    EXPECT_EQ(CountRequests("&company_id=QkFaMDlY&lang=cn&time_stamp="), 1u);
    EXPECT_EQ(CountRequests("&p2ptype=2&DeviceSubType=1&region_id=42\""), 1u);

    ASSERT_EQ(Dev_Clean_Uid(), 1);
    EXPECT_EQ(CountRequests(std::string("/api/serialNumber/detachUID")), 1u);
    EXPECT_EQ(CountRequests(std::string("&serial_number=") + kSerial + "&time_stamp="), 1u);

    // A detach 1799 s ago holds the attach off; 1800 s ago it is sent.
    std::string body;
    WriteFile(Path("/data/clean_UID_time"), std::to_string(time(nullptr) - 1799));
    EXPECT_EQ(uid_post_data(&body), -1);
    EXPECT_EQ(Dev_Get_Uid_thread(), 0);
    WriteFile(Path("/data/clean_UID_time"), std::to_string(time(nullptr) - 1801));
    EXPECT_EQ(uid_post_data(&body), 0);
    Uid_SetChangedHook(nullptr);
}

// The domain query: to the API base, with a time stamp in true UTC (the
// camera's clock in a zone of -5 h) and its scrambled token.
TEST_F(Registration, DomainQueryCarriesTheTrueUtcStampAndItsToken)
{
    ASSERT_TRUE(StartCloud());
    std::string reply;
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0';
    EXPECT_EQ(Dev_Get_Domain(&reply), 0) << "no serial number";
    EXPECT_EQ(CountRequests("getDomain"), 0u);
    snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "%s", kSerial);

    const time_t utc = time(nullptr);
    WallClockSetZoneSource([] { return -5 * 3600; });
    ASSERT_EQ(ShiftCameraClock(-13 * 3600), 0);
    const int got = Dev_Get_Domain(&reply);
    ShiftCameraClock(13 * 3600);
    WallClockSetZoneSource(nullptr);
    ASSERT_EQ(got, 1);
    EXPECT_NE(reply.find("\"domain\": \"" + cloud.Base() + "\""), std::string::npos) << reply;

    std::string request;
    for (const std::string &r : cloud.Requests())
        if (r.find("/api/serialNumber/getDomain") != std::string::npos)
            request = r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(request, m,
                                  std::regex(std::string("\"body\": \"serial_number=") + kSerial +
                                             "&time_stamp_token=([^&]+)&time_stamp=([0-9]+)\"")))
        << request;
    EXPECT_NEAR(double(std::stol(m[2].str())), double(utc), 5.0);
    EXPECT_EQ(unbase642(m[1].str().c_str()), m[2].str());
}

// The certificate-style request: the serial number is added to the address
// for a GET and a POST alike; a refused reply gives 0.
TEST_F(Registration, CretRequestAsksUnderTheSerialNumber)
{
    ASSERT_TRUE(StartCloud("--region-id 9"));
    std::string reply;
    const std::string region = cloud.Base() + "/device/confirmRegion";
    ASSERT_EQ(Orv_IotCret_Get(&reply, region.c_str(), nullptr), 1);
    EXPECT_NE(reply.find("\"request_api_url\": \"" + cloud.Base() + "/api/\""), std::string::npos) << reply;
    EXPECT_EQ(CountRequests(std::string("\"method\": \"GET\", \"path\": \"/device/confirmRegionV2\", \"query\": "
                                        "\"serial_number=") +
                            kSerial + "\""),
              1u);
    ASSERT_EQ(Orv_IotCret_Get(&reply, region.c_str(), "a=1"), 1);
    EXPECT_EQ(CountRequests("\"method\": \"POST\", \"path\": \"/device/confirmRegionV2\""), 1u);
    reply = "kept";
    EXPECT_EQ(Orv_IotCret_Get(&reply, (cloud.Base() + "/nowhere").c_str(), nullptr), 0);
    EXPECT_EQ(reply, "kept");
}

// A UID reset asked for by the remote app holds every attach off until the
// device has reset: no request reaches the cloud and no UID is taken.
TEST_F(Registration, APendingUidResetHoldsTheAttachOff)
{
    ASSERT_TRUE(StartCloud(std::string("--uid ") + kUid));
    char base[128];
    ASSERT_EQ(Get_Server_URL(base, sizeof base), 1);
    Uid_SetResetPendingFn(ResetPending);
    g_resetPending = 1;
    std::string body;
    EXPECT_EQ(uid_post_data(&body), -1);
    EXPECT_EQ(Dev_Get_Uid_thread(), 0);
    EXPECT_EQ(CountRequests("/api/serialNumber/attachUID"), 0u);
    EXPECT_STRNE(runSystemCfg.DeviceInfo.UID, kUid);
    EXPECT_NE(access(Path("/data/random_UID").c_str(), F_OK), 0);

    g_resetPending = 0;
    EXPECT_EQ(Dev_Get_Uid_thread(), 1);
    EXPECT_EQ(CountRequests("/api/serialNumber/attachUID"), 1u);
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, kUid);
    Uid_SetResetPendingFn(nullptr);
}

struct FaultCase {
    const char *name;
    const char *args;  // fake-cloud options
    const char *names; // names in the server certificate ("" for ours)
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class RegistrationFaults : public CloudFixture, public ::testing::WithParamInterface<FaultCase> {};

// Every bad answer fails region discovery with a log line, and neither the
// UID nor the saved settings change.
TEST_P(RegistrationFaults, FailCleanlyAndKeepTheSettings)
{
    const FaultCase &f = GetParam();
    if (f.names[0] != '\0') {
        TestPki other;
        ASSERT_TRUE(other.Make(root + "/other", "Test Cloud CA", f.names));
        // The camera trusts the certificate's CA but not the name in it.
        snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile, "/other/ca.crt");
        SysCfgSave();
        ASSERT_TRUE(cloud.Start(root + "/cloud", cloudPort, other, f.args));
    } else {
        ASSERT_TRUE(StartCloud(f.args));
    }
    const std::string before = ReadFile(Path("/data/config/SystemCfg.CFG"));
    // Every attempt is a debug line (the failure's own line is said at most
    // once a minute, and another case of this process may have said it).
    setenv("CAMAPP_LOG_LEVEL", "debug", 1);
    testing::internal::CaptureStdout();
    char base[128] = "unchanged";
    EXPECT_EQ(Get_Server_URL(base, sizeof base), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    unsetenv("CAMAPP_LOG_LEVEL");
    EXPECT_STREQ(base, "unchanged");
    EXPECT_EQ(runSystemCfg.DeviceInfo.UID[0], '\0');
    EXPECT_EQ(ReadFile(Path("/data/config/SystemCfg.CFG")), before);
    EXPECT_NE(log.find("region confirm https://localhost"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Answers, RegistrationFaults,
                         ::testing::Values(FaultCase{"malformed", "--fault malformed --region-id 0", ""},
                                           FaultCase{"missing", "--fault missing", ""},
                                           FaultCase{"huge", "--fault huge", ""}, FaultCase{"slow", "--fault slow", ""},
                                           FaultCase{"wronghost", "", "DNS:other.example"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct BaseCase {
    const char *name;
    const char *base; // request_api_url; PORT stands for the cloud's port
    bool taken;
};

void PrintTo(const BaseCase &c, std::ostream *os) { *os << c.name; }

class RegistrationBases : public CloudFixture, public ::testing::WithParamInterface<BaseCase> {};

// The API base the cloud hands out must be an https address on an allowed
// host (the fixture allows "localhost"), as every other cloud address.
TEST_P(RegistrationBases, OnlyAnAllowedHttpsBaseIsTaken)
{
    std::string base = GetParam().base;
    if (size_t at = base.find("PORT"); at != std::string::npos)
        base.replace(at, 4, std::to_string(cloudPort));
    ASSERT_TRUE(StartCloud("--api-url '" + base + "'"));
    char out[128] = "unchanged";
    EXPECT_EQ(Get_Server_URL(out, sizeof out), GetParam().taken ? 1 : 0);
    EXPECT_EQ(std::string(out), GetParam().taken ? base : "unchanged");
    EXPECT_EQ(CountRequests("/device/confirmRegionV2"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bases, RegistrationBases,
                         ::testing::Values(BaseCase{"allowed", "https://localhost:PORT/api/", true},
                                           BaseCase{"allowedNoPort", "https://LOCALHOST/api/", true},
                                           BaseCase{"foreign", "https://evil.example/api/", false},
                                           BaseCase{"lookalike", "https://localhost.evil.example/api/", false},
                                           BaseCase{"userinfo", "https://localhost@evil.example/api/", false},
                                           BaseCase{"userinfoPort", "https://localhost:PORT@evil.example/api/", false},
                                           BaseCase{"plainHttp", "http://localhost:PORT/api/", false},
                                           BaseCase{"trailingBlank", "https://localhost:PORT/api/ x", false},
                                           BaseCase{"trailingCommand", "https://localhost:PORT/api/`reboot`", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The registration thread (every 3 s) and the certificate thread (every
// 5 s) both look for the API address while the cloud gives none: a failed
// discovery answers the other thread's call for one registration cycle, so
// the cloud is asked once a cycle and not by each caller in turn (every
// 1.9 s on average, with its lines). The thread that failed asks again in
// its own next cycle.
TEST_F(Registration, AFailedDiscoveryAnswersTheOtherThreadForOneCycle)
{
    ASSERT_TRUE(StartCloud("--fault missing"));
    char base[128] = "unchanged";
    EXPECT_EQ(Get_Server_URL(base, sizeof base), 0);
    ASSERT_EQ(CountRequests("/device/confirmRegionV2"), 1u);
    int other = -1;
    std::thread([&] { other = Get_Server_URL(base, sizeof base); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(CountRequests("/device/confirmRegionV2"), 1u);
    EXPECT_EQ(Get_Server_URL(base, sizeof base), 0);
    EXPECT_EQ(CountRequests("/device/confirmRegionV2"), 2u);
    EXPECT_STREQ(base, "unchanged");
}

TEST_F(Registration, ADeadServerFailsCleanly)
{
    // Nothing listens on the cloud's port.
    char base[128] = "unchanged";
    EXPECT_EQ(Get_Server_URL(base, sizeof base), 0);
    EXPECT_EQ(Dev_Clean_Uid(), 0);
    EXPECT_STREQ(base, "unchanged");
}

} // namespace
