// The object store of the upload tests: tests/tools/s3rver/s3_store.js (the
// npm s3rver behind a SigV4 check) on 127.0.0.1 with a server certificate of
// the test CA (names localhost, s3.localhost, clips.s3.localhost), one bucket, the key pair S3RVER/S3RVER.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_peers.h"
#include "test_support.h"

class TestS3Store {
public:
    static constexpr const char *kBucket = "clips";
    static constexpr const char *kKey = "S3RVER";
    static constexpr const char *kSecret = "S3RVER";

    bool Start(const std::string &folder, const TestPki &pki)
    {
        dir = folder;
        port = FreeLoopbackPort();
        RunCapture("mkdir -p '" + dir + "'");
        const std::string cmd = "node " S3_STORE_JS " --dir '" + dir + "' --port " + std::to_string(port) + " --key '" +
                                pki.Path("server.key") + "' --cert '" + pki.Path("server.crt") + "' --bucket " +
                                kBucket;
        if (!proc_.Start(cmd, dir + "/log"))
            return false;
        // node takes a while to start on a loaded machine.
        for (int i = 0; i < 5; i++)
            if (WaitForPort(port))
                return true;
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
    TestProcess proc_;
};
