/*
 * Answers the detector start, stop and teardown calls with a log line and 0. It ignores the
 * settings passed in and keeps no state, so the calls may come in any order.
 */
#include "nna_services.h"

#include "app_log.h"

int NN_Deinit(VideoCfg *, AlarmCfg *)
{
    APP_LOG_INFO("NN_Deinit: no detectors yet\n");
    return 0;
}

int SAMPLE_NNA_SmartFrame_Start(int dev, int ch)
{
    APP_LOG_INFO("SAMPLE_NNA_SmartFrame_Start dev %d ch %d: no detectors yet\n", dev, ch);
    return 0;
}

int SAMPLE_NNA_SmartFrame_Stop(int dev, int ch)
{
    APP_LOG_INFO("SAMPLE_NNA_SmartFrame_Stop dev %d ch %d\n", dev, ch);
    return 0;
}

int Ez_HFD_DeInit(void)
{
    APP_LOG_INFO("Ez_HFD_DeInit\n");
    return 0;
}

int Ez_Md_DeInit(void)
{
    APP_LOG_INFO("Ez_Md_DeInit\n");
    return 0;
}

int Ez_Pnv_DeInit(void)
{
    APP_LOG_INFO("Ez_Pnv_DeInit\n");
    return 0;
}
