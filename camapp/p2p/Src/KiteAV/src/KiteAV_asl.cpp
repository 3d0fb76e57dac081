/*
 * Picks a quality level from 0 to 4 from how a send queue fills, a higher level answering a worse
 * backlog. __initASLConfig creates the config, _avASLSetting tunes it, and two calls then drive
 * it: _avCaluASLLevel proposes a level and a clean flag, and _avSetASLLevel stores them. The
 * proposal leaves the stored level alone, so the caller has to pass it on. A raise takes effect at
 * once, while a step down waits out a good period and a hold time.
 */
#include "KiteAV_asl.h"

#include "kiteav_errors.h"

#include <cstdlib>

namespace {

constexpr uint32_t kMaxLevel = 4;

// Also serves to switch the feature off, so disabling drops the caller's tuning and returns to
// level 4. The timestamps are left untouched.
void SetDefaults(AslConfig *c)
{
    c->enable = 0;
    c->clean_cond_ms = 3000;
    c->clean_percent = 50;
    c->hold_ms = 5000;
    c->good_ms = 3000;
    c->growth_percent = 50;
    c->level = kMaxLevel;
}

void TakeLevel(AslConfig *c, uint32_t level, uint32_t now_ms)
{
    c->level = level;
    c->last_change_ms = now_ms;
    // A new level restarts the good period too, so the next step down needs another good_ms of
    // calm.
    c->good_since_ms = now_ms;
}

}  // namespace

int __initASLConfig(AslConfig **slot, uint32_t now_ms)
{
    if (!slot)
        return AV_ER_BAD_ARGUMENT;
    auto *c = static_cast<AslConfig *>(calloc(1, sizeof(AslConfig)));
    if (!c)
        return AV_ER_OUT_OF_MEMORY;
    SetDefaults(c);
    c->last_change_ms = c->good_since_ms = now_ms;
    *slot = c;
    return 0;
}

void __releaseASLConfig(AslConfig **slot)
{
    if (!slot)
        return;
    free(*slot);
    *slot = nullptr;
}

int _avASLSetting(AslConfig *c, int enable, uint32_t clean_cond_s, uint32_t clean_percent, uint32_t hold_s,
                  uint32_t good_s, uint32_t growth_percent, uint32_t level)
{
    // The ranges are checked before enable is looked at, so a call that only switches off must
    // still pass valid values.
    if (!c || clean_cond_s < 3 || clean_cond_s > 9 || clean_percent < 50 || clean_percent > 100 || hold_s < 5 ||
        good_s < 3 || growth_percent < 1 || growth_percent > 100 || level > kMaxLevel)
        return AV_ER_BAD_ARGUMENT;
    if (enable) {
        c->enable = enable;
        c->clean_cond_ms = clean_cond_s * 1000;
        c->clean_percent = clean_percent;
        c->hold_ms = hold_s * 1000;
        c->good_ms = good_s * 1000;
        c->growth_percent = growth_percent;
        c->level = level;
    } else {
        SetDefaults(c);
    }
    c->clean = 0;
    return 0;
}

int _avResetASLLevel(AslConfig *c, uint32_t level, uint32_t now_ms)
{
    if (!c || !c->enable || level > kMaxLevel)
        return AV_ER_BAD_ARGUMENT;
    TakeLevel(c, level, now_ms);
    c->clean = 0;
    return 0;
}

int _avGetASLLevel(AslConfig *c, uint8_t *clean)
{
    if (!c || !c->enable)
        return AV_ER_BAD_ARGUMENT;
    if (clean)
        *clean = c->clean;
    return int(c->level);
}

int _avSetASLLevel(AslConfig *c, uint32_t level, uint8_t clean, uint32_t now_ms)
{
    if (!c || !c->enable || level > kMaxLevel)
        return AV_ER_BAD_ARGUMENT;
    // Up at once, down only when hold_ms has passed since the last change. A refused step down
    // still returns 0 and stores clean. The unsigned subtraction stays right when the millisecond
    // clock wraps.
    if (level > c->level || (level < c->level && now_ms - c->last_change_ms >= c->hold_ms))
        TakeLevel(c, level, now_ms);
    c->clean = clean;
    return 0;
}

int _avCaluASLLevel(AslConfig *c, const AslSlot *earlier, uint32_t queued, uint32_t fill_percent,
                    uint32_t window_sent, uint32_t now_ms, uint8_t *clean)
{
    if (!c || !earlier || !clean)
        return AV_ER_BAD_ARGUMENT;
    *clean = 0;
    const int level = int(c->level);
    if (fill_percent >= c->clean_percent) {
        *clean = 1;
        c->good_since_ms = now_ms;
        return int(kMaxLevel);
    }
    const uint32_t e = earlier->queued, s = earlier->sent;
    const bool grown = e != 0 && e < queued;
    int candidate = level - 1;
    if (grown) {
        // With 100 sent, growth_percent 50 and a queue going from 100 to 160, the growth of 60
        // passes the 50 needed, so level 2 becomes 3.
        if (queued >= s && uint64_t(queued - e) >= uint64_t(s) * c->growth_percent / 100) {
            c->good_since_ms = now_ms;
            candidate = level >= 3 ? int(kMaxLevel) : level + 1;
        } else if (queued >= s || now_ms - c->good_since_ms < c->good_ms) {
            candidate = level;
        } else {
            candidate = level > 0 ? level - 1 : 0;
        }
        // A queue as large as all that the window sent overrides the step chosen above.
        if (window_sent != 0 && queued >= window_sent) {
            *clean = 1;
            c->good_since_ms = now_ms;
            return int(kMaxLevel);
        }
    } else {
        // An unchanged, shrinking or previously empty queue counts as good.
        if (now_ms - c->good_since_ms < c->good_ms)
            return level;
        if (level == 0)
            return 0;
    }
    if (candidate == level)
        return level;
    if (candidate < level && now_ms - c->last_change_ms < c->hold_ms)
        return level;
    return candidate;
}

int is_ASL_enabled(const AslConfig *c) { return c && c->enable ? 1 : 0; }

int _avGetASLCleanBufCondSec(const AslConfig *c)
{
    return c && c->enable ? int(c->clean_cond_ms / 1000) : AV_ER_BAD_ARGUMENT;
}

int _avGetASLLastChangeTimeMs(const AslConfig *c)
{
    return c && c->enable ? int(c->last_change_ms) : AV_ER_BAD_ARGUMENT;
}

int _avGetASLGoodQualityTimeMs(const AslConfig *c)
{
    return c && c->enable ? int(c->good_since_ms) : AV_ER_BAD_ARGUMENT;
}

int _can_use_ASL(int server, int resend, int *err)
{
    if (server && resend)
        return 1;
    // err is written only on refusal: a client gets the missing opcode error, a server without
    // resend a bad argument.
    if (err)
        *err = server ? AV_ER_BAD_ARGUMENT : AV_ER_PEER_LACKS_OPCODE;
    return 0;
}
