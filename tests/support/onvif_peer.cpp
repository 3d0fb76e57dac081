// See onvif_peer.h.
#include "onvif_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

OnvifKitSteps StubOnvifSteps()
{
    // Static because s.handlers points at it, and the pointer must stay valid after this function
    // returns.
    static const OnvifHandlers none{};
    // Value-initialised, so a step that gets no assignment below is null or zero rather than
    // garbage.
    OnvifKitSteps s{};
    s.task = [] { return OnvifMessageLoop(); };
    s.read_uuid = [](char *, int) { return 0; };
    s.save_uuid = [](const char *) { return 1; };
    s.device_information = [](OnvifDeviceInfo *) {};
    s.parse_information = [](pugi::xml_node) {};
    s.configure = [](OnvifConfig *) {};
    s.utc_now = [](int *off, const char **tz) -> time_t {
        *off = 0;
        *tz = nullptr;
        return kStubOnvifUtc;
    };
    s.set_date_time = [](OnvifDateTimeRequest *) { return 0; };
    s.set_imaging = [](OnvifImagingRequest *) { return 0; };
    s.build_osd = [](char *, int, const OnvifOsd *) { return 0; };
    s.parse_osd = [](pugi::xml_node, OnvifOsd *) { return 0; };
    s.build_message = [](char *, int, const OnvifNotifyMessage *) { return 0; };
    s.snapshot = [](int, unsigned char **) { return -1; };
    s.handlers = &none;
    return s;
}

int OnvifMessageLoop()
{
    return OnvifMessageLoop([](int) {});
}

int OnvifMessageLoop(const std::function<void(int)> &seen)
{
    // The loop ends only on the stop message. A message of another unknown type is dropped, though
    // seen has already heard of it.
    for (;;) {
        OnvifMsg m;
        const int type = onvif_kit_msg_wait(&m);
        seen(type);
        switch (type) {
        case ONVIF_MSG_HTTP:
            // The answer comes before the free, since both calls work on the client that m names.
            onvif_kit_http_handle(&m);
            onvif_kit_client_free(&m);
            break;
        case ONVIF_MSG_RELEASE: onvif_kit_client_free(&m); break;
        case ONVIF_MSG_STOP: onvif_kit_mark_stopped(); return 0;
        default: break;
        }
    }
}

int ConnectFrom(const std::string &from, int port, const std::string &to, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect(), because TCP agrees on window scaling in the handshake and a later
    // change could not fully take effect.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // connect() waits no longer than the send timeout; none once connected.
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    // The source port stays 0, so the kernel picks a free one. The tests run in order and stop at
    // the first failure, so every failure takes the one exit that closes fd.
    if (inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 || inet_pton(AF_INET, to.c_str(), &peer.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    // A zero timeval means no timeout, so later sends on this socket block for as long as they
    // need.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

std::string ReadUntilClosed(int fd, int waitMs)
{
    std::string got;
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Less than a whole millisecond left is cut to 0 and ends the read. The check also keeps a
        // negative timeout from poll(), which would then wait without limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return got;
        const ssize_t n = read(fd, buf, sizeof buf);
        // 0 is an orderly close and -1 an error such as a reset; either way the bytes gathered so
        // far are returned.
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

std::string TimeRequest()
{
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body><tds:GetSystemDateAndTime/></s:Body>"
        "</s:Envelope>";
    // Content-Length is taken from the body itself, so the body can be edited without touching the
    // header.
    return "POST /onvif/device_service HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
