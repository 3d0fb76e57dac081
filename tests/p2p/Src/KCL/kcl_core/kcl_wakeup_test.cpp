// Wake-up of sleeping devices: the keep-alive records and patterns, the
// sleep packet, the capture and the sleep replies; and kite-master, which
// recognises a keep-alive packet and answers a wake-up request with the
// pattern the device expects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "kcl_internal.h"
#include "kcl_wakeup.h"
#include "p2p_test_util.h"
#include "test_support.h"

namespace {

// Exactly 20 characters: the sleep packet and the relay request tests copy 20 bytes of it without
// the terminator, so a shorter UID would change the expected packet bytes.
const char kUid[] = "KCLSLEEPDEVICE000001";

// The buffer starts at the largest message size because the builder reports the real length only
// after writing; the resize then cuts it to that length. The result is still in plain, unscrambled
// form.
std::vector<uint8_t> registration()
{
    KCLRegistration r{};
    r.uid = kUid;
    r.counter = 7;
    std::vector<uint8_t> msg(KCL_MAX_MESSAGE);
    msg.resize(static_cast<size_t>(kcl_BuildRegistration(msg.data(), &r)));
    return msg;
}

std::vector<uint8_t> unscramble(const uint8_t *p, int len)
{
    std::vector<uint8_t> out(static_cast<size_t>(len));
    kcl_Unscramble(p, out.data(), len, len);
    return out;
}

TEST(WakeUpRecord, KeepAliveIsTheRegistrationMarkedSleepingAndScrambled)
{
    // The record is built from the plain message, so unscrambling its packet must give the message
    // back except for two changes: the sent flag in byte 3 and the low bit of the byte 204 past
    // the header.
    auto msg = registration();
    KCLWakeUpRecord r;
    ASSERT_TRUE(kcl_WakeUpBuildRecord(msg.data(), static_cast<int>(msg.size()), 0x0100000A, htons(10240), 0, &r));
    EXPECT_EQ(r.length, msg.size());
    EXPECT_EQ(r.version, 25u);
    EXPECT_EQ(r.serverIp, 0x0100000Au);
    auto plain = unscramble(r.packet, static_cast<int>(r.length));
    auto expected = msg;
    expected[3] |= KCL_FLAG_SENT;
    expected[KCL_HEADER_SIZE + 204] |= 1;
    EXPECT_EQ(plain, expected);
    // Pattern: 32 zero bytes, then the tail of the scrambled wake-up block.
    ASSERT_EQ(r.patternLength, 48u);
    EXPECT_EQ(std::vector<uint8_t>(r.pattern, r.pattern + 32), std::vector<uint8_t>(32, 0));
    // Literal bytes pin the scrambled form. A round trip through unscramble() alone would still
    // pass if scrambling and unscrambling changed together.
    const uint8_t tail[16] = {0x70, 0xC0, 0x08, 0xA9, 0x7F, 0xE1, 0x2D, 0xAD,
                              0x82, 0x41, 0x82, 0x0E, 0x9D, 0x0E, 0x07, 0x6E};
    EXPECT_EQ(std::vector<uint8_t>(r.pattern + 32, r.pattern + 48), std::vector<uint8_t>(tail, tail + 16));
    // Packet and pattern are separate heap blocks owned by the caller. Both are released before r
    // is reused, because the next build overwrites the pointers.
    free(r.packet);
    free(r.pattern);
    // The TCP form's pattern is the scrambled SHA-256 of UID and word 20.
    ASSERT_TRUE(kcl_WakeUpBuildRecord(msg.data(), static_cast<int>(msg.size()), 1, 1, 3, &r));
    EXPECT_EQ(r.patternLength, 32u);
    free(r.packet);
    free(r.pattern);
}

TEST(WakeUpRecord, SleepPacketAndGuardWords)
{
    // The packet builder takes no UID argument and reads this global instead. The copy includes
    // the terminator, and the last line of the test empties the global again so that later tests
    // don't inherit it.
    memcpy(gDeviceUid, kUid, sizeof kUid);
    KCLSleepRecord rec{0, 0xA1B2C3D4};
    uint8_t out[64];
    int len = 0;
    ASSERT_EQ(KCL_Get_SleepingDevicePacket(out, &len, &rec, KCL_INTERNAL_GUARD), 0);
    ASSERT_EQ(len, 40);
    // A 16-byte header, then the 20-byte UID and the 4-byte word, 40 in all. The 24 in the header
    // is the size of what follows it (20 + 4), and 0x14, 0x01 is command 0x0114, low byte first.
    std::vector<uint8_t> e = {0x04, 0x02, 25, 0, 24, 0, 0, 0, 0x14, 0x01, 0x14, 0, 0, 0, 0, 0};
    e.insert(e.end(), kUid, kUid + 20);
    // The record's word 0xA1B2C3D4 goes out low byte first.
    for (uint8_t b : {0xD4, 0xC3, 0xB2, 0xA1})
        e.push_back(b);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), e);
    // The record's kind selects the command: kind 0 gave low byte 0x14 above, kind 3 gives 0x18.
    rec.kind = 3;
    KCL_Get_SleepingDevicePacket(out, &len, &rec, KCL_INTERNAL_GUARD);
    EXPECT_EQ(out[8], 0x18);
    EXPECT_EQ(KCL_Get_SleepingDevicePacket(out, &len, &rec, 1), KCL_WAKEUP_BAD_GUARD);
    // This function returns its error through the same unsigned value as the id, hence the cast of
    // the error code.
    EXPECT_EQ(KCL_Get_RandomID32(1), static_cast<uint32_t>(KCL_WAKEUP_BAD_GUARD));
    gDeviceUid[0] = '\0';
}

TEST(WakeUpCapture, OneRecordPerServerAndNoneOverTcp)
{
    KCLWakeUpRecord *records = nullptr;
    int count = 0;
    // Must come before the init call, and relies on no earlier test leaving the wake-up module
    // initialised.
    EXPECT_EQ(KCL_WakeUp_Get_KeepAlivePacket(&records, &count), KCL_WAKEUP_ER_NOT_INIT);
    ASSERT_EQ(KCL_WakeUp_Init(nullptr), 0);
    auto msg = registration();
    // The first server is captured twice, so three calls leave two records, in order of first
    // capture.
    for (const char *server : {"198.51.100.1", "198.51.100.1", "198.51.100.2"})
        kcl_WakeUpCapture(msg.data(), static_cast<int>(msg.size()), server, htons(10240), 0);
    ASSERT_EQ(KCL_WakeUp_Get_KeepAlivePacket(&records, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(records[1].serverIp, inet_addr("198.51.100.2"));
    // A single TCP capture makes the whole query fail, even though two UDP records were already
    // available.
    kcl_WakeUpCapture(msg.data(), static_cast<int>(msg.size()), "198.51.100.3", htons(443), 1);
    EXPECT_EQ(KCL_WakeUp_Get_KeepAlivePacket(&records, &count), KCL_WAKEUP_ER_TCP);
    KCL_WakeUp_DeInit(records);
}

// The servers that answered the sleep registration with the sleep notice:
// each (address, port) once, at most 31.
TEST(WakeUpSleepReplies, ARepeatAndThe32ndServerAreNotRecorded)
{
    ASSERT_EQ(KCL_WakeUp_Init(nullptr), 0);
    const uint32_t first = inet_addr("198.51.100.1");
    KCL_LoginR_Sleep_CallBack(first, htons(10240));
    KCL_LoginR_Sleep_CallBack(first, htons(10240));
    EXPECT_EQ(KCL_WakeUp_ResponsedServerNum(), 1);
    KCL_LoginR_Sleep_CallBack(first, htons(10241));
    EXPECT_EQ(KCL_WakeUp_ResponsedServerNum(), 2) << "another port of the address is another server";
    // Two entries exist already and this loop offers 31 new addresses, so i = 2 to 30 fill the
    // list to 31 and the last two are dropped. The sum is done in host order so that it steps the
    // last part of the address.
    for (uint32_t i = 2; i <= 32; i++)
        KCL_LoginR_Sleep_CallBack(htonl(ntohl(first) + i), htons(10240));
    EXPECT_EQ(KCL_WakeUp_ResponsedServerNum(), KCL_SLEEP_REPLIES_MAX);
    KCL_WakeUp_DeInit(nullptr);
}

// What the application's sleep callback got.
struct BedLog {
    std::mutex m;
    int calls = 0;
    // Starts at 1, which is neither success (0) nor the time-out code, so a test can tell that the
    // callback really set it.
    int result = 1;
    std::vector<std::pair<uint32_t, uint16_t>> servers;
    std::vector<std::vector<uint8_t>> packets;
};
// Global because the sleep callback is a plain function without a context argument. It outlives
// each test, so SetUp clears it.
BedLog gBed;

// At the end of the bed time the application gets one sleep packet per
// server that answered, or -13 when none did.
class WakeUpBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KCL_Initialize2(0), 0);
        ASSERT_EQ(KCL_WakeUp_Init(nullptr), 0);
        std::lock_guard<std::mutex> l(gBed.m);
        gBed.calls = 0;
        gBed.result = 1;
        gBed.servers.clear();
        gBed.packets.clear();
    }
    // Undoes SetUp in reverse order. The test body's lock on gBed is already released here, so a
    // callback still running can finish.
    void TearDown() override
    {
        KCL_WakeUp_DeInit(nullptr);
        KCL_DeInitialize();
    }
    // Copies everything out as values, unscrambled, so the log keeps no pointer into the records.
    // The count and the data change under one lock: a test that has seen Calls() reach 1 and then
    // takes the lock finds the complete result.
    static void Asleep(KCLWakeUpRecord *records, int count, int result)
    {
        std::lock_guard<std::mutex> l(gBed.m);
        gBed.calls++;
        gBed.result = result;
        for (int i = 0; i < count; i++) {
            gBed.servers.emplace_back(records[i].serverIp, records[i].port);
            gBed.packets.push_back(unscramble(records[i].packet, static_cast<int>(records[i].length)));
        }
    }
    // Holds the lock only for the read, so polling leaves gaps in which the callback can take it.
    static int Calls()
    {
        std::lock_guard<std::mutex> l(gBed.m);
        return gBed.calls;
    }
};

TEST_F(WakeUpBed, EachServerThatAnsweredGetsASleepPacket)
{
    // The replies are fed in by direct calls right after the start, well inside the bed time, so
    // no network is needed.
    ASSERT_EQ(KCL_WakeUp_Get_SleepPacket(Asleep, 3000), 0);
    KCL_LoginR_Sleep_CallBack(inet_addr("198.51.100.7"), htons(10240));
    KCL_LoginR_Sleep_CallBack(inet_addr("198.51.100.8"), htons(443));
    ASSERT_TRUE(WaitUntil([] { return Calls() == 1; }));
    std::lock_guard<std::mutex> l(gBed.m);
    EXPECT_EQ(gBed.result, 0);
    ASSERT_EQ(gBed.servers.size(), 2u);
    // Address and port come back in network byte order, just as they were passed in, and in order
    // of arrival.
    EXPECT_EQ(gBed.servers[0], std::make_pair(inet_addr("198.51.100.7"), htons(10240)));
    EXPECT_EQ(gBed.servers[1], std::make_pair(inet_addr("198.51.100.8"), htons(443)));
    for (const auto &p : gBed.packets) {
        ASSERT_EQ(p.size(), static_cast<size_t>(KCL_SLEEP_PACKET_SIZE));
        EXPECT_EQ(reinterpret_cast<const KCLHeader *>(p.data())->cmd, 0x0114);
    }
}

TEST_F(WakeUpBed, NoAnswerGivesTimeOut)
{
    // A short bed time, since this test has to sit through all of it.
    ASSERT_EQ(KCL_WakeUp_Get_SleepPacket(Asleep, 200), 0);
    ASSERT_TRUE(WaitUntil([] { return Calls() == 1; }));
    std::lock_guard<std::mutex> l(gBed.m);
    EXPECT_EQ(gBed.result, KCL_ER_TIMEOUT);
    EXPECT_TRUE(gBed.servers.empty());
}

// kite-master on loopback plays the master; this test plays the low-power
// module (sends the keep-alive packet) and a viewer (asks for the wake-up).
TEST(WakeUpMaster, RecognisesTheKeepAliveAndSendsTheWakeUpPattern)
{
    uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
    Peer master(BinDir() + "/kite-master --listen 127.0.0.1:" + std::to_string(port) + " < /dev/null");
    // UDP gives no sign that a listener is missing, so a packet sent before the master is ready
    // would simply be lost.
    ASSERT_TRUE(WaitUntil([&] { return master.Output().find("ready") != std::string::npos; }, 10000));
    int module = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m.sin_port = htons(port);
    timeval tv{5, 0};
    // Turns a missing answer into a failed length check (recv returns -1) after five seconds
    // instead of a hang.
    setsockopt(module, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto msg = registration();
    KCLWakeUpRecord r;
    ASSERT_TRUE(kcl_WakeUpBuildRecord(msg.data(), static_cast<int>(msg.size()), m.sin_addr.s_addr, m.sin_port, 0, &r));
    ASSERT_EQ(sendto(module, r.packet, r.length, 0, reinterpret_cast<sockaddr *>(&m), sizeof m),
              static_cast<ssize_t>(r.length));
    // The sleep notice comes back.
    uint8_t buf[2048];
    ssize_t n = recv(module, buf, sizeof buf, 0);
    ASSERT_EQ(n, KCL_HEADER_SIZE + 272);
    auto reply = unscramble(buf, static_cast<int>(n));
    EXPECT_EQ(reply[KCL_HEADER_SIZE + 204] & 1, 1);
    // Output from the child process may arrive later than its network reply, so it is polled.
    EXPECT_TRUE(WaitUntil([&] { return master.Output().find(std::string("keepalive ") + kUid) != std::string::npos; }));

    int viewer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint8_t wake[64];
    int wl = kcl_BuildWakeUp(wake, kUid);
    uint8_t wire[64];
    // The flag has to be set before scrambling, because only the scrambled copy in wire is sent.
    reinterpret_cast<KCLHeader *>(wake)->flags |= KCL_FLAG_SENT;
    kcl_Scramble(wake, wire, wl, wl);
    ASSERT_EQ(sendto(viewer, wire, static_cast<size_t>(wl), 0, reinterpret_cast<sockaddr *>(&m), sizeof m), wl);
    // The viewer asked, but the pattern arrives on the module's socket: the master has to remember
    // where the keep-alive came from. That is why this socket stays open throughout.
    n = recv(module, buf, sizeof buf, 0);
    ASSERT_EQ(n, 48);
    // Compared raw, without unscrambling: the module's pattern was computed locally from the
    // registration, and the master must arrive at the same 48 bytes by itself.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 48), std::vector<uint8_t>(r.pattern, r.pattern + 48));
    close(viewer);
    close(module);
    free(r.packet);
    free(r.pattern);
}

} // namespace

namespace {

// A viewer's relay request by the server's version: the waking kind 0x207
// goes only to servers of version 20 and above, and only while the auto
// wake-up setting is on.
TEST(WakeUpRelayRequest, TheWakingKindGoesToServersOfVersion20WhileAutoWakeUpIsOn)
{
    KCLSession s{};
    memcpy(s.pre.uid, kUid, 20);
    s.pre.id.w1 = 0x11223344;
    s.pre.id.w2 = 0x55667788;
    uint8_t msg[KCL_MAX_MESSAGE];
    // Rebuilds the request on every call, so each check sees the current session fields and auto
    // wake-up setting.
    auto cmdFor = [&](uint8_t version) {
        kcl_ClientBuildRelayRequest(&s, version, msg);
        return reinterpret_cast<const KCLHeader *>(msg)->cmd;
    };
    ASSERT_EQ(KCL_WakeUp_Setup_Auto_WakeUp(1), 0);
    EXPECT_EQ(cmdFor(20), KCL_CMD_RELAY_REQUEST2);
    EXPECT_EQ(cmdFor(19), KCL_CMD_RELAY_REQUEST);
    // With a requested port either kind becomes 0x20A.
    s.pre.requestedPort = 8080;
    // The requested port takes precedence over the version choice. It is cleared again next, so
    // that the last check depends on the setting alone.
    EXPECT_EQ(cmdFor(20), KCL_CMD_RELAY_REQUEST_PORT);
    s.pre.requestedPort = 0;
    // The setting belongs to the process, not to the session, and ends switched off. Version 20,
    // which got the waking kind above, now falls back to the plain request.
    ASSERT_EQ(KCL_WakeUp_Setup_Auto_WakeUp(0), 0);
    EXPECT_EQ(cmdFor(20), KCL_CMD_RELAY_REQUEST);
}

} // namespace
