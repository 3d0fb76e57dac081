// The P2P session under the AV fuzz harnesses: nothing ever arrives on it,
// every write is taken whole, and the peer is a remote one of a fixed SDK
// version speaking packet protocol Proto. Beside it, the channel the harnesses
// start on that session and the packet feed they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KiteAV_object.h"

namespace fuzz_av {

inline int Read(int, uint8_t, void *, int, unsigned, int *) { return KCL_ER_TIMEOUT; }
inline int Write(int, uint8_t, const void *, int len) { return len; }
inline int Zero(int) { return 0; }
inline int Info(int, KCLSessionInfo *info)
{
    info->mode = 2;
    info->peerSdkVersion = 0x03030400;
    return 0;
}
inline int Channel(int, uint8_t) { return 0; }
inline int CloseCb(int, int, KCLCloseCbArg, void *) { return 0; }
inline int Lite() { return 0; }
inline int KeyInstalled(const char *) { return 0; }

template <int Proto>
const KiteAvSessionOps *SessionOps()
{
    static const KiteAvSessionOps ops = {Read,    Write, Zero, Info,        [](int) { return Proto; }, Channel, Channel,
                                         CloseCb, Lite,  Zero, KeyInstalled};
    return &ops;
}

// A channel on session 0 taken as started and accepted, as after a valid
// start; setUp(av) sets the rest under the connection lock. nullptr when
// the channel cannot be made.
template <class SetUp>
IKiteAV *StartedChannel(bool server, bool resendOn, SetUp &&setUp)
{
    IKiteAV *av = nullptr;
    if (IKiteAVNew(3, server, 0, 0, &av) != 0)
        return nullptr;
    avConnectionLock(av);
    avChannelReset(av);
    av->sid = 0;
    av->server = server;
    av->resendOn = resendOn;
    av->started = 1;
    av->startAccepted = 1;
    av->startResult = 0;
    setUp(av);
    avConnectionUnlock(av);
    return av;
}

// Hands av the packets in data, each a 16-bit little-endian length and its
// bytes (cut to one read), as its receive thread would, and runs after(av)
// after each.
template <class After>
void FeedPackets(IKiteAV *av, const uint8_t *data, size_t size, After &&after)
{
    for (size_t at = 0; at + 2 <= size;) {
        size_t len = size_t(data[at] | (data[at + 1] << 8));
        at += 2;
        if (len > size - at)
            len = size - at;
        uint8_t pkt[AV_LEGACY_MAX_PACKET];
        size_t n = len < sizeof pkt ? len : sizeof pkt;
        memcpy(pkt, data + at, n);
        at += len;
        avConnectionLock(av);
        avHandlePacket(av, pkt, int(n));
        avConnectionUnlock(av);
        after(av);
    }
}

} // namespace fuzz_av
