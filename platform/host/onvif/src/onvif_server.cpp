// The service's life: configuration at start, HTTP listeners and one thread
// that takes and reads every client, the one-second timer and the message
// queue the program's loop takes from. Requests are read whole (bounded in
// size, and in time from the accept) on the serving thread and answered on
// the loop's thread, one at a time, each reply within its own time. The
// reading places are many (http_max_users) and shared out by source address:
// each holds kReadersPerSource at most, and once all are taken a newcomer
// takes the oldest place of the sources that hold most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onvif_internal.h"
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

// A connection whose request is being read.
struct Reader {
    OnvifClient *client;
    std::string buf;
};

void Drop(const Reader &r)
{
    close(r.client->fd);
    delete r.client;
}

// Answers an HTTP-level refusal as far as the socket takes it at once (a
// few hundred bytes): a client that does not read holds up no other.
void Refuse(const Reader &r, int code)
{
    HttpReply reply;
    reply.code = code;
    reply.type = "text/plain";
    reply.body = code == 408 ? "request not complete in time\n" : "request refused\n";
    const std::string text = SerializeHttp(reply);
    [[maybe_unused]] ssize_t sent = send(r.client->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Drop(r);
}

// Reads what has come: true when the reader is done with (its request
// handed to the loop, refused, or the peer gone).
bool ReadSome(Reader *r)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(r->client->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0) {
            Drop(*r);
            return true;
        }
        r->buf.append(chunk, static_cast<size_t>(n));
        size_t used = 0;
        int result = ParseHttp(r->buf, &r->client->req, &used);
        if (result == 1) {
            Post(ONVIF_MSG_HTTP, r->client);
            return true;
        }
        if (result != 0) {
            Refuse(*r, result);
            return true;
        }
    }
}

// Gives up readers[i]'s place: its connection is closed unanswered.
void GiveUp(std::vector<Reader> *readers, size_t i)
{
    Drop((*readers)[i]);
    readers->erase(readers->begin() + static_cast<std::ptrdiff_t>(i));
}

// Makes a place for a newcomer from source. A source at its share gives up
// its own oldest reader; with every place taken, the oldest reader of the
// sources that hold most, when they hold more than source does. Readers are
// in the order of their accept, so a request in flight, read for a few
// milliseconds, is the last to go. False when no place is made (every
// source holds as many as source does).
bool MakeRoomFor(std::vector<Reader> *readers, const std::string &source)
{
    std::map<std::string, int> held;
    for (const Reader &r : *readers)
        held[r.client->req.source]++;
    const int own = held[source];
    if (own >= kReadersPerSource) {
        for (size_t i = 0; i < readers->size(); i++)
            if ((*readers)[i].client->req.source == source) {
                GiveUp(readers, i);
                return true;
            }
    }
    if (readers->size() < static_cast<size_t>(std::max(g_cfg.http_max_users, 1)))
        return true;
    int most = own;
    size_t chosen = readers->size();
    for (size_t i = 0; i < readers->size(); i++) {
        const int its = held[(*readers)[i].client->req.source];
        if (its > most) {
            most = its;
            chosen = i;
        }
    }
    if (chosen == readers->size())
        return false;
    GiveUp(readers, chosen);
    return true;
}

void Admit(std::vector<Reader> *readers, size_t listener, int fd, const sockaddr_in &peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (!MakeRoomFor(readers, text)) {
        ONVIF_KIT_LOG_LIMITED("too many HTTP clients: one from %s refused\n", text);
        close(fd);
        return;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    auto *c = new OnvifClient;
    c->fd = fd;
    c->port = g_svc.ports[listener];
    c->acceptedMs = MonotonicMs();
    c->req.source = text;
    if (local.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr, text, sizeof text);
    c->local = text;
    readers->push_back(Reader{c, {}});
}

// Takes the connections and reads every request, all on one thread that
// waits on every socket at once, so that the places are as many as the
// descriptors allow rather than threads.
void ServeThread()
{
    std::vector<Reader> readers;
    std::vector<pollfd> fds;
    uint64_t acceptAfterMs = 0; // out of descriptors: a pause, not a spin
    while (!g_svc.stopping) {
        uint64_t now = MonotonicMs();
        const bool accepting = now >= acceptAfterMs;
        fds.clear();
        for (int l : g_svc.listeners)
            fds.push_back(pollfd{l, static_cast<short>(accepting ? POLLIN : 0), 0});
        uint64_t wait = accepting ? 200 : std::min<uint64_t>(200, acceptAfterMs - now);
        for (const Reader &r : readers) {
            fds.push_back(pollfd{r.client->fd, POLLIN, 0});
            const uint64_t deadline = r.client->acceptedMs + g_requestDeadlineMs;
            wait = std::min(wait, deadline > now ? deadline - now : 0);
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR)
            break;
        now = MonotonicMs();
        const size_t first = g_svc.listeners.size();
        for (size_t i = readers.size(); i-- > 0;) {
            bool done;
            if (fds[first + i].revents != 0)
                done = ReadSome(&readers[i]);
            else if (now >= readers[i].client->acceptedMs + g_requestDeadlineMs) {
                Refuse(readers[i], 408);
                done = true;
            } else
                done = false;
            if (done)
                readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (size_t l = 0; l < first; l++) {
            // A bounded batch per listener, so that reading goes on under a
            // flood of connections.
            for (int n = 0; n < 64 && fds[l].revents != 0; n++) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                int fd = accept4(g_svc.listeners[l], reinterpret_cast<sockaddr *>(&peer), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptAfterMs = now + 100;
                    break;
                }
                Admit(&readers, l, fd, peer);
            }
        }
    }
    for (const Reader &r : readers)
        Drop(r);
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
    if (!s.task || !s.read_uuid || !s.save_uuid || !s.parse_information || !s.configure || !s.utc_now ||
        !s.set_date_time || !s.set_imaging || !s.build_osd || !s.parse_osd || !s.build_message || !s.snapshot ||
        !s.handlers)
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
    // this start falls in an attack. Never in the machine's own /data.
    if (RootDir() != "/")
        g_login.KeepTrustedIn(RootPath("/data/trusted_logins_onvif"));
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
    printf("ONVIF: serving on port %d: http://<camera address>:%d%s\n", g_svc.ports[0], g_svc.ports[0], kDevicePath);
    EventsReset();
    g_svc.ticks = 0;
    g_svc.running = true;
    g_svc.serve = std::thread(ServeThread);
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
