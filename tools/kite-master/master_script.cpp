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
//   udp-silent              answer nothing by UDP (TCP still answers)
//   refuse-listen           registration replies tell the device not to listen
//   relay on|off            relay viewers' sessions (on by default)
//   relay-end CODE          answer relay requests with the relay end 0x22E
//                           carrying CODE instead of relaying (0: relay)
//   probe-answer            answer pre-checks also with 0x229: this server is
//                           a master (delay 5)
// Commands (stdin): the same lines, plus "silent on|off", "unrefuse UID",
// "send-refuse UID", "notice UID on|off" (0x109 / 0x10A), "offline UID"
// (0x00A); those that send go to the UID's last registration.
#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

void RunCommand(MasterServer &server, const std::string &line)
{
    std::istringstream in(line);
    std::string word, uid, arg;
    in >> word >> uid >> arg;
    MasterState &st = server.state;
    uint16_t cmd = 0;
    if (word == "unrefuse") {
        st.refused.erase(uid);
    } else if (word == "send-refuse") {
        st.refused.insert(uid);
        cmd = 0x0008;
    } else if (word == "notice") {
        cmd = arg == "off" ? 0x010A : 0x0109;
    } else if (word == "offline") {
        cmd = 0x000A;
    } else if (!applySetting(st, line)) {
        server.Say("unknown command: %s", line.c_str());
        return;
    }
    if (cmd != 0) {
        auto it = st.devices.find(uid);
        if (it == st.devices.end()) {
            server.Say("no device %s", uid.c_str());
            return;
        }
        uint8_t msg[64];
        int n = BuildUidNotice(msg, cmd, uid);
        server.Send(it->second, msg, n);
    }
    server.Say("done %s", line.c_str());
}
