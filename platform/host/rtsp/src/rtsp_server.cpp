// The RTSP server: listeners, one thread per client connection, session
// slots with one sending thread each, and a one-second timer.
//
// Sessions get frames through the feed of each live source: its call-back
// copies and packetizes a frame once and queues the shared packets in each
// session's bounded queue, so a slow client never holds up the feeder or the
// other sessions. When its queue overflows the session drops what it holds
// and waits for the next key frame.
#include "rtsp_internal.h"
#include "tcp_listen.h"
#include "tcp_serve.h"

namespace rtspkit {

Kit g_kit;
RtspKitSteps g_steps;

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

namespace {

// Answers one request; returns false when the connection should close.
bool Handle(const std::shared_ptr<Connection> &c, const Request &r)
{
    Reply rep;
    int slotPlayed = -1;
    const std::string &m = r.method;
    // A request that names a session the server does not hold (never set
    // up, ended, timed out, or given to a newcomer) is answered 454,
    // whatever its method: a client that keeps its session alive with
    // OPTIONS learns that it is gone rather than hear that all is well.
    std::shared_ptr<Session> named = FindSession(r);
    const bool unknownSession = !r.Header("session").empty() && !named;
    if (m == "OPTIONS") {
        if (unknownSession) {
            rep.code = 454;
        } else {
            rep.headers = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
            if (named)
                named->Touch();
        }
    } else if (Auth auth = Authorise(*c, r); auth != Auth::Granted) {
        rep.code = 401;
        c->nonce = RandomHex(16);
        c->nonceMs = rtsp_kit_now_ms();
        rep.headers = "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + c->nonce + "\"" +
                      (auth == Auth::Stale ? ", stale=TRUE" : "") + "\r\n";
    } else if (unknownSession) {
        rep.code = 454;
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
        if (!named) {
            rep.code = 454;
        } else {
            named->Touch();
            std::lock_guard<std::mutex> lock(named->qMutex);
            named->playing = false;
            named->queue.clear();
            named->queuedBytes = 0;
            rep.headers = SessionHeader(*named);
        }
    } else if (m == "TEARDOWN") {
        // Ended before the answer goes, unless it ended meanwhile (its
        // slot may be a newcomer's by now).
        if (!named || !TakeSession(named))
            rep.code = 454;
        named.reset();
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
        if (named) {
            named->Touch();
            rep.headers = SessionHeader(*named);
        }
    } else {
        rep.code = 501;
        rep.headers = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";
    }
    if (rep.code != 200)
        rtsp_kit_log("%s %s: %d\n", m.c_str(), r.url.c_str(), rep.code);
    else if (!r.Header("session").empty())
        AdoptSession(c, r);
    // The session's call-backs are in place: the key frame asked for here
    // reaches it.
    if (slotPlayed >= 0)
        g_steps.play_req(slotPlayed);
    return c->Write(Serialize(r, rep));
}

void ConnectionThread(std::shared_ptr<Connection> c)
{
    std::string buf;
    char chunk[4096];
    bool alive = true;
    while (alive && c->open) {
        ssize_t n = host_tcp_recv_wait(c->fd, chunk, sizeof chunk, 1000);
        if (n == 0) {
            const uint64_t limitMs =
                c->asked ? static_cast<uint64_t>(g_kit.sessionTimeout) * 1000 : kSilentConnectionMs;
            std::lock_guard<std::mutex> lock(g_kit.m);
            if (rtsp_kit_now_ms() - c->lastHeardMs > limitMs && !HasSessionLocked(c.get())) {
                rtsp_kit_log("closing a silent connection\n");
                break;
            }
            continue;
        }
        if (n < 0)
            break;
        c->lastHeardMs = rtsp_kit_now_ms();
        buf.append(chunk, static_cast<size_t>(n));
        while (alive && !buf.empty()) {
            Request r;
            RequestCut cut = CutRequest(&buf, &r);
            if (cut == RequestCut::NeedMore)
                break;
            if (cut == RequestCut::Interleaved) {
                TouchConnectionSessions(c);
            } else if (cut == RequestCut::Request) {
                c->asked = true;
                alive = Handle(c, r);
            } else {
                if (cut == RequestCut::Bad) {
                    Reply rep;
                    rep.code = 400;
                    c->Write(Serialize(r, rep));
                }
                alive = false;
            }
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

void Accept(int fd, const sockaddr_in &peer)
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    // When full, the newcomer takes the place of the connection without a
    // session that has been silent longest: idle connections cannot lock
    // clients out.
    int open = 0;
    Connection *idlest = nullptr;
    for (const auto &other : g_kit.conns) {
        if (!other->open)
            continue;
        open++;
        if (!HasSessionLocked(other.get()) && (!idlest || other->lastHeardMs < idlest->lastHeardMs))
            idlest = other.get();
    }
    if (open >= kMaxConnections) {
        if (idlest == nullptr) {
            rtsp_kit_log("too many connections\n");
            close(fd);
            return;
        }
        rtsp_kit_log("too many connections, closing the idlest\n");
        idlest->Shutdown();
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
    host_tcp_accept_loop(g_kit.listenFds, g_kit.stopping,
                         [](size_t, int fd, const sockaddr_in &peer) { Accept(fd, peer); });
}

void TimerLoop()
{
    uint64_t next = rtsp_kit_now_ms() + 1000;
    while (!g_kit.stopping) {
        usleep(100 * 1000);
        uint64_t now = rtsp_kit_now_ms();
        if (now >= next) {
            DropDeadSessions(now);
            g_steps.timer(now);
            next = now + 1000;
        }
    }
}

} // namespace
} // namespace rtspkit

using namespace rtspkit;

uint64_t rtsp_kit_now_ms() { return NowUs() / 1000; }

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

int rtsp_kit_init(const RtspConfig *cfg, int sessionTimeout, const RtspKitSteps *steps)
{
    if (steps == nullptr || !steps->get_url_suffix || !steps->parse_live_suffix || !steps->play_req || !steps->timer ||
        !steps->key_frame || !steps->live_video || !steps->live_audio)
        return -1;
    std::lock_guard<std::mutex> lock(g_kit.m);
    if (g_kit.running)
        return -1;
    g_steps = *steps;
    g_kit.cfg = *cfg;
    g_kit.sessionTimeout = sessionTimeout;
    g_kit.playWaitMs = kPlayWaitMs;
    return 0;
}

int rtsp_kit_listen(const char *ip, int port)
{
    int bound = 0;
    int fd = host_tcp_listen(ip, port, &bound);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> lock(g_kit.m);
    g_kit.listenFds.push_back(fd);
    if (g_kit.firstPort == 0)
        g_kit.firstPort = bound;
    return bound;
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
    ReleaseParamSources();
    return 0;
}

int rtsp_kit_port()
{
    std::lock_guard<std::mutex> lock(g_kit.m);
    return g_kit.firstPort;
}

const RtspConfig *rtsp_kit_config() { return &g_kit.cfg; }

int rtsp_kit_session_timeout() { return g_kit.sessionTimeout; }

void rtsp_kit_set_play_wait_ms(uint64_t ms) { g_kit.playWaitMs = ms; }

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

int rtsp_thread_create(pthread_t *tid, void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}
