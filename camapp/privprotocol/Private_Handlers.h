// Handlers of the settings port's commands (Private_CmdTable.cpp dispatches).
// Each answers rq.to and returns 1 when its reply was sent, else 0.
#pragma once
#include "Private_Protocol.h"

// Device and network.
int UDP_GetTimeInfo(const PrivRequest &rq);
int UDP_GetNetParam(const PrivRequest &rq);
int UDP_GetDeviceInfo(const PrivRequest &rq);
int UDP_SetDeviceInfo(const PrivRequest &rq);
int UDP_GetWifiRssi(const PrivRequest &rq);

// Sends a reply to rq.to; 1 sent, else 0 with the failure logged.
int Priv_Reply(const PrivRequest &rq, const uint8_t *data, size_t len);
// PrivAck for the request's command; 1 sent, else 0.
int Priv_ReplyAck(const PrivRequest &rq, bool ok);
