// The ONVIF kit's request road without sockets: HTTP framing, the SOAP
// envelope checks and their limits, WS-UsernameToken authentication and the
// device operations, through ProcessRequest with a stub program.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "held_connections.h"
#include "onvif_internal.h"
#include "onvif_peer.h"
#include "p2p_test_util.h"
#include "sandbox.h"
#include "test_support.h"

using namespace onvifkit;

namespace {

// The token of the fixed vector: SHA-1 over nonce bytes 00..0f, the
// Created text and "s3cret", in base64.
const char kNonce[] = "AAECAwQFBgcICQoLDA0ODw==";
const char kCreated[] = "2026-12-13T03:00:00Z";
const char kDigest[] = "gptXCvWuK8M9C2dXPA6E+o99Y/o=";

std::string Token(const char *user, const std::string &digest, const char *type = "PasswordDigest",
                  const std::string &nonce = kNonce, const std::string &created = kCreated)
{
    return std::string("<s:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/"
                       "2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>") +
           user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#" +
           type + "\">" + digest + "</wsse:Password><wsse:Nonce>" + nonce + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
}

std::string Base64(const unsigned char *p, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), p, static_cast<int>(n))));
    return out;
}

// A token as a client makes one: a nonce of its own (another with every
// call) and the digest of the password over it and Created.
std::string Login(const std::string &password = "s3cret", const std::string &created = kCreated)
{
    static uint32_t count = 0;
    unsigned char nonce[16] = {0xC1};
    count++;
    memcpy(nonce + 1, &count, sizeof count);
    std::string material(reinterpret_cast<char *>(nonce), sizeof nonce);
    material += created + password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(material.data()), material.size(), digest);
    return Token("admin", Base64(digest, sizeof digest), "PasswordDigest", Base64(nonce, sizeof nonce), created);
}

// In place of a header: the login, signed afresh for every post as a client
// signs each request.
const char kLogin[] = "<!-- login -->";

std::string Soap(const std::string &header, const std::string &body)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\">" +
           header + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// The back-off's clock, moved by the tests.
uint64_t g_nowMs = 1000000;

OnvifDateTimeRequest g_lastTime;
int g_timeResult = 0;

int g_parsedOsds = 0;
int g_imagingResult = 0;
OnvifImagingRequest g_lastImaging;

int StubParseOsd(pugi::xml_node, OnvifOsd *osd)
{
    g_parsedOsds++;
    snprintf(osd->source_token, sizeof osd->source_token, "V_SRC_CFG_000");
    return 0;
}
int StubSetImaging(OnvifImagingRequest *r)
{
    g_lastImaging = *r;
    return g_imagingResult;
}
// Bytes of the snapshot's picture: the four of an empty JPEG, or this many
// when a test sets it.
size_t g_snapshotBytes = 0;

int StubSnapshot(int stream, unsigned char **jpeg)
{
    if (g_snapshotBytes > 0) {
        *jpeg = static_cast<unsigned char *>(calloc(g_snapshotBytes, 1));
        return static_cast<int>(g_snapshotBytes);
    }
    *jpeg = static_cast<unsigned char *>(malloc(4));
    memcpy(*jpeg, "\xff\xd8\xff\xd9", 4);
    return stream == 1 ? 4 : -1;
}

int StubSetTime(OnvifDateTimeRequest *r)
{
    g_lastTime = *r;
    return g_timeResult;
}
// The camera clock, moved and set by the tests.
const time_t kCameraStart = 1797130800; // 2026-12-13 03:00:00 UTC, kCreated
time_t g_utcNow = kCameraStart;

time_t StubUtc(int *off, const char **tz)
{
    *off = 3600;
    *tz = "CET-1";
    return g_utcNow;
}

class OnvifRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handlers_ = OnvifHandlers{};
        OnvifKitSteps s = StubOnvifSteps();
        s.utc_now = StubUtc;
        s.set_date_time = StubSetTime;
        s.set_imaging = StubSetImaging;
        s.build_osd = [](char *out, int size, const OnvifOsd *) {
            return snprintf(out, size, "<tt:Type>Text</tt:Type>");
        };
        s.parse_osd = StubParseOsd;
        s.build_message = [](char *out, int size, const OnvifNotifyMessage *m) {
            return snprintf(out, size, "<tt:Message UtcTime=\"%s\"/>", IsoTime(m->utc).c_str());
        };
        s.snapshot = StubSnapshot;
        s.handlers = &handlers_;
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
        g_parsedOsds = 0;
        g_imagingResult = 0;
        g_lastImaging = {};
        g_login = LoginGuard();
        g_login.clockMs = [] { return g_nowMs; };
        g_utcNow = kCameraStart;
        g_snapshotBytes = 0;
    }

    HttpReply PostTo(const std::string &path, const std::string &body, OpContext *parked, bool *park)
    {
        HttpRequest r;
        r.method = "POST";
        r.path = path;
        r.body = Signed(body);
        r.source = source_;
        return ProcessRequest(r, addr_, 8000, parked, park);
    }

    static std::string Signed(std::string body)
    {
        if (size_t at = body.find(kLogin); at != std::string::npos)
            body.replace(at, strlen(kLogin), Login());
        return body;
    }

    HttpReply Get(const std::string &path, const std::string &auth = "")
    {
        HttpRequest r;
        r.method = "GET";
        r.path = path;
        if (!auth.empty())
            r.headers["authorization"] = auth;
        r.source = source_;
        OpContext parked;
        bool park = false;
        return ProcessRequest(r, addr_, 8000, &parked, &park);
    }

    static OnvifHandlers handlers_;

    HttpReply Post(const std::string &body)
    {
        HttpRequest r;
        r.method = "POST";
        r.path = kDevicePath;
        r.body = Signed(body);
        r.source = source_;
        OpContext parked;
        bool park = false;
        return ProcessRequest(r, addr_, 8000, &parked, &park);
    }

    std::string addr_ = "192.0.2.7";
    std::string source_ = "192.0.2.20"; // the client's address
};

OnvifHandlers OnvifRequest::handlers_;

// --- HTTP framing ---

struct HttpCase {
    const char *name;
    std::string bytes;
    int result;
};

void PrintTo(const HttpCase &c, std::ostream *os) { *os << c.name; }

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

void PrintTo(const BadSoap &c, std::ostream *os) { *os << c.name; }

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

void PrintTo(const AuthCase &c, std::ostream *os) { *os << c.name; }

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

void PrintTo(const TokenCase &c, std::ostream *os) { *os << c.name; }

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
    EXPECT_EQ(Post(Soap(kLogin, "<tds:GetScopes/>")).code, 200);
    HttpReply r = Post(Soap(kLogin, "<tds:SetHostname><tds:Name>cam</tds:Name></tds:SetHostname>"));
    EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos);
}

// The issue's replay: one captured token read the device and then set it.
TEST_F(OnvifRequest, ATokenIsAcceptedOnce)
{
    const std::string token = Login();
    ASSERT_EQ(Post(Soap(token, "<tds:GetDeviceInformation/>")).code, 200);
    HttpReply replay = Post(Soap(token, "<tds:SetHostname><tds:Name>intruder</tds:Name></tds:SetHostname>"));
    EXPECT_NE(replay.body.find("ter:NotAuthorized"), std::string::npos) << replay.body;
    EXPECT_STREQ(g_cfg.hostname.name, "IPCamera");
    EXPECT_EQ(Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).code, 200) << "a token of its own is";
}

struct CreatedCase {
    const char *name;
    const char *created; // the camera clock reads 2026-12-13T03:00:00Z
    bool accepted;
};

void PrintTo(const CreatedCase &c, std::ostream *os) { *os << c.name; }

class TokenTime : public OnvifRequest, public ::testing::WithParamInterface<CreatedCase> {};

TEST_P(TokenTime, CreatedMustLieWithinFiveMinutesOfTheCameraClock)
{
    HttpReply r = Post(Soap(Login("s3cret", GetParam().created), "<tds:GetDeviceInformation/>"));
    if (GetParam().accepted)
        EXPECT_EQ(r.code, 200) << r.body;
    else
        EXPECT_NE(r.body.find("ter:NotAuthorized"), std::string::npos) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenTime,
                         ::testing::Values(CreatedCase{"Now", "2026-12-13T03:00:00Z", true},
                                           CreatedCase{"NowInMillisecondsAsNpmOnvifWrites", "2026-12-13T03:00:00.123Z",
                                                       true},
                                           CreatedCase{"NowWithoutZone", "2026-12-13T03:00:00", true},
                                           CreatedCase{"NowWithAnOffset", "2026-12-13T04:00:00+01:00", true},
                                           CreatedCase{"FiveMinutesAgo", "2026-12-13T02:55:00Z", true},
                                           CreatedCase{"FiveMinutesAhead", "2026-12-13T03:05:00Z", true},
                                           CreatedCase{"JustTooOld", "2026-12-13T02:54:59Z", false},
                                           CreatedCase{"JustTooFarAhead", "2026-12-13T03:05:01Z", false},
                                           CreatedCase{"AnHourOffByItsOffset", "2026-12-13T03:00:00+01:00", false},
                                           CreatedCase{"YearsAgo", "2001-01-01T00:00:00Z", false},
                                           CreatedCase{"NotADate", "yesterday", false},
                                           CreatedCase{"NoSuchDay", "2026-02-30T03:00:00Z", false},
                                           CreatedCase{"TrailingText", "2026-12-13T03:00:00Zjunk", false}),
                         [](const auto &info) { return info.param.name; });

// After five wrong logins every login is refused for a second, doubling
// with each further wrong one up to a minute; a right one starts the count
// again. The clock is the test's, so the spans are exact.
TEST_F(OnvifRequest, WrongLoginsBackOff)
{
    auto wrong = [&](int n) {
        for (int i = 0; i < n; i++)
            EXPECT_NE(Post(Soap(Login("guess"), "<tds:GetDeviceInformation/>")).body.find("ter:NotAuthorized"),
                      std::string::npos);
    };
    auto right = [&] { return Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).code == 200; };
    wrong(4);
    EXPECT_TRUE(right()) << "four wrong logins are free";
    wrong(5);
    EXPECT_FALSE(right()) << "backing off";
    g_nowMs += 999;
    EXPECT_FALSE(right());
    wrong(20); // not counted while backing off
    g_nowMs += 1;
    EXPECT_TRUE(right()) << "one second";
    wrong(5);
    g_nowMs += 1000;
    wrong(1);
    g_nowMs += 1999;
    EXPECT_FALSE(right());
    g_nowMs += 1;
    EXPECT_TRUE(right()) << "two seconds after the sixth";
    wrong(5);
    for (int i = 0; i < 8; i++) {
        g_nowMs += 60000;
        wrong(1);
    }
    g_nowMs += 59999;
    EXPECT_FALSE(right());
    g_nowMs += 1;
    EXPECT_TRUE(right()) << "a minute at most";
}

uint64_t g_guardMs = 0;

// Sources at their limit together fill the table with nonces still needed:
// a newcomer is refused until the first of them ages, not for longer, and
// no nonce kept is accepted again meanwhile or after.
TEST(LoginGuardNonces, AFullTableRefusesNoReplayAndOnlyUntilItsFirstNonceAges)
{
    LoginGuard guard;
    guard.clockMs = [] { return g_guardMs; };
    g_guardMs = 1000;
    const size_t sources = LoginGuard::kMaxNonces / LoginGuard::kMaxNoncesPerSource;
    auto nonce = [](size_t i) { return "n" + std::to_string(i); };
    for (size_t i = 0; i < LoginGuard::kMaxNonces; i++) {
        ASSERT_TRUE(guard.FreshNonce("198.51.100." + std::to_string(i % sources), nonce(i))) << i;
        if (i == 0)
            g_guardMs += 1000; // the first alone ages a second earlier than the rest
    }
    EXPECT_FALSE(guard.FreshNonce("192.0.2.20", "new")) << "taken in, a nonce still needed was let go";
    g_guardMs += LoginGuard::kNonceKeepMs - 1000 - 1;
    EXPECT_FALSE(guard.FreshNonce("192.0.2.20", "new")) << "a millisecond before the first ages";
    g_guardMs += 1;
    // One place may now be taken.
    EXPECT_FALSE(guard.FreshNonce("192.0.2.20", nonce(7))) << "a replay from another source";
    EXPECT_FALSE(guard.FreshNonce("198.51.100.1", "other")) << "a source at its limit";
    EXPECT_TRUE(guard.FreshNonce("192.0.2.20", "new"));
    EXPECT_FALSE(guard.FreshNonce("192.0.2.20", "newer")) << "the next still needed";
    EXPECT_FALSE(guard.FreshNonce("192.0.2.20", "new")) << "a replay";
}

// The camera clock set again and again, a token used each time and kept
// long past its time: however many settings, no used token is accepted
// again, while a fresh nonce created at any of those times is.

TEST(LoginGuardNonces, ManySettingsOfTheClockLetNoUsedTokenBackIn)
{
    LoginGuard guard;
    guard.clockMs = [] { return g_guardMs; };
    const size_t settings = 40;
    for (size_t i = 0; i < settings; i++) {
        ASSERT_TRUE(guard.FreshNonce("192.0.2.20", "used" + std::to_string(i)));
        g_guardMs += LoginGuard::kNonceKeepMs;
    }
    for (size_t i = 0; i < settings; i++) {
        EXPECT_FALSE(guard.FreshNonce("192.0.2.20", "used" + std::to_string(i))) << "setting " << i;
        EXPECT_TRUE(guard.FreshNonce("192.0.2.20", "fresh" + std::to_string(i))) << "setting " << i;
    }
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
    HttpReply r = Post(Soap(kLogin, kSetTime));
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

void PrintTo(const TimeFault &c, std::ostream *os) { *os << "result " << c.result; }

class SetTimeRefused : public OnvifRequest, public ::testing::WithParamInterface<TimeFault> {};

TEST_P(SetTimeRefused, AnswersTheOnvifFault)
{
    g_timeResult = GetParam().result;
    HttpReply r = Post(Soap(kLogin, kSetTime));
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
    HttpReply r = Post(Soap(kLogin, req));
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
    HttpReply bad = Post(Soap(kLogin, "<tds:SetHostname><tds:Name>a b;reboot</tds:Name></tds:SetHostname>"));
    EXPECT_NE(bad.body.find("ter:InvalidHostname"), std::string::npos);
    EXPECT_EQ(Post(Soap(kLogin, "<tds:SetHostname><tds:Name>door-cam</tds:Name></tds:SetHostname>")).code, 200);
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
    HttpReply r = Post(Soap(kLogin, "<tds:GetNetworkProtocols/>"));
    EXPECT_NE(r.body.find("<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8000</tt:Port>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port>"),
              std::string::npos);
}

// --- Media and imaging ---

TEST_F(OnvifRequest, ProfilesAndStreamUrisNameTheRtspServer)
{
    g_cfg.rtsp_port = 8554;
    HttpReply p = Post(Soap(kLogin, "<trt:GetProfiles/>"));
    EXPECT_NE(p.body.find("<trt:Profiles token=\"PROFILE_001\" fixed=\"true\">"), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("<tt:SourceToken>V_SRC_000</tt:SourceToken>"), std::string::npos);
    HttpReply u =
        Post(Soap(kLogin, "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                          "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>"
                          "PROFILE_001</trt:ProfileToken></trt:GetStreamUri>"));
    EXPECT_NE(u.body.find("<tt:Uri>rtsp://192.0.2.7:8554/video2</tt:Uri>"), std::string::npos) << u.body;
    HttpReply none = Post(Soap(kLogin, "<trt:GetStreamUri><trt:ProfileToken>X</trt:ProfileToken></trt:GetStreamUri>"));
    EXPECT_NE(none.body.find("ter:NoProfile"), std::string::npos);
    HttpReply multicast = Post(Soap(kLogin, "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Multicast</tt:Stream>"
                                            "</trt:StreamSetup><trt:ProfileToken>PROFILE_000</trt:ProfileToken>"
                                            "</trt:GetStreamUri>"));
    EXPECT_NE(multicast.body.find("ter:InvalidStreamSetup"), std::string::npos);
}

TEST_F(OnvifRequest, AnUnauthenticatedOsdRequestIsNeverParsed)
{
    const char *ops[] = {"CreateOSD", "SetOSD"};
    for (const char *op : ops) {
        std::string req = std::string("<trt:") + op +
                          "><trt:OSD token=\"osd_title\"><tt:TextString><tt:PlainText>x"
                          "</tt:PlainText></tt:TextString></trt:OSD></trt:" +
                          op + ">";
        EXPECT_NE(Post(Soap("", req)).body.find("ter:NotAuthorized"), std::string::npos) << op;
        EXPECT_NE(Post(Soap(Token("admin", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="), req)).body.find("ter:NotAuthorized"),
                  std::string::npos);
    }
    EXPECT_EQ(g_parsedOsds, 0);
}

TEST_F(OnvifRequest, SetOsdAnswersByWhatTheHandlerDid)
{
    std::string req = Soap(kLogin, "<trt:SetOSD><trt:OSD token=\"osd_title\"/></trt:SetOSD>");
    HttpReply refused = Post(req);
    EXPECT_EQ(refused.code, 500) << "no handler: the change is not reported as done";
    handlers_.SetOSD = [](OnvifOsd *) { return 0; };
    HttpReply done = Post(req);
    EXPECT_NE(done.body.find("<trt:SetOSDResponse/>"), std::string::npos) << done.body;
    EXPECT_EQ(g_parsedOsds, 2);
    HttpReply osds = Post(Soap(kLogin, "<trt:GetOSDs/>"));
    EXPECT_NE(osds.body.find("<trt:OSDs token=\"osd_title\"><tt:Type>Text</tt:Type></trt:OSDs>"), std::string::npos)
        << osds.body;
}

TEST_F(OnvifRequest, ImagingSetParsesWhatIsPresentAndMapsTheResult)
{
    std::string req = Soap(kLogin, "<timg:SetImagingSettings><timg:VideoSourceToken>V_SRC_000</timg:VideoSourceToken>"
                                   "<timg:ImagingSettings><tt:Brightness>61.5</tt:Brightness><tt:Exposure><tt:Gain>3"
                                   "</tt:Gain></tt:Exposure></timg:ImagingSettings></timg:SetImagingSettings>");
    ASSERT_EQ(Post(req).code, 200);
    EXPECT_STREQ(g_lastImaging.source_token, "V_SRC_000");
    EXPECT_EQ(g_lastImaging.settings.has_brightness, 1);
    EXPECT_FLOAT_EQ(g_lastImaging.settings.brightness, 61.5f);
    EXPECT_EQ(g_lastImaging.settings.has_contrast, 0);
    EXPECT_EQ(g_lastImaging.settings.has_exposure, 1);
    EXPECT_FLOAT_EQ(g_lastImaging.settings.gain, 3);
    g_imagingResult = -35;
    EXPECT_NE(Post(req).body.find("ter:SettingsInvalid"), std::string::npos);
    g_imagingResult = -33;
    EXPECT_NE(Post(req).body.find("ter:NoSource"), std::string::npos);
    g_lastImaging = {};
    std::string nan = req;
    nan.replace(nan.find("61.5"), 4, "lots");
    EXPECT_NE(Post(nan).body.find("ter:SettingsInvalid"), std::string::npos);
    EXPECT_EQ(g_lastImaging.source_token[0], '\0') << "a value that is no number never reaches the program";
}

TEST_F(OnvifRequest, ImagingReadsFailWithoutTheProgramsHandlers)
{
    std::string req = Soap(kLogin, "<timg:GetImagingSettings><timg:VideoSourceToken>V_SRC_000"
                                   "</timg:VideoSourceToken></timg:GetImagingSettings>");
    EXPECT_EQ(Post(req).code, 500);
    handlers_.GetImagingSettings = [](OnvifImagingSettings *s) {
        s->brightness = 77;
        return 0;
    };
    EXPECT_NE(Post(req).body.find("<tt:Brightness>77</tt:Brightness>"), std::string::npos);
}

std::string Md5(const std::string &s)
{
    unsigned char d[16];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST_F(OnvifRequest, SnapshotNeedsAnHttpDigestOfTheCamerasLogin)
{
    const std::string path = "/onvif/snapshot?profile=1";
    HttpReply challenge = Get(path);
    ASSERT_EQ(challenge.code, 401);
    size_t at = challenge.headers.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << challenge.headers;
    std::string nonce = challenge.headers.substr(at + 7, challenge.headers.find('"', at + 7) - at - 7);
    auto answer = [&](const std::string &password, const std::string &n) {
        std::string ha1 = Md5("admin:camapp-onvif:" + password), ha2 = Md5("GET:" + path);
        return "Digest username=\"admin\", realm=\"camapp-onvif\", nonce=\"" + n + "\", uri=\"" + path +
               "\", qop=auth, nc=00000001, cnonce=\"c1\", response=\"" +
               Md5(ha1 + ":" + n + ":00000001:c1:auth:" + ha2) + "\"";
    };
    HttpReply ok = Get(path, answer("s3cret", nonce));
    ASSERT_EQ(ok.code, 200);
    EXPECT_EQ(ok.type, "image/jpeg");
    EXPECT_EQ(ok.body, std::string("\xff\xd8\xff\xd9", 4));
    EXPECT_EQ(Get(path, answer("wrong", nonce)).code, 401);
    EXPECT_EQ(Get(path, answer("s3cret", "made-up-nonce")).code, 401);
    EXPECT_EQ(Get("/onvif/snapshot?profile=0", answer("s3cret", nonce)).code, 401) << "the digest covers the URI";
}

// Wrong answers to the snapshot's challenge count towards the same back-off.
TEST_F(OnvifRequest, WrongSnapshotLoginsBackOffTheSoapLoginToo)
{
    const std::string path = "/onvif/snapshot?profile=1";
    HttpReply challenge = Get(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(challenge.headers, m, std::regex("nonce=\"([0-9a-f]+)\"")));
    std::string bad = "Digest username=\"admin\", realm=\"camapp-onvif\", nonce=\"" + m[1].str() + "\", uri=\"" + path +
                      "\", response=\"" + std::string(32, '0') + "\"";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Get(path, bad).code, 401);
    EXPECT_NE(Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).body.find("ter:NotAuthorized"), std::string::npos);
    g_nowMs += 1000;
    EXPECT_EQ(Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).code, 200);
}

// The challenge's nonce is hex: a client that splits the header's
// parameters at "=" (the npm digest clients do) gets it whole.
TEST_F(OnvifRequest, SnapshotChallengeCarriesAHexNonce)
{
    HttpReply challenge = Get("/onvif/snapshot?profile=1");
    EXPECT_TRUE(
        std::regex_match(challenge.headers, std::regex("WWW-Authenticate: Digest realm=\"camapp-onvif\", qop=\"auth\", "
                                                       "nonce=\"[0-9a-f]{64}\", algorithm=MD5\r\n")))
        << challenge.headers;
}

// The nonce of a snapshot challenge ("" when the reply carries none).
std::string ChallengeNonce(const HttpReply &challenge)
{
    std::smatch m;
    return std::regex_search(challenge.headers, m, std::regex("nonce=\"([0-9a-f]+)\"")) ? m[1].str() : "";
}

// An answer to a snapshot challenge as a client makes it: with qop=auth and
// the nonce count given, or without qop when the count is "".
std::string DigestAnswer(const std::string &password, const std::string &nonce, const std::string &path,
                         const std::string &count)
{
    std::string ha1 = Md5("admin:camapp-onvif:" + password), ha2 = Md5("GET:" + path);
    if (count.empty())
        return "Digest username=\"admin\", realm=\"camapp-onvif\", nonce=\"" + nonce + "\", uri=\"" + path +
               "\", response=\"" + Md5(ha1 + ":" + nonce + ":" + ha2) + "\"";
    return "Digest username=\"admin\", realm=\"camapp-onvif\", nonce=\"" + nonce + "\", uri=\"" + path +
           "\", qop=auth, nc=" + count + ", cnonce=\"c1\", response=\"" +
           Md5(ha1 + ":" + nonce + ":" + count + ":c1:auth:" + ha2) + "\"";
}

// Each answer to the snapshot's challenge is taken once: the same header
// again, or a nonce count that does not rise, is refused, also seven minutes
// on. A nonce lives five minutes; a right answer on an older one gets a
// fresh challenge marked stale, which the client answers without its user.
TEST_F(OnvifRequest, SnapshotAnswersAreTakenOnceAndNoncesExpire)
{
    const std::string path = "/onvif/snapshot?profile=1";
    const std::string nonce = ChallengeNonce(Get(path));
    ASSERT_NE(nonce, "");
    const std::string first = DigestAnswer("s3cret", nonce, path, "00000001");
    ASSERT_EQ(Get(path, first).code, 200);
    EXPECT_EQ(Get(path, first).code, 401) << "the same header again";
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000003")).code, 200);
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000002")).code, 401) << "a count below the last";
    g_nowMs += 5 * 60 * 1000 - 1;
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000004")).code, 200) << "within five minutes";
    g_nowMs += 1;
    HttpReply stale = Get(path, DigestAnswer("s3cret", nonce, path, "00000005"));
    EXPECT_EQ(stale.code, 401);
    EXPECT_NE(stale.headers.find("algorithm=MD5, stale=true\r\n"), std::string::npos) << stale.headers;
    const std::string fresh = ChallengeNonce(stale);
    EXPECT_NE(fresh, nonce);
    g_nowMs += 2 * 60 * 1000;
    EXPECT_EQ(Get(path, first).code, 401) << "seven minutes on";
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", fresh, path, "00000001")).code, 200);
    // An answer without qop has no count: it is taken once.
    const std::string plain = DigestAnswer("s3cret", ChallengeNonce(Get(path)), path, "");
    EXPECT_EQ(Get(path, plain).code, 200);
    EXPECT_EQ(Get(path, plain).code, 401);
}

struct StrangerCase {
    const char *name;
    int requests;
    // What the stranger answers on a challenge it just took, given the
    // owner's first answer ("": nothing, an anonymous GET).
    std::string (*auth)(const std::string &ownersAnswer, const std::string &nonce, int i);
};

void PrintTo(const StrangerCase &c, std::ostream *os) { *os << c.name; }

class StrangerBetweenTheOwnersAnswers : public OnvifRequest, public ::testing::WithParamInterface<StrangerCase> {};

// The owner takes a challenge and answers it, then a stranger from another
// address sends its requests, then the owner answers again on the same
// nonce with a rising count and answers a challenge it took before the
// stranger began: every one of the owner's answers is taken, none of the
// stranger's, and the owner's first answer is still refused when it comes
// again.
TEST_P(StrangerBetweenTheOwnersAnswers, TheOwnersSnapshotLoginHolds)
{
    const std::string owner = source_, path = "/onvif/snapshot?profile=1";
    const std::string nonce = ChallengeNonce(Get(path));
    const std::string waiting = ChallengeNonce(Get(path));
    const std::string first = DigestAnswer("s3cret", nonce, path, "00000001");
    ASSERT_EQ(Get(path, first).code, 200);
    source_ = "203.0.113.66";
    for (int i = 0; i < GetParam().requests; i++) {
        const std::string challenge = ChallengeNonce(Get(path));
        if (std::string auth = GetParam().auth(first, challenge, i); !auth.empty()) {
            ASSERT_EQ(Get(path, auth).code, 401) << i;
        }
    }
    source_ = owner;
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000002")).code, 200);
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", waiting, path, "00000001")).code, 200);
    EXPECT_EQ(Get(path, first).code, 401);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrangerBetweenTheOwnersAnswers,
    ::testing::Values(
        StrangerCase{"SixteenGets", 16, [](const std::string &, const std::string &, int) { return std::string(); }},
        StrangerCase{"AFloodOfGets", 5000, [](const std::string &, const std::string &, int) { return std::string(); }},
        StrangerCase{"WrongAnswers", 5000,
                     [](const std::string &, const std::string &nonce, int i) {
                         return DigestAnswer("guess" + std::to_string(i), nonce, "/onvif/snapshot?profile=1",
                                             "00000001");
                     }},
        StrangerCase{"TheOwnersAnswerReplayed", 5000,
                     [](const std::string &answer, const std::string &, int) { return answer; }}),
    [](const auto &info) { return info.param.name; });

struct Forgery {
    const char *name;
    std::string (*alter)(std::string nonce);
};

void PrintTo(const Forgery &f, std::ostream *os) { *os << f.name; }

// A digit changed in the hex of one part of the nonce.
template <size_t At>
std::string Changed(std::string nonce)
{
    nonce[At] = nonce[At] == '0' ? '1' : '0';
    return nonce;
}

class ForgedNonce : public ::testing::TestWithParam<Forgery> {};

// The camera keeps no table of its nonces: one it signed comes back Alive,
// and a nonce altered anywhere, or signed by another camera (another
// secret), is not taken for one of its own.
TEST_P(ForgedNonce, IsNotTheCamerasOwn)
{
    DigestNonces camera;
    const std::string nonce = camera.Issue(1000000);
    ASSERT_EQ(nonce.size(), 64u);
    ASSERT_EQ(camera.Check(nonce, 1000000), DigestNonces::State::Alive);
    EXPECT_EQ(camera.Check(GetParam().alter(nonce), 1000000), DigestNonces::State::Foreign);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedNonce,
    ::testing::Values(Forgery{"IssueTime", Changed<15>}, Forgery{"RandomPart", Changed<20>},
                      Forgery{"Signature", Changed<63>},
                      Forgery{"UpperCase",
                              [](std::string n) {
                                  for (char &c : n)
                                      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                                  return n;
                              }},
                      Forgery{"Shortened", [](std::string n) { return n.substr(0, 62); }},
                      Forgery{"Lengthened", [](std::string n) { return n + "00"; }},
                      Forgery{"AnotherCameras", [](std::string) { return DigestNonces().Issue(1000000); }}),
    [](const auto &info) { return info.param.name; });

// The record of counts taken, filled by right answers on as many nonces as
// it holds: the nonce issued first is let go to make room, and no count on
// it, nor on a nonce issued before it, is taken again (they are answered as
// stale); the nonces still remembered keep their counts, and later ones are
// taken.
TEST(DigestNonceRecord, AFullRecordTakesNoCountLetGo)
{
    DigestNonces nonces;
    uint64_t now = 1000000;
    const std::string before = nonces.Issue(now++);
    std::vector<std::string> taken;
    for (size_t i = 0; i < DigestNonces::kMaxAnswered; i++) {
        taken.push_back(nonces.Issue(now++));
        ASSERT_EQ(nonces.Take(taken.back(), 1, now), DigestNonces::Use::Taken) << i;
    }
    const std::string later = nonces.Issue(now);
    EXPECT_EQ(nonces.Take(later, 1, now), DigestNonces::Use::Taken);
    EXPECT_EQ(nonces.Take(taken[0], 2, now), DigestNonces::Use::Stale) << "let go";
    EXPECT_EQ(nonces.Take(taken[0], 1, now), DigestNonces::Use::Stale) << "let go";
    EXPECT_EQ(nonces.Take(before, 1, now), DigestNonces::Use::Stale) << "issued before one let go";
    EXPECT_EQ(nonces.Take(taken[1], 1, now), DigestNonces::Use::Again);
    EXPECT_EQ(nonces.Take(taken[1], 2, now), DigestNonces::Use::Taken);
    EXPECT_EQ(nonces.Take(later, 1, now), DigestNonces::Use::Again);
    EXPECT_EQ(nonces.Take(nonces.Issue(now), 1, now), DigestNonces::Use::Taken);
}

// Wrong logins back off the address they come from and no other: a stranger
// guessing as fast as it likes never keeps the owner out of the services or
// the snapshot, while its own right password is not even checked.
TEST_F(OnvifRequest, WrongLoginsBackOffTheirSourceOnly)
{
    const std::string owner = source_, path = "/onvif/snapshot?profile=1";
    const std::string nonce = ChallengeNonce(Get(path));
    source_ = "203.0.113.66";
    for (int i = 0; i < 20; i++)
        Post(Soap(Login("guess" + std::to_string(i)), "<tds:GetDeviceInformation/>"));
    EXPECT_NE(Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).body.find("ter:NotAuthorized"), std::string::npos)
        << "the stranger backs off";
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000001")).code, 401);
    source_ = owner;
    EXPECT_EQ(Post(Soap(kLogin, "<tds:GetDeviceInformation/>")).code, 200);
    EXPECT_EQ(Get(path, DigestAnswer("s3cret", nonce, path, "00000001")).code, 200);
}

// A stranger's flood of refused logins: wrong passwords (then backing off),
// tokens replayed, tokens out of the window, wrong answers to the snapshot's
// challenge and its answers replayed. The console gets at most one line a
// minute for each place the kit says such a refusal (six of them here), where
// it got one or two for each refusal.
TEST_F(OnvifRequest, AFloodOfRefusedLoginsAddsAFewLinesToTheConsole)
{
    const std::string path = "/onvif/snapshot?profile=1";
    const std::string used = Login();
    ASSERT_EQ(Post(Soap(used, "<tds:GetDeviceInformation/>")).code, 200);
    const std::string answer = DigestAnswer("s3cret", ChallengeNonce(Get(path)), path, "00000001");
    ASSERT_EQ(Get(path, answer).code, 200);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; i++) {
        Post(Soap(used, "<tds:GetDeviceInformation/>"));
        Post(Soap(Login("s3cret", "2001-01-01T00:00:00Z"), "<tds:GetDeviceInformation/>"));
        Get(path, answer);
    }
    source_ = "203.0.113.66";
    for (int i = 0; i < 1000; i++) {
        Post(Soap(Login("guess"), "<tds:SetHostname><tds:Name>intruder</tds:Name></tds:SetHostname>"));
        Get(path, DigestAnswer("guess", ChallengeNonce(Get(path)), path, "00000001"));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LE(Occurrences(said, "\n"), 6u) << said.substr(0, 2000);
}

struct ReplayCase {
    const char *name;
    time_t usedFor; // seconds the owner went on logging in
};

void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.name; }

class ClockSetBack : public OnvifRequest, public ::testing::WithParamInterface<ReplayCase> {};

// A captured token is used, the owner goes on logging in for a while, the
// camera clock is set back (the LAN protocol sets it without a login) to
// just after the token's Created, and the token comes again with a set: it
// is refused however long ago it was used, and a token made against the
// clock as it now reads is taken.
TEST_P(ClockSetBack, AUsedTokenIsNotTakenAgain)
{
    const std::string token = Login();
    ASSERT_EQ(Post(Soap(token, "<tds:GetDeviceInformation/>")).code, 200);
    g_nowMs += static_cast<uint64_t>(GetParam().usedFor) * 1000;
    g_utcNow += GetParam().usedFor;
    ASSERT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow)), "<tds:GetDeviceInformation/>")).code, 200);
    g_utcNow = kCameraStart + 5;
    HttpReply replay = Post(Soap(token, "<tds:SetHostname><tds:Name>intruder</tds:Name></tds:SetHostname>"));
    EXPECT_NE(replay.body.find("ter:NotAuthorized"), std::string::npos) << replay.body;
    EXPECT_STREQ(g_cfg.hostname.name, "IPCamera");
    EXPECT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow)), "<tds:GetDeviceInformation/>")).code, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSetBack,
                         ::testing::Values(ReplayCase{"FiveMinutesOn", 310}, ReplayCase{"TenMinutesOn", 620},
                                           ReplayCase{"ADayOn", 86400}),
                         [](const auto &info) { return info.param.name; });

struct SetBackCase {
    const char *name;
    time_t polledFor; // seconds an NVR logged in every 2 s, then the clock went back as far
};

void PrintTo(const SetBackCase &c, std::ostream *os) { *os << c.name; }

class SetBackAfterPolling : public OnvifRequest, public ::testing::WithParamInterface<SetBackCase> {};

// An NVR logs in every 2 s; the clock is then set back by as long as it
// polled. The owner logs in at once with a token of its own, and again two
// seconds on; the tokens the NVR used, made against the times the clock
// reads again, are each refused.
TEST_P(SetBackAfterPolling, TheOwnerLogsInAtOnceAndNoUsedTokenIsTakenAgain)
{
    std::vector<std::string> used;
    for (time_t t = 0; t < GetParam().polledFor; t += 2) {
        used.push_back(Login("s3cret", IsoTime(g_utcNow)));
        ASSERT_EQ(Post(Soap(used.back(), "<tds:GetDeviceInformation/>")).code, 200) << t;
        g_nowMs += 2000;
        g_utcNow += 2;
    }
    g_utcNow -= GetParam().polledFor;
    EXPECT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow)), "<tds:GetDeviceInformation/>")).code, 200)
        << "right after the setting";
    g_nowMs += 2000;
    g_utcNow += 2;
    EXPECT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow)), "<tds:GetDeviceInformation/>")).code, 200);
    for (size_t i = 0; i < used.size(); i += used.size() / 8) {
        HttpReply replay = Post(Soap(used[i], "<tds:SetHostname><tds:Name>intruder</tds:Name></tds:SetHostname>"));
        g_utcNow += static_cast<time_t>(used.size() / 8) * 2;
        EXPECT_NE(replay.body.find("ter:NotAuthorized"), std::string::npos) << "token " << i << ": " << replay.body;
    }
    EXPECT_STREQ(g_cfg.hostname.name, "IPCamera");
}

INSTANTIATE_TEST_SUITE_P(Cases, SetBackAfterPolling,
                         ::testing::Values(SetBackCase{"ElevenMinutes", 660}, SetBackCase{"ThreeHours", 3 * 3600}),
                         [](const auto &info) { return info.param.name; });

// What is let go never refuses a token within the window: nonces are kept
// longer than twice the window, so that by then the Created of one let go is
// older than the window. Here a client ahead of the camera by the whole
// window, and ten minutes later one behind it by as much.
TEST_F(OnvifRequest, NoncesAreKeptLongerThanTwiceTheWindow)
{
    ASSERT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow + kTokenWindowS)), "<tds:GetDeviceInformation/>")).code, 200);
    g_nowMs += 2 * kTokenWindowS * 1000;
    g_utcNow += 2 * kTokenWindowS;
    EXPECT_EQ(Post(Soap(Login("s3cret", IsoTime(g_utcNow - kTokenWindowS)), "<tds:GetDeviceInformation/>")).code, 200);
}

struct FloodCase {
    const char *name;
    time_t setBack;    // the camera clock set back this far before the flood
    time_t floodAhead; // the flood's Created ahead of the camera clock
};

class RightLoginFlood : public OnvifRequest, public ::testing::WithParamInterface<FloodCase> {};

// A client that has the password logs in 100 times a second for five
// minutes, far more than the nonce table keeps for the window: it is
// refused for its own tokens beyond its share, and only for them. The
// owner with a right clock, a client 200 s behind, and both again once the
// flood ends are let in, whatever Created the flood chose; every token is
// still taken once only.
TEST_P(RightLoginFlood, RefusesOnlyTheFloodsOwnTokens)
{
    const FloodCase &c = GetParam();
    g_utcNow -= c.setBack;
    const std::string flooder = "198.51.100.9", owner = "192.0.2.20", behind = "192.0.2.21";
    auto post = [&](const std::string &from, const std::string &login) {
        source_ = from;
        return Post(Soap(login, "<tds:GetDeviceInformation/>")).code;
    };
    size_t accepted = 0;
    std::string early; // the flood's first token
    uint64_t earlyMs = 0;
    for (int tick = 1; tick <= 30000; tick++) {
        g_nowMs += 10;
        if (tick % 100 == 0)
            g_utcNow++;
        const std::string login = Login("s3cret", IsoTime(g_utcNow + c.floodAhead));
        if (post(flooder, login) == 200) {
            accepted++;
            if (early.empty()) {
                early = login;
                earlyMs = g_nowMs;
            }
        }
        if (tick == 18000 || tick == 20000) {
            EXPECT_EQ(post(owner, Login("s3cret", IsoTime(g_utcNow))), 200) << "the owner at " << tick / 100 << " s";
        }
        if (tick == 29100) {
            EXPECT_EQ(post(behind, Login("s3cret", IsoTime(g_utcNow - 200))), 200) << "a client 200 s behind";
        }
    }
    EXPECT_EQ(accepted, LoginGuard::kMaxNoncesPerSource) << "the flood's logins taken in its five minutes";
    EXPECT_NE(post(behind, early), 200) << "a replay of the flood's first token";
    const std::string ownersLogin = Login("s3cret", IsoTime(g_utcNow));
    EXPECT_EQ(post(owner, ownersLogin), 200) << "the owner as the flood ends";
    EXPECT_NE(post(flooder, ownersLogin), 200) << "a replay of the owner's token";
    EXPECT_EQ(post(behind, Login("s3cret", IsoTime(g_utcNow - 200))), 200);
    EXPECT_NE(post(flooder, Login("s3cret", IsoTime(g_utcNow))), 200) << "the flood's share still needed";
    // Once its first token is out of the window for good, its share has room.
    const uint64_t endMs = g_nowMs;
    g_nowMs = earlyMs + LoginGuard::kNonceKeepMs;
    g_utcNow += static_cast<time_t>((g_nowMs - endMs) / 1000);
    EXPECT_EQ(post(flooder, Login("s3cret", IsoTime(g_utcNow))), 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, RightLoginFlood,
                         ::testing::Values(FloodCase{"RightClock", 0, 0},
                                           FloodCase{"SetBackThreeHoursFloodAhead", 3 * 3600, 280}),
                         [](const auto &info) { return info.param.name; });

struct StatusCase {
    int code;
    const char *line;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.code; }

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, NamesTheStatus)
{
    HttpReply r;
    r.code = GetParam().code;
    r.type = "text/plain";
    EXPECT_EQ(SerializeHttp(r), std::string(GetParam().line) +
                                    "\r\nServer: camapp-onvif\r\nContent-Type: text/plain\r\nContent-Length: "
                                    "0\r\nConnection: close\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusLine,
                         ::testing::Values(StatusCase{200, "HTTP/1.1 200 OK"},
                                           StatusCase{400, "HTTP/1.1 400 Bad Request"},
                                           StatusCase{401, "HTTP/1.1 401 Unauthorized"},
                                           StatusCase{500, "HTTP/1.1 500 Internal Server Error"},
                                           StatusCase{503, "HTTP/1.1 503 Service Unavailable"}),
                         [](const auto &info) { return std::to_string(info.param.code); });

// --- Events ---

class OnvifEvents : public OnvifRequest {
protected:
    void SetUp() override
    {
        OnvifRequest::SetUp();
        EventsReset();
    }
    void TearDown() override { EventsReset(); }

    // A new pull point's manager path.
    std::string CreatePullPoint(const std::string &time = "PT60S")
    {
        HttpReply r =
            Post(Soap(kLogin, "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/events/"
                              "wsdl\"><tev:InitialTerminationTime>" +
                                  time + "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>"));
        std::string prefix = "<wsa:Address>http://192.0.2.7:8000";
        size_t at = r.body.find(prefix);
        EXPECT_NE(at, std::string::npos) << r.body;
        if (at == std::string::npos)
            return "";
        at += prefix.size();
        return r.body.substr(at, r.body.find('<', at) - at);
    }

    std::string Manager(const std::string &path, const std::string &op, OpContext *parked = nullptr,
                        bool *park = nullptr)
    {
        OpContext p;
        bool k = false;
        return PostTo(path,
                      Soap(kLogin, "<m:" + op.substr(0, op.find('>')) + " xmlns:m=\"" +
                                       (op.compare(0, 12, "PullMessages") == 0 ? kNsEvents : kNsWsnt) + "\"" +
                                       op.substr(op.find('>')) + "</m:" + op.substr(0, op.find_first_of(" >")) + ">"),
                      parked ? parked : &p, park ? park : &k)
            .body;
    }

    // Reads what the kit wrote to a parked client's connection.
    static std::string Drain(int fd)
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    OnvifNotifyMessage Motion()
    {
        OnvifNotifyMessage m;
        onvif_kit_motion_template(&m);
        m.utc = 1797130800;
        return m;
    }
};

TEST_F(OnvifEvents, NotificationsQueueOnlyWhileASubscriptionExists)
{
    OnvifNotifyMessage m = Motion();
    EXPECT_EQ(onvif_kit_notify(&m), -1);
    std::string path = CreatePullPoint();
    ASSERT_EQ(path.compare(0, strlen(kEventsPath), kEventsPath), 0) << path;
    EXPECT_EQ(Subscribe, 1);
    EXPECT_EQ(onvif_kit_notify(&m), 0);
    EXPECT_NE(Manager(path, "Unsubscribe>").find("UnsubscribeResponse"), std::string::npos);
    EXPECT_EQ(Subscribe, 0) << "the last subscription ended";
    EXPECT_EQ(onvif_kit_notify(&m), -1);
    EXPECT_NE(Manager(path, "Unsubscribe>").find("ter:ResourceUnknown"), std::string::npos);
}

TEST_F(OnvifEvents, PullMessagesTakesTheQueuedMessagesUpToTheLimit)
{
    std::string path = CreatePullPoint();
    OnvifNotifyMessage m = Motion();
    for (int i = 0; i < 3; i++) {
        m.utc = 1797130800 + i;
        onvif_kit_notify(&m);
    }
    OpContext parked;
    bool park = false;
    Manager(path, "PullMessages><m:Timeout>PT5S</m:Timeout><m:MessageLimit>2</m:MessageLimit>", &parked, &park);
    ASSERT_TRUE(park);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *client = new OnvifClient;
    client->fd = sv[0];
    ASSERT_TRUE(EventsPark(client, parked));
    std::string reply = Drain(sv[1]);
    close(sv[1]);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(reply.find("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/"
                         "topicExpression/ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>"
                         "<wsnt:Message><tt:Message UtcTime=\"2026-12-13T03:00:00Z\"/></wsnt:Message>"
                         "</wsnt:NotificationMessage>"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("2026-12-13T03:00:01Z"), std::string::npos);
    EXPECT_EQ(reply.find("2026-12-13T03:00:02Z"), std::string::npos) << "past the message limit";
}

TEST_F(OnvifEvents, AParkedPullIsAnsweredWhenAMessageArrives)
{
    std::string path = CreatePullPoint();
    OpContext parked;
    bool park = false;
    Manager(path, "PullMessages><m:Timeout>PT60S</m:Timeout><m:MessageLimit>10</m:MessageLimit>", &parked, &park);
    ASSERT_TRUE(park);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto *client = new OnvifClient;
    client->fd = sv[0];
    ASSERT_TRUE(EventsPark(client, parked));
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), -1) << "nothing to say yet";
    OnvifNotifyMessage m = Motion();
    onvif_kit_notify(&m);
    fcntl(sv[1], F_SETFL, 0);
    EXPECT_NE(Drain(sv[1]).find("CellMotionDetector"), std::string::npos);
    close(sv[1]);
}

TEST_F(OnvifEvents, SubscriptionsEndWhenTheirTimeIsUp)
{
    std::string path = CreatePullPoint("PT1S");
    ASSERT_EQ(Subscribe, 1);
    std::string renewed = Manager(path, "Renew><m:TerminationTime>PT1S</m:TerminationTime>");
    EXPECT_NE(renewed.find("<wsnt:RenewResponse><wsnt:CurrentTime>"), std::string::npos) << renewed;
    sleep(2);
    onvif_kit_timer();
    EXPECT_EQ(Subscribe, 0);
    EXPECT_NE(Manager(path, "Renew><m:TerminationTime>PT10S</m:TerminationTime>").find("ter:ResourceUnknown"),
              std::string::npos);
}

TEST_F(OnvifEvents, SubscriptionRequestsAreChecked)
{
    EXPECT_NE(Post(Soap("", "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"/>"))
                  .body.find("ter:NotAuthorized"),
              std::string::npos);
    std::string bad =
        Post(Soap(kLogin, "<n:Subscribe xmlns:n=\"http://docs.oasis-open.org/wsn/b-2\"><n:ConsumerReference>"
                          "<a:Address xmlns:a=\"http://www.w3.org/2005/08/addressing\">file:///etc/passwd"
                          "</a:Address></n:ConsumerReference></n:Subscribe>"))
            .body;
    EXPECT_NE(bad.find("env:Sender"), std::string::npos) << bad;
    EXPECT_EQ(Subscribe, 0);
    std::string soon = Post(Soap(kLogin, "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/"
                                         "events/wsdl\"><tev:InitialTerminationTime>soon</tev:InitialTerminationTime>"
                                         "</tev:CreatePullPointSubscription>"))
                           .body;
    EXPECT_NE(soon.find("ter:InvalidTerminationTime"), std::string::npos) << soon;
    EXPECT_EQ(Subscribe, 0) << "an unreadable termination time creates nothing";
    for (int i = 0; i < 8; i++)
        CreatePullPoint();
    std::string full = Post(Soap(kLogin, "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/"
                                         "events/wsdl\"/>"))
                           .body;
    EXPECT_NE(full.find("ter:OutofResources"), std::string::npos);
}

std::string SubscribeTo(const std::string &consumer)
{
    return "<n:Subscribe xmlns:n=\"http://docs.oasis-open.org/wsn/b-2\"><n:ConsumerReference><a:Address "
           "xmlns:a=\"http://www.w3.org/2005/08/addressing\">" +
           consumer + "</a:Address></n:ConsumerReference></n:Subscribe>";
}

TEST_F(OnvifEvents, APushSubscriberGetsTheNotifyAtItsAddress)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string r = Post(Soap(kLogin, SubscribeTo("http://" + host + "/onvif/notify?c=1"))).body;
    ASSERT_NE(r.find("SubscribeResponse"), std::string::npos) << r;
    OnvifNotifyMessage m = Motion();
    ASSERT_EQ(onvif_kit_notify(&m), 0);
    pollfd p{ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no Notify came";
    int c = accept(ls, nullptr, nullptr);
    close(ls);
    ASSERT_GE(c, 0);
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = Drain(c); // the sender closes after the request
    close(c);
    EXPECT_EQ(req.rfind("POST /onvif/notify?c=1 HTTP/1.1\r\nHost: " + host + "\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("<wsnt:Notify><wsnt:NotificationMessage>"), std::string::npos) << req;
}

// A consumer address the Notify POST cannot go to as written (a request
// line broken by spaces or line ends, no port, a port no socket has, a host
// name, which the service does not look up) is refused at Subscribe.
class BadConsumer : public OnvifEvents, public ::testing::WithParamInterface<const char *> {};

TEST_P(BadConsumer, IsRefusedAndCreatesNothing)
{
    std::string r = Post(Soap(kLogin, SubscribeTo(GetParam()))).body;
    EXPECT_NE(r.find("env:Sender"), std::string::npos) << r;
    EXPECT_EQ(Subscribe, 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BadConsumer,
                         ::testing::Values("http://192.0.2.9:8080/n HTTP/1.1&#13;&#10;X-Injected: 1",
                                           "http://192.0.2.9:8080/n&#10;", "http://192.0.2.9:/n",
                                           "http://192.0.2.9:70000/n", "http://192.0.2.9:0/n",
                                           "http://cam.example.com/n", "http:///n", "file:///etc/passwd"));

// What no XML request can carry but a caller of the parser could: a NUL
// inside the host, which inet_pton would stop at.
TEST(PushTarget, ANulInTheAddressIsRefused)
{
    PushTarget t;
    EXPECT_TRUE(ParsePushTarget("http://192.168.1.5:8080/n", &t));
    EXPECT_FALSE(ParsePushTarget(std::string("http://192.168.1.5\0:8080/n", 26), &t));
    EXPECT_FALSE(ParsePushTarget(std::string("http://192.168.1.5:8080/n\0x", 27), &t));
}

// The service's message loop held up (a motion pair sleeps 2 s, so a loop
// that sends one on every timer message falls behind the 1 s timer) finds
// at most one timer message queued before the next request: timer messages
// do not pile up ahead of the clients for as long as the loop stays behind.
int g_timersBeforeRequest = -1;
std::mutex g_holdMu;
std::condition_variable g_holdCv;
bool g_held = true;

int HeldUpTask()
{
    // Held up while several timer ticks and then a request come in.
    {
        std::unique_lock<std::mutex> lock(g_holdMu);
        g_holdCv.wait(lock, [] { return !g_held; });
    }
    int timers = 0;
    return OnvifMessageLoop([&timers](int type) {
        if (type == ONVIF_MSG_TIMER)
            timers++;
        else if (type == ONVIF_MSG_HTTP && g_timersBeforeRequest < 0)
            g_timersBeforeRequest = timers;
    });
}

TEST_F(OnvifRequest, HeldUpLoopFindsOneTimerMessageAheadOfTheNextRequest)
{
    g_steps.task = HeldUpTask;
    g_steps.configure = [](OnvifConfig *c) {
        c->servers[0] = OnvifServerEntry{"127.0.0.1", 8000};
        c->server_num = 1;
    };
    // The child's results beside the loop's count: 255 no start, 252 fewer
    // than three ticks, 251 no request queued, 250 no connection.
    int timers = RunInOwnNetns([] {
        std::string root = MakeSandbox();
        setenv("CAMAPP_ROOT", root.c_str(), 1);
        if (onvif_start() != 0)
            return 255;
        // The request after three timer ticks, let through to the loop once
        // it waits in the queue.
        if (!WaitUntil([] { return onvif_kit_timer_ticks() >= 3; }))
            return 252;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char req[] = "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || write(fd, req, sizeof req - 1) < 0)
            return 250;
        if (!WaitUntil([] { return onvif_kit_queued(ONVIF_MSG_HTTP) == 1; }))
            return 251;
        {
            std::lock_guard<std::mutex> lock(g_holdMu);
            g_held = false;
        }
        g_holdCv.notify_all();
        char reply[512];
        while (read(fd, reply, sizeof reply) > 0) {
        }
        close(fd);
        onvif_stop();
        RemoveSandbox(root);
        return g_timersBeforeRequest;
    });
    ASSERT_GE(timers, 0);
    EXPECT_LE(timers, 1);
}

// Two threads start and stop the service at once, as the network supervisor
// and an update's pause do: each call finds it wholly started or wholly
// stopped, and it ends stopped with its port free.
TEST_F(OnvifRequest, StartAndStopFromTwoThreadsTakeTurns)
{
    g_steps.task = OnvifMessageLoop;
    g_steps.configure = [](OnvifConfig *c) {
        c->servers[0] = OnvifServerEntry{"127.0.0.1", 8000};
        c->server_num = 1;
    };
    int status = RunInOwnNetns([] {
        std::string root = MakeSandbox();
        setenv("CAMAPP_ROOT", root.c_str(), 1);
        auto churn = [] {
            for (int i = 0; i < 10; i++) {
                onvif_start();
                onvif_stop();
            }
        };
        std::thread other(churn);
        churn();
        other.join();
        int port = onvif_kit_port();
        int started = onvif_start();
        int stopped = onvif_stop();
        RemoveSandbox(root);
        return port == 0 && started == 0 && stopped == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// --- Each request's deadline and the places of the readers ---

// The service as OnvifMessageLoop runs it on 127.0.0.1:8000, with the login
// (admin, s3cret) asked for or not; in the child of RunInOwnNetns. -> the sandbox root, "" when
// it did not start.
bool g_openService = false;
int g_places = 0;

// places: as many reading places, 0 for the default.
std::string StartQuietService(bool open, int places = 0)
{
    g_openService = open;
    g_places = places;
    g_steps.task = OnvifMessageLoop;
    g_steps.configure = [](OnvifConfig *c) {
        c->servers[0] = OnvifServerEntry{"127.0.0.1", 8000};
        c->server_num = 1;
        if (g_places > 0)
            c->http_max_users = g_places;
        c->need_auth = g_openService ? 0 : 1;
        c->users[0] = OnvifUser{"admin", "s3cret", ONVIF_USER_ADMIN};
        c->user_num = 1;
    };
    std::string root = MakeSandbox();
    setenv("CAMAPP_ROOT", root.c_str(), 1);
    if (onvif_start() != 0) {
        RemoveSandbox(root);
        return "";
    }
    return root;
}

void StopService(const std::string &root)
{
    onvif_stop();
    RemoveSandbox(root);
}

// Connects from `from` and sends `first`, again every 100 ms while the
// service turns the connection away (no place can be made for it), until it gives the connection a place by shutting
// one of `others` (entries of -1 are skipped): the connection, with the index of the one shut in *shut; -1 when that
// does not happen within 10 s.
int Admitted(const char *from, const std::string &first, const std::vector<int> &others, size_t *shut)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ConnectFrom(from, 8000);
        if (fd < 0 || send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
            close(fd);
            return -1;
        }
        std::vector<pollfd> p;
        for (int o : others)
            p.push_back(pollfd{o, POLLIN, 0});
        p.push_back(pollfd{fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 5000) > 0) {
            for (size_t i = 0; i < others.size(); i++)
                if (p[i].revents != 0) {
                    *shut = i;
                    return fd;
                }
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

// A request whose bytes trickle in, one every 150 ms as a slow attacker sends
// them, is cut with 408 at the deadline counted from its accept (the whole
// request would have come in after about a minute).
TEST_F(OnvifRequest, ATricklingRequestIsCutAtItsDeadline)
{
    int status = RunInOwnNetns([] {
        g_requestDeadlineMs = 1000;
        std::string root = StartQuietService(false);
        if (root.empty())
            return 10;
        int fd = ConnectFrom("127.0.0.1", 8000);
        auto start = std::chrono::steady_clock::now();
        const std::string request = TimeRequest();
        std::string reply;
        for (size_t i = 0; i < request.size() && reply.empty(); i++) {
            if (write(fd, &request[i], 1) != 1)
                break;
            reply = ReadUntilClosed(fd, 150);
        }
        auto took = std::chrono::steady_clock::now() - start;
        close(fd);
        StopService(root);
        if (reply.compare(0, 13, "HTTP/1.1 408 ") != 0)
            return 11; // answered only once whole (200), or never
        // The deadline counts from the accept, which may come a little
        // before connect() returns here.
        return took >= std::chrono::milliseconds(900) ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11: not cut with 408, 12: cut well before its deadline";
}

// One source opening as many connections as there are places, each with a
// request it never ends, holds its share of them and no more: each of its
// connections beyond its share takes the place of its own oldest, and the
// owner from another address is answered at once, taking nobody's place.
// Here the deadline is long, so only the sharing of the places can let the
// owner in.
TEST_F(OnvifRequest, OneSourceHoldingEveryPlaceLocksNoOtherOut)
{
    int status = RunInOwnNetns([] {
        g_requestDeadlineMs = 60000;
        std::string root = StartQuietService(false, 16);
        if (root.empty())
            return 10;
        std::vector<int> stranger;
        for (int i = 0; i < g_cfg.http_max_users; i++) {
            stranger.push_back(ConnectFrom("127.0.0.2", 8000));
            if (stranger.back() < 0 || write(stranger.back(), "POST / HTTP/1.1\r\n", 17) != 17)
                return 11;
        }
        // Its own oldest were closed as the later ones came in.
        std::vector<bool> closed;
        for (int fd : stranger) {
            pollfd p{fd, POLLIN, 0};
            char b;
            closed.push_back(poll(&p, 1, 2000) == 1 && read(fd, &b, 1) <= 0); // closed, or reset unread
        }
        int owner = ConnectFrom("127.0.0.1", 8000);
        const std::string request = TimeRequest();
        std::string reply;
        if (owner >= 0 &&
            send(owner, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
            reply = ReadUntilClosed(owner, 15000);
        int open = 0;
        for (int fd : stranger) {
            pollfd p{fd, POLLIN, 0};
            open += poll(&p, 1, 0) == 0 ? 1 : 0;
            close(fd);
        }
        close(owner);
        StopService(root);
        if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0)
            return 13;
        for (size_t i = 0; i < closed.size(); i++)
            if (closed[i] != (i + kReadersPerSource < closed.size()))
                return 14;
        return open == kReadersPerSource ? 0 : 15;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11: no connection, 13: the owner was not answered, 14: not the "
                            "source's oldest given up, 15: the owner took a place of the source's share";
}

// Slow senders from as many addresses as there are places hold them all, one
// each; the owner, whose address sorts before theirs, takes the place of the
// one read longest and sends half its request. A newcomer from yet another
// address then takes the place of the next oldest, never the owner's
// request in flight, which is answered once whole.
TEST_F(OnvifRequest, ANewcomerTakesTheOldestPlaceNeverARequestInFlight)
{
    int status = RunInOwnNetns([] {
        g_requestDeadlineMs = 60000;
        std::string root = StartQuietService(true, 16);
        if (root.empty())
            return 10;
        std::vector<int> stranger;
        for (int i = 0; i < g_cfg.http_max_users; i++) {
            std::string from = "127.0.0." + std::to_string(2 + i);
            stranger.push_back(ConnectFrom(from, 8000));
            if (stranger.back() < 0 || write(stranger.back(), "POST / HTTP/1.1\r\n", 17) != 17)
                return 11;
        }
        const std::string request = TimeRequest();
        const size_t half = request.size() / 2;
        size_t first = 0, second = 0;
        int owner = Admitted("127.0.0.1", request.substr(0, half), stranger, &first);
        if (owner < 0)
            return 12;
        stranger[first] = -1;
        std::vector<int> watched = stranger;
        watched.push_back(owner);
        const std::string newcomerFrom = "127.0.0." + std::to_string(2 + g_cfg.http_max_users);
        int newcomer = Admitted(newcomerFrom.c_str(), "POST / HTTP/1.1\r\n", watched, &second);
        if (newcomer < 0)
            return 13;
        std::string reply;
        if (second != watched.size() - 1 && send(owner, request.data() + half, request.size() - half, MSG_NOSIGNAL) ==
                                                static_cast<ssize_t>(request.size() - half))
            reply = ReadUntilClosed(owner, 15000);
        for (int fd : stranger)
            if (fd >= 0)
                close(fd);
        close(owner);
        close(newcomer);
        StopService(root);
        if (second == watched.size() - 1 || reply.compare(0, 13, "HTTP/1.1 200 ") != 0)
            return 14;
        return first == 0 && second == 1 ? 0 : 15;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11: no connection, 12/13: no place given, 14: the owner's request was "
                            "cut, 15: not the oldest places given up";
}

// CPU time of the process's threads but the caller's, in milliseconds.
double OtherThreadsCpuMs()
{
    timespec process{}, self{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
    return (process.tv_sec - self.tv_sec) * 1e3 + (process.tv_nsec - self.tv_nsec) / 1e6;
}

// With the process out of descriptors the service cannot take a connection:
// it stops taking them for a moment rather than spin on the waiting one (a
// spinning thread burns about all of a core's time meanwhile; under load it
// gets less, never more), and takes and answers it once descriptors are
// free again.
TEST_F(OnvifRequest, AClientWaitingWhileOutOfDescriptorsIsServedOnceSomeAreFree)
{
    int status = RunInOwnNetns([] {
        std::string root = StartQuietService(true);
        if (root.empty())
            return 10;
        // Every thread of the service running first (one request answered,
        // one timer tick): a thread's start may need a descriptor (the
        // sanitizers' checks read the process's maps).
        const std::string request = TimeRequest();
        int first = ConnectFrom("127.0.0.1", 8000);
        if (first < 0 ||
            send(first, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            ReadUntilClosed(first, 10000).compare(0, 13, "HTTP/1.1 200 ") != 0 ||
            !WaitUntil([] { return onvif_kit_timer_ticks() >= 1; }))
            return 10;
        close(first);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Every descriptor taken, up to a bound a little above those open.
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        rlimit low = was;
        low.rlim_cur = static_cast<rlim_t>(client) + 64;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> spent;
        for (int fd; (fd = dup(client)) >= 0;)
            spent.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8000);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (errno != EMFILE || connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
            send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 11;
        // Meanwhile, for a second, the service tries to take it and cannot.
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = OtherThreadsCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = OtherThreadsCpuMs() - cpuBefore;
        const double window =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (int fd : spent)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &was);
        const std::string reply = ReadUntilClosed(client, 10000);
        close(client);
        StopService(root);
        if (cpu > window / 4) {
            printf("the service's threads took %.0f ms of CPU in %.0f ms out of descriptors\n", cpu, window);
            return 12;
        }
        return reply.compare(0, 13, "HTTP/1.1 200 ") == 0 ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "10: not started or not answered at first, 11: descriptors not spent or no connection, "
                            "12: spun while out of descriptors, 13: not answered once descriptors were free";
}

// A start that could take connections but not wait on them (the listener
// took the process's last descriptor) says it failed, and holds no port.
TEST_F(OnvifRequest, AStartThatCannotWaitOnItsClientsFails)
{
    int status = RunInOwnNetns([] {
        g_steps.configure = [](OnvifConfig *c) {
            c->servers[0] = OnvifServerEntry{"127.0.0.1", 8000};
            c->server_num = 1;
            c->discoverable = 0;
        };
        std::string root = MakeSandbox();
        setenv("CAMAPP_ROOT", root.c_str(), 1);
        // Every descriptor but one taken, up to a bound a little above those
        // open.
        int spare = dup(0);
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        rlimit low = was;
        low.rlim_cur = static_cast<rlim_t>(spare) + 64;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> spent;
        for (int fd; (fd = dup(spare)) >= 0;)
            spent.push_back(fd);
        close(spare);
        const int started = onvif_start();
        for (int fd : spent)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &was);
        if (started == 0) {
            onvif_stop();
            RemoveSandbox(root);
            return 11;
        }
        const int listener = ListenTcp(8000);
        close(listener);
        RemoveSandbox(root);
        return listener >= 0 ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "11: said started, 12: the port stayed taken";
}

// A settings file's count of reading places outside 1..kMaxReadingPlaces is
// refused, keeping the count there was; one within is taken.
struct PlacesSetting {
    const char *text;
    int expect;
};

class PlacesFromTheFile : public ::testing::TestWithParam<PlacesSetting> {};

TEST_P(PlacesFromTheFile, OnlyACountWithinTheBoundIsTaken)
{
    const std::string root = MakeSandbox();
    const std::string path = root + "/onvif_config.xml";
    WriteFile(path, std::string("<config><http_max_users>") + GetParam().text + "</http_max_users></config>");
    OnvifConfig cfg;
    ConfigDefaults(&cfg);
    ConfigLoad(path.c_str(), &cfg);
    RemoveSandbox(root);
    EXPECT_EQ(cfg.http_max_users, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Counts, PlacesFromTheFile,
                         ::testing::Values(PlacesSetting{"16", 16}, PlacesSetting{"65536", 65536},
                                           PlacesSetting{"65537", 512}, PlacesSetting{"2000000000", 512},
                                           PlacesSetting{"0", 512}, PlacesSetting{"-5", 512}));

// The owner's snapshot logins through a flood: curl --digest (a real peer)
// from 127.0.0.1 takes a challenge and answers it, twelve times, while a
// stranger on 127.0.0.2 sends anonymous GETs from three threads as fast as
// the service answers them (some thousands of challenges a second; with a
// table of nonces it pushed out the owner's about every other time). Each of
// the owner's logins is taken.
TEST_F(OnvifRequest, TheOwnersDigestLoginHoldsThroughAFloodOfGets)
{
    int status = RunInOwnNetns([] {
        std::string root = StartQuietService(false);
        if (root.empty())
            return 10;
        std::atomic<bool> flooding{true};
        std::atomic<int> challenged{0};
        std::vector<std::thread> stranger;
        for (int i = 0; i < 3; i++)
            stranger.emplace_back([&] {
                const char get[] = "GET /onvif/snapshot?profile=1 HTTP/1.1\r\n\r\n";
                while (flooding) {
                    int fd = ConnectFrom("127.0.0.2", 8000);
                    if (fd >= 0 && send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == sizeof get - 1 &&
                        ReadUntilClosed(fd, 5000).compare(0, 13, "HTTP/1.1 401 ") == 0)
                        challenged++;
                    close(fd);
                }
            });
        bool flowing = WaitUntil([&] { return challenged >= 200; });
        const int first = challenged;
        auto start = std::chrono::steady_clock::now();
        int taken = 0;
        for (int i = 0; i < 12 && flowing; i++)
            taken += RunCapture("curl -s --digest -u admin:s3cret --interface 127.0.0.1 -o /dev/null -w '%{http_code}' "
                                "'http://127.0.0.1:8000/onvif/snapshot?profile=1'") == "200"
                         ? 1
                         : 0;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int during = challenged - first;
        flooding = false;
        for (std::thread &t : stranger)
            t.join();
        StopService(root);
        printf("owner's logins taken: %d of 12; stranger's GETs meanwhile: %d in %.2f s\n", taken, during, took);
        if (!flowing)
            return 11;
        return taken == 12 ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11: the stranger's GETs were not answered, 12: an owner's login "
                            "was refused";
}

// Strangers on `addresses` addresses of 127.77.0.0/16 while the owner, on
// 127.88.0.1, asks ten times: each of the owner's requests is answered.
//  - Dribble: four connections from each address that send a request's
//    first line and no more, each reconnecting at once when the service
//    closes it (more connections than places, held as long as the request
//    deadline lets them); the owner asks GetSystemDateAndTime.
//  - Snapshots: 32 connections at a time of anonymous snapshot GETs, each
//    from the next address, reconnecting once answered; the owner takes
//    snapshots with curl --digest (two requests each).
struct CrowdCase {
    const char *name;
    int addresses;
    bool dribble;
};

class Crowd : public OnvifRequest, public ::testing::WithParamInterface<CrowdCase> {};

std::string CrowdAddress(int i) { return "127.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

TEST_P(Crowd, TheOwnersRequestsAreServed)
{
    int status = RunInOwnNetns([] {
        const CrowdCase &c = GetParam();
        std::string root = StartQuietService(false);
        if (root.empty())
            return 10;
        std::atomic<bool> stop{false};
        std::atomic<int> strangers{0};
        std::vector<std::thread> crowd;
        if (c.dribble)
            crowd.emplace_back([&] {
                HoldConnections(
                    4 * c.addresses, [&](int i) { return ConnectFrom(CrowdAddress(i % c.addresses), 8000); },
                    "POST /onvif/device_service HTTP/1.1\r\n", stop, &strangers);
            });
        else
            for (int t = 0; t < 32; t++)
                crowd.emplace_back([&, t] {
                    const char get[] = "GET /onvif/snapshot?profile=1 HTTP/1.1\r\n\r\n";
                    for (int i = t; !stop; i += 32) {
                        int fd = ConnectFrom(CrowdAddress(i % c.addresses), 8000);
                        if (fd >= 0 && send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == sizeof get - 1 &&
                            ReadUntilClosed(fd, 5000).compare(0, 13, "HTTP/1.1 401 ") == 0)
                            strangers++;
                        close(fd);
                    }
                });
        // The crowd at full strength: connections given up for others, or
        // the GETs flowing.
        const bool crowded = WaitUntil([&] { return strangers >= 500; });
        const int before = strangers;
        auto start = std::chrono::steady_clock::now();
        int served = 0;
        for (int i = 0; i < 10; i++) {
            if (c.dribble) {
                int fd = ConnectFrom("127.88.0.1", 8000);
                const std::string request = TimeRequest();
                if (fd >= 0 &&
                    send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                    ReadUntilClosed(fd, 10000).compare(0, 13, "HTTP/1.1 200 ") == 0)
                    served++;
                close(fd);
            } else
                served +=
                    RunCapture("curl -s --max-time 10 --digest -u admin:s3cret --interface 127.88.0.1 -o "
                               "/dev/null -w '%{http_code}' 'http://127.0.0.1:8000/onvif/snapshot?profile=1'") == "200"
                        ? 1
                        : 0;
        }
        const int during = strangers - before;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        for (std::thread &t : crowd)
            t.join();
        StopService(root);
        printf("crowd %s: addresses=%d owner_served=%d/10 seconds=%.1f stranger_%s=%d\n", c.name, c.addresses, served,
               took, c.dribble ? "reconnects" : "gets", during);
        if (served != 10)
            return 12;
        return crowded ? 0 : 11;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11: the strangers' connections were not served or given up, 12: an "
                            "owner's request was not served";
}

INSTANTIATE_TEST_SUITE_P(Cases, Crowd,
                         testing::Values(CrowdCase{"Dribble", 300, true}, CrowdCase{"Snapshots", 300, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A client that never takes its reply (a large snapshot) holds up the
// service's loop only until the reply's deadline: the next client is
// answered.
TEST_F(OnvifRequest, AReplyNobodyTakesHoldsNoOtherClientUp)
{
    int status = RunInOwnNetns([] {
        g_replyDeadlineMs = 1000;
        g_snapshotBytes = 16 << 20;
        std::string root = StartQuietService(true);
        if (root.empty())
            return 10;
        int sleeper = ConnectFrom("127.0.0.1", 8000, "127.0.0.1", 4096);
        const char get[] = "GET /onvif/snapshot?profile=1 HTTP/1.1\r\n\r\n";
        if (sleeper < 0 || write(sleeper, get, sizeof get - 1) != sizeof get - 1)
            return 11;
        int next = ConnectFrom("127.0.0.1", 8000);
        const std::string request = TimeRequest();
        if (next < 0 || write(next, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return 12;
        // Without the reply's deadline the next client waits for ever; with
        // it, as long as the 16 MB reply takes to build, which under the
        // sanitizers on a loaded machine took more than 15 s: a safety net.
        std::string reply = ReadUntilClosed(next, 60000);
        close(sleeper);
        close(next);
        StopService(root);
        return reply.compare(0, 13, "HTTP/1.1 200 ") == 0 ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "10: not started, 11/12: no connection, 13: the next client was not answered";
}

} // namespace
