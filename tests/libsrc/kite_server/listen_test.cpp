// The listen thread hands each viewer's session over as its login comes,
// driven through the real P2P stack by raw viewers on loopback addresses of a
// network namespace of the test's own: LAN connects and AV start requests as
// the phone app sends them, the device's answers read off the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "KiteAV_legacy.h"
#include "kcl_api.h"
#include "kcl_raw_peer.h"
#include "kite_server.h"
#include "test_support.h"

namespace {

const char kUid[] = "LISTENUNITDEVICE0001";
constexpr uint16_t kLanPort = 32761;

// A viewer at 127.0.0.<11 + n> with a connection ID of its own.
class RawViewer {
public:
    explicit RawViewer(int n) : peer_(INADDR_LOOPBACK + 10 + uint32_t(n)), id_{0x5A5A0000u + uint32_t(n), 0x11223344u}
    {
    }

    // The LAN connect (request, then confirm); -> whether the device granted
    // it. Asked again while unanswered and, under another ID, while refused
    // (the server not listening yet: a refused ID is not taken again).
    bool Connect()
    {
        for (int tries = 0; tries < 100; tries++) {
            peer_.Send(LanConnect(1), kLanPort);
            std::vector<uint8_t> m;
            uint16_t from = 0;
            while (!(m = peer_.Receive(200, &from)).empty() &&
                   reinterpret_cast<const KCLHeader *>(m.data())->cmd != 0x0602)
                continue;
            if (m.empty())
                continue;
            if (LeU32(m, 16 + 180) != 1) {
                id_[1]++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            devicePort_ = from; // the answer comes from the device's socket
            peer_.Send(LanConnect(2), devicePort_);
            return true;
        }
        return false;
    }

    // Sends its AV start request (again) with the password.
    void SendStart(const char *password)
    {
        AvStartRequest r{};
        r.account = "admin";
        r.password = password;
        r.resend = 1;
        uint8_t packet[AV_LEGACY_HEADER_SIZE + 2 * AV_FIELD_WIDTH + 32];
        const int len = avStartRequestPut(packet + AV_LEGACY_HEADER_SIZE, AV_FIELD_WIDTH, r);
        AvLegacyHeader h;
        h.type = AVT_START;
        h.version = 9; // the legacy dialect
        h.payloadLen = uint16_t(len);
        h.stamp = 1;
        h.epoch = id_[0];
        avHeaderPut(packet, h);
        uint8_t msg[KCL_MAX_MESSAGE];
        const int n = kcl_BuildSessionData(msg, KCL_CMD_DATA_CLI, 0x21, seq_++, uint16_t(id_[0]), 0, 0, id_, packet,
                                           AV_LEGACY_HEADER_SIZE + len);
        peer_.Send(std::vector<uint8_t>(msg, msg + n), devicePort_);
    }

    // Closes its session, as an app that goes; a Connect after it connects
    // anew under another ID.
    void Close()
    {
        uint8_t msg[64];
        const int n = kcl_BuildSessionControl(msg, KCL_CMD_CLOSE_CLI, 0x21, id_);
        peer_.Send(std::vector<uint8_t>(msg, msg + n), devicePort_);
        id_[0] += 0x10000;
    }

    // The device's answer to the start request among what arrived within
    // ms: 0 accepted, 3 refused, -1 none yet.
    int Answer(int ms)
    {
        for (std::vector<uint8_t> m; !(m = peer_.Receive(ms)).empty(); ms = 0) {
            const auto *k = reinterpret_cast<const KCLHeader *>(m.data());
            const size_t at = KCL_HEADER_SIZE + ((k->flags & KCL_FLAG_CONNID) ? 12 : 0);
            AvLegacyHeader h;
            if (k->cmd != KCL_CMD_DATA_DEV || m.size() <= at + AV_LEGACY_HEADER_SIZE ||
                !avHeaderGet(m.data() + at, int(m.size() - at), &h))
                continue;
            if (h.type == AVT_START_REPLY || h.type == AVT_START_REPLY_BITMAP)
                return m[at + AV_LEGACY_HEADER_SIZE];
        }
        return -1;
    }

private:
    std::vector<uint8_t> LanConnect(uint32_t kind) const
    {
        return Bytes()
            .header(0x0601, 0x21)
            .text(kUid, 20)
            .zeros(16)
            .u32(0x03030400)
            .u32(id_[0])
            .u32(id_[1])
            .u32(kind)
            .u32(0)
            .u16(0)
            .zeros(14)
            .Msg();
    }

    RawPeer peer_;
    uint32_t id_[2];
    uint16_t devicePort_ = 0;
    uint16_t seq_ = 0;
};

int NoCommand(int, const void *, int, int, KiteSessionClient *) { return 0; }
int NoFrame(void *, int, int, uint8_t **, uint32_t *, int *, uint64_t *, uint32_t *) { return -1; }
int NoReader(void *) { return 0; }
void NoFeedBack(int, int, const char *) {}

// The server on the LAN of a namespace of its own, no master: the owner's
// account admin / s3cret-Pw, at most 15 viewers.
class Listen : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        if (!EnterPrivateNetns())
            GTEST_SKIP() << "needs a network namespace of its own";
        KiteServerParam p{};
        snprintf(p.Uid, sizeof p.Uid, "%s", kUid);
        snprintf(p.UserName, sizeof p.UserName, "admin");
        snprintf(p.Password, sizeof p.Password, "s3cret-Pw");
        p.MaxClientNum = 15;
        p.MaxChannelNum = 1;
        ASSERT_EQ(Kite_SeverInit(&p, NoCommand, NoFrame, NoReader, NoFeedBack), 1);
        started = true;
    }
    void TearDown() override
    {
        if (started)
            Kite_ServerExit();
        TempRoot::TearDown();
    }

    bool started = false;
};

// A stranger's sessions, made again in the slots its last ones freed, each
// send a login and leave (a guess, a give-up), then the owner, connected
// before them in a later slot, logs in: it is let in within its login
// deadline. Before, the listen thread set each session up in turn and paused
// 200 ms after each, so the owner's login waited eleven seconds behind the
// strangers' sessions and its deadline ended it ("no login").
TEST_F(Listen, ALoginWaitsForNoOtherSessionsSetUp)
{
    constexpr size_t kStrangers = 55; // 11 s of those pauses
    std::vector<std::unique_ptr<RawViewer>> strangers;
    for (size_t i = 0; i < kStrangers; i++) {
        strangers.push_back(std::make_unique<RawViewer>(int(i)));
        ASSERT_TRUE(strangers.back()->Connect()) << "stranger " << i;
    }
    RawViewer owner{int(kStrangers)};
    ASSERT_TRUE(owner.Connect());
    // Sessions in the table, by status (0 connected).
    auto sessions = [](int status) {
        int n = 0;
        for (int sid = 0; sid < 4 * int(kStrangers); sid++)
            n += KCL_Check_Session_Status(sid) == status ? 1 : 0;
        return n;
    };
    for (auto &s : strangers)
        s->Close();
    // The closed sessions, never handed over, are freed at the next listen:
    // the owner's alone is left.
    ASSERT_TRUE(WaitUntil([&] { return sessions(KCL_ER_INVALID_SID) == 4 * int(kStrangers) - 1; }));
    for (size_t i = 0; i < kStrangers; i++)
        ASSERT_TRUE(strangers[i]->Connect()) << "stranger " << i << " again";
    // Each login begins once its session is connected; a session that ends
    // after its login began is still handed over.
    ASSERT_TRUE(WaitUntil([&] { return sessions(0) == int(kStrangers) + 1; }));
    for (auto &s : strangers) {
        s->SendStart("wrong");
        s->Close();
    }
    // The owner's login begins after theirs, on a later tick of the clock
    // that orders them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The owner asks again every 100 ms until answered, as the app does,
    // past its deadline.
    int answer = -1;
    for (int round = 0; round < 150 && answer < 0; round++) {
        owner.SendStart("s3cret-Pw");
        answer = owner.Answer(100);
    }
    EXPECT_EQ(answer, 0) << "the owner was not let in";
}

} // namespace
