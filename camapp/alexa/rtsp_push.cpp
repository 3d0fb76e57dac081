#include "rtsp_push.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "annexb.h"
#include "app_log.h"
#include "cloud_http.h"

namespace {

constexpr const char kVersion[] = "V1.2.1";
constexpr const char kUserAgent[] = "Lavf58.35.100";
constexpr size_t kVideoPayloadMax = 1466; // bytes of a NAL unit in one packet
constexpr size_t kAudioPayloadMax = 1420;
constexpr uint32_t kRtpTimeBase = 120000;
constexpr size_t kReplyMax = 4096;
constexpr int kDrainReadsMax = 32; // 64 KiB of the server's bytes per pause

struct Packet {
    std::vector<uint8_t> data;
    int kind;
    uint32_t timeMs;
};

struct RtpState {
    uint32_t ssrc;
    uint8_t payloadType;
    uint16_t seq;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

struct RtspSession {
    int sock = -1;
    std::string url;
    std::string serverAddr;
    std::string sessionId;
    int cseq = 0;
    RtpState video{};
    RtpState audio{};
    bool iframeTx = false; // a key frame went out: video may follow
    bool haveOrigin = false;
    uint32_t originMs = 0; // frame time of RTP time kRtpTimeBase
    std::thread sender;
    std::atomic<bool> stop{false};
};

// Frames waiting to be sent, and the stream's parameter sets seen last.
std::mutex g_queueMutex;
std::deque<Packet> m_queue;
std::string g_sps;
std::string g_pps;

// The session pointer and stops; starts one at a time.
std::mutex g_pushMutex;
std::mutex g_startMutex;
RtspSession *g_RtspSession = nullptr;
std::atomic<bool> g_sessionDead{false};
// Video was dropped from a full queue: the next video sent is a key frame.
std::atomic<bool> g_videoDropped{false};

uint32_t rand_number()
{
    static std::mt19937 gen(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return gen();
}

int NalType(const AnnexBNal &n) { return n.len > 0 ? n.data[0] & 0x1F : -1; }

// Writes all of iov (blocking, bounded by the socket's 10 s send time-out).
bool SendAll(int sock, iovec *iov, int count)
{
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = sendmsg(sock, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            APP_LOG_ERROR("\n************************* send fail *****************\n ");
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// One RTP packet, interleaved: '$', channel, length, RTP header, then the
// optional FU bytes and the payload.
bool p_rtp_tcp_tx(RtspSession *s, int channel, RtpState *st, bool marker, uint32_t ts, const uint8_t *fu, size_t fuLen,
                  const uint8_t *payload, size_t len)
{
    uint8_t head[16];
    const size_t rtpLen = 12 + fuLen + len;
    head[0] = '$';
    head[1] = static_cast<uint8_t>(channel);
    head[2] = static_cast<uint8_t>(rtpLen >> 8);
    head[3] = static_cast<uint8_t>(rtpLen);
    head[4] = 0x80;
    head[5] = static_cast<uint8_t>((marker ? 0x80 : 0) | st->payloadType);
    head[6] = static_cast<uint8_t>(st->seq >> 8);
    head[7] = static_cast<uint8_t>(st->seq);
    for (int i = 0; i < 4; i++) {
        head[8 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        head[12 + i] = static_cast<uint8_t>(st->ssrc >> (24 - 8 * i));
    }
    iovec iov[3] = {{head, sizeof head}, {const_cast<uint8_t *>(fu), fuLen}, {const_cast<uint8_t *>(payload), len}};
    st->seq++;
    st->packets++;
    st->octets += static_cast<uint32_t>(fuLen + len);
    return SendAll(s->sock, iov, 3);
}

uint32_t RtpTime(RtspSession *s, uint32_t timeMs, uint32_t clockKhz)
{
    if (!s->haveOrigin) {
        s->haveOrigin = true;
        s->originMs = timeMs;
    }
    const int64_t elapsed = static_cast<int32_t>(timeMs - s->originMs);
    return kRtpTimeBase + static_cast<uint32_t>(elapsed * clockKhz);
}

// A frame's NAL units, each in one packet or as FU-A fragments; the marker
// on the access unit's last packet. Nothing before the first key frame.
bool p_rtp_h264_video_tx(RtspSession *s, const Packet &p)
{
    std::vector<AnnexBNal> nals;
    AnnexBSplit(p.data.data(), static_cast<uint32_t>(p.data.size()), &nals);
    if (g_videoDropped.exchange(false))
        s->iframeTx = false;
    if (!s->iframeTx) {
        for (const AnnexBNal &n : nals)
            s->iframeTx = s->iframeTx || NalType(n) == 5 || NalType(n) == 7 || NalType(n) == 8;
        if (!s->iframeTx)
            return true;
    }
    const uint32_t ts = RtpTime(s, p.timeMs, 90);
    for (size_t i = 0; i < nals.size(); i++) {
        const AnnexBNal &n = nals[i];
        const bool lastNal = i + 1 == nals.size();
        if (n.len <= kVideoPayloadMax) {
            if (!p_rtp_tcp_tx(s, 0, &s->video, lastNal, ts, nullptr, 0, n.data, n.len))
                return false;
            continue;
        }
        const uint8_t indicator = static_cast<uint8_t>((n.data[0] & 0x60) | 28);
        for (size_t off = 1; off < n.len;) {
            const size_t chunk = std::min(kVideoPayloadMax, n.len - off);
            const bool end = off + chunk == n.len;
            const uint8_t fu[2] = {indicator,
                                   static_cast<uint8_t>((n.data[0] & 0x1F) | (off == 1 ? 0x80 : 0) | (end ? 0x40 : 0))};
            if (!p_rtp_tcp_tx(s, 0, &s->video, lastNal && end, ts, fu, 2, n.data + off, chunk))
                return false;
            off += chunk;
        }
    }
    return true;
}

// A-law bytes in pieces; each piece's time is its first sample's.
bool p_rtp_audio_tx(RtspSession *s, const Packet &p)
{
    const uint32_t ts = RtpTime(s, p.timeMs, 8);
    for (size_t off = 0; off < p.data.size();) {
        const size_t chunk = std::min(kAudioPayloadMax, p.data.size() - off);
        const bool last = off + chunk == p.data.size();
        if (!p_rtp_tcp_tx(s, 2, &s->audio, last, ts + static_cast<uint32_t>(off), nullptr, 0, p.data.data() + off,
                          chunk))
            return false;
        off += chunk;
    }
    return true;
}

// Reads what the server sends while we record (RTCP receiver reports) so it
// never fills up; false once the server closed the connection. A server that
// keeps sending gets a bounded read per call: the sender must get back to
// its frames and to its stop flag.
bool DrainIncoming(int sock)
{
    uint8_t scratch[2048];
    for (int reads = 0; reads < kDrainReadsMax; reads++) {
        const ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

bool PopPacket(Packet *p)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (m_queue.empty())
        return false;
    *p = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void rtp_session_sender(RtspSession *s)
{
    prctl(PR_SET_NAME, "rtsppush_send");
    APP_LOG_INFO("Audio/Video sender start...");
    Packet p;
    while (!s->stop) {
        if (!PopPacket(&p)) {
            if (!DrainIncoming(s->sock))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const bool sent = p.kind == RTSP_PUSH_VIDEO ? p_rtp_h264_video_tx(s, p) : p_rtp_audio_tx(s, p);
        if (!sent)
            break;
    }
    if (!s->stop)
        g_sessionDead = true;
    APP_LOG_INFO("Audio/Video sender done...");
}

bool SendRequest(int sock, const std::string &text)
{
    iovec iov{const_cast<char *>(text.data()), text.size()};
    return SendAll(sock, &iov, 1);
}

// Reads one reply (head, then any body) and parses its head.
bool ReadReply(int sock, RtspPushReply *reply)
{
    std::string buf;
    char chunk[512];
    size_t headEnd = std::string::npos;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() >= kReplyMax)
            return false;
        const ssize_t n = recv(sock, chunk, std::min(sizeof chunk, kReplyMax - buf.size()), 0);
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    if (!RtspPushParseReply(buf.data(), headEnd + 4, reply) || reply->contentLength > kReplyMax)
        return false;
    size_t have = buf.size() - headEnd - 4;
    while (have < reply->contentLength) {
        const ssize_t n = recv(sock, chunk, std::min(sizeof chunk, reply->contentLength - have), 0);
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

// Sends a request and reads its reply: true for 200. A Session id in the
// reply is taken when the session has none yet (servers assign it in the
// ANNOUNCE or, like ffmpeg's listener, in the first SETUP reply).
bool Exchange(RtspSession *s, const std::string &request, const char *what)
{
    RtspPushReply reply;
    if (!SendRequest(s->sock, request) || !ReadReply(s->sock, &reply) || reply.status != 200) {
        APP_LOG_ERROR("rtsp_session_push %s handle failed (status %d)", what, reply.status);
        return false;
    }
    if (s->sessionId.empty())
        s->sessionId = reply.session;
    return true;
}

std::string SessionLine(const RtspSession *s)
{
    return s->sessionId.empty() ? std::string() : "Session: " + s->sessionId + "\r\n";
}

bool rtsp_session_push_Announce(RtspSession *s)
{
    std::string sps;
    std::string pps;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        sps = g_sps;
        pps = g_pps;
    }
    const std::string sdp = RtspPushSdp(s->serverAddr, sps, pps);
    const std::string req = "ANNOUNCE " + s->url +
                            " RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: " + std::to_string(++s->cseq) +
                            "\r\nUser-Agent: " + kUserAgent + "\r\nContent-Length: " + std::to_string(sdp.size() + 2) +
                            "\r\n\r\n" + sdp + "\r\n";
    return Exchange(s, req, "Annouce");
}

bool rtsp_session_push_Setup(RtspSession *s, int stream)
{
    const std::string req =
        "SETUP " + s->url + "/streamid=" + std::to_string(stream) + " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) +
        "\r\nUser-Agent: " + kUserAgent +
        "\r\nCache-Control: no-cache\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * stream) +
        "-" + std::to_string(2 * stream + 1) + ";mode=record\r\nRange: npt=0.000-\r\n" + SessionLine(s) + "\r\n";
    return Exchange(s, req, "Setup");
}

bool rtsp_session_push_Record(RtspSession *s)
{
    const std::string req =
        "RECORD " + s->url + " RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: " + std::to_string(++s->cseq) +
        "\r\nCache-Control: no-cache\r\nUser-Agent: " + kUserAgent + "\r\n" + SessionLine(s) + "\r\n";
    return Exchange(s, req, "Play");
}

void rtsp_session_destroy(RtspSession *s)
{
    if (s->sender.joinable()) {
        s->stop = true;
        s->sender.join();
        APP_LOG_INFO("All the threads are destroied");
    }
    if (s->sock >= 0)
        close(s->sock);
    delete s;
}

// Connects and runs ANNOUNCE, SETUP (video, audio) and RECORD; null on any
// failure (everything released).
RtspSession *rtsp_session_create(const std::string &url, const std::string &addr, int port)
{
    auto *s = new RtspSession;
    s->url = url;
    s->serverAddr = addr;
    const uint32_t base = rand_number();
    s->video = RtpState{base + 1, 96, static_cast<uint16_t>(rand_number())};
    s->audio = RtpState{base + 2, 8, static_cast<uint16_t>(rand_number())};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    s->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->sock < 0) {
        APP_LOG_ERROR("socket create failed!");
        rtsp_session_destroy(s);
        return nullptr;
    }
    const timeval tv{10, 0};
    setsockopt(s->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s->sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        APP_LOG_ERROR("Connect to %s:%d failed", addr.c_str(), port);
        rtsp_session_destroy(s);
        return nullptr;
    }
    if (!rtsp_session_push_Announce(s) || !rtsp_session_push_Setup(s, 0) || !rtsp_session_push_Setup(s, 1) ||
        !rtsp_session_push_Record(s)) {
        rtsp_session_destroy(s);
        return nullptr;
    }
    APP_LOG_INFO("Audio,Video start..");
    return s;
}

// "rtsp://host:port/..." -> host and port; false when either is missing.
bool SplitUrl(const char *url, std::string *host, int *port)
{
    const char *p = strstr(url, "://");
    if (p == nullptr)
        return false;
    p += 3;
    const char *colon = strchr(p, ':');
    const char *slash = strchr(p, '/');
    if (colon == nullptr || (slash != nullptr && slash < colon) || colon - p > 127 || colon == p)
        return false;
    host->assign(p, colon);
    char *end = nullptr;
    const long v = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || v <= 0 || v > 65535 || (*end != '/' && *end != '\0'))
        return false;
    *port = static_cast<int>(v);
    return true;
}

// Remembers the parameter sets of a key frame for the next ANNOUNCE.
void NoteParameterSets(const uint8_t *data, size_t len)
{
    std::vector<AnnexBNal> nals;
    AnnexBSplit(data, static_cast<uint32_t>(len), &nals);
    for (const AnnexBNal &n : nals) {
        if (NalType(n) == 7)
            g_sps.assign(reinterpret_cast<const char *>(n.data), n.len);
        else if (NalType(n) == 8)
            g_pps.assign(reinterpret_cast<const char *>(n.data), n.len);
        else if (NalType(n) >= 1 && NalType(n) <= 5)
            break; // slices: no parameter sets after them
    }
}

} // namespace

int get_ip_addr(const char *host, char *out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int r = getaddrinfo(host, nullptr, &hints, &res);
    if (r != 0 || res == nullptr) {
        APP_LOG_ERROR("\n errno: %d,%s\n", r, gai_strerror(r));
        return 0;
    }
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, out, INET_ADDRSTRLEN);
    freeaddrinfo(res);
    return 1;
}

int rtsp_push_start(const char *url)
{
    std::lock_guard<std::mutex> start(g_startMutex);
    APP_LOG_INFO("\n\n this's rtsp pusher version is = %s\n", kVersion);
    if (url == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_pushMutex);
        if (g_RtspSession != nullptr && g_RtspSession->url == url && !g_sessionDead) {
            APP_LOG_INFO("rtsp pusher,this Session is exist ");
            return 1;
        }
    }
    if (rtsp_push_stop() == 1)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string host;
    int port = 0;
    char addr[INET_ADDRSTRLEN] = {};
    if (!SplitUrl(url, &host, &port) || get_ip_addr(host.c_str(), addr) != 1) {
        APP_LOG_ERROR("\n host name = NULL,get_ip_addr fail,return NULL ");
        return 0;
    }
    RtspSession *s = rtsp_session_create(url, addr, port);
    if (s == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(g_pushMutex);
    g_sessionDead = false;
    g_RtspSession = s;
    s->sender = std::thread(rtp_session_sender, s);
    return 1;
}

int rtsp_push_data(const void *frame, int length, int timeMs, int kind)
{
    if (frame == nullptr || length <= 0 || (kind != RTSP_PUSH_VIDEO && kind != RTSP_PUSH_AUDIO))
        return 0;
    const auto *bytes = static_cast<const uint8_t *>(frame);
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        if (kind == RTSP_PUSH_VIDEO)
            NoteParameterSets(bytes, static_cast<size_t>(length));
        m_queue.push_back(Packet{std::vector<uint8_t>(bytes, bytes + length), kind, static_cast<uint32_t>(timeMs)});
        while (m_queue.size() > RTSP_PUSH_QUEUE_MAX) {
            if (m_queue.front().kind == RTSP_PUSH_VIDEO)
                g_videoDropped = true;
            m_queue.pop_front();
        }
    }
    if (g_sessionDead) {
        rtsp_push_stop();
        APP_LOG_ERROR("\n the pusher socket is close,to destroy this session ");
        return 1;
    }
    return 0;
}

int rtsp_push_stop()
{
    std::lock_guard<std::mutex> lock(g_pushMutex);
    if (g_RtspSession == nullptr)
        return 0;
    APP_LOG_INFO("destory all the threads");
    rtsp_session_destroy(g_RtspSession);
    g_RtspSession = nullptr;
    g_sessionDead = false;
    return 1;
}

bool RtspPushParseReply(const char *text, size_t len, RtspPushReply *out)
{
    *out = RtspPushReply{};
    const std::string_view head(text, len);
    if (head.substr(0, 9) != "RTSP/1.0 " || head.size() < 12 || head.find("\r\n\r\n") == std::string_view::npos)
        return false;
    int status = 0;
    for (size_t i = 9; i < 12; i++) {
        if (head[i] < '0' || head[i] > '9')
            return false;
        status = status * 10 + (head[i] - '0');
    }
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start)
            break;
        const std::string_view line = head.substr(start, end - start);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (name.size() == 7 && strncasecmp(name.data(), "Session", 7) == 0) {
            value = value.substr(0, value.find_first_of("; \t"));
            out->session = std::string(value.substr(0, 128));
        } else if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
            size_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || n > kReplyMax)
                    break;
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            out->contentLength = n;
        }
    }
    out->status = status;
    return true;
}

std::string RtspPushSdp(const std::string &serverAddr, const std::string &sps, const std::string &pps)
{
    std::string fmtp = "a=fmtp:96 packetization-mode=1";
    if (sps.size() >= 4 && !pps.empty()) {
        char level[7];
        snprintf(level, sizeof level, "%02X%02X%02X", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
                 static_cast<uint8_t>(sps[3]));
        fmtp += "; sprop-parameter-sets=" + Base64Encode(sps) + "," + Base64Encode(pps) + "; profile-level-id=" + level;
    }
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 " + serverAddr +
           "\r\nt=0 0\r\na=tool:libavformat 58.35.100\r\n"
           "m=video 0 RTP/AVP 96\r\nb=AS:376\r\na=rtpmap:96 H264/90000\r\n" +
           fmtp +
           "\r\na=control:streamid=0\r\na=range:npt=0.000-\r\na=framerate:25\r\n"
           "m=audio 0 RTP/AVP 8\r\nb=AS:47\r\na=rtpmap:8 PCMA/8000/1\r\na=framerate:25\r\na=range:npt=0.000-\r\n"
           "a=control:streamid=1\r\n";
}
