/*
 * Hands the clip recorder and the cloud uploader their settings and supplies the recorder's frames
 * through a callback. Orv_TsRecInit registers Orv_TsGetOneFrame and rearms the key-frame wait in
 * g_TsFrameSet, which the first key frame read then ends.
 */
#include "Cloud.h"

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "app_log.h"
#include "aws_put_hls.h"
#include "ez_video.h"
#include "hi_buf.h"
#include "mid_utils.h"
#include "ts_record.h"

namespace {

// The clip recorder's reader of the main stream, kept for the process's life.
struct TsFrameSet {
    void *reader = nullptr;
    bool waitKey = true;
    int policy = POSITION_POLICY_LAST_IFRAME;
};

TsFrameSet g_TsFrameSet;

} // namespace

int Orv_TsGetOneFrame(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs)
{
    // Added on the first call; a failure leaves the reader null, so the next call tries again.
    if (g_TsFrameSet.reader == nullptr) {
        int ret = MID_STREAM_Add_Reader(VS_STREAM_MAIN, &g_TsFrameSet.reader);
        if (ret != 0) {
            APP_LOG_INFO("Read buf id error ret =%d,readbufid=%p!", ret, g_TsFrameSet.reader);
            g_TsFrameSet.reader = nullptr;
            return -1;
        }
    }
    int ret = MID_STREAM_Copy_OneFrame(g_TsFrameSet.reader, g_TsFrameSet.policy, 0, data, len, type, ptsMs);
    if (ret != 0) {
        APP_LOG_DEBUG("%s: MID_STREAM_Get_OneFrame_PreN 2 failed with %#x!", __func__, ret);
        return -2;
    }
    // Until a key frame comes, other frames are refused with -3 although the outputs are already
    // filled, so the return value decides.
    if (g_TsFrameSet.waitKey) {
        if (*type != VS_FRAME_I) {
            MID_MPP_Venc_RequestIDR(VS_STREAM_MAIN, 1);
            return -3;
        }
        g_TsFrameSet.waitKey = false;
        g_TsFrameSet.policy = POSITION_POLICY_CURRENT;
    }
    return 0;
}

int Orv_TsRecInit()
{
    // A repeated init waits for a key frame again but keeps the existing reader.
    g_TsFrameSet.waitKey = true;
    g_TsFrameSet.policy = POSITION_POLICY_LAST_IFRAME;
    TsRecInitParam param{};
    param.cloudEnable = &runSystemCfg.CloudAlexa.CloudEnable;
    // Any setting other than 265 is passed as 96, for example 264.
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
