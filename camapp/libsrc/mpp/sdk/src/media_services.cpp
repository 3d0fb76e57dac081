/*
 * Each step reports success with 0, without using its arguments or touching the video pipeline.
 */
#include "media_services.h"

#include "app_log.h"

int DrawBoxSvcInit(void)
{
    APP_LOG_INFO("DrawBoxSvcInit: box overlay not built yet\n");
    return 0;
}

int cover_init(VideoCfg *)
{
    APP_LOG_INFO("cover_init: privacy covers not built yet\n");
    return 0;
}

int cover_deinit(void) { return 0; }
