// Sessions of the connection layer on the device side, driven by a raw peer
// on loopback in a network namespace of the test's own: LAN search and LAN
// connect, data both ways, reads, closing and the checks on what peers send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "kcl_internal.h"
#include "kcl_raw_peer.h"
#include "p2p_test_util.h"

namespace {

const char kUid[] = "KCLUNITDEVICE0000001";
constexpr uint16_t kLanPort = 32761;
constexpr uint32_t kId1 = 0x5A5A0001;
constexpr uint32_t kId2 = 0x11223344;

class DeviceSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_EQ(KCL_Initialize2(0), 0);
        KCL_Set_Device_Name("cam-unit");
        memcpy(gDeviceUid, kUid, sizeof kUid);
        ASSERT_EQ(kcl_CreateMainSocket(), 0);
        ASSERT_EQ(kcl_CreateLanSocket(), 0);
        ScopedLock<TtkMutex> lock(&gSessionLock); // a reopen writes it on the connection thread
        mainPort = ntohs(gKcl.port);
    }
    void TearDown() override
    {
        if (kcl_Running())
            KCL_DeInitialize();
        kcl_SetTimerScale(1);
        KCL_Clear_Master_Fallback();
        KCL_Set_Master_Region(0);
    }

    // LAN connect request (kind 1) or confirm (kind 2) of the viewer.
    static std::vector<uint8_t> LanConnect(uint32_t kind, uint32_t id1 = kId1, uint16_t port = 0)
    {
        return Bytes()
            .header(0x0601, 0x21)
            .text(kUid, 20)
            .zeros(16)
            .u32(0x03030400)
            .u32(id1)
            .u32(kId2)
            .u32(kind)
            .u32(0)
            .u16(port)
            .zeros(14)
            .Msg();
    }

    static std::vector<uint8_t> Data(uint8_t ch, uint16_t seq, const std::string &text, uint32_t id1 = kId1,
                                      uint32_t offset = 12)
    {
        return Bytes().header(0x0407, 0x21, 0x0A, seq, uint16_t(id1), ch).u32(offset).u32(id1).u32(kId2).text(text, text.size()).Msg();
    }

    // The test's loopback address becomes a master of the device's group.
    static void MakeMaster(const RawPeer &master)
    {
        uint8_t record[84] = {};
        memcpy(record, kUid, 20);
        record[68] = 7;
        kcl_DeviceInfoInsert(record);
        uint16_t vpg[3] = {7, 0, 0};
        uint8_t addr[16];
        kcl_MakeSockaddr16("127.0.0.1", htons(master.port), addr);
        ASSERT_EQ(kcl_ServerListMerge(vpg, 1, addr), 0);
    }

    // A master's short punch announcement naming a peer on loopback.
    static std::vector<uint8_t> ShortPunch(uint16_t peerPort)
    {
        return Bytes()
            .header(0x0301, 0x21)
            .text(kUid, 20)
            .u16(2)
            .u8(uint8_t(peerPort >> 8))
            .u8(uint8_t(peerPort))
            .u8(127)
            .u8(0)
            .u8(0)
            .u8(1)
            .zeros(8)
            .Msg();
    }

    // A knock, answer or confirmation in the short form: UID and a 16-bit ID.
    static std::vector<uint8_t> Short(uint16_t cmd, uint32_t word)
    {
        return Bytes().header(cmd, 0x33).text(kUid, 20).u32(word).Msg();
    }

    // Listens (port 0 accepted), then connects the peer; -> SID.
    int Connect(const RawPeer &peer)
    {
        KCL_Listen(10);
        peer.Send(LanConnect(1), kLanPort);
        std::vector<uint8_t> answer = peer.ReceiveCmd(0x0602);
        EXPECT_EQ(LeU32(answer, 16 + 180), 1u);
        peer.Send(LanConnect(2), mainPort);
        return KCL_Listen(2000);
    }

    uint16_t mainPort = 0;
};

TEST_F(DeviceSessions, PlainSearchOnTheLanSocketGetsTheShortAnswerFromTheMainSocket)
{
    RawPeer peer;
    peer.Send(Bytes().header(0x0601, 0x21).zeros(20).zeros(16).u32(0x03030400).Msg(), kLanPort);
    uint16_t from = 0;
    std::vector<uint8_t> answer = peer.Receive(kWaitUnderLoadMs, &from);
    std::vector<uint8_t> expected = Bytes()
                                        .header(0x0602, 0x12)
                                        .text(kUid, 20)
                                        .u16(2)
                                        .u8(uint8_t(peer.port >> 8))
                                        .u8(uint8_t(peer.port))
                                        .u8(127)
                                        .u8(0)
                                        .u8(0)
                                        .u8(1)
                                        .zeros(8)
                                        .text("cam-unit", 129)
                                        .zeros(3)
                                        .Msg();
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(from, mainPort);
}

TEST_F(DeviceSessions, SearchesOnTheMainSocketAreNotAnswered)
{
    RawPeer peer;
    KCL_Listen(10);
    peer.Send(Bytes().header(0x0601, 0x21).zeros(40).Msg(), mainPort);
    peer.Send(LanConnect(0), mainPort);
    EXPECT_TRUE(peer.Receive(300).empty());
    // The same kind-0 search on the LAN socket is answered (result 0).
    peer.Send(LanConnect(0), kLanPort);
    std::vector<uint8_t> answer = peer.Receive(kWaitUnderLoadMs);
    ASSERT_EQ(answer.size(), 16u + 184);
    EXPECT_EQ(LeU32(answer, 16 + 180), 0u);
}

TEST_F(DeviceSessions, KindZeroSearchIsAnsweredOnlyOnceTheApplicationListens)
{
    RawPeer peer;
    peer.Send(LanConnect(0), kLanPort);
    EXPECT_TRUE(peer.Receive(300).empty());
    KCL_Listen(10);
    peer.Send(LanConnect(0), kLanPort);
    EXPECT_FALSE(peer.Receive(kWaitUnderLoadMs).empty());
}

TEST_F(DeviceSessions, LanConnectGivesAListenedSessionWithDataBothWays)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    KCLSessionInfo info{};
    info.size = 156;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, 2);
    EXPECT_EQ(info.isDevice, 1);
    EXPECT_STREQ(info.peerAddr, "127.0.0.1");
    EXPECT_EQ(info.peerPort, peer.port);

    peer.Send(Data(3, 0, "hello device"), mainPort);
    ASSERT_EQ(KCL_Session_Channel_ON(sid, 3), 0);
    peer.Send(Data(3, 0, "hello device"), mainPort);
    char buf[64] = {};
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 3), 12);
    EXPECT_STREQ(buf, "hello device");

    ASSERT_EQ(KCL_Session_Write(sid, "pong", 4, 3), 4);
    std::vector<uint8_t> msg = peer.ReceiveCmd(0x0408);
    std::vector<uint8_t> expected = Bytes()
                                        .header(0x0408, 0x12, 0x0A, 0, uint16_t(kId1), 3)
                                        .u32(12)
                                        .u32(kId1)
                                        .u32(kId2)
                                        .text("pong", 4)
                                        .Msg();
    EXPECT_EQ(msg, expected);
}

TEST_F(DeviceSessions, ConfirmWithoutRequestOrFromAnotherAddressMakesNoSession)
{
    RawPeer peer;
    RawPeer other;
    KCL_Listen(10);
    peer.Send(LanConnect(2), mainPort);
    EXPECT_EQ(KCL_Listen(300), KCL_ER_TIMEOUT);
    peer.Send(LanConnect(1), kLanPort);
    ASSERT_FALSE(peer.ReceiveCmd(0x0602).empty());
    other.Send(LanConnect(2), mainPort);
    other.Send(Data(0, 0, "x"), mainPort);
    EXPECT_EQ(KCL_Listen(300), KCL_ER_TIMEOUT);
    peer.Send(LanConnect(2), mainPort);
    EXPECT_GE(KCL_Listen(1000), 0);
}

TEST_F(DeviceSessions, ShortIdTrafficNeverMovesThePathButFullIdTrafficDoes)
{
    RawPeer peer;
    RawPeer mover;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    // Keep-alive with the short ID only, from another address.
    mover.Send(Bytes().header(0x0427, 0x21, 0x02, 0, uint16_t(kId1)).Msg(), mainPort);
    mover.Send(Bytes().header(0x0407, 0x21, 0x02, 0, uint16_t(kId1)).text("x", 1).Msg(), mainPort);
    usleep(200000);
    KCLSessionInfo info{};
    info.size = 92;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.peerPort, peer.port);
    // A viewer whose mapping changed keeps its session with the full ID.
    mover.Send(Data(0, 0, "moved"), mainPort);
    char buf[16] = {};
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 0), 5);
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.peerPort, mover.port);
}

TEST_F(DeviceSessions, DataOffsetOutsideThePayloadIsDropped)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    peer.Send(Data(0, 0, "abc", kId1, 4000), mainPort);
    peer.Send(Data(0, 0, "abc", kId1, 8), mainPort);
    peer.Send(Data(0, 1, "ok", kId1, 12), mainPort);
    char buf[16] = {};
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 0), 2);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 0, 0), 0);
}

TEST_F(DeviceSessions, ReadsCutLongMessagesReportGapsAndTimeOut)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    char buf[2000];
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 0, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 25, 0), KCL_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 0, 7), KCL_ER_CH_NOT_ON);

    peer.Send(Data(0, 0, std::string(1000, 'a')), mainPort);
    peer.Send(Data(0, 1, "b"), mainPort);
    peer.Send(Data(0, 5, "c"), mainPort);
    uint16_t seq = 0;
    int lost = -1;
    ASSERT_EQ(KCL_Session_Read_Check_Lost(sid, buf, 300, 1000, &seq, &lost, 0), 300);
    EXPECT_EQ(lost, 0);
    ASSERT_EQ(KCL_Session_Read_Check_Lost(sid, buf, sizeof buf, 1000, &seq, &lost, 0), 1);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(lost, 0);
    ASSERT_EQ(KCL_Session_Read_Check_Lost(sid, buf, sizeof buf, 1000, &seq, &lost, 0), 1);
    EXPECT_EQ(seq, 5);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(KCL_Session_Write(sid, buf, 1389, 0), KCL_ER_INVALID_ARG);
}

TEST_F(DeviceSessions, ReadQueueIsCappedAndTheReaderSeesTheGap)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(KCL_Session_Channel_ON(sid, 1), 0);
    const int sent = KCL_READ_QUEUE_MAX_MSGS + 100;
    for (int i = 0; i < sent; i++) {
        peer.Send(Data(0, uint16_t(i), "m"), mainPort);
        if (i % 200 == 0)
            usleep(20000);
    }
    // The session takes its messages in order: once a message on channel 1
    // sent after them is read, it has queued or turned away all of them.
    peer.Send(Data(1, 0, "end"), mainPort);
    char buf[8];
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, kWaitUnderLoadMs, 1), 3);
    int read = 0;
    uint16_t seq = 0;
    int lost = 0;
    while (KCL_Session_Read_Check_Lost(sid, buf, sizeof buf, 0, &seq, &lost, 0) == 1)
        read++;
    EXPECT_EQ(read, KCL_READ_QUEUE_MAX_MSGS);
    peer.Send(Data(0, uint16_t(sent), "z"), mainPort);
    ASSERT_EQ(KCL_Session_Read_Check_Lost(sid, buf, sizeof buf, 1000, &seq, &lost, 0), 1);
    EXPECT_EQ(lost, 1);
}

TEST_F(DeviceSessions, CloseFromEitherEnd)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    peer.Send(Bytes().header(0x0417, 0x21, 0x0A).u32(kId1).u32(kId2).Msg(), mainPort);
    char buf[8];
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 0), KCL_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(KCL_Check_Session_Status(sid), KCL_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(KCL_Session_Close(sid), 0);
    EXPECT_EQ(KCL_Check_Session_Status(sid), KCL_ER_INVALID_SID);

    RawPeer second;
    KCL_Listen(10);
    second.Send(LanConnect(1, kId1 + 1), kLanPort);
    ASSERT_FALSE(second.ReceiveCmd(0x0602).empty());
    second.Send(LanConnect(2, kId1 + 1), mainPort);
    int sid2 = KCL_Listen(1000);
    ASSERT_GE(sid2, 0);
    ASSERT_EQ(KCL_Session_Close(sid2), 0);
    std::vector<uint8_t> expected = Bytes().header(0x0418, 0x12, 0x0A, 0, uint16_t(kId1 + 1)).u32(kId1 + 1).u32(kId2).Msg();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(second.ReceiveCmd(0x0418), expected) << i;
}

TEST_F(DeviceSessions, SilentPeerTimesOutAndKeepAlivesHoldTheSession)
{
    KCL_Setup_Session_Alive_Timeout(2);
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    for (int i = 0; i < 8; i++) {
        peer.Send(Bytes().header(0x0427, 0x21, 0x0A).u32(kId1).u32(kId2).Msg(), mainPort);
        usleep(500000);
    }
    EXPECT_EQ(KCL_Check_Session_Status(sid), 0);
    char buf[8];
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 6000, 0), KCL_ER_REMOTE_TIMEOUT_DISCONNECT);
    KCL_Setup_Session_Alive_Timeout(60);
}

}  // namespace

namespace {

TEST_F(DeviceSessions, ServerMessagesFromAnAddressThatIsNoMasterAreIgnored)
{
    RawPeer stranger;
    unsigned flags = 99;
    ASSERT_EQ(KCL_Get_Login_Info(&flags), 0);
    ASSERT_EQ(flags, 0u);
    stranger.Send(Bytes().header(0x0109, 0x41).text(kUid, 20).Msg(), mainPort);
    stranger.Send(Bytes().header(0x0106, 0x41).text(kUid, 20).zeros(252).Msg(), mainPort);
    // A connect request from a master makes a pre-session and is answered.
    stranger.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    EXPECT_TRUE(stranger.Receive(300).empty());
    ASSERT_EQ(KCL_Get_Login_Info(&flags), 0);
    EXPECT_EQ(flags, 0u);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_FULL, kId1, kId2);
    EXPECT_EQ(kcl_FindPreSessionById(&id), nullptr);
}

TEST_F(DeviceSessions, RefusedPortIsAnsweredOnceAndItsIdForgottenLater)
{
    kcl_SetTimerScale(100);  // the refused-ID memory lasts 200 ms
    RawPeer peer;
    KCL_Listen(10);
    peer.Send(LanConnect(1, kId1, 4242), kLanPort);
    std::vector<uint8_t> answer = peer.ReceiveCmd(0x0602);
    EXPECT_EQ(LeU32(answer, 16 + 180), 4u);
    peer.Send(LanConnect(1, kId1, 0), kLanPort);
    EXPECT_TRUE(peer.Receive(100).empty());
    usleep(300000);
    peer.Send(LanConnect(1, kId1, 0), kLanPort);
    answer = peer.ReceiveCmd(0x0602);
    EXPECT_EQ(LeU32(answer, 16 + 180), 1u);
    kcl_SetTimerScale(1);
}

}  // namespace

namespace {

TEST_F(DeviceSessions, InvalidUidLockoutEndsWithANewStart)
{
    // A master of the region that never answers: a login that looked at the
    // UID would send it the device query (and wait 5 s for its answer).
    RawPeer master(INADDR_LOOPBACK, KCL_MASTER_PORT);
    ASSERT_EQ(master.port, KCL_MASTER_PORT);
    ASSERT_EQ(KCL_Set_Master_Region(3), 0);
    ASSERT_EQ(KCL_Add_Master_Fallback(3, "127.0.0.1"), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(KCL_Device_Login("TOOSHORT", nullptr, nullptr), KCL_ER_INVALID_UID);
    // Refused at once: the query a login starts with never went out.
    EXPECT_EQ(KCL_Device_Login(kUid, nullptr, nullptr), KCL_ER_INVALID_UID);
    EXPECT_TRUE(master.ReceiveCmd(0x1007, 0).empty());
    ASSERT_EQ(KCL_DeInitialize(), 0);
    ASSERT_EQ(KCL_Initialize2(0), 0);
    // The valid UID now gets as far as the device query.
    EXPECT_EQ(KCL_Device_Login(kUid, nullptr, nullptr), KCL_ER_NO_QUERY_ANSWER);
    EXPECT_FALSE(master.ReceiveCmd(0x1007, 0).empty());
}

TEST_F(DeviceSessions, NotimeoutFileKeepsSilentSessions)
{
    char dir[] = "/tmp/kcl-notimeout-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[512];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    fclose(fopen("notimeout", "w"));
    ASSERT_EQ(KCL_DeInitialize(), 0);
    ASSERT_EQ(KCL_Initialize2(0), 0);
    unlink("notimeout");
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir);
    memcpy(gDeviceUid, kUid, sizeof kUid);
    ASSERT_EQ(kcl_CreateMainSocket(), 0);
    ASSERT_EQ(kcl_CreateLanSocket(), 0);
    mainPort = ntohs(gKcl.port);
    KCL_Setup_Session_Alive_Timeout(1);
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    usleep(3500000);
    EXPECT_EQ(KCL_Check_Session_Status(sid), 0);
    KCL_Setup_Session_Alive_Timeout(60);
}

}  // namespace

namespace {

TEST_F(DeviceSessions, ChannelsInspectionAndSettingsAtTheirEdges)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    for (uint8_t ch = 1; ch <= 3; ch++)
        ASSERT_EQ(KCL_Session_Channel_ON(sid, ch), 0);
    EXPECT_EQ(KCL_Session_Get_Free_Channel(sid), 4);
    EXPECT_EQ(KCL_Session_Channel_Check_ON_OFF(sid, 4), 1);
    EXPECT_EQ(KCL_Session_Channel_OFF(sid, 0), 0);
    EXPECT_EQ(KCL_Session_Channel_Check_ON_OFF(sid, 0), 1);
    EXPECT_EQ(KCL_Session_Channel_ON(sid, 32), KCL_ER_CH_NOT_ON);

    KCLSessionInfo info{};
    info.size = 100;
    EXPECT_EQ(KCL_Session_Check_Ex(sid, &info), KCL_ER_INVALID_ARG);
    memset(&info, 0xAB, sizeof info);
    info.size = 156;
    EXPECT_EQ(KCL_Session_Check_Ex(sid + 1, &info), KCL_ER_INVALID_SID);
    KCLSessionInfo expected{};
    expected.size = 156;
    expected.mode = 255;
    EXPECT_EQ(memcmp(&info, &expected, sizeof info), 0);

    std::string longName(200, 'n');
    EXPECT_EQ(strlen(KCL_Set_Device_Name(longName.c_str())), 128u);
    EXPECT_EQ(KCL_Setup_Session_Alive_Timeout(0), 1);
    KCL_Setup_Session_Alive_Timeout(60);

    EXPECT_EQ(KCL_Search_Device_Start(1000, 3), 0);
    EXPECT_EQ(KCL_Search_Device_Start(1000, 3), KCL_ER_SEARCH_RUNNING);
    EXPECT_EQ(KCL_Search_Device_Stop(), 0);
    EXPECT_EQ(KCL_Search_Device_Stop(), KCL_ER_NO_SEARCH);
}

TEST_F(DeviceSessions, PartialScramblingOnlyForPeersThatSupportIt)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(KCL_Set_Partial_Encryption(sid, 1), 0);
    std::string data(1000, 'p');
    ASSERT_EQ(KCL_Session_Write(sid, data.data(), static_cast<int>(data.size()), 0), 1000);
    std::vector<uint8_t> msg = peer.ReceiveCmd(0x0408);
    ASSERT_EQ(msg.size(), 16u + 12 + 1000);
    EXPECT_EQ(msg[3], 0x0B);  // sent, ID block, partial
    EXPECT_EQ(std::string(msg.begin() + 28, msg.end()), data);

    // A viewer whose confirm lacks flag 0x02 gets no partial scrambling.
    RawPeer old;
    old.Send(LanConnect(1, kId1 + 7), kLanPort);
    ASSERT_FALSE(old.ReceiveCmd(0x0602).empty());
    std::vector<uint8_t> confirm = LanConnect(2, kId1 + 7);
    confirm[3] = 0;
    old.Send(confirm, mainPort);
    int sid2 = KCL_Listen(1000);
    ASSERT_GE(sid2, 0);
    EXPECT_EQ(KCL_Set_Partial_Encryption(sid2, 1), KCL_ER_NO_PARTIAL_SUPPORT);
}

}  // namespace

namespace {

// A master's connect request holds the viewer's connection ID; the viewer's
// first data then makes the session.
TEST_F(DeviceSessions, ConnectRequestOfAMasterIsHeldUntilTheViewersFirstData)
{
    RawPeer master;
    RawPeer viewer;
    MakeMaster(master);
    // Before the application listens, the port (0) is not accepted: -9.
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    std::vector<uint8_t> refused = Bytes().header(0x010C, 0x14).text(kUid, 20).u32(uint32_t(-9)).u32(kId1).u32(kId2).Msg();
    EXPECT_EQ(master.ReceiveCmd(0x010C), refused);
    KCL_Listen(10);
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1 + 1).u32(kId2).Msg(), mainPort);
    std::vector<uint8_t> accepted = Bytes().header(0x0103, 0x14).text(kUid, 20).u32(0).u32(kId1 + 1).u32(kId2).Msg();
    EXPECT_EQ(master.ReceiveCmd(0x0103), accepted);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);
    viewer.Send(Data(0, 0, "first", kId1 + 1), mainPort);
    int sid = KCL_Listen(1000);
    ASSERT_GE(sid, 0);
    char buf[16] = {};
    EXPECT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 0), 5);
    KCLSessionInfo info{};
    info.size = 92;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, 0);  // loopback is no private range: P2P
    EXPECT_EQ(info.peerPort, viewer.port);
}

// The master forwards the connects of every viewer, strangers' and the
// owner's alike: a burst of strangers' connects (more than a per-second
// budget would let through, fewer than the pre-session table holds) leaves
// the owner's connect after them answered, and its first data makes its
// session. Before, the strangers spent a budget shared by all connects and
// the owner's was dropped without an answer.
TEST_F(DeviceSessions, EveryConnectRequestOfAMasterIsAnsweredHoweverManyCome)
{
    constexpr uint32_t kStrangers = 64;
    constexpr uint32_t kOwner = kId1 + 0x1000;
    RawPeer master;
    RawPeer owner;
    MakeMaster(master);
    KCL_Listen(10);
    for (uint32_t i = 0; i < kStrangers; i++)
        master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1 + i).u32(kId2).Msg(), mainPort);
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kOwner).u32(kId2).Msg(), mainPort);
    std::vector<uint32_t> answered;
    for (uint32_t i = 0; i <= kStrangers; i++) {
        std::vector<uint8_t> answer = master.ReceiveCmd(0x0103);
        if (answer.empty())
            break;
        EXPECT_EQ(LeU32(answer, KCL_HEADER_SIZE + 20), 0u);
        answered.push_back(LeU32(answer, KCL_HEADER_SIZE + 24));
    }
    EXPECT_EQ(answered.size(), kStrangers + 1);
    EXPECT_TRUE(std::find(answered.begin(), answered.end(), kOwner) != answered.end())
        << "the owner's connect unanswered, " << answered.size() << " answered";
    owner.Send(Data(0, 0, "first", kOwner), mainPort);
    EXPECT_GE(KCL_Listen(kWaitUnderLoadMs), 0);
}

}  // namespace

namespace {

// Connect requests held before their viewers come, past the 128 entries of
// the pre-session table, on both roads: through a master (its request, then
// its punch announcement naming the viewer's address) and on the LAN (the
// request's own sender). Viewers are on loopback addresses of their own.
enum class Road { Master, Lan };
void PrintTo(Road r, std::ostream *os) { *os << (r == Road::Master ? "Master" : "Lan"); }

constexpr uint32_t kStrangerIp = INADDR_LOOPBACK + 8;
constexpr uint32_t kOwnerIp = INADDR_LOOPBACK + 20;
constexpr uint32_t kOwnerId = 0x0E0E0001;

class HeldConnectsOnARoad : public DeviceSessions {
protected:
    virtual Road road() const = 0;

    void SetUp() override
    {
        DeviceSessions::SetUp();
        if (IsSkipped())
            return;
        // Made in the test's own network namespace, which SetUp entered.
        master = std::make_unique<RawPeer>();
        stranger = std::make_unique<RawPeer>(kStrangerIp);
        owner = std::make_unique<RawPeer>(kOwnerIp);
        MakeMaster(*master);
        KCL_Listen(10);
    }

    // The viewer's connect request with ID id on this road: sent by the
    // master (with its announcement) or by the viewer itself.
    void Request(const RawPeer &viewer, uint32_t ip, uint32_t id, const RawPeer &via) const
    {
        if (road() == Road::Lan) {
            viewer.SendFrom(LanConnect(1, id), ip, INADDR_LOOPBACK, mainPort);
            return;
        }
        via.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(id).u32(kId2).Msg(), mainPort);
        via.Send(FullPunch(kUid, 0x41, ip, viewer.port, id, kId2), mainPort);
    }

    // Where the answer to the viewer's request goes; the ID an answer is
    // for, and whether it holds the request.
    const RawPeer &AnswerTo(const RawPeer &viewer, const RawPeer &via) const
    {
        return road() == Road::Lan ? viewer : via;
    }
    uint32_t IdOf(const std::vector<uint8_t> &m) const
    {
        return LeU32(m, KCL_HEADER_SIZE + (road() == Road::Lan ? 172 : 24));
    }
    bool Held(const std::vector<uint8_t> &m) const
    {
        if (road() == Road::Lan)
            return m.size() == KCL_HEADER_SIZE + 184u && LeU32(m, KCL_HEADER_SIZE + 180) == 1;
        return m.size() >= KCL_HEADER_SIZE + 32u && LeU32(m, KCL_HEADER_SIZE + 20) == 0;
    }
    // The answer for the request with ID id (answers to others skipped), or
    // empty.
    std::vector<uint8_t> AnswerFor(const RawPeer &at, uint32_t id) const
    {
        std::vector<uint8_t> m;
        do
            m = at.ReceiveCmd(road() == Road::Lan ? 0x0602 : 0x0103);
        while (!m.empty() && IdOf(m) != id);
        return m;
    }

    // Strangers' requests with IDs first.., the k-th from the address
    // from(k), their viewers all at the socket `viewers`, in rounds whose
    // answers they wait for: -> how many were held.
    template <class From>
    int StrangersRequests(uint32_t first, int n, const RawPeer &viewers, From from) const
    {
        int held = 0;
        for (int sent = 0; sent < n;) {
            const int round = std::min(16, n - sent);
            for (int i = 0; i < round; i++)
                Request(viewers, from(sent + i), first + uint32_t(sent + i), *master);
            for (int i = 0; i < round; i++) {
                std::vector<uint8_t> m = AnswerFor(AnswerTo(viewers, *master), first + uint32_t(sent + i));
                if (m.empty())
                    return held;
                held += Held(m) ? 1 : 0;
            }
            sent += round;
        }
        return held;
    }

    // The stranger's requests with IDs first.. from its one address.
    int StrangerBurst(uint32_t first, int n) const
    {
        return StrangersRequests(first, n, *stranger, [](int) { return kStrangerIp; });
    }

    // The owner's first message after its request was held: its first data
    // through the master, its confirmation on the LAN.
    void OwnerCompletes(uint32_t id) const
    {
        owner->Send(road() == Road::Lan ? LanConnect(2, id) : Data(0, 0, "first", id), mainPort);
    }

    // The owner's session, made: -> its peer address.
    static std::string MadeSessionPeer(int sid)
    {
        if (sid < 0)
            return "no session (" + std::to_string(sid) + ")";
        KCLSessionInfo info{};
        info.size = 92;
        if (KCL_Session_Check_Ex(sid, &info) != 0)
            return "no session";
        return std::string(info.peerAddr) + ":" + std::to_string(info.peerPort);
    }

    std::unique_ptr<RawPeer> master, stranger, owner;
};

class HeldConnects : public HeldConnectsOnARoad, public testing::WithParamInterface<Road> {
protected:
    Road road() const override { return GetParam(); }
};

std::string OwnerText(const RawPeer &owner)
{
    in_addr a{htonl(kOwnerIp)};
    return std::string(inet_ntoa(a)) + ":" + std::to_string(owner.port);
}

// A burst of requests from one address past the table, the owner's, then
// twice the table more from that address before the owner's viewer comes:
// every request is held, and the owner's first message makes its session.
// Before, the table was full at the 129th request for a minute: the owner's
// went unanswered (through a master) or was answered "no free session" (3,
// on the LAN).
TEST_P(HeldConnects, ABurstFromOneAddressPastTheTableLeavesTheOwnerItsSession)
{
    constexpr int kBurst = 150;
    EXPECT_EQ(StrangerBurst(kId1, kBurst), kBurst);
    Request(*owner, kOwnerIp, kOwnerId, *master);
    std::vector<uint8_t> answer = AnswerFor(AnswerTo(*owner, *master), kOwnerId);
    ASSERT_TRUE(Held(answer)) << "the owner's connect " << (answer.empty() ? "unanswered" : "refused");
    // However long the stranger goes on, its own oldest requests give way.
    EXPECT_EQ(StrangerBurst(kId1 + kBurst, 2 * KCL_MAX_PRESESSIONS), 2 * KCL_MAX_PRESESSIONS);
    OwnerCompletes(kOwnerId);
    EXPECT_EQ(MadeSessionPeer(KCL_Listen(kWaitUnderLoadMs)), OwnerText(*owner));
}

// Strangers on 200 addresses send requests all the time while the owner
// connects as a viewer does: its request is answered and, tried again when
// the strangers' newer requests took its entry before its viewer came, its
// session is made. Before, the table stayed full and no request of the
// owner was held.
TEST_P(HeldConnects, AStreamFromManyAddressesLeavesTheOwnerItsSession)
{
    constexpr int kAddresses = 200;
    std::vector<std::unique_ptr<RawPeer>> strangers;
    for (int i = 0; i < kAddresses; i++)
        strangers.push_back(std::make_unique<RawPeer>(INADDR_LOOPBACK + 0x100 + uint32_t(i)));
    RawPeer streamMaster; // the master forwarding the strangers' requests
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread stream([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint32_t n = 0; !stop; n++) {
            const uint32_t at = n % kAddresses;
            Request(*strangers[at], INADDR_LOOPBACK + 0x100 + at, kId1 + n, streamMaster);
            sent++;
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
        }
    });
    // The table full of the strangers' requests first.
    EXPECT_TRUE(WaitUntil([&] { return sent > 2 * KCL_MAX_PRESESSIONS; }));
    std::string made;
    int tries = 0;
    for (; tries < 10 && made.empty(); tries++) {
        const uint32_t id = kOwnerId + uint32_t(tries);
        Request(*owner, kOwnerIp, id, *master);
        std::vector<uint8_t> answer = AnswerFor(AnswerTo(*owner, *master), id);
        if (!Held(answer)) {
            ADD_FAILURE() << "try " << tries << ": the owner's connect " << (answer.empty() ? "unanswered" : "refused");
            break;
        }
        OwnerCompletes(id);
        const int sid = KCL_Listen(2000);
        if (sid >= 0)
            made = MadeSessionPeer(sid);
    }
    stop = true;
    stream.join();
    EXPECT_EQ(made, OwnerText(*owner)) << tries << " tries, " << sent << " strangers' requests";
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldConnects, testing::Values(Road::Master, Road::Lan),
                         [](const testing::TestParamInfo<Road> &i) {
                             return std::string(i.param == Road::Master ? "Master" : "Lan");
                         });

// A steady stream of requests from more addresses than the table holds,
// each address sending again and again, and the owner's request among
// them: the strangers' newer requests take the places of their own, so
// the owner's request is still held when its viewer's next message comes
// after 300 of theirs (a queue of strangers' requests ahead of it on a busy
// camera). Before, with every address holding one place, the longest
// waiting request gave way whoever sent it: the owner's lasted 128 newer
// requests, and its viewer's message found no request to complete.
struct StreamCase {
    Road road;
    int addresses;
};
void PrintTo(const StreamCase &c, std::ostream *os)
{
    PrintTo(c.road, os);
    *os << " from " << c.addresses << " addresses";
}

class HeldConnectsInAStream : public HeldConnectsOnARoad, public testing::WithParamInterface<StreamCase> {
protected:
    Road road() const override { return GetParam().road; }
};

TEST_P(HeldConnectsInAStream, TheOwnersRequestOutlastsTheStrangersNewerOnes)
{
    const int addresses = GetParam().addresses;
    constexpr int kBetween = 300;
    // One socket plays every stranger: 127.1.0.0 and up.
    RawPeer strangers(INADDR_ANY);
    auto from = [&](int k) { return (127u << 24 | 1u << 16) + uint32_t(k % addresses); };
    // Every address has asked twice before the owner's request.
    EXPECT_EQ(StrangersRequests(kId1, 2 * addresses, strangers, from), 2 * addresses);
    Request(*owner, kOwnerIp, kOwnerId, *master);
    std::vector<uint8_t> answer = AnswerFor(AnswerTo(*owner, *master), kOwnerId);
    ASSERT_TRUE(Held(answer)) << "the owner's connect " << (answer.empty() ? "unanswered" : "refused");
    EXPECT_EQ(StrangersRequests(kId1 + uint32_t(2 * addresses), kBetween, strangers,
                                [&](int k) { return from(2 * addresses + k); }),
              kBetween);
    OwnerCompletes(kOwnerId);
    EXPECT_EQ(MadeSessionPeer(KCL_Listen(kWaitUnderLoadMs)), OwnerText(*owner));
}

INSTANTIATE_TEST_SUITE_P(Streams, HeldConnectsInAStream,
                         testing::Values(StreamCase{Road::Master, 200}, StreamCase{Road::Lan, 200},
                                         StreamCase{Road::Master, 1000}, StreamCase{Road::Lan, 1000}),
                         [](const testing::TestParamInfo<StreamCase> &i) {
                             return std::string(i.param.road == Road::Master ? "Master" : "Lan") + "From" +
                                    std::to_string(i.param.addresses) + "Addresses";
                         });

// A relay allocation names the viewer's address as the relay saw it, and a
// relayed session is known by that address (the source its login back-off
// counts under). A stranger who made a connect through the master knows its
// ID: its own allocation naming the owner's address makes no session, and
// the relay's allocation for that connect makes the session known by the
// stranger's address. Before, the stranger's allocation was taken and the
// session counted as the owner's.
TEST_F(DeviceSessions, ARelayAllocationIsTakenOnlyFromARelay)
{
    RawPeer master;
    RawPeer stranger(kStrangerIp);
    MakeMaster(master);
    KCL_Listen(10);
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    ASSERT_FALSE(master.ReceiveCmd(0x0103).empty());
    // UID, short session ID, the client's address, the device's, the ID,
    // versions and NAT types.
    auto alloc = [](uint32_t clientIp) {
        return Bytes()
            .header(0x0303, 0x41)
            .text(kUid, 20)
            .u16(0x0777)
            .zeros(2)
            .sockaddr(clientIp, 4015)
            .zeros(16)
            .u32(kId1)
            .u32(kId2)
            .zeros(24)
            .Msg();
    };
    stranger.Send(alloc(203u << 24 | 113u << 8 | 2), mainPort); // the owner's usual address
    const int forged = KCL_Listen(500);
    if (forged >= 0) {
        char source[64] = "";
        KCL_Session_Peer_Address(forged, source, sizeof source);
        ADD_FAILURE() << "the stranger's allocation made a session known as " << source;
    }
    master.Send(alloc(kStrangerIp), mainPort);
    const int sid = KCL_Listen(kWaitUnderLoadMs);
    ASSERT_GE(sid, 0);
    char source[64] = "";
    ASSERT_EQ(KCL_Session_Peer_Address(sid, source, sizeof source), 0);
    EXPECT_STREQ(source, "127.0.0.9");
    KCLSessionInfo info{};
    info.size = 92;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, 1);
    EXPECT_EQ(info.peerPort, master.port);
}

} // namespace

namespace {

// What the receive callbacks of the idle test saw: the channels of each
// data message and of each idle notification.
std::mutex gIdleLock;
std::vector<int> gDataChannels;
std::vector<int> gIdleChannels;
bool gIdleArgsOk = true;

void onChannelData(int, int channel, const uint8_t *, int, int status)
{
    std::lock_guard<std::mutex> hold(gIdleLock);
    if (status == 0)
        gDataChannels.push_back(channel);
}

void onChannelIdle(int, int channel, const uint8_t *data, int len, int status)
{
    std::lock_guard<std::mutex> hold(gIdleLock);
    gIdleChannels.push_back(channel);
    gIdleArgsOk = gIdleArgsOk && data == nullptr && len == 0 && status == 0;
}

// Channels whose data a receive callback takes are told once the session
// falls quiet, each once per quiet spell, and only those that received.
TEST_F(DeviceSessions, TheIdleNotificationReachesOnlyTheChannelsThatReceived)
{
    RawPeer peer;
    int sid = Connect(peer);
    ASSERT_GE(sid, 0);
    for (int ch : {1, 2, 3}) {
        ASSERT_EQ(KCL_Session_Channel_ON(sid, ch), 0);
        KCL_Session_Set_Channel_RcvCb(sid, ch, onChannelData, KCL_INTERNAL_GUARD);
        KCL_Session_Set_Channel_RcvIdleCb(sid, ch, onChannelIdle, KCL_INTERNAL_GUARD);
    }
    auto idle = [] {
        std::lock_guard<std::mutex> hold(gIdleLock);
        return gIdleChannels;
    };
    peer.Send(Data(1, 0, "one"), mainPort);
    ASSERT_TRUE(WaitUntil([&] { return !idle().empty(); }, 5000));
    peer.Send(Data(2, 0, "two"), mainPort);
    ASSERT_TRUE(WaitUntil([&] { return idle().size() >= 2; }, 5000));
    // Channel 1 stays quiet from here: it is not told again.
    peer.Send(Data(2, 1, "three"), mainPort);
    ASSERT_TRUE(WaitUntil([&] { return idle().size() >= 3; }, 5000));
    std::lock_guard<std::mutex> hold(gIdleLock);
    EXPECT_EQ(gDataChannels, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(gIdleChannels, (std::vector<int>{1, 2, 2}));
    EXPECT_TRUE(gIdleArgsOk);
}

// A device socket that went bad (its descriptor closed under the layer) is
// opened again on the same port, and masters reach the device there.
TEST_F(DeviceSessions, ABadDescriptorReopensTheDeviceSocketOnItsPort)
{
    RawPeer master;
    MakeMaster(master);
    KCL_Listen(10);
    int fd = -1;
    {
        // The connection thread drops the old connection after the reopen,
        // which takes this lock first.
        ScopedLock<TtkMutex> lock(&gSessionLock);
        ASSERT_NE(gKcl.udp.load(), nullptr);
        fd = gKcl.udp.load()->mainSocket;
    }
    close(fd);
    // Seen from outside, as a master sees it: the layer's own fields change
    // on its connection thread, so the test asks until the new socket answers.
    uint16_t from = 0;
    std::vector<uint8_t> answer;
    ASSERT_TRUE(WaitUntil(
        [&] {
            master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
            answer = master.Receive(200, &from);
            return !answer.empty();
        },
        5000));
    EXPECT_EQ(reinterpret_cast<const KCLHeader *>(answer.data())->cmd, 0x0103);
    EXPECT_EQ(from, mainPort);
}

// A master's connect request whose viewer never comes is held for 60 s
// (0.6 s with timers 100 times faster) and then given up: the viewer's late
// first data makes no session.
TEST_F(DeviceSessions, ConnectRequestOfAMasterIsGivenUpAfterAMinute)
{
    kcl_SetTimerScale(100);
    RawPeer master;
    RawPeer viewer;
    MakeMaster(master);
    KCL_Listen(10);
    // Times are the device's own clock: its minute starts after this reading
    // however late its threads get to the request.
    uint32_t sent = kcl_NowMs();
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    ASSERT_FALSE(master.ReceiveCmd(0x0103).empty());
    RandomID id;
    RandomIDValueUpdate(&id, KCL_ID_FULL, kId1, kId2);
    // Whether the request is held, and the device's clock at the look (under
    // the lock its task thread gives the request up under).
    uint32_t at = 0;
    auto held = [&] {
        KCL_Session_Lock();
        bool found = kcl_FindPreSessionById(&id) != nullptr;
        at = kcl_NowMs();
        KCL_Session_unLock();
        return found;
    };
    const uint32_t minute = kcl_Scaled(60000);
    // A test thread starved past the minute may look only after it ended.
    EXPECT_TRUE(held() || at - sent >= minute) << "gone " << at - sent << " ms after the request";
    ASSERT_TRUE(WaitUntil([&] { return !held(); }, kWaitUnderLoadMs));
    // Not at the first of its 10 s checks (0.1 s here): at the minute's end.
    EXPECT_GE(at - sent, minute);
    viewer.Send(Data(0, 0, "late", kId1), mainPort);
    EXPECT_EQ(KCL_Listen(500), KCL_ER_TIMEOUT);
}

TEST_F(DeviceSessions, ShortFormAnswersTakeASlotOnlyFromThePeerAMastersShortAnnouncementNamed)
{
    RawPeer master;
    RawPeer viewer;
    RawPeer stranger;
    MakeMaster(master);
    KCL_Listen(10);
    viewer.Send(Short(0x0402, 0x1234), mainPort);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);
    master.Send(ShortPunch(viewer.port), mainPort);
    EXPECT_EQ(viewer.ReceiveCmd(0x0401), Short(0x0401, 0));
    // Only the address the knock went to may answer.
    stranger.Send(Short(0x0402, 0x1234), mainPort);
    stranger.Send(Short(0x0404, 0x1234), mainPort);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);
    viewer.Send(Short(0x0402, 0x1234), mainPort);
    int sid = KCL_Listen(1000);
    ASSERT_GE(sid, 0);
    KCLSessionInfo info{};
    info.size = 92;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.peerPort, viewer.port);
    // A repeat is only confirmed; another ID from the same peer takes no second slot:
    // the knock's record is used up.
    viewer.Send(Short(0x0402, 0x1234), mainPort);
    EXPECT_EQ(viewer.ReceiveCmd(0x0404), Short(0x0404, 0x1234));
    viewer.Send(Short(0x0404, 0x5678), mainPort);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);
    // The session's peer knocking in the short form is answered with its ID.
    viewer.Send(Short(0x0401, 0x1234), mainPort);
    EXPECT_EQ(viewer.ReceiveCmd(0x0402), Short(0x0402, 0x1234));
}

TEST_F(DeviceSessions, AShortKnocksRecordLastsOnlyAWhile)
{
    kcl_SetTimerScale(100); // the record lasts 200 ms
    RawPeer master;
    RawPeer viewer;
    MakeMaster(master);
    KCL_Listen(10);
    master.Send(ShortPunch(viewer.port), mainPort);
    EXPECT_FALSE(viewer.ReceiveCmd(0x0401).empty());
    usleep(300000);
    viewer.Send(Short(0x0404, 0x1234), mainPort);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);
    master.Send(ShortPunch(viewer.port), mainPort);
    EXPECT_FALSE(viewer.ReceiveCmd(0x0401).empty());
    viewer.Send(Short(0x0404, 0x1234), mainPort);
    EXPECT_GE(KCL_Listen(1000), 0);
    kcl_SetTimerScale(1);
}

} // namespace

namespace {

// The older relay allocation names the session by UID alone: it is taken
// only for the session a master's older connect request set up, and the
// relay then carries the session under its short session ID.
TEST_F(DeviceSessions, AnOlderRelayAllocationTakesOnlyTheSessionAMasterSetUp)
{
    RawPeer master;
    RawPeer relay;
    RawPeer stranger;
    MakeMaster(master);
    KCL_Listen(10);
    std::vector<uint8_t> alloc = Bytes()
                                     .header(0x0303, 0x41)
                                     .text(kUid, 20)
                                     .u16(0x0777)
                                     .zeros(2)
                                     .u16(2)
                                     .u16(0x3412)
                                     .u8(198)
                                     .u8(51)
                                     .u8(100)
                                     .u8(7)
                                     .zeros(8)
                                     .zeros(16)
                                     .Msg();
    ASSERT_EQ(alloc.size(), KCL_HEADER_SIZE + 56u);
    relay.Send(alloc, mainPort);
    EXPECT_EQ(KCL_Listen(200), KCL_ER_TIMEOUT);

    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).Msg(), mainPort);
    std::vector<uint8_t> accepted = master.ReceiveCmd(0x0103);
    ASSERT_EQ(accepted.size(), KCL_HEADER_SIZE + 24u);
    EXPECT_EQ(LeU32(accepted, KCL_HEADER_SIZE + 20), 0u);
    relay.Send(alloc, mainPort);
    int sid = KCL_Listen(1000);
    ASSERT_GE(sid, 0);
    KCLSessionInfo info{};
    info.size = 92;
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, 1);
    EXPECT_EQ(info.peerPort, relay.port);

    // Another sender's allocation for the UID finds no session waiting.
    stranger.Send(alloc, mainPort);
    usleep(200000);
    ASSERT_EQ(KCL_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.peerPort, relay.port);

    relay.Send(Bytes().header(0x0501, 0x41, 0x02, 0, 0x0777, 0).text("via relay", 9).Msg(), mainPort);
    char buf[16] = {};
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, 1000, 0), 9);
    EXPECT_STREQ(buf, "via relay");
    ASSERT_EQ(KCL_Session_Write(sid, "back", 4, 0), 4);
    std::vector<uint8_t> out = relay.ReceiveCmd(0x0502);
    ASSERT_EQ(out.size(), KCL_HEADER_SIZE + 4u);
    EXPECT_EQ(reinterpret_cast<const KCLHeader *>(out.data())->sessionId, 0x0777);
    EXPECT_EQ(std::string(out.begin() + KCL_HEADER_SIZE, out.end()), "back");
}

// A relayed session that a knock moves to the direct path keeps numbering
// its channel's messages on: the peer orders the direct ones after those
// still on the relay's way by those numbers.
TEST_F(DeviceSessions, ASessionMovedFromTheRelayToTheDirectPathNumbersItsMessagesOn)
{
    RawPeer master;
    RawPeer relay;
    RawPeer viewer;
    MakeMaster(master);
    KCL_Listen(10);
    master.Send(Bytes().header(0x0103, 0x41).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    ASSERT_FALSE(master.ReceiveCmd(0x0103).empty());
    relay.Send(
        Bytes().header(0x0303, 0x41).text(kUid, 20).u16(0x0777).zeros(2).zeros(32).u32(kId1).u32(kId2).zeros(16).Msg(),
        mainPort);
    relay.Send(Bytes().header(0x0501, 0x41, 0x02, 0, 0x0777, 0).text("hello", 5).Msg(), mainPort);
    int sid = KCL_Listen(kWaitUnderLoadMs);
    ASSERT_GE(sid, 0);
    char buf[16] = {};
    ASSERT_EQ(KCL_Session_Read(sid, buf, sizeof buf, kWaitUnderLoadMs, 0), 5);
    for (uint16_t seq = 0; seq < 2; seq++) {
        ASSERT_EQ(KCL_Session_Write(sid, "r", 1, 0), 1);
        std::vector<uint8_t> out = relay.ReceiveCmd(0x0502);
        ASSERT_GE(out.size(), size_t(KCL_HEADER_SIZE));
        EXPECT_EQ(reinterpret_cast<const KCLHeader *>(out.data())->seq, seq);
    }

    viewer.Send(Bytes().header(0x0404, 0x21).text(kUid, 20).u32(kId1).u32(kId2).Msg(), mainPort);
    ASSERT_TRUE(WaitUntil([&] {
        KCLSessionInfo info{};
        info.size = 92;
        return KCL_Session_Check_Ex(sid, &info) == 0 && info.mode == 0 && info.peerPort == viewer.port;
    }));
    ASSERT_EQ(KCL_Session_Write(sid, "d", 1, 0), 1);
    std::vector<uint8_t> out = viewer.ReceiveCmd(0x0408);
    ASSERT_GE(out.size(), size_t(KCL_HEADER_SIZE));
    EXPECT_EQ(reinterpret_cast<const KCLHeader *>(out.data())->seq, 2);
}

// The order of a channel's messages when the peer moves from a relay to
// the direct path: arrivals are handed to the session as the connection
// thread would (directly, or through a relay), so each case sets exactly
// which message overtakes which.
struct Arrival {
    uint16_t seq;
    bool relayed;
};

struct OrderCase {
    const char *name;
    std::vector<Arrival> arrivals;
    std::vector<uint16_t> readOrder; // sequences in the order read
    std::vector<uint16_t> lostAt;    // the reads that report a gap
};

class ChannelOrder : public DeviceSessions, public testing::WithParamInterface<OrderCase> {
protected:
    void SetUp() override
    {
        DeviceSessions::SetUp();
        if (IsSkipped())
            return;
        // Made in the test's own network namespace, which SetUp entered.
        peer = std::make_unique<RawPeer>();
        sid = Connect(*peer);
        ASSERT_GE(sid, 0);
        ASSERT_EQ(KCL_Session_Channel_ON(sid, 1), 0);
    }

    // The message of sequence seq on channel 1 reaches the session; its
    // text is its sequence.
    void Arrive(const Arrival &a) const
    {
        KCLHeader h{};
        h.cmd = a.relayed ? 0x0503 : KCL_CMD_DATA_CLI;
        h.channel = 1;
        h.seq = a.seq;
        std::string text = std::to_string(a.seq);
        ScopedLock<TtkMutex> lock(&gSessionLock);
        kcl_DeliverData(kcl_Session(sid), &h, reinterpret_cast<const uint8_t *>(text.data()),
                        static_cast<int>(text.size()), a.relayed);
    }

    // Reads what channel 1 holds now; -> the sequences read (by their text),
    // and in *lostAt those whose read reported a gap.
    std::vector<uint16_t> ReadAll(std::vector<uint16_t> *lostAt, unsigned timeoutMs = 0) const
    {
        std::vector<uint16_t> got;
        char buf[16];
        uint16_t seq = 0;
        int lost = 0;
        int n;
        while ((n = KCL_Session_Read_Check_Lost(sid, buf, sizeof buf - 1, timeoutMs, &seq, &lost, 1)) > 0) {
            buf[n] = '\0';
            got.push_back(static_cast<uint16_t>(atoi(buf)));
            EXPECT_EQ(got.back(), seq);
            if (lost)
                lostAt->push_back(seq);
            timeoutMs = 0;
        }
        return got;
    }

    std::unique_ptr<RawPeer> peer;
    int sid = -1;
};

TEST_P(ChannelOrder, ReadsKeepTheOrderTheMessagesWereSentIn)
{
    for (const Arrival &a : GetParam().arrivals)
        Arrive(a);
    std::vector<uint16_t> lostAt;
    EXPECT_EQ(ReadAll(&lostAt), GetParam().readOrder);
    EXPECT_EQ(lostAt, GetParam().lostAt);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceSessions, ChannelOrder,
    testing::Values(
        // The peer moved to the direct path while its last relayed
        // messages were still on the relay's way.
        OrderCase{"DirectOvertakesTheRelay",
                  {{0, true}, {1, true}, {2, true}, {5, false}, {6, false}, {3, true}, {4, true}, {7, false}},
                  {0, 1, 2, 3, 4, 5, 6, 7},
                  {}},
        // (The reader expects sequence 0 first: 65534 reads as a gap.)
        OrderCase{"AcrossTheSequenceWrap",
                  {{65534, true}, {1, false}, {65535, true}, {2, false}, {0, true}},
                  {65534, 65535, 0, 1, 2},
                  {65534}},
        // A relayed message the direct ones did not overtake is no reason
        // to wait: it is read at once.
        OrderCase{"NoGapNoWait", {{0, true}, {1, true}, {2, false}, {3, false}}, {0, 1, 2, 3}, {}},
        // Without a relay before, a direct gap is a loss or a reorder on
        // the way, read as it comes: nothing waits for it.
        OrderCase{"DirectGapsAreNotWaitedFor", {{0, false}, {2, false}, {1, false}}, {0, 2, 1}, {2, 1}}),
    [](const testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// A relayed message that never comes holds the direct ones only for a
// while, or until too many wait: then they are read, the gap reported.
TEST_F(ChannelOrder, AGapTheRelayNeverFillsEndsInTime)
{
    Arrive({0, true});
    Arrive({2, false});
    Arrive({3, false});
    std::vector<uint16_t> lostAt;
    EXPECT_EQ(ReadAll(&lostAt), (std::vector<uint16_t>{0}));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(&lostAt, 10000), (std::vector<uint16_t>{2, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(lostAt, (std::vector<uint16_t>{2}));
    // The late one is still read, as it comes.
    Arrive({1, true});
    Arrive({4, false});
    EXPECT_EQ(ReadAll(&lostAt), (std::vector<uint16_t>{1, 4}));
}

TEST_F(ChannelOrder, AGapTheRelayNeverFillsEndsWhenTooManyWait)
{
    Arrive({0, true});
    std::vector<uint16_t> expected{0};
    for (uint16_t seq = 2; seq < 2 + 257; seq++) {
        Arrive({seq, false});
        expected.push_back(seq);
    }
    std::vector<uint16_t> lostAt;
    EXPECT_EQ(ReadAll(&lostAt), expected);
    EXPECT_EQ(lostAt, (std::vector<uint16_t>{2}));
}

// A receive callback gets them in order too, the held ones from the
// connection thread's next arrival.
TEST_F(ChannelOrder, TheReceiveCallbackGetsThemInOrder)
{
    static std::vector<std::string> got;
    got.clear();
    ASSERT_EQ(KCL_Session_Set_Channel_RcvCb(
                  sid, 1,
                  [](int, int, const uint8_t *data, int len, int) {
                      got.emplace_back(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
                  },
                  KCL_INTERNAL_GUARD),
              0);
    for (Arrival a : std::vector<Arrival>{{7, true}, {9, false}, {8, true}, {10, false}})
        Arrive(a);
    EXPECT_EQ(got, (std::vector<std::string>{"7", "8", "9", "10"}));
}

} // namespace

namespace {

// Device sessions under the login rules (a login deadline set): viewers
// from loopback addresses of their own (127.0.0.11 + source), each with an
// id of its own.
class LoginPlaces : public DeviceSessions {
protected:
    void Init(int maxSessions, int deadlineSeconds)
    {
        KCL_DeInitialize();
        KCL_Set_Max_Session_Number(maxSessions);
        KCL_Set_Login_Deadline(deadlineSeconds);
        DeviceSessions::SetUp();
    }
    void TearDown() override
    {
        DeviceSessions::TearDown();
        KCL_Set_Login_Deadline(0);
        KCL_Set_Max_Session_Number(128);
    }

    // A viewer from source `source`, connected; with `speaks` its first
    // data (its login request) sent and the session handed out. -> SID, -1
    // when the device's answer said it has no place, or KCL_Listen's code.
    int Join(int source, bool speaks = false)
    {
        const uint32_t id = kId1 + uint32_t(++joined);
        peers.push_back(std::make_unique<RawPeer>(INADDR_LOOPBACK + 10 + uint32_t(source)));
        const RawPeer &peer = *peers.back();
        ids.push_back(id);
        KCL_Listen(10);
        peer.Send(LanConnect(1, id), kLanPort);
        std::vector<uint8_t> answer = peer.ReceiveCmd(0x0602);
        if (answer.size() < 16 + 184u || LeU32(answer, 16 + 180) != 1)
            return -1;
        peer.Send(LanConnect(2, id), mainPort);
        if (!WaitUntil([&] { return !Gone(id); }))
            return KCL_ER_TIMEOUT;
        if (!speaks) {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            return FindSID_BySessionInfo(Session(id));
        }
        Speak(peers.size() - 1);
        return KCL_Listen(2000);
    }

    // Whether the viewer with that id has no connected session (never had,
    // or it was ended).
    static bool Gone(uint32_t id)
    {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        const KCLSession *s = Session(id);
        return s == nullptr || s->pre.inUse != KCL_SESSION_CONNECTED;
    }

    // The n-th viewer's first data (its login request) on channel 0, seen
    // by the device.
    void Speak(size_t n)
    {
        peers[n]->Send(Data(0, 0, "login", ids[n]), mainPort);
        EXPECT_TRUE(WaitUntil([&] {
            ScopedLock<TtkMutex> lock(&gSessionLock);
            const KCLSession *s = Session(ids[n]);
            return s != nullptr && s->loginBegun;
        }));
    }

    // The device's session of the viewer with that id (session lock held
    // by the caller when it reads it), or null.
    static KCLSession *Session(uint32_t id)
    {
        for (int i = 0; i < gKcl.sessionCount; i++)
            if (gKcl.sessions[i].pre.inUse != KCL_SESSION_FREE && gKcl.sessions[i].pre.id.w1 == id)
                return &gKcl.sessions[i];
        return nullptr;
    }

    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<uint32_t> ids;
    int joined = 0;
};

// What each session holding a place is doing when a newcomer comes.
enum class Doing { Holding, LoggingIn, StuckLogin, Refused, LoggedInSilent };
struct PlaceCase {
    const char *name;
    std::vector<std::pair<int, Doing>> held; // source, what it does; oldest first
    int goes;                                // the session that gives its place, -1 none (the newcomer waits)
};
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class NewcomerPlace : public LoginPlaces, public testing::WithParamInterface<PlaceCase> {};

// The places for sessions not logged in (four, with a maximum of one) all
// taken; a newcomer from a source of its own takes the place of the one
// that gives way, and every other session stays.
TEST_P(NewcomerPlace, GoesToTheSessionThatGivesWay)
{
    const PlaceCase &c = GetParam();
    Init(1, 30);
    for (size_t i = 0; i < c.held.size(); i++) {
        const auto [source, doing] = c.held[i];
        const int sid = Join(source, doing != Doing::Holding);
        ASSERT_GE(sid, 0) << i;
        ScopedLock<TtkMutex> lock(&gSessionLock);
        KCLSession &s = gKcl.sessions[sid];
        if (doing == Doing::StuckLogin)
            s.loginBegunMs -= 6000; // a login would have ended by now
        if (doing == Doing::LoggedInSilent) {
            ASSERT_EQ(KCL_Session_Logged_In(sid), 0);
            s.idleSeconds = 30; // its viewer's network is down
        }
        if (doing == Doing::Refused) {
            ASSERT_EQ(KCL_Session_Login_Refused(sid), 0);
        }
    }
    const int newcomer = Join(9);
    if (c.goes < 0)
        EXPECT_EQ(newcomer, -1);
    else
        EXPECT_GE(newcomer, 0);
    for (size_t i = 0; i < c.held.size(); i++)
        EXPECT_EQ(Gone(ids[i]), int(i) == c.goes) << i;
}

using D = Doing;
INSTANTIATE_TEST_SUITE_P(
    Places, NewcomerPlace,
    testing::Values(
        PlaceCase{"OldestHolderGoes", {{1, D::Holding}, {2, D::Holding}, {3, D::Holding}, {4, D::Holding}}, 0},
        // A failed guess only waits out its deadline.
        PlaceCase{"RefusedBeforeHolders", {{1, D::Holding}, {2, D::Refused}, {3, D::Holding}, {4, D::Holding}}, 1},
        // Among holders, the source with the most goes first: a lone viewer
        // on its way to its login is not the one cut.
        PlaceCase{"TheSourceHoldingMostFirst", {{1, D::Holding}, {2, D::Holding}, {2, D::Holding}, {3, D::Holding}}, 1},
        // The owner's login, under way when the churn of strangers made it
        // the oldest, was cut ("av-start-failed -20015").
        PlaceCase{
            "ALoginUnderWayNeverGoes", {{1, D::LoggingIn}, {2, D::Holding}, {3, D::LoggingIn}, {4, D::Holding}}, 1},
        PlaceCase{"EveryLoginUnderWayTheNewcomerWaits",
                  {{1, D::LoggingIn}, {2, D::LoggingIn}, {3, D::LoggingIn}, {4, D::LoggingIn}},
                  -1},
        // A session that sent something but never completes a login does
        // not hold its place for its whole deadline.
        PlaceCase{"AStuckLoginGoesOnceNoHolderIsLeft",
                  {{1, D::LoggingIn}, {2, D::StuckLogin}, {3, D::LoggingIn}, {4, D::LoggingIn}},
                  1},
        PlaceCase{
            "HoldersBeforeAStuckLogin", {{1, D::StuckLogin}, {2, D::Holding}, {3, D::LoggingIn}, {4, D::Holding}}, 1},
        // A logged-in viewer whose network is down a few seconds keeps its
        // place: its view resumes when it is back.
        PlaceCase{"ALoggedInViewerNeverGoesSilentOrNot",
                  {{1, D::LoggedInSilent}, {2, D::Holding}, {3, D::Holding}, {4, D::Holding}, {5, D::Holding}},
                  1}),
    [](const testing::TestParamInfo<PlaceCase> &i) { return std::string(i.param.name); });

// An owner behind the same address as a stranger who holds its share of
// sessions: the owner's session, its login under way, is handed out and
// the stranger's oldest held session goes. Before, the newest of the
// source was ended before its hand-out: the owner, every time.
TEST_F(LoginPlaces, ASourceBeyondItsShareGivesUpAHeldSessionNotALoginUnderWay)
{
    Init(6, 30);
    const int first = Join(1), second = Join(1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int owner = Join(1, true);
    ASSERT_GE(owner, 0);
    EXPECT_FALSE(Gone(ids[2]));
    EXPECT_TRUE(Gone(ids[0]));
    EXPECT_FALSE(Gone(ids[1]));
}

// Sessions reach the application in the order their logins began, whatever
// their slots: a viewer whose login waits is never passed over for one that
// began after it. Before, the lowest slot went first, and a stranger's
// sessions, made again and again in the slots its last ones freed, went
// before the owner's waiting in a later slot until its login deadline ended
// it ("no login").
TEST_F(LoginPlaces, SessionsAreHandedOutInTheOrderTheirLoginsBegan)
{
    Init(6, 30);
    std::vector<int> sids;
    for (int source = 1; source <= 4; source++) {
        sids.push_back(Join(source));
        ASSERT_GE(sids.back(), 0) << source;
    }
    ASSERT_TRUE(std::is_sorted(sids.begin(), sids.end()));
    const size_t order[] = {2, 0, 3, 1};
    for (size_t n : order) {
        Speak(n);
        // Logins a clock tick apart at least.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (size_t n : order)
        EXPECT_EQ(KCL_Listen(2000), sids[n]) << "viewer " << n;
}

// The login deadline counts from each session's connect: a session logged
// in 0.6 s before it keeps its place, one never logged in is ended at it,
// not before. Four sessions a quarter second apart: whatever the phase of
// the one-second alive passes, one of them had its deadline counted in
// whole passes end before its login, as it was.
TEST_F(LoginPlaces, ALoginBeforeTheDeadlineKeepsItsSession)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kDeadline = 2;
    const auto loginAfter = std::chrono::milliseconds(1400);
    Init(6, kDeadline);
    std::vector<int> sids;
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 5; i++) {
        if (i > 0)
            std::this_thread::sleep_until(at[0] + std::chrono::milliseconds(250 * i));
        const int sid = Join(i);
        ASSERT_GE(sid, 0) << i;
        sids.push_back(sid);
        at.push_back(Clock::now());
    }
    // The first four log in; the fifth never does.
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_until(at[size_t(i)] + loginAfter);
        EXPECT_EQ(KCL_Session_Logged_In(sids[size_t(i)]), 0) << i << " was ended before its deadline";
    }
    EXPECT_FALSE(Gone(ids[4])) << "ended before its deadline";
    std::this_thread::sleep_until(at[4] + std::chrono::seconds(kDeadline) + std::chrono::milliseconds(1300));
    for (size_t i = 0; i < 4; i++)
        EXPECT_FALSE(Gone(ids[i])) << i;
    EXPECT_TRUE(Gone(ids[4]));
}

} // namespace

namespace {

// The session table alone (no socket).
class SessionTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KCL_Initialize2(0), 0); }
    void TearDown() override { KCL_DeInitialize(); }
};

TEST_F(SessionTable, OnlyARecordOfTheTableHasASid)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    const int last = gKcl.sessionCount - 1;
    EXPECT_EQ(FindSID_BySessionInfo(&gKcl.sessions[0]), 0);
    EXPECT_EQ(FindSID_BySessionInfo(&gKcl.sessions[last]), last);
    EXPECT_EQ(FindSID_BySessionInfo(&gKcl.sessions[last] + 1), -1);
    auto other = std::make_unique<KCLSession>();
    EXPECT_EQ(FindSID_BySessionInfo(other.get()), -1);
    EXPECT_EQ(FindSID_BySessionInfo(nullptr), -1);
}

// A peer's AV start error is taken for a session of the table and refused
// for anything else, by SID or by record.
TEST_F(SessionTable, ConnectErrorCodesAreTakenOnlyForSessionsOfTheTable)
{
    ScopedLock<TtkMutex> lock(&gSessionLock);
    const int last = gKcl.sessionCount - 1;
    EXPECT_EQ(SendConnectErrorCodeBySID(last, -20011), 0);
    EXPECT_EQ(SendConnectErrorCodeBySID(-1, -20011), KCL_ER_INVALID_SID);
    EXPECT_EQ(SendConnectErrorCodeBySession(&gKcl.sessions[last], -20011), 0);
    EXPECT_EQ(SendConnectErrorCodeBySession(&gKcl.sessions[last] + 1, -20011), KCL_ER_INVALID_SID);
    EXPECT_EQ(SendConnectErrorCodeBySession(nullptr, -20011), KCL_ER_INVALID_SID);
}

// Traffic completes a LAN connect that a request was granted: only a
// session being set up whose LAN connect was granted becomes connected on
// the LAN path; any other is left as it is.
struct LanCheckCase {
    const char *name;
    uint8_t inUse;
    int32_t lanMode;
    bool completes;
};

void PrintTo(const LanCheckCase &c, std::ostream *os) { *os << c.name; }

class LanConnectionCheck : public SessionTable, public ::testing::WithParamInterface<LanCheckCase> {};

TEST_P(LanConnectionCheck, CompletesOnlyAGrantedConnect)
{
    const LanCheckCase &c = GetParam();
    netaddr from;
    ASSERT_EQ(kcl_netaddr_put_content("192.168.7.20", htons(5000), &from), 0);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int sid = kcl_AllocSession();
    ASSERT_GE(sid, 0);
    KCLSession *s = kcl_Session(sid);
    s->pre.inUse = c.inUse;
    s->pre.lanMode = c.lanMode;
    EXPECT_EQ(_KCL_LAN_Connection_Check(sid, nullptr, &from), c.completes);
    if (c.completes) {
        EXPECT_EQ(s->pre.inUse, KCL_SESSION_CONNECTED);
        EXPECT_EQ(s->pre.lanMode, KCL_LANMODE_CONNECTED);
        EXPECT_EQ(s->pathKind, KCL_PATH_LAN);
        EXPECT_TRUE(kcl_netaddr_equal(&s->cur.addr, &from));
        EXPECT_EQ(s->connectionMode, KCL_MODE_LAN);
    } else {
        EXPECT_EQ(s->pre.inUse, c.inUse);
        EXPECT_EQ(s->pre.lanMode, c.lanMode);
        EXPECT_EQ(s->pathKind, KCL_PATH_NONE);
    }
    kcl_SessionReset(s);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LanConnectionCheck,
    ::testing::Values(LanCheckCase{"Granted", KCL_SESSION_CONNECTING, KCL_LANMODE_GRANTED, true},
                      LanCheckCase{"NotGranted", KCL_SESSION_CONNECTING, 0, false},
                      LanCheckCase{"AlreadyConnected", KCL_SESSION_CONNECTED, KCL_LANMODE_GRANTED, false},
                      LanCheckCase{"ClosedByThePeer", KCL_SESSION_CLOSED_BY_PEER, KCL_LANMODE_GRANTED, false}),
    [](const ::testing::TestParamInfo<LanCheckCase> &i) { return std::string(i.param.name); });

TEST_F(SessionTable, ALanCheckOutsideTheTableChangesNothing)
{
    netaddr from;
    ASSERT_EQ(kcl_netaddr_put_content("192.168.7.20", htons(5000), &from), 0);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    EXPECT_FALSE(_KCL_LAN_Connection_Check(-1, nullptr, &from));
    EXPECT_FALSE(_KCL_LAN_Connection_Check(gKcl.sessionCount, nullptr, &from));
}

// The full pre-session table and a newcomer: which held request gives its
// place. Entries in the order they came, each from a source (a viewer's
// address 10.0.0.N; 0: not known yet); before them, requests of sources
// whose entries were taken and have ended since (their viewers came or
// their minutes ran out), which count as what a source sent lately.
struct GiveWayCase {
    const char *name;
    std::vector<std::pair<int, int>> runs;       // source, entries in a row
    int goes;                                    // the entry that gives its place
    std::vector<std::pair<int, int>> asked = {}; // source, requests before
    // The requests before this run (the asked ones too) were sent long
    // enough before the rest to count no more as lately; -1: all were sent
    // at once.
    int agedFrom = -1;
};
void PrintTo(const GiveWayCase &c, std::ostream *os) { *os << c.name; }

class PreSessionGiveWay : public SessionTable, public ::testing::WithParamInterface<GiveWayCase> {
protected:
    void TearDown() override
    {
        SessionTable::TearDown();
        kcl_SetTimerScale(1);
    }
};

TEST_P(PreSessionGiveWay, TheNewcomerTakesThePlaceOfTheEntryThatGivesWay)
{
    const GiveWayCase &c = GetParam();
    auto source = [](int n, netaddr *out) {
        return n != 0 && kcl_netaddr_put_content(("10.0.0." + std::to_string(n)).c_str(), 0, out) == 0;
    };
    auto take = [&](int from) {
        netaddr a;
        ScopedLock<TtkMutex> lock(&gSessionLock);
        return kcl_AllocPreSession(source(from, &a) ? &a : nullptr);
    };
    // Seconds pass in milliseconds.
    if (c.agedFrom >= 0)
        kcl_SetTimerScale(1000);
    for (const auto &[from, count] : c.asked) {
        for (int i = 0; i < count; i++) {
            KCLPreSession *p = take(from);
            ASSERT_NE(p, nullptr);
            ScopedLock<TtkMutex> lock(&gSessionLock);
            kcl_ClearPreSession(p);
        }
    }
    uint32_t entries = 0;
    for (size_t run = 0; run < c.runs.size(); run++) {
        if (int(run) == c.agedFrom)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < c.runs[run].second; i++) {
            KCLPreSession *p = take(c.runs[run].first);
            ASSERT_NE(p, nullptr);
            ScopedLock<TtkMutex> lock(&gSessionLock);
            RandomIDValueUpdate(&p->id, KCL_ID_FULL, ++entries, kId2);
        }
    }
    ASSERT_EQ(entries, uint32_t(KCL_MAX_PRESESSIONS));
    KCLPreSession *p = take(200);
    ASSERT_NE(p, nullptr);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    RandomIDValueUpdate(&p->id, KCL_ID_FULL, 1000, kId2);
    for (uint32_t n = 1; n <= entries; n++) {
        RandomID id;
        RandomIDValueUpdate(&id, KCL_ID_FULL, n, kId2);
        EXPECT_EQ(kcl_FindPreSessionById(&id) == nullptr, int(n) == c.goes + 1) << "entry " << n - 1;
    }
}

// Runs of single entries from sources first, first + 1, ...
std::vector<std::pair<int, int>> LoneSources(int first, int count)
{
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < count; i++)
        runs.emplace_back(first + i, 1);
    return runs;
}

std::vector<std::pair<int, int>> Then(std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PreSessionGiveWay,
    ::testing::Values(
        // The owner's request, the oldest, stays: the stranger's address
        // holds the rest.
        GiveWayCase{"TheSourceHoldingMostGivesUpItsOldest", {{1, 1}, {2, 127}}, 1},
        GiveWayCase{"AmongLoneSourcesTheLongestWaitingGoes", LoneSources(1, 128), 0},
        // Viewers a master has not named yet are no one source: the two
        // from one address hold the most.
        GiveWayCase{"ViewersNotKnownYetCountOneEach", {{0, 126}, {5, 2}}, 126},
        GiveWayCase{"AmongViewersNotKnownYetTheLongestWaitingGoes", {{3, 1}, {0, 127}}, 0},
        // Two sources hold two each: the one whose oldest waited longest,
        // not the oldest entry of all.
        GiveWayCase{"BetweenSourcesHoldingAsManyTheLongestWaitingGoes",
                    Then({{150, 1}, {2, 2}, {1, 2}}, LoneSources(3, 123)), 1},
        // Every source holds one, but 10.0.0.7 sent three more lately: a
        // stream from more addresses than the table holds gives way before
        // the owner who sent one.
        GiveWayCase{"AmongLoneSourcesTheOneThatSentMoreLatelyGoes", LoneSources(1, 128), 6, {{7, 3}}},
        // What it sent lately counts when it is more than what it holds.
        GiveWayCase{
            "ASourceThatSentMostGoesBeforeOneHoldingMore", Then({{1, 1}, {2, 10}}, LoneSources(3, 117)), 0, {{1, 20}}},
        // Requests seconds old count no more: the longest waiting goes again.
        GiveWayCase{"WhatASourceSentLongAgoCountsNoMore", LoneSources(1, 128), 0, {{7, 20}}, 0},
        // What a source holds counts however long ago it sent it.
        GiveWayCase{"WhatASourceHoldsCountsHoweverOld", Then({{2, 10}, {1, 5}}, LoneSources(3, 113)), 0, {}, 1}),
    [](const ::testing::TestParamInfo<GiveWayCase> &i) { return std::string(i.param.name); });

TEST(LanSearchPort, TakesAPortOnly)
{
    ASSERT_EQ(KCL_Set_LanSearchPort(40000), 0);
    EXPECT_EQ(gKcl.lanPort, 40000);
    for (int bad : {0, -1, 65536, 70000})
        EXPECT_EQ(KCL_Set_LanSearchPort(bad), KCL_ER_INVALID_ARG) << bad;
    EXPECT_EQ(gKcl.lanPort, 40000) << "a refused port changes nothing";
    ASSERT_EQ(KCL_Set_LanSearchPort(KCL_DEFAULT_LANSEARCH_PORT), 0);
}

} // namespace
