// Video bring-up and capture: sensor input, ISP, scaler channels and encoders
// set up from the video settings; the "AVCapture" thread moves every encoded
// frame into its stream's ring buffer; "Venc workmode check" reboots the
// camera when an encoder stalls.
#pragma once
#include <stdint.h>

#include "mi_viss.h"

struct VideoCfg;

// Stream indexes: 0 main, 1 second, 2 third. The snapshot JPEG encoder is
// channel EZ_SNAP_VENC_CHN, fed by scaler channel 1 on trigger.
#define EZ_SNAP_VENC_CHN 3
#define EZ_MAX_STREAMS 3

int Ez_Video_Init(VideoCfg *video);  // 0, or -1 when a thread cannot be created
int Ez_Video_Deinit(VideoCfg *video); // 0
// 1 when the stream's encoder came up at Ez_Video_Init (only those are polled).
int Ez_Video_StreamUp(int stream);

// Immediate key frame on the stream's encoder; the platform's result.
int MID_MPP_Venc_RequestIDR(int stream, int ignored);
int EZ_Venc_RequestIDR(int vencChn);
// The stream encoder's descriptor (readable while it holds a frame), or -1.
int EZ_VENC_GetFd(int stream);
// Encoder status query with the stall check (more than 900 frames waiting:
// soft-restart marker and reboot); 0 or -1.
int EZ_VENC_QueryStatus(int stream);
// Takes one frame of the stream's encoder into its ring buffer; 0 or -1.
int EZ_VencGetFrame(int chn, int stream);
// Frames taken so far from the stream's encoder.
uint32_t Ez_Get_Frame_Count(int stream);

int Ez_Get_Venc_Ch(int stream);
void Ez_Set_Venc_Ch(int stream, int chn);
int Ez_Get_Ippu_Ch(int stream);
void Ez_Set_Ippu_Ch(int stream, int chn);
int Ez_Get_Ippu_Dev(void);
int Ez_Get_Isp_Dev(void);
// The sensor input device (its IR-cut driver is the image controls').
int Ez_Get_Viss_Dev(void);

// TV standard: 0 PAL, 1 NTSC (initially NTSC).
int Ez_Video_Set_TV_Standard(int standard); // 0, or -1 unless 0 or 1
int Ez_Video_Get_TV_Standard(int *standard); // 0, or -1 for a null pointer
void video_set_camera_type(int type);
// Sensor code of a camera type and TV standard; -1 (code 0) when refused.
int Ez_video_get_camera_id(int cameraType, int tvStandard, int *code);
// The platform's sensor driver of a sensor code, or null.
SNS_OBJ_S *SAMPLE_COMM_VISS_GetSnsObj(int snsCode);
