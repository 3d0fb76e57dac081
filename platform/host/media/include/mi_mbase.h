// Platform base library: initialisation, time stamps and the SDK log.
#pragma once
#include "ei_type.h"

#ifdef __cplusplus
extern "C" {
#endif

EI_S32 EI_MI_MBASE_Init(EI_VOID);
EI_S32 EI_MI_MBASE_Exit(EI_VOID);
// Microseconds on the monotonic clock; the time base of every frame's PTS.
EI_S32 EI_MI_MBASE_GetCurPTS(EI_U64 *pu64CurPts);
// SDK-style log line (level 0 error .. 4 debug) to standard error.
EI_VOID EI_MI_MBASE_LOG(EI_S32 level, const EI_CHAR *fmt, ...) __attribute__((format(printf, 2, 3)));

#define EI_LOG_ERR 0
#define EI_LOG_WARN 1
#define EI_LOG_INFO 2
#define EI_LOG_DEBUG 4

#ifdef __cplusplus
}
#endif
