// Downloads by URL against a web server of the test's own on loopback (plain
// and TLS with a CA made for the run): what is installed, what is left
// behind, the result each failure gives, and the request on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Cfg_System.h"
#include "OTA_Upgrade.h"
#include "app_md5.h"
#include "cloud_peers.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A host part of 70 characters, and what of it the 64-byte buffer keeps.
constexpr const char *kLongUrl = "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/p";
// The 63 characters that, with the terminating zero, fill the 64-byte host buffer; the last 7 of
// the 70 in kLongUrl are dropped.
constexpr const char *kCutHost = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// 20010 bytes: 20000 times P, then the 10 characters of the tail.
const std::string kBody = std::string(20000, 'P') + "ackage end";

// Gives the digest as hex text, the form used both in the Content-MD5 header and in the name of
// the installed package.
std::string Md5Hex(const std::string &data)
{
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, data.data(), unsigned(data.size()));
    return MD5_FinalHex(&c);
}

// The announced length is separate from the body so that a case can promise more than it sends:
// TruncatedBody announces 20110 bytes and delivers 20010. With an empty md5 the Content-MD5 header
// is left out altogether.
std::string Ok(const std::string &body, const std::string &md5, size_t length)
{
    std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!md5.empty())
        h += "Content-MD5: " + md5 + "\r\n";
    return h + "\r\n" + body;
}

class OtaDownload : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        ASSERT_TRUE(pki.Make(root + "/pki"));
        fs::copy_file(pki.Path("ca.crt"), Path("/data/config/ca.crt"));
        // Set after SysCfgLoadDef(), which would otherwise overwrite it. The setting holds the
        // path as the camera knows it, without the test root, while the file itself is copied to
        // that path under the root.
        snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile,
                 "/data/config/ca.crt");
        // Only reserves a number: nothing listens there until Serve() is called, which the
        // refused-connection check relies on.
        port = FreeLoopbackPort();
    }
    // Starts the server answering every request with response ("" = silent).
    bool Serve(const std::string &response, bool tls)
    {
        std::ofstream(root + "/response", std::ios::binary) << response;
        std::string cmd = "/usr/bin/python3 " + SourceDir() + "/tests/privprotocol/http_peer.py " +
                          std::to_string(port) + " " + root + "/response " + root + "/requests";
        // The certificate is taken from pki at this moment, so a test that replaces pki before
        // calling Serve() changes what the server presents but not the CA file that SetUp()
        // already copied.
        if (tls)
            cmd += " " + pki.Path("server.crt") + " " + pki.Path("server.key");
        return server.Start(cmd, root + "/server.log") && WaitForPort(port);
    }
    // The path is appended as given, so an empty one yields a URL that ends right after the port.
    std::string Url(bool tls, const std::string &path) const
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string Requests() const { return ReadFile(root + "/requests"); }
    // Files left in /data and /data/config besides the settings and the CA.
    std::vector<std::string> Left() const
    {
        // Bare file names from both directories, subdirectories not searched. A partial download
        // under any other extension shows up here, so comparing the whole list also proves that no
        // temporary file remains.
        std::vector<std::string> left;
        for (const char *dir : {"/data", "/data/config"})
            for (const auto &e : fs::directory_iterator(Path(dir)))
                if (e.is_regular_file() && e.path().filename() != "ca.crt" && e.path().extension() != ".CFG" &&
                    e.path().extension() != ".bin")
                    left.push_back(e.path().filename().string());
        return left;
    }
    TestPki pki;
    TestProcess server;
    int port = 0;
};

struct DownloadCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // or underscores.
    const char *name;
    std::string response; // "" = the server never answers
    int result;
    bool installed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the struct's bytes.
void PrintTo(const DownloadCase &c, std::ostream *os) { *os << c.name; }

// The bool of the tuple selects TLS, so the six cases run once over each transport, twelve tests
// in all.
class OtaFirmware : public OtaDownload, public ::testing::WithParamInterface<std::tuple<DownloadCase, bool>> {};

TEST_P(OtaFirmware, OnlyAVerifiedPackageIsInstalledUnderItsDigest)
{
    const auto &[c, tls] = GetParam();
    ASSERT_TRUE(Serve(c.response, tls));
    EXPECT_EQ(OTA_Upgrade(Url(tls, "/fw/update.zip").c_str()), c.result);
    if (c.installed) {
        EXPECT_EQ(ReadFile(Path("/data/dravelpak-" + Md5Hex(kBody) + ".zip")), kBody);
        EXPECT_EQ(Left(), std::vector<std::string>{"dravelpak-" + Md5Hex(kBody) + ".zip"});
    } else {
        EXPECT_EQ(Left(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Download, OtaFirmware,
    ::testing::Combine(
        ::testing::Values(
            DownloadCase{"GoodMd5", Ok(kBody, Md5Hex(kBody), kBody.size()), OTA_OK, true},
            DownloadCase{"BadMd5", Ok(kBody, Md5Hex("other"), kBody.size()), OTA_MD5_MISMATCH, false},
            DownloadCase{"NoMd5", Ok(kBody, "", kBody.size()), OTA_MD5_MISMATCH, false},
            // The server closes after part of the announced body.
            DownloadCase{"TruncatedBody", Ok(kBody, Md5Hex(kBody), kBody.size() + 100), OTA_FAILED, false},
            DownloadCase{"RedirectIsNotFollowed",
                         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/fw.zip\r\nContent-Length: 0\r\n\r\n",
                         OTA_HTTP_STATUS, false},
            DownloadCase{"SilentServer", "", OTA_FAILED, false}),
        ::testing::Bool()),
    [](const auto &i) { return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "Https" : "Http"); });

TEST_F(OtaDownload, HttpsServerNotSignedByTheBundleIsRefused)
{
    TestPki other;
    ASSERT_TRUE(other.Make(root + "/other", "Other CA"));
    // SetUp() has already installed the first CA as the bundle, so the certificate served now does
    // not chain to it. The handshake fails before a request is written, hence the empty request
    // log below.
    pki = other; // the server presents a certificate of another authority
    ASSERT_TRUE(Serve(Ok(kBody, Md5Hex(kBody), kBody.size()), true));
    EXPECT_EQ(OTA_Upgrade(Url(true, "/fw.zip").c_str()), OTA_FAILED);
    EXPECT_EQ(Left(), std::vector<std::string>{});
    EXPECT_EQ(Requests(), "");
}

TEST_F(OtaDownload, VoiceFileIsNotCheckedAndTheRequestIsThePlainOne)
{
    // This value, not the name in the URL, picks the target file: fence.g711a is stored as
    // fence_enter.g711a.
    Custom_status = 2;
    ASSERT_TRUE(Serve(Ok("voice bytes", Md5Hex("not these"), 11), false));
    EXPECT_EQ(OTA_Upgrade(Url(false, "/v/fence.g711a").c_str()), OTA_OK);
    EXPECT_EQ(ReadFile(Path("/data/config/fence_enter.g711a")), "voice bytes");
    EXPECT_EQ(Requests(),
              "GET /v/fence.g711a HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: */*\r\n\r\n");
    Custom_status = 7; // no such voice file: nothing is fetched
    // The server is still up and would answer 200, so the failure comes from the status value and
    // not from the connection.
    EXPECT_EQ(OTA_Upgrade(Url(false, "/v/x.g711a").c_str()), OTA_FAILED);
}

TEST_F(OtaDownload, UrlWithoutPathSendsAnEmptyPath)
{
    ASSERT_TRUE(Serve("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false));
    EXPECT_EQ(OTA_Upgrade(Url(false, "").c_str()), OTA_HTTP_STATUS);
    // The two spaces after GET enclose the empty path; no slash is put in its place.
    EXPECT_EQ(Requests(), "GET  HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: */*\r\n\r\n");
}

// Serve() is never called here. Hosts and ports that cannot be used give OTA_FAILED, whereas a
// valid address with no listener gives OTA_CONNECT_FAILED.
TEST_F(OtaDownload, UnresolvedOrCutHostAndRefusedConnection)
{
    EXPECT_EQ(OTA_Upgrade("http:///fw.zip"), OTA_FAILED);
    EXPECT_EQ(OTA_Upgrade(kLongUrl), OTA_FAILED);
    EXPECT_EQ(OTA_Upgrade("http://127.0.0.1:70000/fw.zip"), OTA_FAILED);       // no such port
    EXPECT_EQ(OTA_Upgrade(Url(false, "/fw.zip").c_str()), OTA_CONNECT_FAILED); // nothing listens
}

struct ParseCase {
    const char *url;
    const char *host;
    int port;
    int pathAt;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.url); }

class OtaParseUrl : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OtaParseUrl, HostPortAndPathOffset)
{
    const ParseCase &c = GetParam();
    char host[OTA_HOST_SIZE];
    // Starts at a value no case expects, so a parser that leaves the port unset fails even where 0
    // is the right answer.
    int port = -1;
    EXPECT_EQ(OTA_ParseUrl(c.url, host, &port), c.pathAt);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
}

// In the first case the path offset is 7 for the scheme, 14 for the host and 5 for ":8080",
// together 26. Cut to 16 bits, 70000 would read 4464, and 8o must not pass as 8. The offset still
// counts the full text when the port is invalid or the host is cut: 7 + 70 gives 77 for kLongUrl.
INSTANTIATE_TEST_SUITE_P(
    Urls, OtaParseUrl,
    ::testing::Values(ParseCase{"http://fw.example.com:8080/a/b.zip", "fw.example.com", 8080, 26},
                      // https keeps the plain reading: port 80 unless given
                      ParseCase{"https://fw.example.com/x", "fw.example.com", 80, 22},
                      ParseCase{"http://10.0.0.1", "10.0.0.1", 80, 15}, ParseCase{"host:81/p", "host", 81, 7},
                      // what is no port reads 0, never a port cut to 16 bits
                      ParseCase{"http://h:70000/fw", "h", 0, 14}, ParseCase{"http://h:0/fw", "h", 0, 10},
                      ParseCase{"http://h:8o/fw", "h", 0, 11}, ParseCase{"http://h:/fw", "h", 0, 9},
                      ParseCase{"http://h:65535/fw", "h", 65535, 14},
                      // a host part longer than the buffer is cut to fit
                      ParseCase{kLongUrl, kCutHost, 80, 77}));

} // namespace
