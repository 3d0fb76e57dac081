// The service's life: configuration at start, HTTP listeners and one thread
// that takes and reads every client, the one-second timer and the message
// queue the program's loop takes from. Requests are read whole (bounded in
// size, and in time from the accept) on the serving thread and answered on
// the loop's thread, one at a time, each reply within its own time. The
// reading places are many (http_max_users) and shared out by source address
// (onvif_readers.h): each holds kReadersPerSource at most, and once all are
// taken a newcomer takes the oldest place of the sources that hold most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onvif_internal.h"
#include "onvif_readers.h"
#include "root_path.h"
#include "tcp_listen.h"

namespace onvifkit {

// Defaults from the start, so the program's steps may read the options
// before the first onvif_start.
OnvifConfig g_cfg = [] {
    OnvifConfig c;
    ConfigDefaults(&c);
    return c;
}();
OnvifKitSteps g_steps;
bool g_haveSteps = false;
std::atomic<uint64_t> g_requestDeadlineMs{kRequestDeadlineMs};
std::atomic<uint64_t> g_replyDeadlineMs{kReplyDeadlineMs};

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void DiscoveryStart();
void DiscoveryStop();

namespace {

struct Service {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<OnvifMsg> queue;
    std::vector<int> listeners;
    std::vector<int> ports;
    std::thread serve, timer, loop;
    std::atomic<bool> running{false}, stopping{false};
    std::atomic<int> ticks{0};
    bool stopped = false;
};
// Never destroyed: a service still running at exit must not end the
// process through its joinable threads.
Service &g_svc = *new Service;

void Post(int type, OnvifClient *client)
{
    std::lock_guard<std::mutex> lock(g_svc.mu);
    g_svc.queue.push_back(OnvifMsg{type, client});
    g_svc.cv.notify_one();
}

// A timer message only when none waits: a loop held up longer than a tick
// (a motion pair sleeps 2 s) would otherwise find ever more of them ahead of
// every request for as long as it stays behind.
void PostTimer()
{
    std::lock_guard<std::mutex> lock(g_svc.mu);
    for (const OnvifMsg &m : g_svc.queue)
        if (m.type == ONVIF_MSG_TIMER)
            return;
    g_svc.queue.push_back(OnvifMsg{ONVIF_MSG_TIMER, nullptr});
    g_svc.cv.notify_one();
}

// Writes data by deadlineMs (monotonic) at the latest: a client that does
// not take its reply cannot hold up the thread that writes it.
void SendAll(int fd, const std::string &data, uint64_t deadlineMs)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        uint64_t now = MonotonicMs();
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || now >= deadlineMs)
            return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadlineMs - now, 200)));
    }
}

void Drop(OnvifClient *c)
{
    close(c->fd);
    delete c;
}

// Answers an HTTP-level refusal as far as the socket takes it at once (a
// few hundred bytes): a client that does not read holds up no other.
void Refuse(OnvifClient *c, int code)
{
    HttpReply reply;
    reply.code = code;
    reply.type = "text/plain";
    reply.body = code == 408 ? "request not complete in time\n" : "request refused\n";
    const std::string text = SerializeHttp(reply);
    [[maybe_unused]] ssize_t sent = send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Drop(c);
}

// Reads what has come: 0 while the request is not whole, 1 once it is (in
// the client's req), -1 when the peer is gone, else the HTTP status to
// refuse it with.
int ReadSome(Reader *r)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(r->client->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0)
            return -1;
        r->buf.append(chunk, static_cast<size_t>(n));
        size_t used = 0;
        const int result = ParseHttp(r->buf, &r->client->req, &used);
        if (result != 0)
            return result;
    }
}

// The serving thread's readers and what it waits on. Every event costs the
// same whatever the table holds: the descriptors stay registered with epoll
// from the accept to the end of the read, and the places are kept by
// ReaderTable.
class Serving {
public:
    // ep: an epoll descriptor of the serving's own, closed with it.
    explicit Serving(int ep) : readers_(g_cfg.http_max_users), ep_(ep) {}
    ~Serving()
    {
        while (Reader *r = readers_.Oldest()) {
            OnvifClient *c = r->client;
            Leave(r);
            Drop(c);
        }
        close(ep_);
    }

    void Run();

private:
    // Listener l is waited on (or not, while out of descriptors). A
    // listener's epoll data is its index: no reader's address is that small.
    void WatchListeners(bool on, int op)
    {
        for (size_t l = 0; l < g_svc.listeners.size(); l++) {
            epoll_event e{};
            if (on)
                e.events = EPOLLIN;
            e.data.u64 = l;
            epoll_ctl(ep_, op, g_svc.listeners[l], &e);
        }
    }

    // A reader's place given up and its descriptor no longer waited on,
    // before its client is handed on or closed: a descriptor handed to the
    // loop, or closed while a child the program forked still shares it, would
    // otherwise bring events naming a reader gone.
    void Leave(Reader *r)
    {
        epoll_ctl(ep_, EPOLL_CTL_DEL, r->client->fd, nullptr);
        readers_.Remove(r);
    }
    void Read(Reader *r);
    void Admit(size_t listener, int fd, const sockaddr_in &peer);

    ReaderTable readers_;
    const int ep_;
};

// Names the addresses of a client whose request is whole: the source its
// logins are kept by, and the address it reached (the services name it).
// Only then: a flood's connections that send no whole request cost no more
// than their accept.
void NameAddresses(OnvifClient *c, uint32_t source)
{
    char text[INET6_ADDRSTRLEN] = "";
    in_addr from{source};
    inet_ntop(AF_INET, &from, text, sizeof text);
    c->req.source = text;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(c->fd, reinterpret_cast<sockaddr *>(&local), &len);
    if (local.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr, text, sizeof text);
    c->local = text;
}

void Serving::Read(Reader *r)
{
    const int got = ReadSome(r);
    if (got == 0)
        return;
    OnvifClient *c = r->client;
    const uint32_t source = r->source;
    Leave(r);
    if (got == 1) {
        NameAddresses(c, source);
        Post(ONVIF_MSG_HTTP, c);
    } else if (got < 0)
        Drop(c);
    else
        Refuse(c, got);
}

void Serving::Admit(size_t listener, int fd, const sockaddr_in &peer)
{
    OnvifClient *gaveWay = nullptr;
    Reader *r = readers_.Admit(peer.sin_addr.s_addr, &gaveWay);
    if (r == nullptr) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        ONVIF_KIT_LOG_LIMITED("too many HTTP clients: one from %s refused\n", text);
        close(fd);
        return;
    }
    if (gaveWay != nullptr) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, gaveWay->fd, nullptr);
        Drop(gaveWay);
    }
    auto *c = new OnvifClient;
    c->fd = fd;
    c->port = g_svc.ports[listener];
    c->acceptedMs = MonotonicMs();
    r->client = c;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = r;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) {
        // The system's bound of watched descriptors: as if never accepted.
        readers_.Remove(r);
        Drop(c);
    }
}

// Takes the connections and reads every request, all on one thread that
// waits on every socket at once, so that the places are as many as the
// descriptors allow rather than threads.
void Serving::Run()
{
    WatchListeners(true, EPOLL_CTL_ADD);
    bool paused = false;        // out of descriptors: a pause, not a spin
    uint64_t acceptAfterMs = 0; // the pause's end
    epoll_event events[64];
    std::vector<size_t> ready; // listeners with connections waiting
    while (!g_svc.stopping) {
        uint64_t now = MonotonicMs();
        if (paused && now >= acceptAfterMs) {
            WatchListeners(true, EPOLL_CTL_MOD);
            paused = false;
        }
        uint64_t wait = paused ? std::min<uint64_t>(200, acceptAfterMs - now) : 200;
        const uint64_t deadlineMs = g_requestDeadlineMs;
        if (Reader *first = readers_.Oldest()) {
            const uint64_t due = first->client->acceptedMs + deadlineMs;
            wait = std::min(wait, due > now ? due - now : 0);
        }
        const int n = epoll_wait(ep_, events, 64, static_cast<int>(wait));
        if (n < 0 && errno != EINTR)
            break;
        // Readers first, then the deadlines, then the accepts, whose
        // evictions thus end no reader this batch still names.
        ready.clear();
        for (int i = 0; i < n; i++) {
            const uint64_t tag = events[i].data.u64; // a copy: epoll_event is packed
            if (tag < g_svc.listeners.size())
                ready.push_back(tag);
            else
                Read(static_cast<Reader *>(events[i].data.ptr));
        }
        now = MonotonicMs();
        while (Reader *first = readers_.Oldest()) {
            if (now < first->client->acceptedMs + deadlineMs)
                break;
            OnvifClient *c = first->client;
            Leave(first);
            Refuse(c, 408);
        }
        for (size_t l : ready) {
            // A bounded batch per listener, so that reading goes on under a
            // flood of connections.
            for (int k = 0; k < 64; k++) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                int fd = accept4(g_svc.listeners[l], reinterpret_cast<sockaddr *>(&peer), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (!paused && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
                        WatchListeners(false, EPOLL_CTL_MOD);
                        paused = true;
                        acceptAfterMs = now + 100;
                    }
                    break;
                }
                Admit(l, fd, peer);
            }
        }
    }
}

void ServeThread(int ep)
{
    Serving serving(ep);
    serving.Run();
}

void TimerThread()
{
    int naps = 0;
    while (!g_svc.stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (++naps % 10 == 0) {
            PostTimer();
            g_svc.ticks++;
        }
    }
}

int Listen(const char *ip, int port)
{
    int bound = 0;
    int fd = host_tcp_listen(ip, port, &bound);
    if (fd < 0)
        return -1;
    // Only the serving thread accepts, and without waiting; a flood of
    // connections waits in a queue as long as the system allows rather than
    // having its SYNs, and the owner's among them, dropped.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    listen(fd, SOMAXCONN);
    g_svc.listeners.push_back(fd);
    g_svc.ports.push_back(bound);
    return bound;
}

void InitConfig()
{
    ConfigDefaults(&g_cfg);
    g_steps.device_information(&g_cfg.information);
    g_cfg.servers[0] = OnvifServerEntry{"", ONVIF_DEFAULT_PORT};
    g_cfg.server_num = 1;
    char uuid[64] = "";
    if (g_steps.read_uuid(uuid, sizeof uuid) != 1 || uuid[0] == '\0') {
        snprintf(uuid, sizeof uuid, "%s", NewUuid().c_str());
        g_steps.save_uuid(uuid);
    }
    snprintf(g_cfg.uuid, sizeof g_cfg.uuid, "%s", uuid);
    ConfigLoad(RootPath("/app/onvif_config.xml").c_str(), &g_cfg);
    g_steps.configure(&g_cfg);
}

void CloseListeners()
{
    for (int fd : g_svc.listeners)
        close(fd);
    g_svc.listeners.clear();
    g_svc.ports.clear();
}

} // namespace

time_t UtcNow(int *offsetEast, const char **tz)
{
    int off = 0;
    const char *zone = nullptr;
    time_t t = g_haveSteps ? g_steps.utc_now(&off, &zone) : time(nullptr);
    if (offsetEast)
        *offsetEast = off;
    if (tz)
        *tz = zone;
    return t;
}

std::string IsoTime(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void ClientReply(OnvifClient *client, const HttpReply &r)
{
    SendAll(client->fd, SerializeHttp(r), MonotonicMs() + g_replyDeadlineMs);
    shutdown(client->fd, SHUT_WR);
}

} // namespace onvifkit

using namespace onvifkit;

int onvif_kit_set_steps(const OnvifKitSteps *steps)
{
    const OnvifKitSteps &s = *steps;
    if (!s.task || !s.read_uuid || !s.save_uuid || !s.device_information || !s.parse_information || !s.configure ||
        !s.utc_now || !s.set_date_time || !s.set_imaging || !s.build_osd || !s.parse_osd || !s.build_message ||
        !s.snapshot || !s.handlers)
        return -1;
    g_steps = s;
    g_haveSteps = true;
    return 0;
}

// Start and stop come from several threads (the network supervisor's
// restart, an update's pause and its end): one at a time, so a stop never
// joins threads a start has not made yet.
std::mutex g_lifecycle;

int onvif_start()
{
    std::lock_guard<std::mutex> lifecycle(g_lifecycle);
    if (!g_haveSteps) {
        onvif_kit_log("the program registered no steps: ONVIF not started\n");
        return -1;
    }
    if (g_svc.running)
        return -1;
    InitConfig();
    // The owner's addresses of the last run are checked at once, even when
    // this start falls in an attack.
    const std::string trusted = RootPath("/data/trusted_logins_onvif");
    if (g_login.KeepTrustedIn(trusted))
        onvif_kit_log("%s is not a regular file: not read, set aside to %s.bad\n", trusted.c_str(), trusted.c_str());
    g_svc.stopping = false;
    g_svc.stopped = false;
    for (int i = 0; i < g_cfg.server_num; i++) {
        const OnvifServerEntry &e = g_cfg.servers[i];
        if (Listen(e.ip, e.port) < 0) {
            // Another program holds the port: any free one rather than none.
            int port = Listen(e.ip, 0);
            onvif_kit_log("cannot bind %s:%d (%s), serving on port %d\n", *e.ip ? e.ip : "0.0.0.0", e.port,
                          strerror(errno), port);
        }
    }
    if (g_svc.listeners.empty()) {
        onvif_kit_log("no HTTP port: ONVIF not started\n");
        return -1;
    }
    // The serving thread's wait on its clients, made here so that a start
    // that could serve no one says it failed.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        onvif_kit_log("cannot wait on the HTTP clients (%s): ONVIF not started\n", strerror(errno));
        CloseListeners();
        return -1;
    }
    printf("ONVIF: serving on port %d: http://<camera address>:%d%s\n", g_svc.ports[0], g_svc.ports[0], kDevicePath);
    EventsReset();
    g_svc.ticks = 0;
    g_svc.running = true;
    g_svc.serve = std::thread(ServeThread, ep);
    g_svc.timer = std::thread(TimerThread);
    g_svc.loop = std::thread([] { g_steps.task(); });
    DiscoveryStart();
    return 0;
}

int onvif_stop()
{
    std::lock_guard<std::mutex> lifecycle(g_lifecycle);
    if (!g_svc.running)
        return -1;
    DiscoveryStop();
    Post(ONVIF_MSG_STOP, nullptr);
    g_svc.loop.join();
    g_svc.stopping = true;
    g_svc.serve.join();
    g_svc.timer.join();
    std::lock_guard<std::mutex> lock(g_svc.mu);
    for (OnvifMsg &m : g_svc.queue)
        onvif_kit_client_free(&m);
    g_svc.queue.clear();
    EventsReset();
    CloseListeners();
    g_svc.running = false;
    return 0;
}

int onvif_kit_port() { return g_svc.running && !g_svc.ports.empty() ? g_svc.ports[0] : 0; }

OnvifConfig *onvif_kit_config() { return &g_cfg; }

int onvif_kit_msg_wait(OnvifMsg *msg)
{
    std::unique_lock<std::mutex> lock(g_svc.mu);
    g_svc.cv.wait(lock, [] { return !g_svc.queue.empty(); });
    *msg = g_svc.queue.front();
    g_svc.queue.pop_front();
    return msg->type;
}

int onvif_kit_queued(int type)
{
    std::lock_guard<std::mutex> lock(g_svc.mu);
    return static_cast<int>(
        std::count_if(g_svc.queue.begin(), g_svc.queue.end(), [type](const OnvifMsg &m) { return m.type == type; }));
}

int onvif_kit_timer_ticks() { return g_svc.ticks; }

void onvif_kit_http_handle(OnvifMsg *msg)
{
    OnvifClient *c = msg->client;
    if (c == nullptr)
        return;
    OpContext parked;
    bool park = false;
    HttpReply r = ProcessRequest(c->req, c->local, c->port, &parked, &park);
    // A parked pull keeps its client until messages come or it times out.
    if (park && EventsPark(c, parked)) {
        msg->client = nullptr;
        return;
    }
    ClientReply(c, r);
}

void onvif_kit_client_free(OnvifMsg *msg)
{
    if (msg->client == nullptr)
        return;
    close(msg->client->fd);
    delete msg->client;
    msg->client = nullptr;
}

void onvif_kit_timer() { EventsTimer(UtcNow()); }

void onvif_kit_mark_stopped() { g_svc.stopped = true; }

void onvif_kit_log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "onvif: %s", buf);
}

void onvifkit::KitLogRepeated(uint64_t n, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    size_t len = strlen(buf);
    while (len > 0 && buf[len - 1] == '\n')
        buf[--len] = '\0';
    if (n > 1)
        fprintf(stderr, "onvif: %s (%llu times since the last report)\n", buf, static_cast<unsigned long long>(n));
    else
        fprintf(stderr, "onvif: %s\n", buf);
}
