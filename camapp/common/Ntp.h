// NTP client (RFC 5905, 48-byte packets on UDP): one query to a time server
// and the clock set from its answer.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int NTP_PACKET_LEN = 48;
constexpr uint32_t NTP_UNIX_EPOCH = 2208988800u; // 1900-01-01 to 1970-01-01, seconds

// 32.32 fixed point seconds since 1900.
struct NtpTime {
    uint32_t coarse;
    uint32_t fine;
};

struct NtpPacket {
    uint8_t li_vn_mode; // leap (2 bits), version (3), mode (3)
    uint8_t stratum;
    int8_t poll;
    int8_t precision;
    uint32_t root_delay;
    uint32_t root_dispersion;
    uint32_t reference_identifier;
    NtpTime reference_timestamp;
    NtpTime originate_timestamp;
    NtpTime receive_timestamp;
    NtpTime transmit_timestamp;
};

// The wall clock now as NTP time.
NtpTime NtpTimeNow();
// A client request (version 3, stratum 15, poll 8) stamped with the time now.
void MakeNtpPacket(NtpPacket *packet);
// The packet in network byte order into out (NTP_PACKET_LEN bytes).
void PackNtpPacket(const NtpPacket *packet, uint8_t *out);
// Parses a reply of at least NTP_PACKET_LEN bytes (longer ones carry
// extension fields, which are not read) and stamps its arrival with the
// time now. 0, or -1 for a short datagram.
int UnpackNtpPacket(const uint8_t *data, size_t len, NtpPacket *packet, NtpTime *arrival);
// True when reply answers the request sent at `sent`: a server reply (mode 4)
// from a synchronised server (leap indicator not 3, stratum 1..15) that
// carries our transmit time as its originate time, non-zero times, a server
// hold of 0..3600 s, and an arrival not before the request left.
bool NtpReplyValid(const NtpPacket &reply, const NtpTime &sent, const NtpTime &arrival);
// Unix time in microseconds of an NTP time (times before 1968 are taken
// as the era that starts in 2036).
int64_t NtpToUnixUs(const NtpTime &t);

// One query to host ("name" or "name:port"; port 123 by default) and the
// clock set from the reply, shifted by the configured zone. 1 when a valid
// reply arrived, 0 otherwise.
int UpdateTimeNow(const char *host);
