// Port trials: the ports the prediction aims at, the merging of repeated
// announcements, the spray sockets and the knock cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "kcl_tryport.h"

namespace {

// Exercises the port trials end to end: announcements go in through KCL_TryPortAddNode, and lists
// of knocks come out one run at a time. The fixture gives each of its tests a new connection
// manager and initialises the trials on it, so nodes and sockets do not carry over. Each fetch
// moves the trial on, so the order of the calls decides which ports are expected. Nothing is sent,
// as the tests look only at the lists, the slots and the built message.
void noMessage(TConnection *, const char *, uint16_t, uint8_t *, int, void *) {}

std::vector<uint8_t> cand(const char *ip, uint16_t port)
{
    // Laid out like a sockaddr_in: family at 0, port at 2 and IPv4 address at 4, the last two in
    // network order. The other bytes stay zero.
    std::vector<uint8_t> a(16, 0);
    a[0] = AF_INET;
    uint16_t p = htons(port);
    memcpy(&a[2], &p, 2);
    inet_pton(AF_INET, ip, &a[4]);
    return a;
}

class TryPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TConnManager_create(&mgr), 0);
        ASSERT_EQ(KCL_TryPortInitialize(mgr, noMessage), 0);
        ASSERT_EQ(KCL_TryPortGetInterface(&iface), 0);
        // Every add in a test passes this same ID, which lets a second add count as the same
        // connect.
        RandomIDValueUpdate(&id, KCL_ID_FULL, 0x11223344, 0x55667788);
    }
    void TearDown() override
    {
        // The trials were initialised with the manager, so they are shut down before its reference
        // is dropped.
        KCL_TryPortDeInitialize();
        mgr->decRef();
    }
    // The knocks of the next served node: "addr:port" each.
    std::vector<std::string> Next()
    {
        KCLTryInfo *list = nullptr;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. On a failure
        // that leaves the list null, the result is empty.
        EXPECT_EQ(KCL_TryPortGetNextTryInfoList(iface, &list), 0);
        std::vector<std::string> out;
        for (KCLTryInfo *e = list; e != nullptr; e = e->next)
            out.push_back(std::string(e->addr) + ":" + std::to_string(ntohs(e->portNet)));
        KCL_TryPortReleaseTryInfoList(list);
        return out;
    }
    TConnManager *mgr = nullptr;
    KCLTryPortInterface *iface = nullptr;
    RandomID id{};
};

TEST_F(TryPort, PredictionFromALowPortStartsAtTheClampAndAlternates)
{
    auto c = cand("198.51.100.7", 80);
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, c.data(), 1, "KCLDEVICE", 0), 0);
    // Port 80 is raised to a centre of 1366. The runs then try +1 (1367), -1 (1365), a random
    // port, +2 (1368) and -2 (1364).
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:1367"});
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:1365"});
    auto random = Next();
    ASSERT_EQ(random.size(), 1u);
    EXPECT_GT(std::stoi(random[0].substr(random[0].find(':') + 1)), 1024);
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:1368"});
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:1364"});
}

TEST_F(TryPort, AHighPortIsClamped)
{
    auto c = cand("198.51.100.7", 65500);
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, c.data(), 1, "KCLDEVICE", 0), 0);
    // The centre comes down from 65500 to 65193, so the first two runs give 65194 and 65192.
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:65194"});
    EXPECT_EQ(Next(), std::vector<std::string>{"198.51.100.7:65192"});
}

TEST_F(TryPort, TheSameConnectAgainKeepsOneNodeAndTriesTheNewCandidateFirst)
{
    auto a = cand("198.51.100.7", 4000);
    auto b = cand("198.51.100.8", 5000);
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, a.data(), 1, "KCLDEVICE", 0), 0);
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, b.data(), 1, "KCLDEVICE", 0), 0);
    EXPECT_EQ(iface->count, 1);
    // One run serves both candidates of the merged node, each at its own port plus 1.
    EXPECT_EQ(Next(), (std::vector<std::string>{"198.51.100.8:5001", "198.51.100.7:4001"}));
    // A first candidate without a port and an own NAT type other than 2 or 3
    // add nothing.
    auto noPort = cand("198.51.100.9", 0);
    EXPECT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, noPort.data(), 1, "KCLDEVICE", 0), KCL_TRY_BAD_ARG);
    EXPECT_EQ(KCL_TryPortAddNode(iface, &id, 1, 1, a.data(), 1, "KCLDEVICE", 0), KCL_TRY_BAD_ARG);
}

TEST_F(TryPort, OneAnnouncementSendsAtMostTheKnockCap)
{
    std::vector<uint8_t> all;
    for (int i = 0; i < 8; i++) {
        auto c = cand(("198.51.100." + std::to_string(10 + i)).c_str(), static_cast<uint16_t>(3000 + i));
        all.insert(all.end(), c.begin(), c.end());
    }
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 1, 2, all.data(), 8, "KCLDEVICE", 0), 0);
    size_t knocks = 0;
    KCLTryInfo *list = nullptr;
    // Ends only when a fetch returns non-zero, so it relies on the node being dropped once its
    // knocks are used up. Next() would report that last fetch as a failure.
    while (KCL_TryPortGetNextTryInfoList(iface, &list) == 0) {
        for (KCLTryInfo *e = list; e != nullptr; e = e->next)
            knocks++;
        KCL_TryPortReleaseTryInfoList(list);
    }
    EXPECT_EQ(knocks, static_cast<size_t>(KCL_TRY_KNOCK_CAP));
    EXPECT_EQ(iface->count, 0);
}

TEST_F(TryPort, SprayOpensTwoHundredThirtySocketsAndClosesThoseNoSessionHolds)
{
    auto c = cand("198.51.100.7", 4000);
    ASSERT_EQ(KCL_TryPortAddNode(iface, &id, 0, 3, c.data(), 1, "KCLVIEWER", 9000), 0);
    int open = 0;
    for (const KCLTrySlot &s : iface->slots)
        open += s.conn != nullptr ? 1 : 0;
    EXPECT_EQ(open, KCL_TRY_SOCKETS);
    // Each run knocks from the next socket, with the requested port.
    KCLTryInfo *list = nullptr;
    ASSERT_EQ(KCL_TryPortGetNextTryInfoList(iface, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->conn, iface->slots[0].conn);
    EXPECT_EQ(list->requestedPort, 9000);
    uint8_t msg[64];
    ASSERT_EQ(kcl_BuildTrialKnock(msg, list), 52);
    EXPECT_EQ(reinterpret_cast<KCLHeader *>(msg)->cmd, KCL_CMD_KNOCK_PORT);
    KCL_TryPortReleaseTryInfoList(list);
    // A session keeps the socket that carried its answer.
    TConnection *kept = iface->slots[5].conn;
    // The reference taken here is what spares slot 5 when the unreferenced sockets are closed.
    ASSERT_EQ(KCL_TryPortRefConnection(iface, kept), 0);
    ASSERT_EQ(KCL_TryPortReleaseUselessConnections(iface), 0);
    open = 0;
    for (const KCLTrySlot &s : iface->slots)
        open += s.conn != nullptr ? 1 : 0;
    EXPECT_EQ(open, 1);
    EXPECT_EQ(iface->slots[5].conn, kept);
    EXPECT_EQ(KCL_TryPortReleaseConnection(iface, kept), 0);
    EXPECT_EQ(iface->slots[5].conn, nullptr);
    // The first release emptied the slot, so the same pointer is no longer found.
    EXPECT_EQ(KCL_TryPortReleaseConnection(iface, kept), KCL_TRY_NO_CONNECTION);
}

// Uses no fixture because the trials must not be initialised here. That state is shared by the
// whole process, so this also depends on the earlier tests having shut it down.
TEST(TryPortState, EntriesNeedInitialisation)
{
    KCLTryPortInterface *iface = nullptr;
    EXPECT_EQ(KCL_TryPortGetInterface(&iface), KCL_TRY_NOT_INIT);
    EXPECT_EQ(KCL_TryPortDeInitialize(), KCL_TRY_NOT_INIT);
    EXPECT_EQ(KCL_TryPortInitialize(nullptr, noMessage), KCL_TRY_BAD_ARG);
}

} // namespace
