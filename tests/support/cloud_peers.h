// Test peers of the cloud tests: a certificate authority made with openssl
// for the run, a TLS mosquitto broker that asks for client certificates of
// that authority, and tools/fake-cloud.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "p2p_test_util.h"

// A test CA in dir with a server certificate for "localhost" (also
// 127.0.0.1) and one client certificate: ca.crt/ca.key, server.crt/server.key,
// client.crt/client.key. The certificates are made for the call; the keys are
// the build's (tests/support/make-test-keys), a set no other CA of the
// process has. Returns false (with a test failure) when openssl fails.
struct TestPki {
    std::string dir;
    bool Make(const std::string &folder, const std::string &name = "Test Cloud CA",
              const std::string &serverNames = "DNS:localhost,IP:127.0.0.1");
    std::string Path(const char *file) const { return dir + "/" + file; }
};

// Child processes of a test: started in their own process group, ended with
// SIGTERM (then SIGKILL) by their pid when the object goes.
class TestProcess {
public:
    ~TestProcess() { Stop(); }
    // Runs argv[0] with its output appended to logPath; false when fork fails.
    bool Start(const std::string &cmdline, const std::string &logPath);
    void Stop();
    // Whether the process started is still running (not ended, reaped or not).
    bool Running() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// mosquitto on 127.0.0.1:port with TLS only, require_certificate true, the
// given CA for clients and the given server certificate. With netns, inside
// that network namespace (on its loopback). True once it listens; Start after
// Stop is a broker restart (its lines go on in the same log).
class TestBroker {
public:
    bool Start(const std::string &dir, int port, const TestPki &clientCa, const TestPki &serverPki,
               const std::string &netns = "");
    void Stop() { proc_.Stop(); }
    int port() const { return port_; }
    std::string log;

private:
    TestProcess proc_;
    int port_ = 0;
};

// tools/fake-cloud on 127.0.0.1:port with the server certificate of pki,
// issuing device certificates from the same CA; records in dir. With netns,
// inside that network namespace (on its loopback). True once it listens.
class TestFakeCloud {
public:
    bool Start(const std::string &dir, int port, const TestPki &pki, const std::string &extraArgs = "",
               const std::string &netns = "");
    void Stop() { proc_.Stop(); }
    // The recorded requests, one JSON text each.
    std::vector<std::string> Requests() const;
    // Base address "https://localhost:port".
    std::string Base() const { return "https://localhost:" + std::to_string(port_); }
    std::string store;
    std::string log;

private:
    TestProcess proc_;
    std::string record_;
    int port_ = 0;
};

// Waits until something accepts TCP connections on 127.0.0.1:port; false
// after kWaitUnderLoadMs.
bool WaitForPort(int port);
