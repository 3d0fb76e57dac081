/*
 * Runs the media bring-up and tear-down as fixed sequences of calls into the other modules.
 * Mpp_Init goes from stream rings through video, audio and overlays to the frame fan-out and the
 * detectors. Mpp_DeInit runs roughly backwards, so that consumers stop before what feeds them, and
 * returns at the first step that reports a failure, leaving the later ones untouched.
 */
#include "mpp_sdk.h"

#include <cstdio>

#include "Cfg_Video.h"
#include "app_log.h"
#include "cover.h"
#include "draw_box.h"
#include "ez_image.h"
#include "ez_video.h"
#include "hi_buf.h"
#include "mid_audio.h"
#include "ez_nna.h"
#include "osd.h"
#include "sample_nna_frame.h"

int Mpp_Init(VideoCfg *video, AlarmCfg *alarm)
{
    MID_STREAM_Init(video);
    if (Ez_Video_Init(video) != 0) {
        APP_LOG_ERROR("%s-%d Video_Init Failed\n ", "Mpp_Init", __LINE__);
        return -1;
    }
    if (Audio_Init(video) != 0) {
        APP_LOG_ERROR("%s-%d Audio_Init Failed\n ", "Mpp_Init", __LINE__);
        return -1;
    }
    // The overlays are cosmetic: a failing one is logged and the bring-up
    // goes on (the detectors start below).
    if (DrawBoxSvcInit() != 0)
        APP_LOG_ERROR("%s-%d DrawBoxSvcInit Failed\n ", "Mpp_Init", __LINE__);
    APP_LOG_INFO("*****************ovif_osd_init********************\n");
    if (ovif_osd_init(video) != 0)
        APP_LOG_ERROR("%s-%d osd_init Failed\n ", "Mpp_Init", __LINE__);
    APP_LOG_INFO("*****************osd_init********************\n");
    if (osd_init(video) != 0)
        APP_LOG_ERROR("%s-%d osd_init Failed\n ", "Mpp_Init", __LINE__);
    APP_LOG_INFO("*****************cover_init********************\n");
    if (cover_init(video) != 0)
        APP_LOG_ERROR("%s-%d cover_init Failed\n ", "Mpp_Init", __LINE__);
    // video is dereferenced from here on, so it must not be null.
    Ez_Isp_SetlmgParam(0, 6, video->VideoInfo.Mirror);
    Ez_Isp_SetlmgParam(0, 5, video->VideoInfo.SceneMode);
    SAMPLE_NNA_SmartFrame_Start(0, 2);
    // Despite its name this starts the detector supervisor. The detectors are created about 100 ms
    // later, so they are not ready yet when Mpp_Init returns.
    NN_Deinit(video, alarm);
    APP_LOG_INFO("===========================================mpp init over"
                 "======================================================\n");
    return 0;
}

int Mpp_DeInit(VideoCfg *video)
{
    auto failed = [](const char *name) {
        printf("Mpp_DeInit: %s failed\n", name);
        return -1;
    };
    if (cover_deinit(video) != 0)
        return failed("cover_deinit");
    if (osd_deinit() != 0)
        return failed("osd_deinit");
    // The detection threads take frames from the fan-out, so they are stopped before it is.
    if (Ez_HFD_DeInit() != 0)
        return failed("Ez_HFD_DeInit");
    if (Ez_Md_DeInit() != 0)
        return failed("Ez_Md_DeInit");
    if (Ez_Pnv_DeInit() != 0)
        return failed("Ez_Pnv_DeInit");
    if (SAMPLE_NNA_SmartFrame_Stop(0, 1) != 0 || SAMPLE_NNA_SmartFrame_Stop(0, 2) != 0)
        return failed("SAMPLE_NNA_SmartFrame_Stop");
    // Its result is not looked at, so audio cannot end the sequence early.
    Audio_DeInit();
    if (Ez_Video_Deinit(video) != 0)
        return failed("Ez_Video_Deinit");
    if (MID_STREAM_UNInit() != 0)
        return failed("MID_STREAM_UNInit");
    return 0;
}
