// Cloud alarm-clip recorder: MPEG-2 TS segments of the main stream under
// "/data/cloud/alarm/hls", uploaded when an alarm opens a clip.
#pragma once
#include <cstdint>

using TsGetFrameFn = int (*)(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs);
using TsExecCmdFn = int (*)(const char *cmd, const char *pattern, int *found);

// The start-up block of TsRec_Init.
struct TsRecInitParam {
    int *cloudEnable;     // the system configuration's CloudEnable
    int spare1;
    int videoCodec;       // 265 H.265, 96 H.264
    int minusOne;         // -1
    int spare2;
    TsGetFrameFn getFrame;
    TsExecCmdFn execCmd;
};

// 1 thread already running, 0 started (or a null block), -1 thread not created.
int TsRec_Init(const TsRecInitParam *param);
