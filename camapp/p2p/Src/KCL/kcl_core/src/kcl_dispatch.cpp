// The packet dispatcher: every KCL message that reaches the layer, on its
// UDP sockets or a TCP connection to a master, ends here and is handed to
// the handler of its command.
//
// Messages of the server family (login replies, notices, connect requests
// and punch announcements of masters, relay allocations of relays) are
// taken only from a server: an IP address of the resolved master list or
// of a known server group, or a TCP connection this end opened to a master
// itself (the login's, or a connecting viewer's).
#include "kcl_internal.h"

namespace {

enum Family { kPeer, kServer };

struct Handler {
    uint16_t cmd;
    uint16_t minLen;
    Family family;
    void (*fn)(const KclRx &rx);
};

const Handler kHandlers[] = {
    {0x0008, 20, kServer, kcl_OnUidRefused},
    {0x000A, 20, kServer, kcl_OnOffline},
    {0x000C, 0, kServer, kcl_OnQueryReply00C},
    {0x000D, 0, kServer, kcl_OnNatNotice},
    {0x0108, 0, kServer, kcl_OnNatNotice},
    {0x0117, 0, kServer, kcl_OnNatNotice},
    {0x1006, 0, kServer, kcl_OnNatNotice},
    {0x1009, 0, kServer, kcl_OnNatNotice},
    {0x0102, 36, kServer, kcl_OnRegisteredOld},
    {0x0103, 20, kServer, kcl_OnConnectRequest},
    {0x010B, 20, kServer, kcl_OnConnectRequest},
    {0x0106, 44, kServer, kcl_OnRegistrationReply},
    {0x0116, 44, kServer, kcl_OnRegistrationReply},
    {0x0109, 20, kServer, kcl_OnMasterNotice},
    {0x010A, 20, kServer, kcl_OnMasterNotice},
    {0x0212, 44, kServer, kcl_OnPreCheckAnswer},
    {0x0215, 44, kServer, kcl_OnPreCheckAnswer},
    {0x0206, 24, kServer, kcl_OnRelayResult},
    {0x020B, 24, kServer, kcl_OnRelayResult},
    {0x0208, 32, kServer, kcl_OnRelaySessionAnswer},
    {0x0213, 24, kServer, kcl_OnRelayRefusal},
    {0x0227, 20, kServer, kcl_OnProbeAnswer},
    {0x0229, 24, kServer, kcl_OnProbeAnswer},
    {0x022E, 24, kServer, kcl_OnRelayEnd},
    {0x0232, 28, kServer, kcl_OnDeviceCheckAnswer},
    {0x0301, 36, kServer, kcl_OnPunch},
    {0x0303, 56, kServer, kcl_OnRelayAlloc},
    {0x0401, 24, kPeer, kcl_OnKnock},
    {0x0403, 24, kPeer, kcl_OnKnock},
    {0x0402, 24, kPeer, kcl_OnKnockAnswer},
    {0x0405, 24, kPeer, kcl_OnKnockAnswer},
    {0x0404, 24, kPeer, kcl_OnConfirm},
    {0x0406, 24, kPeer, kcl_OnConfirm},
    {0x0407, 0, kPeer, kcl_OnData},
    {0x0408, 0, kPeer, kcl_OnData},
    {0x0417, 0, kPeer, kcl_OnClose},
    {0x0418, 0, kPeer, kcl_OnClose},
    {0x0427, 0, kPeer, kcl_OnKeepAlive},
    {0x0428, 0, kPeer, kcl_OnKeepAlive},
    {0x0501, 0, kPeer, kcl_OnRelayedData},
    {0x0503, 0, kPeer, kcl_OnRelayedData},
    {0x0511, 0, kPeer, kcl_OnRelayedClose},
    {0x0513, 0, kPeer, kcl_OnRelayedClose},
    {0x0521, 0, kPeer, kcl_OnRelayedKeepAlive},
    {0x0523, 0, kPeer, kcl_OnRelayedKeepAlive},
    {0x0601, 0, kPeer, kcl_OnLanRequest},
    {0x0604, 0, kPeer, kcl_OnLanRequest},
    {0x0602, 0, kPeer, kcl_OnLanAnswer},
    {0x0603, 72, kPeer, kcl_OnLanGroupRequest},
    {0x0A02, 0, kServer, kcl_OnHelloReply},
    {0x8004, 0, kServer, kcl_OnHelloReply},
    {0x0A03, 16, kServer, kcl_OnHello2Reply},
    {0x8005, 16, kServer, kcl_OnHello2Reply},
    {0x0A07, 28, kServer, kcl_OnProbe},
    {0x1005, 0, kServer, kcl_OnQueryReply1005},
    {0x1008, 56, kServer, kcl_OnQueryReply1008},
};

const Handler *findHandler(uint16_t cmd)
{
    for (const Handler &h : kHandlers)
        if (h.cmd == cmd)
            return &h;
    return nullptr;
}

bool fromMaster(const KclRx &rx)
{
    if (rx.transport == KCL_TRANSPORT_TCP)
        return kcl_IsMasterConnection(rx.conn);
    if (rx.transport != KCL_TRANSPORT_UDP)
        return false;
    return kcl_IsMasterAddress(rx.src) || kcl_IsKnownServerAddress(rx.src);
}

}  // namespace

void _KCL_Packet_Handler_V6(uint8_t *, const char *, uint16_t, TConnection *, int) {}

void _KCL_Packet_Handler(uint8_t *msg, const char *src, uint16_t srcPort, TConnection *conn, int transport)
{
    if (msg == nullptr || src == nullptr || !kcl_Running())
        return;
    const auto *h = reinterpret_cast<const KCLHeader *>(msg);
    const Handler *handler = findHandler(h->cmd);
    if (handler == nullptr || h->payloadLen < handler->minLen)
        return;
    KclRx rx{h, {msg + KCL_HEADER_SIZE, h->payloadLen}, src, srcPort, conn, transport, {}};
    if (kcl_netaddr_put_content(src, srcPort, &rx.from) != 0)
        return;
    bool server = handler->family == kPeer || fromMaster(rx);
    ScopedLock<TtkMutex> lock(&gSessionLock);
    if (!kcl_Running() || gKcl.sessions == nullptr)
        return;
    if (!server && !(transport == KCL_TRANSPORT_TCP && kcl_ClientOwnsConnection(conn)))
        return;
    handler->fn(rx);
}
