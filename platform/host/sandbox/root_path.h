// Every absolute device or data path of the program goes through RootPath, so
// the whole program can run inside a folder (CAMAPP_ROOT) instead of "/".
#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>

// The sandbox root: $CAMAPP_ROOT, or "/" when unset or empty.
std::string RootDir();

// "/data/ipc.log" -> "<root>/data/ipc.log"; unchanged when the root is "/".
std::string RootPath(std::string_view absPath);

// How a command line for the command executor names an absolute path: relative
// to the root, the executor's working directory ("/tmp/x" -> "tmp/x"), so a
// line is as long on a long root as on a short one. Unchanged for the root "/".
std::string RootCmdPath(std::string_view absPath);

// Creates the folders the program expects under a sandbox root (data, config,
// tmp, devices...), a mount table holding the root file system and, in place
// of the firmware image's voice prompts and stream logos, short beeps in each
// language folder and two small logos (files already there are kept).
// Returns 0, or -1 on failure and for the root "/" (said on standard error):
// on a PC that is the machine itself, whose watchdog, caches and settings the
// program must never touch.
int RootPrepare();

// For the platform's simulated devices, which put their files under the root
// named at process start: registers seed (from a static initialiser) to run
// at the end of each successful RootPrepare, so that a program writes
// nothing under its root before it prepares it (its --help, a refused
// command line). Nothing is registered while the root is "/", where tests
// that set a root later seed it themselves.
void RootSeedAtPrepare(void (*seed)());

// Claims a command-queue key for the current sandbox root among the roots
// of the machine. True when the root holds it (now or already); false when
// another root that is still there holds it, and for the root "/". A root
// places its profile only under a key it holds.
bool RootClaimKey(key_t key);

// Gives a sandbox root a new "/etc/profile" (a new inode, so a new command
// queue key) when its key turns out to be taken. -1 for the root "/".
int RootRenewProfile();

// Holds the lock file at path (a file under the root) for the calling
// process, so that no second program of its kind runs on the root: an
// exclusive flock, held while the descriptor returned stays open (it is
// close-on-exec: nothing the program starts keeps it). A shared lock taken
// for a moment (another process looking whether the root is served) is
// waited out briefly; a file its last holder removed as it ended is not
// taken (the lock goes with the name). -> the descriptor, or -1 with errno:
// EWOULDBLOCK while another process holds the file, else why it cannot be
// opened.
int RootLockHold(const std::string &path);
