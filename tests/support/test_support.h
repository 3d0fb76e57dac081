// Shared helpers of the test binaries.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "build_dirs.h"
#include "own_netns.h"

// Folder of the built programs (camapp, camapp-exec, tools).
std::string BinDir();

// The whole file at path ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// How many times what occurs in text (overlapping ones too).
size_t Occurrences(const std::string &text, const std::string &what);

// Replaces the file at path with data.
void WriteFile(const std::string &path, const std::string &data);

// Runs a shell command line and returns its standard output; status gets the
// exit status when given.
std::string RunCapture(const std::string &cmd, int *status = nullptr);

// Applies the jq expression to the JSON file at path (a settings file);
// fails with jq's message.
testing::AssertionResult JqEdit(const std::string &path, const std::string &expr);

// Frames the host encoder of the given channel has made in the sandbox root
// `root`, as it last published them (about once a second); -1 before its
// first count. The media clock of tests that bound time in frames.
long HostEncodedFrames(const std::string &root, int channel = 0);

// Runs body in a child process inside a network namespace of its own (its
// loopback up), so fixed ports such as 554 stay private to the test; the
// child's standard output goes to outPath when given. Returns body's result
// (0..255), or -1 when the child could not run or died. Needs root.
int RunInOwnNetns(const std::function<int()> &body, const std::string &outPath = "");

// A loopback port for a peer to bind next (of the socket type given), free
// now and kept from the other tests meanwhile: a peer process may take
// seconds to bind it on a loaded machine. The port lies outside the kernel's
// ephemeral range (ip_local_port_range), where the kernel picks the local
// port of every connect and of every bind to port 0, so no other socket
// gets it unless it asks for that number: above the range, or below it
// (from 10000 up) when there is no room above; a range that leaves at least
// 1000 ports on neither side gives one inside it. And it is claimed for the
// rest of this process, so no other test's call here (in any process of the
// same network namespace: the claim is an abstract Unix socket, which each
// network namespace has its own of) hands it out as well. Ports are claimed
// by their number, whatever the type. 0 (and a test failure) when no port
// of the band is free.
uint16_t FreeLoopbackPort(int type = SOCK_STREAM);

// A TCP socket listening on 0.0.0.0:port (in the caller's namespace); -1 on failure.
int ListenTcp(int port);

// Runs a function when the scope ends, however it ends (a failed ASSERT
// returns early): what a test hooked into the code under test comes off
// before the locals the hook uses go, and a call waiting on another thread
// is given what ends its wait before that thread is joined.
class OnScopeExit {
public:
    explicit OnScopeExit(std::function<void()> run) : run_(std::move(run)) {}
    ~OnScopeExit() { run_(); }
    OnScopeExit(const OnScopeExit &) = delete;
    OnScopeExit &operator=(const OnScopeExit &) = delete;

private:
    std::function<void()> run_;
};

// A call on a thread of its own whose waits the test can see. The waiting
// loops of the code under test poll: between their tries the thread sleeps
// in nanosleep, which the kernel shows (/proc/self/task/<tid>/syscall). So a
// test acts once the call has begun and found nothing to take, however late
// its thread started, instead of after a fixed sleep that a late thread
// outlasts (and then returns without having waited). The destructor joins
// the thread.
class WatchedCall {
public:
    explicit WatchedCall(std::function<void()> call);
    ~WatchedCall();
    WatchedCall(const WatchedCall &) = delete;
    WatchedCall &operator=(const WatchedCall &) = delete;

    // Whether the call has returned.
    bool Done() const { return done_; }
    // Whether the thread sleeps in a pause now (a wait that has begun and
    // not yet found what it waits for).
    bool Pausing() const;
    // Done() or Pausing(): what a test polls before it gives the call what
    // it waits for.
    bool DoneOrPausing() const { return Done() || Pausing(); }
    // A condition to poll (WaitUntil) that holds once the call has returned,
    // or has made a try that began after the condition was made and found
    // nothing: the thread is seen pausing, then out of that pause (not
    // pausing, or blocked once more since), then pausing again. Every sample
    // is taken after the condition was made, so a try before it (a pause,
    // or a wait on a lock, before the test's change) never counts; a sample
    // missed only makes the poll longer.
    std::function<bool()> TriedAgain() const;

private:
    // Times the thread has blocked (voluntary context switches), -1 if unknown.
    long Blocks() const;
    std::string Task(const char *file) const;

    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// An environment variable set (or, with value nullptr, unset) for the
// guard's scope, then put back as it was, whether the scope ends normally or
// by a failed ASSERT's return.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *was = getenv(name))
            was_ = was;
        else
            had_ = false;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), was_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, was_;
    bool had_ = true;
};

// A folder the calling thread cannot write into, as on a file system mounted
// read-only: root writes through file modes and chattr needs a file system
// that has it, so the folder is bind-mounted read-only over itself in a mount
// namespace the thread takes for itself at the first use (its mounts are
// private: nothing reaches the machine's). Files in it stay readable. The
// mount goes with the object; the namespace stays the thread's. ok() is
// false when that could not be done (not root).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    bool ok() const { return mounted_; }
    // Writable again before the object goes (a restart that finds its disk
    // mended).
    void Release();

private:
    std::string path_;
    bool mounted_ = false;
};

// The file at path held open as it is now, to tell how a writer then changed
// it: replaced whole, by a new file renamed into its place (the held file
// keeps what it held), or rewritten in place (the held file shows the new
// bytes, which a power cut in the middle of that write would have left
// torn).
class HeldFile {
public:
    explicit HeldFile(const std::string &path);
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    // What the held file holds now ("" when it could not be opened).
    std::string Bytes() const;

private:
    int fd_;
};

// A fresh sandbox root for one test: a temporary folder set as CAMAPP_ROOT,
// removed afterwards.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;
    std::string Path(const std::string &abs) const { return root + abs; }
};
