// camapp's ONVIF service as a real client sees it: the npm onvif package
// discovers the camera by WS-Discovery inside a network namespace of the
// test's own, logs in, reads the device and the stream URI (which ffmpeg
// plays), sets the clock, the brightness (the decoded picture gets brighter)
// and a text OSD, and receives a motion event by a pull point; without the
// login a set is refused.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "test_support.h"

namespace {

// "key=value" lines of the client's output.
std::multimap<std::string, std::string> Lines(const std::string &out)
{
    std::multimap<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (size_t eq = line.find('='); eq != std::string::npos)
            m.emplace(line.substr(0, eq), line.substr(eq + 1));
    return m;
}

std::string First(const std::multimap<std::string, std::string> &m, const std::string &key)
{
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
}

class OnvifE2E : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the camera runs in a network namespace of the test's own";
        ns = "onvif-" + std::to_string(getpid());
        ASSERT_EQ(system(("ip netns add " + ns).c_str()), 0);
        // Loopback carries the discovery multicast inside the namespace.
        ASSERT_EQ(system(("ip -n " + ns + " link set lo up && ip -n " + ns + " link set lo multicast on && ip -n " +
                          ns + " route add 239.0.0.0/8 dev lo")
                             .c_str()),
                  0);
        ASSERT_TRUE(StartExecutor());
    }
    void TearDown() override
    {
        KillCamapp(&app);
        if (!ns.empty()) [[maybe_unused]]
            int rc = system(("ip netns delete " + ns).c_str());
        ExecutorTest::TearDown();
    }
    void StartApp()
    {
        logPath = Path("/tmp/camapp.out");
        app = SpawnCamapp(root, logPath, ns);
        ASSERT_GT(app, 0);
    }
    std::string Out() { return ReadFile(logPath); }
    // Runs a command inside the namespace.
    std::string InNs(const std::string &cmd, int *status = nullptr)
    {
        return RunCapture("ip netns exec " + ns + " " + cmd, status);
    }
    std::multimap<std::string, std::string> Client(const std::string &args, const std::string &user = "admin",
                                                   const std::string &pass = "qelto")
    {
        // The servers restart after every network change: a step whose
        // connection was refused or cut by a restart is run again.
        std::multimap<std::string, std::string> out;
        for (int i = 0; i < 10; i++) {
            out = Lines(InNs("env ONVIF_USER='" + user + "' ONVIF_PASS='" + pass + "' node " + SourceDir() +
                             "/tests/tools/onvif-client/onvif_client.js " + args + " 2>&1"));
            std::string error = First(out, "error");
            if (error.find("ECONNREFUSED") == std::string::npos && error.find("ECONNRESET") == std::string::npos &&
                error.find("socket hang up") == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return out;
    }
    // Mean luma of each of the first `frames` decoded frames of a session of
    // the stream (scaled to 32 x 32 for the sum); fewer when the stream
    // ended sooner.
    std::vector<double> FrameLumas(const std::string &uri, int frames)
    {
        std::string path = Path("/tmp/frames.gray");
        InNs("timeout 120 ffmpeg -v error -y -rtsp_transport tcp -i " + uri + " -frames:v " + std::to_string(frames) +
             " -vf scale=32:32 -f rawvideo -pix_fmt gray " + path);
        const std::string px = ReadFile(path);
        std::vector<double> lumas;
        for (size_t at = 0; at + 1024 <= px.size(); at += 1024) {
            double sum = 0;
            for (size_t i = at; i < at + 1024; i++)
                sum += static_cast<unsigned char>(px[i]);
            lumas.push_back(sum / 1024);
        }
        return lumas;
    }

    std::string ns;
    pid_t app = -1;
    std::string logPath;
};

TEST_F(OnvifE2E, AnOnvifClientFindsReadsSetsAndHearsTheCamera)
{
    StartApp();
    auto serving = [&] { return Out().find("ONVIF: serving on port") != std::string::npos; };
    for (int i = 0; i < 300 && !serving(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(serving()) << Out();

    auto found = Client("discover");
    ASSERT_EQ(First(found, "xaddr"), "127.0.0.1:8000/onvif/device_service") << Out();

    auto info = Client("info 127.0.0.1 8000");
    EXPECT_EQ(First(info, "error"), "") << Out();
    EXPECT_EQ(First(info, "profiles"), "2");
    std::string uri = First(info, "uri");
    ASSERT_EQ(uri, "rtsp://127.0.0.1:554/video1");
    std::string codec = InNs("ffprobe -v error -rtsp_transport tcp -select_streams v -show_entries stream=codec_name "
                             "-of csv=p=0 " +
                             uri);
    EXPECT_TRUE(codec == "h264\n" || codec == "hevc\n") << codec;

    auto time = Client("time 127.0.0.1 8000");
    ASSERT_EQ(First(time, "sent"), "2027-02-28T23:59:58.000Z") << First(time, "error");
    std::string read = First(time, "read");
    EXPECT_EQ(read.substr(0, 17), "2027-02-28T23:59:") << read;

    // A brightness set shows in the picture within a second of the stream
    // (25 frames) of a session begun after its answer: dark by the last of
    // them, then brighter in one of them, however long a loaded machine
    // takes to start the sessions.
    auto dark = Client("brightness 127.0.0.1 8000 5");
    ASSERT_EQ(First(dark, "brightness"), "5") << First(dark, "error");
    const std::vector<double> darkFrames = FrameLumas(uri, 25);
    ASSERT_EQ(darkFrames.size(), 25u);
    const double before = darkFrames.back();
    auto bright = Client("brightness 127.0.0.1 8000 95");
    ASSERT_EQ(First(bright, "brightness"), "95") << First(bright, "error");
    const std::vector<double> brightFrames = FrameLumas(uri, 25);
    ASSERT_EQ(brightFrames.size(), 25u);
    EXPECT_TRUE(std::any_of(brightFrames.begin(), brightFrames.end(), [&](double l) { return l > before + 20; }))
        << "mean luma " << before << " -> " << testing::PrintToString(brightFrames);

    auto osd = Client("osd 127.0.0.1 8000 'Gate 4'");
    EXPECT_EQ(First(osd, "osd"), "Gate 4") << First(osd, "error");

    auto noauth = Client("noauth 127.0.0.1 8000", "", "");
    EXPECT_NE(First(noauth, "set"), "accepted");
    EXPECT_NE(First(noauth, "set").find("Sender not Authorized"), std::string::npos) << First(noauth, "set");
    EXPECT_EQ(First(noauth, "time"), "open");

    auto motion = Client("motion 127.0.0.1 8000 90");
    bool moved = false;
    for (auto [k, v] : motion)
        moved = moved || (k == "event" && v == "tns1:RuleEngine/CellMotionDetector/Motion IsMotion=true");
    EXPECT_TRUE(moved) << First(motion, "event") << First(motion, "error");
}

} // namespace
