/*
 * Answers NTP requests on a loopback UDP port from its own thread, with the PC's time shifted by a
 * chosen offset. Start waits until the thread reports its sockets bound or failed; Serve then
 * replies until Stop sets the flag and joins. Stop is needed before another Start, even after a
 * failed one, because the finished thread is still joinable.
 */
#include "ntp_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <future>

int64_t PcNowUs()
{
    struct timespec ts;
    // Asks the kernel directly, so a clock_gettime replaced within the process does not change the
    // result.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

NtpTime NtpOfUs(int64_t us)
{
    // The fraction counts 1/2^32 seconds: 500000 us becomes 2147483648, half the range. The
    // remainder is below 2^20, so the shift fits 64 bits. us must not be negative.
    return {static_cast<uint32_t>(us / 1000000 + NTP_UNIX_EPOCH),
            static_cast<uint32_t>((static_cast<uint64_t>(us % 1000000) << 32) / 1000000)};
}

namespace {

// Joins the calling thread (only) to a network namespace, loopback up.
bool EnterNetns(const std::string &path)
{
    int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return false;
    bool ok = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    // Opened after setns because a socket belongs to the namespace it is created in. A new
    // namespace has its loopback down.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    ok = ok && s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

int BoundLoopbackUdp(int port, int *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(a.sin_port);
    return fd;
}

} // namespace

bool NtpResponder::Start(const Options &options)
{
    stop_ = false;
    // Each path through the thread must set this once, or Start would wait for ever. options is
    // copied, since the thread goes on using it after Start returns.
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    thread_ = std::thread([this, options, &ready] {
        if (!options.netns.empty() && !EnterNetns(options.netns)) {
            ready.set_value(false);
            return;
        }
        int port = 0;
        int fd = BoundLoopbackUdp(options.port, &port);
        int other = BoundLoopbackUdp(0, nullptr);
        // Stored before the promise is set, so the port is known once Start returns, also when the
        // kernel chose it for port 0.
        port_ = port;
        ready.set_value(fd >= 0 && other >= 0);
        if (fd >= 0 && other >= 0)
            Serve(fd, other, options);
        if (fd >= 0)
            close(fd);
        if (other >= 0)
            close(other);
    });
    return started.get();
}

void NtpResponder::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void NtpResponder::Serve(int fd, int other, Options options)
{
    while (!stop_) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when no request comes.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        uint8_t buf[64];
        sockaddr_in peer;
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
        NtpPacket req, rep = {};
        NtpTime arrival;
        if (n < 0 || UnpackNtpPacket(buf, static_cast<size_t>(n), &req, &arrival) != 0)
            continue;
        ++requests_;
        rep.li_vn_mode = 0x1C; // version 3, server
        rep.stratum = 1;
        rep.originate_timestamp = req.transmit_timestamp;
        int64_t stamp = PcNowUs();
        // One clock reading serves both stamps. lastStamp_ keeps it without the offset, so an
        // offset of 2000000 puts the reply 2 s ahead of it.
        rep.receive_timestamp = rep.transmit_timestamp = NtpOfUs(stamp + options.offsetUs);
        lastStamp_ = stamp;
        // Runs last, so it can override any field set above before the packet is packed.
        if (options.shape)
            options.shape(rep);
        uint8_t out[NTP_PACKET_LEN];
        PackNtpPacket(&rep, out);
        // The other socket has a port of its own, so such a reply does not come from the port that
        // was asked.
        sendto(options.fromOther ? other : fd, out, sizeof out, 0, reinterpret_cast<sockaddr *>(&peer), plen);
    }
}
