// The phone-app road end to end: camapp (host platform, its own sandbox
// root) in a network namespace with kite-master logs in under its UID;
// kite-viewer watches live video and audio, talks back, sends commands and
// plays the card's recordings back.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <utility>

#include "remote_app_fixture.h"

namespace {

// The codecs of the two streams, and the main stream's size (0: as set).
struct LiveCase {
    const char *name;
    int main, sub;
    int width, height;
};
void PrintTo(const LiveCase &c, std::ostream *os) { *os << c.name; }

class LiveView : public RemoteApp, public testing::WithParamInterface<LiveCase> {
protected:
    static int CodecId(int codec) { return codec == 265 ? 80 : 78; }
    static std::string Video(const std::string &dir, int codec)
    {
        return dir + (codec == 265 ? "/video.h265" : "/video.h264");
    }
    static const char *Format(int codec) { return codec == 265 ? "hevc" : "h264"; }
};

TEST_P(LiveView, SendsTheSubStreamThenTheSelectedMainStreamWithAudio)
{
    const LiveCase &c = GetParam();
    SetCodecs(c.main, c.sub);
    if (c.width != 0) {
        const std::string cfg = Path("/data/config/VideoCfg.CFG");
        int st = -1;
        RunCapture("jq '.MainStream.Width=" + std::to_string(c.width) +
                       " | .MainStream.Height=" + std::to_string(c.height) + "' '" + cfg + "' > '" + cfg +
                       ".new' && mv '" + cfg + ".new' '" + cfg + "'",
                   &st);
        ASSERT_EQ(st, 0);
    }
    std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);

    // The sub stream at start.
    const std::string sub = Path("/tmp/live-sub");
    std::string out = Live(uid, sub);
    EXPECT_NE(out.find("live-start 0"), std::string::npos) << out;
    EXPECT_EQ(Field(out, "codec"), CodecId(c.sub)) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    // The view starts at the newest key frame: a backlog of at most one key
    // interval (2 s of source time, however many frames a loaded machine's
    // encoder drops), then 10 s live, and on top the start reply's round
    // trip and a key frame's encoding (well under half a second). A group
    // of pictures sent again would add another 2 s. Key frames keep the
    // source's pace: one per 50 sensor frames, which a loaded machine's
    // sensor may also make late (missed slots are dropped); at 10 frames a
    // second that is still a key frame every 5 s.
    constexpr double kMostSeconds = 2 + 10 + 0.5;
    EXPECT_GE(Field(out, "keyframes"), 3) << out;
    EXPECT_LE(Field(out, "frames"), long(25 * kMostSeconds)) << out;
    EXPECT_TRUE(Decodes(Video(sub, c.sub), Format(c.sub)));
    double audioSeconds = double(std::filesystem::file_size(sub + "/audio.alaw")) / 8000.0;
    // Audio (40 ms frames at the source's pace) for the same span.
    EXPECT_GE(audioSeconds, 9.5) << out;
    EXPECT_LE(audioSeconds, kMostSeconds) << out;

    // The stream-selection command moves the next start to the main stream.
    // Its frame count depends on the encoder's speed on this machine; what
    // must hold is that it decodes, keeps the key frames' pace and holds no
    // frame twice (bounds as above, for 5 s).
    const std::string main = Path("/tmp/live-main");
    out = Live(uid, main, "--stream main", 5);
    EXPECT_EQ(Field(out, "codec"), CodecId(c.main)) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    EXPECT_GE(Field(out, "keyframes"), 2) << out;
    EXPECT_LE(Field(out, "frames"), long(25 * (kMostSeconds - 5))) << out;
    EXPECT_TRUE(Decodes(Video(main, c.main), Format(c.main)));
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveView,
                         testing::Values(LiveCase{"SubH265MainH264", 264, 265, 0, 0},
                                         // The H.265 main stream small enough for the host encoder to
                                         // keep up on a loaded machine.
                                         LiveCase{"SubH264MainH265", 265, 264, 640, 360}),
                         [](const testing::TestParamInfo<LiveCase> &i) { return std::string(i.param.name); });

TEST_F(RemoteApp, TwoViewersEachGetEveryFrameAndAStalledOneResumesAtAKeyFrame)
{
    SetCodecs(265, 264);
    std::string uid = StartCamera();
    const std::string a = Path("/tmp/a"), b = Path("/tmp/b");
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    auto va = Viewer("live " + uid + " --seconds 10 --out " + a);
    auto vb = Viewer("live " + uid + " --seconds 10 --out " + b + " --stall 3:3");
    ASSERT_EQ(va->Wait(60000), 0) << va->Output();
    ASSERT_EQ(vb->Wait(60000), 0) << vb->Output();
    std::string outA = va->Output(), outB = vb->Output();
    // The sub stream (the lighter encoder: a loaded machine starves the
    // main one). Its encoder may still run below 25 fps; the audio (40 ms
    // frames) shows the viewer was never held up.
    EXPECT_GE(Field(outA, "frames"), 120) << outA;
    EXPECT_GE(Field(outA, "audio"), 240) << outA;
    EXPECT_EQ(Field(outA, "first-key"), 1) << outA;
    EXPECT_TRUE(Decodes(a + "/video.h264", "h264"));
    // The stalled viewer lost frames but what it got decodes: it resumed at
    // a key frame.
    EXPECT_EQ(Field(outB, "stalled"), 1) << outB;
    EXPECT_GE(Field(outB, "frames"), 80) << outB;
    EXPECT_GE(Field(outB, "keyframes"), 2) << outB;
    EXPECT_TRUE(Decodes(b + "/video.h264", "h264"));
}

// Phone apps killed in the middle of a live view leave their sessions to
// wait out the connection layer's 60 s alive time-out, filling the camera's
// six places. Viewers that come meanwhile take the places of those gone
// silent, never one another's: the connection layer hands out the lowest
// free session id, so the newest viewer is the first listed, and evicting
// the first listed cut every other newcomer's live view ("live-ended").
// Four coming at once need the connection layer's places too: its two
// spare ones went to the first two, and the others were kept out
// ("av-start-failed") until the killed apps' sessions timed out.
class KilledApps : public RemoteApp, public testing::WithParamInterface<bool> {};

TEST_P(KilledApps, NewViewersTakeThePlacesOfKilledAppsNotOfEachOther)
{
    const bool atOnce = GetParam();
    std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);
    // The viewer has written video (file_size gives -1 for a missing file).
    auto viewing = [](const std::string &dir) {
        for (const char *name : {"/video.h264", "/video.h265"}) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(dir + name, ec);
            if (!ec && size > 0)
                return true;
        }
        return false;
    };
    auto live = [&](const std::string &dir, int seconds) {
        std::filesystem::create_directories(dir);
        return Viewer("live " + uid + " --seconds " + std::to_string(seconds) + " --out " + dir);
    };
    // Six apps, each once the one before it sees video.
    std::vector<std::unique_ptr<Peer>> killed;
    for (int i = 0; i < 6; i++) {
        const std::string dir = Path("/tmp/killed" + std::to_string(i));
        killed.push_back(live(dir, 120));
        ASSERT_TRUE(WaitUntil([&] { return viewing(dir); }, 60000)) << killed.back()->Output() << AppTail();
    }
    // The six fill the camera's list of sessions (it logs each peer it
    // lists); only a session listed is one a newcomer can evict.
    const std::regex listedLine("Client is from\\[");
    auto listed = [&] {
        const std::string out = app->Output();
        return std::distance(std::sregex_iterator(out.begin(), out.end(), listedLine), std::sregex_iterator());
    };
    ASSERT_TRUE(WaitUntil([&] { return listed() == 6; }, 30000)) << AppTail();
    const size_t before = app->Output().size();
    for (auto &k : killed)
        k->Kill();
    // The camera's connection layer logs each session whose peer it has not
    // heard for the seconds that mark a peer gone: the killed apps' six.
    const std::regex silent("kcl: session (\\d+) silent");
    std::set<std::string> gone;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string out = app->Output().substr(before);
            for (std::sregex_iterator m(out.begin(), out.end(), silent), end; m != end; ++m)
                gone.insert((*m)[1]);
            return gone.size() == 6;
        },
        60000))
        << gone.size() << AppTail();

    // Each viewer once the one before it sees video and is listed, or all
    // four at once.
    std::vector<std::unique_ptr<Peer>> viewers;
    for (int i = 0; i < 4; i++) {
        const std::string dir = Path("/tmp/viewer" + std::to_string(i));
        viewers.push_back(live(dir, 20));
        if (!atOnce) {
            ASSERT_TRUE(WaitUntil([&] { return viewing(dir) && listed() == 7 + i; }, 60000))
                << viewers.back()->Output() << AppTail();
        }
    }
    int watching = 0;
    for (int i = 0; i < 4; i++) {
        auto &v = viewers[size_t(i)];
        EXPECT_EQ(v->Wait(60000), 0) << v->Output();
        const std::string out = v->Output();
        EXPECT_EQ(out.find("live-ended"), std::string::npos) << out << AppTail();
        EXPECT_NE(out.find("live frames="), std::string::npos) << out;
        watching += viewing(Path("/tmp/viewer" + std::to_string(i))) ? 1 : 0;
    }
    EXPECT_EQ(watching, 4);
    printf("after six killed apps, %s: %d of 4 new viewers got video\n", atOnce ? "at once" : "in turn", watching);
}

INSTANTIATE_TEST_SUITE_P(Newcomers, KilledApps, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "AtOnce" : "InTurn"; });

// A stranger's failed sessions (wrong passwords, and connects that never
// log in, in loops) add a few lines to the camera's log, not several lines
// each: four such loops for a minute once rotated the whole log away, its
// start-up lines with it.
TEST_F(RemoteApp, AStrangersFailedSessionsAddAFewLinesToTheLog)
{
    std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);
    // The phone-app service's lines (its server, connection and AV layers).
    const std::regex p2pLine("src/(kite_server|kite_stream|kcl_\\w+|KiteAV_\\w+)\\.cpp");
    auto p2pLines = [&](size_t from) {
        const std::string log = ReadFile(Path("/data/ipc.log"));
        const std::string added = log.size() > from ? log.substr(from) : "";
        return std::distance(std::sregex_iterator(added.begin(), added.end(), p2pLine), std::sregex_iterator());
    };
    // From after the start-up and login lines (the log is never rotated in
    // this short run).
    ASSERT_TRUE(WaitUntil([&] { return p2pLines(0) > 0; }, 30000)) << AppTail();
    const size_t from = ReadFile(Path("/data/ipc.log")).size();
    std::vector<std::unique_ptr<Peer>> loops;
    const std::string viewer = BinDir() + "/kite-viewer --realm kite.test ";
    for (int i = 0; i < 2; i++) {
        loops.push_back(std::make_unique<Peer>(In("sh -c 'while :; do " + viewer + "av " + uid +
                                                  " --account admin --password wrong --version 9 --seconds 1; done'")));
        loops.push_back(
            std::make_unique<Peer>(In("sh -c 'while :; do " + viewer + "connect " + uid + " --hold 2; done'")));
    }
    // Until the stranger has had 30 sessions, each refused or never logged
    // in.
    const std::regex connected("connected ");
    auto failures = [&] {
        long n = 0;
        for (auto &l : loops) {
            const std::string out = l->Output();
            n += std::distance(std::sregex_iterator(out.begin(), out.end(), connected), std::sregex_iterator());
        }
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return failures() >= 30; }, 120000)) << failures() << AppTail();
    const long sessions = failures();
    loops.clear();
    const long lines = p2pLines(from);
    printf("a stranger's %ld failed sessions added %ld lines of the phone-app service to the log\n", sessions, lines);
    // Each kind of line at most once a minute: far fewer than the sessions.
    EXPECT_LE(lines, 20) << AppTail(20000);
}

TEST_F(RemoteApp, WrongPasswordIsRefusedAndCommandsAreAnsweredByTheTable)
{
    std::string uid = StartCamera();
    auto wrong = Viewer("live " + uid + " --seconds 2 --out " + Path("/tmp") + " --password qelt");
    EXPECT_NE(wrong->Wait(60000), 0);
    EXPECT_NE(wrong->Output().find("av-start-failed"), std::string::npos) << wrong->Output();
    EXPECT_EQ(wrong->Output().find("live-start"), std::string::npos);

    // A command that got no reply is the viewer's failure (status 1).
    struct Case {
        const char *args;
        const char *expect;
        int status;
    } cases[] = {
        {"320 0000000001000000", "reply 0x321 8 0000000000000000", 0}, // stream selection: main
        {"B025 01000000", "no-reply", 1},                              // in the table, no reply
        {"0 00000000", "no-reply", 1},                                 // not in the table
        {"ABCD 00000000", "no-reply", 1},
    };
    for (const Case &c : cases) {
        auto v = Viewer("cmd " + uid + " " + c.args + " --wait 2000");
        EXPECT_EQ(v->Wait(60000), c.status) << c.args << "\n" << v->Output();
        EXPECT_NE(v->Output().find(c.expect), std::string::npos) << c.args << "\n" << v->Output();
    }
    // The channel keeps serving after commands it does not know.
    auto after = Viewer("cmd " + uid + " 320 0000000000000000");
    EXPECT_EQ(after->Wait(60000), 0);
    EXPECT_NE(after->Output().find("reply 0x321 8"), std::string::npos) << after->Output();
    std::string logs = app->Output() + ReadFile(Path("/data/ipc.log"));
    EXPECT_EQ(logs.find("qelto"), std::string::npos);
    EXPECT_EQ(logs.find("qelt "), std::string::npos);
}

// Reads the samples of a 16-bit mono WAV written by sox or the speaker.
std::vector<int16_t> WavSamples(const std::string &path)
{
    std::string d = ReadFile(path);
    size_t at = d.find("data");
    if (at == std::string::npos || at + 8 > d.size())
        return {};
    std::vector<int16_t> s((d.size() - at - 8) / 2);
    memcpy(s.data(), d.data() + at + 8, s.size() * 2);
    return s;
}

// An app killed while it talks sends no stop, and its session lives on
// until it times out; the camera lets the speaker go once the talk has been
// silent for 5 s, so the siren asked for after the kill sounds within 10 s
// (it waited for the session's 60 s time-out).
TEST_F(RemoteApp, SirenSoundsWithinSecondsOfAKilledTalker)
{
    using namespace std::chrono;
    // The alarm's actuators start a second after the camera (30 s by default).
    std::string uid = StartCamera("CAMAPP_ALARM_START_DELAY_MS=1000");
    const std::string wav = Path("/tmp/talk60.wav"), speaker = Path("/tmp/speaker.wav");
    int st = -1;
    RunCapture("sox -n -r 8000 -c 1 -b 16 -e signed '" + wav + "' synth 60 sine 440 vol 0.5 2>&1", &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(WaitUntil([&] { return app->Output().find("cable_con_ok") != std::string::npos; }, 30000));
    auto size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(speaker, ec);
        return ec ? uintmax_t(0) : n;
    };
    // The link-up prompt is over once the speaker has taken nothing for a
    // second.
    uintmax_t heard = size();
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(seconds(1));
            const uintmax_t now = size();
            return std::exchange(heard, now) == now && now > 0;
        },
        30000));
    const uintmax_t before = size();
    auto talker = Viewer("talk " + uid + " " + wav);
    // Two seconds of talk reached the speaker (16-bit samples at 8 kHz).
    ASSERT_TRUE(WaitUntil([&] { return size() >= before + 32000; }, 60000)) << talker->Output() << AppTail();
    talker->Kill();
    const auto killed = steady_clock::now();
    std::this_thread::sleep_for(seconds(1));
    const uintmax_t atSiren = size();
    auto siren = Viewer("cmd " + uid + " A119 31");
    ASSERT_EQ(siren->Wait(30000), 0) << siren->Output();
    // The siren plays: sound after what the talk had left.
    ASSERT_TRUE(WaitUntil([&] { return size() >= atSiren + 3200; }, 90000)) << AppTail();
    const double after = duration<double>(steady_clock::now() - killed).count();
    printf("siren sounds %.1f s after the talker was killed\n", after);
    EXPECT_LE(after, 10.0) << AppTail();
    auto off = Viewer("cmd " + uid + " A119 30");
    off->Wait(30000);
}

TEST_F(RemoteApp, TalkBackReachesTheSpeakerSampleForSample)
{
    std::string uid = StartCamera();
    const std::string wav = Path("/tmp/talk.wav"), ref = Path("/tmp/talk-ref.wav");
    int st = -1;
    RunCapture("sox -n -r 8000 -c 1 -b 16 -e signed '" + wav + "' synth 4 sine 300-1200 vol 0.5 && sox '" + wav +
                   "' -e a-law '" + ref + ".al.wav' && sox '" + ref + ".al.wav' -e signed -b 16 '" + ref + "' 2>&1",
               &st);
    ASSERT_EQ(st, 0);
    // The link-up voice prompt takes the speaker and closes it when done:
    // talk after it.
    ASSERT_TRUE(WaitUntil([&] { return app->Output().find("cable_con_ok") != std::string::npos; }, 30000));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto v = Viewer("talk " + uid + " " + wav);
    ASSERT_EQ(v->Wait(60000), 0) << v->Output();
    EXPECT_NE(v->Output().find("talk frames=100"), std::string::npos) << v->Output();

    std::vector<int16_t> want = WavSamples(ref), got = WavSamples(Path("/tmp/speaker.wav"));
    ASSERT_EQ(want.size(), 32000u);
    // Where the sent audio starts in the speaker's WAV (after whatever the
    // speaker played before): the best match of its first 100 ms.
    auto score = [&](size_t at) {
        double dot = 0, norm = 0;
        for (size_t i = 0; i < 800; i++) {
            dot += double(got[at + i]) * want[i];
            norm += double(got[at + i]) * got[at + i];
        }
        return norm > 0 ? dot / std::sqrt(norm) : 0.0;
    };
    ASSERT_GE(got.size(), 800u);
    size_t start = 0;
    for (size_t at = 0; at + 800 <= got.size(); at++)
        if (score(at) > score(start))
            start = at;
    // Its duration within 5 %, and sample for sample the decoded A-law at
    // the speaker's output gain.
    size_t n = got.size() - start;
    EXPECT_NEAR(double(n), 32000.0, 1600.0) << "start " << start << " of " << got.size();
    n = std::min(n, want.size());
    double dot = 0, norm = 0;
    for (size_t i = 0; i < n; i++) {
        dot += double(got[start + i]) * want[i];
        norm += double(want[i]) * want[i];
    }
    double gain = dot / norm;
    EXPECT_GT(gain, 0.05);
    size_t same = 0;
    for (size_t i = 0; i < n; i++)
        same += std::abs(got[start + i] - gain * want[i]) <= 2 + std::abs(want[i]) * gain * 0.01;
    EXPECT_GE(same, 32000u * 95 / 100) << "gain " << gain;
}

// Recordings of the simulated card: camapp records its main stream (H.264,
// 640x360) in segments of kSegment seconds, then a viewer browses and plays
// them back. The shortest segments the recorder takes: a few seconds of
// playback cross several of them, and the recording the cases wait for is
// short.
class Playback : public RemoteApp {
protected:
    static constexpr int kSegment = 5;

    void SetUp() override
    {
        RemoteApp::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        InsertCard();
        const std::string cfg = Path("/data/config/VideoCfg.CFG");
        int st = -1;
        RunCapture("jq '.MainStream.CompressionType=264 | .MainStream.Width=640 | .MainStream.Height=360' '" + cfg +
                       "' > '" + cfg + ".new' && mv '" + cfg + ".new' '" + cfg + "'",
                   &st);
        ASSERT_EQ(st, 0);
        startedAt = time(nullptr);
        uid = StartCamera("CAMAPP_RECORD_SEGMENT_SEC=" + std::to_string(kSegment));
        ASSERT_EQ(uid.size(), 20u);
    }
    time_t startedAt = 0; // the camera's start, on the PC's clock

    struct LogLine {
        char kind;
        long ms;
        int key;
        long ts;
        long bytes;
    };
    std::vector<LogLine> ReadLog(const std::string &path)
    {
        std::vector<LogLine> lines;
        std::ifstream f(path);
        LogLine l{};
        while (f >> l.kind >> l.ms >> l.key >> l.ts >> l.bytes)
            lines.push_back(l);
        return lines;
    }

    // "file TIME ..." lines of a search, their times in order.
    static std::vector<std::string> SearchTimes(const std::string &out)
    {
        std::vector<std::string> times;
        std::regex file("file ([0-9T:-]+) type=0 status=1 duration=([0-9]+)");
        for (std::sregex_iterator it(out.begin(), out.end(), file), end; it != end; ++it)
            times.push_back((*it)[1]);
        return times;
    }

    static long Epoch(const std::string &t)
    {
        tm x{};
        strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &x);
        return long(timegm(&x));
    }
    static std::string Text(long epoch)
    {
        time_t e = epoch;
        tm x{};
        gmtime_r(&e, &x);
        char b[32];
        strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &x);
        return b;
    }

    // Records until `count` segments are finished; -> the search's times.
    std::vector<std::string> RecordAndSearch(size_t count)
    {
        // A segment ends at the first key frame past its length (2 s apart);
        // on top, the recorder's start on a loaded machine.
        EXPECT_TRUE(WaitUntil([&] { return Finished().size() >= count; }, int(count * (kSegment + 2) + 30) * 1000))
            << app->Output().substr(0, 4000);
        auto days = Viewer("playback " + uid + " days");
        EXPECT_EQ(days->Wait(60000), 0) << days->Output();
        EXPECT_NE(days->Output().find("days " + Finished()[0].substr(0, 8) + ":"), std::string::npos) << days->Output();
        // A window of three days around now (UTC on the wire).
        long now = long(time(nullptr));
        auto search = Viewer("playback " + uid + " search " + Text(now - 86400) + " " + Text(now + 86400));
        EXPECT_EQ(search->Wait(60000), 0) << search->Output();
        std::vector<std::string> times = SearchTimes(search->Output());
        EXPECT_GE(times.size(), count) << search->Output();
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        // The camera's clock is the PC's (nothing sets it here): the wire's
        // UTC names the moments it recorded at since its start, whatever
        // its zone and the PC's.
        for (const std::string &t : times) {
            EXPECT_GE(Epoch(t), long(startedAt)) << t;
            EXPECT_LE(Epoch(t), now) << t;
        }
        // The same window given in the PC's local time (here a zone 5:30 ahead
        // of UTC) finds the same recordings, each with its PC time beside it,
        // and after them those finished since (one every few seconds).
        constexpr long kAhead = 5 * 3600 + 30 * 60;
        auto local = std::make_unique<Peer>(In("env TZ=XST-5:30 " + BinDir() +
                                               "/kite-viewer --realm kite.test playback " + uid + " search --pc-time " +
                                               Text(now - 86400 + kAhead) + " " + Text(now + 86400 + kAhead)));
        EXPECT_EQ(local->Wait(60000), 0) << local->Output();
        const std::vector<std::string> localTimes = SearchTimes(local->Output());
        EXPECT_TRUE(localTimes.size() >= times.size() && std::equal(times.begin(), times.end(), localTimes.begin()) &&
                    std::is_sorted(localTimes.begin(), localTimes.end()))
            << local->Output();
        for (const std::string &t : times)
            EXPECT_NE(local->Output().find(t + " type=0 status=1 duration="), std::string::npos) << t;
        std::regex pc("file ([0-9T:-]+) type=.* pc-time=([0-9T:-]+)");
        const std::string text = local->Output();
        size_t paired = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), pc), end; it != end; ++it, ++paired)
            EXPECT_EQ((*it)[2].str(), Text(Epoch((*it)[1]) + kAhead)) << (*it)[0];
        EXPECT_EQ(paired, localTimes.size()) << text;
        return times;
    }

    std::string uid;
};

TEST_F(Playback, ListsSearchesAndPlaysAcrossSegmentBoundaries)
{
    // Five finished recordings (at least kSegment seconds each): the played
    // 15 s start 3 s into the second, cross the whole third and end in the
    // fourth or fifth.
    constexpr int kPlay = 15;
    std::vector<std::string> times = RecordAndSearch(5);
    ASSERT_GE(times.size(), 5u);
    const std::vector<std::string> names = Finished();
    const long asked = Epoch(times[1]) + 3;
    const std::string dir = Path("/tmp/play");
    std::filesystem::create_directories(dir);
    auto v =
        Viewer("playback " + uid + " play " + Text(asked) + " --seconds " + std::to_string(kPlay) + " --out " + dir);
    ASSERT_EQ(v->Wait(120000), 0) << v->Output() << AppTail();
    // The card as played: what camapp would record on only slows the checks
    // down (every frame of it decoded).
    app.reset();
    std::string out = v->Output();
    EXPECT_NE(out.find("playback-start "), std::string::npos) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    EXPECT_EQ(Field(out, "codec"), 78) << out;
    // Starts at the key frame at or before the asked time, inside the
    // recording that covers it.
    EXPECT_LE(Field(out, "first-ts"), asked) << out;
    EXPECT_GE(Field(out, "first-ts"), Epoch(times[1])) << out;
    EXPECT_TRUE(Decodes(dir + "/playback.h264", "h264"));
    // Exactly the recorded frames, in order, across the boundaries (most of
    // the span, at 10 frames a second or more).
    std::vector<std::string> got = FrameSums(dir + "/playback.h264", "h264");
    std::vector<double> durations; // of the recorded frames, in seconds
    std::vector<std::string> recorded = RecordedSums(names[1], &durations);
    ASSERT_EQ(durations.size(), recorded.size());
    ASSERT_GT(got.size(), size_t(kPlay * 10 - 10)) << out;
    const long at = RunAt(recorded, got);
    ASSERT_GE(at, 0) << got.size() << " frames not found in order in " << recorded.size();
    const long firstOfFourth = long(FrameSums(Path("/mnt/sdcard/video/" + names[1])).size() +
                                    FrameSums(Path("/mnt/sdcard/video/" + names[2])).size());
    EXPECT_GT(at + long(got.size()), firstOfFourth) << "did not play on through two boundaries";
    // The audio lasts as long as the video, in the recording's time (what
    // was sent before the viewer read arrives at once, which the frames'
    // arrival times would miss): from the first frame's start to the last
    // one's, and at most the last frame's own time more (the viewer stopped
    // within it; a frame before a gap, after camapp stalled, lasts long).
    double audioSeconds = double(std::filesystem::file_size(dir + "/playback.alaw")) / 8000.0;
    const auto last = durations.begin() + at + long(got.size()) - 1;
    const double videoToLast = std::accumulate(durations.begin() + at, last, 0.0);
    const double margin = videoToLast * 0.02 + 0.1;
    EXPECT_GE(audioSeconds, videoToLast - margin) << out;
    EXPECT_LE(audioSeconds, videoToLast + *last + margin) << "last frame " << *last << " s\n" << out;
}

TEST_F(Playback, PauseResumeSeekAndStopWhileLiveViewRuns)
{
    // Five finished recordings (at least kSegment seconds each) hold the
    // 19 s played from the start of the first.
    std::vector<std::string> times = RecordAndSearch(5);
    ASSERT_GE(times.size(), 5u);
    const std::vector<std::string> names = Finished();
    const long start = Epoch(times[0]);
    const std::string dir = Path("/tmp/play");
    std::filesystem::create_directories(dir);
    // Pause at 3 s for 2 s, seek at 8 s to 15 s from the start (in a later
    // recording), stop at 12 s and play again for 6 s.
    const auto began = std::chrono::steady_clock::now();
    auto v = Viewer("playback " + uid + " play " + Text(start) +
                    " --seconds 18 --pause 3:2 --seek 8:15 --stop-at 12 --live --out " + dir);
    ASSERT_EQ(v->Wait(120000), 0) << v->Output() << AppTail();
    // The card as played: what camapp would record on only slows the checks
    // down (every frame of it decoded).
    app.reset();
    // Live view runs for the whole session, the second playback included.
    const long liveSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
    std::string out = v->Output();
    auto log = ReadLog(dir + "/playback.log");
    ASSERT_FALSE(log.empty()) << out;
    // Held while paused (after what was in flight), then on from the same
    // frame: the frames up to the seek are one run of the recording.
    std::vector<long> beforeSeek;
    long held = 0, afterResume = 0;
    for (auto &l : log)
        if (l.kind == 'v') {
            held += l.ms >= 3700 && l.ms < 5000;
            afterResume += l.ms >= 5000 && l.ms < 8000;
        }
    EXPECT_EQ(held, 0) << out;
    EXPECT_GT(afterResume, 22) << out;
    // After the seek: the first frame far past the paused position (about
    // 6 s in) is a key frame from a second before the position on, within a
    // key-frame interval. The frame showing at 14 s may start up to a frame
    // earlier, so its whole-second time can read 13.
    const LogLine *seeked = nullptr;
    for (auto &l : log)
        if (l.kind == 'v' && l.ms >= 8000 && l.ts >= start + 11 && seeked == nullptr)
            seeked = &l;
    ASSERT_NE(seeked, nullptr) << out;
    std::string around; // what the viewer got about the seek ("x": lost)
    for (auto &l : log)
        if (l.kind != 'a' && l.ms >= 7500 && l.ms < seeked->ms + 500)
            around += std::string(1, l.kind) + " " + std::to_string(l.ms) + " key=" + std::to_string(l.key) + " +" +
                      std::to_string(l.ts - start) + "s\n";
    EXPECT_EQ(seeked->key, 1) << around << out;
    EXPECT_GE(seeked->ts, start + 13) << around;
    EXPECT_LE(seeked->ts, start + 15 + 3) << around;
    std::vector<std::string> got = FrameSums(dir + "/playback.h264", "h264");
    EXPECT_TRUE(Decodes(dir + "/playback.h264", "h264"));
    std::vector<std::string> recorded = RecordedSums(names[0]);
    long beforeSeekFrames = 0;
    for (auto &l : log)
        beforeSeekFrames += l.kind == 'v' && l.ms < 8000;
    ASSERT_GT(beforeSeekFrames, 35);
    EXPECT_EQ(RunAt(recorded, std::vector<std::string>(got.begin(), got.begin() + beforeSeekFrames - 5)), 0)
        << "paused playback did not resume from the same frame";
    // Stop freed the channel: the second playback on the session plays.
    EXPECT_NE(out.find("again frames="), std::string::npos) << out;
    EXPECT_GT(Field(out.substr(out.find("again frames=")), "frames"), 50) << out;
    EXPECT_TRUE(Decodes(dir + "/again.h264", "h264"));
    // Live view ran throughout on the command channel, complete and clean.
    EXPECT_GT(Field(out, "audio"), 0) << out;
    size_t live = out.find("live frames=");
    ASSERT_NE(live, std::string::npos) << out;
    EXPECT_GT(Field(out.substr(live), "frames"), 145) << out;
    // At most 25 fps and a key interval of backlog: no group sent twice.
    EXPECT_LE(Field(out.substr(live), "frames"), liveSeconds * 25 + 50 + 10) << out;
    // Readers of the recorder, the playback and the live view at once: the
    // live reader may be lapped, and what it sends must still decode.
    const bool hevc = std::filesystem::exists(dir + "/live.h265");
    EXPECT_TRUE(Decodes(dir + (hevc ? "/live.h265" : "/live.h264"), hevc ? "hevc" : "h264"));
}

// A fresh start: the card holds only the segment being written (10 minutes
// long by default). A search over the last minutes is answered at once, with
// nothing found.
TEST_F(RemoteApp, SearchWhileTheFirstSegmentIsWrittenIsAnsweredEmpty)
{
    InsertCard();
    const std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);
    auto open = [&] {
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec))
            if (e.path().filename().string().find("-000000-") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(open, 60000)) << AppTail();
    const long now = long(time(nullptr));
    auto text = [](long epoch) {
        time_t e = epoch;
        tm x{};
        gmtime_r(&e, &x);
        char b[32];
        strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &x);
        return std::string(b);
    };
    const auto began = std::chrono::steady_clock::now();
    auto search = Viewer("playback " + uid + " search " + text(now - 120) + " " + text(now + 60));
    ASSERT_EQ(search->Wait(60000), 0) << search->Output() << AppTail();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_NE(search->Output().find("search total=0"), std::string::npos) << search->Output();
    // Login and search together; a search that went unanswered took the
    // viewer's 10 s wait.
    printf("fresh-start search answered in %.2f s (with the viewer's login)\n", seconds);
    EXPECT_LT(seconds, 8.0) << search->Output();
}

// A clock set back while the camera records: the recordings made after it
// are named earlier than some made before, and each recording's end second
// is the next one's start. Each listed recording plays from its own first
// frame.
TEST_F(Playback, EveryListedRecordingPlaysItsOwnFirstFrameAfterTheClockIsSetBack)
{
    ASSERT_TRUE(WaitUntil([&] { return Finished().size() >= 2; }, 2 * (kSegment + 2) * 1000 + 30000))
        << app->Output().substr(0, 4000);
    // The camera's local time (0x3310: "YYYY-MM-DD-HH-MM-SS" at 4), and from
    // it and the PC's UTC the zone's offset (whole quarter hours).
    auto cmd = [&](const std::string &args) {
        auto v = Viewer("cmd " + uid + " " + args + " --wait 5000");
        EXPECT_EQ(v->Wait(60000), 0) << v->Output();
        const std::string out = v->Output();
        const size_t at = out.rfind("reply ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    const std::string got = cmd("3310 00000000");
    const long pcNow = long(time(nullptr));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, std::regex("^reply 0x331a 36 ([0-9a-f]+)"))) << got;
    std::string text;
    for (size_t i = 8; i + 1 < m[1].str().size(); i += 2) {
        char c = char(std::stoi(m[1].str().substr(i, 2), nullptr, 16));
        if (c == 0)
            break;
        text += c;
    }
    tm local{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d-%H-%M-%S", &local), nullptr) << text;
    const long cameraLocal = long(timegm(&local));
    const long offset = std::lround(double(cameraLocal - pcNow) / 900.0) * 900;
    // Twelve seconds back, then three more recordings.
    const size_t before = Finished().size();
    const time_t back = cameraLocal - 12;
    tm b{};
    gmtime_r(&back, &b);
    char set[64];
    snprintf(set, sizeof set, "%d-%d-%d-%d-%d-%d", b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min,
             b.tm_sec);
    std::string hex;
    for (const char *c = set; *c != 0; c++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", unsigned(uint8_t(*c)));
        hex += h;
    }
    ASSERT_EQ(cmd("331E " + hex + "00").substr(0, 15), "reply 0x331f 8 ") << set;
    ASSERT_TRUE(WaitUntil([&] { return Finished().size() >= before + 3; }, 3 * (kSegment + 2) * 1000 + 30000))
        << app->Output().substr(0, 4000);
    const long now = long(time(nullptr));
    auto search = Viewer("playback " + uid + " search " + Text(now - 86400) + " " + Text(now + 86400));
    ASSERT_EQ(search->Wait(60000), 0) << search->Output();
    const std::vector<std::string> names = Finished();
    // The card's times overlap: some recording starts before the one listed
    // ahead of it ended.
    bool overlap = false;
    for (size_t i = 1; i < names.size(); i++)
        overlap = overlap || (names[i].substr(0, 8) == names[i - 1].substr(0, 8) &&
                              names[i].substr(9, 6) < names[i - 1].substr(16, 6));
    EXPECT_TRUE(overlap) << testing::PrintToString(names);

    const std::string out = search->Output();
    std::regex file("file ([0-9T:-]+) type=([0-9]+) status=1 duration=[0-9]+ nth=([0-9]+)");
    int played = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), file), end; it != end; ++it) {
        const std::string when = (*it)[1], type = (*it)[2];
        const int nth = std::stoi((*it)[3]);
        // The recording by its name: the listed time in local time, the
        // type, and the order among those (names in start, then name order).
        const time_t at = Epoch(when) + offset;
        tm l{};
        gmtime_r(&at, &l);
        char prefix[64];
        snprintf(prefix, sizeof prefix, "%04d%02d%02d/%02d%02d%02d-", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday,
                 l.tm_hour, l.tm_min, l.tm_sec);
        std::string name;
        int seen = 0;
        for (const std::string &n : names)
            if (name.empty() && n.rfind(prefix, 0) == 0 && (n[26] - '0') % 2 == std::stoi(type) && seen++ == nth)
                name = n;
        if (name.empty())
            continue; // finished after the card was listed here
        const std::string dir = Path("/tmp/play" + std::to_string(played++));
        std::filesystem::create_directories(dir);
        auto v = Viewer("playback " + uid + " play " + when + " --type " + type + " --nth " + std::to_string(nth) +
                        " --seconds 2 --out " + dir);
        ASSERT_EQ(v->Wait(60000), 0) << v->Output() << AppTail();
        EXPECT_EQ(Field(v->Output(), "first-key"), 1) << when << v->Output();
        const std::vector<std::string> first = FrameSums(dir + "/playback.h264", "h264");
        const std::vector<std::string> own = FrameSums(Path("/mnt/sdcard/video/" + name));
        ASSERT_FALSE(first.empty()) << when << v->Output();
        ASSERT_FALSE(own.empty()) << name;
        EXPECT_EQ(first[0], own[0]) << when << " did not play " << name << " from its first frame";
    }
    EXPECT_GE(played, int(before + 3)) << out << testing::PrintToString(names);
}

// Recordings made at GMT+8 (the camera's first zone), then at GMT-5, then
// the zone set to GMT+5:45 as the phone app sets it: a search over the
// minutes they span lists every recording finished then at its true start,
// ffprobe reads that start as each file's creation time, and a recording
// made at GMT-5 plays from its listed time, its frames stamped with it.
TEST_F(Playback, RecordingsOfEachZoneAreListedAtTheirTrueTimes)
{
    auto setZone = [&](const std::string &text) {
        std::string hex;
        for (char c : text) {
            char h[3];
            snprintf(h, sizeof h, "%02x", unsigned(uint8_t(c)));
            hex += h;
        }
        auto v = Viewer("cmd " + uid + " 332E " + hex + "00 --wait 5000");
        EXPECT_EQ(v->Wait(60000), 0) << v->Output();
        EXPECT_NE(v->Output().find("reply 0x332f 8 0100000000000000"), std::string::npos) << v->Output();
    };
    // The camera's clock is the PC's at GMT+8: true UTC is the PC's time.
    const long began = long(startedAt);
    auto finishedSince = [&](size_t from) { return Finished().size() >= from; };
    ASSERT_TRUE(WaitUntil([&] { return finishedSince(2); }, 2 * (kSegment + 2) * 1000 + 60000)) << AppTail();
    const size_t atEight = Finished().size();
    setZone("GMT-05:00");
    ASSERT_TRUE(WaitUntil([&] { return finishedSince(atEight + 3); }, 3 * (kSegment + 2) * 1000 + 60000)) << AppTail();
    const size_t atWest = Finished().size();
    setZone("GMT+05:70"); // the phone app's text for GMT+5:45
    // The recording open at the change is finished at once.
    ASSERT_TRUE(WaitUntil([&] { return finishedSince(atWest + 1); }, 60000)) << AppTail();
    const std::vector<std::string> before = Finished();
    auto search = Viewer("playback " + uid + " search " + Text(began - 5) + " " + Text(long(time(nullptr)) + 5));
    ASSERT_EQ(search->Wait(60000), 0) << search->Output();
    const long now = long(time(nullptr));
    const std::vector<std::string> names = Finished(); // with any finished since
    const std::string out = search->Output();
    std::vector<std::string> listed;
    std::regex file("file ([0-9T:-]+) type=0 status=1 duration=([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), file), end; it != end; ++it)
        listed.push_back((*it)[1]);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << out;

    // Each finished recording's true start: its name's time less the one
    // zone of the three that puts it within the test's minutes.
    const int zones[] = {8 * 3600, -5 * 3600, 5 * 3600 + 45 * 60};
    std::map<std::string, long> truth; // name -> true start
    std::map<int, int> perZone;
    for (const std::string &n : names) {
        tm t{};
        ASSERT_NE(strptime(n.substr(0, 15).c_str(), "%Y%m%d/%H%M%S", &t), nullptr) << n;
        int fits = 0;
        for (int z : zones) {
            const long start = long(timegm(&t)) - z;
            if (start >= began - 5 && start <= now) {
                fits++;
                truth[n] = start;
                perZone[z]++;
            }
        }
        EXPECT_EQ(fits, 1) << n;
    }
    EXPECT_GE(perZone[zones[0]], 2);
    EXPECT_GE(perZone[zones[1]], 2);
    // Every recording finished before the search is listed at its true
    // start, and every one listed is a recording at its true start: none
    // missed, none moved.
    std::multiset<std::string> starts;
    for (auto &[name, start] : truth)
        starts.insert(Text(start));
    for (const std::string &n : before)
        EXPECT_NE(std::find(listed.begin(), listed.end(), Text(truth[n])), listed.end()) << n << " not listed\n" << out;
    for (const std::string &l : listed)
        EXPECT_EQ(starts.count(l), 1u) << l << " lists no recording\n" << out << testing::PrintToString(names);
    std::map<long, std::string> inOrder;
    for (const std::string &n : before)
        inOrder[truth[n]] = n;
    for (auto &[start, n] : inOrder) {
        const std::string probed = RunCapture("ffprobe -v error -show_entries format_tags=creation_time -of "
                                              "csv=p=0 '" +
                                              Path("/mnt/sdcard/video/" + n) + "'");
        EXPECT_EQ(probed.substr(0, 19), Text(start)) << n;
        std::cout << "zone-listing " << n << " listed=" << Text(start) << "Z creation_time=" << probed;
    }

    // A GMT-5 recording from its listed time: its own first frame, stamped
    // with that time.
    std::string westName;
    long westStart = 0;
    for (const std::string &n : before) {
        tm t{};
        strptime(n.substr(0, 15).c_str(), "%Y%m%d/%H%M%S", &t);
        if (westName.empty() && long(timegm(&t)) - zones[1] == truth[n]) {
            westName = n;
            westStart = truth[n];
        }
    }
    ASSERT_FALSE(westName.empty());
    const std::string dir = Path("/tmp/play-west");
    std::filesystem::create_directories(dir);
    auto v = Viewer("playback " + uid + " play " + Text(westStart) + " --seconds 2 --out " + dir);
    ASSERT_EQ(v->Wait(60000), 0) << v->Output() << AppTail();
    EXPECT_EQ(Field(v->Output(), "first-key"), 1) << v->Output();
    EXPECT_EQ(Field(v->Output(), "first-ts"), westStart) << v->Output();
    const std::vector<std::string> first = FrameSums(dir + "/playback.h264", "h264");
    const std::vector<std::string> own = FrameSums(Path("/mnt/sdcard/video/" + westName));
    ASSERT_FALSE(first.empty()) << v->Output();
    ASSERT_FALSE(own.empty()) << westName;
    EXPECT_EQ(first[0], own[0]) << "did not play " << westName;
}

// Settings through remote commands, end to end: kite-viewer sets them, the
// files change, a restarted camapp keeps them, and the picture shows the mirror.
class RemoteCommands : public RemoteApp {
protected:
    RemoteCommands() { nsPrefix = "cmds-e2e-"; }

    // "reply 0x<code> <len> <hex>" of one command, or the viewer's output.
    // Every command carries at least its 4-byte word: an empty IO-control
    // message ends the channel.
    std::string Cmd(const std::string &uid, const std::string &args)
    {
        auto v = Viewer("cmd " + uid + " " + args + " --wait 5000");
        EXPECT_EQ(v->Wait(60000), 0) << v->Output();
        std::string out = v->Output();
        size_t at = out.rfind("reply ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    }

    // Live view of the sub stream for 3 s; -> the last decoded frame as 64 x 36
    // luma (empty when nothing decoded).
    std::vector<uint8_t> LastFrame(const std::string &uid, const std::string &dir)
    {
        Live(uid, dir, "", 3);
        const std::string raw = dir + "/frames.gray";
        int st = -1;
        RunCapture("ffmpeg -nostdin -v error -f h264 -i '" + dir +
                       "/video.h264' -vf scale=64:36 -pix_fmt gray -f rawvideo '" + raw + "' 2>&1",
                   &st);
        std::string all = ReadFile(raw);
        if (st != 0 || all.size() < 64 * 36)
            return {};
        return std::vector<uint8_t>(all.end() - 64 * 36, all.end());
    }

    // Pearson correlation of two equally long profiles.
    static double Correlation(const std::vector<double> &a, const std::vector<double> &b)
    {
        double ma = 0, mb = 0;
        for (size_t i = 0; i < a.size(); i++) {
            ma += a[i] / double(a.size());
            mb += b[i] / double(b.size());
        }
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); i++) {
            ab += (a[i] - ma) * (b[i] - mb);
            aa += (a[i] - ma) * (a[i] - ma);
            bb += (b[i] - mb) * (b[i] - mb);
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    }
    // Mean luma per column (or per row) of a 64 x 36 frame.
    static std::vector<double> Profile(const std::vector<uint8_t> &f, bool columns)
    {
        std::vector<double> p(columns ? 64 : 36, 0);
        for (int y = 0; y < 36; y++)
            for (int x = 0; x < 64; x++)
                p[columns ? x : y] += f[size_t(y * 64 + x)];
        return p;
    }
};

TEST_F(RemoteCommands, SettingsSetByTheViewerReachTheFilesSurviveARestartAndMirrorThePicture)
{
    SetCodecs(264, 264);
    std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);
    std::vector<uint8_t> before = LastFrame(uid, Path("/tmp/before"));
    ASSERT_FALSE(before.empty());

    // Mirror 3 undoes the default mirror and flip (0).
    EXPECT_EQ(Cmd(uid, "3320 03"), "reply 0x3321 8 0300000000000000");
    EXPECT_EQ(Cmd(uid, "332E 474d542d30353a303000"), "reply 0x332f 8 0100000000000000"); // "GMT-05:00"
    EXPECT_EQ(Cmd(uid, "324 0000000064000000"), "reply 0x325 8 0000000000000000");       // sensitivity 100
    // Fence rectangle 300, 150, 600, 300 in app coordinates.
    EXPECT_EQ(Cmd(uid, "B051 000000002c01000096000000580200002c010000"), "reply 0xb052 1 00");

    const std::string video = Path("/data/config/VideoCfg.CFG"), sys = Path("/data/config/SystemCfg.CFG");
    auto key = [](const std::string &file, const std::string &path) {
        return RunCapture("jq -r '" + path + "' '" + file + "' 2>&1");
    };
    EXPECT_EQ(key(video, ".Deviceinfo.Mirror"), "3\n");
    EXPECT_EQ(key(sys, ".Timezone.TimeZone"), "7\n");
    EXPECT_EQ(key(video, ".MontionInf.Sensitive"), "70\n");
    EXPECT_EQ(key(video, ".FenceInfo[\"FencePoint0.x\"], .FenceInfo[\"FencePoint2.y\"]"), "100\n150\n");

    // The picture turned round both ways: its column and row profiles are
    // the reversed ones of before (the moving walker and the clock aside).
    std::vector<uint8_t> after = LastFrame(uid, Path("/tmp/after"));
    ASSERT_FALSE(after.empty());
    for (bool columns : {true, false}) {
        std::vector<double> b = Profile(before, columns), a = Profile(after, columns);
        std::vector<double> reversed(b.rbegin(), b.rend());
        double turned = Correlation(a, reversed), same = Correlation(a, b);
        EXPECT_GT(turned, 0.5) << (columns ? "columns" : "rows") << " same=" << same;
        EXPECT_GT(turned, same + 0.4) << (columns ? "columns" : "rows") << " turned=" << turned;
    }

    // A restart with the same root keeps every setting.
    app.reset();
    auto registrations = [&] {
        std::string out = master->Output();
        size_t n = 0;
        for (size_t at = out.find("register " + uid); at != std::string::npos; at = out.find("register " + uid, at + 1))
            n++;
        return n;
    };
    size_t seen = registrations();
    StartApp(In(BinDir() + "/camapp"));
    ASSERT_TRUE(WaitUntil([&] { return registrations() > seen; }, 60000)) << master->Output();
    EXPECT_EQ(Cmd(uid, "332C 00000000"), "reply 0x332d 8 0700000000000000");
    EXPECT_EQ(Cmd(uid, "326 00000000"), "reply 0x327 8 0000000064000000");
    EXPECT_EQ(Cmd(uid, "3320 0a"), "reply 0x3321 8 0300000000000000");
    std::string fence = Cmd(uid, "B049 00000000");
    EXPECT_EQ(fence.substr(0, 65), "reply 0xb050 544 00000000000000002c01000096000000580200002c010000") << fence;
}

} // namespace
