// Reconnect and resubscribe delays of the cloud command channel: exponential
// back-off with full jitter (each delay drawn uniformly from 0 up to
// min(cap, base * 2^attempt)), for a bounded number of attempts.
#pragma once
#include <cstdint>

struct MqttBackoff {
    uint32_t baseMs = 500;
    uint32_t capMs = 5000;
    uint32_t maxAttempts = 5;
    uint32_t attemptsDone = 0;
};

// Starts a new series.
void MqttBackoffReset(MqttBackoff *b);
// The next delay in ms drawn with random (any 32-bit value), or -1 once the
// attempts are used up.
int64_t MqttBackoffNext(MqttBackoff *b, uint32_t random);
