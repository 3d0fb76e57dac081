// Start-up, login, listening, sessions, authentication and the restart of
// the P2P server, driven through the real P2P stack: kite-master as the
// master, kite-viewer as the phone app.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kite_internal.h"
#include "kcl_raw_peer.h"
#include "kite_server_fixture.h"
#include "kiteav_api.h"

namespace {

// Records each command and answers it under its code plus one with the
// same payload, so the viewer shows what arrived.
int EchoCommand(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    {
        std::lock_guard<std::mutex> l(gServerLog.m);
        gServerLog.commands.push_back({command, std::string(static_cast<const char *>(request), size_t(length))});
    }
    return avSendIOCtrl(avIndex, uint32_t(command + 1), request, length);
}

// Viewers at addresses of their own, each in a namespace of its own.
class Server : public KiteServerNetns {
protected:
    void TearDown() override
    {
        for (const std::string &n : viewerNets)
            DelMasterNetns(n);
        KiteServerNetns::TearDown();
    }

    // A namespace of its own for a viewer at <net>.2, on a subnet of the
    // camera's namespace (<net>.1 there, also its way to the master): a
    // private subnet is on the camera's LAN, a public one (a documentation
    // range) is not. -> its name.
    std::string ViewerNetns(const std::string &net)
    {
        const std::string tag = std::to_string(viewerNets.size());
        std::string name = ns + "-v" + tag, sub = net + ".", mine = "vm" + tag, theirs = "vv" + tag;
        int st = -1;
        std::string out = RunCapture(
            "set -e; ip netns add " + name + "; ip -n " + name + " link set lo up; ip -n " + ns + " link add " + mine +
                " type veth peer name " + theirs + " netns " + name + "; ip -n " + ns + " addr add " + sub +
                "1/24 dev " + mine + "; ip -n " + ns + " link set " + mine + " up; ip -n " + name + " addr add " + sub +
                "2/24 dev " + theirs + "; ip -n " + name + " link set " + theirs + " up; ip -n " + name +
                " route add default via " + sub + "1; mkdir -p /etc/netns/" + name + " 2>&1",
            &st);
        EXPECT_EQ(st, 0) << out;
        std::ofstream("/etc/netns/" + name + "/hosts") << "10.78.0.1 all-c-master-kite.test\n";
        viewerNets.push_back(name);
        return name;
    }

    std::string ViewerIn(const std::string &net, const std::string &password, const std::string &extra = "")
    {
        return "ip netns exec " + net + " " + BinDir() + "/kite-viewer --realm kite.test --lan-time 0 av " + kUid +
               " --account admin --password " + password + " --version 9 " + extra;
    }

    // The option that makes an owner's viewer run a phone of its own: its
    // connection ID is built from a MAC no other run shares. Runs from one
    // namespace would share all but a random 16 bits of their IDs, and one
    // in 65,536 connects would take the ID of the owner's live watch (the
    // camera and the relay take it for that session: the connect is never
    // answered and its close ends the watch) or of a session closed in the
    // last 20 s (ignored).
    std::string OwnerMac()
    {
        char mac[32];
        snprintf(mac, sizeof mac, "--mac 02:00:5e:00:%02x:%02x ", (ownerRuns >> 8) & 0xFF, ownerRuns & 0xFF);
        ownerRuns++;
        return mac;
    }

    std::vector<std::string> viewerNets;
    int ownerRuns = 1;
};

TEST_F(Server, LogsInUnderItsUidAndServesAnAuthenticatedViewersCommands)
{
    Start(EchoCommand);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid + " from 10.78.0.1:", 15000)) << master->Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.HasEvent(KITE_FB_LOGIN, 0); }, 15000));

    auto viewer = Viewer(std::string("av ") + kUid + " --account admin --password s3cret-Pw --version 9 --seconds 3 " +
                         "--ioctrl 0x1234:hello");
    ASSERT_EQ(viewer->Wait(30000), 0) << viewer->Output();
    std::string out = viewer->Output();
    EXPECT_NE(out.find("ioctrl 0x1235 5 hello"), std::string::npos) << out;
    {
        std::lock_guard<std::mutex> l(gServerLog.m);
        ASSERT_EQ(gServerLog.commands.size(), 1u);
        EXPECT_EQ(gServerLog.commands[0].command, 0x1234);
        EXPECT_EQ(gServerLog.commands[0].payload, "hello");
    }
    // Entered with the viewer's address, then freed once the viewer left.
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION_FREED) == 1; }, 15000));
    std::lock_guard<std::mutex> l(gServerLog.m);
    bool entered = false;
    for (size_t i = 0; i < gServerLog.feedback.size(); i++)
        if (gServerLog.feedback[i].first == KITE_FB_SESSION) {
            entered = true;
            EXPECT_EQ(gServerLog.feedback[i].second % 256, 0); // channel 0
            EXPECT_EQ(gServerLog.feedbackText[i], "10.78.0.1");
        }
    EXPECT_TRUE(entered);
}

TEST_F(Server, WrongPasswordIsRefusedAndNeverLogged)
{
    testing::internal::CaptureStdout();
    Start(EchoCommand);
    // A viewer run that got as far as the authentication (a connect refused
    // on a loaded machine is tried again); -> its output.
    auto refusedRun = [&](const std::string &login) {
        std::string out;
        for (int tries = 0; tries < 3; tries++) {
            auto viewer =
                Viewer(std::string("av ") + kUid + " " + login + " --version 9 --seconds 1 --ioctrl 0x1234:x");
            EXPECT_NE(viewer->Wait(40000), 0);
            out = viewer->Output();
            if (out.find("connect-failed") == std::string::npos)
                break;
        }
        return out;
    };
    // A prefix, the wrong case, a longer one, and the right password with a
    // wrong account (the failure messages name the case, never the text).
    const char *logins[] = {"--account admin --password s3cret-P", "--account admin --password S3CRET-PW",
                            "--account admin --password s3cret-Pw-longer", "--account Admin --password s3cret-Pw"};
    for (size_t i = 0; i < 4; i++)
        EXPECT_NE(refusedRun(logins[i]).find("av-start-failed"), std::string::npos) << "case " << i;
    Kite_ServerExit();
    started = false;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("authentication refused"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("S3CRET"), std::string::npos);
    std::lock_guard<std::mutex> l(gServerLog.m);
    EXPECT_TRUE(gServerLog.commands.empty());
}

TEST_F(Server, NewUidFromAFileReplacesTheOldOnlyWhenValid)
{
    Start(EchoCommand);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    // Missing file, then a file without a valid UID: the UID in use stays
    // and the stack is not restarted.
    EXPECT_EQ(Kite_SetMasterUid(), 0);
    std::filesystem::create_directories(Path("/data"));
    std::ofstream(Path("/data/random_UID")) << "SHORT-UID";
    EXPECT_EQ(Kite_SetMasterUid(), 0);
    EXPECT_EQ(gServerLog.CountEvent(KITE_FB_RESTART), 0);
    auto viewer = Viewer(std::string("av ") + kUid + " --account admin --password s3cret-Pw --version 9 --seconds 3 " +
                         "--ioctrl 0x1010:still");
    ASSERT_EQ(viewer->Wait(30000), 0) << viewer->Output();

    const std::string fresh = "REMOTEAPPDEVICE00002";
    std::ofstream(Path("/data/random_UID")) << fresh << "\n";
    EXPECT_EQ(Kite_SetMasterUid(), 1);
    ASSERT_TRUE(WaitUntil([] { return gServerLog.HasEvent(KITE_FB_RESTART, 1); }, 20000));
    ASSERT_TRUE(WaitOutput(*master, "register " + fresh, 15000)) << master->Output();
    auto again =
        Viewer("av " + fresh + " --account admin --password s3cret-Pw --version 9 --seconds 3 --ioctrl 0x1010:new");
    ASSERT_EQ(again->Wait(30000), 0) << again->Output();
    EXPECT_NE(again->Output().find("ioctrl 0x1011 3 new"), std::string::npos) << again->Output();
}

// A camera that starts without a UID has no stack running; the restart that
// a UID attach makes has nothing to stop and says no error for it (the
// console's red lines are failures to act on).
TEST_F(Server, AUidAttachedAfterAStartWithoutOneRestartsWithoutErrors)
{
    KiteServerParam p{};
    snprintf(p.UserName, sizeof p.UserName, "admin");
    snprintf(p.Password, sizeof p.Password, "s3cret-Pw");
    p.MaxClientNum = 6;
    p.MaxChannelNum = 1;
    p.Region = 1;
    EXPECT_EQ(Kite_SeverInit(&p, EchoCommand, NoFrame, NoReader, Record), 0);
    started = true;
    std::filesystem::create_directories(Path("/data"));
    std::ofstream(Path("/data/random_UID")) << kUid << "\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Kite_SetMasterUid(), 1);
    const bool restarted = WaitUntil([] { return gServerLog.HasEvent(KITE_FB_RESTART, 1); }, 20000);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(restarted) << log;
    EXPECT_EQ(log.find("DeInitialize Error"), std::string::npos) << log;
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
}

TEST_F(Server, RegionChangeRestartsTheStackWhileAViewerIsConnected)
{
    Start(EchoCommand);
    EXPECT_EQ(Kite_SetMasterRegion(5, nullptr), 0);
    auto viewer = Viewer(std::string("av ") + kUid + " --account admin --password s3cret-Pw --version 9 --seconds 6");
    ASSERT_TRUE(WaitOutput(*viewer, "av-start ", 30000)) << viewer->Output();
    // The viewer's session goes with the restart; the server comes back and
    // serves the next viewer.
    EXPECT_EQ(Kite_SetMasterRegion(1, nullptr), 1);
    ASSERT_TRUE(WaitUntil([] { return gServerLog.HasEvent(KITE_FB_RESTART, 1); }, 30000));
    EXPECT_TRUE(gServerLog.HasEvent(KITE_FB_RESTART, 0));
    viewer->Wait(30000);
    auto again = Viewer(std::string("av ") + kUid + " --account admin --password s3cret-Pw --version 9 --seconds 3 " +
                        "--ioctrl 0x1020:back");
    ASSERT_EQ(again->Wait(30000), 0) << again->Output();
    EXPECT_NE(again->Output().find("ioctrl 0x1021 4 back"), std::string::npos) << again->Output();
}

TEST_F(Server, AViewerBeyondTheMaximumEvictsTheFirstSession)
{
    Start(EchoCommand, NoFrame, NoReader, 2);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    const std::string login = std::string(" --account admin --password s3cret-Pw --version 9 ");
    auto first = Viewer("av " + std::string(kUid) + login + "--seconds 40");
    ASSERT_TRUE(WaitOutput(*first, "av-start ", 30000)) << first->Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION) == 1; }, 15000));
    auto second = Viewer("av " + std::string(kUid) + login + "--seconds 40");
    ASSERT_TRUE(WaitOutput(*second, "av-start ", 30000)) << second->Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION) == 2; }, 15000));
    EXPECT_EQ(gServerLog.CountEvent(KITE_FB_SESSION_FREED), 0);

    // The table is full: the third viewer is served, the first one goes.
    auto third = Viewer("av " + std::string(kUid) + login + "--seconds 3 --ioctrl 0x1040:third");
    ASSERT_EQ(third->Wait(30000), 0) << third->Output();
    EXPECT_NE(third->Output().find("ioctrl 0x1041 5 third"), std::string::npos) << third->Output();
    ASSERT_TRUE(WaitOutput(*first, "av-ended ", 15000)) << first->Output();
    EXPECT_EQ(second->Output().find("av-ended "), std::string::npos) << second->Output();
}

// A login that takes its time (a slow phone, a busy camera) still lists the
// session once it is in: counted, shown to the app, and the one a newcomer
// beyond the maximum takes the place of. The session was listed only if its
// login had finished within the set-up's pause, so a late one was never
// counted and the newcomer found the table with room.
TEST_F(Server, ASlowLoginIsListedAndGivesItsPlaceToTheNextViewer)
{
    Start(EchoCommand, NoFrame, NoReader, 1);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    const std::string login = std::string(" --account admin --password s3cret-Pw --version 9 ");
    auto slow = Viewer("av " + std::string(kUid) + login + "--login-after 1500 --seconds 40");
    ASSERT_TRUE(WaitOutput(*slow, "av-start ", 30000)) << slow->Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION) == 1; }, 15000));

    auto next = Viewer("av " + std::string(kUid) + login + "--seconds 3 --ioctrl 0x1070:next");
    ASSERT_EQ(next->Wait(30000), 0) << next->Output();
    EXPECT_NE(next->Output().find("ioctrl 0x1071 4 next"), std::string::npos) << next->Output();
    ASSERT_TRUE(WaitOutput(*slow, "av-ended ", 15000)) << slow->Output();
}

// A viewer that went away without a word (killed) keeps its session until
// the connection layer's 60 s alive time-out; a newcomer beyond the maximum
// takes its place once it has been silent a few seconds, not the place of
// the viewer listed before it, who is still there.
TEST_F(Server, ANewcomerEvictsAViewerThatWentSilentBeforeTheFirstListed)
{
    Start(EchoCommand, NoFrame, NoReader, 2);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    const std::string login = std::string(" --account admin --password s3cret-Pw --version 9 ");
    // -> the session id of the n-th viewer entered in the table.
    auto enteredSid = [](int n) {
        int sid = -1;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::lock_guard<std::mutex> l(gServerLog.m);
                int seen = 0;
                for (auto &e : gServerLog.feedback)
                    if (e.first == KITE_FB_SESSION && ++seen == n)
                        sid = e.second / 256;
                return sid >= 0;
            },
            15000));
        return sid;
    };
    auto first = Viewer("av " + std::string(kUid) + login + "--seconds 60");
    ASSERT_TRUE(WaitOutput(*first, "av-start ", 30000)) << first->Output();
    const int there = enteredSid(1);
    auto second = Viewer("av " + std::string(kUid) + login + "--seconds 60");
    ASSERT_TRUE(WaitOutput(*second, "av-start ", 30000)) << second->Output();
    const int gone = enteredSid(2);
    // The newcomer must pass over the first listed session for the silent
    // one.
    ASSERT_LT(there, gone);
    second->Kill();
    ASSERT_TRUE(WaitUntil([&] { return KCL_Session_Idle_Seconds(gone) >= KCL_SESSION_SILENT_SECONDS; }, 30000))
        << KCL_Session_Idle_Seconds(gone);
    // The viewer that is there is heard all along.
    EXPECT_LT(KCL_Session_Idle_Seconds(there), KCL_SESSION_SILENT_SECONDS);

    auto third = Viewer("av " + std::string(kUid) + login + "--seconds 3 --ioctrl 0x1060:third");
    ASSERT_EQ(third->Wait(30000), 0) << third->Output();
    EXPECT_NE(third->Output().find("ioctrl 0x1061 5 third"), std::string::npos) << third->Output();
    EXPECT_LT(KCL_Session_Idle_Seconds(gone), 0) << "the silent session was not closed";
    int heard = KCL_Session_Idle_Seconds(there);
    EXPECT_TRUE(heard >= 0 && heard < KCL_SESSION_SILENT_SECONDS) << heard;
    EXPECT_EQ(first->Output().find("av-ended "), std::string::npos) << first->Output();
}

// Sessions that never log in (two from each of two addresses, with a
// maximum of two viewers: the connection layer's places are full) never
// push out a logged-in viewer, and the next viewer is served while they are
// still held: the oldest of them gives its place. Before, the full layer
// refused the newcomer and made the server evict every listed viewer.
TEST_F(Server, SessionsThatNeverLogInNeitherPushOutAViewerNorKeepTheNextOut)
{
    Start(EchoCommand, NoFrame, NoReader, 2);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    const std::string login = std::string(" --account admin --password s3cret-Pw --version 9 ");
    auto first = Viewer("av " + std::string(kUid) + login + "--seconds 60");
    ASSERT_TRUE(WaitOutput(*first, "av-start ", 30000)) << first->Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION) == 1; }, 15000));
    std::vector<std::unique_ptr<Peer>> idle;
    std::vector<std::chrono::steady_clock::time_point> connectedAt;
    for (const char *net : {"192.0.2", "198.51.100"}) {
        const std::string in = ViewerNetns(net);
        for (int i = 0; i < 2; i++) {
            idle.push_back(std::make_unique<Peer>("ip netns exec " + in + " " + BinDir() +
                                                  "/kite-viewer --realm kite.test --lan-time 0 connect " + kUid +
                                                  " --hold 40"));
            ASSERT_TRUE(WaitOutput(*idle.back(), "connected ", 30000)) << idle.back()->Output();
            connectedAt.push_back(std::chrono::steady_clock::now());
        }
    }
    // Held, not yet at their deadline: the three that fit beside the viewer
    // (four places); the fourth took the place of the oldest, whose close
    // may or may not have reached it yet.
    for (size_t i = 1; i < idle.size(); i++)
        ASSERT_EQ(idle[i]->Output().find("closed "), std::string::npos) << i << ": " << idle[i]->Output();
    auto next = Viewer("av " + std::string(kUid) + login + "--seconds 3 --ioctrl 0x1050:after");
    ASSERT_EQ(next->Wait(40000), 0) << next->Output();
    EXPECT_NE(next->Output().find("ioctrl 0x1051 5 after"), std::string::npos) << next->Output();
    // The first held sessions made room ("closed" by the camera); the
    // logged-in viewer stayed.
    EXPECT_TRUE(WaitOutput(*idle[0], "closed ", 15000)) << idle[0]->Output();
    EXPECT_EQ(first->Output().find("av-ended "), std::string::npos) << first->Output();
    // The others are closed at their login deadline (10 s), before the AV
    // start's 20 s (and the server's second after it) would have let them go.
    for (size_t i = 1; i < idle.size(); i++) {
        const auto left = connectedAt[i] + std::chrono::seconds(17) - std::chrono::steady_clock::now();
        const int ms = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        EXPECT_TRUE(WaitOutput(*idle[i], "closed ", ms)) << i << ": " << idle[i]->Output();
    }
}

// Wrong passwords back off the viewer that sends them, not the owner: a
// stranger with the UID guesses in a loop, and once its back-off spans
// seconds the owner, from another address, is let in at once. On the relay
// road every session comes from the relay: the viewer is known by the
// address the relay saw.
struct Road {
    const char *name;
    const char *mode; // of kite-viewer's "connected" line
    bool relayed;     // direct paths dropped, else the master relays nothing
};
void PrintTo(const Road &r, std::ostream *os) { *os << r.name; }

class Guessing : public Server, public testing::WithParamInterface<Road> {
protected:
    // The server started and registered with a master that relays only on
    // the relay road (on the LAN road its relay is off).
    void StartOnTheRoad()
    {
        if (!GetParam().relayed) {
            const std::string script = Path("/master.script");
            std::ofstream(script) << "relay off\n";
            master.reset();
            master = std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() +
                                            "/kite-master --listen 10.78.0.1 --script " + script + " < /dev/null");
            ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        }
        Start(EchoCommand);
        ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    }

    // On the relay road only the master's port answers the viewers at
    // `addresses` (an nft set's elements): their sessions go through its
    // relay.
    void OnlyThroughTheRelay(const std::string &addresses)
    {
        const std::string rules = "table ip only_relay {\n"
                                  "  chain in { type filter hook input priority filter;\n"
                                  "    ip saddr { " +
                                  addresses +
                                  " } udp dport != 10240 drop; }\n"
                                  "  chain out { type filter hook output priority filter;\n"
                                  "    ip daddr { " +
                                  addresses +
                                  " } udp sport != 10240 drop; }\n"
                                  "}\n";
        int st = -1;
        std::string out = RunCapture("ip netns exec " + ns + " nft -f - 2>&1 <<'EOF'\n" + rules + "EOF", &st);
        ASSERT_EQ(st, 0) << out;
    }

    // kite-viewer in `net` with args, on this road (the LAN searched only
    // on the LAN road).
    std::string ViewerOnTheRoad(const std::string &net, const std::string &args, const std::string &options = "")
    {
        return "ip netns exec " + net + " " + BinDir() + "/kite-viewer --realm kite.test " +
               (GetParam().relayed ? "--lan-time 0 " : "--lan-time 3000 ") + options + args;
    }

    // An owner's viewer run as a phone of its own (OwnerMac).
    std::string OwnerOnTheRoad(const std::string &net, const std::string &args)
    {
        return ViewerOnTheRoad(net, args, OwnerMac());
    }
};

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

TEST_P(Guessing, AStrangersWrongPasswordsNeverLockTheOwnerOut)
{
    StartOnTheRoad();
    if (HasFatalFailure())
        return;
    const std::string strangerNet = ViewerNetns("192.0.2"), ownerNet = ViewerNetns("203.0.113");
    {
        std::lock_guard<std::mutex> l(kite::gAuthLock);
        kite::gAuthBackoff = LoginBackoff();
    }
    if (GetParam().relayed) {
        OnlyThroughTheRelay("192.0.2.2, 203.0.113.2");
        if (HasFatalFailure())
            return;
    }
    Peer stranger("i=0; while :; do i=$((i+1)); " + ViewerIn(strangerNet, "wrong$i", "--seconds 1") + "; done");
    // Until the stranger's back-off spans eight seconds (its eighth wrong
    // password past the free ones' spans).
    auto backsOff = [](uint64_t forMs) {
        std::lock_guard<std::mutex> l(kite::gAuthLock);
        return kite::gAuthBackoff.BackingOff("192.0.2.2", MonotonicMs() + forMs);
    };
    ASSERT_TRUE(WaitUntil([&] { return backsOff(8000); }, 150000)) << stranger.Output();
    // The owner's run (tried again when a loaded machine let its connect,
    // before any password, fail).
    std::string out;
    for (int tries = 0; tries < 3; tries++) {
        Peer owner(ViewerIn(ownerNet, "s3cret-Pw", "--seconds 3 --ioctrl 0x1234:owner"));
        int status = owner.Wait(60000);
        out = owner.Output();
        if (out.find("connect-failed") == std::string::npos) {
            EXPECT_EQ(status, 0) << out;
            break;
        }
    }
    EXPECT_NE(out.find("ioctrl 0x1235 5 owner"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(" mode=") + GetParam().mode), std::string::npos) << out;
    EXPECT_NE(stranger.Output().find(std::string(" mode=") + GetParam().mode), std::string::npos) << stranger.Output();
}

INSTANTIATE_TEST_SUITE_P(Roads, Guessing, testing::Values(Road{"Direct", "0", false}, Road{"Relayed", "1", true}),
                         [](const testing::TestParamInfo<Road> &i) { return std::string(i.param.name); });

// A stranger who knows the UID but not the password, from an address of
// its own, holds sessions without ever logging in (four loops of connect
// --hold, reconnecting whenever closed) and guesses (four loops of wrong
// passwords), while the owner, from another address, watches and connects
// again and again: the owner gets in every time and the watching session is
// never cut. Before, the held sessions filled the connection layer's places
// (the maximum plus two), the owner's connects were refused (-48) and the
// full layer made the server evict every listed viewer, the owner's watch
// among them.
class Stranger : public Guessing {};

TEST_P(Stranger, HoldingAndGuessingNeverKeepTheOwnerOutNorCutTheOwnersView)
{
    const Road road = GetParam();
    StartOnTheRoad();
    if (HasFatalFailure())
        return;
    // On the LAN both are on subnets of the camera's own (private
    // addresses, found by the LAN search); through the relay they are
    // elsewhere.
    const std::string strangerNet = ViewerNetns(road.relayed ? "192.0.2" : "10.79.1"),
                      ownerNet = ViewerNetns(road.relayed ? "203.0.113" : "10.79.2");
    {
        std::lock_guard<std::mutex> l(kite::gAuthLock);
        kite::gAuthBackoff = LoginBackoff();
    }
    if (road.relayed) {
        OnlyThroughTheRelay("192.0.2.2, 203.0.113.2");
        if (HasFatalFailure())
            return;
    }
    // The owner's app waits for its login as long as the camera does (20 s):
    // the camera takes up sessions one at a time, and on a loaded machine
    // the strangers' churn before it can take longer than the tool's 10 s.
    auto owner = [&](const std::string &extra) {
        return OwnerOnTheRoad(ownerNet, "av " + std::string(kUid) +
                                            " --account admin --password s3cret-Pw --version 9 --start-timeout 20 " +
                                            extra);
    };
    Peer watch(owner("--seconds 90"));
    ASSERT_TRUE(WaitOutput(watch, "av-start ", 30000)) << watch.Output();
    ASSERT_NE(watch.Output().find(std::string(" mode=") + road.mode), std::string::npos) << watch.Output();

    std::vector<std::unique_ptr<Peer>> strangers;
    for (int i = 0; i < 4; i++) {
        strangers.push_back(std::make_unique<Peer>(
            "while :; do " + ViewerOnTheRoad(strangerNet, "connect " + std::string(kUid) + " --hold 60") + "; done"));
        strangers.push_back(std::make_unique<Peer>(
            "i=0; while :; do i=$((i+1)); " +
            ViewerOnTheRoad(strangerNet, "av " + std::string(kUid) + " --account admin --password wrong" +
                                             std::to_string(i) + "$i --version 9 --seconds 1") +
            "; done"));
    }
    // The stranger's sessions are connected on this road and its guesses
    // reach the camera.
    // (Held loops at even places, guessing ones at odd.)
    auto anyLoop = [&](size_t first, const std::string &text) {
        for (size_t i = first; i < strangers.size(); i += 2)
            if (strangers[i]->Output().find(text) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(
        [&] { return anyLoop(0, std::string(" mode=") + road.mode) && anyLoop(1, "av-start-failed"); }, 60000))
        << strangers[0]->Output() << strangers[1]->Output();

    // The owner's connects, one after the other, each through at once.
    constexpr int kRuns = 6;
    int through = 0;
    for (int run = 0; run < kRuns; run++) {
        const std::string tag = "owner" + std::to_string(run);
        Peer once(owner("--seconds 1 --ioctrl 0x1234:" + tag));
        EXPECT_EQ(once.Wait(60000), 0) << once.Output();
        const std::string out = once.Output();
        if (out.find("ioctrl 0x1235 6 " + tag) != std::string::npos)
            through++;
        else
            ADD_FAILURE() << "run " << run << ": " << out;
    }
    EXPECT_EQ(through, kRuns);
    strangers.clear();
    EXPECT_EQ(watch.Output().find("av-ended "), std::string::npos) << watch.Output();
    printf("stranger on the %s: owner through %d of %d, watch cut %d times\n", road.name, through, kRuns,
           watch.Output().find("av-ended ") == std::string::npos ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, Stranger, testing::Values(Road{"Lan", "2", false}, Road{"Relayed", "1", true}),
                         [](const testing::TestParamInfo<Road> &i) { return std::string(i.param.name); });

// Strangers on 50 addresses of one /16 hold sessions without logging in (a
// loop of connect --hold from each, reconnecting whenever closed) and guess
// (wrong passwords in loops from four of them), while the owner, from an
// address of another, watches, loses its network for 7 s meanwhile, and
// then connects ten times: each time it gets in, and its watch comes back.
// Before, the churn of the strangers' sessions cut the owner's login under
// way (the oldest session not logged in gave way), and a silent logged-in
// session was the first to give its place to a newcomer.
class ManyStrangers : public Guessing {};

TEST_P(ManyStrangers, FiftyAddressesHoldingAndGuessingNeverKeepTheOwnerOut)
{
    constexpr int kAddresses = 50, kGuessing = 4, kRuns = 10;
    const Road road = GetParam();
    StartOnTheRoad();
    if (HasFatalFailure())
        return;
    const std::string ownerNet = ViewerNetns(road.relayed ? "203.0.113" : "10.79.2");
    std::vector<std::string> strangerNets;
    for (int i = 0; i < kAddresses; i++)
        strangerNets.push_back(ViewerNetns((road.relayed ? "198.18." : "10.80.") + std::to_string(i)));
    {
        std::lock_guard<std::mutex> l(kite::gAuthLock);
        kite::gAuthBackoff = LoginBackoff();
    }
    if (road.relayed) {
        OnlyThroughTheRelay("198.18.0.0/16, 203.0.113.2");
        if (HasFatalFailure())
            return;
    }
    // The owner's app waits for its login as long as the camera does (20 s):
    // the camera takes up sessions one at a time, and on a loaded machine
    // the strangers' churn before it can take longer than the tool's 10 s.
    auto owner = [&](const std::string &extra) {
        return OwnerOnTheRoad(ownerNet, "av " + std::string(kUid) +
                                            " --account admin --password s3cret-Pw --version 9 --start-timeout 20 " +
                                            extra);
    };
    Peer watch(owner("--seconds 200"));
    ASSERT_TRUE(WaitOutput(watch, "av-start ", 30000)) << watch.Output();
    ASSERT_TRUE(WaitUntil([] { return gServerLog.CountEvent(KITE_FB_SESSION) == 1; }, 15000));
    int watchSid = -1;
    {
        std::lock_guard<std::mutex> l(gServerLog.m);
        for (auto &e : gServerLog.feedback)
            if (e.first == KITE_FB_SESSION)
                watchSid = e.second / 256;
    }

    std::vector<std::unique_ptr<Peer>> holding, guessing;
    for (int i = 0; i < kAddresses; i++)
        holding.push_back(std::make_unique<Peer>(
            "while :; do " + ViewerOnTheRoad(strangerNets[size_t(i)], "connect " + std::string(kUid) + " --hold 60") +
            "; done"));
    for (int i = 0; i < kGuessing; i++)
        guessing.push_back(std::make_unique<Peer>(
            "i=0; while :; do i=$((i+1)); " +
            ViewerOnTheRoad(strangerNets[size_t(i)], "av " + std::string(kUid) + " --account admin --password wrong" +
                                                         std::to_string(i) + "$i --version 9 --seconds 1") +
            "; done"));
    // Every place for sessions not logged in is taken, on this road, and
    // the guesses reach the camera.
    auto any = [](const std::vector<std::unique_ptr<Peer>> &loops, const std::string &text) {
        int n = 0;
        for (auto &p : loops)
            n += p->Output().find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    const std::string mode = std::string(" mode=") + road.mode;
    ASSERT_TRUE(WaitUntil([&] { return any(holding, mode) >= 8 && any(guessing, "av-start-failed") > 0; }, 90000))
        << any(holding, mode) << " holding\n"
        << holding[0]->Output() << guessing[0]->Output();

    // The owner's network drops for 7 s while the strangers come and go.
    int st = -1;
    std::string out = RunCapture("ip netns exec " + ownerNet +
                                     " nft -f - 2>&1 <<'EOF'\ntable inet cut {\n"
                                     "  chain in { type filter hook input priority filter; policy drop; }\n"
                                     "  chain out { type filter hook output priority filter; policy drop; }\n}\nEOF",
                                 &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(WaitUntil([&] { return KCL_Session_Idle_Seconds(watchSid) >= KCL_SESSION_SILENT_SECONDS; }, 15000))
        << KCL_Session_Idle_Seconds(watchSid);
    std::this_thread::sleep_for(std::chrono::seconds(7 - KCL_SESSION_SILENT_SECONDS));
    out = RunCapture("ip netns exec " + ownerNet + " nft delete table inet cut 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    // The watch is heard again: its session kept its place.
    const bool back = WaitUntil(
        [&] {
            const int idle = KCL_Session_Idle_Seconds(watchSid);
            return idle >= 0 && idle < KCL_SESSION_SILENT_SECONDS;
        },
        15000);
    EXPECT_TRUE(back) << KCL_Session_Idle_Seconds(watchSid) << "\n" << watch.Output();

    int through = 0;
    for (int run = 0; run < kRuns; run++) {
        const std::string tag = "owner" + std::to_string(run);
        Peer once(owner("--seconds 1 --ioctrl 0x1234:" + tag));
        EXPECT_EQ(once.Wait(60000), 0) << once.Output();
        if (once.Output().find("ioctrl 0x1235 6 " + tag) != std::string::npos)
            through++;
        else
            ADD_FAILURE() << "run " << run << ": " << once.Output();
    }
    EXPECT_EQ(through, kRuns);
    const int held = any(holding, mode);
    holding.clear();
    guessing.clear();
    EXPECT_EQ(watch.Output().find("av-ended "), std::string::npos) << watch.Output();
    printf("%d stranger addresses on the %s road (%d holding sessions at some time): owner through %d of %d, "
           "watch back after 7 s without network %d\n",
           kAddresses, road.name, held, through, kRuns, back ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, ManyStrangers, testing::Values(Road{"Lan", "2", false}, Road{"Relayed", "1", true}),
                         [](const testing::TestParamInfo<Road> &i) { return std::string(i.param.name); });

// Strangers who know the UID send viewers' connect requests, to the master,
// which forwards each to the camera, or on the LAN to the camera itself;
// the camera holds each until its viewer comes, and none comes. A burst of
// 150 in a second from one address goes past the camera's 128 places for
// them, a steady stream from more addresses than that keeps them busy; the
// owner's runs meanwhile each get in, on the LAN road on the LAN. Before,
// the requests took the places for a minute each: the owner's connect went
// unanswered and through the relay its viewer took a session the camera
// never made ("av-start-failed -20011"); then, with the places giving way
// to the longest waiting request, a LAN stream from more addresses than
// places took the owner's place whenever a queue of 128 of their requests
// came between its viewer's request and confirmation.
struct Flood {
    const char *name;
    int addresses;
    int perSecond;
    bool stream; // on through the owner's runs; else a burst of 150 before them
    bool lan;    // LAN connects to the camera; else connect requests to the master
};
void PrintTo(const Flood &f, std::ostream *os) { *os << f.name; }

class ConnectFlood : public Server, public testing::WithParamInterface<Flood> {
protected:
    // The i-th stranger's address: through the master on the strangers'
    // subnet (192.0.2.2 and up); on the LAN in 10.80.0.0/16, which the
    // camera reaches through the strangers' namespace (more addresses than
    // a subnet of the camera's could hold without one neighbour entry
    // each).
    uint32_t StrangerIp(int i) const
    {
        return GetParam().lan ? (10u << 24 | 80u << 16) + 1 + uint32_t(i) : (192u << 24 | 2u << 8) + 2 + uint32_t(i);
    }

    // Sends the strangers' requests from the namespace `net` (which holds
    // their addresses), until `count` are sent or stop; on the LAN counts
    // the camera's answers that held a request, and sends to the socket
    // they come from once one came (where the owner's viewer confirms its
    // connect: the strangers' requests queue ahead of the confirmation).
    void Send(const std::string &net, int count)
    {
        const Flood &f = GetParam();
        // This thread alone moves into the strangers' namespace.
        const int fd = open(("/var/run/netns/" + net).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "into " << net;
            return;
        }
        close(fd);
        RawPeer from(INADDR_ANY); // one socket plays every stranger
        auto next = std::chrono::steady_clock::now();
        const auto gap = std::chrono::microseconds(1000000 / f.perSecond);
        uint16_t lanPort = 32761;
        for (int n = 0; n < count && !stop; n++) {
            const uint32_t ip = StrangerIp(n % f.addresses), id = 0x5A000000u + uint32_t(n);
            if (f.lan) // UID, the requester's SDK version, connection ID, kind 1, port 0
                from.SendFrom(Bytes()
                                  .header(0x0601, 0x21)
                                  .text(kUid, 20)
                                  .zeros(16)
                                  .u32(0x03030400)
                                  .u32(id)
                                  .u32(0x7E57)
                                  .u32(1)
                                  .zeros(20)
                                  .Msg(),
                              ip, 10u << 24 | 79u << 16 | 1u << 8 | 1, lanPort);
            else // UID, four local addresses, connection ID, NAT type
                from.SendFrom(Bytes().header(0x0203, 0x24).text(kUid, 20).zeros(64).u32(id).u32(0x7E57).u32(0).Msg(),
                              ip, 10u << 24 | 78u << 16 | 1, 10240);
            sent++;
            uint16_t answeredFrom = 0;
            for (std::vector<uint8_t> m; !(m = from.Receive(0, &answeredFrom)).empty();)
                if (LeU32(m, 16 + 180) == 1) {
                    heldOnTheLan++;
                    lanPort = answeredFrom;
                }
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }

    // The camera's answers the master has seen (one per request it held or
    // refused), or on the LAN those that held a request.
    int Answers() const
    {
        if (GetParam().lan)
            return heldOnTheLan;
        const std::string out = master->Output();
        int n = 0;
        for (size_t at = out.find(std::string("answer ") + kUid); at != std::string::npos;
             at = out.find(std::string("answer ") + kUid, at + 1))
            n++;
        return n;
    }

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, heldOnTheLan{0};
};

TEST_P(ConnectFlood, TheOwnersConnectsGetInWhateverStrangersSend)
{
    constexpr int kPlaces = 128, kBurst = 150, kRuns = 3;
    const Flood &f = GetParam();
    Start(EchoCommand);
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kUid, 15000)) << master->Output();
    // On the LAN both are on subnets of the camera's own (private addresses,
    // the owner's found by the LAN search).
    const std::string ownerNet = ViewerNetns(f.lan ? "10.79.2" : "203.0.113");
    const std::string vethTag = std::to_string(viewerNets.size());
    const std::string strangerNet = ViewerNetns(f.lan ? "10.79.1" : "192.0.2");
    std::string batch;
    for (int i = f.lan ? 0 : 1; i < f.addresses; i++) {
        in_addr a{htonl(StrangerIp(i))};
        batch += std::string("addr add ") + inet_ntoa(a) + (f.lan ? "/32 dev lo\n" : "/24 dev vv" + vethTag + "\n");
    }
    int st = -1;
    std::string out = RunCapture("ip -n " + strangerNet + " -batch - 2>&1 <<'EOF'\n" + batch + "EOF", &st);
    ASSERT_EQ(st, 0) << out;
    if (f.lan) {
        out = RunCapture("ip -n " + ns + " route add 10.80.0.0/16 via 10.79.1.2 2>&1", &st);
        ASSERT_EQ(st, 0) << out;
    }

    std::thread strangers([&] { Send(strangerNet, f.stream ? INT32_MAX : kBurst); });
    // The camera held or refused the first 128 (its places full before).
    const bool answered = WaitUntil([&] { return Answers() >= kPlaces; }, 60000);
    if (!f.stream)
        strangers.join();
    EXPECT_TRUE(answered) << Answers() << " answers to " << sent << " requests";
    int through = 0;
    for (int run = 0; run < kRuns && answered; run++) {
        const std::string tag = "owner" + std::to_string(run);
        Peer owner("ip netns exec " + ownerNet + " " + BinDir() + "/kite-viewer --realm kite.test " +
                   (f.lan ? "--lan-time 3000 " : "--lan-time 0 ") + OwnerMac() + "av " + kUid +
                   " --account admin --password s3cret-Pw --version 9 --seconds 1 --ioctrl 0x1234:" + tag);
        EXPECT_EQ(owner.Wait(60000), 0) << owner.Output();
        if (owner.Output().find("ioctrl 0x1235 6 " + tag) != std::string::npos &&
            (!f.lan || owner.Output().find(" mode=2") != std::string::npos))
            through++;
        else
            ADD_FAILURE() << "run " << run << ": " << owner.Output();
    }
    stop = true;
    if (strangers.joinable())
        strangers.join();
    EXPECT_EQ(through, kRuns);
    printf("%s: owner through %d of %d beside %d strangers' connect requests from %d addresses\n", f.name, through,
           kRuns, sent.load(), f.addresses);
}

INSTANTIATE_TEST_SUITE_P(Strangers, ConnectFlood,
                         testing::Values(Flood{"BurstFromOneAddress", 1, 150, false, false},
                                         Flood{"StreamFromManyAddresses", 200, 500, true, false},
                                         Flood{"LanStreamFromManyAddresses", 1000, 5000, true, true}),
                         [](const testing::TestParamInfo<Flood> &i) { return std::string(i.param.name); });

// A UID of the "111A" kind restarts the P2P stack at the 24th, 50th and
// 240th count of failed logins (the counter steps over the restart's own
// count and is never reset); other UIDs and other errors never restart it.
// The login call is a stand-in that fails at once and records which login
// thread called it: each restart starts a new one.
struct LoginCase {
    const char *name;
    const char *uid;
    int error;
    std::vector<size_t> perThread; // calls of each login thread before it restarted
};
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

std::mutex gLoginCallsLock;
std::vector<long> gLoginCalls; // the calling thread's id per call
std::atomic<int> gLoginError{0};

int FailingLogin(const char *, const char *, const char *)
{
    std::lock_guard<std::mutex> l(gLoginCallsLock);
    gLoginCalls.push_back(long(syscall(SYS_gettid)));
    return gLoginError;
}

class LoginCounter : public KiteServerNetns, public testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCounter, RestartsTheStackAtItsCounts)
{
    const LoginCase &c = GetParam();
    gLoginError = c.error;
    kite::gLoginSteps = {FailingLogin, 2, 2};
    Start(EchoCommand, NoFrame, NoReader, 6, c.uid);
    // Every restart's count passed, and 100 calls more.
    size_t enough = 100;
    for (size_t n : c.perThread)
        enough += n;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> l(gLoginCallsLock);
            return gLoginCalls.size() >= enough;
        },
        60000));
    std::vector<size_t> runs;
    {
        std::lock_guard<std::mutex> l(gLoginCallsLock);
        for (size_t i = 0; i < gLoginCalls.size(); i++)
            if (i == 0 || gLoginCalls[i] != gLoginCalls[i - 1])
                runs.push_back(1);
            else
                runs.back()++;
    }
    // The last thread goes on without a restart.
    ASSERT_EQ(runs.size(), c.perThread.size() + 1);
    runs.pop_back();
    EXPECT_EQ(runs, c.perThread);
    EXPECT_TRUE(WaitUntil([&] { return gServerLog.CountEvent(KITE_FB_RESTART) == int(c.perThread.size()); }, 15000));
}

INSTANTIATE_TEST_SUITE_P(
    Uids, LoginCounter,
    testing::Values(LoginCase{"CountingUid", "REMOTEAPP111A0000001", KCL_ER_LOGIN_FAILED, {24, 25, 189}},
                    LoginCase{"OtherUid", "REMOTEAPPDEVICE00002", KCL_ER_LOGIN_FAILED, {}},
                    LoginCase{"OtherError", "REMOTEAPP111A0000001", KCL_ER_NO_QUERY_ANSWER, {}}),
    [](const testing::TestParamInfo<LoginCase> &i) { return std::string(i.param.name); });

} // namespace
