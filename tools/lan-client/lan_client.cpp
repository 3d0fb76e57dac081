// lan-client: speaks the camera's LAN protocol as the maker's PC tool does.
//
//   lan-client search [--to ADDR] [--wait S]        search; one "device ..." line per reply
//   lan-client listen [--count N] [--wait S]        print broadcasts of the cameras
//   lan-client time --set "YYYY-MM-DD HH:MM:SS" [--display 12|24] [--date-format N] [--to ADDR]
//   lan-client setnet --mac MAC [--ip A] [--mask A] [--gateway A] [--dns A] [--dhcp 0|1]
//                     [--wired 0|1] [--ssid S] [--pass P] [--to ADDR]
//   lan-client get-time|get-net|get-device|get-rssi --to ADDR
//
// Discovery requests go to ADDR (default 255.255.255.255) port 32520 and their
// answers come back as broadcasts to port 32521; settings requests go to ADDR
// port 32540 and are answered at port 32541. Output is one line of key=value
// fields per message; the exit status is 0 when an answer came (and said
// done), 1 otherwise.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "le_bytes.h"

namespace {

constexpr uint16_t kDiscoveryPort = 32520, kSettingsPort = 32540, kBroadcastPort = 32521, kReplyPort = 32541;
constexpr size_t kHead = 32;

std::map<std::string, std::string> gOpt;

std::string Opt(const std::string &name, const std::string &def = "")
{
    auto it = gOpt.find(name);
    return it == gOpt.end() ? def : it->second;
}
int OptInt(const std::string &name, int def) { return gOpt.count(name) ? atoi(gOpt[name].c_str()) : def; }

struct Head {
    uint32_t head, cmd, len, flag, resv1, resv2;
    uint64_t stamp;
};

Head GetHead(const uint8_t *p, size_t n)
{
    LeReader r(p, n);
    Head h{};
    h.head = r.u32(), h.cmd = r.u32(), h.len = r.u32(), h.flag = r.u32();
    h.resv1 = r.u32(), h.resv2 = r.u32(), h.stamp = r.u64();
    return h;
}

void PutHead(LeWriter &w, uint32_t cmd, uint32_t len, uint32_t flag, uint64_t stamp)
{
    w.u32(1).u32(cmd).u32(len).u32(flag).u32(0).u32(0).u64(stamp);
}

int Socket(uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("lan-client: bind");
        exit(2);
    }
    return s;
}

void Send(int s, const uint8_t *p, size_t n, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, Opt("to", "255.255.255.255").c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "lan-client: bad --to address\n");
        exit(2);
    }
    if (sendto(s, p, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        perror("lan-client: sendto");
        exit(2);
    }
}

// Receives datagrams until the deadline; fn returns true to stop.
template <class Fn>
void Receive(int s, int waitMs, Fn fn)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    uint8_t buf[2048];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n >= 0 && fn(buf, size_t(n)))
            return;
    }
}

std::string Text(LeReader &r, size_t n)
{
    char s[64] = {};
    r.text(s, sizeof s, n);
    return s;
}

void PrintDeviceInfo(LeReader &r)
{
    uint32_t type = r.u32(), code = r.u32();
    std::string name = Text(r, 32);
    uint32_t net = r.u32();
    r.skip(4);
    std::string sw = Text(r, 32), hw = Text(r, 32), uid = Text(r, 24);
    r.skip(4);
    std::string login = Text(r, 20), pwd = Text(r, 20);
    printf(" type=%u model=%u name=%s nettype=%u sw=%s hw=%s uid=%s login=%s pwd=%s", type, code, name.c_str(), net,
           sw.c_str(), hw.c_str(), uid.c_str(), login.c_str(), pwd.c_str());
}

void PrintNetInfo(LeReader &r)
{
    uint32_t type = r.u32(), port = r.u32();
    std::string mac = Text(r, 20), ip = Text(r, 16), mask = Text(r, 16), gw = Text(r, 16), dns = Text(r, 16);
    r.skip(16);
    unsigned dhcp = r.u8();
    r.skip(2);
    std::string ssid = Text(r, 32), pass = Text(r, 32);
    unsigned mode = r.u8();
    r.skip(4);
    printf(" wired=%u port=%u mac=%s ip=%s mask=%s gateway=%s dns=%s dhcp=%u ssid=%s pass=%s wifimode=%u", type, port,
           mac.c_str(), ip.c_str(), mask.c_str(), gw.c_str(), dns.c_str(), dhcp, ssid.c_str(), pass.c_str(), mode);
}

// One broadcast as a line; false for a message that is not a camera's.
bool PrintBroadcast(const uint8_t *p, size_t n)
{
    Head h = GetHead(p, n);
    LeReader r(p, n);
    r.skip(kHead);
    switch (h.cmd) {
    case 13: {
        unsigned type = r.u8(), ev = r.u8(), sens = r.u8();
        printf("alarm head=%u type=%u event=%u sensitivity=%u\n", h.head, type, ev, sens);
        break;
    }
    case 8: printf("rssi head=%u signal=%u\n", h.head, r.u32()); break;
    case 20: printf("link head=%u wired=%u\n", h.head, r.u32()); break;
    case 21: printf("time-request head=%u\n", h.head); break;
    default: return false;
    }
    fflush(stdout);
    return true;
}

uint64_t Stamp() { return uint64_t(std::chrono::system_clock::now().time_since_epoch().count()); }

int Search()
{
    int s = Socket(kBroadcastPort);
    uint8_t req[kHead];
    LeWriter w(req, sizeof req);
    PutHead(w, 1, 0, 0, Stamp());
    Send(s, req, sizeof req, kDiscoveryPort);
    int found = 0;
    Receive(s, OptInt("wait", 2) * 1000, [&](const uint8_t *p, size_t n) {
        Head h = GetHead(p, n);
        if (h.cmd != 1 || h.head != 1)
            return false;
        LeReader r(p, n);
        r.skip(kHead);
        printf("device len=%zu stamp=%llu", n, static_cast<unsigned long long>(h.stamp));
        PrintDeviceInfo(r);
        PrintNetInfo(r);
        printf(" sd=%u total=%u free=%u state=%u\n", r.u32(), r.u32(), r.u32(), r.u32());
        found++;
        return false;
    });
    return found > 0 ? 0 : 1;
}

int Listen()
{
    int s = Socket(kBroadcastPort);
    int count = OptInt("count", 0), seen = 0;
    Receive(s, OptInt("wait", 10) * 1000, [&](const uint8_t *p, size_t n) {
        if (PrintBroadcast(p, n))
            seen++;
        return count > 0 && seen >= count;
    });
    return seen > 0 ? 0 : 1;
}

// Waits for the acknowledgement of cmd with the request's stamp on socket s.
int WaitAck(int s, uint32_t cmd, uint64_t stamp)
{
    int rc = 1;
    Receive(s, OptInt("wait", 3) * 1000, [&](const uint8_t *p, size_t n) {
        Head h = GetHead(p, n);
        if (h.cmd != cmd || h.stamp != stamp)
            return false;
        printf("ack cmd=%u flag=%u\n", h.cmd, h.flag);
        rc = h.flag == 1 ? 0 : 1;
        return true;
    });
    return rc;
}

int Time()
{
    int y, mo, d, h, mi, sec;
    if (sscanf(Opt("set").c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) {
        fprintf(stderr, "lan-client: time needs --set \"YYYY-MM-DD HH:MM:SS\"\n");
        return 2;
    }
    int s = Socket(kBroadcastPort);
    uint8_t req[kHead + 36];
    LeWriter w(req, sizeof req);
    const uint64_t stamp = Stamp();
    PutHead(w, 3, 36, 0, stamp);
    w.u32(0);
    for (int v : {y, mo, d, h, mi, sec, OptInt("display", 24), OptInt("date-format", 0)})
        w.u32(uint32_t(v));
    Send(s, req, sizeof req, kDiscoveryPort);
    return WaitAck(s, 3, stamp);
}

int SetNet()
{
    int s = Socket(kBroadcastPort);
    uint8_t req[kHead + 180];
    LeWriter w(req, sizeof req);
    const uint64_t stamp = Stamp();
    const int wired = OptInt("wired", 1);
    PutHead(w, 5, 180, 0, stamp);
    w.u32(uint32_t(wired)).u32(kSettingsPort);
    w.text(Opt("mac").c_str(), 20).text(Opt("ip").c_str(), 16).text(Opt("mask").c_str(), 16);
    w.text(Opt("gateway").c_str(), 16).text(Opt("dns").c_str(), 16).zeros(16);
    w.u8(uint8_t(OptInt("dhcp", 0))).u8(uint8_t(wired)).u8(0);
    w.text(Opt("ssid").c_str(), 32).text(Opt("pass").c_str(), 32).zeros(5);
    Send(s, req, sizeof req, kDiscoveryPort);
    return WaitAck(s, 5, stamp);
}

int Get(uint32_t cmd)
{
    int s = Socket(kReplyPort);
    uint8_t req[kHead];
    LeWriter w(req, sizeof req);
    const uint64_t stamp = Stamp();
    PutHead(w, cmd, 0, 0, stamp);
    Send(s, req, sizeof req, kSettingsPort);
    int rc = 1;
    Receive(s, OptInt("wait", 3) * 1000, [&](const uint8_t *p, size_t n) {
        Head h = GetHead(p, n);
        if (h.cmd != cmd || h.stamp != stamp)
            return false;
        LeReader r(p, n);
        r.skip(kHead);
        printf("reply cmd=%u len=%u flag=%u", h.cmd, h.len, h.flag);
        if (cmd == 2) {
            int32_t v[8];
            for (int32_t &x : v)
                x = int32_t(r.u32());
            printf(" zone=%d time=%04d-%02d-%02d %02d:%02d:%02d timeformat=%d", v[0], v[1] + 1900, v[2] + 1, v[3], v[4],
                   v[5], v[6], v[7]);
        } else if (cmd == 4) {
            PrintNetInfo(r);
        } else if (cmd == 6) {
            PrintDeviceInfo(r);
        } else if (cmd == 8) {
            printf(" signal=%u", r.u32());
        }
        printf("\n");
        rc = h.flag == 1 ? 0 : 1;
        return true;
    });
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr,
                "usage: lan-client search|listen|time|setnet|get-time|get-net|get-device|get-rssi [--opt v]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0) {
            fprintf(stderr, "lan-client: unexpected %s\n", argv[i]);
            return 2;
        }
        gOpt[argv[i] + 2] = argv[i + 1];
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argv[1];
    static const std::map<std::string, uint32_t> kGets = {
        {"get-time", 2}, {"get-net", 4}, {"get-device", 6}, {"get-rssi", 8}};
    if (cmd == "search")
        return Search();
    if (cmd == "listen")
        return Listen();
    if (cmd == "time")
        return Time();
    if (cmd == "setnet")
        return SetNet();
    if (kGets.count(cmd))
        return Get(kGets.at(cmd));
    fprintf(stderr, "lan-client: unknown command %s\n", cmd.c_str());
    return 2;
}
