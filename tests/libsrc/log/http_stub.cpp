/*
 * Serves one connection at a time on a loopback port from a background thread. For each connection
 * it reads one request, stores it under the mutex, calls the handler and sends the reply with
 * Connection: close.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler))
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listen_, 8);
    // Port 0 in the bind lets the kernel pick a free one; getsockname tells which.
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

HttpStub::~HttpStub()
{
    // Shutting the socket down makes the blocked accept fail, which ends Serve. The descriptor is
    // closed only after the join, while no thread uses it.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
}

std::vector<HttpRequest> HttpStub::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpStub::Serve()
{
    for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        Answer(fd);
        close(fd);
    }
}

void HttpStub::Answer(int fd)
{
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        in.append(buf, n);
    }
    std::string head = in.substr(0, headEnd);
    // The reads that found the blank line may already have brought part of the body.
    std::string body = in.substr(headEnd + 4);
    size_t length = 0;
    const char *cl = strcasestr(head.c_str(), "\r\nContent-Length:");
    // 17 is the length of "\r\nContent-Length:"; strtoul skips the space after it.
    if (cl != nullptr)
        length = strtoul(cl + 17, nullptr, 10);
    // Some clients hold the body back until this interim answer arrives.
    if (strcasestr(head.c_str(), "\r\nExpect: 100-continue") != nullptr)
        send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    while (body.size() < length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        body.append(buf, n);
    }
    HttpRequest req;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.body = body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before replying, so a client that has its answer finds the request recorded. The
        // lock is released before the handler runs.
        requests_.push_back(req);
    }
    HttpReply reply = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}
