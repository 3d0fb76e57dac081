// The detection threads' wrappers over the detector channels: channel fixed
// to 0 for create and destroy, arguments checked, results 0 or -1.
#include <cstdio>

#include "app_log.h"
#include "ei_nna.h"
#include "mi_rgn.h"

// Priority 6 is Android's error level. The ## drops the comma when a message has no arguments
// after its format.
#define SMART_ERR(fmt, ...) __android_log_print(6, "app_ez_smart", fmt, ##__VA_ARGS__)

// Opens channel 0 whatever number the caller passes, the same channel DetDestroy closes. A nonzero
// library code is folded to -1, so callers learn that it failed but not why.
int EI_MAI_Smart_MBGS_DetCreate(int, const EI_NNA_MD_CONFIG_S *cfg)
{
    if (cfg == nullptr)
        return -1;
    return EI_NNA_MD_CreateChn(0, cfg) == 0 ? 0 : -1;
}

int EI_MAI_Smart_MBGS_DetDestroy(void) { return EI_NNA_MD_DestroyChn(0) == 0 ? 0 : -1; }

int MAI_Smart_MBGS_DetGetResults(int chn, const NNA_IMAGE_S *image, NNA_MD_RESULT_S *result)
{
    if (image == nullptr || result == nullptr)
        return -1;
    if (EI_NNA_MD_Process(chn, image, result) != 0) {
        SMART_ERR("EI_MAI_MOTION_GetObject failed!\n");
        return -1;
    }
    return 0;
}

// Unlike the other result calls, this one hands the library's own code back on failure, so callers
// should test for nonzero and not for -1.
int MAI_Smart_Md_GetResults(int chn, const NNA_IMAGE_S *image, const NNA_RECT_LIST_S *boxes,
                            NNA_MD_ROI_RESULT_S *result)
{
    if (image == nullptr || result == nullptr)
        return -1;
    // Only the low 16 bits of the count are tested: 3 goes on to the detector, while 0 and 65536
    // both count as no boxes. That case is a success, and result keeps whatever the caller had in
    // it.
    if (boxes == nullptr || (boxes->s32Num & 0xFFFF) <= 0)
        return 0;
    int r = EI_NNA_MD_Rois_Process(chn, image, boxes, result);
    if (r != 0)
        SMART_ERR("[%s %d] EI_NNA_MD_Rois_Process failed!", __func__, __LINE__);
    return r;
}

int EI_MAI_Smart_PNV_DetCreate(int chn, const EI_NNA_PNV_CONFIG_S *cfg)
{
    if (cfg == nullptr)
        return -1;
    // The init call comes before the channel is opened and is repeated on every create; its return
    // value is not looked at.
    EI_NNA_PNV_Init();
    return EI_NNA_PNV_CreateChn(chn, cfg) == 0 ? 0 : -1;
}

int EI_MAI_Smart_PNV_DetDestroy(int)
{
    if (EI_NNA_PNV_DestroyChn(0) != 0) {
        printf("EI_MAI_Smart_PNV_DetDestroy failed!\n");
        return -1;
    }
    return 0;
}

int MAI_Smart_PNV_DetGetResults(int chn, const NNA_IMAGE_S *image, NNA_PNV_RESULT_S *result)
{
    if (image == nullptr || result == nullptr)
        return -1;
    if (EI_NNA_PNV_Process(chn, image, result) != 0) {
        printf("EI_MAI_PNV_GetObject failed!\n");
        return -1;
    }
    return 0;
}

int EI_MAI_Smart_HumanfaceDetCreate(int, const EI_NNA_HFD_CONFIG_S *cfg)
{
    if (cfg == nullptr)
        return -1;
    if (EI_NNA_HFD_CreateChn(0, cfg) != 0) {
        SMART_ERR("[%s %d] EI_MAI_HFD_DET_Init failed!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int EI_MAI_Smart_HumanfaceDetDestroy(void)
{
    if (EI_NNA_HFD_DestroyChn(0) != 0) {
        SMART_ERR("[%s %d] EI_MAI_Smart_HumanfaceDetDestroy failed!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int MAI_Smart_HumanfaceDetGetResults(int chn, const NNA_IMAGE_S *image, NNA_HFD_RESULT_S *result)
{
    if (image == nullptr || result == nullptr)
        return -1;
    if (EI_NNA_HFD_Process(chn, image, result) != 0) {
        SMART_ERR("[%s %d] EI_MAI_HUMFACE_DET_GetHumans failed!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int EI_MAI_Smart_HT_DetCreate(int chn, const EI_NNA_HT_CONFIG_S *cfg)
{
    if (cfg == nullptr)
        return -1;
    EI_NNA_HT_Init();
    return EI_NNA_HT_CreateChn(chn, cfg) == 0 ? 0 : -1;
}

int EI_MAI_Smart_HT_DetDestroy(void)
{
    if (EI_NNA_HT_DestroyChn(0) != 0) {
        printf("EI_MAI_Smart_HT_DetDestroy failed!\n");
        return -1;
    }
    return 0;
}

int MAI_Smart_HT_DetGetResults(int chn, const NNA_IMAGE_S *image, const NNA_HFD_RESULT_S *humans,
                               NNA_HT_RESULT_S *targets)
{
    if (image == nullptr || targets == nullptr)
        return -1;
    // With no humans there is nothing to track, which is a success and not an error. The targets
    // are not written, so a caller that reuses the structure must clear it first or it will read
    // the previous frame's targets.
    if (humans == nullptr || humans->s32HumNum <= 0)
        return 0;
    if (EI_NNA_HT_Process(chn, image, humans, targets) != 0) {
        SMART_ERR("[%s %d] EI_MAI_HT_GetObject failed!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

namespace {

// Names the encoder channel a rectangle is drawn on. Create, set and destroy all build it here, so
// the same chn reaches the same attachment.
MDP_CHN_S VencChn(int chn) { return {EI_ID_VENC, 0, chn}; }

// Starts from zeroed attributes, so fields not set here are 0, and any nonzero bShow counts as
// shown.
RGN_CHN_ATTR_S RectAttr(const MAI_REGION_RECT_S &r)
{
    RGN_CHN_ATTR_S a{};
    a.bShow = r.bShow != 0 ? EI_TRUE : EI_FALSE;
    a.enType = RECTANGLE_RGN;
    a.unChnAttr.stRectangleChn = {{r.s32X, r.s32Y, r.u32Width, r.u32Height}, r.u32Color, r.u32LineWidth};
    return a;
}

} // namespace

// Works in two steps: the region is created under the caller's handle, then attached to the
// encoder channel with its position and colour. Failures come back as the library's code, except
// -1 for a null rect.
int MAI_Region_CreateRect(int chn, int handle, const MAI_REGION_RECT_S *rect)
{
    if (rect == nullptr)
        return -1;
    RGN_ATTR_S attr{};
    attr.enType = RECTANGLE_RGN;
    if (EI_S32 ret = EI_MI_RGN_Create(RGN_HANDLE(handle), &attr))
        return ret;
    MDP_CHN_S c = VencChn(chn);
    RGN_CHN_ATTR_S a = RectAttr(*rect);
    return EI_MI_RGN_AddToChn(RGN_HANDLE(handle), &c, &a);
}

// Replaces position, size, colour and visibility together, so the caller must fill the whole rect
// even to change one of them. Expects the chn and handle of an earlier MAI_Region_CreateRect.
int MAI_Region_SetRect(int chn, int handle, const MAI_REGION_RECT_S *rect)
{
    if (rect == nullptr)
        return -1;
    MDP_CHN_S c = VencChn(chn);
    RGN_CHN_ATTR_S a = RectAttr(*rect);
    return EI_MI_RGN_SetChnAttr(RGN_HANDLE(handle), &c, &a);
}

// Undoes MAI_Region_CreateRect in reverse order. When the detach fails the region is left in
// existence, and the call can be repeated with the same handle.
int MAI_Region_DestroyRegion(int chn, int handle)
{
    MDP_CHN_S c = VencChn(chn);
    if (EI_S32 ret = EI_MI_RGN_DelFromChn(RGN_HANDLE(handle), &c))
        return ret;
    return EI_MI_RGN_Destroy(RGN_HANDLE(handle));
}
