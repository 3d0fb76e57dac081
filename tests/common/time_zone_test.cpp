/*
 * Checks the camera's time zone handling against offsets worked out by hand and against libc's UTC
 * calendar functions. A zone is an index into kZoneMinutes; the conversion tests put it in the
 * global runSystemCfg first, because the code under test reads it from there on each call. Other
 * tests follow a zone from text to index, from index to hours and minutes, and into the /etc/TZ
 * file under a test root. The last group sets the clock by hand and reads it back through time()
 * and localtime_r().
 */
#include <cstring>
#include <ctime>
#include <string>

#include "Cfg_System.h"
#include "executor_fixture.h"
#include "host_clock.h"
#include "test_support.h"
#include "TimeProcess.h"

namespace {

// Offsets in minutes east of Greenwich, index by index, as the app's zone
// list means them, then the zones in use that list lacks.
constexpr int kZoneMinutes[TIME_ZONE_COUNT] = {
    -720, -660, -600, -540, -480, -420, -360, -300, -270, -240, -210, -180, -120, -60, 0,    60,  120, 180, 210, 240,
    270,  300,  330,  345,  360,  390,  420,  480,  540,  570,  600,  660,  720,  780, -570, 525, 630, 765, 840,
};

// gmtime_r ignores the host's own zone, so the expected values are the same on every machine.
// struct tm counts years from 1900 and months from 0, hence the two shifts.
CalendarTime FromUnix(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Reverse of FromUnix. timegm reads the fields as UTC, where mktime would apply the host's zone.
time_t ToUnix(const CalendarTime &c)
{
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    return timegm(&tm);
}

std::string Text(const CalendarTime &c)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

// UTC times next to day, month, year and leap-day ends.
const CalendarTime kUtcTimes[] = {
    {2024, 12, 31, 23, 30, 0}, {2025, 1, 1, 0, 15, 59}, {2024, 2, 28, 23, 50, 1}, {2024, 3, 1, 0, 15, 0},
    {2023, 2, 28, 22, 0, 0},   {2023, 3, 1, 1, 40, 0},  {2100, 2, 28, 23, 0, 0},  {2000, 2, 29, 12, 20, 0},
    {2024, 4, 30, 23, 59, 59}, {2024, 7, 1, 0, 0, 0},
};

// The parameter is a zone index, used both as the setting and to look up kZoneMinutes.
class ZoneTable : public ::testing::TestWithParam<int> {};

TEST_P(ZoneTable, UtcToLocalAndBackAcrossDayMonthAndYearEnds)
{
    int zone = GetParam();
    runSystemCfg.Timezone.TimeZone = zone;
    for (const CalendarTime &utc : kUtcTimes) {
        // The conversions change their argument in place, so each works on a copy and utc stays
        // whole for the comparisons.
        CalendarTime local = utc;
        ASSERT_EQ(Change_UTCTime_to_RealTime(&local), 0);
        // The expected time is reached by plain addition on Unix seconds, apart from the calendar
        // carrying under test.
        EXPECT_EQ(Text(local), Text(FromUnix(ToUnix(utc) + kZoneMinutes[zone] * 60))) << "from " << Text(utc);
        CalendarTime back = local;
        ASSERT_EQ(Change_RealTime_to_UTCTime(&back), 0);
        EXPECT_EQ(Text(back), Text(utc));
    }
}

// The offset the clock and true UTC go by is the app's for the zone, and the
// zone's hours and minutes lead back to that zone alone.
TEST_P(ZoneTable, OffsetIsTheAppsAndItsHoursAndMinutesNameTheZone)
{
    const int zone = GetParam();
    runSystemCfg.Timezone.TimeZone = zone;
    EXPECT_EQ(CameraZoneOffset(), kZoneMinutes[zone] * 60);
    // 99 is no valid hour or minute, so a call that wrote nothing would show up.
    int h = 99, m = 99;
    Dev_Get_System_TimezoneFromPara(&h, &m, unsigned(zone));
    EXPECT_EQ(ZoneOfHoursMinutes(h, m), zone) << h << ":" << m;
}

// Range leaves out its end, so the last index run is TIME_ZONE_COUNT - 1, the last entry of
// kZoneMinutes.
INSTANTIATE_TEST_SUITE_P(AllZones, ZoneTable, ::testing::Range(0, TIME_ZONE_COUNT));

TEST(TimeZone, ZoneChangedAtRunTimeAppliesToTheNextConversion)
{
    // Index 27 is 480 minutes: 23:30 plus 8 hours carries over day, month and year.
    runSystemCfg.Timezone.TimeZone = 27;
    CalendarTime t = {2024, 12, 31, 23, 30, 0};
    Change_UTCTime_to_RealTime(&t);
    EXPECT_EQ(Text(t), "2025-01-01 07:30:00");
    runSystemCfg.Timezone.TimeZone = 8; // GMT-04:30
    // 03:15 less 4:30 is 22:45 the day before, which is 29 February as 2024 is a leap year.
    t = {2024, 3, 1, 3, 15, 0};
    Change_UTCTime_to_RealTime(&t);
    EXPECT_EQ(Text(t), "2024-02-29 22:45:00");
    runSystemCfg.Timezone.TimeZone = TIME_ZONE_COUNT; // outside the table: unchanged
    t = {2024, 3, 1, 3, 15, 0};
    EXPECT_EQ(Change_UTCTime_to_RealTime(&t), 0);
    EXPECT_EQ(Text(t), "2024-03-01 03:15:00");
    EXPECT_EQ(CameraZoneOffset(), 0);
    runSystemCfg.Timezone.TimeZone = -1;
    EXPECT_EQ(CameraZoneOffset(), 0);
    // A null time is reported with 1; success is 0.
    EXPECT_EQ(Change_UTCTime_to_RealTime(nullptr), 1);
    EXPECT_EQ(Change_RealTime_to_UTCTime(nullptr), 1);
}

TEST(TimeZone, ZoneTextsMapToTheirIndexAndUnknownTextsToTheDefault)
{
    // Minutes in this form are not clock minutes: 05:70 is the zone of 345 minutes (5:45), and
    // -03:50 that of -210 (-3:30).
    EXPECT_EQ(Orv_TextZoneToIntZone("GMT+05:70"), 23);
    EXPECT_EQ(Orv_TextZoneToIntZone("(GMT-04:30) Caracas"), 8);
    EXPECT_EQ(Orv_TextZoneToIntZone("GMT-03:50"), 10);
    EXPECT_EQ(Orv_TextZoneToIntZone("GMT+13:00"), 33);
    EXPECT_EQ(Orv_TextZoneToIntZone("GMT-12:00"), 0);
    // Without the GMT form the default 27 comes back, although 5:30 is in the table as index 22.
    EXPECT_EQ(Orv_TextZoneToIntZone("UTC+5:30"), 27);
    EXPECT_EQ(Orv_TextZoneToIntZone(""), 27);

    int h = 99, m = 99;
    // Only the hours carry the sign: -270 minutes gives -4 and 30, not -30.
    Dev_Get_System_TimezoneFromPara(&h, &m, 8);
    EXPECT_EQ(h, -4);
    EXPECT_EQ(m, 30);
    Dev_Get_System_TimezoneFromPara(&h, &m, 23);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(m, 45);
    // The last index is 38, so 40 is outside the table and gives 0:00.
    Dev_Get_System_TimezoneFromPara(&h, &m, 40);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(m, 0);
}

struct TextCase {
    const char *text;
    int zone; // -1: a zone the camera cannot keep
};

// GoogleTest finds this overload by the argument's type and shows the text in failure messages.
void PrintTo(const TextCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class ZoneText : public ::testing::TestWithParam<TextCase> {};

// Every zone in use, from -12:00 to +14:00 with the half and three-quarter
// hours, in the app's form and in standard notation; what the table lacks
// is no zone at all, never the default.
TEST_P(ZoneText, NamesTheZoneOrNone) { EXPECT_EQ(TimeZoneOfText(GetParam().text), GetParam().zone); }

// Both minute forms lead to one index, as 08:70 and 08:45 do to 35. A well-formed offset the table
// lacks, such as +05:15, gives -1, and so does a one-digit hour.
INSTANTIATE_TEST_SUITE_P(
    Texts, ZoneText,
    ::testing::Values(TextCase{"GMT-12:00", 0}, TextCase{"GMT-09:50", 34}, TextCase{"GMT-09:30", 34},
                      TextCase{"GMT-04:30", 8}, TextCase{"GMT-03:30", 10}, TextCase{"GMT+05:30", 22},
                      TextCase{"GMT+05:45", 23}, TextCase{"GMT+08:70", 35}, TextCase{"GMT+08:45", 35},
                      TextCase{"GMT+10:50", 36}, TextCase{"GMT+12:70", 37}, TextCase{"(GMT+12:45) Chatham", 37},
                      TextCase{"GMT+13:00", 33}, TextCase{"GMT+14:00", 38}, TextCase{"GMT+15:00", -1},
                      TextCase{"GMT-13:00", -1}, TextCase{"GMT+05:15", -1}, TextCase{"GMT+14:30", -1},
                      TextCase{"GMT+5:30", -1}, TextCase{"Mars/Olympus", -1}, TextCase{"", -1}));

TEST(TimeZone, SecondsCarryOutOfMicroseconds)
{
    // 2500000 µs is 2 whole seconds, added to the 10, and 500000 µs left over.
    int sec = 10, us = 2500000;
    TimeToDVRTime32(&sec, &us);
    EXPECT_EQ(sec, 12);
    EXPECT_EQ(us, 500000);
}

class TimeZoneFile : public ExecutorTest {
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so it has to be called here, before the executor
        // starts. A failed ASSERT in SetUp keeps the test body from running.
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
    }
};

TEST_F(TimeZoneFile, ZoneIsWrittenToTheRootsTzFile)
{
    // The sign is that of kZoneMinutes, and minutes are written only when not zero. Index 99 is
    // outside the table: it gets the text of zone 14 and still returns 0.
    const std::pair<int, const char *> cases[] = {
        {27, "GMT+8\n"},    {7, "GMT-5\n"},   {10, "GMT-3:30\n"}, {23, "GMT+5:45\n"}, {34, "GMT-9:30\n"},
        {35, "GMT+8:45\n"}, {38, "GMT+14\n"}, {14, "GMT-0\n"},    {99, "GMT-0\n"},
    };
    for (auto [zone, text] : cases) {
        EXPECT_EQ(Orv_SaveTimeZoneToTZ(zone), 0);
        EXPECT_EQ(ReadFile(Path("/etc/TZ")), text) << zone;
    }
}

TEST_F(TimeZoneFile, StartUpRecordsTheConfiguredZone)
{
    runSystemCfg.Timezone.TimeZone = 22;
    EXPECT_EQ(time_param_init(), 0);
    EXPECT_EQ(stTimezoneConfig.magic, 68);
    EXPECT_EQ(stTimezoneConfig.zone, 22);
    EXPECT_EQ(ReadFile(Path("/etc/TZ")), "GMT+5:30\n");
}

class DeviceTime : public TempRoot {};

TEST_F(DeviceTime, ADateSetByHandIsWhatLocalTimeReadsBack)
{
    ASSERT_EQ(Orv_SetDevTime("2031-7-4-13-14-15"), 0);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2031);
    EXPECT_EQ(tm.tm_mon + 1, 7);
    EXPECT_EQ(tm.tm_mday, 4);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_min, 14);
    // The clock runs on between the set and the read, so one second of difference is allowed.
    EXPECT_NEAR(tm.tm_sec, 15, 1);
    EXPECT_NE(HostClockOffsetUs(), 0);

    int64_t kept = HostClockOffsetUs();
    // A date without its time fields is refused and must leave the clock's offset as it was.
    EXPECT_EQ(Orv_SetDevTime("2031-07-04"), -1);
    EXPECT_EQ(HostClockOffsetUs(), kept);
}

TEST_F(DeviceTime, SettingTheTimeByHandPutsTheZoneBackToTheDefaultAndSavesIt)
{
    SysCfgLoadDef();
    // Zone 3 is -540 minutes, the same as the text passed below, so ending at 27 shows that the
    // call applies the default and not its text.
    runSystemCfg.Timezone.TimeZone = 3;
    EXPECT_EQ(Orv_SetSystemTime("GMT-09:00", 0, 2030, 1, 2, 3, 4, 5, 0), 1);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 27);
    EXPECT_NE(ReadFile(Path("/data/config/SystemCfg.CFG")).find("\"TimeZone\":\t27"), std::string::npos);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2030);
    EXPECT_EQ(tm.tm_hour, 3);

    // Cleared first, so the 1 found afterwards can only come from the call. With 1 as second
    // argument the date of 2000 is not applied: the offset stays.
    runSystemCfg.Timezone.EnNTP = 0;
    int64_t kept = HostClockOffsetUs();
    EXPECT_EQ(Orv_SetSystemTime("GMT+08:00", 1, 2000, 1, 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(runSystemCfg.Timezone.EnNTP, 1);
    EXPECT_EQ(HostClockOffsetUs(), kept);
}

// The OSD's clock shows whether the time was ever set: 1970 is the clock
// of a start without one.
TEST_F(DeviceTime, TimeCountsAsActiveOnlyOnceTheClockLeaves1970)
{
    // A day and some hours past the epoch still counts as unset; the first second of 1971 is
    // enough to count as set.
    ASSERT_EQ(Orv_SetDevTime("1970-1-2-3-4-5"), 0);
    EXPECT_EQ(Orv_IsTimeActive(), 0);
    ASSERT_EQ(Orv_SetDevTime("1971-1-1-0-0-0"), 0);
    EXPECT_EQ(Orv_IsTimeActive(), 1);
    ASSERT_EQ(Orv_SetDevTime("2031-7-4-13-14-15"), 0);
    EXPECT_EQ(Orv_IsTimeActive(), 1);
}

} // namespace
