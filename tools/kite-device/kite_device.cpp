// kite-device: a test device over the KCL connection layer. It logs in to
// the masters of its realm, listens for viewers and echoes every message a
// viewer sends back on the same channel.
//
//   kite-device --uid UID [--name NAME] [--realm REALM] [--port N]
//               [--lan-port N] [--alive SECONDS] [--time-scale N]
//               [--key KEY8] [--region N] [--fallback IP]
//               [--av-account A --av-password P [--av-video FILE.h264]
//                [--av-audio FILE.alaw] [--av-fps N] [--av-secure] [--av-log FILE]]
//               [--dtls IDENTITY:KEY]
//               [--wakeup]
//
// With --av-account, channel 0 of every session is an AV server instead of
// an echo: it accepts a viewer with that account and password, then plays
// the H.264 file's access units at --av-fps (25) and the A-law file in
// 320-byte frames beside them, once, and answers every IO-control message
// with the same text under its type plus one. With --av-secure the AV
// server runs DTLS (security mode 1): the viewer's key is made from the
// password of that account. --av-log writes a line per video frame,
// "INDEX BYTES DUE_US", DUE_US being when the frame was due (monotonic
// clock, microseconds): frames are due one frame time apart, and a frame
// held back by a full send buffer keeps its due time.
// With --dtls, channel 1 of every session is a DTLS server (PSK) that
// echoes what it decrypts.
//
// Lines on stdout (one event each):
//   login-flags F            the login flags changed
//   login RESULT             KCL_Device_Login returned
//   session SID mode=M peer=IP:PORT
//   closed SID STATUS        the session ended (-22 closed by the viewer,
//                            -23 silent past the alive time-out)
//   av-start SID INDEX resend=R / av-start-failed SID CODE
//   av-sent SID frames=N audio=M
//   dtls SID ok CIPHER       the DTLS handshake on channel 1 completed
//   dtls SID failed CODE     it failed (-50001: the peer sent plain data)
//   keepalive-records N      (command "keepalive", with --wakeup) the keep-alive
//                            packets captured from the registrations
//   sleep-records N result R (command "sleep") the device told the masters it
//                            sleeps; N sleep packets, R 0 or -13
// Commands on stdin: "close SID" closes a session from the device side,
// "keepalive" and "sleep" (with --wakeup) run the wake-up calls, "quit" ends
// the program (as do SIGINT and SIGTERM).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcl_api.h"
#include "kcl_schn.h"
#include "kcl_wakeup.h"
#include "kiteav_api.h"
#include "tool_cli.h"

namespace {

std::atomic<bool> gStop{false};
std::mutex gOutMutex;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lock(gOutMutex);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

struct AvSettings {
    std::string account, password;
    bool secure = false;
    std::vector<std::vector<uint8_t>> video; // access units
    std::vector<uint8_t> audio;
    int fps = 25;
    std::string log;
} gAv;

std::vector<uint8_t> readFile(const std::string &path)
{
    std::vector<uint8_t> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Cuts an Annex-B H.264 stream before each access-unit delimiter, parameter
// set or first slice that follows a slice.
std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t> &d)
{
    std::vector<std::vector<uint8_t>> units;
    size_t start = 0;
    bool slice = false;
    for (size_t i = 0; i + 4 < d.size(); i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        size_t at = i > 0 && d[i - 1] == 0 ? i - 1 : i;
        int type = d[i + 3] & 0x1F;
        bool vcl = type == 1 || type == 5;
        bool first = vcl && (d[i + 4] & 0x80);
        if (slice && (type == 9 || type == 7 || first)) {
            units.emplace_back(d.begin() + long(start), d.begin() + long(at));
            start = at;
            slice = false;
        }
        slice = slice || vcl;
        i += 2;
    }
    if (start < d.size())
        units.emplace_back(d.begin() + long(start), d.end());
    return units;
}

int checkViewer(char *account, char *password) { return gAv.account == account && gAv.password == password ? 1 : 0; }

int viewerPassword(const char *account, char *out, int size)
{
    if (gAv.account != account)
        return -1;
    snprintf(out, size_t(size), "%s", gAv.password.c_str());
    return 0;
}
int noToken(const char *, char *, int) { return -1; }

int startAv(int sid, int *resend)
{
    if (!gAv.secure)
        return avServStart3(sid, checkViewer, 20, 0, 0, resend);
    AvServStartInConfig in{};
    in.size = sizeof in;
    in.sid = sid;
    in.timeoutSec = 20;
    in.resend = 1;
    in.securityMode = 1;
    in.passwordGetter = viewerPassword;
    in.tokenGetter = noToken;
    AvServStartOutConfig out{};
    out.size = sizeof out;
    int av = avServStartEx(&in, &out);
    *resend = out.resend;
    return av;
}

// Plays the files to one viewer and answers its IO-control messages.
void serveAv(int sid)
{
    int resend = 0;
    int av = startAv(sid, &resend);
    if (av < 0) {
        say("av-start-failed %d %d", sid, av);
        return;
    }
    say("av-start %d %d resend=%d", sid, av, resend);
    avServSetResendSize(av, 512);
    std::atomic<bool> done{false};
    std::thread answers([&] {
        uint32_t type;
        char buf[1024];
        while (!done) {
            int n = avRecvIOCtrl(av, &type, buf, sizeof buf, 100);
            if (n >= 0)
                avSendIOCtrl(av, type + 1, buf, n);
            else if (n != AV_ER_TIME_OUT && n != AV_ER_NO_DATA)
                break;
        }
    });
    long frames = 0, audio = 0;
    size_t audioAt = 0;
    uint8_t info[16] = {};
    FILE *log = gAv.log.empty() ? nullptr : fopen(gAv.log.c_str(), "w");
    const auto period = std::chrono::microseconds(1000000 / gAv.fps);
    auto due = std::chrono::steady_clock::now();
    for (size_t i = 0; i < gAv.video.size() && !gStop; i++, due += period) {
        std::this_thread::sleep_until(due);
        const auto &u = gAv.video[i];
        if (log)
            fprintf(log, "%zu %zu %lld\n", i, u.size(),
                    (long long)std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count());
        info[2] = u.size() > 4 && (u[4] & 0x1F) != 1 ? 1 : 0;
        int r;
        while ((r = avSendFrameData(av, u.data(), int(u.size()), info, 16)) == AV_ER_EXCEED_MAX_SIZE)
            usleep(5000);
        if (r < 0)
            break;
        frames++;
        // 40 ms of A-law per 320-byte frame, kept level with the video.
        for (; audioAt + 320 <= gAv.audio.size() && long(audioAt / 320) * 40 <= frames * 1000 / gAv.fps; audioAt += 320)
            audio += avSendAudioData(av, &gAv.audio[audioAt], 320, info, 16) == 0;
    }
    if (log)
        fclose(log);
    say("av-sent %d frames=%ld audio=%ld", sid, frames, audio);
    // Keep the channel until the viewer goes, so its last frames can be resent.
    while (!gStop && KCL_Check_Session_Status(sid) == 0)
        usleep(100000);
    done = true;
    answers.join();
    avServStop(av);
}

void onSignal(int)
{
    gStop = true;
    KCL_Listen_Exit();
}

void onLoginFlags(int flags)
{
    say("login-flags %d", flags);
}

// Echoes one channel until the session ends; -> the ending status.
int echoChannel(int sid, uint8_t ch)
{
    uint8_t buf[1500];
    for (;;) {
        int n = KCL_Session_Read(sid, buf, sizeof buf, 200, ch);
        if (n == KCL_ER_TIMEOUT || n == 0)
            continue;
        if (n < 0)
            return n;
        for (int tries = 0; tries < 50; tries++) {
            int w = KCL_Session_Write(sid, buf, n, ch);
            if (w >= 0 || w == KCL_ER_INVALID_SID || w == KCL_ER_SESSION_CLOSE_BY_REMOTE ||
                w == KCL_ER_REMOTE_TIMEOUT_DISCONNECT)
                break;
            usleep(10000);
        }
    }
}

std::string gDtlsIdentity;
std::string gDtlsKey;

int dtlsKey(KCL_sCHN *, const char *identity, unsigned char *key, int size, void *)
{
    if (gDtlsIdentity != identity || static_cast<int>(gDtlsKey.size()) > size)
        return 0;
    memcpy(key, gDtlsKey.data(), gDtlsKey.size());
    return static_cast<int>(gDtlsKey.size());
}

// Echoes a DTLS channel until the session ends: this thread reads while a
// thread of its own writes the echoes back, so reads and writes meet on the
// channel's TLS context.
void dtlsEchoBothWays(KCL_sCHN *c)
{
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool ended = false;
    std::thread writer([&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            ready.wait(hold, [&] { return ended || !queue.empty(); });
            if (queue.empty())
                return;
            std::string m = std::move(queue.front());
            queue.pop_front();
            hold.unlock();
            KCL_sCHN_write(c, m.data(), static_cast<int>(m.size()));
            hold.lock();
        }
    });
    char buf[1500];
    int n;
    while ((n = KCL_sCHN_read(c, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> hold(lock);
        queue.emplace_back(buf, static_cast<size_t>(n));
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
        ready.notify_one();
    }
    writer.join();
}

// Channel 1 as a DTLS server: handshake, then echo until the session ends.
int dtlsEcho(int sid, uint8_t ch)
{
    KCL_sCHN_CTX *ctx = nullptr;
    int r = KCL_sCHN_CTX_new(0, &ctx);
    if (r != 0) {
        say("dtls %d failed %d", sid, r);
        return r;
    }
    KCL_sCHN_CTX_set_cipher_list(ctx, "PSK-AES128-CBC-SHA256");
    KCL_sCHN_CTX_set_psk_server_callback(ctx, dtlsKey, ctx);
    KCL_sCHN *c = KCL_sCHN_new(ctx, sid, ch);
    KCL_sCHN_set_dtls_connect_timeout(c, 20);
    r = KCL_sCHN_accept(c);
    if (r != 0) {
        say("dtls %d failed %d", sid, r);
    } else {
        say("dtls %d ok %s", sid, KCL_sCHN_show_current_cipher(c));
        dtlsEchoBothWays(c);
    }
    KCL_sCHN_free(c);
    KCL_sCHN_CTX_remove_psk_server_callback(ctx);
    KCL_sCHN_CTX_free(ctx);
    return r;
}

void serveSession(int sid)
{
    KCLSessionInfo info{};
    info.size = sizeof info;
    KCL_Session_Check_Ex(sid, &info);
    say("session %d mode=%d peer=%s:%u lan=%s:%u", sid, info.mode, info.peerAddr, info.peerPort,
        info.peerLanAddr, info.peerLanPort);
    for (uint8_t ch = 0; ch < KCL_MAX_CHANNELS; ch++)
        KCL_Session_Channel_ON(sid, ch);
    std::vector<std::thread> threads;
    std::vector<int> results(KCL_MAX_CHANNELS);
    bool av = !gAv.account.empty();
    if (av)
        threads.emplace_back(serveAv, sid);
    for (uint8_t ch = av ? 1 : 0; ch < KCL_MAX_CHANNELS; ch++)
        threads.emplace_back(
            [&, ch] { results[ch] = ch == 1 && !gDtlsKey.empty() ? dtlsEcho(sid, ch) : echoChannel(sid, ch); });
    for (auto &t : threads)
        t.join();
    say("closed %d %d", sid, results[1]);
    KCL_Session_Close(sid);
}

void commands()
{
    char line[256];
    while (!gStop && fgets(line, sizeof line, stdin) != nullptr) {
        int sid;
        if (sscanf(line, "close %d", &sid) == 1) {
            KCL_Session_Close(sid);
        } else if (strncmp(line, "keepalive", 9) == 0) {
            KCLWakeUpRecord *records = nullptr;
            int count = 0;
            int r = KCL_WakeUp_Get_KeepAlivePacket(&records, &count);
            say("keepalive-records %d", r == 0 ? count : r);
        } else if (strncmp(line, "sleep", 5) == 0) {
            KCL_WakeUp_Get_SleepPacket(
                [](KCLWakeUpRecord *, int count, int result) { say("sleep-records %d result %d", count, result); },
                3000);
        } else if (strncmp(line, "quit", 4) == 0) {
            gStop = true;
            KCL_Listen_Exit();
        }
    }
}

// The usage text on to.
void usage(FILE *to)
{
    fprintf(to, "usage: kite-device --uid UID [--name NAME] [--realm REALM] [--port N] [--lan-port N]\n"
                "                   [--alive SECONDS] [--time-scale N] [--key KEY8] [--region N]\n"
                "                   [--fallback IP] [--av-account A --av-password P [--av-video FILE]\n"
                "                   [--av-audio FILE] [--av-fps N] [--av-secure] [--av-log FILE]]\n"
                "                   [--dtls IDENTITY:KEY]\n"
                "                   [--wakeup]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        usage(stdout);
        return 0;
    }
    const char *uid = nullptr;
    const char *name = "kite-device";
    const char *realm = nullptr;
    const char *key = nullptr;
    int port = 0;
    int lanPort = 0;
    int alive = 0;
    int scale = 1;
    int region = 0;
    std::vector<std::string> fallbacks;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--uid" && more)
            uid = argv[++i];
        else if (a == "--name" && more)
            name = argv[++i];
        else if (a == "--realm" && more)
            realm = argv[++i];
        else if (a == "--key" && more)
            key = argv[++i];
        else if (a == "--port" && more)
            port = atoi(argv[++i]);
        else if (a == "--lan-port" && more)
            lanPort = atoi(argv[++i]);
        else if (a == "--alive" && more)
            alive = atoi(argv[++i]);
        else if (a == "--time-scale" && more)
            scale = atoi(argv[++i]);
        else if (a == "--region" && more)
            region = atoi(argv[++i]);
        else if (a == "--fallback" && more)
            fallbacks.push_back(argv[++i]);
        else if (a == "--av-account" && more)
            gAv.account = argv[++i];
        else if (a == "--av-password" && more)
            gAv.password = argv[++i];
        else if (a == "--av-secure")
            gAv.secure = true;
        else if (a == "--av-video" && more)
            gAv.video = accessUnits(readFile(argv[++i]));
        else if (a == "--av-audio" && more)
            gAv.audio = readFile(argv[++i]);
        else if (a == "--av-fps" && more)
            gAv.fps = atoi(argv[++i]);
        else if (a == "--av-log" && more)
            gAv.log = argv[++i];
        else if (a == "--wakeup")
            KCL_WakeUp_Init(nullptr);
        else if (a == "--dtls" && more && strchr(argv[i + 1], ':') != nullptr) {
            std::string v = argv[++i];
            gDtlsIdentity = v.substr(0, v.find(':'));
            gDtlsKey = v.substr(v.find(':') + 1);
        } else
            return BadArgument("kite-device", argv[i]);
    }
    if (uid == nullptr)
        return BadArgument("kite-device", "--uid", "missing");
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    kcl_SetTimerScale(static_cast<uint32_t>(scale));
    if (lanPort > 0)
        KCL_Set_LanSearchPort(lanPort);
    if (realm != nullptr)
        KCL_Set_Realm(realm);
    KCL_Set_Master_Region(region);
    for (const std::string &ip : fallbacks)
        KCL_Add_Master_Fallback(region, ip.c_str());
    if (alive > 0)
        KCL_Setup_Session_Alive_Timeout(alive);
    KCL_Set_Device_Name(name);
    KCL_Get_Login_Info_ByCallBackFn(onLoginFlags);
    int ret = KCL_Initialize2(static_cast<uint16_t>(port));
    if (ret != 0) {
        fprintf(stderr, "kite-device: KCL_Initialize2 failed (%d)\n", ret);
        return 1;
    }
    if (!gAv.account.empty() && gAv.fps < 1)
        return BadArgument("kite-device", "--av-fps", "needs a rate of 1 or more:");
    if (!gAv.account.empty() && avInitialize(32) < 0) {
        fprintf(stderr, "kite-device: AV start-up failed\n");
        return 1;
    }
    std::thread loginThread([&] {
        int r;
        if (key != nullptr) {
            KCLLoginKey k{16, 0, key};
            r = KCL_Device_LoginEx(uid, &k);
        } else {
            r = KCL_Device_Login(uid, nullptr, nullptr);
        }
        say("login %d", r);
    });
    std::thread(commands).detach();
    std::vector<std::thread> sessions;
    while (!gStop) {
        int sid = KCL_Listen(500);
        if (sid >= 0)
            sessions.emplace_back(serveSession, sid);
        else if (sid != KCL_ER_TIMEOUT && sid != KCL_ER_LISTEN_EXIT)
            usleep(100000);
    }
    if (!gAv.account.empty())
        avDeInitialize();
    KCL_DeInitialize();
    for (auto &t : sessions)
        t.join();
    if (loginThread.joinable())
        loginThread.join();
    return 0;
}
