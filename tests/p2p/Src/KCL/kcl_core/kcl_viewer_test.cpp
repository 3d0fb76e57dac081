// The viewer's connect through masters, driven by raw peers on loopback in a
// network namespace of the test's own: the masters answer the hello and the
// pre-check and announce a raw device, which answers the viewer's knocks.
// Shows the P2P connect requests (their forms, their copy to the masters'
// trial ports, the servers in turn), the knock answer the viewer repeats
// while the device has not confirmed, and the short knock exchange a
// device's UID-only LAN answer or a master's short announcement starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kcl_internal.h"
#include "kcl_raw_peer.h"
#include "kcl_wakeup.h"
#include "p2p_test_util.h"

namespace {

const char kUid[] = "KCLVIEWERTARGET00001";
constexpr uint32_t kDeviceSdk = 0x03030400;
constexpr uint16_t kTrialBase = 10002;
constexpr int kTrialPorts = 300;

uint16_t cmdOf(const std::vector<uint8_t> &m) { return reinterpret_cast<const KCLHeader *>(m.data())->cmd; }

// A task of the kind runs for the session (caller holds gSessionLock).
bool HasTask(const KCLTaskList &tasks, int kind)
{
    for (const KCLSessionTask *t = tasks.head; t != nullptr; t = t->next)
        if (t->kind == kind)
            return true;
    return false;
}

class ViewerConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_EQ(KCL_Initialize2(0), 0);
        KCL_Setup_LANConnection_Timeout(0);
        // The viewer's socket exists before the connect thread starts, so its
        // port is known to the peers' messages and never changes under them.
        ASSERT_EQ(kcl_CreateMainSocket(), 0);
        ASSERT_NE(ViewerPort(), 0);
    }
    void TearDown() override
    {
        if (connecting.joinable()) {
            KCL_Connect_Stop();
            connecting.join();
        }
        const uint8_t none[4] = {};
        KCL_Set_Connection_Option(none);
        if (kcl_Running())
            KCL_DeInitialize();
    }

    // The device's group: the masters at the given loopback addresses, all
    // on one port and of version 25.
    static void MakeGroup(const std::vector<std::string> &ips, uint16_t port)
    {
        uint8_t record[84] = {};
        memcpy(record, kUid, 20);
        record[68] = 9;
        kcl_DeviceInfoInsert(record);
        std::vector<uint8_t> list(16 * ips.size());
        for (size_t i = 0; i < ips.size(); i++)
            kcl_MakeSockaddr16(ips[i].c_str(), htons(port), &list[16 * i]);
        uint16_t vpg[3] = {9, 0, 0};
        ASSERT_EQ(kcl_ServerListMerge(vpg, static_cast<int>(ips.size()), list.data()), 0);
        for (const std::string &ip : ips)
            KCL_Update_Server_ProtoVer(ip.c_str(), 25);
    }

    void StartConnect()
    {
        connecting = std::thread([this] { result = KCL_Connect_ByUID(kUid); });
    }

    // Joins the connect; -> its session, checked to be a P2P one, or -1.
    int FinishP2PConnect()
    {
        connecting.join();
        if (result < 0)
            return -1;
        KCLSessionInfo info{};
        info.size = 92;
        EXPECT_EQ(KCL_Session_Check_Ex(result, &info), 0);
        EXPECT_EQ(info.mode, 0);
        return result;
    }

    static uint16_t ViewerPort() { return ntohs(gKcl.port); }

    // Answers the viewer's hello and pre-check as a master of the given
    // protocol version (10 and above: the parallel mode).
    void Precheck(const RawPeer &master, uint8_t version)
    {
        ASSERT_FALSE(master.ReceiveCmd(0x8003).empty()) << "no hello";
        std::vector<uint8_t> hello = Bytes().header(0x8004, 0x42).u16(2).u16(0).u32(0).zeros(8).Msg();
        master.Send(hello, ViewerPort());
        ASSERT_FALSE(master.ReceiveCmd(0x0211).empty()) << "no pre-check";
        std::vector<uint8_t> answer =
            Bytes().header(0x0212, 0x42).text(kUid, 20).u32(0).zeros(12).u32(0).u32(kDeviceSdk).Msg();
        answer[2] = version;
        master.Send(answer, ViewerPort());
    }

    // The master's announcement of the device to the viewer (full form).
    static std::vector<uint8_t> Punch(uint16_t devicePort, uint32_t w1, uint32_t w2)
    {
        return FullPunch(kUid, 0x42, INADDR_LOOPBACK, devicePort, w1, w2);
    }

    std::thread connecting;
    std::atomic<int> result{1};
};

// Sockets on the 300 trial ports above 10001 of 127.0.0.1.
class TrialPorts {
public:
    TrialPorts()
    {
        for (int i = 0; i < kTrialPorts; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(kTrialBase + i));
            ok = ok && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            fds.push_back({fd, POLLIN, 0});
        }
    }
    ~TrialPorts()
    {
        for (const pollfd &p : fds)
            close(p.fd);
    }
    // The next message's plaintext and the port it came to, within ms.
    std::vector<uint8_t> Receive(int ms, uint16_t *port)
    {
        if (poll(fds.data(), fds.size(), ms) <= 0)
            return {};
        for (size_t i = 0; i < fds.size(); i++) {
            uint8_t buf[2000];
            ssize_t n = fds[i].revents & POLLIN ? recv(fds[i].fd, buf, sizeof buf, 0) : -1;
            if (n < KCL_HEADER_SIZE)
                continue;
            *port = static_cast<uint16_t>(kTrialBase + i);
            return RawPeer::Plaintext(buf, static_cast<int>(n));
        }
        return {};
    }
    bool ok = true;
    std::vector<pollfd> fds;
};

TEST_F(ViewerConnect, TheP2PRequestIsCopiedToATrialPortAndTheKnockAnswerRepeatsUntilTheDeviceConfirms)
{
    TrialPorts trial;
    ASSERT_TRUE(trial.ok);
    RawPeer master;
    RawPeer device;
    MakeGroup({"127.0.0.1"}, master.port);
    StartConnect();
    Precheck(master, 25);

    // The request of a server above version 10 carries the public addresses
    // (272 bytes); its copy goes to one of the trial ports, 10002 and up as
    // the group has no other server.
    std::vector<uint8_t> request = master.ReceiveCmd(0x0203);
    ASSERT_EQ(request.size(), KCL_HEADER_SIZE + 272u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&request[KCL_HEADER_SIZE]), 20), kUid);
    uint32_t w1 = LeU32(request, KCL_HEADER_SIZE + 84);
    uint32_t w2 = LeU32(request, KCL_HEADER_SIZE + 88);
    ASSERT_NE(w1, 0u);
    uint16_t port = 0;
    std::vector<uint8_t> copy = trial.Receive(kWaitUnderLoadMs, &port);
    EXPECT_EQ(copy, request);
    EXPECT_GE(port, kTrialBase);

    master.Send(Punch(device.port, w1, w2), ViewerPort());
    std::vector<uint8_t> knock = device.ReceiveCmd(0x0401);
    ASSERT_EQ(knock.size(), KCL_HEADER_SIZE + 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&knock[KCL_HEADER_SIZE]), 20), kUid);
    EXPECT_EQ(LeU32(knock, KCL_HEADER_SIZE + 20), w1);
    std::vector<uint8_t> answer =
        Bytes().header(0x0402, 0x33).text(kUid, 20).u32(w1).u32(w2).zeros(4).u32(kDeviceSdk).Msg();
    device.Send(answer, ViewerPort());
    int sid = FinishP2PConnect();
    ASSERT_GE(sid, 0);

    // The viewer confirmed once; as the device says nothing more, the knock
    // answer follows again: UID, the ID, the long form.
    ASSERT_FALSE(device.ReceiveCmd(0x0404).empty());
    std::vector<uint8_t> repeat = device.ReceiveCmd(0x0402);
    std::vector<uint8_t> expected =
        Bytes().header(0x0402, 0x33).text(kUid, 20).u32(w1).u32(w2).zeros(4).u32(0x03030400).Msg();
    ASSERT_EQ(repeat.size(), expected.size());
    EXPECT_TRUE(std::equal(repeat.begin() + 8, repeat.end(), expected.begin() + 8));
    EXPECT_FALSE(device.ReceiveCmd(0x0402).empty());

    // The device's confirmation ends the repeats: from the moment the viewer
    // has heard the device (repeats sent before are let through: they wait
    // on the device's socket and are drained then), the repeat task sends
    // nothing more and ends at its next run, long before its 5 s are over.
    device.Send(Bytes().header(0x0404, 0x33).text(kUid, 20).u32(w1).u32(w2).zeros(4).u32(kDeviceSdk).Msg(),
                ViewerPort());
    ASSERT_TRUE(WaitUntil([&] {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        if (!kcl_Session(sid)->deviceHeard)
            return false;
        while (!device.Receive(0).empty()) {
        }
        return true;
    })) << "the confirmation was not heard";
    ASSERT_TRUE(WaitUntil([&] {
        ScopedLock<TtkMutex> lock(&gSessionLock);
        return !HasTask(kcl_Session(sid)->pre.tasks, KCL_TASK_KNOCK_REPEAT);
    }));
    EXPECT_TRUE(device.ReceiveCmd(0x0402, 0).empty());
    KCL_Session_Close(sid);
}

TEST_F(ViewerConnect, WithOption2TheServersGetTheRequestInTurn)
{
    const uint8_t turns[4] = {0, 0, 1, 0};
    ASSERT_EQ(KCL_Set_Connection_Option(turns), 0);
    RawPeer masters(INADDR_ANY, 0);
    MakeGroup({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}, masters.port);
    StartConnect();
    Precheck(masters, 25);
    // One server per run, the first one first; without the option every
    // run would ask all four.
    std::vector<uint32_t> order;
    for (int i = 0; i < 60 && order.size() < 9; i++) {
        uint32_t to = 0;
        std::vector<uint8_t> m = masters.Receive(kWaitUnderLoadMs, nullptr, &to);
        ASSERT_FALSE(m.empty());
        if (cmdOf(m) == 0x0203)
            order.push_back(to & 0xFF);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4, 1}));
}

// A viewer asks the masters of the device's group, and only them, to wake
// the device: nothing goes out for a wrong guard word or a device whose group
// no query answer told.
TEST_F(ViewerConnect, TheWakeUpRequestGoesToEveryMasterOfTheDevicesGroup)
{
    RawPeer masters(INADDR_ANY, 0);
    EXPECT_EQ(KCL_WakeUp_WakeDevice(kUid), -1) << "the group is not known yet";
    EXPECT_EQ(KCL_WakeUp_WakeDevice(nullptr), KCL_ER_INVALID_ARG);
    MakeGroup({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, masters.port);
    EXPECT_EQ(KCL_Send_WakeUp_Internal(kUid, KCL_INTERNAL_GUARD + 1), -1);
    EXPECT_EQ(KCL_WakeUp_WakeDevice("KCLOTHERDEVICE000001"), -1);
    EXPECT_EQ(KCL_WakeUp_WakeDevice(kUid), KCL_HEADER_SIZE + 32);
    std::vector<uint32_t> to;
    for (int i = 0; i < 3; i++) {
        uint32_t ip = 0;
        std::vector<uint8_t> m = masters.Receive(kWaitUnderLoadMs, nullptr, &ip);
        ASSERT_FALSE(m.empty()) << "master " << i + 1 << " got nothing";
        EXPECT_EQ(cmdOf(m), 0x0228);
        EXPECT_EQ(reinterpret_cast<const KCLHeader *>(m.data())->route, 0x24);
        EXPECT_EQ(std::string(m.begin() + KCL_HEADER_SIZE, m.begin() + KCL_HEADER_SIZE + 32),
                  std::string(kUid) + "WakeUpMsg!!!");
        to.push_back(ip & 0xFF);
    }
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(masters.Receive(200).empty()) << "one request per master";
}

TEST_F(ViewerConnect, AMasterOfTheOlderProtocolGetsOneRequestWithTheUidAlone)
{
    TrialPorts trial;
    ASSERT_TRUE(trial.ok);
    RawPeer master;
    MakeGroup({"127.0.0.1"}, master.port);
    StartConnect();
    Precheck(master, 9);
    std::vector<uint8_t> request = master.ReceiveCmd(0x0203);
    std::vector<uint8_t> expected = Bytes().header(0x0203, 0x34).text(kUid, 20).zeros(16).Msg();
    ASSERT_EQ(request.size(), expected.size());
    EXPECT_TRUE(std::equal(request.begin() + 8, request.end(), expected.begin() + 8));
    uint16_t port = 0;
    EXPECT_EQ(trial.Receive(kWaitUnderLoadMs, &port), request);
    // A peer of the older protocol is not asked again for as long as the P2P
    // connect runs (6 s in the sequential mode): no request comes before the
    // relay request that follows it.
    std::vector<uint16_t> cmds;
    while (cmds.empty() || cmds.back() != 0x0205) {
        std::vector<uint8_t> m = master.Receive(kWaitUnderLoadMs);
        ASSERT_FALSE(m.empty()) << "no relay request";
        cmds.push_back(cmdOf(m));
    }
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x0203), 0);
}

// Every answer of a master to the viewer's hello moves the connect on to the
// pre-check: the hello reply, and the second hello reply in either form.
class ViewerHelloAnswer : public ViewerConnect, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ViewerHelloAnswer, ThePreCheckFollows)
{
    RawPeer master;
    MakeGroup({"127.0.0.1"}, master.port);
    StartConnect();
    ASSERT_FALSE(master.ReceiveCmd(0x8003).empty()) << "no hello";
    // The viewer's public address as the master saw it.
    master.Send(
        Bytes().header(GetParam(), 0x42).u16(2).u16(htons(ViewerPort())).u32(htonl(INADDR_LOOPBACK)).zeros(8).Msg(),
        ViewerPort());
    // Hellos are repeated once a second: the pre-check comes well before
    // the connect would give the masters up.
    EXPECT_FALSE(master.ReceiveCmd(0x0211).empty()) << "no pre-check";
}

INSTANTIATE_TEST_SUITE_P(Answers, ViewerHelloAnswer, ::testing::Values(0x8004, 0x8005, 0x0A03),
                         [](const ::testing::TestParamInfo<uint16_t> &i) {
                             char name[16];
                             snprintf(name, sizeof name, "Cmd%04X", i.param);
                             return std::string(name);
                         });

// What sends the viewer into the short knock exchange: a device that
// answers its LAN search with its UID alone, or a master's short
// announcement while the P2P connect runs.
enum class ShortRoad { LanAnswer, MasterPunch };

const char *RoadName(ShortRoad road) { return road == ShortRoad::LanAnswer ? "LanAnswer" : "MasterPunch"; }

void PrintTo(ShortRoad road, std::ostream *os) { *os << RoadName(road); }

class ViewerShortKnock : public ViewerConnect, public ::testing::WithParamInterface<ShortRoad> {
protected:
    // A message carrying the UID, a 16-byte socket address and zeros.
    static std::vector<uint8_t> UidAndAddress(uint16_t cmd, uint16_t route, const uint8_t addr[16], size_t zeros)
    {
        Bytes m;
        m.header(cmd, route).text(kUid, 20);
        m.b.insert(m.b.end(), addr, addr + 16);
        return m.zeros(zeros).Msg();
    }
};

TEST_P(ViewerShortKnock, OnlyTheDeviceItKnockedCompletesTheConnectInTheShortForm)
{
    RawPeer device;
    RawPeer stranger;
    RawPeer master;
    uint8_t viewerAddr[16];
    kcl_MakeSockaddr16("127.0.0.1", htons(ViewerPort()), viewerAddr);
    uint8_t deviceAddr[16];
    kcl_MakeSockaddr16("127.0.0.1", htons(device.port), deviceAddr);
    std::vector<uint8_t> knock;
    uint32_t fullW1 = 0;
    if (GetParam() == ShortRoad::LanAnswer) {
        KCL_Setup_LANConnection_Timeout(20000);
        StartConnect();
        std::vector<uint8_t> answer = UidAndAddress(0x0602, 0x12, viewerAddr, 132);
        // Sent until the connect has its session set up.
        std::vector<uint8_t> punch;
        ASSERT_TRUE(WaitUntil([&] {
            device.Send(answer, ViewerPort());
            punch = device.ReceiveCmd(0x0301, 100);
            return !punch.empty();
        })) << "no punch";
        std::vector<uint8_t> expected = UidAndAddress(0x0301, 0x21, viewerAddr, 0);
        ASSERT_EQ(punch.size(), expected.size());
        EXPECT_TRUE(std::equal(punch.begin() + 8, punch.end(), expected.begin() + 8));
        knock = device.ReceiveCmd(0x0401);
    } else {
        MakeGroup({"127.0.0.1"}, master.port);
        StartConnect();
        Precheck(master, 25);
        std::vector<uint8_t> request = master.ReceiveCmd(0x0203);
        ASSERT_FALSE(request.empty());
        fullW1 = LeU32(request, KCL_HEADER_SIZE + 84);
        master.Send(UidAndAddress(0x0301, 0x42, deviceAddr, 0), ViewerPort());
        knock = device.ReceiveCmd(0x0401);
    }
    // The short knock: UID and the low half of the viewer's ID word 1.
    ASSERT_EQ(knock.size(), KCL_HEADER_SIZE + 24u);
    uint32_t word = LeU32(knock, KCL_HEADER_SIZE + 20);
    ASSERT_LE(word, 0xFFFFu);
    if (fullW1 != 0) {
        EXPECT_EQ(word, fullW1 & 0xFFFF);
    }
    std::vector<uint8_t> expected = Bytes().header(0x0401, 0x33).text(kUid, 20).u32(word).Msg();
    EXPECT_TRUE(std::equal(knock.begin() + 8, knock.end(), expected.begin() + 8));

    // A short answer from an address the viewer did not knock completes
    // nothing: the viewer does not confirm it. The viewer reads its socket in
    // order, so a confirmation to the stranger would leave before the
    // device's.
    std::vector<uint8_t> shortAnswer = Bytes().header(0x0402, 0x33).text(kUid, 20).u32(word).Msg();
    stranger.Send(shortAnswer, ViewerPort());
    device.Send(shortAnswer, ViewerPort());
    int sid = FinishP2PConnect();
    ASSERT_GE(sid, 0);
    std::vector<uint8_t> confirmation = device.ReceiveCmd(0x0404);
    EXPECT_TRUE(stranger.ReceiveCmd(0x0404, 0).empty());
    std::vector<uint8_t> expectedConfirmation = Bytes().header(0x0404, 0x33).text(kUid, 20).u32(word).Msg();
    ASSERT_EQ(confirmation.size(), expectedConfirmation.size());
    EXPECT_TRUE(std::equal(confirmation.begin() + 8, confirmation.end(), expectedConfirmation.begin() + 8));
    // Until the device confirms, the answer is repeated, in the short form.
    std::vector<uint8_t> repeat = device.ReceiveCmd(0x0402);
    EXPECT_EQ(repeat.size(), KCL_HEADER_SIZE + 24u);
    KCL_Session_Close(sid);
}

INSTANTIATE_TEST_SUITE_P(Roads, ViewerShortKnock, ::testing::Values(ShortRoad::LanAnswer, ShortRoad::MasterPunch),
                         [](const ::testing::TestParamInfo<ShortRoad> &i) { return RoadName(i.param); });

} // namespace

namespace {

// The connect loop's view of the internet road, from the session's states
// alone: the masters' part, the UDP check of each mode, and the road.
struct RoadCase {
    const char *name;
    int connectMode; // 1 parallel, 2 sequential
    int masterState;
    int p2pState;
    int relayState;
    uint8_t inUse;
    bool stale; // started more than a minute ago
    int pre, parallel, sequential, road;
};

void PrintTo(const RoadCase &c, std::ostream *os) { *os << c.name; }

class RoadChecks : public ::testing::TestWithParam<RoadCase> {};

TEST_P(RoadChecks, GiveTheRoadsState)
{
    const RoadCase &c = GetParam();
    auto s = std::make_unique<KCLSession>();
    s->connectMode = c.connectMode;
    s->masterState = c.masterState;
    s->connectState = c.p2pState;
    s->udpRelayState = c.relayState;
    s->pre.inUse = c.inUse;
    s->connectStartMs = kcl_NowMs() - (c.stale ? 61000 : 0);
    EXPECT_EQ(CheckPreConnectState(s.get()), c.pre);
    EXPECT_EQ(CheckUDPParellelConnectState(s.get()), c.parallel);
    EXPECT_EQ(CheckUDPSequentialConnectState(s.get()), c.sequential);
    EXPECT_EQ(kcl_ClientRoadCheck(s.get()), c.road);
}

constexpr uint8_t kSetUp = KCL_SESSION_CONNECTING;
constexpr uint8_t kUp = KCL_SESSION_CONNECTED;
constexpr int kNone = KCL_ER_NO_P2P_OR_RELAY;

INSTANTIATE_TEST_SUITE_P(
    States, RoadChecks,
    ::testing::Values(RoadCase{"P2PAndRelayUnderWay", 1, KCL_MASTER_PRECHECKED, KCL_P2P_RUNNING, KCL_RELAY_REQUESTED,
                               kSetUp, false, 0, 0, 0, 0},
                      RoadCase{"P2PConnected", 1, KCL_MASTER_PRECHECKED, KCL_P2P_CONNECTED, KCL_RELAY_REQUESTED, kUp,
                               false, 0, 1, 1, 1},
                      RoadCase{"RelayConnected", 2, KCL_MASTER_PRECHECKED, KCL_P2P_ENDED, KCL_RELAY_CONNECTED, kUp,
                               false, 0, 1, 1, 1},
                      RoadCase{"ParallelRelayFailedWhileP2PRuns", 1, KCL_MASTER_PRECHECKED, KCL_P2P_RUNNING,
                               KCL_RELAY_FAILED, kSetUp, false, 0, 0, kNone, 0},
                      RoadCase{"SequentialRelayFailed", 2, KCL_MASTER_PRECHECKED, KCL_P2P_RUNNING, KCL_RELAY_FAILED,
                               kSetUp, false, 0, 0, kNone, kNone},
                      RoadCase{"ParallelRelayFailedAndP2PGivenUp", 1, KCL_MASTER_PRECHECKED, KCL_P2P_GIVEN_UP,
                               KCL_RELAY_FAILED, kSetUp, false, 0, kNone, kNone, kNone},
                      RoadCase{"NamesNotResolved", 1, KCL_MASTER_ENDED, KCL_P2P_NONE, KCL_RELAY_NONE, kSetUp, false,
                               KCL_ER_RESOLVE_FAILED, 0, 0, KCL_ER_RESOLVE_FAILED},
                      RoadCase{"NoGroupAnswerInAMinute", 1, KCL_MASTER_QUERYING, KCL_P2P_NONE, KCL_RELAY_NONE, kSetUp,
                               true, KCL_ER_TIMEOUT, 0, 0, KCL_ER_TIMEOUT},
                      RoadCase{"HelloUnansweredInAMinute", 2, KCL_MASTER_HELLO_SENT, KCL_P2P_NONE, KCL_RELAY_NONE,
                               kSetUp, true, kNone, 0, 0, kNone},
                      RoadCase{"HelloWithinTheMinute", 2, KCL_MASTER_HELLO_SENT, KCL_P2P_NONE, KCL_RELAY_NONE, kSetUp,
                               false, 0, 0, 0, 0},
                      RoadCase{"AConnectedSessionIsConnectedWhateverTheMastersDid", 1, KCL_MASTER_ENDED,
                               KCL_P2P_CONNECTED, KCL_RELAY_NONE, kUp, true, KCL_ER_RESOLVE_FAILED, 1, 1, 1}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

// The TCP road's states as the loop reads them; working through TCP the
// masters' failures read as the TCP mode's error.
TEST(TcpRoadCheck, GivesTheRoadsState)
{
    auto s = std::make_unique<KCLSession>();
    auto at = [&](int state, uint8_t inUse = KCL_SESSION_CONNECTING) {
        s->tcpPathState = state;
        s->pre.inUse = inUse;
        return CheckTCPConnectState(s.get());
    };
    EXPECT_EQ(at(KCL_TCP_PRECHECK), 0);
    EXPECT_EQ(at(KCL_TCP_RELAY_CONNECTED), 0) << "connected only once the session is";
    EXPECT_EQ(at(KCL_TCP_RELAY_CONNECTED, KCL_SESSION_CONNECTED), 1);
    EXPECT_EQ(at(KCL_TCP_MASTERS_FAILED), KCL_ER_TCP_NO_CONNECTION);
    EXPECT_EQ(at(KCL_TCP_QUERY_FAILED), KCL_ER_NO_QUERY_ANSWER);
    EXPECT_EQ(at(KCL_TCP_GROUP_FAILED), KCL_ER_TCP_NO_CONNECTION);
    EXPECT_EQ(at(KCL_TCP_RELAY_LOST), kNone);
    KCL_TCPRelayOnly_TurnOn();
    EXPECT_EQ(at(KCL_TCP_MASTERS_FAILED), KCL_ER_TCP_MASTERS);
    EXPECT_EQ(at(KCL_TCP_QUERY_FAILED), KCL_ER_TCP_MASTERS);
    gKcl.tcpRelayOnly = false;
}

// The connect's errors in their order: the layer, a stop (the session's own
// flag for a reserved SID, else the layer's), then the session's flags.
struct ErrorCase {
    const char *name;
    void (*set)(KCLSession *s);
    int error;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ConnectErrors : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override { ASSERT_EQ(KCL_Initialize2(0), 0); }
    void TearDown() override
    {
        gKcl.connectStop = 0;
        KCL_DeInitialize();
    }
};

TEST_P(ConnectErrors, ComeInTheirOrder)
{
    const ErrorCase &c = GetParam();
    ScopedLock<TtkMutex> lock(&gSessionLock);
    int sid = kcl_AllocSession();
    ASSERT_GE(sid, 0);
    KCLSession *s = kcl_Session(sid);
    c.set(s);
    EXPECT_EQ(CheckConnectErrors(s), c.error);
    EXPECT_EQ(_IsStopSearchDevice(s), c.error == KCL_ER_CONNECT_STOPPED ? 2 : 0);
    kcl_SessionReset(s);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ConnectErrors,
    ::testing::Values(ErrorCase{"None", [](KCLSession *) {}, 0},
                      ErrorCase{"LayerStop", [](KCLSession *) { gKcl.connectStop = 1; }, KCL_ER_CONNECT_STOPPED},
                      ErrorCase{"OwnFlagOverTheLayers",
                                [](KCLSession *s) {
                                    gKcl.connectStop = 1;
                                    s->hasOwnStop = 1;
                                },
                                0},
                      ErrorCase{"OwnStop",
                                [](KCLSession *s) {
                                    s->hasOwnStop = 1;
                                    s->stop = 1;
                                },
                                KCL_ER_CONNECT_STOPPED},
                      ErrorCase{"StopBeforeFlags",
                                [](KCLSession *s) {
                                    gKcl.connectStop = 1;
                                    s->flags.uidRefused = 1;
                                },
                                KCL_ER_CONNECT_STOPPED},
                      ErrorCase{"NoFreeSessionOfAnOldPeer",
                                [](KCLSession *s) {
                                    s->flags.peerNoFree = 1;
                                    s->pre.peerVersion = 6;
                                },
                                KCL_ER_DEVICE_NOT_LISTENING},
                      ErrorCase{"NoFreeSession",
                                [](KCLSession *s) {
                                    s->flags.peerNoFree = 1;
                                    s->pre.peerVersion = 7;
                                },
                                KCL_ER_DEVICE_MAX_SESSION},
                      ErrorCase{"PeerBusy", [](KCLSession *s) { s->flags.peerBusy = 1; }, KCL_ER_DEVICE_MAX_SESSION},
                      ErrorCase{"UidRefusedBeforePeerRefused",
                                [](KCLSession *s) {
                                    s->flags.uidRefused = 1;
                                    s->flags.peerRefused = 1;
                                },
                                KCL_ER_INVALID_UID},
                      ErrorCase{"Offline", [](KCLSession *s) { s->flags.offline = 1; }, KCL_ER_DEVICE_OFFLINE},
                      ErrorCase{"RelayRefused", [](KCLSession *s) { s->flags.relayRefused = 1; }, KCL_ER_RELAY_REFUSED},
                      ErrorCase{"RelayBusyBeforeItsRequestIsOut",
                                [](KCLSession *s) {
                                    s->flags.relayBusy = 1;
                                    s->udpRelayState = KCL_RELAY_REQUESTED;
                                },
                                0},
                      ErrorCase{"RelayBusy",
                                [](KCLSession *s) {
                                    s->flags.relayBusy = 1;
                                    s->udpRelayState = KCL_RELAY_ANSWERED;
                                },
                                KCL_ER_RELAY_BUSY},
                      ErrorCase{"PeerRefused", [](KCLSession *s) { s->flags.peerRefused = 1; }, KCL_ER_PEER_REFUSED},
                      ErrorCase{"WrongKey", [](KCLSession *s) { s->flags.relayEnd = 2; }, KCL_ER_WRONG_KEY},
                      ErrorCase{"KeyNotUsed", [](KCLSession *s) { s->flags.relayEnd = 3; }, KCL_ER_KEY_NOT_USED}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

} // namespace
