/*
 * Finds a process's sockets by joining two views of /proc. The links under its fd directory give
 * the inodes of the sockets it holds, and the udp and tcp tables under its net directory give the
 * addresses, ports and state for each inode. The tables cover the whole namespace, so the inode
 * set is what keeps other processes' sockets out.
 */
#include "proc_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "test_support.h"

namespace {

// The IPv4 text of /proc/net's hex form of an address (network order as the
// host stores it), or "" for one that is no IPv4 address.
std::string ProcAddress(const std::string &hex)
{
    if (hex.size() == 8) {
        in_addr a{};
        // The hex is the raw address read as a host integer, so it goes into s_addr without htonl:
        // on a little-endian machine "0100007F" becomes 127.0.0.1.
        a.s_addr = uint32_t(std::stoul(hex, nullptr, 16));
        return inet_ntoa(a);
    }
    // IPv6: the wildcard (reached by IPv4 too) and IPv4-mapped addresses.
    if (hex == std::string(32, '0'))
        return "0.0.0.0";
    if (hex.size() == 32 && hex.substr(0, 16) == std::string(16, '0') && hex.substr(16, 8) == "0000FFFF")
        return ProcAddress(hex.substr(24));
    return "";
}

} // namespace

std::vector<ProcSocket> Sockets(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    // With ec, a process that is gone or not readable gives an empty loop instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        // "socket:[12345]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves "12345".
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<ProcSocket> out;
    for (const char *table : {"udp", "udp6", "tcp", "tcp6"}) {
        std::istringstream lines(ReadFile(proc + "/net/" + table));
        std::string line;
        // The first line of each table holds column titles.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const size_t colon = local.find(':'), peerColon = remote.find(':');
            if (inodes.count(inode) == 0 || colon == std::string::npos || peerColon == std::string::npos)
                continue;
            // Ports are plain hex, so "1F90" is 8080.
            out.push_back({table[0] == 't', ProcAddress(local.substr(0, colon)),
                           ProcAddress(remote.substr(0, peerColon)),
                           uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16)),
                           uint16_t(std::stoul(remote.substr(peerColon + 1), nullptr, 16)), state});
        }
    }
    return out;
}
