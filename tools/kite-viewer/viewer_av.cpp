// kite-viewer av: an AV client on one channel of a connected session.
//
//   av UID --account A --password P [--channel N] [--seconds N]
//          [--video FILE] [--audio FILE] [--ioctrl TYPE:TEXT]... [--no-resend]
//          [--version N] [--secure MODE] [--key KEY8] [--dialect new|legacy]
//          [--frame-log FILE]
//
// Starts the AV client, sends the IO-control messages given (type in hex or
// decimal, text as the payload), then receives for --seconds: whole video
// frames go to FILE as Annex-B (incomplete ones are counted, never written),
// audio to FILE as raw A-law. --version N presents legacy dialect version N
// in this viewer's packets; 9 or less is a viewer without the newer dialect
// (it sends only the legacy start request), which a newer device serves in
// the legacy dialect. --secure 1 starts over
// DTLS keyed by the password, --secure 2 the same or plain when the device
// has no secure transport. --dialect new asks the device for the newer AV
// dialect (paced, acknowledged, FEC; resend is then always asked); the
// default, legacy, does not ask for it. --frame-log writes a line per whole
// video frame, "NUMBER BYTES ARRIVAL_US" (monotonic clock, microseconds).
// Output lines:
//   av-start INDEX server-type=T resend=R secure=S dialect=new|legacy
//   or   av-start-failed CODE
//   ioctrl TYPE LEN TEXT                   each message the device sends
//   av frames=N incomplete=I dropped=D audio=A bytes=B
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KiteAV_legacy.h"
#include "kcl_api.h"
#include "kiteav_api.h"
#include "viewer.h"

namespace {

struct IoCtrl {
    uint32_t type;
    std::string text;
};

struct Counts {
    long frames = 0, incomplete = 0, dropped = 0, audio = 0, bytes = 0;
};

void pollIoCtrl(int av)
{
    uint32_t type;
    char buf[1024];
    for (;;) {
        int n = avRecvIOCtrl(av, &type, buf, sizeof buf - 1, 0);
        if (n < 0)
            return;
        buf[n] = '\0';
        printf("ioctrl 0x%x %d %s\n", type, n, buf);
        fflush(stdout);
    }
}

void receive(int av, int seconds, FILE *video, FILE *audio, FILE *log, Counts &c)
{
    std::vector<uint8_t> buf(1 << 20);
    uint8_t info[64];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bool idle = true;
        int actual, expected, infoSize;
        uint32_t no;
        int r =
            avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info, &infoSize, &no);
        if (r >= 0) {
            if (log)
                fprintf(log, "%u %d %lld\n", no, r,
                        (long long)std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
            c.frames++;
            c.bytes += r;
            if (video)
                fwrite(buf.data(), 1, size_t(r), video);
            idle = false;
        } else if (r == AV_ER_FRAME_INCOMPLETE) {
            c.incomplete++;
            idle = false;
        } else if (r == AV_ER_FRAME_DROPPED) {
            c.dropped++;
            idle = false;
        } else if (r != AV_ER_NO_DATA) {
            printf("av-ended %d\n", r);
            return;
        }
        r = avRecvAudioData(av, buf.data(), int(buf.size()), info, sizeof info, &no);
        if (r >= 0) {
            c.audio++;
            if (audio)
                fwrite(buf.data(), 1, size_t(r), audio);
            idle = false;
        }
        pollIoCtrl(av);
        if (idle)
            usleep(2000);
    }
}

} // namespace

int RunAv(const std::vector<std::string> &args, const ViewerOptions &)
{
    if (args.empty())
        return 2;
    std::string uid = args[0], account, password, videoPath, audioPath, logPath, key;
    int channel = 0, seconds = 5, version = 0, secure = 0, loginAfterMs = 0, startTimeout = 10;
    bool resend = true, newer = false;
    std::vector<IoCtrl> ioctrls;
    for (size_t i = 1; i < args.size(); i++) {
        bool more = i + 1 < args.size();
        const std::string &a = args[i];
        if (a == "--account" && more)
            account = args[++i];
        else if (a == "--password" && more)
            password = args[++i];
        else if (a == "--channel" && more)
            channel = atoi(args[++i].c_str());
        else if (a == "--seconds" && more)
            seconds = atoi(args[++i].c_str());
        else if (a == "--video" && more)
            videoPath = args[++i];
        else if (a == "--audio" && more)
            audioPath = args[++i];
        else if (a == "--frame-log" && more)
            logPath = args[++i];
        else if (a == "--version" && more)
            version = atoi(args[++i].c_str());
        else if (a == "--secure" && more)
            secure = atoi(args[++i].c_str());
        else if (a == "--key" && more && args[i + 1].size() == 8)
            key = args[++i];
        else if (a == "--no-resend")
            resend = false;
        else if (a == "--login-after" && more)
            loginAfterMs = atoi(args[++i].c_str());
        else if (a == "--start-timeout" && more)
            startTimeout = atoi(args[++i].c_str());
        else if (a == "--dialect" && more && (args[i + 1] == "new" || args[i + 1] == "legacy"))
            newer = args[++i] == "new";
        else if (a == "--ioctrl" && more && args[i + 1].find(':') != std::string::npos) {
            const std::string &v = args[++i];
            size_t colon = v.find(':');
            ioctrls.push_back({uint32_t(strtoul(v.substr(0, colon).c_str(), nullptr, 0)), v.substr(colon + 1)});
        } else
            return 2;
    }
    if (channel < 0 || channel >= KCL_MAX_CHANNELS || seconds < 0 || secure < 0 || secure > 2 || loginAfterMs < 0 ||
        startTimeout <= 0)
        return 2;
    int sid = ConnectDevice(uid, key);
    if (sid < 0)
        return 1;
    // A slow login as the camera sees it: the session has spoken (a byte on
    // another channel), so the camera has taken it up and waits for the
    // login, which comes that much later.
    if (loginAfterMs > 0) {
        const char hello = 0;
        const auto other = uint8_t((channel + 1) % KCL_MAX_CHANNELS);
        KCL_Session_Channel_ON(sid, other);
        KCL_Session_Write(sid, &hello, 1, other);
        usleep(useconds_t(loginAfterMs) * 1000);
    }
    if (version > 0)
        avSetLocalVersion(uint16_t(version));
    avInitialize(4);
    uint32_t serverType = 0;
    int inForce = 0, dialect = 0;
    int av;
    // The extended start asks for the newer dialect.
    if (secure != 0 || newer) {
        AvClientStartInConfig in{sizeof in,
                                 sid,
                                 uint32_t(channel),
                                 uint32_t(startTimeout),
                                 account.c_str(),
                                 password.c_str(),
                                 resend || newer,
                                 secure,
                                 0,
                                 0};
        AvClientStartOutConfig out{};
        out.size = sizeof out;
        av = avClientStartEx(&in, &out);
        serverType = out.serverType;
        inForce = out.resend;
        secure = out.securityMode;
        dialect = out.twoWayStreaming;
    } else if (resend) {
        av = avClientStart2(sid, account.c_str(), password.c_str(), unsigned(startTimeout), &serverType,
                            uint8_t(channel), &inForce);
    } else {
        av = avClientStart(sid, account.c_str(), password.c_str(), unsigned(startTimeout), &serverType,
                           uint8_t(channel));
    }
    if (av < 0) {
        printf("av-start-failed %d\n", av);
        avDeInitialize();
        KCL_Session_Close(sid);
        return 1;
    }
    printf("av-start %d server-type=%u resend=%d secure=%d dialect=%s\n", av, serverType, inForce, secure,
           dialect ? "new" : "legacy");
    fflush(stdout);
    int rc = 0;
    for (const IoCtrl &m : ioctrls) {
        int r = avSendIOCtrl(av, m.type, m.text.data(), int(m.text.size()));
        printf("ioctrl-sent 0x%x %d\n", m.type, r);
        if (r != 0)
            rc = 1;
    }
    FILE *video = videoPath.empty() ? nullptr : fopen(videoPath.c_str(), "wb");
    FILE *audio = audioPath.empty() ? nullptr : fopen(audioPath.c_str(), "wb");
    FILE *log = logPath.empty() ? nullptr : fopen(logPath.c_str(), "w");
    Counts c;
    receive(av, seconds, video, audio, log, c);
    if (video)
        fclose(video);
    if (log)
        fclose(log);
    if (audio)
        fclose(audio);
    printf("av frames=%ld incomplete=%ld dropped=%ld audio=%ld bytes=%ld\n", c.frames, c.incomplete, c.dropped, c.audio,
           c.bytes);
    fflush(stdout);
    avClientStop(av);
    avDeInitialize();
    KCL_Session_Close(sid);
    return rc;
}
