// What the network supervisor calls in other modules: voice prompts and the
// network LED, exposure and the QR-code frame grab, the log-upload request,
// and the RTSP/ONVIF servers.
#pragma once

enum NetPromptId {
    PROMPT_CABLE_CONNECTED = 1,
    PROMPT_READY = 2,
    PROMPT_WIFI_RECEIVED = 4,
    PROMPT_WIFI_FAILED = 5,
    PROMPT_WIFI_CONNECTED = 6,
    PROMPT_WIFI_WAIT = 7,
};
enum { GPIO_LED_NET = 0 };

int Orv_PlayAudioFile(unsigned prompt, int durationUs);
int GPIO_SetPinVal(unsigned id, int value);
int Hint_StartOver();
int ORV_ISP_SetAeAttr(int level);
int EZ_MID_MPP_CAP_YUV_Frame(int scalerChannel, const char *path);
int Orv_SetPutLogToSer(int flag);
int RtspServer_Init();
int RtspStart(const char *configFile, int port, int needAuth, const char *videoId, const char *audioId);
int RtspGetPort();
int rtsp_stop();
int onvif_start();
int onvif_stop();
