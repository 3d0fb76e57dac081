#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Cfg_System.h"
#include "Ntp.h"
#include "SyncTime.h"
#include "TimeProcess.h"
#include "executor_fixture.h"
#include "net_state.h"
#include "ntp_responder.h"
#include "host_clock.h"
#include "test_support.h"
#include "wall_clock.h"

namespace {

TEST(NtpPacket, RequestBytesAreTheClientFormWithOurTransmitTime)
{
    NtpPacket req;
    MakeNtpPacket(&req);
    req.transmit_timestamp = {0xEB1A2B3C, 0x80000000};
    uint8_t out[NTP_PACKET_LEN];
    PackNtpPacket(&req, out);
    const uint8_t want[NTP_PACKET_LEN] = {
        0x1B, 0x0F, 0x08, 0x00, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0, //
        0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0, //
        0,    0,    0,    0,    0, 0, 0, 0, 0xEB, 0x1A, 0x2B, 0x3C, 0x80, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(0, memcmp(out, want, sizeof want));
}

TEST(NtpPacket, ReplyFieldsAreReadInNetworkOrder)
{
    const uint8_t
        in[NTP_PACKET_LEN + 4] =
            {
                0x24, 0x02, 0x06, 0xEC, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 'G',  'P',
                'S',  0,    0xEB, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xEB, 0x00, 0x00, 0x03,
                0x00, 0x00, 0x00, 0x04, 0xEB, 0x00, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00, 0xEB, 0x00,
                0x00, 0x07, 0xC0, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, // an extension word, not read
            };
    NtpPacket p;
    NtpTime arrival;
    ASSERT_EQ(UnpackNtpPacket(in, sizeof in, &p, &arrival), 0);
    EXPECT_EQ(p.li_vn_mode, 0x24);
    EXPECT_EQ(p.stratum, 2);
    EXPECT_EQ(p.poll, 6);
    EXPECT_EQ(p.precision, -20);
    EXPECT_EQ(p.root_delay, 0x102u);
    EXPECT_EQ(p.root_dispersion, 0x304u);
    EXPECT_EQ(p.reference_identifier, 0x47505300u);
    EXPECT_EQ(p.originate_timestamp.coarse, 0xEB000003u);
    EXPECT_EQ(p.originate_timestamp.fine, 4u);
    EXPECT_EQ(p.receive_timestamp.fine, 0x40000000u);
    EXPECT_EQ(p.transmit_timestamp.coarse, 0xEB000007u);
    EXPECT_EQ(NtpToUnixUs(p.transmit_timestamp), (0xEB000007LL - NTP_UNIX_EPOCH) * 1000000 + 750000);
    EXPECT_GT(arrival.coarse, 0xE0000000u);
    EXPECT_EQ(UnpackNtpPacket(in, NTP_PACKET_LEN - 1, &p, &arrival), -1);
    // After 2036 the seconds wrap into the next era.
    EXPECT_EQ(NtpToUnixUs({0x00000010, 0}), ((1LL << 32) + 16 - NTP_UNIX_EPOCH) * 1000000);
}

struct ReplyCase {
    const char *name;
    std::function<void(NtpPacket &, NtpTime &)> spoil;
    bool valid;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class NtpReplyCheck : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(NtpReplyCheck, OnlyASynchronisedServersAnswerToOurRequestIsTaken)
{
    const NtpTime sent = {0xEB000000, 0x1000};
    NtpPacket r = {};
    r.li_vn_mode = 0x1C; // version 3, server
    r.stratum = 2;
    r.originate_timestamp = sent;
    r.receive_timestamp = {0xEB000000, 0x2000};
    r.transmit_timestamp = {0xEB000000, 0x3000};
    NtpTime arrival = {0xEB000000, 0x4000};
    GetParam().spoil(r, arrival);
    EXPECT_EQ(NtpReplyValid(r, sent, arrival), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NtpReplyCheck,
    ::testing::Values(
        ReplyCase{"Good", [](NtpPacket &, NtpTime &) {}, true},
        ReplyCase{"Version4Leap1Stratum15", [](NtpPacket &r, NtpTime &) { r.li_vn_mode = 0x64, r.stratum = 15; }, true},
        ReplyCase{"HeldOneHour",
                  [](NtpPacket &r, NtpTime &) {
                      r.transmit_timestamp = {r.receive_timestamp.coarse + 3600, r.receive_timestamp.fine};
                  },
                  true},
        ReplyCase{"OriginateNotOurs", [](NtpPacket &r, NtpTime &) { r.originate_timestamp.fine ^= 1; }, false},
        ReplyCase{"ModeClient", [](NtpPacket &r, NtpTime &) { r.li_vn_mode = 0x1B; }, false},
        ReplyCase{"ModeBroadcast", [](NtpPacket &r, NtpTime &) { r.li_vn_mode = 0x1D; }, false},
        ReplyCase{"StratumZero", [](NtpPacket &r, NtpTime &) { r.stratum = 0; }, false},
        ReplyCase{"Stratum16", [](NtpPacket &r, NtpTime &) { r.stratum = 16; }, false},
        ReplyCase{"Unsynchronised", [](NtpPacket &r, NtpTime &) { r.li_vn_mode |= 0xC0; }, false},
        ReplyCase{"ZeroReceive",
                  [](NtpPacket &r, NtpTime &) {
                      r.receive_timestamp = {0, 0};
                  },
                  false},
        ReplyCase{"ZeroTransmit",
                  [](NtpPacket &r, NtpTime &) {
                      r.transmit_timestamp = {0, 0};
                  },
                  false},
        ReplyCase{"HeldOverAnHour", [](NtpPacket &r, NtpTime &) { r.transmit_timestamp.coarse += 3601; }, false},
        ReplyCase{"HeldAcrossTheTopBit",
                  [](NtpPacket &r, NtpTime &) {
                      r.receive_timestamp.coarse = 0x00000001;
                      r.transmit_timestamp.coarse = 0xC1C1C1C1;
                  },
                  false},
        ReplyCase{"TransmitBeforeReceive", [](NtpPacket &r, NtpTime &) { r.transmit_timestamp.fine = 0x1fff; }, false},
        ReplyCase{"ArrivedBeforeSent",
                  [](NtpPacket &, NtpTime &a) {
                      a = {0xEB000000, 0xfff};
                  },
                  false}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

// A socket on a free loopback port (its address in *addr).
int BoundUdp(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (addr)
        *addr = a;
    return fd;
}

// Tests that need the command executor start it.
class NtpServerTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        SysCfgLoadDef();
        // The clock's offset belongs to the process, not to the root: each
        // case starts on the PC's time (within microseconds) and compares
        // with that.
        int64_t pc = PcNowUs();
        timeval tv = {pc / 1000000, pc % 1000000};
        ASSERT_EQ(settimeofday(&tv, nullptr), 0);
        start_ = HostClockOffsetUs();
        // As the program registers it at start.
        WallClockSetZoneSource(CameraZoneOffset);
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        server_.Stop();
        ExecutorTest::TearDown();
    }
    void Serve(int64_t offsetUs, std::function<void(NtpPacket &)> shape = {}, bool fromOther = false)
    {
        NtpResponder::Options o;
        o.offsetUs = offsetUs;
        o.shape = std::move(shape);
        o.fromOther = fromOther;
        ASSERT_TRUE(server_.Start(o));
    }
    std::string Host() const { return server_.Host(); }
    int Requests() const { return server_.Requests(); }
    // The clock is set to the server's stamp when its reply is read, so the
    // offset falls short of the server's by the time from the stamp to the
    // setting: between nothing and the time since the stamp, give or take
    // the conversions' microseconds. However loaded the machine, no wider.
    void ExpectOffsetFromLastReply(int64_t want)
    {
        constexpr int64_t kRoundingUs = 1000;
        int64_t offset = HostClockOffsetUs();
        int64_t sinceStamp = PcNowUs() - server_.LastStampPcUs();
        EXPECT_LE(offset, want + kRoundingUs);
        EXPECT_GE(offset, want - sinceStamp - kRoundingUs) << "the stamp was " << sinceStamp << " us ago";
    }

    NtpResponder server_;
    int64_t start_ = 0;
};

constexpr int64_t kServerAheadUs = 1234567890; // about 20 minutes

TEST_F(NtpServerTest, ZoneOtherThanTheDefaultShiftsTheClockFromTheServersTime)
{
    runSystemCfg.Timezone.TimeZone = 8; // GMT-04:30
    Serve(kServerAheadUs);
    ASSERT_EQ(UpdateTimeNow(Host().c_str()), 1);
    int64_t want = kServerAheadUs + (-12LL * 3600 - 30 * 60) * 1000000;
    ExpectOffsetFromLastReply(want);
    // Every reader of the clock sees it.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>((PcNowUs() + want) / 1000000), 1.0);
}

TEST_F(NtpServerTest, DefaultZoneLeavesAClockWithinAMinuteAlone)
{
    runSystemCfg.Timezone.TimeZone = 27;
    Serve(30 * 1000000);
    EXPECT_EQ(UpdateTimeNow(Host().c_str()), 1);
    EXPECT_EQ(HostClockOffsetUs(), start_);
}

// A clock on true UTC in its zone (UTC + zone - 8 h) and within a minute of
// the server's time is left alone in any zone: the check compares UTC with
// UTC, not the clock's own reading.
class NtpZoneTest : public NtpServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(NtpZoneTest, ClockRightInItsZoneIsLeftAlone)
{
    runSystemCfg.Timezone.TimeZone = GetParam();
    const int64_t clock = PcNowUs() + int64_t(CameraZoneOffset() - 8 * 3600) * 1000000;
    timeval tv = {clock / 1000000, clock % 1000000};
    ASSERT_EQ(settimeofday(&tv, nullptr), 0);
    const int64_t before = HostClockOffsetUs();
    Serve(30 * 1000000);
    EXPECT_EQ(UpdateTimeNow(Host().c_str()), 1);
    EXPECT_EQ(HostClockOffsetUs(), before);
}

INSTANTIATE_TEST_SUITE_P(UtcAndUtcMinus5, NtpZoneTest, ::testing::Values(14, 7));

// Polls cond every 100 ms for at most ms milliseconds.
bool WaitFor(const std::function<bool()> &cond, int ms)
{
    for (int t = 0; t < ms && !cond(); t += 100)
        usleep(100000);
    return cond();
}

// The NTP thread asks nothing while the network is down; once a link is up
// it sets the clock from the first server in the configured zone.
TEST_F(NtpServerTest, ThreadSetsTheClockOnceTheNetworkIsUp)
{
    ASSERT_TRUE(StartExecutor());
    runSystemCfg.Timezone.TimeZone = 8; // GMT-04:30
    Serve(kServerAheadUs);
    snprintf(runSystemCfg.Timezone.NtpServer[0], sizeof runSystemCfg.Timezone.NtpServer[0], "%s", Host().c_str());
    NetStatus_Clear(~0u);
    ASSERT_EQ(SyncTime_Init(), 0);
    // The zone file is written before the first pass, which looks at the
    // network at once and then sleeps ten seconds.
    ASSERT_TRUE(WaitFor([&] { return access(Path("/etc/TZ").c_str(), F_OK) == 0; }, 10000));
    usleep(500000);
    EXPECT_EQ(Requests(), 0);
    EXPECT_EQ(HostClockOffsetUs(), start_);

    NetStatus_Set(NET_STATUS_WIRED);
    int64_t want = kServerAheadUs + (-12LL * 3600 - 30 * 60) * 1000000;
    ASSERT_TRUE(WaitFor([&] { return HostClockOffsetUs() != start_; }, 20000));
    ExpectOffsetFromLastReply(want);
    EXPECT_EQ(Requests(), 1);
}

struct BadServer {
    const char *name;
    std::function<void(NtpPacket &)> shape;
    bool fromOther;
};

void PrintTo(const BadServer &c, std::ostream *os) { *os << c.name; }

class NtpBadServerTest : public NtpServerTest, public ::testing::WithParamInterface<BadServer> {};

TEST_P(NtpBadServerTest, ReplyIsIgnoredAndTheClockKept)
{
    runSystemCfg.Timezone.TimeZone = 14;
    Serve(kServerAheadUs, GetParam().shape, GetParam().fromOther);
    EXPECT_EQ(UpdateTimeNow(Host().c_str()), 0);
    EXPECT_EQ(Requests(), 3);
    EXPECT_EQ(HostClockOffsetUs(), start_);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NtpBadServerTest,
    ::testing::Values(BadServer{"FromAnotherAddress", {}, true},
                      BadServer{"OriginateNotOurs", [](NtpPacket &r) { r.originate_timestamp.coarse--; }, false},
                      BadServer{"ModeSymmetric", [](NtpPacket &r) { r.li_vn_mode = 0x19; }, false},
                      BadServer{"StratumZero", [](NtpPacket &r) { r.stratum = 0; }, false},
                      BadServer{"LeapUnsynchronised", [](NtpPacket &r) { r.li_vn_mode |= 0xC0; }, false}),
    [](const ::testing::TestParamInfo<BadServer> &i) { return std::string(i.param.name); });

TEST(NtpHost, AddressThatDoesNotResolveCostsOnlyTheQuery)
{
    int64_t start = HostClockOffsetUs();
    EXPECT_EQ(UpdateTimeNow("127.0.0.1:no-such-service"), 0);
    EXPECT_EQ(HostClockOffsetUs(), start);
}

// chronyd as a real server on loopback, its clock moved by libfaketime.
class ChronyTest : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        // As the program registers it at start: the clock is set in the camera's zone.
        WallClockSetZoneSource(CameraZoneOffset);
    }
    void TearDown() override
    {
        WallClockSetZoneSource(nullptr);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        TempRoot::TearDown();
    }
    bool Start(const std::string &fakeOffset)
    {
        sockaddr_in a;
        int probe = BoundUdp(&a);
        port_ = ntohs(a.sin_port);
        close(probe);
        std::string conf = root + "/chrony.conf";
        std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                            << "local stratum 3\ncmdport 0\npidfile " << root << "/chronyd.pid\n";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", 1);
            setenv("FAKETIME", fakeOffset.c_str(), 1);
            setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
            execlp("chronyd", "chronyd", "-d", "-x", "-u", "root", "-f", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid_ > 0;
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(ChronyTest, CameraClockFollowsAChronyServerInItsZone)
{
    SysCfgLoadDef();
    runSystemCfg.Timezone.TimeZone = 22; // GMT+05:50, i.e. +5:30
    ASSERT_TRUE(Start("+7200"));
    // The pid file appears once chronyd has bound its port.
    for (int i = 0; i < 100 && access((root + "/chronyd.pid").c_str(), F_OK) != 0; ++i)
        usleep(100000);
    ASSERT_EQ(UpdateTimeNow(Host().c_str()), 1);
    int64_t want = (7200LL - 3 * 3600 + 30 * 60) * 1000000;
    EXPECT_NEAR(static_cast<double>(HostClockOffsetUs()), static_cast<double>(want), 1000000.0);
}

} // namespace
