// The camera's local time is its zone's time in every reader, whichever road
// set the clock: after an ONVIF set (UTC and a zone) and after a LAN set (the
// zone's local time) in two zones, the ONVIF clock, the LAN time reply, the
// OSD texts, the phone app's time, a new recording's name and the phone
// app's search of the card all tell the same moment. A zone changed alone
// (the phone app's zone command, ONVIF's NTP type with a zone) moves the
// local time to the new zone and leaves every peer's UTC where it was, with
// no step in the clock the RTSP sender reports read, and a restart reads the
// same. The program starts in a
// zone of the PC's that is neither UTC nor a camera zone here (see
// CMakeLists.txt), so what they show cannot come from the PC's zone. The LAN
// set's acknowledgement is a broadcast: the cases run in a network namespace
// of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AlarmPush.h"
#include "AwsIot.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "OnvifHooks.h"
#include "PlayBackRecord.h"
#include "TimeProcess.h"
#include "awsops.h"
#include "host_clock.h"
#include "Private_Handlers.h"
#include "Private_Protocol.h"
#include "fake_stream.h"
#include "kite_cmd_fixture.h"
#include "libSDCardRecordMp4.h"
#include "osd.h"
#include "p2p_test_util.h"
#include "test_video.h"
#include "utc_step_watch.h"
#include "wall_clock.h"

namespace {

// The moment every case sets: 4 March 2027, 20:30:00 UTC.
constexpr time_t kSetUtc = 1804192200;

time_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    tm t{second, minute, hour, day, month - 1, year - 1900, 0, 0, 0, 0, nullptr};
    return timegm(&t);
}

tm UtcFields(time_t t)
{
    tm f{};
    gmtime_r(&t, &f);
    return f;
}

struct ZoneCase {
    const char *name;
    bool lan;          // set by the LAN time command, else by ONVIF
    const char *onvif; // the ONVIF zone text
    int zone;          // the camera's zone index
    int east;          // its offset east of UTC in seconds
};

void PrintTo(const ZoneCase &c, std::ostream *os) { *os << c.name; }

int CardInfo(SDCardInfo *out)
{
    *out = {8000, 5000, 0x13};
    return 1;
}

// The phone app's time (its 0x3310 query): the local time it shows, as the
// seconds of that calendar time read as UTC.
class AppTimeTest : public KiteCmdTest {
protected:
    time_t AppLocalTime()
    {
        Run(0x3310);
        KiteReply app = Reply();
        EXPECT_EQ(app.code, 0x331A);
        app.data.push_back(0);
        int f[6] = {};
        EXPECT_EQ(sscanf(reinterpret_cast<const char *>(app.data.data()) + 4, "%d-%d-%d-%d-%d-%d", &f[0], &f[1], &f[2],
                         &f[3], &f[4], &f[5]),
                  6);
        return Utc(f[0], f[1], f[2], f[3], f[4], f[5]);
    }
};

class CameraTime : public AppTimeTest, public ::testing::WithParamInterface<ZoneCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        static const bool own = EnterOwnNetns() && system("/usr/sbin/ip route add 255.255.255.255/32 dev lo") == 0;
        ASSERT_TRUE(own);
        AppTimeTest::SetUp();
        VideoCfgLoadDef();
        // As the program registers it at start.
        WallClockSetZoneSource(CameraZoneOffset);
        lanSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        replySock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ASSERT_EQ(setsockopt(lanSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(replySock, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        socklen_t len = sizeof replyTo;
        ASSERT_EQ(getsockname(replySock, reinterpret_cast<sockaddr *>(&replyTo), &len), 0);
    }
    void TearDown() override
    {
        if (recording)
            Record_RecordCloseObj();
        if (lanSock >= 0)
            close(lanSock);
        if (replySock >= 0)
            close(replySock);
        WallClockSetZoneSource(nullptr);
        AppTimeTest::TearDown();
    }

    // Sets the clock to kSetUtc by the case's road.
    void SetClock()
    {
        const ZoneCase &c = GetParam();
        if (c.lan) {
            // The zone as the phone app sets it, then the LAN time in it.
            runSystemCfg.Timezone.TimeZone = c.zone;
            const tm local = UtcFields(kSetUtc + c.east);
            uint8_t msg[PRIV_HEAD_LEN + 36] = {};
            LeWriter w(msg, sizeof msg);
            PrivPutHead(w, {1, CMD_SYN_TIME, 36, 0, 0, 0, 7});
            w.zeros(4);
            for (int v : {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, 24, 1})
                w.u32(uint32_t(v));
            ASSERT_EQ(UDP_SynTime(Request(msg, sizeof msg)), 0);
        } else {
            OnvifDateTimeRequest r{};
            r.has_utc = 1;
            const tm u = UtcFields(kSetUtc);
            r.year = u.tm_year + 1900, r.month = u.tm_mon + 1, r.day = u.tm_mday;
            r.hour = u.tm_hour, r.minute = u.tm_min, r.second = u.tm_sec;
            snprintf(r.tz, sizeof r.tz, "%s", c.onvif);
            ASSERT_EQ(onvif_tds_SetSystemDateAndTime(&r), 0);
            ASSERT_EQ(runSystemCfg.Timezone.TimeZone, c.zone);
        }
        setAt = std::chrono::steady_clock::now();
    }

    PrivRequest Request(const uint8_t *msg, size_t len) const
    {
        return PrivRequest{lanSock, replyTo, PrivGetHead(msg, len), msg, len};
    }

    // The camera's UTC now: the set moment and the whole seconds since.
    time_t CameraUtc() const
    {
        return kSetUtc +
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - setAt).count();
    }

    // A reader's local time is the camera's UTC plus its zone (within the
    // seconds the reading may take).
    ::testing::AssertionResult IsLocalNow(const char *reader, time_t local) const
    {
        const time_t want = CameraUtc() + GetParam().east;
        if (local >= want - 2 && local <= want + 1)
            return ::testing::AssertionSuccess();
        char shown[32], expected[32];
        const tm a = UtcFields(local), b = UtcFields(want);
        strftime(shown, sizeof shown, "%F %T", &a);
        strftime(expected, sizeof expected, "%F %T", &b);
        return ::testing::AssertionFailure()
               << reader << " shows " << shown << ", the camera's local time is " << expected;
    }

    // The LAN time reply, fixed fields checked: its local time.
    time_t LanTime()
    {
        uint8_t ask[PRIV_HEAD_LEN] = {};
        LeWriter w(ask, sizeof ask);
        PrivPutHead(w, {1, CMD_GET_TIME, 0, 0, 0, 0, 9});
        EXPECT_EQ(UDP_GetTimeInfo(Request(ask, sizeof ask)), 1);
        pollfd p{replySock, POLLIN, 0};
        uint8_t got[128] = {};
        EXPECT_EQ(poll(&p, 1, kWaitUnderLoadMs), 1);
        const ssize_t n = recv(replySock, got, sizeof got, MSG_DONTWAIT);
        EXPECT_EQ(n, ssize_t(PRIV_HEAD_LEN + 36));
        LeReader r(got, sizeof got);
        EXPECT_EQ(r.u32(), 1u);
        EXPECT_EQ(r.u32(), uint32_t(CMD_GET_TIME));
        EXPECT_EQ(r.u32(), 36u);
        r.skip(PRIV_HEAD_LEN - 12);
        EXPECT_EQ(r.u32(), uint32_t(GetParam().zone));
        int f[6];
        for (int &v : f)
            v = int(r.u32());
        return Utc(f[0] + 1900, f[1] + 1, f[2], f[3], f[4], f[5]);
    }

    // Records the main stream until its first recording is finished; ->
    // its path under the card's video folder ("YYYYMMDD/HHMMSS-hhmmss-0000.mp4").
    std::string RecordOne()
    {
        std::ofstream(Path("/dev/mmcblk0")).flush();
        Record_SetCallBackSDCard(nullptr, CardInfo);
        stream = std::make_unique<FakeStream>(EncodeTestVideo("libx264", 160, 120, 25, 50, 25), 25);
        stream->Install();
        RecordInitParam p{};
        p.recordEnable = 1;
        p.recordMode = 1;
        p.normalSegSec = 60;
        p.alarmSegSec = 10;
        p.autoDeleteMB = 300;
        p.audioSampleRate = 8000;
        p.audioChannels = 1;
        p.videoWidth = 160;
        p.videoHeight = 120;
        p.videoFramerate = 25;
        snprintf(p.codec, sizeof p.codec, "H264");
        startUtc = CameraUtc();
        EXPECT_EQ(Record_ParamInit(&p), 1);
        recording = true;
        const std::string video = Path("/mnt/sdcard/video");
        auto file = [&](bool finished) {
            std::error_code ec;
            for (const auto &day : std::filesystem::directory_iterator(video, ec))
                for (const auto &f : std::filesystem::directory_iterator(day.path(), ec)) {
                    const std::string name = f.path().filename();
                    if (name.size() == 22 && (name.find("-000000-") == std::string::npos) == finished)
                        return day.path().filename().string() + "/" + name;
                }
            return std::string();
        };
        EXPECT_TRUE(WaitUntil([&] { return !file(false).empty(); }, kWaitUnderLoadMs));
        startedUtc = CameraUtc();
        Record_StopRecord();
        std::string done;
        EXPECT_TRUE(WaitUntil([&] { return !(done = file(true)).empty(); }, kWaitUnderLoadMs));
        return done;
    }

    int lanSock = -1, replySock = -1;
    sockaddr_in replyTo{};
    std::chrono::steady_clock::time_point setAt;
    std::unique_ptr<FakeStream> stream;
    bool recording = false;
    time_t startUtc = 0, startedUtc = 0; // before the recorder started, after its first file
};

TEST_P(CameraTime, EveryReaderShowsTheZonesTime)
{
    const ZoneCase &c = GetParam();
    SetClock();

    int offset = 0;
    const time_t onvifUtc = onvif_utc_now(&offset, nullptr);
    EXPECT_EQ(offset, c.east);
    EXPECT_TRUE(IsLocalNow("ONVIF", onvifUtc + offset));

    EXPECT_TRUE(IsLocalNow("LAN", LanTime()));

    GlobalTimeValues v{};
    Get_GlobalTimeValues(&v);
    EXPECT_TRUE(IsLocalNow("OSD date-time", Utc(v.year, v.month, v.day, v.hour, v.minute, v.second)));
    char text[64];
    ASSERT_EQ(stream_get_cur_date_t(text, 0, 1), 0);
    tm shown{};
    ASSERT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &shown), nullptr) << text;
    EXPECT_TRUE(IsLocalNow("ONVIF OSD item", timegm(&shown)));

    EXPECT_TRUE(IsLocalNow("phone app", AppLocalTime()));

    // A recording is named by the zone's date and time it started at.
    const std::string name = RecordOne();
    ASSERT_FALSE(name.empty());
    tm named{};
    ASSERT_NE(strptime(name.substr(0, 15).c_str(), "%Y%m%d/%H%M%S", &named), nullptr) << name;
    const time_t namedUtc = timegm(&named) - c.east;
    EXPECT_GE(namedUtc, startUtc - 1) << name;
    EXPECT_LE(namedUtc, startedUtc + 1) << name;

    // The phone app searches the card in UTC: a window around the set moment
    // lists that recording at its start.
    auto wire = [](time_t t) {
        const tm u = UtcFields(t);
        return Bytes{uint8_t(u.tm_year + 1900),
                     uint8_t((u.tm_year + 1900) >> 8),
                     uint8_t(u.tm_mon + 1),
                     uint8_t(u.tm_mday),
                     0,
                     uint8_t(u.tm_hour),
                     uint8_t(u.tm_min),
                     uint8_t(u.tm_sec)};
    };
    Run(0x318, Concat({Zeros(4), wire(kSetUtc - 600), wire(kSetUtc + 600), Zeros(8)}));
    KiteReply found = Reply();
    ASSERT_EQ(found.code, 0x319);
    ASSERT_EQ(found.data.size(), size_t(kSearchPacketSize)) << "nothing found";
    EXPECT_EQ(found.data[10], 1) << "entries";
    const uint8_t *e = found.data.data() + 12;
    EXPECT_EQ(Utc(e[0] | e[1] << 8, e[2], e[3], e[5], e[6], e[7]), namedUtc);
}

INSTANTIATE_TEST_SUITE_P(Roads, CameraTime,
                         ::testing::Values(ZoneCase{"OnvifUtc0", false, "UTC0", 14, 0},
                                           ZoneCase{"OnvifIndia", false, "IndiaStandardTime-5:30", 22, 19800},
                                           ZoneCase{"LanUtc0", true, "", 14, 0},
                                           ZoneCase{"LanIndia", true, "", 22, 19800}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Each peer's UTC as the camera sends it.
time_t OnvifUtc() { return onvif_utc_now(nullptr, nullptr); }

time_t ObjectStoreDate()
{
    char stamp[17] = {};
    getTime(stamp, nullptr);
    tm t{};
    EXPECT_NE(strptime(stamp, "%Y%m%dT%H%M%SZ", &t), nullptr) << stamp;
    return timegm(&t);
}

time_t StampIn(const std::string &body, const char *key)
{
    const size_t at = body.find(key);
    EXPECT_NE(at, std::string::npos) << body;
    return at == std::string::npos ? 0 : time_t(atoll(body.c_str() + at + strlen(key)));
}

time_t CertificateRequestStamp()
{
    std::string body;
    EXPECT_EQ(Combine_Post_Data(&body), 1);
    return StampIn(body, "&time_stamp=");
}

time_t AlarmPushTime() { return time_t(Alarm_Deps().now()); }

struct UtcRoad {
    const char *name;
    time_t (*read)();
};

const UtcRoad kUtcRoads[] = {{"ONVIF time", OnvifUtc},
                             {"object-store signature date", ObjectStoreDate},
                             {"certificate request stamp", CertificateRequestStamp},
                             {"alarm push time", AlarmPushTime}};

struct ZoneChange {
    const char *name;
    const char *appText; // the phone app's zone command with this text; nullptr: ONVIF
    const char *onvifTz; // ONVIF's NTP type with this zone
    int zone;
    int east;
};

void PrintTo(const ZoneChange &c, std::ostream *os) { *os << c.name; }

class ZoneChangeAlone : public AppTimeTest, public ::testing::WithParamInterface<ZoneChange> {
protected:
    void SetUp() override
    {
        AppTimeTest::SetUp();
        VideoCfgLoadDef();
        snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "SN-ZONES-2");
        WallClockSetZoneSource(CameraZoneOffset);
        // The clock set by ONVIF at +5:30, as in the cases above.
        OnvifDateTimeRequest r{};
        r.has_utc = 1;
        const tm u = UtcFields(kSetUtc);
        r.year = u.tm_year + 1900, r.month = u.tm_mon + 1, r.day = u.tm_mday;
        r.hour = u.tm_hour, r.minute = u.tm_min, r.second = u.tm_sec;
        snprintf(r.tz, sizeof r.tz, "IndiaStandardTime-5:30");
        ASSERT_EQ(onvif_tds_SetSystemDateAndTime(&r), 0);
        ASSERT_EQ(runSystemCfg.Timezone.TimeZone, 22);
        setAt = std::chrono::steady_clock::now();
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        AppTimeTest::TearDown();
    }

    // The zone changed by the case's road, nothing else.
    void ChangeZone()
    {
        const ZoneChange &c = GetParam();
        if (c.appText != nullptr) {
            Run(0x332E, TextAt({}, 0, c.appText));
            const KiteReply r = Reply();
            EXPECT_EQ(r.code, 0x332F);
            EXPECT_EQ(r.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
        } else {
            OnvifDateTimeRequest r{};
            r.ntp = 1;
            snprintf(r.tz, sizeof r.tz, "%s", c.onvifTz);
            EXPECT_EQ(onvif_tds_SetSystemDateAndTime(&r), 0);
        }
    }

    time_t CameraUtc() const
    {
        return kSetUtc +
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - setAt).count();
    }

    // Every peer's UTC is the camera's (within the second a reading takes).
    void ExpectEveryRoadsUtc(const char *when)
    {
        for (const UtcRoad &road : kUtcRoads) {
            const time_t want = CameraUtc(), got = road.read();
            EXPECT_GE(got, want - 1) << road.name << " " << when << ": " << got - want << " s off";
            EXPECT_LE(got, want + 2) << road.name << " " << when << ": " << got - want << " s off";
        }
    }

    std::chrono::steady_clock::time_point setAt;
};

TEST_P(ZoneChangeAlone, LeavesEveryPeersUtcAndMovesTheLocalTime)
{
    const ZoneChange &c = GetParam();
    ExpectEveryRoadsUtc("before the change");
    {
        UtcStepWatch watch;
        ASSERT_TRUE(WaitUntil([&] { return watch.samples() > 100; }, kWaitUnderLoadMs));
        ChangeZone();
        const int before = watch.samples();
        ASSERT_TRUE(WaitUntil([&] { return watch.samples() > before + 100; }, kWaitUnderLoadMs));
        EXPECT_LE(watch.Step(), 2000) << "the RTSP sender reports' clock stepped (us)";
    }
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, c.zone);
    ExpectEveryRoadsUtc("after the change");

    // The local readers show the new zone's time at once.
    const time_t shown = AppLocalTime() - c.east;
    EXPECT_GE(shown, CameraUtc() - 2);
    EXPECT_LE(shown, CameraUtc() + 1);

    // A restart reads the zone from the settings file and the clock from
    // what the clock keeps: the same UTC.
    std::ifstream kept(Path("/etc/clock_offset"));
    long long offsetUs = 0;
    ASSERT_TRUE(kept >> offsetUs);
    EXPECT_EQ(offsetUs, HostClockOffsetUs());
    runSystemCfg.Timezone.TimeZone = 27;
    ASSERT_EQ(SystemCfgLoad(), 0);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, c.zone);
    ExpectEveryRoadsUtc("after a restart");
}

INSTANTIATE_TEST_SUITE_P(Roads, ZoneChangeAlone,
                         ::testing::Values(ZoneChange{"AppToUtcMinus5", "GMT-05:00", nullptr, 7, -5 * 3600},
                                           ZoneChange{"AppToUtcPlus14", "GMT+14:00", nullptr, 38, 14 * 3600},
                                           ZoneChange{"OnvifNtpToNepal", nullptr, "NepalStandardTime-5:45", 23,
                                                      5 * 3600 + 45 * 60},
                                           ZoneChange{"OnvifNtpToMarquesas", nullptr, "MarquesasStandardTime9:30", 34,
                                                      -(9 * 3600 + 30 * 60)}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
