// The push-notification and cloud-recording interfaces against
// tools/fake-cloud over HTTPS on loopback: what each request asks for, in
// which order, with which headers, and how answers end an operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KiteAV_cloud.h"
#include "cloud_peers.h"
#include "kite_curl_https.h"
#include "kiteav_errors.h"
#include "test_support.h"

namespace {

// Runs push sends and stream requests against a local server and checks both the returned code and
// the requests the server recorded. The AvCloud fixture makes certificates, starts the server and
// has the HTTPS client trust their CA. Tests build their JSON with Parse and release it
// themselves, and Asked() turns the server's records into short strings to compare. The records
// add up through a test, so an unchanged count shows that a call was refused before anything was
// sent.
RiruriJson Parse(const char *text)
{
    RiruriJson j = nullptr;
    EXPECT_EQ(Riruri_Json_Obj_Create_From_String(text, &j), 0) << text;
    return j;
}

class AvCloud : public TempRoot {
protected:
    // The order matters: the base class comes first because root is used for the paths, the
    // certificates must exist before the server starts with them, and the port must answer before
    // a test sends its first request.
    void SetUp() override
    {
        TempRoot::SetUp();
        ASSERT_TRUE(pki.Make(root + "/pki"));
        port = FreeLoopbackPort();
        ASSERT_TRUE(cloud.Start(root + "/cloud", port, pki));
        ASSERT_TRUE(WaitForPort(port));
        // libcurl takes a proxy from these variables, which would lead the loopback requests away
        // from the local server.
        for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        ASSERT_EQ(kiteCurlHttpsInit(), 0);
        kiteCurlHttpsSetCAFile(pki.Path("ca.crt").c_str());
    }
    void TearDown() override
    {
        // The CA setting belongs to no object, so it is cleared here rather than left pointing at
        // a file from this test's directory.
        kiteCurlHttpsSetCAFile(nullptr);
        kiteCurlHttpsUnInit();
        cloud.Stop();
        TempRoot::TearDown();
    }
    // "path?query" of each recorded request, in order.
    std::vector<std::string> Asked() const
    {
        std::vector<std::string> out;
        for (const std::string &r : cloud.Requests()) {
            // Cuts the text between the key's opening quote and the next quote, without undoing
            // escapes; a missing key gives an empty string. The pattern needs exactly one space
            // after the colon.
            auto field = [&](const char *key) {
                const std::string k = std::string("\"") + key + "\": \"";
                size_t at = r.find(k);
                return at == std::string::npos ? std::string()
                                               : r.substr(at + k.size(), r.find('"', at + k.size()) - at - k.size());
            };
            out.push_back(field("path") + "?" + field("query"));
        }
        return out;
    }
    void Register(AvPushInterface *p, const std::string &service, const std::string &path)
    {
        const std::string entry = "{\"service\":\"" + service + "\",\"url\":\"" + cloud.Base() + path + "\"}";
        RiruriJson e = Parse(entry.c_str());
        EXPECT_EQ(p->registerService(p, e), 0);
        // Released while later sends still rely on the service, so registerService has to keep
        // what it needs from the entry.
        Riruri_Json_Obj_Release(e);
    }
    int Send(AvPushInterface *p, const char *event)
    {
        RiruriJson e = Parse(event);
        int r = p->send(p, e, 5000, nullptr);
        Riruri_Json_Obj_Release(e);
        return r;
    }

    TestPki pki;
    TestFakeCloud cloud;
    int port = 0;
};

// Every service gets the event, the last registered first; a service
// registered again replaces its entry; a 400 ends the send.
TEST_F(AvCloud, PushSendsTheEventToEveryServiceLastRegisteredFirst)
{
    AvPushInterface *p = nullptr;
    ASSERT_EQ(NewPushInterface("KITE-000123-ABCDEFGH", nullptr, nullptr, &p), 0);
    EXPECT_EQ(Send(p, "{\"event\":\"motion\"}"), AV_ER_PUSH_EMPTY_LIST);
    Register(p, "a", "/push/ok?to=a");
    Register(p, "b", "/push/ok?to=b");
    ASSERT_EQ(Send(p, "{\"event\":\"motion\",\"ch\":1}"), 0);
    EXPECT_EQ(Asked(),
              (std::vector<std::string>{"/push/ok?to=b&event=motion&ch=1", "/push/ok?to=a&event=motion&ch=1"}));

    Register(p, "a", "/push/bad?to=a");
    // Registering "a" again also moves it to the front: it is asked first and its refusal ends the
    // send, so "b" gets nothing and the count goes from 2 to 3.
    EXPECT_EQ(Send(p, "{\"event\":\"ring\"}"), AV_ER_PUSH_BAD_REQUEST);
    EXPECT_EQ(Asked().size(), 3u) << "the send ends at the refusing service";
    EXPECT_EQ(Asked().back(), "/push/bad?to=a&event=ring");
    const std::string longValue = "{\"v\":\"" + std::string(2048, 'x') + "\"}";
    EXPECT_EQ(Send(p, longValue.c_str()), AV_ER_OUT_OF_MEMORY);
    EXPECT_EQ(Asked().size(), 3u);
    ReleasePushInterface(p);

    EXPECT_EQ(NewPushInterface(std::string(257, 'u').c_str(), nullptr, nullptr, &p), AV_ER_ACCOUNT_TOO_LONG);
}

struct Seen {
    int endpointCalls = 0;
    std::vector<AvVSaaSStreamInfo> streams;
};

// A null info reports that an endpoint was set; otherwise it describes a stream, which is copied
// so the test can look at it after the callback has returned.
void OnVSaaS(const AvVSaaSStreamInfo *info, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    if (info)
        s->streams.push_back(*info);
    else
        s->endpointCalls++;
}

// A stream request asks the endpoint with the parameters and its header
// lines, hands the contract to the application and opens the address the
// reply gave with the same headers.
TEST_F(AvCloud, StreamRequestFollowsTheEndpointsAddressWithItsHeaders)
{
    Seen seen;
    const std::string req = "{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"" + cloud.Base() +
                            "/vsaas/pull?dev=1\",\"header\":{\"X-Token\":\"abc\"}}}";
    AvVSaaSInterface *v = nullptr;
    ASSERT_EQ(NewVSaaSInterface(&v, "KITE-000123-ABCDEFGH", req.c_str(), OnVSaaS, &seen), 0);
    EXPECT_EQ(seen.endpointCalls, 1);
    RiruriJson params = Parse("{\"ch\":0,\"kind\":\"event\"}");
    ASSERT_EQ(v->request(v, params, 5000, nullptr), 0);
    // The parameters are added to the endpoint's query only; the address from the reply is opened
    // as it came.
    EXPECT_EQ(Asked(), (std::vector<std::string>{"/vsaas/pull?dev=1&ch=0&kind=event", "/vsaas/stream?id=7"}));
    for (const std::string &r : cloud.Requests())
        EXPECT_NE(r.find("\"X-Token\": \"abc\""), std::string::npos) << r;
    ASSERT_EQ(seen.streams.size(), 1u);
    EXPECT_EQ(seen.streams[0].contractKind, 2);
    EXPECT_EQ(seen.streams[0].contract.recordingMaxKbps, 512);
    EXPECT_EQ(seen.streams[0].contract.videoMaxWidth, 1280);
    EXPECT_STREQ(seen.streams[0].contract.vsaasType, "kite");

    // An endpoint that is not there, a header line past its limit.
    std::string url = cloud.Base() + "/vsaas/none";
    AvJsonContent gone{url.data(), int(url.size()), nullptr, 0};
    // Setting an endpoint does not contact it, so a missing path shows up only in the request that
    // follows.
    ASSERT_EQ(v->setEndpoint(v, AV_JSON_CLOUD_ENDPOINT, &gone), 0);
    EXPECT_EQ(v->request(v, params, 5000, nullptr), AV_ER_VSAAS_FAILED);
    std::string header = "{\"X-Long\":\"" + std::string(600, 'h') + "\"}";
    AvJsonContent longHeader{url.data(), int(url.size()), header.data(), int(header.size())};
    ASSERT_EQ(v->setEndpoint(v, AV_JSON_CLOUD_ENDPOINT, &longHeader), 0);
    EXPECT_EQ(v->request(v, params, 5000, nullptr), AV_ER_EXCEED_MAX_SIZE);
    // A line break in a value or a name would add header lines of the viewer's own.
    for (std::string bad : {"{\"X-A\":\"a\\r\\nX-Injected: 1\"}", "{\"X-A: b\\r\\nX-B\":\"c\"}"}) {
        // The doubled backslashes leave \r\n as JSON escapes, which become real line breaks only
        // once parsed. The first text has them in the value, the second in the name, and both are
        // refused at the request, not at setEndpoint.
        AvJsonContent injected{url.data(), int(url.size()), bad.data(), int(bad.size())};
        ASSERT_EQ(v->setEndpoint(v, AV_JSON_CLOUD_ENDPOINT, &injected), 0);
        EXPECT_EQ(v->request(v, params, 5000, nullptr), AV_ER_BAD_ARGUMENT) << bad;
    }
    // Two requests from the stream that worked and one to the missing endpoint; the long header
    // and the two with line breaks add none.
    EXPECT_EQ(cloud.Requests().size(), 3u) << "the refused requests reached the cloud";
    EXPECT_EQ(seen.streams.size(), 1u);
    Riruri_Json_Obj_Release(params);
    DeleteVSaaSInterface(v);

    EXPECT_EQ(NewVSaaSInterface(&v, "KITE-000123-ABCDEFGH", "{\"func\":\"reboot\"}", OnVSaaS, &seen),
              AV_ER_BAD_ARGUMENT);
    // Without a request text the interface is still created, but it has no endpoint to ask.
    ASSERT_EQ(NewVSaaSInterface(&v, "KITE-000123-ABCDEFGH", nullptr, OnVSaaS, &seen), 0);
    params = Parse("{\"ch\":0}");
    EXPECT_EQ(v->request(v, params, 5000, nullptr), AV_ER_UNSUPPORTED) << "no endpoint yet";
    Riruri_Json_Obj_Release(params);
    DeleteVSaaSInterface(v);
}

} // namespace
