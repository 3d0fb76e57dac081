/*
 * Publishes H.264 video with A-law or AAC audio to an RTSP server over a single TCP connection.
 * rtsp_push_data copies frames into one bounded queue, and a sender thread per session pops them,
 * cuts them into RTP packets and writes them interleaved on the RTSP socket. A start resolves the
 * host, connects, then sends ANNOUNCE, two SETUPs and RECORD before it releases the sender. A
 * failed write or a closed connection merely marks the session dead; the next rtsp_push_data,
 * start or stop joins the thread and frees it. g_queueMutex guards the queue and parameter sets,
 * g_pushMutex the session pointer.
 */
#include "rtsp_push_session.h"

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
constexpr uint32_t kRtpTimeBase = 120000;
// Applied to the head and to the body of a reply separately.
constexpr size_t kReplyMax = 4096;
constexpr int kDrainReadsMax = 32; // 64 KiB of the server's bytes per pause
constexpr size_t kAuHeaderBytes = 4;
constexpr size_t kAuSizeMax = 8191; // 13 bits of AU-size

// Frames waiting to be sent, and the stream's parameter sets seen last.
std::mutex g_queueMutex;
// Belongs to no session: frames left over when one ends, or queued while none runs, go to the next
// sender.
std::deque<RtpPacket_t> m_queue;
std::string g_sps;
std::string g_pps;

// The session pointer and stops; starts one at a time.
std::mutex g_pushMutex;
std::mutex g_startMutex;
rtsp_session *g_RtspSession = nullptr;
// Video was dropped from a full queue: the next video sent is a key frame.
std::atomic<bool> g_videoDropped{false};

uint32_t rand_number()
{
    // The generator has no lock of its own; its callers run inside rtsp_push_start, where
    // g_startMutex keeps them apart.
    static std::mt19937 gen(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return gen();
}

// The type is in the low five bits of the first byte; an empty unit gives -1, which matches no
// type tested here.
int NalType(const AnnexBNal &n) { return n.len > 0 ? n.data[0] & 0x1F : -1; }

// Writes all of iov (blocking, bounded by the socket's 10 s send time-out).
bool SendAll(int sock, iovec *iov, int count)
{
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        // Without MSG_NOSIGNAL a write to a connection the server has closed would raise SIGPIPE
        // and by default end the process.
        const ssize_t n = sendmsg(sock, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The send time-out ends up here too. Part of a packet may be out by then, so the byte
        // stream cannot be continued and the callers give the connection up.
        if (n <= 0) {
            APP_LOG_ERROR("\n************************* send fail *****************\n ");
            return false;
        }
        size_t left = static_cast<size_t>(n);
        // Steps past what the kernel took. With pieces of 16, 2 and 1400 bytes and 20 sent, the
        // first two are finished and the third resumes 2 bytes in with 1398 left. Pieces of length
        // zero are skipped by the same test. The caller's iov array is changed on the way.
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

void PutBe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// '$', channel, RTP length, then the RTP header (version 2, no padding,
// extension or CSRC) of the stream's next packet.
void RtpHeadBuild(RtpState *st, int channel, bool marker, uint32_t ts, size_t payloadLength, uint8_t head[16])
{
    // The interleaved length covers the RTP header and payload but not the four bytes in front: a
    // payload of 1400 gives 1412, sent as 05 84.
    const size_t rtpLen = 12 + payloadLength;
    head[0] = '$';
    head[1] = static_cast<uint8_t>(channel);
    head[2] = static_cast<uint8_t>(rtpLen >> 8);
    head[3] = static_cast<uint8_t>(rtpLen);
    head[4] = 0x80;
    head[5] = static_cast<uint8_t>((marker ? 0x80 : 0) | st->payloadType);
    head[6] = static_cast<uint8_t>(st->seq >> 8);
    head[7] = static_cast<uint8_t>(st->seq);
    PutBe32(head + 8, ts);
    PutBe32(head + 12, st->ssrc);
    // Building a header uses up a sequence number, so build one per packet and send the packets in
    // that order.
    st->seq++;
    st->packets++;
    st->octets += static_cast<uint32_t>(payloadLength);
}

// RTP time of a frame: both streams count from the session's first frame.
uint32_t RtpTime(rtp_session_typedef *r, uint32_t timeMs, uint32_t clockRate)
{
    if (!r->haveOrigin) {
        r->haveOrigin = true;
        r->originMs = timeMs;
    }
    // The signed 32-bit difference survives a wrap of the millisecond counter: origin FFFFFFF0 and
    // time 00000010 are 32 ms apart, or 2880 ticks at 90000 Hz. A frame slightly older than the
    // origin comes out just below the base. The product is formed in 64 bits, as 32 would overflow
    // within a minute at that rate.
    const int64_t elapsed = static_cast<int32_t>(timeMs - r->originMs);
    return kRtpTimeBase + static_cast<uint32_t>(elapsed * clockRate / 1000);
}

// Pieces of at most max bytes of an audio frame, each behind prefix; the
// marker on the last. A piece's time is its first sample's when each byte
// is a sample (bytePerSample), else the frame's.
bool AudioPiecesTx(rtp_session_typedef *r, uint32_t ts, const uint8_t *prefix, size_t prefixLength, const uint8_t *data,
                   size_t length, size_t max, bool bytePerSample)
{
    // With a max of 400, a frame of 1000 bytes goes out as 400, 400 and 200; with bytePerSample
    // their times are ts, ts + 400 and ts + 800. An empty frame sends nothing and still succeeds.
    for (size_t off = 0; off < length;) {
        const size_t chunk = std::min(max, length - off);
        const bool last = off + chunk == length;
        uint8_t head[16];
        p_rtp_audio_build(r, last, ts + (bytePerSample ? static_cast<uint32_t>(off) : 0), prefixLength + chunk, head);
        if (!p_rtp_tcp_tx(r->sock, head, prefix, prefixLength, data + off, chunk))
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
        // A recv of 0 means the server closed its side and gives false. Having nothing to read, or
        // being interrupted by a signal, means the connection still stands.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

// Appends a frame; the caller holds the queue lock.
void QueueAppendLocked(RtpPacket_t &&p)
{
    m_queue.push_back(std::move(p));
    // The oldest frames go first, whatever their kind. Lost video has to be flagged because later
    // P frames refer to it; p_rtp_h264_video_tx picks the flag up and waits for a key frame.
    while (m_queue.size() > RTSP_PUSH_QUEUE_MAX) {
        if (m_queue.front().kind == RTSP_PUSH_VIDEO)
            g_videoDropped = true;
        m_queue.pop_front();
    }
}

// Remembers the parameter sets of a key frame for the next ANNOUNCE; the
// caller holds the queue lock.
void NoteParameterSetsLocked(const uint8_t *data, size_t len)
{
    // The units point into data, so the sets are copied into the globals. They stay there between
    // sessions, which lets a new session announce them before its first key frame.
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
    // The search covers the whole buffer after each read, since the blank line may be split across
    // two reads. A head that reaches kReplyMax without one is refused.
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
    // The last read may have brought part of the body along. The rest is read and thrown away, or
    // it would be taken for the start of the next reply.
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
bool Exchange(rtsp_session *s, const std::string &request, const char *what)
{
    RtspPushReply reply;
    // Requests go strictly one at a time: the reply is read before anything else is sent. The
    // status in the log stays at its default when no reply could be parsed.
    if (!SendRequest(s->sock, request) || !ReadReply(s->sock, &reply) || reply.status != 200) {
        APP_LOG_ERROR("rtsp_session_push %s handle failed (status %d)", what, reply.status);
        return false;
    }
    if (s->sessionId.empty())
        s->sessionId = reply.session;
    return true;
}

std::string SessionLine(const rtsp_session *s)
{
    // Until the server has assigned an id the header is left out altogether, not sent empty.
    return s->sessionId.empty() ? std::string() : "Session: " + s->sessionId + "\r\n";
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
    // The first colon has to come before the first slash, so a colon in the path is not taken for
    // the port. The port is required; there is no default.
    if (colon == nullptr || (slash != nullptr && slash < colon) || colon - p > 127 || colon == p)
        return false;
    host->assign(p, colon);
    char *end = nullptr;
    const long v = strtol(colon + 1, &end, 10);
    // The number must run up to the slash or the end of the text: "cam:8554/live" passes,
    // "cam:85x/live" does not.
    if (end == colon + 1 || v <= 0 || v > 65535 || (*end != '/' && *end != '\0'))
        return false;
    *port = static_cast<int>(v);
    return true;
}

// Ends the session; the caller holds the push lock.
void StopLocked()
{
    APP_LOG_INFO("destory all the threads");
    // Joins the sender while g_pushMutex is held. This works because the sender takes the queue
    // lock but not the push lock; code added to the sender must keep to that. The session pointer
    // must not be null here.
    rtsp_session_destroy(g_RtspSession);
    g_RtspSession = nullptr;
}

// AAC sampling frequency index of a rate, -1 when it has none.
int AacFrequencyIndex(int rate)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    // 16000 gives 8, for example. The -1 also serves rtp_aac_create as its test for a supported
    // rate.
    for (int i = 0; i < 13; i++)
        if (kRates[i] == rate)
            return i;
    return -1;
}

} // namespace

// ---- RTSP session

bool rtsp_session_init(rtsp_session *s, const rtsp_session_cfg_t &cfg)
{
    // Takes a numeric IPv4 address only; rtsp_push_start resolves the host name beforehand.
    in_addr a{};
    if (cfg.serverAddr.empty() || inet_pton(AF_INET, cfg.serverAddr.c_str(), &a) != 1) {
        APP_LOG_ERROR("Invalid RTSP ipaddress!");
        return false;
    }
    if (cfg.port <= 0 || cfg.port > 65535) {
        APP_LOG_ERROR("Invalid RTSP port!");
        return false;
    }
    if (cfg.transportMode != RTSP_PUSH_TRANSPORT_TCP || cfg.videoKind != RTSP_PUSH_VIDEO_H264 ||
        (cfg.audioKind != RTSP_PUSH_AUDIO_PCMA && cfg.audioKind != RTSP_PUSH_AUDIO_AAC)) {
        APP_LOG_ERROR("RTSP push: transport %d, video %d or audio %d not supported", cfg.transportMode, cfg.videoKind,
                      cfg.audioKind);
        return false;
    }
    s->cfg = cfg;
    s->cseq = 0;
    s->sessionId.clear();
    return true;
}

rtsp_session *rtsp_session_create(const rtsp_session_cfg_t &cfg)
{
    auto *s = new rtsp_session;
    // Nothing is open yet, so a plain delete is enough. The later failures go through
    // rtsp_session_destroy, which copes with a session that is only partly built.
    if (!rtsp_session_init(s, cfg)) {
        delete s;
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(cfg.port));
    inet_pton(AF_INET, cfg.serverAddr.c_str(), &sa.sin_addr);
    s->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->sock < 0) {
        APP_LOG_ERROR("socket create failed!");
        rtsp_session_destroy(s);
        return nullptr;
    }
    // Set before connect, because on Linux the send time-out limits the connection attempt as
    // well. The receive time-out keeps a silent server from holding up the RTSP exchange for good.
    const timeval tv{10, 0};
    setsockopt(s->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    // Sends small packets at once instead of holding them back until earlier data is acknowledged.
    setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s->sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        APP_LOG_ERROR("Connect to %s:%d failed", cfg.serverAddr.c_str(), cfg.port);
        rtsp_session_destroy(s);
        return nullptr;
    }
    // Has to exist before the exchange starts, as ANNOUNCE describes the audio and video held in
    // it. Its sender thread is already running but waits for rtsp_session_start.
    s->rtp = rtp_session_create(s->sock, s->cfg);
    if (s->rtp == nullptr || !rtsp_session_start(s)) {
        rtsp_session_destroy(s);
        return nullptr;
    }
    return s;
}

bool rtsp_session_start(rtsp_session *s)
{
    // The order is fixed by the protocol: describe the streams, set up each one, then record. The
    // first failure ends the chain.
    if (!rtsp_session_push_Announce(s) || !rtsp_session_push_Setup(s, 0) || !rtsp_session_push_Setup(s, 1) ||
        !rtsp_session_push_Record(s))
        return false;
    // Released only when recording: a sender of a failed start would take
    // frames from the queue that the next session is to send.
    {
        // Set under the lock, so the sender cannot check the flag, miss the notify and then sleep
        // on.
        std::lock_guard<std::mutex> lock(s->rtp->startMutex);
        s->rtp->started = true;
    }
    s->rtp->startCond.notify_all();
    APP_LOG_INFO("Audio,Video start..");
    return true;
}

void rtsp_session_destroy(rtsp_session *s)
{
    // The thread must be joined before its session is deleted and the socket closed. Otherwise it
    // could use freed memory or write to a descriptor number that has since been given to
    // something else.
    if (rtp_session_typedef *r = s->rtp) {
        {
            std::lock_guard<std::mutex> lock(r->startMutex);
            r->stop = true;
        }
        // Wakes a sender that was never released because the start failed; without this the join
        // would wait forever.
        r->startCond.notify_all();
        if (r->sender.joinable()) {
            r->sender.join();
            APP_LOG_INFO("All the threads are destroied");
        }
        delete r;
    }
    if (s->sock >= 0)
        close(s->sock);
    delete s;
}

bool rtsp_session_push_Options(rtsp_session *s)
{
    const std::string req = "OPTIONS " + s->cfg.url + " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) +
                            "\r\nUser-Agent: " + kUserAgent + "\r\nCache-Control: no-cache\r\n" + SessionLine(s) +
                            "\r\n";
    return Exchange(s, req, "Options");
}

bool rtsp_session_push_Announce(rtsp_session *s)
{
    std::string sps;
    std::string pps;
    {
        // The sets are copied and the lock dropped before any network traffic, so frames can still
        // be queued while the server answers.
        std::lock_guard<std::mutex> lock(g_queueMutex);
        sps = g_sps;
        pps = g_pps;
    }
    const std::string sdp = rstp_session_sdp_build(s->cfg.serverAddr, rtp_session_sdp_build(*s->rtp, sps, pps));
    // Content-Length counts the CRLF that follows the SDP: a text of 400 bytes is declared as 402.
    const std::string req = "ANNOUNCE " + s->cfg.url +
                            " RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: " + std::to_string(++s->cseq) +
                            "\r\nUser-Agent: " + kUserAgent + "\r\nContent-Length: " + std::to_string(sdp.size() + 2) +
                            "\r\n\r\n" + sdp + "\r\n";
    return Exchange(s, req, "Annouce");
}

bool rtsp_session_push_Setup(rtsp_session *s, int stream)
{
    // Stream 0 (video) gets channels 0-1 and stream 1 (audio) 2-3, the even one for RTP and the
    // odd one for RTCP. p_rtp_video_build and p_rtp_audio_build use 0 and 2 as fixed numbers, so
    // both places have to change together.
    const std::string req =
        "SETUP " + s->cfg.url + "/streamid=" + std::to_string(stream) +
        " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) + "\r\nUser-Agent: " + kUserAgent +
        "\r\nCache-Control: no-cache\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * stream) +
        "-" + std::to_string(2 * stream + 1) + ";mode=record\r\nRange: npt=0.000-\r\n" + SessionLine(s) + "\r\n";
    return Exchange(s, req, "Setup");
}

bool rtsp_session_push_Record(rtsp_session *s)
{
    const std::string req =
        "RECORD " + s->cfg.url + " RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: " + std::to_string(++s->cseq) +
        "\r\nCache-Control: no-cache\r\nUser-Agent: " + kUserAgent + "\r\n" + SessionLine(s) + "\r\n";
    return Exchange(s, req, "Play");
}

// ---- RTP session

bool rtp_session_init(rtp_session_typedef *r, int sock, const rtsp_session_cfg_t &cfg)
{
    r->sock = sock;
    r->videoKind = cfg.videoKind;
    r->audioKind = cfg.audioKind;
    r->ssrcBase = rand_number();
    // The payload types and clock rates here (96 at 90000, and 8 at 8000 for A-law) are repeated
    // as text in the SDP builders and must agree with them. Adding 1 and 2 to the same base keeps
    // the two SSRCs different.
    r->video = RtpState{r->ssrcBase + 1, 96, static_cast<uint16_t>(rand_number()), 90000};
    if (cfg.audioKind == RTSP_PUSH_AUDIO_AAC)
        return rtp_aac_create(&r->audio, r->ssrcBase, cfg.aacSampleRate, cfg.aacChannels);
    r->audio = RtpState{r->ssrcBase + 2, 8, static_cast<uint16_t>(rand_number()), 8000};
    return true;
}

rtp_session_typedef *rtp_session_create(int sock, const rtsp_session_cfg_t &cfg)
{
    auto *r = new rtp_session_typedef;
    if (!rtp_session_init(r, sock, cfg)) {
        APP_LOG_ERROR("RTP session: AAC at %d Hz, %d channels not supported", cfg.aacSampleRate, cfg.aacChannels);
        delete r;
        return nullptr;
    }
    // Started last, when every field the thread reads is set. It holds a bare pointer, so r may be
    // deleted only after a join.
    r->sender = std::thread(rtp_session_sender, r);
    return r;
}

void rtp_session_sender(rtp_session_typedef *r)
{
    prctl(PR_SET_NAME, "rtsppush_send");
    APP_LOG_INFO("Audio/Video sender start...");
    {
        std::unique_lock<std::mutex> lock(r->startMutex);
        // The condition also covers a start or stop that came before the wait began, and wake-ups
        // without a cause.
        r->startCond.wait(lock, [r] { return r->started || r->stop; });
    }
    RtpPacket_t p;
    // Stop is looked at between frames, so a frame being sent is finished or fails first. Frames
    // still queued are left for the next session.
    while (!r->stop) {
        if (!pop_rtp_data_from_queue(&p)) {
            // Runs when the queue is empty, so a closed connection is noticed even while no frames
            // arrive.
            if (!DrainIncoming(r->sock)) {
                r->dead = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!send_rtp(r, p))
            break;
    }
    APP_LOG_INFO("Audio/Video sender done...");
}

// ---- Queue

void put_rtp_h264_data(const uint8_t *frame, size_t length, uint32_t timeMs)
{
    // The copy is made before the lock is taken, which keeps the lock short, and the caller may
    // reuse its buffer on return.
    RtpPacket_t p{std::vector<uint8_t>(frame, frame + length), RTSP_PUSH_VIDEO, timeMs};
    std::lock_guard<std::mutex> lock(g_queueMutex);
    NoteParameterSetsLocked(frame, length);
    QueueAppendLocked(std::move(p));
}

void rtp_raw_process_data(const uint8_t *frame, size_t length, uint32_t timeMs)
{
    RtpPacket_t p{std::vector<uint8_t>(frame, frame + length), RTSP_PUSH_AUDIO, timeMs};
    std::lock_guard<std::mutex> lock(g_queueMutex);
    QueueAppendLocked(std::move(p));
}

bool pop_rtp_data_from_queue(RtpPacket_t *out)
{
    // Does not wait: an empty queue gives false, and the sender uses that pause to read from the
    // socket.
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (m_queue.empty())
        return false;
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

// ---- Packetisers

bool send_rtp(rtp_session_typedef *r, const RtpPacket_t &p)
{
    // Nothing may follow a failed write, since the server could be left in the middle of a packet.
    if (r->dead)
        return false;
    bool sent;
    if (p.kind == RTSP_PUSH_VIDEO)
        sent = p_rtp_h264_video_tx(r, p);
    else if (r->audioKind == RTSP_PUSH_AUDIO_AAC)
        sent = p_rtp_aac_audio_tx(r, p);
    else
        sent = p_rtp_audio_tx(r, p);
    if (!sent)
        r->dead = true;
    return sent;
}

bool p_rtp_h264_video_tx(rtp_session_typedef *r, const RtpPacket_t &p)
{
    std::vector<AnnexBNal> nals;
    AnnexBSplit(p.data.data(), static_cast<uint32_t>(p.data.size()), &nals);
    // Reading clears the flag, so a loss closes the gate once. It opens again with the next frame
    // that holds an IDR slice, SPS or PPS.
    if (g_videoDropped.exchange(false))
        r->iframeTx = false;
    if (!r->iframeTx) {
        for (const AnnexBNal &n : nals)
            r->iframeTx = r->iframeTx || NalType(n) == 5 || NalType(n) == 7 || NalType(n) == 8;
        // Skipped video is not an error: true lets the sender carry on with the next frame.
        if (!r->iframeTx)
            return true;
    }
    const uint32_t ts = RtpTime(r, p.timeMs, r->video.clockRate);
    // The units of a frame share one time, and the marker goes on the last of them to show the
    // receiver that the picture is complete.
    for (size_t i = 0; i < nals.size(); i++)
        if (!p_rtp_h264_video_pkt_tx(r, nals[i].data, nals[i].len, i + 1 == nals.size(), ts))
            return false;
    return true;
}

bool p_rtp_h264_video_pkt_tx(rtp_session_typedef *r, const uint8_t *nal, size_t length, bool marker, uint32_t ts)
{
    // A unit that fits travels unchanged, its own header byte serving as the payload header.
    if (length <= RTSP_PUSH_VIDEO_PAYLOAD_MAX)
        return p_rtp_h264_tx(r, marker, ts, nullptr, 0, nal, length);
    return p_rtp_h264_fu_split(r, nal, length, marker, ts);
}

bool p_rtp_h264_fu_split(rtp_session_typedef *r, const uint8_t *nal, size_t length, bool marker, uint32_t ts)
{
    // The unit is cut every RTSP_PUSH_VIDEO_PAYLOAD_MAX bytes; its header
    // travels in the FU bytes, so the first fragment is a byte shorter. A unit
    // one byte over the limit thus still makes two fragments: one fragment
    // with both the start and the end bit is not allowed.
    for (size_t off = 1; off < length;) {
        // With a limit of 1400, a unit of 1401 bytes starts at offset 1 and takes min(1399, 1400)
        // = 1399; from offset 1400 it takes min(1400, 1) = 1. The first fragment gets the start
        // bit and the second the end bit.
        const size_t chunk = std::min(RTSP_PUSH_VIDEO_PAYLOAD_MAX - off % RTSP_PUSH_VIDEO_PAYLOAD_MAX, length - off);
        const bool end = off + chunk == length;
        uint8_t fu[2];
        p_rtp_h264_single_fu_build(nal[0], off == 1, end, fu);
        if (!p_rtp_h264_tx(r, marker && end, ts, fu, 2, nal + off, chunk))
            return false;
        off += chunk;
    }
    return true;
}

void p_rtp_h264_single_fu_build(uint8_t nalHeader, bool first, bool last, uint8_t fu[2])
{
    // The first byte keeps the unit's importance bits and takes type 28; the second carries the
    // real type. A header of 65 becomes 7C 85 in the first fragment, 7C 05 in the middle and 7C 45
    // in the last.
    fu[0] = static_cast<uint8_t>((nalHeader & 0x60) | 28);
    fu[1] = static_cast<uint8_t>((nalHeader & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0));
}

bool p_rtp_h264_tx(rtp_session_typedef *r, bool marker, uint32_t ts, const uint8_t *fu, size_t fuLength,
                   const uint8_t *payload, size_t length)
{
    uint8_t head[16];
    p_rtp_video_build(r, marker, ts, fuLength + length, head);
    return p_rtp_tcp_tx(r->sock, head, fu, fuLength, payload, length);
}

bool p_rtp_audio_tx(rtp_session_typedef *r, const RtpPacket_t &p)
{
    const uint32_t ts = RtpTime(r, p.timeMs, r->audio.clockRate);
    // A-law has one byte per sample and the clock runs at the sample rate, so a piece's byte
    // offset is also its time offset.
    return AudioPiecesTx(r, ts, nullptr, 0, p.data.data(), p.data.size(), RTSP_PUSH_AUDIO_PAYLOAD_MAX, true);
}

bool p_rtp_aac_audio_tx(rtp_session_typedef *r, const RtpPacket_t &p)
{
    const uint8_t *au = p.data.data();
    size_t length = p.data.size();
    // An ADTS frame: its header (9 bytes with a CRC, else 7) goes.
    if (length >= 7 && au[0] == 0xFF && (au[1] & 0xF6) == 0xF0) {
        // The low bit of the second byte is set when there is no CRC: FF F1 means 7 bytes, FF F0
        // means 9. Just one header is removed, so a queued frame should hold a single AAC frame.
        const size_t head = (au[1] & 1) != 0 ? 7 : 9;
        if (length <= head)
            return true;
        au += head;
        length -= head;
    }
    // A frame too long for the size field is dropped and the session goes on. The size is written
    // shifted left by three, above the index bits: 300 bytes give the header 00 10 09 60.
    if (length == 0 || length > kAuSizeMax)
        return true;
    // AU-headers-length (16 bits), then AU-size (13 bits) and AU-index 0.
    const uint8_t auHeader[kAuHeaderBytes] = {0x00, 0x10, static_cast<uint8_t>(length >> 5),
                                              static_cast<uint8_t>((length & 0x1F) << 3)};
    const uint32_t ts = RtpTime(r, p.timeMs, r->audio.clockRate);
    // The header's four bytes come off the limit so that prefix and piece together stay within it.
    // Every piece repeats the size of the whole frame, not its own.
    return AudioPiecesTx(r, ts, auHeader, kAuHeaderBytes, au, length, RTSP_PUSH_AUDIO_PAYLOAD_MAX - kAuHeaderBytes,
                         false);
}

void p_rtp_video_build(rtp_session_typedef *r, bool marker, uint32_t ts, size_t payloadLength, uint8_t head[16])
{
    RtpHeadBuild(&r->video, 0, marker, ts, payloadLength, head);
}

void p_rtp_audio_build(rtp_session_typedef *r, bool marker, uint32_t ts, size_t payloadLength, uint8_t head[16])
{
    RtpHeadBuild(&r->audio, 2, marker, ts, payloadLength, head);
}

bool p_rtp_tcp_tx(int sock, const uint8_t head[16], const uint8_t *prefix, size_t prefixLength, const uint8_t *payload,
                  size_t length)
{
    // Gathers header, prefix and payload in one call without copying them together. The casts are
    // there because iovec has no const form; the bytes are only read. A null prefix is fine with
    // length 0.
    iovec iov[3] = {{const_cast<uint8_t *>(head), 16},
                    {const_cast<uint8_t *>(prefix), prefixLength},
                    {const_cast<uint8_t *>(payload), length}};
    return SendAll(sock, iov, 3);
}

bool p_rtp_rtcp_tx(rtp_session_typedef *r, int kind, uint64_t ntp, uint32_t rtpTime)
{
    const RtpState &st = kind == RTSP_PUSH_VIDEO ? r->video : r->audio;
    // Sender report: version 2, no report blocks, type 200, 6 words after the first.
    uint8_t b[4 + 28] = {'$', static_cast<uint8_t>(kind == RTSP_PUSH_VIDEO ? 1 : 3), 0, 28, 0x80, 200, 0, 6};
    PutBe32(b + 8, st.ssrc);
    PutBe32(b + 12, static_cast<uint32_t>(ntp >> 32));
    PutBe32(b + 16, static_cast<uint32_t>(ntp));
    PutBe32(b + 20, rtpTime);
    PutBe32(b + 24, st.packets);
    PutBe32(b + 28, st.octets);
    iovec iov{b, sizeof b};
    return SendAll(r->sock, &iov, 1);
}

bool rtp_aac_create(RtpState *st, uint32_t ssrcBase, int sampleRate, int channels)
{
    // Refusing unknown rates here is what lets rtp_aac_sdp_build use the frequency index without
    // checking it.
    if (AacFrequencyIndex(sampleRate) < 0 || channels < 1 || channels > 7)
        return false;
    *st = RtpState{ssrcBase + 2, 97, static_cast<uint16_t>(rand_number()), static_cast<uint32_t>(sampleRate), channels};
    return true;
}

// ---- SDP

std::string rstp_session_sdp_build(const std::string &serverAddr, const std::string &media)
{
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 " + serverAddr +
           "\r\nt=0 0\r\na=tool:libavformat 58.35.100\r\n" + media;
}

std::string rtp_session_sdp_build(const rtp_session_typedef &r, const std::string &sps, const std::string &pps)
{
    // Video comes first to match the stream numbers: its section says streamid=0 and the audio one
    // streamid=1, as in the SETUP requests.
    return rtp_h264_sdp_build(sps, pps) +
           (r.audioKind == RTSP_PUSH_AUDIO_AAC ? rtp_aac_sdp_build(r.audio) : rtp_raw_sdp_build());
}

std::string rtp_h264_sdp_build(const std::string &sps, const std::string &pps)
{
    std::string fmtp = "a=fmtp:96 packetization-mode=1";
    // Four bytes are needed because the level text comes from bytes 1 to 3: an SPS starting 67 42
    // 00 1F gives "42001F". Until both sets have been seen they are left out, and the receiver has
    // to find them in the video itself.
    if (sps.size() >= 4 && !pps.empty()) {
        char level[7];
        snprintf(level, sizeof level, "%02X%02X%02X", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
                 static_cast<uint8_t>(sps[3]));
        fmtp += "; sprop-parameter-sets=" + base64_encode(sps.data(), sps.size()) + "," +
                base64_encode(pps.data(), pps.size()) + "; profile-level-id=" + level;
    }
    return "m=video 0 RTP/AVP 96\r\nb=AS:376\r\na=rtpmap:96 H264/90000\r\n" + fmtp +
           "\r\na=control:streamid=0\r\na=range:npt=0.000-\r\na=framerate:25\r\n";
}

std::string rtp_raw_sdp_build()
{
    return "m=audio 0 RTP/AVP 8\r\nb=AS:47\r\na=rtpmap:8 PCMA/8000/1\r\na=framerate:25\r\na=range:npt=0.000-\r\n"
           "a=control:streamid=1\r\n";
}

std::string rtp_aac_sdp_build(const RtpState &aac)
{
    // AudioSpecificConfig: object type 2 (AAC LC), frequency index, channels.
    const unsigned config = (2u << 11) |
                            (static_cast<unsigned>(AacFrequencyIndex(static_cast<int>(aac.clockRate))) << 7) |
                            (static_cast<unsigned>(aac.channels) << 3);
    // For 16000 Hz mono the parts are 1000, 400 and 8 in hex, so the text is "1408".
    char hex[9];
    snprintf(hex, sizeof hex, "%04X", config);
    const std::string pt = std::to_string(aac.payloadType);
    return "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " MPEG4-GENERIC/" + std::to_string(aac.clockRate) + "/" +
           std::to_string(aac.channels) + "\r\na=fmtp:" + pt +
           " profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=" + hex +
           "\r\na=range:npt=0.000-\r\na=control:streamid=1\r\n";
}

std::string base64_encode(const void *data, size_t length)
{
    return Base64Encode(std::string_view(static_cast<const char *>(data), length));
}

// ---- The program's interface

int get_ip_addr(const char *host, char *out)
{
    // Restricted to IPv4 because the session opens an AF_INET socket; the cast of the result below
    // relies on this too. The first address is used, and out must have room for INET_ADDRSTRLEN
    // characters.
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
    // Held for the whole start, network exchange included, so a second start waits and then finds
    // the finished session. It is taken before g_pushMutex; keep that order.
    std::lock_guard<std::mutex> start(g_startMutex);
    APP_LOG_INFO("\n\n this's rtsp pusher version is = %s\n", kVersion);
    if (url == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_pushMutex);
        // The same URL on a live session counts as success without reconnecting; another URL or a
        // dead session is replaced. The lock's block ends before rtsp_push_stop, which takes the
        // same mutex and would deadlock.
        if (g_RtspSession != nullptr && g_RtspSession->cfg.url == url && !g_RtspSession->rtp->dead) {
            APP_LOG_INFO("rtsp pusher,this Session is exist ");
            return 1;
        }
    }
    if (rtsp_push_stop() == 1)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string host;
    rtsp_session_cfg_t cfg;
    char addr[INET_ADDRSTRLEN] = {};
    if (!SplitUrl(url, &host, &cfg.port) || get_ip_addr(host.c_str(), addr) != 1) {
        APP_LOG_ERROR("\n host name = NULL,get_ip_addr fail,return NULL ");
        return 0;
    }
    cfg.serverAddr = addr;
    cfg.url = url;
    // Runs without g_pushMutex, so rtsp_push_data is not held up while the server is being
    // contacted.
    rtsp_session *s = rtsp_session_create(cfg);
    if (s == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(g_pushMutex);
    g_RtspSession = s;
    return 1;
}

int rtsp_push_data(const void *frame, int length, int timeMs, int kind)
{
    if (frame == nullptr || length <= 0 || (kind != RTSP_PUSH_VIDEO && kind != RTSP_PUSH_AUDIO))
        return 0;
    // The frame is queued before the session is looked at, so parameter sets are gathered even
    // while no push runs.
    const auto *bytes = static_cast<const uint8_t *>(frame);
    if (kind == RTSP_PUSH_VIDEO)
        put_rtp_h264_data(bytes, static_cast<size_t>(length), static_cast<uint32_t>(timeMs));
    else
        rtp_raw_process_data(bytes, static_cast<size_t>(length), static_cast<uint32_t>(timeMs));
    std::lock_guard<std::mutex> lock(g_pushMutex);
    // A dead session's sender is already leaving its loop, so the join in StopLocked is short. The
    // caller gets 1 once per lost session, as the pointer is null afterwards.
    if (g_RtspSession == nullptr || !g_RtspSession->rtp->dead)
        return 0;
    StopLocked();
    APP_LOG_ERROR("\n the pusher socket is close,to destroy this session ");
    return 1;
}

int rtsp_push_stop()
{
    std::lock_guard<std::mutex> lock(g_pushMutex);
    if (g_RtspSession == nullptr)
        return 0;
    StopLocked();
    // Tells the caller that a session really ended; rtsp_push_start pauses for a second only in
    // that case.
    return 1;
}

bool RtspPushParseReply(const char *text, size_t len, RtspPushReply *out)
{
    *out = RtspPushReply{};
    // The three status digits are read at offsets 9 to 11, as in "RTSP/1.0 200 OK". When the text
    // is refused, *out keeps its default values.
    const std::string_view head(text, len);
    if (head.substr(0, 9) != "RTSP/1.0 " || head.size() < 12 || head.find("\r\n\r\n") == std::string_view::npos)
        return false;
    int status = 0;
    for (size_t i = 9; i < 12; i++) {
        if (head[i] < '0' || head[i] > '9')
            return false;
        status = status * 10 + (head[i] - '0');
    }
    // pos stands on the line break before the line to be read. An empty line ends the head, and a
    // line without a colon is passed over.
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
            // Parameters after the id are cut off: "12345;timeout=60" gives "12345", the form
            // SessionLine sends back.
            value = value.substr(0, value.find_first_of("; \t"));
            out->session = std::string(value.substr(0, 128));
        } else if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
            size_t n = 0;
            for (char c : value) {
                // Stopping once n is above kReplyMax rules out overflow: n can reach 40969 at
                // most, and ReadReply still refuses such a length as too large.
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
