#include "test_support.h"
#include "test_picture.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "root_path.h"
#include "sandbox.h"

std::string BinDir() { return BuildDir() + "/bin"; }

ReadOnlyFolder::ReadOnlyFolder(std::string path) : path_(std::move(path))
{
    // A thread of its own mount namespace, whose mounts reach no other.
    thread_local bool own = false;
    if (!own) {
        own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!own)
            return;
    }
    if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return;
    mounted_ = mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted_)
        umount2(path_.c_str(), MNT_DETACH);
}

ReadOnlyFolder::~ReadOnlyFolder() { Release(); }

void ReadOnlyFolder::Release()
{
    if (mounted_)
        umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

HeldFile::HeldFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

HeldFile::~HeldFile()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string HeldFile::Bytes() const
{
    std::string bytes;
    char buf[4096];
    ssize_t n = 0;
    for (off_t at = 0; fd_ >= 0 && (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
        bytes.append(buf, size_t(n));
    return bytes;
}

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string RunCapture(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

testing::AssertionResult JqEdit(const std::string &path, const std::string &expr)
{
    int st = -1;
    const std::string out = RunCapture(
        "jq '" + expr + "' '" + path + "' > '" + path + ".new' && mv '" + path + ".new' '" + path + "' 2>&1", &st);
    if (st == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "jq " << expr << " on " << path << ": " << out;
}

long HostEncodedFrames(const std::string &root, int channel)
{
    std::ifstream f(root + "/tmp/host_media/venc" + std::to_string(channel) + ".counts");
    std::string word;
    return f >> word && word.rfind("encoded=", 0) == 0 ? std::stol(word.substr(8)) : -1;
}

int RunInOwnNetns(const std::function<int()> &body, const std::string &outPath)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!outPath.empty()) {
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(254);
        }
        if (!EnterOwnNetns())
            _exit(253);
        int rc = body();
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

namespace {

// Claims port number `port` for this process, across every process of the
// network namespace: an abstract Unix socket of that name, held open until
// the process ends (the kernel lets it go however it ends). False when
// another process (or this one) holds it.
bool ClaimPort(int port)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int len = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "camapp-test-port-%d", port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
        close(fd);
        return false;
    }
    return true; // kept open: the claim lasts as long as the process
}

bool FreeNow(int port, int type)
{
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool free = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    return free;
}

} // namespace

uint16_t FreeLoopbackPort(int type)
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Above the range when it leaves room there, else below it (the fixed
    // ports of the services lie low, under 10000). A range as wide as
    // 1024..65535 leaves room on neither side: then the ports come from the
    // range itself, where the kernel may still hand one out for a connect,
    // but the claim keeps the other tests off it.
    constexpr int kRoom = 1000, kServices = 10000;
    int first = high + 1, last = 65535;
    if (last - first + 1 < kRoom) {
        first = kServices;
        last = low - 1;
    }
    if (last - first + 1 < kRoom) {
        first = std::max(low, 1024);
        last = high;
    }
    static std::mutex lock;
    static std::mt19937 pick{std::random_device{}()};
    for (int tries = 0; first <= last && tries < 1000; tries++) {
        int port;
        {
            std::lock_guard<std::mutex> held(lock);
            port = std::uniform_int_distribution<int>(first, last)(pick);
        }
        if (FreeNow(port, type) && ClaimPort(port))
            return uint16_t(port);
    }
    ADD_FAILURE() << "no free loopback port in " << first << ".." << last;
    return 0;
}

int ListenTcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void TempRoot::SetUp()
{
    root = MakeSandbox();
    ASSERT_FALSE(root.empty()) << strerror(errno);
    setenv("CAMAPP_ROOT", root.c_str(), 1);
    setenv("CAMAPP_HOST_PICTURE", kTestPicture, 1);
    ASSERT_EQ(RootPrepare(), 0);
}

void UseFullPicture() { unsetenv("CAMAPP_HOST_PICTURE"); }

void TempRoot::TearDown()
{
    unsetenv("CAMAPP_ROOT");
    unsetenv("CAMAPP_HOST_PICTURE");
    if (!root.empty())
        RemoveSandbox(root, HasFailure() && std::getenv("KEEP_TEST_ROOT") != nullptr);
}

WatchedCall::WatchedCall(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          call();
          done_ = true;
      })
{
}

WatchedCall::~WatchedCall() { thread_.join(); }

std::string WatchedCall::Task(const char *file) const
{
    const pid_t tid = tid_;
    return tid == 0 ? std::string() : ReadFile("/proc/self/task/" + std::to_string(tid) + "/" + file);
}

bool WatchedCall::Pausing() const
{
    // The number of the system call the thread is blocked in; a thread that
    // runs or waits for a core reads "running" (0 to atol, not a sleep).
    const long call = std::atol(Task("syscall").c_str());
#ifdef SYS_nanosleep // not on every architecture (glibc sleeps with clock_nanosleep there)
    if (call == SYS_nanosleep)
        return true;
#endif
    return call == SYS_clock_nanosleep;
}

long WatchedCall::Blocks() const
{
    const std::string status = Task("status");
    static const std::string kKey = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(kKey);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + kKey.size());
}

std::function<bool()> WatchedCall::TriedAgain() const
{
    // Stage 0: the pause under way now (or one begun later) is found; 1: it
    // has ended; 2: the try after it found nothing and paused again.
    return [this, stage = 0, blocks = -1L]() mutable {
        if (Done())
            return true;
        if (stage == 0 && Pausing()) {
            blocks = Blocks();
            stage = 1;
        }
        // Blocked once more since the pause was seen: the thread left it.
        if (stage == 1 && (!Pausing() || (blocks >= 0 && Blocks() > blocks)))
            stage = 2;
        return stage == 2 && Pausing();
    };
}
