// A raw KCL peer for the connection-layer tests: a UDP socket on loopback
// that sends plaintext messages scrambled as the stack does and receives
// the stack's messages unscrambled, so tests see the exact wire bytes.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kcl_message.h"
#include "p2p_test_util.h"

class RawPeer {
public:
    // Bound to 127.0.0.1 on a free port, or to the given address and port
    // (INADDR_ANY: a peer that answers on every loopback address and tells
    // which one a message was sent to).
    explicit RawPeer(uint32_t bindIp = INADDR_LOOPBACK, uint16_t bindPort = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bindIp);
        a.sin_port = htons(bindPort);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawPeer() { close(fd_); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Sends a plaintext message (header and payload) to 127.0.0.1:toPort.
    void Send(std::vector<uint8_t> msg, uint16_t toPort) const { SendTo(std::move(msg), INADDR_LOOPBACK, toPort); }

    // The same to toIp (host order):toPort.
    void SendTo(std::vector<uint8_t> msg, uint32_t toIp, uint16_t toPort) const
    {
        SendFrom(std::move(msg), 0, toIp, toPort);
    }

    // The same from the local address fromIp (host order; 0: the one the
    // route gives), so that a peer bound to INADDR_ANY plays many senders
    // with one socket: the answers to each come back to it.
    void SendFrom(std::vector<uint8_t> msg, uint32_t fromIp, uint32_t toIp, uint16_t toPort) const
    {
        auto *h = reinterpret_cast<KCLHeader *>(msg.data());
        std::vector<uint8_t> out(msg.size());
        kcl_Scramble(msg.data(), out.data(), static_cast<int>(msg.size()),
                     (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN : static_cast<int>(msg.size()));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(toIp);
        to.sin_port = htons(toPort);
        iovec iov{out.data(), out.size()};
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        if (fromIp != 0) {
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(fromIp);
            memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        sendmsg(fd_, &mh, 0);
    }

    // The next message (unscrambled) within ms, or empty; fromPort gets the
    // sender's port, toIp the address it was sent to and fromIp the sender's
    // (host order).
    std::vector<uint8_t> Receive(int ms = 1000, uint16_t *fromPort = nullptr, uint32_t *toIp = nullptr,
                                 uint32_t *fromIp = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        uint8_t buf[2000];
        sockaddr_in from{};
        char control[64];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &mh, 0);
        if (n < KCL_HEADER_SIZE)
            return {};
        if (fromPort != nullptr)
            *fromPort = ntohs(from.sin_port);
        if (fromIp != nullptr)
            *fromIp = ntohl(from.sin_addr.s_addr);
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr && toIp != nullptr; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                *toIp = ntohl(reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c))->ipi_addr.s_addr);
        return Plaintext(buf, static_cast<int>(n));
    }

    // A received message unscrambled as the stack's readers do.
    static std::vector<uint8_t> Plaintext(const uint8_t *buf, int n)
    {
        std::vector<uint8_t> msg(static_cast<size_t>(n));
        kcl_Unscramble(buf, msg.data(), KCL_HEADER_SIZE, KCL_HEADER_SIZE);
        auto *h = reinterpret_cast<KCLHeader *>(msg.data());
        int rest = n - KCL_HEADER_SIZE;
        kcl_Unscramble(buf + KCL_HEADER_SIZE, msg.data() + KCL_HEADER_SIZE, rest,
                       (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN - KCL_HEADER_SIZE : rest);
        return msg;
    }

    // Receives until a message of the command arrives (others are skipped).
    // By default each wait is as long as a loaded machine (a sanitizer tree
    // beside a busy CPU) may take to answer: a caller that expects no answer
    // passes its own short wait.
    std::vector<uint8_t> ReceiveCmd(uint16_t cmd, int ms = kWaitUnderLoadMs) const
    {
        for (int i = 0; i < 50; i++) {
            std::vector<uint8_t> m = Receive(ms);
            if (m.empty())
                return m;
            if (reinterpret_cast<KCLHeader *>(m.data())->cmd == cmd)
                return m;
        }
        return {};
    }

    uint16_t port = 0;

private:
    int fd_ = -1;
};

// Little-endian message assembly for tests.
class Bytes {
public:
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Bytes &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Bytes &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes &text(const std::string &s, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    // A 16-byte IPv4 socket address of the wire: family 2, the port and the
    // address (host order here) in network order, 8 zero bytes.
    Bytes &sockaddr(uint32_t ip, uint16_t port)
    {
        return u16(2)
            .u8(uint8_t(port >> 8))
            .u8(uint8_t(port))
            .u8(uint8_t(ip >> 24))
            .u8(uint8_t(ip >> 16))
            .u8(uint8_t(ip >> 8))
            .u8(uint8_t(ip))
            .zeros(8);
    }
    // A KCL header; the payload length is patched by Msg().
    Bytes &header(uint16_t cmd, uint16_t route, uint8_t flags = 0x02, uint16_t seq = 0, uint16_t sid = 0,
                  uint8_t ch = 0, uint8_t type = 0)
    {
        return u16(0x0204).u8(25).u8(flags).u16(0).u16(seq).u16(cmd).u16(route).u16(sid).u8(ch).u8(type);
    }
    std::vector<uint8_t> Msg()
    {
        uint16_t pl = static_cast<uint16_t>(b.size() - KCL_HEADER_SIZE);
        b[4] = uint8_t(pl);
        b[5] = uint8_t(pl >> 8);
        return b;
    }
    std::vector<uint8_t> b;
};

// A master's full punch announcement (116 bytes) on route `route`, naming
// the peer at ip:port (host order) for the connect with ID w1, w2: no LAN
// addresses, NAT types 0.
inline std::vector<uint8_t> FullPunch(const char *uid, uint16_t route, uint32_t ip, uint16_t port, uint32_t w1,
                                      uint32_t w2)
{
    return Bytes().header(0x0301, route).text(uid, 20).sockaddr(ip, port).zeros(64).u32(w1).u32(w2).u32(0).u32(0).Msg();
}

inline uint32_t LeU32(const std::vector<uint8_t> &m, size_t off)
{
    return m.size() < off + 4 ? 0 : m[off] | m[off + 1] << 8 | m[off + 2] << 16 | uint32_t(m[off + 3]) << 24;
}

// Moves the calling process into a network namespace of its own with
// loopback up; -> false where that is not allowed.
inline bool EnterPrivateNetns()
{
    static int state = 0;  // 0 not tried, 1 done, -1 failed
    if (state == 0)
        state = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0 ? 1 : -1;
    return state == 1;
}
