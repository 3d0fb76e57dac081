// kite-master: a test master server of the KCL protocol (see master.h).
//
//   kite-master --listen IP[:PORT] [--listen ...] [--tcp-ports P,P,...]
//               [--script FILE]
//
// Listens by UDP on each address (port 10240 by default; an IPv6 address
// as IPV6 or [IPV6]:PORT) and, with --tcp-ports, by TCP on those ports of
// each IPv4 address. Prints "ready" once listening, then one line per event;
// takes commands on stdin (see master_script.cpp). Ends on "quit", end of
// input being ignored, SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "master.h"
#include "tool_cli.h"

namespace {

// Runs a single-threaded poll loop that carries scrambled messages between sockets and the roles
// of a MasterServer. A UDP datagram must hold exactly one message, while TCP bytes collect in a
// TcpPeer until drainTcp can cut whole messages from them. Both paths unscramble into a separate
// buffer and end in Dispatch, and Send scrambles what goes out and picks the transport. Stdin
// lines go to RunCommand in the same loop, so commands and messages never run at the same time.
// The loop ends once gStop is set, by a signal or by the "quit" command.
volatile sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

// Returns the bound descriptor, which the caller then owns, or -1 after printing the reason.
// Stream sockets are also put into the listening state. The options are set before bind because
// IPV6_V6ONLY and SO_REUSEADDR affect whether the bind succeeds.
int bindSocket(int type, const sockaddr *a, socklen_t len, const std::string &text)
{
    int fd = socket(a->sa_family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    // Keeps an IPv6 socket off IPv4 traffic, so an IPv4 socket can hold the same port beside it.
    if (a->sa_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Relayed sessions pass through this one socket: room for their bursts.
    int buffer = 4 << 20;
    // 4 << 20 asks for 4194304 bytes each way. The kernel may grant less, and the results are not
    // checked, so a smaller buffer does not stop the start.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (bind(fd, a, len) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        fprintf(stderr, "kite-master: cannot bind %s: %s\n", text.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Unscrambles one whole message as the stack's readers do.
void unscramble(const uint8_t *in, int len, uint8_t *out)
{
    // The header has to be unscrambled first, because its flags tell how much of the rest is
    // scrambled. The caller must pass a len of at least KCL_HEADER_SIZE, or rest turns negative,
    // and an out buffer of at least len bytes.
    kcl_Unscramble(in, out, KCL_HEADER_SIZE, KCL_HEADER_SIZE);
    const auto *h = reinterpret_cast<const KCLHeader *>(out);
    int rest = len - KCL_HEADER_SIZE;
    kcl_Unscramble(in + KCL_HEADER_SIZE, out + KCL_HEADER_SIZE, rest,
                   (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN - KCL_HEADER_SIZE : rest);
}

// One accepted TCP connection. The main loop owns fd and closes it when it drops the entry.
struct TcpPeer {
    int fd;
    sockaddr_in addr;
    int serverUdpFd; // the UDP socket on the listener's address
    // Bytes received but not yet dispatched, still scrambled. While the stream is good, index 0 is
    // the first byte of a message header.
    std::vector<uint8_t> buf;
};

// The UDP socket bound to the IPv4 address a TCP connection came to, or -1;
// udp[i] is the socket of listens[i].
int udpSocketOf(int tcpFd, const std::vector<sockaddr_in> &listens, const std::vector<int> &udp)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(tcpFd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return -1;
    // Only the IP is compared, since the TCP port differs from the UDP one. If two entries share
    // an IP, the first one wins.
    for (size_t i = 0; i < listens.size(); i++)
        if (listens[i].sin_addr.s_addr == local.sin_addr.s_addr)
            return udp[i];
    return -1;
}

// Cuts whole messages out of a TCP peer's bytes; false when the stream is bad.
bool drainTcp(MasterServer &server, TcpPeer &peer)
{
    for (;;) {
        if (peer.buf.size() < KCL_HEADER_SIZE)
            return true;
        KCLHeader h;
        // Unscrambles into h and leaves the buffer as it was, so the same header can be read again
        // on a later call if the message is still incomplete.
        kcl_Unscramble(peer.buf.data(), reinterpret_cast<uint8_t *>(&h), KCL_HEADER_SIZE, KCL_HEADER_SIZE);
        size_t total = KCL_HEADER_SIZE + h.payloadLen;
        // Checked before waiting for the payload, so a bad header ends the connection at once
        // instead of letting bytes pile up. The size limit also guarantees that the message fits
        // in msg below.
        if (h.magic != KCL_MAGIC || total > KCL_MAX_MESSAGE)
            return false;
        // With a payloadLen of 40, for instance, nothing is dispatched until the header and all 40
        // bytes are there. The partial message stays buffered for the next recv.
        if (peer.buf.size() < total)
            return true;
        uint8_t msg[KCL_MAX_MESSAGE];
        unscramble(peer.buf.data(), static_cast<int>(total), msg);
        MasterPeer from;
        from.addr = peer.addr;
        from.tcpFd = peer.fd;
        from.serverUdpFd = peer.serverUdpFd;
        server.Dispatch(msg, static_cast<int>(total), from);
        // Takes off just this message. Bytes of a following one move to the front and the loop
        // tries them next.
        peer.buf.erase(peer.buf.begin(), peer.buf.begin() + static_cast<long>(total));
    }
}

// The usage text on to.
void usage(FILE *to)
{
    fprintf(to, "usage: kite-master --listen IP[:PORT]|IPV6|[IPV6]:PORT [--listen ...] [--tcp-ports P,P,...]\n"
                "                   [--script FILE]\n"
                "Commands on stdin (those naming a UID go to its last registration):\n"
                "  the script's lines (group, server, reply, version, refuse, silent on|off,\n"
                "    register-silent on|off, udp-silent on|off, refuse-listen, relay on|off,\n"
                "    relay-end CODE, probe-answer)\n"
                "  unrefuse UID | send-refuse UID | notice UID on|off | offline UID\n"
                "  nat-notice UID 00D|108|117|1006|1009|A03|8005 [BYTES]\n"
                "  probe UID W1 W2 [BYTES]     (the answer: \"probe-reply ...\")\n"
                "  registered UID [BYTES]      (the older registration answer 0x102)\n"
                "  registration UID            (prints its last registration's command and bytes)\n"
                "  quit\n"
                "BYTES: the payload cut or padded with zeros to that length.\n");
}

}  // namespace

// Sends one plain message of len bytes, at most KCL_MAX_MESSAGE. TCP is used when the peer has a
// TCP descriptor, otherwise UDP; with neither, or with UDP silenced, the message is dropped
// without a word.
void MasterServer::Send(const MasterPeer &to, uint8_t *msg, int len)
{
    auto *h = reinterpret_cast<KCLHeader *>(msg);
    // Changes the caller's buffer, and must come before scrambling so that the flag is part of
    // what is sent. The scrambled copy goes to out, so msg itself stays readable.
    h->flags |= KCL_FLAG_SENT;
    uint8_t out[KCL_MAX_MESSAGE];
    kcl_Scramble(msg, out, len, (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN : len);
    if (to.tcpFd >= 0) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE. A short
        // send is reported as a failure too, and the rest is not retried.
        if (send(to.tcpFd, out, static_cast<size_t>(len), MSG_NOSIGNAL) != len)
            Say("tcp send to %s failed", AddrText(to.addr).c_str());
    } else if (to.udpFd >= 0 && !state.udpSilent && to.addr6.sin6_family == AF_INET6) {
        sendto(to.udpFd, out, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to.addr6),
               sizeof to.addr6);
    } else if (to.udpFd >= 0 && !state.udpSilent) {
        sendto(to.udpFd, out, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to.addr),
               sizeof to.addr);
    }
}

// Takes an already unscrambled message and offers it to the roles in the order of roles_. The
// first one whose Handle returns true ends the search, so that order matters if two roles accept
// the same command.
void MasterServer::Dispatch(const uint8_t *msg, int len, const MasterPeer &from)
{
    for (auto &role : roles_)
        if (role->Handle(*this, msg, len, from))
            return;
    Say("ignored 0x%04x from %s", reinterpret_cast<const KCLHeader *>(msg)->cmd, AddrText(from.addr).c_str());
}

void MasterServer::Say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    // Stdout is fully buffered when it is a pipe, so without the flush a program reading the
    // events would get them late.
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        usage(stdout);
        return 0;
    }
    MasterState state;
    std::vector<sockaddr_in> listens;
    std::vector<sockaddr_in6> listens6;
    std::vector<int> tcpPorts;
    std::string script;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--listen" && more) {
            std::string s = argv[++i];
            // An IPv4 address with a port has one colon, so two or more mean IPv6. A bare IPv6
            // address cannot carry a port; that needs the brackets.
            if (s[0] == '[' || std::count(s.begin(), s.end(), ':') > 1) {
                sockaddr_in6 addr{};
                addr.sin6_family = AF_INET6;
                size_t bracket = s[0] == '[' ? s.find(']') : std::string::npos;
                std::string ip = s[0] == '[' ? s.substr(1, bracket - 1) : s;
                bool port = bracket != std::string::npos && s.compare(bracket, 2, "]:") == 0;
                // For "[::]:9000" the bracket is at index 3, ip is the two characters from index
                // 1, and the port text starts at index 5, giving 9000.
                addr.sin6_port = htons(static_cast<uint16_t>(port ? atoi(s.c_str() + bracket + 2) : 10240));
                if ((s[0] == '[' && bracket == std::string::npos) ||
                    inet_pton(AF_INET6, ip.c_str(), &addr.sin6_addr) != 1)
                    return BadArgument("kite-master", s.c_str(), "bad --listen address");
                listens6.push_back(addr);
                continue;
            }
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            size_t colon = s.find(':');
            // Without a colon the port is 10240, and substr(0, npos) below yields the whole text
            // as the address.
            addr.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 10240 : atoi(s.c_str() + colon + 1)));
            if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &addr.sin_addr) != 1)
                return BadArgument("kite-master", s.c_str(), "bad --listen address");
            listens.push_back(addr);
        } else if (a == "--tcp-ports" && more) {
            std::istringstream in(argv[++i]);
            std::string p;
            while (std::getline(in, p, ','))
                tcpPorts.push_back(atoi(p.c_str()));
        } else if (a == "--script" && more) {
            script = argv[++i];
        } else {
            return BadArgument("kite-master", argv[i]);
        }
    }
    if (listens.empty() && listens6.empty())
        return BadArgument("kite-master", "--listen", "missing");
    if (!script.empty() && !LoadScript(script, state))
        return 2;
    // Servers set by the script take precedence, which is why it is loaded first. The fallback
    // covers IPv4 only: with just IPv6 listeners the list stays empty.
    if (state.servers.empty())
        state.servers = listens;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);

    MasterServer server(state);
    server.AddRole(MakeSleepRole());
    server.AddRole(MakeLoginRole());
    server.AddRole(MakeBrokerRole());
    server.AddRole(MakeRelayRole());
    std::vector<int> udp;
    std::vector<int> tcpListen;
    // IPv4 sockets enter udp first and in the order of listens, because udpSocketOf relies on
    // udp[i] belonging to listens[i]. Two addresses with three TCP ports give two entries in udp
    // and six in tcpListen.
    for (const sockaddr_in &a : listens) {
        int fd = bindSocket(SOCK_DGRAM, reinterpret_cast<const sockaddr *>(&a), sizeof a, AddrText(a));
        if (fd < 0)
            return 1;
        udp.push_back(fd);
        for (int port : tcpPorts) {
            sockaddr_in t = a;
            t.sin_port = htons(static_cast<uint16_t>(port));
            int l = bindSocket(SOCK_STREAM, reinterpret_cast<const sockaddr *>(&t), sizeof t, AddrText(t));
            if (l < 0)
                return 1;
            tcpListen.push_back(l);
        }
    }
    // Appended after the IPv4 sockets so their indexes do not shift.
    for (const sockaddr_in6 &a : listens6) {
        MasterPeer self;
        self.addr6 = a;
        int fd = bindSocket(SOCK_DGRAM, reinterpret_cast<const sockaddr *>(&a), sizeof a, PeerText(self));
        if (fd < 0)
            return 1;
        udp.push_back(fd);
    }
    std::vector<TcpPeer> peers;
    // Printed only after every bind has succeeded, so whoever waits for this line can send
    // straight away.
    server.Say("ready");
    std::string input;
    bool stdinOpen = true;
    while (!gStop) {
        // Rebuilt on each turn, as peers come and go and stdin may end. It is a snapshot, so
        // changing peers below does not disturb the loop over fds.
        std::vector<pollfd> fds;
        if (stdinOpen)
            fds.push_back({0, POLLIN, 0});
        for (int fd : udp)
            fds.push_back({fd, POLLIN, 0});
        for (int fd : tcpListen)
            fds.push_back({fd, POLLIN, 0});
        for (const TcpPeer &p : peers)
            fds.push_back({p.fd, POLLIN, 0});
        // A timeout gives 0 and an interrupting signal gives -1. Both lead back to the gStop test,
        // so a stop is noticed within about 200 ms even when idle.
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (const pollfd &p : fds) {
            // Hang-ups and errors take the read path too, where the failing read removes the peer.
            // Skipping them would make poll return at once again and again.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (p.fd == 0) {
                char buf[512];
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    // An ended stdin stays readable for ever, so it is left out of later polls.
                    // The server itself keeps running.
                    stdinOpen = false;
                    continue;
                }
                input.append(buf, static_cast<size_t>(n));
                size_t nl;
                // One read may bring several lines or only part of one; an unfinished line waits
                // in input for the next read.
                while ((nl = input.find('\n')) != std::string::npos) {
                    std::string line = input.substr(0, nl);
                    input.erase(0, nl + 1);
                    // Only sets the flag: lines already in input and the remaining descriptors of
                    // this round are still handled.
                    if (line == "quit")
                        gStop = 1;
                    else if (!line.empty())
                        RunCommand(server, line);
                }
                continue;
            }
            bool isUdp = false;
            for (int fd : udp)
                isUdp = isUdp || fd == p.fd;
            if (isUdp) {
                uint8_t buf[2048];
                MasterPeer from;
                // Large enough for either address family. Only the matching field of from is
                // filled in, and Send later chooses by the family in addr6.
                sockaddr_storage source{};
                socklen_t alen = sizeof source;
                ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&source), &alen);
                if (source.ss_family == AF_INET6)
                    memcpy(&from.addr6, &source, sizeof from.addr6);
                else
                    memcpy(&from.addr, &source, sizeof from.addr);
                // Answers leave through the socket the datagram came in on, so the peer sees them
                // come from the address it wrote to.
                from.udpFd = p.fd;
                from.serverUdpFd = p.fd;
                // Compared with the raw bytes, before any unscrambling, since this packet carries
                // no message header. It is logged and gets no answer.
                if (n == 4 && memcmp(buf, "\xCC\xAA\xAB\xAB", 4) == 0) {
                    server.Say("keepnat from %s", PeerText(from).c_str());
                    continue;
                }
                // Also drops a failed recvfrom, where n is -1. The bounds keep unscramble from
                // reading a missing header or writing past msg.
                if (n < KCL_HEADER_SIZE || n > KCL_MAX_MESSAGE)
                    continue;
                uint8_t msg[KCL_MAX_MESSAGE];
                unscramble(buf, static_cast<int>(n), msg);
                const auto *h = reinterpret_cast<const KCLHeader *>(msg);
                // A payloadLen of 40 requires a datagram of exactly the header plus 40 bytes.
                // Anything cut short or with extra bytes is dropped silently.
                if (h->magic == KCL_MAGIC && h->payloadLen + KCL_HEADER_SIZE == n)
                    server.Dispatch(msg, static_cast<int>(n), from);
                continue;
            }
            bool isListen = false;
            for (int fd : tcpListen)
                isListen = isListen || fd == p.fd;
            if (isListen) {
                TcpPeer peer{};
                socklen_t alen = sizeof peer.addr;
                peer.fd = accept4(p.fd, reinterpret_cast<sockaddr *>(&peer.addr), &alen, SOCK_CLOEXEC);
                if (peer.fd >= 0) {
                    // Looked up once here, as the local address of a connection does not change.
                    peer.serverUdpFd = udpSocketOf(peer.fd, listens, udp);
                    server.Say("tcp from %s", AddrText(peer.addr).c_str());
                    peers.push_back(peer);
                }
                continue;
            }
            // Searched by descriptor, because positions in fds and peers do not correspond and
            // earlier removals in this round may have shifted the entries.
            for (size_t i = 0; i < peers.size(); i++) {
                if (peers[i].fd != p.fd)
                    continue;
                uint8_t buf[2048];
                ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                if (n > 0)
                    peers[i].buf.insert(peers[i].buf.end(), buf, buf + n);
                // A closed or failed connection is dropped along with any partial message in its
                // buffer. The erase shifts the later entries, which is harmless because the search
                // stops right after it.
                if (n <= 0 || !drainTcp(server, peers[i])) {
                    close(peers[i].fd);
                    peers.erase(peers.begin() + static_cast<long>(i));
                }
                break;
            }
        }
    }
    return 0;
}
