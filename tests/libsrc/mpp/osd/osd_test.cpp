// The OSD service: its texts, positions and regions, and on a running
// pipeline the date-time that OCR reads back from the encoded main stream.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "hi_buf.h"
#include "host_clock.h"
#include "media_fixture.h"
#include "mi_rgn.h"
#include "mpp_sdk.h"
#include "osd.h"
#include "osd_font.h"
#include "osd_png.h"
#include "p2p_test_util.h"
#include "region_compose.h"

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

// The clock threads after the clock is set: each shows the clock's every
// second once, whether the clock went forward or back, and sleeps between.

// The PC's own clock, past the camera clock's offset: straight to the kernel.
time_t PcNow()
{
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// Sets the camera clock `shift` seconds off the PC's (an offset the host
// clock keeps: the PC's clock stays as it is).
void SetCameraClock(long shift)
{
    const timeval tv{PcNow() + shift, 0};
    ASSERT_EQ(settimeofday(&tv, nullptr), 0);
    ASSERT_NEAR(double(HostClockOffsetUs()), shift * 1e6, 1.5e6);
}

// CPU time (user and system, in clock ticks) of the thread of this process
// named `name`; -1 when no thread has that name.
long ThreadCpuTicks(const std::string &name)
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::stringstream stat;
        stat << std::ifstream(task.path() / "stat").rdbuf();
        // Fields after the name in parentheses: state (3rd) .. utime (14th), stime (15th).
        std::istringstream rest(stat.str().substr(stat.str().rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; i++) {
            if (i == 14)
                utime = std::stol(field);
            else if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
    return -1;
}

struct ClockCase {
    const char *name;
    bool onvif; // the ONVIF item's thread, else the date-time thread
    long shift; // seconds the camera clock is set off the PC's
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

constexpr int kOnvifHandle = 100, kDrawnHandle = 101, kDrawnChn = 7;

class OsdClock : public MediaRoot, public ::testing::WithParamInterface<ClockCase> {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        SetCameraClock(0);
        // Regions are the process's: clear what earlier cases left.
        for (int h = 88; h <= 93; h++) {
            MDP_CHN_S chn = Venc(h % 2);
            EI_MI_RGN_DelFromChn(h, &chn);
            EI_MI_RGN_Destroy(h);
        }
        // The main stream wide enough for the scale-4 text, showing only it.
        runVideoCfg.MainStream.Width = 1280;
        runVideoCfg.MainStream.Height = 720;
        runVideoCfg.MainStream.StreamFormat = 6;
        runVideoCfg.SecondStream.EncodeVideo = 0;
        runVideoCfg.OsdInfo.EnableName = 0;
        runVideoCfg.OsdInfo.LogoFile[0] = 0;
        if (GetParam().onvif) {
            OnvifOsdItem &item = runVideoCfg.OnvifOsd[0];
            item.InUse = 1;
            item.Kind = 3;
            item.RegionHandle = kOnvifHandle;
            strcpy(item.DateFormat, "YYYY/MM/DD");
            strcpy(item.TimeFormat, "HH/MM/SS");
            item.X = 16;
            item.Y = 320;
            ASSERT_EQ(ovif_osd_init(&runVideoCfg), 0);
        } else {
            ASSERT_EQ(osd_init(&runVideoCfg), 0);
        }
        handle = GetParam().onvif ? kOnvifHandle : 88;
        RGN_ATTR_S attr{};
        ASSERT_EQ(EI_MI_RGN_GetAttr(handle, &attr), 0);
        MDP_CHN_S chn = Venc(0);
        RGN_CHN_ATTR_S on{};
        ASSERT_EQ(EI_MI_RGN_GetChnAttr(handle, &chn, &on), 0);
        at = on.unChnAttr.stOverlayChn.stPoint;
        size = attr.stOverlay.stSize;
    }
    void TearDown() override
    {
        osd_deinit();
        if (GetParam().onvif) {
            MDP_CHN_S chn = Venc(0);
            EI_MI_RGN_DelFromChn(kOnvifHandle, &chn);
            EI_MI_RGN_Destroy(kOnvifHandle);
            runVideoCfg.OnvifOsd[0] = {};
        }
        SetCameraClock(0);
        MediaRoot::TearDown();
    }

    // The clock's text for local time t, as the thread draws it.
    std::string Text(time_t t) const
    {
        tm lt{};
        localtime_r(&t, &lt);
        char buf[64];
        if (GetParam().onvif) {
            snprintf(buf, sizeof buf, "%d-%02d-%02d  %02d:%02d:%02d   ", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                     lt.tm_hour, lt.tm_min, lt.tm_sec);
        } else {
            GlobalTimeValues v{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_wday, lt.tm_mday,
                               lt.tm_hour,        lt.tm_min,     lt.tm_sec};
            osd_format_date_time(buf, int(runVideoCfg.OsdInfo.EnFormat), v);
        }
        return buf;
    }

    // The luma of the clock region's place in a channel's composed picture
    // (cut below and right of it), drawn as the encoder draws it.
    std::vector<uint8_t> Composed(int chn) const
    {
        const uint32_t W = (uint32_t(at.s32X) + size.u32Width + 1) & ~1u,
                       H = (uint32_t(at.s32Y) + size.u32Height + 1) & ~1u;
        std::vector<uint8_t> yuv(W * H * 3 / 2, 16);
        EXPECT_EQ(ComposeRegionsI420(chn, yuv, W, H), EI_SUCCESS);
        std::vector<uint8_t> place;
        for (uint32_t y = uint32_t(at.s32Y); y < uint32_t(at.s32Y) + size.u32Height; y++)
            place.insert(place.end(), yuv.begin() + y * W + at.s32X, yuv.begin() + y * W + at.s32X + size.u32Width);
        return place;
    }

    // The same place showing text, drawn by a region of the test's own.
    const std::vector<uint8_t> &Drawn(const std::string &text)
    {
        auto it = drawn.find(text);
        if (it != drawn.end())
            return it->second;
        uint8_t *canvas = nullptr;
        int bytes = 0, w = 0, h = 0;
        EXPECT_EQ(draw_text(text.c_str(), &canvas, &bytes, &w, &h, 255, 4), 0);
        RGN_ATTR_S attr{};
        attr.enType = OVERLAY_RGN;
        attr.stOverlay = {PIX_FMT_A8, {uint32_t(w), uint32_t(h)}, 2};
        EXPECT_EQ(EI_MI_RGN_Create(kDrawnHandle, &attr), 0);
        RGN_CHN_ATTR_S on{};
        on.bShow = EI_TRUE;
        on.enType = OVERLAY_RGN;
        on.unChnAttr.stOverlayChn = {at, 255, 0, 1};
        MDP_CHN_S chn = Venc(kDrawnChn);
        EXPECT_EQ(EI_MI_RGN_AddToChn(kDrawnHandle, &chn, &on), 0);
        BITMAP_S bmp{PIX_FMT_A8, uint32_t(w), uint32_t(h), canvas};
        EXPECT_EQ(EI_MI_RGN_SetBitMap(kDrawnHandle, &bmp), 0);
        std::vector<uint8_t> place = Composed(kDrawnChn);
        EI_MI_RGN_DelFromChn(kDrawnHandle, &chn);
        EI_MI_RGN_Destroy(kDrawnHandle);
        free(canvas);
        return drawn[text] = place;
    }

    int handle = -1;
    POINT_S at{};
    SIZE_S size{};
    std::map<std::string, std::vector<uint8_t>> drawn;
};

TEST_P(OsdClock, ShowsEachSecondOfTheSetClockAndSleepsBetween)
{
    const std::string thread = GetParam().onvif ? "update_osdonvif" : "update_osd_time";
    ASSERT_TRUE(WaitUntil([&] { return ThreadCpuTicks(thread) >= 0; }, kWaitUnderLoadMs))
        << "no thread named " << thread;
    SetCameraClock(GetParam().shift);
    const auto from = std::chrono::steady_clock::now();
    const long ticksFrom = ThreadCpuTicks(thread);
    // The overlay read between two readings of the clock shows one of the
    // seconds between them (or the second before, until it is redrawn).
    std::set<std::string> shown;
    bool ticking = WaitUntil(
        [&] {
            const time_t before = time(nullptr);
            const std::vector<uint8_t> place = Composed(0);
            const time_t after = time(nullptr);
            for (time_t t = before - 1; t <= after; t++)
                if (place == Drawn(Text(t)))
                    shown.insert(Text(t));
            return shown.size() >= 3;
        },
        kWaitUnderLoadMs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double cpu = double(ThreadCpuTicks(thread) - ticksFrom) / double(sysconf(_SC_CLK_TCK));
    EXPECT_TRUE(ticking) << "seconds of the set clock shown: " << shown.size();
    // A redraw a second costs milliseconds; a thread that does not sleep
    // between takes all the core it gets.
    EXPECT_LT(cpu, seconds / 4) << thread << " used " << cpu << " s of CPU in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Threads, OsdClock,
                         ::testing::Values(ClockCase{"DateTimeClockAhead", false, 3600},
                                           ClockCase{"DateTimeClockSetBack", false, -120},
                                           ClockCase{"OnvifItemClockAhead", true, 3600},
                                           ClockCase{"OnvifItemClockSetBack", true, -120}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
