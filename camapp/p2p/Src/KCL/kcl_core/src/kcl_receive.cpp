// The two message callbacks that hand every received KCL message to the
// packet dispatcher.
#include "kcl_internal.h"

void kcl_UDPMessageCallback(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf,
                            int len, void *)
{
    kcl_ReceiveDatagram(conn, src, srcPort, buf, len, _KCL_Packet_Handler);
}

void kcl_TCPMessageCallback(TConnection *conn, const char *src, uint16_t srcPort, uint8_t *buf,
                            int len, void *)
{
    kcl_ReceiveStream(conn, src, srcPort, buf, len, _KCL_Packet_Handler);
}
