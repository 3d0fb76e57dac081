#include <gtest/gtest.h>

#include "url_check.h"

namespace {

struct UrlCase {
    const char *url;
    const char *scheme;
    bool valid;
};

class UrlCheck : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlCheck, SchemeHostPortAndCharacters)
{
    EXPECT_EQ(UrlIsValid(GetParam().url, GetParam().scheme), GetParam().valid) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlCheck,
    ::testing::Values(
        UrlCase{"https://cloud.example.com/token?id=1", "https", true},
        UrlCase{"HTTPS://cloud.example.com", "https", true}, UrlCase{"https://10.0.0.2:8443/post", "https", true},
        UrlCase{"https://[fd00::1]:443/x", "https", true}, UrlCase{"rtsp://push.example.com:554/live/1", "rtsp", true},
        UrlCase{"http://cloud.example.com/token", "https", false}, UrlCase{"https:///token", "https", false},
        UrlCase{"https://", "https", false}, UrlCase{"https://:443/x", "https", false},
        UrlCase{"https://host:/x", "https", false}, UrlCase{"https://host:0/x", "https", false},
        UrlCase{"https://host:65536/x", "https", false}, UrlCase{"https://host:44a/x", "https", false},
        UrlCase{"https://user:pw@host/x", "https", false}, UrlCase{"https://host/a b", "https", false},
        UrlCase{"https://host/a\nb", "https", false}, UrlCase{"https://host/$(reboot)'", "https", false},
        UrlCase{"https://ho;st/x", "https", false}, UrlCase{"https://[fd00::1/x", "https", false},
        UrlCase{"rtsp://push.example.com/live", "https", false},
        UrlCase{"rtspx://push.example.com/live", "rtsp", false}));

} // namespace
