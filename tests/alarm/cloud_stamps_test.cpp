// The time stamps the cloud requests carry are true UTC in any zone: the
// camera's clock holds UTC + zone - 8 h, and the cloud reads the stamps (and
// the tokens made from them) as UTC. Each road's body is built with the
// clock set as NTP would set it at UTC and at UTC-5, and its stamp must fall
// between two reads of the PC's own clock (UTC) around it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>

#include "AlarmCloud.h"
#include "AwsIot.h"
#include "Cfg_System.h"
#include "libuid.h"
#include "test_support.h"
#include "wall_clock.h"

namespace {

// The PC's clock, past the host clock's offset: straight to the kernel.
time_t PcNow()
{
    timespec ts;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::string Attach()
{
    std::string b;
    EXPECT_EQ(uid_post_data(&b), 0);
    return b;
}
std::string Detach()
{
    std::string b;
    EXPECT_EQ(post_clean_uid(&b), 0);
    return b;
}
std::string Certificates()
{
    std::string b;
    EXPECT_EQ(Combine_Post_Data(&b), 1);
    return b;
}
std::string AiPictures() { return Orv_AiPicData(); }

struct Road {
    const char *name;
    std::string (*body)();
    const char *stamp; // "key=" of the stamp in the body
};

void PrintTo(const Road &r, std::ostream *os) { *os << r.name; }

int g_east = 0;

class CloudStamps : public TempRoot, public ::testing::WithParamInterface<std::tuple<Road, int>> {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "SN-ZONES-1");
        g_east = std::get<1>(GetParam());
        WallClockSetZoneSource([] { return g_east; });
        const timeval tv{PcNow() + g_east - 8 * 3600, 0};
        ASSERT_EQ(settimeofday(&tv, nullptr), 0);
    }
    void TearDown() override
    {
        const timeval tv{PcNow(), 0};
        settimeofday(&tv, nullptr);
        WallClockSetZoneSource(nullptr);
        TempRoot::TearDown();
    }
};

TEST_P(CloudStamps, StampIsTrueUtc)
{
    const Road &road = std::get<0>(GetParam());
    const time_t before = PcNow();
    const std::string body = road.body();
    const time_t after = PcNow();
    const size_t at = body.find(road.stamp);
    ASSERT_NE(at, std::string::npos) << body;
    const long long stamp = atoll(body.c_str() + at + strlen(road.stamp));
    EXPECT_GE(stamp, before) << body;
    EXPECT_LE(stamp, after) << body;
}

INSTANTIATE_TEST_SUITE_P(Roads, CloudStamps,
                         ::testing::Combine(::testing::Values(Road{"UidAttach", Attach, "&time_stamp="},
                                                              Road{"UidDetach", Detach, "&time_stamp="},
                                                              Road{"CertificateRequest", Certificates, "&time_stamp="},
                                                              Road{"AiPicturePush", AiPictures, "&n_time="}),
                                            ::testing::Values(0, -5 * 3600)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "AtUtc" : "AtUtcMinus5");
                         });

} // namespace
