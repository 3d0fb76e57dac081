// Sensor input (VISS), sensor objects and the external IR-cut device.
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef EI_S32 VISS_DEV;
typedef EI_S32 ISP_DEV;
#define VISS_MAX_DEV_NUM 4

typedef enum { BAYER_RGGB = 0, BAYER_GRBG, BAYER_GBRG, BAYER_BGGR } BAYER_FORMAT_E;
typedef enum { WDR_MODE_NONE = 0, WDR_MODE_2TO1_LINE } WDR_MODE_E;

typedef struct {
    SIZE_S stSize;
    EI_U32 u32Fps;
    BAYER_FORMAT_E enBayer;
    WDR_MODE_E enWorkMode;
    EI_U32 u32Mclk; // sensor clock in Hz
} VISS_DEV_ATTR_S;

// Auto-exposure and auto-white-balance library records (ISP_Register_*).
typedef struct {
    EI_S32 s32Id;
    EI_CHAR acLibName[20];
} ISP_3A_LIB_S;

// A sensor driver: registration with the sensor input and with the ISP, and
// the device attribute of a sensor code (picture size, rate, Bayer, WDR).
typedef struct {
    const EI_CHAR *pcName;
    EI_S32 (*pfnRegisterVissCallback)(VISS_DEV dev, EI_S32 s32SnsCode);
    EI_S32 (*pfnUnRegisterVissCallback)(VISS_DEV dev);
    EI_S32 (*pfnRegisterIspCallback)(ISP_DEV dev, const ISP_3A_LIB_S *pstAeLib, const ISP_3A_LIB_S *pstAwbLib);
    EI_S32 (*pfnUnRegisterIspCallback)(ISP_DEV dev);
    EI_S32 (*pfnGetDevAttrBySns)(EI_S32 s32SnsCode, VISS_DEV_ATTR_S *pstAttr);
} SNS_OBJ_S;

extern SNS_OBJ_S stSnsAr0230Obj, stSnsOv5640DvpObj, stSnsTp9930DvpObj, stSnsGc2145Obj, stSnsOv5640MipiObj,
    stSnsImx307Obj, stSnsImx327Obj, stSnsSc2335Obj, stSnsOv8858Obj, stSnsSc4210Obj, stSnsImx415Obj,
    stSnsTp2815Obj, stSnsSc200aiObj, stSnsGc4663Obj, stSnsGc5603Obj, stSnsGc8613Obj, stSnsClbObj;

// External device driver (the IR-cut filter) of a sensor input.
typedef struct {
    EI_U32 u32Enable;
    EI_U32 u32Value; // IR-cut: 0 day (filter in), 1 night
} VISS_EXT_DEV_ATTR_S;

typedef struct {
    const EI_CHAR *pcName;
    EI_S32 (*pfnSetAttr)(VISS_DEV dev, const VISS_EXT_DEV_ATTR_S *pstAttr);
} VISS_EXT_DEV_OBJ_S;

extern VISS_EXT_DEV_OBJ_S stExtDevIrCutObj;

EI_S32 EI_MI_VISS_RegisterSensor(VISS_DEV dev, const SNS_OBJ_S *pstSns, EI_S32 s32SnsCode);
EI_S32 EI_MI_VISS_RegisterExtDev(VISS_DEV dev, const VISS_EXT_DEV_OBJ_S *pstExt);
EI_S32 EI_MI_VISS_ExtDevInit(VISS_DEV dev);
EI_S32 EI_MI_VISS_ExtDevExit(VISS_DEV dev);
EI_S32 EI_MI_VISS_ExtDevSetAttr(VISS_DEV dev, const VISS_EXT_DEV_ATTR_S *pstAttr);
EI_S32 EI_MI_VISS_ExtDevGetAttr(VISS_DEV dev, VISS_EXT_DEV_ATTR_S *pstAttr);
EI_S32 EI_MI_VISS_EnDevClk(VISS_DEV dev);
EI_S32 EI_MI_VISS_ResetDev(VISS_DEV dev);
EI_S32 EI_MI_VISS_SetDevAttr(VISS_DEV dev, const VISS_DEV_ATTR_S *pstAttr);
EI_S32 EI_MI_VISS_GetDevAttr(VISS_DEV dev, VISS_DEV_ATTR_S *pstAttr);
EI_S32 EI_MI_VISS_EnableSnsMclk(VISS_DEV dev, EI_U32 u32Mclk);
EI_S32 EI_MI_VISS_InitSns(VISS_DEV dev);
EI_S32 EI_MI_VISS_EnableDev(VISS_DEV dev);
EI_S32 EI_MI_VISS_DisableDev(VISS_DEV dev);
EI_S32 EI_MI_VISS_ExitSns(VISS_DEV dev);

#ifdef __cplusplus
}
#endif
