// The relay role of kite-master: a viewer's relay request for a registered
// device allocates a relayed session (short session ID), announced to both
// ends with 0x303; relayed data, keep-alive and close are then passed from
// one end to the other. The exchange is described in README.md.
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
        server.Say("relay-request %s from %s port=%u", uid.c_str(), AddrText(from.addr).c_str(), port);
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
        uint16_t sid = 0;
        for (auto &[k, r] : sessions_)
            if (r.uid == uid && r.w1 == w1 && r.w2 == w2)
                sid = k;
        if (sid == 0) {
            sid = next_++;
            if (next_ == 0)
                next_ = 1;
        }
        Relayed &r = sessions_[sid];
        r.uid = uid;
        r.viewer = from;
        r.device = dev->second;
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
        server.Say("relay %s sid=%u device=%s viewer=%s", uid.c_str(), sid, AddrText(r.device.addr).c_str(),
                   AddrText(r.viewer.addr).c_str());
    }

    // A relayed message goes to the other end of its session, with the
    // command of the receiving side (device 0x5n2 -> 0x5n1, viewer 0x5n4 -> 0x5n3).
    void pass(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from)
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        auto it = sessions_.find(h->sessionId);
        if (it == sessions_.end())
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

    std::map<uint16_t, Relayed> sessions_;
    uint16_t next_ = 1;
};

} // namespace

std::unique_ptr<MasterRole> MakeRelayRole() { return std::make_unique<RelayRole>(); }
