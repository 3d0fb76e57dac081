// Adaptive stream level of the server side: from the fill of a channel's send
// buffers and the bytes it sent lately, a level from 0 (best) to 4 (most
// reduced) and a clean-buffer flag for the frame sender to return to the
// application. Times are wall-clock milliseconds truncated to 32 bits;
// differences are taken unsigned.
#pragma once
#include <cstdint>

struct AslConfig {
    int32_t enable;           // 0 off (default)
    uint32_t clean_cond_ms;   // clean-buffer condition window
    uint32_t clean_percent;   // send-buffer fill that asks for a clean
    uint32_t hold_ms;         // least time between a change and a lowering
    uint32_t good_ms;         // good time needed before lowering
    uint32_t growth_percent;  // queue growth (share of a second's bytes) that counts as congestion
    uint32_t level;           // 0..4
    uint32_t last_change_ms;
    uint32_t good_since_ms;
    uint8_t clean;
};

// The one-second statistics slot of 1500 ms ago.
struct AslSlot {
    uint32_t queued;  // bytes queued at its end
    uint32_t sent;    // bytes sent during it
};

int __initASLConfig(AslConfig **slot, uint32_t now_ms);  // defaults, level 4; 0 or AV_ER_OUT_OF_MEMORY
void __releaseASLConfig(AslConfig **slot);

int _avASLSetting(AslConfig *c, int enable, uint32_t clean_cond_s, uint32_t clean_percent, uint32_t hold_s,
                  uint32_t good_s, uint32_t growth_percent, uint32_t level);
int _avResetASLLevel(AslConfig *c, uint32_t level, uint32_t now_ms);
int _avGetASLLevel(AslConfig *c, uint8_t *clean);
int _avSetASLLevel(AslConfig *c, uint32_t level, uint8_t clean, uint32_t now_ms);
int _avCaluASLLevel(AslConfig *c, const AslSlot *earlier, uint32_t queued, uint32_t fill_percent,
                    uint32_t window_sent, uint32_t now_ms, uint8_t *clean);
int is_ASL_enabled(const AslConfig *c);
int _avGetASLCleanBufCondSec(const AslConfig *c);
int _avGetASLLastChangeTimeMs(const AslConfig *c);
int _avGetASLGoodQualityTimeMs(const AslConfig *c);
int _can_use_ASL(int server, int resend, int *err);
