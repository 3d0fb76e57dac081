// The masters' rarer messages against a logged-in kite-device: NAT notices,
// second hello replies, the probe and the older registration answer, each
// sent by kite-master on command, and what the device does with each (its
// NAT type in the next registrations, its probe answer, its login flags).
// Device and master share one namespace of the test's own; timers run 100
// times faster (a registration every 400 ms).
#include <fstream>
#include <regex>
#include <sstream>

#include "kcl_netns_fixture.h"

namespace {

const char kUid[] = "KCLMASTERMSGDEVICE01";

// What a message is to change on the device.
enum class Effect {
    NatOne,        // the next registrations carry NAT type 1
    NatKept,       // three registrations later the NAT type is as before
    ProbeAnswered, // the master gets the probe answer
    NoProbeAnswer, // three registrations later still none
    Registered,    // login flag 0x4 is set again (flags 3 -> 7)
    NotRegistered, // three registrations later the flags are still 3
};

struct MasterMessage {
    const char *name;
    const char *command; // kite-master's command; the UID follows the first word
    Effect effect;
};

// Failures name the case.
void PrintTo(const MasterMessage &m, std::ostream *os) { *os << m.name; }

// The NAT types of the device's registrations printed after `from`.
std::vector<int> NatTypes(const std::string &out, size_t from)
{
    static const std::regex line(std::string("register ") + kUid + " from [0-9.:]+ nat=([0-9]+)");
    std::vector<int> types;
    std::string rest = out.substr(std::min(from, out.size()));
    for (std::sregex_iterator i(rest.begin(), rest.end(), line), end; i != end; ++i)
        types.push_back(std::stoi((*i)[1]));
    return types;
}

class MasterMessages : public ::testing::TestWithParam<MasterMessage> {
protected:
    void SetUp() override
    {
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "kcl-" + std::to_string(getpid()) + "-m";
        ASSERT_EQ(AddMasterNetns(ns, "10.78.0.1"), "");
        made = true;
        master = std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() + "/kite-master --listen 10.78.0.1 < " +
                                        fifo.path);
        ASSERT_TRUE(fifo.Open());
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        device = std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() + "/kite-device --uid " + kUid +
                                        " --realm kite.test --time-scale 100");
        ASSERT_TRUE(WaitOutput(*device, "login 0\n", 15000)) << device->Output();
    }
    void TearDown() override
    {
        device.reset();
        master.reset();
        if (made)
            DelMasterNetns(ns);
    }

    // Sends a command; -> where its "done" line is in the master's output.
    size_t Command(const std::string &line)
    {
        fifo.Send(line);
        size_t at = std::string::npos;
        EXPECT_TRUE(WaitUntil([&] { return (at = master->Output().find("done " + line + "\n")) != std::string::npos; }))
            << master->Output();
        return at;
    }
    // Waits for n registrations after `from`; -> their NAT types.
    std::vector<int> Registrations(size_t from, size_t n)
    {
        std::vector<int> types;
        EXPECT_TRUE(WaitUntil([&] { return (types = NatTypes(master->Output(), from)).size() >= n; }, 10000))
            << master->Output().substr(from == std::string::npos ? 0 : from);
        return types;
    }

    std::string ns;
    bool made = false;
    CommandFifo fifo;
    std::unique_ptr<Peer> master, device;
};

TEST_P(MasterMessages, TakeEffectOnTheDevice)
{
    const MasterMessage &m = GetParam();
    std::istringstream words(m.command);
    std::string verb, rest;
    words >> verb;
    std::getline(words, rest);
    const std::string command = verb + " " + kUid + rest;

    // Before: a NAT type other than 1 (the device learnt its type from the
    // master's hello replies alone).
    std::vector<int> before = Registrations(0, 2);
    ASSERT_GE(before.size(), 2u);
    ASSERT_NE(before.back(), 1) << master->Output();
    const bool registration = m.effect == Effect::Registered || m.effect == Effect::NotRegistered;
    size_t flagsCleared = 0;
    if (registration) {
        // The master goes silent until the device has missed six answers.
        Command("silent on");
        ASSERT_TRUE(WaitOutput(*device, "login-flags 3\n", 10000)) << device->Output();
        flagsCleared = device->Output().find("login-flags 3\n");
    }
    size_t sent = Command(command);
    const std::string probe =
        std::string("probe-reply ") + kUid + " from 10.78.0.1:[0-9]+ version=25 words=287454020,2864434397 clock=";
    switch (m.effect) {
    case Effect::NatOne:
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::vector<int> t = NatTypes(master->Output(), sent);
                return !t.empty() && t.back() == 1;
            },
            10000))
            << master->Output().substr(sent);
        break;
    case Effect::NatKept: {
        std::vector<int> after = Registrations(sent, 3);
        ASSERT_GE(after.size(), 3u);
        EXPECT_EQ(after.back(), before.back());
        break;
    }
    case Effect::ProbeAnswered: {
        // One line "... clock=C,C": the device's clock twice, the same value.
        std::smatch match;
        const std::regex line(probe + "([0-9]+),([0-9]+)");
        std::string out;
        ASSERT_TRUE(WaitUntil([&] {
            out = master->Output().substr(sent);
            return std::regex_search(out, match, line);
        })) << out;
        EXPECT_EQ(match[1], match[2]);
        break;
    }
    case Effect::NoProbeAnswer:
        Registrations(sent, 3);
        // (Cut short, the second word would come back wrong: no answer at all.)
        EXPECT_EQ(master->Output().find(std::string("probe-reply ") + kUid), std::string::npos)
            << master->Output().substr(sent);
        break;
    case Effect::Registered:
        EXPECT_TRUE(WaitUntil([&] {
            return device->Output().find("login-flags 7\n", flagsCleared) != std::string::npos;
        })) << device->Output();
        break;
    case Effect::NotRegistered:
        // The silent master still logs the device's registrations.
        Registrations(sent, 3);
        EXPECT_EQ(device->Output().find("login-flags 7\n", flagsCleared), std::string::npos) << device->Output();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masters, MasterMessages,
    ::testing::Values(MasterMessage{"Notice00D", "nat-notice 00D", Effect::NatOne},
                      MasterMessage{"Notice108", "nat-notice 108", Effect::NatOne},
                      MasterMessage{"Notice117", "nat-notice 117", Effect::NatOne},
                      MasterMessage{"Notice1006", "nat-notice 1006", Effect::NatOne},
                      MasterMessage{"Notice1009", "nat-notice 1009", Effect::NatOne},
                      MasterMessage{"SecondHelloA03", "nat-notice A03", Effect::NatOne},
                      MasterMessage{"SecondHello8005", "nat-notice 8005", Effect::NatOne},
                      // Below its 16 bytes a second hello reply is dropped.
                      MasterMessage{"ShortSecondHelloA03", "nat-notice A03 15", Effect::NatKept},
                      MasterMessage{"ShortSecondHello8005", "nat-notice 8005 15", Effect::NatKept},
                      // 0x11223344 and 0xAABBCCDD come back as they went.
                      MasterMessage{"Probe", "probe 287454020 2864434397", Effect::ProbeAnswered},
                      MasterMessage{"ShortProbe", "probe 287454020 2864434397 27", Effect::NoProbeAnswer},
                      MasterMessage{"RegisteredOlderForm", "registered", Effect::Registered},
                      MasterMessage{"ShortRegisteredOlderForm", "registered 35", Effect::NotRegistered}),
    [](const ::testing::TestParamInfo<MasterMessage> &i) { return std::string(i.param.name); });

} // namespace
