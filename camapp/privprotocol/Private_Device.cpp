// Settings-port commands of the device identity, network and clock.
#include <sys/socket.h>

#include <ctime>
#include <initializer_list>

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Net_Thread.h"
#include "Private_Handlers.h"
#include "app_log.h"

// Answers queries for the clock, network, device details and Wi-Fi signal, and supplies the send
// helpers that other handlers share. A query fills a fixed buffer with a head and then its body in
// wire order, and returns 1 once the packet is sent. Replies normally go through
// Private_Packet_Sendto, while Priv_PlainSend calls sendto directly.
int Priv_Reply(const PrivRequest &rq, const uint8_t *data, size_t len)
{
    if (Private_Packet_Sendto(rq.sock, data, int(len), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] Set net info cmd error!\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

// The result tells whether the packet went out, not whether the request succeeded: a refusal that
// was sent also gives 1. failLog is a printf format that must take a string and then an int.
int Priv_ReplyAck(const PrivRequest &rq, bool ok, uint32_t cmd, const char *failLog)
{
    uint8_t ack[PRIV_ACK_LEN];
    PrivBuildAck(ack, cmd != 0 ? cmd : rq.head.Cmd, rq.head.Stamp, ok);
    if (Private_Packet_Sendto(rq.sock, ack, int(sizeof ack), &rq.to) < 0) {
        APP_LOG_ERROR(failLog, __func__, __LINE__);
        return 0;
    }
    return 1;
}

int Priv_PlainSend(const PrivRequest &rq, const uint8_t *data, size_t len)
{
    return int(sendto(rq.sock, data, len, 0, reinterpret_cast<const sockaddr *>(&rq.to), sizeof rq.to));
}

// Points into the running settings, so the text changes when the UID is rewritten, and the caller
// must not free it.
const char *Orv_GetUidString() { return runSystemCfg.DeviceInfo.UID; }

int UDP_GetTimeInfo(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 36];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_TIME, 36, 1, 1, 0, rq.head.Stamp});
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    w.u32(uint32_t(runSystemCfg.Timezone.TimeZone));
    // The fields go out as struct tm holds them, with years counted from 1900 and months from 0:
    // May 2024 is sent as 124 and 4.
    for (int v : {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec})
        w.u32(uint32_t(v));
    w.u32(runVideoCfg.OsdInfo.TimeFormat).zeros(4);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_GetNetParam(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + PRIV_NET_INFO_LEN];
    LeWriter w(out, sizeof out);
    // Read once, so that the head's flag and the body describe the same state even if the link
    // changes meanwhile.
    const int status = Get_Network_Status();
    PrivPutHead(w, {1, CMD_GET_NET_PARAM, PRIV_NET_INFO_LEN, status == NETWORK_NONE ? 0u : 1u, 1, 0, rq.head.Stamp});
    PrivPutNetInfo(w, status, true);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_GetDeviceInfo(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + PRIV_DEVICE_INFO_LEN];
    LeWriter w(out, sizeof out);
    PrivPutHead(w, {1, CMD_GET_DEVICE_INFO, PRIV_DEVICE_INFO_LEN, 1, 1, 0, rq.head.Stamp});
    PrivPutDeviceInfo(w, false);
    return Priv_Reply(rq, out, sizeof out);
}

int UDP_SetDeviceInfo(const PrivRequest &rq) { return Priv_ReplyAck(rq, true); }

int UDP_GetWifiRssi(const PrivRequest &rq)
{
    uint8_t out[PRIV_HEAD_LEN + 4];
    PrivBuildRssiMsg(out, 1, 1, rq.head.Stamp);
    if (Private_Packet_Sendto(rq.sock, out, int(sizeof out), &rq.to) < 0) {
        APP_LOG_ERROR("[%s %d] Get wifi rssi response failed--! \n", __func__, __LINE__);
        return 0;
    }
    return 1;
}
