#include "libSDCardRecordMp4.h"

#include <algorithm>

#include "app_log.h"

namespace {
RecordAddReaderFn g_addReader = nullptr;
RecordGetFrameFn g_getFrame = nullptr;
SDCardExecCmdFn g_execCmd = nullptr;
RecordCardFormatFn g_cardFormat = nullptr;
RecordCardInfoFn g_cardInfo = nullptr;
RecordInitParam g_param{};
int g_recordFlag = 0;
int g_recordType = 0;
} // namespace

int Record_SetCallBackMPP(RecordAddReaderFn addReader, RecordGetFrameFn getFrame, SDCardExecCmdFn execCmd)
{
    g_addReader = addReader;
    g_getFrame = getFrame;
    g_execCmd = execCmd;
    return 1;
}

int Record_SetCallBackSDCard(RecordCardFormatFn cardFormat, RecordCardInfoFn cardInfo)
{
    g_cardFormat = cardFormat;
    g_cardInfo = cardInfo;
    return 1;
}

// MP4 writing is not part of this build yet: the block is kept, no threads run.
int Record_ParamInit(const RecordInitParam *param)
{
    APP_LOG_INFO("SDCardRecordLibVer:V1.0.0");
    g_param = *param;
    g_param.autoDeleteMB = std::max<uint32_t>(g_param.autoDeleteMB, 300);
    APP_LOG_INFO("MP4 recorder: not in this build; stream %u %ux%u@%u %s kept", g_param.streamType,
                 g_param.videoWidth, g_param.videoHeight, g_param.videoFramerate, g_param.codec);
    return 1;
}

int Record_StopRecord()
{
    g_recordFlag = 0;
    return 1;
}

int Record_SetRecordType(int type)
{
    APP_LOG_INFO("Record_SetRecordType Cmd=%d<<<<", type);
    g_recordType = type;
    if (type != 1)
        g_recordFlag = 0;
    return 0;
}
