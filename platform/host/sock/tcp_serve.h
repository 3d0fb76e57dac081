// The serving side the server kit's services (RTSP, ONVIF HTTP) share: the
// loop that takes connections from their listening sockets and the wait for
// a client's next bytes.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

// Takes each connection that comes on the listeners (close-on-exec) and hands
// it to onAccept with the index of its listener and the peer's address; the
// callee owns the descriptor. Returns once stopping is set (seen within
// 200 ms).
void host_tcp_accept_loop(const std::vector<int> &listeners, const std::atomic<bool> &stopping,
                          const std::function<void(size_t listener, int fd, const sockaddr_in &peer)> &onAccept);

// Waits up to waitMs for bytes on fd and reads at most len of them (a signal
// does not end the wait). Returns how many were read, 0 when none came in
// time, -1 when the peer closed or the socket failed.
ssize_t host_tcp_recv_wait(int fd, void *buf, size_t len, int waitMs);
