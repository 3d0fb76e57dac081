// The relay role of kite-master: a viewer's relay request for a registered
// device allocates a relayed session (short session ID), announced to both
// ends with 0x303; relayed data, keep-alive and close are then passed from
// one end to the other. The exchange is described in README.md.
//
// Each listen address is a relay server of its own, as the relays of a
// group are separate machines: a viewer asks every one of them, and its NAT
// may give it a different public port towards each, while the device and
// the viewer may each settle on a different relay. So sessions, their short
// IDs and the ends' addresses are kept per address, and a relay answers and
// passes data from its own address only.
#include <arpa/inet.h>

#include <cstring>

#include "le_bytes.h"
#include "master.h"

namespace {

constexpr int kAllocSize = 88;

struct Relayed {
    std::string uid;
    MasterPeer viewer;
    MasterPeer device;
    uint32_t w1 = 0, w2 = 0;
};

// The sessions of one relay server (one listen address).
struct RelayServer {
    std::map<uint16_t, Relayed> sessions;
    uint16_t next = 1;
};

// The relay's own address (of its UDP socket), for the event lines.
std::string relayText(int udpFd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (udpFd < 0 || getsockname(udpFd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
        return "-";
    return AddrText(a);
}

bool samePeer(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

class RelayRole : public MasterRole {
public:
    bool Handle(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from) override
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        const uint8_t *p = msg + KCL_HEADER_SIZE;
        int pl = len - KCL_HEADER_SIZE;
        switch (h->cmd) {
        case KCL_CMD_RELAY_REQUEST:
        case KCL_CMD_RELAY_REQUEST2:
        case KCL_CMD_RELAY_REQUEST_PORT:
            if (pl >= 32)
                request(server, h->version, p, pl, from);
            return true;
        case KCL_CMD_RELAY_ANSWER:
            server.Say("relay-answer %s from %s", UidOf(p, pl).c_str(), AddrText(from.addr).c_str());
            return true;
        case KCL_CMD_RELAY_DATA_DEV:
        case KCL_CMD_RELAY_DATA_CLI:
        case KCL_CMD_RELAY_CLOSE_DEV:
        case KCL_CMD_RELAY_CLOSE_CLI:
        case KCL_CMD_RELAY_ALIVE_DEV:
        case KCL_CMD_RELAY_ALIVE_CLI: pass(server, msg, len, from); return true;
        default: return false;
        }
    }

private:
    // A relay request (0x205, 0x207, or 0x20A with a requested port at 36).
    void request(MasterServer &server, uint8_t viewerVersion, const uint8_t *p, int pl, const MasterPeer &from)
    {
        MasterState &st = server.state;
        std::string uid = UidOf(p, 20);
        uint32_t w1 = LeGet32(p + 20);
        uint32_t w2 = LeGet32(p + 24);
        uint16_t port = pl >= 48 ? LeGet16(p + 36) : 0;
        server.Say("relay-request %s from %s port=%u at=%s", uid.c_str(), AddrText(from.addr).c_str(), port,
                   relayText(from.serverUdpFd).c_str());
        auto dev = st.devices.find(uid);
        auto reg = st.registrations.find(uid);
        if (!st.relay || st.silent || w1 == 0 || dev == st.devices.end() || reg == st.registrations.end() ||
            reg->second.size() < 44)
            return;
        if (st.relayEnd != 0) {
            uint8_t end[KCL_HEADER_SIZE + 24] = {};
            LeWriter(end + KCL_HEADER_SIZE, 24).text(uid.c_str(), 20).u8(static_cast<uint8_t>(st.relayEnd));
            kcl_FillHeader(reinterpret_cast<KCLHeader *>(end), KCL_CMD_RELAY_END, 0x42, 24);
            server.Send(from, end, sizeof end);
            server.Say("relay-end %s code=%d", uid.c_str(), st.relayEnd);
            return;
        }
        RelayServer &relay = servers_[from.serverUdpFd];
        uint16_t sid = 0;
        for (auto &[k, r] : relay.sessions)
            if (r.uid == uid && r.w1 == w1 && r.w2 == w2)
                sid = k;
        if (sid == 0) {
            sid = relay.next++;
            if (relay.next == 0)
                relay.next = 1;
        }
        Relayed &r = relay.sessions[sid];
        r.uid = uid;
        r.viewer = from;
        r.device = dev->second;
        // From this relay's own address, not the one the device registered
        // with (a device that logged in over TCP keeps its connection).
        r.device.udpFd = from.serverUdpFd;
        r.w1 = w1;
        r.w2 = w2;
        uint8_t ok[KCL_HEADER_SIZE + 24] = {};
        LeWriter(ok + KCL_HEADER_SIZE, 24).text(uid.c_str(), 20).u32(0);
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(ok), 0x0206, 0x42, 24);
        server.Send(from, ok, sizeof ok);

        // The device learns of the connect first (as from the broker), so
        // that it holds the ID the allocation names; a viewer that reaches
        // the masters by TCP alone never sends the P2P connect request that
        // would have told it.
        uint8_t connect[KCL_HEADER_SIZE + 32] = {};
        LeWriter(connect + KCL_HEADER_SIZE, 32).text(uid.c_str(), 20).u32(w1).u32(w2).u16(port);
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(connect), 0x010B, 0x41, 32);
        server.Send(r.device, connect, sizeof connect);

        uint8_t viewerAddr[16], deviceAddr[16];
        SockaddrBytes(from.addr, viewerAddr);
        SockaddrBytes(dev->second.addr, deviceAddr);
        const std::vector<uint8_t> &regPl = reg->second;
        uint8_t out[KCL_HEADER_SIZE + kAllocSize] = {};
        LeWriter(out + KCL_HEADER_SIZE, kAllocSize)
            .text(uid.c_str(), 20)
            .u16(sid)
            .zeros(2)
            .bytes(viewerAddr, 16)
            .bytes(deviceAddr, 16)
            .u32(w1)
            .u32(w2)
            .u32(KCL_STACK_VERSION)
            .u32(LeGet32(regPl.data() + 40))
            .u32(viewerVersion)
            .u32(KCL_PROTO_VERSION)
            .u32(0)
            .u32(LeGet32(regPl.data() + 36));
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), KCL_CMD_RELAY_ALLOC, 0x41, kAllocSize);
        server.Send(r.device, out, sizeof out);
        reinterpret_cast<KCLHeader *>(out)->route = 0x42;
        server.Send(r.viewer, out, sizeof out);
        server.Say("relay %s sid=%u device=%s viewer=%s at=%s", uid.c_str(), sid, AddrText(r.device.addr).c_str(),
                   AddrText(r.viewer.addr).c_str(), relayText(from.serverUdpFd).c_str());
    }

    // A relayed message goes to the other end of its session at the relay it
    // was sent to, with the command of the receiving side (device 0x5n2 ->
    // 0x5n1, viewer 0x5n4 -> 0x5n3).
    void pass(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from)
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        auto relay = servers_.find(from.serverUdpFd);
        if (relay == servers_.end())
            return;
        auto it = relay->second.sessions.find(h->sessionId);
        if (it == relay->second.sessions.end())
            return;
        bool fromDevice = (h->cmd & 0xF) == 2;
        const Relayed &r = it->second;
        if (!samePeer(from.addr, fromDevice ? r.device.addr : r.viewer.addr))
            return;
        uint8_t out[KCL_MAX_MESSAGE];
        memcpy(out, msg, static_cast<size_t>(len));
        reinterpret_cast<KCLHeader *>(out)->cmd = static_cast<uint16_t>(h->cmd - 1);
        server.Send(fromDevice ? r.viewer : r.device, out, len);
    }

    std::map<int, RelayServer> servers_; // by the UDP socket of the relay's address
};

} // namespace

std::unique_ptr<MasterRole> MakeRelayRole() { return std::make_unique<RelayRole>(); }
