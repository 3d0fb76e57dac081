#include "mqtt_backoff.h"

#include <algorithm>

void MqttBackoffReset(MqttBackoff *b) { b->attemptsDone = 0; }

int64_t MqttBackoffNext(MqttBackoff *b, uint32_t random)
{
    if (b->attemptsDone >= b->maxAttempts)
        return -1;
    // Shifts past 31 would overflow; the cap is reached long before.
    const uint64_t ceiling =
        std::min<uint64_t>(b->capMs, static_cast<uint64_t>(b->baseMs) << std::min<uint32_t>(b->attemptsDone, 31));
    ++b->attemptsDone;
    return static_cast<int64_t>(random % (ceiling + 1));
}
