// A whole camapp as a PC on its LAN sees it: camapp runs in one network
// namespace of the test's own, the test's peers (lan-client, ffmpeg, curl,
// the test's own sockets) in a second one, joined by a veth pair; broadcasts
// cross it as they would cross the LAN.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "p2p_test_util.h"

class CamappNetns : public ExecutorTest {
protected:
    static constexpr const char *kCameraIp = "10.81.0.1";
    static constexpr const char *kToolIp = "10.81.0.2";

    // Makes the two namespaces (named after prefix and the test's pid) and
    // starts the executor; skips the test without root.
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        cam = prefix + "-cam-" + std::to_string(getpid());
        tool = prefix + "-tool-" + std::to_string(getpid());
        int st = -1;
        const std::string ip = "/usr/sbin/ip ";
        const std::string out = RunCapture(
            "set -e; " + ip + "netns add " + cam + "; " + ip + "netns add " + tool + "; " + ip + "-n " + cam +
                " link set lo up; " + ip + "-n " + tool + " link set lo up; " + ip + "-n " + cam +
                " link add eth0 type veth peer name lan0 netns " + tool + "; " + ip + "-n " + cam + " addr add " +
                kCameraIp + "/24 dev eth0; " + ip + "-n " + tool + " addr add " + kToolIp + "/24 dev lan0; " + ip +
                "-n " + cam + " link set eth0 up; " + ip + "-n " + tool + " link set lan0 up; " + ip + "-n " + cam +
                " route add default dev eth0; " + ip + "-n " + tool + " route add default dev lan0 2>&1",
            &st);
        made = true;
        ASSERT_EQ(st, 0) << out;
        ASSERT_TRUE(StartExecutor());
        logPath = Path("/tmp/camapp.out");
    }
    void TearDown() override
    {
        KillCamapp(&app);
        if (made)
            RunCapture("/usr/sbin/ip netns del " + cam + "; /usr/sbin/ip netns del " + tool + " 2>&1");
        ExecutorTest::TearDown();
    }

    // Starts camapp in its namespace with env added to its environment.
    void StartCamapp(const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        app = SpawnCamapp(root, logPath, cam, false, env);
        ASSERT_GT(app, 0);
    }

    // A card in the simulated slot (32 GB as the stand-ins report it): camapp
    // mounts it and records.
    void InsertCard()
    {
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }

    // A command line run in the tool's namespace (the real ip, not the
    // stand-in first on the tests' PATH).
    std::string InTool(const std::string &cmd) const { return "/usr/sbin/ip netns exec " + tool + " " + cmd; }
    // lan-client in the tool's namespace.
    std::string Client(const std::string &args, int *status = nullptr) const
    {
        return RunCapture(InTool(BinDir() + "/lan-client " + args + " 2>&1"), status);
    }
    // The value after "key=" in a line of lan-client's ("" when absent).
    static std::string ClientField(const std::string &line, const std::string &key)
    {
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos)
            return "";
        const size_t from = at + key.size() + 2;
        return line.substr(from, line.find_first_of(" \n", from) - from);
    }
    // A socket (socket(2)'s arguments) made inside the namespace ns, or -1.
    // The calling thread's own namespace is left as it was: a thread of its
    // own joins ns for the call.
    static int SocketIn(const std::string &ns, int domain, int type)
    {
        int fd = -1;
        std::thread([&] {
            int nsFd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0)
                fd = socket(domain, type | SOCK_CLOEXEC, 0);
            if (nsFd >= 0)
                close(nsFd);
        }).join();
        return fd;
    }

    // One decoded frame of the sub stream within a few seconds: frames flow.
    bool FramesFlow() const
    {
        int st = -1;
        RunCapture(InTool(std::string("timeout 10 ffmpeg -nostdin -v error -rtsp_transport tcp -i rtsp://") +
                          kCameraIp + ":554/video2 -an -frames:v 1 -f null - 2>&1"),
                   &st);
        return st == 0;
    }
    // The ONVIF service answers HTTP (any status) on its port.
    bool OnvifAnswers() const
    {
        const std::string code = RunCapture(InTool(std::string("curl -s -m 5 -o /dev/null -w '%{http_code}' http://") +
                                                   kCameraIp + ":8000/onvif/device_service 2>&1"));
        return !code.empty() && code != "000";
    }
    // camapp's process is still there (not ended, not a zombie).
    bool Alive() const
    {
        const std::string stat = ReadFile("/proc/" + std::to_string(app) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    std::string prefix = "lan";
    std::string cam, tool, logPath;
    bool made = false;
    pid_t app = -1;
};
