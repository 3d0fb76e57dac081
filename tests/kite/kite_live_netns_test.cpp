// The phone-app road end to end: camapp (host platform, its own sandbox
// root) in a network namespace with kite-master logs in under its UID;
// kite-viewer watches live video and audio, talks back and sends commands.
#include <cmath>
#include <filesystem>

#include "executor_fixture.h"
#include "kcl_netns_fixture.h"

namespace {

std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "key=value" of a kite-viewer result line.
long Field(const std::string &out, const std::string &key)
{
    size_t at = out.rfind(" " + key + "=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 2);
}

class RemoteApp : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        int st = -1;
        ns = "remoteapp-e2e-" + std::to_string(getpid());
        std::string out = RunCapture("set -e; ip netns add " + ns + "; ip -n " + ns + " link set lo up; ip -n " + ns +
                                         " link add v0 type veth peer name v1; ip -n " + ns +
                                         " addr add 10.79.0.1/24 dev v0; ip -n " + ns + " link set v0 up; ip -n " + ns +
                                         " link set v1 up; mkdir -p /etc/netns/" + ns + " 2>&1",
                                     &st);
        ASSERT_EQ(st, 0) << out;
        made = true;
        std::ofstream("/etc/netns/" + ns + "/hosts") << "10.79.0.1 all-d-master-kite.test\n";
        master = std::make_unique<Peer>(In(BinDir() + "/kite-master --listen 10.79.0.1 < /dev/null"));
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        ASSERT_TRUE(StartExecutor());
        // The settings files, so a test can choose the codecs first.
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
    }
    void TearDown() override
    {
        app.reset();
        master.reset();
        if (made)
            RunCapture("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns + "; rm -rf /etc/netns/" + ns);
        ExecutorTest::TearDown();
    }

    std::string In(const std::string &cmd) { return "exec ip netns exec " + ns + " " + cmd; }

    void SetCodecs(int main, int sub)
    {
        const std::string cfg = Path("/data/config/VideoCfg.CFG");
        int st = -1;
        RunCapture("jq '.MainStream.CompressionType=" + std::to_string(main) +
                       " | .SecondStream.CompressionType=" + std::to_string(sub) + "' '" + cfg + "' > '" + cfg +
                       ".new' && mv '" + cfg + ".new' '" + cfg + "'",
                   &st);
        ASSERT_EQ(st, 0);
    }

    // Starts camapp and waits until it is registered at the master; -> its UID.
    std::string StartCamera()
    {
        app = std::make_unique<Peer>("cd '" + root + "' && CAMAPP_KITE_REALM=kite.test " + In(BinDir() + "/camapp"));
        std::string uid;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string cfg = ReadAll(Path("/data/uid_mac/random_uid"));
                uid = cfg.substr(0, 20);
                return uid.size() == 20 && master->Output().find("register " + uid) != std::string::npos;
            },
            60000))
            << master->Output() << app->Output();
        return uid;
    }

    std::unique_ptr<Peer> Viewer(const std::string &args)
    {
        return std::make_unique<Peer>(In(BinDir() + "/kite-viewer --realm kite.test " + args));
    }

    // Live view for `seconds` into a folder of its own; -> the viewer's output.
    std::string Live(const std::string &uid, const std::string &dir, const std::string &extra = "", int seconds = 10)
    {
        std::filesystem::create_directories(dir);
        auto v = Viewer("live " + uid + " --seconds " + std::to_string(seconds) + " --out " + dir + " " + extra);
        EXPECT_EQ(v->Wait((seconds + 40) * 1000), 0) << v->Output();
        std::ofstream("/tmp/remoteapp-app.log") << app->Output();
        return v->Output();
    }

    static bool Decodes(const std::string &file, const std::string &format)
    {
        int st = -1;
        std::string err =
            RunCapture("ffmpeg -nostdin -v error -xerror -f " + format + " -i '" + file + "' -f null - 2>&1", &st);
        return st == 0 && err.empty();
    }

    std::string ns;
    bool made = false;
    std::unique_ptr<Peer> master, app;
};

TEST_F(RemoteApp, LiveViewSendsTheSubStreamThenTheSelectedMainStreamWithAudio)
{
    SetCodecs(264, 265);
    std::string uid = StartCamera();
    ASSERT_EQ(uid.size(), 20u);

    // The sub stream at start: H.265 here, while the main stream is H.264.
    const std::string sub = Path("/tmp/live-sub");
    std::string out = Live(uid, sub);
    EXPECT_NE(out.find("live-start 0"), std::string::npos) << out;
    EXPECT_EQ(Field(out, "codec"), 80) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    // 25 fps for 10 s, less what a loaded machine's encoder does not make,
    // plus the backlog since the key frame the view starts at.
    EXPECT_GE(Field(out, "frames"), 150) << out;
    EXPECT_LE(Field(out, "frames"), 300) << out;
    EXPECT_TRUE(Decodes(sub + "/video.h265", "hevc"));
    double audioSeconds = double(std::filesystem::file_size(sub + "/audio.alaw")) / 8000.0;
    // Ten seconds of audio, and the backlog since the key frame the live
    // view starts at (at most one key-frame interval, 2 s).
    EXPECT_GE(audioSeconds, 9.5) << out;
    EXPECT_LE(audioSeconds, 12.0) << out;

    // The stream-selection command moves the next start to the main stream.
    const std::string main = Path("/tmp/live-main");
    out = Live(uid, main, "--stream main", 5);
    EXPECT_EQ(Field(out, "codec"), 78) << out;
    EXPECT_EQ(Field(out, "first-key"), 1) << out;
    EXPECT_GE(Field(out, "frames"), 100) << out;
    EXPECT_TRUE(Decodes(main + "/video.h264", "h264"));
}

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

TEST_F(RemoteApp, WrongPasswordIsRefusedAndCommandsAreAnsweredByTheTable)
{
    std::string uid = StartCamera();
    auto wrong = Viewer("live " + uid + " --seconds 2 --out " + Path("/tmp") + " --password qelt");
    EXPECT_NE(wrong->Wait(60000), 0);
    EXPECT_NE(wrong->Output().find("av-start-failed"), std::string::npos) << wrong->Output();
    EXPECT_EQ(wrong->Output().find("live-start"), std::string::npos);

    struct Case {
        const char *args;
        const char *expect;
    } cases[] = {
        {"320 0000000001000000", "reply 0x321 8 0000000000000000"}, // stream selection: main
        {"B025 01000000", "no-reply"},                              // in the table, no reply
        {"0 00000000", "no-reply"},                                 // not in the table
        {"ABCD 00000000", "no-reply"},
    };
    for (const Case &c : cases) {
        auto v = Viewer("cmd " + uid + " " + c.args + " --wait 2000");
        EXPECT_EQ(v->Wait(60000), 0) << v->Output();
        EXPECT_NE(v->Output().find(c.expect), std::string::npos) << c.args << "\n" << v->Output();
    }
    // The channel keeps serving after commands it does not know.
    auto after = Viewer("cmd " + uid + " 320 0000000000000000");
    EXPECT_EQ(after->Wait(60000), 0);
    EXPECT_NE(after->Output().find("reply 0x321 8"), std::string::npos) << after->Output();
    std::string logs = app->Output() + ReadAll(Path("/data/ipc.log"));
    EXPECT_EQ(logs.find("qelto"), std::string::npos);
    EXPECT_EQ(logs.find("qelt "), std::string::npos);
}

// Reads the samples of a 16-bit mono WAV written by sox or the speaker.
std::vector<int16_t> WavSamples(const std::string &path)
{
    std::string d = ReadAll(path);
    size_t at = d.find("data");
    if (at == std::string::npos || at + 8 > d.size())
        return {};
    std::vector<int16_t> s((d.size() - at - 8) / 2);
    memcpy(s.data(), d.data() + at + 8, s.size() * 2);
    return s;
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

} // namespace
