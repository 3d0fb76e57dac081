// The command session against a real broker: mosquitto with a TLS listener
// that requires client certificates of a test CA made for the run; and its
// event callback and clock on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_peers.h"
#include "mqtt_aws.h"
#include "mqtt_transport.h"
#include "camera_clock.h"
#include "test_support.h"
#include "wall_clock.h"

namespace {

// A serial of 31 characters: longer than the 32-byte topic and client-id
// buffers of older firmware allowed.
constexpr const char *kDevice = "SN0123456789ABCDEFGHIJKLMNOPQRS";

std::atomic<int> g_network{1};
int NetworkStatus() { return g_network.load(); }

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<std::string> g_received;

int Handler(char *payload)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_received.emplace_back(payload);
    payload[0] = '\0'; // handlers may change the text in place
    g_cond.notify_all();
    return 0;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class MqttSession : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_received.clear();
        }
        ASSERT_TRUE(pki.Make(root + "/pki"));
        mkdir(Path("/app").c_str(), 0755);
        mkdir(Path("/data").c_str(), 0755);
        Copy(pki.Path("ca.crt"), Path("/app/AmazonRootCA1.crt"));
        Copy(pki.Path("client.crt"), Path("/data/device.pem.crt"));
        Copy(pki.Path("client.key"), Path("/data/private.pem.key"));
        WriteEndpoint("localhost", 128);
        port = FreeLoopbackPort();
        ASSERT_GT(port, 0);
        MqttSessionConfig cfg;
        cfg.port = port;
        mqtt_configure(cfg);
    }
    void TearDown() override
    {
        mqtt_stop();
        if (session.joinable())
            session.join();
        broker.Stop();
        TempRoot::TearDown();
    }
    static void Copy(const std::string &from, const std::string &to) { std::ofstream(to) << ReadFile(from); }
    void WriteEndpoint(const std::string &host, size_t size)
    {
        std::string record = host;
        record.resize(size, '\0');
        std::ofstream(Path("/data/endpoint"), std::ios::binary) << record;
    }
    void StartSession()
    {
        session = std::thread([] { mqtt_init(Handler, kDevice); });
    }
    // Publishes with mosquitto_pub (as a device of the test CA).
    void PublishOnce(const std::string &payload)
    {
        const std::string cmd = "mosquitto_pub -h localhost -p " + std::to_string(port) + " --cafile '" +
                                pki.Path("ca.crt") + "' --cert '" + pki.Path("client.crt") + "' --key '" +
                                pki.Path("client.key") + "' -q 1 -t 'orvane/generic/" + kDevice + "' -s";
        FILE *p = popen(cmd.c_str(), "w");
        if (p != nullptr) {
            fwrite(payload.data(), 1, payload.size(), p);
            pclose(p);
        }
    }
    // Publishes until the handler has seen this payload whole (the session
    // may come up only after a few tries, so an earlier payload may arrive
    // more than once); false after about 30 s.
    bool PublishUntilSeen(const std::string &payload)
    {
        for (int i = 0; i < 60; ++i) {
            PublishOnce(payload);
            std::unique_lock<std::mutex> lock(g_mutex);
            if (g_cond.wait_for(lock, std::chrono::milliseconds(500), [&] {
                    return std::find(g_received.begin(), g_received.end(), payload) != g_received.end();
                }))
                return true;
        }
        return false;
    }
    // A few handshakes the camera refused (the back-off retries them), each
    // ended by the camera's TLS alert (alert: "bad certificate", "unknown
    // ca"), and no session. The broker's log names the alert it received in
    // one of two wordings, by whether it came while the broker was still
    // accepting the connection ("Client connection from ... failed: ...
    // alert ...") or after ("OpenSSL Error[0]: ... alert ..." then "Client
    // <unknown> disconnected: Protocol error."): which, the machine's load
    // decides. The alert is counted, once a handshake in either wording.
    void ExpectOnlyHandshakesTheCameraRefused(const std::string &alert)
    {
        const std::string received = " alert " + alert;
        std::string log;
        for (int i = 0; i < 300 && Count(log, received) < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log = ReadFile(broker.log);
        }
        EXPECT_GE(Count(log, received), 3u) << log;
        EXPECT_EQ(Count(log, "New client connected"), 0u) << log;
        EXPECT_EQ(Count(log, "Received SUBSCRIBE"), 0u) << log;
    }
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_received;
    }

    TestPki pki;
    TestBroker broker;
    int port = 0;
    std::thread session;
};

TEST_F(MqttSession, CommandsArriveWholeAndTheSessionSurvivesABrokerRestart)
{
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    StartSession();
    ASSERT_TRUE(PublishUntilSeen("{\"cmd\":\"AIEnable\"}"));
    EXPECT_EQ(Received().front(), "{\"cmd\":\"AIEnable\"}");

    // Longer than the 1024-byte network buffer of older firmware: arrives whole.
    ASSERT_TRUE(PublishUntilSeen("{\"etk\":\"" + std::string(1500, 'k') + "\"}"));

    // Over the command cap: dropped, and the session goes on (the session is
    // up, so the big one reaches it before the next one).
    PublishOnce(std::string(MQTT_MAX_COMMAND + 1, 'x'));
    ASSERT_TRUE(PublishUntilSeen("{\"cmd\":\"AIDisable\"}"));
    for (const std::string &r : Received())
        EXPECT_LE(r.size(), MQTT_MAX_COMMAND);

    // The first session asked for a clean start.
    EXPECT_EQ(Count(ReadFile(broker.log), std::string("as orvane_") + kDevice + " (p2, c1, k60"), 1u);

    // Broker restart: the session comes back with the back-off and asks the
    // broker to keep its session this time.
    broker.Stop();
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    ASSERT_TRUE(PublishUntilSeen("{\"uploadLog\":1}"));
    EXPECT_GE(Count(ReadFile(broker.log), std::string("as orvane_") + kDevice + " (p2, c0, k60"), 1u);
}

// The camera's clock holds UTC + zone - 8 h: at UTC and UTC-5 it reads 8
// and 13 hours before the broker's certificate (made for the run) begins.
// The session still comes up, the certificate checked at true UTC, and comes
// back after a broker restart (a reinitialised client).
int g_zoneEast = 0;

class MqttSessionInZone : public MqttSession, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        MqttSession::SetUp();
        if (HasFatalFailure())
            return;
        g_zoneEast = GetParam();
        WallClockSetZoneSource([] { return g_zoneEast; });
        ASSERT_EQ(ShiftCameraClock(g_zoneEast - 8 * 3600), 0);
    }
    void TearDown() override
    {
        MqttSession::TearDown();
        ShiftCameraClock(8 * 3600 - g_zoneEast);
        WallClockSetZoneSource(nullptr);
    }
};

TEST_P(MqttSessionInZone, SessionComesUpAndBackAfterARestart)
{
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    StartSession();
    ASSERT_TRUE(PublishUntilSeen("{\"cmd\":\"AIEnable\"}")) << ReadFile(broker.log);
    broker.Stop();
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    ASSERT_TRUE(PublishUntilSeen("{\"uploadLog\":1}")) << ReadFile(broker.log);
}

INSTANTIATE_TEST_SUITE_P(Zones, MqttSessionInZone, ::testing::Values(0, -5 * 3600),
                         [](const auto &info) { return info.param == 0 ? "Utc" : "UtcMinus5"; });

TEST_F(MqttSession, ABrokerWithACertificateOfAnotherCaIsRefused)
{
    TestPki other;
    ASSERT_TRUE(other.Make(root + "/other", "Another CA"));
    // The broker trusts our devices but shows a certificate the camera's CA did not sign.
    ASSERT_TRUE(broker.Start(root, port, pki, other));
    StartSession();
    ExpectOnlyHandshakesTheCameraRefused("unknown ca");
}

// The broker's certificate is of the camera's CA but for another name than
// the endpoint's.
TEST_F(MqttSession, ABrokerCertifiedForAnotherNameIsRefused)
{
    TestPki named;
    ASSERT_TRUE(named.Make(root + "/named", "Named CA", "DNS:broker.example"));
    Copy(named.Path("ca.crt"), Path("/app/AmazonRootCA1.crt"));
    Copy(named.Path("client.crt"), Path("/data/device.pem.crt"));
    Copy(named.Path("client.key"), Path("/data/private.pem.key"));
    ASSERT_TRUE(broker.Start(root, port, named, named));
    StartSession();
    ExpectOnlyHandshakesTheCameraRefused("bad certificate");
}

// A broker that stays away is retried on, its failure said on the console
// once a minute (one red line, not one for each attempt), and the retries
// keep their back-off across the session's passes: after the first series
// (six attempts) one attempt a pass, not a new quick series each time. In the
// broker's place a listener that takes each connection and closes it at once,
// or holds it without a word for a while (the handshake then fails only after
// the connect returned): every attempt fails either way, and is counted.
class MqttSessionBrokerAway : public MqttSession, public testing::WithParamInterface<int> {
protected:
    // When the last case of this process that could say the failure ended:
    // the line is limited per call site and process, so a case run within a
    // minute of it (a repeat, the next peer) may find its minute taken.
    static inline std::chrono::steady_clock::time_point lastEnd{};
};

TEST_P(MqttSessionBrokerAway, IsSaidOnceAMinuteAndRetriedAtTheBackOffsPace)
{
    using namespace std::chrono;
    const milliseconds hold(GetParam());
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    WriteEndpoint("127.0.0.1", 128);
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable taken;
    std::vector<steady_clock::time_point> attempts; // when each was taken
    std::thread taker([&] {
        std::vector<std::pair<int, steady_clock::time_point>> held;
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            const bool ready = poll(&p, 1, 20) > 0;
            const auto now = steady_clock::now();
            for (auto it = held.begin(); it != held.end();)
                if (now >= it->second) {
                    close(it->first);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            if (!ready)
                continue;
            const int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                attempts.push_back(now);
            }
            taken.notify_all();
            if (hold.count() == 0)
                close(c);
            else
                held.emplace_back(c, now + hold);
        }
        for (const auto &h : held)
            close(h.first);
    });
    // The first series and two passes after it.
    constexpr size_t kSeries = 6, kWanted = kSeries + 2;
    const auto start = steady_clock::now();
    testing::internal::CaptureStdout();
    StartSession();
    bool reached;
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = taken.wait_for(lock, seconds(150), [&] { return attempts.size() >= kWanted; });
    }
    mqtt_stop();
    session.join();
    const std::string out = testing::internal::GetCapturedStdout();
    stop = true;
    taker.join();
    close(listener);
    const double elapsedMinutes = duration<double>(steady_clock::now() - start).count() / 60;
    size_t red = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("mqtt connect to") != std::string::npos && line.find("\033[0;31m") != std::string::npos)
            red++;
    // Every attempt failed: the first one is said at once, the later ones
    // only once a minute has passed.
    const bool minuteFree = lastEnd == steady_clock::time_point{} || start - lastEnd >= minutes(1);
    lastEnd = steady_clock::now();
    if (minuteFree) {
        EXPECT_GE(red, 1u) << out;
    }
    EXPECT_LE(red, size_t(elapsedMinutes) + 1) << out;
    ASSERT_TRUE(reached) << attempts.size() << " attempts: the broker was not retried\n" << out;
    // Each pass pauses 5 s before its attempt: the k-th attempt after the
    // series comes at least k pauses after the series' last one. The slack
    // is for the taker's own wake-ups under load; a new series would bring
    // its next attempt within a second of the pass's.
    for (size_t k = kSeries; k < attempts.size(); ++k)
        EXPECT_GE(attempts[k] - attempts[kSeries - 1], seconds(5 * (k - kSeries + 1)) - seconds(2))
            << "attempt " << k + 1 << ": a pass started a new quick series";
}

INSTANTIATE_TEST_SUITE_P(Peers, MqttSessionBrokerAway, ::testing::Values(0, 300),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("ClosesAtOnce") : std::string("HoldsSilent");
                         });

// While the network layer reports no network (2) no connection is tried;
// once it reports one, the session connects and subscribes.
TEST_F(MqttSession, NoConnectionIsTriedWithoutANetwork)
{
    g_network = 2;
    MqttSessionConfig cfg;
    cfg.port = port;
    cfg.networkStatus = NetworkStatus;
    mqtt_configure(cfg);
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    StartSession();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Count(ReadFile(broker.log), "New connection"), 0u) << ReadFile(broker.log);
    g_network = 1;
    ASSERT_TRUE(PublishUntilSeen("{\"cmd\":\"AIEnable\"}")) << ReadFile(broker.log);
    EXPECT_EQ(Received().front(), "{\"cmd\":\"AIEnable\"}");
}

TEST_F(MqttSession, AShortEndpointFileOrAnEmptyIdEndsAtOnce)
{
    WriteEndpoint("localhost", 100);
    EXPECT_EQ(mqtt_init(Handler, kDevice), 0);
    WriteEndpoint("localhost", 128);
    EXPECT_EQ(mqtt_init(Handler, ""), 0);
    unlink(Path("/data/endpoint").c_str());
    EXPECT_EQ(mqtt_init(Handler, kDevice), 0);
}

// The transport alone against the broker: TLS with the device's certificate,
// an MQTT CONNECT answered by its CONNACK, an idle read that only waits.
TEST_F(MqttSession, TransportCarriesMqttOverTlsWithTheDeviceCertificate)
{
    ASSERT_TRUE(broker.Start(root, port, pki, pki));
    const std::string ca = pki.Path("ca.crt"), cert = pki.Path("client.crt"), key = pki.Path("client.key");
    OpensslCredentials creds;
    creds.sniHostName = "localhost";
    creds.pRootCaPath = ca.c_str();
    creds.pClientCertPath = cert.c_str();
    creds.pPrivateKeyPath = key.c_str();
    ServerInfo server{"localhost", 9, static_cast<uint16_t>(port)};
    NetworkContext net;
    ASSERT_EQ(Openssl_Connect(&net, &server, &creds, 500, 300), 0);
    unsigned char reply[8] = {};
    EXPECT_EQ(Openssl_Recv(&net, reply, sizeof reply), 0); // nothing sent yet: the read times out
    // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, client id "c1".
    const unsigned char connect[] = {0x10, 0x0E, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                                     0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'};
    EXPECT_EQ(Openssl_Send(&net, connect, sizeof connect), static_cast<ssize_t>(sizeof connect));
    ssize_t got = 0;
    for (int i = 0; i < 20 && got < 4; i++) {
        const ssize_t n = Openssl_Recv(&net, reply + got, 4 - static_cast<size_t>(got));
        ASSERT_GE(n, 0);
        got += n;
    }
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::vector<unsigned char>(reply, reply + 4), (std::vector<unsigned char>{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(Openssl_Disconnect(&net), 0);
    EXPECT_EQ(net.ssl, nullptr);
    EXPECT_EQ(Openssl_Send(&net, connect, sizeof connect), 0);
    EXPECT_EQ(Openssl_Disconnect(nullptr), 1);
    EXPECT_EQ(Sockets_Disconnect(0), 1);
}

// What each failure of the transport's connect gives, and that it leaves
// no connection behind.
TEST_F(MqttSession, TransportConnectFailuresHaveTheirOwnStatus)
{
    TestPki other;
    ASSERT_TRUE(other.Make(root + "/other", "Another CA"));
    ASSERT_TRUE(broker.Start(root, port, pki, other)); // shows a certificate of another CA
    const std::string ca = pki.Path("ca.crt"), cert = pki.Path("client.crt"), key = pki.Path("client.key");
    const std::string missing = root + "/none.key";
    const int closed = FreeLoopbackPort();
    struct Case {
        const char *what;
        const char *host;
        int port;
        const char *key;
        int status;
    };
    for (const Case &c : {Case{"certificate of another CA", "localhost", port, key.c_str(), 4},
                          Case{"key file missing", "localhost", port, missing.c_str(), 3},
                          Case{"nobody listening", "127.0.0.1", closed, key.c_str(), 7},
                          Case{"no host name", "", port, key.c_str(), 1}}) {
        OpensslCredentials creds;
        creds.pRootCaPath = ca.c_str();
        creds.pClientCertPath = cert.c_str();
        creds.pPrivateKeyPath = c.key;
        ServerInfo server{c.host, strlen(c.host), static_cast<uint16_t>(c.port)};
        NetworkContext net;
        EXPECT_EQ(Openssl_Connect(&net, &server, &creds, 500, 500), c.status) << c.what;
        EXPECT_EQ(net.ssl, nullptr) << c.what;
        EXPECT_EQ(net.socket, -1) << c.what;
    }
    int fd = -1;
    ServerInfo server{"127.0.0.1", 9, static_cast<uint16_t>(closed)};
    EXPECT_EQ(Sockets_Connect(&fd, &server, 100, 100), 5);
    server.port = static_cast<uint16_t>(port);
    ASSERT_EQ(Sockets_Connect(&fd, &server, 200, 1500), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The kernel keeps them in its clock ticks.
    EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500, 10);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 200, 10);
    EXPECT_EQ(Sockets_Disconnect(fd), 0);

    // A certificate of the right CA for another name than the host's.
    broker.Stop();
    TestPki named;
    ASSERT_TRUE(named.Make(root + "/named", "Named CA", "DNS:broker.example"));
    ASSERT_TRUE(broker.Start(root, port, named, named));
    const std::string namedCa = named.Path("ca.crt"), namedCert = named.Path("client.crt"),
                      namedKey = named.Path("client.key");
    OpensslCredentials creds;
    creds.pRootCaPath = namedCa.c_str();
    creds.pClientCertPath = namedCert.c_str();
    creds.pPrivateKeyPath = namedKey.c_str();
    server.pHostName = "localhost";
    NetworkContext net;
    EXPECT_EQ(Openssl_Connect(&net, &server, &creds, 500, 500), 4);
}

// A stop ends the session's 5 s pause (here: no network) at once.
TEST_F(MqttSession, AStopCutsTheSessionsPause)
{
    MqttSessionConfig cfg;
    cfg.port = port;
    cfg.networkStatus = [] { return 2; };
    mqtt_configure(cfg);
    std::atomic<bool> ended{false};
    session = std::thread([&] {
        mqtt_init(Handler, kDevice);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // A stop asked before the thread began its session is not the session's.
    while (!ended) {
        mqtt_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The event callback alone: what each incoming packet changes.
class MqttEvents : public ::testing::Test {
protected:
    static int Keep(char *payload)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_received.emplace_back(payload);
        payload[0] = '\0';
        return 0;
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_received.clear();
        ctx.handler = Keep;
        ctx.subTopic = "orvane/generic/SN1";
        ctx.subMid = 7;
        ctx.unsubMid = 9;
        ctx.outMids[0] = 3;
        ctx.outMids[1] = 4;
    }
    static MqttPacketInfo Packet(uint8_t type, int id)
    {
        MqttPacketInfo p;
        p.type = type;
        p.packetId = id;
        return p;
    }
    MqttEventContext ctx;
};

TEST_F(MqttEvents, PublishReachesTheHandlerAsTextOfItsOwnLength)
{
    // The payload's bytes run on past its length: the handler gets only them.
    const char bytes[] = "{\"cmd\":1}TRAILING";
    MqttPacketInfo p = Packet(0x32, 5); // QoS 1 flags in the low bits
    p.topic = "orvane/generic/SN1";
    p.payload = bytes;
    p.payloadLength = 9;
    MqttEventHandler(&ctx, p);
    p.payloadLength = MQTT_MAX_COMMAND + 1;
    std::vector<char> big(p.payloadLength, 'x');
    p.payload = big.data();
    MqttEventHandler(&ctx, p); // dropped
    p.payload = nullptr;
    p.payloadLength = 0;
    MqttEventHandler(&ctx, p);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_received, (std::vector<std::string>{"{\"cmd\":1}", ""}));
}

TEST_F(MqttEvents, AcknowledgementsCountOnlyForTheirPendingIds)
{
    MqttPacketInfo suback = Packet(0x90, 8);
    suback.subackStatus = 1;
    MqttEventHandler(&ctx, suback); // not the pending subscribe
    EXPECT_FALSE(ctx.subackSeen);
    EXPECT_EQ(ctx.subackStatus, 0x80);
    suback.packetId = 7;
    MqttEventHandler(&ctx, suback);
    EXPECT_TRUE(ctx.subackSeen);
    EXPECT_EQ(ctx.subackStatus, 1);

    MqttEventHandler(&ctx, Packet(0xB0, 8));
    EXPECT_FALSE(ctx.unsubackSeen);
    MqttEventHandler(&ctx, Packet(0xB0, 9));
    EXPECT_TRUE(ctx.unsubackSeen);

    MqttEventHandler(&ctx, Packet(0x40, 4));
    EXPECT_EQ(ctx.outMids[0], 3);
    EXPECT_EQ(ctx.outMids[1], 0);
    MqttEventHandler(&ctx, Packet(0x40, 0)); // 0 marks the free slots, never an id
    MqttEventHandler(&ctx, Packet(0xD0, 3)); // PINGRESP: nothing
    EXPECT_EQ(ctx.outMids[0], 3);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_TRUE(g_received.empty());
}

// The session's clock is the steady clock in wrapping milliseconds, and a
// stop asked while no session runs leaves later sleeps whole.
TEST(MqttClock, SteadyMillisecondsAndWholeSleepsOutsideASession)
{
    mqtt_stop();
    const auto steadyMs = [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const uint32_t before = steadyMs();
    const uint32_t t0 = Clock_GetTimeMs();
    const uint32_t after = steadyMs();
    EXPECT_LE(static_cast<uint32_t>(t0 - before), static_cast<uint32_t>(after - before));
    Clock_SleepMs(120);
    EXPECT_GE(Clock_GetTimeMs() - t0, 120u);
}

} // namespace
