// p2p-echo: an echo server over the P2P stack's connection manager.
//
//   p2p-echo [--tcp] [--port N] [--bind ADDR] [--kcl]
//
// Prints "listening udp|tcp PORT" once ready, then echoes every datagram (or
// TCP chunk) back to its sender. With --kcl the input is cut into KCL
// messages, each is logged and sent back scrambled again. One TCP peer is
// served at a time; the next is accepted when it leaves. Ends on SIGINT or
// SIGTERM.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kcl_message.h"
#include "tconn_manager.h"
#include "tool_cli.h"

namespace {

volatile sig_atomic_t gStop = 0;
bool gKcl = false;

void onSignal(int)
{
    gStop = 1;
}

void echoMessage(uint8_t *msg, const char *src, uint16_t port, TConnection *conn, int transport)
{
    auto *h = reinterpret_cast<KCLHeader *>(msg);
    int len = KCL_HEADER_SIZE + h->payloadLen;
    printf("kcl cmd 0x%04x len %d from %s:%u over %s\n", h->cmd, len, src, ntohs(port),
           transport == KCL_TRANSPORT_TCP ? "tcp" : "udp");
    fflush(stdout);
    kcl_SendMessage(conn, msg, len, src, port);
}

void onMessage(TConnection *conn, const char *src, uint16_t port, uint8_t *buf, int len, void *)
{
    if (gKcl) {
        if (conn->kind == TCONN_UDP)
            kcl_ReceiveDatagram(conn, src, port, buf, len, echoMessage);
        else
            kcl_ReceiveStream(conn, src, port, buf, len, echoMessage);
        return;
    }
    // A TCP peer that is slow to read leaves the socket unwritable for a
    // moment (nothing is sent then): try again for up to a second.
    int n = 0;
    int ret = 0;
    for (int tries = 0; tries < 100 && ret == 0 && n == 0; tries++) {
        if (tries > 0)
            usleep(10000);
        n = len;
        ret = conn->sendTo(src, port, buf, &n);
    }
    if (ret != 0 || n != len)
        fprintf(stderr, "p2p-echo: echo to %s:%u incomplete (%d of %d)\n", src, ntohs(port), n, len);
}

void onError(TConnection *conn, int err, void *)
{
    // The TCP peer left: make room for the next one.
    if (conn->kind == TCONN_TCP)
        conn->manager->closeAccepted(conn);
}

// The usage text on to.
void usage(FILE *to) { fprintf(to, "usage: p2p-echo [--tcp] [--port N] [--bind ADDR] [--kcl]\n"); }

}  // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        usage(stdout);
        return 0;
    }
    int kind = TCONN_UDP;
    int port = 0;
    const char *bindAddr = "127.0.0.1";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--tcp")
            kind = TCONN_TCP;
        else if (a == "--kcl")
            gKcl = true;
        else if (a == "--port" && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (a == "--bind" && i + 1 < argc)
            bindAddr = argv[++i];
        else
            return BadArgument("p2p-echo", argv[i]);
    }
    if (port < 0 || port > 65535)
        return BadArgument("p2p-echo", "--port", "needs 0..65535:");
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);

    TConnManager *mgr = nullptr;
    TConnection *conn = nullptr;
    if (TConnManager_create(&mgr) != 0 || mgr->createConnection(kind, TCONN_SERVER, 0, &conn) != 0) {
        fprintf(stderr, "p2p-echo: cannot start the connection manager\n");
        return 1;
    }
    mgr->setSelectTimeoutMs(500);
    conn->setMessageCallback(onMessage, nullptr);
    conn->setErrorCallback(onError, nullptr);
    uint16_t nport = htons(static_cast<uint16_t>(port));
    int ret = conn->open(bindAddr, &nport, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ret != 0) {
        fprintf(stderr, "p2p-echo: cannot bind %s:%d (%d)\n", bindAddr, port, ret);
        return 1;
    }
    printf("listening %s %u\n", kind == TCONN_TCP ? "tcp" : "udp", ntohs(nport));
    fflush(stdout);
    while (!gStop)
        pause();
    mgr->removeConnection(conn);
    conn->decRef();
    mgr->decRef();
    return 0;
}
