// Shared helpers of the test binaries.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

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
// gets it unless it asks for that number; and it is claimed for the rest of
// this process, so no other test's call here (in any process of the
// machine) hands it out as well. Ports are claimed by their number, whatever
// the type.
uint16_t FreeLoopbackPort(int type = SOCK_STREAM);

// A TCP socket listening on 0.0.0.0:port (in the caller's namespace); -1 on failure.
int ListenTcp(int port);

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

// A fresh sandbox root for one test: a temporary folder set as CAMAPP_ROOT,
// removed afterwards.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;
    std::string Path(const std::string &abs) const { return root + abs; }
};
