// The camera's start road on a real network: camapp runs in a network
// namespace of the test's own, takes a DHCP lease from dnsmasq on the far end
// of a veth link through the real udhcpc, and serves RTSP to ffprobe running
// on the far side. Nothing here touches the machine's own interfaces.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "net_test_util.h"

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The word after `key` in line ("" if there is none).
std::string WordAfter(const std::string &line, const std::string &key)
{
    const auto at = line.find(key);
    if (at == std::string::npos)
        return "";
    const auto from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

// The machine's own links, as "name <flags> state address": camapp sets its
// eth0's MAC address (ifconfig eth0 hw ether), which must stay in its
// namespace. Other tests add and remove their veth pairs here meanwhile (an
// end of one that goes changes state, then leaves), so veths are left out.
std::set<std::string> MachineLinks()
{
    std::set<std::string> links;
    std::istringstream in(RunCapture("ip -o -d link"));
    for (std::string line; std::getline(in, line);) {
        if (line.find(" veth ") != std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string index, name, flags;
        fields >> index >> name >> flags;
        const std::string type = WordAfter(line, " link/");
        links.insert(name + " " + flags + " " + WordAfter(line, " state ") + " " +
                     WordAfter(line, " link/" + type + " "));
    }
    return links;
}

// The camera reads its wired address three times, a second apart, from
// 1.5 s after it starts the DHCP client, and falls back to its stored address
// when none came: the lease must be on the interface by then. Its road is the
// DHCP server and the programs the camera starts (the client through the
// command executor, the client's event script, ip), about ten program starts
// in all, which on a machine loaded 40 to 50 on 8 cores took longer than that
// (the lease came, the camera had taken its stored address). They run ahead
// of the machine's other work, as on a camera, where nothing else competes
// with them.
const std::string kLeaseRoad = "nice -n -10 ";

int Sh(const std::string &cmd)
{
    int status = -1;
    RunCapture(cmd + " >/dev/null 2>&1", &status);
    return status;
}

class NetnsCameraTest : public TempRoot {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || Sh("ip netns list") != 0)
            GTEST_SKIP() << "needs root and ip netns";
        TempRoot::SetUp();
        const std::string id = std::to_string(getpid());
        cam = "camns" + id;
        peer = "peerns" + id;
        hostLinks = MachineLinks();
        ASSERT_EQ(Sh("ip netns add " + cam), 0);
        ASSERT_EQ(Sh("ip netns add " + peer), 0);
        created = true;
        const std::string vc = "vc" + id, vp = "vp" + id;
        ASSERT_EQ(Sh("ip link add " + vc + " netns " + cam + " type veth peer name " + vp + " netns " + peer), 0);
        ASSERT_EQ(Sh("ip -n " + cam + " link set " + vc + " name eth0"), 0);
        ASSERT_EQ(Sh("ip -n " + cam + " link set lo up && ip -n " + cam + " link set eth0 up"), 0);
        ASSERT_EQ(Sh("ip -n " + peer + " addr add 10.77.0.1/24 dev " + vp + " && ip -n " + peer + " link set " + vp +
                     " up && ip -n " + peer + " link set lo up"),
                  0);
        dnsmasq = std::make_unique<Background>(
            "exec ip netns exec " + peer + " " + kLeaseRoad + "dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts"
            " --port=0 --no-ping --bind-interfaces --interface=" + vp +
            " --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h --dhcp-option=option:router,10.77.0.1"
            " --dhcp-option=option:dns-server,10.77.0.1 --dhcp-leasefile=" + Path("/tmp/leases") +
            " --pid-file=" + Path("/tmp/dnsmasq.pid"));

        // The server answers from the first discover on.
        for (int i = 0; i < 50 && !fs::exists(Path("/tmp/dnsmasq.pid")); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fs::exists(Path("/tmp/dnsmasq.pid"))) << "dnsmasq did not start";
        for (int i = 0; i < 50 && Sh("ip -n " + cam + " link show eth0 | grep -q LOWER_UP") != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // Inside the namespace the camera sees its real interfaces and routes.
        fs::remove_all(Path("/sys/class/net"));
        fs::create_symlink("/sys/class/net", Path("/sys/class/net"));
        fs::remove_all(Path("/proc/net"));
        fs::create_directories(Path("/proc"));
        fs::create_symlink("/proc/net", Path("/proc/net"));
    }

    void TearDown() override
    {
        camapp.reset();
        executor.reset();
        dnsmasq.reset();
        if (created) {
            Sh("ip netns del " + cam);
            Sh("ip netns del " + peer);
        }
        if (!root.empty()) {
            // The symlinks lead out of the root: drop them before the folder goes.
            fs::remove(Path("/sys/class/net"));
            fs::remove(Path("/proc/net"));
            TempRoot::TearDown();
        }
    }

    std::string InCamera(const std::string &cmd) const
    {
        return "exec ip netns exec " + cam + " env CAMAPP_ROOT='" + root + "' CAMAPP_REAL_NET=1 " + cmd;
    }

    std::string cam, peer;
    std::set<std::string> hostLinks;
    bool created = false;
    std::unique_ptr<Background> dnsmasq, executor, camapp;
};

} // namespace

TEST_F(NetnsCameraTest, LeaseFromDhcpServerAndRtspToTheFarSide)
{
    executor = std::make_unique<Background>(InCamera(kLeaseRoad + "'" + BinDir() + "/camapp-exec' --real-net"));
    camapp = std::make_unique<Background>("cd '" + root + "' && " + InCamera("'" + BinDir() + "/camapp'"));

    // The wired address from the lease lands in the saved network settings.
    std::string address;
    const std::string netCfg = Path("/data/config/NetCfgParam.CFG");
    for (int i = 0; i < 120 && address.rfind("10.77.0.", 0) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        address = Trim(RunCapture("jq -r .Rj45Info.IPAddr '" + netCfg + "' 2>/dev/null"));
    }
    ASSERT_EQ(address.rfind("10.77.0.", 0), 0u) << "no lease; last address: " << address;
    EXPECT_NE(RunCapture("cat '" + Path("/tmp/leases") + "'").find(address), std::string::npos);
    EXPECT_EQ(Trim(RunCapture("jq -r .Rj45Info.Gateway '" + netCfg + "'")), "10.77.0.1");
    unsigned status = std::stoul(Trim(RunCapture("jq -r .PublicInfo.NetStatus '" + netCfg + "'")));
    EXPECT_EQ(status & 0x01u, 0x01u) << status;
    EXPECT_EQ(Trim(RunCapture("ip -n " + cam + " route show default")).rfind("default via 10.77.0.1", 0), 0u);

    // The restart bit started the RTSP server: the far side plays the sub stream.
    std::string streams;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (streams.find("pcm_alaw") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        streams = RunCapture("ip netns exec " + peer + " timeout 20 ffprobe -v error -rtsp_transport tcp"
                             " -show_entries stream=codec_name,width,height -of csv=p=0 rtsp://" + address +
                             ":554/video2 2>&1");
        if (streams.find("pcm_alaw") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_NE(streams.find("pcm_alaw"), std::string::npos) << streams;
    EXPECT_TRUE(streams.find("hevc") != std::string::npos || streams.find("h264") != std::string::npos) << streams;

    // The machine's own interfaces are as they were (a test may load a
    // module that adds some meanwhile, such as ifb's).
    const std::set<std::string> now = MachineLinks();
    for (const std::string &link : hostLinks)
        EXPECT_TRUE(now.count(link)) << link << " changed or went";
}
