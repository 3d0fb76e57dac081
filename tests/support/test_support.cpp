#include "test_support.h"
#include "test_picture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "root_path.h"
#include "sandbox.h"

std::string BinDir() { return BuildDir() + "/bin"; }

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
