// Address helpers; host lookup against getent and interfaces in namespaces
// of the test's own (the real /etc/hosts and interfaces stay untouched).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kcl_netaddr.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Found beside the running test binary through /proc/self/exe, so the working directory does not
// matter. It is a separate program because the tests start it under unshare, inside namespaces
// that the test process itself does not enter.
std::string probe()
{
    return fs::read_symlink("/proc/self/exe").parent_path() / "kcl_netaddr_probe";
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(NetAddr, PutAndGetContent)
{
    netaddr a;
    ASSERT_EQ(kcl_netaddr_put_content("192.168.1.10", 0x1F90, &a), 0);
    EXPECT_EQ(a.family, NETADDR_IPV4);
    EXPECT_EQ(a.port, 0x1F90);
    // Four bytes are listed, so the other twelve are zero. Comparing all 16 checks that an IPv4
    // address sits at the front and that the rest is cleared, although a started uninitialised.
    const uint8_t expect[16] = {0xC0, 0xA8, 0x01, 0x0A};
    EXPECT_EQ(memcmp(a.address, expect, 16), 0);
    char text[64];
    uint16_t port = 0;
    uint8_t family = 9;
    ASSERT_EQ(kcl_netaddr_get_content(&a, sizeof text, text, &port, &family), 0);
    EXPECT_STREQ(text, "192.168.1.10");
    EXPECT_EQ(port, 0x1F90);
    EXPECT_EQ(family, 0);

    ASSERT_EQ(kcl_netaddr_put_content("::1", 7, &a), 0);
    EXPECT_EQ(a.family, NETADDR_IPV6);
    // Port and family may be null when just the text is wanted. IPv6 text comes out as eight
    // groups of four digits, without the "::" short form.
    ASSERT_EQ(kcl_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "0000:0000:0000:0000:0000:0000:0000:0001");
    ASSERT_EQ(kcl_netaddr_put_content("fd00:ab::12:3456", 7, &a), 0);
    kcl_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr);
    EXPECT_STREQ(text, "fd00:00ab:0000:0000:0000:0000:0012:3456");

    EXPECT_EQ(kcl_netaddr_put_content("localhost", 1, &a), -46) << "no name lookup";
    EXPECT_EQ(kcl_netaddr_put_content("300.1.1.1", 1, &a), -46);
    a.family = 2;
    EXPECT_EQ(kcl_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr), -46);
    EXPECT_EQ(kcl_netaddr_get_content(nullptr, sizeof text, text, nullptr, nullptr), -46);
}

TEST(NetAddr, EqualityShortFormAndConversions)
{
    netaddr a, b;
    kcl_netaddr_put_content("10.0.0.1", 5, &a);
    kcl_netaddr_put_content("10.0.0.1", 5, &b);
    b.family = 1;
    EXPECT_TRUE(kcl_netaddr_equal(&a, &b)) << "family not compared";
    b.port = 6;
    EXPECT_FALSE(kcl_netaddr_equal(&a, &b));
    uint8_t s[16];
    kcl_netaddr_to_short(&a, s);
    // Bytes 2 and 3 hold port 5 with the low byte first, bytes 4 to 7 the address, and the rest is
    // zero: the offsets of a Linux sockaddr_in, with its family field left at 0.
    const uint8_t expect[16] = {0, 0, 5, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(s, expect, 16), 0);

    struct sockaddr_in sin;
    make_ipv4_sockaddr(&sin, "172.16.5.4", htons(99));
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_port, htons(99));
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0xAC100504u);
    make_ipv4_sockaddr(&sin, "bogus", 0);
    EXPECT_EQ(sin.sin_addr.s_addr, 0xFFFFFFFFu);
    make_ipv4_sockaddr(&sin, "127.0.0.1", htons(4321));
    char text[16];
    EXPECT_EQ(kcl_sockaddr_to_ip_string(&sin, sizeof text, text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(kcl_sockaddr_to_ip_string(nullptr, sizeof text, text), -1);
    ASSERT_EQ(kcl_sockaddr_to_ip_addr(&sin, 0, &a), 0);
    EXPECT_EQ(a.family, NETADDR_IPV4);
    // The port is kept in network order, not converted. A netaddr therefore carries whichever
    // order its source used: put_content kept 0x1F90 as passed, while this call keeps htons(4321).
    EXPECT_EQ(a.port, htons(4321));
    EXPECT_EQ(a.address[0], 127);
    EXPECT_EQ(kcl_convert_to_IPv4_addr("1.2.3.4"), 0);
    EXPECT_STREQ(ipAddrInt2Str(htonl(0x01020304)), "1.2.3.4");
}

// NAT64 addresses by their text (as a socket prints a sender, or as this
// layer prints a netaddr), and the IPv6 form of an IPv4 server behind the
// translator.
struct Nat64TextCase {
    const char *name;
    const char *text;
    bool nat64;
};

class Nat64Text : public ::testing::TestWithParam<Nat64TextCase> {};

TEST_P(Nat64Text, HoldsAColonAndTheWellKnownPrefix) { EXPECT_EQ(kcl_is_nat64_text(GetParam().text), GetParam().nat64); }

// The prefix has to be recognised both as "64:ff9b" and padded as "0064:ff9b", and a third group
// of 1 still counts. The IPv4 case contains 64 but no colon, and a null text is answered with
// false.
INSTANTIATE_TEST_SUITE_P(Senders, Nat64Text,
                         ::testing::Values(Nat64TextCase{"ShortForm", "64:ff9b::a4e:1", true},
                                           Nat64TextCase{"LongForm", "0064:ff9b:0000:0000:0000:0000:0a4e:0001", true},
                                           Nat64TextCase{"LocalUsePrefix", "64:ff9b:1::a4e:1", true},
                                           Nat64TextCase{"OtherIpv6", "fd00:78::1", false},
                                           Nat64TextCase{"Ipv4MappedIpv6", "::ffff:10.78.0.1", false},
                                           Nat64TextCase{"Ipv4", "10.64.255.155", false},
                                           Nat64TextCase{"Null", nullptr, false}),
                         [](const ::testing::TestParamInfo<Nat64TextCase> &i) { return std::string(i.param.name); });

TEST(NetAddr, Nat64FormPutsTheIpv4AddressAfterThePrefix)
{
    const uint8_t prefix[12] = {0x00, 0x64, 0xFF, 0x9B};
    struct sockaddr_in sin;
    make_ipv4_sockaddr(&sin, "192.0.2.33", htons(10240));
    netaddr a;
    // Filled with 0xEE first, so a byte the call fails to write, such as the zeros between prefix
    // and address, breaks the comparison.
    memset(&a, 0xEE, sizeof a);
    ASSERT_EQ(kcl_netaddr_nat64(prefix, &sin, &a), 0);
    EXPECT_EQ(a.family, NETADDR_IPV6);
    EXPECT_EQ(a.port, htons(10240));
    const uint8_t expect[16] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x02, 0x21};
    EXPECT_EQ(memcmp(a.address, expect, 16), 0);
    char text[64];
    ASSERT_EQ(kcl_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "0064:ff9b:0000:0000:0000:0000:c000:0221");
    EXPECT_EQ(kcl_netaddr_nat64(nullptr, &sin, &a), -1);
    EXPECT_EQ(kcl_netaddr_nat64(prefix, nullptr, &a), -1);
}

// The comparison runs in a private mount namespace whose /etc/hosts is a
// file of the test's own.
class HostLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kcl-hosts-XXXXXX";
        dir = mkdtemp(tmpl);
        // kite-b repeats one address, and kite-c lists .43 before .42 so that the order shows. The
        // temporary stream closes at the end of the statement, so the file is complete before it
        // gets mounted.
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n"
                                         "10.20.30.40 kite-a.test\n"
                                         "10.20.30.41 kite-b.test\n"
                                         "10.20.30.41 kite-b.test\n"
                                         "fd00::1:2 kite-b.test\n"
                                         "10.20.30.43 kite-c.test\n"
                                         "10.20.30.42 kite-c.test\n"
                                         "fd00::42 kite-v6.test\n";
        int st = -1;
        RunCapture("unshare -m true 2>&1", &st);
        if (st != 0)
            GTEST_SKIP() << "no mount namespaces here";
    }
    // Also runs after a skipped SetUp, so the directory does not stay behind.
    void TearDown() override { fs::remove_all(dir); }

    // getent's addresses (STREAM lines, first appearance) and ours, per family.
    void compare(const std::string &name)
    {
        // One shell runs both commands after the mount, so getent and the probe read the same
        // hosts file. The "-- status" line between them carries getent's exit status and marks
        // where the probe's output starts.
        std::string out = RunCapture("unshare -m sh -c 'mount --bind " + dir + "/hosts /etc/hosts && "
                                     "getent ahosts " + name + "; echo \"-- $?\"; " + probe() + " lookup " + name +
                                     "' 2>&1");
        std::vector<std::string> getent4, getent6, ours4, ours6;
        bool inProbe = false;
        // rc starts at 1, so a probe that prints no rc line matches neither success nor the -2
        // expected for a failed lookup.
        int getentStatus = -1, rc = 1;
        for (const auto &l : lines(out)) {
            std::istringstream ls(l);
            std::string a, b;
            ls >> a >> b;
            if (a == "--") {
                inProbe = true;
                getentStatus = std::stoi(b);
            } else if (!inProbe && b == "STREAM") {
                // getent may shorten IPv6, as in fd00::42, while the probe prints all eight
                // groups. A trip through netaddr brings getent's text to the same form.
                netaddr n;
                ASSERT_EQ(kcl_netaddr_put_content(a.c_str(), 0, &n), 0) << a;
                char text[64];
                kcl_netaddr_get_content(&n, sizeof text, text, nullptr, nullptr);
                auto &list = n.family == NETADDR_IPV4 ? getent4 : getent6;
                if (std::find(list.begin(), list.end(), text) == list.end())
                    list.push_back(text);
            } else if (inProbe && a == "rc") {
                rc = std::stoi(b);
            } else if (inProbe && (a == "v4" || a == "v6")) {
                (a == "v4" ? ours4 : ours6).push_back(b);
            }
        }
        ASSERT_TRUE(inProbe) << out;
        // Success is compared with success and not code with code: for an unknown name getent
        // exits with 2, while the probe reports -2.
        EXPECT_EQ(rc == 0, getentStatus == 0) << name << "\n" << out;
        EXPECT_EQ(ours4, getent4) << name << "\n" << out;
        EXPECT_EQ(ours6, getent6) << name << "\n" << out;
        if (getentStatus != 0) {
            EXPECT_EQ(rc, -2);
        }
    }

    std::string dir;
};

TEST_F(HostLookup, AgreesWithGetentAhosts)
{
    for (const char *name : {"kite-a.test", "kite-b.test", "kite-c.test", "kite-v6.test", "localhost",
                             "10.20.30.40", "missing.test"})
        compare(name);
}

TEST_F(HostLookup, DuplicateAddressGivesOneNode)
{
    std::string out = RunCapture("unshare -m sh -c 'mount --bind " + dir + "/hosts /etc/hosts && " + probe() +
                                 " lookup kite-b.test'");
    EXPECT_EQ(out, "rc 0\nv4 10.20.30.41\nv6 fd00:0000:0000:0000:0000:0000:0001:0002\n");
}

TEST(HostLookupLocal, ListsOnlyWhatWasAskedFor)
{
    KclHostList *v4 = nullptr;
    ASSERT_EQ(kcl_lookup_host("127.0.0.1", &v4, nullptr), 0);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->count, 1);
    // The single node points to itself, so a walk over the list has to end by count or on coming
    // back to head; there is no null next to stop at.
    EXPECT_EQ(v4->head->next, v4->head) << "circular";
    EXPECT_EQ(v4->head->addr.port, 0);
    EXPECT_EQ(kcl_free_host_list(v4), 0);
    EXPECT_EQ(kcl_free_host_list(nullptr), -1);
    // The non-null start value shows that a failed lookup resets the pointer. The .invalid domain
    // is reserved and does not resolve.
    KclHostList *v6 = reinterpret_cast<KclHostList *>(1);
    EXPECT_EQ(kcl_lookup_host("no-such-host.invalid", nullptr, &v6), -2);
    EXPECT_EQ(v6, nullptr);
}

// Interfaces of a network namespace of the test's own: a veth pair.
std::string inNetns(const std::string &setup, const std::string &mode)
{
    // setup is joined directly to the probe's path, so it must be empty or end in "&& ". With
    // stderr merged in, the message of a failing ip command appears in the compared output.
    return RunCapture("unshare -n sh -c 'ip link set lo up && " + setup + probe() + " " + mode + "' 2>&1");
}

bool netnsUsable()
{
    // Tries the same kind of link the tests need, so missing privileges, a missing ip tool or
    // missing veth support all lead to a skip. The pair vanishes with its namespace.
    int st = -1;
    RunCapture("unshare -n ip link add v0 type veth peer name v1 2>&1", &st);
    return st == 0;
}

// v1 is brought up because a veth end has carrier only while its peer is up too.
const char kVeth[] = "ip link add v0 type veth peer name v1 && ip link set v0 address 02:11:22:aa:bb:cc && "
                     "ip addr add 10.9.8.7/24 dev v0 && ip link set v1 up && ip link set v0 up && "
                     "ip link add v2 type veth peer name v3 && ip addr add 10.1.0.1/16 dev v2 && ";

TEST(Interfaces, LoopbackOnlyGivesNothing)
{
    if (!netnsUsable())
        GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(inNetns("", "ifinfo"), "count 0\n");
}

TEST(Interfaces, UpInterfacesWithIPv4AreListed)
{
    if (!netnsUsable())
        GTEST_SKIP() << "no network namespaces here";
    // v2 has an address but is down; v1 is up without an address.
    EXPECT_EQ(inNetns(kVeth, "ifinfo"), "count 1\n10.9.8.7 255.255.255.0 02:11:22:AA:BB:CC\n");
}

TEST(Interfaces, BroadcastReachesTheSubnet)
{
    if (!netnsUsable())
        GTEST_SKIP() << "no network namespaces here";
    std::string out = inNetns(kVeth, "broadcast");
    // Searching for parts of the output leaves open the order of the two lines and whatever
    // follows the sender's address.
    EXPECT_NE(out.find("sent 200 count 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("got 0x0602 from 10.9.8.7"), std::string::npos) << out;
}

}  // namespace
