// The P2P server in this test process, inside a network namespace of the
// test's own (10.78.0.1 on a veth end) with kite-master on 10.78.0.1 and
// kite-viewer as the phone app. The process enters the namespace before the
// server starts, so every socket and thread of the stack lives there.
#pragma once
#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "kcl_api.h"
#include "kcl_netns_fixture.h"
#include "kite_server.h"

struct RecordedCommand {
    int command;
    std::string payload;
};

// What the server's callbacks saw, shared with the test body.
struct ServerLog {
    std::mutex m;
    std::vector<std::pair<int, int>> feedback; // event, value
    std::vector<std::string> feedbackText;
    std::vector<RecordedCommand> commands;

    bool HasEvent(int event, int value)
    {
        std::lock_guard<std::mutex> l(m);
        for (auto &e : feedback)
            if (e.first == event && e.second == value)
                return true;
        return false;
    }
    int CountEvent(int event)
    {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (auto &e : feedback)
            n += e.first == event;
        return n;
    }
};
inline ServerLog gServerLog;

class KiteServerNetns : public TempRoot {
protected:
    static constexpr const char *kUid = "REMOTEAPPDEVICE00001";

    void SetUp() override
    {
        TempRoot::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "remoteapp-" + std::to_string(getpid());
        ASSERT_EQ(AddMasterNetns(ns, "10.78.0.1"), "");
        made = true;
        master = std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() +
                                        "/kite-master --listen 10.78.0.1 < /dev/null");
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(target, 0);
        ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
        close(target);
        // The server's masters: region 1's fallback address, no realm.
        KCL_Add_Master_Fallback(1, "10.78.0.1");
    }

    void TearDown() override
    {
        if (started)
            Kite_ServerExit();
        if (home >= 0) {
            setns(home, CLONE_NEWNET);
            close(home);
        }
        master.reset();
        if (made)
            DelMasterNetns(ns);
        TempRoot::TearDown();
    }

    static int NoFrame(void *, int, int, uint8_t **, uint32_t *, int *, uint64_t *, uint32_t *) { return -1; }
    static int NoReader(void *) { return 0; }
    static void Record(int event, int value, const char *text)
    {
        std::lock_guard<std::mutex> l(gServerLog.m);
        gServerLog.feedback.emplace_back(event, value);
        gServerLog.feedbackText.emplace_back(text != nullptr ? text : "");
    }

    void Start(KiteCmdFn cmd, KiteGetStreamFn frames = NoFrame, KiteDelReaderFn release = NoReader, int maxClients = 6,
               const char *uid = kUid)
    {
        KiteServerParam p{};
        snprintf(p.Uid, sizeof p.Uid, "%s", uid);
        snprintf(p.UserName, sizeof p.UserName, "admin");
        snprintf(p.Password, sizeof p.Password, "s3cret-Pw");
        p.MaxClientNum = maxClients;
        p.MaxChannelNum = 1;
        p.Region = 1;
        ASSERT_EQ(Kite_SeverInit(&p, cmd, frames, release, Record), 1);
        started = true;
    }

    // kite-viewer in the namespace, through the test master's realm.
    std::unique_ptr<Peer> Viewer(const std::string &args)
    {
        return std::make_unique<Peer>("ip netns exec " + ns + " " + BinDir() + "/kite-viewer --realm kite.test " +
                                      args);
    }

    std::string ns;
    bool made = false;
    bool started = false;
    int home = -1;
    std::unique_ptr<Peer> master;
};
