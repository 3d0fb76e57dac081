// kite-viewer: shared pieces of its subcommands.
#pragma once
#include <string>
#include <vector>

// Options every subcommand takes before or after its own arguments.
struct ViewerOptions {
    int lanPort = 0;       // LAN-search port (0: the stack's default)
    int aliveSeconds = 0;  // session alive time-out (0: the stack's default)
    std::string realm;     // where the masters are (none: LAN only)
    int lanTimeMs = -1;    // a connect's LAN search time (-1: the stack's default)
    bool tcpOnly = false;  // reach the masters by TCP alone (KCL_TCPRelayOnly_TurnOn)
    std::string mac;       // the MAC the connection IDs are built from (none: the interface's)
};

// One subcommand: its name, a one-line usage, and its entry, which gets the
// arguments after the subcommand's name (common options already taken).
struct ViewerCommand {
    const char *name;
    const char *usage;
    int (*run)(const std::vector<std::string> &args, const ViewerOptions &opt);
};

// Echo test over a connected session: `channels` channels, `bytes` each way
// per channel, at most `window` bytes unanswered per channel. Prints one
// line per channel and a summary; -> 0 when every byte came back in order.
int RunEcho(int sid, int channels, long long bytes, int window, int msgSize);

// Connects to the device in LAN mode (with its 8-character key when given)
// and prints "connected SID mode=M peer=IP:PORT"; -> SID, or the error after
// printing "connect-failed CODE" (-27, the connect stopped, when it has not
// ended within kConnectSeconds).
constexpr int kConnectSeconds = 30;
int ConnectDevice(const std::string &uid, const std::string &key);

// The av subcommand (viewer_av.cpp).
int RunAv(const std::vector<std::string> &args, const ViewerOptions &opt);

// The remote-app subcommands (viewer_app.cpp): live view, talk-back, one command.
int RunLive(std::vector<std::string> args, const ViewerOptions &opt);
int RunTalk(std::vector<std::string> args, const ViewerOptions &opt);
int RunCmd(std::vector<std::string> args, const ViewerOptions &opt);
int RunPlayback(std::vector<std::string> args, const ViewerOptions &opt);
