// The running camera under malformed traffic. camapp, with a card so that it
// records, runs in a network namespace of the test's own; from a second one,
// as any host on its LAN could, the test sends random and mutated datagrams
// to every UDP port camapp has bound and malformed requests to every TCP port
// it listens on. The ports are read from /proc (camapp's socket descriptors
// against its namespace's socket tables), so a service added later is fuzzed
// too. Afterwards camapp must be alive, serve RTSP frames, answer ONVIF and
// go on recording.
//
// The LAN settings port obeys commands that change the camera for good
// without a login, by design (factory reset, card format, recording off,
// reboot). It gets only input the camera must refuse: unknown codes under
// every kind of header, truncated and oversized datagrams, a talk-back
// length that runs past the datagram, and every LAN command of both ports
// under a header that contradicts itself (its Len not the payload that came,
// or a payload of another size than its command reads). Each must go
// unanswered and leave the settings, the clock and the system tools
// untouched: no card format, no updater, no reboot.
//
// The mutations start from the kept fuzz corpora (tests/fuzz/). The whole
// run follows one seed, printed; CAMAPP_FUZZ_SEED=N repeats it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Private_Handlers.h"
#include "Private_Protocol.h"
#include "camapp_netns.h"
#include "proc_sockets.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// One socket of camapp's as its namespace's table shows it.
struct BoundSocket {
    bool tcp;
    std::string address; // dotted IPv4; "0.0.0.0" for the wildcard
    uint16_t port;
};

// The UDP sockets camapp has bound and not connected, and its listening TCP
// sockets: what anyone can send to.
std::vector<BoundSocket> BoundSockets(pid_t pid)
{
    std::vector<BoundSocket> out;
    std::set<std::pair<bool, uint16_t>> seen;
    for (const ProcSocket &p : Sockets(pid)) {
        // A connected UDP socket takes datagrams from its peer alone.
        if (p.tcp ? p.state != "0A" : p.peerPort != 0)
            continue;
        if (!p.address.empty() && seen.insert({p.tcp, p.port}).second)
            out.push_back({p.tcp, p.address, p.port});
    }
    return out;
}

// The entries of a kept fuzz corpus as they go on the wire: skip drops the
// harness's steering bytes in front, and only entries whose first byte has
// the bits `want` under `mask` are taken.
std::vector<std::string> Corpus(const std::string &harness, size_t skip, int mask = 0, int want = 0)
{
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(SourceDir() + "/tests/fuzz/" + harness + "/corpus", ec))
        files.push_back(e.path());
    std::sort(files.begin(), files.end()); // the same order on every machine
    for (const auto &p : files) {
        const std::string d = ReadFile(p);
        if (d.size() >= skip && (d.empty() || (d[0] & mask) == want))
            out.push_back(d.substr(skip));
    }
    return out;
}

uint32_t Le32(const std::string &d, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v |= uint32_t(at + i < d.size() ? uint8_t(d[at + i]) : 0) << (8 * i);
    return v;
}
void PutLe32(std::string &d, size_t at, uint32_t v)
{
    if (d.size() < at + 4)
        d.resize(at + 4, '\0');
    for (size_t i = 0; i < 4; i++)
        d[at + i] = char(v >> (8 * i));
}
// The command code camapp reads from a datagram (missing bytes read as zero).
uint32_t CmdWord(const std::string &d) { return Le32(d, 4); }

std::string Hex(const std::string &d, size_t most = 48)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < d.size() && i < most; i++) {
        snprintf(b, sizeof b, "%02x", uint8_t(d[i]));
        out += b;
    }
    return out + (d.size() > most ? "..." : "") + " (" + std::to_string(d.size()) + " bytes)";
}

// The random stream of one run.
class Fuzzer {
public:
    explicit Fuzzer(uint64_t seed) : rng_(seed) {}

    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    uint32_t Word() { return uint32_t(rng_()); }
    // A word a field check may trip on.
    uint32_t EdgeWord(size_t size)
    {
        const uint32_t edges[] = {0,
                                  1,
                                  2,
                                  0x7f,
                                  0x80,
                                  0xff,
                                  0x100,
                                  0xffff,
                                  0x10000,
                                  0x7fffffff,
                                  0x80000000,
                                  0xffffffff,
                                  uint32_t(size),
                                  uint32_t(size + 1),
                                  uint32_t(size - 1),
                                  Word()};
        return edges[Below(std::size(edges))];
    }
    std::string Bytes(size_t n)
    {
        std::string d(n, '\0');
        for (char &c : d)
            c = char(rng_());
        return d;
    }
    // A datagram of random bytes: mostly up to one Ethernet frame, now and
    // then up to the largest UDP datagram.
    std::string RandomDatagram() { return Bytes(Below(8) == 0 ? 1473 + Below(65507 - 1473) : Below(1473)); }

    // seed changed by one to four of: bit flips, edge words, cuts,
    // insertions, repeats and splices with another entry of pool.
    std::string Mutate(std::string d, const std::vector<std::string> &pool, size_t most = 65507)
    {
        const size_t steps = 1 + Below(4);
        for (size_t s = 0; s < steps; s++) {
            switch (Below(7)) {
            case 0: // bit flips
                for (size_t i = 0, n = 1 + Below(8); i < n && !d.empty(); i++)
                    d[Below(d.size())] ^= char(1 << Below(8));
                break;
            case 1: // an edge value in a word (lengths, counts, codes)
                PutLe32(d, d.size() < 4 ? 0 : Below(d.size() - 3) & ~size_t(Below(2) ? 3 : 0), EdgeWord(d.size()));
                break;
            case 2: // cut
                d.resize(Below(d.size() + 1));
                break;
            case 3: // random bytes inserted
                d.insert(Below(d.size() + 1), Bytes(1 + Below(64)));
                break;
            case 4: // a run repeated: long fields, many headers
            {
                const size_t at = Below(d.size() + 1), len = 1 + Below(16);
                const std::string run = d.substr(at, len);
                std::string more;
                for (size_t i = 0, n = 1 + Below(Below(4) == 0 ? 4000 : 40); i < n; i++)
                    more += run.empty() ? std::string(1, 'A') : run;
                d.insert(at, more);
                break;
            }
            case 5: // the tail of another entry spliced on
            {
                const std::string &o = pool[Below(pool.size())];
                d = d.substr(0, Below(d.size() + 1)) + o.substr(Below(o.size() + 1));
                break;
            }
            default: // bytes set to edges
                for (size_t i = 0, n = 1 + Below(4); i < n && !d.empty(); i++) {
                    const char edges[] = {0, char(0xff), 0x7f, char(0x80), '\r', '\n', ':', '"', '<', '%', '$'};
                    d[Below(d.size())] = edges[Below(std::size(edges))];
                }
                break;
            }
        }
        if (d.size() > most)
            d.resize(most);
        return d;
    }

private:
    std::mt19937_64 rng_;
};

// The codes the settings port serves; every other code is refused.
const std::set<uint32_t> kSettingsCmds = {
    CMD_GET_TIME,         CMD_GET_NET_PARAM,     CMD_GET_DEVICE_INFO,  CMD_SET_DEVICE_INFO,
    CMD_GET_WIFI_RSSI,    CMD_GET_OSD,           CMD_SET_OSD,          CMD_GET_COLOR,
    CMD_SET_COLOR,        CMD_GET_MOTION_STATUS, CMD_SET_MOTION,       CMD_GET_VIDEO,
    CMD_SET_VIDEO,        CMD_RESET_DEVICE,      CMD_NVR_UPDATE,       CMD_CLEAN_CONFIG,
    CMD_GET_CAPABILITIES, CMD_PC_UPDATE,         CMD_GET_IVP,          CMD_SET_IVP,
    CMD_GET_ALARM_SOUND,  CMD_SET_ALARM_SOUND,   CMD_AUDIO_TALK,       CMD_SPEAK_START,
    CMD_SPEAK_STOP,       CMD_GET_SCENE,         CMD_SET_SCENE,        CMD_PTZ,
    CMD_TEST_IR,          CMD_FORMAT_SD,         CMD_GET_SERIAL,       CMD_SET_SERIAL,
    CMD_CLEAN_UID,        CMD_GET_LANGUAGE,      CMD_SET_LANGUAGE,     CMD_GET_SHELTER,
    CMD_SET_SHELTER,      CMD_GET_OSD_POSITION,  CMD_SET_OSD_POSITION, CMD_GET_HUMAN_TRACK,
    CMD_SET_HUMAN_TRACK,
};

// Where the talk-back command's audio starts: its length word sits before it.
constexpr size_t kTalkLengthAt = 48, kTalkDataAt = 52;
// The upload's chunk: its length (16 bits) and where its data start.
constexpr size_t kChunkLengthAt = 36, kChunkDataAt = 102;

// The payload (the bytes after the header) each LAN command reads, up to
// its last byte read, by port. Search and the device-identity set read none:
// any payload is theirs. The OSD set reads its name up to the NUL and the
// motion set the grid its width names: their requests here hold a name
// without one and the 44 x 36 grid (WellFormed).
struct CmdPayload {
    uint32_t cmd;
    uint16_t port;
    size_t payload; // the talk-back and the upload: without their data
    bool any;
};
const CmdPayload kPayloads[] = {
    {CMD_SEARCH_DEV, PRIV_PORT_DISCOVERY, 0, true},
    {CMD_SYN_TIME, PRIV_PORT_DISCOVERY, 36, false},
    {CMD_SET_NET_PARAM, PRIV_PORT_DISCOVERY, 180, false},
    {CMD_GET_TIME, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_NET_PARAM, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_DEVICE_INFO, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_DEVICE_INFO, PRIV_PORT_SETTINGS, 0, true},
    {CMD_GET_WIFI_RSSI, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_OSD, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_OSD, PRIV_PORT_SETTINGS, 68, false},
    {CMD_GET_COLOR, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_COLOR, PRIV_PORT_SETTINGS, 36, false},
    {CMD_GET_MOTION_STATUS, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_MOTION, PRIV_PORT_SETTINGS, 222, false},
    {CMD_GET_VIDEO, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_VIDEO, PRIV_PORT_SETTINGS, 72, false},
    {CMD_RESET_DEVICE, PRIV_PORT_SETTINGS, 0, false},
    {CMD_NVR_UPDATE, PRIV_PORT_SETTINGS, 0, false},
    {CMD_CLEAN_CONFIG, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_CAPABILITIES, PRIV_PORT_SETTINGS, 0, false},
    {CMD_PC_UPDATE, PRIV_PORT_SETTINGS, kChunkDataAt - PRIV_HEAD_LEN, false},
    {CMD_GET_IVP, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_IVP, PRIV_PORT_SETTINGS, 12, false},
    {CMD_GET_ALARM_SOUND, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_ALARM_SOUND, PRIV_PORT_SETTINGS, 6, false},
    {CMD_AUDIO_TALK, PRIV_PORT_SETTINGS, kTalkDataAt - PRIV_HEAD_LEN, false},
    {CMD_SPEAK_START, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SPEAK_STOP, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_SCENE, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_SCENE, PRIV_PORT_SETTINGS, 2, false},
    {CMD_PTZ, PRIV_PORT_SETTINGS, 3, false},
    {CMD_TEST_IR, PRIV_PORT_SETTINGS, 0, false},
    {CMD_FORMAT_SD, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_SERIAL, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_SERIAL, PRIV_PORT_SETTINGS, 56, false},
    {CMD_CLEAN_UID, PRIV_PORT_SETTINGS, 0, false},
    {CMD_GET_LANGUAGE, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_LANGUAGE, PRIV_PORT_SETTINGS, 1, false},
    {CMD_GET_SHELTER, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_SHELTER, PRIV_PORT_SETTINGS, 104, false},
    {CMD_GET_OSD_POSITION, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_OSD_POSITION, PRIV_PORT_SETTINGS, 20, false},
    {CMD_GET_HUMAN_TRACK, PRIV_PORT_SETTINGS, 0, false},
    {CMD_SET_HUMAN_TRACK, PRIV_PORT_SETTINGS, 4, false},
};

// A request of c as a tool would send it, with random content: the
// talk-back and the upload carry data their length fields tell. A command
// that names its camera (the network setting) names this one (mac), with a
// usable address; the clock is set to 2031.
std::string WellFormed(Fuzzer &fz, const CmdPayload &c, const std::string &mac)
{
    size_t payload = c.payload;
    std::string d = fz.Bytes(PRIV_HEAD_LEN + payload);
    if (c.cmd == CMD_AUDIO_TALK || c.cmd == CMD_PC_UPDATE) {
        const size_t data = 1 + fz.Below(400);
        d += fz.Bytes(data);
        if (c.cmd == CMD_AUDIO_TALK)
            PutLe32(d, kTalkLengthAt, uint32_t(data));
        else
            d[kChunkLengthAt] = char(data), d[kChunkLengthAt + 1] = char(data >> 8);
    } else if (c.cmd == CMD_SET_NET_PARAM) {
        d.replace(PRIV_HEAD_LEN + 8, 20, mac + std::string(20 - mac.size(), '\0'));
        d.replace(PRIV_HEAD_LEN + 28, 16, std::string("10.81.0.77") + std::string(6, '\0'));
        d.replace(PRIV_HEAD_LEN + 44, 48, std::string(48, '\0')); // mask, gateway and name server kept
    } else if (c.cmd == CMD_SET_OSD) {
        d.replace(68, PRIV_OSD_NAME_LEN, std::string(PRIV_OSD_NAME_LEN, 'A'));
    } else if (c.cmd == CMD_SET_MOTION) {
        d[PRIV_HEAD_LEN + 2] = 44, d[PRIV_HEAD_LEN + 3] = 0;
    } else if (c.cmd == CMD_SYN_TIME) {
        const uint32_t when[] = {2031, 6, 15, 10, 20, 30, 24, 1};
        for (size_t i = 0; i < std::size(when); i++)
            PutLe32(d, PRIV_HEAD_LEN + 4 + 4 * i, when[i]);
    }
    PutLe32(d, 0, 1);
    PutLe32(d, 4, c.cmd);
    PutLe32(d, 8, uint32_t(d.size() - PRIV_HEAD_LEN));
    PutLe32(d, 12, uint32_t(fz.Below(2)));
    return d;
}

// The well-formed request d of c under headers that contradict it: Len not
// the payload that came (off by one either way, or any other word), a
// payload shorter than c reads with a Len that follows it, and a cut inside
// the header. A command that reads nothing of its request (search, the
// device-identity set) has none: it is carried out whatever came.
std::vector<std::string> Contradictions(Fuzzer &fz, const CmdPayload &c, const std::string &d)
{
    std::vector<std::string> out;
    if (c.any)
        return out;
    const uint32_t len = uint32_t(d.size() - PRIV_HEAD_LEN);
    std::string b = d;
    uint32_t other;
    do
        other = fz.EdgeWord(d.size());
    while (other == len);
    PutLe32(b, 8, other);
    out.push_back(b);
    b = d;
    PutLe32(b, 8, len + 1);
    out.push_back(b);
    b = d + fz.Bytes(1);
    out.push_back(b); // Len one short of what came
    if (len > 0) {
        b = d.substr(0, d.size() - 1 - fz.Below(len));
        PutLe32(b, 8, uint32_t(b.size() - PRIV_HEAD_LEN));
        out.push_back(b);
    }
    out.push_back(d.substr(0, 8 + fz.Below(PRIV_HEAD_LEN - 8)));
    return out;
}

// A datagram the settings port must refuse. templates: requests of every
// settings command (the LAN corpus), mutated under a code of their own.
std::string RefusedSettingsDatagram(Fuzzer &fz, const std::vector<std::string> &templates)
{
    for (;;) {
        std::string d;
        const size_t kind = fz.Below(6);
        if (kind == 5) {
            // Talk-back whose length runs past what came: refused whole.
            d = fz.Bytes(kTalkDataAt + fz.Below(600));
            PutLe32(d, 4, CMD_AUDIO_TALK);
            const size_t have = d.size() - kTalkDataAt;
            PutLe32(d, kTalkLengthAt, uint32_t(have + 1 + fz.Below(fz.Below(2) ? 8 : 0x10000)));
            if (fz.Below(4) == 0)
                PutLe32(d, kTalkLengthAt, 0x80000000u + fz.Below(0x7fffffff));
            return d;
        }
        if (kind == 0) {
            // A header of random fields, a payload of any length but its own.
            d = fz.Bytes(PRIV_HEAD_LEN + fz.Below(1400));
            PutLe32(d, 0, fz.Below(2) ? 1 : fz.Word());
            PutLe32(d, 8, fz.EdgeWord(d.size() - PRIV_HEAD_LEN));
        } else if (kind == 1) {
            // Cut short of a header: the missing bytes read as zero.
            d = templates[fz.Below(templates.size())].substr(0, fz.Below(PRIV_HEAD_LEN));
            if (fz.Below(2))
                d = fz.Bytes(d.size());
        } else if (kind == 2) {
            // Larger than the port's buffer: the tail is cut off.
            d = fz.Bytes(PRIV_SETTINGS_BUF + 1 + fz.Below(65507 - PRIV_SETTINGS_BUF));
            PutLe32(d, 0, 1);
            PutLe32(d, 8, fz.EdgeWord(d.size() - PRIV_HEAD_LEN));
        } else {
            // A real request under a look-alike code: the full word must
            // match, not its low byte.
            d = fz.Mutate(templates[fz.Below(templates.size())], templates);
            const uint32_t c = CmdWord(d) & 0xff;
            const uint32_t alike[] = {c | 0x100, c << 8, c | 0x80000000u, c + 0x10000, c | 0xffffff00u};
            PutLe32(d, 4, alike[fz.Below(std::size(alike))]);
        }
        if (kind != 1 && fz.Below(3) == 0)
            PutLe32(d, 4, fz.Below(2) ? uint32_t(fz.Below(256)) : fz.Word());
        if (kSettingsCmds.count(CmdWord(d)) == 0)
            return d;
    }
}

class CamappFuzz : public CamappNetns {
protected:
    CamappFuzz() { prefix = "fuzz"; }

    void SetUp() override
    {
        CamappNetns::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        InsertCard();
        StartCamapp();
        if (HasFatalFailure())
            return;
        const char *given = getenv("CAMAPP_FUZZ_SEED");
        seed = given != nullptr ? strtoull(given, nullptr, 0) : 20261214;
        printf("fuzz seed %" PRIu64 " (CAMAPP_FUZZ_SEED=%" PRIu64 " repeats this run)\n", seed, seed);
        fflush(stdout);
    }

    // The wired start-up has saved the network settings: the network thread
    // marks the link up in /tmp/net_status, runs a few commands and then
    // saves NetCfgParam.CFG and, last, its spare copy. On a loaded machine
    // that save can come seconds after the camera serves; it is not the
    // fuzz's doing.
    bool WiredStartSaved() const
    {
        std::error_code ec;
        const std::string status = Path("/tmp/net_status");
        if (ReadFile(status).rfind("net", 0) != 0)
            return false;
        const auto up = fs::last_write_time(status, ec);
        if (ec)
            return false;
        const auto saved = fs::last_write_time(Path("/data/config/NetCfgParam.CFG.bak"), ec);
        return !ec && saved >= up;
    }

    // Every file of the settings and identity folders, by path.
    std::map<std::string, std::string> SettingsFiles() const
    {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(Path("/data"), ec)) {
            const std::string p = e.path().string();
            if (e.is_regular_file() && p.find(".log") == std::string::npos)
                out[p] = ReadFile(p);
        }
        return out;
    }
    // Bytes recorded on the card so far.
    uintmax_t RecordedBytes() const
    {
        uintmax_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec))
            if (e.is_regular_file(ec))
                n += e.file_size(ec);
        return n;
    }
    bool SettingsPortAnswers() const
    {
        int rc = -1;
        Client("get-device --wait 2 --to " + std::string(kCameraIp), &rc);
        return rc == 0;
    }
    // Everything a fuzzed camera must still do: run, serve frames and ONVIF,
    // record and answer on its settings port.
    void ExpectServing(const char *when)
    {
        SCOPED_TRACE(when);
        ASSERT_TRUE(Alive()) << ReadFile(logPath).substr(0, 20000);
        EXPECT_TRUE(WaitUntil([&] { return FramesFlow(); }, 60000)) << ReadFile(logPath).substr(0, 4000);
        EXPECT_TRUE(WaitUntil([&] { return OnvifAnswers(); }, 30000));
        EXPECT_TRUE(WaitUntil([&] { return SettingsPortAnswers(); }, 30000));
        const uintmax_t recorded = RecordedBytes();
        EXPECT_TRUE(WaitUntil([&] { return RecordedBytes() > recorded; }, 60000)) << "recording stopped";
    }

    static sockaddr_in To(const std::string &address, uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }
    // Where the tool's side reaches a socket bound to address: through the
    // LAN unless it is bound to camapp's loopback.
    std::string Namespace(const std::string &address) const { return address.rfind("127.", 0) == 0 ? cam : tool; }
    std::string Target(const std::string &address) const
    {
        return address == "0.0.0.0" ? std::string(kCameraIp) : address;
    }

    uint64_t seed = 0;
};

// Reads datagrams on s until one is the answer to the probe with stamp;
// every other datagram is appended to others. false when none came in time.
bool AwaitProbeAnswer(int s, uint64_t stamp, std::vector<std::string> *others)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string buf(65536, '\0');
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n < 0)
            continue;
        const std::string d = buf.substr(0, size_t(n));
        if (d.size() >= PRIV_HEAD_LEN && CmdWord(d) == CMD_GET_DEVICE_INFO &&
            (uint64_t(Le32(d, 24)) | uint64_t(Le32(d, 28)) << 32) == stamp)
            return true;
        others->push_back(d);
    }
    return false;
}

TEST_F(CamappFuzz, EveryPortSurvivesMalformedInputAndTheSettingsPortRefusesIt)
{
    // Serving before the fuzz: frames, ONVIF, the settings port, a recording.
    ASSERT_TRUE(WaitUntil([&] { return SettingsPortAnswers(); }, 60000)) << ReadFile(logPath);
    ASSERT_TRUE(WaitUntil([&] { return FramesFlow(); }, 60000)) << ReadFile(logPath);
    ASSERT_TRUE(WaitUntil([&] { return OnvifAnswers(); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return RecordedBytes() > 0; }, 120000)) << ReadFile(logPath);

    // A client playing over UDP all along. Its session's ports are
    // connected to the client's, so they take the client's datagrams alone:
    // the kernel drops anyone else's, and they are no port to fuzz.
    Peer udpClient(InTool(std::string("ffmpeg -nostdin -v error -rtsp_transport udp -i rtsp://") + kCameraIp +
                          ":554/video2 -t 600 -f null -"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<ProcSocket> all = Sockets(app);
            return std::count_if(all.begin(), all.end(), [](const ProcSocket &p) {
                       return !p.tcp && p.peer == kToolIp && p.peerPort != 0;
                   }) >= 2;
        },
        30000))
        << "no session ports for the UDP client: " << udpClient.Output();
    const std::vector<BoundSocket> sockets = BoundSockets(app);
    std::string listed;
    for (const BoundSocket &b : sockets)
        listed += std::string(b.tcp ? " tcp " : " udp ") + b.address + ":" + std::to_string(b.port);
    printf("camapp's ports:%s\n", listed.c_str());
    auto has = [&](bool tcp, uint16_t port) {
        return std::any_of(sockets.begin(), sockets.end(),
                           [&](const BoundSocket &b) { return b.tcp == tcp && b.port == port; });
    };
    // The ports the checks below go through are among those found: the
    // reading of /proc finds camapp's sockets.
    ASSERT_TRUE(has(false, PRIV_PORT_SETTINGS) && has(false, PRIV_PORT_DISCOVERY) && has(true, 554) && has(true, 8000))
        << listed;

    Fuzzer fz(seed);
    const std::vector<std::string> lan = Corpus("lan_packet", 1, 2, 0);
    ASSERT_GT(lan.size(), 40u);

    // ---- The settings port: only what it must refuse. ----
    {
        ASSERT_TRUE(WaitUntil([&] { return WiredStartSaved(); }, 60000)) << ReadFile(logPath);
        const std::map<std::string, std::string> before = SettingsFiles();
        const size_t standins = StandinsLog().size();
        // The camera's MAC, for the network request that names this camera.
        const std::string mac = ClientField(Client("get-net --to " + std::string(kCameraIp)), "mac");
        ASSERT_FALSE(mac.empty());
        const int s = SocketIn(tool, AF_INET, SOCK_DGRAM);
        ASSERT_GE(s, 0);
        sockaddr_in reply = To("0.0.0.0", PRIV_PORT_REPLY);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&reply), sizeof reply), 0) << strerror(errno);
        const sockaddr_in port = To(kCameraIp, PRIV_PORT_SETTINGS);
        // Each datagram is followed by a device-info request: its answer
        // shows the datagram was handled, and whatever came before it was
        // the datagram's answer.
        constexpr int kDatagrams = 400;
        int sent = 0;
        auto refused = [&](const std::string &d) {
            const int i = sent++;
            ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&port), sizeof port),
                      ssize_t(d.size()))
                << strerror(errno);
            std::string probe(PRIV_HEAD_LEN, '\0');
            const uint64_t stamp = 0xf0220000u + unsigned(i);
            PutLe32(probe, 0, 1);
            PutLe32(probe, 4, CMD_GET_DEVICE_INFO);
            PutLe32(probe, 24, uint32_t(stamp));
            sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr *>(&port), sizeof port);
            std::vector<std::string> answers;
            ASSERT_TRUE(AwaitProbeAnswer(s, stamp, &answers))
                << "the settings port went silent after datagram " << i << ": " << Hex(d) << "\n"
                << ReadFile(logPath).substr(0, 20000);
            for (const std::string &a : answers)
                ADD_FAILURE() << "datagram " << i << " " << Hex(d) << " was answered: " << Hex(a);
        };
        for (int i = 0; i < kDatagrams && !HasFailure(); i++)
            refused(RefusedSettingsDatagram(fz, lan));

        // Every command of both ports under headers that contradict it. The
        // discovery port answers by broadcast: a network request with an
        // unusable address, answered with Flag 0 and changing nothing,
        // shows that the datagrams before it were handled.
        const int b = SocketIn(tool, AF_INET, SOCK_DGRAM);
        ASSERT_GE(b, 0);
        const int on = 1;
        setsockopt(b, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in bcast = To("0.0.0.0", PRIV_PORT_BROADCAST_DEST);
        ASSERT_EQ(bind(b, reinterpret_cast<sockaddr *>(&bcast), sizeof bcast), 0) << strerror(errno);
        const sockaddr_in discovery = To(kCameraIp, PRIV_PORT_DISCOVERY);
        auto refusedByDiscovery = [&](const std::string &d) {
            const int i = sent++;
            sendto(b, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&discovery), sizeof discovery);
            std::string probe(PRIV_HEAD_LEN + 180, '\0');
            const uint64_t stamp = 0xf0520000u + unsigned(i);
            PutLe32(probe, 0, 1);
            PutLe32(probe, 4, CMD_SET_NET_PARAM);
            PutLe32(probe, 8, 180);
            PutLe32(probe, 24, uint32_t(stamp));
            probe.replace(PRIV_HEAD_LEN + 28, 9, "10.81.0.0");
            sendto(b, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr *>(&discovery), sizeof discovery);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            std::string buf(65536, '\0');
            bool probed = false;
            while (!probed && std::chrono::steady_clock::now() < end) {
                pollfd p{b, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0)
                    continue;
                const ssize_t n = recv(b, buf.data(), buf.size(), 0);
                if (n < ssize_t(PRIV_HEAD_LEN))
                    continue;
                const std::string a = buf.substr(0, size_t(n));
                const uint32_t cmd = CmdWord(a);
                if (cmd == CMD_SET_NET_PARAM && Le32(a, 24) == uint32_t(stamp))
                    probed = true;
                else if (cmd == CMD_SEARCH_DEV || cmd == CMD_SYN_TIME || cmd == CMD_SET_NET_PARAM)
                    ADD_FAILURE() << "discovery datagram " << i << " " << Hex(d) << " was answered: " << Hex(a);
            }
            EXPECT_TRUE(probed) << "the discovery port went silent after datagram " << i << ": " << Hex(d);
        };
        for (const CmdPayload &c : kPayloads) {
            if (HasFailure())
                break;
            SCOPED_TRACE("command " + std::to_string(c.cmd));
            for (const std::string &d : Contradictions(fz, c, WellFormed(fz, c, mac)))
                if (c.port == PRIV_PORT_DISCOVERY)
                    refusedByDiscovery(d);
                else
                    refused(d);
        }
        close(b);
        close(s);
        // The clock was not set (the time request said 2031).
        const std::string now = Client("get-time --to " + std::string(kCameraIp));
        EXPECT_NE(now.find(" time="), std::string::npos) << now;
        EXPECT_EQ(now.find(" time=2031-"), std::string::npos) << now;
        ASSERT_TRUE(Alive()) << ReadFile(logPath).substr(0, 20000);
        const std::map<std::string, std::string> after = SettingsFiles();
        for (const auto &[path, bytes] : before) {
            auto now = after.find(path);
            EXPECT_TRUE(now != after.end() && now->second == bytes) << path << " changed or went";
        }
        for (const auto &[path, bytes] : after)
            EXPECT_TRUE(before.count(path) == 1) << path << " appeared";
        // The system tools run since: none that formats, mounts or reboots.
        const std::string ran = StandinsLog().substr(standins);
        std::istringstream lines(ran);
        std::string line;
        while (std::getline(lines, line))
            for (const char *name : {"reboot", "mkfs", "fdisk", "umount", "mount", "rm ", "orvane_UpdateStart", "tar"})
                EXPECT_NE(line.rfind(name, 0), 0u) << "ran: " << line;
        EXPECT_FALSE(fs::exists(Path("/tmp/reboot.request")));
        EXPECT_FALSE(fs::exists(Path("/etc/serverip.txt"))) << "a recorder's update was taken";
    }

    // ---- Every other UDP port: random and mutated datagrams. ----
    std::vector<std::string> udpPool = lan;
    for (const std::string &d : Corpus("kcl_message", 1, 3, 1)) // raw datagrams as they come off the wire
        udpPool.push_back(d);
    for (const std::string &d : Corpus("onvif_discovery", 0))
        udpPool.push_back(d);
    for (const BoundSocket &b : sockets) {
        if (b.tcp || b.port == PRIV_PORT_SETTINGS)
            continue;
        SCOPED_TRACE("udp " + b.address + ":" + std::to_string(b.port));
        const int s = SocketIn(Namespace(b.address), AF_INET, SOCK_DGRAM);
        ASSERT_GE(s, 0);
        const sockaddr_in to = To(Target(b.address), b.port);
        for (int i = 0; i < 300; i++) {
            std::string d = i % 2 == 0 ? fz.RandomDatagram() : fz.Mutate(udpPool[fz.Below(udpPool.size())], udpPool);
            // The discovery port sets the clock (3) and the network (5)
            // for anyone, by design.
            if (b.port == PRIV_PORT_DISCOVERY && (CmdWord(d) == CMD_SYN_TIME || CmdWord(d) == CMD_SET_NET_PARAM))
                PutLe32(d, 4, CMD_SEARCH_DEV);
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        close(s);
        ASSERT_TRUE(Alive()) << ReadFile(logPath).substr(0, 20000);
    }

    // ---- Every TCP port: malformed requests, one connection each. ----
    // The ports are fuzzed side by side, each by a thread of its own with
    // one connection at a time; the requests are drawn first, in the seed's
    // order, so that a seed repeats its run.
    std::vector<std::string> tcpPool = Corpus("rtsp_request", 1);
    for (const std::string &d : Corpus("onvif_request", 0))
        tcpPool.push_back(d);
    struct Request {
        std::string data;
        bool reset; // ended by a reset instead of a close
    };
    std::vector<std::pair<BoundSocket, std::vector<Request>>> tcpPorts;
    for (const BoundSocket &b : sockets) {
        if (!b.tcp)
            continue;
        std::vector<Request> requests;
        for (int i = 0; i < 150; i++) {
            std::string d = i % 4 == 0 ? fz.Bytes(fz.Below(4096))
                                       : fz.Mutate(tcpPool[fz.Below(tcpPool.size())], tcpPool, 256 * 1024);
            const bool reset = fz.Below(4) == 0;
            requests.push_back({std::move(d), reset});
        }
        tcpPorts.emplace_back(b, std::move(requests));
    }
    auto fuzzPort = [&](const BoundSocket &b, const std::vector<Request> &requests) {
        SCOPED_TRACE("tcp " + b.address + ":" + std::to_string(b.port));
        for (size_t i = 0; i < requests.size(); i++) {
            const std::string &d = requests[i].data;
            const bool reset = requests[i].reset;
            const int s = SocketIn(Namespace(b.address), AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
            ASSERT_GE(s, 0);
            const sockaddr_in to = To(Target(b.address), b.port);
            connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd p{s, POLLOUT, 0};
            bool up = poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT) != 0;
            // What the server takes within a few seconds: one that stops
            // reading a flood may close on it.
            size_t sent = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (up && sent < d.size() && std::chrono::steady_clock::now() < end) {
                const ssize_t n = send(s, d.data() + sent, d.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += size_t(n);
                else if (n < 0 && errno != EAGAIN)
                    break;
                else
                    poll(&p, 1, 100);
            }
            if (up && !reset)
                shutdown(s, SHUT_WR);
            // Its answer, up to its close or a second of silence.
            char buf[4096];
            for (pollfd r{s, POLLIN, 0}; up && poll(&r, 1, 1000) == 1;)
                if (recv(s, buf, sizeof buf, 0) <= 0)
                    break;
            if (reset) {
                linger l{1, 0};
                setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            close(s);
            EXPECT_TRUE(up) << "connection " << i << " refused";
        }
    };
    std::vector<std::thread> fuzzers;
    for (const auto &[b, requests] : tcpPorts)
        fuzzers.emplace_back(fuzzPort, std::cref(b), std::cref(requests));
    for (std::thread &t : fuzzers)
        t.join();
    ASSERT_TRUE(Alive()) << ReadFile(logPath).substr(0, 20000);

    ExpectServing("after the fuzz");
}

} // namespace
