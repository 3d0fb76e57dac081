// Image signal processor with its auto-exposure and auto-white-balance libraries.
#pragma once
#include "ei_type.h"
#include "mi_viss.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ISP_MAX_DEV_NUM 8

typedef struct {
    SIZE_S stSize;
    EI_U32 u32FrameRate;
    BAYER_FORMAT_E enBayer;
    WDR_MODE_E enWDRMode;
} ISP_PUB_ATTR_S;

// Colour effects; the frames carry saturation 0 as a grey picture.
typedef struct {
    EI_U8 u8Contrast;   // 0..255
    EI_U8 u8Saturation; // 0..255
    EI_S8 s8Brightness; // -128..127
    EI_S8 s8Hue;        // -90..90
} ISP_EFFECT_ATTR_S;

typedef struct {
    EI_U32 enOpType;          // 2: anti-flicker auto
    EI_U32 u32Frequency;
    EI_U32 bAntiFlickerEnable;
    EI_U32 u32MaxExpTime;
    EI_U32 u32MinExpTime;
    EI_U32 u32MaxGain;
    EI_U32 u32ExpLevel;       // exposure level step
    EI_U32 u32Reserved;
} ISP_AE_ATTR_S;

// IR detection: s8State 0 day, 1 night.
typedef struct {
    EI_S32 bEnable;
    EI_S32 s32Mode;
    EI_S32 s32Auto;
    EI_S32 s32LowThr;
    EI_S32 s32HighThr;
    EI_S8 s8State;
} ISP_IRD_ATTR_S;

typedef struct {
    EI_S32 s32BV; // scene brightness value
    EI_U32 u32ExposureTime;
    EI_U32 u32Gain;
    EI_U64 u64PTS;
} ISP_FRAME_INFO_S;

EI_S32 EI_MI_AE_Register(ISP_DEV dev, const ISP_3A_LIB_S *pstLib);
EI_S32 EI_MI_AE_UnRegister(ISP_DEV dev, const ISP_3A_LIB_S *pstLib);
EI_S32 EI_MI_AWB_Register(ISP_DEV dev, const ISP_3A_LIB_S *pstLib);
EI_S32 EI_MI_AWB_UnRegister(ISP_DEV dev, const ISP_3A_LIB_S *pstLib);
EI_S32 EI_MI_ISP_MemInit(ISP_DEV dev);
EI_S32 EI_MI_ISP_MemExit(ISP_DEV dev);
EI_S32 EI_MI_ISP_SetPubAttr(ISP_DEV dev, const ISP_PUB_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_GetPubAttr(ISP_DEV dev, ISP_PUB_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_Init(ISP_DEV dev);
// Runs the ISP (and with it the frame flow of its scaler devices) until
// EI_MI_ISP_Exit; meant for a thread of its own.
EI_S32 EI_MI_ISP_Run(ISP_DEV dev);
EI_S32 EI_MI_ISP_Exit(ISP_DEV dev);
EI_S32 EI_MI_ISP_GetEffectAttr(ISP_DEV dev, ISP_EFFECT_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_SetEffectAttr(ISP_DEV dev, const ISP_EFFECT_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_GetAeAttr(ISP_DEV dev, ISP_AE_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_SetAeAttr(ISP_DEV dev, const ISP_AE_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_GetIrdAttr(ISP_DEV dev, ISP_IRD_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_SetIrdAttr(ISP_DEV dev, const ISP_IRD_ATTR_S *pstAttr);
EI_S32 EI_MI_ISP_SetBawMode(ISP_DEV dev, EI_BOOL bEnable);
EI_S32 EI_MI_ISP_GetFrameInfo(ISP_DEV dev, ISP_FRAME_INFO_S *pstInfo);

#ifdef __cplusplus
}
#endif
