// kite-master: a test master server of the KCL protocol.
//
// The server owns the sockets (UDP on each listen address, optional TCP
// listeners for the devices' fallback) and hands every message to its roles
// in turn; a role takes the commands it knows. The login role answers the
// device query, hello and registration from the script's state; the broker
// role takes viewers' pre-checks, connect requests and reports.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kcl_message.h"

// Where a message came from and how to answer it.
struct MasterPeer {
    sockaddr_in addr{};
    sockaddr_in6 addr6{}; // an IPv6 peer when its family is AF_INET6 (addr unused)
    int udpFd = -1;       // answer by UDP from this socket, or
    int tcpFd = -1;       // over this TCP connection
    // Our UDP socket on the address the message came to (for a TCP peer, the
    // one on its listener's address): each listen address is a server of its
    // own, as the masters and relays of a group are separate machines.
    int serverUdpFd = -1;
};

// What the script and the commands set.
struct MasterState {
    uint16_t vpg[3] = {1, 2, 3};
    std::vector<sockaddr_in> servers;  // the group list of query replies
    uint16_t queryReply = 0x000C;      // 0x000C, 0x1005 or 0x1008
    uint8_t version = 25;              // protocol version of the answers
    bool silent = false;
    bool registerSilent = false;       // registrations get no answer (the rest does)
    bool udpSilent = false;            // no answer by UDP (TCP still answers)
    bool refuseListen = false;         // registration replies refuse listening
    bool relay = true;                 // answer viewers' relay requests
    int relayEnd = 0;                  // non-zero: end them with 0x22E and this code
    bool probeAnswer = false;          // answer pre-checks also with 0x229 (a master)
    std::set<std::string> refused;     // UIDs answered with 0x0008
    std::map<std::string, MasterPeer> devices;  // last registration of each UID
    std::map<std::string, std::vector<uint8_t>> registrations; // its payload
    std::map<std::string, uint16_t> registrationCmds;          // and command
    std::map<std::string, uint32_t> lastSeen;                  // its time (Unix seconds)
};

class MasterServer;

class MasterRole {
public:
    virtual ~MasterRole() = default;
    // -> true when the role took the message (header and payload).
    virtual bool Handle(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from) = 0;
};

class MasterServer {
public:
    explicit MasterServer(MasterState &state) : state(state) {}
    void AddRole(std::unique_ptr<MasterRole> role) { roles_.push_back(std::move(role)); }
    // Sends a plaintext message to a peer (scrambled on the way out).
    void Send(const MasterPeer &to, uint8_t *msg, int len);
    void Dispatch(const uint8_t *msg, int len, const MasterPeer &from);
    // Prints one event line on stdout.
    void Say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    MasterState &state;

private:
    std::vector<std::unique_ptr<MasterRole>> roles_;
};

// Reads the script file into the state; -> false with a message on stderr.
bool LoadScript(const std::string &path, MasterState &state);
// Runs one command line (from stdin) against the state.
void RunCommand(MasterServer &server, const std::string &line);
std::unique_ptr<MasterRole> MakeLoginRole();
// Brokers viewers' connects to registered devices (see master_broker.cpp).
std::unique_ptr<MasterRole> MakeBrokerRole();
// Relays sessions between viewers and devices (see master_relay.cpp).
std::unique_ptr<MasterRole> MakeRelayRole();
// Sleeping devices: keep-alive packets and wake-up (see master_sleep.cpp).
std::unique_ptr<MasterRole> MakeSleepRole();

// Helpers of the roles.
std::string UidOf(const uint8_t *payload, int len);
void SockaddrBytes(const sockaddr_in &a, uint8_t out[16]);
std::string AddrText(const sockaddr_in &a);
// AddrText of an IPv4 peer; "[IPv6]:PORT" of an IPv6 one.
std::string PeerText(const MasterPeer &p);
// A message with a UID alone (0x0008, 0x000A, 0x0109, 0x010A).
int BuildUidNotice(uint8_t *out, uint16_t cmd, const std::string &uid);
