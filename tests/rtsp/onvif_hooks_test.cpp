// The program's ONVIF steps over a sandbox root with the settings loaded: the
// event body and OSD XML byte for byte, the camera-name OSD set by a
// request, the UUID file, the clock with its zones, the imaging settings.
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "OnvifHooks.h"
#include "TimeProcess.h"
#include "media_fixture.h"
#include "wall_clock.h"

namespace {

// Runs the camera's ONVIF hooks against a temporary root folder and checks what they return, what
// they change in the running configuration and what they leave on disk. The base fixture loads the
// settings and Onvif_Init sets up the hooks; the tests then build XML, feed in requests, or move
// the clock and zone. runVideoCfg and runSystemCfg are shared globals, so a test sets the values
// it relies on before it acts. Saving is proved by loading the configuration again and comparing.
// Derived fixtures add clock requests, imaging requests and a running service to ask over HTTP.
class OnvifHooks : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        std::filesystem::create_directories(Path("/data"));
        Onvif_Init();
        runVideoCfg.OsdInfo.EnableName = 0;
        // As the program registers it at start.
        WallClockSetZoneSource(CameraZoneOffset);
    }
    // Some tests drop the hook table or register an empty one of their own, so Onvif_Init runs
    // again here. The derived part is undone before the base fixture takes its root away.
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        Onvif_Init();
        MediaRoot::TearDown();
    }
    // Binary mode keeps a CR LF in the text as written. The stream is a temporary, so it is
    // flushed and closed when the statement ends and the next line can already read the file.
    void Put(const std::string &abs, const std::string &text) { std::ofstream(Path(abs), std::ios::binary) << text; }
};

// The message is zeroed and only some fields are filled, so the expected text also shows what the
// builder adds by itself: three fixed source items and one motion item at the head of the data,
// although no simple items were counted for those two parts.
TEST_F(OnvifHooks, EventMessageBodyIsWrittenInItsOrder)
{
    OnvifNotifyMessage m{};
    m.utc = 1797130805; // 2026-12-13 03:00:05 UTC
    m.has_property_operation = 1;
    strcpy(m.property_operation, "Changed");
    m.has_source = m.has_key = m.has_data = 1;
    m.source_element_num = 1;
    strcpy(m.source_elements[0].name, "Zone");
    // Two key entries give two identical IsMotion items. The name Ignored must not turn up in the
    // output, because only the count is used.
    m.key_simple_num = 2; // each becomes the motion item
    strcpy(m.key_simple[0].name, "Ignored");
    m.data_element_num = 2;
    strcpy(m.data_elements[0].name, "Status");
    // An element with a value gets it as escaped text, so the less-than sign comes out as an
    // entity; an element without one, such as Zone or Empty, closes itself.
    strcpy(m.data_elements[0].value, "a<b");
    strcpy(m.data_elements[1].name, "Empty");
    char out[2048];
    int n = build_Message_xml(out, sizeof out, &m);
    const std::string want =
        "<tt:Message UtcTime=\"2026-12-13T03:00:05Z\" PropertyOperation=\"Changed\"><tt:Source>"
        "<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"V_SRC_CFG_000\" />"
        "<tt:SimpleItem Name=\"VideoAnalyticsConfigurationToken\" Value=\"AnalyticsToken1\" />"
        "<tt:SimpleItem Name=\"Rule\" Value=\"MyMotionDetectorRule\" /><tt:ElementItem Name=\"Zone\" />"
        "</tt:Source><tt:Key><tt:SimpleItem Name=\"IsMotion\" Value=\"false\" />"
        "<tt:SimpleItem Name=\"IsMotion\" Value=\"false\" /></tt:Key><tt:Data>"
        "<tt:SimpleItem Name=\"IsMotion\" Value=\"false\" /><tt:ElementItem Name=\"Status\">a&lt;b</tt:ElementItem>"
        "<tt:ElementItem Name=\"Empty\" /></tt:Data></tt:Message>";
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want);
    EXPECT_EQ(strlen(out), want.size());
    // A short buffer gets what fits, terminated.
    char small[40];
    n = build_Message_xml(small, sizeof small, &m);
    // 40 bytes hold 39 characters and the terminator. The result is the number of characters
    // written, not the length the whole text would have had, as snprintf would return.
    EXPECT_EQ(n, 39);
    EXPECT_EQ(std::string(small), want.substr(0, 39));
}

TEST_F(OnvifHooks, MotionItemAloneIsTheMessagesItem)
{
    char out[128];
    const std::string want = "<tt:SimpleItem Name=\"IsMotion\" Value=\"false\" />";
    EXPECT_EQ(build_SimpleItem_xml(out, sizeof out), int(want.size()));
    EXPECT_EQ(std::string(out), want);
    char small[11];
    EXPECT_EQ(build_SimpleItem_xml(small, sizeof small), 10);
    EXPECT_EQ(std::string(small), want.substr(0, 10));
    // With size 0 there is no room even for a terminator, so the result is 0.
    EXPECT_EQ(build_SimpleItem_xml(small, 0), 0);
}

TEST_F(OnvifHooks, OsdXmlShowsTheCameraNameEscaped)
{
    strcpy(runVideoCfg.OsdInfo.utf8OsdName, "Gate <1> & 2");
    char out[1024];
    int n = build_OSD_xml(out, sizeof out, nullptr);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
              "<tt:VideoSourceConfigurationToken>V_SRC_CFG_000</tt:VideoSourceConfigurationToken><tt:Type>Text"
              "</tt:Type><tt:Position><tt:Type>LowerRight</tt:Type></tt:Position><tt:TextString><tt:Type>Plain"
              "</tt:Type><tt:PlainText>Gate &lt;1&gt; &amp; 2</tt:PlainText></tt:TextString>");
}

// Whatever bytes the LAN stored as the name (the PC tool's GB2312 or GBK, or
// bytes of neither), the OSD reply is UTF-8 XML that parses and shows the
// name's characters, a byte that is no character as U+FFFD.
struct OsdNameCase {
    // name labels the case in the test's name, stored is the byte string put into the
    // configuration, and shown is the UTF-8 text the reply must carry.
    const char *name;
    const char *stored, *shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const OsdNameCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class OsdNameBytes : public OnvifHooks, public ::testing::WithParamInterface<OsdNameCase> {};

TEST_P(OsdNameBytes, ReplyIsUtf8XmlShowingTheName)
{
    const OsdNameCase &c = GetParam();
    // Clears the whole field first, so bytes of a longer earlier name cannot remain behind the new
    // terminator.
    memset(runVideoCfg.OsdInfo.utf8OsdName, 0, sizeof runVideoCfg.OsdInfo.utf8OsdName);
    strcpy(runVideoCfg.OsdInfo.utf8OsdName, c.stored);
    char out[1024];
    const int n = build_OSD_xml(out, sizeof out, nullptr);
    pugi::xml_document doc;
    // The builder writes several sibling elements with no parent and leaves the tt prefix
    // undeclared. The r element supplies both, and the lookup below starts from it.
    const std::string xml = "<r xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + std::string(out, size_t(n)) + "</r>";
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8));
    const std::string plain = doc.first_child().child("tt:TextString").child("tt:PlainText").text().get();
    EXPECT_EQ(plain, c.shown);
    // The parsed text would also match if the reply used numeric character references. Searching
    // the raw reply requires the UTF-8 bytes themselves.
    EXPECT_NE(xml.find(std::string("<tt:PlainText>") + c.shown + "</tt:PlainText>"), std::string::npos) << xml;
}

// The first two cases store the same two characters in different encodings and must give the same
// reply. In the last one FF can start no character and C7 is a lead byte with nothing after it, so
// each becomes its own U+FFFD (EF BF BD) and the A before them stays.
INSTANTIATE_TEST_SUITE_P(
    Encodings, OsdNameBytes,
    ::testing::Values(OsdNameCase{"Utf8", "\xE5\x89\x8D\xE9\x97\xA8 1", "\xE5\x89\x8D\xE9\x97\xA8 1"}, // 前门 1
                      OsdNameCase{"Gb2312", "\xC7\xB0\xC3\xC5 1", "\xE5\x89\x8D\xE9\x97\xA8 1"},
                      OsdNameCase{"GbkOutsideGb2312", "\x81\x40", "\xE4\xB8\x82"}, // U+4E02
                      OsdNameCase{"NeitherAByteAfterALead", "A\xFF\xC7", "A\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<OsdNameCase> &i) { return std::string(i.param.name); });

pugi::xml_node Request(pugi::xml_document &doc, const std::string &text)
{
    // load_string parses a copy, so the temporary text may go, but the returned node points into
    // doc and is valid only while the caller keeps doc. The prefixes r and t differ from the tt of
    // the replies, so a request is accepted only if the parser does not insist on the usual
    // prefixes.
    doc.load_string(("<r:SetOSD xmlns:r=\"http://www.onvif.org/ver10/media/wsdl\" "
                     "xmlns:t=\"http://www.onvif.org/ver10/schema\">" +
                     text + "</r:SetOSD>")
                        .c_str());
    return doc.first_child();
}

TEST_F(OnvifHooks, PlainTextOfAnOsdRequestRenamesTheCameraAndIsSaved)
{
    pugi::xml_document doc;
    OnvifOsd osd{};
    ASSERT_EQ(parse_OSDConfiguration(
                  Request(doc, "<r:OSD token=\"osd_title\"><t:VideoSourceConfigurationToken>V_SRC_CFG_000"
                               "</t:VideoSourceConfigurationToken><t:Type>Text</t:Type><t:Position><t:Type>Custom"
                               "</t:Type><t:Pos x=\"0.5\" y=\"-0.25\"/></t:Position><t:TextString><t:Type>Plain"
                               "</t:Type><t:FontSize>32</t:FontSize><t:PlainText>Front door</t:PlainText>"
                               "</t:TextString></r:OSD>"),
                  &osd),
              0);
    EXPECT_STREQ(osd.token, "osd_title");
    EXPECT_STREQ(osd.pos_type, "Custom");
    EXPECT_FLOAT_EQ(osd.pos_y, -0.25f);
    EXPECT_EQ(osd.font_size, 32);
    // Parsing does more than fill osd: it also writes the plain text into both name fields of the
    // running configuration and saves it.
    EXPECT_STREQ(runVideoCfg.OsdInfo.utf8OsdName, "Front door");
    EXPECT_STREQ(runVideoCfg.OsdInfo.OsdName, "Front door");
    // Spoils the value in memory, so that the load below can bring the name back only from the
    // saved file.
    strcpy(runVideoCfg.OsdInfo.utf8OsdName, "changed in memory");
    ASSERT_EQ(VideoCfgLoad(), 0);
    EXPECT_STREQ(runVideoCfg.OsdInfo.utf8OsdName, "Front door");
}

TEST_F(OnvifHooks, ALongNameIsCutBeforeACharacterThatDoesNotFit)
{
    pugi::xml_document doc;
    OnvifOsd osd{};
    // 30 ASCII bytes and then a three-byte character: only the ASCII fits.
    std::string name = std::string(30, 'a') + "\xe9\x97\xa8" + "tail";
    ASSERT_EQ(
        parse_OSDConfiguration(
            Request(doc, "<r:OSD><t:TextString><t:PlainText>" + name + "</t:PlainText></t:TextString></r:OSD>"), &osd),
        0);
    // Exactly the 30 ASCII bytes remain: no first byte or two of the character that did not fit,
    // and nothing of the tail that followed it.
    EXPECT_EQ(std::string(runVideoCfg.OsdInfo.utf8OsdName), std::string(30, 'a'));
}

TEST_F(OnvifHooks, RequestWithoutOsdChangesNothing)
{
    strcpy(runVideoCfg.OsdInfo.utf8OsdName, "kept");
    pugi::xml_document doc;
    OnvifOsd osd{};
    // The text sits directly under the request and not inside an OSD element, so the parser stops
    // with -8 before it touches the name.
    EXPECT_EQ(parse_OSDConfiguration(Request(doc, "<t:PlainText>x</t:PlainText>"), &osd), -8);
    EXPECT_STREQ(runVideoCfg.OsdInfo.utf8OsdName, "kept");
}

TEST_F(OnvifHooks, UuidFileUnderTheRootDataFolder)
{
    char uuid[64];
    EXPECT_EQ(onvif_read_device_uuid(uuid, sizeof uuid), 0) << "no file yet";
    // The reader strips the line end: 38 bytes in the file give the 36 characters of the UUID.
    Put("/data/uuid.txt", "1b4e28ba-2fa1-11d2-883f-0016d3cca427\r\n");
    ASSERT_EQ(onvif_read_device_uuid(uuid, sizeof uuid), 1);
    EXPECT_STREQ(uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    // 63 characters and a terminator would just fill the 64-byte buffer, yet the reader refuses
    // the file with 0, the same answer as for no file or an empty one.
    Put("/data/uuid.txt", std::string(63, 'u'));
    EXPECT_EQ(onvif_read_device_uuid(uuid, sizeof uuid), 0);
    Put("/data/uuid.txt", "");
    EXPECT_EQ(onvif_read_device_uuid(uuid, sizeof uuid), 0);
    // The camera's identity to ONVIF clients: replaced whole (a new file
    // renamed in place), never torn by a power cut.
    Put("/data/uuid.txt", "old-uuid");
    // Keeps the old file open across the save. After a rename the open file still has its old
    // bytes; a write in place would show up in them. Both UUID functions report success as 1, not
    // 0.
    HeldFile old(Path("/data/uuid.txt"));
    ASSERT_EQ(onvif_save_device_uuid("abc-123"), 1);
    std::ifstream f(Path("/data/uuid.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "abc-123") << "the text only, no line end";
    EXPECT_EQ(old.Bytes(), "old-uuid");
}

// Hours and minutes are counted east of UTC; index is the camera's own zone number expected for
// them.
struct ZoneCase {
    int hours, minutes, index;
};

void PrintTo(const ZoneCase &c, std::ostream *os) { *os << c.hours << ":" << c.minutes; }

class ZoneIndex : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneIndex, HoursAndMinutesGiveTheCamerasZone)
{
    EXPECT_EQ(ConvertTimeZone_Time2DMS(GetParam().hours, GetParam().minutes), GetParam().index);
}

// With negative hours the sign of the minutes does not matter: -4 with -30 and -4 with 30 both
// give 8. Indexes from 34 on do not follow the order of the offsets (-9:30 is 34, 8:45 is 35). 100
// is the answer for an offset the camera has no zone for, such as 8:15.
INSTANTIATE_TEST_SUITE_P(Table, ZoneIndex,
                         ::testing::Values(ZoneCase{-12, 0, 0}, ZoneCase{-4, -30, 8}, ZoneCase{-4, 30, 8},
                                           ZoneCase{-4, 0, 9}, ZoneCase{-3, -30, 10}, ZoneCase{0, 0, 14},
                                           ZoneCase{1, 0, 15}, ZoneCase{5, 45, 23}, ZoneCase{9, 30, 29},
                                           ZoneCase{13, 0, 33}, ZoneCase{-9, -30, 34}, ZoneCase{8, 45, 35},
                                           ZoneCase{10, 30, 36}, ZoneCase{12, 45, 37}, ZoneCase{14, 0, 38},
                                           ZoneCase{8, 15, 100}, ZoneCase{15, 0, 100}));

TEST(OnvifZoneTable, OffsetIsTheNegatedStandardOffsetOfATableRow)
{
    // The sign in a POSIX zone text counts westward, so -1 gives +3600 seconds, and the daylight
    // rules after it add nothing. Likewise -12:45 gives 12 * 3600 + 45 * 60 = 45900, and 3:30
    // gives -12600.
    EXPECT_EQ(get_diff_secondswest("WEuropeStandardTime-1DaylightTime,M3.5.0,M10.5.0/3"), 3600);
    EXPECT_EQ(get_diff_secondswest("<UTC-11>11"), -39600);
    EXPECT_EQ(get_diff_secondswest("ChathamIslandsStandardTime-12:45DaylightTime,M9.5.0/2:45,M4.1.0/3:45"), 45900);
    EXPECT_EQ(get_diff_secondswest("NewfoundlandStandardTime3:30DaylightTime,M3.2.0,M11.1.0"), -12600);
    // A miss returns 0, which a caller cannot tell from a zone that really lies at UTC.
    EXPECT_EQ(get_diff_secondswest("CET-1"), 0) << "not a table row";
    EXPECT_EQ(get_diff_secondswest("utc0"), 0) << "matched exactly";
}

class OnvifClock : public OnvifHooks {
protected:
    // Leaves the fields it does not name at zero and cuts a zone text that is too long for the
    // request to what fits, always terminated.
    OnvifDateTimeRequest Manual(int y, int mo, int d, int h, int mi, int s, const char *tz)
    {
        OnvifDateTimeRequest r{};
        r.has_utc = 1;
        r.year = y, r.month = mo, r.day = d, r.hour = h, r.minute = mi, r.second = s;
        snprintf(r.tz, sizeof r.tz, "%s", tz);
        return r;
    }
    // 2027-02-28 23:59:58 UTC
    static constexpr time_t kSent = 1803859198;
};

TEST_F(OnvifClock, ManualTimeInUtc0SetsTheZoneAndTheClockByTheRule)
{
    // Starts with NTP on, so that the 0 expected below can only come from the request.
    runSystemCfg.Timezone.EnNTP = 1;
    OnvifDateTimeRequest r = Manual(2027, 2, 28, 23, 59, 58, "UTC0");
    // Zone 14 lies at offset 0, so the clock must hold 1803859198 + 0 - 28800 = 1803830398. The
    // checks allow 5 seconds because the clock runs on between setting and reading.
    ASSERT_EQ(onvif_tds_SetSystemDateAndTime(&r), 0);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 14);
    EXPECT_EQ(runSystemCfg.Timezone.EnNTP, 0) << "NTP would set the time back";
    // The clock holds UTC + zone - 8 h; ONVIF reads UTC back.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(kSent - 8 * 3600), 5);
    // -1 is not the expected offset, so the 0 checked below proves that the call wrote it.
    int offset = -1;
    const char *tz = nullptr;
    EXPECT_NEAR(static_cast<double>(onvif_utc_now(&offset, &tz)), static_cast<double>(kSent), 5);
    EXPECT_EQ(offset, 0);
    EXPECT_STREQ(tz, "GMT+0");
    // Loading replaces the settings in memory with those in the file, so the next check sees what
    // was saved.
    ASSERT_EQ(SystemCfgLoad(), 0);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 14) << "saved";
}

TEST_F(OnvifClock, ZoneOfTheTableMovesTheLocalTime)
{
    OnvifDateTimeRequest r = Manual(2027, 2, 28, 23, 59, 58, "WEuropeStandardTime-1DaylightTime,M3.5.0,M10.5.0/3");
    ASSERT_EQ(onvif_tds_SetSystemDateAndTime(&r), 0);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 15);
    // One hour east gives kSent + 3600 - 28800, that is 25200 seconds below the UTC sent, while
    // onvif_utc_now takes the same shift out again and returns kSent.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(kSent + 3600 - 8 * 3600), 5);
    int offset = 0;
    EXPECT_NEAR(static_cast<double>(onvif_utc_now(&offset, nullptr)), static_cast<double>(kSent), 5);
    EXPECT_EQ(offset, 3600);
}

// zone is the text handed over and result the return code expected for it. A refused text has
// index 3, the zone the test starts from.
struct ZoneSet {
    const char *name;
    const char *zone;
    int result;
    int index; // the camera's zone afterwards
};

void PrintTo(const ZoneSet &c, std::ostream *os) { *os << c.name; }

class OnvifSetZone : public OnvifClock, public ::testing::WithParamInterface<ZoneSet> {};

// A zone alone: the camera takes the zone with the text's offset, the local
// time moves by the change and true UTC stays; a text without such a zone
// changes nothing.
TEST_P(OnvifSetZone, MovesTheLocalTimeAndKeepsUtc)
{
    const ZoneSet &c = GetParam();
    runSystemCfg.Timezone.TimeZone = 3; // GMT-9
    // Both times are read before the change, because the checks below compare against them: UTC
    // must stay and the clock must move.
    const time_t utc = onvif_utc_now(nullptr, nullptr), clock = time(nullptr);
    EXPECT_EQ(onvif_set_timezone(c.zone), c.result);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, c.index);
    EXPECT_NEAR(static_cast<double>(onvif_utc_now(nullptr, nullptr)), static_cast<double>(utc), 5);
    int h = 0, m = 0;
    ASSERT_EQ(ConvertTimeZone_DMS2Time(c.index, &h, &m), 0);
    // The distance from the starting zone, GMT-9, to the new one. India, zone 22, gives 5 * 3600 +
    // 30 * 60 + 9 * 3600 = 52200 seconds; a refused text leaves zone 3 and gives 0.
    const int moved = h * 3600 + m * 60 + 9 * 3600;
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(clock + moved), 5);
    if (c.result == 0) {
        ASSERT_EQ(SystemCfgLoad(), 0);
        EXPECT_EQ(runSystemCfg.Timezone.TimeZone, c.index) << "saved";
    }
}

// XST-8:15 can be read but no camera zone has that offset, and 12;reboot cannot be read as a zone;
// both end in -10. A null pointer has its own code, -1.
INSTANTIATE_TEST_SUITE_P(
    Zones, OnvifSetZone,
    ::testing::Values(ZoneSet{"India", "IndiaStandardTime-5:30", 0, 22},
                      ZoneSet{"Newfoundland", "NewfoundlandStandardTime3:30DaylightTime,M3.2.0,M11.1.0", 0, 10},
                      ZoneSet{"PosixTextOutsideTheTable", "CST-8", 0, 27},
                      ZoneSet{"OffsetTheCameraLacks", "XST-8:15", -10, 3}, ZoneSet{"Unreadable", "12;reboot", -10, 3},
                      ZoneSet{"Empty", "", -10, 3}, ZoneSet{"Null", nullptr, -1, 3}),
    [](const auto &info) { return info.param.name; });

// What a client reads back: GetSystemDateAndTime over HTTP from the running
// service, which needs no login.
std::string AskTheClock()
{
    const std::string soap =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body><tds:GetSystemDateAndTime/></s:Body>"
        "</s:Envelope>";
    // The envelope stands in single quotes in the shell command, so it must not contain one.
    // printf with %s passes it on unchanged and --data-binary sends it as it arrives. The service
    // must be running, as the port is asked for at this moment.
    return RunCapture("printf '%s' '" + soap + "' | curl -s --max-time 20 -H 'Content-Type: application/soap+xml' " +
                      "--data-binary @- http://127.0.0.1:" + std::to_string(onvif_kit_port()) +
                      "/onvif/device_service");
}

class OnvifClockType : public OnvifClock, public ::testing::WithParamInterface<int> {
protected:
    // Stops the service before the base fixtures take away the hooks and the root folder. It runs
    // after a failed ASSERT too.
    void TearDown() override
    {
        onvif_stop();
        OnvifClock::TearDown();
    }
};

// The clock's type a client reads is the camera's NTP setting, also when no
// client ever set it.
TEST_P(OnvifClockType, IsTheNtpSettingInForce)
{
    // The flag is written straight into the configuration and no set request is sent, so the type
    // in the reply can only follow from this setting.
    runSystemCfg.Timezone.EnNTP = GetParam();
    ASSERT_EQ(onvif_start(), 0);
    const std::string reply = AskTheClock();
    EXPECT_NE(reply.find(GetParam() != 0 ? "<tt:DateTimeType>NTP</tt:DateTimeType>"
                                         : "<tt:DateTimeType>Manual</tt:DateTimeType>"),
              std::string::npos)
        << reply;
}

INSTANTIATE_TEST_SUITE_P(EnNtp, OnvifClockType, ::testing::Values(1, 0));

struct BadTime {
    const char *name;
    OnvifDateTimeRequest req;
    int result;
};

void PrintTo(const BadTime &c, std::ostream *os) { *os << c.name; }

class OnvifClockRefused : public OnvifClock, public ::testing::WithParamInterface<BadTime> {};

// A refused request must have no partial effect: the clock goes on from where it was, within 5
// seconds, and the zone keeps the 27 set here.
TEST_P(OnvifClockRefused, LeavesClockAndZoneAlone)
{
    runSystemCfg.Timezone.TimeZone = 27;
    time_t before = time(nullptr);
    OnvifDateTimeRequest r = GetParam().req;
    EXPECT_EQ(onvif_tds_SetSystemDateAndTime(&r), GetParam().result);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(before), 5);
    EXPECT_EQ(runSystemCfg.Timezone.TimeZone, 27);
}

// Builds a request in 2027, which is not a leap year, with minutes and seconds at zero, so a case
// varies only in the fields it passes.
OnvifDateTimeRequest Req(int mo, int d, int h, const char *tz)
{
    OnvifDateTimeRequest r{};
    r.has_utc = 1;
    r.year = 2027, r.month = mo, r.day = d, r.hour = h;
    snprintf(r.tz, sizeof r.tz, "%s", tz);
    return r;
}

// A month or hour out of its range gives -9. February 30 has a day that is possible in other
// months, so it is refused as a date that does not exist, with -1. A zone text that cannot be used
// gives -10 even though the date is good.
INSTANTIATE_TEST_SUITE_P(Cases, OnvifClockRefused,
                         ::testing::Values(BadTime{"Month13", Req(13, 1, 0, ""), -9},
                                           BadTime{"Hour24", Req(1, 1, 24, ""), -9},
                                           BadTime{"February30", Req(2, 30, 0, ""), -1},
                                           BadTime{"ZoneTheCameraLacks", Req(1, 1, 0, "XST-8:15"), -10},
                                           BadTime{"NotAZone", Req(1, 1, 0, "12;reboot"), -10}),
                         [](const auto &info) { return info.param.name; });

class OnvifImaging : public OnvifHooks {
protected:
    // Inside this fixture the name hides the free Req above. The has_ flags stay 0, so a setting
    // counts as absent until a test raises its flag.
    OnvifImagingRequest Req() const
    {
        OnvifImagingRequest r{};
        strcpy(r.source_token, "V_SRC_000");
        return r;
    }
};

TEST_F(OnvifImaging, AbsentValuesKeepTheCamerasAndSharpnessIsNotHue)
{
    VideoImageInfo &v = runVideoCfg.VideoInfo;
    // Four different values, so that one stored in another's field shows up.
    v.Hue = 41, v.Staturation = 42, v.Contrast = 43, v.Brightness = 44;
    OnvifImagingRequest r = Req();
    r.settings.has_brightness = 1;
    // The fraction is dropped, not rounded: 70.9 becomes 70, where rounding would give 71.
    r.settings.brightness = 70.9f;
    r.settings.has_sharpness = 1;
    r.settings.sharpness = 10;
    ASSERT_EQ(onvif_img_SetImagingSettings(&r), 0);
    EXPECT_EQ(v.Brightness, 70);
    EXPECT_EQ(v.Staturation, 42);
    EXPECT_EQ(v.Contrast, 43);
    EXPECT_EQ(v.Hue, 41);
    // Sharpness has no place among the four picture values; it is kept in the kit's own
    // configuration, and Hue must still be 41.
    EXPECT_FLOAT_EQ(onvif_kit_config()->imaging.sharpness, 10);
    v.Brightness = 1;
    ASSERT_EQ(VideoCfgLoad(), 0);
    EXPECT_EQ(runVideoCfg.VideoInfo.Brightness, 70) << "saved";
}

TEST_F(OnvifImaging, RefusalsStoreNothing)
{
    VideoImageInfo &v = runVideoCfg.VideoInfo;
    v.Brightness = 44;
    OnvifImagingRequest r = Req();
    r.settings.has_brightness = 1;
    // The brightness is valid by itself. It must still not be stored when the contrast beside it
    // is refused, so the values are checked before the first one is written.
    r.settings.brightness = 60;
    r.settings.has_contrast = 1;
    r.settings.contrast = 100.5f; // past the tolerance
    EXPECT_EQ(onvif_img_SetImagingSettings(&r), -35);
    // Brings the contrast back within the limit, so that -33 can only come from the unknown source
    // token.
    r.settings.contrast = 100.005f; // within it
    strcpy(r.source_token, "V_SRC_001");
    EXPECT_EQ(onvif_img_SetImagingSettings(&r), -33);
    strcpy(r.source_token, "V_SRC_000");
    unregister_onvif_callback();
    EXPECT_EQ(onvif_img_SetImagingSettings(&r), -1) << "no hook table";
    EXPECT_EQ(v.Brightness, 44);
}

TEST_F(OnvifImaging, ForwardersReachOnlyARegisteredTable)
{
    OnvifImagingSettings s{};
    EXPECT_EQ(onvif_img_GetImagingSettingsHandler(&s), 0);
    unregister_onvif_callback();
    EXPECT_EQ(get_onvif_callback(), nullptr);
    EXPECT_EQ(onvif_img_GetImagingSettingsHandler(&s), -1);
    EXPECT_EQ(register_onvif_callback(nullptr), -1);
    // Registering a zeroed table succeeds, but its slots are null; a forwarder checks its slot as
    // well as the table and returns -1.
    onvif_callback_t table{};
    ASSERT_EQ(register_onvif_callback(&table), 0);
    EXPECT_EQ(onvif_tds_GetHostnameHandler(nullptr), -1) << "empty slot";
}

// The camera's zone index as hours and minutes, and back.
TEST(OnvifZones, IndexToHoursAndMinutesAndBack)
{
    for (int i = 0; i < TIME_ZONE_COUNT; i++) {
        // 99 is neither an hour nor a minute of a zone, so a value the call failed to write would
        // make the way back miss its index.
        int h = 99, m = 99;
        ASSERT_EQ(ConvertTimeZone_DMS2Time(i, &h, &m), 0);
        EXPECT_EQ(ConvertTimeZone_Time2DMS(h, m), i) << h << ":" << m;
    }
    int h = 99, m = 99;
    ConvertTimeZone_DMS2Time(8, &h, &m);
    // In a zone west of UTC both parts carry the minus sign: -4:30 is the pair -4 and -30.
    EXPECT_EQ(std::make_pair(h, m), std::make_pair(-4, -30));
    ConvertTimeZone_DMS2Time(23, &h, &m);
    EXPECT_EQ(std::make_pair(h, m), std::make_pair(5, 45));
    EXPECT_EQ(ConvertTimeZone_DMS2Time(TIME_ZONE_COUNT, &h, &m), -1);
    // An index out of range does not leave the outputs alone: both are set to 0.
    EXPECT_EQ(std::make_pair(h, m), std::make_pair(0, 0));
    EXPECT_EQ(ConvertTimeZone_DMS2Time(-1, &h, &m), -1);
}

TEST(OnvifZones, MinutesWestOfTableZones)
{
    // Here the sign stays as in the text, minutes west of UTC, so CST-8 gives -480 and 5:45 east
    // gives -(5 * 60 + 45) = -345. The offsets in these cases are multiples of 15, which keeps -1
    // apart as the answer for an unknown name.
    EXPECT_EQ(get_tz_minuteswest("CST-8"), -480);
    EXPECT_EQ(get_tz_minuteswest("<UTC-11>11"), 660);
    EXPECT_EQ(get_tz_minuteswest("NepalStandardTime-5:45"), -345);
    EXPECT_EQ(get_tz_minuteswest("UTC0"), 0);
    EXPECT_EQ(get_tz_minuteswest("cst-8"), -1) << "names match exactly";
    EXPECT_EQ(get_tz_minuteswest(nullptr), -1);
}

TEST(OnvifZones, TimeTextsAreReadWholeAndMustBeReal)
{
    long long t = 7;
    EXPECT_EQ(onvif_time_str_to_second("2026/12/13 03:00:05", "%Y/%m/%d %H:%M:%S", &t), 0);
    EXPECT_EQ(t, 1797130805);
    EXPECT_EQ(onvif_time_str_to_second("2024-02-29T23:59:59Z", "%Y-%m-%dT%H:%M:%SZ", &t), 0);
    EXPECT_EQ(t, 1709251199);
    t = 7;
    // In turn: a day that does not exist, a character left over after the format, a text that ends
    // too early, a time before 1970, and no time at all. The 7 set above must survive all of them.
    for (const char *bad : {"2026/02/30 00:00:00", "2026/12/13 03:00:05x", "2026/12/13", "1969/12/31 23:59:59", "junk"})
        EXPECT_EQ(onvif_time_str_to_second(bad, "%Y/%m/%d %H:%M:%S", &t), -1) << bad;
    EXPECT_EQ(t, 7);
}

// result is the return code; hours and minutes are compared only when it is 0, so they carry no
// meaning in the failing cases.
struct ZoneTextCase {
    const char *text;
    int result, hours, minutes;
};

class OnvifZoneText : public ::testing::TestWithParam<ZoneTextCase> {};

TEST_P(OnvifZoneText, HoursAndMinutesEastOfUtc)
{
    const ZoneTextCase &c = GetParam();
    int h = 99, m = 99;
    EXPECT_EQ(ParseTimeZone(c.text, &h, &m), c.result);
    if (c.result == 0) {
        EXPECT_EQ(h, c.hours);
        EXPECT_EQ(m, c.minutes);
    }
}

// Texts count westward and results eastward, so EST5EDT gives -5 and NST3:30 gives -3 and -30. JST
// and PST have no digits and are resolved by name. The codes tell failures apart: -1 for a
// malformed name part, -2 for minutes of 60, -3 for minutes that are not digits, -4 for a bare
// name that is not known.
INSTANTIATE_TEST_SUITE_P(Texts, OnvifZoneText,
                         ::testing::Values(ZoneTextCase{"CST-8", 0, 8, 0}, ZoneTextCase{"EST5EDT", 0, -5, 0},
                                           ZoneTextCase{"NST3:30", 0, -3, -30}, ZoneTextCase{"IST-5:30", 0, 5, 30},
                                           ZoneTextCase{"UTC0", 0, 0, 0}, ZoneTextCase{"JST", 0, 9, 0},
                                           ZoneTextCase{"PST", 0, -8, 0}, ZoneTextCase{"X-Y8", -1, 0, 0},
                                           ZoneTextCase{"CST-8:60", -2, 0, 0}, ZoneTextCase{"CST-8:x", -3, 0, 0},
                                           ZoneTextCase{"Nowhere", -4, 0, 0}, ZoneTextCase{"", -4, 0, 0}));

} // namespace
