// BBR congestion control driven by synthetic sends and acknowledgements,
// the windowed max filter against hand-worked vectors, and the pacing sender.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "KiteAV_bbr.h"

namespace {

TEST(MinMax, RunningMaxKeepsThreeSamplesOverTheWindow)
{
    MinMax m;
    minmax_reset(&m, 0, 100);
    // Each row: time, value, then the three samples {time, value} afterwards.
    struct Step {
        uint32_t t, v;
        MinMaxSample want[3];
    } steps[] = {
        {1, 50, {{0, 100}, {0, 100}, {0, 100}}},  // smaller, inside a quarter window: dropped
        {3, 80, {{0, 100}, {3, 80}, {3, 80}}},    // past a quarter window: second and third best
        {6, 60, {{0, 100}, {3, 80}, {6, 60}}},    // past half a window: third best
        {11, 40, {{3, 80}, {6, 60}, {11, 40}}},   // the best aged out: one shift
        {17, 30, {{11, 40}, {17, 30}, {17, 30}}}, // still too old after one shift: two
        {28, 5, {{28, 5}, {28, 5}, {28, 5}}},     // the third sample too old: all replaced
        {29, 9, {{29, 9}, {29, 9}, {29, 9}}},     // a new best replaces all
    };
    for (const Step &s : steps) {
        uint32_t best = minmax_running_max(&m, 10, s.t, s.v);
        SCOPED_TRACE(s.t);
        EXPECT_EQ(best, s.want[0].v);
        EXPECT_EQ(minmax_get(&m), s.want[0].v);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(m.s[i].t, s.want[i].t) << i;
            EXPECT_EQ(m.s[i].v, s.want[i].v) << i;
        }
    }
    minmax_reset(&m, 0, 100);
    EXPECT_EQ(minmax_running_min(&m, 10, 1, 50), 50u); // the mirror: a smaller value is the new best
    EXPECT_EQ(minmax_running_min(&m, 10, 4, 70), 50u);
    EXPECT_EQ(m.s[1].v, 70u);
}

constexpr uint64_t kT0 = 50000000; // well past the minimum-RTT window

class Bbr : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitBBR(&s), 0); }
    void TearDown() override { DeinitBBR(&s); }
    BbrState s;
};

TEST_F(Bbr, InitialAndResetWindowAndRate)
{
    EXPECT_EQ(GetMode(&s), BBR_STARTUP);
    EXPECT_EQ(GetCwnd(&s), 21450u);
    EXPECT_EQ(GetPacingRate(&s), 14300u);
    EXPECT_EQ(s.pacing_gain, 739u);
    OnSend(&s, 1, 1000, kT0);
    ResetBBR(&s);
    EXPECT_EQ(GetCwnd(&s), 14300u);
    EXPECT_EQ(GetInFlight(&s), 0u);
    EXPECT_EQ(s.restart_hold, 1);
}

TEST_F(Bbr, AcknowledgementsCountWhatTheyCoverAndLeaveTheRestInFlight)
{
    for (uint32_t n = 100; n < 110; n++)
        OnSend(&s, n, 1000, kT0 + (n - 100) * 1000);
    EXPECT_EQ(GetInFlight(&s), 10000u);
    OnSend(&s, 0x10000, 1000, kT0); // not a 16-bit number: ignored
    EXPECT_EQ(GetInFlight(&s), 10000u);

    // Both numbers before the oldest packet: only the stamp moves.
    EXPECT_EQ(OnACK(&s, 90, 95, kT0 + 20000, 0, nullptr), 0u);
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_EQ(s.delivered_stamp, kT0 + 20000);
    EXPECT_EQ(GetInFlight(&s), 10000u);

    // A resent packet stays in flight, but yields no RTT.
    OnReSend(&s, 103, kT0 + 21000);
    EXPECT_EQ(GetInFlight(&s), 10000u);

    const uint16_t missing[] = {2}; // 102
    EXPECT_EQ(OnACK(&s, 100, 105, kT0 + 30000, 1, missing), 5000u);
    EXPECT_EQ(GetInFlight(&s), 5000u); // 102 and 106..109
    EXPECT_EQ(s.lostbytes, 1024u);
    EXPECT_EQ(s.last_acked.pkt_no, 105u);     // the latest sent of those acknowledged
    EXPECT_EQ(GetLastRtt(&s), 30000u - 5000); // 105 went at +5000
    EXPECT_EQ(GetMinRTT(&s), 25000u);
    EXPECT_EQ(s.restart_hold, 0);
    EXPECT_EQ(s.rtt_cnt, 1u);

    // The oldest packet goes with any later acknowledgement that passes it.
    EXPECT_EQ(OnACK(&s, 106, 109, kT0 + 40000, 0, nullptr), 5000u);
    EXPECT_EQ(GetInFlight(&s), 0u);
}

// The monotonic clock may be only seconds old: the first RTT still counts.
TEST_F(Bbr, FirstRttSampleIsTakenSoonAfterBoot)
{
    OnSend(&s, 1, 1000, 1000);
    OnACK(&s, 1, 1, 21000, 0, nullptr);
    EXPECT_EQ(GetMinRTT(&s), 20000u);
    OnSend(&s, 2, 1000, 30000);
    OnACK(&s, 2, 2, 60000, 0, nullptr);
    EXPECT_EQ(GetMinRTT(&s), 20000u); // a larger sample inside the window does not replace it
    EXPECT_EQ(GetLastRtt(&s), 30000u);
}

TEST_F(Bbr, SimultaneousSendAndAckGiveABandwidthOverHalfAMillisecond)
{
    OnSend(&s, 7, 1000, kT0);
    OnACK(&s, 7, 7, kT0, 0, nullptr);
    EXPECT_EQ(GetLastBw(&s), (1000u << 20) / 500);
    EXPECT_EQ(GetMaxBw(&s), (1000u << 20) / 500);
}

// A bottleneck that delivers one 1000-byte packet per millisecond after a
// path of rtt microseconds; the sender puts `perStep` packets in each
// millisecond, or (negative) up to that many while the window has room.
class BbrPath : public Bbr {
protected:
    void Step(int perStep)
    {
        for (int i = 0; i < (perStep < 0 ? -perStep : perStep); i++) {
            if (perStep < 0 && GetInFlight(&s) + 1000 > GetCwnd(&s))
                break;
            OnSend(&s, next & 0xFFFF, 1000, now);
            flight.push_back({next++, now});
        }
        if (!flight.empty() && flight.front().sent + rtt <= now) {
            OnACK(&s, flight.front().no & 0xFFFF, flight.front().no & 0xFFFF, now, 0, nullptr);
            flight.pop_front();
        }
        now += 1000;
    }
    template <class Pred>
    int StepUntil(int perStep, Pred done, int limit)
    {
        for (int i = 0; i < limit; i++) {
            if (done())
                return i;
            Step(perStep);
        }
        return -1;
    }
    struct Sent {
        uint32_t no;
        uint64_t sent;
    };
    std::deque<Sent> flight;
    uint32_t next = 0xFFF0; // the numbers wrap on the way
    uint64_t now = kT0;
    uint64_t rtt = 20000;
};

TEST_F(BbrPath, StartupDrainProbeBwAndProbeRtt)
{
    // Twice what the bottleneck takes: the bandwidth stops growing, and after
    // three rounds without 25 % growth STARTUP gives way to DRAIN.
    ASSERT_GT(StepUntil(
                  2, [&] { return GetMode(&s) != BBR_STARTUP; }, 3000),
              0);
    EXPECT_EQ(GetMode(&s), BBR_DRAIN);
    EXPECT_EQ(s.fullbwcnt, 3u);
    EXPECT_EQ(s.pacing_gain, 88u);
    EXPECT_EQ(s.cwnd_gain, 739u);
    uint32_t bw = GetMaxBw(&s);
    EXPECT_NEAR(double(bw) / (1 << 20), 1.0, 0.05); // 1000 bytes per millisecond
    EXPECT_GT(GetInFlight(&s), (bw * uint64_t(GetMinRTT(&s))) >> 20);

    // Nothing more sent: once the queue is down to one bandwidth-delay
    // product, PROBE_BW begins.
    ASSERT_GT(StepUntil(
                  0, [&] { return GetMode(&s) != BBR_DRAIN; }, 3000),
              0);
    EXPECT_EQ(GetMode(&s), BBR_PROBE_BW);
    EXPECT_LE(GetInFlight(&s), ((bw * uint64_t(GetMinRTT(&s))) >> 20) + 2);
    EXPECT_EQ(s.cwnd_gain, 512u);
    EXPECT_LT(s.cycle_idx, 8u);

    // The phase rules, from the 0.75 phase: it gives way once the flight is
    // down to one bandwidth-delay product, the 1.0 phases after one minimum
    // RTT each, and the 1.25 phase only once it has built a queue of
    // cwnd_gain (2.0) times that product.
    s.cycle_idx = 1;
    s.pacing_gain = 192;
    Step(1);
    Step(1);
    EXPECT_EQ(s.cycle_idx, 2u);
    ASSERT_GT(StepUntil(
                  1, [&] { return s.cycle_idx == 0; }, 400),
              6 * 20);
    EXPECT_EQ(s.pacing_gain, 320u);
    for (int i = 0; i < 100; i++)
        Step(1);
    EXPECT_EQ(s.cycle_idx, 0u); // 20 packets in flight, the 1.25 phase waits for 40
    Step(30);
    Step(1);
    EXPECT_EQ(s.cycle_idx, 1u);
    EXPECT_EQ(GetMode(&s), BBR_PROBE_BW);

    // The path's delay grows fivefold: the old minimum holds until its ten
    // seconds are over, then the first larger sample enters PROBE_RTT.
    uint32_t before = GetMinRTT(&s);
    rtt = 100000;
    ASSERT_GT(StepUntil(
                  1, [&] { return GetMode(&s) == BBR_PROBE_RTT; }, 12000),
              9000);
    EXPECT_GT(GetMinRTT(&s), before + 50000);
    EXPECT_LE(GetCwnd(&s), 14300u);
    EXPECT_EQ(s.pacing_gain, 256u);
    // A window-limited sender: the window stays small while the flight drains;
    // after a round and 100 ms at that flight it is back to PROBE_BW (full
    // bandwidth was reached before).
    int steps = StepUntil(
        -3, [&] { return GetMode(&s) != BBR_PROBE_RTT || GetCwnd(&s) > 14300; }, 3000);
    ASSERT_GT(steps, 100);
    EXPECT_EQ(GetMode(&s), BBR_PROBE_BW);
}

// Once the bottleneck's rate is known, the sender sends a quarter of it for
// fifty rounds (a packet every 4 ms, as a stream between key frames does).
// When the send task found it application-limited, those slow samples say
// what the application gave, not what the link takes: the estimate holds,
// and the next key frame is paced at the link's rate. When it did not, the
// link is taken to be the limit and, as in BBR, the estimate falls to what
// arrives once the filter's ten rounds have passed.
struct SlowSenderCase {
    const char *name;
    bool appLimited;
    double bwAfter;          // bytes per microsecond
    double paceFrom, paceTo; // bytes per second, whatever the phase's gain
};

void PrintTo(const SlowSenderCase &c, std::ostream *os) { *os << c.name; }

class BbrSlowSender : public BbrPath, public ::testing::WithParamInterface<SlowSenderCase> {};

TEST_P(BbrSlowSender, KeepsOrLowersTheBandwidthEstimate)
{
    ASSERT_GT(StepUntil(
                  2, [&] { return GetMode(&s) != BBR_STARTUP; }, 3000),
              0);
    ASSERT_GT(StepUntil(
                  0, [&] { return GetMode(&s) != BBR_DRAIN; }, 3000),
              0);
    ASSERT_NEAR(double(GetMaxBw(&s)) / (1 << 20), 1.0, 0.05);
    for (int i = 0; i < 1000; i++) {
        Step(i % 4 == 0 ? 1 : 0);
        if (GetParam().appLimited)
            OnAppLimited(&s);
    }
    EXPECT_NEAR(double(GetMaxBw(&s)) / (1 << 20), GetParam().bwAfter, 0.05);
    EXPECT_GE(GetPacingRate(&s), GetParam().paceFrom);
    EXPECT_LE(GetPacingRate(&s), GetParam().paceTo);
}

INSTANTIATE_TEST_SUITE_P(Senders, BbrSlowSender,
                         ::testing::Values(SlowSenderCase{"ApplicationLimited", true, 1.0, 0.7e6, 1.4e6},
                                           SlowSenderCase{"LinkLimited", false, 0.25, 0.15e6, 0.4e6}),
                         [](const ::testing::TestParamInfo<SlowSenderCase> &i) { return std::string(i.param.name); });

// A policer: half of what is sent is reported missing (and arrives only with
// the next acknowledgement). With a 300 ms path four rounds span more than a
// second; two such intervals with the same delivery rate make BBR pace at
// that long-term rate.
TEST_F(BbrPath, APolicerIsFoundByLongTermSampling)
{
    rtt = 300000;
    const uint16_t secondMissing[] = {1};
    int steps = 0;
    for (; steps < 6000 && !s.useltbw; steps++) {
        for (int i = 0; i < 2; i++) {
            OnSend(&s, next & 0xFFFF, 1000, now);
            flight.push_back({next++, now});
        }
        if (flight.front().sent + rtt <= now) {
            uint32_t base = flight.front().no & 0xFFFF;
            OnACK(&s, base, (base + 1) & 0xFFFF, now, 1, secondMissing);
            flight.pop_front();
            flight.pop_front();
        }
        now += 1000;
    }
    ASSERT_EQ(s.useltbw, 1) << steps;
    EXPECT_GT(steps, 2 * 1200);                        // two intervals of four 300 ms rounds
    EXPECT_NEAR(double(s.ltbw) / (1 << 20), 2.0, 0.1); // 2000 bytes per millisecond arrive
    EXPECT_EQ(GetBw(&s), s.ltbw);
    EXPECT_EQ(s.pacing_gain, 256u);
    EXPECT_GE(s.lostbytes * 256, s.delivered * 50); // the loss ratio that makes it a policer
}

struct Grants {
    std::vector<uint32_t> asked;
    int answer = 0;
    static int Send(void *user, uint32_t bytes)
    {
        auto *g = static_cast<Grants *>(user);
        g->asked.push_back(bytes);
        return g->answer < 0 ? g->answer : (g->answer == 0 ? int(bytes) : g->answer);
    }
};

TEST(Pacing, BudgetFromRateElapsedTimeAndRoomInTheWindow)
{
    PacingSender p;
    InitPacingSender(&p);
    Grants g;
    SetSendInferface(&p, Grants::Send, &g);
    // One second at 100000 B/s earns 100000; the window has room for 50000;
    // half of it is asked, and asking much less than allowed is app-limited.
    EXPECT_EQ(TrySend(&p, 60000, 100000, 10000, 1430, 0, 1000000), 1);
    EXPECT_EQ(g.asked.back(), 25000u);
    EXPECT_EQ(p.last_grant, 25000u);
    // 10 ms later: 1000 earned; the request averages with the last grant.
    EXPECT_EQ(TrySend(&p, 60000, 100000, 10000, 1430, 0, 1010000), 0);
    EXPECT_EQ(g.asked.back(), 13000u);
    // Called too soon: nothing changes.
    g.answer = -1;
    EXPECT_EQ(TrySend(&p, 60000, 100000, 10000, 1430, 0, 1020000), 0);
    EXPECT_EQ(p.last_time, 1010000u);
    // Sent less than asked: app-limited.
    g.answer = 100;
    EXPECT_EQ(TrySend(&p, 60000, 100000, 10000, 1430, 0, 1020000), 1);
    EXPECT_EQ(p.last_time, 1020000u);
    // A full window asks for resends and probes only.
    g.answer = 0;
    EXPECT_EQ(TrySend(&p, 60000, 100000, 60000, 1430, 0, 1030000), 0);
    EXPECT_EQ(g.asked.back(), 0u);
    EXPECT_EQ(p.last_time, 1030000u);
}

} // namespace
