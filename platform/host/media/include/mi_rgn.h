// Regions: bitmaps, rectangles and covers attached to encoder channels and
// drawn into each frame before it is encoded.
#pragma once
#include "ei_type.h"
#include "mi_mlink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef EI_S32 RGN_HANDLE;
#define RGN_HANDLE_MAX 128

typedef enum {
    COVER_RGN = 2,     // a filled rectangle
    OVERLAY_RGN = 3,   // a bitmap
    RECTANGLE_RGN = 6, // a rectangle outline
} RGN_TYPE_E;

// Bitmap formats of overlay regions.
#define PIX_FMT_RGBA_8888 15 // R, G, B, A bytes; A 255 opaque
#define PIX_FMT_A8 96        // one byte per pixel: 0 clear, else the text colour at that opacity

typedef struct {
    EI_S32 s32X;
    EI_S32 s32Y;
} POINT_S;

typedef struct {
    EI_S32 s32X;
    EI_S32 s32Y;
    EI_U32 u32Width;
    EI_U32 u32Height;
} RECT_S;

typedef struct {
    EI_U32 enPixelFormat;
    SIZE_S stSize;
    EI_U32 u32CanvasNum;
} OVERLAY_ATTR_S;

typedef struct {
    RGN_TYPE_E enType;
    OVERLAY_ATTR_S stOverlay; // overlay regions only
} RGN_ATTR_S;

typedef struct {
    POINT_S stPoint;
    EI_U32 u32FgAlpha; // 0..255
    EI_U32 u32BgAlpha; // 0..255, for PIX_FMT_A8 clear pixels
    EI_U32 u32Layer;
} OVERLAY_CHN_ATTR_S;

typedef struct {
    RECT_S stRect;
    EI_U32 u32Color; // 0xRRGGBB (the top byte is ignored)
    EI_U32 u32LineWidth;
} RECTANGLE_CHN_ATTR_S;

typedef struct {
    RECT_S stRect;
    EI_U32 u32Color; // 0xRRGGBB (the top byte is ignored)
} COVER_CHN_ATTR_S;

typedef struct {
    EI_BOOL bShow;
    RGN_TYPE_E enType;
    union {
        OVERLAY_CHN_ATTR_S stOverlayChn;
        RECTANGLE_CHN_ATTR_S stRectangleChn;
        COVER_CHN_ATTR_S stCoverChn;
    } unChnAttr;
} RGN_CHN_ATTR_S;

typedef struct {
    EI_U32 enPixelFormat;
    EI_U32 u32Width;
    EI_U32 u32Height;
    EI_VOID *pData; // rows packed: width x bytes per pixel
} BITMAP_S;

typedef struct {
    EI_UL ulVirtAddr; // the canvas to draw into until EI_MI_RGN_UpdateCanv
    SIZE_S stSize;
    EI_U32 u32Stride; // bytes a row
    EI_U32 enPixelFormat;
} RGN_CANVAS_INFO_S;

EI_S32 EI_MI_RGN_Create(RGN_HANDLE handle, const RGN_ATTR_S *pstRegion);
EI_S32 EI_MI_RGN_Destroy(RGN_HANDLE handle);
EI_S32 EI_MI_RGN_GetAttr(RGN_HANDLE handle, RGN_ATTR_S *pstRegion);
// Attaches a region to one encoder channel (module EI_ID_VENC, device 0).
EI_S32 EI_MI_RGN_AddToChn(RGN_HANDLE handle, const MDP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr);
EI_S32 EI_MI_RGN_DelFromChn(RGN_HANDLE handle, const MDP_CHN_S *pstChn);
EI_S32 EI_MI_RGN_SetChnAttr(RGN_HANDLE handle, const MDP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr);
EI_S32 EI_MI_RGN_GetChnAttr(RGN_HANDLE handle, const MDP_CHN_S *pstChn, RGN_CHN_ATTR_S *pstChnAttr);
// Replaces an overlay's picture: the bitmap must have the region's format;
// a bitmap larger than the region is cut to it, a smaller one leaves the
// rest clear.
EI_S32 EI_MI_RGN_SetBitMap(RGN_HANDLE handle, const BITMAP_S *pstBitmap);
// The overlay's drawing canvas; its picture shows from the next
// EI_MI_RGN_UpdateCanv on.
EI_S32 EI_MI_RGN_GetCanvInfo(RGN_HANDLE handle, RGN_CANVAS_INFO_S *pstCanvasInfo);
EI_S32 EI_MI_RGN_UpdateCanv(RGN_HANDLE handle);

#ifdef __cplusplus
}
#endif
