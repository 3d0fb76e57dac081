// Helper of the address tests, run inside namespaces the tests create:
//   lookup NAME   kcl_lookup_host results, one "v4 ADDR" / "v6 ADDR" per line
//   ifinfo        the interfaces kite_Net_GetInterfaceInfo reports
//   broadcast     sends a LAN-search answer to every interface's broadcast
//                 address and reports what a local receiver got
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kcl_message.h"
#include "kcl_netaddr.h"
#include "kite_platform.h"
#include "tconn_manager.h"

namespace {

// The result code is printed, not returned, so the caller reads it from the first output line; the
// exit status is 0 even when the lookup fails. A list left null is skipped.
int lookup(const char *name)
{
    KclHostList *v4 = nullptr, *v6 = nullptr;
    int rc = kcl_lookup_host(name, &v4, &v6);
    printf("rc %d\n", rc);
    for (KclHostList *l : {v4, v6}) {
        if (l == nullptr)
            continue;
        KclHostNode *n = l->head;
        // The count bounds the walk, so the end of the list is not recognised by a null pointer.
        for (int i = 0; i < l->count; i++, n = n->next) {
            char text[64];
            kcl_netaddr_get_content(&n->addr, sizeof text, text, nullptr, nullptr);
            printf("%s %s\n", n->addr.family == NETADDR_IPV4 ? "v4" : "v6", text);
        }
        kcl_free_host_list(l);
    }
    return 0;
}

// The returned count bounds the loop, so zero or a negative result prints the count line and
// nothing else.
int ifinfo()
{
    KiteNetInterfaceInfo info;
    int n = kite_Net_GetInterfaceInfo(&info);
    printf("count %d\n", n);
    for (int i = 0; i < n; i++) {
        char ip[16], mask[16];
        inet_ntop(AF_INET, &info.ip[i], ip, sizeof ip);
        inet_ntop(AF_INET, &info.netmask[i], mask, sizeof mask);
        printf("%s %s %s\n", ip, mask, info.macText[i]);
    }
    return 0;
}

// Set last in the callback, after the sender and command are stored. As an atomic it makes those
// two plain variables readable by the main thread once it sees a nonzero value.
std::atomic<int> gGot{0};
char gFrom[32];
uint16_t gCmd;

void received(uint8_t *msg, const char *src, uint16_t, TConnection *, int)
{
    gCmd = reinterpret_cast<KCLHeader *>(msg)->cmd;
    snprintf(gFrom, sizeof gFrom, "%s", src);
    gGot = 1;
}

int broadcast()
{
    TConnManager *mgr = nullptr;
    if (TConnManager_create(&mgr) != 0)
        return 1;
    TConnection *rx = nullptr, *tx = nullptr;
    mgr->createConnection(TCONN_UDP, TCONN_SERVER, 0, &rx);
    mgr->createConnection(TCONN_UDP, TCONN_SERVER, 0, &tx);
    rx->setMessageCallback(
        [](TConnection *c, const char *src, uint16_t port, uint8_t *buf, int len, void *) {
            kcl_ReceiveDatagram(c, src, port, buf, len, received);
        },
        nullptr);
    // Port 0 asks for a free port, and open writes the one it got back; the broadcast is then
    // aimed at the receiver's port.
    uint16_t rxPort = 0, txPort = 0;
    rx->open(nullptr, &rxPort, nullptr, nullptr, nullptr, nullptr, nullptr);
    tx->open(nullptr, &txPort, nullptr, nullptr, nullptr, nullptr, nullptr);
    uint8_t msg[200];
    int len = kcl_BuildLanSearchAnswer(msg, "ABCDEFGHIJKLMNOPQRST", "cam", nullptr, 0);
    int ret = Broadcast_Message_By_Netmask(tx, msg, len, rxPort, 0);
    printf("sent %d count %u\n", ret, kcl_BroadcastCount());
    // Waits at most 300 * 10 ms = 3 seconds, and less once a message is in. On a timeout no "got"
    // line is printed.
    for (int i = 0; i < 300 && !gGot; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gGot)
        printf("got 0x%04x from %s\n", gCmd, gFrom);
    // _exit skips the flushing of stdio buffers, so output still held there, as when stdout is a
    // pipe, would be lost without this.
    fflush(stdout);
    _exit(0);  // the manager thread is left to the process end
}

}  // namespace

int main(int argc, char **argv)
{
    // A missing argument becomes an empty mode. That, an unknown mode and lookup without a name
    // all end at the usage text with exit status 2.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lookup" && argc > 2)
        return lookup(argv[2]);
    if (mode == "ifinfo")
        return ifinfo();
    if (mode == "broadcast")
        return broadcast();
    fprintf(stderr, "usage: kcl_netaddr_probe lookup NAME | ifinfo | broadcast\n");
    return 2;
}
