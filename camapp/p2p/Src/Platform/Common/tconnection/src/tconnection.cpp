// Connections of the P2P stack (UDP and TCP, optionally TLS over TCP).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kite_error.h"
#include "kite_platform.h"
#include "kite_taskmng.h"
#include "tconn_manager.h"

namespace {

// The rest of a TCP message that makes no progress for this long is given up.
constexpr uint32_t kSendCompleteMs = 5000;
// Asked for in both directions on UDP sockets. Linux caps a larger request at its own limit
// without failing the call.
constexpr int kSocketBufferBytes = 1024000;
// Aimed at to learn the outgoing interface; connecting a UDP socket sends nothing.
constexpr const char *kRouteProbeAddress = "8.8.8.8";

// To be called straight after the failing call, before a close or another call can change errno.
int lastError()
{
    return tos_convert_error(errno);
}

// Supplies the key stored by TCONN_OPT_PSK when no client callback is set. The result is the key's
// length, and 0 means no key. The identity needs 5 bytes, four letters and the terminator; the key
// is copied without one.
unsigned defaultClientKey(void *user, KITESSL *, const char *, char *identity, unsigned maxIdentity,
                          unsigned char *psk, unsigned maxPsk)
{
    const char *key = static_cast<const char *>(user);
    size_t n = strlen(key);
    if (n > maxPsk || maxIdentity < 5)
        return 0;
    strcpy(identity, "KITE");
    memcpy(psk, key, n);
    return static_cast<unsigned>(n);
}

// The server's counterpart, working on the same stored string. The identity sent by the client is
// ignored: every client is measured against the one key.
unsigned defaultServerKey(void *user, KITESSL *, const char *, unsigned char *psk, unsigned maxPsk)
{
    const char *key = static_cast<const char *>(user);
    size_t n = strlen(key);
    if (n > maxPsk)
        return 0;
    memcpy(psk, key, n);
    return static_cast<unsigned>(n);
}

// The socket address of an IPv4 view on a socket of the family: IPv4-mapped
// on a dual-stack socket (the wildcard as the IPv6 wildcard). -> its length.
socklen_t socketAddress(int family, const sockaddr_in &v4, sockaddr_storage *out)
{
    // The zeroing matters beyond tidiness: the first ten bytes of a mapped address must be zero,
    // and an all-zero address is the IPv6 wildcard.
    memset(out, 0, sizeof *out);
    if (family != AF_INET6) {
        memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = v4.sin_port;
    // Bytes 10 and 11 set to FF mark an IPv4-mapped address, and the last four bytes hold the IPv4
    // address. The wildcard skips this, since its mapped form would not accept IPv6 peers.
    if (v4.sin_addr.s_addr != htonl(INADDR_ANY)) {
        a->sin6_addr.s6_addr[10] = 0xFF;
        a->sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&a->sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    }
    return sizeof *a;
}

// The IPv4 view of a socket address; false for an IPv6 address that is
// neither IPv4-mapped nor the wildcard.
bool ipv4View(const sockaddr_storage &ss, sockaddr_in *out)
{
    if (ss.ss_family == AF_INET) {
        memcpy(out, &ss, sizeof *out);
        return true;
    }
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
    *out = sockaddr_in{};
    // The port is filled in even when the result is false; the address is then left at zero.
    out->sin_family = AF_INET;
    out->sin_port = a.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        memcpy(&out->sin_addr, &a.sin6_addr.s6_addr[12], 4);
        return true;
    }
    // For the wildcard the zero address already in out is the right IPv4 view.
    return IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr);
}

// Numeric IPv4 text, or IPv6 text for a socket of that family.
bool destination(int family, const char *text, uint16_t port, sockaddr_storage *out, socklen_t *len)
{
    // No name lookup takes place, so a host name is refused. The port is taken in network byte
    // order and copied as it is.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        *len = socketAddress(family, v4, out);
        return true;
    }
    // IPv4 text has been ruled out; what remains can only go out through an IPv6 socket.
    memset(out, 0, sizeof *out);
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    if (family != AF_INET6 || inet_pton(AF_INET6, text, &a->sin6_addr) != 1)
        return false;
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    *len = sizeof *a;
    return true;
}

// Bytes the stream holds that the peer has not acknowledged.
int unacknowledged(int fd)
{
    // A failed query gives 0, the same as a stream whose data has all been acknowledged.
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// A UDP socket for IPv4 and IPv6 peers alike, or an IPv4 one where the host
// has no IPv6.
int udpSocket(int type, int *family)
{
    // The type may carry SOCK_NONBLOCK and SOCK_CLOEXEC, and both attempts use it unchanged. With
    // IPV6_V6ONLY off, IPv4 peers appear as mapped addresses, which ipv4View() turns back.
    int fd = socket(AF_INET6, type, 0);
    int off = 0;
    if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        *family = AF_INET6;
        return fd;
    }
    // The socket was made but refuses to serve both families, so it gives way to a plain IPv4 one.
    if (fd >= 0)
        close(fd);
    *family = AF_INET;
    return socket(AF_INET, type, 0);
}

}  // namespace

int TObject::incRef()
{
    return ++refCount_;
}

int TObject::decRef()
{
    // Kept in a local, because the member is gone once the object has deleted itself. A result of
    // 0 tells the caller that its pointer is dead.
    int n = --refCount_;
    if (n == 0)
        delete this;
    return n;
}

// Expects a plain errno value, not one that has been through tos_convert_error().
int convertErrorToConnErr(int err)
{
    switch (err) {
    case ENETUNREACH:
        return TCONN_ERR_UNREACHABLE;
    case ETIMEDOUT:
        return TCONN_ERR_TIMEDOUT;
    case ECONNREFUSED:
        return TCONN_ERR_REFUSED;
    default:
        return TCONN_ERR_OTHER;
    }
}

// Creates the socket and sets its options, but neither binds nor connects; that is left to open().
// On failure out is not touched, and the destructor releases whatever had been made.
int TConnection_new(int kind, int role, int flags, TConnection **out)
{
    if (kind != TCONN_TCP && kind != TCONN_UDP)
        return TERROR_UNSUPPORTED_SOCKET;
    auto *c = new (std::nothrow) TConnection();
    if (c == nullptr)
        return TERROR_NO_MEMORY;
    c->kind = kind;
    c->role = role;
    c->flags = flags;
    c->recvBuf = new (std::nothrow) uint8_t[TCONN_BUFFER_SIZE]();
    // Readiness comes from poll: a UDP read must not block when the datagram
    // that made the socket readable is gone (a bad checksum drops it late).
    int type = kind == TCONN_TCP ? SOCK_STREAM : SOCK_DGRAM | SOCK_NONBLOCK;
    // Only UDP gets a dual-stack socket. TCP is IPv4, so open() can pass its sockaddr_in to
    // connect() directly.
    c->mainSocket =
        kind == TCONN_UDP ? udpSocket(type | SOCK_CLOEXEC, &c->family) : socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (c->recvBuf == nullptr || c->mainSocket < 0) {
        // The code is taken before decRef(), whose clean-up may change errno.
        int code = c->recvBuf == nullptr ? TERROR_NO_MEMORY : lastError();
        c->decRef();
        return code;
    }
    int fd = c->mainSocket;
    int on = 1;
    // Each step runs only if the ones before it succeeded, so after a failure errno still belongs
    // to the option that was refused.
    bool ok = true;
    if (!(flags & TCONN_NO_REUSEADDR))
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (flags & TCONN_REUSEPORT)
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    if (kind == TCONN_UDP) {
        int size = kSocketBufferBytes;
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    } else {
        // A silent peer is given up after about 70 seconds: 60 idle, then 5 probes 2 seconds
        // apart.
        int idle = 60, interval = 2, probes = 5;
        ok = ok && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
        ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
        ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
        ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    }
    if (!ok) {
        int code = lastError();
        c->decRef();
        return code;
    }
    // Only the context is made here. The session needs a connected stream and is created by
    // startTls().
    if (flags & TCONN_TLS) {
        if (role == TCONN_SERVER)
            KITESSL_CTX_Server_New(&c->tlsCtx_);
        else
            KITESSL_CTX_Client_New(&c->tlsCtx_);
    }
    *out = c;
    return 0;
}

TConnection::~TConnection()
{
    // The session goes before the context it was made from, and both before the sockets are
    // closed.
    KITESSL_Delete(tls_);
    KITESSL_CTX_Delete(tlsCtx_);
    if (acceptedSocket >= 0)
        close(acceptedSocket);
    if (mainSocket >= 0 && !descriptorLost_)
        close(mainSocket);
    delete[] recvBuf;
}

// The port is in network byte order and is written back when a server passes 0. A failing client
// lookup or connect is reported both by the setup callback and by the return value; a server's
// failure only by the return value.
int TConnection::open(const char *host, uint16_t *port, void *, TConnConnectedCallback connected,
                      void *connectedUser, TConnSetupFailCallback setupFail, void *setupFailUser)
{
    if (port == nullptr || manager == nullptr)
        return TERROR_INVALID_ARG;
    // Stored before anything can fail or be armed, as both the failure paths below and the manager
    // thread call them.
    connectedCb_ = connected;
    connectedUser_ = connectedUser;
    setupFailCb_ = setupFail;
    setupFailUser_ = setupFailUser;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = *port;
    if (role == TCONN_SERVER) {
        // Only a null host means every address.
        if (host == nullptr)
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
        else if (ttk_lookup_hostname(host, &addr) != 0)
            return TERROR_LOOKUP_FAILED;
        sockaddr_storage bound;
        socklen_t len = socketAddress(family, addr, &bound);
        if (bind(mainSocket, reinterpret_cast<sockaddr *>(&bound), len) != 0)
            return lastError();
        if (kind == TCONN_TCP && listen(mainSocket, 64) != 0)
            return lastError();
        // Reads the address back to learn the port the system picked if 0 was asked for.
        len = sizeof bound;
        if (getsockname(mainSocket, reinterpret_cast<sockaddr *>(&bound), &len) == 0)
            ipv4View(bound, &addr);
        if (*port == 0)
            *port = addr.sin_port;
        target = addr;
        local = addr;
        // A UDP socket can be used as soon as it is bound, while a TCP server has to wait for a
        // peer.
        state = kind == TCONN_UDP ? TCONN_STATE_READY : TCONN_STATE_LISTENING;
    } else {
        if (*port == 0)
            return TERROR_INVALID_ARG;
        if (host == nullptr || ttk_lookup_hostname(host, &addr) != 0) {
            LinuxTConnection_SetupFails(this, TCONN_ERR_HOST_UNRESOLVED);
            return TERROR_LOOKUP_FAILED;
        }
        target = addr;
        peer = addr;
        if (kind == TCONN_UDP) {
            state = TCONN_STATE_READY;
        } else {
            // A blocking connect would hold the caller until the peer answers. Here EINPROGRESS is
            // the normal result and the manager thread finishes the job.
            fcntl(mainSocket, F_SETFL, fcntl(mainSocket, F_GETFL) | O_NONBLOCK);
            if (connect(mainSocket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
                errno != EINPROGRESS) {
                int err = errno;
                LinuxTConnection_SetupFails(this, convertErrorToConnErr(err));
                return tos_convert_error(err);
            }
            // Even an immediate success is reported through writability.
            state = TCONN_STATE_CONNECTING;
        }
    }
    // Decided before arming: once armed, the manager thread may move a
    // connecting client to ready and report it itself.
    bool readyNow = state == TCONN_STATE_READY;
    // A connecting client is watched for writability, which signals the end of the connect, good
    // or bad; all others wait for data or a peer.
    manager->arm(mainSocket, (kind == TCONN_TCP && role == TCONN_CLIENT) ? POLLOUT : POLLIN);
    // The poll in progress works on a copy of the interest without this socket.
    manager->wake('0');
    // True only for UDP. The callback then runs in the caller's thread, whereas for TCP it comes
    // from the manager thread.
    if (readyNow && connectedCb_ != nullptr)
        connectedCb_(this, connectedUser_, TCONN_STATE_READY);
    return 0;
}

// Without a destination a UDP socket sends to the target stored by open(); TCP ignores the
// destination anyway.
int TConnection::send(const void *data, int *len)
{
    return sendTo(nullptr, 0, data, len);
}

// Writes as much as the stream takes without waiting and returns that count, which may be 0, or a
// negative error. Both callers hold ioMutex_, as the TLS session is shared with the reading side.
int TConnection::writeSome(int fd, const uint8_t *data, int len)
{
    int taken = 0;
    while (taken < len) {
        if (flags & TCONN_TLS) {
            int n = KITESSL_write(tls_, data + taken, static_cast<size_t>(len - taken));
            if (n == TERROR_TRY_AGAIN)
                break;
            if (n < 0)
                return n;
            if (n == 0)
                break;
            taken += n;
            continue;
        }
        // MSG_DONTWAIT because the caller holds the mutex, and MSG_NOSIGNAL so that a closed peer
        // gives an error instead of SIGPIPE.
        ssize_t n = ::send(fd, data + taken, static_cast<size_t>(len - taken), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN is no error here: it ends the loop and the count so far is returned.
        if (n < 0 && errno != EAGAIN)
            return lastError();
        break;
    }
    return taken;
}

// For TCP a message is accepted whole or not at all. Result 0 with *len unchanged means it was
// sent or its rest is kept for the manager thread; result 0 with *len set to 0 means nothing was
// taken and the caller may try later.
int TConnection::sendTo(const char *dest, uint16_t destPort, const void *data, int *len)
{
    if (data == nullptr || len == nullptr || *len < 0 || state != TCONN_STATE_READY)
        return TERROR_INVALID_ARG;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (kind == TCONN_UDP) {
        sockaddr_storage to;
        socklen_t toLen;
        if (dest == nullptr)
            toLen = socketAddress(family, target, &to);
        else if (!destination(family, dest, destPort, &to, &toLen))
            return TERROR_INVALID_ARG;
        ssize_t n = sendto(mainSocket, bytes, static_cast<size_t>(*len), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr *>(&to), toLen);
        if (n < 0) {
            *len = 0;
            return lastError();
        }
        *len = static_cast<int>(n);
        return 0;
    }
    std::unique_lock<std::mutex> lock(ioMutex_);
    // The first check ran without the lock, and the manager thread may have closed the stream
    // since.
    if (state != TCONN_STATE_READY) {
        *len = 0;
        return TERROR_INVALID_ARG;
    }
    int fd = ioSocket();
    struct pollfd p = {fd, POLLOUT, 0};
    // An earlier rest must go out first, or the two messages would mix in the stream. The poll
    // does not wait; it only asks whether the socket is writable now.
    if (fd < 0 || pendingSend_ || poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
        *len = 0;
        return 0;
    }
    int n = writeSome(fd, bytes, *len);
    if (n < 0) {
        *len = 0;
        return n;
    }
    // For example, if the socket takes 600 of 1000 bytes, the other 400 are copied to pending_ and
    // *len stays 1000, so the caller's buffer is free again on return.
    if (n < *len) {
        // Taken in part (a TLS record the socket holds in part counts too):
        // the rest goes out before anything else, or the stream is closed. A
        // fragment left as it is would put the peer's reader out of step.
        pending_.assign(bytes + n, bytes + *len);
        pendingOff_ = 0;
        // Starting point for sendStalled(): the time of the last progress and the unacknowledged
        // bytes to compare with.
        pendingProgressMs_ = kite_platform_GetTickMs();
        pendingUnacked_ = unacknowledged(fd);
        pendingSend_ = true;
        // Armed with the rest, under the lock: armed after it, the interest
        // could come after the rest was sent or dropped (the accepted stream
        // closed meanwhile) and stay, on a descriptor with nothing to send or
        // a closed one, so that poll returns at once on every round.
        manager->arm(fd, POLLOUT);
        // Released before the hook runs: ioMutex_ is not recursive, and a hook that sends on this
        // connection would lock up.
        lock.unlock();
        manager->restChanged(this, TCONN_REST_LEFT);
        manager->wake('2');
    }
    return 0;
}

// The caller holds ioMutex_. The manager's own mutex is taken inside it, and this order must stay:
// the manager holds its mutex only to read or change its own fields and never calls a connection
// under it.
void TConnection::dropPendingSend(int fd)
{
    pending_.clear();
    pendingOff_ = 0;
    pendingSend_ = false;
    manager->disarm(fd, POLLOUT);
}

// Called by the manager thread when the stream can be written or has failed. A nonzero result
// makes the caller use abandonStream(), which takes ioMutex_ again, so the lock must be free on
// return.
int TConnection::flushPendingSend()
{
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        int fd = ioSocket();
        if (!pendingSend_)
            return 0;
        if (state != TCONN_STATE_READY) {
            // The stream failed under the rest (the far side went away): the
            // rest can never go, and its interest would keep waking the
            // manager, poll reporting a failed stream at once on every round.
            dropPendingSend(fd);
            return 0;
        }
        int n = writeSome(fd, pending_.data() + pendingOff_, static_cast<int>(pending_.size() - pendingOff_));
        if (n < 0)
            return n;
        if (n > 0) {
            // With 400 bytes waiting and 150 taken, the offset moves to 150 and 250 remain.
            // POLLOUT stays armed and the next writable round goes on from there.
            pendingOff_ += static_cast<size_t>(n);
            pendingProgressMs_ = kite_platform_GetTickMs();
            pendingUnacked_ = unacknowledged(fd);
        }
        if (pendingOff_ < pending_.size())
            return 0;
        dropPendingSend(fd);
    }
    // Outside the block that holds the lock, so that the hook may send the next message at once.
    manager->restChanged(this, TCONN_REST_SENT);
    return 0;
}

bool TConnection::sendStalled()
{
    // A quick look without the lock, since this runs for each connection on every round and most
    // have nothing waiting. The answer that counts is read again under the lock.
    if (!pendingSend_)
        return false;
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!pendingSend_)
        return false;
    // Read under the lock: a time taken before a sender stamped its rest
    // lies before the stamp, and the difference wraps to a stall at once.
    uint32_t now = kite_platform_GetTickMs();
    // The socket takes more of the rest only once a third of its send buffer
    // is free: a slow peer that keeps acknowledging may take longer than the
    // completion time to free that much, and still makes progress.
    int unacked = unacknowledged(ioSocket());
    // Fewer unacknowledged bytes than last time means the peer is still taking data, so the time
    // starts afresh.
    if (unacked < pendingUnacked_)
        pendingProgressMs_ = now;
    pendingUnacked_ = unacked;
    // Unsigned arithmetic stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // gives 512 ms. The stall is noticed on the first round after 5000 ms, not at that exact
    // moment.
    return now - pendingProgressMs_ >= kSendCompleteMs;
}

// Gives up a stream whose message cannot be completed: drops the rest, stops watching, marks it
// closed and reports errClass.
void TConnection::abandonStream(int errClass)
{
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        int fd = ioSocket();
        dropPendingSend(fd);
        manager->disarm(fd, POLLIN);
        state = TCONN_STATE_CLOSED;
        // The descriptor stays open until the connection goes, so that its
        // number is not reused under a sender that looked it up.
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }
    // Called without the lock, so the error callback may use the connection.
    LinuxTConnection_handleError(this, errClass);
}

// Runs on the manager thread for a queued close and makes the server ready for its next peer.
// Without an accepted socket it does nothing, so a repeated request does no harm.
void TConnection::closeAcceptedSocket()
{
    std::lock_guard<std::mutex> lock(ioMutex_);
    int fd = acceptedSocket;
    if (fd < 0)
        return;
    // Done under ioMutex_, so that no sender is still writing through the session.
    KITESSL_Delete(tls_);
    tls_ = nullptr;
    dropPendingSend(fd);
    manager->arm(mainSocket, POLLIN);
    // Both interests must be gone before close(): the number can be reused at once, and a leftover
    // entry would then apply to a stranger's socket.
    manager->disarm(fd, POLLIN);
    close(fd);
    acceptedSocket = -1;
    // acceptTCPconnection refuses any state but listening, so without this no further peer would
    // be let in.
    state = TCONN_STATE_LISTENING;
}

// True if the session holds decrypted bytes that a read would return without touching the socket.
bool TConnection::tlsPending()
{
    std::lock_guard<std::mutex> lock(ioMutex_);
    return KITESSL_pending(tls_) > 0;
}

// Stored without a lock although the manager thread reads both fields for each message, so set
// them before open() arms the socket.
int TConnection::setMessageCallback(TConnMessageCallback fn, void *user)
{
    msgCb_ = fn;
    msgUser_ = user;
    return 0;
}

int TConnection::setErrorCallback(TConnErrorCallback fn, void *user)
{
    errCb_ = fn;
    errUser_ = user;
    return 0;
}

int TConnection::getState(int *out)
{
    *out = state;
    return 0;
}

// text needs room for 16 bytes, 15 characters and the terminator; the port comes in network byte
// order. TCP answers from the address stored by open() or at the end of the connect.
int TConnection::getLocalAddress(char *text, uint16_t *port)
{
    if (kind == TCONN_UDP) {
        sockaddr_storage bound;
        socklen_t len = sizeof bound;
        if (getsockname(mainSocket, reinterpret_cast<sockaddr *>(&bound), &len) != 0)
            return lastError();
        ipv4View(bound, &local);
        // A socket bound to the wildcard does not know its own address. A second socket, connected
        // towards an outside host, makes the system choose a route and reveals the local address
        // used for it.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            struct sockaddr_in probe {};
            probe.sin_family = AF_INET;
            probe.sin_port = htons(53);
            inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
            struct sockaddr_in out {};
            socklen_t olen = sizeof out;
            // Without a route the address read from the bound socket stays in place.
            if (connect(s, reinterpret_cast<sockaddr *>(&probe), sizeof probe) == 0 &&
                getsockname(s, reinterpret_cast<sockaddr *>(&out), &olen) == 0)
                local.sin_addr = out.sin_addr;
            close(s);
        }
    }
    inet_ntop(AF_INET, &local.sin_addr, text, 16);
    if (port != nullptr)
        *port = local.sin_port;
    return 0;
}

int TConnection::setTTL(int ttl)
{
    unsigned char v = static_cast<unsigned char>(ttl);
    // On a dual-stack socket this covers the IPv4-mapped peers; genuine IPv6 peers follow the hop
    // limit set below, which takes an int and not a byte.
    if (setsockopt(mainSocket, IPPROTO_IP, IP_TTL, &v, sizeof v) != 0)
        return lastError();
    return family != AF_INET6 || setsockopt(mainSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0
               ? 0
               : lastError();
}

// The type behind value depends on the option: an int, a C string or one of the two key option
// structs. Strings are copied, so the caller's may go afterwards.
int TConnection::setOption(int option, const void *value)
{
    if (value == nullptr)
        return TERROR_INVALID_ARG;
    switch (option) {
    case TCONN_OPT_RECV_SIZE: {
        int size = *static_cast<const int *>(value);
        // The upper limit is the size of recvBuf, which a single read must not exceed.
        if (size <= 0 || size > TCONN_BUFFER_SIZE)
            return TERROR_INVALID_ARG;
        recvSize = size;
        return 0;
    }
    case TCONN_OPT_PSK: {
        const char *key = static_cast<const char *>(value);
        if (strlen(key) > 255)
            return TERROR_INVALID_ARG;
        strcpy(psk_, key);
        return 0;
    }
    case TCONN_OPT_SERVER_PSK_CB:
    case TCONN_OPT_CLIENT_PSK_CB: {
        // Both options share keyArg_, so the argument set last is the one either callback
        // receives.
        const char *arg = option == TCONN_OPT_SERVER_PSK_CB
                              ? static_cast<const TConnServerKeyOption *>(value)->arg
                              : static_cast<const TConnClientKeyOption *>(value)->arg;
        // Equal length is refused as well, because strcpy also writes the terminator.
        if (arg != nullptr && strlen(arg) >= sizeof keyArg_)
            return TERROR_INVALID_ARG;
        if (option == TCONN_OPT_SERVER_PSK_CB)
            serverKeyCb_ = static_cast<const TConnServerKeyOption *>(value)->cb;
        else
            clientKeyCb_ = static_cast<const TConnClientKeyOption *>(value)->cb;
        strcpy(keyArg_, arg != nullptr ? arg : "");
        return 0;
    }
    default:
        return TERROR_INVALID_ARG;
    }
}

int TConnection::getOption(int option, void *value)
{
    if (option != TCONN_OPT_RECV_SIZE || value == nullptr)
        return TERROR_INVALID_ARG;
    *static_cast<int *>(value) = recvSize;
    return 0;
}

// Called from a message callback that wants more data: the next read is appended instead of
// replacing the buffer. It holds for one read only and needs at least one free byte.
int TConnection::continueReceive()
{
    if (receivedLen <= TCONN_BUFFER_SIZE - 1) {
        continueFlag = 1;
        return 0;
    }
    continueFlag = 0;
    return TERROR_BUFFER_FULL;
}

// Drops the bytes before offset and keeps the rest for the next read. With 100 received and offset
// 60, 40 bytes move to the front and the next read lands behind them.
int TConnection::keepReceived(int offset)
{
    if (offset < 0 || offset > receivedLen)
        return TERROR_INVALID_ARG;
    // memmove, since the old and the new place may overlap.
    memmove(recvBuf, recvBuf + offset, static_cast<size_t>(receivedLen - offset));
    receivedLen -= offset;
    return continueReceive();
}

// Reads once into the connection's buffer. For TCP a result of 0 is the end of the stream, for UDP
// just an empty datagram. The source port is given in network byte order.
int LinuxTConnection_receiveMsg(TConnection *c, char *srcText, size_t textSize, uint16_t *srcPort)
{
    if (!c->continueFlag) {
        memset(c->recvBuf, 0, TCONN_BUFFER_SIZE);
        c->receivedLen = 0;
    }
    // Cleared on every read, so the callback has to ask again each time it wants to go on
    // collecting.
    c->continueFlag = 0;
    int room = TCONN_BUFFER_SIZE - c->receivedLen;
    // The smaller of the set read size and the free space. continueReceive() insists on a free
    // byte, so room is not 0 here; a zero-length recv would look like the end of the stream.
    int want = c->recvSize < room ? c->recvSize : room;
    uint8_t *at = c->recvBuf + c->receivedLen;
    if (c->kind == TCONN_UDP) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(c->mainSocket, at, static_cast<size_t>(want), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return lastError();
        sockaddr_in v4;
        // Peers that reached a dual-stack socket over IPv4 are shown in the usual dotted form, not
        // as mapped IPv6 text.
        if (ipv4View(from, &v4)) {
            inet_ntop(AF_INET, &v4.sin_addr, srcText, static_cast<socklen_t>(textSize));
            *srcPort = v4.sin_port;
        } else {
            const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(from);
            inet_ntop(AF_INET6, &v6.sin6_addr, srcText, static_cast<socklen_t>(textSize));
            *srcPort = v6.sin6_port;
        }
        c->receivedLen += static_cast<int>(n);
        return static_cast<int>(n);
    }
    inet_ntop(AF_INET, &c->peer.sin_addr, srcText, static_cast<socklen_t>(textSize));
    *srcPort = c->peer.sin_port;
    int n;
    if (c->flags & TCONN_TLS) {
        std::lock_guard<std::mutex> lock(c->ioMutex_); // one TLS session, written by senders
        n = KITESSL_read(c->tls_, at, static_cast<size_t>(want));
    } else {
        ssize_t r = recv(c->ioSocket(), at, static_cast<size_t>(want), 0);
        n = r >= 0 ? static_cast<int>(r) : lastError();
    }
    if (n == TERROR_TRY_AGAIN)
        return n;
    // The state changes here, before the caller reports the error, so a sender is already refused
    // when the callback runs.
    if (n <= 0) {
        c->state = TCONN_STATE_CLOSED;
        return n;
    }
    c->receivedLen += n;
    return n;
}

void LinuxTConnection_handleMsg(TConnection *c, const char *srcText, uint16_t srcPort)
{
    // Passes the whole buffer, bytes kept from earlier reads included, not just the latest read.
    // An empty datagram is not reported.
    if (c->receivedLen > 0 && c->msgCb_ != nullptr)
        c->msgCb_(c, srcText, srcPort, c->recvBuf, c->receivedLen, c->msgUser_);
}

// err is either a converted system or TLS error or one of the TCONN_ERR classes, depending on the
// caller.
void LinuxTConnection_handleError(TConnection *c, int err)
{
    if (c->errCb_ != nullptr)
        c->errCb_(c, err, c->errUser_);
}

void LinuxTConnection_SetupFails(TConnection *c, int errClass)
{
    // Set before the callback, so that the state it sees is the final one.
    c->state = TCONN_STATE_SETUP_FAILED;
    if (c->setupFailCb_ != nullptr)
        c->setupFailCb_(c, c->setupFailUser_, errClass);
}

// Begins a new session on a connected stream. A handshake still under way counts as success; the
// state is left alone, and continueHandshake() moves it to ready in a later round.
int TConnection::startTls(int fd)
{
    // A server may still have the session of an earlier attempt.
    KITESSL_Delete(tls_);
    tls_ = nullptr;
    if (KITESSL_new(tlsCtx_, &tls_) != 0)
        return TERROR_TLS_FAILURE;
    KITESSL_set_fd(tls_, fd);
    int ret;
    if (role == TCONN_SERVER) {
        // The application's callback wins and receives keyArg_; otherwise the built-in one hands
        // out the key in psk_.
        if (serverKeyCb_ != nullptr)
            KITESSL_set_psk_server_callback(tls_, serverKeyCb_, keyArg_);
        else
            KITESSL_set_psk_server_callback(tls_, defaultServerKey, psk_);
        ret = KITESSL_accept(tls_);
    } else {
        if (clientKeyCb_ != nullptr)
            ret = KITESSL_set_psk_client_callback(tls_, clientKeyCb_, keyArg_);
        else
            ret = KITESSL_set_psk_client_callback(tls_, defaultClientKey, psk_);
        if (ret == 0)
            ret = KITESSL_connect(tls_);
    }
    return ret == TERROR_TRY_AGAIN ? 0 : ret;
}

// Takes the handshake one step further on the manager thread. TERROR_TRY_AGAIN means the peer's
// next message is still to come, and the caller then leaves the socket armed.
int TConnection::continueHandshake()
{
    int ret = role == TCONN_SERVER ? KITESSL_accept(tls_) : KITESSL_connect(tls_);
    if (ret == 0) {
        // From here on sendTo() accepts data, so the connected callback may already send.
        state = TCONN_STATE_READY;
        if (connectedCb_ != nullptr)
            connectedCb_(this, connectedUser_, TCONN_STATE_READY);
    }
    return ret;
}

// Takes one peer. The result is the new descriptor, on which serveConnection() stops watching the
// listener. With TLS the state remains listening until the handshake has finished.
int LinuxTConnection_acceptTCPconnection(TConnection *c)
{
    if (c->state != TCONN_STATE_LISTENING)
        return TERROR_INVALID_ARG;
    socklen_t len = sizeof c->peer;
    // An accepted socket does not inherit the listener's non-blocking mode on Linux, and
    // deliverStream() may read again after the data has run out, which would otherwise block the
    // thread.
    int fd = accept4(c->mainSocket, reinterpret_cast<sockaddr *>(&c->peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int code = lastError();
        LinuxTConnection_handleError(c, code);
        return code;
    }
    c->acceptedSocket = fd;
    if (!(c->flags & TCONN_TLS)) {
        c->state = TCONN_STATE_READY;
        if (c->connectedCb_ != nullptr)
            c->connectedCb_(c, c->connectedUser_, TCONN_STATE_READY);
        return fd;
    }
    int ret = c->startTls(fd);
    if (ret != 0) {
        LinuxTConnection_handleError(c, ret);
        return ret;
    }
    return fd;
}

// Finishes a client's connect once its socket reports writability or an error. On 0 the caller
// goes on to watch for input, either data or the handshake.
int LinuxTConnection_connectedReadyToSend(TConnection *c)
{
    if (c->state != TCONN_STATE_CONNECTING)
        return TERROR_NOT_CONNECTING;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt is over; SO_ERROR tells how. ECONNREFUSED, for
    // instance, reaches the setup callback as TCONN_ERR_REFUSED.
    if (getsockopt(c->mainSocket, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        LinuxTConnection_SetupFails(c, convertErrorToConnErr(err));
        return tos_convert_error(err);
    }
    len = sizeof c->local;
    // Only now does a client have a local address and port; getLocalAddress() answers from this
    // copy for TCP.
    getsockname(c->mainSocket, reinterpret_cast<sockaddr *>(&c->local), &len);
    if (!(c->flags & TCONN_TLS)) {
        c->state = TCONN_STATE_READY;
        if (c->connectedCb_ != nullptr)
            c->connectedCb_(c, c->connectedUser_, TCONN_STATE_READY);
        return 0;
    }
    // The state stays connecting, and with tls_ now set serveConnection() sends the following
    // readable events to the handshake instead of back here.
    int ret = c->startTls(c->mainSocket);
    if (ret != 0)
        LinuxTConnection_SetupFails(c, TCONN_ERR_OTHER);
    return ret;
}
