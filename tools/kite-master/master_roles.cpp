// The login role of kite-master: device query, hello and registration.
#include <arpa/inet.h>

#include <cstring>

#include <ctime>

#include "le_bytes.h"
#include "master.h"

namespace {

// Answers devices from MasterState and records their registrations there. The maps written by the
// register case are what the broker and relay roles look devices up in, so it is the step their
// work depends on. Each request is printed before the silent settings are tested, so the event
// lines show it even when no answer goes out. The functions after the class turn UIDs and
// addresses into text or message bytes for all the roles.
constexpr uint16_t kRoute = 0x41;  // master to device

class LoginRole : public MasterRole {
public:
    // The header is read unchecked, so len must cover it; UidOf copes with a short or empty
    // payload by itself.
    bool Handle(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from) override
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        const uint8_t *p = msg + KCL_HEADER_SIZE;
        int pl = len - KCL_HEADER_SIZE;
        MasterState &st = server.state;
        switch (h->cmd) {
        case KCL_CMD_QUERY: {
            std::string uid = UidOf(p, pl);
            server.Say("query %s from %s%s", uid.c_str(), PeerText(from).c_str(), from.tcpFd >= 0 ? " over tcp" : "");
            if (st.silent)
                return true;
            uint8_t out[KCL_MAX_MESSAGE];
            // Refusal comes first: a refused UID gets the notice whatever reply form the script
            // chose.
            int n = st.refused.count(uid) ? BuildUidNotice(out, 0x0008, uid) : queryReply(st, uid, from, out);
            server.Send(from, out, n);
            return true;
        }
        case KCL_CMD_HELLO:
        case KCL_CMD_HELLO2: {
            server.Say("hello from %s", PeerText(from).c_str());
            if (st.silent)
                return true;
            uint8_t out[64];
            LeWriter w(out + KCL_HEADER_SIZE, 16);
            uint8_t addr[16];
            SockaddrBytes(from.addr, addr);
            w.bytes(addr, 16);
            // Each hello form has its own answer command; both carry the sender's address as seen
            // here.
            kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), h->cmd == KCL_CMD_HELLO ? 0x8004 : 0x0A02, kRoute, 16);
            reinterpret_cast<KCLHeader *>(out)->version = st.version;
            server.Send(from, out, KCL_HEADER_SIZE + 16);
            return true;
        }
        case KCL_CMD_REGISTER:
        case KCL_CMD_REGISTER_KEY: {
            std::string uid = UidOf(p, pl);
            // The key form carries the device's 8-character key at 212.
            std::string key;
            // The command is tested in the loop condition, so the plain form leaves the key empty.
            // Reading stops at a zero byte, at the payload's end or after 8 characters.
            for (int i = 212; h->cmd == KCL_CMD_REGISTER_KEY && i < 220 && i < pl && p[i] != 0; i++)
                key.push_back(static_cast<char>(p[i]));
            server.Say("register %s from %s nat=%u%s%s%s", uid.c_str(), PeerText(from).c_str(),
                       pl >= 40 ? LeGet32(p + 36) : 0, h->cmd == KCL_CMD_REGISTER_KEY ? " key=" : "", key.c_str(),
                       from.tcpFd >= 0 ? " over tcp" : "");
            // The device is recorded before the silent and refused checks, so other roles and
            // stdin commands can find it even if it gets no answer or a refusal. The stored peer
            // keeps the socket it came by, and later messages to the device go back that way.
            st.devices[uid] = from;
            st.registrations[uid].assign(p, p + pl);
            st.registrationCmds[uid] = h->cmd;
            st.lastSeen[uid] = static_cast<uint32_t>(time(nullptr));
            if (st.silent || st.registerSilent)
                return true;
            uint8_t out[KCL_MAX_MESSAGE];
            int n;
            if (st.refused.count(uid)) {
                n = BuildUidNotice(out, 0x0008, uid);
            } else {
                bool key = h->cmd == KCL_CMD_REGISTER_KEY;
                int size = key ? 228 : 272;
                // Just the first 36 bytes are written below; clearing the buffer makes the rest of
                // the 228 or 272 bytes zero.
                memset(out, 0, sizeof out);
                LeWriter w(out + KCL_HEADER_SIZE, static_cast<size_t>(size));
                uint8_t addr[16];
                SockaddrBytes(from.addr, addr);
                w.text(uid.c_str(), 20).bytes(addr, 16);
                // Offset 268 lies inside the 272-byte plain form but past the end of the 228-byte
                // key form.
                if (!key && st.refuseListen)
                    out[KCL_HEADER_SIZE + 268] = 1;
                kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), key ? 0x0116 : 0x0106, kRoute,
                               static_cast<uint16_t>(size));
                reinterpret_cast<KCLHeader *>(out)->version = st.version;
                n = KCL_HEADER_SIZE + size;
            }
            server.Send(from, out, n);
            return true;
        }
        case KCL_CMD_PROBE_ANSWER:
            // UID, the device's protocol version, the probe's two words, its clock twice.
            if (pl >= 40)
                server.Say("probe-reply %s from %s version=%u words=%u,%u clock=%u,%u", UidOf(p, pl).c_str(),
                           AddrText(from.addr).c_str(), LeGet32(p + 20), LeGet32(p + 24), LeGet32(p + 28),
                           LeGet32(p + 32), LeGet32(p + 36));
            return true;
        default:
            return false;
        }
    }

private:
    // Writes the fixed part of the chosen form, then the server list, and returns the length with
    // the header. size is counted by hand beside the writer, so any change to the fields must be
    // made in both.
    static int queryReply(const MasterState &st, const std::string &uid, const MasterPeer &from, uint8_t *out)
    {
        uint8_t reported[16];
        SockaddrBytes(from.addr, reported);
        int count = static_cast<int>(st.servers.size());
        int size;
        LeWriter w(out + KCL_HEADER_SIZE, KCL_MAX_MESSAGE - KCL_HEADER_SIZE);
        if (st.queryReply == 0x1005) {
            w.text(uid.c_str(), 20).u16(st.vpg[0]).u16(st.vpg[1]).u16(st.vpg[2]).u16(uint16_t(count));
            w.bytes(reported, 16).zeros(16);
            size = 60;
        } else if (st.queryReply == 0x1008) {
            w.text(uid.c_str(), 20).zeros(16).bytes(reported, 16).zeros(2).u16(2);
            w.u8(1).u8(0).u16(6).u16(st.vpg[0]).u16(st.vpg[1]).u16(st.vpg[2]);
            w.u8(2).u8(0).u16(uint16_t(16 * count));
            // The fixed part is 56 bytes. Two tagged blocks follow, each with a length: 4 + 6
            // bytes for the group key, then 4 bytes before the servers, whose length is 16 each,
            // so 48 for three.
            size = 56 + 10 + 4;
        } else {
            w.text(uid.c_str(), 20).zeros(48).u16(st.vpg[0]).u16(st.vpg[1]).u16(st.vpg[2]).u16(uint16_t(count));
            w.bytes(reported, 16);
            size = 92;
        }
        // Every form ends with the list, 16 bytes a server: two servers make a 0x1005 reply 60 +
        // 32 = 92 bytes long.
        for (const sockaddr_in &s : st.servers) {
            uint8_t a[16];
            SockaddrBytes(s, a);
            w.bytes(a, 16);
            size += 16;
        }
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), st.queryReply, kRoute, static_cast<uint16_t>(size));
        reinterpret_cast<KCLHeader *>(out)->version = st.version;
        return KCL_HEADER_SIZE + size;
    }
};

}  // namespace

std::unique_ptr<MasterRole> MakeLoginRole()
{
    return std::make_unique<LoginRole>();
}

std::string UidOf(const uint8_t *payload, int len)
{
    std::string uid;
    // A UID of the full 20 characters needs no zero after it. A len of zero or less gives an empty
    // string.
    for (int i = 0; i < 20 && i < len && payload[i] != 0; i++)
        uid.push_back(static_cast<char>(payload[i]));
    return uid;
}

void SockaddrBytes(const sockaddr_in &a, uint8_t out[16])
{
    memset(out, 0, 16);
    LePut16(out, AF_INET);
    memcpy(out + 2, &a.sin_port, 2);
    memcpy(out + 4, &a.sin_addr, 4);
}

std::string AddrText(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string PeerText(const MasterPeer &p)
{
    // addr6 is zeroed by default, so its family matches only when an IPv6 peer was filled in.
    if (p.addr6.sin6_family != AF_INET6)
        return AddrText(p.addr);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &p.addr6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(p.addr6.sin6_port));
}

// Returns the whole length to send; out must have room for the header and 20 bytes.
int BuildUidNotice(uint8_t *out, uint16_t cmd, const std::string &uid)
{
    kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), cmd, kRoute, 20);
    LeWriter(out + KCL_HEADER_SIZE, 20).text(uid.c_str(), 20);
    return KCL_HEADER_SIZE + 20;
}
