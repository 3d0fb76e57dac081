// Legacy AV dialect: header and control packets pinned byte for byte, the
// av* table, the start handshake and IO-control over a simulated session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "av_test_util.h"
#include "le_bytes.h"
#include "p2p_test_util.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> Hex(const char *text)
{
    std::vector<uint8_t> out;
    for (const char *p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(AvLegacyHeader, FieldsAtTheirOffsets)
{
    AvLegacyHeader h;
    h.flag = 1;
    h.type = AVT_VIDEO;
    h.number = 0x01020304;
    h.total = 3000;
    h.position = 2;
    h.infoLen = 16;
    h.payloadLen = 968;
    h.stamp = 0xBEEF;
    h.epoch = 5;
    uint8_t out[24];
    avHeaderPut(out, h);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), Hex("01 03 0b00 04030201 b80b0000 0200 1000 c803 efbe 05000000"));
    AvLegacyHeader back;
    ASSERT_TRUE(avHeaderGet(out, 24, &back));
    EXPECT_EQ(back.total, 3000u);
    EXPECT_EQ(back.stamp, 0xBEEF);
    EXPECT_FALSE(avHeaderGet(out, 23, &back));
}

TEST(AvLegacyHeader, StartRequestPayloadForOldPeer)
{
    AvStartRequest r{};
    r.account = "admin";
    r.password = "pw";
    r.resend = 1;
    r.bitmapCount = 4;
    r.bitmap[0] = 0x000307FB;
    r.bitmap[3] = 0x00030000;
    r.authKind = 0;
    r.newer = 1;
    uint8_t out[2 * 16 + 32];
    ASSERT_EQ(avStartRequestPut(out, 16, r), 64);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64),
              Hex("61646d696e0000000000000000000000" // account
                  "70770000000000000000000000000000" // password
                  "01000000 04000000 fb070300 00000000 00000000 00000300"
                  "00000000 01000000"));
}

TEST(AvApi, TableLimitsAndState)
{
    AvSimStart(AvSimConfig{});
    EXPECT_EQ(avSendIOCtrl(0, 0x100, "x", 1), AV_ER_NOT_READY);
    EXPECT_EQ(avInitialize(0), 1);
    EXPECT_EQ(avInitialize(4), AV_ER_INITIALIZED_TWICE);
    EXPECT_EQ(avSendIOCtrl(0, 0x100, "x", -1), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(avSendIOCtrl(0, 0x100, "x", 1), AV_ER_BAD_ARGUMENT); // free entry
    EXPECT_EQ(avServResetBuffer(0, 3, 0), AV_ER_UNSUPPORTED);
    EXPECT_EQ(avServStart3(0, AcceptAdmin, 1, 0, 32, nullptr), AV_ER_BAD_ARGUMENT);
    EXPECT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(avRecvIOCtrl(0, nullptr, nullptr, 0, 0), AV_ER_NOT_READY);
    AvSimStop();
}

TEST_F(AvPair, StartAcceptsTheRightPassword)
{
    AvSimConfig cfg;
    ASSERT_GE(Start(cfg), 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(serverType, 7u);
    EXPECT_EQ(serverResend, 1);
    EXPECT_EQ(clientResend, 1);
    // One start per SID and channel.
    EXPECT_EQ(avServStart3(0, AcceptAdmin, 1, 0, 0, nullptr), AV_ER_CHANNEL_IN_USE);
    EXPECT_EQ(avServStop(server), 0);
    EXPECT_EQ(avServStop(server), AV_ER_BAD_ARGUMENT);
    server = -1;
}

TEST_F(AvPair, WrongPasswordIsRefusedAndTheServerTimesOut)
{
    AvSimConfig cfg;
    EXPECT_EQ(Start(cfg, "guess", 1), AV_ER_AUTH_REFUSED);
    EXPECT_EQ(server, AV_ER_TIME_OUT);
    // The entry is free again: the next start on the same SID and channel works.
    auto srv = std::async(std::launch::async, [] { return avServStart3(0, AcceptAdmin, 5, 0, 0, nullptr); });
    uint32_t type;
    int c = avClientStart2(1, "admin", "secret", 3, &type, 0, nullptr);
    server = srv.get();
    EXPECT_GE(server, 0);
    EXPECT_GE(c, 0);
    client = c;
}

TEST_F(AvPair, LegacyViewerStartsAfterItsFirstStartRequestIsLost)
{
    // A viewer presenting version 9 speaks only the legacy dialect; an
    // avServStart3 server serves a version-9 newer start request in the newer
    // one. The first legacy request is lost (as when the server's start
    // empties its channel's queue between the two requests of a write): the
    // start must still come about, in the legacy dialect, on a later one.
    avSetLocalVersion(9);
    AvSimStart(AvSimConfig{});
    ASSERT_EQ(avInitialize(8), 8);
    std::atomic<int> legacyRequests{0}, newerRequests{0};
    AvSimDropIf([&](int from, const uint8_t *p, int len) {
        if (from != 1 || len < AV_LEGACY_HEADER_SIZE || p[0] != 0)
            return false;
        newerRequests += p[1] == AVT_START_NEW;
        return p[1] == AVT_START && legacyRequests++ == 0;
    });
    auto srv = std::async(std::launch::async, [&] { return avServStart3(0, AcceptAdmin, 5, 7, 0, &serverResend); });
    uint32_t type = 0;
    client = avClientStart2(1, "admin", "secret", 3, &type, 0, &clientResend);
    server = srv.get();
    EXPECT_GE(legacyRequests, 2);
    EXPECT_EQ(newerRequests, 0);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(clientResend, 1);
    // Both ends in the legacy dialect: IO-control reaches the server.
    ASSERT_EQ(avSendIOCtrl(client, 0x1234, "hi", 2), 0);
    uint32_t got = 0;
    char buf[16] = {};
    EXPECT_EQ(avRecvIOCtrl(server, &got, buf, sizeof buf, 2000), 2);
    EXPECT_EQ(got, 0x1234u);
}

TEST_F(AvPair, ClientTimeOutZeroGivesUpAfterOneStep)
{
    AvSimStart(AvSimConfig{});
    ASSERT_EQ(avInitialize(4), 4);
    uint32_t type;
    EXPECT_EQ(avClientStart2(1, "admin", "secret", 0, &type, 0, nullptr), AV_ER_TIME_OUT);
}

TEST_F(AvPair, AccountTooLongForAnOldPeer)
{
    AvSimConfig cfg;
    cfg.peerProto = 8; // 16-byte fields
    AvSimStart(cfg);
    ASSERT_EQ(avInitialize(4), 4);
    uint32_t type;
    EXPECT_EQ(avClientStart2(1, "sixteen-chars-xx", "pw", 1, &type, 0, nullptr), AV_ER_ACCOUNT_TOO_LONG);
}

// Secure starts over the simulated session, whose peer reports a protocol
// version (20) older than the secure transport needs.
TEST_F(AvPair, SecureStartsNeedANewEnoughPeerOrFallBackToPlain)
{
    AvSimStart(AvSimConfig{});
    ASSERT_EQ(avInitialize(8), 8);
    AvClientStartInConfig in{sizeof in, 1, 0, 3, "admin", "secret", 1, 1, 0, 0};
    AvClientStartOutConfig out{};
    out.size = sizeof out;
    EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_PEER_NO_SECURE);
    in.account = "";
    EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_BAD_ARGUMENT);
    std::string longAccount(121, 'a');
    in.account = longAccount.c_str();
    EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_BAD_ARGUMENT);
    in.account = "admin";
    in.password = "";
    EXPECT_EQ(avClientStartEx(&in, &out), AV_ER_BAD_ARGUMENT);

    // A server in mode 2 is refused; mode 1 takes getters, not a check.
    AvServStartInConfig sin{};
    sin.size = sizeof sin;
    sin.timeoutSec = 1;
    sin.serverType = 7;
    sin.resend = 1;
    sin.securityMode = 2;
    AvServStartOutConfig sout{};
    sout.size = sizeof sout;
    EXPECT_EQ(avServStartEx(&sin, &sout), AV_ER_BAD_ARGUMENT);
    sin.securityMode = 1;
    EXPECT_EQ(avServStartEx(&sin, &sout), AV_ER_BAD_ARGUMENT);

    // Mode 2 with an old peer starts in plain against a plain server.
    auto srv = std::async(std::launch::async, [&] { return avServStart3(0, AcceptAdmin, 5, 7, 0, &serverResend); });
    in.password = "secret";
    in.securityMode = 2;
    out.securityMode = 1;
    client = avClientStartEx(&in, &out);
    server = srv.get();
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(out.securityMode, 0);
    EXPECT_EQ(out.serverType, 7u);
    EXPECT_EQ(avSendIOCtrl(server, 0x300, "plain", 5), 0);
}

// The key callbacks of the secure transport, on channel objects that are
// never started.
class AvPsk : public ::testing::Test {
protected:
    void SetUp() override
    {
        AvSimStart(AvSimConfig{});
        ASSERT_EQ(avInitialize(2), 2);
        ASSERT_EQ(IKiteAVNew(1, 0, 1, 0, &client), 0);
        ASSERT_EQ(IKiteAVNew(1, 1, 0, 0, &server), 0);
        server->passwordGetter = [](IKiteAV *, const char *name, char *out, int size) {
            if (std::string(name) != "admin")
                return -1;
            snprintf(out, size_t(size), "secret");
            return 0;
        };
        server->tokenGetter = [](IKiteAV *, const char *name, char *out, int size) {
            // A token as long as the buffer cannot be told from a cut one.
            memset(out, 't', size_t(size - 1));
            return std::string(name) == "long" ? 0 : -1;
        };
    }
    void TearDown() override
    {
        IKiteAVDelete(client);
        IKiteAVDelete(server);
        avDeInitialize();
        AvSimStop();
    }
    IKiteAV *client = nullptr;
    IKiteAV *server = nullptr;
};

TEST_F(AvPsk, IdentityAndKeyOfTheViewerAndTheirLookUp)
{
    ASSERT_EQ(client->transport->secure, 1u);
    auto *t = reinterpret_cast<KiteAvSecureTransport *>(client->transport);
    t->account = "admin";
    t->password = "secret";
    char identity[257];
    unsigned char key[64];
    ASSERT_EQ(avPskClientCallBack(nullptr, "", identity, sizeof identity, key, sizeof key, client), 32);
    EXPECT_STREQ(identity, "AUTHPWD_admin");
    // SHA-256 of "secret".
    auto want = Hex("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
    EXPECT_EQ(std::vector<uint8_t>(key, key + 32), want);
    client->tokenAuth = 1;
    std::string longAccount(200, 'x');
    t->account = longAccount.c_str();
    ASSERT_EQ(avPskClientCallBack(nullptr, "", identity, sizeof identity, key, sizeof key, client), 32);
    EXPECT_EQ(std::string(identity), "AUTHTKN_" + std::string(120, 'x')); // 128 characters in all

    unsigned char got[2048] = {};
    ASSERT_EQ(avPskServerCallBack(nullptr, "AUTHPWD_admin", got, sizeof got, server), 32);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 32), want);
    EXPECT_STREQ(server->identity, "admin");
    EXPECT_EQ(server->tokenAuth, 0);
    EXPECT_EQ(avPskServerCallBack(nullptr, "AUTHPWD_root", got, sizeof got, server), 0);
    EXPECT_EQ(avPskServerCallBack(nullptr, "admin", got, sizeof got, server), 0);
    EXPECT_EQ(avPskServerCallBack(nullptr, "AUTHTKN_long", got, sizeof got, server), 0);
    EXPECT_EQ(avPskServerCallBack(nullptr, "AUTHTKN_other", got, sizeof got, server), 0);
    EXPECT_STREQ(server->identity, "admin");
}

// A loss report must fit one DTLS record on a secure channel.
TEST_F(AvPsk, LossReportOfASecureChannelFitsOneRecord)
{
    avConnectionLock(client);
    ASSERT_EQ(avChannelReset(client), 0);
    client->sid = 1;
    client->resendOn = 1;
    client->started = 1;
    client->startResult = 0;
    client->videoResendWait = 50;
    std::vector<uint8_t> piece(24 + 1024, 0x11);
    for (uint32_t frame : {0u, 1u}) {
        AvLegacyHeader h;
        h.flag = 1;
        h.type = AVT_VIDEO;
        h.number = frame;
        h.total = frame == 0 ? 1000 * 1024 : 2048; // 1000 pieces, then 2
        h.payloadLen = 1024;
        avHeaderPut(piece.data(), h);
        avHandlePacket(client, piece.data(), int(piece.size()));
    }
    KiteBlock *rec = kite_block_FifoSeekByFrmNoPos(client->resend, 0, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(LeGet16(rec->data + 8), AV_LOSS_MAX_POSITIONS_SECURE);
    EXPECT_EQ(AV_LEGACY_HEADER_SIZE + int(rec->length) + AV_SECURE_RECORD_OVERHEAD, AV_LEGACY_MAX_PACKET - 1);
    avConnectionUnlock(client);
}

// A server that gets packets on SID 0 straight from the test.
class AvServerAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        AvSimStart(AvSimConfig{});
        ASSERT_EQ(avInitialize(4), 4);
        AvSimCapture(0, true);
        start = std::async(std::launch::async, [] { return avServStart3(0, AcceptAdmin, 3, 0, 0, nullptr); });
    }
    void TearDown() override
    {
        int s = start.get();
        if (s >= 0)
            avServStop(s);
        avDeInitialize();
        AvSimStop();
    }
    static std::vector<uint8_t> Packet(uint8_t type, uint16_t version, uint32_t number, uint32_t epoch,
                                       const std::vector<uint8_t> &payload)
    {
        AvLegacyHeader h;
        h.type = type;
        h.version = version;
        h.number = number;
        h.epoch = epoch;
        h.payloadLen = uint16_t(payload.size());
        std::vector<uint8_t> p(24);
        avHeaderPut(p.data(), h);
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    static std::vector<uint8_t> StartPayload(const char *account, const char *password)
    {
        AvStartRequest r{};
        r.account = account;
        r.password = password;
        r.resend = 1;
        std::vector<uint8_t> p(2 * 257 + 32);
        avStartRequestPut(p.data(), 257, r);
        return p;
    }
    std::vector<uint8_t> Take(int waitMs = 1000)
    {
        std::vector<uint8_t> buf(1388);
        int n = AvSimTake(0, buf.data(), int(buf.size()), waitMs);
        buf.resize(size_t(n));
        return buf;
    }
    std::future<int> start;
};

TEST_F(AvServerAlone, NothingButAStartRequestCountsBeforeAcceptance)
{
    auto io = Packet(AVT_IOCTRL, 11, 1, 0, Hex("00010000 6869"));
    AvSimInject(0, io.data(), int(io.size()));
    EXPECT_TRUE(Take(300).empty()); // no acknowledgement, nothing acted on
    auto req = Packet(AVT_START, 9, 0, 0x1234, StartPayload("admin", "secret"));
    AvSimInject(0, req.data(), int(req.size()));
    auto reply = Take();
    ASSERT_EQ(reply.size(), 24u + 32u);
    EXPECT_EQ(reply[1], AVT_START_REPLY_BITMAP);
    EXPECT_EQ(LeGet32(&reply[20]), 0x1234u); // the request's start id echoed
    EXPECT_EQ(reply[24], 0);                 // accepted
    EXPECT_EQ(reply[32], 1);                 // resend in force
    EXPECT_GE(start.get(), 0);
    start = std::async(std::launch::deferred, [] { return 0; });
    avServStop(0);
}

TEST_F(AvServerAlone, RefusedViewerGetsTheSameAnswerAndOtherStartsAreIgnored)
{
    auto bad = Packet(AVT_START, 9, 0, 77, StartPayload("admin", "guess"));
    AvSimInject(0, bad.data(), int(bad.size()));
    auto reply = Take();
    ASSERT_EQ(reply.size(), 56u);
    EXPECT_EQ(reply[24], 3);
    // The same start id is answered again, without a new check.
    AvSimInject(0, bad.data(), int(bad.size()));
    reply = Take();
    ASSERT_EQ(reply.size(), 56u);
    EXPECT_EQ(reply[24], 3);
    // Another start id, even with the right password, is ignored.
    auto good = Packet(AVT_START, 9, 0, 78, StartPayload("admin", "secret"));
    AvSimInject(0, good.data(), int(good.size()));
    EXPECT_TRUE(Take(300).empty());
    EXPECT_EQ(start.get(), AV_ER_TIME_OUT);
    start = std::async(std::launch::deferred, [] { return -1; });
}

TEST_F(AvServerAlone, OldPeerIsCheckedEveryTimeUpToTheGuessLimit)
{
    for (int i = 0; i < 7; i++) {
        auto bad = Packet(AVT_START, 3, 0, uint32_t(i), StartPayload("admin", "guess"));
        AvSimInject(0, bad.data(), int(bad.size()));
        auto reply = Take();
        ASSERT_EQ(reply.size(), 56u);
        EXPECT_EQ(reply[24], 3);
    }
    // After the limit even the right password is refused on this channel.
    auto good = Packet(AVT_START, 3, 0, 9, StartPayload("admin", "secret"));
    AvSimInject(0, good.data(), int(good.size()));
    auto reply = Take();
    ASSERT_EQ(reply.size(), 56u);
    EXPECT_EQ(reply[24], 3);
    EXPECT_EQ(start.get(), AV_ER_TIME_OUT);
    start = std::async(std::launch::deferred, [] { return -1; });
}

TEST_F(AvPair, IOControlRoundTripAndLimits)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    AvSimCapture(1, true);
    std::vector<uint8_t> msg(1020);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = uint8_t(i * 7);
    EXPECT_EQ(avSendIOCtrl(client, 0x1234, msg.data(), 1021), AV_ER_EXCEED_MAX_SIZE);
    ASSERT_EQ(avSendIOCtrl(client, 0x1234, msg.data(), 1020), 0);
    std::vector<uint8_t> pkt(1388);
    int n = AvSimTake(1, pkt.data(), int(pkt.size()), 1000);
    ASSERT_EQ(n, 1048); // 24-byte header, type word, 1020 bytes
    EXPECT_EQ(pkt[1], AVT_IOCTRL);
    EXPECT_EQ(LeGet16(&pkt[16]), 1024);
    EXPECT_EQ(LeGet32(&pkt[24]), 0x1234u);

    uint32_t type = 0;
    std::vector<uint8_t> small(100);
    EXPECT_EQ(avRecvIOCtrl(server, &type, small.data(), 100, 1000), AV_ER_BUFFER_TOO_SMALL);
    // The message was kept: a large enough buffer gets it.
    std::vector<uint8_t> got(1024);
    ASSERT_EQ(avRecvIOCtrl(server, &type, got.data(), 1024, 1000), 1020);
    EXPECT_EQ(type, 0x1234u);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), got.begin()));
    EXPECT_EQ(avRecvIOCtrl(server, &type, got.data(), 1024, 0), AV_ER_NO_DATA);
    EXPECT_EQ(avRecvIOCtrl(server, &type, got.data(), 1024, 100), AV_ER_TIME_OUT);

    // The server's messages reach the client the same way; status records do not.
    ASSERT_EQ(avSendIOCtrl(server, 0x0099, "ab", 2), 0);
    EXPECT_EQ(avRecvIOCtrl(client, &type, got.data(), 1024, 200), AV_ER_TIME_OUT);
    ASSERT_EQ(avSendIOCtrl(server, 0x0300, "ab", 2), 0);
    ASSERT_EQ(avRecvIOCtrl(client, &type, got.data(), 1024, 1000), 2);
    EXPECT_EQ(type, 0x0300u);
}

TEST_F(AvPair, RepeatedIOControlIsAcknowledgedButQueuedOnce)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    AvSimCapture(1, true);
    ASSERT_EQ(avSendIOCtrl(client, 0x400, "hello", 5), 0);
    std::vector<uint8_t> pkt(1388);
    int n = AvSimTake(1, pkt.data(), int(pkt.size()), 1000);
    ASSERT_EQ(n, 33);
    AvSimCapture(0, true);
    AvSimInject(0, pkt.data(), n);
    std::vector<uint8_t> ack(1388);
    ASSERT_EQ(AvSimTake(0, ack.data(), int(ack.size()), 1000), 24);
    EXPECT_EQ(ack[1], AVT_IOCTRL_ACK);
    EXPECT_EQ(LeGet32(&ack[4]), LeGet32(&pkt[4]));
    uint32_t type;
    char buf[64];
    EXPECT_EQ(avRecvIOCtrl(server, &type, buf, sizeof buf, 500), 5);
    EXPECT_EQ(avRecvIOCtrl(server, &type, buf, sizeof buf, 0), AV_ER_NO_DATA);
}

TEST_F(AvPair, SecondIOControlWhileOneWaitsIsBusy)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    // The first waits for its acknowledgement, which is held back until the
    // second call has been made; then its resend is acknowledged.
    std::atomic<bool> holdAcks{true};
    AvSimDropIf([&](int from, const uint8_t *pkt, int len) {
        return holdAcks.load() && from == 0 && len > 1 && pkt[1] == AVT_IOCTRL_ACK;
    });
    // The hook uses holdAcks: off with it however the case ends.
    OnScopeExit unhook([] { AvSimDropIf(nullptr); });
    AvSimCapture(1, true);
    auto first = std::async(std::launch::async, [&] { return avSendIOCtrl(client, 0x400, "a", 1); });
    // Whatever else the client writes meanwhile, the first is in flight once
    // its IO control is written.
    std::vector<uint8_t> pkt(1388);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitUnderLoadMs);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int n = AvSimTake(1, pkt.data(), int(pkt.size()), int(left.count()) + 1);
        written = n > 1 && pkt[1] == AVT_IOCTRL;
    }
    // No early return: the first waits until its acknowledgement is let through.
    EXPECT_TRUE(written) << "the first was never written";
    if (written) {
        EXPECT_EQ(avSendIOCtrl(client, 0x401, "b", 1), AV_ER_IOCTRL_BUSY);
    }
    holdAcks = false;
    EXPECT_EQ(first.get(), 0);
}

// The calls below act once the waiting call is seen waiting: one begun after
// the act would return at once, without having been woken.
TEST_F(AvPair, SessionCloseEndsWaits)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    int result = 0;
    {
        WatchedCall wait([&] {
            uint32_t type;
            char buf[16];
            result = avRecvIOCtrl(server, &type, buf, sizeof buf, 5000);
        });
        ASSERT_TRUE(WaitUntil([&] { return wait.DoneOrPausing(); }));
        ASSERT_FALSE(wait.Done()) << "returned " << result << " before the close";
        AvSimClose();
    }
    EXPECT_EQ(result, AV_ER_SESSION_CLOSE_BY_REMOTE);
}

} // namespace

namespace {

TEST_F(AvPair, DeInitializeWakesAWaitingReaderAndEndsTheModule)
{
    ASSERT_GE(Start(AvSimConfig{}), 0);
    int result = 0;
    {
        WatchedCall wait([&] {
            uint32_t type;
            char buf[16];
            result = avRecvIOCtrl(server, &type, buf, sizeof buf, 10000);
        });
        ASSERT_TRUE(WaitUntil([&] { return wait.DoneOrPausing(); }));
        ASSERT_FALSE(wait.Done()) << "returned " << result << " before the module ended";
        EXPECT_EQ(avDeInitialize(), 0);
    }
    EXPECT_EQ(result, AV_ER_SERVER_EXITED);
    EXPECT_EQ(avSendIOCtrl(client, 0x400, "a", 1), AV_ER_NOT_READY);
    server = client = -1;
}

TEST_F(AvPair, ExitEndsAWaitingServerStart)
{
    AvSimStart(AvSimConfig{});
    ASSERT_EQ(avInitialize(4), 4);
    int result = 0;
    {
        // No limit of its own: only the exit ends this start, also when the
        // case ends early.
        WatchedCall start([&] { result = avServStart3(0, AcceptAdmin, 0, 0, 3, nullptr); });
        bool exited = false;
        OnScopeExit release([&] {
            if (!exited)
                avServExit(0, 3);
        });
        ASSERT_TRUE(WaitUntil([&] { return start.DoneOrPausing(); }));
        ASSERT_FALSE(start.Done()) << "returned " << result << " before the exit";
        exited = true;
        avServExit(0, 3);
    }
    EXPECT_EQ(result, AV_ER_SERVER_EXITED);
}

} // namespace
