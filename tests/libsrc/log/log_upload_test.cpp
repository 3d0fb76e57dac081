/*
 * Tests the log upload from its text helpers up to whole transfers: base64, the token built from a
 * UID, pulling a string out of JSON text and turning UTF-8 into code points, then the HTTP steps.
 * UploadTest runs an HttpStub in place of the cloud: a GET is answered with urlReply, which may
 * name the upload address, and other requests with putStatus. Tests set these two fields before
 * calling the code, then read stub->requests() to see what was really sent.
 */
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "app_log.h"
#include "http_stub.h"
#include "log_upload.h"
#include "stdout_capture.h"
#include "test_support.h"

namespace {

// Collects six bits per character and emits a byte as soon as eight are waiting. "Zg==" gives 25
// and 32, twelve bits: the top eight are 0x66, 'f', and the last four are dropped at the '='.
std::string Base64Decode(const std::string &in)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        size_t v = alphabet.find(c);
        if (v == std::string::npos)
            return "<bad>";
        // Old bits run off the top of acc, which does no harm: unsigned overflow is defined and
        // only the lowest bits are read.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string UrlDecode(const std::string &in)
{
    int n = 0;
    char *raw = curl_easy_unescape(nullptr, in.c_str(), static_cast<int>(in.size()), &n);
    // The length comes from n, so a decoded zero byte would not cut the string short; raw is
    // libcurl's memory and goes back through curl_free.
    std::string out(raw, n);
    curl_free(raw);
    return out;
}

} // namespace

TEST(LogUpload, Base64MatchesTheRfcVectors)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [in, want] : cases) {
        char buf[16];
        snprintf(buf, sizeof buf, "%s", in);
        ASSERT_EQ(b64encode(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, want) << in;
    }
    // Encoding is done in place. "foobar" becomes eight characters plus the terminator, nine
    // bytes, so eight are refused and the text stays as it was.
    char small[8] = "foobar";
    EXPECT_EQ(b64encode(small, sizeof small), -1);
    EXPECT_STREQ(small, "foobar");
}

TEST(LogUpload, TokenWrapsTheUidInRandomPrintables)
{
    char token[128] = "CAM-0123456789AB";
    ASSERT_EQ(encodeuid(token, sizeof token), 0);
    std::string inner = Base64Decode(token);
    // The 16 UID characters encode to 24, and two random ones go on each side; those 28 are
    // encoded once more, which Base64Decode undoes.
    ASSERT_EQ(inner.size(), 2 + 24 + 2u);
    EXPECT_EQ(inner.substr(2, 24), "Q0FNLTAxMjM0NTY3ODlBQg==");
    for (char c : inner.substr(0, 2) + inner.substr(26))
        EXPECT_TRUE(c >= 33 && c < 126);
    // Long UIDs are cut to 49 characters before the second encoding.
    char longUid[128] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh";
    ASSERT_EQ(encodeuid(longUid, sizeof longUid), 0);
    // The 44 characters encode to 60 and the random four make 64, so the cut applies.
    EXPECT_EQ(Base64Decode(longUid).size(), 49u);
    char tiny[8] = "UID";
    EXPECT_EQ(encodeuid(tiny, sizeof tiny), -1);
}

// -1 means the key is absent, -2 that the closing quote is missing, -3 that the value did not fit:
// with outLen 5 the output still gets four characters and the terminator.
TEST(LogUpload, ExtractStringCases)
{
    const struct {
        const char *src;
        size_t outLen;
        int rc;
        const char *out;
    } cases[] = {
        {R"({"url": "http://h/p?a=1"})", 64, 0, "http://h/p?a=1"},
        {R"({"code": 200,"url":"x"})", 64, 0, "x"},
        {R"({"link": "http://h/"})", 64, -1, nullptr},
        {R"({"url": "http://h/)", 64, -2, nullptr},
        {R"({"url": "0123456789"})", 5, -3, "0123"},
    };
    for (const auto &c : cases) {
        char out[64] = "";
        EXPECT_EQ(Extract_String(c.src, strlen(c.src), "\"url\"", out, c.outLen), c.rc) << c.src;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.src;
        }
    }
}

TEST(LogUpload, Utf8CharactersBecomeCodePoints)
{
    char out[64] = "x=";
    // The text is appended to what out already holds, and the result is the total length: 2 for
    // "x=", 1 + 6 + 8 + 9 for the four characters, 1 for "!", 27 in all.
    EXPECT_EQ(utf_8_uri_encoded(out, sizeof out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80!", "&#", ";"), 27);
    EXPECT_STREQ(out, "x=a&#233;&#20013;&#128512;!");
    char small[8] = "";
    EXPECT_EQ(utf_8_uri_encoded(small, sizeof small, "\xE4\xB8\xAD", "&#", ";"), -1);
    EXPECT_EQ(utf_8_encoded_size(0x41), 1);
    // 0x80 is a continuation byte and cannot start a character, hence 0.
    EXPECT_EQ(utf_8_encoded_size(0x80), 0);
    EXPECT_EQ(utf_8_encoded_size(0xF9), 5);
    EXPECT_EQ(utf_8_encoded_size(0xFD), 6);
    char num[8];
    EXPECT_EQ(numStr(num, sizeof num, -42.9), 3);
    EXPECT_STREQ(num, "-42");
}

class UploadTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        // The handler reads urlReply and putStatus at each request, so a test can change them
        // between calls.
        stub = std::make_unique<HttpStub>([this](const HttpRequest &req) { return Answer(req); });
        LogUploadSetCloudBase(stub->base().c_str());
    }
    void TearDown() override
    {
        stub.reset();
        TempRoot::TearDown();
    }
    HttpReply Answer(const HttpRequest &req)
    {
        if (req.method == "GET")
            return {200, urlReply};
        return {putStatus, ""};
    }
    std::string urlReply;
    int putStatus = 200;
    std::unique_ptr<HttpStub> stub;
};

TEST_F(UploadTest, SmallBufferOrNoUidFailsWithoutTraffic)
{
    char buf[64];
    EXPECT_EQ(GetUploadUrl(buf, 10, "UID1"), -1);
    EXPECT_EQ(GetUploadUrl(buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(GetUploadUrl(nullptr, 64, "UID1"), -1);
    EXPECT_TRUE(stub->requests().empty());
}

TEST_F(UploadTest, UploadUrlRepliesByCase)
{
    const struct {
        std::string body;
        int rc;
        const char *url;
    } cases[] = {
        {R"({"code": 200, "url": "http://127.0.0.1/put/a"})", 0, "http://127.0.0.1/put/a"},
        {R"({"code": 404, "msg": "expired"})", 404, nullptr},
        {R"({"code": 403})", 403, nullptr},
        {R"({"code": 200})", -1, nullptr},
        {R"({"code": 200, "url": "http://127.0.0.1/put/a)", -2, nullptr},
        {std::string(600, ' ') + R"({"url": "x"})", -4, nullptr},
    };
    for (const auto &c : cases) {
        urlReply = c.body;
        char buf[512];
        StdoutCapture out(Path("/tmp/out.txt"));
        EXPECT_EQ(GetUploadUrl(buf, sizeof buf, "UID1"), c.rc) << c.body;
        if (c.url) {
            EXPECT_STREQ(buf, c.url);
        }
    }
    auto reqs = stub->requests();
    ASSERT_FALSE(reqs.empty());
    const std::string prefix = "/log/getUploadUrl?etk=";
    ASSERT_EQ(reqs[0].target.rfind(prefix, 0), 0u) << reqs[0].target;
    // The percent escapes must go before the base64 is decoded; dropping two random characters at
    // each end leaves the base64 of "UID1".
    std::string inner = Base64Decode(UrlDecode(reqs[0].target.substr(prefix.size())));
    EXPECT_EQ(inner.substr(2, inner.size() - 4), "VUlEMQ==");
}

TEST_F(UploadTest, UnreachableCloudGivesCurlsError)
{
    // The port has to be read while the stub still exists.
    int port = stub->port();
    stub.reset();  // nothing listens there now
    LogUploadSetCloudBase(("http://127.0.0.1:" + std::to_string(port)).c_str());
    char buf[512];
    StdoutCapture out(Path("/tmp/out.txt"));
    EXPECT_EQ(GetUploadUrl(buf, sizeof buf, "UID1"), CURLE_COULDNT_CONNECT);
    EXPECT_NE(out.Stop().find("GetUploadUrl curl fail ret = 7"), std::string::npos);
}

TEST_F(UploadTest, PostLogFileSendsEveryMatchingFile)
{
    urlReply = R"({"code": 200, "url": ")" + stub->base() + R"(/put/log"})";
    StdoutCapture out(Path("/tmp/out.txt"));
    ASSERT_EQ(OpenLog("/logs", "app.log", "UID7", 16, 0), 0);
    // A directory whose name also starts with the log's name must not be uploaded.
    std::filesystem::create_directories(Path("/logs/app.log.d"));
    std::ofstream(Path("/logs/app.log")) << "first log\n";
    std::ofstream(Path("/logs/app.log.0")) << "older log\n";
    std::ofstream(Path("/logs/other.txt")) << "not a log\n";
    EXPECT_EQ(PostLogFile(), 0);
    std::set<std::string> puts;
    for (const auto &r : stub->requests())
        if (r.method == "PUT") {
            EXPECT_EQ(r.target, "/put/log");
            puts.insert(r.body);
        }
    // Comparing sets keeps the check independent of the order in which the files are found.
    EXPECT_EQ(puts, (std::set<std::string>{"first log\n", "older log\n"}));
    EXPECT_EQ(FindLogFile("."), -1);
    EXPECT_EQ(FindLogFile(".."), -1);
    EXPECT_EQ(FindLogFile(Path("/missing").c_str()), -1);
    EXPECT_EQ(PostHttpReq(nullptr), -1);
    EXPECT_EQ(ReadLogFile(Path("/logs/none").c_str()), -1);
}

TEST_F(UploadTest, RefusedUploadIsAFailure)
{
    putStatus = 500;
    std::string url = stub->base() + "/put/x";
    StdoutCapture out(Path("/tmp/out.txt"));
    EXPECT_NE(UpLoad(5, "hello", url.c_str()), 0);
    putStatus = 200;
    EXPECT_EQ(UpLoad(5, "hello", url.c_str()), 0);
    auto reqs = stub->requests();
    // Exactly two requests: the refused upload was not sent a second time.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, "hello");
}
