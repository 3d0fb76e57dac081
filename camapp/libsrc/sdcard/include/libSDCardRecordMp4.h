// SD-card MP4 recorder: continuous and alarm segments of one stream.
#pragma once
#include <cstdint>

#include "libSDCardManage.h"

// The recorder's start-up block.
struct RecordInitParam {
    uint32_t recordEnable;
    uint32_t recordMode;       // 0 off, 1 continuous, 2 alarm
    uint32_t normalSegSec;     // continuous segment length
    uint32_t alarmSegSec;      // alarm segment length
    uint32_t one;              // always 1
    uint32_t spare1;
    uint32_t autoDeleteMB;     // raised to at least 300
    uint32_t keyInterval;
    uint32_t audioSampleRate;
    uint32_t audioBits;
    uint32_t audioChannels;
    uint32_t audioSix;         // 6
    uint32_t audio128;         // 128
    uint32_t videoHeight;
    uint32_t videoWidth;
    uint32_t videoFramerate;
    char codec[8];             // "H264" or "H265"
    uint32_t streamType;       // 0 main, 1 sub
    uint32_t spare2;
};

using RecordAddReaderFn = int (*)(int stream, void **handle);
using RecordGetFrameFn = int (*)(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type,
                                 uint64_t *pts);
using RecordCardFormatFn = int (*)(void *arg, int len);
using RecordCardInfoFn = int (*)(SDCardInfo *out);

int Record_SetCallBackMPP(RecordAddReaderFn addReader, RecordGetFrameFn getFrame, SDCardExecCmdFn execCmd);
int Record_SetCallBackSDCard(RecordCardFormatFn cardFormat, RecordCardInfoFn cardInfo);
// Copies the block and starts the recorder; 1, or 0 when it cannot start.
int Record_ParamInit(const RecordInitParam *param);
int Record_StopRecord();
int Record_SetRecordType(int type);
