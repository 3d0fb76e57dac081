// Voice-assistant streaming: pushes the third stream by RTSP to the URL the
// cloud or the app gives, and keeps the device shadow.
#pragma once

// params: {status, unused, report flag}; 1, or 0 for a null block.
int Alexa_Init(int *params);
// One frame of the third stream (types 0 and 1 video, 3 audio); 0 always.
int Alex_Push_OneFrame(const void *data, int len, unsigned type);
// Sends the device-shadow update (flag 1: factory reset under way).
int ORV_DeviceShade_Update(int flag);

// Voice-assistant stream state: 1 while the push to the app's URL runs.
int Kite_GetAlexaStatus();
void Kite_SetAlexaStatus(int status);
// Remembers the app channel that asked for the stream (its reply is sent once
// data flows) and asks for key frames. 0.
int Orv_IPCStartAlexa(int avIndex);
// Stops cloud clip recording: CloudEnable 0 (not saved). 0.
int Orv_StopCloudRecord();

// RTSP push client. This build has none yet: a start fails (0) and a stop
// does nothing. 1 started.
int rtsp_push_start(const char *url);
int rtsp_push_stop();
// The cloud's voice-assistant command: push the third stream to url (an
// rtsp:// address the caller has checked) while enable is 1; 0 taken.
int Orv_IotAlexaSetting(const char *url, int enable);
