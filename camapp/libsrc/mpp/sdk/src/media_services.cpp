#include "media_services.h"

#include "app_log.h"
#include "mi_ippu.h"

int DrawBoxSvcInit(void)
{
    APP_LOG_INFO("DrawBoxSvcInit: box overlay not built yet\n");
    return 0;
}

int ovif_osd_init(VideoCfg *)
{
    APP_LOG_INFO("ovif_osd_init: ONVIF OSD not built yet\n");
    return 0;
}

int osd_init(VideoCfg *)
{
    APP_LOG_INFO("osd_init: OSD not built yet\n");
    return 0;
}

int cover_init(VideoCfg *)
{
    APP_LOG_INFO("cover_init: privacy covers not built yet\n");
    return 0;
}

int osd_deinit(void) { return 0; }
int cover_deinit(void) { return 0; }

int Ez_Isp_SetlmgParam(int dev, unsigned cmd, int value)
{
    if (cmd != 6 || value < 0 || value > 3)
        return 0;
    int result = 0;
    for (int chn = 0; chn < 3; chn++) {
        IPPU_CHN_ATTR_S attr;
        if (EI_MI_IPPU_GetChnAttr(0, chn, &attr) != EI_SUCCESS)
            continue; // channel of a disabled stream
        attr.bMirror = value == 0 || value == 1;
        attr.bFlip = value == 0 || value == 2;
        int ret = EI_MI_IPPU_SetChnAttr(0, chn, &attr);
        if (ret != EI_SUCCESS)
            APP_LOG_ERROR("[u][Func]:%s [Line]:%d [Info]:EI_MI_IPPU_SetChnAttr failed with %#x\n", __func__,
                          __LINE__, ret);
        result = ret == EI_SUCCESS ? 0 : -1;
    }
    return result;
}
