#include "exec_cmd_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "root_path.h"

int ExecQueueKey()
{
    return ftok(RootPath("/etc/profile").c_str(), kExecKeyProject);
}

int ExecQueueOpen(bool create)
{
    key_t key = ExecQueueKey();
    if (key == -1)
        return -1;
    int qid = msgget(key, create ? IPC_CREAT | 0600 : 0);
    if (qid == -1)
        return -1;
    // Another user's queue (or one open to others) could feed us commands or
    // read our replies: refuse it.
    msqid_ds ds{};
    if (msgctl(qid, IPC_STAT, &ds) != 0 || ds.msg_perm.uid != geteuid() || (ds.msg_perm.mode & 077) != 0) {
        errno = EPERM;
        return -1;
    }
    return qid;
}

int ExecQueueCreate()
{
    int qid = -1;
    if (RootDir() == "/") {
        qid = ExecQueueOpen(true);
    } else {
        for (int i = 0; i < 32 && qid == -1; ++i) {
            key_t key = ExecQueueKey();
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

long ExecReplyTypeOf(const ExecCmdMsg &req)
{
    size_t len = strnlen(req.mtext, kExecTextSize);
    if (len + 3 >= kExecTextSize || req.mtext[len + 1] != '@')
        return kExecReplyType;
    const char *tag = req.mtext + len + 2;
    if (memchr(tag, '\0', kExecTextSize - (len + 2)) == nullptr)
        return kExecReplyType;
    char *end = nullptr;
    errno = 0;
    long type = strtol(tag, &end, 10);
    if (errno != 0 || end == tag || *end != '\0' || type <= kExecRequestType)
        return kExecReplyType;
    return type;
}

std::string ExecLockPath()
{
    return RootPath("/tmp/camapp-exec.lock");
}
