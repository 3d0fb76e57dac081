/*
 * Asks a time server for the time over UDP and sets the wall clock when it is a minute or more
 * off. UpdateTimeNow resolves the host, connects a socket and makes up to three attempts, each
 * with a fresh request and one reply window in ReceiveReply. The request's transmit time ties the
 * steps together: the server echoes it as the originate time, and NtpReplyValid refuses a reply
 * without it. The accepted reply's own transmit time goes to SetClockFrom, which converts it to
 * Unix time.
 */
#include "Ntp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Cfg_System.h"
#include "TimeProcess.h"
#include "sleep.h"
#include "wall_clock.h"

namespace {

constexpr int kAttempts = 3;
constexpr int kReplyWaitMs = 2000;
constexpr int kReceiveMax = 240;
// One hour in the 32.32 form that Units returns, so it compares directly with a difference of two
// such values.
constexpr uint64_t kMaxServerHold = 3600ULL << 32; // NTP units
constexpr int kSameTimeSec = 60;

void PutU32(uint8_t *p, uint32_t v)
{
    uint32_t n = htonl(v);
    memcpy(p, &n, 4);
}

uint32_t GetU32(const uint8_t *p)
{
    uint32_t n;
    memcpy(&n, p, 4);
    return ntohl(n);
}

uint64_t Units(const NtpTime &t) { return (static_cast<uint64_t>(t.coarse) << 32) | t.fine; }

bool IsZero(const NtpTime &t) { return t.coarse == 0 && t.fine == 0; }

// "name:port" -> name, port; a bare name keeps the NTP port.
void SplitHost(const char *spec, std::string *name, std::string *port)
{
    const char *colon = strrchr(spec, ':');
    // A trailing colon counts as no port: "host:" gives "host" and 123.
    if (colon == nullptr || colon[1] == '\0') {
        *name = std::string(spec, colon ? colon - spec : strlen(spec));
        *port = "123";
        return;
    }
    *name = std::string(spec, colon - spec);
    *port = colon + 1;
}

// Waits out one attempt's reply window, skipping datagrams that do not
// answer this request. True with a valid reply.
bool ReceiveReply(int fd, const NtpTime &sent, NtpPacket *reply)
{
    // One deadline covers the whole loop, so stray datagrams use up the window instead of
    // restarting it.
    int64_t deadline = SteadyMs() + kReplyWaitMs;
    for (;;) {
        int64_t left = deadline - SteadyMs();
        struct pollfd pfd = {fd, POLLIN, 0};
        // The sign of left is tested first because poll takes a negative timeout as wait forever.
        // An error from poll ends the attempt as a timeout does.
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        uint8_t buf[kReceiveMax];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            continue; // e.g. ICMP port unreachable reported on the connected socket
        NtpTime arrival;
        // A short datagram fails the first test, so arrival is not read unset. A refused packet
        // may already have overwritten *reply, whose content counts only after true.
        if (UnpackNtpPacket(buf, static_cast<size_t>(n), reply, &arrival) == 0 && NtpReplyValid(*reply, sent, arrival))
            return true;
    }
}

// Sets the clock to the server's UTC time shifted into the camera's clock
// (UTC + zone - 8 h) unless it already reads within a minute of it.
void SetClockFrom(const NtpTime &serverTime)
{
    int64_t utcUs = NtpToUnixUs(serverTime);
    int64_t diff = static_cast<int64_t>(UtcNow()) - utcUs / 1000000;
    // The comparison is in whole seconds: 59 s off leaves the clock alone, 60 s sets it.
    if (diff > -kSameTimeSec && diff < kSameTimeSec)
        return;
    const int east = CameraZoneOffset();
    // The remainder has the sign of east, hence abs: -12600 prints tz=-3 and min=30.
    printf("tz=%d  min=%d \n", east / 3600, abs(east % 3600) / 60);
    WallClockSetUtcUs(utcUs);
}

} // namespace

// The fraction is widened to 64 bits before the shift, which would overflow 32: 500000 us becomes
// 0x80000000, half a second.
NtpTime NtpTimeNow()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds to 2^-32 s.
    return {static_cast<uint32_t>(tv.tv_sec + NTP_UNIX_EPOCH),
            static_cast<uint32_t>((static_cast<uint64_t>(tv.tv_usec) << 32) / 1000000)};
}

void MakeNtpPacket(NtpPacket *packet)
{
    *packet = {};
    packet->li_vn_mode = (0 << 6) | (3 << 3) | 3; // no leap warning, version 3, client
    packet->stratum = 15;
    packet->poll = 8;
    // Stamped anew for each attempt, so a late answer to an earlier request does not match the
    // current one.
    packet->transmit_timestamp = NtpTimeNow();
}

void PackNtpPacket(const NtpPacket *packet, uint8_t *out)
{
    out[0] = packet->li_vn_mode;
    out[1] = packet->stratum;
    out[2] = static_cast<uint8_t>(packet->poll);
    out[3] = static_cast<uint8_t>(packet->precision);
    PutU32(out + 4, packet->root_delay);
    PutU32(out + 8, packet->root_dispersion);
    PutU32(out + 12, packet->reference_identifier);
    // The four times follow the 16 header bytes at offsets 16, 24, 32 and 40, so the transmit time
    // ends exactly at byte 48. Fields are written one by one, independent of the struct's layout
    // in memory.
    const NtpTime *times[] = {&packet->reference_timestamp, &packet->originate_timestamp, &packet->receive_timestamp,
                              &packet->transmit_timestamp};
    for (int i = 0; i < 4; ++i) {
        PutU32(out + 16 + 8 * i, times[i]->coarse);
        PutU32(out + 20 + 8 * i, times[i]->fine);
    }
}

int UnpackNtpPacket(const uint8_t *data, size_t len, NtpPacket *packet, NtpTime *arrival)
{
    // Checked before any read: the fixed offsets below reach up to byte 47.
    if (len < NTP_PACKET_LEN)
        return -1;
    *arrival = NtpTimeNow();
    packet->li_vn_mode = data[0];
    packet->stratum = data[1];
    packet->poll = static_cast<int8_t>(data[2]);
    packet->precision = static_cast<int8_t>(data[3]);
    packet->root_delay = GetU32(data + 4);
    packet->root_dispersion = GetU32(data + 8);
    packet->reference_identifier = GetU32(data + 12);
    NtpTime *times[] = {&packet->reference_timestamp, &packet->originate_timestamp, &packet->receive_timestamp,
                        &packet->transmit_timestamp};
    for (int i = 0; i < 4; ++i)
        *times[i] = {GetU32(data + 16 + 8 * i), GetU32(data + 20 + 8 * i)};
    return 0;
}

bool NtpReplyValid(const NtpPacket &reply, const NtpTime &sent, const NtpTime &arrival)
{
    // A first byte of 0x24 gives leap 0 and mode 4. The version bits between them are not checked.
    int leap = reply.li_vn_mode >> 6, mode = reply.li_vn_mode & 7;
    if (mode != 4 || leap == 3 || reply.stratum == 0 || reply.stratum > 15)
        return false;
    // Both sides come from the camera's clock, so the match holds even while that clock is wrong.
    if (reply.originate_timestamp.coarse != sent.coarse || reply.originate_timestamp.fine != sent.fine)
        return false;
    if (IsZero(reply.originate_timestamp) || IsZero(reply.receive_timestamp) || IsZero(reply.transmit_timestamp))
        return false;
    // As single 64-bit numbers the times subtract correctly across a second's end. The order is
    // tested before the subtraction, which is unsigned and would wrap to a huge hold.
    uint64_t received = Units(reply.receive_timestamp), sentBack = Units(reply.transmit_timestamp);
    return sentBack >= received && sentBack - received <= kMaxServerHold &&
           Units(arrival) >= Units(reply.originate_timestamp);
}

int64_t NtpToUnixUs(const NtpTime &t)
{
    int64_t sec = static_cast<int64_t>(t.coarse) - NTP_UNIX_EPOCH;
    // The seconds counter wraps in 2036, so values with the top bit clear belong to the next era:
    // coarse 0 becomes -2208988800 + 4294967296 = 2085978496.
    if (t.coarse < 0x80000000u)
        sec += 1LL << 32;
    return sec * 1000000 + static_cast<int64_t>((static_cast<uint64_t>(t.fine) * 1000000) >> 32);
}

int UpdateTimeNow(const char *host)
{
    printf("%s %s .\n", "UpdateTimeNow", host);
    std::string name, port;
    SplitHost(host, &name, &port);
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        printf("gethostbyname error for host: %s: %s\n", host, gai_strerror(rc));
        MsSleep(100);
        // Reloads the resolver's configuration, so a later call can use name servers that were set
        // after the program started.
        res_init();
        return 0;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A backstop for recv, which can still block after poll reported data if the kernel then drops
    // the datagram.
    struct timeval rcv = {kReplyWaitMs / 1000, 0};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
        printf("setsockopt() error\n");
        if (fd >= 0)
            close(fd);
        freeaddrinfo(res);
        return 0;
    }
    // Connected: the kernel passes on only datagrams from the server.
    rc = connect(fd, res->ai_addr, res->ai_addrlen);
    // The address is needed only for connect, so the list is freed before the result is checked
    // and no later path has to.
    freeaddrinfo(res);
    if (rc != 0) {
        printf("send to err! ");
        close(fd);
        return 0;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        NtpPacket request, reply;
        MakeNtpPacket(&request);
        uint8_t out[NTP_PACKET_LEN];
        PackNtpPacket(&request, out);
        // A failed send uses up an attempt but skips the reply wait. With three windows of 2 s, an
        // unanswered call takes about 6 s plus name lookup.
        if (send(fd, out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) {
            printf("send to err! ");
            continue;
        }
        if (!ReceiveReply(fd, request.transmit_timestamp, &reply)) {
            printf("get message failed from server %s\n", host);
            continue;
        }
        close(fd);
        SetClockFrom(reply.transmit_timestamp);
        return 1;
    }
    close(fd);
    return 0;
}
