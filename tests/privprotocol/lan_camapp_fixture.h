// A whole camapp as the PC tool sees it over the LAN protocol: camapp runs in
// one network namespace, lan-client in another, joined by a veth pair; the
// broadcasts cross it as they would cross the LAN.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "lan_test_util.h"
#include "p2p_test_util.h"

inline constexpr const char *kCameraIp = "10.81.0.1";

class LanCamapp : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        cam = "lan-cam-" + std::to_string(getpid());
        tool = "lan-tool-" + std::to_string(getpid());
        int st = -1;
        const std::string ip = "/usr/sbin/ip ";
        const std::string out = RunCapture(
            "set -e; " + ip + "netns add " + cam + "; " + ip + "netns add " + tool + "; " + ip + "-n " + cam +
                " link set lo up; " + ip + "-n " + tool + " link set lo up; " + ip + "-n " + cam +
                " link add eth0 type veth peer name lan0 netns " + tool + "; " + ip + "-n " + cam + " addr add " +
                kCameraIp + "/24 dev eth0; " + ip + "-n " + tool + " addr add 10.81.0.2/24 dev lan0; " + ip + "-n " +
                cam + " link set eth0 up; " + ip + "-n " + tool + " link set lan0 up; " + ip + "-n " + cam +
                " route add default dev eth0; " + ip + "-n " + tool + " route add default dev lan0 2>&1",
            &st);
        made = true;
        ASSERT_EQ(st, 0) << out;
        logPath = Path("/tmp/camapp.out");
        BeforeStart();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(StartExecutor());
        StartCamera();
    }
    void TearDown() override
    {
        KillCamapp(&app);
        if (made)
            RunCapture("/usr/sbin/ip netns del " + cam + "; /usr/sbin/ip netns del " + tool + " 2>&1");
        ExecutorTest::TearDown();
    }
    // What a fixture puts under the root, or starts beside camapp, before
    // camapp and its command executor first start.
    virtual void BeforeStart() {}

    // Starts camapp (its output appended to logPath) and waits until its
    // settings port answers.
    void StartCamera()
    {
        app = SpawnCamapp(root, logPath, cam, true);
        ASSERT_GT(app, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                int rc = -1;
                Client("get-device --wait 1 --to " + std::string(kCameraIp), &rc);
                return rc == 0;
            },
            60000))
            << ReadFile(logPath);
    }
    // camapp's exit status once it ended within ms; -1 when it still runs
    // (or was killed by a signal).
    int WaitCamappExit(int ms)
    {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(app, &status, WNOHANG) == app; }, ms);
        if (!ended)
            return -1;
        app = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // camapp's log file with its rotations, oldest last.
    std::string AppLog()
    {
        std::string text;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(Path("/data"), ec))
            if (e.path().filename().string().starts_with("ipc.log"))
                text += ReadFile(e.path().string());
        return text;
    }

    // lan-client in the tool's namespace (the real ip, not the stand-in first
    // on the tests' PATH).
    std::string Client(const std::string &args, int *status = nullptr)
    {
        return RunCapture("/usr/sbin/ip netns exec " + tool + " " + BinDir() + "/lan-client " + args + " 2>&1", status);
    }
    // A settings command to the camera.
    std::string Command(const std::string &args, int *status = nullptr)
    {
        return Client(args + " --to " + kCameraIp, status);
    }

    // One decoded frame of the sub stream within a few seconds: frames flow.
    bool FramesFlow()
    {
        int st = -1;
        RunCapture("/usr/sbin/ip netns exec " + tool + " timeout 10 ffmpeg -v error -rtsp_transport tcp -i rtsp://" +
                       kCameraIp + ":554/video2 -an -frames:v 1 -f null - 2>&1",
                   &st);
        return st == 0;
    }
    // The ONVIF service answers HTTP (any status) on its port.
    bool OnvifAnswers()
    {
        const std::string code =
            RunCapture("/usr/sbin/ip netns exec " + tool + " curl -s -m 5 -o /dev/null -w '%{http_code}' http://" +
                       kCameraIp + ":8000/onvif/device_service 2>&1");
        return !code.empty() && code != "000";
    }

    std::string cam, tool, logPath;
    bool made = false;
    pid_t app = -1;
};
