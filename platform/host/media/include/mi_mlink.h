// Links between module channels: scaler -> encoder, decoder -> output.
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

// Names one end of a link as module, device and channel; the calls below join or part two such
// ends, source first, destination second.
typedef struct {
    MOD_ID_E enModId;
    EI_S32 s32DevId;
    EI_S32 s32ChnId;
} MDP_CHN_S;

EI_S32 EI_MI_MLINK_Init(EI_VOID);
EI_S32 EI_MI_MLINK_Exit(EI_VOID);
EI_S32 EI_MI_MLINK_Link(const MDP_CHN_S *pstSrc, const MDP_CHN_S *pstDst);
EI_S32 EI_MI_MLINK_UnLink(const MDP_CHN_S *pstSrc, const MDP_CHN_S *pstDst);

#ifdef __cplusplus
}
#endif
