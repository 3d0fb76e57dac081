// Frame-buffer pools and video frames.
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VBUF_MAX_COMM_POOLS 16

typedef struct {
    EI_U32 u32Width;
    EI_U32 u32Height;
    EI_U32 u32BufCnt;
    PIXEL_FORMAT_E enFormat;
    COMPRESS_MODE_E enCompressMode;
} VBUF_POOL_CONFIG_S;

typedef struct {
    EI_U32 u32PoolCnt;
    VBUF_POOL_CONFIG_S astCommPool[VBUF_MAX_COMM_POOLS];
} VBUF_CONFIG_S;

typedef struct {
    EI_U32 u32Width;
    EI_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    EI_U32 u32PlaneNum;
    EI_U64 u64PlanePhyAddr[3];
    EI_UL ulPlaneVirAddr[3]; // set once the frame is mapped
    EI_U32 u32PlaneSize[3];
    EI_U32 u32PlaneStride[3];
    EI_U32 enRotation; // 0: none
    EI_U64 u64PTS;     // microseconds
    EI_U32 u32FrameSeq;
} VIDEO_FRAME_S;

// One scaler frame as handed out by EI_MI_IPPU_GetChnFrame; u32PoolId and
// u32BufIdx identify the buffer until it is released.
typedef struct {
    EI_U32 u32PoolId;
    EI_U32 u32BufIdx;
    VIDEO_FRAME_S stVFrame;
} VIDEO_FRAME_INFO_S;

EI_S32 EI_MI_VBUF_Init(EI_VOID);
EI_S32 EI_MI_VBUF_Exit(EI_VOID);
EI_S32 EI_MI_VBUF_InitVbufConfig(const VBUF_CONFIG_S *pstConfig);
EI_S32 EI_MI_VBUF_ExitVbufConfig(EI_VOID);
// Maps a frame's planes into the process (fills ulPlaneVirAddr).
EI_S32 EI_MI_VBUF_FrameMmap(VIDEO_FRAME_INFO_S *pstFrame, EI_U32 enMode);
EI_S32 EI_MI_VBUF_FrameMunmap(VIDEO_FRAME_INFO_S *pstFrame, EI_U32 enMode);

#ifdef __cplusplus
}
#endif
