#include "Cloud.h"

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "TS_Write.h"
#include "app_log.h"
#include "aws_put_hls.h"
#include "mid_utils.h"

// The clip recorder that reads frames is not in this build yet.
int Orv_TsGetOneFrame(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs)
{
    return -1;
}

int Orv_TsRecInit()
{
    TsRecInitParam param{};
    param.cloudEnable = &runSystemCfg.CloudAlexa.CloudEnable;
    param.videoCodec = runVideoCfg.MainStream.CompressionType == 265 ? 265 : 96;
    param.minusOne = -1;
    param.getFrame = Orv_TsGetOneFrame;
    param.execCmd = MID_UTILS_EXEC_CMD_EX;
    return TsRec_Init(&param);
}

int Orv_AwsCloudInit()
{
    return Aws_CloudInit(&runSystemCfg.CloudAlexa.CloudEnable, &runSystemCfg.Timezone.TimeZone,
                         runSystemCfg.CloudAlexa.CloudTokenUrl, runSystemCfg.CloudAlexa.CloudPostUrl);
}
