// Voice-assistant streaming: pushes the third stream by RTSP to the URL the
// cloud or the app gives, and keeps the device shadow.
#pragma once

// params: {status, unused, report flag}; 1, or 0 for a null block.
int Alexa_Init(int *params);
// One frame of the third stream (types 0 and 1 video, 3 audio); 0 always.
int Alex_Push_OneFrame(const void *data, int len, unsigned type);
// Sends the device-shadow update (flag 1: factory reset under way).
int ORV_DeviceShade_Update(int flag);
