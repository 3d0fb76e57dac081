// Server side of the command-executor queue (camapp-exec).
//
// The queue is the one whose key ftok makes from the root's "/etc/profile"
// and project 103. Requests are type 2 with the command line, NUL-terminated,
// in 300 bytes; a caller that wants its own reply puts a tag right after that
// NUL: '@', the reply type in decimal (above 2), NUL. Replies carry the exit
// status in decimal, with the tag's type (1 without a tag). A tag's type
// holds the caller's pid above its low 20 bits. This is the
// program's runner speaking to us: its side is the shell-command runner, and
// the executor tests run the two against each other.
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <sys/types.h>

constexpr long kExecServerRequestType = 2;
constexpr long kExecServerReplyType = 1;
constexpr size_t kExecServerTextSize = 300;

struct ExecServerMsg {
    long mtype;  // the kernel's message-type word is a long
    char mtext[kExecServerTextSize];
};

// Creates the root's queue, owner-only. A sandbox root whose key another
// live queue already uses (ftok keys are a few bits of an inode) moves to a
// new key, so two roots never share a queue. The queue's id is written to
// ExecQueueIdPath(). -1 on failure.
int ExecQueueCreate();

// File that names the id of the queue the root's executor created.
std::string ExecQueueIdPath();

// File the executor holds locked (flock) while it serves the root, so a
// second executor on one root refuses to start.
std::string ExecLockPath();

// Reply type a request asks for: its tag's type, or 1 when it has none.
long ExecReplyTypeOf(const ExecServerMsg &req);

// Pid of the process a reply type belongs to; 0 when the type names none.
pid_t ExecReplyOwner(long replyType);
