// kite-viewer live, talk and cmd: the phone app's side of the camera's
// remote-app service.
//
//   live UID --seconds N --out DIR [--stream main|sub] [--no-audio]
//            [--stall FROM:SECONDS] [--arrivals FILE] [--account A] [--password P]
//       Connects, authenticates, selects the stream when --stream is given
//       (command 0x320), turns live audio on (0x300), starts live view
//       (0x1FF) and for N seconds writes the video frames as Annex-B to
//       DIR/video.h264 or DIR/video.h265 (by the frames' codec) and the audio
//       frames as A-law to DIR/audio.alaw; then stops (0x2FF). --stall stops
//       reading FROM seconds in, for SECONDS (a viewer that falls behind).
//       --arrivals writes one line per video frame: its arrival time
//       (CLOCK_MONOTONIC, microseconds) and its first 64 bytes in hex.
//       Prints "live-start RESULT", then
//       "live frames=N keyframes=K first-key=F codec=C audio=A bytes=B stalled=S"
//       (first-key 1 when the first frame was a key frame).
//   talk UID FILE.wav [--account A] [--password P]
//       Starts talk-back (0x350) on a free channel of the session, serves the
//       camera's AV client there and sends the WAV (8 kHz mono 16-bit PCM) as
//       A-law frames of 40 ms in real time; then stops (0x351). Prints
//       "talk frames=N".
//   cmd UID CODE [HEX] [--account A] [--password P] [--wait MS]
//       Sends one command (payload in hex) and prints the reply as
//       "reply 0xTYPE LEN HEX", or "no-reply" after --wait ms (3000).
//
// The account and password default to the camera's factory login (admin,
// qelto). All three present the legacy AV dialect, which the camera serves.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KiteAV_legacy.h"
#include "kcl_api.h"
#include "kiteav_api.h"
#include "le_bytes.h"
#include "viewer.h"

namespace {

constexpr uint16_t kLegacyVersion = 9;

struct Login {
    std::string account = "admin";
    std::string password = "qelto";
};

// Takes --account and --password out of args; false for a missing value.
bool takeLogin(std::vector<std::string> &args, Login &login)
{
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        if ((args[i] == "--account" || args[i] == "--password") && !more)
            return false;
        if (args[i] == "--account")
            login.account = args[++i];
        else if (args[i] == "--password")
            login.password = args[++i];
        else
            rest.push_back(args[i]);
    }
    args = rest;
    return true;
}

// The connected session and the AV client on its channel 0.
struct Session {
    int sid = -1;
    int av = -1;
    ~Session()
    {
        if (av >= 0)
            avClientStop(av);
        avDeInitialize();
        if (sid >= 0)
            KCL_Session_Close(sid);
    }
};

bool open(Session &s, const std::string &uid, const Login &login)
{
    s.sid = ConnectDevice(uid, "");
    if (s.sid < 0)
        return false;
    avSetLocalVersion(kLegacyVersion);
    avInitialize(8);
    uint32_t serverType = 0;
    int resend = 1;
    s.av = avClientStart2(s.sid, login.account.c_str(), login.password.c_str(), 20, &serverType, 0, &resend);
    if (s.av < 0) {
        printf("av-start-failed %d\n", s.av);
        return false;
    }
    return true;
}

// Waits for an IO-control message of `type` (any type for 0); -> its length
// or -1 after ms.
int waitReply(int av, uint32_t type, int ms, uint32_t *got, uint8_t *buf, int size)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        uint32_t t = 0;
        int n = avRecvIOCtrl(av, &t, buf, size, 100);
        if (n >= 0 && (type == 0 || t == type)) {
            if (got)
                *got = t;
            return n;
        }
        if (n < 0 && n != AV_ER_TIME_OUT && n != AV_ER_NO_DATA)
            return -1;
    }
    return -1;
}

int sendCmd(int av, uint32_t type, const void *payload, int size)
{
    int r = avSendIOCtrl(av, type, payload, size);
    if (r != 0)
        printf("send 0x%x failed %d\n", type, r);
    return r;
}

// ITU-T G.711 A-law of one 16-bit sample.
uint8_t linearToAlaw(int16_t pcm)
{
    int sample = pcm;
    uint8_t sign = sample >= 0 ? 0x80 : 0x00;
    if (sample < 0)
        sample = -sample - 1;
    sample >>= 3; // 13-bit magnitude
    int exponent = 0;
    for (int v = sample >> 5; v != 0 && exponent < 7; v >>= 1)
        exponent++;
    int mantissa = exponent == 0 ? (sample >> 1) & 0x0F : (sample >> exponent) & 0x0F;
    return uint8_t((sign | (exponent << 4) | mantissa) ^ 0x55);
}

// The PCM samples of a 16-bit mono WAV, or empty.
std::vector<int16_t> readWav(const std::string &path)
{
    std::vector<int16_t> pcm;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return pcm;
    uint8_t head[12];
    bool ok = fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0;
    bool format = false;
    while (ok) {
        uint8_t chunk[8];
        if (fread(chunk, 1, 8, f) != 8)
            break;
        uint32_t size = LeGet32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            uint8_t fmt[16];
            ok = fread(fmt, 1, 16, f) == 16 && fseek(f, long(size - 16 + (size & 1)), SEEK_CUR) == 0;
            format =
                ok && LeGet16(fmt) == 1 && LeGet16(fmt + 2) == 1 && LeGet32(fmt + 4) == 8000 && LeGet16(fmt + 14) == 16;
        } else if (memcmp(chunk, "data", 4) == 0 && format) {
            pcm.resize(size / 2);
            pcm.resize(fread(pcm.data(), 2, pcm.size(), f));
            break;
        } else {
            ok = fseek(f, long(size + (size & 1)), SEEK_CUR) == 0;
        }
    }
    fclose(f);
    return pcm;
}

std::string gCheckAccount, gCheckPassword;
int checkCamera(char *account, char *password)
{
    return gCheckAccount == account && gCheckPassword == password ? 1 : 0;
}

} // namespace

int RunLive(std::vector<std::string> args, const ViewerOptions &)
{
    Login login;
    if (args.empty() || !takeLogin(args, login))
        return 2;
    std::string uid = args[0], out, stream, arrivalsPath;
    int seconds = 10, stallFrom = -1, stallFor = 0;
    bool audio = true;
    for (size_t i = 1; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        if (args[i] == "--seconds" && more)
            seconds = atoi(args[++i].c_str());
        else if (args[i] == "--out" && more)
            out = args[++i];
        else if (args[i] == "--stream" && more && (args[i + 1] == "main" || args[i + 1] == "sub"))
            stream = args[++i];
        else if (args[i] == "--no-audio")
            audio = false;
        else if (args[i] == "--arrivals" && more)
            arrivalsPath = args[++i];
        else if (args[i] == "--stall" && more && sscanf(args[i + 1].c_str(), "%d:%d", &stallFrom, &stallFor) == 2)
            i++;
        else
            return 2;
    }
    if (out.empty() || seconds < 1)
        return 2;
    Session s;
    if (!open(s, uid, login))
        return 1;
    uint8_t reply[1024];
    if (!stream.empty()) {
        uint8_t req[8] = {};
        req[4] = stream == "main" ? 1 : 0;
        if (sendCmd(s.av, 0x320, req, sizeof req) != 0 ||
            waitReply(s.av, 0x321, 5000, nullptr, reply, sizeof reply) < 0)
            return 1;
    }
    // Every command carries at least its channel word: the camera takes an
    // empty message as the end of the channel.
    uint8_t start[4] = {};
    if (audio && sendCmd(s.av, 0x300, start, sizeof start) != 0)
        return 1;
    if (sendCmd(s.av, 0x1FF, start, sizeof start) != 0 ||
        waitReply(s.av, 0x390, 5000, nullptr, reply, sizeof reply) < 8)
        return 1;
    printf("live-start %u\n", LeGet32(reply));
    fflush(stdout);

    std::vector<uint8_t> buf(2 << 20);
    FILE *video = nullptr;
    FILE *alaw = fopen((out + "/audio.alaw").c_str(), "wb");
    FILE *arrivals = arrivalsPath.empty() ? nullptr : fopen(arrivalsPath.c_str(), "w");
    long frames = 0, keys = 0, audioFrames = 0, bytes = 0;
    int firstKey = -1, codec = 0;
    bool stalled = false;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (stallFrom >= 0 && at >= stallFrom && at < stallFrom + stallFor) {
            stalled = true;
            usleep(20000);
            continue;
        }
        bool idle = true;
        uint8_t info[64] = {};
        int actual, expected, infoSize;
        uint32_t no;
        int r =
            avRecvFrameData2(s.av, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize, &no);
        if (r > 0) {
            idle = false;
            if (video == nullptr) {
                codec = LeGet16(info);
                video = fopen((out + (codec == 80 ? "/video.h265" : "/video.h264")).c_str(), "wb");
            }
            if (firstKey < 0)
                firstKey = info[2] & 1;
            keys += info[2] & 1;
            frames++;
            bytes += r;
            if (video)
                fwrite(buf.data(), 1, size_t(r), video);
            if (arrivals) {
                timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                fprintf(arrivals, "%lld ", (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000);
                for (int i = 0; i < 64 && i < r; i++)
                    fprintf(arrivals, "%02x", buf[size_t(i)]);
                fputc('\n', arrivals);
            }
        } else if (r != AV_ER_NO_DATA && r != AV_ER_FRAME_INCOMPLETE && r != AV_ER_FRAME_DROPPED && r < 0) {
            printf("live-ended %d\n", r);
            break;
        }
        r = avRecvAudioData(s.av, buf.data(), int(buf.size()), info, sizeof info, &no);
        if (r > 0) {
            idle = false;
            audioFrames++;
            if (alaw)
                fwrite(buf.data(), 1, size_t(r), alaw);
        }
        if (idle)
            usleep(2000);
    }
    if (video)
        fclose(video);
    if (alaw)
        fclose(alaw);
    if (arrivals)
        fclose(arrivals);
    sendCmd(s.av, 0x2FF, start, sizeof start);
    waitReply(s.av, 0x390, 3000, nullptr, reply, sizeof reply);
    printf("live frames=%ld keyframes=%ld first-key=%d codec=%d audio=%ld bytes=%ld stalled=%d\n", frames, keys,
           firstKey, codec, audioFrames, bytes, stalled ? 1 : 0);
    fflush(stdout);
    return frames > 0 ? 0 : 1;
}

int RunTalk(std::vector<std::string> args, const ViewerOptions &)
{
    Login login;
    if (args.size() < 2 || !takeLogin(args, login) || args.size() != 2)
        return 2;
    std::vector<int16_t> pcm = readWav(args[1]);
    if (pcm.empty()) {
        fprintf(stderr, "kite-viewer: %s is not an 8 kHz mono 16-bit WAV\n", args[1].c_str());
        return 2;
    }
    Session s;
    if (!open(s, args[0], login))
        return 1;
    int channel = KCL_Session_Get_Free_Channel(s.sid);
    if (channel < 0) {
        printf("talk-failed no channel %d\n", channel);
        return 1;
    }
    // The camera starts an AV client on that channel with the same login.
    gCheckAccount = login.account;
    gCheckPassword = login.password;
    uint8_t req[4];
    LePut32(req, uint32_t(channel));
    if (sendCmd(s.av, 0x350, req, sizeof req) != 0)
        return 1;
    int resend = 0;
    int server = avServStart3(s.sid, checkCamera, 20, 0, uint8_t(channel), &resend);
    if (server < 0) {
        printf("talk-failed %d\n", server);
        return 1;
    }
    uint8_t info[16] = {};
    LePut16(info, 138);
    info[2] = 2;
    long frames = 0;
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += 320) {
        uint8_t frame[320];
        size_t n = std::min<size_t>(320, pcm.size() - at);
        for (size_t i = 0; i < n; i++)
            frame[i] = linearToAlaw(pcm[at + i]);
        int r = avSendAudioData(server, frame, int(n), info, sizeof info);
        if (r < 0) {
            printf("talk-ended %d\n", r);
            break;
        }
        frames++;
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
    // Let the last frames reach the speaker before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sendCmd(s.av, 0x351, req, sizeof req);
    avServStop(server);
    printf("talk frames=%ld\n", frames);
    fflush(stdout);
    return 0;
}

int RunCmd(std::vector<std::string> args, const ViewerOptions &)
{
    Login login;
    if (args.size() < 2 || !takeLogin(args, login))
        return 2;
    int wait = 3000;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--wait" && i + 1 < args.size())
            wait = atoi(args[++i].c_str());
        else
            positional.push_back(args[i]);
    }
    if (positional.size() < 2 || positional.size() > 3)
        return 2;
    uint32_t code = uint32_t(strtoul(positional[1].c_str(), nullptr, 16));
    std::vector<uint8_t> payload;
    if (positional.size() == 3) {
        const std::string &hex = positional[2];
        if (hex.size() % 2 != 0 || hex.size() / 2 > 1020)
            return 2;
        for (size_t i = 0; i < hex.size(); i += 2)
            payload.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    Session s;
    if (!open(s, positional[0], login))
        return 1;
    if (sendCmd(s.av, code, payload.data(), int(payload.size())) != 0)
        return 1;
    uint8_t reply[1024];
    uint32_t type = 0;
    int n = waitReply(s.av, 0, wait, &type, reply, sizeof reply);
    if (n < 0) {
        printf("no-reply\n");
    } else {
        printf("reply 0x%x %d ", type, n);
        for (int i = 0; i < n; i++)
            printf("%02x", reply[i]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
}
