// Wire format of the command-executor queue, the runner's side. The executor
// service is a separate program of the platform that speaks the same format.
//
// Request: mtype 2, mtext = command line, NUL-terminated. A caller that wants
// its own reply puts a reply tag right after that NUL: '@', the reply type in
// decimal (above 2), NUL. The type holds the caller's pid above its low 20
// bits, so the executor can drop replies of callers that are gone. Reply:
// mtype = the tag's type (1 without a tag), mtext = the exit status in decimal.
// Both directions carry exactly 300 bytes.
#pragma once
#include <cstddef>

constexpr long kExecRequestType = 2;
constexpr long kExecReplyType = 1;
constexpr size_t kExecTextSize = 300;
constexpr int kExecKeyProject = 103;

struct ExecCmdMsg {
    long mtype;  // the kernel's message-type word is a long
    char mtext[kExecTextSize];
};

// Queue key of the current root: ftok(RootPath("/etc/profile"), 103); -1 on failure.
int ExecQueueKey();

// Opens the queue of the current root (the executor creates it, owner-only)
// and checks that it belongs to this user and is closed to others. -1 on
// failure (errno ENOENT: no queue yet; EPERM: a queue refused by that check).
int ExecQueueOpen();
