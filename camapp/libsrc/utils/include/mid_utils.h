// Shell-command runner: the program's road to the operating system. Lines go
// to the command-executor service over a SysV message queue; this process
// never starts a shell for them itself.
#pragma once

// Runs one shell command line and waits for its exit status.
//   pattern nullptr or "": status only; found = 0.
//   "TOPARSE": no capture; found = 1 when the status is 0.
//   any other text: standard output is captured in a private file under the
//     root's /tmp; found = 1 when the status is 0 and a line contains it.
// Returns the exit status (0 success), or -1 when the line is too long, the
// queue cannot be used, the reply is not a number or no reply comes within
// the reply limit (an executor that is gone leaves the caller no other sign).
// found (when given) is always written: 0 unless the rules above set it.
int MID_UTILS_EXEC_CMD_EX(const char *cmd, const char *pattern, int *found);

// Status only (pattern "").
int MID_UTILS_EXEC_CMD(const char *cmd);

// Longest command line (with the capture redirect, when there is one) that
// fits in a request.
int MID_UTILS_ExecCmdMaxLen(void);

// Sets how long a call waits to get its request in and its reply back
// (0 or less: the default, 300 s); returns the previous limit in ms.
int MID_UTILS_SetExecReplyLimit(int ms);
