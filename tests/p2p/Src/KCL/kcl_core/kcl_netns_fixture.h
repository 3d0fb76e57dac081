// Two network namespaces joined by a veth pair (10.77.0.1 and 10.77.0.2),
// named with the test's pid, for the device and the viewer programs.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "p2p_test_util.h"
#include "test_support.h"

// Waits until the peer's output holds the text (by default up to the
// loaded-machine deadline: a wait for a line ends as soon as it comes).
inline bool WaitOutput(const Peer &p, const std::string &text, int ms = kWaitUnderLoadMs)
{
    return WaitUntil([&] { return p.Output().find(text) != std::string::npos; }, ms);
}

// Root with network namespaces and veth pairs.
inline bool NetnsUsable()
{
    int st = -1;
    RunCapture("unshare -n ip link add v0 type veth peer name v1 2>&1", &st);
    return getuid() == 0 && st == 0;
}

// A namespace `ns` with lo up and a veth pair whose end v0 has
// `address`/24, and a hosts file naming `address` the master of the test
// realm (kite.test). -> "" when made, else what the commands printed.
inline std::string AddMasterNetns(const std::string &ns, const std::string &address)
{
    int st = -1;
    std::string out = RunCapture("set -e; ip netns add " + ns + "; ip -n " + ns + " link set lo up; ip -n " + ns +
                                     " link add v0 type veth peer name v1; ip -n " + ns + " addr add " + address +
                                     "/24 dev v0; ip -n " + ns + " link set v0 up; ip -n " + ns +
                                     " link set v1 up; mkdir -p /etc/netns/" + ns + " 2>&1",
                                 &st);
    if (st != 0)
        return out.empty() ? "namespace set-up failed" : out;
    std::ofstream("/etc/netns/" + ns + "/hosts") << address << " all-d-master-kite.test\n";
    return "";
}

// Ends every process left in the namespace and removes it with its files.
inline void DelMasterNetns(const std::string &ns)
{
    RunCapture("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns + "; rm -rf /etc/netns/" + ns);
}

class NetnsPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        int st = -1;
        std::string pid = std::to_string(getpid());
        dev = "kcl-" + pid + "-d";
        view = "kcl-" + pid + "-v";
        devIf = "kd" + pid;
        viewIf = "kv" + pid;
        std::string out = RunCapture(
            "set -e; ip netns add " + dev + "; ip netns add " + view + "; ip link add " + devIf +
                " type veth peer name " + viewIf + "; ip link set " + devIf + " netns " + dev + "; ip link set " +
                viewIf + " netns " + view + "; ip -n " + dev + " addr add 10.77.0.1/24 dev " + devIf + "; ip -n " +
                view + " addr add 10.77.0.2/24 dev " + viewIf + "; ip -n " + dev + " link set " + devIf +
                " up; ip -n " + view + " link set " + viewIf + " up; ip -n " + dev + " link set lo up; ip -n " +
                view + " link set lo up 2>&1",
            &st);
        ASSERT_EQ(st, 0) << out;
        made = true;
    }

    void TearDown() override
    {
        if (!made)
            return;
        RunCapture("ip netns pids " + dev + " | xargs -r kill -9; ip netns pids " + view +
                   " | xargs -r kill -9; ip netns del " + dev + "; ip netns del " + view +
                   "; rm -rf /etc/netns/" + dev + " /etc/netns/" + view + " 2>&1");
    }

    // A command line run inside a namespace.
    static std::string In(const std::string &ns, const std::string &cmd) { return "ip netns exec " + ns + " " + cmd; }

    std::string dev, view, devIf, viewIf;
    bool made = false;
};

// A FIFO the device program reads its commands from.
class CommandFifo {
public:
    CommandFifo()
    {
        char tmpl[] = "/tmp/kcl-cmd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path = dir_ + "/fifo";
        mkfifo(path.c_str(), 0600);
    }
    ~CommandFifo()
    {
        if (fd_ >= 0)
            close(fd_);
        // Cases may keep files of their own beside the FIFO.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Opens the write end once the reader is there; -> false on time-out.
    bool Open()
    {
        return WaitUntil([&] { return (fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000);
    }
    void Send(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    std::string path;

private:
    std::string dir_;
    int fd_ = -1;
};
