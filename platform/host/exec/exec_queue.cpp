/*
 * Creates the message queue the executor serves and works out where each reply goes. The key comes
 * from the root's profile file, so replacing that file gives a sandbox root another key. A
 * request's optional tag picks the reply type, and the type in turn yields the caller's pid.
 */
#include "exec_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "root_path.h"

namespace {

constexpr int kKeyProject = 103;

key_t QueueKey()
{
    return ftok(RootPath("/etc/profile").c_str(), kKeyProject);
}

} // namespace

int ExecQueueCreate()
{
    int qid = -1;
    if (RootDir() == "/") {
        // The real root keeps its one key: create the queue or take over one
        // left behind, when it is ours and closed to others.
        key_t key = QueueKey();
        qid = key == -1 ? -1 : msgget(key, IPC_CREAT | 0600);
        msqid_ds ds{};
        if (qid != -1 && (msgctl(qid, IPC_STAT, &ds) != 0 || ds.msg_perm.uid != geteuid() ||
                          (ds.msg_perm.mode & 077) != 0)) {
            errno = EPERM;
            return -1;
        }
    } else {
        // IPC_EXCL makes a key already in use fail with EEXIST; the profile is then renewed and
        // the key computed afresh, for at most 32 tries. Other errors give up at once.
        for (int i = 0; i < 32 && qid == -1; ++i) {
            key_t key = QueueKey();
            if (key == -1)
                return -1;
            qid = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
            if (qid == -1 && (errno != EEXIST || RootRenewProfile() != 0))
                return -1;
        }
    }
    if (qid == -1)
        return -1;
    FILE *f = fopen(ExecQueueIdPath().c_str(), "w");
    if (f != nullptr) {
        fprintf(f, "%d\n", qid);
        fclose(f);
    }
    return qid;
}

std::string ExecQueueIdPath()
{
    return RootPath("/tmp/camapp-exec.qid");
}

std::string ExecLockPath()
{
    return RootPath("/tmp/camapp-exec.lock");
}

long ExecReplyTypeOf(const ExecServerMsg &req)
{
    size_t len = strnlen(req.mtext, kExecServerTextSize);
    // The tag needs room for '@', a digit and a NUL: for "ls", len is 2, '@' sits at index 3 and
    // the digits start at 4.
    if (len + 3 >= kExecServerTextSize || req.mtext[len + 1] != '@')
        return kExecServerReplyType;
    const char *tag = req.mtext + len + 2;
    if (memchr(tag, '\0', kExecServerTextSize - (len + 2)) == nullptr)
        return kExecServerReplyType;
    char *end = nullptr;
    errno = 0;
    long type = strtol(tag, &end, 10);
    // Type 2 is refused too: a reply sent with it would be received as a request.
    if (errno != 0 || end == tag || *end != '\0' || type <= kExecServerRequestType)
        return kExecServerReplyType;
    return type;
}

pid_t ExecReplyOwner(long replyType)
{
    // Pid 1234 with low bits 5 is type 1293942789, and shifting by 20 gives 1234 back.
    return replyType > kExecServerRequestType ? static_cast<pid_t>(replyType >> 20) : 0;
}
