// The remote-command road of the P2P server: a command code and request as a
// viewer sends them (first 4 bytes the code, little-endian; the rest the
// request, at most 1024 bytes, in the cleared receive buffer) go through
// Kite_RunCmd and the table's handlers. avIndex -1: replies are built but not
// sent. The session has one channel entry, as the application configures.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "Kite_ProcRcvCmd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Whatever a handler stores goes under a sandbox root of its own.
    static char root[] = "/tmp/kite-cmd-fuzz-XXXXXX";
    if (mkdtemp(root) != nullptr) {
        setenv("CAMAPP_ROOT", root, 1);
        atexit([] { std::filesystem::remove_all(root); });
    }
    return 0;
}

namespace {

// Commands whose handlers wait for seconds by design (voice prompts, link,
// recorder and stack restarts, the command runner, workers, reboots) or move
// this process's wall clock: left out so the run stays on the request parsers.
const std::unordered_set<uint32_t> kSlow = {0x342,  0x310, 0x331E, 0x332E, 0xA115, 0x330A, 0x380,
                                            0xB021, 0x802, 0xB009, 0xB053, 0xB059, 0xB071};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    static KiteSessionClient client;
    static KiteAvChannel channel;
    client.sID = 0;
    client.channelCount = 1;
    client.channels = &channel;
    channel.avIndex = -1;
    uint8_t request[1025] = {};
    size_t length = std::min<size_t>(size - 4, 1024);
    memcpy(request, data + 4, length);
    uint32_t code = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    if (kSlow.count(code) != 0)
        return 0;
    int command = int(code);
    Kite_RunCmd(-1, request, int(length), command, &client);
    return 0;
}
