// Alarms through one whole camapp: the synthetic scene's walker seen by the
// scripted detectors, the camera logged in at a test P2P master, fake-cloud
// as the maker's cloud, all inside a network namespace of the test's own.
// What the alarm threads do shows outside: the recording on the simulated
// card, the cloud clip, the push and its pictures at fake-cloud, the white
// light's file, the siren's prompts, the motor's position and the counting
// line's count lines.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cloud_peers.h"
#include "executor_fixture.h"
#include "kcl_netns_fixture.h"

namespace {

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The value of "key": "..." in one recorded request line ("" when absent).
std::string Member(const std::string &line, const std::string &key)
{
    const std::string open = "\"" + key + "\": \"";
    const size_t at = line.find(open);
    if (at == std::string::npos)
        return "";
    return line.substr(at + open.size(), line.find('"', at + open.size()) - at - open.size());
}

bool DecodesAsJpeg(const std::string &file)
{
    int st = -1;
    const std::string err = RunCapture("ffmpeg -nostdin -v error -f jpeg_pipe -i '" + file + "' -f null - 2>&1", &st);
    return st == 0 && err.empty();
}

// Seconds of the day in UTC (camapp runs with TZ=UTC).
int SecondOfDay(time_t t)
{
    tm u{};
    gmtime_r(&t, &u);
    return u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec;
}

class AlarmCamapp : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "alarms-e2e-" + std::to_string(getpid());
        int st = -1;
        const std::string out = RunCapture(
            "set -e; ip netns add " + ns + "; ip -n " + ns + " link set lo up; ip -n " + ns +
                " link add v0 type veth peer name v1; ip -n " + ns + " addr add 10.79.0.1/24 dev v0; ip -n " + ns +
                " link set v0 up; ip -n " + ns + " link set v1 up; mkdir -p /etc/netns/" + ns + " 2>&1",
            &st);
        ASSERT_EQ(st, 0) << out;
        made = true;
        std::ofstream("/etc/netns/" + ns + "/hosts") << "10.79.0.1 all-d-master-kite.test\n127.0.0.1 localhost\n";
        master = std::make_unique<Peer>("exec ip netns exec " + ns + " " + BinDir() +
                                        "/kite-master --listen 10.79.0.1 "
                                        "< /dev/null");
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        ASSERT_TRUE(pki.Make(Path("/pki")));
        ASSERT_TRUE(cloud.Start(Path("/cloud"), kCloudPort, pki, "", ns)) << ReadFile(cloud.log);
        ASSERT_TRUE(StartExecutor());
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);

        // Logged in and pushing to fake-cloud; the picture addresses it hands
        // out and the CA that signed its certificate are the camera's own
        // settings; the cloud clip needs the cloud service on.
        const std::string base = "https://localhost:" + std::to_string(kCloudPort);
        Jq("/data/config/SystemCfg.CFG", ".CloudAlexa.CloudCaFile=\"/pki/ca.crt\" | .CloudAlexa.CloudHostAllow="
                                         "\"localhost\" | .CloudAlexa.CloudEnable=1 | .CloudAlexa.CloudTokenUrl=\"" +
                                             base + "/token\" | .Recordinfo.RecordMode=2 | .Deviceinfo.HumanTrac=1");
        Jq("/data/config/Alarm.CFG", ".alarminfo.Enable=1 | .alarminfo.AlarmType=3 | .alarminfo.AlarmLevel=1 | "
                                     ".alarminfo.NightMode=1");
        std::filesystem::create_directories(Path("/data/config"));
        std::ofstream(Path("/data/config/AlarmPushInfo.txt")) << base << "/alarm/push?token=e2e\n";
        // A card in the slot.
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }
    void TearDown() override
    {
        StopWatching();
        app.reset();
        master.reset();
        cloud.Stop();
        if (made)
            RunCapture("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns + "; rm -rf /etc/netns/" + ns);
        ExecutorTest::TearDown();
    }

    void Jq(const std::string &file, const std::string &expr)
    {
        const std::string cfg = Path(file);
        int st = -1;
        const std::string out = RunCapture(
            "jq '" + expr + "' '" + cfg + "' > '" + cfg + ".new' && mv '" + cfg + ".new' '" + cfg + "' 2>&1", &st);
        ASSERT_EQ(st, 0) << expr << "\n" << out;
    }

    // Starts camapp (its output line by line) and waits until the master has
    // it registered (the login state the alarm pushes wait for).
    void StartCamera()
    {
        app = std::make_unique<Peer>("cd '" + root + "' && TZ=UTC CAMAPP_KITE_REALM=kite.test exec ip netns exec " +
                                     ns + " stdbuf -oL " + BinDir() + "/camapp");
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
                return uid.size() == 20 && master->Output().find("register " + uid) != std::string::npos;
            },
            60000))
            << master->Output() << app->Output();
    }

    // Requests fake-cloud recorded whose line holds what.
    std::vector<std::string> Requests(const std::string &what) const
    {
        std::vector<std::string> out;
        for (const std::string &r : cloud.Requests())
            if (r.find(what) != std::string::npos)
                out.push_back(r);
        return out;
    }

    // Samples the white light's file every 20 ms from now on.
    void WatchLight()
    {
        watching = true;
        watcher = std::thread([this] {
            const std::string file = Path("/sys/class/leds/white_light/brightness");
            while (watching) {
                const std::string v = ReadFile(file);
                if (v == "1\n" || v == "1")
                    lightOn = true;
                else if (lightOn && (v == "0\n" || v == "0"))
                    lightOffAgain = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void StopWatching()
    {
        watching = false;
        if (watcher.joinable())
            watcher.join();
    }

    // "x=%d y=%d busy=%d" of the simulated motor.
    std::string Motor() const { return ReadFile(Path("/tmp/motor.state")); }
    static int MotorX(const std::string &state) { return atoi(state.c_str() + std::min<size_t>(2, state.size())); }

    static constexpr int kCloudPort = 8443;
    std::string ns;
    bool made = false;
    std::unique_ptr<Peer> master, app;
    TestPki pki;
    TestFakeCloud cloud;
    std::thread watcher;
    std::atomic<bool> watching{false}, lightOn{false}, lightOffAgain{false};
};

// Motion and a person: the alarm recording starts, the cloud clip is
// queued, the three-picture push reaches fake-cloud with snapshots that
// decode, the siren plays with the white light flashing, and the head turns
// while the walker is tracked.
TEST_F(AlarmCamapp, WalkerRaisesTheAlarmEverywhere)
{
    WatchLight();
    StartCamera();
    ASSERT_FALSE(HasFatalFailure());

    // The push: motion and human (word 3) with three pictures, each PUT to
    // an address fake-cloud gave and each a JPEG.
    ASSERT_TRUE(WaitUntil([&] { return !Requests("\"path\": \"/alarm/push\"").empty(); }, 60000))
        << app->Output() << ReadFile(cloud.log);
    const std::string push = Requests("\"path\": \"/alarm/push\"")[0];
    EXPECT_NE(push.find("token=e2e&event_type=3&channel=1&n_time="), std::string::npos) << push;
    EXPECT_NE(push.find("&is_st=3&"), std::string::npos) << push;
    ASSERT_TRUE(WaitUntil([&] { return Requests("\"path\": \"/img/3\"").size() >= 1; }, 30000))
        << app->Output() << ReadFile(cloud.log);
    for (const char *img : {"/img/1", "/img/2", "/img/3"}) {
        const std::string put = Requests(std::string("\"path\": \"") + img + "\"")[0];
        EXPECT_NE(put.find("\"method\": \"PUT\""), std::string::npos) << put;
        EXPECT_TRUE(DecodesAsJpeg(cloud.store + "/" + Member(put, "stored"))) << put;
    }
    // One push for the event: the hold-off keeps the walker's next seconds quiet.
    EXPECT_EQ(Requests("\"path\": \"/alarm/push\"").size(), 1u);

    // The alarm recording (alarm mode records only on an alarm) and the
    // cloud clip that the event opened.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::error_code ec;
            for (auto &e : std::filesystem::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec))
                if (e.is_regular_file() && e.path().extension() == ".mp4")
                    return true;
            return false;
        },
        30000))
        << app->Output();
    EXPECT_NE(app->Output().find("Orv_AlarmCheck set M3u8 ok"), std::string::npos) << app->Output();

    // The actuator threads start 30 s after the alarm threads; then the
    // siren (level 1: the first alarm prompt) sounds with the white light
    // flashing on and off again, and tracking turns the head.
    ASSERT_TRUE(
        WaitUntil([&] { return app->Output().find("runAlarmCfg.CUSTOM_Custom.EnAlarm=") != std::string::npos; }, 60000))
        << app->Output();
    const std::string before = Motor();
    EXPECT_TRUE(WaitUntil([&] { return MotorX(Motor()) != MotorX(before); }, 15000)) << before << " " << Motor();
    EXPECT_TRUE(WaitUntil(
        [&] { return app->Output().find("PlayDir=/app/home/English/alarm_1.g711a") != std::string::npos; }, 30000))
        << app->Output();
    EXPECT_TRUE(WaitUntil([&] { return lightOffAgain.load(); }, 30000)) << "light seen on: " << lightOn;
}

// Plain motion while the AI service is paid for: the pictures go to the AI
// address with the token, and no alarm push is made.
TEST_F(AlarmCamapp, MotionOnlyWithAiGoesToTheAiAddress)
{
    const std::string ai = "https://localhost:" + std::to_string(kCloudPort) + "/ai";
    Jq("/data/config/VideoCfg.CFG", ".MontionInf.Type=1");
    Jq("/data/config/Alarm.CFG", ".alarminfo.AiStatus=1 | .alarminfo.endTime=2000000000 | .alarminfo.etk=\"etk-e2e\" "
                                 "| .alarminfo.aiIdentificationUrl=\"" +
                                     ai + "\"");
    StartCamera();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return !Requests("\"path\": \"/ai\"").empty(); }, 60000))
        << app->Output() << ReadFile(cloud.log);
    const std::string post = Requests("\"path\": \"/ai\"")[0];
    EXPECT_NE(post.find("\"method\": \"POST\""), std::string::npos) << post;
    const std::string body = ReadFile(cloud.store + "/" + Member(post, "stored"));
    ASSERT_EQ(body.rfind("etk=etk-e2e&fileOne=", 0), 0u) << body.substr(0, 64);
    // Each picture is a JPEG in base64.
    for (const char *field : {"fileOne=", "fileTwo=", "fileThree="}) {
        const size_t at = body.find(field) + strlen(field);
        const std::string b64 = body.substr(at, body.find('&', at) - at);
        const std::string file = Path(std::string("/") + field + "jpg");
        std::ofstream(file + ".b64") << b64;
        int st = -1;
        RunCapture("base64 -d '" + file + ".b64' > '" + file + "'", &st);
        ASSERT_EQ(st, 0) << field;
        EXPECT_TRUE(DecodesAsJpeg(file)) << field;
    }
    EXPECT_TRUE(Requests("\"path\": \"/alarm/push\"").empty());
}

// The counting line counts the walker's crossings only inside its schedule
// window (local time of day): none before it opens, some while it is open,
// none once it has closed.
TEST_F(AlarmCamapp, CountingLineCountsOnlyInsideItsSchedule)
{
    // A vertical line across the middle of the 352 x 288 detection picture,
    // which the walker crosses every few seconds.
    Jq("/data/config/VideoCfg.CFG", ".MontionInf.Type=1024 | .FenceInfo[\"FencePoint16.x\"]=176 | "
                                    ".FenceInfo[\"FencePoint16.y\"]=100 | .FenceInfo[\"FencePoint17.x\"]=176 | "
                                    ".FenceInfo[\"FencePoint17.y\"]=280");
    // The thread looks at the window 30 s after the start: it opens 45 s
    // and closes 85 s from now.
    const time_t start = time(nullptr);
    const time_t opens = start + 45, closes = start + 85;
    Jq("/data/config/Alarm.CFG", ".CUSTOM_Custom.start_time=" + std::to_string(SecondOfDay(opens)) +
                                     " | .CUSTOM_Custom.end_time=" + std::to_string(SecondOfDay(closes)));
    StartCamera();
    ASSERT_FALSE(HasFatalFailure());
    const std::string counted = ">>>>>>>>> out:";
    auto countsNow = [&] { return Count(app->Output(), counted); };

    // Closed: the walker crosses the line several times uncounted.
    while (time(nullptr) < opens - 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(countsNow(), 0u) << app->Output();

    // Open: crossings are counted (and raise the counting alarm's push).
    EXPECT_TRUE(WaitUntil([&] { return countsNow() >= 1; }, int(closes - time(nullptr)) * 1000)) << app->Output();

    // Closed again: no more counts.
    while (time(nullptr) < closes + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t atClose = countsNow();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_EQ(countsNow(), atClose) << app->Output();
    // The crossing's push names it (its flag is gone before the pictures are
    // taken), and later crossings of the same line are held off.
    EXPECT_FALSE(Requests("event_type=1024&").empty()) << ReadFile(cloud.log);
    EXPECT_TRUE(Requests("event_type=0&").empty()) << ReadFile(cloud.log);
}

} // namespace
