// Wire format of the command-executor queue, shared by the runner and the
// executor service.
//
// Request: mtype 2, mtext = command line, NUL-terminated. A caller that wants
// its own reply puts a reply tag right after that NUL: '@', the reply type in
// decimal (above 2), NUL. Reply: mtype = the tag's type (1 without a tag),
// mtext = the exit status in decimal. Both directions carry exactly 300 bytes.
#pragma once
#include <cstddef>
#include <string>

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
// failure (errno ENOENT: no queue yet).
int ExecQueueOpen(bool create);

// Creates the executor's queue, owner-only. A sandbox root whose key another
// live queue already uses (ftok keys are a few bits of an inode) moves to a
// new key, so two roots never share a queue. The queue's id is written to
// ExecQueueIdPath(). -1 on failure.
int ExecQueueCreate();

// File that names the id of the queue the root's executor created.
std::string ExecQueueIdPath();

// Reply type a request asks for: its tag's type, or 1 when it has none.
long ExecReplyTypeOf(const ExecCmdMsg &req);

// File the executor holds locked (flock) while it serves the root's queue.
std::string ExecLockPath();
