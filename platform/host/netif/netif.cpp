/*
 * Answers network interface ioctls either from the kernel or from a tree of small text files under
 * the sandbox root. netif_ioctl chooses per call: with CAMAPP_REAL_NET set to 1 the request goes
 * to a real socket, otherwise the interface directories are seeded if absent and SimIoctl reads or
 * writes their files. No interface state is kept in memory, so a change made to the files by
 * another program shows at the next request. Both ways report as ioctl does, with -1 and errno on
 * failure.
 */
#include "netif.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "root_path.h"

namespace {

bool RealNet()
{
    // Only the exact value 1 counts; unset or any other text means the simulated interfaces.
    const char *v = std::getenv("CAMAPP_REAL_NET");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

int RealIoctl(unsigned long request, struct ifreq *ifr)
{
    // The socket serves only as a handle for the ioctl. errno is saved around close, which could
    // otherwise overwrite the reason for a failure.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, request, ifr);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

std::string IfDir(const char *name) { return RootPath("/sys/class/net/") + name; }

bool ReadLine(const std::string &path, std::string &out)
{
    std::ifstream f(path);
    return static_cast<bool>(std::getline(f, out));
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text << "\n";
    return static_cast<bool>(f);
}

// <if>/ipv4 holds "address netmask broadcast".
struct Ipv4 {
    in_addr addr{}, mask{}, bcast{};
};

bool LoadIpv4(const char *name, Ipv4 &v)
{
    std::string line;
    if (!ReadLine(IfDir(name) + "/ipv4", line))
        return false;
    char a[32] = "", m[32] = "", b[32] = "";
    // One field is enough: a line with just an address leaves netmask and broadcast at zero.
    if (sscanf(line.c_str(), "%31s %31s %31s", a, m, b) < 1)
        return false;
    inet_pton(AF_INET, a, &v.addr);
    inet_pton(AF_INET, m, &v.mask);
    inet_pton(AF_INET, b, &v.bcast);
    return true;
}

bool SaveIpv4(const char *name, const Ipv4 &v)
{
    char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v.addr, a, sizeof a);
    inet_ntop(AF_INET, &v.mask, m, sizeof m);
    inet_ntop(AF_INET, &v.bcast, b, sizeof b);
    return WriteText(IfDir(name) + "/ipv4", std::string(a) + " " + m + " " + b);
}

in_addr *AddrField(unsigned long request, Ipv4 &v)
{
    switch (request) {
    case SIOCGIFADDR: case SIOCSIFADDR: return &v.addr;
    case SIOCGIFNETMASK: case SIOCSIFNETMASK: return &v.mask;
    default: return &v.bcast;
    }
}

int Fail(int err)
{
    errno = err;
    return -1;
}

int SimIoctl(unsigned long request, struct ifreq *ifr)
{
    // ifr_name may fill all IFNAMSIZ bytes without a terminator, so the copy has one byte more. A
    // name with a slash is refused below, since it becomes part of a path.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    struct stat st;
    if (name[0] == '\0' || strchr(name, '/') != nullptr || stat(IfDir(name).c_str(), &st) != 0)
        return Fail(ENODEV);

    switch (request) {
    case SIOCGIFADDR: case SIOCGIFNETMASK: case SIOCGIFBRDADDR: {
        Ipv4 v;
        if (!LoadIpv4(name, v))
            return Fail(EADDRNOTAVAIL);
        auto *sin = reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr = *AddrField(request, v);
        return 0;
    }
    case SIOCSIFADDR: case SIOCSIFNETMASK: case SIOCSIFBRDADDR: {
        Ipv4 v;
        // Loading first keeps the two values that this request does not set. The result is ignored
        // on purpose: with no file yet, the record starts from zeros.
        LoadIpv4(name, v);
        *AddrField(request, v) = reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr)->sin_addr;
        return SaveIpv4(name, v) ? 0 : Fail(EIO);
    }
    case SIOCGIFFLAGS: {
        std::string state;
        ReadLine(IfDir(name) + "/operstate", state);
        // The flags are built anew at each request; an unreadable operstate leaves the text empty
        // and so counts as down.
        ifr->ifr_flags = IFF_BROADCAST | IFF_MULTICAST;
        if (state == "up")
            ifr->ifr_flags |= IFF_UP | IFF_RUNNING;
        return 0;
    }
    case SIOCGIFHWADDR: {
        std::string text;
        unsigned b[6];
        if (!ReadLine(IfDir(name) + "/address", text) ||
            sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
            return Fail(EIO);
        ifr->ifr_hwaddr.sa_family = 1;    // ARPHRD_ETHER
        for (int i = 0; i < 6; i++)
            ifr->ifr_hwaddr.sa_data[i] = static_cast<char>(b[i]);
        return 0;
    }
    case SIOCETHTOOL: {
        auto *cmd = reinterpret_cast<ethtool_value *>(ifr->ifr_data);
        // Only the link query is simulated; its answer goes back through the structure that
        // ifr_data points to, not through ifr itself.
        if (cmd == nullptr || cmd->cmd != ETHTOOL_GLINK)
            return Fail(EOPNOTSUPP);
        std::string state;
        ReadLine(IfDir(name) + "/operstate", state);
        cmd->data = state == "up" ? 1 : 0;
        return 0;
    }
    default:
        return Fail(EOPNOTSUPP);
    }
}

// A fresh sandbox root starts with a wired interface that is up and a
// wireless one that is down, as a camera on a desk with a cable plugged in.
void SeedInterfaces()
{
    // With the real network or the real root directory, nothing may be created under /sys.
    if (RealNet() || RootDir() == "/")
        return;
    // admin, carrier and operstate follow the rule the stand-ins keep:
    // operstate is "up" while admin is up and carrier is 1.
    static const struct { const char *name, *admin, *carrier, *state, *mac; } defaults[] = {
        {"eth0", "up", "1", "up", "02:ca:00:00:00:01"},
        {"wlan0", "down", "0", "down", "02:ca:00:00:00:02"},
    };
    for (const auto &d : defaults) {
        std::string dir = IfDir(d.name);
        struct stat st;
        // An existing directory is left alone, so repeated calls do not undo later changes to its
        // files.
        if (stat(dir.c_str(), &st) == 0)
            continue;
        // EEXIST is expected from the second interface on, since both share this parent.
        if (mkdir(RootPath("/sys/class/net").c_str(), 0755) != 0 && errno != EEXIST)
            continue;
        if (mkdir(dir.c_str(), 0755) != 0)
            continue;
        WriteText(dir + "/admin", d.admin);
        WriteText(dir + "/carrier", d.carrier);
        WriteText(dir + "/operstate", d.state);
        WriteText(dir + "/address", d.mac);
    }
}

// With the root's preparation: the shell commands that read interface state
// may run before the first ioctl.
const bool g_seeded = (RootSeedAtPrepare(SeedInterfaces), true);

} // namespace

int netif_ioctl(unsigned long request, struct ifreq *ifr)
{
    if (ifr == nullptr)
        return Fail(EINVAL);
    if (RealNet())
        return RealIoctl(request, ifr);
    // Repeated at each call, so an interface directory removed since start-up comes back with its
    // defaults.
    SeedInterfaces();
    return SimIoctl(request, ifr);
}
