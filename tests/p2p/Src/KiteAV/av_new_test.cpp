// The new AV dialect between two in-process endpoints over the simulated
// session: the start exchange, IO-control messages, frames per kind, the
// wire layout of what a channel writes, and the receive side's rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "KiteAV_newchan.h"
#include "av_test_util.h"
#include "le_bytes.h"
#include "p2p_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

using AvNew = AvPair;

// Where a data packet's body starts: after the outer header and, when its
// report-request flag is set, the report block a sender adds whenever its
// last report request is 200 ms old (so whether a given packet carries one
// depends on timing).
size_t BodyAt(const uint8_t *pkt) { return 8 + ((pkt[1] & 0x08) != 0 ? 8 : 0); }

// Takes what `sid` writes until a packet satisfies want: -> its length, or 0
// when none came. Bounded: a session writes reports and report requests for
// as long as it runs, so an awaited packet that never comes must not keep
// the test taking.
template <class Want>
int TakeUntil(int sid, uint8_t *pkt, int size, Want want)
{
    for (int i = 0; i < 100; i++) {
        int n = AvSimTake(sid, pkt, size, 2000);
        if (n <= 0)
            return 0;
        if (want(pkt, n))
            return n;
    }
    return 0;
}

TEST_F(AvNew, ViewerAskingForTheNewDialectIsServedInIt)
{
    ASSERT_GE(StartNew({}), 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(clientNewer, 1);
    EXPECT_EQ(clientResend, 1);
    EXPECT_EQ(serverType, 7u);
    // Only the new dialect fills the status record.
    uint8_t rec[32] = {};
    ASSERT_EQ(avStatusCheck(server, rec), 0);
    EXPECT_EQ(LeGet32(rec), 0x03030400u);
    EXPECT_GE(LeGet16(rec + 4), 20);  // smoothed RTT
    EXPECT_GT(LeGet32(rec + 24), 0u); // window
}

TEST_F(AvPair, LegacyChannelHasNoStatusRecord)
{
    ASSERT_GE(Start({}), 0);
    uint8_t rec[32] = {};
    EXPECT_EQ(avStatusCheck(server, rec), AV_ER_UNSUPPORTED);
}

// The first piece of the first frame as it goes on the wire: FEC-wrapped
// (resend is on), the FEC block of group 0 of 25 pieces and one parity
// piece, the piece header with the frame-info length in place of the index
// on the last piece and the checksum. It carries a report-request block
// unless the idle channel sent a report request of its own within the last
// 200 ms.
TEST_F(AvNew, FirstPieceOnTheWire)
{
    ASSERT_GE(StartNew({}), 0);
    AvSimCapture(0, true);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t info[16] = {};
    info[2] = 1;
    ASSERT_EQ(avSendFrameData(server, data, 5, info, 16), 0);
    uint8_t pkt[1500];
    int n = TakeUntil(0, pkt, sizeof pkt, [](const uint8_t *p, int len) {
        return p[0] == 12 && len > int(BodyAt(p)) + 8 && p[BodyAt(p) + 8] == 5;
    });
    const size_t at = BodyAt(pkt);
    ASSERT_EQ(n, int(at) + 49);
    const Bytes outer = {0x0C, 0x05, 0x0B, 0x00};
    EXPECT_EQ(Bytes({pkt[0], uint8_t(pkt[1] & ~0x08), pkt[2], pkt[3]}), outer);
    EXPECT_EQ(LeGet16(pkt + 6), 0);
    const Bytes rest = {0x00, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x00,                         // FEC block
                        0x05, 0x01, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x15, 0x00, 0x3E, 0x00, // piece header
                        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                         //
                        0x01, 0x02, 0x03, 0x04, 0x05,                                           // frame
                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                         // frame info
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(pkt + at, pkt + n), rest);
}

TEST_F(AvNew, WrongPasswordIsRefused) { EXPECT_EQ(StartNew({}, "wrong"), AV_ER_AUTH_REFUSED); }

TEST_F(AvNew, IOControlMessagesArriveInOrderAcrossPieces)
{
    AvSimConfig cfg;
    cfg.loss = 0.1;
    cfg.delayMs = 10;
    cfg.seed = 3;
    ASSERT_GE(StartNew(cfg), 0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 6; i++) {
        Bytes m(size_t(i * 900 + 3));
        for (size_t j = 0; j < m.size(); j++)
            m[j] = uint8_t(j * 7 + i);
        sent.push_back(m);
    }
    auto sender = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < sent.size(); i++)
            if (int r = avSendIOCtrl(server, 0x1000 + uint32_t(i), sent[i].data(), int(sent[i].size())); r != 0)
                return r;
        return 0;
    });
    for (size_t i = 0; i < sent.size(); i++) {
        Bytes buf(8192);
        uint32_t type = 0;
        int n = avRecvIOCtrl(client, &type, buf.data(), int(buf.size()), 5000);
        ASSERT_EQ(n, int(sent[i].size())) << i;
        EXPECT_EQ(type, 0x1000 + i);
        buf.resize(size_t(n));
        EXPECT_EQ(buf, sent[i]);
    }
    EXPECT_EQ(sender.get(), 0);
}

TEST_F(AvNew, FramesOfEachKindReachTheirOwnReader)
{
    AvSimConfig cfg;
    cfg.loss = 0.05;
    cfg.delayMs = 20;
    cfg.seed = 9;
    ASSERT_GE(StartNew(cfg), 0);
    const int kFrames = 40;
    for (int i = 0; i < kFrames; i++) {
        Bytes v(size_t(3000 + i * 100), uint8_t(i));
        uint8_t info[16] = {};
        info[2] = i % 10 == 0 ? 1 : 0;
        ASSERT_EQ(avSendFrameData(server, v.data(), int(v.size()), info, sizeof info), 0);
        Bytes a(160, uint8_t(0x80 + i));
        uint8_t ainfo[16] = {};
        ASSERT_EQ(avSendAudioData(server, a.data(), int(a.size()), ainfo, sizeof ainfo), 0);
    }
    // Audio first: the video frames before each audio frame never hold it up.
    Bytes buf(65536);
    uint8_t info[16];
    for (int i = 0; i < kFrames; i++) {
        uint32_t no = 0;
        int r;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((r = avRecvAudioData(client, buf.data(), int(buf.size()), info, sizeof info, &no)) == AV_ER_NO_DATA &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(r, 160) << "audio " << i;
        EXPECT_EQ(buf[0], uint8_t(0x80 + i));
    }
    for (int i = 0; i < kFrames; i++) {
        int actual = 0, expected = 0, infoSize = 0;
        uint32_t no = 0;
        int r = avRecvFrameData2(client, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize,
                                 &no);
        ASSERT_EQ(r, 3000 + i * 100) << "video " << i;
        EXPECT_EQ(buf[0], uint8_t(i));
        EXPECT_EQ(infoSize, 16);
        EXPECT_EQ(info[2], i % 10 == 0 ? 1 : 0);
    }
}

// One IO-control piece as the viewer would write it (plain, type 0).
Bytes IoPiece(uint8_t subtype, uint16_t ioNo, uint32_t msg, uint32_t type, const Bytes &body)
{
    Bytes p(8 + 20 + 4 + body.size(), 0);
    p[1] = subtype;
    LePut16(p.data() + 2, 11);
    LePut16(p.data() + 4, ioNo);
    uint8_t *h = p.data() + 8;
    h[1] = subtype;
    LePut16(h + 2, ioNo);
    LePut16(h + 4, 1);
    LePut16(h + 8, uint16_t(4 + body.size()));
    LePut32(h + 12, msg);
    LePut32(p.data() + 28, type);
    std::copy(body.begin(), body.end(), p.begin() + 32);
    return p;
}

// The IO acknowledgement number of the last acknowledgement `sid` wrote
// within the next 600 ms.
int LastIoAck(int sid)
{
    uint8_t pkt[1500];
    int io = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        int n = AvSimTake(sid, pkt, sizeof pkt, 50);
        if (n >= 22 && pkt[0] == 9)
            io = LeGet16(pkt + 12);
    }
    return io;
}

// Later messages beyond the IO store's cap are not stored and so never
// acknowledged; once the missing message arrives the acknowledgement stops
// right before the first piece dropped, and the sender's resend of the rest
// completes the sequence.
TEST_F(AvNew, IOStoreIsBoundedAndNeverAcknowledgesWhatItDropped)
{
    ASSERT_GE(StartNew({}), 0);
    const Bytes body(1020, 0x5A); // one full piece each
    auto inject = [&](uint32_t k) {
        Bytes p = IoPiece(112, uint16_t(k), k, 0x2000 + k, body);
        AvSimInject(0, p.data(), int(p.size()));
    };
    inject(1);
    for (uint32_t k = 3; k <= 300; k++)
        inject(k);
    AvSimCapture(0, true);
    inject(2);
    // 256 pieces of 1024 bytes fill the store: messages 3..258.
    EXPECT_EQ(LastIoAck(0), 258);
    for (uint32_t k = 259; k <= 300; k++)
        inject(k);
    Bytes buf(2048);
    for (uint32_t k = 1; k <= 300; k++) {
        uint32_t type = 0;
        ASSERT_EQ(avRecvIOCtrl(server, &type, buf.data(), int(buf.size()), 2000), 1020) << k;
        ASSERT_EQ(type, 0x2000 + k);
    }
    EXPECT_EQ(LastIoAck(0), 300);
}

// A control request of the viewer is answered (no callback registered:
// AV_ER_PEER_UNSUPPORTED in its JSON form) and never reaches the application.
TEST_F(AvNew, ControlRequestIsAnsweredAndInternalTypesStayInside)
{
    ASSERT_GE(StartNew({}), 0);
    AvSimCapture(0, true);
    const std::string req = "{\"Serial\":10}";
    Bytes p = IoPiece(16, 1, 1, 50, Bytes(req.begin(), req.end()));
    AvSimInject(0, p.data(), int(p.size()));
    const std::string want = "{\"Serial\":10,\"ErrorCode\":-20037}";
    uint8_t pkt[1500];
    // FEC-wrapped IO piece: outer header (and report block), FEC block 8,
    // piece header 20, type word.
    int n = TakeUntil(0, pkt, sizeof pkt, [](const uint8_t *p, int len) {
        size_t at = BodyAt(p);
        return p[0] == 12 && len > int(at) + 32 && p[at + 8] == 0 && p[at + 9] == 16 && LeGet32(p + at + 28) == 51;
    });
    ASSERT_GT(n, 0);
    const size_t at = BodyAt(pkt) + 32;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pkt) + at, size_t(n) - at), want);
    uint32_t type = 0;
    uint8_t buf[64];
    EXPECT_EQ(avRecvIOCtrl(server, &type, buf, sizeof buf, 0), AV_ER_NO_DATA);
}

// The client's control requests over the new dialect: the server registers
// no callbacks (as the system's servers), so each is answered
// AV_ER_PEER_UNSUPPORTED, except the cloud-recording endpoint's fixed text.
TEST_F(AvNew, ClientControlRequestsGetTheServersAnswers)
{
    ASSERT_GE(StartNew({}), 0);
    uint8_t *ability = nullptr;
    int size = 0;
    EXPECT_EQ(avClientRequestServerAbility(client, &ability, &size, 5), AV_ER_PEER_UNSUPPORTED);
    AvIdentity *ids = nullptr;
    int count = 0;
    EXPECT_EQ(avClientRequestIdentityArray(client, &ids, &count, 5), AV_ER_PEER_UNSUPPORTED);
    char token[64];
    int status = 0;
    EXPECT_EQ(avClientRequestTokenWithIdentity(client, "phone", "my phone", token, sizeof token, &status, 5),
              AV_ER_PEER_UNSUPPORTED);
    EXPECT_EQ(avClientRequestDeleteTokenWithIdentity(client, "phone", &status, 5), AV_ER_PEER_UNSUPPORTED);
    char key[9];
    EXPECT_EQ(avClientRequestChangeServerPassword(client, "admin", "secret", "better", key, sizeof key, 5),
              AV_ER_PEER_UNSUPPORTED);
    RiruriJson reply = nullptr;
    EXPECT_EQ(avSendJSONCtrlRequest(client, "{\"func\":\"getTime\"}", &reply, 5), AV_ER_PEER_UNSUPPORTED);
    ASSERT_EQ(avSendJSONCtrlRequest(client, "{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"https://x\"}}",
                                    &reply, 5),
              0);
    int64_t code = 0;
    EXPECT_EQ(Riruri_Json_Obj_Get_Sub_Obj_Int(reply, "statusCode", &code), 0);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(avFreeJSONCtrlResponse(reply), 0);
    // Refused before anything is sent.
    EXPECT_EQ(avSendJSONCtrlRequest(client, "{\"args\":1}", &reply, 5), AV_ER_BAD_JSON_REQUEST);
    EXPECT_EQ(avClientRequestChangeServerPassword(client, "admin", "secret", "better", key, 8, 5), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(avClientRequestServerAbility(server, &ability, &size, 5), AV_ER_UNSUPPORTED);
    EXPECT_EQ(avClientFreeServerAbility(nullptr), AV_ER_BAD_ARGUMENT);
}

// The application's side of a server started with control-request callbacks.
struct CtrlApp {
    static inline std::string tokenIdentity, deleted, account, newKey, func, args;
    static inline AvServIdentityArrayResponder keptResponder = nullptr;

    static int Token(int, const char *identity, const char *description, char *token, int size)
    {
        tokenIdentity = std::string(identity) + "|" + description;
        snprintf(token, size_t(size), "tok-%s", identity);
        return 7;
    }
    static int Delete(int, const char *identity)
    {
        deleted = identity;
        return 3;
    }
    static void Identities(int avIndex, AvServIdentityArrayResponder respond)
    {
        AvIdentity ids[2] = {{5, "alice"}, {3, "bob"}};
        keptResponder = respond;
        EXPECT_EQ(respond(avIndex, ids, 2, 0), 0);
    }
    static void Ability(int avIndex, AvServAbilityResponder respond)
    {
        const uint8_t bytes[] = {0x00, 0xFF, 0x10};
        EXPECT_EQ(respond(avIndex, bytes, sizeof bytes), 0);
    }
    static int ChangePassword(int, const char *acc, const char *oldPassword, const char *, const char *key)
    {
        account = acc;
        newKey = key;
        return std::string(oldPassword) == "secret" ? 0 : 1;
    }
    static int Json(int, const char *f, RiruriJson a, RiruriJson *content)
    {
        func = f;
        args = a ? Riruri_Json_Obj_To_String(a) : "";
        if (func != "getTime")
            return 404;
        *content = Riruri_Json_Obj_New_Empty_Obj();
        Riruri_Json_Obj_Obj_Add(*content, "time", Riruri_Json_Obj_New_Int(5));
        return 200;
    }
    static int Password(const char *account, char *out, int size)
    {
        if (std::string(account) != "admin")
            return -1;
        snprintf(out, size_t(size), "secret");
        return 0;
    }
    static int NoToken(const char *, char *, int) { return -1; }
};

class AvNewCallbacks : public AvPair {
protected:
    // A server with every control-request callback, and a new-dialect viewer.
    void StartWithCallbacks()
    {
        AvSimStart({});
        ASSERT_EQ(avInitialize(8), 8);
        auto srv = std::async(std::launch::async, [] {
            AvServStartInConfig in{};
            in.size = sizeof in;
            in.timeoutSec = 5;
            in.resend = 1;
            in.passwordGetter = CtrlApp::Password;
            in.tokenGetter = CtrlApp::NoToken;
            in.tokenRequest = CtrlApp::Token;
            in.tokenDelete = CtrlApp::Delete;
            in.identityArrayRequest = CtrlApp::Identities;
            in.abilityRequest = CtrlApp::Ability;
            in.changePassword = CtrlApp::ChangePassword;
            in.jsonRequest = CtrlApp::Json;
            AvServStartOutConfig out{};
            out.size = sizeof out;
            return avServStartEx(&in, &out);
        });
        AvClientStartInConfig in{};
        in.size = sizeof in;
        in.sid = 1;
        in.timeoutSec = 3;
        in.account = "admin";
        in.password = "secret";
        in.resend = 1;
        AvClientStartOutConfig out{};
        out.size = sizeof out;
        client = avClientStartEx(&in, &out);
        server = srv.get();
        ASSERT_GE(client, 0);
        ASSERT_GE(server, 0);
        ASSERT_EQ(out.twoWayStreaming, 1);
    }
};

// Each request reaches its callback with the viewer's values and the viewer
// gets what the callback answered.
TEST_F(AvNewCallbacks, RequestsReachTheApplicationsCallbacks)
{
    StartWithCallbacks();
    char token[64];
    int status = 0;
    ASSERT_EQ(avClientRequestTokenWithIdentity(client, "phone", "my phone", token, sizeof token, &status, 5), 0);
    EXPECT_STREQ(token, "tok-phone");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(CtrlApp::tokenIdentity, "phone|my phone");
    ASSERT_EQ(avClientRequestDeleteTokenWithIdentity(client, "tablet", &status, 5), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(CtrlApp::deleted, "tablet");

    AvIdentity *ids = nullptr;
    int count = 0;
    ASSERT_EQ(avClientRequestIdentityArray(client, &ids, &count, 5), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(ids[0].identity, "alice");
    EXPECT_STREQ(ids[1].identity, "bob");
    avClientFreeIdentityArray(ids);
    // The responder answers only while its request is being answered.
    EXPECT_EQ(CtrlApp::keptResponder(server, nullptr, 0, 0), AV_ER_BAD_ARGUMENT);

    uint8_t *ability = nullptr;
    int size = 0;
    ASSERT_EQ(avClientRequestServerAbility(client, &ability, &size, 5), 0);
    EXPECT_EQ(Bytes(ability, ability + size), (Bytes{0x00, 0xFF, 0x10}));
    avClientFreeServerAbility(ability);
}

// An accepted change installs the key the viewer is told; a refused one
// installs nothing and is answered AV_ER_AUTH_REFUSED.
TEST_F(AvNewCallbacks, PasswordChangeInstallsTheKeyTheViewerGets)
{
    StartWithCallbacks();
    char key[16] = {};
    EXPECT_EQ(avClientRequestChangeServerPassword(client, "admin", "wrong", "better", key, sizeof key, 5),
              AV_ER_AUTH_REFUSED);
    EXPECT_EQ(AvSimAuthKey(), "");
    ASSERT_EQ(avClientRequestChangeServerPassword(client, "admin", "secret", "better", key, sizeof key, 5), 0);
    EXPECT_EQ(strlen(key), 8u);
    EXPECT_EQ(std::string(key), CtrlApp::newKey);
    EXPECT_EQ(AvSimAuthKey(), key);
    EXPECT_EQ(CtrlApp::account, "admin");
}

// JSON requests: the function and its arguments reach the callback and its
// status and content come back; a service registration while push
// notification is off is a bad request; the cloud-recording endpoint keeps
// its fixed answer.
TEST_F(AvNewCallbacks, JsonRequestsGetTheCallbacksStatusAndContent)
{
    StartWithCallbacks();
    auto ask = [&](const char *request) {
        RiruriJson reply = nullptr;
        EXPECT_EQ(avSendJSONCtrlRequest(client, request, &reply, 5), 0) << request;
        std::string text = reply ? Riruri_Json_Obj_To_String(reply) : "";
        if (reply)
            avFreeJSONCtrlResponse(reply);
        return text;
    };
    EXPECT_EQ(ask("{\"func\":\"getTime\",\"args\":{\"zone\":\"UTC\"}}"),
              "{\"statusCode\":200,\"statusMsg\":\"OK\",\"content\":{\"time\":5}}");
    EXPECT_EQ(CtrlApp::func, "getTime");
    EXPECT_EQ(CtrlApp::args, "{\"zone\":\"UTC\"}");
    EXPECT_EQ(ask("{\"func\":\"reboot\"}"), "{\"statusCode\":404,\"statusMsg\":null,\"content\":null}");
    EXPECT_EQ(CtrlApp::args, "");
    EXPECT_EQ(ask("{\"func\":\"addPushNotificationService\",\"args\":{\"service\":\"a\"}}"),
              "{\"statusCode\":400,\"statusMsg\":\"Bad Request\",\"content\":null}");
    EXPECT_EQ(ask("{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"https://x\"}}"),
              "{\"statusCode\":200,\"statusMsg\":\"SUCCESS\"}");
    EXPECT_EQ(CtrlApp::func, "reboot") << "the endpoint request never reaches the callback";
}

// With push notification on, a viewer's service registration is kept, handed
// to the persist callback encrypted, and read back from that text; with
// cloud recording on, a viewer's endpoint request sets the endpoint.
TEST_F(AvNewCallbacks, ViewersRegisterPushServicesAndSetTheCloudEndpoint)
{
    // Captureless callbacks report through these: fresh for every run.
    static std::string persisted;
    static int endpointCalls;
    persisted.clear();
    endpointCalls = 0;
    auto onEndpoint = [](const AvVSaaSStreamInfo *info, void *) { endpointCalls += info == nullptr; };
    ASSERT_EQ(avEnableVSaaS("KITE-000123-ABCDEFGH", nullptr, onEndpoint, &endpointCalls), 0);
    StartWithCallbacks();
    EXPECT_EQ(avEnableVSaaS("KITE-000123-ABCDEFGH", nullptr, onEndpoint, &endpointCalls), AV_ER_INITIALIZED_TWICE);
    auto persist = [](const char *text, int) {
        persisted = text;
        return 0;
    };
    ASSERT_EQ(avServEnablePushNotification("KITE-000123-ABCDEFGH", nullptr, persist), 0);
    EXPECT_EQ(avServEnablePushNotification("KITE-000123-ABCDEFGH", nullptr, persist), AV_ER_PUSH_ALREADY_ENABLED);
    RiruriJson reply = nullptr;
    ASSERT_EQ(avSendJSONCtrlRequest(
                  client,
                  "{\"func\":\"addPushNotificationService\",\"args\":{\"service\":\"a\",\"url\":\"https://p/x\"}}",
                  &reply, 5),
              0);
    EXPECT_STREQ(Riruri_Json_Obj_To_String(reply), "{\"statusCode\":200,\"statusMsg\":\"OK\",\"content\":null}");
    avFreeJSONCtrlResponse(reply);
    ASSERT_FALSE(persisted.empty());
    EXPECT_EQ(persisted.find("https://p/x"), std::string::npos) << "kept encrypted";
    AvPushInterface *again = nullptr;
    ASSERT_EQ(NewPushInterface("KITE-000123-ABCDEFGH", persisted.c_str(), nullptr, &again), 0);
    EXPECT_STREQ(Riruri_Json_Obj_To_String(again->config),
                 "{\"NotificationList\":[{\"service\":\"a\",\"url\":\"https:\\/\\/p\\/x\"}]}");
    ReleasePushInterface(again);
    EXPECT_EQ(NewPushInterface("KITE-000123-OTHERUID", persisted.c_str(), nullptr, &again), AV_ER_BAD_ARGUMENT)
        << "another device's key";

    ASSERT_EQ(avSendJSONCtrlRequest(client,
                                    "{\"func\":\"setCloudRecordingEndpoint\",\"args\":{\"url\":\"https://c/pull\","
                                    "\"header\":{\"X-Token\":\"t\"}}}",
                                    &reply, 5),
              0);
    avFreeJSONCtrlResponse(reply);
    ASSERT_NE(getVSaaSInterface(), nullptr);
    EXPECT_EQ(getVSaaSInterface()->url, "https://c/pull");
    EXPECT_EQ(getVSaaSInterface()->header, "{\"X-Token\":\"t\"}");
    EXPECT_EQ(endpointCalls, 1);
}

TEST_F(AvPair, ControlRequestsNeedTheNewDialect)
{
    ASSERT_GE(Start({}), 0);
    uint8_t *ability = nullptr;
    int size = 0;
    EXPECT_EQ(avClientRequestServerAbility(client, &ability, &size, 1), AV_ER_UNSUPPORTED);
}

// One channel object started in the new dialect by hand (no peer), fed
// packets as its receive thread would; what it writes is captured.
class AvNewChannelAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        AvSimStart({});
        ASSERT_EQ(avInitialize(1), 1);
        ASSERT_EQ(IKiteAVNew(0, 0, 1, 0, &av), 0);
        avConnectionLock(av);
        ASSERT_EQ(avChannelReset(av), 0);
        av->sid = 1;
        av->resendOn = 1;
        av->started = av->startAccepted = 1;
        av->newerInForce = 1;
        avConnectionUnlock(av);
        AvSimCapture(1, true);
    }
    void TearDown() override
    {
        IKiteAVDelete(av);
        avDeInitialize();
        AvSimStop();
    }
    // Runs step(now) under the channel lock until one run took at most ms of
    // the channel's clock: the times a case sets are meant against the clock
    // the channel reads a moment later, and a loaded machine may stop the
    // thread in between for longer than a case's margin.
    template <class Step>
    bool OnTime(uint32_t ms, Step step)
    {
        for (int i = 0; i < 100; i++) {
            avConnectionLock(av);
            const uint32_t began = avNowMs();
            step(began);
            const uint32_t took = avNowMs() - began;
            avConnectionUnlock(av);
            if (took <= ms)
                return true;
        }
        return false;
    }
    void Feed(const Bytes &p)
    {
        avConnectionLock(av);
        avHandlePacket(av, p.data(), int(p.size()));
        avConnectionUnlock(av);
    }
    // Piece `index` of `count` of a frame of `kind` (3 audio, 7 video) with
    // data packet number n; by default a one-piece audio frame.
    static Bytes Piece(uint16_t n, uint32_t frame, uint8_t kind = 3, uint16_t count = 1, uint16_t index = 0)
    {
        const bool last = index + 1 == count;
        Bytes p(8 + 20 + 4, 0);
        p[0] = kind;
        p[1] = 1;
        LePut16(p.data() + 2, 11);
        uint8_t *h = p.data() + 8;
        h[0] = kind;
        h[1] = last ? 1 : 0;
        LePut16(h + 2, n);
        LePut16(h + 4, count);
        LePut16(h + 6, last ? 0 : index);
        LePut16(h + 8, 4);
        LePut32(h + 12, frame);
        return p;
    }
    // The sender numbers from n on (as after a buffer reset to n - 1).
    void StartAt(uint16_t n)
    {
        avConnectionLock(av);
        av->newChan->highest = av->newChan->ackBase = uint16_t(n - 1);
        avConnectionUnlock(av);
    }
    // The acknowledgement the channel writes now.
    Bytes Ack()
    {
        avConnectionLock(av);
        av->newChan->ackNow = 1;
        avNewMaybeAck(av, avNowMs());
        avConnectionUnlock(av);
        uint8_t pkt[1500];
        int n;
        while ((n = AvSimTake(1, pkt, sizeof pkt, 100)) > 0)
            if (pkt[0] == 9)
                return Bytes(pkt, pkt + n);
        return {};
    }
    IKiteAV *av = nullptr;
};

TEST_F(AvNewChannelAlone, MissingNumbersAcrossTheWrap)
{
    StartAt(0xFFFE);
    Feed(Piece(0xFFFE, 1));
    Feed(Piece(0x0002, 2));
    Bytes a = Ack();
    ASSERT_EQ(a.size(), 22u + 6);
    EXPECT_EQ(LeGet16(a.data() + 8), 0xFFFE);  // base
    EXPECT_EQ(LeGet16(a.data() + 10), 0x0002); // highest
    EXPECT_EQ(LeGet16(a.data() + 14), 3);      // 0xFFFF, 0x0000, 0x0001
    EXPECT_EQ(LeGet16(a.data() + 22), 1);
    EXPECT_EQ(LeGet16(a.data() + 24), 2);
    EXPECT_EQ(LeGet16(a.data() + 26), 3);
}

TEST_F(AvNewChannelAlone, LongMissingListIsCutAt632WithTheHighestListed)
{
    StartAt(100);
    Feed(Piece(100, 1));
    Feed(Piece(801, 2)); // 700 missing: 101..800
    Bytes a = Ack();
    ASSERT_EQ(a.size(), 22u + 2 * 632);
    EXPECT_EQ(LeGet16(a.data() + 8), 100);
    EXPECT_EQ(LeGet16(a.data() + 14), 632);
    EXPECT_EQ(LeGet16(a.data() + 10), 100 + 632);
    EXPECT_EQ(LeGet16(a.data() + 22 + 2 * 631), 632);
}

TEST_F(AvNewChannelAlone, DuplicatePieceShowsInTheNextReport)
{
    Feed(Piece(0, 1));
    Feed(Piece(1, 2));
    Feed(Piece(1, 2));
    // A report request (transport number 4) after the three pieces.
    Bytes req(16, 0);
    req[0] = 10;
    req[1] = 0x08;
    LePut16(req.data() + 2, 11);
    LePut16(req.data() + 4, 4);
    LePut16(req.data() + 8, 1234);
    Feed(req);
    avConnectionLock(av);
    av->newChan->lastDoSendUs = 0;
    KAV_BBR_DoSend(av, 10000);
    avConnectionUnlock(av);
    uint8_t pkt[1500];
    int n;
    Bytes report;
    while (report.empty() && (n = AvSimTake(1, pkt, sizeof pkt, 100)) > 0)
        if (pkt[0] == 11)
            report.assign(pkt, pkt + n);
    ASSERT_EQ(report.size(), 20u);
    EXPECT_EQ(LeGet16(report.data() + 8), 1234); // echo
    EXPECT_EQ(LeGet16(report.data() + 10), 4);   // expected: the first request counts what arrived
    EXPECT_EQ(LeGet16(report.data() + 12), 4);   // received
    EXPECT_EQ(LeGet16(report.data() + 16), 25);  // one duplicate of four
}

TEST_F(AvNewChannelAlone, WithoutResendAFrameFarAheadIsDeliveredAtOnce)
{
    avConnectionLock(av);
    av->resendOn = 0;
    avConnectionUnlock(av);
    Feed(Piece(0, 0x70000000)); // every frame before it never comes
    uint8_t buf[64], info[64];
    AvRecvFrameOut out{};
    EXPECT_EQ(av->recvFrame(av, 1, buf, sizeof buf, info, sizeof info, &out), 4);
    avConnectionLock(av);
    EXPECT_EQ(av->newChan->lastTaken, 0x70000000u);
    avConnectionUnlock(av);
}

TEST_F(AvNewChannelAlone, ReportGivesTheSmoothedRtt)
{
    AvNewChannel *nd = av->newChan;
    uint16_t srtt = 0;
    ASSERT_TRUE(OnTime(1, [&](uint32_t now) {
        nd->reportSeen = 1;
        nd->srtt = 100;
        AVNewReport r;
        r.echo_ms = uint16_t(now - 30);
        avNewOnReport(av, r);
        srtt = nd->srtt;
    }));
    // (30 x 8.5 + 100 x 1.5) / 10 + 20 = 60.5; the report came within a ms.
    EXPECT_GE(srtt, 60);
    EXPECT_LE(srtt, 62);
}

// The sender's quarter-second RTT upkeep between reports. Requests go out
// every 200 ms; on a fast link each is answered within a few ms, so the time
// since the last report is mostly the request interval and tells nothing of
// the RTT. Only a report that answered an older request than the last one
// sent before it (the newest one's answer overdue) makes the RTT grow, by
// the time since that report. Times in ms before the upkeep runs.
struct RttUpkeepCase {
    const char *name;
    uint32_t reportAgo;   // the last report came
    uint32_t requestAgo;  // the last request went out
    uint32_t answeredAgo; // the request that report echoed went out
    bool grows;
};

void PrintTo(const RttUpkeepCase &c, std::ostream *os) { *os << c.name; }

class AvNewRttUpkeep : public AvNewChannelAlone, public ::testing::WithParamInterface<RttUpkeepCase> {};

TEST_P(AvNewRttUpkeep, GrowsOnlyWhenTheLastReportLeftAnEarlierRequestUnanswered)
{
    const RttUpkeepCase &c = GetParam();
    AvNewChannel *nd = av->newChan;
    uint16_t srtt = 0;
    // The cases' margins are 10 ms and more: within 2 ms the upkeep saw the
    // times as set.
    ASSERT_TRUE(OnTime(2, [&](uint32_t now) {
        nd->reportSeen = 1;
        nd->srtt = 30;
        nd->last250Ms = now - 250;
        nd->lastReportMs = now - c.reportAgo;
        nd->lastReportReqMs = now - c.requestAgo;
        nd->lastReportEcho = uint16_t(now - c.answeredAgo);
        nd->lastDoSendUs = 0;
        KAV_BBR_DoSend(av, 0);
        srtt = nd->srtt;
    }));
    if (c.grows) {
        // (30 x 1.5 + 150 x 8.5) / 10, and up to 2 ms more.
        EXPECT_GE(srtt, 132);
        EXPECT_LE(srtt, 134);
    } else {
        EXPECT_EQ(srtt, 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, AvNewRttUpkeep,
                         ::testing::Values(RttUpkeepCase{"NewestRequestAnswered", 150, 152, 152, false},
                                           RttUpkeepCase{"NewerRequestOnItsWay", 150, 40, 190, false},
                                           RttUpkeepCase{"OlderRequestAnswered", 150, 160, 360, true},
                                           RttUpkeepCase{"OlderRequestAnsweredWithinAnRtt", 20, 160, 360, false}),
                         [](const ::testing::TestParamInfo<RttUpkeepCase> &i) { return std::string(i.param.name); });

// What the buffer query counts with resend on: per kind, the frame numbers
// the ready queue spans and the complete frames the frame store holds behind
// a frame still missing (they cannot move on before it). Pieces as
// {packet number, frame, kind, count, index}.
struct HeldFramesCase {
    const char *name;
    std::vector<std::array<uint32_t, 5>> pieces;
    uint32_t audio;
    uint32_t video;
};

void PrintTo(const HeldFramesCase &c, std::ostream *os) { *os << c.name; }

class AvNewHeldFrames : public AvNewChannelAlone, public ::testing::WithParamInterface<HeldFramesCase> {};

TEST_P(AvNewHeldFrames, CountsTheReadySpanAndTheCompleteFramesStored)
{
    for (const auto &p : GetParam().pieces)
        Feed(Piece(uint16_t(p[0]), p[1], uint8_t(p[2]), uint16_t(p[3]), uint16_t(p[4])));
    uint32_t audio = 99, video = 99;
    avConnectionLock(av);
    avCheckAVFrameBuf_new(av, &audio, &video);
    avConnectionUnlock(av);
    EXPECT_EQ(audio, GetParam().audio);
    EXPECT_EQ(video, GetParam().video);
}

INSTANTIATE_TEST_SUITE_P(
    Resend, AvNewHeldFrames,
    ::testing::Values(
        // Frame 1 never came: 2 and 3 wait in the store.
        HeldFramesCase{"AudioBehindAMissingFrame", {{1, 2, 3, 1, 0}, {2, 3, 3, 1, 0}}, 2, 0},
        HeldFramesCase{"EachKindBehindAMissingFrame", {{1, 2, 7, 1, 0}, {2, 3, 3, 1, 0}, {3, 4, 7, 1, 0}}, 1, 2},
        // Frame 2 has one of its two pieces: only frame 3 counts.
        HeldFramesCase{"IncompleteFrameIsNotCounted", {{1, 2, 7, 2, 0}, {3, 3, 7, 1, 0}}, 0, 1},
        // Frame 1 is ready, frame 3 waits for frame 2.
        HeldFramesCase{"ReadyAndStored", {{0, 1, 3, 1, 0}, {2, 3, 3, 1, 0}}, 2, 0},
        // Audio frames 1 and 3 are ready around video frame 2.
        HeldFramesCase{"ReadySpanAcrossTheOtherKind", {{0, 1, 3, 1, 0}, {1, 2, 7, 1, 0}, {2, 3, 3, 1, 0}}, 3, 1}),
    [](const ::testing::TestParamInfo<HeldFramesCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The viewer's buffer queries in either dialect: five 160-byte audio frames
// and a 200 KB video frame held unread. The usage rate is the held bytes
// over the receive limit: the application's own when it set one, else the
// legacy default (1 MB) or, in the new dialect, 2560 bytes per KB of the
// server's resend buffer (256 KB by default). The legacy pair runs without
// resend: with it, legacy audio travels as video frames and reaches the audio
// store only when the application reads.
struct BufferQueryCase {
    const char *name;
    bool newDialect;
    uint32_t appLimitKb; // 0: the application sets none
    uint32_t limitBytes;
};

void PrintTo(const BufferQueryCase &c, std::ostream *os) { *os << c.name; }

class AvBufferQuery : public AvPair, public ::testing::WithParamInterface<BufferQueryCase> {};

TEST_P(AvBufferQuery, HeldFramesShowInTheAudioCountAndTheUsageRate)
{
    const BufferQueryCase &c = GetParam();
    ASSERT_GE(c.newDialect ? StartNew({}) : Start({}, "secret", 5, false), 0);
    ASSERT_EQ(clientNewer, c.newDialect ? 1 : 0);
    if (c.appLimitKb != 0) {
        ASSERT_EQ(avClientSetRecvBufMaxSize(client, c.appLimitKb), 0);
    }
    EXPECT_EQ(avCheckAudioBuf(client), 0);
    EXPECT_EQ(avClientRecvBufUsageRate(client), 0.0f);
    uint8_t info[16] = {};
    for (int i = 0; i < 5; i++) {
        Bytes a(160, uint8_t(0x40 + i));
        ASSERT_EQ(avSendAudioData(server, a.data(), int(a.size()), info, sizeof info), 0);
    }
    const int kVideo = 200 * 1024;
    Bytes v(kVideo, 0x5A);
    ASSERT_EQ(avSendFrameData(server, v.data(), kVideo, info, sizeof info), 0);
    // The video frame dominates what is held: its bytes over the limit,
    // give or take the audio and the frame-info blocks.
    const float rate = float(kVideo) / float(c.limitBytes);
    ASSERT_TRUE(WaitUntil(
        [&] { return avCheckAudioBuf(client) == 5 && std::abs(avClientRecvBufUsageRate(client) - rate) < 0.01f; },
        5000))
        << "audio " << avCheckAudioBuf(client) << " rate " << avClientRecvBufUsageRate(client) << " expected " << rate;
    Bytes buf(kVideo + 1024);
    uint32_t no = 0;
    ASSERT_EQ(avRecvAudioData(client, buf.data(), int(buf.size()), info, sizeof info, &no), 160);
    EXPECT_EQ(buf[0], 0x40);
    EXPECT_EQ(avCheckAudioBuf(client), 4);
    for (int i = 1; i < 5; i++)
        ASSERT_EQ(avRecvAudioData(client, buf.data(), int(buf.size()), info, sizeof info, &no), 160);
    EXPECT_EQ(avCheckAudioBuf(client), 0);
    // Its last piece may still be on the way: the rate above has room for it.
    int r = AV_ER_NO_DATA;
    ASSERT_TRUE(WaitUntil([&] {
        int actual = 0, expected = 0, infoSize = 0;
        r = avRecvFrameData2(client, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize,
                             &no);
        return r != AV_ER_NO_DATA;
    }));
    ASSERT_EQ(r, kVideo);
    EXPECT_LT(avClientRecvBufUsageRate(client), 0.001f);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AvBufferQuery,
                         ::testing::Values(BufferQueryCase{"Legacy", false, 0, 1024 * 1024},
                                           BufferQueryCase{"LegacyAppLimit", false, 512, 512 * 1024},
                                           BufferQueryCase{"New", true, 0, 256 * 2560},
                                           BufferQueryCase{"NewAppLimit", true, 512, 512 * 1024}),
                         [](const ::testing::TestParamInfo<BufferQueryCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The send task writes only from a free, started channel: a tick that finds
// the channel lock held elsewhere, or the channel not started, is skipped
// (the task thread must never wait for an application call).
TEST_F(AvNewChannelAlone, SendTaskSkipsATickOnABusyOrStoppedChannel)
{
    uint8_t pkt[1500];
    avConnectionLock(av);
    ASSERT_EQ(_avSetClientMaxBufSize(av, 300), 0); // an IO piece waits
    std::thread([this] { KAV_BBR_SendTask(nullptr, 10, 0, av, 0); }).join();
    av->started = 0;
    avConnectionUnlock(av);
    KAV_BBR_SendTask(nullptr, 10, 0, av, 0);
    // Both ticks ran to their end on this thread or the joined one: anything
    // they wrote is already held.
    EXPECT_LE(AvSimTake(1, pkt, sizeof pkt, 50), 0);
    avConnectionLock(av);
    av->started = 1;
    avConnectionUnlock(av);
    KAV_BBR_SendTask(nullptr, 10, 0, av, 0);
    EXPECT_GT(TakeUntil(1, pkt, sizeof pkt, [](const uint8_t *p, int) { return p[0] == 0; }), 0);
}

// The client-buffer size message as it goes out: an internal IO piece
// (subtype 16) of type 64 with the size in KB, under the next message number.
TEST_F(AvNewChannelAlone, ClientBufferSizeGoesOutAsInternalType64)
{
    avConnectionLock(av);
    AvNewChannel *nd = av->newChan;
    const uint32_t msg = nd->nextIoMsg;
    const uint16_t io = nd->nextIo;
    ASSERT_EQ(_avSetClientMaxBufSize(av, 300), 0);
    EXPECT_EQ(nd->nextIoMsg, msg + 1);
    nd->lastDoSendUs = 0;
    KAV_BBR_DoSend(av, 10000);
    avConnectionUnlock(av);
    uint8_t pkt[1500];
    int n = TakeUntil(1, pkt, sizeof pkt, [](const uint8_t *p, int) { return p[0] == 0; });
    ASSERT_EQ(n, 8 + 20 + 8);
    EXPECT_EQ(pkt[1], 16);
    Bytes piece = {
        0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, // kind, subtype, number, count, index, length
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // checksum, message number, 0
        0x40, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00};            // type 64, 300 KB
    LePut16(&piece[2], io);
    LePut32(&piece[12], msg);
    EXPECT_EQ(Bytes(pkt + 8, pkt + n), piece);
}

// A frame's pieces as queued: the piece count is the frame and its info
// block over 1024 taken upwards, the last piece is marked and carries the
// info length in place of its index.
struct QueuedFrameCase {
    const char *name;
    uint32_t frameLen;
    uint32_t infoLen;
    uint16_t count;
};

class AvNewQueuedFrame : public AvNewChannelAlone, public ::testing::WithParamInterface<QueuedFrameCase> {};

TEST_P(AvNewQueuedFrame, PiecesCarryCountPlaceAndTheInfoLengthOnTheLast)
{
    const QueuedFrameCase &c = GetParam();
    const uint32_t total = c.frameLen + c.infoLen;
    const Bytes whole(total, 0x5A);
    avConnectionLock(av);
    AvNewChannel *nd = av->newChan;
    for (uint32_t i = 0; i * 1024 < total; i++)
        ASSERT_EQ(avPutDataToAVFrameFifo(av, whole.data() + i * 1024, std::min<uint32_t>(1024, total - i * 1024), 77,
                                         c.frameLen, c.infoLen, i, 7),
                  0);
    std::vector<KitePacket *> got;
    while (KitePacket *p = kite_packet_FifoGet(nd->avSend))
        got.push_back(p);
    avConnectionUnlock(av);
    ASSERT_EQ(got.size(), size_t(c.count));
    for (size_t i = 0; i < got.size(); i++) {
        const bool last = i + 1 == got.size();
        const uint32_t len = std::min<uint32_t>(1024, total - uint32_t(i) * 1024);
        // kind, last, data number (given when sent), count, index, length
        Bytes want = {7, uint8_t(last ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0};
        LePut16(&want[4], c.count);
        LePut16(&want[6], last ? uint16_t(c.infoLen) : uint16_t(i));
        LePut16(&want[8], uint16_t(len));
        EXPECT_EQ(Bytes(got[i]->header + 20, got[i]->header + 30), want) << "piece " << i;
        EXPECT_EQ(got[i]->frm_no, 77u);
        EXPECT_EQ(got[i]->pos, uint16_t(i));
        EXPECT_EQ(got[i]->payload_len, len);
        kite_packet_Release(got[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, AvNewQueuedFrame,
                         ::testing::Values(QueuedFrameCase{"OnePiece", 5, 16, 1},
                                           QueuedFrameCase{"InfoFillsThePieceExactly", 1008, 16, 1},
                                           QueuedFrameCase{"InfoSpillsIntoASecondPiece", 1010, 16, 2},
                                           QueuedFrameCase{"NoInfo", 3000, 0, 3}),
                         [](const ::testing::TestParamInfo<QueuedFrameCase> &i) { return std::string(i.param.name); });

// Frames still unacknowledged, counted once each whatever their pieces and
// retransmissions: audio (kinds 3 and 4) apart from video (5 to 8).
TEST_F(AvNewChannelAlone, ResendQueueCountsDistinctFramesPerKind)
{
    avConnectionLock(av);
    AvNewChannel *nd = av->newChan;
    // Audio frame 5 is there only as a retransmission, video frame 1 as
    // both kinds of key frame piece.
    nd->sentLog = {{1, 3, 0, 1}, {2, 4, 0, 5}, {3, 3, 0, 2}, {4, 5, 0, 1}, {5, 6, 0, 1},
                   {6, 7, 0, 2}, {7, 8, 0, 3}, {8, 7, 0, 3}, {9, 3, 0, 1}};
    uint32_t video = 0, audio = 0;
    EXPECT_EQ(_avGetResendQueueFrameCount(av, &video, &audio), 0);
    nd->sentLog.clear();
    avConnectionUnlock(av);
    EXPECT_EQ(audio, 3u);
    EXPECT_EQ(video, 3u);
}

} // namespace
