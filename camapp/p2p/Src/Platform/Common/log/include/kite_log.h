// Rotating log files of the P2P stack, one channel per stack component.
#pragma once
#include <cstdint>

enum KiteLogChannelId {
    KITE_LOG_KCL = 0,
    KITE_LOG_AVLIB = 1,
    KITE_LOG_P2PTUNNEL = 2,
    KITE_LOG_RDT = 3,
    KITE_LOG_RIRURI = 4,
    KITE_LOG_GLOBAL = 5,
    KITE_LOG_KITERTC = 6,
    KITE_LOG_CHANNELS = 7,
};
enum KiteLogLevel { KITE_LOG_V = 0, KITE_LOG_D = 1, KITE_LOG_I = 2, KITE_LOG_W = 3, KITE_LOG_E = 4 };

struct KiteLogAttr {
    const char *path;  // null switches the channel off
    int level;         // 0..5: lines below it are dropped
    int maxSize;       // bytes, 0 = no rotation
    int maxCount;      // files kept: base name and name.1 .. name.(N-1)
};

// -> the channel (created once); channels above 6 are ignored.
int KITE_LOG_Init(int channel);
// -> 0, or -46 for a level above 5 or a negative size or count.
int KITE_LOG_SetAttr(int channel, KiteLogAttr attr);
// Level 0, 2 files, the given size (negative -> 0).
void KITE_LOG_SetPath(int channel, const char *path, int maxSize);
void KITE_LOG_MSG(int channel, const char *tag, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void KITE_LOG_Deinit(int channel);

// Channel 0 (connection layer).
void KCL_Set_Log_Path(const char *path, int maxSize);
int KCL_Set_Log_Attr(KiteLogAttr attr);
// Channel 5; -1002 instead of -46.
int KITE_Set_Log_Attr(KiteLogAttr attr);
