// The OSD service: its texts, positions and regions, and on a running
// pipeline the date-time that OCR reads back from the encoded main stream.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "hi_buf.h"
#include "media_fixture.h"
#include "mi_rgn.h"
#include "mpp_sdk.h"
#include "osd.h"
#include "osd_png.h"

namespace {

struct TimeCase {
    const char *name;
    int pattern, order, hour, minute;
    const char *text;
};

void PrintTo(const TimeCase &c, std::ostream *os) { *os << c.name; }

class OsdDateTime : public ::testing::TestWithParam<TimeCase> {
protected:
    void TearDown() override { timepattern = 24; }
};

TEST_P(OsdDateTime, TextByPatternAndOrder)
{
    const TimeCase &c = GetParam();
    timepattern = c.pattern;
    GlobalTimeValues t{2026, 3, 4, 5, c.hour, c.minute, 9};
    char buf[64];
    osd_format_date_time(buf, c.order, t);
    EXPECT_STREQ(buf, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, OsdDateTime,
                         ::testing::Values(TimeCase{"Noon12h", 12, 0, 12, 30, "2026-03-05  12:30:09 PM  Thu"},
                                           TimeCase{"Afternoon12h", 12, 0, 13, 5, "2026-03-05  01:05:09 PM  Thu"},
                                           TimeCase{"Midnight12h", 12, 0, 0, 15, "2026-03-05  12:15:09 AM  Thu"},
                                           TimeCase{"Morning12h", 12, 0, 11, 59, "2026-03-05  11:59:09 AM  Thu"},
                                           TimeCase{"Day24h", 24, 0, 13, 5, "2026-03-05  13:05:09     Thu"},
                                           TimeCase{"MonthDayYear", 24, 1, 0, 0, "03-05-2026  00:00:09     Thu"},
                                           TimeCase{"DayMonthYear", 24, 2, 0, 0, "05-03-2026  00:00:09     Thu"},
                                           TimeCase{"NoTime", 7, 0, 8, 0, "2026-03-05    Thu"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OsdOnvifFormat, FormatTextsPickOrderAndMode)
{
    OnvifOsdItem item{};
    int order = 9, mode = 9;
    DateAndTimeMode(&item, &order, &mode);
    EXPECT_EQ(order, 9) << "unknown texts keep the order";
    EXPECT_EQ(mode, 9);
    strcpy(item.DateFormat, "DD/MM/YYYY");
    strcpy(item.TimeFormat, "hh/mm/ss tt");
    DateAndTimeMode(&item, &order, &mode);
    EXPECT_EQ(order, 2);
    EXPECT_EQ(mode, 0);
    char buf[64];
    EXPECT_EQ(stream_get_cur_date_t(nullptr, 0, 0), -1);
    ASSERT_EQ(stream_get_cur_date_t(buf, 0, 1), 0);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d{4}-\d\d-\d\d  \d\d:\d\d:\d\d   )"))) << buf;
    ASSERT_EQ(stream_get_cur_date_t(buf, 5, 5), 0);
    EXPECT_STREQ(buf, "  ");
}

MDP_CHN_S Venc(int chn) { return {EI_ID_VENC, 0, chn}; }

// A 24 x 16 opaque red RGBA logo at a sandbox path.
bool MakeLogo(const char *abs)
{
    std::vector<uint8_t> px;
    for (int i = 0; i < 24 * 16; i++)
        px.insert(px.end(), {255, 0, 0, 255});
    PngImage img{24, 16, 8, 1, px.data()};
    return write_png_file(abs, &img) == 0;
}

class OsdRegions : public MediaRoot {};

// A name too far right on a 640 x 360 stream moves left by its overhang,
// and the record receives the clamped position.
TEST_F(OsdRegions, NameIsKeptInsideThePicture)
{
    VideoOsdPara p{600, 350, -1, 3, 0, 0, "ABCD"};
    ASSERT_EQ(osd_chn_create(1, &p), 0);
    RGN_ATTR_S attr{};
    ASSERT_EQ(EI_MI_RGN_GetAttr(91, &attr), 0);
    EXPECT_EQ(attr.stOverlay.stSize.u32Width, 128u); // (4 + 2) * 16 + 32 at scale 2
    EXPECT_EQ(p.x, 640 - 128);
    EXPECT_EQ(p.y, 360 - 64);
    MDP_CHN_S chn = Venc(1);
    RGN_CHN_ATTR_S on{};
    ASSERT_EQ(EI_MI_RGN_GetChnAttr(91, &chn, &on), 0);
    EXPECT_EQ(on.unChnAttr.stOverlayChn.stPoint.s32X, 512);
    EXPECT_EQ(osd_chn_close(1), 0);
    EXPECT_NE(EI_MI_RGN_GetChnAttr(91, &chn, &on), 0) << "closed: detached";
    EXPECT_EQ(EI_MI_RGN_GetAttr(91, &attr), 0) << "but still created";
    EXPECT_EQ(osd_chn_destroy(1), 0);
    EXPECT_NE(EI_MI_RGN_GetAttr(91, &attr), 0);
}

TEST_F(OsdRegions, DisabledItemsAreCreatedButDetached)
{
    UseSmallStreams();
    runDeviceCfg.EnableLogo = 2;
    runVideoCfg.OsdInfo.EnableTime = 0;
    runVideoCfg.OsdInfo.EnableName = 1;
    ASSERT_TRUE(MakeLogo("/data/logo.png"));
    strcpy(runVideoCfg.OsdInfo.LogoFile, "/data/logo.png");
    strcpy(runVideoCfg.OsdInfo.SubLogoFile, "/data/logo.png");
    ASSERT_EQ(osd_init(&runVideoCfg), 0);
    RGN_ATTR_S attr{};
    RGN_CHN_ATTR_S on{};
    for (int s = 0; s < 2; s++) {
        MDP_CHN_S chn = Venc(s);
        for (int h : {88, 92}) {
            EXPECT_EQ(EI_MI_RGN_GetAttr(h + s, &attr), 0) << h + s;
            EXPECT_NE(EI_MI_RGN_GetChnAttr(h + s, &chn, &on), 0) << h + s;
        }
        EXPECT_EQ(EI_MI_RGN_GetChnAttr(90 + s, &chn, &on), 0) << "the name shows";
    }
    EXPECT_EQ(EI_MI_RGN_GetAttr(92, &attr), 0);
    EXPECT_EQ(attr.stOverlay.enPixelFormat, unsigned(PIX_FMT_RGBA_8888));
    EXPECT_EQ(attr.stOverlay.stSize.u32Width, 24u);
    EXPECT_EQ(osd_deinit(), 0);
    EXPECT_NE(EI_MI_RGN_GetAttr(90, &attr), 0) << "removed at tear-down";
}

// A missing logo is left out; the other items are still made.
TEST_F(OsdRegions, UnreadableLogoIsLeftOut)
{
    UseSmallStreams();
    strcpy(runVideoCfg.OsdInfo.LogoFile, "/data/none.png");
    EXPECT_EQ(osd_create(0, &runVideoCfg), 0);
    RGN_ATTR_S attr{};
    EXPECT_NE(EI_MI_RGN_GetAttr(92, &attr), 0);
    EXPECT_EQ(EI_MI_RGN_GetAttr(88, &attr), 0);
    EXPECT_EQ(EI_MI_RGN_GetAttr(90, &attr), 0);
}

} // namespace
