// KCL receive framing: datagrams through kcl_ReceiveDatagram, and TCP streams
// through a real connection's receive buffer (the manager's read and
// keep-received steps over a socket pair) into kcl_ReceiveStream.
// Input: byte 0 bit 0 picks the datagram (1) or stream (0) road, bit 1 says
// the rest is plain messages that the harness scrambles as a sender would
// (each runs to its header's length), so header fields are steered directly;
// for the stream, byte 1 is the size of the writes the peer makes (0: one
// write).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kcl_message.h"
#include "tconn_manager.h"

namespace {

int gDatagramLen; // length of the datagram being fed, for the dispatch check

void check(const uint8_t *msg, int transport)
{
    KCLHeader h;
    memcpy(&h, msg, sizeof h);
    if (h.magic != KCL_MAGIC || h.payloadLen + KCL_HEADER_SIZE > KCL_MAX_MESSAGE)
        abort();
    if (transport == KCL_TRANSPORT_UDP && h.payloadLen + KCL_HEADER_SIZE != gDatagramLen)
        abort();
    // Every byte of the message is readable.
    uint8_t sum = 0;
    for (int i = 0; i < h.payloadLen + KCL_HEADER_SIZE; i++)
        sum = uint8_t(sum ^ msg[i]);
    asm volatile("" : : "r"(sum));
}

void dispatch(uint8_t *msg, const char *, uint16_t, TConnection *, int transport) { check(msg, transport); }

void streamCallback(TConnection *c, const char *src, uint16_t port, uint8_t *buf, int len, void *)
{
    kcl_ReceiveStream(c, src, port, buf, len, dispatch);
}

struct Stream {
    TConnection *conn = nullptr;
    int peer = -1;
    Stream()
    {
        int sv[2];
        if (TConnection_new(TCONN_TCP, TCONN_CLIENT, 0, &conn) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        close(conn->mainSocket);
        conn->mainSocket = sv[0];
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        conn->setMessageCallback(streamCallback, nullptr);
    }
    // The manager's receive step: read what is there, hand it on.
    void drain()
    {
        char src[64];
        uint16_t port = 0;
        while (LinuxTConnection_receiveMsg(conn, src, sizeof src, &port) > 0)
            LinuxTConnection_handleMsg(conn, src, port);
    }
    void feed(const uint8_t *data, size_t size, size_t chunk)
    {
        conn->receivedLen = 0;
        conn->continueFlag = 0;
        conn->recvSize = TCONN_BUFFER_SIZE;
        if (chunk == 0)
            chunk = size;
        for (size_t off = 0; off < size; off += chunk) {
            size_t n = size - off < chunk ? size - off : chunk;
            if (write(peer, data + off, n) != static_cast<ssize_t>(n))
                abort();
            drain();
        }
    }
};

// Scrambles plain messages one by one, each up to its header's length.
std::vector<uint8_t> scrambled(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t off = 0; off < n;) {
        size_t total = n - off;
        bool partial = false;
        if (total >= KCL_HEADER_SIZE) {
            KCLHeader h;
            memcpy(&h, p + off, sizeof h);
            total = std::min<size_t>(total, KCL_HEADER_SIZE + h.payloadLen);
            partial = h.flags & KCL_FLAG_PARTIAL;
        }
        kcl_Scramble(p + off, out.data() + off, int(total), partial ? KCL_PARTIAL_SPAN : int(total));
        off += total;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    const bool datagram = data[0] & 1;
    const size_t skip = datagram ? 1 : 2;
    if (size < skip)
        return 0;
    std::vector<uint8_t> wire(data + skip, data + size);
    if (data[0] & 2)
        wire = scrambled(wire.data(), wire.size());
    if (datagram) {
        // The receive buffer holds at most one read of TCONN_BUFFER_SIZE bytes.
        int len = static_cast<int>(std::min<size_t>(wire.size(), TCONN_BUFFER_SIZE));
        uint8_t buf[TCONN_BUFFER_SIZE];
        std::copy(wire.begin(), wire.begin() + len, buf);
        gDatagramLen = len;
        kcl_ReceiveDatagram(nullptr, "127.0.0.1", 0, buf, len, dispatch);
        return 0;
    }
    static Stream stream;
    stream.feed(wire.data(), wire.size(), data[1]);
    return 0;
}
