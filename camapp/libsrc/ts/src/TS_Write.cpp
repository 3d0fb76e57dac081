#include "TS_Write.h"

#include "app_log.h"

// TS segment recording is not part of this build yet: the block is checked
// and logged, no thread runs.
int TsRec_Init(const TsRecInitParam *param)
{
    if (param == nullptr || param->getFrame == nullptr || param->execCmd == nullptr) {
        APP_LOG_ERROR("Function address is NULL Error!");
        return 0;
    }
    APP_LOG_INFO("cloud clip recorder: not in this build; codec %d, cloud %s", param->videoCodec == 265 ? 265 : 96,
                 param->cloudEnable != nullptr && *param->cloudEnable ? "on" : "off");
    return 0;
}
