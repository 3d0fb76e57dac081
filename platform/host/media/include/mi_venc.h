// Video encoders: H.264, H.265, Motion-JPEG and JPEG channels.
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef EI_S32 VENC_CHN;
#define VENC_MAX_CHN_NUM 8

typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264AVBR = 3,
    VENC_RC_MODE_MJPEGCBR = 10,
    VENC_RC_MODE_MJPEGVBR = 11,
    VENC_RC_MODE_MJPEGFIXQP = 12,
    VENC_RC_MODE_H265CBR = 20,
    VENC_RC_MODE_H265VBR = 21,
    VENC_RC_MODE_H265AVBR = 22,
    VENC_RC_MODE_H265QVBR = 23,
} VENC_RC_MODE_E;

typedef struct {
    PAYLOAD_TYPE_E enType;
    EI_U32 u32MaxPicWidth;
    EI_U32 u32MaxPicHeight;
    EI_U32 u32BufSize; // encoded-frame buffer in bytes (the host holds up to 1024 frames whatever it says)
    EI_U32 u32PicWidth;
    EI_U32 u32PicHeight;
} VENC_ATTR_S;

// Rate control of every mode in one record: modes read what they need.
typedef struct {
    VENC_RC_MODE_E enRcMode;
    EI_U32 u32Gop;          // key-frame interval in frames
    EI_U32 u32SrcFrameRate;
    EI_U32 u32DstFrameRate;
    EI_U32 u32BitRate;      // kbit/s
    EI_U32 u32StatTime;     // s
    EI_U32 au32Param[3];    // mode-specific tuning words
    EI_U32 u32MinQp;
    EI_U32 u32MaxQp;
    EI_U32 u32MinIQp;
    EI_U32 u32MaxIQp;
    EI_U32 u32Qfactor;      // JPEG quality 1..99 (fixed-QP Motion-JPEG)
} VENC_RC_ATTR_S;

typedef enum {
    VENC_GOPMODE_NORMALP = 1,
    VENC_GOPMODE_SNAP = 2, // every frame stands alone (JPEG)
} VENC_GOP_MODE_E;

typedef struct {
    VENC_GOP_MODE_E enGopMode;
} VENC_GOP_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    EI_S32 s32RecvPicNum; // -1: continuous
} VENC_RECV_PIC_PARAM_S;

typedef enum {
    SUPERFRM_NONE = 0,
    SUPERFRM_DISCARD = 1, // oversized non-key frames are dropped
    SUPERFRM_REENCODE = 2, // oversized frames are kept and counted (the rate control adapts)
} SUPERFRM_MODE_E;

typedef struct {
    SUPERFRM_MODE_E enSuperFrmMode;
    EI_U32 u32SuperIFrmBitsThr;
    EI_U32 u32SuperPFrmBitsThr;
} VENC_SUPERFRAME_CFG_S;

typedef struct {
    EI_U32 u32LeftPics;         // frames waiting to be encoded
    EI_U32 u32LeftStreamBytes;  // bytes of encoded frames not yet taken
    EI_U32 u32LeftStreamFrames; // encoded frames not yet taken
    EI_U32 u32CurPacks;
    EI_U32 u32DroppedPics;      // source frames dropped because the encoder was busy
    EI_U32 u32EncodedFrames;
} VENC_CHN_STATUS_S;

typedef enum {
    VENC_FRAME_TYPE_P = 1,
    VENC_FRAME_TYPE_IDR = 2,
    VENC_FRAME_TYPE_JPEG = 3,
} VENC_FRAME_TYPE_E;

// One encoded frame: one or two data parts to be used in order (Annex-B for
// H.264/H.265, parameter sets in-band before every IDR; a JFIF file for JPEG).
typedef struct {
    EI_U8 *pu8Addr[2];
    EI_U32 u32Len[2];
    EI_U32 u32PartNum;
    EI_U64 u64PTS; // microseconds
    EI_U32 u32Seq;
    VENC_FRAME_TYPE_E enFrameType;
    EI_VOID *pPrivate; // the platform's own
} VENC_STREAM_S;

typedef struct {
    EI_U32 u32Qfactor; // 1..99
} VENC_JPEG_PARAM_S;

typedef enum {
    JPEG_ENCODE_ALL = 0,  // every frame of the linked channel
    JPEG_ENCODE_SNAP = 1, // only frames sent by EI_MI_IPPU_TriggerSnapFrame
} VENC_JPEG_ENCODE_MODE_E;

EI_S32 EI_MI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_VENC_DestroyChn(VENC_CHN chn);
EI_S32 EI_MI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S *pstParam);
EI_S32 EI_MI_VENC_StopRecvFrame(VENC_CHN chn);
EI_S32 EI_MI_VENC_QueryStatus(VENC_CHN chn, VENC_CHN_STATUS_S *pstStatus);
// Readable while the channel holds an encoded frame; -1 for a bad channel.
EI_S32 EI_MI_VENC_GetFd(VENC_CHN chn);
// s32MilliSec: 0 no wait, -1 for ever.
EI_S32 EI_MI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S *pstStream, EI_S32 s32MilliSec);
EI_S32 EI_MI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S *pstStream);
EI_S32 EI_MI_VENC_RequestIDR(VENC_CHN chn, EI_BOOL bInstant);
EI_S32 EI_MI_VENC_SetSuperFrameStrategy(VENC_CHN chn, const VENC_SUPERFRAME_CFG_S *pstCfg);
EI_S32 EI_MI_VENC_GetSuperFrameStrategy(VENC_CHN chn, VENC_SUPERFRAME_CFG_S *pstCfg);
EI_S32 EI_MI_VENC_SetJpegEncodeMode(VENC_CHN chn, VENC_JPEG_ENCODE_MODE_E enMode);
EI_S32 EI_MI_VENC_GetJpegParam(VENC_CHN chn, VENC_JPEG_PARAM_S *pstParam);
EI_S32 EI_MI_VENC_SetJpegParam(VENC_CHN chn, const VENC_JPEG_PARAM_S *pstParam);

#ifdef __cplusplus
}
#endif
