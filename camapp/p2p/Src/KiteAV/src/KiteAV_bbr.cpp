// BBR congestion control, its sample recorder, the windowed min/max filter
// and the pacing sender of a new-dialect AV channel.
#include "KiteAV_bbr.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "kite_platform.h"
#include "scoped_lock.h"

namespace {

constexpr uint32_t kMinCwnd = 10 * BBR_MSS;
constexpr uint32_t kInitCwnd = 15 * BBR_MSS;
// Pacing gains in 1/256: 320 probes at 1.25 times the bandwidth estimate, 192 drains at 0.75 and
// 256 cruises at the estimate.
constexpr uint32_t kCycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};
constexpr uint32_t kFullBwGain = 320; // 25 % growth
constexpr uint32_t kFullBwRounds = 3;
constexpr uint32_t kLtMinRounds = 4;
constexpr uint32_t kLtMaxRounds = 16;
// In 1/256 of the delivered bytes, so 50 is about 20 % loss. kLtCloseRatio uses the same scale: 32
// is 12.5 %.
constexpr uint32_t kLtLossRatio = 50;
constexpr uint64_t kLtMinIntervalUs = 999999;
constexpr uint32_t kLtCloseRatio = 32;
constexpr uint32_t kLtCloseBytesPerSec = 500;
constexpr uint32_t kLtUseRounds = 48;
constexpr uint32_t kLostPerMissing = 1024;

// Compares packet numbers across the 16-bit wrap: 0xFFFE against 2 gives 0xFFFC, which is -4, so
// 0xFFFE comes before. This holds while the two are less than 32768 apart.
bool before16(uint32_t a, uint32_t b) { return int16_t(uint16_t(a - b)) < 0; }
bool atOrAfter16(uint32_t a, uint32_t b) { return !before16(a, b); }

// A packet number is split into the FIFO's two keys: 0x1237 is filed under frame number 0x1230 at
// position 7.
uint32_t group(uint32_t n) { return n & 0xFFF0; }
uint16_t slot(uint32_t n) { return uint16_t(n & 0xF); }

// Bandwidths are kept as bytes per microsecond times 2^20, so 1048576 stands for 1000000 bytes per
// second.
uint32_t toBytesPerSecond(uint64_t bw) { return uint32_t(std::min<uint64_t>((bw * 1000000) >> 20, UINT32_MAX)); }

// Bytes for a bandwidth over min_rtt at a gain, rounded up to an even count.
// Worked in 128 bits: a peer's stamps can make the RTT and bandwidth large.
uint32_t bdp(const BbrState *s, uint64_t bw, uint32_t gain)
{
    // A bandwidth of 1048576 (1 byte per microsecond), a min_rtt of 50000 us and a gain of 256
    // give 50000 bytes. The result is 0 until an RTT has been measured.
    unsigned __int128 x = ((unsigned __int128)bw * s->min_rtt * gain) >> 8;
    x = (x + 0xFFFFF) >> 20;
    x = (x + 1) & ~(unsigned __int128)1;
    return x > UINT32_MAX ? UINT32_MAX : uint32_t(x);
}

// Unlocks on scope exit, which covers the early return in OnACK.
struct Hold {
    explicit Hold(BbrState *s) : m(&s->lock) { pthread_mutex_lock(m); }
    ~Hold() { pthread_mutex_unlock(m); }
    pthread_mutex_t *m;
};

void clearLongTerm(BbrState *s)
{
    s->lt_start_delivered = s->delivered;
    s->lt_start_stamp = s->delivered_stamp;
    s->lt_start_lost = s->lostbytes;
    s->ltbw = 0;
    s->useltbw = 0;
    s->lt_sampling = 0;
    s->lt_rounds = 0;
}

// Unlike clearLongTerm, keeps ltbw and lt_sampling, so the next interval can be compared with the
// one just finished.
void startLongTermInterval(BbrState *s)
{
    s->lt_start_delivered = s->delivered;
    s->lt_start_stamp = s->delivered_stamp;
    s->lt_start_lost = s->lostbytes;
    s->lt_rounds = 0;
}

void probeBwAtRandomPhase(BbrState *s, uint64_t stamp)
{
    s->mode = BBR_PROBE_BW;
    s->pacing_gain = BBR_GAIN_UNIT;
    s->cwnd_gain = BBR_CWND_GAIN;
    int r = kite_platform_rand() % 8;
    // The mask keeps the index within the eight phases: r = 7 wraps to phase 0.
    s->cycle_idx = uint32_t(r + 1) & 7;
    s->cycle_stamp = stamp;
    s->pacing_gain = kCycle[s->cycle_idx];
}

// Sets the rate in bytes per second: a bandwidth of 1048576 at gain 320 gives 1250000. It never
// drops below ten packets a second, and during startup it can only rise, so a weak early sample
// does not slow the ramp.
void updatePacingRate(BbrState *s)
{
    uint64_t rate = ((uint64_t(GetBw(s)) * s->pacing_gain) >> 8) * 1000000 >> 20;
    rate = std::max<uint64_t>(std::min<uint64_t>(rate, UINT32_MAX), 10 * s->mss);
    if (s->mode != BBR_STARTUP || rate > s->lastpacingrate)
        s->lastpacingrate = uint32_t(rate);
}

// Grows the window by the bytes just acknowledged. Once the pipe is known to be full, target caps
// it; before that it grows while below target, or while under ten packets have been delivered and
// target means little. The floor of ten packets comes last but for PROBE_RTT, where ten packets is
// also the ceiling.
void updateCwnd(BbrState *s)
{
    uint64_t w = s->lastcwnd;
    if (s->restore_cwnd) {
        // One-shot flag from endProbeRtt that brings back the window held before PROBE_RTT shrank
        // it.
        s->restore_cwnd = 0;
        w = std::max<uint64_t>(w, s->prior_cwnd);
    }
    uint64_t target = bdp(s, GetBw(s), s->cwnd_gain);
    uint64_t acked = s->last_acked.bytes;
    if (s->fullbwcnt >= kFullBwRounds)
        w = std::min(w + acked, target);
    else if (w < target || s->delivered < 10 * uint64_t(s->mss))
        w += acked;
    w = std::max<uint64_t>(w, 10 * uint64_t(s->mss));
    if (s->mode == BBR_PROBE_RTT)
        w = std::min<uint64_t>(w, 10 * uint64_t(s->mss));
    s->lastcwnd = uint32_t(std::min<uint64_t>(w, UINT32_MAX));
}

// Looks for a link that holds the flow to a steady rate by dropping packets. Two lossy intervals
// in a row with nearly the same bandwidth switch GetBw to their average, and the normal probing
// stops. After 48 rounds in PROBE_BW that rate is dropped and probing resumes, in case the limit
// has gone.
void longTermSampling(BbrState *s, const BbrSample &sample)
{
    if (s->useltbw) {
        if (s->mode == BBR_PROBE_BW && s->round_start && ++s->lt_rounds >= kLtUseRounds) {
            clearLongTerm(s);
            probeBwAtRandomPhase(s, sample.delivered_stamp);
        }
        return;
    }
    if (!s->lt_sampling) {
        startLongTermInterval(s);
        s->lt_sampling = 1;
    }
    // A sender short of data says nothing about the link's limit, so the whole measurement starts
    // afresh.
    if (sample.app_limited) {
        clearLongTerm(s);
        return;
    }
    if (s->round_start)
        s->lt_rounds++;
    if (s->lt_rounds < kLtMinRounds)
        return;
    if (s->lt_rounds > kLtMaxRounds) {
        clearLongTerm(s);
        return;
    }
    uint64_t d = s->delivered - s->lt_start_delivered;
    uint64_t l = s->lostbytes - s->lt_start_lost;
    // For 100000 delivered bytes the loss must reach 19532. With less, the interval stays open and
    // is tested again on a later ACK, up to 16 rounds.
    if (d == 0 || l * 256 < d * kLtLossRatio)
        return;
    // Keeps the subtraction below from wrapping and the later division from having a zero divisor.
    if (s->delivered_stamp <= s->lt_start_stamp)
        return;
    uint64_t t = s->delivered_stamp - s->lt_start_stamp;
    if (t <= kLtMinIntervalUs) {
        clearLongTerm(s);
        return;
    }
    uint64_t bw = std::min<uint64_t>((d << 20) / t, UINT32_MAX);
    if (s->ltbw != 0) {
        uint64_t diff = bw > s->ltbw ? bw - s->ltbw : s->ltbw - bw;
        // Intervals at 1000000 and 1100000 bytes per second differ by 10 %, within the 12.5 %
        // allowed, and settle on 1050000. The absolute limit of 500 bytes per second lets very
        // slow links match too.
        if (diff * 256 <= uint64_t(s->ltbw) * kLtCloseRatio || toBytesPerSecond(diff) <= kLtCloseBytesPerSec) {
            s->ltbw = uint32_t((bw + s->ltbw) / 2);
            s->useltbw = 1;
            s->pacing_gain = BBR_GAIN_UNIT;
            s->lt_rounds = 0;
            return;
        }
    }
    // First interval, or one too far from the last: it becomes the value the next interval is
    // compared with.
    s->ltbw = uint32_t(bw);
    startLongTermInterval(s);
}

// Renewing the stamp makes min_rtt count as fresh for another window. A connection that had not
// yet filled the pipe goes back to startup instead of cruising on a low estimate.
void endProbeRtt(BbrState *s, uint64_t now, uint64_t stamp)
{
    s->minrtt_stamp = now;
    s->restore_cwnd = 1;
    if (s->fullbwcnt < kFullBwRounds) {
        s->mode = BBR_STARTUP;
        s->pacing_gain = s->cwnd_gain = BBR_HIGH_GAIN;
    } else {
        probeBwAtRandomPhase(s, stamp);
    }
}

void initialValues(BbrState *s)
{
    // Clears only what is declared ahead of recorder, so the recorder survives. The lock must not
    // be in that range either, since ResetBBR holds it here. mode is not set below and takes the
    // value zero.
    memset(static_cast<void *>(s), 0, offsetof(BbrState, recorder));
    s->mss = BBR_MSS;
    s->pacing_gain = s->cwnd_gain = BBR_HIGH_GAIN;
    s->restart_hold = 1;
    minmax_reset(&s->max_bw, 0, 0);
    updatePacingRate(s);
}

} // namespace

uint64_t GetTimeInMicroSecond()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// ---- min/max filter -----------------------------------------------------------------

uint32_t minmax_get(const MinMax *m) { return m->s[0].v; }

uint32_t minmax_reset(MinMax *m, uint32_t t, uint32_t v)
{
    // s[0] is the best value, s[1] and s[2] are later runners-up. Equal time stamps mean that no
    // separate runner-up has been found yet.
    m->s[0] = m->s[1] = m->s[2] = {t, v};
    return v;
}

namespace {

// Keeps the three samples spread over the window as the best one ages.
uint32_t subwinUpdate(MinMax *m, uint32_t win, MinMaxSample val)
{
    // When the best value leaves the window the runners-up move up, twice if the next one is too
    // old as well. With a window of 10, a best value older than 2 gets a fresh second choice, and
    // one older than 5 a fresh third, so a replacement is at hand on expiry.
    uint32_t dt = val.t - m->s[0].t;
    if (dt > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = val;
        if (val.t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        m->s[2] = m->s[1] = val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = val;
    }
    return m->s[0].v;
}

} // namespace

uint32_t minmax_running_max(MinMax *m, uint32_t win, uint32_t t, uint32_t v)
{
    MinMaxSample val{t, v};
    // A new maximum makes the older samples pointless, and if even the youngest is outside the
    // window none can be used. Equal values also reset, which renews the time stamp.
    if (val.v >= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, v);
    if (val.v >= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v >= m->s[2].v)
        m->s[2] = val;
    return subwinUpdate(m, win, val);
}

// Mirror of minmax_running_max with the comparisons turned round; the ageing in subwinUpdate is
// shared.
uint32_t minmax_running_min(MinMax *m, uint32_t win, uint32_t t, uint32_t v)
{
    MinMaxSample val{t, v};
    if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, v);
    if (val.v <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v <= m->s[2].v)
        m->s[2] = val;
    return subwinUpdate(m, win, val);
}

// ---- sample recorder ------------------------------------------------------------------

void InitSampleInfo(BbrSample *sample) { *sample = BbrSample{}; }

int InitSampleRecorder(KiteBlockFifo **recorder)
{
    *recorder = kite_block_FifoNew(KITE_FIFO_ORDERED | KITE_FIFO_KEY16);
    return *recorder ? 0 : -1;
}

void ResetSampleRecorder(KiteBlockFifo *recorder) { kite_block_FifoEmpty(recorder); }

void DeinitSampleRecorder(KiteBlockFifo **recorder)
{
    kite_block_FifoRelease(*recorder);
    *recorder = nullptr;
}

int SampleRecorder_Add(KiteBlockFifo *recorder, const BbrSample *sample)
{
    // Packet numbers come round again after 65536, so an old entry under the same number is
    // removed first to keep its bytes from being counted twice.
    kite_block_Release(kite_block_FifoGetByFrmNoPos(recorder, group(sample->pkt_no), slot(sample->pkt_no)));
    KiteBlock *b = kite_block_Alloc(sample, sizeof *sample, nullptr, 0);
    if (!b)
        return -1;
    b->frm_no = group(sample->pkt_no);
    b->pos = slot(sample->pkt_no);
    b->length = sample->bytes; // the FIFO's size is then the bytes in flight
    if (kite_block_FifoPut(recorder, b) == 0) {
        kite_block_Release(b);
        return -1;
    }
    return 0;
}

// Marks a resent packet by a zero send_time, because an ACK cannot tell which copy arrived and an
// RTT taken from it would be a guess. The entry stays queued and its bytes stay in flight.
int SampleRecorder_Update(KiteBlockFifo *recorder, uint32_t pktNo)
{
    KiteBlock *b = kite_block_FifoSeekByFrmNoPos(recorder, group(pktNo), slot(pktNo));
    if (!b)
        return -1;
    BbrSample s;
    memcpy(&s, b->data, sizeof s);
    s.send_time = 0;
    memcpy(b->data, &s, sizeof s);
    return 0;
}

// Takes the acknowledged packets out of the recorder and returns their bytes. Acknowledged means
// everything before base, plus base to highest without the missing ones. missing holds ascending
// offsets from base: with base 100, highest 105 and missing 2 and 3, packets 100, 101, 104 and 105
// are taken.
uint32_t SampleRecorder_Pop(KiteBlockFifo *recorder, uint32_t base, uint32_t highest, uint32_t missingCount,
                            const uint16_t *missing, BbrSample *sample)
{
    InitSampleInfo(sample);
    uint64_t counted = 0;
    if (KiteBlock *oldest = kite_block_FifoGet(recorder)) {
        BbrSample s;
        memcpy(&s, oldest->data, sizeof s);
        // The oldest entry is the fallback sample if it is at or before base; otherwise it goes
        // back into the queue.
        if (before16(s.pkt_no, base + 1)) {
            *sample = s;
            counted += oldest->length;
            kite_block_Release(oldest);
        } else if (kite_block_FifoPut(recorder, oldest) == 0) {
            kite_block_Release(oldest);
        }
    }
    // Works on whole groups of 16: with base 0x1235 it is given 0x1230 as the limit.
    int freed = kite_block_FifoRemoveAllFramesLessThanUint16FrmNo(recorder, group(base));
    counted += uint32_t(freed > 0 ? freed : 0);
    uint32_t span = (highest - base) & 0xFFFF;
    uint32_t m = 0;
    for (uint32_t j = 0; j <= span; j++) {
        while (m < missingCount && missing[m] < j)
            m++;
        if (m < missingCount && missing[m] == j)
            continue;
        uint32_t n = (base + j) & 0xFFFF;
        KiteBlock *b = kite_block_FifoGetByFrmNoPos(recorder, group(n), slot(n));
        if (!b)
            continue;
        BbrSample s;
        memcpy(&s, b->data, sizeof s);
        counted += b->length;
        // The most recently sent packet becomes the sample, since it gives the freshest RTT and
        // rate. A resent one, with send_time 0, cannot replace a sample that has a time.
        if (s.send_time >= sample->send_time)
            *sample = s;
        kite_block_Release(b);
    }
    // From here bytes is the total acknowledged, not the size of the chosen packet; updateCwnd
    // relies on that through last_acked.
    sample->bytes = uint32_t(std::min<uint64_t>(counted, UINT32_MAX));
    return sample->bytes;
}

uint32_t SampleRecorder_GetCount(KiteBlockFifo *recorder) { return kite_block_FifoCount(recorder); }
uint32_t SampleRecorder_GetSize(KiteBlockFifo *recorder) { return kite_block_FifoSize(recorder); }
int SampleRecorder_ClearTimeOut(KiteBlockFifo *) { return 0; }

// ---- BBR ----------------------------------------------------------------------------

int InitBBR(BbrState *s)
{
    InitRecursiveMutex(&s->lock);
    // On failure the mutex is already destroyed, so DeinitBBR must not be called.
    if (InitSampleRecorder(&s->recorder) != 0) {
        pthread_mutex_destroy(&s->lock);
        return -1;
    }
    initialValues(s);
    // ResetBBR does not use this starting window but takes the one updateCwnd works out.
    s->lastcwnd = kInitCwnd;
    return 0;
}

void ResetBBR(BbrState *s)
{
    Hold hold(s);
    ResetSampleRecorder(s->recorder);
    initialValues(s);
    updateCwnd(s);
}

// Takes no lock, as the lock itself is destroyed; other threads must have stopped using the state.
void DeinitBBR(BbrState *s)
{
    DeinitSampleRecorder(&s->recorder);
    pthread_mutex_destroy(&s->lock);
}

void OnSend(BbrState *s, uint32_t pktNo, uint32_t bytes, uint64_t now)
{
    if (pktNo > 0xFFFF)
        return;
    Hold hold(s);
    // The first send starts the delivery clock, so the first samples do not carry a zero stamp.
    if (s->delivered_stamp == 0)
        s->delivered_stamp = now;
    // Sent within an application-limited stretch (before what was in flight
    // when the sender last ran out of data is delivered): its delivery rate
    // says how much the application gave, not what the link takes, so it
    // may raise the bandwidth estimate but never lower it.
    uint8_t appLimited = s->delivered <= s->applimited_mark ? 1 : 0;
    // Storing the delivered count at send time lets OnACK work out how much arrived while this
    // packet was under way.
    BbrSample r{appLimited, pktNo, bytes, now, s->delivered, s->delivered_stamp};
    SampleRecorder_Add(s->recorder, &r);
    s->last_sent = r;
}

void OnReSend(BbrState *s, uint32_t pktNo, uint64_t)
{
    if (pktNo > 0xFFFF)
        return;
    Hold hold(s);
    SampleRecorder_Update(s->recorder, pktNo);
}

// Runs the model for one ACK: take the sample, close the round, update bandwidth, then mode, then
// min_rtt, and last derive rate and window. The order matters because later steps read what
// earlier ones set. An ACK that delivers nothing new only moves delivered_stamp and returns 0.
uint32_t OnACK(BbrState *s, uint32_t base, uint32_t highest, uint64_t now, uint32_t missingCount,
               const uint16_t *missing)
{
    Hold hold(s);
    BbrSample sample;
    uint32_t acked = SampleRecorder_Pop(s->recorder, base, highest, missingCount, missing, &sample);
    s->delivered_stamp = now;
    s->delivered += acked;
    if (acked == 0)
        return 0;
    // The sizes of missing packets are not looked up; a flat 1024 bytes is charged for each one
    // reported.
    s->lostbytes += uint64_t(kLostPerMissing) * missingCount;
    s->last_acked = sample;

    s->round_start = 0;
    // A round is one trip of the window. If packet 120 was the last sent when the round opened,
    // the first sample at 120 or later ends it, and the last packet sent by now becomes the new
    // mark.
    if (atOrAfter16(sample.pkt_no, s->round_end_pkt)) {
        s->round_start = 1;
        s->rtt_cnt++;
        s->round_end_pkt = uint16_t(s->last_sent.pkt_no);
    }

    // Needs delivered, lostbytes and round_start to be up to date for this ACK.
    longTermSampling(s, sample);

    uint64_t interval = now == sample.send_time ? 500 : now - sample.send_time;
    uint64_t bw = ((s->delivered - sample.delivered) << 20) / interval;
    s->lastbw = uint32_t(std::min<uint64_t>(bw, UINT32_MAX));
    // A value too large for the filter is left out, since a clamped one would sit there as the
    // maximum for the whole window.
    if (bw <= UINT32_MAX && (bw > GetMaxBw(s) || !sample.app_limited))
        minmax_running_max(&s->max_bw, BBR_BW_ROUNDS, s->rtt_cnt, uint32_t(bw));

    // Read after the pop, so the packets just acknowledged no longer count.
    uint32_t inflight = GetInFlight(s);
    if (s->mode == BBR_PROBE_BW && !s->useltbw) {
        uint64_t elapsed = sample.delivered_stamp - s->cycle_stamp;
        bool past = elapsed > s->min_rtt;
        // A cruising phase lasts one min_rtt. The probing phase also waits until the extra data is
        // really in flight, and the draining phase may end early once the queue it had to empty is
        // gone.
        bool advance = s->pacing_gain == BBR_GAIN_UNIT  ? past
                       : s->pacing_gain > BBR_GAIN_UNIT ? past && inflight >= bdp(s, GetMaxBw(s), s->cwnd_gain)
                                                        : past || inflight <= bdp(s, GetMaxBw(s), BBR_GAIN_UNIT);
        if (advance) {
            s->cycle_idx = (s->cycle_idx + 1) & 7;
            s->cycle_stamp = sample.delivered_stamp;
            s->pacing_gain = kCycle[s->cycle_idx];
        }
    }

    // Startup ends after three rounds without 25 % growth. From a fullbw of 800000, a maximum of
    // 990000 counts as flat, while 1000000 becomes the new mark and clears the count. Samples from
    // before the application-limited mark are skipped, as they do not show what the link can take.
    if (s->fullbwcnt < kFullBwRounds && s->round_start && sample.delivered >= s->applimited_mark) {
        if (GetMaxBw(s) < uint64_t(s->fullbw) * kFullBwGain / BBR_GAIN_UNIT) {
            if (s->mode != BBR_PROBE_RTT)
                s->fullbwcnt++;
        } else {
            s->fullbw = GetMaxBw(s);
            s->fullbwcnt = 0;
        }
    }
    if (s->mode == BBR_STARTUP && s->fullbwcnt >= kFullBwRounds) {
        s->mode = BBR_DRAIN;
        s->pacing_gain = BBR_DRAIN_GAIN;
        s->cwnd_gain = BBR_HIGH_GAIN;
    }
    // Drain is over when one bandwidth-delay product is left in flight. This can happen in the
    // very ACK that entered it.
    if (s->mode == BBR_DRAIN && inflight <= bdp(s, GetMaxBw(s), BBR_GAIN_UNIT))
        probeBwAtRandomPhase(s, sample.delivered_stamp);

    bool expired = now > s->minrtt_stamp + BBR_MIN_RTT_WINDOW_US;
    uint32_t previous = s->min_rtt;
    uint64_t rtt = sample.send_time ? now - sample.send_time : 0;
    s->lastRtt = uint32_t(std::min<uint64_t>(rtt, UINT32_MAX));
    // A window that has expired lets a larger RTT replace min_rtt, so the estimate can follow a
    // path that got longer.
    if (rtt != 0 && (rtt <= s->min_rtt || expired || s->min_rtt == 0)) {
        s->min_rtt = s->lastRtt;
        s->minrtt_stamp = now;
    }
    // Both margins must be passed: from 100000 us the new value must exceed 150000, from 600000 it
    // must exceed 660000.
    bool grew = sample.send_time != 0 && uint64_t(s->min_rtt) * 10 > uint64_t(previous) * 11 &&
                uint64_t(s->min_rtt) > uint64_t(previous) + 50000;
    // Expiry alone is not enough to shrink the window; the RTT must be unknown or clearly worse.
    // restart_hold keeps the first ACK that delivers data after a reset from entering this mode.
    if (expired && !s->restart_hold && s->mode != BBR_PROBE_RTT && (rtt == 0 || grew)) {
        s->mode = BBR_PROBE_RTT;
        s->pacing_gain = s->cwnd_gain = BBR_GAIN_UNIT;
        s->prior_cwnd = std::max(s->prior_cwnd, s->lastcwnd);
        s->probertt_done_stamp = 0;
    }

    // First waits for the flight to shrink to ten packets, then stays for BBR_PROBE_RTT_US and at
    // least one new round, so that an RTT without queueing can be seen. A resent sample brings no
    // RTT and ends the mode at once, even in the ACK that entered it.
    if (s->mode == BBR_PROBE_RTT) {
        if (sample.send_time == 0) {
            endProbeRtt(s, now, sample.delivered_stamp);
        } else if (s->probertt_done_stamp == 0) {
            if (inflight <= 10 * s->mss) {
                s->probertt_round_done = 0;
                s->probertt_done_stamp = now + BBR_PROBE_RTT_US;
            }
        } else {
            if (s->round_start)
                s->probertt_round_done = 1;
            if (s->probertt_round_done && now > s->probertt_done_stamp)
                endProbeRtt(s, now, sample.delivered_stamp);
        }
    }

    s->restart_hold = 0;
    updatePacingRate(s);
    // Comes after the mode is settled, so the PROBE_RTT limit or the restored window applies from
    // this ACK on.
    updateCwnd(s);
    return acked;
}

void OnAppLimited(BbrState *s)
{
    Hold hold(s);
    // With 50000 bytes delivered and 8000 in flight the mark is 58000; OnSend flags packets until
    // the delivered count has passed it.
    s->applimited_mark = s->delivered + GetInFlight(s);
}

void CheckTimeout(BbrState *s)
{
    Hold hold(s);
    s->lostbytes += uint32_t(SampleRecorder_ClearTimeOut(s->recorder));
}

int32_t GetMode(const BbrState *s) { return s->mode; }
uint32_t GetMss(const BbrState *s) { return s->mss; }
uint32_t GetPacingRate(const BbrState *s) { return s->lastpacingrate; }
uint32_t GetCwnd(const BbrState *s) { return s->lastcwnd; }
uint32_t GetMinRTT(const BbrState *s) { return s->min_rtt; }
uint32_t GetLastBw(const BbrState *s) { return s->lastbw; }
uint32_t GetLastRtt(const BbrState *s) { return s->lastRtt; }
uint32_t GetMaxBw(const BbrState *s) { return minmax_get(&s->max_bw); }
// The long-term rate, once in use, replaces the measured maximum in both the pacing rate and the
// window target.
uint32_t GetBw(const BbrState *s) { return s->useltbw ? s->ltbw : GetMaxBw(s); }
uint32_t GetInFlight(BbrState *s) { return SampleRecorder_GetSize(s->recorder); }
// Rate and window are not recomputed here; the new size shows in their floors at the next ACK that
// delivers data.
void SetMss(BbrState *s, uint32_t mss) { s->mss = mss; }

void SetNotifier(BbrState *s, uint32_t a, uint32_t b)
{
    s->notifier[0] = a;
    s->notifier[1] = b;
}

// Times are in microseconds, sizes in bytes, and out[1] is in bytes per second, unlike the raw
// bandwidths that DebugInfo prints.
void GetDebugInfo(BbrState *s, uint32_t out[5])
{
    out[0] = s->min_rtt;
    out[1] = toBytesPerSecond(s->lastbw);
    out[2] = s->lastRtt;
    out[3] = s->lastcwnd;
    out[4] = GetInFlight(s);
}

void DebugInfo(BbrState *s, uint64_t now)
{
    // Shared by all instances: the heading comes back after 20 calls in total, and the gap column
    // is the time since the last call for any of them.
    static std::atomic<uint32_t> calls{0};
    static std::atomic<uint64_t> previous{0};
    if (calls++ % 20 == 0) {
        printf(
            "\n## instance |    gap   |mode|pacing_gain|cwnd_gain|cycle_idx| min_rtt  |rtt_cnt|round_start| lastRtt  "
            "| lastbw  | max_bw  | fullbw  |fullbwcnt|lastcwnd|lastpacingrate|useltbw|  ltbw   |inflight| lostbytes  ");
        printf("\n%s", std::string(215, '-').c_str());
    }
    uint64_t last = previous.exchange(now);
    printf("\n##0x%08x|%10u|%4d|%11u|%9u|%9u|%10u|%7u|%11d|%10u|%9llu|%9llu|%9llu|%9u|%8u|%14u|%7d|%9llu|%8u|%12llu\n",
           unsigned(reinterpret_cast<uintptr_t>(s)), unsigned(last ? now - last : 0), s->mode,
           s->pacing_gain * 100 / 256, s->cwnd_gain * 100 / 256, s->cycle_idx, s->min_rtt, s->rtt_cnt,
           int(s->round_start), s->lastRtt, (unsigned long long)s->lastbw, (unsigned long long)GetMaxBw(s),
           (unsigned long long)s->fullbw, s->fullbwcnt, s->lastcwnd, s->lastpacingrate, int(s->useltbw),
           (unsigned long long)s->ltbw, GetInFlight(s), (unsigned long long)s->lostbytes);
}

// ---- pacing sender --------------------------------------------------------------------

void InitPacingSender(PacingSender *p) { *p = PacingSender{}; }

void SetSendInferface(PacingSender *p, PacingSendFn send, void *user)
{
    p->send = send;
    p->user = user;
}

// Offers the send callback a byte budget limited by both the pacing rate and the room in the
// window. The result is 0 without a callback, with a full window or when the callback returns -1.
int TrySend(PacingSender *p, uint32_t cwnd, uint32_t rate, uint32_t inflight, uint32_t mss, uint32_t, uint64_t now)
{
    if (!p->send)
        return 0;
    if (inflight >= cwnd) {
        // Window full: resends and probes only.
        p->send(p->user, 0);
        // Moving the clock here means that no sending credit builds up while the window is closed.
        p->last_time = now;
        return 0;
    }
    uint64_t room = cwnd - inflight;
    // At 1000000 bytes per second, 10000 us earn 10000 bytes. The product is made in 128 bits
    // because a high rate times a long idle time can pass 64.
    unsigned __int128 earned = (unsigned __int128)rate * (now - p->last_time) / 1000000;
    uint64_t allowance = earned < room ? uint64_t(earned) : room;
    // Averaging with the last grant smooths bursts: an allowance of 10000 after a grant of 4000
    // asks for 7000. The cap of 0x20000 limits what a long pause can release.
    uint32_t request = uint32_t((uint64_t(p->last_grant) + std::min<uint64_t>(allowance, 0x20000)) / 2);
    int sent = p->send(p->user, request);
    if (sent == -1)
        return 0;
    // last_time stays put when nothing was sent, so the unused time still counts towards the next
    // call.
    if (sent <= 0)
        return 1;
    p->last_grant = uint32_t(sent);
    p->last_time = now;
    if (sent > 0x1FFFF || uint32_t(sent) < request)
        return 1;
    // Reached when the whole request was taken: 1 if more than a packet of the allowance is still
    // left over.
    return uint64_t(request) + mss < allowance ? 1 : 0;
}
