#include "cloud_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "test_support.h"

bool TestPki::Make(const std::string &folder, const std::string &name, const std::string &serverNames)
{
    // The n-th CA of this process takes key set n of the build's; past them
    // it makes its own keys.
    static std::atomic<int> made{0};
    const int set = ++made;
    dir = folder;
    mkdir(dir.c_str(), 0700);
    const std::string d = "'" + dir + "'";
    std::string keys;
    for (const char *k : {"ca", "server", "client"}) {
        if (set <= TEST_KEY_SETS)
            keys += "; cp '" + BuildDir() + "/tests/support/test-keys/" + std::to_string(set) + "/" + k + ".key' " + k +
                    ".key";
        else
            keys += std::string("; openssl genrsa -out ") + k + ".key 2048 2>/dev/null";
    }
    const std::string script =
        "set -e; cd " + d + keys + "; openssl req -x509 -new -key ca.key -days 2 -subj '/CN=" + name +
        "' -out ca.crt 2>/dev/null"
        "; printf 'subjectAltName=" +
        serverNames +
        "\\n' > server.ext"
        "; openssl req -new -key server.key -subj '/CN=localhost' -out server.csr 2>/dev/null"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.crt 2>/dev/null"
        "; openssl req -new -key client.key -subj '/CN=test-device' -out client.csr 2>/dev/null"
        "; openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt "
        "2>/dev/null; echo done";
    int status = -1;
    std::string out = RunCapture(script, &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
}

bool TestProcess::Start(const std::string &cmdline, const std::string &logPath)
{
    Stop();
    pid_t p = fork();
    if (p < 0)
        return false;
    if (p == 0) {
        setpgid(0, 0);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl("/bin/sh", "sh", "-c", ("exec " + cmdline).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = p;
    return true;
}

void TestProcess::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Waits for the exit itself: a peer ends within milliseconds of the signal.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd exited{fd, POLLIN, 0};
    if (fd < 0 || poll(&exited, 1, 5000) != 1)
        kill(pid_, SIGKILL);
    if (fd >= 0)
        close(fd);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool TestProcess::Running() const
{
    if (pid_ <= 0)
        return false;
    // Looked at without reaping it: Stop still finds and reaps it.
    siginfo_t info{};
    return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool WaitForPort(int port)
{
    return WaitUntil(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        },
        kWaitUnderLoadMs);
}

bool TestBroker::Start(const std::string &dir, int port, const TestPki &clientCa, const TestPki &serverPki,
                       const std::string &netns)
{
    port_ = port;
    const std::string conf = dir + "/mosquitto.conf";
    log = dir + "/mosquitto.log";
    std::ofstream(conf) << "per_listener_settings false\n"
                        << "persistence false\n"
                        << "listener " << port << " 127.0.0.1\n"
                        << "require_certificate true\n"
                        << "cafile " << clientCa.Path("ca.crt") << "\n"
                        << "certfile " << serverPki.Path("server.crt") << "\n"
                        << "keyfile " << serverPki.Path("server.key") << "\n"
                        << "allow_anonymous true\n"
                        << "log_type all\n";
    // Run as ourselves: mosquitto started by root would drop to a user that
    // cannot read the test's folder.
    if (const passwd *pw = getpwuid(getuid()))
        std::ofstream(conf, std::ios::app) << "user " << pw->pw_name << "\n";
    const size_t logged = ReadFile(log).size();
    if (!proc_.Start((netns.empty() ? "" : "ip netns exec " + netns + " ") + "/usr/sbin/mosquitto -c '" + conf + "'",
                     log))
        return false;
    if (netns.empty())
        return WaitForPort(port);
    // A port probe would not reach into the namespace: its own line says it
    // listens (looked for past the lines of an earlier run).
    const std::string listening = "Opening ipv4 listen socket on port " + std::to_string(port);
    return WaitUntil([&] { return ReadFile(log).find(listening, logged) != std::string::npos; }, kWaitUnderLoadMs);
}

bool TestFakeCloud::Start(const std::string &dir, int port, const TestPki &pki, const std::string &extraArgs,
                          const std::string &netns)
{
    port_ = port;
    mkdir(dir.c_str(), 0755);
    record_ = dir + "/requests.jsonl";
    store = dir + "/store";
    log = dir + "/fake-cloud.log";
    unlink(log.c_str());
    // The real ip by its path: a test linked with the host platform has the
    // command stand-ins, whose ip changes nothing, first on its PATH.
    const std::string cmd = (netns.empty() ? "" : "/usr/sbin/ip netns exec " + netns + " ") + "/usr/bin/python3 '" +
                            BinDir() + "/fake-cloud' --port " + std::to_string(port) + " --cert '" +
                            pki.Path("server.crt") + "' --key '" + pki.Path("server.key") + "' --ca-cert '" +
                            pki.Path("ca.crt") + "' --ca-key '" + pki.Path("ca.key") + "' --record '" + record_ +
                            "' --store '" + store + "' " + extraArgs;
    if (!proc_.Start(cmd, log))
        return false;
    // Its line comes once the socket listens (a port probe would not reach
    // into another namespace).
    return WaitUntil([&] { return ReadFile(log).find("fake-cloud listening") != std::string::npos; }, kWaitUnderLoadMs);
}

std::vector<std::string> TestFakeCloud::Requests() const
{
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
