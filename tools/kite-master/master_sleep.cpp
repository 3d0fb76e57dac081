// The sleep role of kite-master: a registration whose flags word (payload
// 204) has bit 0 comes from a sleeping device, or from the low-power module
// that keeps its mapping open with the captured keep-alive packet. The
// master answers it with the sleep notice and remembers where it came from;
// a viewer's wake-up request (0x228) for that UID sends the wake-up pattern
// there. The exchange is described in README.md.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "le_bytes.h"
#include "master.h"

namespace {

constexpr int kFlagsAt = 204;
const char kWakeText[] = "WakeUpMsg!!!";

class SleepRole : public MasterRole {
public:
    bool Handle(MasterServer &server, const uint8_t *msg, int len, const MasterPeer &from) override
    {
        const auto *h = reinterpret_cast<const KCLHeader *>(msg);
        const uint8_t *p = msg + KCL_HEADER_SIZE;
        int pl = len - KCL_HEADER_SIZE;
        if ((h->cmd == KCL_CMD_REGISTER || h->cmd == KCL_CMD_REGISTER_KEY) && pl >= kFlagsAt + 4 &&
            (LeGet32(p + kFlagsAt) & 1)) {
            keepAlive(server, h->cmd, p, pl, from);
            return true;
        }
        if (h->cmd == KCL_CMD_WAKEUP && pl >= 32) {
            wake(server, UidOf(p, pl), std::string(reinterpret_cast<const char *>(p) + 20, 12));
            return true;
        }
        return false;
    }

private:
    void keepAlive(MasterServer &server, uint16_t cmd, const uint8_t *p, int pl, const MasterPeer &from)
    {
        std::string uid = UidOf(p, pl);
        sleeping_[uid] = from;
        server.Say("keepalive %s from %s", uid.c_str(), AddrText(from.addr).c_str());
        bool key = cmd == KCL_CMD_REGISTER_KEY;
        int size = key ? 228 : 272;
        uint8_t out[KCL_HEADER_SIZE + 272] = {};
        uint8_t addr[16];
        SockaddrBytes(from.addr, addr);
        LeWriter(out + KCL_HEADER_SIZE, static_cast<size_t>(size)).text(uid.c_str(), 20).bytes(addr, 16);
        out[KCL_HEADER_SIZE + kFlagsAt] = 1; // the sleep notice
        kcl_FillHeader(reinterpret_cast<KCLHeader *>(out), key ? 0x0116 : 0x0106, 0x41, static_cast<uint16_t>(size));
        server.Send(from, out, KCL_HEADER_SIZE + size);
    }

    // The pattern: 32 zero bytes and the last 16 bytes of the scrambled
    // block {16 zero bytes, UID, "WakeUpMsg!!!"}; it goes unframed.
    void wake(MasterServer &server, const std::string &uid, const std::string &text)
    {
        auto it = sleeping_.find(uid);
        if (text != kWakeText || it == sleeping_.end()) {
            server.Say("wake %s: not sleeping", uid.c_str());
            return;
        }
        uint8_t block[48] = {};
        memcpy(block + 16, uid.data(), uid.size() < 20 ? uid.size() : 20);
        memcpy(block + 36, kWakeText, 12);
        uint8_t scrambled[48];
        kcl_Scramble(block, scrambled, 48, 48);
        uint8_t pattern[48] = {};
        memcpy(pattern + 32, scrambled + 32, 16);
        const MasterPeer &to = it->second;
        sendto(to.udpFd, pattern, sizeof pattern, 0, reinterpret_cast<const sockaddr *>(&to.addr), sizeof to.addr);
        server.Say("wake %s to %s", uid.c_str(), AddrText(to.addr).c_str());
    }

    std::map<std::string, MasterPeer> sleeping_;
};

} // namespace

std::unique_ptr<MasterRole> MakeSleepRole() { return std::make_unique<SleepRole>(); }
