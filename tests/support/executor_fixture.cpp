#include "executor_fixture.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec_cmd_msg.h"
#include "exec_queue.h"
#include "p2p_test_util.h"

bool ExecutorServing()
{
    int fd = open(ExecLockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

void ExecutorTest::SetUp()
{
    TempRoot::SetUp();
}

void ExecutorTest::TearDown()
{
    if (pid > 0)
        KillExecutor();
    // Queues outlive processes: drop the one this root's executor created
    // (by its id: another root's queue may share the key by then).
    FILE *f = fopen(ExecQueueIdPath().c_str(), "r");
    int qid = -1;
    if (f != nullptr) {
        if (fscanf(f, "%d", &qid) != 1)
            qid = -1;
        fclose(f);
    }
    if (qid != -1)
        msgctl(qid, IPC_RMID, nullptr);
    TempRoot::TearDown();
}

bool ExecutorTest::StartExecutor(const std::vector<std::string> &args, const std::vector<std::string> &prefix)
{
    std::vector<std::string> argv = prefix;
    argv.push_back(BinDir() + "/camapp-exec");
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Ends with the test process even when that dies in a case: a left
        // executor would hold the test's output open and CTest wait for it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(a.data());
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // It serves once it holds the root's lock and the root's key names its
    // queue: it takes the lock first, then creates the queue (moving the root
    // off a key whose queue is someone else's).
    bool exited = false;
    const bool serving = WaitUntil(
        [&] {
            int st;
            exited = waitpid(pid, &st, WNOHANG) == pid;
            return exited || (ExecutorServing() && ExecQueueOpen() != -1);
        },
        kWaitUnderLoadMs);
    if (exited)
        pid = -1;
    return serving && !exited;
}

int ExecutorTest::StopExecutor()
{
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ExecutorTest::KillExecutor()
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string ExecutorTest::StandinsLog() const
{
    std::ifstream f(Path("/tmp/standins.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
