// bench_onvif_accept: the connections the ONVIF service's serving thread
// takes in a second with every reading place taken, beside a bare epoll
// loop that accepts and closes, given the same clients in the same run.
//
// The service runs as the program runs it (its message loop answering each
// request) on 127.0.0.1 with its 512 places. Slow senders from 128 addresses
// of 127.1.0.0/24 hold them, four each (from four threads), with a request's first line, and
// open again at once whenever the service closes one. The flood: threads
// that each connect from the next of 5,000 addresses of 127.2.0.0/16, end
// their side at once (no request) and wait for the server's close; each
// newcomer takes a slow sender's place, which its sender takes again. The
// bare loop gets the same flood: accept4 each connection and close it.
// Runs of a second alternate, bare first; the figures are the medians (the
// ratio the median of the pairs' ratios: the machine's load changes between
// pairs more than within one).
//
// Meanwhile the owner, on 127.88.0.1, asks GetSystemDateAndTime every 100 ms
// while the flood is on the service: how many were answered, and how long
// the answers took (from the connect to the whole reply).
//
// Usage: bench_onvif_accept [runs] [flood threads]. Last line:
//   onvif_accept accepts_per_s=<flood connections the service took a second>
//     bare_accepts_per_s=<the bare loop's> ratio=<ours / bare>
//     holders_reopened_per_s=<slow senders' connections taken again>
//     owner_answered=<n>/<asked> owner_p50_ms=... owner_max_ms=...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli.h"
#include "held_connections.h"
#include "onvif_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Slow senders: this many threads, each holding this many connections from
// kHolderAddressesPerThread addresses of its own (four from each, an
// address's share of the places), 512 in all: every place.
constexpr int kHolderThreads = 4;
constexpr int kHeldPerThread = 128;
constexpr int kHolderAddressesPerThread = 32;
constexpr int kFloodAddresses = 5000;

std::string FloodAddress(int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// The program's steps, as few as the service needs, on 127.0.0.1 (any free
// port), without a login and sending no Hello beyond loopback.
void RegisterSteps()
{
    OnvifKitSteps s = StubOnvifSteps();
    s.configure = [](OnvifConfig *c) {
        c->servers[0] = OnvifServerEntry{"127.0.0.1", 0};
        c->server_num = 1;
        c->need_auth = 0;
        c->discoverable = 0;
    };
    onvif_kit_set_steps(&s);
}

// The bare loop: every connection accepted and closed at once.
class BareLoop {
public:
    BareLoop()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, SOMAXCONN) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("bare loop");
            exit(1);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~BareLoop()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int Port() const { return port_; }

private:
    void Run()
    {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &e);
        while (!stop_) {
            epoll_event got[8];
            if (epoll_wait(ep, got, 8, 100) <= 0)
                continue;
            for (int k = 0; k < 64; k++) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                close(fd);
            }
        }
        close(ep);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Flood threads on port for a second: the connections the server closed.
long Flood(int port, int threads, std::atomic<int> *next)
{
    std::atomic<long> done{0};
    const auto end = Clock::now() + std::chrono::seconds(1);
    std::vector<std::thread> flood;
    for (int t = 0; t < threads; t++)
        flood.emplace_back([&] {
            while (Clock::now() < end) {
                int fd = ConnectFrom(FloodAddress(next->fetch_add(1) % kFloodAddresses), port);
                if (fd < 0)
                    continue;
                shutdown(fd, SHUT_WR);
                pollfd p{fd, POLLIN, 0};
                char b[64];
                if (poll(&p, 1, 2000) == 1 && read(fd, b, sizeof b) <= 0 && Clock::now() < end)
                    done++;
                close(fd);
            }
        });
    for (std::thread &t : flood)
        t.join();
    return done;
}

// The owner's request: milliseconds to its whole 200 answer, -1 when none
// came within 10 s.
double OwnerAsks(int port)
{
    const auto start = Clock::now();
    int fd = ConnectFrom("127.88.0.1", port);
    const std::string request = TimeRequest();
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(10) - (Clock::now() - start));
    const std::string reply = ReadUntilClosed(fd, static_cast<int>(left.count()));
    close(fd);
    if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<long> args =
        BenchCommandLine(argc, argv,
                         "The connections the ONVIF service takes a second with every reading place held, beside a "
                         "bare epoll\naccept-and-close loop, RUNS (7) runs of a second each with THREADS (6) flood "
                         "threads, and the owner's\nanswers meanwhile. Last line: onvif_accept accepts_per_s=<n> "
                         "bare_accepts_per_s=<n> ratio=<r> ...",
                         {{"RUNS", 7, 1, 1000}, {"THREADS", 6, 1, 256}});
    const int runs = int(args[0]), threads = int(args[1]);
    RegisterSteps();
    // A root of the run's own, as the host platform serves the camera's
    // files: the service keeps the owner's addresses there.
    const BenchDir root("bench_onvif_accept");
    if (root.Path().empty())
        return 1;
    setenv("CAMAPP_ROOT", root.Path().c_str(), 1);
    if (onvif_start() != 0) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const int port = onvif_kit_port();
    BareLoop bare;

    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    // Several threads of slow senders, so that they take their places
    // again about as fast as the flood takes them.
    std::vector<std::thread> holders;
    for (int t = 0; t < kHolderThreads; t++)
        holders.emplace_back([&, t] {
            HoldConnections(
                kHeldPerThread,
                [&](int i) {
                    return ConnectFrom(
                        "127.1.0." + std::to_string(1 + t * kHolderAddressesPerThread + i % kHolderAddressesPerThread),
                        port);
                },
                "POST /onvif/device_service HTTP/1.1\r\n", stop, &reopened);
        });
    // The service has taken the slow senders' first round once they stop
    // being closed and opening again (five seconds at most).
    const auto settleBy = Clock::now() + std::chrono::seconds(5);
    for (int seen = -1, still = 0; still < 3 && Clock::now() < settleBy;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = reopened;
        still = now == seen ? still + 1 : 0;
        seen = now;
    }

    std::atomic<int> next{0};
    std::vector<double> ours, theirs, ratios, reopenedPerS, owner;
    int asked = 0;
    for (int run = 0; run < runs; run++) {
        theirs.push_back(static_cast<double>(Flood(bare.Port(), threads, &next)));
        std::atomic<bool> flooding{true};
        std::vector<double> latencies;
        int ownerAsked = 0;
        std::thread ownerThread([&] {
            while (flooding) {
                const auto at = Clock::now();
                latencies.push_back(OwnerAsks(port));
                ownerAsked++;
                std::this_thread::sleep_until(at + std::chrono::milliseconds(100));
            }
        });
        const int reopenedBefore = reopened;
        ours.push_back(static_cast<double>(Flood(port, threads, &next)));
        reopenedPerS.push_back(reopened - reopenedBefore);
        ratios.push_back(theirs.back() > 0 ? ours.back() / theirs.back() : 0);
        flooding = false;
        ownerThread.join();
        asked += ownerAsked;
        owner.insert(owner.end(), latencies.begin(), latencies.end());
        printf("run %d: service %.0f/s (slow senders reopened %.0f), bare loop %.0f/s\n", run + 1, ours.back(),
               reopenedPerS.back(), theirs.back());
    }
    stop = true;
    for (std::thread &t : holders)
        t.join();
    onvif_stop();
    unsetenv("CAMAPP_ROOT");

    std::vector<double> answered;
    for (double ms : owner)
        if (ms >= 0)
            answered.push_back(ms);
    printf("onvif_accept accepts_per_s=%.0f bare_accepts_per_s=%.0f ratio=%.2f holders_reopened_per_s=%.0f "
           "owner_answered=%zu/%d owner_p50_ms=%.1f owner_max_ms=%.1f\n",
           Median(ours), Median(theirs), Median(ratios), Median(reopenedPerS), answered.size(), asked, Median(answered),
           answered.empty() ? 0 : *std::max_element(answered.begin(), answered.end()));
    return 0;
}
