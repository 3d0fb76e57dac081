// The broker role of kite-master: a viewer's pre-check and P2P connect
// request for a registered device, the device's answer, the punch
// announcements to both sides, and the connection reports. The exchange is
// described in README.md.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "le_bytes.h"
#include "master.h"

namespace {

// Matches a viewer's connect request with the device's later answer and then tells each side where
// to reach the other. Devices are looked up in MasterState, whose maps the login role fills, so a
// device has to register before a viewer can be brokered to it. connectRequest stores the viewer
// under its two ID words and passes these to the device; deviceAnswer finds the entry by the same
// words and sends the two punches. Pre-checks and device checks are answered at once from the last
// registration and leave no entry behind.
constexpr uint16_t kRouteToDevice = 0x41;
constexpr uint16_t kRouteToViewer = 0x42;
constexpr int kPunchSize = 116;
// Repeats of a connect request inside this gap are not passed on to the device again.
constexpr auto kForwardGap = std::chrono::milliseconds(500);

// What a viewer's request leaves for deviceAnswer, which sees nothing of the viewer in the
// device's message but the two ID words. An entry stays after the punch, so a repeated answer with
// result 0 sends both punches again.
struct PendingConnect {
    std::string uid;
    MasterPeer viewer;
    uint8_t viewerLocal[64] = {};
    uint32_t viewerNat = 0;
    // The zero default stands for "not forwarded yet": measured from the clock's epoch, the gap
    // has normally long passed, so a first request goes through.
    std::chrono::steady_clock::time_point forwarded{};
};

// The cast comes before the shift, which would otherwise be done in 32 bits. Words 1 and 2 give
// the key 0x0000000100000002.
uint64_t idKey(uint32_t w1, uint32_t w2) { return static_cast<uint64_t>(w1) << 32 | w2; }

void fillHeader(uint8_t *out, uint16_t cmd, uint16_t route, int payload, uint8_t version)
{
    // The version is set after kcl_FillHeader so that the script's value is the one sent.
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), cmd, route, static_cast<uint16_t>(payload));
    reinterpret_cast<KCLHeader *>(out)->version = version;
}

class BrokerRole : public MasterRole {
public:
    // The caller must pass at least a whole header, since cmd is read before any length is
    // checked. A known command with too short a payload is dropped but still counts as taken. Each
    // minimum below covers the fields its handler reads.
    bool Handle(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from) override
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        const uint8_t *p = msg + KCL_HEADER_SIZE;
        int pl = len - KCL_HEADER_SIZE;
        switch (h->cmd) {
        case KCL_CMD_PRECHECK:
        case KCL_CMD_PRECHECK_KEY:
            if (pl >= 20)
                preCheck(server, h->cmd, UidOf(p, pl), from);
            return true;
        case KCL_CMD_P2P_REQUEST:
            // The last field read is the NAT word at 92, which ends at 96.
            if (pl >= 96)
                connectRequest(server, p, from);
            return true;
        case KCL_CMD_CONNECT_ANSWER:
        case KCL_CMD_CONNECT_ANSWER_ID:
            if (pl >= 32)
                deviceAnswer(server, p);
            return true;
        case KCL_CMD_DEVICE_CHECK:
            if (pl >= 28)
                deviceCheck(server, UidOf(p, pl), from);
            return true;
        case KCL_CMD_CONNECT_SUCCESS:
            if (pl >= 40)
                server.Say("success %s mode=%u from %s", UidOf(p, pl).c_str(), p[38], AddrText(from.addr).c_str());
            return true;
        case KCL_CMD_CONNECT_REPORT:
            if (pl >= 48)
                server.Say("report %s result=%d mode=%u from %s nat=%u", UidOf(p, pl).c_str(),
                           static_cast<int32_t>(LeGet32(p + 40)), p[38], AddrText(from.addr).c_str(), p[37]);
            return true;
        default: return false;
        }
    }

private:
    // -> the registration payload of a device, or null when it never registered.
    static const std::vector<uint8_t> *registration(const MasterState &st, const std::string &uid)
    {
        auto it = st.registrations.find(uid);
        // A payload under 44 bytes counts as no registration, because callers read the words at 36
        // and 40 without checking again. The pointer leads into the state's map, so it holds until
        // that UID registers anew.
        return it == st.registrations.end() || it->second.size() < 44 ? nullptr : &it->second;
    }

    static void offline(MasterServer &server, const std::string &uid, const MasterPeer &to)
    {
        uint8_t out[64];
        server.Send(to, out, BuildUidNotice(out, 0x000A, uid));
    }

    void preCheck(MasterServer &server, uint16_t cmd, const std::string &uid, const MasterPeer &from)
    {
        server.Say("precheck %s from %s", uid.c_str(), AddrText(from.addr).c_str());
        if (server.state.silent)
            return;
        const std::vector<uint8_t> *reg = registration(server.state, uid);
        if (reg == nullptr) {
            offline(server, uid, from);
            return;
        }
        uint8_t out[KCL_HEADER_SIZE + 44] = {};
        LeWriter w(out + KCL_HEADER_SIZE, 44);
        // The fields add up to 20 + 4 + 12 + 4 + 4 = 44 bytes; the last two are copied from the
        // registration, the first of them being the device's NAT type.
        w.text(uid.c_str(), 20).u32(0).zeros(12).u32(LeGet32(reg->data() + 36)).u32(LeGet32(reg->data() + 40));
        fillHeader(out, cmd == KCL_CMD_PRECHECK ? 0x0212 : 0x0215, kRouteToViewer, 44, server.state.version);
        server.Send(from, out, sizeof out);
        if (server.state.probeAnswer) {
            uint8_t probe[KCL_HEADER_SIZE + 28] = {};
            LeWriter(probe + KCL_HEADER_SIZE, 28).text(uid.c_str(), 20).zeros(4).u32(5);
            fillHeader(probe, KCL_CMD_MASTER_PROBE_ANSWER, kRouteToViewer, 28, server.state.version);
            server.Send(from, probe, sizeof probe);
            server.Say("probe-answer %s master", uid.c_str());
        }
    }

    // The device check: flags 0x01 on line, 0x10 sleeping (its last
    // registration was a sleeping device's), 0 never registered; and the
    // time of its last registration.
    void deviceCheck(MasterServer &server, const std::string &uid, const MasterPeer &from)
    {
        const MasterState &st = server.state;
        const std::vector<uint8_t> *reg = registration(st, uid);
        uint32_t flags = 0;
        // The sleeping bit is looked at from 208 bytes on; a registration of 44 to 207 bytes is
        // reported as on line.
        if (reg != nullptr)
            flags = reg->size() >= 208 && ((*reg)[204] & 1) ? 0x10 : 0x01;
        auto seen = st.lastSeen.find(uid);
        server.Say("device-check %s from %s flags=%u", uid.c_str(), AddrText(from.addr).c_str(), flags);
        if (st.silent)
            return;
        uint8_t out[KCL_HEADER_SIZE + 28] = {};
        LeWriter(out + KCL_HEADER_SIZE, 28)
            .text(uid.c_str(), 20)
            .u32(flags)
            .u32(seen == st.lastSeen.end() ? 0 : seen->second);
        fillHeader(out, KCL_CMD_DEVICE_CHECK_ANSWER, kRouteToViewer, 28, st.version);
        server.Send(from, out, sizeof out);
    }

    void connectRequest(MasterServer &server, const uint8_t *p, const MasterPeer &from)
    {
        std::string uid = UidOf(p, 20);
        uint32_t w1 = LeGet32(p + 84);
        uint32_t w2 = LeGet32(p + 88);
        MasterState &st = server.state;
        auto dev = st.devices.find(uid);
        // A first ID word of zero is ignored without an answer, whereas an unknown device gets the
        // offline notice.
        if (st.silent || w1 == 0)
            return;
        if (dev == st.devices.end() || registration(st, uid) == nullptr) {
            offline(server, uid, from);
            return;
        }
        // A repeated request finds its old entry here. The viewer's address and NAT type are
        // refreshed before the gap check, so the punch uses the latest ones even when the repeat
        // is not forwarded.
        PendingConnect &c = pending_[idKey(w1, w2)];
        auto now = std::chrono::steady_clock::now();
        c.uid = uid;
        c.viewer = from;
        memcpy(c.viewerLocal, p + 20, sizeof c.viewerLocal);
        c.viewerNat = LeGet32(p + 92);
        // With requests at 0, 200 and 600 ms, the first and third reach the device: the second
        // leaves the forwarded time at 0, so the third is 600 ms after it.
        if (now - c.forwarded < kForwardGap)
            return;
        c.forwarded = now;
        server.Say("connect %s from %s nat=%u", uid.c_str(), AddrText(from.addr).c_str(), c.viewerNat);
        uint8_t out[KCL_HEADER_SIZE + 32] = {};
        LeWriter(out + KCL_HEADER_SIZE, 32).text(uid.c_str(), 20).u32(w1).u32(w2).u16(0);
        fillHeader(out, 0x010B, kRouteToDevice, 32, st.version);
        server.Send(dev->second, out, sizeof out);
    }

    void deviceAnswer(MasterServer &server, const uint8_t *p)
    {
        std::string uid = UidOf(p, 20);
        int32_t result = static_cast<int32_t>(LeGet32(p + 20));
        uint32_t w1 = LeGet32(p + 24);
        uint32_t w2 = LeGet32(p + 28);
        auto it = pending_.find(idKey(w1, w2));
        const std::vector<uint8_t> *reg = registration(server.state, uid);
        auto dev = server.state.devices.find(uid);
        // The UID must match as well as the ID words, so one device cannot answer for another's
        // entry. Registration and address are looked up afresh, as the device may have registered
        // again since the request.
        if (it == pending_.end() || it->second.uid != uid || reg == nullptr || dev == server.state.devices.end())
            return;
        server.Say("answer %s result=%d", uid.c_str(), result);
        // A refusal is just printed; the viewer is not told.
        if (result != 0)
            return;
        const PendingConnect &c = it->second;
        uint32_t deviceNat = LeGet32(reg->data() + 36);
        uint8_t viewerPublic[16];
        uint8_t devicePublic[16];
        SockaddrBytes(c.viewer.addr, viewerPublic);
        SockaddrBytes(dev->second.addr, devicePublic);
        uint8_t deviceLocal[64] = {};
        // The registration holds one 16-byte local address at 20; the other 48 bytes of the field
        // stay zero.
        memcpy(deviceLocal, reg->data() + 20, 16);
        uint8_t out[KCL_HEADER_SIZE + kPunchSize];
        // Each side gets the other's addresses and NAT type, with the same ID words. The buffer
        // can serve twice because buildPunch clears and rewrites all of it.
        buildPunch(out, kRouteToDevice, uid, viewerPublic, c.viewerLocal, w1, w2, c.viewerNat, server.state.version);
        server.Send(dev->second, out, sizeof out);
        buildPunch(out, kRouteToViewer, uid, devicePublic, deviceLocal, w1, w2, deviceNat, server.state.version);
        server.Send(c.viewer, out, sizeof out);
        server.Say("punch %s device=%s viewer=%s", uid.c_str(), AddrText(dev->second.addr).c_str(),
                   AddrText(c.viewer.addr).c_str());
    }

    // The full punch announcement: the peer's public address, its local
    // addresses, the connection ID and the peer's NAT type.
    static void buildPunch(uint8_t *out, uint16_t route, const std::string &uid, const uint8_t peer[16],
                           const uint8_t local[64], uint32_t w1, uint32_t w2, uint32_t nat, uint8_t version)
    {
        // The fields fill kPunchSize exactly: 20 + 16 + 64 + 4 * 4 = 116. A change to the layout
        // must change the constant too.
        memset(out, 0, KCL_HEADER_SIZE + kPunchSize);
        LeWriter(out + KCL_HEADER_SIZE, kPunchSize)
            .text(uid.c_str(), 20)
            .bytes(peer, 16)
            .bytes(local, 64)
            .u32(w1)
            .u32(w2)
            .u32(nat)
            .u32(nat);
        fillHeader(out, KCL_CMD_PUNCH, route, kPunchSize, version);
    }

    std::map<uint64_t, PendingConnect> pending_;
};

} // namespace

std::unique_ptr<MasterRole> MakeBrokerRole() { return std::make_unique<BrokerRole>(); }
