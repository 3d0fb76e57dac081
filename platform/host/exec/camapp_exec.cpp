// camapp-exec: the host's command-executor service. Serves the root's command
// queue: runs each requested line with /bin/sh -c (PATH starts with the
// stand-ins folder) and replies with its exit status.
//
//   camapp-exec [-v] [--real-net]
//     -v          print every line and its status on standard error
//     --real-net  let the network tools' stand-ins call the real tools; only
//                 inside a network namespace of its own, started directly
//                 by `unshare -n` or `ip netns exec` (tests)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec_queue.h"
#include "host_exec.h"
#include "root_path.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

void CatchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnStop;  // no SA_RESTART: a blocked msgrcv returns EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string NetNamespaceOf(const std::string &pid)
{
    char buf[64] = {};
    if (readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1) <= 0)
        return "";
    return buf;
}

// Started directly by `unshare -n` or `ip netns exec`: a namespace that is
// neither the parent's nor (when visible) the first process's.
bool InOwnNetNamespace()
{
    std::string self = NetNamespaceOf("self");
    std::string parent = NetNamespaceOf(std::to_string(getppid()));
    std::string init = NetNamespaceOf("1");
    return !self.empty() && !parent.empty() && self != parent && self != init;
}

// Exit status in the shell's terms: the code, or 128 + the signal.
int RunLine(const char *line)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);  // its own group: a stop reaches everything it started
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        execl("/bin/sh", "sh", "-c", line, static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    int st = 0;
    bool forwarded = false;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
        if (g_stop && !forwarded) {
            kill(-pid, SIGTERM);
            forwarded = true;
        }
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    bool verbose = false, realNet = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--real-net") == 0) {
            realNet = true;
        } else {
            fprintf(stderr, "usage: camapp-exec [-v] [--real-net]\n");
            return 2;
        }
    }
    if (RootPrepare() != 0) {
        fprintf(stderr, "camapp-exec: cannot prepare root %s\n", RootDir().c_str());
        return 1;
    }
    if (realNet) {
        if (!InOwnNetNamespace()) {
            fprintf(stderr, "camapp-exec: --real-net only runs inside a network namespace of its own\n");
            return 1;
        }
        setenv("CAMAPP_EXEC_REALNET", "1", 1);
    }

    int lock = open(ExecLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "camapp-exec: another executor serves %s\n", RootDir().c_str());
        return 1;
    }
    int qid = ExecQueueCreate();
    if (qid < 0) {
        fprintf(stderr, "camapp-exec: cannot open the command queue: %s\n", strerror(errno));
        return 1;
    }
    CatchStopSignals();
    if (verbose)
        fprintf(stderr, "camapp-exec: serving %s, stand-ins %s\n", RootDir().c_str(), HostStandinsDir().c_str());

    ExecServerMsg req{};
    while (!g_stop) {
        if (msgrcv(qid, &req, sizeof req.mtext, kExecServerRequestType, 0) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "camapp-exec: queue lost: %s\n", strerror(errno));
            return 1;
        }
        ExecServerMsg reply{};
        reply.mtype = ExecReplyTypeOf(req);
        int status = -1;
        if (memchr(req.mtext, '\0', sizeof req.mtext) != nullptr)
            status = RunLine(req.mtext);
        if (verbose)
            fprintf(stderr, "camapp-exec: %.*s -> %d\n", static_cast<int>(sizeof req.mtext), req.mtext, status);
        snprintf(reply.mtext, sizeof reply.mtext, "%d", status);
        // Never block on a full queue: a caller that gave up leaves its reply unread.
        if (msgsnd(qid, &reply, sizeof reply.mtext, IPC_NOWAIT) != 0)
            fprintf(stderr, "camapp-exec: reply dropped: %s\n", strerror(errno));
    }
    // Callers still waiting see the queue vanish and fail at once.
    msgctl(qid, IPC_RMID, nullptr);
    unlink(ExecQueueIdPath().c_str());
    return 0;
}
