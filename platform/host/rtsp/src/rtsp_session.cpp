// Sessions: SETUP and PLAY, the feeds that packetize each live source's
// frames once for all its sessions, the frame queue of each session and its
// sending thread (RTP over UDP or interleaved, RTCP reports).
#include <arpa/inet.h>

#include <algorithm>

#include "rtsp_internal.h"

namespace rtspkit {
namespace {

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

// Call-backs run on the feeder's thread, inside its SetRtspVideo or
// SetRtspAudio: what it set with rtsp_kit_frame_time belongs to this frame.
thread_local int64_t t_framePtsMs = -1;

void OnFeedVideo(unsigned char *frame, int length, void *user)
{
    if (length <= 0)
        return;
    auto *feed = static_cast<Feed *>(user);
    // A channel's sessions normally share its codec; ones set up across a
    // change of the stream's codec get their own packets.
    std::shared_ptr<const RtpFrame> made[2];
    std::lock_guard<std::mutex> lock(feed->m);
    for (Session *s : feed->sessions) {
        int codec = s->live.video_codec;
        std::shared_ptr<const RtpFrame> &packets = made[codec == RTSP_VIDEO_H265];
        if (!packets)
            packets = PacketizeVideo(codec, frame, static_cast<size_t>(length));
        s->Push(true, packets, t_framePtsMs);
    }
}

void OnFeedAudio(unsigned char *frame, int length, int, void *user)
{
    if (length <= 0)
        return;
    auto *feed = static_cast<Feed *>(user);
    std::lock_guard<std::mutex> lock(feed->m);
    if (feed->sessions.empty())
        return;
    std::shared_ptr<const RtpFrame> packets = PacketizeAudio(frame, static_cast<size_t>(length));
    for (Session *s : feed->sessions)
        s->Push(false, packets, t_framePtsMs);
}

// The first session in registers the feed's call-back on its own reference
// to the source, the last one out takes it away.
void Join(Feed &feed, bool video, int channel, Session *s)
{
    {
        std::lock_guard<std::mutex> lock(feed.joinMutex);
        if (feed.users++ == 0) {
            if (video) {
                feed.video = g_steps.live_video(channel);
                if (feed.video) {
                    feed.video->addCallback(OnFeedVideo, &feed);
                    feed.video->startCapture();
                }
            } else {
                feed.audio = g_steps.live_audio(channel);
                if (feed.audio) {
                    feed.audio->addCallback(OnFeedAudio, &feed);
                    feed.audio->startCapture();
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(feed.m);
    feed.sessions.push_back(s);
}

void Leave(Feed &feed, int channel, Session *s)
{
    {
        std::lock_guard<std::mutex> lock(feed.m);
        feed.sessions.erase(std::remove(feed.sessions.begin(), feed.sessions.end(), s), feed.sessions.end());
    }
    std::lock_guard<std::mutex> lock(feed.joinMutex);
    if (--feed.users > 0)
        return;
    if (feed.video) {
        feed.video->delCallback(OnFeedVideo, &feed);
        feed.video->freeInstance(channel);
    }
    if (feed.audio) {
        feed.audio->delCallback(OnFeedAudio, &feed);
        feed.audio->freeInstance(channel);
    }
    feed.video = nullptr;
    feed.audio = nullptr;
}

} // namespace

void Session::JoinFeeds()
{
    bool joinVideo, joinAudio;
    {
        std::lock_guard<std::mutex> lock(qMutex);
        joinVideo = tracks[0].setup && video && !inVideoFeed;
        joinAudio = tracks[1].setup && audio && !inAudioFeed;
        inVideoFeed = inVideoFeed || joinVideo;
        inAudioFeed = inAudioFeed || joinAudio;
    }
    if (joinVideo)
        Join(g_kit.videoFeeds[live.video_index], true, live.video_index, this);
    if (joinAudio)
        Join(g_kit.audioFeeds[live.audio_index], false, live.audio_index, this);
}

void Session::LeaveFeeds()
{
    if (inVideoFeed)
        Leave(g_kit.videoFeeds[live.video_index], live.video_index, this);
    if (inAudioFeed)
        Leave(g_kit.audioFeeds[live.audio_index], live.audio_index, this);
}

void Session::Push(bool isVideo, const std::shared_ptr<const RtpFrame> &frame, int64_t ptsMs)
{
    std::lock_guard<std::mutex> lock(qMutex);
    if (!playing || stop)
        return;
    bool key = isVideo && frame->key;
    if (isVideo && needKey && !key)
        return;
    if (key)
        needKey = false;
    const size_t len = frame->data.size();
    if (queue.size() >= kQueueMaxFrames || queuedBytes + len > kQueueMaxBytes) {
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
    uint64_t now = NowUs();
    uint64_t us = now;
    if (ptsMs >= 0) {
        // Late or bunched arrivals never move the mapping; a source clock
        // that runs backwards, or ahead of ours, by a jump does. (Between a
        // video frame and the audio after it the capture times step by the
        // encoder's delay: no jump.)
        const int m = isVideo ? 0 : 1;
        int64_t ptsUs = ptsMs * 1000, arrivalUs = static_cast<int64_t>(now);
        int64_t step = ptsUs - lastPtsUs[m];
        if (!clockMapped || (seen[m] && (step < -kClockJumpUs || step > arrivalUs - lastArrivalUs[m] + kClockJumpUs))) {
            clockOffsetUs = arrivalUs - ptsUs;
            clockMapped = true;
        }
        seen[m] = true;
        lastPtsUs[m] = ptsUs;
        lastArrivalUs[m] = arrivalUs;
        us = static_cast<uint64_t>(ptsUs + clockOffsetUs);
    }
    queue.push_back(Frame{isVideo, ptsMs >= 0, us, frame});
    queuedBytes += len;
    qCond.notify_one();
}

bool Session::SendFrame(Track &t, const RtpFrame &frame, uint32_t ts)
{
    t.rtp->Stamp(frame, ts, t.tcp ? t.channel : -1, &batch);
    if (t.tcp) {
        if (!conn || !conn->open)
            return false;
        return conn->WriteV(batch.iov.data(), static_cast<int>(batch.iov.size()), [this] {
            std::lock_guard<std::mutex> lock(qMutex);
            return stop;
        });
    }
    const size_t n = batch.packets;
    datagrams.resize(n);
    for (size_t i = 0; i < n; i++) {
        msghdr &m = datagrams[i].msg_hdr;
        m = msghdr{};
        m.msg_iov = &batch.iov[2 * i];
        m.msg_iovlen = 2;
    }
    // A full socket buffer loses the packet it refused only. An ICMP error
    // that reached the socket (a refusal of the client's port) fails one
    // call, which sent nothing and took the error off the socket: the
    // packet goes again, once. Anyone can forge such an error, so it ends
    // nothing; a client that is gone stops its reports and requests, and
    // the session's time-out ends it.
    bool retried = false;
    for (size_t i = 0; i < n;) {
        unsigned int count = static_cast<unsigned int>(std::min<size_t>(n - i, UIO_MAXIOV));
        int sent = sendmmsg(t.rtpFd, &datagrams[i], count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == ECONNREFUSED && !retried) {
            retried = true;
            continue;
        }
        retried = false;
        i += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
    return true;
}

bool Session::SendRtcp(Track &t, const std::vector<uint8_t> &packet)
{
    if (!t.tcp) {
        send(t.rtcpFd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return true;
    }
    if (!conn || !conn->open)
        return false;
    uint8_t hdr[4] = {'$', static_cast<uint8_t>(t.rtcpChannel), static_cast<uint8_t>(packet.size() >> 8),
                      static_cast<uint8_t>(packet.size())};
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t *>(packet.data()), packet.size()}};
    return conn->WriteV(iov, 2, [this] {
        std::lock_guard<std::mutex> lock(qMutex);
        return stop;
    });
}

bool Session::SendReports(uint64_t us, const bool usable[2], bool bye)
{
    uint64_t ntp = NtpNow();
    bool sent = false;
    for (int i = 0; i < 2; i++) {
        Track &t = tracks[i];
        if (!usable[i] || !t.sent)
            continue;
        SendRtcp(t, t.rtp->SenderReport(ntp, RtpTime(t, us), cname, bye));
        sent = true;
    }
    return sent;
}

void Session::PollRtcp(const bool usable[2])
{
    // The sockets are connected to the client's ports: what they take
    // comes from the client's own address. Only a report on the stream
    // counts: any datagram would let a sender that gets nothing (a stranger
    // whose ports are closed) hold a place. A pending ICMP error (a refusal,
    // real or forged) is taken off the socket and ends nothing.
    uint8_t buf[1500];
    for (int i = 0; i < 2; i++) {
        const Track &t = tracks[i];
        if (!usable[i] || t.tcp)
            continue;
        for (;;) {
            ssize_t n = recv(t.rtcpFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && RtcpReportsOn(buf, static_cast<size_t>(n), t.rtp->ssrc()))
                Heard();
            else if (n < 0 && errno != ECONNREFUSED)
                break;
        }
        for (;;) {
            ssize_t n = recv(t.rtpFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno != ECONNREFUSED)
                break;
        }
    }
}

void Session::SenderLoop()
{
    uint64_t lastReport = 0;
    // The tracks set up as last seen under qMutex: a SETUP while paused
    // fills its track in under the lock, and this thread takes the track up
    // from its next look on.
    bool usable[2] = {false, false};
    bool alive = true;
    while (alive) {
        Frame f;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(qMutex);
            qCond.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop || !queue.empty(); });
            if (stop)
                break;
            usable[0] = tracks[0].setup;
            usable[1] = tracks[1].setup;
            if (!queue.empty()) {
                f = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= f.packets->data.size();
                have = true;
            }
        }
        if (have && usable[f.video ? 0 : 1]) {
            Track &t = tracks[f.video ? 0 : 1];
            // Audio runs on by its sample count (G.711: a byte a sample),
            // video without a capture time by its frame rate.
            uint32_t step = !f.video ? static_cast<uint32_t>(f.packets->data.size()) / std::max(live.channels, 1)
                            : f.stamped || live.framerate <= 0 ? 0
                                                               : static_cast<uint32_t>(t.clock / live.framerate);
            uint32_t ts = t.Stamp(RtpTime(t, f.us), step);
            bool ok = SendFrame(t, *f.packets, ts);
            t.sent = true;
            if (!ok && t.tcp && !conn->open)
                alive = false;
        }
        uint64_t now = NowUs();
        // The first report follows the first media, later ones every 5 s.
        if (now - lastReport >= kSenderReportUs && SendReports(now, usable))
            lastReport = now;
        PollRtcp(usable);
    }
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
    LeaveFeeds();
    // Clients learn that the stream ended rather than time it out. The
    // sender has ended: the tracks are this thread's.
    const bool usable[2] = {tracks[0].setup, tracks[1].setup};
    SendReports(NowUs(), usable, true);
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

bool TakeSession(const std::shared_ptr<Session> &s)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    if (g_kit.slots[s->slot] != s)
        return false;
    g_kit.slots[s->slot].reset();
    return true;
}

std::string SessionHeader(const Session &s)
{
    return "Session: " + s.id + ";timeout=" + std::to_string(g_kit.sessionTimeout) + "\r\n";
}

namespace {

// "n" or "n-m" of a transport parameter, each within lo..hi; m is n + 1
// when not given. False on anything else.
bool ParseRange(const std::string &v, int lo, int hi, int *a, int *b)
{
    const char *p = v.c_str();
    char *end = nullptr;
    errno = 0;
    long x = strtol(p, &end, 10);
    if (end == p || errno != 0 || !isdigit(static_cast<unsigned char>(*p)))
        return false;
    long y = x + 1;
    if (*end == '-') {
        const char *q = end + 1;
        if (!isdigit(static_cast<unsigned char>(*q)))
            return false;
        y = strtol(q, &end, 10);
        if (errno != 0)
            return false;
    }
    if (*end != '\0' || x < lo || x > hi || y < lo || y > hi || x == y)
        return false;
    *a = static_cast<int>(x);
    *b = static_cast<int>(y);
    return true;
}

} // namespace

bool ChooseTransport(const std::string &header, int track, const std::vector<int> &taken, TransportChoice *out)
{
    std::string all = Lower(header);
    auto isTaken = [&taken](int ch) { return std::find(taken.begin(), taken.end(), ch) != taken.end(); };
    for (size_t pos = 0; pos <= all.size();) {
        size_t comma = all.find(',', pos);
        std::string spec = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        std::vector<std::string> parts;
        for (size_t p = 0; p <= spec.size();) {
            size_t semi = spec.find(';', p);
            std::string part = spec.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
            size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
            parts.push_back(b == std::string::npos ? std::string() : part.substr(b, e - b + 1));
            p = semi == std::string::npos ? spec.size() + 1 : semi + 1;
        }
        TransportChoice c;
        if (parts[0] == "rtp/avp/tcp")
            c.tcp = true;
        else if (parts[0] != "rtp/avp" && parts[0] != "rtp/avp/udp")
            continue;
        bool usable = true, ports = false;
        for (size_t i = 1; i < parts.size() && usable; i++) {
            std::string key = parts[i].substr(0, parts[i].find('='));
            std::string value = parts[i].size() > key.size() ? parts[i].substr(key.size() + 1) : std::string();
            if (key == "multicast")
                usable = false;
            else if (c.tcp && key == "interleaved")
                usable = ports = ParseRange(value, 0, 255, &c.rtp, &c.rtcp);
            else if (!c.tcp && key == "client_port")
                usable = ports = ParseRange(value, 1, 65535, &c.rtp, &c.rtcp);
        }
        if (!usable)
            continue;
        if (c.tcp && !ports) {
            c.rtp = track * 2;
            c.rtcp = c.rtp + 1;
            while (isTaken(c.rtp) || isTaken(c.rtcp)) {
                c.rtp += 2;
                c.rtcp += 2;
            }
        }
        // UDP needs the client's ports; channels must not be another track's.
        if ((!c.tcp && !ports) || (c.tcp && (isTaken(c.rtp) || isTaken(c.rtcp) || c.rtcp > 255)))
            continue;
        *out = c;
        return true;
    }
    return false;
}

namespace {

// With every slot taken, the session that gives its place to a newcomer
// from source, or null (the newcomer is refused); the kit's lock held.
// First a UDP session whose control connection has closed, the one heard
// from longest ago: its client may still watch, but one that holds places
// without watching (closed ports, nobody behind them) must not keep others
// out. Then a session of another address that holds more than its share
// (the places over the addresses holding them, the newcomer's counted),
// the one whose client's reports stopped longest ago: a stranger that
// keeps every place with requests alone leaves the owner one, while an
// address within its share, as the owner's single view, keeps its own.
std::shared_ptr<Session> PlaceForNewcomerLocked(in_addr_t source)
{
    std::shared_ptr<Session> closed;
    std::map<in_addr_t, int> held{{source, 0}};
    for (const auto &other : g_kit.slots) {
        held[other->source]++;
        if (!(other->flags2 & RTSP_SESS_CONN_OPEN) && (closed == nullptr || other->lastActiveMs < closed->lastActiveMs))
            closed = other;
    }
    if (closed) {
        rtsp_kit_log("session %s on %s, its connection closed, gives its place to a newcomer\n", closed->id.c_str(),
                     closed->path.c_str());
        return closed;
    }
    const int share = std::max(1, RTSP_MAX_SESSIONS / static_cast<int>(held.size()));
    if (held[source] >= share)
        return nullptr;
    std::shared_ptr<Session> unwatched;
    for (const auto &other : g_kit.slots) {
        if (other->source != source && held[other->source] > share &&
            (unwatched == nullptr || other->lastReportMs < unwatched->lastReportMs))
            unwatched = other;
    }
    if (unwatched) {
        char from[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &unwatched->source, from, sizeof from);
        rtsp_kit_log("session %s on %s, of %s which holds %d places, gives its place to a newcomer\n",
                     unwatched->id.c_str(), unwatched->path.c_str(), from, held[unwatched->source]);
    }
    return unwatched;
}

} // namespace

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

    std::shared_ptr<Session> s = FindSession(r);
    if (!r.Header("session").empty() && !s)
        return 454;
    if (s && s->path != path)
        return 459;
    std::vector<int> taken;
    if (s) {
        std::lock_guard<std::mutex> qlock(s->qMutex);
        const Track &other = s->tracks[1 - track];
        if (other.setup && other.tcp)
            taken = {other.channel, other.rtcpChannel};
    }
    TransportChoice tr;
    if (!ChooseTransport(r.Header("transport"), track, taken, &tr))
        return 461;
    bool created = false;
    std::shared_ptr<Session> givenUp;
    if (!s) {
        s = std::make_shared<Session>();
        s->path = path;
        s->baseUrl = url;
        s->conn = c;
        s->live = live;
        s->cname = "camera@" + c->localIp;
        s->source = c->peer.sin_addr.s_addr;
        s->flags2 = RTSP_SESS_CONN_OPEN; // before a newcomer could see it
        std::lock_guard<std::mutex> lock(g_kit.m);
        for (int i = 0; i < RTSP_MAX_SESSIONS; i++) {
            if (!g_kit.slots[i]) {
                s->slot = i;
                break;
            }
        }
        if (s->slot < 0) {
            givenUp = PlaceForNewcomerLocked(s->source);
            if (givenUp == nullptr)
                return 453;
            s->slot = givenUp->slot;
        }
        g_kit.slots[s->slot] = s;
        created = true;
    }
    // Ended outside the kit's lock, as every other ending of a session.
    givenUp.reset();
    s->Touch();
    std::lock_guard<std::mutex> qlock(s->qMutex);
    Track &t = s->tracks[track];
    if (s->playing || (t.setup && !created))
        return 455;
    t.tcp = tr.tcp;
    t.clock = track == 0 ? 90000 : (live.samplerate > 0 ? live.samplerate : 8000);
    t.rtp =
        std::make_unique<RtpStream>(track == 0 ? kVideoPt : kAudioPt, Random32(), static_cast<uint16_t>(Random32()));
    char line[160];
    if (tr.tcp) {
        t.channel = tr.rtp;
        t.rtcpChannel = tr.rtcp;
        s->flags2 |= RTSP_SESS_INTERLEAVED;
        snprintf(line, sizeof line, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", tr.rtp, tr.rtcp,
                 t.rtp->ssrc());
    } else {
        t.serverPort = AllocRtpPair(c->local.sin_addr, &t.rtpFd, &t.rtcpFd);
        if (t.serverPort < 0)
            return 500;
        t.peerRtp = c->peer;
        t.peerRtp.sin_port = htons(static_cast<uint16_t>(tr.rtp));
        t.peerRtcp = c->peer;
        t.peerRtcp.sin_port = htons(static_cast<uint16_t>(tr.rtcp));
        // Connected, a socket takes datagrams from the client's port only
        // and hears of the client's system refusing what it sends.
        if (connect(t.rtpFd, reinterpret_cast<const sockaddr *>(&t.peerRtp), sizeof t.peerRtp) != 0 ||
            connect(t.rtcpFd, reinterpret_cast<const sockaddr *>(&t.peerRtcp), sizeof t.peerRtcp) != 0)
            return 500;
        snprintf(line, sizeof line, "Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n",
                 tr.rtp, tr.rtcp, t.serverPort, t.serverPort + 1, t.rtp->ssrc());
    }
    t.setup = true;
    s->flags2 |= RTSP_SESS_CONN_OPEN;
    if (track == 0 && !s->video) {
        s->video = g_steps.live_video(live.video_index);
        if (s->video)
            s->video->initCapture(live.video_codec, 0, 0, live.framerate, 0);
    }
    if (track == 1 && !s->audio) {
        s->audio = g_steps.live_audio(live.audio_index);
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
    {
        // Settled against the drop of sessions that never played: either
        // this one was dropped already, or it is played and stays.
        std::lock_guard<std::mutex> lock(g_kit.m);
        if (g_kit.slots[s->slot] != s)
            return 454;
        s->played = true;
    }
    s->Touch();
    uint64_t now = NowUs();
    std::string info;
    {
        std::lock_guard<std::mutex> lock(s->qMutex);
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
    }
    // Before the reply goes out, so the key frame it asks for reaches the
    // session.
    s->JoinFeeds();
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
            if (!g_kit.slots[i] || g_kit.slots[i]->conn != c)
                continue;
            if (g_kit.slots[i]->flags2 & RTSP_SESS_INTERLEAVED)
                s = std::move(g_kit.slots[i]);
            else
                g_kit.slots[i]->flags2 &= static_cast<uint8_t>(~RTSP_SESS_CONN_OPEN);
        }
        s.reset();
    }
}

void AdoptSession(const std::shared_ptr<Connection> &c, const Request &r)
{
    std::string id = r.Header("session");
    id = id.substr(0, id.find(';'));
    std::lock_guard<std::mutex> lock(g_kit.m);
    for (auto &s : g_kit.slots) {
        // The sender of a session without interleaved tracks never looks at
        // its connection: it can change under the kit's lock alone.
        if (s && s->id == id && s->conn != c && !(s->flags2 & RTSP_SESS_INTERLEAVED)) {
            s->conn = c;
            s->flags2 |= RTSP_SESS_CONN_OPEN;
        }
    }
}

bool HasSessionLocked(const Connection *c)
{
    for (const auto &s : g_kit.slots) {
        if (s && s->conn.get() == c)
            return true;
    }
    return false;
}

void TouchConnectionSessions(const std::shared_ptr<Connection> &c)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    for (auto &s : g_kit.slots) {
        if (s && s->conn == c)
            s->Heard();
    }
}

void DropDeadSessions(uint64_t now)
{
    std::vector<std::shared_ptr<Session>> dropped;
    {
        std::lock_guard<std::mutex> lock(g_kit.m);
        for (auto &s : g_kit.slots) {
            if (s && !s->played && now >= s->setupMs && now - s->setupMs >= g_kit.playWaitMs) {
                rtsp_kit_log("session %s on %s not played within %llu ms: dropped\n", s->id.c_str(), s->path.c_str(),
                             static_cast<unsigned long long>(g_kit.playWaitMs));
                dropped.push_back(std::move(s));
            }
        }
    }
    // Ended outside the kit's lock, as every other ending of a session.
    dropped.clear();
}

} // namespace rtspkit

void rtsp_kit_frame_time(int64_t ms) { rtspkit::t_framePtsMs = ms; }
