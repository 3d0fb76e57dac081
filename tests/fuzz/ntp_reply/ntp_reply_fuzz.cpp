// NTP replies as they come off the network: parsed, checked against a request
// (one with the reply's own originate time, so the later checks run too) and
// their times converted.
#include <cstddef>
#include <cstdint>

#include "Ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NtpPacket reply;
    NtpTime arrival;
    if (UnpackNtpPacket(data, size, &reply, &arrival) != 0)
        return 0;
    const NtpTime fixedSent = {0xEB000000, 0};
    NtpReplyValid(reply, fixedSent, arrival);
    if (NtpReplyValid(reply, reply.originate_timestamp, arrival))
        NtpToUnixUs(reply.transmit_timestamp);
    return 0;
}
