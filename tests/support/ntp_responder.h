// A time server of the tests on 127.0.0.1 whose clock runs a fixed offset
// ahead of the PC's. Each reply may be spoiled by a hook, or sent from
// another socket; the server may live in another network namespace (its
// loopback is brought up).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "Ntp.h"

// The PC's own wall clock, past the program's clock offset.
int64_t PcNowUs();
NtpTime NtpOfUs(int64_t us);

class NtpResponder {
public:
    struct Options {
        int64_t offsetUs = 0;
        std::function<void(NtpPacket &)> shape; // may spoil each reply
        bool fromOther = false;                 // reply from another socket
        int port = 0;                           // 0: any free port
        std::string netns;                      // serve in this network namespace (its path)
    };
    ~NtpResponder() { Stop(); }
    // Binds and serves on a thread of its own; false when the socket (or the
    // namespace) could not be had.
    bool Start(const Options &options);
    void Stop();
    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    int Requests() const { return requests_; }
    // The PC time (PcNowUs) at which the last reply was stamped; 0 before any.
    int64_t LastStampPcUs() const { return lastStamp_; }

private:
    void Serve(int fd, int other, Options options);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int64_t> lastStamp_{0};
    std::atomic<int> port_{0};
};
