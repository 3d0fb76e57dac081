/*
 * Builds a listening IPv4 socket in one call: the address is parsed first, so a bad one costs no
 * descriptor.
 */
#include "tcp_listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int host_tcp_listen(const char *ip, int port, int *boundPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (ip == nullptr || *ip == '\0') {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // getsockname overwrites a, so a request for port 0 reports the port the kernel chose.
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        // close may change errno, so the caller's reason is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    return fd;
}
