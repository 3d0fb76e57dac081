// lan-client: speaks the camera's LAN protocol as the maker's PC tool does.
//
//   lan-client search [--to ADDR] [--wait S]        search; one "device ..." line per reply
//                     [--count N]                   stop once N cameras answered
//                     [--pad N] [--len L] [--bytes B]  N zero bytes after the header, a Len
//                     of L (default 0), only the first B bytes sent
//   lan-client listen [--count N] [--wait S]        print broadcasts of the cameras
//   lan-client time --set "YYYY-MM-DD HH:MM:SS" [--display 12|24] [--date-format N] [--to ADDR]
//   lan-client setnet --mac MAC [--ip A] [--mask A] [--gateway A] [--dns A] [--dhcp 0|1]
//                     [--wired 0|1] [--ssid S] [--pass P] [--to ADDR]
//   lan-client get-time|get-net|get-device|get-rssi --to ADDR
//   lan-client <settings command> --to ADDR [--field value]...
//                     every other settings-port command by name (see kCommands:
//                     get-osd, set-osd --name N, get-color --channel C, ...);
//                     fields not given are sent as 0, replies print each field
//   lan-client commands                             lists them with their fields
//   lan-client talk --to ADDR --file F [--frame N]  plays F (G.711 A-law) on the
//                     camera's speaker as a recorder's talk-back does: frames of
//                     N bytes (default 320, at most 1000) paced in media time
//   lan-client upload --to ADDR --file F [--version V] [--chunk N] [--md5 HEX]
//                     [--repeat K] [--stop-after K] [--oversize K]
//                     uploads a firmware (or, with "LOGO" in V, logo) package in
//                     chunks; K names a chunk (1 = first data chunk) to send twice,
//                     to stop before, or to announce as longer than it is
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
#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_md5.h"
#include "le_bytes.h"
#include "tool_cli.h"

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
    // As other tools send it: N bytes after the header, a Len of L, or only
    // the first B bytes of the datagram.
    const size_t pad = size_t(std::max(0, OptInt("pad", 0)));
    std::vector<uint8_t> req(kHead + pad, 0);
    LeWriter w(req.data(), kHead);
    PutHead(w, 1, uint32_t(OptInt("len", 0)), 0, Stamp());
    if (gOpt.count("bytes"))
        req.resize(std::min(req.size(), size_t(std::max(0, OptInt("bytes", 0)))));
    Send(s, req.data(), req.size(), kDiscoveryPort);
    const int count = OptInt("count", 0);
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
        // One read per statement: the order of a call's arguments is unspecified.
        const uint32_t sd = r.u32(), total = r.u32(), free = r.u32(), state = r.u32();
        printf(" sd=%u total=%u free=%u state=%u\n", sd, total, free, state);
        found++;
        return count > 0 && found >= count;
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

// A field of a settings request or reply at its offset in the whole message:
// b u8, h u16, w u32, i int32, f float32, s text of size bytes, x bytes as hex.
struct Field {
    const char *name;
    char type;
    uint16_t off;
    uint16_t size = 0;
};

struct Command {
    const char *name;
    uint32_t code;
    uint32_t replyCode; // 0: no reply
    uint16_t reqLen;
    std::vector<Field> req;
    std::vector<Field> reply;
};

// The five privacy covers of the shelter commands.
// Blocks a get command answers with and its set command sends back.
const std::vector<Field> kAlarmSound = {{"type", 'b', 32},  {"level", 'b', 33},  {"manual", 'b', 34},
                                        {"night", 'b', 35}, {"volume", 'b', 36}, {"light", 'b', 37}};
const std::vector<Field> kOsdPos = {{"logo", 'b', 33},   {"time", 'b', 34},   {"name", 'b', 35},  {"time-x", 'f', 36},
                                    {"time-y", 'f', 40}, {"name-x", 'f', 44}, {"name-y", 'f', 48}};

std::vector<Field> ShelterFields()
{
    static std::vector<std::string> names;
    std::vector<Field> f = {{"enable", 'b', 32}, {"channel", 'b', 33}};
    if (names.empty())
        for (int i = 0; i < 5; i++)
            for (const char *k : {"x", "y", "w", "h", "c"})
                names.push_back("r" + std::to_string(i) + k);
    for (int i = 0; i < 25; i++)
        f.push_back({names[size_t(i)].c_str(), i % 5 == 4 ? 'w' : 'f', uint16_t(36 + 4 * i)});
    return f;
}

const std::vector<Command> &Commands()
{
    static const std::vector<Command> kCommands = {
        // The device block of the search reply; the camera acknowledges it
        // and keeps its identity.
        {"set-device",
         7,
         7,
         212,
         {{"type", 'w', 32}, {"name", 's', 40, 32}, {"login", 's', 172, 20}, {"pwd", 's', 192, 20}},
         {}},
        {"get-osd", 9, 9, 32, {}, {{"name", 's', 68, 32}}},
        {"set-osd", 10, 10, 100, {{"name", 's', 68, 32}}, {}},
        {"get-color",
         11,
         11,
         32,
         {{"channel", 'w', 12}},
         {{"channel", 'w', 36},
          {"hue", 'i', 44},
          {"saturation", 'i', 48},
          {"contrast", 'i', 52},
          {"brightness", 'i', 56},
          {"format", 'w', 64}}},
        {"set-color",
         12,
         12,
         100,
         {{"hue", 'i', 44}, {"saturation", 'i', 48}, {"contrast", 'i', 52}, {"brightness", 'i', 56}},
         {}},
        {"get-motion",
         13,
         13,
         32,
         {},
         {{"enable", 'b', 32}, {"level", 'b', 33}, {"width", 'h', 34}, {"height", 'h', 36}, {"grid", 'x', 38, 216}}},
        {"set-motion",
         14,
         14,
         254,
         {{"enable", 'b', 32}, {"level", 'b', 33}, {"width", 'h', 34}, {"height", 'h', 36}, {"grid", 'x', 38, 216}},
         {}},
        {"get-video",
         15,
         15,
         32,
         {},
         {{"fps", 'w', 32},
          {"bitrate", 'w', 36},
          {"gop", 'w', 40},
          {"codec", 'w', 44},
          {"url", 's', 48, 40},
          {"sub-fps", 'w', 92},
          {"sub-bitrate", 'w', 96},
          {"sub-gop", 'w', 100},
          {"sub-codec", 'w', 104},
          {"sub-url", 's', 108, 40}}},
        {"set-video", 16, 16, 152, {{"main-format", 'w', 88}, {"sub-fps", 'w', 92}, {"sub-gop", 'w', 100}}, {}},
        {"reset", 17, 17, 32, {}, {}},
        {"nvr-update", 18, 18, 32, {}, {}},
        {"clean-config", 19, 19, 32, {}, {}},
        {"get-caps",
         22,
         22,
         32,
         {},
         {{"fps", 'w', 32},
          {"bitrate", 'w', 36},
          {"gop", 'w', 40},
          {"format", 'w', 48},
          {"codec", 'w', 64},
          {"settable", 'w', 68},
          {"sub-fps", 'w', 72},
          {"sub-bitrate", 'w', 76},
          {"sub-format", 'w', 88},
          {"sub-codec", 'w', 104},
          {"sub-settable", 'w', 108}}},
        {"get-ivp",
         25,
         25,
         32,
         {},
         {{"type", 'b', 32}, {"region", 'b', 34}, {"x", 'h', 36}, {"y", 'h', 38}, {"w", 'h', 40}, {"h", 'h', 42}}},
        {"set-ivp",
         26,
         26,
         44,
         {{"enable", 'b', 32},
          {"sensitivity", 'b', 33},
          {"region", 'b', 34},
          {"x", 'h', 36},
          {"y", 'h', 38},
          {"w", 'h', 40},
          {"h", 'h', 42}},
         {}},
        {"get-alarm-sound", 27, 27, 32, {}, kAlarmSound},
        {"set-alarm-sound", 28, 28, 38, kAlarmSound, {}},
        {"speak-start", 30, 30, 32, {}, {}},
        {"speak-stop", 31, 31, 32, {}, {}},
        {"get-scene", 33, 33, 32, {}, {{"scene", 'b', 32}, {"standard", 'b', 33}}},
        {"set-scene", 34, 33, 34, {{"scene", 'b', 32}, {"standard", 'b', 33}}, {}},
        {"ptz", 35, 35, 35, {{"command", 'b', 32}, {"point", 'b', 33}, {"enable", 'b', 34}}, {}},
        {"test-ir", 36, 36, 32, {}, {}},
        {"format-sd", 37, 37, 32, {}, {}},
        {"get-serial", 38, 38, 32, {}, {{"serial", 's', 32, 56}}},
        {"set-serial", 39, 39, 88, {{"serial", 's', 32, 32}, {"mac", 's', 64, 24}}, {}},
        {"clean-uid", 40, 40, 32, {}, {{"serial", 's', 32, 56}}},
        {"get-language", 56, 56, 32, {}, {{"language", 'w', 32}}},
        {"set-language", 57, 57, 33, {{"language", 'b', 32}}, {}},
        {"get-shelter", 58, 58, 32, {}, ShelterFields()},
        {"set-shelter", 59, 59, 136, ShelterFields(), {}},
        {"get-osd-pos", 60, 60, 32, {}, kOsdPos},
        {"set-osd-pos", 61, 61, 60, kOsdPos, {}},
        {"get-tracking", 62, 62, 32, {}, {{"tracking", 'w', 32}}},
        {"set-tracking", 63, 63, 36, {{"tracking", 'w', 32}}, {}},
    };
    return kCommands;
}

int HexNibble(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

void PutField(uint8_t *msg, const Field &f, const std::string &v)
{
    uint8_t *p = msg + f.off;
    switch (f.type) {
    case 'b': *p = uint8_t(strtol(v.c_str(), nullptr, 0)); break;
    case 'h': LePut16(p, uint16_t(strtol(v.c_str(), nullptr, 0))); break;
    case 'w':
    case 'i': LePut32(p, uint32_t(strtoll(v.c_str(), nullptr, 0))); break;
    case 'f': LePut32(p, std::bit_cast<uint32_t>(strtof(v.c_str(), nullptr))); break;
    case 's': strncpy(reinterpret_cast<char *>(p), v.c_str(), f.size); break;
    case 'x':
        for (size_t i = 0; i < f.size && 2 * i + 1 < v.size(); i++)
            p[i] = uint8_t(HexNibble(v[2 * i]) << 4 | HexNibble(v[2 * i + 1]));
        break;
    }
}

void PrintField(const uint8_t *msg, size_t n, const Field &f)
{
    const size_t width = f.type == 'b' ? 1 : f.type == 'h' ? 2 : f.type == 's' || f.type == 'x' ? f.size : 4;
    if (f.off + width > n) {
        printf(" %s=?", f.name);
        return;
    }
    const uint8_t *p = msg + f.off;
    switch (f.type) {
    case 'b': printf(" %s=%u", f.name, *p); break;
    case 'h': printf(" %s=%u", f.name, LeGet16(p)); break;
    case 'w': printf(" %s=%u", f.name, LeGet32(p)); break;
    case 'i': printf(" %s=%d", f.name, int32_t(LeGet32(p))); break;
    case 'f': printf(" %s=%g", f.name, double(std::bit_cast<float>(LeGet32(p)))); break;
    case 's': printf(" %s=%.*s", f.name, int(strnlen(reinterpret_cast<const char *>(p), f.size)), p); break;
    case 'x':
        printf(" %s=", f.name);
        for (size_t i = 0; i < f.size; i++)
            printf("%02x", p[i]);
        break;
    }
}

// Sends one settings request and prints its answer; 0 when it came and said
// done.
int RunCommand(const Command &c)
{
    int s = Socket(kReplyPort);
    std::vector<uint8_t> req(c.reqLen, 0);
    LeWriter w(req.data(), req.size());
    const uint64_t stamp = Stamp();
    PutHead(w, c.code, uint32_t(c.reqLen - kHead), 0, stamp);
    for (const Field &f : c.req)
        if (gOpt.count(f.name))
            PutField(req.data(), f, gOpt[f.name]);
    Send(s, req.data(), req.size(), kSettingsPort);
    int rc = 1;
    Receive(s, OptInt("wait", 3) * 1000, [&](const uint8_t *p, size_t n) {
        Head h = GetHead(p, n);
        // Some answers carry stamp 0 rather than the request's.
        if (h.cmd != c.replyCode || (h.stamp != stamp && h.stamp != 0))
            return false;
        if (c.reply.empty() && n == 40) {
            printf("ack cmd=%u flag=%u\n", h.cmd, h.flag);
        } else {
            printf("reply cmd=%u len=%u flag=%u", h.cmd, h.len, h.flag);
            for (const Field &f : c.reply)
                PrintField(p, n, f);
            printf("\n");
        }
        rc = h.flag == 1 ? 0 : 1;
        return true;
    });
    return rc;
}

// Sends one upload request and waits for the answer with its stamp: the
// acknowledgement's Flag, 17 for the completion message, -1 for none.
int UploadStep(int s, const std::vector<uint8_t> &req, uint64_t stamp)
{
    Send(s, req.data(), req.size(), kSettingsPort);
    int got = -1;
    Receive(s, OptInt("wait", 5) * 1000, [&](const uint8_t *p, size_t n) {
        Head h = GetHead(p, n);
        if (h.stamp != stamp || (h.cmd != 18 && h.cmd != 17))
            return false;
        got = h.cmd == 17 ? 17 : int(h.flag);
        return true;
    });
    return got;
}

int Upload()
{
    FILE *f = fopen(Opt("file").c_str(), "rb");
    if (f == nullptr) {
        perror("lan-client: --file");
        return 2;
    }
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    std::string md5 = Opt("md5");
    if (md5.empty()) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), unsigned(data.size()));
        md5 = MD5_FinalHex(&ctx);
    }
    const size_t chunk = size_t(OptInt("chunk", 1024));
    const int repeat = OptInt("repeat", 0), stopAfter = OptInt("stop-after", 0), oversize = OptInt("oversize", 0);
    int s = Socket(kReplyPort);
    uint64_t stamp = Stamp();
    auto request = [&](const uint8_t *p, size_t len, uint16_t announced) {
        std::vector<uint8_t> req(102 + len, 0);
        LeWriter w(req.data(), req.size());
        PutHead(w, 23, uint32_t(req.size() - kHead), 1, stamp);
        w.u32(uint32_t(data.size())).u16(announced).text(Opt("version", "V1").c_str(), 32).text(md5.c_str(), 32);
        if (len > 0)
            w.bytes(p, len);
        return req;
    };
    int r = UploadStep(s, request(nullptr, 0, 0), stamp);
    printf("handshake flag=%d\n", r);
    if (r != 1)
        return 1;
    int k = 0;
    for (size_t off = 0; off < data.size() || (data.empty() && k == 0);) {
        k++;
        if (k == stopAfter) {
            printf("upload stopped before chunk %d\n", k);
            return 1;
        }
        const size_t len = std::min(chunk, data.size() - off);
        stamp++;
        const std::vector<uint8_t> req = request(data.data() + off, len, uint16_t(k == oversize ? len + 16 : len));
        for (int t = 0; t < (k == repeat ? 2 : 1); t++) {
            r = UploadStep(s, req, stamp);
            printf("chunk %d flag=%d\n", k, r);
        }
        if (r == 17) {
            printf("upload done\n");
            return 0;
        }
        if (r != 1) {
            printf("upload failed\n");
            return 1;
        }
        off += len;
    }
    printf("upload failed\n");
    return 1;
}

// Sends --file as talk-back frames of --frame bytes, each in its own
// datagram (length at 48, the A-law bytes from 52), one per frame's playing
// time (8000 samples a second); nothing is answered.
int Talk()
{
    FILE *f = fopen(Opt("file").c_str(), "rb");
    if (f == nullptr) {
        perror("lan-client: --file");
        return 2;
    }
    const int frame = OptInt("frame", 320);
    if (frame <= 0 || frame > 1000) {
        fclose(f);
        fprintf(stderr, "lan-client: --frame must be 1..1000\n");
        return 2;
    }
    int s = Socket(kReplyPort);
    std::vector<uint8_t> data(static_cast<size_t>(frame));
    int frames = 0;
    size_t bytes = 0, n;
    auto next = std::chrono::steady_clock::now();
    while ((n = fread(data.data(), 1, data.size(), f)) > 0) {
        std::vector<uint8_t> req(52 + n, 0);
        LeWriter w(req.data(), req.size());
        PutHead(w, 29, uint32_t(req.size() - kHead), 0, Stamp());
        w.zeros(16).u32(uint32_t(n)).bytes(data.data(), n);
        std::this_thread::sleep_until(next);
        Send(s, req.data(), req.size(), kSettingsPort);
        next += std::chrono::microseconds(n * 125);
        frames++;
        bytes += n;
    }
    fclose(f);
    printf("talk frames=%d bytes=%zu\n", frames, bytes);
    return 0;
}

int ListCommands()
{
    for (const Command &c : Commands()) {
        printf("%s (%u):", c.name, c.code);
        for (const Field &f : c.req)
            printf(" --%s", f.name);
        printf("\n");
    }
    return 0;
}

constexpr const char *kUsage =
    "usage: lan-client search [--to ADDR] [--wait S]        search; one \"device ...\" line per reply\n"
    "                         [--count N]                   stop once N cameras answered\n"
    "       lan-client listen [--count N] [--wait S]        print broadcasts of the cameras\n"
    "       lan-client time --set \"YYYY-MM-DD HH:MM:SS\" [--display 12|24] [--date-format N] [--to ADDR]\n"
    "       lan-client setnet --mac MAC [--ip A] [--mask A] [--gateway A] [--dns A] [--dhcp 0|1]\n"
    "                         [--wired 0|1] [--ssid S] [--pass P] [--to ADDR]\n"
    "       lan-client get-time|get-net|get-device|get-rssi --to ADDR\n"
    "       lan-client <settings command> --to ADDR [--field value]...   (lan-client commands lists them)\n"
    "       lan-client talk --to ADDR --file F [--frame N]   G.711 A-law talk-back, N bytes a frame\n"
    "       lan-client upload --to ADDR --file F [--version V] [--chunk N] [--md5 HEX]\n"
    "                         [--repeat K] [--stop-after K] [--oversize K]\n"
    "Discovery goes to ADDR (default 255.255.255.255) port 32520, settings to ADDR port 32540;\n"
    "the exit status is 0 when an answer came (and said done), 1 otherwise.\n";

} // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2)
        return BadArgument("lan-client", "(none)", "a command is needed, got");
    for (int i = 2; i < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
            return BadArgument("lan-client", argv[i]);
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
    if (cmd == "commands")
        return ListCommands();
    if (cmd == "upload")
        return Upload();
    if (cmd == "talk")
        return Talk();
    for (const Command &c : Commands())
        if (cmd == c.name)
            return RunCommand(c);
    return BadArgument("lan-client", cmd.c_str(), "unknown command");
}
