// Device login against kite-master: the master's name resolves through the
// namespace's own hosts file; the login flags are read from kite-device's
// "login-flags" lines. Timers run 100 times faster (a re-login round every
// 400 ms).
#include <fstream>
#include <regex>
#include <sstream>

#include "kcl_netns_fixture.h"

namespace {

const char kUid[] = "KCLLOGINDEVICE000001";

class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "kcl-" + std::to_string(getpid()) + "-l";
        ASSERT_EQ(AddMasterNetns(ns, "10.78.0.1"), "");
        made = true;
    }
    void TearDown() override
    {
        if (made)
            DelMasterNetns(ns);
    }

    // kite-master on the address (10.78.0.1) with the script lines, commands
    // from fifo.
    std::unique_ptr<Peer> Master(CommandFifo &fifo, const std::string &script = "", const std::string &extra = "",
                                 const std::string &listen = "10.78.0.1")
    {
        scriptPath = "/etc/netns/" + ns + "/master.script";
        std::ofstream(scriptPath) << script;
        auto p = std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() + "/kite-master --listen " + listen +
                                        " --script " + scriptPath + " " + extra + " < " + fifo.path);
        EXPECT_TRUE(fifo.Open());
        EXPECT_TRUE(WaitOutput(*p, "ready"));
        return p;
    }
    std::unique_ptr<Peer> Device(const std::string &where = "--realm kite.test", int timeScale = 100)
    {
        return std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() + "/kite-device --uid " + kUid + " " +
                                      where + " --time-scale " + std::to_string(timeScale));
    }

    // Waits until what appears in the peer's output after the first `after`.
    static bool WaitOutputAfter(Peer &p, const std::string &after, const std::string &what, int ms)
    {
        return WaitUntil(
            [&] {
                const std::string o = p.Output();
                return o.find(what, o.find(after)) != std::string::npos;
            },
            ms);
    }

    std::string ns, scriptPath;
    bool made = false;
};

TEST_F(Login, DeviceGoesOnLineAndMasterNoticesToggleFlagEight)
{
    CommandFifo fifo;
    auto master = Master(fifo);
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    std::string out = device->Output();
    // Started, registered, completed: 1, 5, 7 in that order.
    EXPECT_LT(out.find("login-flags 1\n"), out.find("login-flags 5\n"));
    EXPECT_LT(out.find("login-flags 5\n"), out.find("login-flags 7\n"));
    EXPECT_NE(master->Output().find(std::string("register ") + kUid + " from 10.78.0.1:"), std::string::npos);
    fifo.Send(std::string("notice ") + kUid + " on");
    EXPECT_TRUE(WaitOutput(*device, "login-flags 15\n")) << device->Output();
    fifo.Send(std::string("notice ") + kUid + " off");
    EXPECT_TRUE(WaitOutputAfter(*device, "login-flags 15\n", "login-flags 7\n", kWaitUnderLoadMs)) << device->Output();
    // The device keeps its NAT mapping open towards the group's master (a
    // keep-alive every 5 s).
    EXPECT_TRUE(WaitOutput(*master, "keepnat from 10.78.0.1:", kWaitUnderLoadMs)) << master->Output();
}

TEST_F(Login, SixUnansweredRoundsClearRegisteredAndTheNextAnswerRestoresIt)
{
    CommandFifo fifo;
    auto master = Master(fifo);
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    fifo.Send("silent on");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitOutput(*device, "login-flags 3\n", kWaitUnderLoadMs)) << device->Output();
    const std::string heard = master->Output();
    // Six rounds of 400 ms: not before five of them have passed (timers
    // never fire early), and not many rounds after six, counted in the
    // registrations the silent master has seen (one a round; the 7th goes
    // out as the flags change, two more allow for this test's look).
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    const size_t silent = heard.find("done silent on\n");
    ASSERT_NE(silent, std::string::npos) << heard;
    EXPECT_LE(Occurrences(heard.substr(silent), std::string("register ") + kUid + " "), 9u) << heard;
    fifo.Send("silent off");
    EXPECT_TRUE(WaitOutputAfter(*device, "login-flags 3\n", "login-flags 7\n", kWaitUnderLoadMs)) << device->Output();
}

// After 150 rounds without an answer (100 minutes; 6 s with timers 1000
// times faster) the device opens its socket on a new port and registers
// from there, where a NAT mapping that died for the old port is no matter.
TEST_F(Login, After150UnansweredRoundsTheDeviceRegistersFromANewPort)
{
    CommandFifo fifo;
    auto master = Master(fifo);
    auto device = Device("--realm kite.test", 1000);
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    fifo.Send("silent on");
    ASSERT_TRUE(WaitOutput(*master, "done silent on\n")) << master->Output();
    // The source ports of the registrations the silent master saw.
    auto ports = [&] {
        std::string out = master->Output();
        out = out.substr(out.find("done silent on\n"));
        static const std::regex line(std::string("register ") + kUid + " from 10\\.78\\.0\\.1:([0-9]+) ");
        std::vector<int> seen;
        for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
            seen.push_back(std::stoi((*i)[1]));
        return seen;
    };
    // The master logs every fast round: look at its output ten times a
    // second only.
    std::vector<int> seen;
    bool moved = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
         !moved && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        seen = ports();
        moved = !seen.empty() && seen.back() != seen.front();
    }
    ASSERT_TRUE(moved) << master->Output().substr(0, 4000);
    // One registration a round from the old port until the 150th round.
    size_t old = 0;
    while (old < seen.size() && seen[old] == seen.front())
        old++;
    EXPECT_GE(old, 140u);
    EXPECT_LE(old, 151u);
    fifo.Send("silent off");
    EXPECT_TRUE(WaitOutputAfter(*device, "login-flags 3\n", "login-flags 7\n", kWaitUnderLoadMs)) << device->Output();
}

// A refused device registers no more, watched over its own clock: the NAT
// keep-alives it sends on every 5 s (a dozen re-login rounds), which leave
// its socket in order with its registrations. The first one the master logs
// after the refusal may have left before it (the master may log late and a
// registration may follow it); from the second to the third none comes.
TEST_F(Login, MasterRefusalClearsCompletedAndStopsTheRelogin)
{
    CommandFifo fifo;
    auto master = Master(fifo);
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    fifo.Send(std::string("send-refuse ") + kUid);
    ASSERT_TRUE(WaitOutput(*device, "login-flags 5\n", kWaitUnderLoadMs)) << device->Output();
    const size_t refused = master->Output().size();
    const std::string keepAlive = "keepnat from 10.78.0.1:";
    ASSERT_TRUE(
        WaitUntil([&] { return Occurrences(master->Output().substr(refused), keepAlive) >= 3; }, 2 * kWaitUnderLoadMs))
        << master->Output();
    const std::string after = master->Output().substr(refused);
    const size_t second = after.find(keepAlive, after.find(keepAlive) + 1);
    const size_t third = after.find(keepAlive, second + 1);
    EXPECT_EQ(after.substr(second, third - second).find("register "), std::string::npos) << after;
}

TEST_F(Login, UidRefusedAtTheQueryFailsTheLogin)
{
    CommandFifo fifo;
    auto master = Master(fifo, std::string("refuse ") + kUid + "\n");
    auto device = Device();
    EXPECT_TRUE(WaitOutput(*device, "login -10\n", kWaitUnderLoadMs)) << device->Output();
    EXPECT_EQ(device->Output().find("login-flags 5"), std::string::npos);
}

TEST_F(Login, WithoutRealmTheFallbackMastersOfTheRegionServe)
{
    CommandFifo fifo;
    auto master = Master(fifo);
    auto device = Device("--region 3 --fallback 10.78.0.1");
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    EXPECT_NE(master->Output().find(std::string("query ") + kUid), std::string::npos);
}

TEST_F(Login, MastersSilentOnUdpAreReachedOverTcp)
{
    CommandFifo fifo;
    auto master = Master(fifo, "udp-silent\nreply 1005\n", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", 40000)) << device->Output() << master->Output();
    EXPECT_NE(device->Output().find("login-flags 7\n"), std::string::npos);
    EXPECT_NE(master->Output().find(std::string("register ") + kUid + " from 10.78.0.1:"), std::string::npos);
    EXPECT_NE(master->Output().find(" over tcp"), std::string::npos) << master->Output();
}

// Masters that answer only over TCP: when the master goes away the device
// seeks a group connection again at once and, while the masters refuse it,
// once more after each retry time (300 s, 3 s here). The master comes back
// only after the device noticed six unanswered rounds, so the attempt made
// at once has failed and the retry brings the device back.
TEST_F(Login, OverTcpTheDeviceRegistersAgainWhenItsMasterComesBack)
{
    const std::string script = "udp-silent\nreply 1005\n";
    const std::string tcp = "--tcp-ports 80,443,21047,8080,8000";
    auto fifo = std::make_unique<CommandFifo>();
    auto master = Master(*fifo, script, tcp);
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", 40000)) << device->Output() << master->Output();
    master.reset();
    fifo = std::make_unique<CommandFifo>();
    ASSERT_TRUE(WaitOutputAfter(*device, "login 0\n", "login-flags 3\n", kWaitUnderLoadMs)) << device->Output();
    master = Master(*fifo, script, tcp);
    const std::string registered = std::string("register ") + kUid + " from 10.78.0.1:";
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::string o = master->Output();
            size_t at = o.find(registered);
            return at != std::string::npos && o.find(" over tcp\n", at) != std::string::npos;
        },
        kWaitUnderLoadMs))
        << master->Output();
    EXPECT_TRUE(WaitOutputAfter(*device, "login-flags 3\n", "login-flags 7\n", kWaitUnderLoadMs)) << device->Output();
}

// The daily group update of a device that reaches its masters only over
// TCP asks them over TCP. Timers run 10000 times faster here: a day is
// 8.64 s and the update's first call (at the start) does nothing.
TEST_F(Login, OverTcpTheDailyGroupQueryGoesOverTcp)
{
    CommandFifo fifo;
    auto master = Master(fifo, "udp-silent\nreply 1005\n", "--tcp-ports 80,443,21047,8080,8000");
    auto device = Device("--realm kite.test", 10000);
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", 40000)) << device->Output() << master->Output();
    // Queries over TCP so far: lines "query UID from 10.78.0.1:PORT over tcp".
    auto queries = [&] {
        std::istringstream lines(master->Output());
        const std::string head = std::string("query ") + kUid + " from 10.78.0.1:";
        int n = 0;
        for (std::string l; std::getline(lines, l);)
            n += l.rfind(head, 0) == 0 && l.size() > 9 && l.compare(l.size() - 9, 9, " over tcp") == 0;
        return n;
    };
    // The login's own query went over TCP.
    const int atLogin = queries();
    ASSERT_GE(atLogin, 1) << master->Output();
    // The master logs every registration of the fast re-login rounds: look
    // at its output ten times a second only.
    bool asked = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
         !asked && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
        asked = queries() > atLogin;
    EXPECT_TRUE(asked) << master->Output().substr(0, 4000);
}

}  // namespace

namespace {

TEST_F(Login, ADeviceGoingToSleepGetsItsPacketsOnceTheMasterNoticesIt)
{
    CommandFifo masterFifo;
    auto master = Master(masterFifo);
    CommandFifo fifo;
    auto device = Device("--realm kite.test --wakeup < " + fifo.path);
    ASSERT_TRUE(fifo.Open());
    ASSERT_TRUE(WaitOutput(*device, "login 0\n", kWaitUnderLoadMs)) << device->Output();
    // One master: one keep-alive packet captured from the registrations.
    fifo.Send("keepalive");
    ASSERT_TRUE(WaitOutput(*device, "keepalive-records 1\n")) << device->Output();
    fifo.Send("sleep");
    ASSERT_TRUE(WaitOutput(*device, "sleep-records 1 result 0\n", kWaitUnderLoadMs))
        << device->Output() << master->Output();
    EXPECT_NE(master->Output().find(std::string("keepalive ") + kUid + " from 10.78.0.1:"), std::string::npos)
        << master->Output();
}

} // namespace

namespace {

// A master name with an IPv6 answer alone: the device asks that master over
// IPv6, and the group the answer names (IPv4) takes the hello and the
// registration.
TEST_F(Login, AMasterNameWithOnlyAnIpv6AnswerIsAskedOverIpv6)
{
    int st = -1;
    const std::string out = RunCapture("ip -n " + ns + " addr add fd00:78::1/64 dev v0 nodad 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::ofstream("/etc/netns/" + ns + "/hosts") << "fd00:78::1 all-d-master-kite.test\n";
    CommandFifo fifo;
    auto master = Master(fifo, "", "--listen fd00:78::1");
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login ", kWaitUnderLoadMs * 2)) << device->Output();
    ASSERT_NE(device->Output().find("login 0\n"), std::string::npos) << device->Output() << master->Output();
    EXPECT_NE(master->Output().find(std::string("query ") + kUid + " from [fd00:78::1]:"), std::string::npos)
        << master->Output();
    EXPECT_NE(master->Output().find(std::string("register ") + kUid + " from 10.78.0.1:"), std::string::npos)
        << master->Output();
}

} // namespace

namespace {

// A device behind NAT64 on a network without IPv4: the master's name has a
// NAT64 answer alone (64:ff9b::10.78.0.1) and its query reply lists the
// group by IPv4 (10.78.0.1:10240), which the device cannot reach as such.
// The reply came from a NAT64 address, so the device reaches the group
// under that address's prefix: hello, registration and the NAT keep-alive
// go to 64:ff9b::a4e:1.
TEST_F(Login, BehindNat64TheGroupIsReachedUnderTheQueryServersPrefix)
{
    int st = -1;
    const std::string out = RunCapture("ip -n " + ns + " addr del 10.78.0.1/24 dev v0 && ip -n " + ns +
                                           " addr add 64:ff9b::a4e:1/96 dev v0 nodad 2>&1",
                                       &st);
    ASSERT_EQ(st, 0) << out;
    std::ofstream("/etc/netns/" + ns + "/hosts") << "64:ff9b::a4e:1 all-d-master-kite.test\n";
    CommandFifo fifo;
    auto master = Master(fifo, "server 10.78.0.1:10240\n", "", "64:ff9b::a4e:1");
    auto device = Device();
    ASSERT_TRUE(WaitOutput(*device, "login ", kWaitUnderLoadMs * 2)) << device->Output();
    ASSERT_NE(device->Output().find("login 0\n"), std::string::npos) << device->Output() << master->Output();
    const std::string from = std::string(" from [64:ff9b::a4e:1]:");
    EXPECT_NE(master->Output().find(std::string("query ") + kUid + from), std::string::npos) << master->Output();
    EXPECT_NE(master->Output().find("hello" + from), std::string::npos) << master->Output();
    EXPECT_NE(master->Output().find(std::string("register ") + kUid + from), std::string::npos) << master->Output();
    EXPECT_TRUE(WaitOutput(*master, "keepnat" + from, kWaitUnderLoadMs)) << master->Output();
}

} // namespace
