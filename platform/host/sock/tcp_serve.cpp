/*
 * Polls sockets with a time limit, so that neither the accept loop nor a reader blocks for good on
 * a silent peer.
 */
#include "tcp_serve.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

void host_tcp_accept_loop(const std::vector<int> &listeners, const std::atomic<bool> &stopping,
                          const std::function<void(size_t listener, int fd, const sockaddr_in &peer)> &onAccept)
{
    std::vector<pollfd> fds;
    for (int fd : listeners)
        fds.push_back({fd, POLLIN, 0});
    while (!stopping) {
        // A timeout and an interrupted poll (-1) both go back to the test of stopping.
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
            if (fd >= 0)
                onAccept(i, fd, peer);
        }
    }
}

ssize_t host_tcp_recv_wait(int fd, void *buf, size_t len, int waitMs)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready == 0)
            return 0;
        // A failed poll becomes -1 here, so its errno meets the same EINTR test as recv's.
        ssize_t n = ready < 0 ? -1 : recv(fd, buf, len, 0);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        // An orderly close (n == 0) lands here too, since 0 already means a timeout.
        return -1;
    }
}
