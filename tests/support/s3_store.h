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

    // Starts the store in folder on a free port, or with netns inside that
    // network namespace (on its loopback) at the given port. True once it
    // listens.
    bool Start(const std::string &folder, const TestPki &pki, const std::string &netns = "", int atPort = 0)
    {
        dir = folder;
        ns_ = netns;
        pki_ = pki;
        // (cloud_peers.h's helper: p2p_test_util.h has one of that name too)
        port = atPort != 0 ? atPort : FreeLoopbackPort();
        RunCapture("mkdir -p '" + dir + "'");
        return Restart();
    }
    // Ends the store's process (its objects stay in the folder).
    void Stop() { proc_.Stop(); }
    // Starts the stopped store again, same folder and port.
    bool Restart()
    {
        const std::string log = dir + "/log";
        const std::string cmd = (ns_.empty() ? "" : "ip netns exec " + ns_ + " ") + "node " + SourceDir() +
                                "/tests/tools/s3rver/s3_store.js --dir '" + dir + "' --port " + std::to_string(port) +
                                " --key '" + pki_.Path("server.key") + "' --cert '" + pki_.Path("server.crt") +
                                "' --bucket " + kBucket;
        const size_t before = Count(ReadFile(log), kListening);
        if (!proc_.Start(cmd, log))
            return false;
        // Its line comes once the socket listens (a port probe would not
        // reach into another namespace); node takes a while to start on a
        // loaded machine.
        for (int i = 0; i < 600; i++) {
            if (Count(ReadFile(log), kListening) > before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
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
