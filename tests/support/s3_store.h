// The object store of the upload tests: tests/tools/s3rver/s3_store.js (the
// npm s3rver behind a SigV4 check) on 127.0.0.1 (of the machine or of a
// test's network namespace) with a server certificate of the test CA (names
// localhost, s3.localhost, clips.s3.localhost), one bucket, the key pair
// S3RVER/S3RVER. Tests that use it link cloud_peers.
#pragma once
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_peers.h"
#include "test_support.h"

class TestS3Store {
public:
    static constexpr const char *kBucket = "clips";
    static constexpr const char *kKey = "S3RVER";
    static constexpr const char *kSecret = "S3RVER";

    // Starts the store in folder on a free port (FreeLoopbackPort), or with
    // netns inside that network namespace (on its loopback) at the given
    // port. True once it listens; false with a test failure that holds the
    // store's log.
    bool Start(const std::string &folder, const TestPki &pki, const std::string &netns = "", int atPort = 0)
    {
        dir = folder;
        ns_ = netns;
        pki_ = pki;
        port = atPort != 0 ? atPort : FreeLoopbackPort();
        RunCapture("mkdir -p '" + dir + "'");
        return Restart();
    }
    // Ends the store's process (its objects stay in the folder).
    void Stop() { proc_.Stop(); }
    // Starts the stopped store again, same folder and port. True once it
    // listens; false, with a test failure that holds its log, when it ended
    // first or did not listen within kStartMs.
    bool Restart()
    {
        const std::string log = dir + "/log";
        const std::string cmd = (ns_.empty() ? "" : "ip netns exec " + ns_ + " ") + "node " + SourceDir() +
                                "/tests/tools/s3rver/s3_store.js --dir '" + dir + "' --port " + std::to_string(port) +
                                " --key '" + pki_.Path("server.key") + "' --cert '" + pki_.Path("server.crt") +
                                "' --bucket " + kBucket;
        const size_t before = Count(ReadFile(log), kListening);
        if (!proc_.Start(cmd, log)) {
            ADD_FAILURE() << "the object store could not be started";
            return false;
        }
        // Its line comes once the socket listens (a port probe would not
        // reach into another namespace); node takes a while to start on a
        // loaded machine. A store that ended (a port it could not bind, a
        // module missing) has said why in its log.
        auto listening = [&] { return Count(ReadFile(log), kListening) > before; };
        const auto began = std::chrono::steady_clock::now();
        WaitUntil([&] { return listening() || !proc_.Running(); }, kStartMs);
        if (listening())
            return true;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        ADD_FAILURE() << "object store on port " << port
                      << (proc_.Running() ? " not listening after " : " ended after ") << waited.count()
                      << " s; its log:\n"
                      << ReadFile(log);
        return false;
    }
    // The endpoint the credentials name: "localhost:port", or for
    // virtual-host addressing "s3.localhost:port" (the store takes the
    // bucket from "<bucket>.s3.localhost").
    std::string Endpoint(bool virtualHost = false) const
    {
        return (virtualHost ? "s3.localhost:" : "localhost:") + std::to_string(port);
    }
    // The stored object's bytes; empty when there is none.
    std::string Object(const std::string &key) const
    {
        std::ifstream f(dir + "/data/" + kBucket + "/" + key + "._S3rver_object", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The requests the store saw, one JSON text each.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        std::ifstream f(dir + "/requests.jsonl");
        for (std::string line; std::getline(f, line);)
            out.push_back(line);
        return out;
    }
    // Words taken one per PUT: "403" (AccessDenied) or "drop".
    void Faults(const std::string &words) const { std::ofstream(dir + "/faults") << words; }

    std::string dir;
    int port = 0;

private:
    static constexpr const char *kListening = "s3 store listening";
    // How long node may take to start the store beside a whole test run.
    static constexpr int kStartMs = 60000;
    static size_t Count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    TestProcess proc_;
    TestPki pki_;
    std::string ns_;
};
