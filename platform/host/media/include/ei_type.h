// Base types and error codes of the media platform.
#pragma once
#include <stdint.h>

typedef int32_t EI_S32;
typedef uint32_t EI_U32;
typedef int64_t EI_S64;
typedef uint64_t EI_U64;
typedef int16_t EI_S16;
typedef uint16_t EI_U16;
typedef int8_t EI_S8;
typedef uint8_t EI_U8;
typedef char EI_CHAR;
typedef void EI_VOID;
typedef unsigned long EI_UL;
typedef EI_S32 EI_BOOL;
#define EI_TRUE 1
#define EI_FALSE 0
#define EI_SUCCESS 0
#define EI_FAILURE (-1)

// Module ids: used in error codes and in link end points (MDP_CHN_S).
typedef enum {
    EI_ID_MBASE = 1,
    EI_ID_VBUF,
    EI_ID_MLINK,
    EI_ID_VISS,
    EI_ID_ISP,
    EI_ID_IPPU,
    EI_ID_VENC,
    EI_ID_AI,
    EI_ID_AO,
    EI_ID_AENC,
    EI_ID_ADEC,
    EI_ID_RGN,
} MOD_ID_E;

typedef enum {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BUSY = 18,
    EN_ERR_TIMEOUT = 20,
} EN_ERR_CODE_E;

// 0xA0MMEEEE: module MM, error EEEE; never 0, always negative as an int.
#define EI_DEF_ERR(mod, err) ((EI_S32)(0xA0000000u | ((EI_U32)(mod) << 16) | (EI_U32)(err)))

typedef struct {
    EI_U32 u32Width;
    EI_U32 u32Height;
} SIZE_S;

// Frame layout codes used for scaler channels and frame pools.
typedef enum {
    PIX_FMT_YUV_PLANAR_420 = 32, // I420: Y plane, then U, then V
} PIXEL_FORMAT_E;
typedef enum {
    COMPRESS_MODE_NONE = 49,
} COMPRESS_MODE_E;

// Payload types of the encoders and decoders.
typedef enum {
    PT_G729 = 18,
    PT_G711A = 19,
    PT_G711U = 20,
    PT_G726 = 21,
    PT_ADPCMA = 23,
    PT_AAC = 37,
    PT_LPCM = 43,
    PT_AMR = 49,
    PT_H264 = 100,
    PT_H265 = 101,
    PT_MJPEG = 102,
    PT_JPEG = 200,
} PAYLOAD_TYPE_E;
