// Audio: input device and channels (AUDIOIN, AI), encoder (AENC), decoder
// (ADEC), output device and channels (AUDIOOUT, AO).
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef EI_S32 AUDIO_DEV;
typedef EI_S32 AI_CHN;
typedef EI_S32 AO_CHN;
typedef EI_S32 AENC_CHN;
typedef EI_S32 ADEC_CHN;

typedef enum {
    AUDIO_SAMPLE_RATE_8000 = 8000,
    AUDIO_SAMPLE_RATE_16000 = 16000,
} AUDIO_SAMPLE_RATE_E;
typedef enum { AUDIO_BIT_WIDTH_16 = 1 } AUDIO_BIT_WIDTH_E;
typedef enum { AUDIO_SOUND_MODE_MONO = 0 } AUDIO_SOUND_MODE_E;

typedef struct {
    AUDIO_SAMPLE_RATE_E enSamplerate;
    AUDIO_BIT_WIDTH_E enBitwidth;
    AUDIO_SOUND_MODE_E enSoundmode;
    EI_U32 u32PtNumPerFrm; // samples per frame
    EI_U32 u32FrmNum;      // frames of buffering
    EI_U32 u32ChnCnt;
} AIO_ATTR_S;

// Voice-quality processing of an input channel.
typedef struct {
    EI_U32 u32OpenMask;      // processing mode
    EI_S32 s32WorkSampleRate;
    EI_S32 s32FrameSample;
    EI_U32 bEnable;
    EI_U32 u32Level;
} AI_VQE_CONFIG_S;

typedef struct {
    EI_U32 u32UsrFrmDepth; // frames kept for EI_MI_AI_GetFrame
} AI_CHN_PARAM_S;

typedef struct {
    EI_U8 *pu8VirAddr;
    EI_U32 u32Len; // bytes
    EI_U64 u64TimeStamp; // microseconds
    EI_U32 u32Seq;
    AUDIO_BIT_WIDTH_E enBitwidth;
    AUDIO_SOUND_MODE_E enSoundmode;
    EI_VOID *pPrivate;
} AUDIO_FRAME_S;

// Echo-reference frame taken with an input frame (empty on this platform).
typedef struct {
    AUDIO_FRAME_S stRefFrame;
    EI_BOOL bValid;
} AEC_FRAME_S;

typedef struct {
    EI_U8 *pStream;
    EI_U32 u32Len;
    EI_U64 u64TimeStamp; // microseconds
    EI_U32 u32Seq;
    EI_VOID *pPrivate;
} AUDIO_STREAM_S;

typedef struct {
    PAYLOAD_TYPE_E enType;
    EI_U32 u32PtNumPerFrm;
    EI_U32 u32BufSize; // frames
} AENC_CHN_ATTR_S;

typedef enum { ADEC_MODE_PACK = 0, ADEC_MODE_STREAM = 1 } ADEC_MODE_E;

typedef struct {
    PAYLOAD_TYPE_E enType;
    EI_U32 u32BufSize; // frames
    ADEC_MODE_E enMode;
} ADEC_CHN_ATTR_S;

EI_S32 EI_MI_AUDIOIN_Init(AUDIO_DEV dev);
EI_S32 EI_MI_AUDIOIN_Exit(AUDIO_DEV dev);
EI_S32 EI_MI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S *pstAttr);
EI_S32 EI_MI_AI_Enable(AUDIO_DEV dev);
EI_S32 EI_MI_AI_Disable(AUDIO_DEV dev);
EI_S32 EI_MI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn);
EI_S32 EI_MI_AI_DisableChn(AUDIO_DEV dev, AI_CHN chn);
EI_S32 EI_MI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, const AI_VQE_CONFIG_S *pstCfg);
EI_S32 EI_MI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn);
EI_S32 EI_MI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn);
// Input volume: s32Mode 2 sets the analogue gain step s32Level (0..10).
EI_S32 EI_MI_AI_SetVolume(AUDIO_DEV dev, EI_S32 s32Mode, EI_S32 s32Level);
EI_S32 EI_MI_AI_GetChnParam(AUDIO_DEV dev, AI_CHN chn, AI_CHN_PARAM_S *pstParam);
EI_S32 EI_MI_AI_SetChnParam(AUDIO_DEV dev, AI_CHN chn, const AI_CHN_PARAM_S *pstParam);
// Readable while the channel holds a captured frame.
EI_S32 EI_MI_AI_GetFd(AUDIO_DEV dev, AI_CHN chn);
EI_S32 EI_MI_AI_GetFrame(AUDIO_DEV dev, AI_CHN chn, AUDIO_FRAME_S *pstFrame, AEC_FRAME_S *pstAecFrame,
                         EI_S32 s32MilliSec);
EI_S32 EI_MI_AI_ReleaseFrame(AUDIO_DEV dev, AI_CHN chn, const AUDIO_FRAME_S *pstFrame, const AEC_FRAME_S *pstAecFrame);

EI_S32 EI_MI_AENC_CreateChn(AENC_CHN chn, const AENC_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_AENC_DestroyChn(AENC_CHN chn);
EI_S32 EI_MI_AENC_SendFrame(AENC_CHN chn, const AUDIO_FRAME_S *pstFrame, const AEC_FRAME_S *pstAecFrame);
// s32MilliSec: -1 waits for ever.
EI_S32 EI_MI_AENC_GetStream(AENC_CHN chn, AUDIO_STREAM_S *pstStream, EI_S32 s32MilliSec);
EI_S32 EI_MI_AENC_ReleaseStream(AENC_CHN chn, const AUDIO_STREAM_S *pstStream);

EI_S32 EI_MI_ADEC_CreateChn(ADEC_CHN chn, const ADEC_CHN_ATTR_S *pstAttr);
EI_S32 EI_MI_ADEC_DestroyChn(ADEC_CHN chn);
EI_S32 EI_MI_ADEC_SendStream(ADEC_CHN chn, const AUDIO_STREAM_S *pstStream, EI_BOOL bBlock);
EI_S32 EI_MI_ADEC_SendEndOfStream(ADEC_CHN chn, EI_BOOL bInstant);

EI_S32 EI_MI_AUDIOOUT_Init(AUDIO_DEV dev);
EI_S32 EI_MI_AUDIOOUT_Exit(AUDIO_DEV dev);
EI_S32 EI_MI_AO_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S *pstAttr);
EI_S32 EI_MI_AO_Enable(AUDIO_DEV dev);
EI_S32 EI_MI_AO_Disable(AUDIO_DEV dev);
EI_S32 EI_MI_AO_EnableChn(AUDIO_DEV dev, AO_CHN chn);
EI_S32 EI_MI_AO_DisableChn(AUDIO_DEV dev, AO_CHN chn);
// Output volume in dB (-60..12); samples are scaled before they reach the speaker file.
EI_S32 EI_MI_AO_SetVolume(AUDIO_DEV dev, EI_S32 s32VolumeDb);

#ifdef __cplusplus
}
#endif
