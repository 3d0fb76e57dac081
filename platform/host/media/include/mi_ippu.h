// Scaler (IPPU): one device fed by an ISP, up to four output channels.
#pragma once
#include "ei_type.h"
#include "mi_vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef EI_S32 IPPU_DEV;
typedef EI_S32 IPPU_CHN;
#define IPPU_MAX_DEV_NUM 2
#define IPPU_MAX_CHN_NUM 4

typedef struct {
    EI_S32 s32IspDev;
    EI_U32 u32InputWidth;
    EI_U32 u32InputHeight;
    EI_S32 s32VissDev;
    EI_U32 u32DataSrc; // 1: online from the ISP
} IPPU_DEV_ATTR_S;

typedef struct {
    EI_S32 s32SrcFrameRate;
    EI_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

typedef struct {
    EI_U32 u32Width;
    EI_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    COMPRESS_MODE_E enCompressMode;
    FRAME_RATE_CTRL_S stFrameRate;
    EI_BOOL bMirror;
    EI_BOOL bFlip;
    EI_U32 u32Depth; // frames kept for EI_MI_IPPU_GetChnFrame (0: 2)
} IPPU_CHN_ATTR_S;

EI_S32 EI_MI_IPPU_Create(IPPU_DEV dev, const IPPU_DEV_ATTR_S *pstAttr);
EI_S32 EI_MI_IPPU_Destroy(IPPU_DEV dev);
EI_S32 EI_MI_IPPU_Start(IPPU_DEV dev);
EI_S32 EI_MI_IPPU_Stop(IPPU_DEV dev);
EI_S32 EI_MI_IPPU_SetChnAttr(IPPU_DEV dev, IPPU_CHN chn, const IPPU_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_IPPU_GetChnAttr(IPPU_DEV dev, IPPU_CHN chn, IPPU_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_IPPU_EnableChn(IPPU_DEV dev, IPPU_CHN chn);
EI_S32 EI_MI_IPPU_DisableChn(IPPU_DEV dev, IPPU_CHN chn);
// Takes the channel's next frame (waits up to s32MilliSec, -1 for ever).
EI_S32 EI_MI_IPPU_GetChnFrame(IPPU_DEV dev, IPPU_CHN chn, VIDEO_FRAME_INFO_S *pstFrame, EI_S32 s32MilliSec);
EI_S32 EI_MI_IPPU_ReleaseChnFrame(IPPU_DEV dev, IPPU_CHN chn, const VIDEO_FRAME_INFO_S *pstFrame);
// Sends the channel's next u32Count frames to the JPEG encoders linked to it.
EI_S32 EI_MI_IPPU_TriggerSnapFrame(IPPU_DEV dev, IPPU_CHN chn, EI_U32 u32Count);

#ifdef __cplusplus
}
#endif
