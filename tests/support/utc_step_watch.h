// A watch on true UTC for steps: the clock the RTSP sender reports, the
// cloud's stamps and ONVIF read (UtcNowUs) against the steady clock, on a
// thread of its own while the test changes the clock's zone. Each sample
// bounds UTC - steady between the steady reads around it; a UTC without a
// step leaves a common value in every bound, however late the thread ran.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "wall_clock.h"

class UtcStepWatch {
public:
    UtcStepWatch()
        : thread_([this] {
              while (!stop_) {
                  const int64_t before = SteadyUs(), utc = UtcNowUs(), after = SteadyUs();
                  low_ = std::max(low_, utc - after);
                  high_ = std::min(high_, utc - before);
                  ++samples_;
              }
          })
    {
    }
    ~UtcStepWatch() { Stop(); }
    UtcStepWatch(const UtcStepWatch &) = delete;
    UtcStepWatch &operator=(const UtcStepWatch &) = delete;
    // The step seen (0 for none), in microseconds; stops the watch.
    int64_t Step()
    {
        Stop();
        return std::max<int64_t>(0, low_ - high_);
    }
    int samples() const { return samples_.load(); }

private:
    static int64_t SteadyUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<bool> stop_{false};
    int64_t low_ = INT64_MIN, high_ = INT64_MAX;
    std::atomic<int> samples_{0};
    std::thread thread_;
};
