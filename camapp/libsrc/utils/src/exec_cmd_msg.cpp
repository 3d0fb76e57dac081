#include "exec_cmd_msg.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "root_path.h"

int ExecQueueKey()
{
    return ftok(RootPath("/etc/profile").c_str(), kExecKeyProject);
}

int ExecQueueOpen()
{
    key_t key = ExecQueueKey();
    if (key == -1)
        return -1;
    int qid = msgget(key, 0);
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
