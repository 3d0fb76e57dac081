// ONVIF service of the server kit: device, media, imaging and event services
// and WS-Discovery beside the RTSP server.
#pragma once

// 0 started (or stopped), -1 failed.
int onvif_start();
int onvif_stop();
