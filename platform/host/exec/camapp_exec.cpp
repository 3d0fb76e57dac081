// camapp-exec: the host's command-executor service. Serves the root's command
// queue: runs each requested line with /bin/sh -c (PATH starts with the
// stand-ins folder, the working directory is the root) and replies with its
// exit status. Lines run side by side, each in a runner process of its own,
// so a slow one delays no other caller.
//
//   camapp-exec [-v] [--real-net] [--limit S]
//     -v          print every line and its status on standard error
//     --real-net  let the network tools' stand-ins call the real tools; only
//                 inside a network namespace of its own, started directly
//                 by `unshare -n` or `ip netns exec` (tests)
//     --limit S   kill a line still running after S seconds (default 290,
//                 below the 300 s a caller waits)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/msg.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "exec_queue.h"
#include "host_exec.h"
#include "root_path.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines running at once; a request beyond waits for one to end.
constexpr size_t kMaxRunning = 32;
// A stopped line gets this long to end before it is killed.
constexpr unsigned kStopGraceS = 3;
// How often replies left in the queue are looked at, and how long one may wait
// unread before its caller counts as gone.
constexpr int kSweepEveryS = 5;
constexpr auto kAbandonedAfter = std::chrono::seconds(30);

struct Options {
    bool verbose = false;
    int limitS = 290;
};

volatile sig_atomic_t g_stop = 0;
// The executor's sweep tick; in a runner, its line's time limit.
volatile sig_atomic_t g_expired = 0;
volatile sig_atomic_t g_childEnded = 0;

void OnStop(int) { g_stop = 1; }
void OnAlarm(int) { g_expired = 1; }
void OnChild(int) { g_childEnded = 1; }

// No SA_RESTART: a blocked msgrcv or waitpid returns EINTR.
void Catch(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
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

// Exit status in the shell's terms: the code, or 128 + the signal. A line
// still running after limitS seconds, or kStopGraceS after a stop, is killed
// with everything it started (status 137).
int RunLine(const char *line, int limitS)
{
    // The stop, the limit and the line's end are seen only between waits: a
    // stop that came before the wait began would otherwise be seen by no one
    // and the line would run to its limit. They stay blocked except inside
    // sigsuspend, which takes them atomically with the wait.
    sigset_t watched, before;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGALRM);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, &before);
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    if (pid == 0) {
        // A stop already on its way ends the line before it starts.
        signal(SIGTERM, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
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
    alarm(static_cast<unsigned>(limitS));
    int st = 0;
    bool forwarded = false, killed = false;
    for (;;) {
        pid_t ended = waitpid(pid, &st, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR) {
            alarm(0);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            return -1;
        }
        if (g_stop && !forwarded) {
            kill(-pid, SIGTERM);
            forwarded = true;
            alarm(kStopGraceS);
        }
        if (g_expired && !killed) {
            if (!forwarded)
                fprintf(stderr, "camapp-exec: '%s' still running after %d s, killed\n", line, limitS);
            kill(-pid, SIGKILL);
            killed = true;
        }
        sigsuspend(&before);
    }
    alarm(0);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// A caller is gone when the process its reply type names no longer exists.
bool CallerGone(long replyType)
{
    pid_t owner = ExecReplyOwner(replyType);
    return owner > 0 && kill(owner, 0) != 0 && errno == ESRCH;
}

// Runs one request in a process of its own, which replies when the line ends,
// so a slow line holds up nobody else. Returns the runner's pid or -1.
pid_t StartRunner(int qid, const ExecServerMsg &req, const Options &opt)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    g_expired = 0;
    ExecServerMsg reply{};
    reply.mtype = ExecReplyTypeOf(req);
    int status = -1;
    if (memchr(req.mtext, '\0', sizeof req.mtext) != nullptr)
        status = RunLine(req.mtext, opt.limitS);
    if (opt.verbose)
        fprintf(stderr, "camapp-exec: %.*s -> %d\n", static_cast<int>(sizeof req.mtext), req.mtext, status);
    // A reply nobody will read would stay in the queue for good.
    if (CallerGone(reply.mtype))
        _exit(0);
    snprintf(reply.mtext, sizeof reply.mtext, "%d", status);
    // Never block on a full queue: a caller that gave up leaves its reply unread.
    if (msgsnd(qid, &reply, sizeof reply.mtext, IPC_NOWAIT) != 0)
        fprintf(stderr, "camapp-exec: reply dropped: %s\n", strerror(errno));
    _exit(0);
}

// Takes every reply out of the queue and puts back those a caller may still
// read: its process lives and the reply has not waited unread since an
// earlier sweep at least kAbandonedAfter ago (callers poll every few ms).
// Without this, replies of callers that died or gave up fill the queue until
// every new reply is dropped.
void SweepReplies(int qid, std::map<long, Clock::time_point> &waiting)
{
    const auto now = Clock::now();
    std::vector<ExecServerMsg> keep;
    std::map<long, Clock::time_point> still;
    ExecServerMsg m{};
    while (msgrcv(qid, &m, sizeof m.mtext, kExecServerRequestType, IPC_NOWAIT | MSG_EXCEPT) >= 0) {
        auto seen = waiting.find(m.mtype);
        const auto since = seen == waiting.end() ? now : seen->second;
        if (CallerGone(m.mtype) || now - since >= kAbandonedAfter)
            continue;
        still.emplace(m.mtype, since);
        keep.push_back(m);
    }
    for (const ExecServerMsg &k : keep)
        msgsnd(qid, &k, sizeof k.mtext, IPC_NOWAIT);
    waiting = std::move(still);
}

// Collects runners that ended; with `wait`, first waits for one (a signal
// ends that wait early).
void ReapRunners(std::set<pid_t> &runners, bool wait)
{
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, wait ? 0 : WNOHANG);
        if (pid <= 0)
            return;
        runners.erase(pid);
        wait = false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    bool realNet = false;
    constexpr const char *kUsage =
        "usage: camapp-exec [-v] [--real-net] [--limit S]\n"
        "Serves the command queue of the sandbox root $CAMAPP_ROOT: runs each line with /bin/sh -c in the root.\n"
        "  -v          print every line and its status on standard error\n"
        "  --real-net  let the network tools' stand-ins call the real tools (only inside a network namespace\n"
        "              of its own)\n"
        "  --limit S   kill a line still running after S seconds (default 290)\n";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "-v") == 0) {
            opt.verbose = true;
        } else if (strcmp(argv[i], "--real-net") == 0) {
            realNet = true;
        } else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            opt.limitS = atoi(argv[++i]);
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (RootPrepare() != 0) {
        fprintf(stderr, "camapp-exec: cannot prepare root %s\n", RootDir().c_str());
        return 1;
    }
    // Lines name the root's files relative to it (see RootCmdPath).
    const std::string root = RootDir();
    if (chdir(root.c_str()) != 0) {
        fprintf(stderr, "camapp-exec: cannot enter root %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    setenv("PWD", root.c_str(), 1);
    if (realNet) {
        if (!InOwnNetNamespace()) {
            fprintf(stderr, "camapp-exec: --real-net only runs inside a network namespace of its own\n");
            return 1;
        }
        setenv("CAMAPP_EXEC_REALNET", "1", 1);
    }

    if (RootLockHold(ExecLockPath()) < 0) {
        if (errno == EWOULDBLOCK)
            fprintf(stderr, "camapp-exec: another executor serves %s (%s)\n", root.c_str(), strerror(errno));
        else
            fprintf(stderr, "camapp-exec: cannot open %s: %s\n", ExecLockPath().c_str(), strerror(errno));
        return 1;
    }
    int qid = ExecQueueCreate();
    if (qid < 0) {
        fprintf(stderr, "camapp-exec: cannot open the command queue: %s\n", strerror(errno));
        return 1;
    }
    // A script that starts the executor in the background (scripts/run) hands
    // SIGINT down ignored: a Ctrl-C then stops camapp, which still runs lines
    // while it stops, and the script ends the executor once camapp is gone.
    struct sigaction inherited {};
    sigaction(SIGINT, nullptr, &inherited);
    if (inherited.sa_handler != SIG_IGN)
        Catch(SIGINT, OnStop);
    Catch(SIGTERM, OnStop);
    Catch(SIGALRM, OnAlarm);
    Catch(SIGCHLD, OnChild);
    itimerval tick{{kSweepEveryS, 0}, {kSweepEveryS, 0}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    if (opt.verbose)
        fprintf(stderr, "camapp-exec: serving %s, stand-ins %s\n", root.c_str(), HostStandinsDir().c_str());

    std::set<pid_t> runners;
    std::map<long, Clock::time_point> waiting;
    ExecServerMsg req{};
    while (!g_stop) {
        if (g_childEnded) {
            g_childEnded = 0;
            ReapRunners(runners, false);
        }
        if (g_expired) {
            g_expired = 0;
            SweepReplies(qid, waiting);
        }
        if (runners.size() >= kMaxRunning) {
            ReapRunners(runners, true);
            continue;
        }
        if (msgrcv(qid, &req, sizeof req.mtext, kExecServerRequestType, 0) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "camapp-exec: queue lost: %s\n", strerror(errno));
            break;
        }
        pid_t runner = StartRunner(qid, req, opt);
        if (runner > 0)
            runners.insert(runner);
        else
            fprintf(stderr, "camapp-exec: cannot start a runner: %s\n", strerror(errno));
    }
    // Runners forward the stop to their lines and reply; then the queue goes,
    // and callers still waiting see it vanish and fail at once.
    for (pid_t r : runners)
        kill(r, SIGTERM);
    while (!runners.empty() && (waitpid(-1, nullptr, 0) > 0 || errno == EINTR))
        ;
    msgctl(qid, IPC_RMID, nullptr);
    unlink(ExecQueueIdPath().c_str());
    return g_stop ? 0 : 1;
}
