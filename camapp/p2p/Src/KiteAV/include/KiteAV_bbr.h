// Congestion control of a new-dialect AV channel: BBR (version 1 of the
// bottleneck-bandwidth and round-trip model) with this stack's constants, the
// per-packet sample recorder, the windowed min/max filter and the pacing
// sender that turns rate and window into a byte budget per send tick.
//
// Units: times are microseconds on CLOCK_MONOTONIC (GetTimeInMicroSecond),
// so a step of the wall clock never stalls or floods the sender; sizes are
// bytes; bandwidth is bytes per microsecond scaled by 2^20 ("bw units");
// gains are in 1/256. Packet numbers are the new dialect's 16-bit numbers,
// compared in serial order.
//
// Threads: OnSend and OnReSend run on the send task, OnACK on the receive
// thread, ResetBBR on either; each takes the state's recursive mutex. The
// getters read single words without it.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "kite_fifo.h"

enum BbrMode : int32_t { BBR_STARTUP = 0, BBR_DRAIN = 1, BBR_PROBE_BW = 2, BBR_PROBE_RTT = 3 };

enum : uint32_t {
    BBR_MSS = 1430,
    BBR_GAIN_UNIT = 256,
    BBR_HIGH_GAIN = 739, // 2.885
    BBR_DRAIN_GAIN = 88,
    BBR_CWND_GAIN = 512, // PROBE_BW window gain
    BBR_BW_ROUNDS = 10,  // window of the max-bandwidth filter, in rounds
    BBR_MIN_RTT_WINDOW_US = 10000000,
    BBR_PROBE_RTT_US = 100000,
};

// One data packet in flight (or, for an acknowledgement, its best sample).
struct BbrSample {
    uint8_t app_limited;
    uint32_t pkt_no;
    uint32_t bytes;           // when sent; in an acknowledgement's sample, the bytes it acknowledged
    uint64_t send_time;       // 0: retransmitted
    uint64_t delivered;       // `delivered` at send time
    uint64_t delivered_stamp; // `delivered_stamp` at send time
};

// Windowed extreme over three samples {time, value}; sample 0 is the best.
struct MinMaxSample {
    uint32_t t;
    uint32_t v;
};
struct MinMax {
    MinMaxSample s[3];
};

struct BbrState {
    int32_t mode;
    uint32_t mss;
    uint32_t pacing_gain;
    uint32_t cwnd_gain;
    uint32_t cycle_idx;
    uint32_t min_rtt;
    uint32_t rtt_cnt;
    uint64_t minrtt_stamp;
    uint64_t cycle_stamp;
    uint64_t probertt_done_stamp;
    uint16_t round_end_pkt;
    uint8_t round_start;
    uint8_t restart_hold; // until the first acknowledgement: no PROBE_RTT
    uint8_t probertt_round_done;
    uint8_t restore_cwnd;
    uint32_t fullbw;
    uint32_t fullbwcnt;
    uint32_t prior_cwnd;
    uint32_t lastcwnd;       // the window, bytes
    uint32_t lastpacingrate; // bytes per second
    uint64_t applimited_mark;
    uint64_t delivered;
    uint64_t delivered_stamp;
    uint64_t lostbytes;
    uint8_t useltbw;
    uint8_t lt_sampling;
    uint32_t lt_rounds;
    uint32_t ltbw;
    uint64_t lt_start_delivered;
    uint64_t lt_start_stamp;
    uint64_t lt_start_lost;
    uint32_t lastbw;
    uint32_t lastRtt;
    BbrSample last_acked;
    BbrSample last_sent;
    MinMax max_bw;
    uint32_t notifier[2];
    // Kept by a reset (everything above goes back to its initial value).
    KiteBlockFifo *recorder; // the packets in flight, one record each
    pthread_mutex_t lock;
};

uint64_t GetTimeInMicroSecond();

// -> 0, or -1 when the recorder cannot be made.
int InitBBR(BbrState *s);
void ResetBBR(BbrState *s);
void DeinitBBR(BbrState *s);
void OnSend(BbrState *s, uint32_t pktNo, uint32_t bytes, uint64_t now);
void OnReSend(BbrState *s, uint32_t pktNo, uint64_t now);
// An acknowledgement of base..highest without the missing offsets (ascending,
// from base). -> the bytes it newly acknowledged.
uint32_t OnACK(BbrState *s, uint32_t base, uint32_t highest, uint64_t now, uint32_t missingCount,
               const uint16_t *missing);
void OnAppLimited(BbrState *s);
void CheckTimeout(BbrState *s);

int32_t GetMode(const BbrState *s);
uint32_t GetMss(const BbrState *s);
uint32_t GetPacingRate(const BbrState *s);
uint32_t GetCwnd(const BbrState *s);
uint32_t GetMinRTT(const BbrState *s);
uint32_t GetLastBw(const BbrState *s);
uint32_t GetLastRtt(const BbrState *s);
uint32_t GetMaxBw(const BbrState *s);
uint32_t GetBw(const BbrState *s); // the long-term figure while in use
uint32_t GetInFlight(BbrState *s);
void SetMss(BbrState *s, uint32_t mss);
void SetNotifier(BbrState *s, uint32_t a, uint32_t b);
// {min_rtt, lastbw in bytes per second, lastRtt, window, bytes in flight}.
void GetDebugInfo(BbrState *s, uint32_t out[5]);
// One diagnostic line on stdout (a header every 20th call).
void DebugInfo(BbrState *s, uint64_t now);

// The sample recorder: an ordered FIFO of 16-bit groups (number AND 0xFFF0)
// with the number's low four bits as position; each node counts its packet's
// bytes, so the FIFO's size is the bytes in flight.
void InitSampleInfo(BbrSample *sample);
int InitSampleRecorder(KiteBlockFifo **recorder);
void ResetSampleRecorder(KiteBlockFifo *recorder);
void DeinitSampleRecorder(KiteBlockFifo **recorder);
// Files the record, replacing one under the same number. -> 0 or -1 (no memory).
int SampleRecorder_Add(KiteBlockFifo *recorder, const BbrSample *sample);
// Marks the record of a retransmitted packet (send time 0). -> 0, or -1 when absent.
int SampleRecorder_Update(KiteBlockFifo *recorder, uint32_t pktNo);
// Takes out what an acknowledgement covers; *sample gets the latest sent of
// them with the total bytes. -> the total bytes.
uint32_t SampleRecorder_Pop(KiteBlockFifo *recorder, uint32_t base, uint32_t highest, uint32_t missingCount,
                            const uint16_t *missing, BbrSample *sample);
uint32_t SampleRecorder_GetCount(KiteBlockFifo *recorder);
uint32_t SampleRecorder_GetSize(KiteBlockFifo *recorder);
int SampleRecorder_ClearTimeOut(KiteBlockFifo *recorder);

uint32_t minmax_get(const MinMax *m);
uint32_t minmax_reset(MinMax *m, uint32_t t, uint32_t v);
uint32_t minmax_running_max(MinMax *m, uint32_t win, uint32_t t, uint32_t v);
uint32_t minmax_running_min(MinMax *m, uint32_t win, uint32_t t, uint32_t v);

// The pacing sender: the send callback gets a byte budget and reports what it
// sent (-1: called too soon, nothing done).
typedef int (*PacingSendFn)(void *user, uint32_t bytes);
struct PacingSender {
    uint64_t last_time;
    uint32_t last_grant;
    PacingSendFn send;
    void *user;
};
void InitPacingSender(PacingSender *p);
void SetSendInferface(PacingSender *p, PacingSendFn send, void *user);
// One send tick. -> 1 when the sender is application-limited (it had less to
// send than it may), else 0.
int TrySend(PacingSender *p, uint32_t cwnd, uint32_t rate, uint32_t inflight, uint32_t mss, uint32_t unused,
            uint64_t now);
