// kite-master's relay role on two listen addresses, in a network namespace
// of the test's own: each address is a relay server of its own. The test
// plays the device and a viewer whose NAT gives it a different public port
// towards each relay (two sockets), so the viewer may settle on one relay
// and the device on the other; each relay must still carry its session.
#include <string>
#include <vector>

#include "kcl_netns_fixture.h"
#include "kcl_raw_peer.h"

namespace {

const char kUid[] = "KCLRELAYDEVICE000001";
constexpr uint32_t kRelay1 = 0x7F000001; // 127.0.0.1
constexpr uint32_t kRelay2 = 0x7F000002; // 127.0.0.2
constexpr uint16_t kPort = 10240;
constexpr uint32_t kW1 = 0x12340001, kW2 = 0xA1B2C3D4;

struct Received {
    std::vector<uint8_t> msg;
    uint32_t fromIp = 0;
};

// The next message of the command at the peer (others skipped), with the
// address it came from; an empty message when none came in time.
Received receiveCmd(const RawPeer &peer, uint16_t cmd)
{
    Received r;
    for (int i = 0; i < 50; i++) {
        r.msg = peer.Receive(kWaitUnderLoadMs, nullptr, nullptr, &r.fromIp);
        if (r.msg.empty() || reinterpret_cast<const KCLHeader *>(r.msg.data())->cmd == cmd)
            return r;
    }
    return {};
}

uint16_t shortSessionId(const std::vector<uint8_t> &alloc)
{
    return static_cast<uint16_t>(alloc[KCL_HEADER_SIZE + 20] | alloc[KCL_HEADER_SIZE + 21] << 8);
}

// The port of the client's public address in an allocation (24..39).
uint16_t viewerPort(const std::vector<uint8_t> &alloc)
{
    return static_cast<uint16_t>(alloc[KCL_HEADER_SIZE + 26] << 8 | alloc[KCL_HEADER_SIZE + 27]);
}

std::vector<uint8_t> relayed(uint16_t cmd, uint16_t route, uint16_t sid, const std::string &text)
{
    return Bytes().header(cmd, route, 0x02, 1, sid, 2).text(text, text.size()).Msg();
}

std::string payloadText(const std::vector<uint8_t> &msg)
{
    return msg.size() < KCL_HEADER_SIZE ? "" : std::string(msg.begin() + KCL_HEADER_SIZE, msg.end());
}

// One viewer socket: the relay it asks and what that relay allocated.
struct Side {
    uint32_t relay;
    RawPeer socket;
    uint16_t sid = 0;
};

// Which relay the viewer asks first.
class TwoRelays : public ::testing::TestWithParam<bool> {};

TEST_P(TwoRelays, EachRelayCarriesItsSessionBetweenTheAddressesItKnows)
{
    if (!EnterPrivateNetns())
        GTEST_SKIP() << "needs a network namespace of its own";
    Peer master(BinDir() + "/kite-master --listen 127.0.0.1 --listen 127.0.0.2 < /dev/null");
    ASSERT_TRUE(WaitOutput(master, "ready\n")) << master.Output();

    // The device registers with the second address (its last registration).
    RawPeer device;
    KCLRegistration reg{};
    reg.uid = kUid;
    reg.counter = 1;
    std::vector<uint8_t> msg(KCL_MAX_MESSAGE);
    msg.resize(static_cast<size_t>(kcl_BuildRegistration(msg.data(), &reg)));
    device.SendTo(msg, kRelay2, kPort);
    ASSERT_TRUE(WaitOutput(master, std::string("register ") + kUid)) << master.Output();

    Side one{kRelay1, RawPeer()};
    Side two{kRelay2, RawPeer()};
    std::vector<Side *> order = GetParam() ? std::vector<Side *>{&one, &two} : std::vector<Side *>{&two, &one};
    for (Side *side : order) {
        side->socket.SendTo(Bytes().header(0x0205, 0x24).text(kUid, 20).u32(kW1).u32(kW2).u32(60000).Msg(), side->relay,
                            kPort);
        // Both ends hear of the session from the relay that was asked,
        // naming this viewer socket.
        Received atViewer = receiveCmd(side->socket, KCL_CMD_RELAY_ALLOC);
        ASSERT_FALSE(atViewer.msg.empty()) << master.Output();
        EXPECT_EQ(atViewer.fromIp, side->relay);
        Received atDevice = receiveCmd(device, KCL_CMD_RELAY_ALLOC);
        ASSERT_FALSE(atDevice.msg.empty()) << master.Output();
        EXPECT_EQ(atDevice.fromIp, side->relay) << master.Output();
        EXPECT_EQ(viewerPort(atDevice.msg), side->socket.port);
        side->sid = shortSessionId(atViewer.msg);
        EXPECT_EQ(shortSessionId(atDevice.msg), side->sid);
    }

    // The viewer settled on one relay, the device on the other: data goes
    // through each, and each relay passes it within its own session.
    for (Side *side : {&one, &two}) {
        std::string text = "viewer to device via " + std::to_string(side->relay & 0xFF);
        side->socket.SendTo(relayed(KCL_CMD_RELAY_DATA_CLI, 0x24, side->sid, text), side->relay, kPort);
        Received got = receiveCmd(device, 0x0503);
        EXPECT_EQ(payloadText(got.msg), text) << master.Output();
        EXPECT_EQ(got.fromIp, side->relay);
    }
    for (Side *side : {&two, &one}) {
        std::string text = "device to viewer via " + std::to_string(side->relay & 0xFF);
        device.SendTo(relayed(KCL_CMD_RELAY_DATA_DEV, 0x14, side->sid, text), side->relay, kPort);
        Received got = receiveCmd(side->socket, 0x0501);
        EXPECT_EQ(payloadText(got.msg), text) << master.Output();
        EXPECT_EQ(got.fromIp, side->relay);
    }
}

INSTANTIATE_TEST_SUITE_P(Order, TwoRelays, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
    return i.param ? std::string("FirstAskedFirstAddress") : std::string("FirstAskedSecondAddress");
});

} // namespace
