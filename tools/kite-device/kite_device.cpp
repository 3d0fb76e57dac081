// kite-device: a test device over the KCL connection layer. It logs in to
// the masters of its realm, listens for viewers and echoes every message a
// viewer sends back on the same channel.
//
//   kite-device --uid UID [--name NAME] [--realm REALM] [--port N]
//               [--lan-port N] [--alive SECONDS] [--time-scale N]
//               [--key KEY8] [--region N] [--fallback IP]
//
// Lines on stdout (one event each):
//   login-flags F            the login flags changed
//   login RESULT             KCL_Device_Login returned
//   session SID mode=M peer=IP:PORT
//   closed SID STATUS        the session ended (-22 closed by the viewer,
//                            -23 silent past the alive time-out)
// Commands on stdin: "close SID" closes a session from the device side,
// "quit" ends the program (as do SIGINT and SIGTERM).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcl_api.h"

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
    for (uint8_t ch = 0; ch < KCL_MAX_CHANNELS; ch++)
        threads.emplace_back([&, ch] { results[ch] = echoChannel(sid, ch); });
    for (auto &t : threads)
        t.join();
    say("closed %d %d", sid, results[0]);
    KCL_Session_Close(sid);
}

void commands()
{
    char line[256];
    while (!gStop && fgets(line, sizeof line, stdin) != nullptr) {
        int sid;
        if (sscanf(line, "close %d", &sid) == 1) {
            KCL_Session_Close(sid);
        } else if (strncmp(line, "quit", 4) == 0) {
            gStop = true;
            KCL_Listen_Exit();
        }
    }
}

int usage()
{
    fprintf(stderr, "usage: kite-device --uid UID [--name NAME] [--realm REALM] [--port N] [--lan-port N]\n"
                    "                   [--alive SECONDS] [--time-scale N] [--key KEY8] [--region N]\n"
                    "                   [--fallback IP]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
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
        else
            return usage();
    }
    if (uid == nullptr)
        return usage();
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    kcl_SetTimerScale(static_cast<uint32_t>(scale));
    if (lanPort > 0)
        KCL_Set_LanSearch_Port(static_cast<uint16_t>(lanPort));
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
    KCL_DeInitialize();
    for (auto &t : sessions)
        t.join();
    if (loginThread.joinable())
        loginThread.join();
    return 0;
}
