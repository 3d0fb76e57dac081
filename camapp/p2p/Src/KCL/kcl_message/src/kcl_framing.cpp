// Sending KCL messages and cutting them out of datagrams and TCP streams.
#include <cstring>

#include "app_log.h"
#include "kcl_message.h"
#include "tconn_manager.h"

namespace {

// Unscrambles one whole message (header first, then the rest with the span
// the header's partial flag asks for) into out; -> the header.
const KCLHeader *unscrambleMessage(const uint8_t *in, int len, uint8_t *out)
{
    kcl_Unscramble(in, out, KCL_HEADER_SIZE, KCL_HEADER_SIZE);
    auto *h = KCL_Data_ntoh(reinterpret_cast<KCLHeader *>(out));
    int rest = len - KCL_HEADER_SIZE;
    int span = (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN - KCL_HEADER_SIZE : rest;
    kcl_Unscramble(in + KCL_HEADER_SIZE, out + KCL_HEADER_SIZE, rest, span);
    return h;
}

void setReceiveSize(TConnection *conn, int size)
{
    conn->setOption(TCONN_OPT_RECV_SIZE, &size);
}

}  // namespace

KCLHeader *KCL_Data_hton(KCLHeader *h)
{
    return h;
}

KCLHeader *KCL_Data_ntoh(KCLHeader *h)
{
    return h;
}

int kcl_SendMessage(TConnection *conn, uint8_t *msg, int len, const char *dest, uint16_t destPort)
{
    if (conn == nullptr || msg == nullptr || dest == nullptr || len < KCL_HEADER_SIZE || len > KCL_MAX_MESSAGE)
        return 0;
    auto *h = reinterpret_cast<KCLHeader *>(msg);
    h->flags |= KCL_FLAG_SENT;
    uint8_t out[KCL_MAX_MESSAGE];
    kcl_Scramble(msg, out, len, (h->flags & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN : len);
    int sent = len;
    if (conn->sendTo(dest, destPort, out, &sent) != 0 || sent <= 0)
        return 0;
    return sent;
}

void kcl_ReceiveDatagram(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                         KCLDispatchFn dispatch)
{
    if (len < KCL_HEADER_SIZE || len > KCL_MAX_MESSAGE)
        return;
    // Handlers read fields beyond a short payload as 0.
    uint8_t msg[KCL_MAX_MESSAGE] = {};
    const KCLHeader *h = unscrambleMessage(buf, len, msg);
    if (h->magic != KCL_MAGIC || len != h->payloadLen + KCL_HEADER_SIZE)
        return;
    dispatch(msg, src, srcPort, conn, KCL_TRANSPORT_UDP);
}

void kcl_ReceiveStream(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf, int len,
                       KCLDispatchFn dispatch)
{
    uint8_t msg[KCL_MAX_MESSAGE];
    int off = 0;
    while (off < len) {
        int held = len - off;
        if (held < KCL_HEADER_SIZE) {
            conn->keepReceived(off);
            setReceiveSize(conn, KCL_HEADER_SIZE - held);
            return;
        }
        KCLHeader h;
        kcl_Unscramble(buf + off, reinterpret_cast<uint8_t *>(&h), KCL_HEADER_SIZE, KCL_HEADER_SIZE);
        KCL_Data_ntoh(&h);
        int total = h.payloadLen + KCL_HEADER_SIZE;
        if (h.magic != KCL_MAGIC || total > KCL_MAX_MESSAGE) {
            // Nothing after a bad header can be trusted: start over with a fresh header.
            APP_LOG_ERROR("kcl stream from %s: bad header (magic 0x%04x, length %d), %d bytes dropped",
                          src, h.magic, total, held);
            break;
        }
        if (held < total) {
            // An incomplete message stays for the next read, sized to its missing bytes.
            conn->keepReceived(off);
            setReceiveSize(conn, total - held);
            return;
        }
        memset(msg, 0, sizeof msg);
        unscrambleMessage(buf + off, total, msg);
        dispatch(msg, src, srcPort, conn, KCL_TRANSPORT_TCP);
        off += total;
    }
    setReceiveSize(conn, KCL_HEADER_SIZE);
}
