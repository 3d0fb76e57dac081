// Alarms through one whole camapp: the synthetic scene's walker seen by the
// scripted detectors, the camera logged in at a test P2P master, fake-cloud
// as the maker's cloud with the object store whose credentials it hands out,
// all inside a network namespace of the test's own. What the alarm threads
// do shows outside: the recording on the simulated card, the cloud clip in
// the object store and its report at fake-cloud, the push and its pictures
// at fake-cloud, the white light's file, the siren's prompts, the motor's
// position and the counting line's count lines.
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cloud_peers.h"
#include "executor_fixture.h"
#include "kcl_netns_fixture.h"
#include "s3_store.h"

namespace {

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

// The time t on camapp's clock in its local time, GMT+8 (its zone the
// default).
tm CameraLocalTime(time_t t)
{
    t += 8 * 3600;
    tm u{};
    gmtime_r(&t, &u);
    return u;
}

// Seconds of the day of t in camapp's local time.
int SecondOfDay(time_t t)
{
    const tm u = CameraLocalTime(t);
    return u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec;
}

// Polls pred every stepMs (half a second) until it holds or ms have
// passed; -> pred.
template <class Pred>
bool Poll(Pred pred, int ms, int stepMs = 500)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// A clip segment the recorder queued for upload, as its line names it.
struct Queued {
    int clip, index, tag, ms;
};

std::vector<Queued> QueuedSegments(const std::string &out)
{
    static const std::regex line(R"(clip (\d+): \S+\.ts queued as index (\d+), tag (\d+), (\d+) ms)");
    std::vector<Queued> q;
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        q.push_back({std::stoi((*m)[1]), std::stoi((*m)[2]), std::stoi((*m)[3]), std::stoi((*m)[4])});
    return q;
}

// (clip, index) of the segments the full upload queue pushed out.
std::set<std::pair<int, int>> DroppedByTheQueue(const std::string &out)
{
    static const std::regex line(R"(upload queue full: dropped \S+\.ts \(clip (\d+), index (\d+)\))");
    std::set<std::pair<int, int>> d;
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        d.insert({std::stoi((*m)[1]), std::stoi((*m)[2])});
    return d;
}

// A clip report at fake-cloud: "uid=e2e&time=<clip>&sec=<s>&fg=<note>".
struct ClipReport {
    int clip = 0, sec = 0;
    uint64_t note = 0;
};

ClipReport ParseReport(const std::string &line)
{
    ClipReport r;
    unsigned long long note = 0;
    EXPECT_EQ(sscanf(Member(line, "query").c_str(), "uid=e2e&time=%d&sec=%d&fg=%llu", &r.clip, &r.sec, &note), 3)
        << line;
    r.note = note;
    return r;
}

// One stored segment as two players see it: ffprobe (the main stream's
// H.265 or H.264 and AAC, every frame decoded without a complaint) and
// GStreamer's tsdemux with its parsers and decoders, which must decode the
// same video frames and AAC frames. Video timestamps in ms.
struct Played {
    size_t frames = 0;
    double firstMs = 0, lastMs = 0;
    double widestStepMs = 0; // between two frames in a row
};

Played Play(const std::string &file)
{
    SCOPED_TRACE(file);
    Played p;
    int st = -1;
    // One run: the packets' times (video ones "video,<s>,") in the order
    // stored, then each stream's codec and decoded frames.
    const std::string probe = RunCapture("ffprobe -v error -count_frames -show_entries "
                                         "packet=codec_type,pts_time:stream=codec_name,nb_read_frames "
                                         "-of csv=p=0 '" +
                                             file + "' 2>&1",
                                         &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
    std::istringstream lines(probe);
    std::string streams;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("audio,", 0) == 0 || line.empty())
            continue;
        if (line.rfind("video,", 0) != 0) {
            streams += line + "\n";
            continue;
        }
        const double ms = std::stod(line.substr(6)) * 1000;
        if (p.frames > 0) {
            EXPECT_GT(ms, p.lastMs) << "frames out of order";
            p.widestStepMs = std::max(p.widestStepMs, ms - p.lastMs);
        }
        p.firstMs = p.frames == 0 ? ms : p.firstMs;
        p.lastMs = ms;
        p.frames++;
    }
    char codec[16] = {};
    long video = -1, audio = -1;
    EXPECT_EQ(sscanf(streams.c_str(), "%15[^,],%ld\naac,%ld\n", codec, &video, &audio), 3) << probe;
    const std::string vc = codec;
    EXPECT_TRUE(vc == "hevc" || vc == "h264") << probe;
    EXPECT_GT(audio, 0) << probe;
    EXPECT_EQ(long(p.frames), video);
    const std::string dec = vc == "hevc" ? "h265parse ! avdec_h265" : "h264parse ! avdec_h264";
    // Unbounded queues: a starved camera's segment has a second of audio
    // before its next video frame, and a full audio queue would hold the
    // demuxer while the video sink still waits for its first frame.
    const std::string kQueue = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";
    // GStreamer's decoded frames are counted from what it writes: video
    // scaled to 16x16 I420 (384 bytes a frame), audio as 16-bit mono (1,024
    // samples an AAC frame). A sink's notifications under -v are no count:
    // they came out one above or below the frames on the same file.
    static std::atomic<int> runs{0};
    const std::string out =
        (std::filesystem::temp_directory_path() / ("play-" + std::to_string(getpid()) + "-" + std::to_string(runs++)))
            .string();
    const std::string gst =
        RunCapture("timeout 60 gst-launch-1.0 filesrc location='" + file + "' ! tsdemux name=d d.video_0_0101 ! " +
                       kQueue + " ! " + dec +
                       " ! videoconvert ! videoscale ! video/x-raw,format=I420,width=16,height=16 ! filesink "
                       "location=" +
                       out + ".video d.audio_0_0102 ! " + kQueue +
                       " ! aacparse ! avdec_aac ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! filesink "
                       "location=" +
                       out + ".audio 2>&1",
                   &st);
    EXPECT_EQ(st, 0) << gst.substr(gst.size() > 2000 ? gst.size() - 2000 : 0);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(out + ".video", ec), size_t(video) * 384) << gst;
    EXPECT_EQ(std::filesystem::file_size(out + ".audio", ec), size_t(audio) * 1024 * 2) << gst;
    std::filesystem::remove(out + ".video", ec);
    std::filesystem::remove(out + ".audio", ec);
    return p;
}

// Plays stored segments (Play) three at a time, beside what the test waits
// for: a segment is played while the camera records the next ones, so the
// checks after the clip wait only for the last few.
class Players {
public:
    // Queues file (once) and starts what fewer than three runs under way
    // allow; never waits, so a poll that offers stays on its pace.
    void Offer(const std::string &file)
    {
        if (seen.insert(file).second)
            queued.push_back(file);
        StartSome();
    }
    // Each file's result, in the files' order (offered or not before).
    std::vector<Played> Results(const std::vector<std::string> &files)
    {
        for (const std::string &f : files)
            Offer(f);
        while (!queued.empty()) {
            for (auto &[file, run] : runs)
                if (!Done(run)) {
                    run.wait();
                    break;
                }
            StartSome();
        }
        std::vector<Played> out;
        for (const std::string &f : files)
            out.push_back(runs.at(f).get());
        return out;
    }

private:
    static bool Done(const std::shared_future<Played> &run)
    {
        return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    void StartSome()
    {
        size_t busy = 0;
        for (auto &[file, run] : runs)
            busy += !Done(run);
        for (; busy < 3 && !queued.empty(); busy++) {
            runs[queued.front()] = std::async(std::launch::async, Play, queued.front()).share();
            queued.pop_front();
        }
    }
    std::set<std::string> seen;
    std::deque<std::string> queued;
    std::map<std::string, std::shared_future<Played>> runs;
};

int RoundSeconds(int64_t ms) { return int(ms / 1000 + (ms % 1000 > 500 ? 1 : 0)); }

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
        ASSERT_TRUE(store.Start(Path("/s3"), pki, ns, kStorePort)) << ReadFile(Path("/s3/log"));
        ASSERT_TRUE(cloud.Start(Path("/cloud"), kCloudPort, pki, "--s3-endpoint " + store.Endpoint(), ns))
            << ReadFile(cloud.log);
        ASSERT_TRUE(StartExecutor());
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);

        // Logged in and pushing to fake-cloud; the picture addresses it hands
        // out and the CA that signed its certificate are the camera's own
        // settings; the cloud clip needs the cloud service on, and goes up
        // with fake-cloud's credentials and is reported to it.
        const std::string base = "https://localhost:" + std::to_string(kCloudPort);
        Jq("/data/config/SystemCfg.CFG",
           ".CloudAlexa.CloudCaFile=\"/pki/ca.crt\" | .CloudAlexa.CloudHostAllow=\"localhost\" | "
           ".CloudAlexa.CloudEnable=1 | .CloudAlexa.CloudTokenUrl=\"" +
               base + "/aws/token\" | .CloudAlexa.CloudPostUrl=\"" + base +
               "/aws/report?uid=e2e\" | .Recordinfo.RecordMode=2 | .Deviceinfo.HumanTrac=1");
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
        store.Stop();
        if (made)
            RunCapture("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns + "; rm -rf /etc/netns/" + ns);
        ExecutorTest::TearDown();
    }

    void Jq(const std::string &file, const std::string &expr) { ASSERT_TRUE(JqEdit(Path(file), expr)); }

    // Starts camapp (its output line by line; env: more of its environment)
    // and waits until the master has it registered (the login state the
    // alarm pushes wait for).
    void StartCamera(const std::string &env = "")
    {
        app = std::make_unique<Peer>("cd '" + root + "' && CAMAPP_KITE_REALM=kite.test " + env +
                                     " exec ip netns exec " + ns + " stdbuf -oL " + BinDir() + "/camapp");
        app->KeepOutputAt(root + "/camapp-console.log");
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string uid = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
                return uid.size() == 20 && master->Output().find("register " + uid) != std::string::npos;
            },
            60000))
            << master->Output() << app->Output();
    }

    // Sets the camera's clock to t over the LAN protocol, which takes the
    // camera's local time, lan-client beside camapp (loopback carries the
    // broadcast answer); -> acknowledged. Until then camapp's clock is the
    // PC's.
    testing::AssertionResult SetCameraClock(time_t t)
    {
        const tm u = CameraLocalTime(t);
        char when[24];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &u);
        int st = -1;
        const std::string out =
            RunCapture("ip -n " + ns + " route replace 255.255.255.255/32 dev lo && ip netns exec " + ns + " " +
                           BinDir() + "/lan-client time --set \"" + when + "\" --wait 30 2>&1",
                       &st);
        if (st == 0 && out.find("ack cmd=3 flag=1") != std::string::npos)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "lan-client time --set " << when << ": " << out;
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

    // Segment objects in the store whose PUT the store has logged: clip ->
    // hls indexes. An object file alone may still be growing; its logged PUT
    // says it is whole.
    std::map<int, std::set<int>> StoredSegments() const
    {
        const std::map<std::pair<int, int>, size_t> puts = StoredPutCounts();
        std::map<int, std::set<int>> out;
        std::error_code ec;
        for (auto &clip : std::filesystem::directory_iterator(store.dir + "/data/clips/cam", ec))
            for (auto &obj : std::filesystem::directory_iterator(clip.path(), ec)) {
                int index = -1;
                const int id = std::stoi(clip.path().filename());
                if (sscanf(obj.path().filename().c_str(), "ts%d.ts._S3rver_object", &index) == 1 &&
                    puts.count({id, index}) != 0)
                    out[id].insert(index);
            }
        return out;
    }
    std::string ObjectFile(int clip, const std::string &name) const
    {
        return store.dir + "/data/clips/cam/" + std::to_string(clip) + "/" + name + "._S3rver_object";
    }
    // PUTs of a segment that the store stored: (clip, index) -> count.
    std::map<std::pair<int, int>, size_t> StoredPutCounts() const
    {
        static const std::regex put(R"("method":"PUT".*"url":"/clips/cam/(\d+)/ts(\d+)\.ts".*"status":200)");
        std::map<std::pair<int, int>, size_t> out;
        std::smatch m;
        for (const std::string &r : store.Requests())
            if (std::regex_search(r, m, put))
                out[{std::stoi(m[1]), std::stoi(m[2])}]++;
        return out;
    }
    size_t StoredPuts(int clip, int index) const
    {
        const auto puts = StoredPutCounts();
        const auto it = puts.find({clip, index});
        return it != puts.end() ? it->second : 0;
    }
    std::vector<ClipReport> Reports() const
    {
        std::vector<ClipReport> out;
        for (const std::string &r : Requests("\"path\": \"/aws/report\""))
            out.push_back(ParseReport(r));
        return out;
    }
    std::string Diagnosis() const
    {
        return app->Output() + "\n--- fake-cloud\n" + ReadFile(cloud.log) + "\n--- store\n" +
               ReadFile(store.dir + "/log");
    }

    // "x=%d y=%d busy=%d" of the simulated motor.
    std::string Motor() const { return ReadFile(Path("/tmp/motor.state")); }
    static int MotorX(const std::string &state) { return atoi(state.c_str() + std::min<size_t>(2, state.size())); }

    static constexpr int kCloudPort = 8443;
    static constexpr int kStorePort = 9443;
    std::string ns;
    bool made = false;
    std::unique_ptr<Peer> master, app;
    TestPki pki;
    TestS3Store store;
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
    // The actuator threads begin 5 s after the alarm threads (the
    // environment's start delay, instead of 30 s): the siren, the light and
    // the tracking are checked once the push is in, not half a minute later.
    StartCamera("CAMAPP_ALARM_START_DELAY_MS=5000");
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

    // The actuator threads have started (their start delay); then the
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
// window (local time of day on the camera's clock): none before it opens,
// some while it is open, none once it has closed. The window lies an hour
// ahead of the camera's clock, which the test moves into it and past it over
// the LAN protocol, as the maker's PC tool sets it. Each span lasts so many of
// the camera's frames (the walker's own time), however slowly a loaded
// machine makes them: it crosses the line's middle every 7.3 s of that time,
// some two crossings in each span.
TEST_F(AlarmCamapp, CountingLineCountsOnlyInsideItsSchedule)
{
    // A vertical line across the middle of the 352 x 288 detection picture.
    Jq("/data/config/VideoCfg.CFG", ".MontionInf.Type=1024 | .FenceInfo[\"FencePoint16.x\"]=176 | "
                                    ".FenceInfo[\"FencePoint16.y\"]=100 | .FenceInfo[\"FencePoint17.x\"]=176 | "
                                    ".FenceInfo[\"FencePoint17.y\"]=280");
    const time_t opens = time(nullptr) + 3600, closes = opens + 3600;
    Jq("/data/config/Alarm.CFG", ".CUSTOM_Custom.start_time=" + std::to_string(SecondOfDay(opens)) +
                                     " | .CUSTOM_Custom.end_time=" + std::to_string(SecondOfDay(closes)));
    // The thread looks at the window 5 s after camapp's start (instead of
    // 30: the environment's start delay).
    StartCamera("CAMAPP_ALARM_START_DELAY_MS=5000");
    ASSERT_FALSE(HasFatalFailure());
    const std::string counted = ">>>>>>>>> out:";
    auto countsNow = [&] { return Occurrences(app->Output(), counted); };
    auto stateLines = [&](const std::string &state) {
        return Occurrences(app->Output(), "counting line: counting " + state);
    };
    // Until done or the camera has made `frames` more frames.
    auto framesLater = [&](long frames, const std::function<bool()> &done) {
        const long from = HostEncodedFrames(Path(""));
        return from >= 0 && Poll([&] { return done() || HostEncodedFrames(Path("")) >= from + frames; }, 180000);
    };
    // Some two crossings of the walker's time (15 s: 375 frames) from now.
    auto crossingsLater = [&](const std::function<bool()> &done) { return framesLater(375, done); };
    auto never = [] { return false; };

    // Closed: once the thread has looked at the window, the walker crosses
    // the line uncounted.
    ASSERT_TRUE(WaitUntil([&] { return stateLines("on") + stateLines("off") > 0; }, 2 * kWaitUnderLoadMs))
        << app->Output();
    ASSERT_TRUE(crossingsLater(never));
    ASSERT_EQ(countsNow(), 0u) << app->Output();

    // Open: crossings are counted (and raise the counting alarm's push).
    ASSERT_TRUE(SetCameraClock(opens + 1));
    EXPECT_TRUE(WaitUntil([&] { return stateLines("on") > 0; })) << "the thread did not see the window open";
    ASSERT_TRUE(crossingsLater([&] { return countsNow() > 0; }));
    EXPECT_GT(countsNow(), 0u) << app->Output();

    // Closed again: no more counts.
    ASSERT_TRUE(SetCameraClock(closes + 1));
    EXPECT_TRUE(WaitUntil([&] { return stateLines("off") > 1; })) << "the thread did not see the window close";
    // A crossing taken in just before the close is logged once its prompt
    // has played (the counting thread holds the speaker 2 s first): 3 s of
    // frames, which the camera makes no faster than real time, let it show.
    ASSERT_TRUE(framesLater(75, never));
    const size_t atClose = countsNow();
    ASSERT_TRUE(crossingsLater(never));
    EXPECT_EQ(countsNow(), atClose) << app->Output();
    // The crossing's push names it (its flag is gone before the pictures are
    // taken), and later crossings of the same line are held off.
    EXPECT_TRUE(WaitUntil([&] { return !Requests("event_type=1024&").empty(); })) << ReadFile(cloud.log);
    EXPECT_TRUE(Requests("event_type=0&").empty()) << ReadFile(cloud.log);
}

// The alarm clip from the running camera to the object store: the walker's
// alarm opens a clip, the recorder's segments go through the upload queue to
// the uploader, which takes credentials from fake-cloud's token address and
// PUTs each segment (and the alarm picture) into the store, then reports the
// clip at fake-cloud. Every segment the recorder queued is in the store
// once, under its index, and plays on its own; together they cover the
// clip's time without a hole.
TEST_F(AlarmCamapp, AlarmClipReachesTheObjectStoreAndIsReported)
{
    StartCamera();
    ASSERT_FALSE(HasFatalFailure());
    // The first clip's report comes after its last segment: some 30 s of
    // clip. Meanwhile the time each clip's last segment (tag 4) is first
    // seen queued: that segment closed before it; and every second the
    // first clip's segments stored so far begin to play.
    std::map<int, int64_t> lastSeenMs;
    Players players;
    int looks = 0;
    ASSERT_TRUE(Poll(
        [&] {
            for (const Queued &q : QueuedSegments(app->Output()))
                if (q.tag == 4 && lastSeenMs.count(q.clip) == 0)
                    lastSeenMs[q.clip] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
            if (looks++ % 10 == 0) {
                const auto stored = StoredSegments();
                if (!stored.empty())
                    for (int index : stored.begin()->second)
                        players.Offer(ObjectFile(stored.begin()->first, "ts" + std::to_string(index) + ".ts"));
            }
            return !Reports().empty();
        },
        150000, 100))
        << Diagnosis();
    const ClipReport report = Reports()[0];
    std::vector<Queued> made;
    for (const Queued &q : QueuedSegments(app->Output()))
        if (q.clip == report.clip)
            made.push_back(q);
    ASSERT_GE(made.size(), 3u) << Diagnosis();
    EXPECT_EQ(made.back().tag, 4);
    // The report counts every segment and their length in whole seconds.
    int64_t ms = 0;
    for (size_t i = 0; i < made.size(); i++) {
        EXPECT_EQ(made[i].index, int(i));
        ms += made[i].ms;
    }
    // The clip's last segment is the first to close more than 28 s after
    // the clip's start (its id, in seconds of the clock): it cannot have
    // been seen earlier. Checked on the clock, the rule's own measure (a
    // loaded machine only sees the line later, never earlier), not in segments or summed
    // lengths: a starved camera's key-frame interval, and so its segment,
    // spans more than 2 s (a loaded run made 8 of them), and the start is
    // the alarm set back by the two oldest segments the recorder remembers,
    // which a slow start-up makes long, while the pre-alarm segments queued
    // are the two newest.
    ASSERT_EQ(lastSeenMs.count(report.clip), 1u) << Diagnosis();
    EXPECT_GE(lastSeenMs[report.clip], (int64_t(report.clip) + 29) * 1000) << Diagnosis();
    EXPECT_EQ(report.note & 0xF, made.size() & 0xF);
    EXPECT_EQ(report.sec, RoundSeconds(ms));
    EXPECT_EQ(Reports().size(), 1u);

    std::set<int> all;
    for (size_t i = 0; i < made.size(); i++)
        all.insert(int(i));
    EXPECT_EQ(StoredSegments()[report.clip], all);
    // The segments follow each other in media time, and the clip as a
    // whole covers what the recorder timed, within a frame interval at
    // either end (long ones when a loaded machine's camera is starved).
    double first = -1, lastEnd = -1, widest = 40;
    std::vector<std::string> files;
    for (const Queued &q : made)
        files.push_back(ObjectFile(q.clip, "ts" + std::to_string(q.index) + ".ts"));
    const std::vector<Played> played = players.Results(files);
    for (size_t i = 0; i < made.size(); i++) {
        const Queued &q = made[i];
        SCOPED_TRACE("segment " + std::to_string(q.index));
        EXPECT_EQ(StoredPuts(q.clip, q.index), 1u);
        const Played &p = played[i];
        ASSERT_GT(p.frames, 0u);
        widest = std::max(widest, p.widestStepMs);
        if (lastEnd >= 0) {
            EXPECT_GT(p.firstMs, lastEnd);
            widest = std::max(widest, p.firstMs - lastEnd);
        } else {
            first = p.firstMs;
        }
        lastEnd = p.lastMs;
    }
    EXPECT_NEAR(lastEnd - first, double(ms), 500.0 + 2 * widest);
    // The alarm picture went up with the clip; the store saw the session
    // token that fake-cloud handed out.
    EXPECT_TRUE(DecodesAsJpeg(ObjectFile(report.clip, "Thumb.jpeg")));
    EXPECT_FALSE(Requests("\"path\": \"/aws/token\"").empty());
    ASSERT_FALSE(store.Requests().empty());
    EXPECT_NE(store.Requests()[0].find("\"token\":\"session-"), std::string::npos) << store.Requests()[0];
}

// The camera in a zone other than its default GMT+8: its clock holds UTC +
// zone - 8 h, set as NTP, ONVIF or the app set it, before it starts. The
// alarm clip still goes up (the store refuses a request time 15 minutes off,
// and its certificate begins when the test made it), its report names the
// clip's start in true UTC, and so does the push.
struct CameraZone {
    const char *name;
    int index; // the camera's zone setting
    int east;  // its offset east of UTC, seconds
};

class AlarmCamappInZone : public AlarmCamapp, public ::testing::WithParamInterface<CameraZone> {};

TEST_P(AlarmCamappInZone, AlarmClipGoesUpAndIsReportedInTrueUtc)
{
    const CameraZone &z = GetParam();
    Jq("/data/config/SystemCfg.CFG", ".Timezone.TimeZone=" + std::to_string(z.index) + " | .Timezone.EnNTP=0");
    std::filesystem::create_directories(Path("/etc"));
    std::ofstream(Path("/etc/clock_offset")) << (int64_t(z.east) - 8 * 3600) * 1000000 << "\n";
    const auto utcNow = [] { return int64_t(time(nullptr)); }; // the test's own clock is the PC's
    const int64_t startUtc = utcNow();
    StartCamera();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Poll([&] { return !Reports().empty(); }, 150000)) << Diagnosis();
    const int64_t reportedBy = utcNow();
    const ClipReport report = Reports()[0];
    EXPECT_GE(report.clip, startUtc - 2) << Diagnosis(); // the clip id rounds its lead to whole seconds
    EXPECT_LE(report.clip, reportedBy);
    std::set<int> all;
    for (const Queued &q : QueuedSegments(app->Output()))
        if (q.clip == report.clip)
            all.insert(q.index);
    ASSERT_GE(all.size(), 3u) << Diagnosis();
    EXPECT_EQ(StoredSegments()[report.clip], all);
    EXPECT_TRUE(DecodesAsJpeg(ObjectFile(report.clip, "Thumb.jpeg")));
    // The store took every request it was sent.
    for (const std::string &r : store.Requests())
        EXPECT_NE(r.find("\"status\":200"), std::string::npos) << r;

    const std::vector<std::string> pushes = Requests("\"path\": \"/alarm/push\"");
    ASSERT_FALSE(pushes.empty()) << Diagnosis();
    const std::string query = Member(pushes[0], "query");
    long long pushed = 0;
    ASSERT_EQ(sscanf(query.c_str() + std::min(query.find("n_time="), query.size()), "n_time=%lld", &pushed), 1)
        << pushes[0];
    EXPECT_GE(pushed, startUtc);
    EXPECT_LE(pushed, reportedBy);
}

INSTANTIATE_TEST_SUITE_P(Zones, AlarmCamappInZone,
                         ::testing::Values(CameraZone{"Utc", 14, 0}, CameraZone{"UtcMinus5", 7, -5 * 3600}),
                         [](const auto &info) { return std::string(info.param.name); });

// The object store down from the first clip's start until the queue has
// pushed out that clip's last segment (some twenty 2-s segments), and back.
// The uploader keeps the segment it holds and tries it again; the queue
// keeps the newest four behind it and pushes out older ones (its fixed
// size, with a line for each). Once the store is back, every segment
// the recorder queued is in the store exactly once or was named as pushed
// out: none is lost on the way, none goes up twice, each clip is reported
// once with the segments that went up, and the kept ones still play.
TEST_F(AlarmCamapp, AlarmClipsSurviveAStoreOutage)
{
    // At debug level: the console's info lines name the first record the
    // full queue pushes out and then one a minute, the debug lines each.
    StartCamera("CAMAPP_LOG_LEVEL=debug");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Poll([&] { return !StoredSegments().empty(); }, 120000)) << Diagnosis();
    store.Stop();
    // The stored ones of the queued segments play while the test waits
    // (each is checked below).
    Players players;
    const auto playStored = [&](const std::vector<Queued> &queued) {
        const auto stored = StoredSegments();
        for (const Queued &q : queued) {
            const auto c = stored.find(q.clip);
            if (c != stored.end() && c->second.count(q.index) != 0)
                players.Offer(ObjectFile(q.clip, "ts" + std::to_string(q.index) + ".ts"));
        }
    };
    playStored(QueuedSegments(app->Output()));
    const size_t before = QueuedSegments(app->Output()).size();
    // The outage lasts until the first clip has ended inside it and the
    // queue has pushed out its last segment: the queue overflowed, and that
    // clip's report waits for the next clip.
    const int first = QueuedSegments(app->Output()).at(0).clip;
    ASSERT_TRUE(Poll(
        [&] {
            for (const Queued &q : QueuedSegments(app->Output()))
                if (q.clip == first && q.tag == 4)
                    return DroppedByTheQueue(app->Output()).count({q.clip, q.index}) != 0;
            return false;
        },
        180000))
        << Diagnosis();
    ASSERT_TRUE(store.Restart()) << Diagnosis();
    // What was queued until the store listens again (node takes seconds to
    // start on a loaded machine, while the recorder queues on).
    const std::vector<Queued> made = QueuedSegments(app->Output());

    const auto accounted = [&] {
        playStored(made);
        const auto stored = StoredSegments();
        const auto dropped = DroppedByTheQueue(app->Output());
        for (const Queued &q : made) {
            const auto c = stored.find(q.clip);
            if ((c == stored.end() || c->second.count(q.index) == 0) && dropped.count({q.clip, q.index}) == 0)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(Poll(accounted, 120000)) << Diagnosis();
    const auto stored = StoredSegments();
    const auto dropped = DroppedByTheQueue(app->Output());
    EXPECT_EQ(app->Output().find("ts put failed"), std::string::npos) << "the uploader dropped a segment";
    size_t keptThrough = 0;
    for (size_t i = 0; i < made.size(); i++) {
        const Queued &q = made[i];
        SCOPED_TRACE("clip " + std::to_string(q.clip) + " segment " + std::to_string(q.index));
        const auto c = stored.find(q.clip);
        const bool up = c != stored.end() && c->second.count(q.index) != 0;
        EXPECT_NE(up, dropped.count({q.clip, q.index}) != 0) << "stored and pushed out, or neither";
        if (up) {
            EXPECT_EQ(StoredPuts(q.clip, q.index), 1u);
        }
        keptThrough += up && i >= before;
    }
    // Some of what was queued during the outage waited it out: the record
    // the uploader held and what the queue held when the store came back
    // (less the alarm pictures among them, and a segment the recorder may
    // queue before the uploader's next try).
    EXPECT_GE(keptThrough, 2u);
    EXPECT_LT(keptThrough, made.size() - before);

    // One report per clip, counting what went up; the newest clip may still
    // be open or pending (a clip whose last segment was pushed out is
    // reported when the next clip's first segment goes up).
    const auto olderReported = [&] {
        playStored(made);
        std::set<int> reported;
        for (const ClipReport &r : Reports())
            reported.insert(r.clip);
        for (const auto &[clip, indexes] : stored)
            if (clip != stored.rbegin()->first && reported.count(clip) == 0)
                return false;
        return true;
    };
    EXPECT_TRUE(Poll(olderReported, 60000)) << Diagnosis();
    // The reports first, then the store as it is now: the recorder queued on
    // after `made`, so a clip open then may have had more segments go up
    // since `stored` was read, and its report counts them. A report follows
    // the PUTs it counts, and the store logs a PUT before it answers it.
    const std::vector<ClipReport> sent = Reports();
    const auto storedBySent = StoredSegments();
    std::map<int, int> reports;
    for (const ClipReport &r : sent) {
        reports[r.clip]++;
        const auto c = storedBySent.find(r.clip);
        EXPECT_EQ(r.note & 0xF, c != storedBySent.end() ? c->second.size() & 0xF : 0) << r.clip;
    }
    for (const auto &[clip, n] : reports)
        EXPECT_EQ(n, 1) << clip;
    for (const auto &[clip, indexes] : stored) {
        if (clip != stored.rbegin()->first) {
            EXPECT_EQ(reports.count(clip), 1u) << clip;
        }
    }

    // What waited out the outage is the segment that was recorded, not a
    // later one written over its file: the stored segments of each clip
    // follow each other in media time, and they play.
    std::vector<Queued> up;
    std::vector<std::string> files;
    for (const Queued &q : made)
        if (stored.count(q.clip) != 0 && stored.at(q.clip).count(q.index) != 0) {
            up.push_back(q);
            files.push_back(ObjectFile(q.clip, "ts" + std::to_string(q.index) + ".ts"));
        }
    const std::vector<Played> played = players.Results(files);
    std::map<int, double> clipEnd;
    for (size_t i = 0; i < up.size(); i++) {
        const Queued &q = up[i];
        SCOPED_TRACE("clip " + std::to_string(q.clip) + " segment " + std::to_string(q.index));
        const Played &p = played[i];
        ASSERT_GT(p.frames, 0u);
        if (clipEnd.count(q.clip) != 0) {
            EXPECT_GT(p.firstMs, clipEnd[q.clip]);
        }
        clipEnd[q.clip] = p.lastMs;
    }
}

} // namespace
