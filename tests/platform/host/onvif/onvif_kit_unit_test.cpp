// The ONVIF kit's request road without sockets: HTTP framing, the SOAP
// envelope checks and their limits, WS-UsernameToken authentication and the
// device operations, through ProcessRequest with a stub program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "onvif_internal.h"

using namespace onvifkit;

namespace {

// The token of the fixed vector: SHA-1 over nonce bytes 00..0f, the
// Created text and "s3cret", in base64.
const char kNonce[] = "AAECAwQFBgcICQoLDA0ODw==";
const char kCreated[] = "2026-12-13T03:00:00Z";
const char kDigest[] = "gptXCvWuK8M9C2dXPA6E+o99Y/o=";

std::string Token(const char *user, const char *digest, const char *type = "PasswordDigest")
{
    return std::string("<s:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/"
                       "2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>") +
           user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#" +
           type + "\">" + digest + "</wsse:Password><wsse:Nonce>" + kNonce + "</wsse:Nonce><wsu:Created>" + kCreated +
           "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
}

std::string Soap(const std::string &header, const std::string &body)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
           header + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

OnvifDateTimeRequest g_lastTime;
int g_timeResult = 0;

int StubSetTime(OnvifDateTimeRequest *r)
{
    g_lastTime = *r;
    return g_timeResult;
}
time_t StubUtc(int *off, const char **tz)
{
    *off = 3600;
    *tz = "CET-1";
    return 1797130800; // 2026-12-13 03:00:00 UTC
}

class OnvifRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static OnvifHandlers none{};
        OnvifKitSteps s{};
        s.task = [] { return 0; };
        s.read_uuid = [](char *, int) { return 0; };
        s.save_uuid = [](const char *) { return 1; };
        s.parse_information = [](pugi::xml_node) {};
        s.configure = [](OnvifConfig *) {};
        s.utc_now = StubUtc;
        s.set_date_time = StubSetTime;
        s.set_imaging = [](OnvifImagingRequest *) { return 0; };
        s.build_osd = [](char *, int, const OnvifOsd *) { return 0; };
        s.parse_osd = [](pugi::xml_node, OnvifOsd *) { return 0; };
        s.build_message = [](char *, int, const OnvifNotifyMessage *) { return 0; };
        s.snapshot = [](int, unsigned char **) { return -1; };
        s.handlers = &none;
        ASSERT_EQ(onvif_kit_set_steps(&s), 0);
        ConfigDefaults(&g_cfg);
        g_cfg.need_auth = 1;
        g_cfg.user_num = 1;
        snprintf(g_cfg.users[0].username, sizeof g_cfg.users[0].username, "admin");
        snprintf(g_cfg.users[0].password, sizeof g_cfg.users[0].password, "s3cret");
        g_cfg.users[0].level = ONVIF_USER_ADMIN;
        snprintf(g_cfg.information.Model, sizeof g_cfg.information.Model, "TB80<LAN>");
        g_timeResult = 0;
        g_lastTime = {};
    }

    HttpReply Post(const std::string &body)
    {
        HttpRequest r;
        r.method = "POST";
        r.path = kDevicePath;
        r.body = body;
        OpContext parked;
        bool park = false;
        return ProcessRequest(r, addr_, 8000, &parked, &park);
    }

    std::string addr_ = "192.0.2.7";
};

// --- HTTP framing ---

struct HttpCase {
    const char *name;
    std::string bytes;
    int result;
};

class HttpFraming : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpFraming, CutsOrRefusesTheRequest)
{
    HttpRequest req;
    size_t used = 0;
    EXPECT_EQ(ParseHttp(GetParam().bytes, &req, &used), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFraming,
    ::testing::Values(HttpCase{"Whole", "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 1},
                      HttpCase{"BodyStillComing", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 0},
                      HttpCase{"HeaderStillComing", "POST / HTTP/1.1\r\nContent-Le", 0},
                      HttpCase{"PostWithoutLength", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", 411},
                      HttpCase{"BodyTooLarge", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
                      HttpCase{"LengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
                      HttpCase{"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
                      HttpCase{"OtherVersion", "POST / HTTP/2.0\r\nContent-Length: 0\r\n\r\n", 505},
                      HttpCase{"NoPath", "POST x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
                      HttpCase{"HeaderWithoutColon", "POST / HTTP/1.1\r\nbroken\r\n\r\n", 400},
                      HttpCase{"EndlessHeader", "POST / HTTP/1.1\r\nX: " + std::string(9000, 'a'), 413}),
    [](const auto &info) { return info.param.name; });

TEST(HttpFraming, SplitsHeadersAndBodyAndLeavesTheRest)
{
    HttpRequest req;
    size_t used = 0;
    std::string wire = "POST /onvif/media_service HTTP/1.0\r\nCONTENT-length:  3 \r\n\r\nxyzNEXT";
    ASSERT_EQ(ParseHttp(wire, &req, &used), 1);
    EXPECT_EQ(req.path, "/onvif/media_service");
    EXPECT_EQ(req.headers["content-length"], "3");
    EXPECT_EQ(req.body, "xyz");
    EXPECT_EQ(used, wire.size() - 4);
}

// --- Envelope checks and faults ---

TEST(SoapFault, NotAuthorizedIsTheOnvifSenderFault)
{
    Fault f;
    f.subcode = "ter:NotAuthorized";
    f.reason = "Sender not Authorized";
    std::string env = FaultEnvelope(f);
    const std::string body = env.substr(env.find("<SOAP-ENV:Body>"));
    EXPECT_EQ(body, "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>env:Sender</SOAP-ENV:Value>"
                    "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode>"
                    "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized"
                    "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(env.find("xmlns:ter=\"http://www.onvif.org/ver10/error\""), std::string::npos);
}

struct BadSoap {
    const char *name;
    std::string body;
    const char *code;
};

class MalformedSoap : public OnvifRequest, public ::testing::WithParamInterface<BadSoap> {};

TEST_P(MalformedSoap, GetsAFaultAndNothingRuns)
{
    HttpReply r = Post(GetParam().body);
    EXPECT_EQ(r.code, 400);
    EXPECT_NE(r.body.find(GetParam().code), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("GetDeviceInformationResponse"), std::string::npos);
    EXPECT_EQ(r.body.find("TB80"), std::string::npos) << "an entity or operation was expanded: " << r.body;
}

std::string Nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; i++) {
        open += "<tt:a>";
        close += "</tt:a>";
    }
    return Soap("", "<tds:GetSystemDateAndTime>" + open + close + "</tds:GetSystemDateAndTime>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSoap,
    ::testing::Values(
        BadSoap{"NotXml", "this is not xml", "ter:WellFormed"},
        BadSoap{"Unclosed", Soap("", "<tds:GetDeviceInformation>"), "ter:WellFormed"},
        BadSoap{"WrongEnvelopeNamespace",
                "<s:Envelope xmlns:s=\"urn:not-soap\"><s:Body><tds:GetSystemDateAndTime "
                "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>",
                "env:VersionMismatch"},
        BadSoap{"NotAnEnvelope", "<Body/>", "env:VersionMismatch"},
        BadSoap{"NoBody", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header/></s:Envelope>",
                "ter:InvalidArgs"},
        BadSoap{"EmptyBody", Soap("", ""), "ter:InvalidArgs"}, BadSoap{"DeepNesting", Nested(40), "ter:InvalidArgs"},
        BadSoap{"EntityExpansion",
                "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"TB80TB80TB80\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
                    Soap("", "<tds:SetHostname><tds:Name>&b;</tds:Name></tds:SetHostname>"),
                "ter:InvalidArgs"},
        BadSoap{"UnknownOperation", Soap("", "<tds:FormatTheCard/>"), "ter:ActionNotSupported"}),
    [](const auto &info) { return info.param.name; });

TEST_F(OnvifRequest, NestingWithinTheBoundIsServed)
{
    HttpReply r = Post(Nested(kMaxDepth - 4));
    EXPECT_EQ(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
}

TEST_F(OnvifRequest, OtherMethodsThanPostAreRefused)
{
    HttpRequest r;
    r.method = "GET";
    r.path = kDevicePath;
    OpContext parked;
    bool park = false;
    EXPECT_EQ(ProcessRequest(r, addr_, 8000, &parked, &park).code, 405);
}

// --- Authentication ---

struct AuthCase {
    const char *name;
    const char *op;
    bool open; // served without credentials
};

class Unauthenticated : public OnvifRequest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Unauthenticated, OnlyTheOpenOperationsAreServed)
{
    std::string op = GetParam().op;
    HttpReply r = Post(Soap("", op));
    if (GetParam().open) {
        EXPECT_EQ(r.code, 200) << r.body;
        EXPECT_EQ(r.body.find("NotAuthorized"), std::string::npos);
    } else {
        EXPECT_EQ(r.code, 400);
        EXPECT_NE(r.body.find("<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>"), std::string::npos) << r.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, Unauthenticated,
    ::testing::Values(
        AuthCase{"GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>", true},
        AuthCase{"GetCapabilities", "<tds:GetCapabilities/>", true},
        AuthCase{"GetServices", "<tds:GetServices/>", true},
        AuthCase{"GetDeviceInformation", "<tds:GetDeviceInformation/>", false},
        AuthCase{"GetScopes", "<tds:GetScopes/>", false},
        AuthCase{"SetSystemDateAndTime",
                 "<tds:SetSystemDateAndTime><tds:DateTimeType>NTP</tds:DateTimeType></tds:SetSystemDateAndTime>",
                 false},
        AuthCase{"SetHostname", "<tds:SetHostname><tds:Name>cam</tds:Name></tds:SetHostname>", false},
        AuthCase{"SetDiscoveryMode",
                 "<tds:SetDiscoveryMode><tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>",
                 false}),
    [](const auto &info) { return info.param.name; });

TEST_F(OnvifRequest, RefusedSetChangesNothing)
{
    Post(Soap("", "<tds:SetHostname><tds:Name>intruder</tds:Name></tds:SetHostname>"));
    Post(Soap(Token("admin", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
              "<tds:SetDiscoveryMode><tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>"));
    EXPECT_STREQ(g_cfg.hostname.name, "IPCamera");
    EXPECT_EQ(g_cfg.discoverable, 1);
}

TEST_F(OnvifRequest, DigestOfTheFixedVectorIsAccepted)
{
    HttpReply r = Post(Soap(Token("admin", kDigest), "<tds:GetDeviceInformation/>"));
    ASSERT_EQ(r.code, 200) << r.body;
    // Text is escaped on the way out.
    EXPECT_NE(r.body.find("<tds:Model>TB80&lt;LAN&gt;</tds:Model>"), std::string::npos) << r.body;
}

struct TokenCase {
    const char *name;
    std::string header;
};

class BadToken : public OnvifRequest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(BadToken, IsRefused)
{
    HttpReply r = Post(Soap(GetParam().header, "<tds:GetDeviceInformation/>"));
    EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadToken,
                         ::testing::Values(TokenCase{"WrongUser", Token("root", kDigest)},
                                           TokenCase{"WrongDigest", Token("admin", "hptXCvWuK8M9C2dXPA6E+o99Y/o=")},
                                           TokenCase{"ClearPassword", Token("admin", "s3cret", "PasswordText")},
                                           TokenCase{"DigestNotBase64", Token("admin", "not base64!")},
                                           TokenCase{"ShortDigest", Token("admin", "AAAA")}),
                         [](const auto &info) { return info.param.name; });

TEST_F(OnvifRequest, AUserBelowTheLevelOfASetIsRefused)
{
    g_cfg.users[0].level = ONVIF_USER_USER;
    EXPECT_EQ(Post(Soap(Token("admin", kDigest), "<tds:GetScopes/>")).code, 200);
    HttpReply r = Post(Soap(Token("admin", kDigest), "<tds:SetHostname><tds:Name>cam</tds:Name></tds:SetHostname>"));
    EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos);
}

// --- Device operations ---

TEST_F(OnvifRequest, SystemDateAndTimeReportsUtcAndTheZone)
{
    HttpReply r = Post(Soap("", "<tds:GetSystemDateAndTime/>"));
    EXPECT_NE(r.body.find("<tt:TZ>CET-1</tt:TZ>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<tt:UTCDateTime><tt:Time><tt:Hour>3</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>0"
                          "</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year><tt:Month>12</tt:Month>"
                          "<tt:Day>13</tt:Day></tt:Date></tt:UTCDateTime>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<tt:LocalDateTime><tt:Time><tt:Hour>4</tt:Hour>"), std::string::npos);
}

const char kSetTime[] =
    "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>true"
    "</tds:DaylightSavings><tds:TimeZone><tt:TZ>UTC0</tt:TZ></tds:TimeZone><tds:UTCDateTime><tt:Date>"
    "<tt:Year>2027</tt:Year><tt:Month>2</tt:Month><tt:Day>28</tt:Day></tt:Date><tt:Time><tt:Hour>23</tt:Hour>"
    "<tt:Minute>59</tt:Minute><tt:Second>58</tt:Second></tt:Time></tds:UTCDateTime></tds:SetSystemDateAndTime>";

TEST_F(OnvifRequest, SetSystemDateAndTimeHandsTheRequestToTheProgram)
{
    HttpReply r = Post(Soap(Token("admin", kDigest), kSetTime));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("<tds:SetSystemDateAndTimeResponse/>"), std::string::npos);
    EXPECT_EQ(g_lastTime.ntp, 0);
    EXPECT_EQ(g_lastTime.daylight_savings, 1);
    EXPECT_STREQ(g_lastTime.tz, "UTC0");
    EXPECT_EQ(g_lastTime.has_utc, 1);
    EXPECT_EQ(g_lastTime.year * 10000 + g_lastTime.month * 100 + g_lastTime.day, 20270228);
    EXPECT_EQ(g_lastTime.hour * 10000 + g_lastTime.minute * 100 + g_lastTime.second, 235958);
}

struct TimeFault {
    int result;
    const char *detail;
};

class SetTimeRefused : public OnvifRequest, public ::testing::WithParamInterface<TimeFault> {};

TEST_P(SetTimeRefused, AnswersTheOnvifFault)
{
    g_timeResult = GetParam().result;
    HttpReply r = Post(Soap(Token("admin", kDigest), kSetTime));
    EXPECT_NE(r.body.find(std::string("<SOAP-ENV:Value>ter:InvalidArgVal</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                                      "<SOAP-ENV:Value>") +
                          GetParam().detail),
              std::string::npos)
        << r.body;
}

INSTANTIATE_TEST_SUITE_P(Results, SetTimeRefused,
                         ::testing::Values(TimeFault{-9, "ter:InvalidDateTime"},
                                           TimeFault{-10, "ter:InvalidTimeZone"}));

TEST_F(OnvifRequest, SetSystemDateAndTimeWithATimeThatIsNoNumberNeverReachesTheProgram)
{
    std::string req = kSetTime;
    req.replace(req.find("23</tt:Hour>"), 2, "2x");
    HttpReply r = Post(Soap(Token("admin", kDigest), req));
    EXPECT_NE(r.body.find("ter:InvalidDateTime"), std::string::npos);
    EXPECT_EQ(g_lastTime.has_utc, 0);
}

TEST_F(OnvifRequest, CapabilitiesAndServicesNameTheAddressTheClientReached)
{
    HttpReply caps = Post(Soap("", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
    EXPECT_NE(caps.body.find("<tt:Media><tt:XAddr>http://192.0.2.7:8000/onvif/media_service</tt:XAddr>"),
              std::string::npos)
        << caps.body;
    EXPECT_NE(caps.body.find("<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"), std::string::npos);
    HttpReply svc = Post(Soap("", "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
                                  "</tds:GetServices>"));
    EXPECT_NE(svc.body.find("<tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace><tds:XAddr>"
                            "http://192.0.2.7:8000/onvif/imaging_service</tds:XAddr>"),
              std::string::npos)
        << svc.body;
}

TEST_F(OnvifRequest, HostnameIsCheckedAndStored)
{
    std::string auth = Token("admin", kDigest);
    HttpReply bad = Post(Soap(auth, "<tds:SetHostname><tds:Name>a b;reboot</tds:Name></tds:SetHostname>"));
    EXPECT_NE(bad.body.find("ter:InvalidHostname"), std::string::npos);
    EXPECT_EQ(Post(Soap(auth, "<tds:SetHostname><tds:Name>door-cam</tds:Name></tds:SetHostname>")).code, 200);
    EXPECT_STREQ(g_cfg.hostname.name, "door-cam");
}

TEST_F(OnvifRequest, GetHostnameFailsWithoutTheProgramsHandler)
{
    HttpReply r = Post(Soap("", "<tds:GetHostname/>"));
    EXPECT_EQ(r.code, 500);
    EXPECT_NE(r.body.find("env:Receiver"), std::string::npos);
}

TEST_F(OnvifRequest, TheKitsOwnNetworkDataServesEmptySlots)
{
    HttpReply r = Post(Soap(Token("admin", kDigest), "<tds:GetNetworkProtocols/>"));
    EXPECT_NE(r.body.find("<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8000</tt:Port>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port>"),
              std::string::npos);
}

} // namespace
