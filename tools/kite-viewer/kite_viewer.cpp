// kite-viewer: a command-line test viewer over the connection layer's viewer
// side.
//
//   kite-viewer [--lan-port N] [--alive SECONDS] [--lan-time MS] [--realm REALM]
//               [--tcp-only] [--mac XX:XX:XX:XX:XX:XX] COMMAND ARGS...
//
//   --lan-time MS: how long a connect's LAN search runs (0 none).
//   --mac: the MAC the connect's connection ID is built from, instead of the
//       first interface's. Viewers on one interface share 48 of the ID's 64
//       bits (the rest is a random 16-bit counter), and a camera or relay
//       takes two connects with one ID for one session: viewers that run
//       side by side from one namespace and must never be taken for each
//       other give each a MAC of its own.
//   --tcp-only: the layer works through TCP: the masters are reached by TCP
//       alone and a connect through them ends on a relay over TCP.
//
//   search [--timeout MS]
//       LAN search; prints "device UID IP:PORT NAME" per device found and
//       "found N".
//   connect UID [--channels N] [--bytes N] [--window BYTES] [--msg-size N]
//               [--hold SECONDS] [--key KEY8]
//       Connects on the LAN and, with --realm, through the realm's masters
//       (P2P); prints "connected SID mode=M peer=IP:PORT" (M as
//       KCL_Session_Check_Ex gives it: 0 P2P, 1 relay, 2 LAN),
//       echoes N bytes each way on each channel (see viewer_echo.cpp), then
//       keeps the session for --hold seconds, printing "closed STATUS" when
//       the device closes it or goes silent; closes it at the end.
//       --dtls IDENTITY:KEY runs a DTLS client (PSK) on channel 1 before the
//       echo: "dtls ok CIPHER", then messages written by one thread while
//       another reads their echoes, "dtls echo ok N" (or "dtls echo failed
//       N", N the echoes that came back right), or "dtls failed CODE";
//       --dtls-plain sends plain data on channel 1 instead.
//   online UID [--timeout MS]
//       KCL_Check_Device_On_Line; prints "online RESULT" (0 on line).
//   online-ex UID [--timeout MS] [--key KEY8]
//       KCL_Check_Device_OnlineEx; prints "online-ex RESULT ONLINE LAST-SEEN"
//       (ONLINE -1 when no answer set it).
//   av UID --account A --password P ...
//       Connects and runs an AV client on a channel (see viewer_av.cpp).
//   live UID --seconds N --out DIR ..., talk UID FILE.wav, cmd UID CODE [HEX]
//       The phone app's live view, talk-back and remote commands (see
//       viewer_app.cpp).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kcl_api.h"
#include "kcl_schn.h"
#include "tool_cli.h"
#include "viewer.h"

namespace {

int search(const std::vector<std::string> &args, const ViewerOptions &)
{
    int timeout = 2000;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--timeout" && i + 1 < args.size())
            timeout = atoi(args[++i].c_str());
        else
            return 2;
    }
    KCLLanSearchInfo2 found[64];
    int n = KCL_Lan_Search2(found, 64, timeout);
    if (n < 0) {
        fprintf(stderr, "kite-viewer: search failed (%d)\n", n);
        return 1;
    }
    for (int i = 0; i < n; i++)
        printf("device %s %s:%u %s\n", found[i].uid, found[i].ip, found[i].port, found[i].deviceName);
    printf("found %d\n", n);
    return 0;
}

struct DtlsCredentials {
    std::string identity;
    std::string key;
};

int dtlsKey(KCL_sCHN *, const char *, char *identity, int identitySize, unsigned char *key, int keySize, void *user)
{
    const auto *c = static_cast<const DtlsCredentials *>(user);
    if (static_cast<int>(c->identity.size()) >= identitySize || static_cast<int>(c->key.size()) > keySize)
        return 0;
    snprintf(identity, static_cast<size_t>(identitySize), "%s", c->identity.c_str());
    memcpy(key, c->key.data(), c->key.size());
    return static_cast<int>(c->key.size());
}

// The i-th DTLS test message: its number, then 150-byte steps of filler,
// so records of several sizes are in flight at once.
std::string dtlsMessage(int i)
{
    std::string m = "dtls message " + std::to_string(i) + " ";
    m.append(static_cast<size_t>(i % 8) * 150, static_cast<char>('a' + i % 26));
    return m;
}

// Writes the test messages on a thread of its own while this thread reads
// the echoes, so the channel's TLS context serves both at once; -> the
// echoes that came back in order and unchanged.
int dtlsEchoBothWays(KCL_sCHN *c)
{
    constexpr int kMessages = 200;
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        for (int i = 0; i < kMessages && !writeFailed; i++) {
            std::string m = dtlsMessage(i);
            if (KCL_sCHN_write(c, m.data(), static_cast<int>(m.size())) != static_cast<int>(m.size()))
                writeFailed = true;
        }
    });
    int echoed = 0;
    char in[2048];
    while (echoed < kMessages && !writeFailed) {
        int n = KCL_sCHN_read(c, in, sizeof in);
        if (n <= 0 || std::string(in, static_cast<size_t>(n)) != dtlsMessage(echoed))
            break;
        echoed++;
    }
    KCL_sCHN_shutdown(c);
    writer.join();
    printf("dtls echo %s %d\n", echoed == kMessages ? "ok" : "failed", echoed);
    return echoed == kMessages ? 0 : 1;
}

// The DTLS client on channel 1: handshake, then the echo both ways.
int dtlsClient(int sid, DtlsCredentials &cred)
{
    KCL_Session_Channel_ON(sid, 1);
    KCL_sCHN_CTX *ctx = nullptr;
    int r = KCL_sCHN_CTX_new(1, &ctx);
    KCL_sCHN *c = r == 0 ? KCL_sCHN_new(ctx, sid, 1) : nullptr;
    if (c != nullptr) {
        KCL_sCHN_CTX_set_cipher_list(ctx, "PSK-AES128-CBC-SHA256");
        r = KCL_sCHN_CTX_set_psk_client_callback(ctx, dtlsKey, &cred);
        KCL_sCHN_set_dtls_connect_timeout(c, 20);
        if (r == 0)
            r = KCL_sCHN_connect(c);
    }
    int rc = 1;
    if (r != 0) {
        printf("dtls failed %d\n", r);
    } else {
        printf("dtls ok %s\n", KCL_sCHN_show_current_cipher(c));
        rc = dtlsEchoBothWays(c);
    }
    fflush(stdout);
    KCL_sCHN_free(c);
    KCL_sCHN_CTX_free(ctx);
    return rc;
}

int connect(const std::vector<std::string> &args, const ViewerOptions &)
{
    if (args.empty())
        return 2;
    std::string uid = args[0];
    int channels = 1;
    long long bytes = 0;
    int window = 64 * 1024;
    int msgSize = 1388;
    int hold = 0;
    std::string key;
    DtlsCredentials dtls;
    bool dtlsPlain = false;
    for (size_t i = 1; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        if (args[i] == "--channels" && more)
            channels = atoi(args[++i].c_str());
        else if (args[i] == "--bytes" && more)
            bytes = atoll(args[++i].c_str());
        else if (args[i] == "--window" && more)
            window = atoi(args[++i].c_str());
        else if (args[i] == "--msg-size" && more)
            msgSize = atoi(args[++i].c_str());
        else if (args[i] == "--hold" && more)
            hold = atoi(args[++i].c_str());
        else if (args[i] == "--key" && more && args[i + 1].size() == 8)
            key = args[++i];
        else if (args[i] == "--dtls" && more && args[i + 1].find(':') != std::string::npos) {
            std::string v = args[++i];
            dtls.identity = v.substr(0, v.find(':'));
            dtls.key = v.substr(v.find(':') + 1);
        } else if (args[i] == "--dtls-plain")
            dtlsPlain = true;
        else
            return 2;
    }
    if (channels < 1 || channels > KCL_MAX_CHANNELS || msgSize < 8 || msgSize > 1388)
        return 2;
    int sid = ConnectDevice(uid, key);
    if (sid < 0)
        return 1;
    int rc = 0;
    if (!dtls.key.empty())
        rc = dtlsClient(sid, dtls);
    if (dtlsPlain) {
        // A peer that does not speak DTLS keeps talking plainly.
        KCL_Session_Channel_ON(sid, 1);
        for (int i = 0; i < 10; i++, usleep(300000))
            KCL_Session_Write(sid, "plain", 5, 1);
    }
    if (bytes > 0 && rc == 0)
        rc = RunEcho(sid, channels, bytes, window, msgSize);
    for (int waited = 0; waited < hold * 10; waited++) {
        int st = KCL_Check_Session_Status(sid);
        if (st != 0) {
            printf("closed %d\n", st);
            fflush(stdout);
            KCL_Session_Close(sid);
            return rc;
        }
        usleep(100000);
    }
    KCL_Session_Close(sid);
    return rc;
}

struct OnlineWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
};

int online(const std::vector<std::string> &args, const ViewerOptions &)
{
    if (args.empty())
        return 2;
    int timeout = 10000;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--timeout" && i + 1 < args.size())
            timeout = atoi(args[++i].c_str());
        else
            return 2;
    }
    OnlineWait wait;
    int ret = KCL_Check_Device_On_Line(
        args[0].c_str(), timeout,
        [](int result, void *user) {
            auto *w = static_cast<OnlineWait *>(user);
            std::lock_guard<std::mutex> lock(w->m);
            w->result = result;
            w->done = true;
            w->cv.notify_all();
        },
        &wait);
    if (ret == 0) {
        std::unique_lock<std::mutex> lock(wait.m);
        wait.cv.wait(lock, [&] { return wait.done; });
        ret = wait.result;
    }
    printf("online %d\n", ret);
    return 0;
}

int onlineEx(const std::vector<std::string> &args, const ViewerOptions &)
{
    if (args.empty())
        return 2;
    int timeout = 10000;
    std::string key;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--timeout" && i + 1 < args.size())
            timeout = atoi(args[++i].c_str());
        else if (args[i] == "--key" && i + 1 < args.size() && args[i + 1].size() == 8)
            key = args[++i];
        else
            return 2;
    }
    KCLCheckOptions options{sizeof options, 0, {}};
    memcpy(options.key, key.data(), key.size());
    int32_t result[2] = {-1, 0};
    int ret = KCL_Check_Device_OnlineEx(args[0].c_str(), key.empty() ? nullptr : &options, result, timeout, nullptr);
    printf("online-ex %d %d %d\n", ret, result[0], result[1]);
    return 0;
}

} // namespace

int ConnectDevice(const std::string &uid, const std::string &key)
{
    // The layer's connect waits until its roads have ended, which a device
    // that drops the session half made never lets happen: the connect is
    // stopped after its time (a command hung 16 minutes there).
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(kConnectSeconds), [&] { return done; }))
            KCL_Connect_Stop();
    });
    int sid;
    if (key.empty()) {
        sid = KCL_Connect_ByUID(uid.c_str());
    } else {
        KCLConnectOptions options{sizeof options, 0, {}, 0};
        memcpy(options.key, key.data(), 8);
        sid = KCL_Connect_ByUIDEx(uid.c_str(), -1, &options);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    guard.join();
    if (sid < 0) {
        printf("connect-failed %d\n", sid);
        return sid;
    }
    KCLSessionInfo info{};
    info.size = sizeof info;
    KCL_Session_Check_Ex(sid, &info);
    printf("connected %d mode=%d peer=%s:%u\n", sid, info.mode, info.peerAddr, info.peerPort);
    fflush(stdout);
    return sid;
}

namespace {

const ViewerCommand kCommands[] = {
    {"search", "search [--timeout MS]", search},
    {"connect",
     "connect UID [--channels N] [--bytes N] [--window BYTES] [--msg-size N] [--hold SECONDS] [--key KEY8]\n"
     "          [--dtls IDENTITY:KEY] [--dtls-plain]",
     connect},
    {"online", "online UID [--timeout MS]", online},
    {"online-ex", "online-ex UID [--timeout MS] [--key KEY8]", onlineEx},
    {"av",
     "av UID --account A --password P [--channel N] [--seconds N] [--video FILE] [--audio FILE] "
     "[--ioctrl TYPE:TEXT]... [--no-resend] [--version N] [--secure MODE] [--key KEY8] [--dialect new|legacy]\n"
     "          [--login-after MS] [--start-timeout S]",
     RunAv},
    {"live",
     "live UID --seconds N [--frames N] --out DIR [--stream main|sub] [--no-audio] [--stall FROM:SECONDS]\n"
     "          [--arrivals FILE] [--account A] [--password P]\n"
     "          --frames: stop after that many video frames (--seconds stays the deadline)",
     [](const std::vector<std::string> &a, const ViewerOptions &o) { return RunLive(a, o); }},
    {"talk", "talk UID FILE.wav [--account A] [--password P]",
     [](const std::vector<std::string> &a, const ViewerOptions &o) { return RunTalk(a, o); }},
    {"cmd", "cmd UID CODE [HEX] [--account A] [--password P] [--wait MS]",
     [](const std::vector<std::string> &a, const ViewerOptions &o) { return RunCmd(a, o); }},
    {"playback",
     "playback UID days | search FROM TO | play TIME --seconds N --out DIR [--type T [--nth N]]\n"
     "          [--pause AT:FOR] [--seek AT:POS] [--stop-at AT] [--live] [--pc-time] [--account A] [--password P]\n"
     "          times YYYY-MM-DDTHH:MM:SS: the camera's clock in UTC, or with --pc-time the PC's local time;\n"
     "          search lists both (\"file CAMERA-UTC ... pc-time=PC-LOCAL\"); --type, --nth: the listed type=, nth=",
     [](const std::vector<std::string> &a, const ViewerOptions &o) { return RunPlayback(a, o); }},
};

// The usage text on to.
void usage(FILE *to)
{
    fprintf(to, "usage: kite-viewer [--lan-port N] [--alive SECONDS] [--lan-time MS] [--realm REALM] [--tcp-only] "
                "[--mac XX:XX:XX:XX:XX:XX] COMMAND ARGS...\n");
    for (const ViewerCommand &c : kCommands)
        fprintf(to, "  %s\n", c.usage);
}

} // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        usage(stdout);
        return 0;
    }
    ViewerOptions opt;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        bool more = i + 1 < argc;
        if (strcmp(argv[i], "--lan-port") == 0 && more)
            opt.lanPort = atoi(argv[++i]);
        else if (strcmp(argv[i], "--alive") == 0 && more)
            opt.aliveSeconds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--realm") == 0 && more)
            opt.realm = argv[++i];
        else if (strcmp(argv[i], "--lan-time") == 0 && more)
            opt.lanTimeMs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--tcp-only") == 0)
            opt.tcpOnly = true;
        else if (strcmp(argv[i], "--mac") == 0 && more)
            opt.mac = argv[++i];
        else
            return BadArgument("kite-viewer", argv[i]);
    }
    if (i >= argc)
        return BadArgument("kite-viewer", "(none)", "a command is needed, got");
    const ViewerCommand *cmd = nullptr;
    for (const ViewerCommand &c : kCommands)
        if (strcmp(c.name, argv[i]) == 0)
            cmd = &c;
    if (cmd == nullptr)
        return BadArgument("kite-viewer", argv[i], "unknown command");
    std::vector<std::string> args(argv + i + 1, argv + argc);
    signal(SIGPIPE, SIG_IGN);
    if (opt.lanPort > 0)
        KCL_Set_LanSearchPort(opt.lanPort);
    if (opt.aliveSeconds > 0)
        KCL_Setup_Session_Alive_Timeout(opt.aliveSeconds);
    if (opt.lanTimeMs >= 0)
        KCL_Setup_LANConnection_Timeout(opt.lanTimeMs);
    if (!opt.realm.empty())
        KCL_Set_Realm(opt.realm.c_str());
    if (!opt.mac.empty()) {
        unsigned b[6];
        char tail;
        if (sscanf(opt.mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) !=
                6 ||
            KCL_SetMACAddr(opt.mac.c_str(), KCL_INTERNAL_GUARD) != 0)
            return BadArgument("kite-viewer", opt.mac.c_str(), "not a MAC address");
    }
    int ret = KCL_Initialize();
    if (ret != 0) {
        fprintf(stderr, "kite-viewer: KCL_Initialize failed (%d)\n", ret);
        return 1;
    }
    if (opt.tcpOnly)
        KCL_TCPRelayOnly_TurnOn();
    int rc = cmd->run(args, opt);
    KCL_DeInitialize();
    if (rc == 2) {
        fprintf(stderr, "usage: kite-viewer %s\n", cmd->usage);
        return 2;
    }
    return rc;
}
