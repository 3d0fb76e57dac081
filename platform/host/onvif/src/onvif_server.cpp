// The service's life: configuration at start, HTTP listeners with one
// reading thread per client, the one-second timer and the message queue the
// program's loop takes from. Requests are read whole (bounded in size, and in
// time from the accept) on the client's thread and answered on the loop's
// thread, one at a time, each reply within its own time. The reading places
// are shared out by source address once they are all taken.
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
#include <thread>

#include "onvif_internal.h"
#include "root_path.h"
#include "tcp_listen.h"
#include "tcp_serve.h"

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
    std::thread accept, timer, loop;
    std::atomic<bool> running{false}, stopping{false};
    // The clients whose request is being read, each by a thread of its own.
    std::mutex readMu;
    std::vector<OnvifClient *> reading;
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

// Takes the client off the readers: false when a newcomer took its place.
bool DoneReading(OnvifClient *c)
{
    std::lock_guard<std::mutex> lock(g_svc.readMu);
    g_svc.reading.erase(std::remove(g_svc.reading.begin(), g_svc.reading.end(), c), g_svc.reading.end());
    return !c->evicted;
}

// Reads one request, whole by the deadline counted from the accept however
// the bytes trickle in; answers HTTP-level refusals itself.
void ClientThread(OnvifClient *c)
{
    std::string buf;
    char chunk[4096];
    const uint64_t deadline = c->acceptedMs + g_requestDeadlineMs;
    int refusal = 0;
    while (!g_svc.stopping) {
        uint64_t now = MonotonicMs();
        if (now >= deadline) {
            refusal = 408;
            break;
        }
        ssize_t n =
            host_tcp_recv_wait(c->fd, chunk, sizeof chunk, static_cast<int>(std::min<uint64_t>(deadline - now, 200)));
        if (n == 0)
            continue;
        if (n < 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t used = 0;
        int r = ParseHttp(buf, &c->req, &used);
        if (r == 0)
            continue;
        if (r == 1) {
            if (DoneReading(c)) {
                Post(ONVIF_MSG_HTTP, c);
                return;
            }
            Post(ONVIF_MSG_RELEASE, c);
            return;
        }
        refusal = r;
        break;
    }
    if (refusal != 0 && !c->evicted) {
        HttpReply reply;
        reply.code = refusal;
        reply.type = "text/plain";
        reply.body = refusal == 408 ? "request not complete in time\n" : "request refused\n";
        SendAll(c->fd, SerializeHttp(reply), MonotonicMs() + g_replyDeadlineMs);
    }
    DoneReading(c);
    Post(ONVIF_MSG_RELEASE, c);
}

// Whether a client from source may be read, with every place taken: a
// reader of a source that holds more places than this one is given up (its
// thread sees its socket shut), of the sources that hold most the one read
// longest. Keeps one source from locking the others out by holding every
// place, and a request in flight from being cut by a newcomer: a reader
// accepted under kReaderGraceMs ago keeps its place. Under readMu.
bool MakeRoomFor(const std::string &source, uint64_t nowMs)
{
    std::map<std::string, int> held;
    for (const OnvifClient *c : g_svc.reading)
        if (!c->evicted)
            held[c->req.source]++;
    const auto mine = held.find(source);
    const int own = mine == held.end() ? 0 : mine->second;
    OnvifClient *chosen = nullptr;
    int chosenHeld = 0;
    for (OnvifClient *c : g_svc.reading) {
        if (c->evicted || nowMs - c->acceptedMs < kReaderGraceMs)
            continue;
        int its = held[c->req.source];
        if (its <= own)
            continue;
        if (chosen == nullptr || its > chosenHeld || (its == chosenHeld && c->acceptedMs < chosen->acceptedMs)) {
            chosen = c;
            chosenHeld = its;
        }
    }
    if (chosen == nullptr)
        return false;
    chosen->evicted = true;
    shutdown(chosen->fd, SHUT_RDWR);
    return true;
}

void AcceptThread()
{
    host_tcp_accept_loop(g_svc.listeners, g_svc.stopping, [](size_t listener, int fd, const sockaddr_in &peer) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> lock(g_svc.readMu);
        int held = 0;
        for (const OnvifClient *c : g_svc.reading)
            held += c->evicted ? 0 : 1;
        if (held >= g_cfg.http_max_users && !MakeRoomFor(text, MonotonicMs())) {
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
        g_svc.reading.push_back(c);
        std::thread(ClientThread, c).detach();
    });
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
    g_svc.accept = std::thread(AcceptThread);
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
    g_svc.accept.join();
    g_svc.timer.join();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_svc.readMu);
            if (g_svc.reading.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
