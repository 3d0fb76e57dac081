// camapp started five times over with a card in the slot and no P2P master
// to log in to (the test's own network namespace, nothing serving in it):
// each start records on the card, and the console (info and above) shows no
// red line but the master's, the one failure there is. Waiting for the
// encoder's first key frame, a snapshot the channel gives late, a cloud that
// is not set up: none of these is a failure to show in red.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStarts = 5;
// Frames of the main stream (25 a second) a start runs for once its first
// recording is on the card.
constexpr long kFramesRecorded = 100;
// The failure there is: the P2P login finds no master.
constexpr char kMasterLine[] = "phone app over the internet: the P2P masters cannot be reached";

class CamappStarts : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        ASSERT_TRUE(StartExecutor());
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
        ASSERT_TRUE(JqEdit(Path("/data/config/SystemCfg.CFG"), ".Recordinfo.RecordMode=1"));
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        fs::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }
    void TearDown() override
    {
        KillCamapp(&app);
        ExecutorTest::TearDown();
    }
    bool WaitWhileRunning(const std::function<bool()> &cond, std::chrono::seconds deadline)
    {
        return WaitWhileCamappRuns(app, cond, deadline);
    }
    // The recordings on the card, in any day folder.
    size_t Recordings() const
    {
        size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(Path("/mnt/sdcard/video"), ec), end; !ec && it != end;
             it.increment(ec))
            n += it->path().extension() == ".mp4";
        return n;
    }

    pid_t app = -1;
};

TEST_F(CamappStarts, FiveStartsWithACardPrintNoRedLineButTheMasters)
{
    static const std::regex red("\033\\[0;31m[^\n]*");
    for (int start = 1; start <= kStarts; start++) {
        const std::string out = Path("/tmp/camapp" + std::to_string(start) + ".out");
        const size_t before = Recordings();
        app = SpawnCamapp(root, out);
        ASSERT_GT(app, 0);
        ASSERT_TRUE(WaitWhileRunning([&] { return Recordings() > before; }, std::chrono::seconds(120)))
            << "start " << start << ": no recording\n"
            << ReadFile(out);
        const long from = HostEncodedFrames(root);
        ASSERT_TRUE(WaitWhileRunning([&] { return HostEncodedFrames(root) >= from + kFramesRecorded; },
                                     std::chrono::seconds(120)))
            << "start " << start << ": too few frames\n"
            << ReadFile(out);
        KillCamapp(&app);
        const std::string console = ReadFile(out);
        for (std::sregex_iterator m(console.begin(), console.end(), red), end; m != end; ++m)
            if (m->str().find(kMasterLine) == std::string::npos)
                ADD_FAILURE() << "start " << start << ": " << m->str();
    }
}

} // namespace
