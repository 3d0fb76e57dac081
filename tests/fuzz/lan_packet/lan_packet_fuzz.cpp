// Datagrams of the LAN protocol as they come off the network: the first byte
// picks the discovery or the settings port (bit 0) or, with bit 1, one of the
// older settings loops (bit 2: the extended one); the rest is the datagram,
// handled by that dispatcher on a known camera under a private sandbox root.
// Settings replies go out of a real socket in a network namespace of the
// harness's own (to loopback's reply port, where nobody listens), so the
// steps after an acknowledgement run; without root (no namespace) they go to
// a socket that cannot send, as discovery requests and the older loops'
// requests always do (their replies broadcast).
// Commands for the executor (link queries, reboots, the recorder's updater)
// meet a queue nobody serves, so they fail at once; pauses are not slept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/msg.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Private_Protocol.h"
#include "exec_cmd_msg.h"
#include "host_clock.h"
#include "mid_utils.h"
#include "own_netns.h"
#include "root_path.h"
#include "sleep.h"

namespace {
int g_settingsSock = -1;
} // namespace

// The handlers' pauses (a second between completion messages, before the
// recorder's updater, while a voice prompt plays) would make a run of inputs
// take minutes.
void MsSleep(int) {}
void UsSleep(long) {}
extern "C" unsigned sleep(unsigned) { return 0; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char shm[] = "/dev/shm/cam-fuzz-lan-XXXXXX";
    char tmp[] = "/tmp/cam-fuzz-lan-XXXXXX";
    char *dir = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (dir == nullptr)
        abort();
    setenv("CAMAPP_ROOT", dir, 1);
    if (RootPrepare() != 0)
        abort();
    MID_UTILS_SetExecReplyLimit(1);
    static int qid = msgget(ExecQueueKey(), IPC_CREAT | IPC_EXCL | 0600);
    static const std::string root = dir;
    atexit([] {
        if (qid != -1)
            msgctl(qid, IPC_RMID, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    if (EnterOwnNetns()) {
        g_settingsSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(g_settingsSock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            abort();
    }
    SysCfgLoadDef();
    NetCfgLoadDef();
    VideoCfgLoadDef();
    snprintf(runNetCfg.RJ45Info.MacAddr, sizeof runNetCfg.RJ45Info.MacAddr, "00:11:22:33:44:55");
    snprintf(runNetCfg.WifiInfo.MacAddr, sizeof runNetCfg.WifiInfo.MacAddr, "66:77:88:99:AA:BB");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const NetCfg savedNet = runNetCfg;
    if (data[0] & 1) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Priv_HandleSettings(g_settingsSock, from, data + 1, size - 1);
    } else if (data[0] & 2) {
        Sinffer_Handle(g_settingsSock, data + 1, size - 1, (data[0] & 4) != 0);
    } else {
        Priv_HandleBroadcast(-1, data + 1, size - 1);
    }
    // Keep the MACs the requests are matched against.
    memcpy(runNetCfg.RJ45Info.MacAddr, savedNet.RJ45Info.MacAddr, sizeof savedNet.RJ45Info.MacAddr);
    memcpy(runNetCfg.WifiInfo.MacAddr, savedNet.WifiInfo.MacAddr, sizeof savedNet.WifiInfo.MacAddr);
    // Time commands move this process's wall clock, which the fuzzer's own
    // time limits read: set it back to the PC's time.
    if (const int64_t off = HostClockOffsetUs(); off != 0) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const int64_t us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - off;
        tv = {time_t(us / 1000000), suseconds_t(us % 1000000)};
        settimeofday(&tv, nullptr);
    }
    return 0;
}
