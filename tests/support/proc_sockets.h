// The sockets a process holds, as its network namespace's socket tables
// show them (the tests that look for the ports a program opened).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ProcSocket {
    bool tcp;
    std::string address, peer; // dotted IPv4 ("0.0.0.0" for the wildcard) of either end
    uint16_t port, peerPort;
    std::string state;
};

// The IPv4 and TCP or UDP sockets of process pid (IPv6 ones that reach
// IPv4 included): its descriptors' socket inodes looked up in the socket
// tables of its network namespace.
std::vector<ProcSocket> Sockets(pid_t pid);
