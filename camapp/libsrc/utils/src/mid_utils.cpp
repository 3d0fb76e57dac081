#include "mid_utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>

#include "app_log.h"
#include "exec_cmd_msg.h"
#include "root_path.h"
#include "shell_quote.h"

namespace {

constexpr const char *kNoCapture = "TOPARSE";
// Room kept after the line's NUL for the reply tag ('@', up to 14 digits, NUL).
constexpr size_t kTagRoom = 16;
constexpr size_t kMaxLine = kExecTextSize - 1 - kTagRoom;
// No queue for this long means no executor.
constexpr auto kNoExecutorLimit = std::chrono::seconds(3);
// The longest a command may take (formatting a card, unpacking an update).
constexpr int kDefaultReplyLimitMs = 300 * 1000;
std::atomic<int> g_replyLimitMs{kDefaultReplyLimitMs};

using Clock = std::chrono::steady_clock;

// Unique among every caller of every process: the pid in the high bits.
long NextReplyType()
{
    static std::atomic<unsigned> seq{0};
    return (static_cast<long>(getpid()) << 20) | (seq.fetch_add(1) & 0xFFFFF);
}

// The caller's private capture file, removed when the call ends.
class CaptureFile {
public:
    CaptureFile()
    {
        std::string tmpl = RootPath("/tmp/message.XXXXXX");
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) {
            close(fd);
            path_ = tmpl;
        }
    }
    ~CaptureFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // As the command line names it.
    std::string cmdPath() const { return RootCmdPath("/tmp/" + path_.substr(path_.rfind('/') + 1)); }

private:
    std::string path_;
};

// Retries attempt (1 done, 0 not yet, -1 failed) with growing pauses. False
// on failure or after the reply limit: an executor that died mid-command
// (its queue left behind) never answers, and the limit ends the wait.
template <class Attempt>
bool RetryUntilLimit(Attempt attempt)
{
    const auto limit = std::chrono::milliseconds(g_replyLimitMs.load());
    const auto start = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int r = attempt();
        if (r != 0)
            return r > 0;
        if (Clock::now() - start > limit)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// A full queue must not block the caller for ever either.
bool SendRequest(int qid, const ExecCmdMsg &msg)
{
    return RetryUntilLimit([&] {
        if (msgsnd(qid, &msg, sizeof msg.mtext, IPC_NOWAIT) == 0)
            return 1;
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    });
}

bool WaitReply(int qid, long type, ExecCmdMsg &reply)
{
    return RetryUntilLimit([&] {
        memset(reply.mtext, 0, sizeof reply.mtext);
        if (msgrcv(qid, &reply, sizeof reply.mtext, type, IPC_NOWAIT) >= 0)
            return 1;
        return errno == ENOMSG || errno == EINTR ? 0 : -1;
    });
}

// Only the executor creates the queue (and removes it when it stops), so
// callers never leave queues behind; one starting beside us gets a moment.
// Until it serves, the key may also name a queue we refuse (someone else's,
// or one open to others): an executor on a sandbox root moves the root to a
// key of its own then, and the key is read again on every look.
int OpenQueue()
{
    const auto start = Clock::now();
    for (;;) {
        int qid = ExecQueueOpen();
        if (qid != -1 || (errno != ENOENT && errno != EPERM) || Clock::now() - start > kNoExecutorLimit)
            return qid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whole lines, however long: a pattern is never split across two reads.
bool FileHasLineWith(const std::string &path, const char *pattern)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.find(pattern) != std::string::npos)
            return true;
    return false;
}

} // namespace

int MID_UTILS_SetExecReplyLimit(int ms)
{
    return g_replyLimitMs.exchange(ms > 0 ? ms : kDefaultReplyLimitMs);
}

int MID_UTILS_ExecCmdMaxLen(void)
{
    return static_cast<int>(kMaxLine);
}

int MID_UTILS_EXEC_CMD(const char *cmd)
{
    int found = 0;
    return MID_UTILS_EXEC_CMD_EX(cmd, "", &found);
}

int MID_UTILS_EXEC_CMD_EX(const char *cmd, const char *pattern, int *found)
{
    if (found != nullptr)
        *found = 0;
    if (cmd == nullptr)
        return -1;
    const bool search = pattern != nullptr && *pattern != '\0';
    const bool capture = search && strcmp(pattern, kNoCapture) != 0;

    if (ExecQueueKey() == -1) {
        __android_log_print(3, "common", "#### key generation");
        return -1;
    }

    std::optional<CaptureFile> out;
    std::string line = cmd;
    if (capture) {
        out.emplace();
        if (!out->ok()) {
            APP_LOG_ERROR("Cmd Exc capture file failed! ");
            return -1;
        }
        line += " > " + ShellQuote(out->cmdPath());
    }
    if (line.size() > kMaxLine) {
        APP_LOG_ERROR("Cmd Exc line too long (%zu > %zu)! ", line.size(), kMaxLine);
        return -1;
    }

    ExecCmdMsg msg{};
    msg.mtype = kExecRequestType;
    const long replyType = NextReplyType();
    memcpy(msg.mtext, line.c_str(), line.size() + 1);
    snprintf(msg.mtext + line.size() + 1, kTagRoom, "@%ld", replyType);

    int qid = OpenQueue();
    if (qid == -1 || !SendRequest(qid, msg)) {
        APP_LOG_ERROR("Cmd Exc snd failed! ");
        return -1;
    }
    if (!WaitReply(qid, replyType, msg)) {
        APP_LOG_ERROR("Cmd Exc no reply! ");
        return -1;
    }

    msg.mtext[kExecTextSize - 1] = '\0';
    char *end = nullptr;
    errno = 0;
    long status = strtol(msg.mtext, &end, 10);
    if (errno != 0 || end == msg.mtext || *end != '\0') {
        APP_LOG_ERROR("Cmd Exc bad reply! ");
        return -1;
    }
    if (status != 0) {
        APP_LOG_ERROR("Cmd Exc rcv failed! ret=%d ", static_cast<int>(status));
        return static_cast<int>(status);
    }
    if (search && found != nullptr)
        *found = capture ? FileHasLineWith(out->path(), pattern) : 1;
    return 0;
}
