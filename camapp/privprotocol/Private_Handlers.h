// Handlers of the settings port's commands (Private_CmdTable.cpp dispatches).
// Each answers rq.to and returns 1 when its reply was sent (or, for commands
// without a reply, when it was carried out), else 0.
#pragma once
#include "Private_Protocol.h"

// Device identity, network and clock.
int UDP_GetTimeInfo(const PrivRequest &rq);
int UDP_GetNetParam(const PrivRequest &rq);
int UDP_GetDeviceInfo(const PrivRequest &rq);
int UDP_SetDeviceInfo(const PrivRequest &rq);
int UDP_GetWifiRssi(const PrivRequest &rq);

// Video streams and colours.
int UDP_GetColorInfo(const PrivRequest &rq);
int UDP_SetCOLORParam(const PrivRequest &rq);
int UDP_GetVideoParam(const PrivRequest &rq);
int UDP_SetVideoParam(const PrivRequest &rq);
int UDP_GetCapabilities(const PrivRequest &rq);

// On-screen display.
int UDP_GetOSDInfo(const PrivRequest &rq);
int UDP_SetOSDParam(const PrivRequest &rq);
int UDP_Get_OsdPosiTion(const PrivRequest &rq);
int UDP_Set_OsdPosiTion(const PrivRequest &rq);

// Reply helpers. Priv_Reply sends under the send lock (a failure logs "Set
// net info cmd error!"); Priv_ReplyAck sends a PrivAck (the request's command
// unless cmd is given; a failure logs failLog); Priv_PlainSend sends outside
// the lock, as some commands do. The first two give 1 sent, else 0; the last
// the sendto result.
int Priv_Reply(const PrivRequest &rq, const uint8_t *data, size_t len);
int Priv_ReplyAck(const PrivRequest &rq, bool ok, uint32_t cmd = 0,
                  const char *failLog = "[%s %d] Set device info cmd error!\n");
int Priv_PlainSend(const PrivRequest &rq, const uint8_t *data, size_t len);
