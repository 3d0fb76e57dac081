// Voice-assistant streaming: pushes the third stream by RTSP (rtsp_push.h)
// to the URL the cloud or the app gives, and tells the app that asked once
// the first frame went out. Device shadow: reports the camera's identity and
// capabilities to the maker's shadow service after start-up and after a
// factory reset. Also the cloud-storage switch of the remote commands.
#pragma once
#include <cstdint>
#include <string>

#include "rtsp_push.h"

// params: {status, unused, report flag}; 1, or 0 for a null block.
int Alexa_Init(int *params);
// Where the data-ready answer goes (the remote-command layer registers its
// sender): fn(avIndex, &status) with status 1.
void Alexa_SetDataReadyFn(int (*fn)(int avIndex, const uint8_t *status));
// One frame of the third stream (types 0 and 1 video, 3 audio) with its
// capture time; 0 always.
int Alex_Push_OneFrame(const void *data, int len, unsigned type, uint64_t ptsMs);
// Sends the device-shadow update (isReset 1: factory reset under way): 0
// when the service answered 200, -1 the host name did not resolve, -2 the
// connection was refused, -3 any other failed transfer, -5 another status.
int ORV_DeviceShade_Update(int isReset);
// The shadow token of a UID: its first 20 characters in base64, two random
// characters on each side, base64 again.
std::string Orv_ShadowToken(const char *uid);

// Voice-assistant stream state: 1 while the push to the URL runs.
int Kite_GetAlexaStatus();
int Kite_SetAlexaStatus(int status);
// A start for the app's channel avIndex (its data-ready answer is sent with
// the first frame) or for the cloud (no answer); both ask for key frames. 0.
int Orv_IPCStartAlexa(int avIndex);
int Orv_IotStartAlexa();
// The cloud's voice-assistant command: push the third stream to url (an
// rtsp:// address the caller has checked) while enable is 1; 1.
int Orv_IotAlexaSetting(const char *url, int enable);

// The CloudEnable setting (1 cloud clip recording on).
int Orv_GetAwsCloudEnable();
// Cloud clip recording off without saving (before a firmware update); the
// argument back.
int Orv_StopCloudRecord(int arg = 0);
