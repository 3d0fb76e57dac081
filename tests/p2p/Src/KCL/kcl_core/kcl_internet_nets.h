// The internet of the P2P road tests: a device behind NAT router A, a viewer
// behind NAT router B, and an "internet" between them (a documentation
// range, which the stack does not count as local) where kite-master serves
// on 198.51.100.1 and .2. The device's namespace resolves the device masters
// of the test realm (kite.test), the viewer's the viewer masters, to .1.
// Each router masquerades with nftables and drops unsolicited inbound
// traffic, so only punched holes let the two ends reach each other.
#pragma once
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kcl_netns_fixture.h"

class InternetNets {
public:
    // Namespaces named `prefix`-d (device), -ra, -i (internet), -rb, -v
    // (viewer). -> "" when made, else what the commands printed.
    std::string Make(const std::string &prefix)
    {
        prefix_ = prefix;
        for (const char *n : {"d", "ra", "i", "rb", "v"})
            names_.push_back(prefix + "-" + n);
        std::string D = ns("d"), RA = ns("ra"), I = ns("i"), RB = ns("rb"), V = ns("v");
        std::string script = "set -e\n";
        for (const std::string &n : names_)
            script += "ip netns add " + n + "; ip -n " + n + " link set lo up\n";
        script += "ip -n " + I + " link add br0 type bridge; ip -n " + I + " link set br0 up\n";
        script +=
            "ip -n " + I + " addr add 198.51.100.1/24 dev br0; ip -n " + I + " addr add 198.51.100.2/24 dev br0\n";
        script += side(D, RA, I, "192.168.10", "198.51.100.11", "pa");
        script += side(V, RB, I, "192.168.20", "198.51.100.12", "pb");
        for (const std::string &n : {D, V})
            script += "mkdir -p /etc/netns/" + n + "\n";
        int st = -1;
        std::string out = RunCapture("bash -c '" + script + "' 2>&1", &st);
        if (st != 0)
            return out.empty() ? "namespace set-up failed" : out;
        std::ofstream("/etc/netns/" + D + "/hosts") << "198.51.100.1 all-d-master-kite.test\n";
        std::ofstream("/etc/netns/" + V + "/hosts") << "198.51.100.1 all-c-master-kite.test\n";
        return "";
    }

    // Ends every process left in the namespaces and removes them with their files.
    void Remove()
    {
        std::string cmd;
        for (const std::string &n : names_)
            cmd += "ip netns pids " + n + " | xargs -r kill -9; ";
        for (const std::string &n : names_)
            cmd += "ip netns del " + n + "; rm -rf /etc/netns/" + n + "; ";
        RunCapture(cmd);
        names_.clear();
    }

    std::string ns(const char *n) const { return prefix_ + "-" + n; }

    // The router's NAT: masquerade towards the internet (port-keeping, or a
    // new port per destination with random-fully) and no unsolicited inbound;
    // `extra` are forward rules before the others. -> "" when set, else what
    // nft printed.
    std::string Nat(const std::string &router, bool portChanging, const std::string &extra = "") const
    {
        std::string file = "/tmp/" + router + ".nft";
        std::ofstream(file) << "flush ruleset\n"
                               "table ip nat {\n"
                               "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade"
                            << (portChanging ? " fully-random" : "")
                            << "; }\n"
                               "}\n"
                               "table ip filter {\n"
                               "  chain inbound { type filter hook forward priority filter; policy drop;\n"
                            << extra
                            << "    ct state established,related accept; iifname \"lan\" accept; }\n"
                               // Also towards the router itself: an unsolicited datagram
                               // taken there would hold the tuple its own host needs.
                               "  chain local { type filter hook input priority filter; policy drop;\n"
                               "    ct state established,related accept; iifname { \"lan\", \"lo\" } accept; }\n"
                               "}\n";
        int st = -1;
        std::string out = RunCapture("ip netns exec " + router + " nft -f " + file + " 2>&1", &st);
        unlink(file.c_str());
        return st == 0 ? "" : (out.empty() ? "nft failed" : out);
    }

private:
    // A host behind its router: LAN net.0/24 (router .1, host .2) and the
    // router's public address on the internet's bridge (port `port`).
    static std::string side(const std::string &host, const std::string &router, const std::string &inet,
                            const std::string &net, const std::string &wan, const std::string &port)
    {
        return "ip -n " + host + " link add eth0 type veth peer name lan netns " + router + "\n" + "ip -n " + host +
               " addr add " + net + ".2/24 dev eth0; ip -n " + host + " link set eth0 up\n" + "ip -n " + host +
               " route add default via " + net + ".1\n" + "ip -n " + router + " addr add " + net +
               ".1/24 dev lan; ip -n " + router + " link set lan up\n" + "ip -n " + router +
               " link add wan type veth peer name " + port + " netns " + inet + "\n" + "ip -n " + router +
               " addr add " + wan + "/24 dev wan; ip -n " + router + " link set wan up\n" + "ip -n " + inet +
               " link set dev " + port + " master br0 up\n" + "ip netns exec " + router +
               " sysctl -qw net.ipv4.ip_forward=1\n";
    }

    std::string prefix_;
    std::vector<std::string> names_;
};
