// Connection manager and connections against socat and openssl peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "kite_error.h"
#include "p2p_test_util.h"
#include "tconn_manager.h"

namespace {

// What the manager thread handed to one connection's callbacks.
struct Inbox {
    std::mutex m;
    std::string data;
    std::vector<std::string> datagrams;
    std::string lastSrc;
    uint16_t lastPort = 0;
    std::atomic<int> connected{0};
    std::atomic<int> setupFailClass{0};
    std::atomic<int> errors{0};
    std::atomic<int> lastError{0};
    bool echo = false;  // send every received chunk back to its source

    size_t size()
    {
        std::lock_guard<std::mutex> l(m);
        return data.size();
    }
    std::string text()
    {
        std::lock_guard<std::mutex> l(m);
        return data;
    }
};

void onMessage(TConnection *c, const char *src, uint16_t port, uint8_t *buf, int len, void *user)
{
    auto *in = static_cast<Inbox *>(user);
    {
        std::lock_guard<std::mutex> l(in->m);
        in->data.append(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
        in->datagrams.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
        in->lastSrc = src;
        in->lastPort = port;
    }
    if (in->echo) {
        int n = len;
        c->sendTo(src, port, buf, &n);
    }
}

void onError(TConnection *, int err, void *user)
{
    auto *in = static_cast<Inbox *>(user);
    in->lastError = err;
    in->errors++;
}

void onConnected(TConnection *, void *user, int state)
{
    EXPECT_EQ(state, TCONN_STATE_READY);
    static_cast<Inbox *>(user)->connected++;
}

void onSetupFail(TConnection *, void *user, int cls)
{
    static_cast<Inbox *>(user)->setupFailClass = cls;
}

// Holds the first thread that reaches one kind of rest event there until the
// test opens it (or a safety deadline passes, so a failed test cannot leave
// the manager thread held), and counts the events of each kind.
class RestGate {
public:
    static void hook(TConnection *, int event, void *user) { static_cast<RestGate *>(user)->reach(event); }
    void holdAt(int event)
    {
        std::lock_guard<std::mutex> l(m_);
        holdEvent_ = event;
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(kWaitUnderLoadMs), [&] { return held_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    int count(int event)
    {
        std::lock_guard<std::mutex> l(m_);
        return counts_[event];
    }

private:
    void reach(int event)
    {
        std::unique_lock<std::mutex> l(m_);
        counts_[event]++;
        if (event != holdEvent_ || held_)
            return;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::milliseconds(kWaitUnderLoadMs), [&] { return open_; });
    }

    std::mutex m_;
    std::condition_variable cv_;
    int holdEvent_ = -1;
    bool held_ = false;
    bool open_ = false;
    int counts_[2] = {};
};

class ConnManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TConnManager_create(&mgr), 0);
        mgr->setSelectTimeoutMs(100);
    }
    void TearDown() override
    {
        gate.open();
        for (TConnection *c : conns) {
            mgr->removeConnection(c);
            c->decRef();
        }
        EXPECT_EQ(mgr->decRef(), 0);
        EXPECT_EQ(gconnMgr, nullptr);
    }
    TConnection *make(int kind, int role, Inbox *in, int flags = 0)
    {
        TConnection *c = nullptr;
        EXPECT_EQ(mgr->createConnection(kind, role, flags, &c), 0);
        c->setMessageCallback(onMessage, in);
        c->setErrorCallback(onError, in);
        conns.push_back(c);
        return c;
    }
    uint16_t openServer(TConnection *c, Inbox *in)
    {
        uint16_t port = 0;
        EXPECT_EQ(c->open("127.0.0.1", &port, nullptr, onConnected, in, onSetupFail, in), 0);
        EXPECT_NE(port, 0);
        return ntohs(port);
    }

    // A TCP client connected to a loopback listener of the test's own
    // (its port, and its accept run once the connect is under way).
    template <class Listener>
    TConnection *connectedClient(Listener &far, Inbox &in)
    {
        TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in);
        uint16_t port = far.port;
        EXPECT_EQ(c->open("127.0.0.1", &port, nullptr, onConnected, &in, onSetupFail, &in), 0);
        far.accept();
        EXPECT_TRUE(WaitUntil([&] { return in.connected.load() == 1; }));
        return c;
    }

    // Hands msg to c, which takes it whole (what the socket does not take
    // now stays as a rest for the manager to send); -> false if it did not.
    static bool sendWhole(TConnection *c, const std::string &msg)
    {
        int n = static_cast<int>(msg.size());
        return c->send(msg.data(), &n) == 0 && n == static_cast<int>(msg.size());
    }

    // Binds a UDP connection to loopback without opening it, so the manager
    // thread does not watch it; *a becomes its IPv4 address. A dual-stack
    // socket takes the loopback address in its IPv4-mapped form.
    static bool bindUnwatched(TConnection *c, sockaddr_in *a)
    {
        *a = sockaddr_in{};
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
        const bool dual = c->family == AF_INET6;
        if (bind(c->mainSocket, dual ? reinterpret_cast<sockaddr *>(&mapped) : reinterpret_cast<sockaddr *>(a),
                 dual ? sizeof mapped : sizeof *a) != 0)
            return false;
        socklen_t alen = sizeof mapped;
        getsockname(c->mainSocket, reinterpret_cast<sockaddr *>(&mapped), &alen);
        a->sin_port = mapped.sin6_port; // at the same place in either form
        return true;
    }

    // Callbacks may run until the manager is gone (TearDown): the inboxes
    // they write to belong to the fixture.
    Inbox &inbox()
    {
        return inboxes.emplace_back();
    }

    // The next thread that reaches the event waits there until gate.open().
    void holdAtRest(int event)
    {
        gate.holdAt(event);
        mgr->setRestHook(RestGate::hook, &gate);
    }

    // True once the manager's poll has timed out that many more times; a
    // manager that poll wakes at once on every round never gets there.
    bool idlesFor(int rounds)
    {
        mgr->setIdleCallback([](TConnManager *, void *a) { (*static_cast<std::atomic<int> *>(a))++; }, &idleRounds);
        const int from = idleRounds.load();
        return WaitUntil([&] { return idleRounds.load() >= from + rounds; });
    }

    TConnManager *mgr = nullptr;
    std::vector<TConnection *> conns;
    std::deque<Inbox> inboxes;
    RestGate gate;
    std::atomic<int> idleRounds{0};
};

TEST_F(ConnManager, SingletonIsShared)
{
    TConnManager *again = nullptr;
    ASSERT_EQ(TConnManager_create(&again), 0);
    EXPECT_EQ(again, mgr);
    EXPECT_EQ(again->decRef(), 1);
}

TEST_F(ConnManager, UdpServerExchangesDatagramsWithSocat)
{
    Inbox &in = inbox();
    in.echo = true;
    TConnection *c = make(TCONN_UDP, TCONN_SERVER, &in);
    uint16_t port = openServer(c, &in);
    EXPECT_EQ(in.connected.load(), 1) << "a bound UDP server is ready at once";
    int state = -1;
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_READY);

    Peer peer("printf 'ping-1' | socat -t 2 - UDP:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(peer.Output(), "ping-1");
    std::lock_guard<std::mutex> l(in.m);
    ASSERT_EQ(in.datagrams.size(), 1u);
    EXPECT_EQ(in.datagrams[0], "ping-1");
    EXPECT_EQ(in.lastSrc, "127.0.0.1");
}

// One UDP connection reaches IPv4 and IPv6 peers alike, and its message
// callback names each by its own family's text.
TEST_F(ConnManager, UdpConnectionTalksToIpv4AndIpv6Peers)
{
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof six;
    const bool hasIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0 &&
                         getsockname(probe, reinterpret_cast<sockaddr *>(&six), &len) == 0;
    if (probe >= 0)
        close(probe);
    if (!hasIpv6)
        GTEST_SKIP() << "no IPv6 loopback";
    const uint16_t port6 = ntohs(six.sin6_port);
    const uint16_t port4 = FreeLoopbackPort(SOCK_DGRAM);
    Peer echo6("socat UDP6-RECVFROM:" + std::to_string(port6) + ",bind=[::1],fork PIPE");
    Peer echo4("socat UDP-RECVFROM:" + std::to_string(port4) + ",bind=127.0.0.1,fork PIPE");
    Inbox &in = inbox();
    TConnection *c = make(TCONN_UDP, TCONN_CLIENT, &in);
    uint16_t nport = htons(port4);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    // Datagrams sent before socat has bound are lost: send until one comes back.
    auto echoed = [&](const char *dest, uint16_t port, const std::string &msg) {
        return WaitUntil([&] {
            int n = static_cast<int>(msg.size());
            EXPECT_EQ(c->sendTo(dest, htons(port), msg.data(), &n), 0);
            EXPECT_EQ(n, static_cast<int>(msg.size()));
            return WaitUntil(
                [&] {
                    std::lock_guard<std::mutex> l(in.m);
                    return !in.datagrams.empty() && in.datagrams.back() == msg;
                },
                200);
        });
    };
    ASSERT_TRUE(echoed("::1", port6, "over six"));
    {
        std::lock_guard<std::mutex> l(in.m);
        EXPECT_EQ(in.lastSrc, "::1");
        EXPECT_EQ(in.lastPort, htons(port6));
    }
    ASSERT_TRUE(echoed("127.0.0.1", port4, "over four"));
    {
        std::lock_guard<std::mutex> l(in.m);
        EXPECT_EQ(in.lastSrc, "127.0.0.1");
        EXPECT_EQ(in.lastPort, htons(port4));
    }
    int n = 1;
    EXPECT_EQ(c->sendTo("::1x", htons(port6), "x", &n), TERROR_INVALID_ARG);
}

TEST_F(ConnManager, UdpClientTalksToSocatEchoServer)
{
    uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
    Peer peer("socat UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork PIPE");
    Inbox &in = inbox();
    TConnection *c = make(TCONN_UDP, TCONN_CLIENT, &in);
    uint16_t nport = htons(port);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    EXPECT_EQ(in.connected.load(), 1);
    // Datagrams sent before socat has bound are lost: send until one comes back.
    const std::string msg(1200, 'u');
    ASSERT_TRUE(WaitUntil([&] {
        int n = static_cast<int>(msg.size());
        EXPECT_EQ(c->send(msg.data(), &n), 0);
        EXPECT_EQ(n, static_cast<int>(msg.size()));
        return WaitUntil([&] { return in.size() > 0; }, 200);
    }));
    std::lock_guard<std::mutex> l(in.m);
    EXPECT_EQ(in.datagrams[0], msg);
    EXPECT_EQ(in.lastPort, htons(port));
}

TEST_F(ConnManager, TcpClientStreamsOneMegabyteThroughSocatEcho)
{
    uint16_t port = FreeLoopbackPort();
    Peer peer("socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr PIPE");
    ASSERT_TRUE(WaitTcpListening(port));
    Inbox &in = inbox();
    TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in);
    uint16_t nport = htons(port);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    ASSERT_TRUE(WaitUntil([&] { return in.connected.load() == 1; }))
        << "set-up failure class " << in.setupFailClass.load() << ", peer: " << peer.Output();
    char local[16];
    uint16_t lport = 0;
    EXPECT_EQ(c->getLocalAddress(local, &lport), 0);
    EXPECT_STREQ(local, "127.0.0.1");
    EXPECT_NE(lport, 0);

    // Far more than the socket buffers take in one call: the send completes
    // the partial writes while the manager thread reads the echo.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    int n = static_cast<int>(big.size());
    ASSERT_EQ(c->send(big.data(), &n), 0);
    EXPECT_EQ(n, static_cast<int>(big.size()));
    ASSERT_TRUE(WaitUntil([&] { return in.size() >= big.size(); }, 20000));
    EXPECT_TRUE(in.text() == big) << "echoed stream differs";
}

TEST_F(ConnManager, TcpServerServesOnePeerUntilCloseAccepted)
{
    Inbox &in = inbox();
    in.echo = true;
    TConnection *c = make(TCONN_TCP, TCONN_SERVER, &in);
    uint16_t port = openServer(c, &in);
    int state = -1;
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_LISTENING);
    std::string target = " - TCP:127.0.0.1:" + std::to_string(port);

    Peer first("(printf 'first'; sleep 3) | socat -t 3" + target);
    ASSERT_TRUE(WaitUntil([&] { return in.text() == "first"; }));
    EXPECT_EQ(in.connected.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return first.Output() == "first"; }));

    Peer second("(printf 'second'; sleep 3) | socat -t 3" + target);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(in.text(), "first") << "a second peer waits while one is served";

    ASSERT_EQ(mgr->closeAccepted(c), 0);
    ASSERT_TRUE(WaitUntil([&] { return in.text() == "firstsecond"; }));
    EXPECT_EQ(in.connected.load(), 2);
    EXPECT_TRUE(WaitUntil([&] { return second.Output() == "second"; }));
    EXPECT_EQ(mgr->closeAccepted(make(TCONN_UDP, TCONN_SERVER, &in)), TERROR_INVALID_ARG);
}

TEST_F(ConnManager, RefusedConnectReportsSetupFailure)
{
    // A TLS client has no session before the connect completes: its refused
    // connect is a set-up failure like any other.
    for (int flags : {0, int(TCONN_TLS)}) {
        SCOPED_TRACE(flags);
        Inbox &in = inbox();
        TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in, flags);
        c->setOption(TCONN_OPT_PSK, "key");
        uint16_t nport = htons(FreeLoopbackPort());
        int ret = c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in);
        EXPECT_TRUE(ret == 0 || ret == tos_convert_error(ECONNREFUSED)) << ret;
        ASSERT_TRUE(WaitUntil([&] { return in.setupFailClass.load() != 0; }));
        EXPECT_EQ(in.setupFailClass.load(), TCONN_ERR_REFUSED);
        int state = -1;
        c->getState(&state);
        EXPECT_EQ(state, TCONN_STATE_SETUP_FAILED);
        EXPECT_EQ(in.connected.load(), 0);
    }

    Inbox &in = inbox();
    TConnection *u = make(TCONN_TCP, TCONN_CLIENT, &in);
    uint16_t p = htons(80);
    EXPECT_EQ(u->open("no-such-host.invalid", &p, nullptr, onConnected, &in, onSetupFail, &in),
              TERROR_LOOKUP_FAILED);
    EXPECT_EQ(in.setupFailClass.load(), TCONN_ERR_HOST_UNRESOLVED);
    p = 0;
    EXPECT_EQ(u->open("127.0.0.1", &p, nullptr, nullptr, nullptr, nullptr, nullptr), TERROR_INVALID_ARG);

    // A TCP client reaches IPv4 addresses only: an IPv6 address names no
    // IPv4 one and fails as an unresolved host, with no connect attempt.
    Inbox &in6 = inbox();
    TConnection *v6 = make(TCONN_TCP, TCONN_CLIENT, &in6);
    p = htons(80);
    EXPECT_EQ(v6->open("::1", &p, nullptr, onConnected, &in6, onSetupFail, &in6), TERROR_LOOKUP_FAILED);
    EXPECT_EQ(in6.setupFailClass.load(), TCONN_ERR_HOST_UNRESOLVED);
}

TEST_F(ConnManager, ServerOnAnUnresolvableNameBindsNothing)
{
    Inbox &in = inbox();
    for (int kind : {int(TCONN_UDP), int(TCONN_TCP)}) {
        TConnection *c = make(kind, TCONN_SERVER, &in);
        uint16_t port = 0;
        EXPECT_EQ(c->open("no-such-host.invalid", &port, nullptr, onConnected, &in, onSetupFail, &in),
                  TERROR_LOOKUP_FAILED);
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(c->mainSocket, reinterpret_cast<sockaddr *>(&a), &len), 0);
        EXPECT_EQ(a.sin_port, 0) << "not bound to any address";
        EXPECT_EQ(port, 0);
    }
    EXPECT_EQ(in.connected.load(), 0);
}

// The manager thread reads a UDP socket when poll calls it readable; a read
// that finds the datagram gone (dropped late, or taken meanwhile) must not
// hold the thread, which serves every other socket too.
TEST_F(ConnManager, UdpReadWithNothingQueuedReturnsAtOnce)
{
    Inbox &in = inbox();
    TConnection *c = make(TCONN_UDP, TCONN_SERVER, &in);
    struct sockaddr_in a {};
    ASSERT_TRUE(bindUnwatched(c, &a));
    auto read = std::async(std::launch::async, [c] {
        char src[16];
        uint16_t port = 0;
        return LinuxTConnection_receiveMsg(c, src, sizeof src, &port);
    });
    if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits for a datagram";
        int s = socket(AF_INET, SOCK_DGRAM, 0); // let it go
        sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(s);
    }
    EXPECT_EQ(read.get(), TERROR_TRY_AGAIN);
}

// The thread's read step: a read fills the buffer from its start unless the
// message callback asked for more bytes of the same message, and only the
// next read appends. The steps of the other states are refused.
TEST_F(ConnManager, ReadAppendsOnlyAfterContinueReceive)
{
    Inbox &in = inbox();
    TConnection *c = make(TCONN_UDP, TCONN_SERVER, &in);
    struct sockaddr_in a {};
    ASSERT_TRUE(bindUnwatched(c, &a));
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    auto readOne = [&](const char *text) {
        sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        struct pollfd p = {c->mainSocket, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, kWaitUnderLoadMs), 1);
        char src[INET6_ADDRSTRLEN] = {};
        uint16_t port = 0;
        int n = LinuxTConnection_receiveMsg(c, src, sizeof src, &port);
        EXPECT_STREQ(src, "127.0.0.1");
        return n;
    };
    auto held = [&] { return std::string(reinterpret_cast<char *>(c->recvBuf), static_cast<size_t>(c->receivedLen)); };
    EXPECT_EQ(readOne("abc"), 3);
    EXPECT_EQ(held(), "abc");
    ASSERT_EQ(c->continueReceive(), 0);
    EXPECT_EQ(readOne("de"), 2);
    EXPECT_EQ(held(), "abcde");
    // The flag holds for one read only.
    EXPECT_EQ(readOne("f"), 1);
    EXPECT_EQ(held(), "f");
    EXPECT_EQ(c->recvBuf[1], 0) << "the buffer is cleared before a fresh read";
    close(s);

    EXPECT_EQ(LinuxTConnection_acceptTCPconnection(c), TERROR_INVALID_ARG);
    EXPECT_EQ(LinuxTConnection_connectedReadyToSend(c), TERROR_NOT_CONNECTING);
    int state = -1;
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_NEW);
}

TEST_F(ConnManager, PeerCloseReachesTheErrorCallback)
{
    uint16_t port = FreeLoopbackPort();
    Peer peer("socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr SYSTEM:'printf bye'");
    ASSERT_TRUE(WaitTcpListening(port));
    Inbox &in = inbox();
    TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in);
    uint16_t nport = htons(port);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    ASSERT_TRUE(WaitUntil([&] { return in.errors.load() > 0; }));
    EXPECT_EQ(in.lastError.load(), TCONN_ERR_RECEIVE);
    EXPECT_EQ(in.text(), "bye");
    int state = -1;
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_CLOSED);
}

TEST_F(ConnManager, OptionsAndSendPreconditions)
{
    Inbox &in = inbox();
    TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in);
    int size = 0;
    EXPECT_EQ(c->getOption(TCONN_OPT_RECV_SIZE, &size), 0);
    EXPECT_EQ(size, 1540);
    int big = 1541;
    EXPECT_EQ(c->setOption(TCONN_OPT_RECV_SIZE, &big), TERROR_INVALID_ARG);
    int small = 16;
    EXPECT_EQ(c->setOption(TCONN_OPT_RECV_SIZE, &small), 0);
    c->getOption(TCONN_OPT_RECV_SIZE, &size);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(c->setOption(TCONN_OPT_PSK, std::string(256, 'k').c_str()), TERROR_INVALID_ARG);
    EXPECT_EQ(c->setOption(TCONN_OPT_PSK, "key"), 0);
    EXPECT_EQ(c->setOption(9, &size), TERROR_INVALID_ARG);
    EXPECT_EQ(c->getOption(1, &size), TERROR_INVALID_ARG);
    int n = 3;
    EXPECT_EQ(c->send("abc", &n), TERROR_INVALID_ARG) << "not connected yet";

    TConnection *bad = nullptr;
    EXPECT_EQ(TConnection_new(2, 0, 0, &bad), TERROR_UNSUPPORTED_SOCKET);
    EXPECT_EQ(convertErrorToConnErr(ENETUNREACH), 1);
    EXPECT_EQ(convertErrorToConnErr(ETIMEDOUT), 3);
    EXPECT_EQ(convertErrorToConnErr(ECONNREFUSED), 6);
    EXPECT_EQ(convertErrorToConnErr(EPERM), 7);
}

TEST_F(ConnManager, RunsPostedAndIdleCallbacksOnItsThread)
{
    std::atomic<int> posted{0};
    std::atomic<int> idle{0};
    ASSERT_EQ(mgr->postCallback([](void *a) { static_cast<std::atomic<int> *>(a)->store(1); }, &posted), 0);
    mgr->setIdleCallback([](TConnManager *, void *a) { (*static_cast<std::atomic<int> *>(a))++; }, &idle);
    EXPECT_TRUE(WaitUntil([&] { return posted.load() == 1 && idle.load() >= 2; }));
}

TEST_F(ConnManager, RemovedConnectionGetsNothingMore)
{
    Inbox &in = inbox();
    TConnection *c = make(TCONN_UDP, TCONN_SERVER, &in);
    uint16_t port = openServer(c, &in);
    std::string cmd = "printf x | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port);
    Peer one(cmd);
    ASSERT_TRUE(WaitUntil([&] { return in.size() == 1; }));
    mgr->removeConnection(c);
    conns.clear();
    // The remove is taken when the wait returns, at most one time-out later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer two(cmd);
    two.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(in.size(), 1u);
    c->decRef();
}

TEST_F(ConnManager, ServesSocketsAboveDescriptor1024)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1200) {
        // Root may raise the hard limit too; anyone else up to it.
        struct rlimit want = {1200, std::max<rlim_t>(rl.rlim_max, 1200)};
        if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max > rl.rlim_cur) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1200);
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 1100)
        filler.push_back(open("/dev/null", O_RDONLY));
    Inbox &in = inbox();
    in.echo = true;
    TConnection *c = make(TCONN_UDP, TCONN_SERVER, &in);
    EXPECT_GT(c->mainSocket, 1024);
    uint16_t port = openServer(c, &in);
    Peer peer("printf high | socat -t 2 - UDP:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(peer.Output(), "high");
    for (int fd : filler)
        close(fd);
}

// PSK "kite-test-psk" as hex for openssl.
const char kPsk[] = "kite-test-psk";
const char kPskHex[] = "6b6974652d746573742d70736b";

// A loopback listener of the test's own, so the test decides when the far
// side reads.
class RawListener {
public:
    RawListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = a.sin_port;
    }
    ~RawListener()
    {
        close(fd_);
        if (peer >= 0)
            close(peer);
    }
    void accept() { peer = ::accept(fd_, nullptr, nullptr); }
    // Reads until n bytes or end of stream (or 20 s without data).
    std::string read(size_t n)
    {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1)
                break;
            ssize_t r = recv(peer, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    uint16_t port = 0; // network order
    int peer = -1;

private:
    int fd_ = -1;
};

std::string patterned(size_t n, int salt)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 977 + static_cast<size_t>(salt)) & 0xFF);
    return s;
}

// More than the socket buffers hold while the far side does not read.
constexpr size_t kBig = 16 << 20;

// A message the stream takes only in part is finished before anything else
// goes out, without the sender waiting for the far side.
TEST_F(ConnManager, MessageTakenInPartIsCompletedAsTheStreamDrains)
{
    RawListener far;
    Inbox &in = inbox();
    TConnection *c = connectedClient(far, in);
    ASSERT_EQ(in.connected.load(), 1);

    std::string big = patterned(kBig, 1);
    ASSERT_TRUE(sendWhole(c, big));
    int n = 5;
    EXPECT_EQ(c->send("later", &n), 0);
    EXPECT_EQ(n, 0) << "nothing else goes out while the rest waits";

    EXPECT_TRUE(far.read(big.size()) == big) << "the far side reads the whole message, in order";
    ASSERT_TRUE(WaitUntil([&] {
        n = 5;
        return c->send("after", &n) == 0 && n == 5;
    }));
    EXPECT_EQ(far.read(5), "after");
    EXPECT_EQ(in.errors.load(), 0);
}

// A far side that keeps reading, however slowly, is progress: the socket
// takes more of the rest only once a third of its send buffer is free, which
// at this pace is longer than the completion time, so progress has to be
// judged by what the far side acknowledges.
TEST_F(ConnManager, RestDrainingSlowerThanTheSocketBufferStaysOpen)
{
    RawListener far;
    Inbox &in = inbox();
    TConnection *c = connectedClient(far, in);
    ASSERT_EQ(in.connected.load(), 1);

    std::string big = patterned(kBig, 3);
    ASSERT_TRUE(sendWhole(c, big));

    // About 80 kB/s (the far side's window is 4 kB) for longer than the
    // completion time: a few hundred kB, well under a third of the buffer.
    std::string got;
    const auto slowUntil = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < slowUntil && in.errors.load() == 0) {
        got += far.read(4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(in.errors.load(), 0) << "closed after " << got.size() << " bytes while the far side read";
    got += far.read(big.size() - got.size());
    EXPECT_TRUE(got == big) << "the far side reads the whole message, in order";
    EXPECT_EQ(in.errors.load(), 0);
}

// The rest that the far side never takes closes the stream: its owner
// reconnects instead of sending a new message behind a fragment.
TEST_F(ConnManager, RestThatMakesNoProgressClosesTheStream)
{
    RawListener far;
    Inbox &in = inbox();
    TConnection *c = connectedClient(far, in);
    ASSERT_EQ(in.connected.load(), 1);

    std::string big = patterned(kBig, 2);
    ASSERT_TRUE(sendWhole(c, big));
    int state = -1;
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_READY) << "the send returned before the stream was given up";
    EXPECT_EQ(in.errors.load(), 0);

    ASSERT_TRUE(WaitUntil([&] { return in.errors.load() > 0; }, 20000));
    EXPECT_EQ(in.lastError.load(), TCONN_ERR_TIMEDOUT);
    c->getState(&state);
    EXPECT_EQ(state, TCONN_STATE_CLOSED);
    int n = 5;
    EXPECT_EQ(c->send("again", &n), TERROR_INVALID_ARG);
    std::string got = far.read(big.size());
    EXPECT_LT(got.size(), big.size());
    EXPECT_TRUE(got == big.substr(0, got.size())) << "the stream ends after the fragment";

    EXPECT_EQ(c->setTTL(7), 0);
    EXPECT_EQ(isValidFD(c->mainSocket), 1);
    EXPECT_EQ(isValidFD(-1), 0);
}

// A few times what a socket given smallSendBuffer takes at once.
constexpr size_t kFewBuffers = 1 << 20;

void smallSendBuffer(int fd)
{
    int size = 65536;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// A sender may leave a rest just after the manager sent the last byte of the
// previous one: the manager has to keep polling for room for the new rest,
// or nothing sends it and the stream is given up as stalled.
TEST_F(ConnManager, RestLeftAsTheManagerFinishesThePreviousOneGoesOut)
{
    RawListener far;
    Inbox &in = inbox();
    TConnection *c = connectedClient(far, in);
    ASSERT_EQ(in.connected.load(), 1);
    smallSendBuffer(c->mainSocket);
    holdAtRest(TCONN_REST_SENT);

    const std::string first = patterned(kFewBuffers, 4);
    const std::string second = patterned(kFewBuffers, 5);
    auto reader = std::async(std::launch::async, [&] { return far.read(first.size() + second.size()); });
    int n = static_cast<int>(first.size());
    ASSERT_EQ(c->send(first.data(), &n), 0);
    ASSERT_EQ(n, static_cast<int>(first.size()));
    ASSERT_TRUE(gate.waitHeld()) << "the manager sends the rest";
    // While the manager stands just past the first rest, the second message
    // goes in as soon as the socket has room for some of it.
    ASSERT_TRUE(WaitUntil([&] {
        n = static_cast<int>(second.size());
        return c->send(second.data(), &n) == 0 && n > 0;
    }));
    EXPECT_EQ(n, static_cast<int>(second.size()));
    EXPECT_EQ(gate.count(TCONN_REST_LEFT), 2) << "both messages were taken in part";
    gate.open();

    const std::string got = reader.get();
    EXPECT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(got == first + second) << "the far side reads both messages, in order";
    EXPECT_EQ(in.errors.load(), 0);
}

// A sender's write interest for its rest must be in place before anything can
// drop that rest: added after the accepted stream was closed under it, it
// names a closed descriptor and wakes the manager at once on every round.
TEST_F(ConnManager, RestDroppedAsItsSenderLeftItLeavesTheManagerIdle)
{
    Inbox &srv = inbox();
    TConnection *server = make(TCONN_TCP, TCONN_SERVER, &srv);
    const uint16_t port = openServer(server, &srv);
    int far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int window = 4096;
    setsockopt(far, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(far, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(WaitUntil([&] { return srv.connected.load() == 1; }));
    smallSendBuffer(server->acceptedSocket);
    holdAtRest(TCONN_REST_LEFT);

    const std::string msg = patterned(kFewBuffers, 6);
    auto sending = std::async(std::launch::async, [&] {
        int n = static_cast<int>(msg.size());
        return server->send(msg.data(), &n) == 0 ? n : -1;
    });
    ASSERT_TRUE(gate.waitHeld()) << "the stream takes the message in part";
    ASSERT_EQ(mgr->closeAccepted(server), 0);
    EXPECT_TRUE(WaitUntil([&] {
        int state = -1;
        server->getState(&state);
        return state == TCONN_STATE_LISTENING;
    }));
    gate.open();
    EXPECT_EQ(sending.get(), static_cast<int>(msg.size()));
    EXPECT_FALSE(server->hasPendingSend());

    EXPECT_TRUE(idlesFor(3)) << "the manager's poll wakes at once on every round";
    close(far);
}

// A stream its far side reset can never send its rest: the rest goes with
// the stream, or the manager polls for room for it, which a reset stream
// reports at once on every round, until the stall check gives it up.
TEST_F(ConnManager, RestOfAStreamResetByItsPeerIsDropped)
{
    RawListener far;
    Inbox &in = inbox();
    TConnection *c = connectedClient(far, in);
    ASSERT_EQ(in.connected.load(), 1);
    smallSendBuffer(c->mainSocket);
    const std::string msg = patterned(kFewBuffers, 7);
    ASSERT_TRUE(sendWhole(c, msg));
    ASSERT_TRUE(c->hasPendingSend());

    // Closed with bytes unread, the far side resets the stream.
    close(far.peer);
    far.peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return in.errors.load() > 0; }));
    EXPECT_EQ(in.lastError.load(), TCONN_ERR_RECEIVE);
    EXPECT_TRUE(idlesFor(3));
    EXPECT_EQ(in.errors.load(), 1) << "the manager stayed busy until the stall check gave the stream up";
    EXPECT_FALSE(c->hasPendingSend());
}

// Senders on other threads while the manager closes the accepted stream:
// no write may reach a closed descriptor (whose number a new socket takes)
// or a freed TLS session.
TEST_F(ConnManager, CloseAcceptedWhileAnotherThreadSends)
{
    for (int flags : {0, int(TCONN_TLS)}) {
        SCOPED_TRACE(flags);
        Inbox &srv = inbox();
        TConnection *server = make(TCONN_TCP, TCONN_SERVER, &srv, flags);
        server->setOption(TCONN_OPT_PSK, kPsk);
        uint16_t port = htons(openServer(server, &srv));
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            const std::string msg = "hello";
            while (!stop) {
                int n = static_cast<int>(msg.size());
                if (server->send(msg.data(), &n) == 0 && n > 0)
                    sent++;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        for (int round = 0; round < 6; round++) {
            Inbox &cli = inbox();
            TConnection *client = make(TCONN_TCP, TCONN_CLIENT, &cli, flags);
            client->setOption(TCONN_OPT_PSK, kPsk);
            ASSERT_EQ(client->open("127.0.0.1", &port, nullptr, onConnected, &cli, onSetupFail, &cli), 0);
            ASSERT_TRUE(WaitUntil([&] { return cli.size() >= 50; })) << "round " << round;
            ASSERT_EQ(mgr->closeAccepted(server), 0);
            // The lowest free descriptor numbers, likely the one just closed.
            int spare[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, spare), 0);
            ASSERT_TRUE(WaitUntil([&] {
                int state = -1;
                server->getState(&state);
                return state == TCONN_STATE_LISTENING;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            char stray[16];
            EXPECT_EQ(recv(spare[0], stray, sizeof stray, 0), -1) << "a sender wrote to a reused descriptor";
            EXPECT_EQ(recv(spare[1], stray, sizeof stray, 0), -1) << "a sender wrote to a reused descriptor";
            close(spare[0]);
            close(spare[1]);
            // Whole messages in order; the last one may be cut by the close.
            std::string text = cli.text();
            for (size_t i = 0; i < text.size(); i++)
                ASSERT_EQ(text[i], "hello"[i % 5]) << "byte " << i;
        }
        stop = true;
        sender.join();
        EXPECT_GT(sent.load(), 0);
    }
}

TEST_F(ConnManager, TlsClientCompletesPskHandshakeWithOpensslServer)
{
    uint16_t port = FreeLoopbackPort();
    Peer server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                " -nocert -psk " + kPskHex + " -psk_identity KITE -tls1_2 -rev -naccept 1");
    ASSERT_TRUE(WaitTcpListening(port));
    Inbox &in = inbox();
    TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in, TCONN_TLS);
    ASSERT_EQ(c->setOption(TCONN_OPT_PSK, kPsk), 0);
    uint16_t nport = htons(port);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    ASSERT_TRUE(WaitUntil([&] { return in.connected.load() == 1 || in.setupFailClass.load() != 0; }))
        << server.Output();
    ASSERT_EQ(in.connected.load(), 1) << server.Output();
    int n = 6;
    ASSERT_EQ(c->send("hello\n", &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(WaitUntil([&] { return in.text().find("olleh") != std::string::npos; })) << in.text();
}

TEST_F(ConnManager, TlsClientWithWrongKeyFailsSetup)
{
    uint16_t port = FreeLoopbackPort();
    Peer server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                " -nocert -psk 00112233 -tls1_2 -naccept 1");
    ASSERT_TRUE(WaitTcpListening(port));
    Inbox &in = inbox();
    TConnection *c = make(TCONN_TCP, TCONN_CLIENT, &in, TCONN_TLS);
    c->setOption(TCONN_OPT_PSK, kPsk);
    uint16_t nport = htons(port);
    ASSERT_EQ(c->open("127.0.0.1", &nport, nullptr, onConnected, &in, onSetupFail, &in), 0);
    ASSERT_TRUE(WaitUntil([&] { return in.setupFailClass.load() != 0; }));
    EXPECT_EQ(in.connected.load(), 0);
}

TEST_F(ConnManager, TlsServerAcceptsOpensslClient)
{
    Inbox &in = inbox();
    in.echo = true;
    TConnection *c = make(TCONN_TCP, TCONN_SERVER, &in, TCONN_TLS);
    ASSERT_EQ(c->setOption(TCONN_OPT_PSK, kPsk), 0);
    uint16_t port = openServer(c, &in);
    Peer client("(printf 'over-tls'; sleep 3) | openssl s_client -quiet -tls1_2 -psk_identity KITE -psk " +
                std::string(kPskHex) + " -connect 127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitUntil([&] { return in.text() == "over-tls"; })) << client.Output();
    EXPECT_EQ(in.connected.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return client.Output().find("over-tls") != std::string::npos; }))
        << client.Output();
}

}  // namespace
