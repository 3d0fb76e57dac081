// Connections a slow attacker holds: each sends the start of a request and
// no more, and is opened again at once whenever the server closes it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Holds `count` connections, the i-th made by connect(i) (a connected
// socket, or -1), each sent `first`, until stop; counts in *reopened each
// one opened again after the server closed it (or could not be made).
inline void HoldConnections(int count, const std::function<int(int)> &connect, const std::string &first,
                            const std::atomic<bool> &stop, std::atomic<int> *reopened)
{
    auto open = [&](int i) {
        int fd = connect(i);
        if (fd >= 0 && send(fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    };
    std::vector<pollfd> held;
    for (int i = 0; i < count; i++)
        held.push_back(pollfd{open(i), POLLIN, 0});
    while (!stop) {
        poll(held.data(), held.size(), 100);
        for (size_t i = 0; i < held.size(); i++) {
            char b[256];
            if (held[i].fd >= 0 && (held[i].revents == 0 || read(held[i].fd, b, sizeof b) > 0))
                continue;
            close(held[i].fd);
            held[i].fd = open(static_cast<int>(i));
            ++*reopened;
        }
    }
    for (const pollfd &p : held)
        close(p.fd);
}
