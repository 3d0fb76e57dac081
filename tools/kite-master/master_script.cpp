// kite-master's script file and its commands on standard input.
//
// Script lines (# starts a comment):
//   group VID PID GID       the server-group key of query replies
//   server IP[:PORT]        a master of the group list (port 10240 by default);
//                           without any, the listen addresses are the list
//   reply 000C|1005|1008    the form of the query reply
//   version N               protocol version in the answers' headers
//   refuse UID              answer this UID's queries and registrations with 0x0008
//   silent                  answer nothing
//   register-silent         answer no registration (the rest as usual)
//   udp-silent              answer nothing by UDP (TCP still answers)
//   refuse-listen           registration replies tell the device not to listen
//   relay on|off            relay viewers' sessions (on by default)
//   relay-end CODE          answer relay requests with the relay end 0x22E
//                           carrying CODE instead of relaying (0: relay)
//   probe-answer            answer pre-checks also with 0x229: this server is
//                           a master (delay 5)
// Commands (stdin): the same lines, plus "silent on|off", "unrefuse UID",
// "send-refuse UID", "notice UID on|off" (0x109 / 0x10A), "offline UID"
// (0x00A), and the messages no master sends on its own:
//   nat-notice UID CODE [BYTES]  NAT notice CODE (hex: 00D, 108, 117, 1006,
//                           1009; or the second hello reply A03, 8005, whose
//                           payload is the device's public address)
//   probe UID W1 W2 [BYTES]  the probe 0xA07 (UID, two words); the device's
//                           0xA08 is printed as "probe-reply ..."
//   registered UID [BYTES]  the older registration answer 0x102 (UID, the
//                           device's public address)
//   registration UID        prints the UID's last registration:
//                           "registration UID cmd=0xCMD HEX" (payload bytes)
// BYTES cuts or pads the payload (zeros) to that length. Those that send go
// to the UID's last registration.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "le_bytes.h"
#include "master.h"

namespace {

bool parseServer(const std::string &text, sockaddr_in *out)
{
    std::string ip = text;
    int port = 10240;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        ip = text.substr(0, colon);
        port = atoi(text.c_str() + colon + 1);
    }
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1 && port > 0 && port < 65536;
}

// -> true when the line is a setting the state took.
bool applySetting(MasterState &st, const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#')
        return true;
    if (word == "group") {
        unsigned v, p, g;
        if (!(in >> v >> p >> g))
            return false;
        st.vpg[0] = uint16_t(v);
        st.vpg[1] = uint16_t(p);
        st.vpg[2] = uint16_t(g);
    } else if (word == "server") {
        std::string s;
        sockaddr_in a;
        if (!(in >> s) || !parseServer(s, &a))
            return false;
        st.servers.push_back(a);
    } else if (word == "reply") {
        std::string r;
        in >> r;
        if (r == "000C" || r == "00C")
            st.queryReply = 0x000C;
        else if (r == "1005")
            st.queryReply = 0x1005;
        else if (r == "1008")
            st.queryReply = 0x1008;
        else
            return false;
    } else if (word == "version") {
        int v;
        if (!(in >> v))
            return false;
        st.version = uint8_t(v);
    } else if (word == "refuse") {
        std::string uid;
        if (!(in >> uid))
            return false;
        st.refused.insert(uid);
    } else if (word == "silent") {
        std::string on = "on";
        in >> on;
        st.silent = on != "off";
    } else if (word == "register-silent") {
        std::string on = "on";
        in >> on;
        st.registerSilent = on != "off";
    } else if (word == "udp-silent") {
        std::string on = "on";
        in >> on;
        st.udpSilent = on != "off";
    } else if (word == "refuse-listen") {
        st.refuseListen = true;
    } else if (word == "relay") {
        std::string on;
        in >> on;
        if (on != "on" && on != "off")
            return false;
        st.relay = on == "on";
    } else if (word == "relay-end") {
        in >> st.relayEnd;
    } else if (word == "probe-answer") {
        st.probeAnswer = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool LoadScript(const std::string &path, MasterState &state)
{
    std::ifstream f(path);
    if (!f) {
        fprintf(stderr, "kite-master: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        n++;
        if (!applySetting(state, line)) {
            fprintf(stderr, "kite-master: %s:%d: cannot read \"%s\"\n", path.c_str(), n, line.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// The payload of a command's message for the device registered as uid, with
// its default length; -> 0 when the command sends nothing of this kind.
int commandMessage(const std::string &word, const std::string &uid, const MasterPeer &device, std::istringstream &in,
                   uint16_t *cmd, uint8_t *payload)
{
    uint8_t reported[16];
    SockaddrBytes(device.addr, reported);
    LeWriter w(payload, KCL_MAX_MESSAGE - KCL_HEADER_SIZE);
    if (word == "nat-notice") {
        std::string code;
        in >> code;
        static const uint16_t kNotices[] = {0x000D, 0x0108, 0x0117, 0x1006, 0x1009, 0x0A03, 0x8005};
        char *end = nullptr;
        unsigned long c = strtoul(code.c_str(), &end, 16);
        *cmd = 0;
        for (uint16_t n : kNotices)
            if (!code.empty() && *end == 0 && c == n)
                *cmd = n;
        if (*cmd == 0)
            return -1;
        if (*cmd != 0x0A03 && *cmd != 0x8005)
            return 0;
        w.bytes(reported, 16);
        return 16;
    }
    if (word == "probe") {
        uint32_t w1 = 0, w2 = 0;
        if (!(in >> w1 >> w2))
            return -1;
        *cmd = 0x0A07;
        w.text(uid.c_str(), 20).u32(w1).u32(w2);
        return 28;
    }
    if (word == "registered") {
        *cmd = 0x0102;
        w.text(uid.c_str(), 20).bytes(reported, 16);
        return 36;
    }
    return -1;
}

} // namespace

void RunCommand(MasterServer &server, const std::string &line)
{
    std::istringstream in(line);
    std::string word, uid;
    in >> word >> uid;
    MasterState &st = server.state;
    uint16_t cmd = 0;
    bool sends = word == "nat-notice" || word == "probe" || word == "registered";
    if (word == "unrefuse") {
        st.refused.erase(uid);
    } else if (word == "send-refuse") {
        st.refused.insert(uid);
        cmd = 0x0008;
    } else if (word == "notice") {
        std::string arg;
        in >> arg;
        cmd = arg == "off" ? 0x010A : 0x0109;
    } else if (word == "offline") {
        cmd = 0x000A;
    } else if (word == "registration") {
        auto it = st.registrations.find(uid);
        if (it == st.registrations.end()) {
            server.Say("no device %s", uid.c_str());
            return;
        }
        std::string hex;
        char byte[3];
        for (uint8_t b : it->second) {
            snprintf(byte, sizeof byte, "%02x", b);
            hex += byte;
        }
        server.Say("registration %s cmd=0x%04x %s", uid.c_str(), st.registrationCmds[uid], hex.c_str());
        return;
    } else if (!sends && !applySetting(st, line)) {
        server.Say("unknown command: %s", line.c_str());
        return;
    }
    if (cmd != 0 || sends) {
        auto it = st.devices.find(uid);
        if (it == st.devices.end()) {
            server.Say("no device %s", uid.c_str());
            return;
        }
        uint8_t msg[KCL_MAX_MESSAGE] = {};
        int n;
        if (sends) {
            int size = commandMessage(word, uid, it->second, in, &cmd, msg + KCL_HEADER_SIZE);
            int bytes;
            if (size >= 0 && in >> bytes)
                size = bytes;
            if (size < 0 || size > KCL_MAX_MESSAGE - KCL_HEADER_SIZE) {
                server.Say("cannot read: %s", line.c_str());
                return;
            }
            memset(msg + KCL_HEADER_SIZE + size, 0, static_cast<size_t>(KCL_MAX_MESSAGE - KCL_HEADER_SIZE - size));
            kcl_FillHeader(reinterpret_cast<KCLHeader *>(msg), cmd, 0x41, static_cast<uint16_t>(size));
            reinterpret_cast<KCLHeader *>(msg)->version = st.version;
            n = KCL_HEADER_SIZE + size;
        } else {
            n = BuildUidNotice(msg, cmd, uid);
        }
        server.Send(it->second, msg, n);
    }
    server.Say("done %s", line.c_str());
}
