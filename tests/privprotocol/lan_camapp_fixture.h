// A whole camapp as the PC tool sees it over the LAN protocol: camapp runs in
// one network namespace, lan-client in another, joined by a veth pair; the
// broadcasts cross it as they would cross the LAN.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "camapp_netns.h"
#include "lan_test_util.h"

class LanCamapp : public CamappNetns {
protected:
    void SetUp() override
    {
        CamappNetns::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        BeforeStart();
        if (HasFatalFailure())
            return;
        StartCamera();
    }
    // What a fixture puts under the root, or starts beside camapp, before
    // camapp first starts.
    virtual void BeforeStart() {}

    // Starts camapp (its output appended to logPath: a restart keeps what
    // the run before it said; startEnv added to its environment) and waits
    // until its settings port answers.
    void StartCamera()
    {
        app = SpawnCamapp(root, logPath, cam, true, startEnv);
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

    // A settings command to the camera.
    std::string Command(const std::string &args, int *status = nullptr)
    {
        return Client(args + " --to " + kCameraIp, status);
    }

    std::vector<std::pair<std::string, std::string>> startEnv;
};
