// The RTSP server: listeners, one thread per client connection, session
// slots with one sending thread each, and a one-second timer.
//
// A session gets frames through call-backs on the live sources; the call-back
// copies the frame into the session's bounded queue and returns, so a slow
// client never holds up the feeder or the other sessions. When its queue
// overflows the session drops what it holds and waits for the next key frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtp.h"
#include "rtsp_kit.h"
#include "rtsp_live_source.h"

namespace {

constexpr int kMaxConnections = 16;
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr size_t kQueueMaxFrames = 50; // 2 s of video with its audio
constexpr size_t kQueueMaxBytes = 4 * 1024 * 1024;
constexpr int kParamWaitMs = 3000; // for a key frame of a fed channel
constexpr int kFedWaitMs = 500;    // for any frame: channels nobody feeds answer at once
constexpr int kSocketSendBuffer = 256 * 1024;
constexpr uint64_t kSenderReportUs = 5000000;
constexpr int kVideoPt = 96;
constexpr int kAudioPt = 8; // PCMA
const char kRealm[] = "IPCamera";

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint32_t Random32()
{
    uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v);
    return v;
}

std::string RandomHex(size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(bytes));
    std::string out;
    char h[3];
    for (unsigned char c : b) {
        snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

std::string Md5Hex(const std::string &s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    std::string out;
    char h[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(h, sizeof h, "%02x", md[i]);
        out += h;
    }
    return out;
}

// RTP port pairs are handed out from 30000 upward in steps of 2.
std::mutex g_portMutex;
int g_nextPort = 30000;

int BindUdp(in_addr local, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = local;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binds an RTP/RTCP socket pair on the next free pair of ports of the
// address the client reached us on.
int AllocRtpPair(in_addr local, int *rtpFd, int *rtcpFd)
{
    std::lock_guard<std::mutex> lock(g_portMutex);
    for (int tries = 0; tries < 2000; tries++) {
        int port = g_nextPort;
        g_nextPort += 2;
        if (g_nextPort > 65533)
            g_nextPort = 30000;
        int a = BindUdp(local, port);
        if (a < 0)
            continue;
        int b = BindUdp(local, port + 1);
        if (b < 0) {
            close(a);
            continue;
        }
        *rtpFd = a;
        *rtcpFd = b;
        return port;
    }
    return -1;
}

struct Connection {
    int fd = -1;
    std::mutex writeMutex;
    std::atomic<bool> open{true};
    std::string nonce = RandomHex(16);
    sockaddr_in peer{};
    sockaddr_in local{};
    std::string localIp;

    // Writes all of the buffers; gives up when the connection closes or
    // abandon() turns true while the peer is not reading.
    template <typename Abandon> bool WriteV(iovec *iov, int n, Abandon abandon)
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        while (n > 0) {
            if (!open)
                return false;
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = static_cast<size_t>(n);
            ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                if (abandon())
                    return false;
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            size_t done = static_cast<size_t>(w);
            while (n > 0 && done >= iov->iov_len) {
                done -= iov->iov_len;
                iov++;
                n--;
            }
            if (n > 0) {
                iov->iov_base = static_cast<char *>(iov->iov_base) + done;
                iov->iov_len -= done;
            }
        }
        return true;
    }

    // Wakes the connection's thread, which then closes it.
    void Shutdown()
    {
        open = false;
        std::lock_guard<std::mutex> lock(writeMutex);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

    bool Write(const std::string &s)
    {
        iovec iov{const_cast<char *>(s.data()), s.size()};
        return WriteV(&iov, 1, [] { return false; });
    }
};

struct Track {
    bool setup = false;
    bool tcp = false;
    int channel = 0; // interleaved RTP channel; RTCP is channel + 1
    int rtpFd = -1, rtcpFd = -1;
    int serverPort = 0;
    sockaddr_in peerRtp{}, peerRtcp{};
    uint32_t tsBase = Random32();
    int clock = 90000;
    std::unique_ptr<RtpPacketizer> rtp;
    bool sent = false;
};

struct Frame {
    bool video;
    uint64_t us;
    std::vector<uint8_t> data;
};

struct Session {
    int slot = -1;
    std::string id = RandomHex(8);
    std::string path;
    std::string baseUrl;
    std::shared_ptr<Connection> conn;
    RtspLiveParams live{};
    Track tracks[2]; // 0 video, 1 audio
    CLiveVideo *video = nullptr;
    CLiveAudio *audio = nullptr;
    std::atomic<uint64_t> lastActiveMs{0};
    std::atomic<uint8_t> flags2{0};
    std::atomic<uint32_t> dropped{0};
    uint64_t t0Us = NowUs();

    std::mutex qMutex;
    std::condition_variable qCond;
    std::deque<Frame> queue;
    size_t queuedBytes = 0;
    bool playing = false;
    bool needKey = true;
    bool stop = false;
    bool registered = false;
    std::thread sender;

    ~Session();
    void Touch() { lastActiveMs = rtsp_kit_now_ms(); }
    uint32_t RtpTime(const Track &t, uint64_t us) const
    {
        return t.tsBase + static_cast<uint32_t>((us - t0Us) * static_cast<uint64_t>(t.clock) / 1000000ULL);
    }
    void Push(bool video, const uint8_t *data, int len);
    void SenderLoop();
    bool SendPacket(Track &t, bool rtcp, const iovec *iov, int n, size_t bytes);
    bool SendReports(uint64_t us);
    void PollRtcp();
};

// Parameter sets of each live video channel, picked from its key frames so
// that DESCRIBE can announce them.
struct ParamCache {
    std::mutex m;
    std::condition_variable cv;
    int codec = 0;
    bool fed = false; // a frame came since the call-back was registered
    std::vector<std::string> sets;
    CLiveVideo *source = nullptr;
};

struct Kit {
    std::mutex m;
    bool running = false;
    std::atomic<bool> stopping{false};
    RtspConfig cfg{};
    int sessionTimeout = 60;
    std::vector<int> listenFds;
    int firstPort = 0;
    std::thread acceptThread, timerThread;
    std::shared_ptr<Session> slots[RTSP_MAX_SESSIONS];
    std::vector<std::shared_ptr<Connection>> conns;
    int connThreads = 0;
    std::condition_variable connCv;
    ParamCache params[4];
};
Kit g_kit;

void OnVideoFrame(unsigned char *frame, int length, void *user)
{
    static_cast<Session *>(user)->Push(true, frame, length);
}

void OnAudioFrame(unsigned char *frame, int length, int, void *user)
{
    static_cast<Session *>(user)->Push(false, frame, length);
}

void OnSniffFrame(unsigned char *frame, int length, void *user)
{
    auto *pc = static_cast<ParamCache *>(user);
    std::vector<std::string> sets;
    int codec;
    {
        std::lock_guard<std::mutex> lock(pc->m);
        codec = pc->codec;
        if (!pc->fed) {
            pc->fed = true;
            pc->cv.notify_all();
        }
    }
    if (!ScanAccessUnit(codec, frame, static_cast<size_t>(length), &sets) || sets.empty())
        return;
    std::lock_guard<std::mutex> lock(pc->m);
    if (sets != pc->sets) {
        pc->sets = std::move(sets);
        pc->cv.notify_all();
    }
}

void Session::Push(bool isVideo, const uint8_t *data, int len)
{
    if (len <= 0)
        return;
    std::lock_guard<std::mutex> lock(qMutex);
    if (!playing || stop)
        return;
    bool key = isVideo && ScanAccessUnit(live.video_codec, data, static_cast<size_t>(len), nullptr);
    if (isVideo && needKey && !key)
        return;
    if (key)
        needKey = false;
    if (queue.size() >= kQueueMaxFrames || queuedBytes + static_cast<size_t>(len) > kQueueMaxBytes) {
        // The client does not keep up: drop what is queued and resync at
        // the next key frame.
        dropped += static_cast<uint32_t>(queue.size());
        queue.clear();
        queuedBytes = 0;
        if (!key) {
            dropped++;
            needKey = true;
            return;
        }
    }
    queue.push_back(Frame{isVideo, NowUs(), std::vector<uint8_t>(data, data + len)});
    queuedBytes += static_cast<size_t>(len);
    qCond.notify_one();
}

bool Session::SendPacket(Track &t, bool rtcp, const iovec *iov, int n, size_t bytes)
{
    if (t.tcp) {
        if (!conn || !conn->open)
            return false;
        uint8_t hdr[4] = {'$', static_cast<uint8_t>(t.channel + (rtcp ? 1 : 0)), static_cast<uint8_t>(bytes >> 8),
                          static_cast<uint8_t>(bytes)};
        iovec all[5];
        all[0] = {hdr, 4};
        for (int i = 0; i < n; i++)
            all[i + 1] = iov[i];
        return conn->WriteV(all, n + 1, [this] {
            std::lock_guard<std::mutex> lock(qMutex);
            return stop;
        });
    }
    msghdr m{};
    sockaddr_in to = rtcp ? t.peerRtcp : t.peerRtp;
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = static_cast<size_t>(n);
    // A full socket buffer loses this packet only.
    sendmsg(rtcp ? t.rtcpFd : t.rtpFd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

bool Session::SendReports(uint64_t us)
{
    uint64_t ntp = NtpNow();
    bool sent = false;
    for (Track &t : tracks) {
        if (!t.setup || !t.sent)
            continue;
        std::vector<uint8_t> sr = t.rtp->SenderReport(ntp, RtpTime(t, us));
        iovec iov{sr.data(), sr.size()};
        SendPacket(t, true, &iov, 1, sr.size());
        sent = true;
    }
    return sent;
}

void Session::PollRtcp()
{
    uint8_t buf[1500];
    for (Track &t : tracks) {
        if (!t.setup || t.tcp)
            continue;
        while (recv(t.rtcpFd, buf, sizeof buf, MSG_DONTWAIT) > 0)
            Touch();
        while (recv(t.rtpFd, buf, sizeof buf, MSG_DONTWAIT) > 0)
            Touch();
    }
}

void Session::SenderLoop()
{
    if (tracks[0].setup && video) {
        video->addCallback(OnVideoFrame, this);
        video->startCapture();
    }
    if (tracks[1].setup && audio) {
        audio->addCallback(OnAudioFrame, this);
        audio->startCapture();
    }
    {
        std::lock_guard<std::mutex> lock(qMutex);
        registered = true;
    }
    qCond.notify_all();

    uint64_t lastReport = 0;
    bool alive = true;
    while (alive) {
        Frame f;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(qMutex);
            qCond.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop || !queue.empty(); });
            if (stop)
                break;
            if (!queue.empty()) {
                f = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= f.data.size();
                have = true;
            }
        }
        if (have) {
            Track &t = tracks[f.video ? 0 : 1];
            if (t.setup) {
                uint32_t ts = RtpTime(t, f.us);
                RtpSink sink = [&](const iovec *iov, int n, size_t bytes) { return SendPacket(t, false, iov, n, bytes); };
                bool ok = f.video ? t.rtp->SendVideo(live.video_codec, f.data.data(), f.data.size(), ts, sink)
                                  : t.rtp->SendAudio(f.data.data(), f.data.size(), ts, sink);
                t.sent = true;
                if (!ok && t.tcp && !conn->open)
                    alive = false;
            }
        }
        uint64_t now = NowUs();
        // The first report follows the first media, later ones every 5 s.
        if (now - lastReport >= kSenderReportUs && SendReports(now))
            lastReport = now;
        PollRtcp();
    }
    if (video)
        video->delCallback(OnVideoFrame, this);
    if (audio)
        audio->delCallback(OnAudioFrame, this);
}

Session::~Session()
{
    {
        std::lock_guard<std::mutex> lock(qMutex);
        stop = true;
    }
    qCond.notify_all();
    if (sender.joinable())
        sender.join();
    if (video)
        video->freeInstance(live.video_index);
    if (audio)
        audio->freeInstance(live.audio_index);
    for (Track &t : tracks) {
        if (t.rtpFd >= 0)
            close(t.rtpFd);
        if (t.rtcpFd >= 0)
            close(t.rtcpFd);
    }
}

// ---- requests ----

struct Request {
    std::string method, url, version;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    std::string Header(const char *name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ParseRequest(const std::string &head, Request *r)
{
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t a = line.find(' ');
    size_t b = line.rfind(' ');
    if (a == std::string::npos || b == a)
        return false;
    r->method = line.substr(0, a);
    r->url = line.substr(a + 1, b - a - 1);
    r->version = line.substr(b + 1);
    if (r->version.rfind("RTSP/", 0) != 0)
        return false;
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
            e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos)
            r->headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
        pos = e + 2;
    }
    return true;
}

const char *Reason(int code)
{
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 501: return "Not Implemented";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 551: return "Option not supported";
    default: return "Error";
    }
}

struct Reply {
    int code = 200;
    std::string headers;
    std::string body;
};

std::string Serialize(const Request &r, const Reply &rep)
{
    char line[96];
    snprintf(line, sizeof line, "RTSP/1.0 %d %s\r\n", rep.code, Reason(rep.code));
    std::string out = line;
    std::string cseq = r.Header("cseq");
    if (!cseq.empty())
        out += "CSeq: " + cseq + "\r\n";
    out += "Server: RtspKit/1.0\r\n";
    out += rep.headers;
    if (!rep.body.empty()) {
        snprintf(line, sizeof line, "Content-Length: %zu\r\n", rep.body.size());
        out += line;
    }
    out += "\r\n" + rep.body;
    return out;
}

// key="value" pairs of a digest header.
std::map<std::string, std::string> DigestFields(const std::string &h)
{
    std::map<std::string, std::string> f;
    size_t pos = h.find(' ');
    while (pos != std::string::npos && pos < h.size()) {
        size_t eq = h.find('=', pos);
        if (eq == std::string::npos)
            break;
        std::string key = Lower(Trim(h.substr(pos, eq - pos)));
        if (!key.empty() && key[0] == ',')
            key = Trim(key.substr(1));
        std::string val;
        size_t next;
        if (eq + 1 < h.size() && h[eq + 1] == '"') {
            size_t close = h.find('"', eq + 2);
            if (close == std::string::npos)
                break;
            val = h.substr(eq + 2, close - eq - 2);
            next = h.find(',', close);
        } else {
            next = h.find(',', eq);
            val = Trim(h.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
        }
        f[key] = val;
        pos = next == std::string::npos ? next : next + 1;
    }
    return f;
}

bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool Authorised(const Connection &c, const Request &r)
{
    const RtspConfig &cfg = g_kit.cfg;
    if (!cfg.need_auth)
        return true;
    std::string h = r.Header("authorization");
    if (strncasecmp(h.c_str(), "Digest ", 7) != 0)
        return false;
    auto f = DigestFields(h);
    if (f["nonce"] != c.nonce || f["realm"] != kRealm)
        return false;
    for (int i = 0; i < cfg.user_num; i++) {
        if (f["username"] != cfg.users[i].username)
            continue;
        std::string ha1 = Md5Hex(std::string(cfg.users[i].username) + ":" + kRealm + ":" + cfg.users[i].password);
        std::string ha2 = Md5Hex(r.method + ":" + f["uri"]);
        std::string expect;
        if (!f["qop"].empty())
            expect = Md5Hex(ha1 + ":" + c.nonce + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2);
        else
            expect = Md5Hex(ha1 + ":" + c.nonce + ":" + ha2);
        return SameText(expect, Lower(f["response"]));
    }
    return false;
}

// Splits a request URL into the stream URL and the track number of a
// "/trackID=N" control suffix (-1 when none).
std::string StreamUrl(const std::string &url, int *track)
{
    *track = -1;
    size_t p = url.rfind("/trackID=");
    if (p == std::string::npos)
        return url;
    *track = atoi(url.c_str() + p + 9);
    return url.substr(0, p);
}

// Resolves a stream URL through the program's steps.
bool ResolveLive(const std::string &url, std::string *path, RtspLiveParams *live)
{
    char *suffix = rtsp_get_url_suffix(url.c_str());
    if (suffix == nullptr)
        return false;
    std::string p = suffix;
    free(suffix);
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    *path = p;
    memset(live, 0, sizeof *live);
    std::string name = p.empty() ? p : p.substr(1);
    return rtsp_parse_live_suffix(name.c_str(), live) == 1;
}

ParamCache &ParamsFor(const RtspLiveParams &live)
{
    ParamCache &pc = g_kit.params[live.video_index];
    std::unique_lock<std::mutex> lock(pc.m);
    if (pc.codec != live.video_codec) {
        pc.codec = live.video_codec;
        pc.sets.clear();
    }
    if (pc.source == nullptr) {
        pc.source = CLiveVideo::getInstance(live.video_index);
        lock.unlock();
        pc.source->initCapture(live.video_codec, 0, 0, live.framerate, 0);
        pc.source->addCallback(OnSniffFrame, &pc);
        pc.source->startCapture();
    }
    return pc;
}

std::string BuildSdp(const Connection &c, const RtspLiveParams &live, const std::string &path)
{
    std::vector<std::string> sets;
    if (live.has_video) {
        ParamCache &pc = ParamsFor(live);
        std::unique_lock<std::mutex> lock(pc.m);
        if (pc.cv.wait_for(lock, std::chrono::milliseconds(kFedWaitMs), [&] { return pc.fed; }))
            pc.cv.wait_for(lock, std::chrono::milliseconds(kParamWaitMs), [&] { return !pc.sets.empty(); });
        sets = pc.sets;
    }
    std::string sdp = "v=0\r\n";
    sdp += "o=- " + std::to_string(Random32()) + " 1 IN IP4 " + c.localIp + "\r\n";
    sdp += "s=" + path + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
    if (live.has_video) {
        sdp += "m=video 0 RTP/AVP " + std::to_string(kVideoPt) + "\r\n";
        sdp += VideoSdpAttributes(live.video_codec, kVideoPt, sets);
        if (live.framerate > 0)
            sdp += "a=framerate:" + std::to_string(live.framerate) + "\r\n";
        sdp += "a=control:trackID=0\r\n";
    }
    if (live.has_audio) {
        sdp += "m=audio 0 RTP/AVP " + std::to_string(kAudioPt) + "\r\n";
        sdp += "a=rtpmap:" + std::to_string(kAudioPt) + " PCMA/" + std::to_string(live.samplerate) + "/" +
               std::to_string(live.channels > 0 ? live.channels : 1) + "\r\n";
        sdp += "a=control:trackID=1\r\n";
    }
    return sdp;
}

std::shared_ptr<Session> FindSession(const Request &r)
{
    std::string id = r.Header("session");
    id = id.substr(0, id.find(';'));
    std::lock_guard<std::mutex> lock(g_kit.m);
    for (auto &s : g_kit.slots) {
        if (s && s->id == id)
            return s;
    }
    return nullptr;
}

std::shared_ptr<Session> TakeSlot(int slot)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    std::shared_ptr<Session> s = std::move(g_kit.slots[slot]);
    return s;
}

std::string SessionHeader(const Session &s)
{
    return "Session: " + s.id + ";timeout=" + std::to_string(g_kit.sessionTimeout) + "\r\n";
}

int Setup(const std::shared_ptr<Connection> &c, const Request &r, Reply *rep)
{
    int track;
    std::string url = StreamUrl(r.url, &track);
    std::string path;
    RtspLiveParams live;
    if (!ResolveLive(url, &path, &live))
        return 404;
    if (track < 0)
        track = live.has_video ? 0 : 1;
    if (track > 1 || (track == 0 && !live.has_video) || (track == 1 && !live.has_audio))
        return 404;

    std::string transport = r.Header("transport");
    transport = transport.substr(0, transport.find(','));
    std::string lt = Lower(transport);
    bool tcp = lt.find("rtp/avp/tcp") != std::string::npos;
    if (lt.find("multicast") != std::string::npos || lt.rfind("rtp/avp", 0) != 0)
        return 461;
    int a = -1, b = -1;
    const char *key = tcp ? "interleaved=" : "client_port=";
    size_t kp = lt.find(key);
    if (kp != std::string::npos)
        sscanf(lt.c_str() + kp + strlen(key), "%d-%d", &a, &b);
    if (tcp && a < 0)
        a = track * 2;
    if (a < 0 || a > 65535 || (tcp && a > 254))
        return 461;

    std::shared_ptr<Session> s = FindSession(r);
    if (!r.Header("session").empty() && !s)
        return 454;
    if (s && s->path != path)
        return 459;
    bool created = false;
    if (!s) {
        s = std::make_shared<Session>();
        s->path = path;
        s->baseUrl = url;
        s->conn = c;
        s->live = live;
        std::lock_guard<std::mutex> lock(g_kit.m);
        for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
            if (!g_kit.slots[i]) {
                s->slot = i;
                break;
            }
        }
        if (s->slot < 0)
            return 453;
        g_kit.slots[s->slot] = s;
        created = true;
    }
    s->Touch();
    std::lock_guard<std::mutex> qlock(s->qMutex);
    Track &t = s->tracks[track];
    if (s->playing || (t.setup && !created))
        return 455;
    t.tcp = tcp;
    t.clock = track == 0 ? 90000 : (live.samplerate > 0 ? live.samplerate : 8000);
    t.rtp = std::make_unique<RtpPacketizer>(track == 0 ? kVideoPt : kAudioPt, Random32(),
                                            static_cast<uint16_t>(Random32()));
    char line[160];
    if (tcp) {
        t.channel = a;
        s->flags2 |= RTSP_SESS_INTERLEAVED;
        snprintf(line, sizeof line, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", a, a + 1,
                 t.rtp->ssrc());
    } else {
        if (b < 0)
            b = a + 1;
        t.serverPort = AllocRtpPair(c->local.sin_addr, &t.rtpFd, &t.rtcpFd);
        if (t.serverPort < 0)
            return 500;
        t.peerRtp = c->peer;
        t.peerRtp.sin_port = htons(static_cast<uint16_t>(a));
        t.peerRtcp = c->peer;
        t.peerRtcp.sin_port = htons(static_cast<uint16_t>(b));
        snprintf(line, sizeof line, "Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n", a,
                 b, t.serverPort, t.serverPort + 1, t.rtp->ssrc());
    }
    t.setup = true;
    s->flags2 |= RTSP_SESS_CONN_OPEN;
    if (track == 0 && !s->video) {
        s->video = CLiveVideo::getInstance(live.video_index);
        if (s->video)
            s->video->initCapture(live.video_codec, 0, 0, live.framerate, 0);
    }
    if (track == 1 && !s->audio) {
        s->audio = CLiveAudio::getInstance(live.audio_index);
        if (s->audio)
            s->audio->initCapture(live.audio_codec, live.samplerate, live.channels, 0);
    }
    rep->headers += line;
    rep->headers += SessionHeader(*s);
    return 200;
}

int Play(const Request &r, Reply *rep, int *slot)
{
    std::string require = Lower(r.Header("require"));
    if (require.find("onvif-replay") != std::string::npos) {
        rep->headers += "Unsupported: onvif-replay\r\n";
        return 551;
    }
    std::shared_ptr<Session> s = FindSession(r);
    if (!s)
        return 454;
    s->Touch();
    uint64_t now = NowUs();
    std::string info;
    {
        std::unique_lock<std::mutex> lock(s->qMutex);
        for (int i = 0; i < 2; i++) {
            Track &t = s->tracks[i];
            if (!t.setup)
                continue;
            char part[320];
            snprintf(part, sizeof part, "%surl=%s/trackID=%d;seq=%u;rtptime=%u", info.empty() ? "" : ",",
                     s->baseUrl.c_str(), i, t.rtp->seq(), s->RtpTime(t, now));
            info += part;
        }
        if (info.empty())
            return 455;
        s->playing = true;
        s->needKey = true;
        if (!s->sender.joinable())
            s->sender = std::thread(&Session::SenderLoop, s.get());
        s->qCond.wait(lock, [&] { return s->registered; });
    }
    *slot = s->slot;
    rep->headers += "Range: npt=0.000-\r\n";
    rep->headers += "RTP-Info: " + info + "\r\n";
    rep->headers += SessionHeader(*s);
    return 200;
}

void CloseConnectionSessions(const std::shared_ptr<Connection> &c)
{
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
        std::shared_ptr<Session> s;
        {
            std::lock_guard<std::mutex> lock(g_kit.m);
            if (g_kit.slots[i] && g_kit.slots[i]->conn == c)
                s = std::move(g_kit.slots[i]);
        }
        s.reset();
    }
}

// Answers one request; returns false when the connection should close.
bool Handle(const std::shared_ptr<Connection> &c, const Request &r)
{
    Reply rep;
    int slotPlayed = -1;
    const std::string &m = r.method;
    if (m == "OPTIONS") {
        rep.headers = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
        if (auto s = FindSession(r))
            s->Touch();
    } else if (!Authorised(*c, r)) {
        rep.code = 401;
        rep.headers = "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + c->nonce + "\"\r\n";
    } else if (m == "DESCRIBE") {
        int track;
        std::string url = StreamUrl(r.url, &track);
        std::string path;
        RtspLiveParams live;
        if (!ResolveLive(url, &path, &live)) {
            rep.code = 404;
        } else {
            rep.body = BuildSdp(*c, live, path);
            rep.headers = "Content-Type: application/sdp\r\nContent-Base: " + url + "/\r\n";
        }
    } else if (m == "SETUP") {
        rep.code = Setup(c, r, &rep);
    } else if (m == "PLAY") {
        rep.code = Play(r, &rep, &slotPlayed);
        if (rep.code != 200)
            slotPlayed = -1;
    } else if (m == "PAUSE") {
        auto s = FindSession(r);
        if (!s) {
            rep.code = 454;
        } else {
            s->Touch();
            std::lock_guard<std::mutex> lock(s->qMutex);
            s->playing = false;
            s->queue.clear();
            s->queuedBytes = 0;
            rep.headers = SessionHeader(*s);
        }
    } else if (m == "TEARDOWN") {
        auto s = FindSession(r);
        if (!s) {
            rep.code = 454;
        } else {
            TakeSlot(s->slot);
            s.reset();
        }
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
        auto s = FindSession(r);
        if (!r.Header("session").empty() && !s) {
            rep.code = 454;
        } else if (s) {
            s->Touch();
            rep.headers = SessionHeader(*s);
        }
    } else {
        rep.code = 501;
        rep.headers = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
    }
    if (rep.code != 200)
        rtsp_kit_log("%s %s: %d\n", m.c_str(), r.url.c_str(), rep.code);
    // The session's call-backs are in place: the key frame asked for here
    // reaches it.
    if (slotPlayed >= 0)
        rtsp_play_req(slotPlayed);
    return c->Write(Serialize(r, rep));
}

void TouchConnectionSessions(const std::shared_ptr<Connection> &c)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    for (auto &s : g_kit.slots) {
        if (s && s->conn == c)
            s->Touch();
    }
}

void ConnectionThread(std::shared_ptr<Connection> c)
{
    std::string buf;
    char chunk[4096];
    bool alive = true;
    while (alive && c->open) {
        ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
        while (alive && !buf.empty()) {
            if (buf[0] == '$') { // interleaved packet from the client (RTCP)
                if (buf.size() < 4)
                    break;
                size_t len = 4 + ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]));
                if (buf.size() < len)
                    break;
                buf.erase(0, len);
                TouchConnectionSessions(c);
                continue;
            }
            size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            Request r;
            bool good = ParseRequest(buf.substr(0, end), &r);
            size_t length = strtoul(r.Header("content-length").c_str(), nullptr, 10);
            if (length > kMaxRequestBytes) {
                alive = false;
                break;
            }
            if (buf.size() < end + 4 + length)
                break;
            r.body = buf.substr(end + 4, length);
            buf.erase(0, end + 4 + length);
            if (!good) {
                Reply rep;
                rep.code = 400;
                c->Write(Serialize(r, rep));
                alive = false;
                break;
            }
            alive = Handle(c, r);
        }
        if (buf.size() > kMaxRequestBytes) {
            rtsp_kit_log("request too large, closing connection\n");
            break;
        }
    }
    c->open = false;
    CloseConnectionSessions(c);
    {
        std::lock_guard<std::mutex> w(c->writeMutex);
        close(c->fd);
        c->fd = -1;
    }
    std::lock_guard<std::mutex> lock(g_kit.m);
    for (auto it = g_kit.conns.begin(); it != g_kit.conns.end(); ++it) {
        if (*it == c) {
            g_kit.conns.erase(it);
            break;
        }
    }
    g_kit.connThreads--;
    g_kit.connCv.notify_all();
}

void Accept(int lfd)
{
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> lock(g_kit.m);
    if (static_cast<int>(g_kit.conns.size()) >= kMaxConnections) {
        rtsp_kit_log("too many connections\n");
        close(fd);
        return;
    }
    // Dead peers are found by TCP itself: keep-alive probes while idle and a
    // limit on unacknowledged data while streaming.
    int on = 1, idle = 30, intvl = 10, cnt = 3;
    unsigned int userTimeout = 30000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A small send buffer keeps a slow client's delay short: beyond it the
    // session queue overflows and frames are dropped.
    int sndbuf = kSocketSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->peer = peer;
    socklen_t llen = sizeof c->local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&c->local), &llen);
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &c->local.sin_addr, ip, sizeof ip);
    c->localIp = ip;
    g_kit.conns.push_back(c);
    g_kit.connThreads++;
    std::thread(ConnectionThread, c).detach();
}

void AcceptLoop()
{
    std::vector<pollfd> fds;
    for (int fd : g_kit.listenFds)
        fds.push_back({fd, POLLIN, 0});
    while (!g_kit.stopping) {
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (pollfd &p : fds) {
            if (p.revents & POLLIN)
                Accept(p.fd);
        }
    }
}

void TimerLoop()
{
    uint64_t next = rtsp_kit_now_ms() + 1000;
    while (!g_kit.stopping) {
        usleep(100 * 1000);
        uint64_t now = rtsp_kit_now_ms();
        if (now >= next) {
            rtsp_timer(now);
            next = now + 1000;
        }
    }
}

} // namespace

uint64_t rtsp_kit_now_ms()
{
    return NowUs() / 1000;
}

void rtsp_kit_log(const char *fmt, ...)
{
    if (!g_kit.cfg.log_enable)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("[rtsp] ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

int rtsp_kit_init(const RtspConfig *cfg, int sessionTimeout)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    if (g_kit.running)
        return -1;
    g_kit.cfg = *cfg;
    g_kit.sessionTimeout = sessionTimeout;
    return 0;
}

int rtsp_kit_listen(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (ip == nullptr || *ip == '\0')
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_kit.m);
    g_kit.listenFds.push_back(fd);
    if (g_kit.firstPort == 0)
        g_kit.firstPort = ntohs(a.sin_port);
    return ntohs(a.sin_port);
}

int rtsp_kit_run()
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    if (g_kit.running || g_kit.listenFds.empty())
        return -1;
    g_kit.stopping = false;
    g_kit.running = true;
    g_kit.acceptThread = std::thread(AcceptLoop);
    g_kit.timerThread = std::thread(TimerLoop);
    return 0;
}

int rtsp_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_kit.m);
        if (!g_kit.running && g_kit.listenFds.empty())
            return -1;
    }
    g_kit.stopping = true;
    if (g_kit.acceptThread.joinable())
        g_kit.acceptThread.join();
    if (g_kit.timerThread.joinable())
        g_kit.timerThread.join();
    for (int i = 0; i < RTSP_MAX_SESSIONS; i++)
        TakeSlot(i).reset();
    {
        std::unique_lock<std::mutex> lock(g_kit.m);
        for (auto &c : g_kit.conns)
            c->Shutdown();
        g_kit.connCv.wait(lock, [] { return g_kit.connThreads == 0; });
        for (int fd : g_kit.listenFds)
            close(fd);
        g_kit.listenFds.clear();
        g_kit.firstPort = 0;
        g_kit.running = false;
    }
    for (ParamCache &pc : g_kit.params) {
        CLiveVideo *src;
        {
            std::lock_guard<std::mutex> lock(pc.m);
            src = pc.source;
            pc.source = nullptr;
            pc.fed = false;
            pc.sets.clear();
        }
        if (src) {
            src->delCallback(OnSniffFrame, &pc);
            src->freeInstance(static_cast<int>(&pc - g_kit.params));
        }
    }
    return 0;
}

int rtsp_kit_port()
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    return g_kit.firstPort;
}

const RtspConfig *rtsp_kit_config()
{
    return &g_kit.cfg;
}

int rtsp_kit_session_timeout()
{
    return g_kit.sessionTimeout;
}

int rtsp_kit_session_info(int slot, RtspSessionInfo *out)
{
    if (slot < 0 || slot >= RTSP_MAX_SESSIONS || out == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(g_kit.m);
    memset(out, 0, sizeof *out);
    const auto &s = g_kit.slots[slot];
    if (!s)
        return 0;
    out->in_use = 1;
    out->last_active_ms = s->lastActiveMs;
    out->flags2 = s->flags2;
    out->dropped_frames = s->dropped;
    snprintf(out->path, sizeof out->path, "%s", s->path.c_str());
    return 0;
}

int rtsp_kit_session_close(int slot)
{
    if (slot < 0 || slot >= RTSP_MAX_SESSIONS)
        return -1;
    std::shared_ptr<Session> s = TakeSlot(slot);
    if (!s)
        return -1;
    std::shared_ptr<Connection> c = s->conn;
    s.reset();
    if (c)
        c->Shutdown();
    return 0;
}

int rtsp_parse_url(const char *url, char *host, int hostlen, int *port, char *path, int pathlen)
{
    if (url == nullptr || strncasecmp(url, "rtsp://", 7) != 0)
        return -1;
    const char *h = url + 7;
    const char *slash = strchr(h, '/');
    std::string hostPort = slash ? std::string(h, slash) : std::string(h);
    size_t at = hostPort.rfind('@');
    if (at != std::string::npos)
        hostPort = hostPort.substr(at + 1);
    int p = RTSP_DEFAULT_PORT;
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        long v = strtol(hostPort.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || v <= 0 || v > 65535)
            return -1;
        p = static_cast<int>(v);
        hostPort = hostPort.substr(0, colon);
    }
    if (hostPort.empty() || static_cast<int>(hostPort.size()) >= hostlen)
        return -1;
    std::string pa = slash ? std::string(slash) : std::string("/");
    if (static_cast<int>(pa.size()) >= pathlen)
        return -1;
    snprintf(host, static_cast<size_t>(hostlen), "%s", hostPort.c_str());
    snprintf(path, static_cast<size_t>(pathlen), "%s", pa.c_str());
    if (port)
        *port = p;
    return 0;
}

int rtsp_thread_create(pthread_t *tid, void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}
