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
//       Sends one command (code and payload in hex) and prints the reply
//       as "reply 0xTYPE LEN HEX", or "no-reply" after --wait ms (3000),
//       then ending with status 1.
//   playback UID days | search FROM TO | play TIME --seconds N --out DIR
//            [--type T [--nth N]] [--pause AT:FOR] [--seek AT:POS] [--stop-at AT]
//            [--live] [--pc-time]
//       Recordings of the card (times YYYY-MM-DDTHH:MM:SS: the camera's
//       clock in UTC, as on the wire; with --pc-time the times given are the
//       PC's local time). days prints "days YYYYMMDD:..."; search prints each
//       packet's "search total=N packet=I end=E count=C" and a "file TIME
//       type=T status=S duration=D nth=N pc-time=LOCAL" line per entry (N:
//       its order among those of its time and type; LOCAL: the same moment
//       in the PC's local time); play starts a playback of TIME (the entry
//       of type T and order N, as search prints them, when given), receives
//       it on the channel the camera names for N seconds into
//       DIR/playback.h264|h265, .alaw and .log (a line per frame: "v|a MS KEY
//       TIMESTAMP BYTES", "x MS 0 0 0" for a video frame the AV layer
//       reported incomplete or dropped), pauses at AT for FOR seconds,
//       seeks at AT to POS seconds from the start, or stops at AT and plays TIME again into
//       DIR/again.*; --live runs live view on the command channel meanwhile
//       (DIR/live.h264|h265). Prints "playback-start CHANNEL", each playback
//       reply as "playback-reply A B C", "NAME frames=N keyframes=K
//       first-key=F first-ts=T codec=C audio=A lost=L ended=E" and with --live
//       "live frames=N audio=A lost=L" (L: frames the AV layer reported
//       incomplete or dropped).
//
// The account and password default to the camera's factory login (admin,
// qelto). All three present the legacy AV dialect, which the camera serves.
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tool_cli.h"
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
    long maxFrames = 0; // 0: as many as the seconds bring
    bool audio = true;
    for (size_t i = 1; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        if (args[i] == "--seconds" && more)
            seconds = atoi(args[++i].c_str());
        else if (args[i] == "--frames" && more)
            maxFrames = atol(args[++i].c_str());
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
    if (out.empty() || seconds < 1 || maxFrames < 0)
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
    long frames = 0, keys = 0, audioFrames = 0, bytes = 0, incomplete = 0, dropped = 0;
    int firstKey = -1, codec = 0;
    bool stalled = false;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && (maxFrames == 0 || frames < maxFrames)) {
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
        } else if (r == AV_ER_FRAME_INCOMPLETE) {
            incomplete++;
        } else if (r == AV_ER_FRAME_DROPPED) {
            dropped++;
        } else if (r != AV_ER_NO_DATA && r < 0) {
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
    printf("live frames=%ld keyframes=%ld first-key=%d codec=%d audio=%ld bytes=%ld stalled=%d incomplete=%ld "
           "dropped=%ld\n",
           frames, keys, firstKey, codec, audioFrames, bytes, stalled ? 1 : 0, incomplete, dropped);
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
    auto hexDigits = [](const std::string &t) {
        return !t.empty() && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    // A code or payload that is not hex would go out as zeros.
    const std::string &codeText = positional[1];
    if (!hexDigits(codeText) || codeText.size() > 8)
        return BadArgument("kite-viewer", codeText.c_str(), "not a command code (hex, up to 8 digits):");
    uint32_t code = uint32_t(strtoul(codeText.c_str(), nullptr, 16));
    std::vector<uint8_t> payload;
    if (positional.size() == 3) {
        const std::string &hex = positional[2];
        if (!hexDigits(hex) || hex.size() % 2 != 0 || hex.size() / 2 > 1020)
            return BadArgument("kite-viewer", hex.c_str(), "not a payload (hex bytes, up to 1020):");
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
        fflush(stdout);
        return 1;
    } else {
        printf("reply 0x%x %d ", type, n);
        for (int i = 0; i < n; i++)
            printf("%02x", reply[i]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" as the 8-byte wire date-time (the camera's clock in
// UTC): the text is that already, or with pcTime the PC's local time; false
// when malformed.
bool wireTime(const std::string &text, uint8_t out[8], bool pcTime)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return false;
    if (pcTime) {
        tm local{};
        local.tm_year = y - 1900, local.tm_mon = mo - 1, local.tm_mday = d;
        local.tm_hour = h, local.tm_min = mi, local.tm_sec = s, local.tm_isdst = -1;
        const time_t at = mktime(&local);
        tm utc{};
        if (at == time_t(-1) || gmtime_r(&at, &utc) == nullptr)
            return false;
        y = utc.tm_year + 1900, mo = utc.tm_mon + 1, d = utc.tm_mday;
        h = utc.tm_hour, mi = utc.tm_min, s = utc.tm_sec;
    }
    LePut16(out, uint16_t(y));
    const int rest[] = {mo, d, 0, h, mi, s};
    for (int i = 0; i < 6; i++)
        out[2 + i] = uint8_t(rest[i]);
    return true;
}

std::string timeText(const uint8_t *w)
{
    char t[32];
    snprintf(t, sizeof t, "%04u-%02u-%02uT%02u:%02u:%02u", LeGet16(w), w[2], w[3], w[5], w[6], w[7]);
    return t;
}

// The wire date-time as the PC's local time.
std::string pcTimeText(const uint8_t *w)
{
    tm utc{};
    utc.tm_year = LeGet16(w) - 1900, utc.tm_mon = w[2] - 1, utc.tm_mday = w[3];
    utc.tm_hour = w[5], utc.tm_min = w[6], utc.tm_sec = w[7];
    const time_t at = timegm(&utc);
    tm local{};
    localtime_r(&at, &local);
    char t[32];
    strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%S", &local);
    return t;
}

// Sends a playback control (16 start, 0 pause/resume, 1 stop); a start
// carries the 12 bytes of a listed entry from its time on (time, type,
// status, reserved).
int control(int av, uint32_t command, const uint8_t *entry)
{
    uint8_t req[24] = {};
    LePut32(req + 4, command);
    if (entry)
        memcpy(req + 12, entry, 12);
    return sendCmd(av, 0x31A, req, sizeof req);
}

// Prints every playback reply (0x31B) that has arrived on the command
// channel; other replies are dropped.
void drainReplies(int av)
{
    uint8_t buf[1024];
    uint32_t type = 0;
    int n;
    while ((n = avRecvIOCtrl(av, &type, buf, sizeof buf, 0)) >= 0)
        if (type == 0x31B && n >= 12) {
            printf("playback-reply %u %u %u\n", LeGet32(buf), LeGet32(buf + 4), LeGet32(buf + 8));
            fflush(stdout);
        }
}

// One playback received into DIR/NAME.h264|h265, NAME.alaw and NAME.log
// (one line per frame: "v|a MS KEY TIMESTAMP BYTES", MS since the start;
// "x MS 0 0 0" for a video frame lost in the AV layer).
struct PlayOut {
    FILE *video = nullptr, *audio = nullptr, *log = nullptr;
    std::string dir, name;
    long frames = 0, keys = 0, audioFrames = 0, lost = 0;
    int firstKey = -1, codec = 0;
    long firstTs = -1;
    ~PlayOut()
    {
        for (FILE *f : {video, audio, log})
            if (f)
                fclose(f);
    }
};

// Starts a playback of `when` and receives it for `seconds`, running the
// timed actions; -> the playback AV client's last error (0 when it ran out
// the time).
int playFor(Session &s, const Login &login, const uint8_t *when, double seconds, PlayOut &out,
            const std::vector<std::pair<double, std::vector<uint8_t>>> &actions)
{
    uint8_t reply[1024];
    if (control(s.av, 16, when) != 0 || waitReply(s.av, 0x31B, 10000, nullptr, reply, sizeof reply) < 12 ||
        LeGet32(reply) != 16) {
        printf("playback-start-failed\n");
        return -1;
    }
    const int channel = int(LeGet32(reply + 4));
    printf("playback-start %d\n", channel);
    fflush(stdout);
    uint32_t serverType = 0;
    int resend = 1;
    int pav = avClientStart2(s.sid, login.account.c_str(), login.password.c_str(), 20, &serverType, uint8_t(channel),
                             &resend);
    if (pav < 0) {
        printf("playback-av-failed %d\n", pav);
        return pav;
    }
    out.audio = fopen((out.dir + "/" + out.name + ".alaw").c_str(), "wb");
    out.log = fopen((out.dir + "/" + out.name + ".log").c_str(), "w");
    std::vector<uint8_t> buf(4 << 20);
    auto t0 = std::chrono::steady_clock::now();
    size_t next = 0;
    int ended = 0;
    for (;;) {
        double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (at >= seconds)
            break;
        while (next < actions.size() && at >= actions[next].first) {
            const std::vector<uint8_t> &a = actions[next++].second;
            sendCmd(s.av, LeGet32(a.data()), a.data() + 4, int(a.size() - 4));
        }
        drainReplies(s.av);
        bool idle = true;
        uint8_t info[64] = {};
        int actual, expected, infoSize;
        uint32_t no;
        int r =
            avRecvFrameData2(pav, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize, &no);
        long ms = long(at * 1000);
        if (r > 0) {
            idle = false;
            if (out.video == nullptr) {
                out.codec = LeGet16(info);
                out.video = fopen((out.dir + "/" + out.name + (out.codec == 80 ? ".h265" : ".h264")).c_str(), "wb");
            }
            int key = info[2] & 1;
            if (out.firstKey < 0) {
                out.firstKey = key;
                out.firstTs = long(LeGet32(info + 12));
            }
            out.keys += key;
            out.frames++;
            if (out.video)
                fwrite(buf.data(), 1, size_t(r), out.video);
            if (out.log)
                fprintf(out.log, "v %ld %d %u %d\n", ms, key, LeGet32(info + 12), r);
        } else if (r == AV_ER_FRAME_INCOMPLETE || r == AV_ER_FRAME_DROPPED) {
            out.lost++;
            if (out.log)
                fprintf(out.log, "x %ld 0 0 0\n", ms);
        } else if (r != AV_ER_NO_DATA && r < 0) {
            ended = r;
            break;
        }
        r = avRecvAudioData(pav, buf.data(), int(buf.size()), info, sizeof info, &no);
        if (r > 0) {
            idle = false;
            out.audioFrames++;
            if (out.audio)
                fwrite(buf.data(), 1, size_t(r), out.audio);
            if (out.log)
                fprintf(out.log, "a %ld 0 %u %d\n", ms, LeGet32(info + 12), r);
        }
        if (idle)
            usleep(2000);
    }
    drainReplies(s.av);
    avClientStop(pav);
    printf("%s frames=%ld keyframes=%ld first-key=%d first-ts=%ld codec=%d audio=%ld lost=%ld ended=%d\n",
           out.name.c_str(), out.frames, out.keys, out.firstKey, out.firstTs, out.codec, out.audioFrames, out.lost,
           ended);
    fflush(stdout);
    return ended;
}

} // namespace

int RunPlayback(std::vector<std::string> args, const ViewerOptions &)
{
    Login login;
    if (args.size() < 2 || !takeLogin(args, login))
        return 2;
    const auto pcFlag = std::find(args.begin(), args.end(), "--pc-time");
    const bool pcTime = pcFlag != args.end();
    if (pcTime)
        args.erase(pcFlag);
    const std::string uid = args[0], what = args[1];
    Session s;
    if (what == "days") {
        if (!open(s, uid, login) || sendCmd(s.av, 0xB019, "\0\0\0\0", 4) != 0)
            return 1;
        uint8_t reply[1024] = {};
        int n = waitReply(s.av, 0xB020, 10000, nullptr, reply, sizeof reply - 1);
        if (n < 4)
            return 1;
        printf("days %s\n", reinterpret_cast<char *>(reply + 4));
        return 0;
    }
    if (what == "search" && args.size() == 4) {
        uint8_t req[24] = {};
        if (!wireTime(args[2], req + 4, pcTime) || !wireTime(args[3], req + 12, pcTime))
            return 2;
        if (!open(s, uid, login) || sendCmd(s.av, 0x318, req, sizeof req) != 0)
            return 1;
        // Packets until the one with the end flag (or a 28-byte empty reply).
        for (;;) {
            uint8_t p[1024];
            int n = waitReply(s.av, 0x319, 10000, nullptr, p, sizeof p);
            if (n < 0) {
                printf("search-no-reply\n");
                return 1;
            }
            if (n < 828) {
                printf("search total=0\n");
                return 0;
            }
            printf("search total=%u packet=%u end=%u count=%u\n", LeGet32(p + 4), p[8], p[9], p[10]);
            for (int i = 0; i < p[10] && i < 50; i++) {
                const uint8_t *e = p + 12 + i * 16;
                printf("file %s type=%u status=%u duration=%u nth=%u pc-time=%s\n", timeText(e).c_str(), e[8], e[9],
                       LeGet32(e + 12), LeGet16(e + 10), pcTimeText(e).c_str());
            }
            if (p[9] == 1)
                return 0;
        }
    }
    if (what != "play" || args.size() < 3)
        return 2;
    // play TIME --seconds N --out DIR [--type T [--nth N]] [--pause AT:FOR] [--seek AT:POS]
    //      [--stop-at AT] [--live]
    // The listed entry to play: its time, and with --type its type, the
    // status the search lists (1) and with --nth its order.
    uint8_t when[12] = {};
    if (!wireTime(args[2], when, pcTime))
        return 2;
    double seconds = 10, stopAt = -1;
    std::string dir;
    bool live = false;
    std::vector<std::pair<double, std::vector<uint8_t>>> actions;
    auto command = [](uint32_t code, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> a(4 + payload.size());
        LePut32(a.data(), code);
        std::copy(payload.begin(), payload.end(), a.begin() + 4);
        return a;
    };
    for (size_t i = 3; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        double a = 0, b = 0;
        if (args[i] == "--seconds" && more) {
            seconds = atof(args[++i].c_str());
        } else if (args[i] == "--out" && more) {
            dir = args[++i];
        } else if (args[i] == "--live") {
            live = true;
        } else if (args[i] == "--type" && more) {
            when[8] = uint8_t(atoi(args[++i].c_str()));
            when[9] = 1;
        } else if (args[i] == "--nth" && more) {
            LePut16(when + 10, uint16_t(atoi(args[++i].c_str())));
        } else if (args[i] == "--stop-at" && more) {
            stopAt = atof(args[++i].c_str());
        } else if (args[i] == "--pause" && more && sscanf(args[i + 1].c_str(), "%lf:%lf", &a, &b) == 2) {
            i++;
            std::vector<uint8_t> pause(24, 0); // command 0 toggles
            actions.emplace_back(a, command(0x31A, pause));
            actions.emplace_back(a + b, command(0x31A, pause));
        } else if (args[i] == "--seek" && more && sscanf(args[i + 1].c_str(), "%lf:%lf", &a, &b) == 2) {
            i++;
            std::vector<uint8_t> seek(16, 0);
            LePut32(seek.data() + 12, uint32_t(int32_t(b)));
            actions.emplace_back(a, command(0x33C, seek));
        } else {
            return 2;
        }
    }
    if (dir.empty() || seconds <= 0)
        return 2;
    std::sort(actions.begin(), actions.end());
    if (!open(s, uid, login))
        return 1;
    // Live view on the command channel at the same time.
    std::thread liveThread;
    std::atomic<bool> liveOn{live};
    long liveFrames = 0, liveAudio = 0, liveLost = 0;
    if (live) {
        uint8_t start[8] = {};
        if (sendCmd(s.av, 0x300, start, sizeof start) != 0 || sendCmd(s.av, 0x1FF, start, sizeof start) != 0)
            return 1;
        liveThread = std::thread([&] {
            std::vector<uint8_t> buf(2 << 20);
            FILE *video = nullptr;
            while (liveOn) {
                uint8_t info[64];
                int actual, expected, infoSize;
                uint32_t no;
                int r = avRecvFrameData2(s.av, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info,
                                         &infoSize, &no);
                bool idle = r <= 0;
                if (r == AV_ER_FRAME_INCOMPLETE || r == AV_ER_FRAME_DROPPED)
                    liveLost++;
                if (r > 0) {
                    if (video == nullptr)
                        video = fopen((dir + (LeGet16(info) == 80 ? "/live.h265" : "/live.h264")).c_str(), "wb");
                    if (video)
                        fwrite(buf.data(), 1, size_t(r), video);
                    liveFrames++;
                }
                r = avRecvAudioData(s.av, buf.data(), int(buf.size()), info, sizeof info, &no);
                if (r > 0) {
                    liveAudio++;
                    idle = false;
                }
                if (idle)
                    usleep(2000);
            }
            if (video)
                fclose(video);
        });
    }
    PlayOut first;
    first.dir = dir;
    first.name = "playback";
    int r = playFor(s, login, when, stopAt > 0 ? stopAt : seconds, first, actions);
    if (stopAt > 0 && r == 0) {
        // Stopped, then played again on the same session.
        control(s.av, 1, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PlayOut again;
        again.dir = dir;
        again.name = "again";
        r = playFor(s, login, when, seconds - stopAt, again, {});
    }
    control(s.av, 1, nullptr);
    if (live) {
        liveOn = false;
        liveThread.join();
        uint8_t stop[8] = {};
        sendCmd(s.av, 0x2FF, stop, sizeof stop);
        printf("live frames=%ld audio=%ld lost=%ld\n", liveFrames, liveAudio, liveLost);
    }
    fflush(stdout);
    return r == 0 ? 0 : 1;
}
