// Two AV endpoints over the simulated session: a server on SID 0 and a
// client on SID 1, both on channel 0.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KiteAV_object.h"
#include "av_sim_link.h"
#include "kite_taskmng.h"
#include "kiteav_api.h"

inline int AcceptAdmin(char *account, char *password)
{
    return std::string(account) == "admin" && std::string(password) == "secret" ? 1 : 0;
}

class AvPair : public ::testing::Test {
protected:
    // The task manager runs the newer dialect's send tasks (KCL starts it in a program).
    void SetUp() override { ASSERT_EQ(kite_TaskMng_Init(), 0); }
    void TearDown() override
    {
        if (server >= 0)
            avServStop(server);
        if (client >= 0)
            avClientStop(client);
        avDeInitialize();
        AvSimStop();
        avSetLocalVersion(AV_LEGACY_VERSION);
        kite_TaskMng_DeInit();
    }

    // Starts both ends; -> the client's result (the server's is in server).
    int Start(const AvSimConfig &cfg, const char *password = "secret", unsigned serverTimeout = 5, bool resend = true)
    {
        AvSimStart(cfg);
        EXPECT_EQ(avInitialize(8), 8);
        auto srv = std::async(std::launch::async, [&] {
            if (resend)
                return avServStart3(0, AcceptAdmin, serverTimeout, 7, 0, &serverResend);
            return avServStart2(0, AcceptAdmin, serverTimeout, 7, 0);
        });
        uint32_t type = 0;
        int c = resend ? avClientStart2(1, "admin", password, 3, &type, 0, &clientResend)
                       : avClientStart(1, "admin", password, 3, &type, 0);
        if (c >= 0) {
            client = c;
            serverType = type;
        }
        server = srv.get();
        if (server < 0 && client >= 0) {
            avClientStop(client);
            client = -1;
        }
        return c;
    }

    // Both ends in the new dialect: an avServStart3 server and a viewer that
    // asks for it with resend (its send task runs on the task manager).
    int StartNew(const AvSimConfig &cfg, const char *password = "secret")
    {
        AvSimStart(cfg);
        EXPECT_EQ(avInitialize(8), 8);
        auto srv = std::async(std::launch::async, [&] { return avServStart3(0, AcceptAdmin, 5, 7, 0, &serverResend); });
        AvClientStartInConfig in{};
        in.size = sizeof in;
        in.sid = 1;
        in.timeoutSec = 3;
        in.account = "admin";
        in.password = password;
        in.resend = 1;
        AvClientStartOutConfig out{};
        out.size = sizeof out;
        int c = avClientStartEx(&in, &out);
        if (c >= 0) {
            client = c;
            serverType = out.serverType;
            clientResend = out.resend;
            clientNewer = out.twoWayStreaming;
        }
        server = srv.get();
        return c;
    }

    // One read at the client: its result, frame number and bytes (of an
    // incomplete frame its expected length).
    struct Received {
        int result;
        uint32_t number;
        std::vector<uint8_t> data;
    };
    // Takes frames at the client until stop(frames so far, time since the
    // last one) holds.
    using Idle = std::chrono::steady_clock::duration;
    std::vector<Received> ReadFrames(const std::function<bool(const std::vector<Received> &got, Idle idle)> &stop)
    {
        std::vector<Received> got;
        std::vector<uint8_t> buf(512 * 1024);
        uint8_t info[16];
        auto last = std::chrono::steady_clock::now();
        while (!stop(got, std::chrono::steady_clock::now() - last)) {
            int actual = 0, expected = 0, infoSize = 0;
            uint32_t no = 0;
            int r = avRecvFrameData2(client, buf.data(), int(buf.size()), &actual, &expected, info, sizeof info,
                                     &infoSize, &no);
            if (r == AV_ER_NO_DATA) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            last = std::chrono::steady_clock::now();
            Received rec{r, no, {}};
            if (r >= 0)
                rec.data.assign(buf.begin(), buf.begin() + r);
            else if (r == AV_ER_FRAME_INCOMPLETE)
                rec.data.assign(buf.begin(), buf.begin() + expected);
            got.push_back(std::move(rec));
        }
        return got;
    }

    int clientNewer = 0;
    int server = -1;
    int client = -1;
    int serverResend = 0;
    int clientResend = 0;
    uint32_t serverType = 0;
};
