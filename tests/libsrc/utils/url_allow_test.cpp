#include <gtest/gtest.h>

#include "url_allow.h"

namespace {

struct AllowCase {
    const char *url;
    const char *scheme;
    int allowed;
};

void PrintTo(const AllowCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.url) << " as " << c.scheme; }

constexpr const char *kPatterns = "*.amazonaws.com, .storage.example 127.0.0.1";

class UrlAllowTest : public ::testing::TestWithParam<AllowCase> {};

TEST_P(UrlAllowTest, HostAndSchemeDecide)
{
    const AllowCase &c = GetParam();
    EXPECT_EQ(UrlHostAllowed(c.url, c.scheme, kPatterns), c.allowed) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlAllowTest,
    ::testing::Values(
        AllowCase{"https://bucket.s3.amazonaws.com/a?x=1", "https", 1},
        AllowCase{"HTTPS://Bucket.S3.AmazonAWS.com/a", "https", 1},
        AllowCase{"https://a.storage.example:8443/p", "https", 1}, AllowCase{"https://127.0.0.1:4443/put", "https", 1},
        AllowCase{"rtsp://127.0.0.1/live", "rtsp", 1},
        // a suffix pattern admits hosts below it, not the bare name or look-alikes
        AllowCase{"https://amazonaws.com/", "https", 0}, AllowCase{"https://evilamazonaws.com/", "https", 0},
        AllowCase{"https://s3.amazonaws.com.evil.net/", "https", 0}, AllowCase{"https://127.0.0.10/", "https", 0},
        // wrong scheme, user information, odd hosts
        AllowCase{"http://bucket.s3.amazonaws.com/", "https", 0}, AllowCase{"rtsp://127.0.0.1/live", "https", 0},
        AllowCase{"https://evil.net@bucket.s3.amazonaws.com/", "https", 0},
        AllowCase{"https://bucket.s3.amazonaws.com@evil.net/", "https", 0}, AllowCase{"https:///path", "https", 0},
        AllowCase{"https://bucket.s3.amazonaws.com./", "https", 0},
        AllowCase{"https://bu%63ket.s3.amazonaws.com/", "https", 0}, AllowCase{"https", "https", 0},
        // an allowed host does not excuse a malformed rest: a line break would
        // end the RTSP push's request line, a bad port never connects
        AllowCase{"rtsp://127.0.0.1:554/live\r\nX-Injected: 1", "rtsp", 0},
        AllowCase{"rtsp://127.0.0.1/live stream", "rtsp", 0}, AllowCase{"https://127.0.0.1:0/put", "https", 0},
        AllowCase{"https://127.0.0.1:44a/put", "https", 0}));

TEST(UrlAllow, EmptyPatternsAndNullsAdmitNothing)
{
    EXPECT_EQ(UrlHostAllowed("https://127.0.0.1/", "https", ""), 0);
    EXPECT_EQ(UrlHostAllowed("https://127.0.0.1/", "https", " , "), 0);
    EXPECT_EQ(UrlHostAllowed(nullptr, "https", kPatterns), 0);
    EXPECT_EQ(UrlHostAllowed("https://127.0.0.1/", "https", nullptr), 0);
}

struct LogCase {
    const char *url;
    const char *logged;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.url); }

class UrlForLogTest : public ::testing::TestWithParam<LogCase> {};

// What a log line may show of an address: where it leads, never what
// proves the camera to the server or opens a door of the user's (tokens in
// a query or a path, signatures, a password).
TEST_P(UrlForLogTest, KeepsOnlySchemeHostAndPort) { EXPECT_EQ(UrlForLog(GetParam().url), GetParam().logged); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlForLogTest,
    ::testing::Values(LogCase{"https://push.example/alarm?token=8fQ2x&event_type=65&n_time=1",
                              "https://push.example/..."},
                      LogCase{"https://b.s3.example/k/1.jpg?X-Amz-Credential=AK%2F1&X-Amz-Signature=9a0f#frag",
                              "https://b.s3.example/..."},
                      LogCase{"rtsp://user:pa55@10.0.0.9:554/live?flag&k=", "rtsp://10.0.0.9:554/..."},
                      LogCase{"https://hooks.example/services/T000/B000/XXXXSECRET", "https://hooks.example/..."},
                      LogCase{"https://api.telegram.example/bot123456:ABCsecretTOKEN/sendMessage",
                              "https://api.telegram.example/..."},
                      LogCase{"https://push.example/notify?AbCdEf0123456789SECRET", "https://push.example/..."},
                      LogCase{"https://push.example?token=1", "https://push.example/..."},
                      LogCase{"https://push.example#AbCdEf0123456789SECRET", "https://push.example/..."},
                      LogCase{"https://user:pw@push.example", "https://push.example"},
                      LogCase{"https://push.example/", "https://push.example/"},
                      LogCase{"https://push.example", "https://push.example"},
                      // a scheme counts at the start only: one in a query is no reason to keep the rest
                      LogCase{"h.example/hook?token=SECRET&next=https://x.example/", "..."},
                      LogCase{"token=SECRET&next=https://x.example/", "..."},
                      // a password holding '/', '?', '#' or '@' of its own: nothing of it, nor the user
                      LogCase{"https://user:pa/ss@h.example/p", "https://h.example/..."},
                      LogCase{"https://user:pa?ss@h.example/p", "https://h.example/..."},
                      LogCase{"https://user:pa#ss@h.example", "https://h.example"},
                      LogCase{"https://user:p@ss@h.example:8443/x", "https://h.example:8443/..."},
                      LogCase{"https://user:secret", "https://..."},
                      // an '@' with a host's form on both sides: either may be a secret
                      LogCase{"https://admin:1234/x@h.example/p", "https://..."},
                      LogCase{"https://h.example/p?k=SECRET@x.example", "https://..."},
                      // the named host without a host's form: an '@' further on is a query's or a path's
                      LogCase{"https://h.example:/p?u=x@TOKEN", "https://..."},
                      LogCase{"https://m\xC3\xBCller.example/p?mail=a@SECRET", "https://..."},
                      LogCase{"https://h.example:123456/p?mail=a@SECRET", "https://..."},
                      LogCase{"http://[fe80::1%25eth0]/p?mail=a@SECRET", "http://..."},
                      LogCase{"https://u:pw@h.example:/p?mail=a@SECRET", "https://..."},
                      LogCase{"https://?mail=a@SECRET", "https://..."},
                      // IPv6 literals, with and without user information
                      LogCase{"http://[fe80::1]:8080/onvif/device_service", "http://[fe80::1]:8080/..."},
                      LogCase{"rtsp://admin:pw@[2001:db8::7]:554/live", "rtsp://[2001:db8::7]:554/..."},
                      // no scheme: a field meant for an address may hold a bare token or key
                      LogCase{"zqTOKEN123", "..."}, LogCase{"sk-zq9f8e7d", "..."}, LogCase{"zqabc:1234", "..."},
                      LogCase{"10.0.0.9:554/live?k=SECRET", "..."}, LogCase{"s3.region.example", "..."},
                      LogCase{"://h.example/p", "..."}, LogCase{"https://", "https://"}, LogCase{"", ""},
                      LogCase{nullptr, ""}));

struct FormCase {
    const char *url;
    const char *scheme;
    int wellFormed;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.url) << " as " << c.scheme; }

class UrlFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(UrlFormTest, SchemeHostPortAndCharacters)
{
    EXPECT_EQ(UrlWellFormed(GetParam().url, GetParam().scheme), GetParam().wellFormed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlFormTest,
    ::testing::Values(FormCase{"https://cloud.example.com/token?id=1", "https", 1},
                      FormCase{"HTTPS://cloud.example.com", "https", 1},
                      FormCase{"https://10.0.0.2:8443/post", "https", 1},
                      FormCase{"rtsp://push.example.com:554/live/1", "rtsp", 1},
                      FormCase{"http://cloud.example.com/token", "https", 0}, FormCase{"https:///token", "https", 0},
                      FormCase{"https://", "https", 0}, FormCase{"https://:443/x", "https", 0},
                      FormCase{"https://host:/x", "https", 0}, FormCase{"https://host:0/x", "https", 0},
                      FormCase{"https://host:65536/x", "https", 0}, FormCase{"https://host:44a/x", "https", 0},
                      FormCase{"https://user:pw@host/x", "https", 0}, FormCase{"https://host/a b", "https", 0},
                      FormCase{"https://host/a\nb", "https", 0}, FormCase{"https://host/x'", "https", 0},
                      FormCase{"https://host/x\\y", "https", 0}, FormCase{"https://ho;st/x", "https", 0},
                      FormCase{"rtsp://push.example.com/live", "https", 0},
                      FormCase{"rtspx://push.example.com/live", "rtsp", 0}, FormCase{nullptr, "https", 0}));

} // namespace
