// The server groups a device learns from query-server replies, fed through
// the layer's UDP message callback as the main socket hands them on: a
// device behind NAT64 (a reply from a NAT64 address) reaches the IPv4
// servers a reply lists under the prefix that reply came from; any other
// sender's list is taken as it stands.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "kcl_internal.h"
#include "kcl_raw_peer.h"

namespace {

const char kUid[] = "KCLSERVERLISTDEVICE1";

struct SenderCase {
    const char *name;
    uint16_t cmd;           // the reply: 0x00C, 0x1005 or 0x1008
    const char *sender;     // as the socket prints it
    bool nat64;             // what the reply records
    uint8_t family;         // of the listed server's entry
    const uint8_t *address; // and its 16 bytes
};

void PrintTo(const SenderCase &c, std::ostream *os) { *os << c.name; }

constexpr uint8_t kListedIpv4[16] = {10, 78, 0, 2};
constexpr uint8_t kListedNat64[16] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 10, 78, 0, 2};
// Under a prefix of the local-use range: the sender's own /96 is taken.
constexpr uint8_t kListedLocalNat64[16] = {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 10, 78, 0, 2};

class ServerLists : public ::testing::TestWithParam<SenderCase> {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_EQ(KCL_Initialize2(0), 0);
        memcpy(gDeviceUid, kUid, sizeof kUid);
        gLoginRunning = 1; // 0x1008 is taken for the own UID only while a login runs
        ASSERT_EQ(kcl_CreateMainSocket(), 0);
    }
    void TearDown() override
    {
        if (kcl_Running())
            KCL_DeInitialize();
    }

    // The sender becomes a server of another group, so that the layer takes
    // server messages from it.
    static void KnownServer(const char *text)
    {
        netaddr a;
        ASSERT_EQ(kcl_netaddr_put_content(text, htons(10240), &a), 0);
        ScopedLock<TtkMutex> lock(&gServerListLock);
        KCLServerGroup &g = VPGServerList[KCL_SERVER_GROUPS - 1];
        g.entries = static_cast<KCLServerGroup::Entry *>(calloc(1, sizeof(KCLServerGroup::Entry)));
        g.entries[0].addr = a;
        g.count = 1;
        g.vid = g.pid = g.gid = 99;
    }

    // The reply for the device's UID in group (5, 6, 7), listing
    // 10.78.0.2:10241; the device's public address 203.0.113.9:4000.
    static std::vector<uint8_t> Reply(uint16_t cmd)
    {
        const std::vector<uint8_t> listed = {0x02, 0x00, 0x28, 0x01, 10, 78, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        const std::vector<uint8_t> reported = {0x02, 0x00, 0x0F, 0xA0, 203, 0, 113, 9, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytes b;
        b.header(cmd, 0x41).text(kUid, 20);
        if (cmd == 0x000C)
            b.zeros(48).u16(5).u16(6).u16(7).u16(1);
        else if (cmd == 0x1005)
            b.u16(5).u16(6).u16(7).u16(1);
        else
            b.zeros(16);
        b.b.insert(b.b.end(), reported.begin(), reported.end());
        if (cmd == 0x1005)
            b.zeros(16);
        if (cmd == 0x1008)
            b.zeros(2).u16(2).u8(1).u8(0).u16(6).u16(5).u16(6).u16(7).u8(2).u8(0).u16(16);
        b.b.insert(b.b.end(), listed.begin(), listed.end());
        return b.Msg();
    }

    static void Receive(std::vector<uint8_t> msg, const char *sender)
    {
        std::vector<uint8_t> wire(msg.size());
        kcl_Scramble(msg.data(), wire.data(), static_cast<int>(msg.size()), static_cast<int>(msg.size()));
        kcl_UDPMessageCallback(gKcl.udp, sender, htons(10240), wire.data(), static_cast<int>(wire.size()), nullptr);
    }
};

// The listed server's entry takes the form the reply's sender calls for;
// the same reply again adds no second entry for the same server.
TEST_P(ServerLists, TheListedServerIsReachedAsTheSenderShows)
{
    const SenderCase &c = GetParam();
    KnownServer(c.sender);
    {
        ScopedLock<TtkMutex> lock(&gServerListLock);
        gProcEnvVar.nat64 = !c.nat64; // each reply records it anew
    }
    for (int i = 0; i < 2; i++)
        Receive(Reply(c.cmd), c.sender);
    const uint16_t vpg[3] = {5, 6, 7};
    ScopedLock<TtkMutex> lock(&gServerListLock);
    EXPECT_EQ(gProcEnvVar.nat64, c.nat64);
    const KCLServerGroup *g = kcl_FindGroup(vpg);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->count, 1);
    EXPECT_EQ(g->entries[0].addr.family, c.family);
    EXPECT_EQ(g->entries[0].addr.port, htons(10241));
    EXPECT_EQ(std::vector<uint8_t>(g->entries[0].addr.address, g->entries[0].addr.address + 16),
              std::vector<uint8_t>(c.address, c.address + 16));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerLists,
    ::testing::Values(SenderCase{"Nat64Sender00C", 0x000C, "64:ff9b::a09:1", true, NETADDR_IPV6, kListedNat64},
                      SenderCase{"Nat64Sender1005", 0x1005, "64:ff9b::a09:1", true, NETADDR_IPV6, kListedNat64},
                      SenderCase{"Nat64Sender1008", 0x1008, "64:ff9b::a09:1", true, NETADDR_IPV6, kListedNat64},
                      SenderCase{"LocalUseNat64Sender", 0x1005, "64:ff9b:1::a09:1", true, NETADDR_IPV6,
                                 kListedLocalNat64},
                      SenderCase{"Ipv4Sender", 0x000C, "10.9.0.1", false, NETADDR_IPV4, kListedIpv4},
                      SenderCase{"OtherIpv6Sender", 0x1008, "fd00:9::1", false, NETADDR_IPV4, kListedIpv4}),
    [](const ::testing::TestParamInfo<SenderCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// What a server reports as the device's public address, step by step: the
// first report, a repeat, a new port of the same address (counted, the
// stored address kept), a new address; a sender that is no server of a
// group is not looked at.
TEST(DeviceWanAddress, EachServersReportIsComparedWithItsLastOne)
{
    const uint16_t vpg[3] = {3, 4, 5};
    uint8_t server[16];
    kcl_MakeSockaddr16("198.51.100.5", htons(10240), server);
    ASSERT_EQ(kcl_ServerListMerge(vpg, 1, server), 0);
    struct Step {
        const char *ip;
        uint16_t port;
        int result;
        int count; // -1: left as it was
    };
    const Step steps[] = {
        {"203.0.113.9", 4000, 1, -1}, {"203.0.113.9", 4000, 0, -1},  {"203.0.113.9", 4001, 2, 1},
        {"203.0.113.9", 4001, 2, 2},  {"203.0.113.10", 4000, 3, -1}, {"203.0.113.10", 4000, 0, -1},
    };
    for (const Step &s : steps) {
        uint8_t reported[16];
        kcl_MakeSockaddr16(s.ip, htons(s.port), reported);
        int count = -1;
        EXPECT_EQ(_CheckDeviceWANAddr("198.51.100.5", htons(10240), reported, &count), s.result)
            << s.ip << ":" << s.port;
        EXPECT_EQ(count, s.count) << s.ip << ":" << s.port;
    }
    uint8_t reported[16];
    kcl_MakeSockaddr16("203.0.113.9", htons(4000), reported);
    EXPECT_EQ(_CheckDeviceWANAddr("198.51.100.5", htons(10241), reported, nullptr), -1) << "another port";
    EXPECT_EQ(_CheckDeviceWANAddr("198.51.100.6", htons(10240), reported, nullptr), -1) << "no server";
    kcl_ResetCaches();
}

} // namespace
